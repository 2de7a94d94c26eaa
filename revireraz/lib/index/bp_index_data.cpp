// The index as a whole on its data array: loading with the tree file or by
// rebuilding the tree from the cycle headers, saving, closing.
//
// Load: the tree file is trusted only when its cycle count equals the
// array's and two sample cycle headers agree with it; otherwise every cycle
// is read, placed by its header (bp_index_tree_add_cycle), the tree is
// repaired and saved, and the cycles that changed place get their headers
// rewritten and their bodies cleaned (bp_index_tree_fix_cycle).
#include <algorithm>
#include <string>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_progress.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_aligned.h"
#include "lib_brisvane_c/mem_slab.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/index/bp_cycle.h"
#include "revireraz/lib/index/bp_cycle_cache.h"
#include "revireraz/lib/index/bp_index.h"
#include "revireraz/lib/index/bp_index_cache.h"
#include "revireraz/lib/index/bp_index_data_array.h"
#include "revireraz/lib/index/bp_index_disk_cache.h"
#include "revireraz/lib/index/bp_index_i.h"
#include "revireraz/lib/index/bp_index_tree.h"

namespace {

constexpr uint32_t kSetting_IndexDiskCache = 85;

using Index = bp_index;

using ProgressPtr = bp_index_progress;

ProgressPtr start_progress(Index* index, bv_log* log, const char* description, uint64_t total) {
  return bp_index_start_progress(log, index->progress, description, total);
}

struct CycleDeleter {
  void operator()(bp_cycle* c) const { bp_cycle_destroy(c); }
};
using CyclePtr = std::unique_ptr<bp_cycle, CycleDeleter>;

// Registers every cycle as the tree knows it, none loaded.
error_stack* register_cycles(Index* index, uint32_t n) {
  // The cache numbers a record by its current count, so going up from 0 puts tree cycle c in
  // record c. The first failure ends the loop; the records added so far are left for
  // bp_index_load_array to drop.
  for (uint32_t c = 0; c < n; ++c) {
    error_stack* error =
        bp_index_cache_add_cycle(index->cache, bp_index_tree_get_cycle_entries(index->tree, c),
                                 bp_index_tree_get_split_threshold(index->tree, c), false, nullptr);
    if (error != nullptr) return error;
  }
  return nullptr;
}

// Brings the stored cycles in line with a repaired tree. Each one is locked, checked out, given
// the number and mask the tree has for it, cleaned and checked in again. The first error ends the
// pass, and the cycles after it keep their old headers.
error_stack* fix_changed_cycles(Index* index, bv_log* log, const std::vector<uint32_t>& changed) {
  ProgressPtr progress = start_progress(index, log, "Fixing cycle headers", changed.size());
  // Read once before the loop, so every cycle of this pass is cleaned under the same assumption.
  bool complete = bp_index_is_complete(index);
  error_stack* error = nullptr;
  uint64_t done = 0;
  for (uint32_t c : changed) {
    bp_cycle_lock lock{};
    bp_index_lock_cycle_number(index, c, &lock);
    bp_cycle* image = nullptr;
    error = bp_index_check_out_cycle(index, log, &lock, &image);
    if (error == nullptr) {
      {
        // The index mutex is taken inside the cycle's lock and covers just the tree reads and the
        // cleaning. It is released before the check-in, so other users of the tree do not wait for
        // that.
        bv::MutexLock hold(index->mutex);
        bp_cycle_set_number(image, c);
        bp_cycle_set_mask_bits(image, bp_index_tree_get_cycle_mask_bits(index->tree, c));
        bp_cycle_set_mask(image, bp_index_tree_get_cycle_mask(index->tree, c));
        bp_index_tree_fix_cycle(index->tree, log, image, complete, 0xFFFFFFFFu);
      }
      error = bp_index_check_in_cycle(index, log, &lock, image);
    }
    // Runs after a failed check-out or check-in too; leaving the loop first would keep the cycle
    // locked for good.
    bp_index_unlock_cycle(index, log, &lock);
    if (error != nullptr) break;
    bv_progress_set_count(progress.get(), ++done);
  }
  bv_progress_finish(progress.get(), error);
  return error;
}

// Reads all n cycles in order, lets their headers place them in a new tree and fills the index
// cache in the same pass. The repair comes after the last cycle, since only then is every
// placement known.
error_stack* rebuild_tree(Index* index, bv_log* log, uint32_t n) {
  BP_LOG(log, LOG_WARNING, "Rebuilding index tree...");
  // A tree file that was loaded and then rejected may have left its cycles in the tree, so
  // building starts over.
  bp_index_tree_build(index->tree, 1);
  ProgressPtr progress = start_progress(index, log, "Loading index", n);
  // One buffer serves the whole loop; each read overwrites the cycle before it, so everything
  // needed from cycle c is taken before the next round.
  CyclePtr image(bp_cycle_allocate(index->settings));
  error_stack* error = nullptr;
  for (uint32_t c = 0; c < n && error == nullptr; ++c) {
    error = bp_cycle_read(index->array, log, index->stats, index->settings, image.get(), c);
    if (error != nullptr) break;
    uint64_t entries = bp_cycle_get_entry_count(image.get());
    bp_index_tree_add_cycle(index->tree, c, bp_cycle_get_mask_bits(image.get()), bp_cycle_get_mask(image.get()),
                            entries);
    // Handing over the image just read spares a second read of the same cycle. The threshold comes
    // from the settings here, while register_cycles takes it from the tree.
    error = bp_index_cache_add_cycle(index->cache, entries, bp_index_split_threshold(index->settings, c), true,
                                     image.get());
    bv_progress_set_count(progress.get(), c + 1);
  }
  bv_progress_finish(progress.get(), error);
  if (error != nullptr) return error;
  std::vector<uint32_t> changed = bp_index_tree_repair(index->tree, log);
  // The tree is saved ahead of the header fixes, so fix_changed_cycles works from placements that
  // are already in the tree file.
  error = bp_index_tree_save(index->tree, log, false);
  if (error == nullptr && !changed.empty()) error = fix_changed_cycles(index, log, changed);
  // Set only when the save and all header fixes went through.
  if (error == nullptr) bp_index_set_loaded(index, true);
  return error;
}

}  // namespace

