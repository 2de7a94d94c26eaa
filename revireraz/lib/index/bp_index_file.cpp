// The index data array as a whole: creating an index of a given size,
// opening it (finishing or discarding an interrupted reorder), and resizing
// it between IndexMinSize and IndexMaxSize by splitting cycles, reordering
// them into split order and merging the highest ones into their siblings.
//
// Crash safety of a resize:
//   reorder  the ordered copy is written in full beside the array; only
//            then is the array deleted and the copy renamed into place.
//            At open, both arrays present: the copy is dropped; only the
//            copy: it is renamed (the tree file, still numbered the old
//            way, then disagrees with the cycle headers and the tree is
//            rebuilt from them).
//   shrink   each pass writes and syncs the siblings that received merged
//            entries before the array is cut, and saves the tree after the
//            cut, so a crash at any point leaves every entry in some cycle
//            and a tree that either matches or is rebuilt from headers.
#include <algorithm>
#include <deque>
#include <map>
#include <string>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_progress.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/filemisc.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/misc.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/index/bp_cycle.h"
#include "revireraz/lib/index/bp_cycle_cache.h"
#include "revireraz/lib/index/bp_disk_cache_cycle.h"
#include "revireraz/lib/index/bp_index.h"
#include "revireraz/lib/index/bp_index_cache.h"
#include "revireraz/lib/index/bp_index_disk_array.h"
#include "revireraz/lib/index/bp_index_disk_cache.h"
#include "revireraz/lib/index/bp_index_i.h"
#include "revireraz/lib/index/bp_index_tree.h"

namespace {

constexpr uint32_t kSetting_IndexMaxSize = 20;
constexpr uint32_t kSetting_IndexMinSize = 79;
constexpr uint32_t kSetting_IndexFileCount = 83;
constexpr uint32_t kSetting_IndexFileCyclesPerRun = 103;
// Batch size for filling a new index: with 8192-byte cycles, 16 MiB makes 2048 images a write.
// bp_index_create_data raises the result to at least one image, for cycles larger than this.
constexpr uint64_t kBatchBytes = 16ull << 20;
// Upper bound on the cycles held in memory at once while the disk cache is merged and while the
// ordered copy is written. Both take the smaller of this and the cycle count, so a small index
// gets a small buffer.
constexpr uint32_t kRunCycles = 2048;
constexpr uint32_t kShrinkRunCycles = 1024;

using Index = bp_index;

using ProgressPtr = bp_index_progress;
constexpr auto start_progress = bp_index_start_progress;

// unique_ptr does not call its deleter on null, so a BufferPtr can be built from the raw pointer
// even after the buffer's creation failed.
struct BufferDeleter {
  void operator()(bp_cycle_buffer* b) const { bp_cycle_buffer_destroy(b); }
};
using BufferPtr = std::unique_ptr<bp_cycle_buffer, BufferDeleter>;

// Zero and negative settings become 1, so callers can divide and multiply by the result without a
// check of their own. A file count of 0, for example, is treated as a single file.
uint64_t positive_setting(const bp_settings_t* settings, uint32_t n) {
  int64_t v = bp_settings_get_int(settings, n);
  return v > 0 ? static_cast<uint64_t>(v) : 1;
}

// The text is formatted in a local array and returned as a string, so the result outlives the
// array and c_str() on the temporary is valid until the end of the log call.
std::string size_text(uint64_t bytes) {
  char text[64];
  return misc_bytes_to_text(bytes, text);
}

std::string unit_text(uint64_t bytes) {
  char text[64];
  return misc_ulong_to_unit_text(bytes, text);
}

}  // namespace

// ---- Opening ----

error_stack* bp_index_check_data_array(bp_index* index, bv_log* log, bool* present) {
  *present = false;
  std::string data = bp_index_data_array_name(index->directory);
  std::string reorder = bp_index_reorder_array_name(index->directory);
  bool has_data = false;
  bool has_reorder = false;
  // Both names are looked up before either array is touched: if one lookup fails, the function
  // returns with the disk as it was. The same routine serves two callers, bp_index_open after a
  // restart and reorder in the middle of its swap.
  error_stack* error = bp_index_data_array_exists(index->stats, log, index->settings, data, &has_data);
  if (error == nullptr) error = bp_index_data_array_exists(index->stats, log, index->settings, reorder, &has_reorder);
  if (error != nullptr) return error;
  if (has_data && has_reorder) {
    BP_LOG(log, LOG_NOTICE, "Removing temporary disk array left by a previous index reorder operation.");
    error = bp_index_data_array_delete(index->stats, log, index->settings, reorder);
  } else if (has_reorder) {
    BP_LOG(log, LOG_NOTICE, "Moving reordered index disk array into place.");
    error = bp_index_data_array_rename(index->settings, reorder, data);
  } else if (!has_data) {
    // Missing data is not an error here. The null return with *present still false tells
    // bp_index_open to create a new array.
    BP_LOG(log, LOG_WARNING, "Index data file(s) are missing.");
    return nullptr;
  }
  *present = error == nullptr;
  return error;
}

