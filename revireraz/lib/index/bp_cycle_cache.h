// Cycle cache: one record per index cycle deciding where the cycle's
// entries live while the index is open, and carrying out every entry
// operation on the cycle accordingly. Modes (the cycle kinds):
//   disk      on disk; lookups read buckets, adds write one bucket
//   hybrid    on disk; a write cache of recent changes and a Bloom filter
//             in memory answer most lookups (bp_hybrid_cycle.h)
//   memory    the whole image in memory, written at save and roll-over
//   compact   in memory in a bucket array sized to the entries
//             (bp_compact_cycle.h)
//   extended  as disk, but even the memory-only probe reads buckets (an
//             index directory on a RAM disk)
//
// States: created unloaded -> any operation (or bp_cycle_cache_load) loads
// it in its mode, applying and consuming the cycle's pending record of
// index_cache.dat once -> check-out hands a complete image to the caller ->
// check-in makes it the cycle's content -> unload drops the in-memory state
// WITHOUT writing it (callers save or write back first) -> set_mode unloads
// and re-initialises in another mode. While checked out, load, unload,
// save, write-back, a second check-out and destroy are broken invariants.
//
// Errors of the data array and the disk cache are returned; the record
// stays as it was (unloaded after a failed load, not checked out after a
// failed check-out). Misuse stops the process.
//
// Thread rule: no lock of its own; the caller holds the cycle's lock (the
// index cache's pool mutex of the cycle).
#pragma once

#include <cstdint>

#include "revireraz/lib/index/bp_index_types.h"

struct bp_bucket;
struct bp_cycle;
struct bp_disk_cache_cycle;
struct bp_index_disk_cache;
struct bp_settings_t;
struct bp_statistics_t;
struct bv_log;
struct error_stack;
class bp_index_data_array;

// What every cycle operation works with, owned by the index. The disk
// cache may be NULL (no pending records are read or written then).
struct bp_cycle_io {
  bv_log* log;
  const bp_settings_t* settings;
  bp_statistics_t* stats;
  bp_index_disk_cache* disk_cache;
  bp_index_data_array* array;
};

struct bp_cycle_cache {
  uint32_t magic1;
  uint32_t number;
  bool checked_out;
  uint64_t entry_count;      // the cycle's entries as this record knows them
  uint64_t split_threshold;  // sizes a hybrid cycle's bitmap
  uint32_t mode;             // bp_index_cache_mode
  bool loaded;
  void* state;  // memory: bp_cycle; hybrid: bp_hybrid_cycle; compact: bp_compact_cycle
  uint32_t magic2;
};

bp_cycle_cache* bp_cycle_cache_create(uint32_t mode, uint32_t number, uint64_t entry_count, uint64_t split_threshold);
void bp_cycle_cache_destroy(bp_cycle_cache* record);
void bp_cycle_cache_check(const bp_cycle_cache* record);

// With image, the cycle's content is taken from it (it stays the caller's)
// instead of being read from the array. Records the time under "cycle
// cache load".
[[nodiscard]] error_stack* bp_cycle_cache_load(bp_cycle_cache* record, const bp_cycle_io* io, bp_cycle* image);
void bp_cycle_cache_unload(bp_cycle_cache* record);
void bp_cycle_cache_set_mode(bp_cycle_cache* record, uint32_t mode);
// Index save: hybrid stores its write cache in the disk cache (or merges
// it), memory and compact write the image; disk and extended do nothing.
[[nodiscard]] error_stack* bp_cycle_cache_save(bp_cycle_cache* record, const bp_cycle_io* io);
// Before a roll-over unloads the cycle: its in-memory changes reach the
// array (spare: an image the caller lends). On failure the changes stay in
// memory and the record stays loaded.
[[nodiscard]] error_stack* bp_cycle_cache_write_back(bp_cycle_cache* record, const bp_cycle_io* io, bp_cycle* spare);
// *out receives a complete, current image (memory mode: the record's own;
// else a new one). Check it in with bp_cycle_cache_check_in.
[[nodiscard]] error_stack* bp_cycle_cache_check_out(bp_cycle_cache* record, const bp_cycle_io* io, bp_cycle** out);
// Takes the image back as the cycle's content (the record owns or frees it
// from here, also on error) and writes it.
[[nodiscard]] error_stack* bp_cycle_cache_check_in(bp_cycle_cache* record, const bp_cycle_io* io, bp_cycle* image);

// Walks the key's buckets wherever the cycle is held; a match sets
// *matched and *cluster. The context receives the bucket where a new entry
// of the key belongs; disk-held modes leave that bucket's image in bucket
// (512 bytes, 512-aligned, the lock's scratch bucket).
[[nodiscard]] error_stack* bp_cycle_cache_lookup(bp_cycle_cache* record, const bp_cycle_io* io, bp::BlobBudget* budget,
                                                 const void* blocklet, uint64_t key, bp_match_function match,
                                                 void* user, bool* matched, uint32_t* cluster,
                                                 bp_lookup_context* context, bp_bucket* bucket);
// A lookup that reads nothing from disk (except in extended mode):
// *status is a bp_probe_status.
[[nodiscard]] error_stack* bp_cycle_cache_probe(bp_cycle_cache* record, const bp_cycle_io* io, const void* blocklet,
                                                uint64_t key, bp_match_function match, void* user, uint32_t* status,
                                                uint32_t* cluster, bp_lookup_context* context, bp_bucket* bucket);
