/*
 * Spreads one BLOB store over numbered sub-trees, each in its own directory, and presents them as
 * a single tree. The number comes from the states object and must equal the sub-tree's index in
 * memory, so numbers are handed out in sequence and slots are not removed while the tree lives.
 * Creation builds the sub-tree objects, a separate open step opens their files, and shutdown
 * destroys them. The tree's mutex guards the slots and counters but is released around slow
 * sub-tree work, so loops read the count afresh on each round. A slot may be NULL when its
 * sub-tree could not be built, and whole-tree operations skip it.
 */
#include "revireraz/lib/blob/bp_blob_tree.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/filemisc.h"
#include "lib_brisvane_c/filetype.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/o_stream.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/blob/bp_blob_bplus_tree.h"
#include "revireraz/lib/blob/bp_blob_space.h"
#include "revireraz/lib/blob/bp_blob_tree_i.h"
#include "revireraz/lib/blob/bp_blob_tree_iter.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_settings.h"

namespace {

// The first three are indexes passed to bp_settings_get_int().
constexpr uint64_t kBlobTagSetting = 7;
constexpr uint64_t kBlockletBufferSize = 54;
constexpr uint64_t kMaximumSubTrees = 165;
// Error code of a sub-tree that cannot be used. The tree tolerates it when opening and lets other
// errors outrank it when reporting.
constexpr int32_t kUnavailable = 17;

// The name is appended as it is, so root must already end in a slash. Number 26 under "x/blob/"
// gives "x/blob/0000001A/".
std::string sub_tree_directory(const std::string& root, uint32_t n) {
  char name[16];
  std::snprintf(name, sizeof name, "%08X/", n);
  return root + name;
}

// Trailing slashes are cut before the call, so "x/blob//" is looked up as "x/blob". The size test
// keeps a lone "/" from becoming an empty path.
error_stack* directory_exists(const std::string& path, bool* exists) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return file_directory_exists(p.c_str(), exists);
}

error_stack* make_directory(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return file_create_object(p.c_str(), p.size(), FT_DIRECTORY);
}

error_stack* rename_directory(const std::string& from, const std::string& to) {
  std::string a = from, b = to;
  while (a.size() > 1 && a.back() == '/') a.pop_back();
  while (b.size() > 1 && b.back() == '/') b.pop_back();
  return file_rename_object(a.c_str(), a.size(), b.c_str(), b.size(), FT_DIRECTORY);
}