// Opens the data array and makes sure it holds at least one cycle. The two outputs are set only on
// success; on an error after the open, the array is closed here and the caller receives nothing to
// clean up.
error_stack* bp_index_open_data_array(bp_index* index, bv_log* log, std::unique_ptr<bp_index_disk_array>* out,
                                      uint32_t* cycles) {
  bool changed = false;
  std::unique_ptr<bp_index_disk_array> array;
  error_stack* error = bp_index_disk_array::open(index->stats, log, index->settings,
                                                 bp_index_data_array_name(index->directory), &changed, &array);
  if (error != nullptr) return error;
  if (changed) BP_LOG(log, LOG_WARNING, "The index data array is missing or damaged. Recreating...");
  uint64_t blocks = array->block_count();
  // Cycle numbers are 32 bits wide, so the count handed on is capped at the largest value a
  // uint32_t can hold.
  if (blocks > 0xFFFFFFFFu) {
    BP_LOG(log, LOG_WARNING, "Too many cycles found in the index.");
    blocks = 0xFFFFFFFFu;
  } else if (blocks == 0) {
    // A block of zeros would not survive the next open: the one cycle gets
    // a real (empty) image.
    bp_cycle* image = bp_cycle_create(index->settings, 0, 0, 0);
    error = bp_cycle_write(array.get(), log, index->stats, image);
    bp_cycle_destroy(image);
    blocks = 1;
  }
  // The close error is chained to the write error, so neither is lost.
  if (error != nullptr) return errstack_chain(error, array->close(index->stats, log));
  *cycles = static_cast<uint32_t>(blocks);
  *out = std::move(array);
  return nullptr;
}

error_stack* bp_index_load(bp_index* index, bv_log* log, uint32_t mode) {
  std::unique_ptr<bp_index_disk_array> array;
  uint32_t cycles = 0;
  error_stack* error = bp_index_open_data_array(index, log, &array, &cycles);
  if (error != nullptr) return error;
  // disk_array is a plain pointer to the object that owned_array owns. It has to be taken before
  // the move, which empties the local pointer.
  index->disk_array = array.get();
  index->owned_array = std::move(array);
  return bp_index_load_array(index, log, index->disk_array, cycles, mode);
}

