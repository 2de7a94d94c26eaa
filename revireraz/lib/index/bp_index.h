// The blocklet index: for the index key of every stored blocklet (the first
// eight bytes of its hash, little-endian) the clusters that hold a blocklet
// with that key. The keys are cut into index cycles (bp_cycle.h) by the
// index tree (bp_index_tree.h); the index cache (bp_index_cache.h) keeps a
// cycle cache per cycle; the cycles are the blocks of the index data array.
//
// Sampling: with BlockletIndexFrequency f (a power of two, 1 to 256) only
// keys whose bits 32 and up AND (f - 1) are zero get entries.
//
// Cycle locks. Every reader and writer of a cycle works under a cycle lock
// (bp_cycle_lock): lock the cycle owning a hash (or a cycle by number), use
// the entry operations, unlock. A lock carries the lookup context that an
// add after a lookup of the same hash uses, the stale entries a match
// collected (deleted from their cycles after the lock's own cycle is
// released, best effort), and a 512-byte scratch bucket for the cycles
// kept on disk.
//
// Balancing: an add that takes a cycle past its split threshold splits it
// (a new cycle numbered with the old count) or, at IndexMaxSize or at the
// tree's depth limit, sifts entries out of it.
//
// Life: bp_index_create -> bp_index_open (or bp_index_load_array over an
// array the caller opened) -> bp_index_load_cycles -> in use -> resize,
// save -> bp_index_close.
//
// Locks, in order: a cycle's lock, then the index mutex ("index object
// mutex": the tree and the entry counts it records), then the index
// cache's mutex. A thread holding the index mutex only tries cycle locks;
// waiting for a cycle happens with it released, which is why locking by
// key re-checks ownership. A thread holds at most one cycle lock (cycles
// share the pool mutexes of the index cache). The bucket mutex guards only
// the scratch buckets.
#pragma once

#include <cstdint>
#include <vector>

#include "revireraz/lib/index/bp_index_types.h"

struct bp_bucket;
struct bp_cycle;
struct bp_cycle_cache;
struct bp_index;
struct bp_index_tree;
struct bp_settings_t;
struct bp_states;
struct bp_statistics_t;
struct bv_log;
struct bv_observe_t;
struct error_stack;
class bp_index_data_array;

// A stale entry: an index entry whose cluster no longer holds its key.
struct bp_stale_entry {
  uint64_t key;
  uint32_t cluster;
};

// A cycle lock, owned by the caller and used by one thread. Any content
// other than a locked one (zero-initialised, released) means unlocked.
struct bp_cycle_lock {
  uint32_t magic1;
  bp_cycle_cache* cycle_cache;
  bp_lookup_context context;
  std::vector<bp_stale_entry>* stale;  // made by the first stale entry
  bp_bucket* bucket;                   // taken on first need
  uint32_t magic2;
};

// The index key of a blocklet hash (at least 8 bytes).
uint64_t bp_index_key(const uint8_t* hash);

// ---- Creation and accessors ----

// A new index for directory (ending in "/") in cache mode 0 to 4, not
// opened. Raises BP_STATES_MAX_INDEX_FREQUENCY and lowers
// BP_STATES_MIN_INDEX_FREQUENCY to this BlockletIndexFrequency. Failure to
// make a mutex: 10009. stats, states and settings must outlive the index.
[[nodiscard]] error_stack* bp_index_create(bp_index** out, bp_statistics_t* stats, bp_states* states,
                                           const char* directory, const bp_settings_t* settings, uint32_t cache_mode);
void bp_index_check(const bp_index* index);
bp_index_tree* bp_index_get_tree(bp_index* index);
uint32_t bp_index_get_cache_mode(bp_index* index);
uint32_t bp_index_get_mode_cycle_count(bp_index* index, uint32_t mode);
uint32_t bp_index_get_cycle_count(bp_index* index);
uint64_t bp_index_get_size(bp_index* index);
uint64_t bp_index_get_bucket_count(bp_index* index);
uint64_t bp_index_get_entry_count(bp_index* index);
uint64_t bp_index_get_disk_size(bp_index* index);
// Whether one more cycle would pass IndexMaxSize (0: never).
bool bp_index_is_at_max_size(bp_index* index);
// No sift ever lost entries and the index never sampled.
bool bp_index_is_complete(bp_index* index);
bool bp_index_is_loaded(bp_index* index);
void bp_index_set_loaded(bp_index* index, bool loaded);
// Polls once a second until loaded; a cancelled operation gives 10017.
[[nodiscard]] error_stack* bp_index_wait_until_loaded(bp_index* index);
void bp_index_get_memory_usage(bp_index* index, bp_index_memory_usage* usage);
bool bp_index_release_memory(bp_index* index);
// True when the hash's key is not sampled.
bool bp_index_skips_hash(bp_index* index, const uint8_t* hash);