// Compares a cycle's header with the tree's entry for the number in that header. Mask and bit
// count must both agree: mask 0 with 1 bit and mask 0 with 2 bits have equal values but describe
// different parts of the tree.
bool bp_index_cycle_matches_tree(bp_index* index, bv_log* log, const bp_cycle* image) {
  uint32_t n = bp_cycle_get_number(image);
  uint64_t tree_mask = bp_index_tree_get_cycle_mask(index->tree, n);
  uint32_t tree_bits = bp_index_tree_get_cycle_mask_bits(index->tree, n);
  if (tree_mask != bp_cycle_get_mask(image)) {
    BP_LOG(log, LOG_WARNING,
           "Index tree entry for cycle %u is not consistent. Index tree cycle has hash mask 0x%lx, index has 0x%lx.", n,
           static_cast<unsigned long>(tree_mask), static_cast<unsigned long>(bp_cycle_get_mask(image)));
    return false;
  }
  if (tree_bits != bp_cycle_get_mask_bits(image)) {
    BP_LOG(log, LOG_WARNING,
           "Index tree entry for cycle %u is not consistent. Index tree cycle has hash mask bit %lu, index has %lu.",
           n, static_cast<unsigned long>(tree_bits), static_cast<unsigned long>(bp_cycle_get_mask_bits(image)));
    return false;
  }
  return true;
}

// A failed read returns the error with *consistent still false, so the caller must look at the
// error before it takes false as a mismatch.
error_stack* bp_index_verify_cycle_header(bp_index* index, bv_log* log, uint32_t n, bool* consistent) {
  *consistent = false;
  CyclePtr image(bp_cycle_allocate(index->settings));
  error_stack* error = bp_cycle_read(index->array, log, index->stats, index->settings, image.get(), n);
  if (error != nullptr) return error;
  *consistent = bp_index_cycle_matches_tree(index, log, image.get());
  return nullptr;
}