namespace {

// ---- Resizing ----

error_stack* unload_all(Index* index, bv_log* log) {
  bp_cycle_io io = bp_index_io(index, log);
  // The saves run with no disk cache in their io. Records already waiting in the disk cache are
  // applied afterwards by merge_disk_cache, which bp_index_resize calls next.
  io.disk_cache = nullptr;
  uint32_t count = bp_index_get_cycle_count(index);
  for (uint32_t c = 0; c < count; ++c) {
    bp_cycle_lock lock{};
    bp_index_lock_cycle_number(index, c, &lock);
    error_stack* error = bp_cycle_cache_save(bp_cycle_lock_get_cache(&lock), &io);
    // A cycle whose save failed stays in memory, since unloading it would drop its changes. The
    // lock is released on both paths, and the loaded flag is cleared only once all cycles have
    // gone through.
    if (error == nullptr) bp_cycle_cache_unload(bp_cycle_lock_get_cache(&lock));
    bp_index_unlock_cycle(index, log, &lock);
    if (error != nullptr) return error;
  }
  bp_index_set_loaded(index, false);
  return nullptr;
}

// Applies the pending disk cache records to the images on the array, so that growing, reordering
// and shrinking see complete cycles. Does nothing when there is no disk cache or it is empty.
error_stack* merge_disk_cache(Index* index, bv_log* log) {
  if (index->disk_cache == nullptr || bp_index_disk_cache_is_empty(index->disk_cache)) return nullptr;
  uint32_t count = bp_index_get_cycle_count(index);
  uint32_t run = std::min(count, kRunCycles);
  bp_cycle_buffer* raw = nullptr;
  error_stack* error = bp_cycle_buffer_create(index->settings, log, index->stats, run, &raw);
  if (error != nullptr) return error;
  BufferPtr buffer(raw);
  bp_index_disk_cache_buffer* records = bp_index_disk_cache_buffer_create(index->settings, run);
  ProgressPtr progress = start_progress(log, index->progress, "Merging disk cache into index", count);
  // Images and records are read for the same range, so slot s of both belongs to cycle first + s.
  // An index of 5000 cycles is handled in runs of 2048, 2048 and 904.
  for (uint32_t first = 0; first < count && error == nullptr; first += run) {
    uint32_t n = std::min(run, count - first);
    error = bp_cycle_read_many(index->array, log, index->stats, index->settings, buffer.get(), first, n);
    if (error == nullptr) error = bp_index_disk_cache_read_range(index->disk_cache, log, first, n, records);
    for (uint32_t s = 0; s < n && error == nullptr; ++s) {
      bp_disk_cache_cycle record;
      bp_index_disk_cache_buffer_get_cycle(records, log, s, &record);
      bp_disk_cache_cycle_apply(&record, log, bp_cycle_buffer_get_cycle(buffer.get(), s));
      bp_disk_cache_cycle_finalise(&record);
    }
    // A run is written back only when each of its records was read; a failed read leaves that
    // run's images on the array unchanged.
    if (error == nullptr) error = bp_cycle_write_many(index->array, log, index->stats, buffer.get(), first, n);
    bv_progress_set_count(progress.get(), first + n);
  }
  bv_progress_finish(progress.get(), error);
  bp_index_disk_cache_buffer_destroy(records);
  return error;
}

// Adds cycles by splitting existing ones, one new cycle a split, until the index is at least as
// large as the target.
error_stack* grow(Index* index, bv_log* log, uint64_t current, uint64_t target) {
  uint64_t length = bp_cycle_get_size(index->settings);
  // Rounded up to whole cycles. With 8192-byte cycles, going from 8192 to 32768 takes 3 splits; a
  // target of 20000 gives (11808 + 8191) / 8192 = 2 splits and ends at 24576, just above the
  // target.
  uint64_t k = (target - current + length - 1) / length;
  BP_LOG(log, LOG_NOTICE, "Growing index from %s to %s.", unit_text(current).c_str(), unit_text(target).c_str());
  ProgressPtr progress = start_progress(log, index->progress, "Growing index", k);
  std::deque<uint32_t> queue;
  uint64_t grown = 0;
  error_stack* error = nullptr;
  while (grown < k && error == nullptr) {
    // The queue is refilled from the tree only when it runs empty, so each cycle listed is split
    // once before any is split again. From one cycle to four, the first list is {0}, and the
    // second holds cycles 0 and 1, whose splits create 2 and 3. This keeps the leaves at nearly
    // equal depth.
    if (queue.empty()) bp_index_tree_list_cycles_breadth_first(index->tree, &queue);
    uint32_t c = queue.front();
    queue.pop_front();
    bp_cycle_lock lock{};
    bp_index_lock_cycle_number(index, c, &lock);
    bp_cycle_io io = bp_index_io(index, log);
    bp_cycle* image = nullptr;
    error = bp_cycle_cache_check_out(bp_cycle_lock_get_cache(&lock), &io, &image);
    if (error == nullptr) {
      // The cycle lock is taken first and the index mutex second, and the mutex is held just for
      // the split, not while the image is fetched, which may need disk reads.
      bv::MutexLock hold(index->mutex);
      error = bp_index_split_cycle(index, log, &lock, image);
    }
    bp_index_unlock_cycle(index, log, &lock);
    if (error == nullptr) {
      ++grown;
      bv_progress_set_count(progress.get(), grown);
      // Cancellation is looked at only between splits, after the cycle is unlocked, so a cancelled
      // grow keeps the splits already finished. bp_index_resize then still saves the tree for
      // them.
      error = bp_check_cancelled();
    }
  }
  bv_progress_finish(progress.get(), error);
  BP_LOG(log, LOG_DEBUG, "Grew %lu cycles.", static_cast<unsigned long>(grown));
  return error;
}

// The index cache's records follow the tree after a renumbering.
void refresh_records(Index* index) {
  // Each cache record is found by cycle number, and after a renumbering the same number can mean a
  // different cycle. Without copying both values again, a cycle would keep the entry count and
  // split threshold of the one that had its number before.
  uint32_t count = bp_index_tree_get_cycle_count(index->tree);
  for (uint32_t c = 0; c < count; ++c) {
    bp_cycle_lock lock{};
    bp_index_lock_cycle_number(index, c, &lock);
    bp_cycle_cache* record = bp_cycle_lock_get_cache(&lock);
    record->entry_count = bp_index_tree_get_cycle_entries(index->tree, c);
    record->split_threshold = bp_index_tree_get_split_threshold(index->tree, c);
    bp_index_unlock_cycle(index, nullptr, &lock);
  }
}

// Rewrites the array so that each cycle's number is its position in split order, which shrink
// depends on. The copy is completed first, then swapped in, and only then is the tree in memory
// renumbered.
error_stack* reorder(Index* index, bv_log* log) {
  bool ordered = false;
  std::vector<bp_index_tree_leaf> leaves = bp_index_tree_list_leaves(index->tree, &ordered);
  if (ordered) {
    BP_LOG(log, LOG_NOTICE, "The index is already ordered.");
    return nullptr;
  }
  std::string data = bp_index_data_array_name(index->directory);
  std::string copy_name = bp_index_reorder_array_name(index->directory);
  // The old array and the full copy exist side by side until the swap, so the free space must
  // cover the array's whole length. The check comes before any file of the copy is created.
  uint64_t needed = index->disk_array->length();
  uint64_t available = 0;
  error_stack* error = file_system_free_space(index->directory.c_str(), &available);
  if (error == nullptr && available < needed) {
    error = errstack_create(BP_ERR_POOL_IO,
                            "Only %lu bytes are available at %s, but reordering the index requires at least %lu bytes.",
                            static_cast<unsigned long>(available), index->directory.c_str(),
                            static_cast<unsigned long>(needed));
  }
  auto count = static_cast<uint32_t>(leaves.size());
  uint64_t bytes = 0;
  if (error == nullptr) error = bp_index_data_array_create_files(index->stats, log, index->settings, copy_name, count, &bytes);
  std::unique_ptr<bp_index_disk_array> copy;
  if (error == nullptr) {
    bool changed = false;
    error = bp_index_disk_array::open(index->stats, log, index->settings, copy_name, &changed, &copy);
  }
  if (error == nullptr) {
    // While the copy exists its files count as disk use. The amount taken off again below is the
    // length measured just before closing, because writing may have extended the files.
    bp_statistics_add(index->stats, log, BP_STAT_DISK, static_cast<int64_t>(bytes));
    // Sorted by old number, leaf i describes cycle i, which lines the list up with the sequential
    // reads below: slot s of a run holds cycle first + s. The assertion in the loop checks this
    // for each image.
    std::sort(leaves.begin(), leaves.end(),
              [](const bp_index_tree_leaf& a, const bp_index_tree_leaf& b) { return a.cycle < b.cycle; });
    uint32_t run = std::min(count, kRunCycles);
    bp_cycle_buffer* raw = nullptr;
    error = bp_cycle_buffer_create(index->settings, log, index->stats, run, &raw);
    BufferPtr buffer(raw);
    ProgressPtr progress = start_progress(log, index->progress, "Writing ordered index", count);
    for (uint32_t first = 0; first < count && error == nullptr; first += run) {
      uint32_t n = std::min(run, count - first);
      error = bp_cycle_read_many(index->array, log, index->stats, index->settings, buffer.get(), first, n);
      for (uint32_t s = 0; s < n && error == nullptr; ++s) {
        bp_cycle* image = bp_cycle_buffer_get_cycle(buffer.get(), s);
        BV_ASSERT(leaves[first + s].cycle == bp_cycle_get_number(image), "Don't have correct cycle map record.");
        // The position in split order becomes the cycle's new number. In a tree where cycle 2
        // comes fourth and cycle 3 comes third, image 2 is renumbered 3 and image 3 is renumbered
        // 2; the others keep theirs.
        bp_cycle_set_number(image, leaves[first + s].position);
      }
      // After renumbering, the images of a run need not be consecutive, so they are written by
      // their own numbers and not as one range starting at first.
      if (error == nullptr) error = bp_cycle_write_sorted(copy.get(), log, index->stats, buffer.get(), n);
      bv_progress_set_count(progress.get(), first + n);
    }
    // The copy must be on disk before the original is deleted below. Without the sync, a crash
    // after the delete could leave an incomplete copy as the only array.
    if (error == nullptr) error = copy->sync();
    bv_progress_finish(progress.get(), error);
    uint64_t copy_length = copy->length();
    // The copy is closed whether or not writing it succeeded, and a close error also prevents the
    // swap. A copy left behind by a failure is dropped at the next open, because the data array is
    // still there.
    error = errstack_chain(error, copy->close(index->stats, log));
    bp_statistics_subtract(index->stats, log, BP_STAT_DISK, static_cast<int64_t>(copy_length));
  }
  if (error == nullptr) {
    error = index->disk_array->close(index->stats, log);
    if (error == nullptr) error = bp_index_data_array_delete(index->stats, log, index->settings, data);
    bool present = false;
    // With the data array just deleted and the copy complete, this call takes the path that
    // renames the copy into place, the same one that finishes an interrupted reorder at open.
    if (error == nullptr) error = bp_index_check_data_array(index, log, &present);
    // Opening creates missing member files: an array that did not arrive
    // must stop the reorder, not be replaced by an empty one.
    if (error == nullptr) error = bp_index_data_array_exists(index->stats, log, index->settings, data, &present);
    if (error == nullptr && !present) {
      error = errstack_create(BP_ERR_POOL_IO, "The reordered index data array is missing.");
    }
    std::unique_ptr<bp_index_disk_array> reopened;
    uint32_t cycles = 0;
    if (error == nullptr) error = bp_index_open_data_array(index, log, &reopened, &cycles);
    // A reopened array with another cycle count cannot match the leaf list, so it is closed and
    // the tree keeps its old numbering.
    if (error == nullptr && cycles != count) {
      error = errstack_create(BP_ERR_POOL_IO, "The reordered index data array holds %u cycles, not %u.", cycles, count);
      errstack_discard(reopened->close(index->stats, log));
    }
    // The index cache and the cycle layer keep the array object they were
    // given: it takes over the reopened array.
    if (error == nullptr) index->disk_array->take_over(reopened.get());
  }
  if (error == nullptr) {
    // The tree is renumbered only after the swap. If writing the copy fails, the tree in memory
    // therefore still agrees with the untouched data array.
    bp_index_tree_renumber(index->tree, leaves);
    refresh_records(index);
    error = bp_index_tree_save(index->tree, log, false);
  }
  if (error != nullptr) errstack_add(error, "Error reordering index cycles.");
  return error;
}

// Removes the highest-numbered cycles in passes, merging each into its sibling. It relies on split
// order, where the last cycle is among the deepest and its sibling has a lower number, so
// bp_index_resize runs reorder first.
error_stack* shrink(Index* index, bv_log* log, uint64_t current, uint64_t target) {
  BV_ASSERT(target < current, "Can't shrink to a bigger size.");
  uint64_t length = bp_cycle_get_size(index->settings);
  // Rounded up, so the result is never above the target. With 8192-byte cycles, 65536 to 32768
  // removes 4 cycles; a target of 30000 removes (35536 + 8191) / 8192 = 5 and leaves 24576 bytes.
  uint64_t k = (current - target + length - 1) / length;
  BP_LOG(log, LOG_NOTICE, "Shrinking index from %s to %s.", unit_text(current).c_str(), unit_text(target).c_str());
  ProgressPtr progress = start_progress(log, index->progress, "Shrinking index", k);
  uint64_t files = positive_setting(index->settings, kSetting_IndexFileCount);
  // Rounded down to a multiple of the file count, so that a full pass removes an equal share for
  // each file: with 3 files, 1024 / 3 * 3 = 1023 cycles. The last pass may be shorter.
  uint64_t run = std::min<uint64_t>(kShrinkRunCycles / files * files, k);
  bp_cycle_buffer* raw = nullptr;
  error_stack* error = bp_cycle_buffer_create(index->settings, log, index->stats, run, &raw);
  BufferPtr removed_buffer(raw);
  // Without this reset, a failed first creation would skip the second and could leave both owners
  // holding the same pointer, which would then be destroyed twice.
  raw = nullptr;
  if (error == nullptr) error = bp_cycle_buffer_create(index->settings, log, index->stats, run, &raw);
  BufferPtr sibling_buffer(raw);
  uint64_t removed = 0;
  while (error == nullptr && removed < k) {
    uint32_t w = bp_index_tree_get_cycle_count(index->tree);
    auto t = static_cast<uint32_t>(std::min<uint64_t>(run, k - removed));
    // At least one cycle has to remain, which means the target must be no smaller than the size of
    // one cycle.
    BV_ASSERT(t < w, "Invalid run size.");
    uint32_t low = w - t;
    error = bp_cycle_read_many(index->array, log, index->stats, index->settings, removed_buffer.get(), low, t);
    // Every header is checked before the first merge, so that a cycle out
    // of step with the tree stops the pass while nothing has changed yet.
    for (uint32_t l = low; l < w && error == nullptr; ++l) {
      bp_cycle* image = bp_cycle_buffer_get_cycle(removed_buffer.get(), l - low);
      if (!bp_index_cycle_matches_tree(index, log, image)) {
        error = errstack_create(BP_ERR_NOT_SUPPORTED, "Index tree cycle is out-of-sync with index cycle.");
      }
    }
    std::map<uint32_t, uint32_t> siblings;  // sibling number -> slot of the second buffer
    bool lost_any = false;
    bool merged = false;
    // Counts down from w - 1 to low, since the test compares before it decrements. Highest first
    // matters: the tree gives up its last cycle each time, and a cycle that has received entries
    // is itself merged later in the pass, taking them along.
    for (uint32_t l = w; l-- > low && error == nullptr;) {
      bp_cycle* last = bp_cycle_buffer_get_cycle(removed_buffer.get(), l - low);
      error = bp_index_check_shrink_cycle(index, log, last);
      if (error != nullptr) break;
      uint32_t m = bp_index_tree_get_sibling(index->tree, l);
      BV_ASSERT(m < l, "Invalid sibling cycle number.");
      bp_cycle* target_image = nullptr;
      // A sibling below low survives the pass and lives in the second buffer; one at or above low
      // is removed too and is already in the first. Going from a balanced 8 cycles to 2, low is 2:
      // cycle 7 merges into 3 in memory, and 3 later merges into 1 with both sets of entries.
      if (m < low) {
        // Several removed cycles can end in the same survivor: in that example 6 and later 3 both
        // merge into 1. It is read from the array once, as a second read would overwrite the
        // entries already merged. Each removed cycle adds at most one survivor, so a buffer of run
        // slots is enough.
        auto found = siblings.find(m);
        if (found == siblings.end()) {
          auto slot = static_cast<uint32_t>(siblings.size());
          BV_ASSERT(siblings.emplace(m, slot).second, "The entry is in the hash table, but it shouldn't be.");
          target_image = bp_cycle_buffer_get_cycle(sibling_buffer.get(), slot);
          error = bp_cycle_read(index->array, log, index->stats, index->settings, target_image, m);
          if (error != nullptr) break;
        } else {
          target_image = bp_cycle_buffer_get_cycle(sibling_buffer.get(), found->second);
        }
      } else {
        target_image = bp_cycle_buffer_get_cycle(removed_buffer.get(), m - low);
      }
      error = bp_index_check_shrink_cycle(index, log, target_image);
      if (error != nullptr) break;
      uint64_t threshold = bp_index_tree_get_split_threshold(index->tree, m);
      BV_ASSERT(threshold < (uint64_t{1} << 32), "Split threshold is too large.");
      bool lost = false;
      // Merging under the sibling's split threshold may drop entries, which is reported through
      // lost.
      bp_cycle_merge(target_image, last, log, index->settings, &index->random, threshold, &lost);
      lost_any = lost_any || lost;
      // This call also takes the removed cycle out of the tree. It follows the image merge so that
      // the tree is given the merged image, and the surviving number must be the sibling chosen
      // above.
      BV_ASSERT(bp_index_tree_merge_cycles(index->tree, target_image, last) == m, "Cycle numbers do not match!");
      merged = true;
    }
    // Recorded before the merged siblings reach the array, and only if not already set. The states
    // are optional, so an index without them skips this.
    if (lost_any && index->states != nullptr && bp_states_get(index->states, BP_STATES_HAS_SIFTED_INDEX) == 0) {
      bp_states_set(index->states, BP_STATES_HAS_SIFTED_INDEX, 1);
    }
    // Nothing was merged, so a check or read failed on the first cycle: the tree, the index cache
    // and the array are all as they were, and the error is handled after the loop.
    if (!merged) break;
    // Fewer merges than cycles read means a check stopped the pass half way:
    // the tree holds what was merged; the array keeps every cycle.
    bool whole_pass = error == nullptr;
    auto written = static_cast<uint32_t>(siblings.size());
    if (whole_pass) {
      // The siblings go first, synced, so the cut below never loses their
      // merged entries.
      error = bp_cycle_write_sorted(index->array, log, index->stats, sibling_buffer.get(), written);
      if (error == nullptr) error = index->array->sync();
      uint64_t released = 0;
      // Cuts the array to cycles 0 to low - 1. The number released is in cycles, hence the
      // multiplication by the cycle size for the disk statistic.
      if (error == nullptr) error = index->disk_array->truncate(index->stats, log, low, &released);
      if (error == nullptr) {
        bp_statistics_subtract(index->stats, log, BP_STAT_DISK, static_cast<int64_t>(released * length));
      }
    }
    // The index cache drops records from its end until it has as many as the tree. This also runs
    // after a pass that stopped half way, because the tree has already given up the cycles merged
    // so far.
    uint32_t remaining = bp_index_tree_get_cycle_count(index->tree);
    while (bp_index_cache_get_cycle_count(index->cache) > remaining) bp_index_cache_remove_last_cycle(index->cache);
    if (error == nullptr) error = bp_index_tree_save(index->tree, log, true);
    if (error == nullptr) {
      removed += t;
      BV_ASSERT(removed <= k, "Invalid round count.");
      bv_progress_set_count(progress.get(), removed);
    }
  }
  bv_progress_finish(progress.get(), error);
  // The code the cycle checks use for an index that cannot be shrunk yet. It is turned into a
  // warning and success, so an index that stays too large can still be opened; other errors are
  // passed on.
  if (error != nullptr && errstack_code(error) == BP_ERR_NOT_SUPPORTED) {
    errstack_destroy(error);
    error = nullptr;
    BP_LOG(log, LOG_WARNING, "Index is not yet ordered properly. Shrinking aborted.");
  }
  if (error == nullptr) BP_LOG(log, LOG_DEBUG, "Shrunk %lu cycles.", static_cast<unsigned long>(removed));
  return error;
}

}  // namespace

