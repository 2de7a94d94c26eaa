// Index cache: the cycle cache records of one blocklet index (index =
// cycle number), the mode each is kept in, a lock per cycle, and the mode
// roll-over that gives memory back when the process runs short.
//
// Locks. The index cache mutex ("index cache mutex") guards the record
// array, the mode counts, the current and rolling modes, the roll cursor
// and the pending roll messages. Cycle n is guarded by mutex n mod
// IndexMutexCount_ of the pool "index cache mutex pool"; all work on a
// cycle happens under it. The index cache mutex is never held while a pool
// mutex is waited for: lock_cycle releases it first, and the roll-over only
// try-locks pool mutexes and sleeps between sweeps with it released.
//
// Roll-over. Each bp_index_cache_release_memory moves at most one cycle to
// a cheaper mode: first every memory (or compact) cycle to hybrid, then
// every hybrid cycle (and any memory or compact cycle left) to disk. The
// current mode, given to new cycles, follows downwards and never rises
// again. A cycle leaves its mode only after its in-memory changes reached
// the disk; one whose write-back fails keeps its mode and its changes, and
// the roll-over tries another cycle. Notice messages name the memory
// shortage the memory banks last reported.
//
// Invariant: the mode counts sum to the number of records.
#pragma once

#include <cstdint>

#include "revireraz/lib/index/bp_index_types.h"

struct bp_cycle;
struct bp_cycle_cache;
struct bp_index_disk_cache;
struct bp_settings_t;
struct bp_statistics_t;
struct bv_log;
struct error_stack;
class bp_index_data_array;

struct bp_index_cache;

// The log, settings, statistics, disk cache (may be NULL) and data array are
// borrowed and must outlive the index cache. *out is set only on success
// (failure to create a lock: code 10009).
[[nodiscard]] error_stack* bp_index_cache_create(bp_index_cache** out, bv_log* log, const bp_settings_t* settings,
                                                 bp_index_disk_cache* disk_cache, bp_index_data_array* array,
                                                 bp_statistics_t* stats, uint32_t initial_mode);
// Destroys every record (no cycle may be locked or checked out).
void bp_index_cache_destroy(bp_index_cache* cache);
void bp_index_cache_check(const bp_index_cache* cache);

// Appends the next cycle (number = record count) in the current mode;
// with load_now it is loaded (from image when given). The record is
// appended even when the load fails; the load's error is returned. Adds and
// removals are serialised by the caller (the index mutex).
[[nodiscard]] error_stack* bp_index_cache_add_cycle(bp_index_cache* cache, uint64_t entry_count,
                                                    uint64_t split_threshold, bool load_now, bp_cycle* image);
void bp_index_cache_remove_last_cycle(bp_index_cache* cache);
uint32_t bp_index_cache_get_cycle_count(bp_index_cache* cache);

// Waits for cycle n's lock and returns its record; release it with
// bp_index_cache_unlock_cycle.
bp_cycle_cache* bp_index_cache_lock_cycle(bp_index_cache* cache, uint32_t n);
// NULL at once when the index cache mutex or the cycle's lock is busy.
bp_cycle_cache* bp_index_cache_try_lock_cycle(bp_index_cache* cache, uint32_t n);
void bp_index_cache_unlock_cycle(bp_index_cache* cache, bp_cycle_cache* record);

uint32_t bp_index_cache_get_mode(bp_index_cache* cache);
uint32_t bp_index_cache_get_mode_cycle_count(bp_index_cache* cache, uint32_t mode);
// Rolls one cycle down a mode; true when one changed mode.
bool bp_index_cache_release_memory(bp_index_cache* cache);
// Adds the cycles' memory figures (recomputed when stale) to usage.
void bp_index_cache_add_memory_usage(bp_index_cache* cache, bp_index_memory_usage* usage);

// What every cycle operation of this index needs (log, settings,
// statistics, disk cache, data array).
const struct bp_cycle_io* bp_index_cache_io(const bp_index_cache* cache);

// The pause between roll-over sweeps (IndexSweepDelay_ milliseconds); the
// default sleeps. For tests and embedders that must not block.
using bp_index_cache_sleep_fn = void (*)(void* user, uint32_t milliseconds);
void bp_index_cache_set_sleep(bp_index_cache* cache, bp_index_cache_sleep_fn fn, void* user);
