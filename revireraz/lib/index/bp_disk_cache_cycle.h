// Pending changes of one cycle, read from its record in index_cache.dat:
// entries added and entries deleted since the cycle was last written. A
// cycle that is loaded (in any mode) applies them once. Files of format
// version 1 apply the additions first; version 2 applies the deletions
// first. An addition the cycle already holds exactly is not added twice;
// a deletion of a missing entry is no error.
//
// Misuse stops the process. No lock: the cycle lock covers it.
#pragma once

#include <cstdint>

#include "revireraz/lib/index/bp_index_types.h"

struct bp_cycle;
struct bp_index_write_cache;
struct bv_log;

struct bp_disk_cache_cycle {
  uint32_t magic1;
  bool new_first;
  bp_cycle_entry* new_entries;  // owned, mem_alloc
  uint64_t new_count;
  bp_cycle_entry* deleted_entries;  // owned, mem_alloc
  uint64_t deleted_count;
  uint32_t magic2;
};

// Empty record; finalise to free what a parse put in it.
void bp_disk_cache_cycle_init(bp_disk_cache_cycle* record, bool new_first);
void bp_disk_cache_cycle_check(const bp_disk_cache_cycle* record);
uint64_t bp_disk_cache_cycle_get_count(const bp_disk_cache_cycle* record);  // new + deleted
void bp_disk_cache_cycle_finalise(bp_disk_cache_cycle* record);

// Applies the changes to an image; both counts are 0 afterwards.
void bp_disk_cache_cycle_apply(bp_disk_cache_cycle* record, bv_log* log, bp_cycle* image);
// Moves the changes into a write cache instead (the caller made sure it has
// room): an addition goes in when the image lacks it or the write cache
// holds its deletion; every deletion is recorded.
void bp_disk_cache_cycle_apply_to_write_cache(bp_disk_cache_cycle* record, bp_cycle* image,
                                              bp_index_write_cache* cache);