// Applied to both the cycle being removed and its merge target: each must agree with the tree and
// lie at the deepest level. Failing either gives the one error code that shrink treats as a reason
// to stop quietly.
error_stack* bp_index_check_shrink_cycle(bp_index* index, bv_log* log, const bp_cycle* image) {
  if (!bp_index_cycle_matches_tree(index, log, image)) {
    return errstack_create(BP_ERR_NOT_SUPPORTED, "Index tree cycle is out-of-sync with index cycle.");
  }
  if (!bp_index_tree_is_deepest(index->tree, bp_cycle_get_number(image))) {
    return errstack_create(BP_ERR_NOT_SUPPORTED, "The last cycle in the index is not the deepest.");
  }
  return nullptr;
}

error_stack* bp_index_create_data(bp_statistics_t* stats, bv_log* log, const bp_settings_t* settings,
                                  const char* directory, uint64_t size, bool count_disk, bv_observe_t* observe) {
  uint64_t length = bp_cycle_get_size(settings);
  BV_ASSERT(size % length == 0, "Index size is not a multiple of cycle size.");
  uint64_t c = size / length;
  BV_ASSERT(c >= 1 && c <= 0xFFFFFFFFu, "Index size is out of range.");
  // The number of cycles after which the files are evenly filled again. A single file has no such
  // limit; with 2 files and 4 cycles a run it is 8, so 16 cycles are accepted and 12 refused.
  uint64_t stripe = positive_setting(settings, kSetting_IndexFileCount) *
                    (positive_setting(settings, kSetting_IndexFileCount) == 1
                         ? 1
                         : positive_setting(settings, kSetting_IndexFileCyclesPerRun));
  // Checked before the tree or any file is made, so a refused size leaves the directory unchanged.
  if (c % stripe != 0) return errstack_create(BP_ERR_POOL_IO, "Can not create an unbalanced index.");
  bp_index_tree* tree = bp_index_tree_create(stats, settings, directory);
  bp_index_tree_build(tree, static_cast<uint32_t>(c));
  uint64_t batch = std::max<uint64_t>(1, kBatchBytes / length);
  ProgressPtr progress;
  // An index of one cycle is created without a log message or progress, so progress stays null and
  // is tested before each use.
  if (c >= 2) {
    BP_LOG(log, LOG_NOTICE, "Creating an index of size %s...", size_text(c * length).c_str());
    progress = start_progress(log, observe, "Building index", c);
  }
  std::string base = bp_index_data_array_name(directory);
  uint64_t bytes = 0;
  error_stack* error = bp_index_data_array_create_files(stats, log, settings, base, c, &bytes);
  std::unique_ptr<bp_index_disk_array> array;
  if (error == nullptr) {
    bool changed = false;
    error = bp_index_disk_array::open(stats, log, settings, base, &changed, &array);
  }
  bp_cycle_buffer* raw = nullptr;
  if (error == nullptr) error = bp_cycle_buffer_create(settings, log, stats, std::min(batch, c), &raw);
  BufferPtr buffer(raw);
  // The cycle writes below count the bytes they grow the files by.
  const uint64_t written_from = array != nullptr ? array->length() : 0;
  // Number of the cycle in slot 0 of the buffer; cycle i goes to slot i - first. With 5000 cycles
  // and 2048 slots, writes happen at i = 2047, 4095 and 4999, the last with 904 images.
  uint64_t first = 0;
  for (uint64_t i = 0; i < c && error == nullptr; ++i) {
    bp_index_tree_init_cycle(tree, bp_cycle_buffer_get_cycle(buffer.get(), i - first), static_cast<uint32_t>(i));
    bool full = i - first + 1 == bp_cycle_buffer_slot_count(buffer.get());
    if (full || i + 1 == c) {
      error = bp_cycle_write_many(array.get(), log, stats, buffer.get(), static_cast<uint32_t>(first),
                                  static_cast<uint32_t>(i - first + 1));
      first = i + 1;
      if (progress != nullptr) bv_progress_set_count(progress.get(), i + 1);
      if (error == nullptr) error = bp_check_cancelled();
    }
  }
  buffer.reset();
  if (array != nullptr) {
    if (error == nullptr) error = array->sync();
    const uint64_t length = array->length();
    // Adds just the part that the writes have not counted. Files created at their full 32768 bytes
    // do not grow, so all 32768 are added; files created empty grow by 32768 during the writes, so
    // nothing is left to add.
    bp_statistics_add(stats, log, BP_STAT_DISK,
                      static_cast<int64_t>(std::max(bytes, length) - (length - written_from)));
    error = errstack_chain(error, array->close(stats, log));
  }
  if (progress != nullptr) bv_progress_finish(progress.get(), error);
  // The tree is saved only after the array was synced and closed without error, so it never
  // describes cycles that failed to be written.
  if (error == nullptr) error = bp_index_tree_save(tree, log, count_disk);
  bp_index_tree_destroy(tree);
  return error;
}