// Moves a single-tree layout (file set in D) into sub-tree 0. Every step is
// a rename or a creation, and each state between them is recognised by
// which of S0, T and D exist, so a move cut short is finished next time.
error_stack* upgrade_single_tree(const std::string& d, bp_states* states, bv_log* log) {
  BV_ASSERT(bp_states_get(states, BP_STATES_BLOB_TREE_SUB_TREE_COUNT) == 0, "Sub-tree count not 0.");
  // The slash test protects the derivation of T below, which drops exactly one character:
  // "x/blob/" becomes "x/blob_tmp/", a sibling of D. T is needed because a directory cannot be
  // renamed into itself.
  if (d.empty()) return errstack_create(6, "Empty dir path");
  if (d.back() != '/') return errstack_create(6, "No trailing slash");
  const std::string s0 = sub_tree_directory(d, 0);
  const std::string t = d.substr(0, d.size() - 1) + "_tmp/";
  bool has_s0 = false, has_t = false, has_d = false;
  // Later checks run only while no error is held, so the three flags are used only if all three
  // lookups succeeded.
  error_stack* error = directory_exists(s0, &has_s0);
  if (error == nullptr) error = directory_exists(t, &has_t);
  if (error == nullptr) error = directory_exists(d, &has_d);
  if (error != nullptr) return error;
  // S0 and T together leave two candidates for the file set, and a rename of T to S0 could hit
  // existing data, so nothing is touched.
  if (has_s0 && has_t)
    return errstack_create(6, "BLOB tree upgrade error: upgrade started from an inconsistent state. Aborting to "
                              "prevent possible data loss.");
  if (has_s0) {
    // The file set is in D (the move has not begun) or already in S0 (cut
    // short after the last rename, before the count was kept); anything
    // else is not ours to move.
    if (!bp_blob_bplus_tree_files_exist(d.c_str()) && !bp_blob_bplus_tree_files_exist(s0.c_str()))
      return errstack_create(6, "BLOB tree upgrade error: upgrade started from an inconsistent state. Aborting to "
                                "prevent possible data loss.");
    BP_LOG(log, LOG_WARNING, "BLOB tree upgrade continuing.");
  } else if (!has_t && has_d) {
    // Nothing moved yet. After the first rename only T exists, after the creation T and an empty
    // D, and after the last rename D with S0 in it. The branches below pick up from the first two
    // of these states.
    error = rename_directory(d, t);
    if (error == nullptr) error = make_directory(d);
    if (error == nullptr) error = rename_directory(t, s0);
  } else if (!has_t) {
    BP_LOG(log, LOG_WARNING, "BLOB tree upgrade continuing.");
  } else if (has_d) {
    BP_LOG(log, LOG_WARNING, "BLOB tree upgrade continuing.");
    // The earlier run stopped after recreating D, so only the last rename is left.
    error = rename_directory(t, s0);
  } else {
    BP_LOG(log, LOG_WARNING, "BLOB tree upgrade continuing.");
    // The earlier run stopped right after D became T. D must exist again before S0 can be placed
    // inside it.
    error = make_directory(d);
    if (error == nullptr) error = rename_directory(t, s0);
  }
  if (error != nullptr) return error;
  // The number is taken only once the renames are done. A move cut short therefore leaves the
  // count at 0, which makes bp_blob_tree_create() come back here.
  bp_states_next_sub_tree_id(states);
  BV_ASSERT(bp_states_get(states, BP_STATES_BLOB_TREE_SUB_TREE_COUNT) == 1, "Sub-tree count not 1.");
  return nullptr;
}

// Caller holds the mutex: sub-tree n (the next number) in memory.
error_stack* add_sub_tree(bp_blob_tree* t, uint32_t n) {
  BV_ASSERT(n == t->count, "Attempt to create sub-tree out of order.");
  BV_ASSERT(n < t->maximum, "Sub-tree index out of range.");
  // Both vectors grow together, so an index valid for sub_trees is valid for busy too.
  if (t->sub_trees.size() <= n) {
    t->sub_trees.resize(n + 1, nullptr);
    t->busy.resize(n + 1, 0);
  }
  BV_ASSERT(t->sub_trees[n] == nullptr, "Attempting to open an already-open sub-tree.");
  const std::string path = sub_tree_directory(t->directory, n);
  bp_blob_bplus_tree* sub_tree = nullptr;
  // The sub-tree is given the address of a field of t and t itself as handler context, so t must
  // stay at the same address for as long as its sub-trees live.
  error_stack* error = bp_blob_bplus_tree_create(t->log, n, path.c_str(), t->settings, t->states, t->statistics,
                                                 t->space, &t->sub_tree_option, bp_blob_tree_on_corruption, t,
                                                 &sub_tree);
  BV_ASSERT(t->count < t->maximum, "Sub-tree count too large.");
  // The slot is counted even when the creation failed, and then holds NULL. Later numbers thus
  // still match their index, and a cleanup loop up to count reaches each slot.
  ++t->count;
  BV_ASSERT((error == nullptr) != (sub_tree == nullptr), "Inconsistent bp_blob_bplus_tree_create() return values.");
  t->sub_trees[n] = sub_tree;
  return error;
}

