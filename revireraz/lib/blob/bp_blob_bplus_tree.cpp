/*
 * Opens, flushes, verifies and closes the files of one BLOB sub-tree, and keeps its corruption
 * code, size and I/O statistics in step with them. An operation on the files takes the tree lock,
 * passes bp_blob_bplus_tree_check_corruption and then calls the strand system. Flushes and
 * verification end in bp_blob_bplus_tree_finish_change, which settles the size and statistics and
 * gives the exclusive lock back. A file fault goes through bp_blob_bplus_tree_note_error, which
 * records it and sets the caller's code, and then bp_blob_bplus_tree_raise_corruption, which
 * unlocks before calling the owner's handler.
 */
#include "revireraz/lib/blob/bp_blob_bplus_tree.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_strand.h"
#include "lib_brisvane_c/bv_strand_order_iterator.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/io_stat.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/misc.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/blob/bp_blob_bplus_tree_file.h"
#include "revireraz/lib/blob/bp_blob_bplus_tree_i.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/pipeline/bp_blob_header.h"

namespace {

// Besides being handed to callers, this code is what bp_blob_bplus_tree_note_error compares a
// classified fault with to tell a sub-tree that has become unavailable from an ordinary error.
constexpr int32_t kUnavailable = 17;


// The reference text differs between call sites, so a logged message leads back to the check that
// refused the operation. The caller owns the new error.
error_stack* unavailable_text(const bp_blob_bplus_tree* t, const char* reference) {
  return errstack_create(kUnavailable, "BLOB sub-tree 0x%08X is temporarily unavailable due to corruption. %s",
                         t->number, reference);
}

// Logs without changing the error or the sub-tree. An unlisted code stops the process, so a code
// that bp_blob_sub_tree_classify turns into corruption 211 while opening needs a case here as
// well.
void log_index_message(bp_blob_bplus_tree* t, bv_log* log, int32_t code, error_stack* error) {
  switch (code) {
    case 201: case 221: case 222:
      BP_LOG_ERRSTACK(log, LOG_WARNING, error, "BLOB sub-tree 0x%08X index access error.", t->number);
      break;
    case 211:
      BP_LOG_ERRSTACK(log, LOG_WARNING, error, "BLOB sub-tree 0x%08X index reported corruption.", t->number);
      break;
    case 212:
      BP_LOG_ERRSTACK(log, LOG_WARNING, error,
                      "BLOB sub-tree 0x%08X index reported too new. Changing to old format.", t->number);
      break;
    case 213:
      BP_LOG_ERRSTACK(log, LOG_WARNING, error, "BLOB sub-tree 0x%08X index reported too old. Attempting to update.", t->number);
      break;
    default:
      BV_FAIL("Inconsistent error code of %u.", static_cast<unsigned>(code));
  }
}

// Callback that bp_blob_bplus_tree_load gives to the index upgrade: it rewrites an old, shorter
// header record into the block supplied for the new one. Both lengths come from the blocks, so the
// target size is decided by the upgrade call and not here.
error_stack* convert_user_data(void*, const block_t*, const block_t* old_user_data, block_t* new_user_data, bv_log*) {
  return bp_blob_header_reserialise(static_cast<const uint8_t*>(block_address(old_user_data)),
                                    block_length(old_user_data), static_cast<uint8_t*>(block_address(new_user_data)),
                                    block_length(new_user_data));
}

// Files sizes when the strand system is not open.
uint64_t closed_size(bp_blob_bplus_tree* t, bv_log* log, error_stack** error) {
  // Callers must look at *error before they use the result: a 0 may mean that nothing could be
  // measured.
  uint64_t size = 0;
  *error = bv_strand_system_files_size(t->directory.c_str(), BP_BLOB_SUB_TREE_STRAND_NAME, &size, t->index_io, log);
  return size;
}

// Books what happened since the previous call. The disk statistic gets the signed difference to
// the last booked size: from 1000 to 1400 bytes adds 400, from 1000 to 900 adds -100. It writes
// t->size, so the exclusive tree lock must be held.
void add_statistics(bp_blob_bplus_tree* t, bv_log* log, uint64_t new_size) {
  if (t->statistics != nullptr) {
    bp_statistics_add_triple(t->statistics, log, BP_STAT_BLOB_TREE_DISK_HEAP_WRITES,
                             static_cast<int64_t>(iostat_get_writes(t->data_io)), BP_STAT_BLOB_TREE_DISK_HEAP_READS,
                             static_cast<int64_t>(iostat_get_reads(t->data_io)), BP_STAT_DISK,
                             static_cast<int64_t>(new_size) - static_cast<int64_t>(t->size));
    bp_statistics_add_file_stats(t->statistics, log, t->index_io);
    bp_statistics_add_file_stats(t->statistics, log, t->data_io);
  }
  // The counters restart after they are booked, otherwise the next call would add the same reads
  // and writes again. This and the new size are kept up even without a statistics object.
  iostat_reset(t->index_io);
  iostat_reset(t->data_io);
  t->size = new_size;
}

}  // namespace

