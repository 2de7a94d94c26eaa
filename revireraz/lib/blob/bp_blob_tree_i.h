// The BLOB tree record and the steps its modules share (the tree, its
// iterators and repair jobs, lookup and store).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "revireraz/lib/blob/bp_blob_tree.h"

struct bv_mutex;
struct mutex_variable;

inline constexpr uint32_t BP_BLOB_TREE_RECORD_MAGIC1 = 0x83E4CC31u;
inline constexpr uint32_t BP_BLOB_TREE_RECORD_MAGIC2 = 0xEC0A176Du;
inline constexpr uint32_t BP_BLOB_TREE_RECORD_DEAD1 = 0x7C1B33CEu;
inline constexpr uint32_t BP_BLOB_TREE_RECORD_DEAD2 = 0x13F5E892u;

struct bp_blob_tree {
  uint32_t magic1 = BP_BLOB_TREE_RECORD_MAGIC1;
  bv_log* log = nullptr;
  std::atomic<bool> open{false};

  // "BLOB tree sub-tree mutex": guards the slots, busy flags, counts, the
  // epoch and grow-allowed. Never held across a call into a sub-tree or a
  // BLOB object, except while a new sub-tree's files are made.
  bv_mutex* mutex = nullptr;
  std::vector<bp_blob_bplus_tree*> sub_trees;  // count entries
  std::vector<uint8_t> busy;
  uint32_t count = 0;
  uint32_t available = 0;
  int64_t epoch = 0;
  bool grow_allowed = true;

  uint32_t maximum = 1;
  std::string directory;
  bp_settings_t* settings = nullptr;
  bp_statistics_t* statistics = nullptr;
  bp_states* states = nullptr;
  bool sequence_tags = false;
  uint32_t compare_parameter = 0;
  uint64_t tag_width = 0;
  std::vector<uint8_t> zero_tag;
  bp_blob_space* space = nullptr;
  bp_work_queue* queue = nullptr;
  std::atomic<bool> sub_tree_option{false};
  mutex_variable* outstanding_repairs = nullptr;
  mutex_variable* total_repairs = nullptr;
  std::atomic<bool> repair_enabled{true};
  bp_blob_tree_collision_fn collision_hook = nullptr;
  void* collision_context = nullptr;
  uint32_t magic2 = BP_BLOB_TREE_RECORD_MAGIC2;
};

namespace bp_blob_tree_internal {

// Holds the sub-tree mutex for a scope.
class Lock {
 public:
  explicit Lock(bp_blob_tree* t);
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  bp_blob_tree* t_;
};

// Slot n under the mutex (NULL when empty or n is at or past the count).
bp_blob_bplus_tree* slot(bp_blob_tree* t, uint32_t n);
// Caller holds the mutex: makes sub-tree files, adds and opens a sub-tree
// (the mutex is released while it opens). At the maximum: logged, no error.
[[nodiscard]] error_stack* create_new_sub_tree(bp_blob_tree* t, bv_log* log);
// Caller holds the mutex.
[[nodiscard]] error_stack* open_sub_tree(bp_blob_tree* t, uint32_t n, bv_log* log);
std::string hex(const uint8_t* bytes, uint64_t length);

}  // namespace bp_blob_tree_internal