// The second phase after a probe answered unknown: disk and hybrid search
// the disk; the other modes answer not matched without searching.
[[nodiscard]] error_stack* bp_cycle_cache_lookup_on_disk(bp_cycle_cache* record, const bp_cycle_io* io,
                                                         bp::BlobBudget* budget, const void* blocklet, uint64_t key,
                                                         bp_match_function match, void* user, bool* matched,
                                                         uint32_t* cluster, bp_lookup_context* context,
                                                         bp_bucket* bucket);
[[nodiscard]] error_stack* bp_cycle_cache_add_entry(bp_cycle_cache* record, const bp_cycle_io* io, uint32_t cluster,
                                                    uint64_t key, bp_bucket* bucket);
// The add after a lookup of the same key under the same lock; the
// context's key is cleared afterwards.
[[nodiscard]] error_stack* bp_cycle_cache_add_entry_at(bp_cycle_cache* record, const bp_cycle_io* io,
                                                       bp_lookup_context* context, uint32_t cluster, uint64_t key,
                                                       bp_bucket* bucket);
// A missing entry is no error.
[[nodiscard]] error_stack* bp_cycle_cache_delete_entry(bp_cycle_cache* record, const bp_cycle_io* io, uint32_t cluster,
                                                       uint64_t key, bp_bucket* bucket, bool report);
void bp_cycle_cache_add_memory_usage(bp_cycle_cache* record, const bp_settings_t* settings,
                                     bp_index_memory_usage* usage);

uint32_t bp_cycle_cache_get_cycle_number(const bp_cycle_cache* record);
uint64_t bp_cycle_cache_get_entry_count(const bp_cycle_cache* record);
uint32_t bp_cycle_cache_get_mode(const bp_cycle_cache* record);
bool bp_cycle_cache_is_checked_out(const bp_cycle_cache* record);
bool bp_cycle_cache_is_loaded(const bp_cycle_cache* record);

// ---- Disk and extended modes ----

[[nodiscard]] error_stack* bp_disk_cycle_load(bp_cycle_cache* record, const bp_cycle_io* io, bp_cycle* image);
[[nodiscard]] error_stack* bp_disk_cycle_check_out(bp_cycle_cache* record, const bp_cycle_io* io, bp_cycle** out);
[[nodiscard]] error_stack* bp_disk_cycle_check_in(bp_cycle_cache* record, const bp_cycle_io* io, bp_cycle* image);
// The bucket walk on disk, one bucket read per bucket visited, counted in
// the BP_STAT_BUCKET_READ_* statistics.
[[nodiscard]] error_stack* bp_disk_cycle_lookup(const bp_cycle_io* io, bp::BlobBudget* budget, uint32_t number,
                                                const void* blocklet, uint64_t key, bp_match_function match, void* user,
                                                bool* matched, uint32_t* cluster, bp_lookup_context* context,
                                                bp_bucket* bucket);
[[nodiscard]] error_stack* bp_disk_cycle_add_entry_at(bp_cycle_cache* record, const bp_cycle_io* io,
                                                      const bp_lookup_context* context, uint32_t cluster, uint64_t key,
                                                      bp_bucket* bucket);
[[nodiscard]] error_stack* bp_disk_cycle_add_entry(bp_cycle_cache* record, const bp_cycle_io* io, uint32_t cluster,
                                                   uint64_t key, bp_bucket* bucket);
[[nodiscard]] error_stack* bp_disk_cycle_delete_entry(bp_cycle_cache* record, const bp_cycle_io* io, uint32_t cluster,
                                                      uint64_t key, bp_bucket* bucket, bool report);

// ---- Memory mode ----

[[nodiscard]] error_stack* bp_memory_cycle_load(bp_cycle_cache* record, const bp_cycle_io* io, bp_cycle* image);
void bp_memory_cycle_unload(bp_cycle_cache* record);
// The image itself is handed out; taking it back writes it whole.
bp_cycle* bp_memory_cycle_check_out(bp_cycle_cache* record);
[[nodiscard]] error_stack* bp_memory_cycle_check_in(bp_cycle_cache* record, const bp_cycle_io* io, bp_cycle* image);
[[nodiscard]] error_stack* bp_memory_cycle_write(bp_cycle_cache* record, const bp_cycle_io* io);
[[nodiscard]] error_stack* bp_memory_cycle_lookup(bp_cycle_cache* record, const bp_cycle_io* io, const void* blocklet,
                                                  uint64_t key, bp_match_function match, void* user, bool* matched,
                                                  uint32_t* cluster, bp_lookup_context* context);
void bp_memory_cycle_add_entry_at(bp_cycle_cache* record, const bp_cycle_io* io, const bp_lookup_context* context,
                                  uint32_t cluster, uint64_t key);
void bp_memory_cycle_add_entry(bp_cycle_cache* record, const bp_cycle_io* io, uint32_t cluster, uint64_t key);
void bp_memory_cycle_delete_entry(bp_cycle_cache* record, const bp_cycle_io* io, uint32_t cluster, uint64_t key,
                                  bool report);

// What a load starts from: the given image itself, or else the cycle read
// from the array into a new image. *work is set only on success; the
// caller destroys it when it is not image.
[[nodiscard]] error_stack* bp_cycle_cache_load_image(const bp_cycle_cache* record, const bp_cycle_io* io,
                                                     bp_cycle* image, bp_cycle** work);
// Loads the cycle's pending record (consuming it) into *out, which this
// initialises; no disk cache gives an empty record.
[[nodiscard]] error_stack* bp_cycle_cache_load_pending(const bp_cycle_io* io, uint32_t number,
                                                       bp_disk_cache_cycle* out);
