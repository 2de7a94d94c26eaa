// Defragmentation and repair of one sub-tree.
//
// Defragmentation: start builds the strand order iterator (every strand by
// data heap address) and a fresh strand system in the defrag directory;
// run copies the strands in that order from several threads, each holding
// the BLOB's tag lock (read) while it copies, and notes each copy's
// address against its entry; finish swaps the directories (sub-tree ->
// temp, defrag -> sub-tree, reopen, delete temp). A crash at any point of
// the swap leaves directories that the next open resolves: a complete copy
// in the defrag directory wins over the old one in the temp directory.
// Header updates and deletes meanwhile mirror themselves onto copies
// already made (bp_blob_bplus_tree_find_defrag_copy).
//
// Lock order: defrag threads take the tag lock holding neither the tree
// lock nor the defrag mutex, and never hold the defrag mutex while taking
// the tree lock.
//
// Repair: rebuilds the index of a corrupt sub-tree from its data heap. Each
// data list found becomes an entry when its tagged header reads back and
// the BLOB is whole (its list continues past the header, or it counts no
// blocklets); BLOBs left with no references are dropped.
#include <filesystem>
#include <system_error>
#include <vector>

#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_strand.h"
#include "lib_brisvane_c/bv_strand_order_iterator.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/io_stat.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/blob/bp_blob_bplus_tree.h"
#include "revireraz/lib/blob/bp_blob_bplus_tree_file.h"
#include "revireraz/lib/blob/bp_blob_bplus_tree_i.h"
#include "revireraz/lib/blob/bp_blob_lock.h"
#include "revireraz/lib/blob/bp_blob_space.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_progress.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/pipeline/bp_blob_header.h"

namespace fs = std::filesystem;