// ---- Cycle locks ----

// Waits until it holds the cycle owning the hash's key. An index whose
// tree and cycle records disagree gives code 10001 naming the cycle and the
// key after 10,001 attempts, with the lock left unlocked.
[[nodiscard]] error_stack* bp_index_lock_cycle(bp_index* index, bv_log* log, const uint8_t* hash, bp_cycle_lock* lock);
bool bp_index_try_lock_cycle(bp_index* index, const uint8_t* hash, bp_cycle_lock* lock);
void bp_index_lock_cycle_number(bp_index* index, uint32_t n, bp_cycle_lock* lock);
bool bp_index_try_lock_cycle_number(bp_index* index, uint32_t n, bp_cycle_lock* lock);
// Releases the cycle, then deletes the stale entries whose cycles are free.
void bp_index_unlock_cycle(bp_index* index, bv_log* log, bp_cycle_lock* lock);

// Makes the lock hold the cycle record (locked by the caller through the
// index cache); release poisons it and frees its stale list. The index's
// lock and unlock calls these.
void bp_cycle_lock_init(bp_cycle_lock* lock, bp_cycle_cache* cache);
void bp_cycle_lock_release(bp_cycle_lock* lock);
bool bp_cycle_lock_is_locked(const bp_cycle_lock* lock);
void bp_cycle_lock_check(const bp_cycle_lock* lock);
bp_cycle_cache* bp_cycle_lock_get_cache(const bp_cycle_lock* lock);
uint32_t bp_cycle_lock_get_cycle_number(const bp_cycle_lock* lock);
bp_lookup_context* bp_cycle_lock_get_context(bp_cycle_lock* lock);
void bp_cycle_lock_add_stale_entry(bp_cycle_lock* lock, uint64_t key, uint32_t cluster);
bool bp_cycle_lock_has_stale_entry(const bp_cycle_lock* lock, uint64_t key, uint32_t cluster);
void bp_cycle_lock_remove_stale_entry(bp_cycle_lock* lock, uint64_t key, uint32_t cluster);
// NULL when none was collected.
const std::vector<bp_stale_entry>* bp_cycle_lock_get_stale_entries(const bp_cycle_lock* lock);
// The lock's scratch bucket (NULL until taken); it is set once per lock.
bp_bucket* bp_cycle_lock_get_bucket(const bp_cycle_lock* lock);
void bp_cycle_lock_set_bucket(bp_cycle_lock* lock, bp_bucket* bucket);

// ---- Entries (the lock holds the hash's cycle) ----

[[nodiscard]] error_stack* bp_index_add_entry(bp_index* index, bv_log* log, bp_cycle_lock* lock, uint32_t cluster,
                                              const uint8_t* hash);
// The add after a lookup of the same hash under this lock: a pair the lock
// holds as stale is only taken off the stale list.
[[nodiscard]] error_stack* bp_index_add_entry_at(bp_index* index, bv_log* log, bp_cycle_lock* lock, uint32_t cluster,
                                                 const uint8_t* hash);
// Adds (key, cluster) unless the cycle holds that pair; other entries of
// the key stay.
[[nodiscard]] error_stack* bp_index_update_entry(bp_index* index, bv_log* log, bp_cycle_lock* lock, uint32_t cluster,
                                                 const uint8_t* hash);
[[nodiscard]] error_stack* bp_index_delete_entry(bp_index* index, bv_log* log, bp_cycle_lock* lock,
                                                 const uint8_t* hash, uint32_t cluster);