// Caller holds the mutex.
void close_sub_tree(bp_blob_tree* t, uint32_t n) {
  BV_ASSERT(n < t->count, "Sub-tree index out of range.");
  // The slot is emptied but count stays, so the other sub-trees keep their numbers.
  if (t->sub_trees[n] != nullptr) bp_blob_bplus_tree_destroy(t->sub_trees[n], t->log);
  t->sub_trees[n] = nullptr;
}

// Selects the sub-tree call, the log wording and the log level. The flag passed along means
// "deferred" for a flush and "heap only" for a verify; kEmpty ignores it.
enum class Op { kFlush, kVerify, kEmpty };

// Runs op on each open sub-tree, carrying on after a failure, and returns one error for all. The
// mutex is held only to fetch the slot, so sub-trees added meanwhile are visited too. It must not
// overlap with bp_blob_tree_shutdown(), which destroys the objects it is using.
error_stack* for_each_sub_tree(bp_blob_tree* t, bv_log* log, Op op, bool flag) {
  bp_blob_tree_check(t);
  error_stack* result = nullptr;
  for (uint32_t n = 0;; ++n) {
    bp_blob_bplus_tree* s = nullptr;
    {
      bp_blob_tree_internal::Lock lock(t);
      if (n >= t->count) break;
      s = t->sub_trees[n];
    }
    if (s == nullptr) continue;
    error_stack* error = nullptr;
    const char* what = "flush";
    int level = LOG_ERROR;
    switch (op) {
      case Op::kFlush:
        // A deferred flush passes 0, an immediate one 1.
        error = bp_blob_bplus_tree_flush(s, log, flag ? 0 : 1);
        break;
      case Op::kVerify:
        what = "verify";
        level = LOG_INFORMATION;
        error = bp_blob_bplus_tree_verify(s, flag, log);
        break;
      case Op::kEmpty:
        what = "empty caches of";
        error = bp_blob_bplus_tree_sync_index(s, log);
        break;
    }
    if (error == nullptr) continue;
    BP_LOG_ERRSTACK(log, level, error, "BLOB tree is unable to %s sub-tree 0x%08X.", what, n);
    // An error that will not clear by itself is worth more than a 17.
    if (result == nullptr || (errstack_code(result) == kUnavailable && errstack_code(error) != kUnavailable)) {
      // The first error is kept unless it is a 17 and a different one follows. Errors 17, 6 and 5
      // in that order return 6: the 6 replaces the 17, and the 5 is destroyed.
      errstack_discard(result);
      result = error;
    } else {
      errstack_destroy(error);
    }
  }
  return result;
}

}  // namespace

