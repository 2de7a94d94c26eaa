// The index record and the steps its modules share (private).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "lib_brisvane_c/bv_random.h"
#include "revireraz/lib/index/bp_index.h"
#include "revireraz/lib/index/bp_index_data_array.h"

struct bv_mutex;
struct mem_slab;
struct bp_index_cache;
struct bp_index_disk_cache;
struct bp_cycle;
struct bp_cycle_io;
class bp_index_disk_array;

struct bp_index {
  uint32_t magic1;
  bv_mutex* mutex;  // "index object mutex": the tree and its entry counts
  bp_statistics_t* stats;
  bp_states* states;
  const bp_settings_t* settings;
  std::string directory;
  uint32_t cache_mode;
  std::atomic<bool> loaded;
  bp_index_data_array* array;                     // open data array, or NULL
  std::unique_ptr<bp_index_data_array> owned_array;  // when the index opened it
  bp_index_disk_array* disk_array;                   // the same, when it is on disk
  bp_index_tree* tree;
  bp_index_cache* cache;  // NULL until loaded
  bp_index_disk_cache* disk_cache;
  bv_random random;        // sifts and merges (guarded by the index mutex)
  bv_observe_t* progress;  // receives progress reports, or NULL
  uint8_t frequency_mask;
  void* bucket_memory;
  mem_slab* bucket_slab;
  bv_mutex* bucket_mutex;  // "index object bucket mutex": the slab
  uint32_t magic2;
};

// What a closed index's magics read as.
inline constexpr uint32_t kIndexDeadMagic1 = 0x2BA2A9EC;
inline constexpr uint32_t kIndexDeadMagic2 = 0x3B22EED0;

struct bv_progress;
struct bp_index_progress_deleter {
  void operator()(bv_progress* p) const;
};
using bp_index_progress = std::unique_ptr<bv_progress, bp_index_progress_deleter>;
// A started progress report (log may be NULL) published on observe.
bp_index_progress bp_index_start_progress(bv_log* log, bv_observe_t* observe, const char* description,
                                          uint64_t total);

// The cycle operations' I/O record with the caller's log.
bp_cycle_io bp_index_io(bp_index* index, bv_log* log);
// The lock's scratch bucket for a cycle held on disk (hybrid, disk or
// extended mode; NULL for the others), taken on first need.
bp_bucket* bp_index_take_bucket(bp_index* index, bp_cycle_lock* lock);
// After an add: records the cycle's count and, past its threshold, splits
// the cycle, or sifts it when the index is at its maximum size or the
// cycle cannot split.
[[nodiscard]] error_stack* bp_index_balance_cycle(bp_index* index, bv_log* log, bp_cycle_lock* lock);
// Sifts a checked-out cycle down to its threshold and checks it in (called
// with the index mutex held; released while sifting).
[[nodiscard]] error_stack* bp_index_sift_cycle(bp_index* index, bv_log* log, bp_cycle_lock* lock, bp_cycle* image);
// Splits a checked-out cycle (index mutex held).
[[nodiscard]] error_stack* bp_index_split_cycle(bp_index* index, bv_log* log, bp_cycle_lock* lock, bp_cycle* image);
// Drops the index cache, the disk cache and the array (chaining errors
// after first).
[[nodiscard]] error_stack* bp_index_drop_caches(bp_index* index, error_stack* first);
// Saves every cycle; with disk_cache a hybrid cycle may keep its changes
// there.
[[nodiscard]] error_stack* bp_index_save_cycles(bp_index* index, bv_log* log, bp_index_disk_cache* disk_cache,
                                                bool check_cancel);

// ---- The index data array ----

// Whether the data array is present, after finishing (or discarding) an
// interrupted reorder by its leftover reorder array.
[[nodiscard]] error_stack* bp_index_check_data_array(bp_index* index, bv_log* log, bool* present);
// Opens the data array (creating missing member files) and gives its cycle
// count: an empty array gets one empty cycle; more than 2^32 - 1 blocks
// count as 2^32 - 1.
[[nodiscard]] error_stack* bp_index_open_data_array(bp_index* index, bv_log* log,
                                                    std::unique_ptr<bp_index_disk_array>* out, uint32_t* cycles);
// Whether a cycle image's header (mask and mask bit count) agrees with the
// tree's leaf for its number; a disagreement is logged as a Warning.
bool bp_index_cycle_matches_tree(bp_index* index, bv_log* log, const bp_cycle* image);
// Reads cycle n and compares its header with the tree.
[[nodiscard]] error_stack* bp_index_verify_cycle_header(bp_index* index, bv_log* log, uint32_t n, bool* consistent);
// Before a shrink merges a cycle: its header agrees with the tree and its
// leaf lies at the tree's greatest depth, else error code 7.
[[nodiscard]] error_stack* bp_index_check_shrink_cycle(bp_index* index, bv_log* log, const bp_cycle* image);
