// Hybrid cycles (cache mode 1): the cycle stays on disk; its changes since
// it was last written live in a write cache, and a cycle bitmap over its
// keys (when BitmapSize_ > 0) answers "certainly absent" for most keys it
// does not hold. A lookup asks the bitmap, then the write cache, and reads
// buckets only when neither decides.
//
// The changes reach the disk when the write cache is nearly full (a flush
// before the next change), at check-out, at a roll-over's write-back, and
// at index save when index_cache.dat cannot take them. A flush or
// write-back that fails keeps the changes in the write cache; only a
// successful write empties it (its merged new entries stay readable).
//
// Misuse stops the process. No lock: the caller holds the cycle lock.
#pragma once

#include <cstdint>

#include "revireraz/lib/index/bp_cycle_bitmap.h"
#include "revireraz/lib/index/bp_index_types.h"
#include "revireraz/lib/index/bp_index_write_cache.h"

struct bp_bucket;
struct bp_cycle;
struct bp_cycle_cache;
struct bp_cycle_io;
struct bp_statistics_t;
struct bv_log;
struct error_stack;

struct bp_hybrid_cycle {
  uint32_t magic1;
  bp_index_write_cache write_cache;
  bp_bitmap bitmap;
  bool bitmap_enabled;
  uint32_t magic2;
};

void bp_hybrid_cycle_check(const bp_hybrid_cycle* state);
// Makes the record's mode state: write cache, bitmap from the cycle (read
// from the array unless image is given), and the cycle's pending record
// (into the write cache when it fits, else merged into the image and
// written).
[[nodiscard]] error_stack* bp_hybrid_cycle_load(bp_cycle_cache* record, const bp_cycle_io* io, bp_cycle* image);
void bp_hybrid_cycle_unload(bp_cycle_cache* record);

// Memory only: *status is a bp_probe_status. Bitmap tests count in
// BP_STAT_BITMAP_TEST_COUNT, passed tests also in BP_STAT_BITMAP_HIT_COUNT.
[[nodiscard]] error_stack* bp_hybrid_cycle_probe(bv_log* log, bp_hybrid_cycle* state, bp_statistics_t* stats,
                                                 uint64_t key, const void* blocklet, bp_match_function match,
                                                 void* user, uint32_t* status, uint32_t* cluster);
[[nodiscard]] error_stack* bp_hybrid_cycle_lookup(bp_cycle_cache* record, const bp_cycle_io* io, bp::BlobBudget* budget,
                                                  const void* blocklet, uint64_t key, bp_match_function match,
                                                  void* user, bool* matched, uint32_t* cluster,
                                                  bp_lookup_context* context, bp_bucket* bucket);
// Applies the write cache to the image, empties it and sets the record's
// entry count from the image.
void bp_hybrid_cycle_apply_write_cache(bp_cycle_cache* record, bp_hybrid_cycle* state, bv_log* log, bp_cycle* image);
// Merges the write cache into the cycle on disk (nothing when empty).
[[nodiscard]] error_stack* bp_hybrid_cycle_flush(bp_cycle_cache* record, const bp_cycle_io* io);
// Index save: into the disk cache when it can hold the changes, else a flush.
[[nodiscard]] error_stack* bp_hybrid_cycle_save(bp_cycle_cache* record, const bp_cycle_io* io);
// A flush through the lent spare image.
[[nodiscard]] error_stack* bp_hybrid_cycle_write_back(bp_cycle_cache* record, const bp_cycle_io* io, bp_cycle* spare);
[[nodiscard]] error_stack* bp_hybrid_cycle_add_entry(bp_cycle_cache* record, const bp_cycle_io* io, uint32_t cluster,
                                                     uint64_t key);
[[nodiscard]] error_stack* bp_hybrid_cycle_delete_entry(bp_cycle_cache* record, const bp_cycle_io* io, uint32_t cluster,
                                                        uint64_t key);
[[nodiscard]] error_stack* bp_hybrid_cycle_check_out(bp_cycle_cache* record, const bp_cycle_io* io, bp_cycle** out);
[[nodiscard]] error_stack* bp_hybrid_cycle_check_in(bp_cycle_cache* record, const bp_cycle_io* io, bp_cycle* image);
// A split needs the image: cheap when the write cache is nearly full
// anyway or holds at most one new entry.
bool bp_hybrid_cycle_is_cheap_to_check_out(const bp_hybrid_cycle* state);
void bp_hybrid_cycle_add_memory_usage(const bp_hybrid_cycle* state, bp_index_memory_usage* usage);