// Every entry of the key goes to match (with the hash) until one matches or
// errs; *cluster is then the matching entry's cluster.
[[nodiscard]] error_stack* bp_index_find(bp_index* index, bv_log* log, bp::BlobBudget* budget, bp_cycle_lock* lock,
                                         const uint8_t* hash, bp_match_function match, void* state, bool* matched,
                                         uint32_t* cluster);
// Memory only: *status is a bp_probe_status (UNKNOWN: the disk must tell).
[[nodiscard]] error_stack* bp_index_find_in_memory(bp_index* index, bv_log* log, bp_cycle_lock* lock,
                                                   const uint8_t* hash, bp_match_function match, void* state,
                                                   uint32_t* status, uint32_t* cluster);
// The disk search of disk and hybrid cycles after an UNKNOWN probe.
[[nodiscard]] error_stack* bp_index_find_on_disk(bp_index* index, bv_log* log, bp::BlobBudget* budget,
                                                 bp_cycle_lock* lock, const uint8_t* hash, bp_match_function match,
                                                 void* state, bool* matched, uint32_t* cluster);

// ---- Whole cycles (the lock holds the cycle) ----

[[nodiscard]] error_stack* bp_index_check_out_cycle(bp_index* index, bv_log* log, bp_cycle_lock* lock,
                                                    bp_cycle** image);
[[nodiscard]] error_stack* bp_index_check_in_cycle(bp_index* index, bv_log* log, bp_cycle_lock* lock,
                                                   bp_cycle* image);
[[nodiscard]] error_stack* bp_index_load_cycle(bp_index* index, bv_log* log, bp_cycle_lock* lock);
// Repairs the cycle against the tree, dropping entries of clusters above
// highest_cluster (all ones: none).
[[nodiscard]] error_stack* bp_index_fix_cycle(bp_index* index, bv_log* log, bp_cycle_lock* lock,
                                              uint32_t highest_cluster, bool* changed);
// Rebuilds a checked-out image and records its entry count.
void bp_index_recount_cycle(bp_index* index, bv_log* log, bp_cycle_lock* lock, bp_cycle* image);

// ---- The index data (files, loading, saving, resizing) ----

// Opens the index under its directory, creating it (initial_size bytes)
// when its data array is missing, and brings its size into [IndexMinSize,
// IndexMaxSize]. progress (may be NULL) receives progress reports.
[[nodiscard]] error_stack* bp_index_open(bp_index* index, bv_log* log, uint64_t initial_size, bool* created,
                                         bv_observe_t* progress);
// Writes a new data array and tree file for an index of size bytes (a
// whole number of cycles). A cycle count that does not fill the member
// files evenly is 10007 and creates nothing.
[[nodiscard]] error_stack* bp_index_create_data(bp_statistics_t* stats, bv_log* log, const bp_settings_t* settings,
                                                const char* directory, uint64_t size, bool count_disk,
                                                bv_observe_t* progress);
// Brings the index to target bytes (not 0): grows by splitting cycles in
// breadth-first passes, or reorders into split order and shrinks by merging
// the highest cycles into their siblings. A loaded index is loaded again.
[[nodiscard]] error_stack* bp_index_resize(bp_index* index, bv_log* log, uint64_t target);
// Opens the index data array under the index directory and loads the index
// over it (bp_index_load_array), in cache mode.
[[nodiscard]] error_stack* bp_index_load(bp_index* index, bv_log* log, uint32_t cache_mode);
// Loads an index whose data array (cycles blocks) the caller opened and
// keeps open until bp_index_close: the disk cache and index cache are
// opened and the tree is loaded, or rebuilt from the cycle headers.
[[nodiscard]] error_stack* bp_index_load_array(bp_index* index, bv_log* log, bp_index_data_array* array,
                                               uint32_t cycles, uint32_t cache_mode);
// Saves every cycle (checking for cancellation), flushes the array and
// saves the tree.
[[nodiscard]] error_stack* bp_index_save(bp_index* index, bv_log* log);
// Saves and closes everything and frees the index (NULL: nothing).
[[nodiscard]] error_stack* bp_index_close(bp_index* index, bv_log* log);
// Loads every cycle with the load threads and marks the index loaded.
[[nodiscard]] error_stack* bp_index_load_cycles(bp_index* index, bv_log* log, bv_observe_t* progress);