// ---- Shared steps ----

error_stack* bp_blob_bplus_tree_check_files(const bp_blob_bplus_tree* t) {
  // The tests run from the outside in, and the first miss decides the code: with both the data and
  // the index file gone the answer is 332, and a missing directory gives 333 whatever else is
  // absent.
  const int presence = bp_blob_sub_tree_presence(t->directory);
  if ((presence & BP_BLOB_DIR_EXISTS) == 0)
    return errstack_create(333, "BLOB sub-tree 0x%08X directory %s is missing.", t->number, t->directory.c_str());
  if ((presence & BP_BLOB_DIR_DATA) == 0)
    return errstack_create(332, "BLOB sub-tree 0x%08X data file is missing.", t->number);
  if ((presence & BP_BLOB_DIR_INDEX) == 0)
    return errstack_create(331, "BLOB sub-tree 0x%08X index file is missing.", t->number);
  return nullptr;
}

// Callback for bp_blob_bplus_tree_recover_directories, with the sub-tree record as its context.
// The new files' bytes go into the disk statistic here, which is why the open measures the closed
// files after the recovery and not before.
error_stack* bp_blob_bplus_tree_create_fresh(void* context, const std::string& directory) {
  auto* t = static_cast<bp_blob_bplus_tree*>(context);
  return bp_blob_bplus_tree_create_files(directory.c_str(), t->number, t->settings, t->log, t->statistics);
}

// Stops the process on a NULL pointer or a record whose marker words do not match.
// bp_blob_bplus_tree_destroy overwrites both words just before it frees the record.
void bp_blob_bplus_tree_check(const bp_blob_bplus_tree* t) {
  BV_ASSERT(t != nullptr, "NULL BLOB B+ tree.");
  if (t->magic1 != BP_BLOB_TREE_MAGIC1) BV_FAIL("BLOB B+ tree magic 1.");
  if (t->magic2 != BP_BLOB_TREE_MAGIC2) BV_FAIL("BLOB B+ tree magic 2.");
}

