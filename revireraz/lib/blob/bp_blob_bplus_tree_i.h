// The sub-tree record and the steps its operations share, for the modules
// of the sub-tree (open BLOBs, iterators, defragmentation and repair).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_mutex.h"
#include "revireraz/lib/blob/bp_blob_bplus_tree.h"

struct bv_io_stat;
struct bv_strand_order_iterator;
struct bv_progress;

inline constexpr uint32_t BP_BLOB_TREE_MAGIC1 = 0xb3ff8710;
inline constexpr uint32_t BP_BLOB_TREE_MAGIC2 = 0xa08fc523;

// Phases of error noting.
inline constexpr uint32_t BP_BLOB_PHASE_OPEN = 0;
inline constexpr uint32_t BP_BLOB_PHASE_READ = 1;
inline constexpr uint32_t BP_BLOB_PHASE_ITERATE = 2;
inline constexpr uint32_t BP_BLOB_PHASE_WRITE = 3;

struct bp_blob_bplus_tree {
  uint32_t magic1 = BP_BLOB_TREE_MAGIC1;
  uint32_t number = 0;
  std::string name;       // "BLOB sub-tree 0x%08X"
  std::string directory;  // ends with '/'
  std::string defrag_directory;
  std::string temp_directory;
  bool sequence_tags = false;
  uint32_t tag_length = 0;
  bv_log* log = nullptr;
  bp_settings_t* settings = nullptr;
  bp_states* states = nullptr;
  bp_statistics_t* statistics = nullptr;
  bp_blob_space* space = nullptr;
  const std::atomic<bool>* integrity = nullptr;
  bp_blob_bplus_tree_corruption_fn handler = nullptr;
  void* handler_object = nullptr;
  uint64_t repair_report_interval = 1000;
  bv_io_stat* index_io = nullptr;
  bv_io_stat* data_io = nullptr;

  mutex_shared* lock = nullptr;  // "BLOB B+ tree mutex"
  // Under lock:
  bv_strand_system* system = nullptr;  // kept while corrupt, for a repair
  uint64_t last_sequence = 0;
  uint64_t size = 0;
  bool index_verified = false;
  bool fully_verified = false;
  uint32_t corruption = 0;
  bool handler_called = false;
  int64_t counted_iterators = 0;

  bv_mutex* defrag_mutex = nullptr;  // "BLOB sub-tree defrag mutex"
  // Under defrag_mutex (changed only there; the defrag driver reads them):
  bv_strand_system* defrag_system = nullptr;
  bv_strand_order_iterator* order = nullptr;
  bv_progress* defrag_progress = nullptr;
  bv_log* defrag_log = nullptr;
  error_stack* defrag_error = nullptr;
  uint32_t defrag_threads = 1;
  bv_io_stat* defrag_io = nullptr;

  uint32_t magic2 = BP_BLOB_TREE_MAGIC2;
};

void bp_blob_bplus_tree_check(const bp_blob_bplus_tree* tree);

inline void bp_blob_tree_lock_exclusive(bp_blob_bplus_tree* t) { mutex_shared_lock(t->lock, kMutexLockExclusive); }
inline void bp_blob_tree_unlock_exclusive(bp_blob_bplus_tree* t) { mutex_shared_unlock(t->lock, kMutexLockExclusive); }
inline void bp_blob_tree_lock_shared(bp_blob_bplus_tree* t) { mutex_shared_lock(t->lock, kMutexLockShared); }
inline void bp_blob_tree_unlock_shared(bp_blob_bplus_tree* t) { mutex_shared_unlock(t->lock, kMutexLockShared); }
// Codes 333, 332, 331 when the sub-tree's directory, data file or index
// file is missing.
[[nodiscard]] error_stack* bp_blob_bplus_tree_check_files(const bp_blob_bplus_tree* tree);
// Makes fresh files for a sub-tree whose directory recovery asks for them
// (context: the sub-tree).
[[nodiscard]] error_stack* bp_blob_bplus_tree_create_fresh(void* context, const std::string& directory);

// The code-17 answer when the sub-tree is corrupt, or (need_files) when its
// files are not open; reference is the calling site's "Internal reference
// #…." text. Caller holds the lock in either mode.
[[nodiscard]] error_stack* bp_blob_bplus_tree_check_corruption(bp_blob_bplus_tree* tree, bool need_files,
                                                               const char* reference);
// Classifies a failure of the files (see bp_blob_sub_tree_classify), logs it
// and returns it with its new code. Caller holds the lock exclusively.
[[nodiscard]] error_stack* bp_blob_bplus_tree_note_error(bp_blob_bplus_tree* tree, uint32_t phase,
                                                         error_stack* error, bv_log* log);
// Ends a change: flushes (flush) or reads the size, adds the statistics,
// then releases the exclusive lock and calls the corruption handler when a
// new corruption is pending. With created (only when flushing), a failed
// flush deletes that new strand again (*created becomes NULL).
[[nodiscard]] error_stack* bp_blob_bplus_tree_finish_change(bp_blob_bplus_tree* tree, bv_log* log, bool flush,
                                                            uint32_t flush_level, bv_strand** created);
// Releases the exclusive lock, calling the handler once per corruption.
void bp_blob_bplus_tree_raise_corruption(bp_blob_bplus_tree* tree, bv_log* log);
// Gives the error the caller's code of its strand code.
[[nodiscard]] error_stack* bp_blob_bplus_tree_translate_error(error_stack* error);
// After an open or a repair: upgrades short user data and reads the last
// sequence number. Caller holds the lock exclusively.
[[nodiscard]] error_stack* bp_blob_bplus_tree_load(bp_blob_bplus_tree* tree, bv_log* log);
// Opens the files of directory (the sub-tree's, or the defrag copy's)
// checking the sub-tree directory's files first.
[[nodiscard]] error_stack* bp_blob_bplus_tree_open_files(bp_blob_bplus_tree* tree, const std::string& directory,
                                                         bv_io_stat* index_io, bv_io_stat* data_io, bv_log* log,
                                                         bv_strand_system** system);
// The copy of a BLOB in a running defragmentation (*copy NULL when there
// is none or it was not copied yet). Caller holds the defrag mutex.
[[nodiscard]] error_stack* bp_blob_bplus_tree_find_defrag_copy(bp_blob_bplus_tree* tree, const block_t* key,
                                                               int64_t location, bv_log* log, bv_strand** copy);
// The two affinity tags, or NULLs without FileAffinities.
struct bp_blob_tree_tags {
  std::string create_tag, open_tag;
  bool on = false;
  const char* create() const { return on ? create_tag.c_str() : nullptr; }
  const char* open() const { return on ? open_tag.c_str() : nullptr; }
};
bp_blob_tree_tags bp_blob_bplus_tree_tags(const bp_blob_bplus_tree* tree);
// A tag as upper-case hexadecimal text.
std::string bp_blob_bplus_tree_hex(const void* bytes, uint64_t length);