error_stack* bp_index_open(bp_index* index, bv_log* log, uint64_t initial_size, bool* created,
                           bv_observe_t* progress) {
  bp_index_check(index);
  *created = false;
  // Kept in the index because later steps, such as growing or merging the disk cache, start their
  // progress from it.
  index->progress = progress;
  bool exists = false;
  error_stack* error = bp_wrapper_directory_exists(index->stats, log, index->directory.c_str(), &exists);
  if (error == nullptr && !exists) {
    BP_LOG(log, LOG_WARNING, "Index directory is missing. Recreating...");
    error = bp_wrapper_create_file_object(index->stats, log, true, index->directory.c_str(), FT_DIRECTORY);
    if (error != nullptr) errstack_add(error, "Error creating directory \"%s\".", index->directory.c_str());
  }
  bool present = false;
  if (error == nullptr) error = bp_index_check_data_array(index, log, &present);
  if (error == nullptr && !present) {
    BP_LOG(log, LOG_WARNING, "Recreating index data array...");
    // A newly created index has not dropped any entries yet, so the mark left by the old one is
    // cleared.
    if (index->states != nullptr) bp_states_set(index->states, BP_STATES_HAS_SIFTED_INDEX, 0);
    error = bp_index_create_data(index->stats, log, index->settings, index->directory.c_str(), initial_size, false,
                                 progress);
    *created = error == nullptr;
  }
  if (error == nullptr) error = bp_index_load(index, log, index->cache_mode);
  if (error != nullptr) return error;
  int64_t minimum = bp_settings_get_int(index->settings, kSetting_IndexMinSize);
  int64_t maximum = bp_settings_get_int(index->settings, kSetting_IndexMaxSize);
  BV_ASSERT(minimum >= 0 && maximum >= 0, "Index setting sizes negative.");
  BV_ASSERT(maximum == 0 || maximum >= minimum, "Maximum index size is less than minimum size.");
  uint64_t size = bp_index_get_size(index);
  // The size limits are applied at each open, so a changed setting takes effect here. A maximum of
  // 0 means no limit. Neither call can pass a target of 0, which bp_index_resize rejects: a size
  // below the minimum implies a positive minimum, and the maximum is tested.
  if (size < static_cast<uint64_t>(minimum)) return bp_index_resize(index, log, static_cast<uint64_t>(minimum));
  if (maximum != 0 && size > static_cast<uint64_t>(maximum)) {
    return bp_index_resize(index, log, static_cast<uint64_t>(maximum));
  }
  return nullptr;
}

