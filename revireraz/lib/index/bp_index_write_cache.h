// Index write cache: the changes of one hybrid cycle since its image on disk
// was last written. One array of capacity slots: new entries fill it from
// slot 0 up (slots 0..new-1), deletions from the top down (deletion i, 0 =
// most recent, at slot capacity - deleted + i). new + deleted <= capacity.
//
// A flush merges the changes into the cycle and resets the counts without
// clearing the slots: the merged new entries stay searchable (the searched
// region reaches up to the larger of the new count and the new count at the
// last flush) until newer entries overwrite them.
//
// The capacity of cycle n's cache is drawn once from an MT19937 generator
// seeded with n + 1, between base and 2 x base with base = floor(q x 2 / 3)
// and q = floor(IndexCycleWriteCacheSize_ / 12): the same for the same
// cycle in every run, different from cycle to cycle so that caches do not
// all fill (and flush) together.
//
// Misuse (overfilling, cluster 0, bad magics, empty deletion slots) stops
// the process. No lock: the cycle lock covers it.
#pragma once

#include <cstdint>

#include "revireraz/lib/index/bp_index_types.h"

struct bp_settings_t;
struct bp_statistics_t;
struct bv_log;
struct error_stack;

struct bp_index_write_cache {
  uint32_t magic1;
  uint16_t capacity;
  uint16_t new_count;
  uint16_t deleted_count;
  uint16_t previous_new_count;
  bp_cycle_entry* entries;
  uint32_t magic2;
};

uint16_t bp_index_write_cache_capacity(const bp_settings_t* settings, uint32_t cycle);
uint16_t bp_index_write_cache_max_capacity(const bp_settings_t* settings);

// In place; the entries are allocated (not zeroed). Finalise to free them.
void bp_index_write_cache_init(bp_index_write_cache* cache, const bp_settings_t* settings, uint32_t cycle);
void bp_index_write_cache_finalise(bp_index_write_cache* cache);
void bp_index_write_cache_check(const bp_index_write_cache* cache);

void bp_index_write_cache_add_new(bp_index_write_cache* cache, uint32_t cluster, uint64_t key);
// Records a deletion. A matching entry in the searched region is removed
// first (a current new entry is cancelled); the deletion is recorded even
// then, once per pair.
void bp_index_write_cache_add_deleted(bp_index_write_cache* cache, uint32_t cluster, uint64_t key);
bool bp_index_write_cache_is_deleted(const bp_index_write_cache* cache, uint32_t cluster, uint64_t key);
const bp_cycle_entry* bp_index_write_cache_deleted_entry(const bp_index_write_cache* cache, uint32_t i);

// *status: 0 a new entry of the key matched (*cluster set), 1 the key has a
// recorded deletion (*cluster 0), 2 unknown. Hits add to
// BP_STAT_WRITE_CACHE_HITS. An error of the match function is returned at
// once. A NULL match function matches nothing.
[[nodiscard]] error_stack* bp_index_write_cache_lookup(const bp_index_write_cache* cache, bv_log* log, uint64_t key,
                                                       const void* blocklet, bp_match_function match, void* user,
                                                       bp_statistics_t* stats, uint32_t* status, uint32_t* cluster);

// The new entries (NULL when none); the deletions, contiguous from
// deletion 0 to the last slot (NULL when none).
const bp_cycle_entry* bp_index_write_cache_get_new(const bp_index_write_cache* cache);
const bp_cycle_entry* bp_index_write_cache_get_deleted(const bp_index_write_cache* cache);
uint32_t bp_index_write_cache_new_count(const bp_index_write_cache* cache);
uint32_t bp_index_write_cache_deleted_count(const bp_index_write_cache* cache);
uint32_t bp_index_write_cache_count(const bp_index_write_cache* cache);
// n + new + deleted < capacity.
bool bp_index_write_cache_has_room(const bp_index_write_cache* cache, uint64_t n);
// new + deleted + 1 >= capacity.
bool bp_index_write_cache_is_nearly_full(const bp_index_write_cache* cache);
// After a flush: the new entries stay readable as the previous ones.
void bp_index_write_cache_reset(bp_index_write_cache* cache);
uint64_t bp_index_write_cache_memory_size(const bp_index_write_cache* cache);