void bp_index_progress_deleter::operator()(bv_progress* p) const { bv_progress_destroy(p); }

// The progress is already running when it is returned. The caller ends it with bv_progress_finish
// and the result; the deleter only destroys it.
bp_index_progress bp_index_start_progress(bv_log* log, bv_observe_t* observe, const char* description,
                                          uint64_t total) {
  bp_index_progress p(bv_progress_create(log, description, total, observe));
  bv_progress_start(p.get());
  return p;
}

error_stack* bp_index_load_array(bp_index* index, bv_log* log, bp_index_data_array* array, uint32_t n,
                                 uint32_t cache_mode) {
  bp_index_check(index);
  // An index can be loaded again only after bp_index_drop_caches has cleared the cache pointer.
  BV_ASSERT(index->cache == nullptr, "Index is already loaded.");
  index->array = array;
  // The name is appended as it is, so directory must already end in a separator.
  std::string disk_cache_path = index->directory + "index_cache.dat";
  // Opened first because the index cache borrows it.
  error_stack* error =
      bp_index_disk_cache_open(index->settings, index->stats, log, disk_cache_path.c_str(), &index->disk_cache);
  if (error == nullptr) {
    error = bp_index_cache_create(&index->cache, log, index->settings, index->disk_cache, array, index->stats,
                                  cache_mode);
  }
  bool loaded = false;
  if (error == nullptr) error = bp_index_tree_load(index->tree, log, &loaded);
  // A tree load can succeed and still report that nothing was loaded; that leads to a rebuild, not
  // to an error.
  bool rebuild = !loaded;
  if (error == nullptr && loaded) {
    uint32_t tree_cycles = bp_index_tree_get_cycle_count(index->tree);
    if (n != tree_cycles) {
      BP_LOG(log, LOG_WARNING, "Index data array (%u cycles) and index tree (%u cycles) are out of sync.", n,
             tree_cycles);
      rebuild = true;
    } else {
      bool consistent = true;
      // Samples the middle and the last cycle: 4 and 7 of 8, or 1 and 2 of 3. With 2 cycles n / 2
      // is already the last one, so the middle is skipped. The cycle counts agree at this point,
      // so both numbers exist in the tree.
      if (n > 2) error = bp_index_verify_cycle_header(index, log, n / 2, &consistent);
      if (error == nullptr && consistent) error = bp_index_verify_cycle_header(index, log, n - 1, &consistent);
      // After a failed read this value does not matter, because the error stops both ways of
      // loading below.
      rebuild = !consistent;
    }
  }
  if (error == nullptr) error = rebuild ? rebuild_tree(index, log, n) : register_cycles(index, n);
  // Failure at any step undoes the partial load, which leaves the index ready for another attempt.
  if (error != nullptr) return bp_index_drop_caches(index, error);
  return nullptr;
}

// Takes the caches down in the reverse order of their creation: the index cache borrows the disk
// cache and the array, so it goes first and an owned array goes last. Either cache may be missing
// after a partial load. An error from closing the disk cache is chained to first.
error_stack* bp_index_drop_caches(bp_index* index, error_stack* first) {
  if (index->cache != nullptr) {
    bp_index_cache_destroy(index->cache);
    index->cache = nullptr;
  }
  if (index->disk_cache != nullptr) {
    first = errstack_chain(first, bp_index_disk_cache_destroy(index->disk_cache));
    index->disk_cache = nullptr;
  }
  index->array = nullptr;
  index->disk_array = nullptr;
  index->owned_array.reset();
  return first;
}