namespace bp_blob_tree_internal {

// Holds the mutex for a scope, so early returns release it. open_sub_tree() drops and retakes the
// same mutex under a live Lock, so values read before such a call may be out of date after it.
Lock::Lock(bp_blob_tree* t) : t_(t) { bv_mutex_lock(t->mutex); }
Lock::~Lock() { bv_mutex_unlock(t_->mutex); }

// Takes the mutex itself. NULL stands both for a number past the count and for a slot without a
// sub-tree.
bp_blob_bplus_tree* slot(bp_blob_tree* t, uint32_t n) {
  Lock lock(t);
  return n < t->count ? t->sub_trees[n] : nullptr;
}

// Two digits per byte, high half first: 0x3F gives "3F".
std::string hex(const uint8_t* bytes, uint64_t length) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (uint64_t i = 0; i < length; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// The caller holds the mutex, and holds it again on return, but it is free while the files are
// opened. Other threads may change the counters and add sub-trees in that gap.
error_stack* open_sub_tree(bp_blob_tree* t, uint32_t n, bv_log* log) {
  BV_ASSERT(n < t->count, "Sub-tree index out of range.");
  bp_blob_bplus_tree* s = t->sub_trees[n];
  // An empty slot is no error here, so a caller that needs to know whether something was opened
  // must look at the slot as well.
  if (s == nullptr) return nullptr;
  BV_ASSERT(t->available < t->count, "Available sub-tree count too large.");
  // Counted before the open, so that the corruption handler has a unit to take away. With
  // available at 1 it becomes 2; a 17 leaves the handler's 1 alone, while another error is taken
  // back to 1 below.
  ++t->available;
  bv_mutex_unlock(t->mutex);
  error_stack* error = bp_blob_bplus_tree_open(s, log);
  bv_mutex_lock(t->mutex);
  // A sub-tree found corrupt told the handler, which counted it down.
  if (error != nullptr && errstack_code(error) != kUnavailable) {
    BV_ASSERT(t->available > 0, "Available sub-tree count too small.");
    --t->available;
  }
  return error;
}

// The caller holds the mutex, which is released for a while during the open. NULL does not prove
// that a sub-tree was added, because reaching the maximum is only logged; callers that depend on a
// new one must compare the count.
error_stack* create_new_sub_tree(bp_blob_tree* t, bv_log* log) {
  if (t->count >= t->maximum) {
    BP_LOG(log, LOG_WARNING, "BLOB tree reached the maximum allowable number of sub-trees (%u).", t->maximum);
    return nullptr;
  }
  const uint32_t n = bp_states_next_sub_tree_id(t->states);
  error_stack* error = nullptr;
  // The number names the directory and count is the next slot. If they differed, the sub-tree
  // would sit under an index that does not match its files.
  if (n != t->count)
    error = errstack_create(10000, "BLOB tree ID out of sequence.");
  if (error == nullptr) {
    // The files must exist before the object over them is created and opened.
    const std::string path = sub_tree_directory(t->directory, n);
    error = bp_blob_bplus_tree_create_files(path.c_str(), n, t->settings, log, t->statistics);
  }
  if (error == nullptr) {
    error = add_sub_tree(t, n);
    if (error == nullptr) error = open_sub_tree(t, n, log);
  }
  if (error != nullptr) {
    BP_LOG_ERRSTACK(log, LOG_ERROR, error, "BLOB tree failed to create a new sub-tree.");
  } else {
    BP_LOG(log, LOG_INFORMATION, "BLOB tree successfully created new BLOB sub-tree 0x%08X.", n);
  }
  return error;
}

}  // namespace bp_blob_tree_internal

using bp_blob_tree_internal::Lock;

void bp_blob_tree_check(const bp_blob_tree* t) {
  BV_ASSERT(t != nullptr, "BLOB tree is NULL.");
  if (t->magic1 != BP_BLOB_TREE_RECORD_MAGIC1) BV_FAIL("BLOB tree incorrect starting magic number.");
  if (t->magic2 != BP_BLOB_TREE_RECORD_MAGIC2) BV_FAIL("BLOB tree incorrect end magic number.");
}

// Needs a states object that has handed out no sub-tree numbers yet, since they must come out as 0
// to count - 1. Taking them also raises the stored count, so a later bp_blob_tree_create() does
// not mistake the result for a single-tree layout.
error_stack* bp_blob_tree_create_directories(const char* directory, uint32_t count, bp_settings_t* settings,
                                             bp_states* states, bv_log* log, bp_statistics_t* statistics) {
  BV_ASSERT(count > 0, "Must specify at least one sub-tree.");
  BV_ASSERT(states != nullptr, "NULL states object.");
  const std::string d = directory;
  error_stack* error = make_directory(d);
  for (uint32_t i = 0; error == nullptr && i < count; ++i) {
    const uint32_t n = bp_states_next_sub_tree_id(states);
    if (n != i) return errstack_create(10000, "BLOB tree ID out of sequence.");
    error = bp_blob_bplus_tree_create_files(sub_tree_directory(d, n).c_str(), n, settings, log, statistics);
  }
  return error;
}

// Builds the tree and its sub-tree objects without opening them; bp_blob_tree_open() must follow.
// On failure the output stays NULL and what was built is released. The log, settings, statistics,
// states and queue pointers are kept but never destroyed by the tree, so they must outlive it.
error_stack* bp_blob_tree_create(bp_blob_tree** out, bp_work_queue* queue, bool sub_tree_option, bv_log* log,
                                 uint32_t compare_parameter, const char* directory, bp_settings_t* settings,
                                 bp_statistics_t* statistics, bp_states* states, uint64_t record_count) {
  BV_ASSERT(out != nullptr, "NULL BLOB tree pointer.");
  *out = nullptr;
  BV_ASSERT(states != nullptr, "NULL states object.");
  const uint64_t tag_width = bp_settings_get_blob_tag_length(settings);
  uint64_t count = bp_states_get(states, BP_STATES_BLOB_TREE_SUB_TREE_COUNT);
  BV_ASSERT(count <= UINT32_MAX, "BP_STATES_BLOB_TREE_SUB_TREE_COUNT out of range.");
  const int64_t maximum = bp_settings_get_int(settings, kMaximumSubTrees);
  // This range makes the later cast to 32 bits lossless.
  if (maximum < 1 || maximum > static_cast<int64_t>(UINT32_MAX))
    return errstack_create(9, "Maximum sub-tree count in settings out of bounds.");
  // A maximum of 4 with 5 sub-trees on record is refused. A count of 0 needs no second check after
  // the upgrade, which makes it 1, and the maximum is at least 1.
  if (count > 0 && static_cast<uint64_t>(maximum) < count)
    return errstack_create(6, "BLOBTreeMaximumSubTrees settings is less than actual number of sub-trees.");
  // A count of 0 marks the single-tree layout, which is first moved into sub-tree 0.
  if (count == 0) {
    error_stack* error = upgrade_single_tree(directory != nullptr ? directory : "", states, log);
    if (error != nullptr) return error;
    count = bp_states_get(states, BP_STATES_BLOB_TREE_SUB_TREE_COUNT);
  }
  auto* t = new bp_blob_tree;
  t->log = log;
  t->mutex = bv_mutex_create("BLOB tree sub-tree mutex", false, 0);
  t->space = bp_blob_space_create(record_count, tag_width);
  if (t->space == nullptr) {
    bv_mutex_destroy_free(t->mutex);
    delete t;
    return errstack_create(10009, "Failed to create BLOB tree BLOB space.");
  }
  t->maximum = static_cast<uint32_t>(maximum);
  t->directory = directory;
  t->settings = settings;
  t->statistics = statistics;
  t->states = states;
  t->sequence_tags = bp_settings_get_int(settings, kBlobTagSetting) == 2;
  t->compare_parameter = compare_parameter;
  t->tag_width = tag_width;
  t->zero_tag.assign(tag_width, 0);
  t->queue = queue;
  t->sub_tree_option = sub_tree_option;
  t->outstanding_repairs = mutex_variable_create(0, "Number of outstanding BLOB tree repair jobs");
  t->total_repairs = mutex_variable_create(0, "Total number of BLOB tree repair jobs");
  error_stack* error = nullptr;
  {
    // The scope ends before the failure path below, so the mutex is no longer held when it is
    // destroyed.
    Lock lock(t);
    for (uint32_t n = 0; error == nullptr && n < count; ++n) {
      const uint32_t before = t->count;
      error = add_sub_tree(t, n);
      BV_ASSERT(t->count == before + 1, "Not incrementing sub-tree count in tree structure.");
    }
    // The sub-tree that failed is counted as well, but its slot is NULL and close_sub_tree()
    // passes over it.
    if (error != nullptr)
      for (uint32_t n = 0; n < t->count; ++n) close_sub_tree(t, n);
  }
  if (error != nullptr) {
    t->outstanding_repairs != nullptr ? mutex_variable_destroy(t->outstanding_repairs) : void();
    t->total_repairs != nullptr ? mutex_variable_destroy(t->total_repairs) : void();
    bp_blob_space_destroy(t->space);
    bv_mutex_destroy_free(t->mutex);
    delete t;
    return error;
  }
  *out = t;
  return nullptr;
}

// Succeeds as soon as one sub-tree is usable or merely unavailable (17), so a damaged sub-tree
// does not keep the others from serving. Results of 6, 17 and success give NULL, and the 6 is
// discarded. If no sub-tree gets that far, the first error is returned and the tree may be opened
// again.
error_stack* bp_blob_tree_open(bp_blob_tree* t) {
  bp_blob_tree_check(t);
  Lock lock(t);
  if (t->open) return errstack_create(10002, "BLOB tree is already open.");
  // Set before the loop because the mutex is released during each open; a second caller arriving
  // then gets the "already open" error.
  t->open = true;
  t->grow_allowed = false;
  error_stack* kept = nullptr;
  uint32_t opened = 0;
  for (uint32_t n = 0; n < t->count; ++n) {
    // With three sub-trees the flag stays false while 0 and 1 are opened and turns true just
    // before the open of 2.
    if (n + 1 == t->count) t->grow_allowed = true;
    error_stack* error = bp_blob_tree_internal::open_sub_tree(t, n, t->log);
    if (error == nullptr || errstack_code(error) == kUnavailable) {
      errstack_discard(error);
      // open_sub_tree() also returns NULL for an empty slot, which must not count as opened.
      if (t->sub_trees[n] != nullptr) ++opened;
      continue;
    }
    if (kept == nullptr) {
      kept = error;
    } else {
      errstack_destroy(error);
    }
  }
  t->grow_allowed = true;
  if (opened > 0) {
    errstack_discard(kept);
    return nullptr;
  }
  t->open = false;
  return kept;
}

// NULL is accepted and ignored. Callers must have let the repair jobs finish and stopped using the
// tree and its sub-tree pointers.
void bp_blob_tree_shutdown(bp_blob_tree* t) {
  if (t == nullptr) return;
  bp_blob_tree_check(t);
  t->repair_enabled = false;
  const uint64_t outstanding = mutex_variable_get(t->outstanding_repairs);
  // A job still outstanding would go on working with a tree about to be deleted, so this is fatal
  // rather than an error return.
  if (outstanding != 0)
    BV_FAIL("Shutting down BLOB tree with %lu outstanding repair jobs", static_cast<unsigned long>(outstanding));
  {
    // Sub-trees go before the BLOB space they were created with, and the scope gives the mutex
    // back before it is destroyed.
    Lock lock(t);
    for (uint32_t n = 0; n < t->count; ++n) close_sub_tree(t, n);
  }
  bp_blob_space_destroy(t->space);
  bv_mutex_destroy_free(t->mutex);
  mutex_variable_destroy(t->outstanding_repairs);
  mutex_variable_destroy(t->total_repairs);
  t->magic1 = BP_BLOB_TREE_RECORD_DEAD1;
  t->magic2 = BP_BLOB_TREE_RECORD_DEAD2;
  delete t;
}

// The target is a total, not an increment: with 3 sub-trees a target of 5 adds two, and a target
// of 3 or less adds none. If the maximum is 4, one is added, a warning is logged and NULL is still
// returned.
error_stack* bp_blob_tree_grow(bp_blob_tree* t, bv_log* log, uint32_t target) {
  bp_blob_tree_check(t);
  Lock lock(t);
  // Beyond the maximum the target can never be reached: stop there.
  while (t->count < target && t->count < t->maximum) {
    error_stack* error = bp_blob_tree_internal::create_new_sub_tree(t, log);
    if (error != nullptr) return error;
  }
  if (t->count < target)
    BP_LOG(log, LOG_WARNING, "BLOB tree reached the maximum allowable number of sub-trees (%u).", t->maximum);
  return nullptr;
}

uint32_t bp_blob_tree_get_sub_tree_count(bp_blob_tree* t) {
  bp_blob_tree_check(t);
  Lock lock(t);
  BV_ASSERT(t->count <= t->maximum, "Sub-tree count is out of range.");
  return t->count;
}

uint32_t bp_blob_tree_get_available_count(bp_blob_tree* t) {
  bp_blob_tree_check(t);
  Lock lock(t);
  BV_ASSERT(t->available <= t->count, "Available sub-tree count is out of range.");
  return t->available;
}

uint64_t bp_blob_tree_get_tag_width(bp_blob_tree* t) {
  bp_blob_tree_check(t);
  return t->tag_width;
}

int64_t bp_blob_tree_get_blocklet_buffer_size(bp_blob_tree* t) {
  bp_blob_tree_check(t);
  return bp_settings_get_int(t->settings, kBlockletBufferSize);
}

int64_t bp_blob_tree_get_corruption_epoch(bp_blob_tree* t) {
  bp_blob_tree_check(t);
  Lock lock(t);
  return t->epoch;
}

bool bp_blob_tree_is_open(bp_blob_tree* t) {
  bp_blob_tree_check(t);
  return t->open;
}

bool bp_blob_tree_is_degraded(bp_blob_tree* t) {
  bp_blob_tree_check(t);
  Lock lock(t);
  // A slot that failed to open stays in count but not in available, so one failure among four
  // gives 3 < 4. A sub-tree whose open is still running already counts as available.
  return t->available < t->count;
}

bp_blob_space* bp_blob_tree_get_space(bp_blob_tree* t) {
  bp_blob_tree_check(t);
  return t->space;
}

// The sub-tree stays owned by the tree, and the pointer is good only until shutdown. NULL must be
// expected.
bp_blob_bplus_tree* bp_blob_tree_get_sub_tree(bp_blob_tree* t, uint32_t n) {
  bp_blob_tree_check(t);
  return bp_blob_tree_internal::slot(t, n);
}

// The two fields are stored without the mutex, so install the hook before other threads use the
// tree.
void bp_blob_tree_set_collision_hook(bp_blob_tree* t, bp_blob_tree_collision_fn hook, void* context) {
  bp_blob_tree_check(t);
  t->collision_hook = hook;
  t->collision_context = context;
}

error_stack* bp_blob_tree_flush(bp_blob_tree* t, bv_log* log, bool deferred) {
  return for_each_sub_tree(t, log, Op::kFlush, deferred);
}

error_stack* bp_blob_tree_verify(bp_blob_tree* t, bool heap_only, bv_log* log) {
  return for_each_sub_tree(t, log, Op::kVerify, heap_only);
}

error_stack* bp_blob_tree_empty_caches(bp_blob_tree* t, bv_log* log) {
  BP_LOG(log, LOG_INFORMATION, "Emptying BLOB tree caches.");
  return for_each_sub_tree(t, log, Op::kEmpty, false);
}

// Adds up the sub-trees one at a time, so the total is not a snapshot if stores are running. Empty
// slots add nothing, and the return value is always NULL.
error_stack* bp_blob_tree_get_size(bp_blob_tree* t, uint64_t* total) {
  bp_blob_tree_check(t);
  BV_ASSERT(total != nullptr, "NULL size.");
  *total = 0;
  for (uint32_t n = 0;; ++n) {
    bp_blob_bplus_tree* s = nullptr;
    {
      Lock lock(t);
      if (n >= t->count) break;
      s = t->sub_trees[n];
    }
    if (s == nullptr) continue;
    uint64_t size = 0;
    bp_blob_bplus_tree_get_size(s, &size);
    *total += size;
  }
  return nullptr;
}

void bp_blob_tree_get_info(bp_blob_tree* t, bp_blob_tree_info* info) {
  bp_blob_tree_check(t);
  BV_ASSERT(info != nullptr, "NULL p_info structure.");
  *info = bp_blob_tree_info{};
  info->open = t->open;
  info->all_healthy = true;
  // Three slots, one empty and one unsound, give slots 3, present 2 and healthy 1. An empty slot
  // alone is enough to clear all_healthy.
  for (uint32_t n = 0;; ++n) {
    bp_blob_bplus_tree* s = nullptr;
    {
      Lock lock(t);
      if (n >= t->count) break;
      s = t->sub_trees[n];
    }
    ++info->slots;
    if (s == nullptr) {
      info->all_healthy = false;
      continue;
    }
    bp_blob_bplus_tree_report_record report;
    const bool present = bp_blob_bplus_tree_report(s, &report);
    ++info->present;
    if (present) ++info->reports_available;
    if (report.sub_tree_sound) {
      ++info->healthy;
    } else {
      info->all_healthy = false;
    }
  }
  // Read last and under a separate lock, so it may already include a corruption found after the
  // reports were taken.
  info->corruption_epoch = bp_blob_tree_get_corruption_epoch(t);
}

int bp_blob_tree_dump_space(bp_blob_tree* t, void*, o_stream* stream) {
  bp_blob_tree_check(t);
  os_printf(stream, "\nBLOB SPACE\n----------\n\n");
  bp_blob_space_print(t->space, stream);
  return 0;
}

error_stack* bp_blob_tree_attach_buffer(bp_blob_tree* t, uint32_t n, bv_log* log, uint64_t offset, void* buffer,
                                        uint64_t length) {
  bp_blob_tree_check(t);
  bp_blob_bplus_tree* s = bp_blob_tree_internal::slot(t, n);
  // Covers both an empty slot and a number past the count.
  if (s == nullptr) return errstack_create(1, "BLOB sub-tree 0x%08X is not open.", n);
  return bp_blob_bplus_tree_attach_buffer(s, log, offset, buffer, length);
}

error_stack* bp_blob_tree_detach_buffer(bp_blob_tree* t, uint32_t n, void* buffer, uint64_t* reads,
                                        uint64_t* bytes) {
  bp_blob_tree_check(t);
  bp_blob_bplus_tree* s = bp_blob_tree_internal::slot(t, n);
  if (s == nullptr) return errstack_create(1, "BLOB sub-tree 0x%08X is not open.", n);
  return bp_blob_bplus_tree_detach_buffer(s, buffer, reads, bytes);
}

// Errors tell the refusals apart: 8 for a number past the count, 1 for an empty slot, 17 for a
// corrupt sub-tree. The defragmentation itself runs without the mutex, with the busy mark standing
// in its place.
error_stack* bp_blob_tree_defragment_sub_tree(bp_blob_tree* t, bv_log* log, uint32_t n) {
  bp_blob_tree_check(t);
  bp_blob_bplus_tree* s = nullptr;
  {
    Lock lock(t);
    if (n >= t->count) return errstack_create(8, "BLOB sub-tree 0x%08X does not exist.", n);
    s = t->sub_trees[n];
    if (s == nullptr) return errstack_create(1, "BLOB sub-tree 0x%08X is not open.", n);
    if (!bp_blob_bplus_tree_is_usable(s)) return errstack_create(kUnavailable, "BLOB sub-tree 0x%08X is corrupt.", n);
    // Stores go on in another sub-tree meanwhile.
    if (t->count == 1) {
      error_stack* error = bp_blob_tree_internal::create_new_sub_tree(t, log);
      if (error != nullptr) return error;
    }
    // Set after the last early return, so no refusal can leave a sub-tree marked busy.
    t->busy[n] = 1;
  }
  error_stack* error = bp_blob_bplus_tree_defrag_start(s, log);
  // The result of the run is handed to the finish step, so a failed run is still finished. Only a
  // failed start skips both.
  if (error == nullptr) error = bp_blob_bplus_tree_defrag_finish(s, bp_blob_bplus_tree_defrag_run(s, log), log);
  Lock lock(t);
  // Cleared on success and failure alike. The index is still valid after the unlocked stretch
  // because the vector only grows.
  t->busy[n] = 0;
  return error;
}
