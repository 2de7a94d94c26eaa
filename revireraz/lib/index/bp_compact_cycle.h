// Compact cycles (cache mode 3): the cycle is held in memory, not as its
// image of N buckets but in an array of B buckets (the same 512-byte
// bucket format) sized to keep them about T = IndexCompactTarget_ percent
// full: B = ceil((E / 100 x (100 - T) + E) / 42) for E entries, at least 1.
// The array is rebuilt with a new B, every entry inserted again (home =
// low word mod B, overflow to the next bucket with room), when E reaches
// the high threshold ceil((T + D) x B x 42 / 100) or falls below the low
// one ceil((T - D) x B x 42 / 100), D = IndexCompactTolerance_.
//
// T + D must not exceed 100; a pair of settings that does (each is checked
// on its own) uses D = 100 - T and logs a Warning once per process.
//
// Whenever the cycle itself is needed (check-out, save, write-back) a full
// image is built from the compact form; a checked-in image is turned back
// into it. The entry count stays below the full cycle's capacity; an add
// beyond it (only a damaged image can lead there) is dropped.
//
// Misuse stops the process. No lock: the caller holds the cycle lock.
#pragma once

#include <cstdint>

#include "revireraz/lib/index/bp_index_types.h"

struct bp_bucket;
struct bp_cycle;
struct bp_cycle_cache;
struct bp_cycle_io;
struct bp_index_memory_usage;
struct bp_settings_t;
struct bv_log;
struct error_stack;

struct __attribute__((packed)) bp_compact_cycle {
  uint32_t number;
  uint32_t mask_bits;
  uint32_t capacity;  // the full cycle's N x 42
  uint64_t mask;
  uint32_t bucket_count;  // B, at least 1
  uint32_t entry_count;   // E
  uint32_t low_threshold;
  uint32_t high_threshold;
  uint8_t target;     // T, percent
  uint8_t tolerance;  // D, percent
  bp_bucket* buckets;
};

inline constexpr uint64_t BP_COMPACT_CYCLE_RECORD_SIZE = 46;

// B for E entries at fullness T.
uint32_t bp_compact_cycle_bucket_count(uint64_t entries, uint32_t target);
// The thresholds of B buckets.
void bp_compact_cycle_thresholds(uint32_t buckets, uint32_t target, uint32_t tolerance, uint32_t* low, uint32_t* high);

void bp_compact_cycle_check(const bp_compact_cycle* state);
[[nodiscard]] error_stack* bp_compact_cycle_load(bp_cycle_cache* record, const bp_cycle_io* io, bp_cycle* image);
void bp_compact_cycle_unload(bp_cycle_cache* record);
[[nodiscard]] error_stack* bp_compact_cycle_lookup(bp_cycle_cache* record, bv_log* log, const bp_settings_t* settings,
                                                   const void* blocklet, uint64_t key, bp_match_function match,
                                                   void* user, bool* matched, uint32_t* cluster,
                                                   bp_lookup_context* context);
void bp_compact_cycle_add_entry_at(bp_cycle_cache* record, bv_log* log, const bp_lookup_context* context,
                                   uint32_t cluster, uint64_t key);
void bp_compact_cycle_add_entry(bp_cycle_cache* record, bv_log* log, const bp_settings_t* settings, uint32_t cluster,
                                uint64_t key);
// Into the first bucket with room from the key's home (home itself when
// all are full).
void bp_compact_cycle_add_probing(bp_compact_cycle* state, bv_log* log, uint32_t cluster, uint64_t key);
// Into bucket b, or, when E has reached the high threshold, into a grown
// array.
void bp_compact_cycle_add_to_bucket(bp_compact_cycle* state, uint32_t bucket, bv_log* log, uint32_t cluster,
                                    uint64_t key);
void bp_compact_cycle_delete_entry(bp_cycle_cache* record, bv_log* log, uint32_t cluster, uint64_t key, bool report);
// image becomes the full cycle of the compact entries.
void bp_compact_cycle_fill_image(const bp_compact_cycle* state, const bp_settings_t* settings, bp_cycle* image,
                                 bv_log* log);
// Takes every entry of the image into the compact buckets (E from 0).
void bp_compact_cycle_fill_from_image(bp_compact_cycle* state, bv_log* log, bp_cycle* image);
void bp_compact_cycle_check_out(bp_cycle_cache* record, const bp_settings_t* settings, bp_cycle** out);
[[nodiscard]] error_stack* bp_compact_cycle_check_in(bp_cycle_cache* record, const bp_cycle_io* io, bp_cycle* image);
[[nodiscard]] error_stack* bp_compact_cycle_save(bp_cycle_cache* record, const bp_cycle_io* io);
[[nodiscard]] error_stack* bp_compact_cycle_write_back(bp_cycle_cache* record, const bp_cycle_io* io, bp_cycle* spare);
void bp_compact_cycle_add_memory_usage(const bp_compact_cycle* state, bp_index_memory_usage* usage);