error_stack* bp_index_resize(bp_index* index, bv_log* log, uint64_t target) {
  bp_index_check(index);
  BV_ASSERT(target != 0, "Can't resize the index to an unlimited size.");
  uint64_t current = bp_index_get_size(index);
  // Read before unload_all, which clears the flag. It decides at the end whether the cycles are
  // loaded again.
  bool was_loaded = bp_index_is_loaded(index);
  // The order is fixed: cached cycles are saved, then disk cache records are applied, and only
  // then is the array reshaped, because the later steps work on the images in the array alone.
  // With the size already equal to the target, just these two steps and the tree save run.
  error_stack* error = unload_all(index, log);
  if (error == nullptr) error = merge_disk_cache(index, log);
  if (error == nullptr) {
    if (current < target) {
      error = grow(index, log, current, target);
    } else if (current > target) {
      error = reorder(index, log);
      if (error == nullptr) error = shrink(index, log, current, target);
    }
    // A cancelled resize keeps the cycles it finished, so the tree must be saved to match them.
    // The cancellation is still returned to the caller.
    if (error == nullptr || errstack_code(error) == BP_ERR_CANCELLED) {
      error = errstack_chain(error, bp_index_tree_save(index->tree, log, true));
    }
  }
  if (error != nullptr) {
    errstack_add(error, "Error resizing index.");
    return error;
  }
  return was_loaded ? bp_index_load_cycles(index, log, index->progress) : nullptr;
}