// Saves each cycle under its own lock, then syncs the array, then writes the tree. Cycles added
// after the count is taken are not visited.
error_stack* bp_index_save_cycles(bp_index* index, bv_log* log, bp_index_disk_cache* disk_cache, bool check_cancel) {
  bp_index_check(index);
  uint32_t count = 0;
  {
    bv::MutexLock hold(index->mutex);
    count = bp_index_tree_get_cycle_count(index->tree);
  }
  uint32_t on_disk = bp_index_cache_get_mode_cycle_count(index->cache, BP_INDEX_CACHE_DISK) +
                     bp_index_cache_get_mode_cycle_count(index->cache, BP_INDEX_CACHE_EXTENDED);
  ProgressPtr progress;
  // Progress is shown only if some cycle is loaded. When every cycle is in disk or extended mode
  // the search is skipped; otherwise it stops at the first loaded cycle, holding each lock just
  // for the check.
  if (on_disk < count) {
    for (uint32_t c = 0; c < count && progress == nullptr; ++c) {
      bp_cycle_lock lock{};
      bp_index_lock_cycle_number(index, c, &lock);
      bool loaded = bp_cycle_cache_is_loaded(bp_cycle_lock_get_cache(&lock));
      bp_index_unlock_cycle(index, log, &lock);
      if (loaded) progress = start_progress(index, log, "Saving index", count);
    }
  }
  // A local copy, so replacing its disk cache affects this save alone.
  bp_cycle_io io = bp_index_io(index, log);
  io.disk_cache = disk_cache;
  error_stack* error = nullptr;
  for (uint32_t c = 0; c < count && error == nullptr; ++c) {
    bp_cycle_lock lock{};
    bp_index_lock_cycle_number(index, c, &lock);
    error = bp_cycle_cache_save(bp_cycle_lock_get_cache(&lock), &io);
    bp_index_unlock_cycle(index, log, &lock);
    if (progress != nullptr) bv_progress_set_count(progress.get(), c + 1);
    // Asked after the unlock, so a cancelled save leaves no cycle locked and still goes on to the
    // sync and the tree.
    if (error == nullptr && check_cancel) error = bp_check_cancelled();
  }
  // Runs even after an error, so the cycles saved before it are synced. The sync precedes the tree
  // save so that the tree file does not get ahead of the cycles it describes.
  error = errstack_chain(error, index->array->sync());
  {
    bv::MutexLock hold(index->mutex);
    error = errstack_chain(error, bp_index_tree_save(index->tree, log, true));
  }
  if (progress != nullptr) bv_progress_finish(progress.get(), error);
  return error;
}

error_stack* bp_index_save(bp_index* index, bv_log* log) { return bp_index_save_cycles(index, log, nullptr, true); }

error_stack* bp_index_close(bp_index* index, bv_log* log) {
  if (index == nullptr) return nullptr;
  bp_index_check(index);
  error_stack* error = nullptr;
  // An index that was never loaded, or whose load failed, has no cycles to save.
  if (index->array != nullptr && index->cache != nullptr) {
    uint32_t count = bp_index_get_cycle_count(index);
    uint32_t hybrid = bp_index_cache_get_mode_cycle_count(index->cache, BP_INDEX_CACHE_HYBRID);
    // True when at least half the cycles are hybrid: of 10 cycles, 5 give 10 >= 10, while 4 give
    // 8. The widening keeps the doubling from wrapping at 32 bits.
    bool hand_over = 2 * static_cast<uint64_t>(hybrid) >= count &&
                     bp_settings_get_int(index->settings, kSetting_IndexDiskCache) == 1;
    // Not cancellable, since the index is freed below whatever the result and there is no second
    // chance to save.
    error = bp_index_save_cycles(index, log, hand_over ? index->disk_cache : nullptr, false);
  }
  // A save error does not stop the teardown; it is returned once the index is gone. The mutexes
  // are destroyed later because the save locks the index mutex.
  error = bp_index_drop_caches(index, error);
  bv_mutex_destroy_free(index->mutex);
  bv_mutex_destroy_free(index->bucket_mutex);
  mem_slab_destroy(index->bucket_slab, nullptr);
  mem_aligned_free(index->bucket_memory);
  bp_index_tree_destroy(index->tree);
  bv_random_finalise(&index->random);
  index->magic1 = kIndexDeadMagic1;
  index->magic2 = kIndexDeadMagic2;
  delete index;
  return error;
}