// Gives two upper-case digits per byte, so the bytes 0x0A 0xFF become "0AFF". A length of 0 gives
// an empty string without calling the converter.
std::string bp_blob_bplus_tree_hex(const void* bytes, uint64_t length) {
  std::string text(length * 2, '0');
  if (length > 0) misc_bintohex(bytes, length, text.data(), text.size());
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

// The two tags are filled in from the sub-tree number just when the file affinity setting is
// nonzero; otherwise the defaults of the structure stand.
bp_blob_tree_tags bp_blob_bplus_tree_tags(const bp_blob_bplus_tree* t) {
  bp_blob_tree_tags tags;
  tags.on = bp_settings_get_int(t->settings, BP_BLOB_SETTING_FILE_AFFINITIES) != 0;
  if (tags.on) bp_blob_sub_tree_affinity_tags(t->number, &tags.create_tag, &tags.open_tag);
  return tags;
}

// Gate for operations on the sub-tree. Corruption is tested first, so a corrupt sub-tree answers
// the same whether or not its files are open. The caller must hold the tree lock, and the answer
// holds no longer than that lock does.
error_stack* bp_blob_bplus_tree_check_corruption(bp_blob_bplus_tree* t, bool need_files, const char* reference) {
  if (t->corruption != 0) return unavailable_text(t, reference);
  if (need_files && t->system == nullptr)
    return errstack_create(kUnavailable, "BLOB sub-tree 0x%08X files not open. %s", t->number, reference);
  return nullptr;
}

// Changes the code in place and returns the same error, NULL included. Unlike
// bp_blob_bplus_tree_note_error it leaves the corruption code alone, so a failure handled here
// does not make the sub-tree unavailable.
error_stack* bp_blob_bplus_tree_translate_error(error_stack* error) {
  if (error != nullptr) errstack_set_code(error, bp_blob_sub_tree_translate_code(errstack_code(error)));
  return error;
}

// Turns a file error into the sub-tree's new corruption code and the code the caller sees. Phases
// above BP_BLOB_PHASE_WRITE pass through untouched. The exclusive tree lock must be held, and the
// caller still has to reach bp_blob_bplus_tree_raise_corruption, since the handler is not called
// from here.
error_stack* bp_blob_bplus_tree_note_error(bp_blob_bplus_tree* t, uint32_t phase, error_stack* error, bv_log* log) {
  if (error == nullptr || phase > BP_BLOB_PHASE_WRITE) return error;
  // The original code is kept because the messages below are chosen by it, while the error itself
  // is given the classified code further down.
  const int32_t code = errstack_code(error);
  const uint32_t before = t->corruption;
  const bp_blob_sub_tree_fault fault = bp_blob_sub_tree_classify(phase, code, before);
  if (phase == BP_BLOB_PHASE_OPEN) {
    BP_LOG_ERRSTACK(log, LOG_WARNING, error, "Error opening BLOB sub-tree 0x%08X.", t->number);
    if (fault.corruption == 211) log_index_message(t, log, code, error);
  } else if (before == 0 && fault.code == kUnavailable) {
    switch (code) {
      case 203: case 351:
        BP_LOG_ERRSTACK(log, LOG_WARNING, error, "BLOB sub-tree 0x%08X files not open.", t->number);
        break;
      case 211: case 212: case 213:
        log_index_message(t, log, code, error);
        break;
      case 311: case 341:
        BP_LOG_ERRSTACK(log, LOG_WARNING, error, "BLOB sub-tree 0x%08X reported corruption.", t->number);
        break;
      case 331:
        BP_LOG_ERRSTACK(log, LOG_WARNING, error, "BLOB sub-tree 0x%08X index file is missing.", t->number);
        break;
      case 332:
        BP_LOG_ERRSTACK(log, LOG_WARNING, error, "BLOB sub-tree 0x%08X data file is missing.", t->number);
        break;
      case 333:
        BP_LOG_ERRSTACK(log, LOG_WARNING, error, "BLOB sub-tree 0x%08X directory %s is missing.", t->number,
                        t->directory.c_str());
        break;
      default:
        break;
    }
  } else if (fault.code != kUnavailable) {
    BP_LOG_ERRSTACK(log, LOG_INFORMATION, error, "BLOB sub-tree 0x%08X error:", t->number);
  }
  t->corruption = fault.corruption;
  errstack_set_code(error, fault.code);
  // Verification results gained before the fault no longer count; with the flags left set, a later
  // verify would be skipped as not needed.
  if (t->corruption != 0) {
    t->index_verified = false;
    t->fully_verified = false;
  }
  if (before != 0 && fault.code == kUnavailable)
    errstack_add(error, "BLOB sub-tree 0x%08X is temporarily unavailable due to corruption. %s", t->number,
                 "Internal reference #5A1E0C33.");
  return error;
}

// Expects the exclusive tree lock and returns with it released on both paths, so callers must not
// touch guarded fields afterwards. The handler_called flag is set while still locked, so of
// several threads that see the same corruption one calls the handler and the others just unlock.
void bp_blob_bplus_tree_raise_corruption(bp_blob_bplus_tree* t, bv_log* log) {
  if (t->corruption != 0 && !t->handler_called) {
    t->handler_called = true;
    const uint32_t number = t->number;
    bp_blob_tree_unlock_exclusive(t);
    t->handler(t->handler_object, number, log);
    return;
  }
  bp_blob_tree_unlock_exclusive(t);
}

// Last step of an operation that holds the exclusive tree lock; the lock is released on every
// path. The new size comes from the flush, from the open strand system when no flush is asked for,
// or from the files on disk when the system is closed. A new strand may be passed in created, and
// *created becomes NULL if the flush fails.
error_stack* bp_blob_bplus_tree_finish_change(bp_blob_bplus_tree* t, bv_log* log, bool flush, uint32_t flush_level,
                                              bv_strand** created) {
  BV_ASSERT(flush || created == nullptr || *created == nullptr, "Must not supply strand object if not flushing.");
  uint64_t new_size = t->size;
  if (flush && t->system != nullptr) {
    error_stack* error = bv_strand_system_flush(t->system, flush_level >= 1, log, &new_size);
    if (error != nullptr) {
      if (created != nullptr && *created != nullptr) {
        // The index must never keep a BLOB whose creation failed.
        bool deleted = false;
        // The error of this clean-up is dropped so that the caller gets the flush error, which is
        // the cause. When the delete reports that nothing was deleted, the strand object is still
        // closed here.
        errstack_discard(bv_strand_delete(*created, log, &deleted));
        if (!deleted) bv_strand_close(*created);
        *created = nullptr;
      }
      // The fault is noted before the raise, so a corruption found by this flush reaches the
      // handler in the same call. Returning before add_statistics leaves the old size and the
      // counters in place, and the next successful finish books the whole difference.
      error = bp_blob_bplus_tree_note_error(t, BP_BLOB_PHASE_WRITE, error, log);
      bp_blob_bplus_tree_raise_corruption(t, log);
      return error;
    }
  } else if (t->system != nullptr) {
    bv_strand_system_get_size(t->system, &new_size);
  } else {
    error_stack* error = nullptr;
    new_size = closed_size(t, log, &error);
    if (error != nullptr) {
      // A failed size measurement is just translated: it does not mark the sub-tree corrupt.
      error = bp_blob_bplus_tree_translate_error(error);
      bp_blob_bplus_tree_raise_corruption(t, log);
      return error;
    }
  }
  add_statistics(t, log, new_size);
  bp_blob_bplus_tree_raise_corruption(t, log);
  return nullptr;
}

// Brings a freshly opened strand system into use. It works on t->system, so the caller must store
// the system in the record first.
error_stack* bp_blob_bplus_tree_load(bp_blob_bplus_tree* t, bv_log* log) {
  if (bv_strand_system_get_user_data_length(t->system) < BP_BLOB_HEADER_SIZE) {
    const bp_blob_tree_tags tags = bp_blob_bplus_tree_tags(t);
    // Passed by pointer because the upgrade may settle on another node size; the value that comes
    // back is stored in the settings after success.
    uint32_t node_size = bp_blob_sub_tree_setting(t->settings, BP_BLOB_SETTING_NODE_SIZE);
    char description[64];
    snprintf(description, sizeof description, "Upgrading BLOB sub-tree 0x%08X index", t->number);
    error_stack* error = bv_strand_system_upgrade_user_data(
        t->system, tags.create(), tags.open(), &node_size, BP_BLOB_HEADER_SIZE, bp_blob_sub_tree_setting(t->settings, BP_BLOB_SETTING_LEAF_CACHE),
        bp_blob_sub_tree_setting(t->settings, BP_BLOB_SETTING_INTERNAL_CACHE), log, description, convert_user_data, nullptr);
    if (error != nullptr) return error;
    bp_settings_set_int(t->settings, BP_BLOB_SETTING_NODE_SIZE, node_size);
  }
  // Numbering has to go on after the last number found in the files. With 41 found,
  // bp_blob_bplus_tree_next_sequence_tag hands out 42; without this step, numbers already used by
  // stored BLOBs could come out again.
  if (t->sequence_tags) {
    uint64_t last = 0;
    error_stack* error = bp_blob_sub_tree_last_sequence(t->system, log, &last);
    if (error != nullptr) return error;
    t->last_sequence = last;
  }
  return nullptr;
}

// The directory and both I/O counters are parameters and the system is handed back, not stored, so
// files other than the live ones can be opened with this sub-tree's number and settings.
error_stack* bp_blob_bplus_tree_open_files(bp_blob_bplus_tree* t, const std::string& directory, bv_io_stat* index_io,
                                           bv_io_stat* data_io, bv_log* log, bv_strand_system** system) {
  return bp_blob_sub_tree_open_files(directory, t->number, t->settings, index_io, data_io, log, system);
}

// ---- Sub-tree ----

error_stack* bp_blob_bplus_tree_create(bv_log* log, uint32_t sub_tree, const char* directory, bp_settings_t* settings,
                                       bp_states* states, bp_statistics_t* statistics, bp_blob_space* space,
                                       const std::atomic<bool>* integrity, bp_blob_bplus_tree_corruption_fn handler,
                                       void* handler_object, bp_blob_bplus_tree** tree) {
  BV_ASSERT(tree != nullptr, "NULL BLOB B+ tree result.");
  BV_ASSERT(handler != nullptr, "NULL corruption handler function.");
  BV_ASSERT(handler_object != nullptr, "NULL object for corruption function.");
  *tree = nullptr;
  // Made before the record is allocated: this is the one step whose failure is reported, and at
  // this point there is nothing to free.
  mutex_shared* lock = mutex_shared_create("BLOB B+ tree mutex", kBvMutexRankNone);
  if (lock == nullptr)
    return errstack_create(10009, "Unable to create the lock of BLOB sub-tree 0x%08X.", sub_tree);
  auto* t = new bp_blob_bplus_tree;
  t->number = sub_tree;
  char name[40];
  snprintf(name, sizeof name, "BLOB sub-tree 0x%08X", sub_tree);
  t->name = name;
  t->directory = directory;
  // Both working directories are derived from the live directory once and kept in the record.
  t->defrag_directory = bp_blob_sub_tree_sibling(t->directory, "defrag");
  t->temp_directory = bp_blob_sub_tree_sibling(t->directory, "temp");
  // Just the value 2 of the tag setting selects sequence tags. The flag decides whether the open
  // looks up the last number and whether bp_blob_bplus_tree_next_sequence_tag may be called.
  t->sequence_tags = bp_settings_get_int(settings, BP_BLOB_SETTING_TAG) == 2;
  t->tag_length = bp_settings_get_blob_tag_length(settings);
  t->log = log;
  t->settings = settings;
  t->states = states;
  t->statistics = statistics;
  t->space = space;
  t->integrity = integrity;
  t->handler = handler;
  t->handler_object = handler_object;
  // Index and data heap are counted apart because add_statistics reports the heap's reads and
  // writes as figures of their own.
  t->index_io = iostat_create();
  t->data_io = iostat_create();
  t->lock = lock;
  t->defrag_mutex = bv_mutex_create("BLOB sub-tree defrag mutex", false, kBvMutexRankNone);
  *tree = t;
  return nullptr;
}

error_stack* bp_blob_bplus_tree_create_files(const char* directory, uint32_t sub_tree, const bp_settings_t* settings,
                                             bv_log* log, bp_statistics_t* statistics) {
  uint64_t created = 0;
  error_stack* error = bp_blob_sub_tree_create_files(directory, sub_tree, settings, log, &created);
  if (error != nullptr) return bp_blob_bplus_tree_translate_error(error);
  if (statistics != nullptr) bp_statistics_add(statistics, log, BP_STAT_DISK, static_cast<int64_t>(created));
  return nullptr;
}

bool bp_blob_bplus_tree_files_exist(const char* directory) {
  return !bv_strand_system_files_absent(directory, BP_BLOB_SUB_TREE_STRAND_NAME);
}

// Runs under the exclusive tree lock from the first test to the end: recover the directories,
// measure the closed files, open them, load, then note errors and book the size. The recovery must
// come first because it may replace or create the files that the later steps work on.
error_stack* bp_blob_bplus_tree_open(bp_blob_bplus_tree* t, bv_log* log) {
  bp_blob_bplus_tree_check(t);
  bp_blob_tree_lock_exclusive(t);
  if (t->system != nullptr) {
    error_stack* error = bp_blob_bplus_tree_check_corruption(t, false, "Internal reference #2C94D1B0.");
    bp_blob_tree_unlock_exclusive(t);
    return error;
  }
  // A sub-tree below the recorded count holds BLOBs: its directory is never
  // replaced by an empty one.
  const bool recorded =
      t->states != nullptr && t->number < bp_states_get(t->states, BP_STATES_BLOB_TREE_SUB_TREE_COUNT);
  error_stack* kept = bp_blob_bplus_tree_recover_directories(t->number, t->directory, recorded,
                                                             bp_blob_bplus_tree_create_fresh, t, log);
  // Of the recovery's errors just code 10000 is kept, and it later replaces the result of the
  // open. Others are dropped, and the open below judges the files as they are.
  if (kept != nullptr && errstack_code(kept) != 10000) {
    errstack_discard(kept);
    kept = nullptr;
  }
  // The files' bytes are in the pool's disk statistic already (their
  // creation and every change since put them there): the open counts only
  // what it changes, not the whole files again at every start.
  error_stack* unmeasured = nullptr;
  const uint64_t closed = closed_size(t, log, &unmeasured);
  // This becomes the base for add_statistics: with 4096 bytes measured here and 5120 after an
  // index upgrade, the disk statistic gains 1024. If the measurement fails, the previous size
  // stays the base.
  if (unmeasured == nullptr) t->size = closed;
  errstack_discard(unmeasured);
  bv_strand_system* system = nullptr;
  error_stack* error = bp_blob_bplus_tree_open_files(t, t->directory, t->index_io, t->data_io, log, &system);
  // Stored before the result is tested, because the load works through t->system and the failure
  // path below closes the system through it.
  t->system = system;
  if (error == nullptr && system != nullptr) error = bp_blob_bplus_tree_load(t, log);
  uint64_t new_size = t->size;
  if (t->system != nullptr) bv_strand_system_get_size(t->system, &new_size);
  if (kept != nullptr) {
    errstack_discard(error);
    error = kept;
  }
  if (error != nullptr) {
    error = bp_blob_bplus_tree_note_error(t, BP_BLOB_PHASE_OPEN, error, log);
    errstack_add(error, "Error opening BLOB sub-tree 0x%08X.", t->number);
    // After an ordinary error the files are closed again, so a later open can start over. A
    // sub-tree marked corrupt keeps its system open, because a repair needs it.
    if (t->corruption == 0 && t->system != nullptr) {
      uint64_t ignored = 0;
      errstack_discard(bv_strand_system_close(t->system, log, &ignored));
      t->system = nullptr;
    }
  }
  add_statistics(t, log, new_size);
  bp_blob_bplus_tree_raise_corruption(t, log);
  return error;
}

// Accepts NULL. Failures to close are logged and not returned, so the record is gone in every case
// that does not stop the process. No other thread may still use the sub-tree, since its locks are
// destroyed here too.
void bp_blob_bplus_tree_destroy(bp_blob_bplus_tree* t, bv_log* log) {
  if (t == nullptr) return;
  bp_blob_bplus_tree_check(t);
  if (t->defrag_system != nullptr || t->order != nullptr)
    BV_FAIL("Destroying the BLOB B+ tree object with outstanding defragmentation operation.");
  bp_blob_tree_lock_exclusive(t);
  if (t->corruption != 0)
    BP_LOG(log, LOG_WARNING, "Shutting down BLOB sub-tree 0x%08X with outstanding corruption.", t->number);
  if (t->system != nullptr) {
    uint64_t final_size = 0;
    // Read ahead of the close, so that a usable size is at hand for the statistics should the
    // close fail without setting one.
    bv_strand_system_get_size(t->system, &final_size);
    error_stack* error = bv_strand_system_close(t->system, log, &final_size);
    t->system = nullptr;
    t->corruption = 0;
    if (error != nullptr) {
      BP_LOG(log, LOG_WARNING, "Failed to close BLOB sub-tree 0x%08X files.", t->number);
      BP_LOG(log, LOG_DEBUG, "BLOB sub-tree 0x%08X error: %s", t->number, errstack_to_text(error, kErrstackSingleLine));
      errstack_destroy(error);
    }
    add_statistics(t, log, final_size);
  } else {
    BP_LOG(log, LOG_INFORMATION, "BLOB sub-tree 0x%08X files not open. %s", t->number,
           "Internal reference #C066AE82.");
  }
  // The lock has to be released before it is destroyed on the next line.
  bp_blob_tree_unlock_exclusive(t);
  mutex_shared_destroy_free(t->lock);
  bv_mutex_destroy_free(t->defrag_mutex);
  iostat_destroy(t->index_io);
  iostat_destroy(t->data_io);
  errstack_discard(t->defrag_error);
  t->magic1 = 0x4c0078ef;
  t->magic2 = 0x5f703adc;
  delete t;
}

// A failed flush is noted as a write fault and can mark the sub-tree corrupt. The early return
// unlocks by itself because bp_blob_bplus_tree_finish_change, which otherwise does so, is not
// reached.
error_stack* bp_blob_bplus_tree_flush(bp_blob_bplus_tree* t, bv_log* log, uint32_t flush_level) {
  bp_blob_bplus_tree_check(t);
  bp_blob_tree_lock_exclusive(t);
  error_stack* error = bp_blob_bplus_tree_check_corruption(t, true, "Internal reference #48B8085F.");
  if (error != nullptr) {
    bp_blob_tree_unlock_exclusive(t);
    return error;
  }
  return bp_blob_bplus_tree_finish_change(t, log, true, flush_level, nullptr);
}

// Flushes as level 0 does, but a flush error is translated and not noted, so it does not mark the
// sub-tree corrupt.
error_stack* bp_blob_bplus_tree_sync_index(bp_blob_bplus_tree* t, bv_log* log) {
  bp_blob_bplus_tree_check(t);
  bp_blob_tree_lock_exclusive(t);
  error_stack* error = bp_blob_bplus_tree_check_corruption(t, true, "Internal reference #38BF085A.");
  if (error != nullptr) {
    bp_blob_tree_unlock_exclusive(t);
    return error;
  }
  uint64_t ignored = 0;
  error = bp_blob_bplus_tree_translate_error(bv_strand_system_flush(t->system, false, log, &ignored));
  // Runs even after a failed flush, because it gives the lock back and books the size. Both errors
  // are joined for the caller.
  error_stack* finish = bp_blob_bplus_tree_finish_change(t, log, false, 0, nullptr);
  return errstack_chain(error, finish);
}

uint32_t bp_blob_bplus_tree_get_number(const bp_blob_bplus_tree* t) {
  bp_blob_bplus_tree_check(t);
  return t->number;
}

// Returns the size booked by the last add_statistics without measuring the files, so it also
// answers while they are closed or corrupt.
void bp_blob_bplus_tree_get_size(bp_blob_bplus_tree* t, uint64_t* size) {
  bp_blob_bplus_tree_check(t);
  BV_ASSERT(size != nullptr, "NULL p_size.");
  bp_blob_tree_lock_exclusive(t);
  *size = t->size;
  bp_blob_tree_unlock_exclusive(t);
}

// A result of 0 may mean an empty sub-tree or an unusable one; the difference shows in the log
// alone.
uint64_t bp_blob_bplus_tree_get_blob_count(bp_blob_bplus_tree* t) {
  bp_blob_bplus_tree_check(t);
  bp_blob_tree_lock_exclusive(t);
  uint64_t count = 0;
  error_stack* error = bp_blob_bplus_tree_check_corruption(t, true, "Internal reference #7D31E6A4.");
  if (error != nullptr) {
    BP_LOG(t->log, LOG_INFORMATION, "%s", errstack_to_text(error, kErrstackSingleLine));
    errstack_destroy(error);
  } else {
    count = bv_strand_system_count_strands(t->system);
  }
  bp_blob_tree_unlock_exclusive(t);
  return count;
}

bool bp_blob_bplus_tree_is_corrupt(bp_blob_bplus_tree* t) {
  bp_blob_bplus_tree_check(t);
  bp_blob_tree_lock_shared(t);
  const bool corrupt = t->corruption != 0;
  bp_blob_tree_unlock_shared(t);
  return corrupt;
}

// A snapshot: the state may change as soon as the lock is released, so an operation has to check
// again under its own lock, as bp_blob_bplus_tree_verify does. A corrupt sub-tree whose files are
// open is not usable, though bp_blob_bplus_tree_files_open is true for it.
bool bp_blob_bplus_tree_is_usable(bp_blob_bplus_tree* t) {
  bp_blob_bplus_tree_check(t);
  bp_blob_tree_lock_shared(t);
  const bool usable = t->system != nullptr && t->corruption == 0;
  bp_blob_tree_unlock_shared(t);
  return usable;
}

bool bp_blob_bplus_tree_files_open(bp_blob_bplus_tree* t) {
  bp_blob_bplus_tree_check(t);
  bp_blob_tree_lock_shared(t);
  const bool open = t->system != nullptr;
  bp_blob_tree_unlock_shared(t);
  return open;
}

bool bp_blob_bplus_tree_has_order_iterators(bp_blob_bplus_tree* t) {
  bp_blob_bplus_tree_check(t);
  bp_blob_tree_lock_shared(t);
  const bool any = t->counted_iterators > 0;
  bp_blob_tree_unlock_shared(t);
  return any;
}

uint32_t bp_blob_bplus_tree_get_corruption_code(bp_blob_bplus_tree* t) {
  bp_blob_bplus_tree_check(t);
  bp_blob_tree_lock_shared(t);
  const uint32_t code = t->corruption;
  bp_blob_tree_unlock_shared(t);
  return code;
}

void bp_blob_bplus_tree_next_sequence_tag(bp_blob_bplus_tree* t, uint8_t tag[16]) {
  bp_blob_bplus_tree_check(t);
  BV_ASSERT(t->sequence_tags, "BLOB tag is not the sequence tag.");
  bp_blob_tree_lock_exclusive(t);
  // Counting up under the exclusive lock gives concurrent callers different numbers; the tag is
  // then built from the local copy without the lock. A number is not taken back if its BLOB is not
  // stored, so gaps can occur.
  const uint64_t sequence = ++t->last_sequence;
  bp_blob_tree_unlock_exclusive(t);
  bp_blob_sequence_tag_make(t->number, sequence, tag);
}

error_stack* bp_blob_bplus_tree_verify(bp_blob_bplus_tree* t, bool heap_only, bv_log* log) {
  bp_blob_bplus_tree_check(t);
  // Refuses before the notice is logged. The check is repeated once the exclusive lock is held,
  // because the sub-tree may have become corrupt or been closed in between.
  if (!bp_blob_bplus_tree_is_usable(t))
    return errstack_create(kUnavailable, "BLOB sub-tree 0x%08X files not open. %s", t->number,
                           "Internal reference #0789E590.");
  BP_LOG(log, LOG_NOTICE, "Verifying BLOB sub-tree 0x%08X.", t->number);
  bp_blob_tree_lock_exclusive(t);
  error_stack* error = bp_blob_bplus_tree_check_corruption(t, true, "Internal reference #0789E590.");
  if (error != nullptr) {
    bp_blob_tree_unlock_exclusive(t);
    return error;
  }
  // The presence of the files is tested even when the flags would allow the verification to be
  // skipped, so files that vanished from disk are still noticed.
  error = bp_blob_bplus_tree_check_files(t);
  const bool integrity = t->integrity != nullptr && t->integrity->load();
  if (error != nullptr) {
    // Nothing is verified over missing files.
  } else if (t->fully_verified) {
    BP_LOG(log, LOG_NOTICE, "BLOB sub-tree 0x%08X data verify not needed, unchanged since created or rebuilt.",
           t->number);
    t->index_verified = true;
    if (!heap_only) t->fully_verified = true;
  } else if (!heap_only) {
    // A full pass sets both flags, a heap-only pass just index_verified. So a full pass also
    // satisfies a later heap-only request, while a full request after a heap-only pass still does
    // the work.
    error = bv_strand_system_verify(t->system, integrity, false, log);
    if (error == nullptr) t->index_verified = t->fully_verified = true;
  } else if (t->index_verified) {
    BP_LOG(log, LOG_NOTICE, "BLOB sub-tree 0x%08X data index verify not needed, unchanged since created or rebuilt.",
           t->number);
  } else {
    error = bv_strand_system_verify(t->system, integrity, true, log);
    if (error == nullptr) t->index_verified = true;
  }
  // A fault found here is recorded first and clears the flags again; the finish step that follows
  // then releases the lock and calls the handler.
  error = bp_blob_bplus_tree_note_error(t, BP_BLOB_PHASE_ITERATE, error, log);
  error = errstack_chain(error, bp_blob_bplus_tree_finish_change(t, log, false, 0, nullptr));
  if (error != nullptr) errstack_add(error, "Error verifying BLOB sub-tree 0x%08X data.", t->number);
  return error;
}

bool bp_blob_bplus_tree_report(bp_blob_bplus_tree* t, bp_blob_bplus_tree_report_record* report) {
  bp_blob_bplus_tree_check(t);
  *report = bp_blob_bplus_tree_report_record{};
  bp_blob_tree_lock_exclusive(t);
  error_stack* error = bp_blob_bplus_tree_check_corruption(t, true, "Internal reference #91C4F2D7.");
  if (error == nullptr) {
    report->sub_tree_sound = true;
  } else {
    BP_LOG(t->log, LOG_INFORMATION, "BLOB sub-tree 0x%08X report is incomplete. %s", t->number,
           errstack_to_text(error, kErrstackSingleLine));
    errstack_destroy(error);
  }
  // Does not depend on the check above: a corrupt sub-tree whose files are open yields
  // sub_tree_sound false and index_report_present true, with the index figures filled in.
  if (t->system != nullptr && bv_strand_system_is_open(t->system)) {
    bv_strand_system_get_index_info(t->system, &report->index);
    report->index_report_present = true;
  }
  bp_blob_tree_unlock_exclusive(t);
  return report->index_report_present;
}

// The shared lock is enough: it keeps the strand system from being closed during the call and lets
// other readers go on.
error_stack* bp_blob_bplus_tree_attach_buffer(bp_blob_bplus_tree* t, bv_log* log, uint64_t offset, void* buffer,
                                              uint64_t length) {
  bp_blob_bplus_tree_check(t);
  bp_blob_tree_lock_shared(t);
  error_stack* error = bp_blob_bplus_tree_check_corruption(t, true, "Internal reference #A7713C52.");
  if (error == nullptr) error = bv_strand_system_attach_buffer(t->system, log, offset, buffer, length);
  bp_blob_tree_unlock_shared(t);
  return error;
}

error_stack* bp_blob_bplus_tree_detach_buffer(bp_blob_bplus_tree* t, void* buffer, uint64_t* reads, uint64_t* bytes) {
  bp_blob_bplus_tree_check(t);
  bp_blob_tree_lock_shared(t);
  // Tests just for open files and not for corruption, so a buffer attached while the sub-tree was
  // sound can still be taken back after a fault.
  error_stack* error = t->system == nullptr ? errstack_create(kUnavailable, "BLOB sub-tree 0x%08X files not open. %s",
                                                              t->number, "Internal reference #A7713C53.")
                                            : bv_strand_system_detach_buffer(t->system, buffer, reads, bytes);
  bp_blob_tree_unlock_shared(t);
  return error;
}

// ---- Defragmentation mirroring ----

error_stack* bp_blob_bplus_tree_find_defrag_copy(bp_blob_bplus_tree* t, const block_t* key, int64_t location,
                                                 bv_log* log, bv_strand** copy) {
  *copy = nullptr;
  // Without a running defragmentation or a known location there is nothing to mirror, and NULL in
  // *copy with no error says so. The defrag mutex guards what is read here and is not taken in
  // this function, so the caller must hold it.
  if (t->defrag_system == nullptr || t->order == nullptr || location < 0) return nullptr;
  int64_t index = -1;
  // A header rewritten at a new version moved the BLOB's first data since
  // the order was taken: its copy, when made, is the key's only one.
  const bool moved = !bv_strand_order_iterator_find(t->order, key, static_cast<uint64_t>(location), &index);
  int64_t value = -1;
  if (!moved) {
    // Entries are claimed in order of location. With the next one at 8192, a BLOB at 12288 has not
    // been reached and has no copy, while one at 4096 has been claimed and its copy is looked up.
    const int64_t next = bv_strand_order_iterator_peek_location(t->order);
    // Every entry claimed: the next location counts as the highest.
    if (next >= 0 && next < location) return nullptr;
    // The value is the place of the copy in the defrag heap, with -1 for none recorded. It picks
    // the right strand below when several share the key.
    value = bv_strand_order_iterator_get_value(t->order, key, static_cast<uint64_t>(location), &index);
  }
  const std::string hex = bp_blob_bplus_tree_hex(block_address(key), block_length(key));
  if (!moved && (index < 0 || value == -1)) {
    BP_LOG(log, LOG_DEBUG, "A copy of strand %s is missing.", hex.c_str());
    return nullptr;
  }
  bv_strand_iterator* it = nullptr;
  error_stack* error =
      bv_strand_iterator_create(t->defrag_system, BP_BLOB_BPLUS_TREE_ITERATE_FROM_KEY, 0, key, log, &it);
  uint64_t seen = 0;
  while (error == nullptr && !bv_strand_iterator_at_end(it)) {
    ++seen;
    if (moved && seen > 1) {
      // Several copies of the key: none can be told for this BLOB's.
      bv_strand_close(*copy);
      *copy = nullptr;
      break;
    }
    // An unmoved BLOB takes the strand whose location equals the recorded value and stops there.
    // For a moved one no value is known, so the first strand of the key is opened and the loop
    // goes on to see whether a second exists.
    if (moved || static_cast<int64_t>(bv_strand_iterator_get_location(it)) == value) {
      error = bv_strand_iterator_open_strand(it, copy);
      if (!moved) break;
    }
    // An error from opening the strand is kept and ends the loop; the iterator advances just when
    // there was none.
    error = error != nullptr ? error : bv_strand_iterator_next(it, log);
  }
  if (it != nullptr) bv_strand_iterator_destroy(it);
  if (error != nullptr) {
    if (*copy != nullptr) bv_strand_close(*copy);
    *copy = nullptr;
    return bp_blob_bplus_tree_translate_error(error);
  }
  // A moved BLOB without a copy is not reported, since its copy may simply not have been made yet.
  // On success the caller owns the strand in *copy and has to close it.
  if (*copy == nullptr && !moved)
    BP_LOG(log, LOG_INFORMATION, "Strand %s is missing from the defrag directory.", hex.c_str());
  return nullptr;
}