namespace {

// Code for a sub-tree whose files are not open. defrag_start does not note an error with this code
// through note_with_handler, because it reports a known state and not new damage.
constexpr int32_t kUnavailable = 17;
constexpr uint32_t kRepairMagic1 = 0x5ece90e8;
constexpr uint32_t kRepairMagic2 = 0x368eee1e;


// Strips every trailing slash, so "a/b//" and "a/b" both become "a/b". A path made only of slashes
// becomes empty.
std::string without_slash(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// A missing directory is no error.
error_stack* remove_directory(const std::string& path) {
  // The error_code overload turns a filesystem failure into a returned error stack, where the
  // other overload would throw.
  std::error_code ec;
  fs::remove_all(without_slash(path), ec);
  if (ec)
    return errstack_create(bv_error_code_from_errno(ec.value()), "Cannot delete %s: %s.", path.c_str(),
                           ec.message().c_str());
  return nullptr;
}

// On POSIX a directory can be renamed onto an existing one only when that one is empty. The swap
// therefore needs temp to be gone before the first rename and the sub-tree directory moved aside
// before the second.
error_stack* rename_directory(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(without_slash(from), without_slash(to), ec);
  if (ec)
    return errstack_create(bv_error_code_from_errno(ec.value()), "Cannot rename %s to %s: %s.", from.c_str(),
                           to.c_str(), ec.message().c_str());
  return nullptr;
}

// Replaces *error with what note_error returns and then raises the corruption. It takes the
// exclusive tree lock itself, so the caller must not hold the tree lock in either mode.
// raise_corruption is called with the lock held and no separate unlock follows it, as in
// defrag_finish.
void note_with_handler(bp_blob_bplus_tree* t, uint32_t phase, error_stack** error, bv_log* log) {
  bp_blob_tree_lock_exclusive(t);
  *error = bp_blob_bplus_tree_note_error(t, phase, *error, log);
  bp_blob_bplus_tree_raise_corruption(t, log);
}

// The strand of key when a header rewritten at a new version moved its
// first data since the order was taken (NULL when the BLOB is gone or its
// place is an entry of the order, i.e. it is copied there).
error_stack* open_moved(bp_blob_bplus_tree* t, const block_t* key, bv_log* log, bv_strand** strand) {
  *strand = nullptr;
  // The corruption check and the open share one hold of the lock, so the state that was checked is
  // the state the key is looked up in.
  bp_blob_tree_lock_shared(t);
  error_stack* error = bp_blob_bplus_tree_check_corruption(t, true, "Internal reference #3D8E0F19.");
  bv_strand* live = nullptr;
  if (error == nullptr) error = bv_strand_open(t->system, key, log, &live);
  bp_blob_tree_unlock_shared(t);
  if (error != nullptr) {
    // An absent key means the BLOB was deleted after the order was taken. That is success with no
    // strand, and any other error goes back to the caller.
    if (errstack_code(error) != BV_STRAND_KEY_ABSENT) return error;
    errstack_destroy(error);
    return nullptr;
  }
  int64_t index = -1;
  const int64_t location = bv_strand_get_first_location(live);
  // If the order has an entry at the live address, that entry makes the copy, and a second one
  // here would put the same key into the new system twice. Example: the order holds address 100
  // and a rewrite moved the data to 900. The search for 900 finds nothing, so the strand is handed
  // back and copied under the old entry.
  if (location < 0 || bv_strand_order_iterator_find(t->order, key, static_cast<uint64_t>(location), &index)) {
    bv_strand_close(live);
    return nullptr;
  }
  *strand = live;
  // The open strand now belongs to the caller, who must close it.
  return nullptr;
}

// Copies one claimed entry. Returns the step's failure.
error_stack* copy_entry(bp_blob_bplus_tree* t, uint64_t index, const block_t* key, bv_log* log) {
  // The strand key is the BLOB's tag, so its bytes serve for both the space lookup and the tag
  // lock.
  const uint8_t* tag = static_cast<const uint8_t*>(block_address(key));
  bp_blob_record* record = nullptr;
  error_stack* error = bp_blob_space_take_reference(t->space, tag, &record);
  if (error != nullptr) return error;
  // The read lock spans the whole step, from opening the strand to noting the address of its copy.
  // If it were released earlier, a header update could fall between the read and the note, find no
  // copy to mirror onto, and be missing from the new sub-tree.
  bp_blob_space_lock_tag(t->space, record, tag, BP_BLOB_LOCK_READ);
  bv_strand* strand = nullptr;
  std::vector<block_t*> units;
  error = bv_strand_order_iterator_open_strand(t->order, index, log, &strand);
  // The order yields no strand when its recorded place no longer serves this key, so the key is
  // looked up afresh. If that gives no strand either, the entry needs no copy and the step
  // succeeds without one.
  if (error == nullptr && strand == nullptr) error = open_moved(t, key, log, &strand);
  if (error == nullptr && strand != nullptr) error = bv_strand_read_all(strand, log, &units, nullptr);
  // A failure to read concerns the live sub-tree and is noted against it. A failure to create the
  // copy concerns only the defrag directory, so below it is translated and returned without
  // touching the live tree's corruption state.
  if (error != nullptr) {
    note_with_handler(t, BP_BLOB_PHASE_ITERATE, &error, log);
  } else if (strand != nullptr) {
    // bv_strand_create wants one contiguous array of block_t, while read_all hands out separate
    // pointers. The units are destroyed only after the create call has returned.
    std::vector<block_t> blocks;
    for (block_t* unit : units) blocks.push_back(*unit);
    bv_strand* copy = nullptr;
    error = bv_strand_create(t->defrag_system, bv_strand_get_key(strand), bv_strand_get_user_data(strand),
                             blocks.data(), blocks.size(), log, &copy);
    if (error == nullptr) {
      // The address is noted only after the copy exists, and under the defrag mutex, which is held
      // for just this one store. The tree lock is not taken inside it, as the lock order demands.
      bv_mutex_lock(t->defrag_mutex);
      bv_strand_order_iterator_set_value(t->order, index, bv_strand_get_first_location(copy));
      bv_mutex_unlock(t->defrag_mutex);
      bv_strand_close(copy);
    }
    error = bp_blob_bplus_tree_translate_error(error);
  }
  // Cleanup runs on success and failure alike. The tag is unlocked before the reference is
  // dropped, the reverse of how they were taken.
  if (strand != nullptr) bv_strand_close(strand);
  for (block_t* unit : units) block_destroy(unit);
  bp_blob_space_unlock_tag(t->space, record, tag, BP_BLOB_LOCK_READ);
  bp_blob_space_drop_reference(t->space, record, tag);
  return error;
}

// Worker body, run by each thread that defrag_run starts. The defrag mutex is held at the top of
// the loop and at each break, so the single unlock after the loop fits both exits. It is released
// for the claim and the copy, which lets the workers overlap.
void bp_blob_bplus_tree_defrag_thread(void* argument) {
  auto* t = static_cast<bp_blob_bplus_tree*>(argument);
  bv_log* log = t->defrag_log;
  bv_mutex_lock(t->defrag_mutex);
  for (;;) {
    // The first failure of one worker stops the others before their next claim. A copy already
    // under way is finished first.
    if (t->defrag_error != nullptr) break;
    bv_mutex_unlock(t->defrag_mutex);
    // The tree lock is held for the check alone and released before copy_entry, which takes the
    // tag lock and may take the tree lock itself.
    bp_blob_tree_lock_exclusive(t);
    error_stack* error = bp_blob_bplus_tree_check_corruption(t, true, "Internal reference #4F6A1D28.");
    bp_blob_tree_unlock_exclusive(t);
    uint64_t index = 0;
    const block_t* key = nullptr;
    if (error == nullptr) {
      // Claims the next entry for this thread. NULL means that the order is used up, and the mutex
      // is retaken before leaving to keep the rule of the loop.
      key = bv_strand_order_iterator_next_key(t->order, &index);
      if (key == nullptr) {
        bv_mutex_lock(t->defrag_mutex);
        break;
      }
      // A cancel is treated like any other error: the entry just claimed is not copied, and the
      // error stops all the workers.
      error = bp_progress_check_cancel(t->defrag_progress, index);
    }
    if (error == nullptr) error = copy_entry(t, index, key, log);
    bv_mutex_lock(t->defrag_mutex);
    // Several workers can fail at about the same time, so a later error is chained to the first
    // and neither is lost.
    if (error != nullptr) t->defrag_error = errstack_chain(t->defrag_error, error);
  }
  bv_mutex_unlock(t->defrag_mutex);
}

}  // namespace

// ---- Defragmentation ----

error_stack* bp_blob_bplus_tree_defrag_start(bp_blob_bplus_tree* t, bv_log* log) {
  // Prepares the copy but moves no data. After success the caller goes on with defrag_run and then
  // defrag_finish. Failures from the building of the order onwards go through defrag_finish here,
  // which releases whatever was built so far and hands the error back.
  bp_blob_bplus_tree_check(t);
  if (t->space == nullptr) return errstack_create(7, "Can not run defragmentation: no BLOB space object.");
  // Leftovers of an earlier run must go first: the new files are created in the defrag directory,
  // and finish renames the live directory to the temp name.
  for (const std::string* path : {&t->defrag_directory, &t->temp_directory}) {
    error_stack* error = remove_directory(*path);
    if (error != nullptr) {
      BP_LOG_ERRSTACK(log, LOG_WARNING, error, "Error removing residual directory.");
      return bp_blob_bplus_tree_translate_error(error);
    }
  }
  if (!bp_blob_bplus_tree_is_usable(t))
    return errstack_create(kUnavailable, "BLOB sub-tree 0x%08X files not open. %s", t->number,
                           "Internal reference #11ED223E");
  bv_strand_order_iterator* order = nullptr;
  bp_blob_tree_lock_shared(t);
  error_stack* error = bp_blob_bplus_tree_check_corruption(t, true, "Internal reference #11ED223E");
  if (error == nullptr) error = bv_strand_order_iterator_create(t->system, log, &order);
  bp_blob_tree_unlock_shared(t);
  if (error != nullptr) {
    if (errstack_code(error) != kUnavailable) note_with_handler(t, BP_BLOB_PHASE_ITERATE, &error, log);
    // Calling finish with an error takes its abort path, which removes the defrag directory and
    // leaves the live one in place.
    return bp_blob_bplus_tree_defrag_finish(t, error, log);
  }
  bv_mutex_lock(t->defrag_mutex);
  // From here on the order belongs to the tree, and defrag_finish destroys it.
  t->order = order;
  t->defrag_io = iostat_create();
  bv_mutex_unlock(t->defrag_mutex);
  bv_strand_system* copy = nullptr;
  error = bp_blob_bplus_tree_create_files(t->defrag_directory.c_str(), t->number, t->settings, log, nullptr);
  if (error == nullptr) {
    error = bp_blob_sub_tree_open_files(t->defrag_directory, t->number, t->settings, t->defrag_io, t->defrag_io, log,
                                        &copy);
    // Opening can fail and still hand back a system. It is closed here because it has not been
    // stored in t->defrag_system, the only place where defrag_finish looks for one.
    if (error != nullptr && copy != nullptr) {
      uint64_t ignored = 0;
      errstack_discard(bv_strand_system_close(copy, log, &ignored));
      copy = nullptr;
    }
  }
  if (error != nullptr) return bp_blob_bplus_tree_defrag_finish(t, bp_blob_bplus_tree_translate_error(error), log);
  const int64_t threads = bp_settings_get_int(t->settings, BP_BLOB_SETTING_DEFRAG_THREADS);
  bv_mutex_lock(t->defrag_mutex);
  t->defrag_system = copy;
  // A setting of zero or less still gives one worker, so 0 becomes 1 and 4 stays 4.
  t->defrag_threads = threads > 0 ? static_cast<uint32_t>(threads) : 1;
  t->defrag_log = log;
  t->defrag_progress = bp_progress_create_formatted(log, bv_strand_order_iterator_count(order), nullptr,
                                                    "Defragging BLOB sub-tree 0x%08X (with %lu threads)", t->number,
                                                    static_cast<unsigned long>(t->defrag_threads));
  bp_progress_start(t->defrag_progress);
  bv_mutex_unlock(t->defrag_mutex);
  return nullptr;
}

// Copies all the strands and waits for the workers. It needs a successful defrag_start and does
// not clean up after a failure: the caller passes the error to defrag_finish, which does.
error_stack* bp_blob_bplus_tree_defrag_run(bp_blob_bplus_tree* t, bv_log* log) {
  bp_blob_bplus_tree_check(t);
  BV_ASSERT(t->defrag_system != nullptr && t->order != nullptr, "No defragmentation started.");
  t->defrag_log = log;
  std::vector<bv_thread*> threads;
  error_stack* error = nullptr;
  // A thread that cannot be started ends the loop, but those already running are still joined
  // below, since they use t and its order.
  for (uint32_t i = 0; i < t->defrag_threads && error == nullptr; ++i) {
    bv_thread* thread = nullptr;
    error = bp_wrapper_thread_start(bp_blob_bplus_tree_defrag_thread, t, "defrag", &thread);
    if (error == nullptr) threads.push_back(thread);
  }
  for (bv_thread* thread : threads) bv_thread_join(thread);
  bv_mutex_lock(t->defrag_mutex);
  // A failure to start a thread takes precedence over the workers' errors, which are then
  // discarded. The field is cleared either way, because the returned error now belongs to the
  // caller.
  if (error == nullptr) {
    error = t->defrag_error;
  } else {
    errstack_discard(t->defrag_error);
  }
  t->defrag_error = nullptr;
  bv_mutex_unlock(t->defrag_mutex);
  if (error != nullptr) return error;
  // Workers without an error stop only when no entry is left, so with 4 strands in the order 4
  // must have been claimed. A lower number would mean that the swap drops BLOBs.
  if (bv_strand_order_iterator_claimed(t->order) < bv_strand_order_iterator_count(t->order))
    BV_FAIL("Not all the BLOBs are processed.");
  uint64_t ignored = 0;
  // Writes the copies out before the caller decides on the swap. defrag_finish flushes again,
  // which covers changes mirrored onto the copy in between.
  return bp_blob_bplus_tree_translate_error(bv_strand_system_flush(t->defrag_system, true, log, &ignored));
}

// Ends a defragmentation. With a NULL error it swaps the copy into place; with an error it throws
// the copy away and returns that error. It also serves a start that failed halfway, so each
// resource is tested for NULL before its release.
error_stack* bp_blob_bplus_tree_defrag_finish(bp_blob_bplus_tree* t, error_stack* error, bv_log* log) {
  bp_blob_bplus_tree_check(t);
  bv_mutex_lock(t->defrag_mutex);
  if (t->defrag_system != nullptr) {
    uint64_t ignored = 0;
    error_stack* step = nullptr;
    // A copy that will be thrown away is not flushed, but it is closed in either case. A failed
    // flush or close sets error and so turns the swap into an abort before any directory has
    // moved.
    if (error == nullptr) step = bv_strand_system_flush(t->defrag_system, true, log, &ignored);
    step = errstack_chain(step, bv_strand_system_close(t->defrag_system, log, &ignored));
    t->defrag_system = nullptr;
    error = errstack_chain(error, bp_blob_bplus_tree_translate_error(step));
  }
  bv_mutex_unlock(t->defrag_mutex);
  if (error != nullptr) {
    error_stack* removed = remove_directory(t->defrag_directory);
    if (removed != nullptr) BP_LOG_ERRSTACK(log, LOG_INFORMATION, removed, "Error removing defrag directory.");
    errstack_discard(removed);
  } else {
    bp_blob_tree_lock_exclusive(t);
    error = bp_blob_bplus_tree_check_corruption(t, true, "Internal reference #2E7C55A1.");
    bool reopen = false;
    if (error == nullptr) {
      // The live system object stays: detached, then reopened on the swapped
      // files, so stores and iterators still open answer "stale" (code 17)
      // instead of touching a freed system.
      const uint64_t old_size = t->size;
      error = bp_blob_bplus_tree_translate_error(bv_strand_system_detach(t->system, log));
      // Set even when the detach failed, so that the system is opened again whatever the outcome
      // of the swap.
      reopen = true;
      if (error == nullptr) {
        // The old directory moves aside first, which frees its name for the copy. A crash between
        // the two renames leaves only the temp and defrag directories, and the next open then
        // picks the copy.
        error = rename_directory(t->directory, t->temp_directory);
        if (error != nullptr) {
          BP_LOG_ERRSTACK(log, LOG_SEVERE, error, "BLOB sub-tree 0x%08X directory cannot be moved aside.", t->number);
        } else {
          error = rename_directory(t->defrag_directory, t->directory);
          if (error != nullptr) {
            BP_LOG_ERRSTACK(log, LOG_SEVERE, error, "BLOB sub-tree 0x%08X copy cannot be moved into place.",
                            t->number);
            // The second rename failed, so the old directory gets its name back and the reopen
            // below finds the old files. The error of the swap is still the one returned.
            error_stack* back = rename_directory(t->temp_directory, t->directory);
            if (back != nullptr) BP_LOG_ERRSTACK(log, LOG_SEVERE, back, "BLOB sub-tree 0x%08X cannot be restored.",
                                                t->number);
            errstack_discard(back);
          }
        }
      }
      if (error == nullptr && t->statistics != nullptr)
        bp_statistics_add(t->statistics, log, BP_STAT_DISK, -static_cast<int64_t>(old_size));
      // After a swap the old size has left the disk statistic, and the reopen below adds the new
      // one. Going from 500 to 300 bytes counts as -500 and then +300, a net change of -200.
      if (error == nullptr) t->size = 0;
    }
    if (reopen) {
      // Runs after a failed swap too, since the system was detached and has to be attached to
      // whatever now stands in the sub-tree directory.
      error_stack* opened = bp_blob_bplus_tree_check_files(t);
      if (opened == nullptr)
        opened = bv_strand_system_reopen(t->system, bp_blob_bplus_tree_tags(t).open(), log);
      if (opened == nullptr) opened = bp_blob_bplus_tree_load(t, log);
      if (opened != nullptr) error = errstack_chain(error, bp_blob_bplus_tree_note_error(t, BP_BLOB_PHASE_OPEN, opened, log));
      if (t->system != nullptr) {
        uint64_t size = 0;
        bv_strand_system_get_size(t->system, &size);
        if (t->statistics != nullptr) bp_statistics_add(t->statistics, log, BP_STAT_DISK, static_cast<int64_t>(size));
        t->size = size;
      }
      // The old files are deleted only once the new ones have been opened and loaded. A failure to
      // delete is ignored here, as the next defrag_start clears the temp directory again.
      if (error == nullptr) errstack_discard(remove_directory(t->temp_directory));
    }
    bp_blob_bplus_tree_raise_corruption(t, log);
  }
  bv_mutex_lock(t->defrag_mutex);
  // The swap and the abort both end here. The progress object is given the final error so that it
  // can report how the run ended.
  if (t->defrag_progress != nullptr) {
    bp_progress_finish(t->defrag_progress, error);
    bp_progress_destroy(t->defrag_progress);
    t->defrag_progress = nullptr;
  }
  if (t->order != nullptr) bv_strand_order_iterator_destroy(t->order);
  t->order = nullptr;
  // The copy's system was opened with these statistics, so they may be destroyed only after it has
  // been closed, which happened at the top.
  if (t->defrag_io != nullptr) iostat_destroy(t->defrag_io);
  t->defrag_io = nullptr;
  bv_mutex_unlock(t->defrag_mutex);
  return error;
}

// ---- Repair ----

struct bp_blob_bplus_tree_repair {
  uint32_t magic1 = kRepairMagic1;
  bp_blob_bplus_tree* tree = nullptr;
  // NULL when the sub-tree had no strand system at creation (code 333). Such a repair can reopen
  // the directory but cannot scan it.
  bv_strand_system_repair* strand_repair = nullptr;
  // True only between a successful start of the scan and the finish. While it is false, batch
  // reports the end at once and finish goes straight to loading the tree.
  bool started = false;
  bool cancelled = false;
  uint32_t tenure_threshold = 0;
  // False makes recover_entry replace each BLOB's own reference count with the tenure threshold.
  bool counts_trusted = false;
  uint32_t tag_length = 0;
  uint32_t magic2 = kRepairMagic2;
};

namespace {

void check(const bp_blob_bplus_tree_repair* r) {
  BV_ASSERT(r != nullptr, "NULL BLOB B+ tree repair.");
  if (r->magic1 != kRepairMagic1) BV_FAIL("BLOB B+ tree repair magic 1.");
  if (r->magic2 != kRepairMagic2) BV_FAIL("BLOB B+ tree repair magic 2.");
}

// Must see the error before it is translated, because it matches the untranslated codes. With a
// corruption of 203, an error 301 changes it to 311 and an error 332 to 332, while an error 17
// leaves it at 203.
void bp_blob_bplus_tree_update_corruption_code(bp_blob_bplus_tree* t, const error_stack* error, bv_log* log) {
  if (error == nullptr) return;
  uint32_t code = t->corruption;
  switch (errstack_code(error)) {
    case 301: case 311: code = 311; break;
    case 331: case 332: case 333: code = static_cast<uint32_t>(errstack_code(error)); break;
    default: break;
  }
  if (code != t->corruption) {
    BP_LOG(log, LOG_DEBUG, "BLOB sub-tree 0x%08X corruption code changed from %u to %u.", t->number, t->corruption,
           code);
    t->corruption = code;
  }
}

// Called by the strand repair for a data list found in the heap, with the repair object as
// context. It has three outcomes: an error, success with *keep false (the list is dropped), or
// success with *keep true and both key and user_data filled in for the new index entry.
error_stack* bp_blob_bplus_tree_repair_recover_entry(void* context, bool* keep, block_t* key, block_t* user_data,
                                                     const block_t* first_data, uint64_t address, bool continues,
                                                     bv_log* log) {
  auto* r = static_cast<bp_blob_bplus_tree_repair*>(context);
  bp_blob_bplus_tree* t = r->tree;
  *keep = false;
  bp_blob_header* header = nullptr;
  const uint8_t* cursor = static_cast<const uint8_t*>(block_address(first_data));
  error_stack* error = bp_blob_header_read_tagged(t->settings, &cursor, block_length(first_data), 0, &header);
  if (error != nullptr) return error;
  const uint32_t blob_references = bp_blob_header_get_blob_references(header);
  const uint32_t blocklet_references = bp_blob_header_get_blocklet_references(header);
  // Either count at zero marks a BLOB whose deletion had begun. Recovering it would bring back a
  // BLOB that nothing refers to.
  if (blob_references == 0 || blocklet_references == 0) {
    BP_LOG(log, LOG_INFORMATION, "BLOB sub-tree 0x%08X repair not recovering partially deleted BLOB %s at address %lu.",
           t->number, bp_blob_bplus_tree_hex(bp_blob_header_get_tag(header), r->tag_length).c_str(),
           static_cast<unsigned long>(address));
    bp_blob_header_destroy(header);
    return nullptr;
  }
  // A BLOB that counts blocklets but kept only its header was cut short.
  if (!continues && bp_blob_header_get_blocklet_count(header) != 0) {
    bp_blob_header_destroy(header);
    return nullptr;
  }
  // With a threshold of 1000, a BLOB whose header says 3 references is entered with 1000, while
  // its blocklet count is kept as read.
  if (!r->counts_trusted) bp_blob_header_set_reference_counts(header, r->tenure_threshold, blocklet_references);
  block_allocate(key, r->tag_length);
  block_copy_from_bytes(key, bp_blob_header_get_tag(header), r->tag_length);
  // Entries have a fixed user data length of BP_BLOB_HEADER_SIZE, but a header's size depends on
  // its version. It is therefore written at its own size first and then converted to the fixed
  // form.
  std::vector<uint8_t> own(bp_blob_header_size_for_version(bp_blob_header_get_version(header)));
  bp_blob_header_serialise(header, own.data(), own.size());
  block_allocate(user_data, BP_BLOB_HEADER_SIZE);
  error = bp_blob_header_reserialise(own.data(), own.size(), static_cast<uint8_t*>(block_address(user_data)),
                                     BP_BLOB_HEADER_SIZE);
  bp_blob_header_destroy(header);
  if (error != nullptr) return error;
  *keep = true;
  return nullptr;
}

// Consumes the error and returns the translated one. from_files says that the error came from the
// sub-tree's files, so it may also change the corruption code; that has to happen before the
// translation.
error_stack* repair_failed(bp_blob_bplus_tree* t, error_stack* error, bool from_files, bv_log* log) {
  if (from_files) bp_blob_bplus_tree_update_corruption_code(t, error, log);
  error = bp_blob_bplus_tree_translate_error(error);
  BP_LOG_ERRSTACK(log, LOG_ERROR, error, "BLOB sub-tree 0x%08X repair failed.", t->number);
  return error;
}

}  // namespace

bp_blob_bplus_tree_repair* bp_blob_bplus_tree_repair_create(bp_blob_bplus_tree* t) {
  bp_blob_bplus_tree_check(t);
  // The system and its corruption code are read under one hold of the lock, so the assertion below
  // compares values that belong together.
  bp_blob_tree_lock_shared(t);
  bv_strand_system* system = t->system;
  const uint32_t corruption = t->corruption;
  bp_blob_tree_unlock_shared(t);
  // A sub-tree whose directory was missing at open has no strand system
  // yet: its repair only reopens it once the directory is back.
  BV_ASSERT(system != nullptr || corruption == 333, "BLOB sub-tree files are not open for a repair.");
  auto* r = new bp_blob_bplus_tree_repair;
  r->tree = t;
  r->tag_length = t->tag_length;
  r->tenure_threshold = static_cast<uint32_t>(bp_settings_get_int(t->settings, BP_BLOB_SETTING_TENURE_THRESHOLD));
  // Without a states object, or with any value other than 1, the counts are taken as untrusted.
  r->counts_trusted =
      t->states != nullptr && bp_states_get(t->states, BP_STATES_BLOB_DATA_REFERENCE_COUNTS_TRUSTED) == 1;
  if (system != nullptr) {
    const bp_blob_tree_tags tags = bp_blob_bplus_tree_tags(t);
    // r is handed over as the context of the recover callback, so it must outlive the strand
    // repair. The destroy function keeps that order.
    r->strand_repair = bv_strand_system_repair_create(
        system, tags.create(), tags.open(), bp_blob_sub_tree_setting(t->settings, BP_BLOB_SETTING_NODE_SIZE),
        t->tag_length, BP_BLOB_HEADER_SIZE, bp_blob_sub_tree_setting(t->settings, BP_BLOB_SETTING_LEAF_CACHE),
        bp_blob_sub_tree_setting(t->settings, BP_BLOB_SETTING_INTERNAL_CACHE), bp_blob_bplus_tree_repair_recover_entry,
        r, t->repair_report_interval, t->index_io, t->data_io, t->log);
    if (r->strand_repair == nullptr) {
      delete r;
      return nullptr;
    }
  }
  return r;
}

error_stack* bp_blob_bplus_tree_repair_start(bp_blob_bplus_tree_repair* r, bv_log* log) {
  check(r);
  bp_blob_bplus_tree* t = r->tree;
  bp_blob_tree_lock_exclusive(t);
  const uint32_t code = t->corruption;
  if ((code == 351 || code == 203) && t->system != nullptr && bv_strand_system_is_open(t->system))
    BV_FAIL("Index and data should not both be open %u.", code);
  BP_LOG(log, LOG_WARNING, "Repairing BLOB sub-tree 0x%08X with error code %u. This may take a while.", t->number,
         code);
  // Both flags are reset so that nothing from an earlier start of the same object carries over.
  r->started = false;
  r->cancelled = false;
  // The threshold becomes the reference count of each recovered BLOB when counts are not trusted.
  // Zero would store entries that recover_entry itself treats as partly deleted.
  if (r->tenure_threshold == 0) {
    bp_blob_tree_unlock_exclusive(t);
    return repair_failed(t, errstack_create(9, "Invalid BLOB tenure threshold."), false, log);
  }
  error_stack* error = nullptr;
  // Codes 211 and 311 go straight to the scan. The other repairable codes first need the directory
  // and the data file put right. Codes not listed are refused, including 0, the value a successful
  // repair leaves behind.
  switch (code) {
    case 211: case 311:
      break;
    case 203: case 331: case 332: case 333: case 351: {
      // Lets go of the old files before the directories are rearranged. The system object itself
      // stays and is reopened further down.
      if ((code == 332 || code == 333) && t->system != nullptr)
        errstack_discard(bv_strand_system_detach(t->system, log));
      // Tells the directory recovery whether this sub-tree is one the states know of. Numbers
      // start at zero, so a recorded count of 4 covers sub-trees 0 to 3.
      const bool recorded =
          t->states != nullptr && t->number < bp_states_get(t->states, BP_STATES_BLOB_TREE_SUB_TREE_COUNT);
      error = bp_blob_bplus_tree_recover_directories(t->number, t->directory, recorded, bp_blob_bplus_tree_create_fresh,
                                                     t, log);
      if (error != nullptr) {
        bp_blob_bplus_tree_update_corruption_code(t, error, log);
        bp_blob_tree_unlock_exclusive(t);
        return repair_failed(t, error, false, log);
      }
      bool recreated = false;
      error = bv_strand_system_recreate_missing_data(t->directory.c_str(), BP_BLOB_SUB_TREE_STRAND_NAME,
                                                     bp_blob_sub_tree_setting(t->settings, BP_BLOB_SETTING_DATA_BLOCK_SIZE),
                                                     bp_blob_sub_tree_setting(t->settings, BP_BLOB_SETTING_GROWTH_BLOCKS),
                                                     bp_blob_sub_tree_setting(t->settings, BP_BLOB_SETTING_FREE_LIST_BLOCKS), t->data_io, log,
                                                     &recreated);
      if (error == nullptr && recreated) {
        BP_LOG(log, LOG_INFORMATION, "BLOB sub-tree 0x%08X data reported missing and recreated. Create new index.",
               t->number);
      } else if (error == nullptr) {
        // A missing index is only logged, since the scan rebuilds it from the data. A failure to
        // find out whether it exists does end the repair.
        bool exists = false;
        error = bv_strand_system_index_file_exists(t->directory.c_str(), BP_BLOB_SUB_TREE_STRAND_NAME, t->index_io, log, &exists);
        if (error == nullptr && !exists)
          BP_LOG(log, LOG_WARNING, "BLOB sub-tree 0x%08X index reported missing, rebuilding.", t->number);
      }
      if (error != nullptr) {
        bp_blob_tree_unlock_exclusive(t);
        return repair_failed(t, error, true, log);
      }
      if (code == 333) {
        // The directory is back: reopen it as it is, no scan.
        error_stack* reopened = nullptr;
        if (t->system == nullptr) {
          bv_strand_system* system = nullptr;
          reopened = bp_blob_bplus_tree_open_files(t, t->directory, t->index_io, t->data_io, log, &system);
          if (reopened != nullptr && system != nullptr) {
            uint64_t ignored = 0;
            errstack_discard(bv_strand_system_close(system, log, &ignored));
            system = nullptr;
          }
          // Stays NULL when the open failed, so t->system never points to the system closed just
          // above.
          t->system = system;
        } else {
          reopened = bp_blob_bplus_tree_check_files(t);
          if (reopened == nullptr)
            reopened = bv_strand_system_reopen(t->system, bp_blob_bplus_tree_tags(t).open(), log);
        }
        // The files are usable as they stand. started is still false, so the next batch call
        // returns true and finish only loads and flushes the tree.
        if (reopened == nullptr) {
          bp_blob_tree_unlock_exclusive(t);
          return nullptr;
        }
        bp_blob_bplus_tree_update_corruption_code(t, reopened, log);
        // The reopen failed. Without a strand repair there is nothing to scan with, so the repair
        // ends here; otherwise the error is dropped and the scan goes ahead.
        if (r->strand_repair == nullptr) {
          bp_blob_tree_unlock_exclusive(t);
          return repair_failed(t, reopened, false, log);
        }
        errstack_discard(reopened);
      }
      // A failure is ignored because the tree is known to be corrupt and the scan follows anyway.
      // Code 333 has already had its reopen attempt above.
      if (t->system != nullptr && code != 333)
        errstack_discard(bv_strand_system_reopen(t->system, bp_blob_bplus_tree_tags(t).open(), log));
      break;
    }
    default:
      bp_blob_tree_unlock_exclusive(t);
      return errstack_create(10000, "BLOB sub-tree 0x%08X repair failed. Error code %u is not repairable.", t->number,
                             code);
  }
  if (r->strand_repair == nullptr) {
    bp_blob_tree_unlock_exclusive(t);
    return repair_failed(t, errstack_create(333, "BLOB sub-tree 0x%08X has no files to repair.", t->number), true,
                         log);
  }
  const bool integrity = t->integrity != nullptr && t->integrity->load();
  error = bv_strand_system_repair_start(r->strand_repair, integrity, log);
  if (error != nullptr) {
    error = repair_failed(t, error, true, log);
    bp_blob_tree_unlock_exclusive(t);
    return error;
  }
  r->started = true;
  if (!r->counts_trusted) {
    // Recorded before the first batch, because the recovered entries will carry the tenure
    // threshold instead of real counts.
    if (t->states != nullptr) bp_states_set(t->states, BP_STATES_BLOB_REFERENCE_COUNTS_INVALID, 1);
    BP_LOG(log, LOG_WARNING, "BLOB reference counts not trusted during BLOB tree rebuild. Giving all BLOBs tenure.");
  }
  bp_blob_tree_unlock_exclusive(t);
  return nullptr;
}

// Does one step of the scan. True means stop calling and go on to finish, whether the scan is
// complete, was cancelled or never started, so it is not a sign of success.
bool bp_blob_bplus_tree_repair_batch(bp_blob_bplus_tree_repair* r, bp_blob_bplus_tree_cancel_fn cancel,
                                     void* cancel_context, bool* busy) {
  check(r);
  if (busy != nullptr) *busy = false;
  if (!r->started) return true;
  const int64_t batch = bp_settings_get_int(r->tree->settings, BP_BLOB_SETTING_REPAIR_BATCH);
  if (batch < 0 || batch > static_cast<int64_t>(UINT32_MAX)) BV_FAIL("Too many batch blocks for repair.");
  if (cancel != nullptr && cancel(cancel_context)) {
    // Only a note for finish, which turns it into error 10017 when the strand repair reports no
    // error of its own.
    r->cancelled = true;
    return true;
  }
  bool ignored = false;
  return bv_strand_system_repair_step(r->strand_repair, static_cast<uint64_t>(batch), r->tree->log,
                                      busy != nullptr ? busy : &ignored);
}

// The total is derived from the two parts: 30 scanned and 70 left give 100. Without a strand
// repair both results are zero.
void bp_blob_bplus_tree_repair_progress(bp_blob_bplus_tree_repair* r, uint64_t* done, uint64_t* total) {
  check(r);
  uint64_t scanned = 0, left = 0;
  if (r->strand_repair != nullptr) bv_strand_system_repair_progress(r->strand_repair, &scanned, &left);
  *done = scanned;
  *total = scanned + left;
}

error_stack* bp_blob_bplus_tree_repair_finish(bp_blob_bplus_tree_repair* r, bv_log* log) {
  check(r);
  bp_blob_bplus_tree* t = r->tree;
  bp_blob_tree_lock_exclusive(t);
  // Both flags are dropped first and set again only after the load and the flush have succeeded,
  // so an early return leaves the sub-tree marked as not verified.
  t->index_verified = t->fully_verified = false;
  if (r->started) {
    error_stack* error = bv_strand_system_repair_finish(r->strand_repair, log);
    r->started = false;
    if (error == nullptr && r->cancelled) error = errstack_create(10017, "The repair was stopped.");
    if (error != nullptr) {
      bp_blob_bplus_tree_update_corruption_code(t, error, log);
      error = bp_blob_bplus_tree_translate_error(error);
      if (errstack_code(error) == 10017) {
        BP_LOG_ERRSTACK(log, LOG_NOTICE, error, "BLOB sub-tree 0x%08X repair cancelled.", t->number);
        errstack_add(error, "BLOB sub-tree 0x%08X repair cancelled.", t->number);
      } else {
        BP_LOG_ERRSTACK(log, LOG_NOTICE, error, "BLOB sub-tree 0x%08X repair failed.", t->number);
      }
      // Each exit of this function goes through finish_change with the exclusive lock still held,
      // and the repair's own error comes first in the chain.
      return errstack_chain(error, bp_blob_bplus_tree_finish_change(t, log, false, 0, nullptr));
    }
  }
  // Reached after a completed scan and also when no scan was started, as with a reopened
  // directory. Loading is the test that the result can be used.
  error_stack* error = t->system != nullptr ? bp_blob_bplus_tree_load(t, log)
                                            : errstack_create(333, "BLOB sub-tree 0x%08X files not open.", t->number);
  if (error != nullptr) {
    BP_LOG_ERRSTACK(log, LOG_WARNING, error, "Failed to open repaired BLOB sub-tree 0x%08X.", t->number);
    bp_blob_bplus_tree_update_corruption_code(t, error, log);
    error = bp_blob_bplus_tree_translate_error(error);
    return errstack_chain(error, bp_blob_bplus_tree_finish_change(t, log, false, 0, nullptr));
  }
  uint64_t size = 0;
  // The rebuilt index must be on disk before the corruption code is cleared below. If the flush
  // fails, the sub-tree keeps its error state.
  error = bv_strand_system_flush(t->system, true, log, &size);
  if (error != nullptr) {
    error = bp_blob_bplus_tree_note_error(t, BP_BLOB_PHASE_WRITE, error, log);
    return errstack_chain(error, bp_blob_bplus_tree_finish_change(t, log, false, 0, nullptr));
  }
  t->index_verified = t->fully_verified = true;
  BP_LOG(log, LOG_INFORMATION, "BLOB sub-tree 0x%08X repair succeeded.", t->number);
  t->corruption = 0;
  t->handler_called = false;
  return bp_blob_bplus_tree_finish_change(t, log, false, 0, nullptr);
}

// Accepts NULL, like delete. The strand repair goes first because it still holds r as its callback
// context.
void bp_blob_bplus_tree_repair_destroy(bp_blob_bplus_tree_repair* r) {
  if (r == nullptr) return;
  check(r);
  if (r->strand_repair != nullptr) bv_strand_system_repair_destroy(r->strand_repair);
  r->magic2 = 0;
  delete r;
}
