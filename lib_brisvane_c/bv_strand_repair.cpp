// Strand system repair: rebuilds the index from the heap.
//
// States (under the repair's mutex): 0 created; 1 scanning (the heap
// repair's scan, run outside the mutex by any number of callers; each
// recovered chain reaches recover() and becomes an entry of the repair
// index); 2 scan complete (heap repair finished, repair index flushed);
// 3 index complete; 4 reporting (the repair index compared with the old one
// in batches); 5 report complete; 6 ended. Between start and finish the
// system's index is the repair index and its old index the one before.
//
// The system lock is never taken twice by a thread: recover() takes it for
// one insert, and the heap scan runs outside it.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/bplustree.h"
#include "lib_brisvane_c/bv_disk_heap.h"
#include "lib_brisvane_c/bv_disk_heap_repair.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_progress.h"
#include "lib_brisvane_c/bv_strand_i.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"

// Rebuilds a strand system's index by scanning its data heap, then compares the result with the
// previous index and logs the differences. The caller starts the repair, repeats the step function
// until it returns true, and calls finish, which makes the new index permanent or puts the
// previous one back. During the scan the caller's callback turns each recovered chain into a key
// and user data, which are inserted into the new index. A step does not return its errors: they
// collect in the repair object, and finish hands them over and uses them to choose between the two
// outcomes.
struct bv_strand_system_repair {
  uint32_t magic1;
  bv_strand_system* system;
  int state;
  // Scratch list for merge(): recovered addresses of the key being compared. It is empty between
  // keys, and merge() asserts this before filling it.
  std::vector<uint64_t> addresses;
  bv_progress* progress;
  bv_bplus_iterator* recovered_it;
  // NULL when the old index could not be opened or read, or when a step of it failed. The report
  // then continues without it and is logged as incomplete.
  bv_bplus_iterator* old_it;
  uint64_t report_limit;
  // Number of initial data lists in the repaired heap, used as the total for the report's
  // progress; recovered_keys is the count measured against it.
  uint64_t data_lists;
  uint64_t original_keys;
  uint64_t recovered_keys;
  uint64_t not_recovered;
  uint64_t added;
  bv_mutex* mutex;
  // Step calls that have entered and not yet left. Only the scan releases the mutex in mid-step,
  // so a count above 1 means that some thread is still in the scan.
  uint64_t callers;
  bool has_index_tag;
  bool has_journal_tag;
  // Eight raw bytes without a terminator. The has_ flags record whether a tag was given, so that a
  // NULL tag is passed on as NULL and not as eight zero bytes.
  char index_tag[8];
  char journal_tag[8];
  std::string path;
  uint32_t node_size;
  uint32_t key_width;
  uint32_t user_data_length;
  uint32_t leaf_cache_size;
  uint32_t internal_cache_size;
  bv_disk_heap_repair* heap_repair;
  bool heap_repair_running;  // started and not yet finished
  bool installed;            // the repair index is the system's index
  bv_io_stat* index_io;
  bv_io_stat* data_io;
  bv_strand_repair_fn callback;
  void* context;
  // Chain of errors from the steps, owned here until finish passes it to its caller or destroy
  // discards it.
  error_stack* held;
  uint32_t magic2;
};

namespace {

// The live values sit at both ends of the object and are tested by check(). Destroy replaces them
// with the dead values, which are their bitwise complements.
constexpr uint32_t kMagic1 = 0x78c4f896u;
constexpr uint32_t kMagic2 = 0xb8c1ba5fu;
constexpr uint32_t kDeadMagic1 = 0x873b0769u;
constexpr uint32_t kDeadMagic2 = 0x473e45a0u;

void check(const bv_strand_system_repair* r) {
  BV_ASSERT(r != nullptr, "NULL repair object.");
  BV_ASSERT(r->magic1 == kMagic1 && r->magic2 == kMagic2, "Strand system repair magic numbers invalid.");
  BV_ASSERT(r->heap_repair != nullptr, "No disk heap repair object.");
  bvs::check_system(r->system);
}

void hold(bv_strand_system_repair* r, error_stack* e) { r->held = errstack_chain(r->held, e); }

// Called by the heap repair's scan, from any scanning thread.
error_stack* recover(void* context, bool*, const uint8_t* bytes, uint64_t length, uint64_t address, uint64_t linked,
                     bv_disk_heap*, bv_log* log) {
  auto* r = static_cast<bv_strand_system_repair*>(context);
  bool keep = false;
  block_t key{nullptr, 0};
  block_t user_data{nullptr, 0};
  block_t first{const_cast<uint8_t*>(bytes), length};
  // An empty list is shown to the callback as a NULL address with length 0, whatever pointer the
  // scan passed.
  if (length == 0) first.address = nullptr;
  error_stack* e = r->callback(r->context, &keep, &key, &user_data, &first, address, linked != 0, log);
  if (e == nullptr && keep) {
    // The tree was created with fixed key and user data sizes, so a kept entry must match both
    // exactly; a rejected entry is not checked.
    BV_ASSERT(key.length == r->key_width, "Callback returned incorrect key size.");
    BV_ASSERT(user_data.length == r->user_data_length, "Callback returned incorrect user data size.");
    // The lock covers the insert alone. The callback has already run without it, so scanning
    // threads hold each other up only while the shared tree is changed.
    bvs::Locked lock(r->system, kMutexLockExclusive);
    uint32_t serial = 0;
    e = bv_bplustree_insert(r->system->index, &key, &user_data, address, log, &serial);
  }
  // Both blocks are released on each path, including a rejected entry or a failed callback, so the
  // callback must fill them with memory that block_free can release.
  block_free(&key);
  block_free(&user_data);
  return e;
}

void report_key(bv_strand_system_repair* r, bool added, const block_t* key, uint64_t address, bv_log* log) {
  // The total before this entry decides what is logged, while the counters go up in any case. With
  // a limit of 2, totals 0 and 1 log their keys, total 2 logs the notice once, and later entries
  // are silent. With a limit of 0 the first entry already gives the notice.
  uint64_t s = r->not_recovered + r->added;
  if (added) {
    ++r->added;
  } else {
    ++r->not_recovered;
  }
  if (s == r->report_limit) {
    bvs::log_line(log, LOG_INFORMATION,
                  "Number of indexes reported exceeds allowed maximum. Stop logging individual indexes.");
  } else if (s < r->report_limit) {
    std::string hex = bvs::hex_key(key);
    if (added) {
      bvs::log_line(log, LOG_WARNING, "%s repair added key %s at address %" PRIu64 " which was not previously indexed.",
                    r->system->description.c_str(), hex.c_str(), address);
    } else {
      bvs::log_line(log, LOG_WARNING,
                    "%s repair failed to recover key %s which was previously indexed at address %" PRIu64 ".",
                    r->system->description.c_str(), hex.c_str(), address);
    }
  }
}

int compare_keys(const block_t* a, const block_t* b) {
  return block_bytes_compare(a->address, a->length, b->address, b->length);
}

// A missing iterator counts as one that has run out, which lets merge() carry on after step_old()
// has dropped the old iterator.
bool at_end(const bv_bplus_iterator* it) { return it == nullptr || bv_bplustree_iterator_at_end(it); }

// A step of the repair-index iterator, under the system lock; a failure is
// held and ends the report.
bool step_recovered(bv_strand_system_repair* r, bv_log* log) {
  error_stack* e = nullptr;
  {
    bvs::Locked lock(r->system, kMutexLockExclusive);
    e = bv_bplustree_iterator_next(r->recovered_it, log);
  }
  if (e == nullptr) return true;
  hold(r, e);
  r->state = 5;
  return false;
}

// A failed step of the old iterator only makes the report partial.
void step_old(bv_strand_system_repair* r, bv_log* log) {
  error_stack* e = bv_bplustree_iterator_next(r->old_it, log);
  if (e == nullptr) return;
  errstack_destroy(e);
  // Dropping the iterator has two effects: the comparison treats the old index as exhausted, and
  // the closing message in state 5 says that the report is incomplete.
  bv_bplustree_iterator_destroy(r->old_it);
  r->old_it = nullptr;
}

// Walks both indexes in key order like a merge of two sorted lists, until about batch_size entries
// are handled or the state leaves 4. A group of equal keys is finished in one go, so a batch can
// run past its size.
void merge(bv_strand_system_repair* r, uint64_t batch_size, bv_log* log) {
  uint64_t batch = 0;
  while (batch < batch_size && r->state == 4) {
    bool r_live = !at_end(r->recovered_it);
    bool o_live = !at_end(r->old_it);
    if (r_live && o_live) {
      int c = compare_keys(bv_bplustree_iterator_get_key(r->recovered_it), bv_bplustree_iterator_get_key(r->old_it));
      // The old iterator is behind, so its key has no counterpart in the new index. With recovered
      // key 5 and old key 3, key 3 is reported as not recovered and only the old iterator moves.
      if (c > 0) {
        ++batch;
        ++r->original_keys;
        report_key(r, false, bv_bplustree_iterator_get_key(r->old_it), bv_bplustree_iterator_get_value(r->old_it),
                   log);
        step_old(r, log);
      } else if (c < 0) {
        ++batch;
        ++r->recovered_keys;
        report_key(r, true, bv_bplustree_iterator_get_key(r->recovered_it),
                   bv_bplustree_iterator_get_value(r->recovered_it), log);
        step_recovered(r, log);
      } else {
        // One key may have several strands, so equal keys are compared as sets of addresses. If
        // the new index has 40 and 90 and the old one 40 and 70, then 40 cancels out, 70 is
        // reported as not recovered and 90 as added; the batch grows by 3 and both key totals by
        // 2.
        BV_ASSERT(r->addresses.empty(), "Expect 0 address array length, got %lu.",
                  static_cast<unsigned long>(r->addresses.size()));
        const block_t* current = bv_bplustree_iterator_get_key(r->recovered_it);
        // The key is copied because the loops below move on the iterator it was read from and
        // still need it for comparing and reporting.
        std::vector<uint8_t> k(static_cast<const uint8_t*>(current->address),
                               static_cast<const uint8_t*>(current->address) + current->length);
        block_t key{k.empty() ? nullptr : k.data(), k.size()};
        bool ok = true;
        while (ok && !at_end(r->recovered_it) && compare_keys(bv_bplustree_iterator_get_key(r->recovered_it), &key) == 0) {
          r->addresses.push_back(bv_bplustree_iterator_get_value(r->recovered_it));
          ok = step_recovered(r, log);
        }
        batch += r->addresses.size();
        r->recovered_keys += r->addresses.size();
        while (!at_end(r->old_it) && compare_keys(bv_bplustree_iterator_get_key(r->old_it), &key) == 0) {
          uint64_t value = bv_bplustree_iterator_get_value(r->old_it);
          auto at = std::find(r->addresses.begin(), r->addresses.end(), value);
          if (at != r->addresses.end()) {
            // One match removes one address, so what is left after the loop are the addresses that
            // the old index did not have.
            r->addresses.erase(at);
          } else {
            ++batch;
            report_key(r, false, &key, value, log);
          }
          ++r->original_keys;
          step_old(r, log);
        }
        for (auto a = r->addresses.rbegin(); a != r->addresses.rend(); ++a) report_key(r, true, &key, *a, log);
        r->addresses.clear();
      }
    } else if (r_live) {
      ++batch;
      ++r->recovered_keys;
      // Without an old iterator there is nothing to compare with, so the remaining keys count as
      // recovered but not as added. A lost index with 30 strands in the heap therefore gives 30
      // recovered and 0 added.
      if (r->old_it != nullptr) ++r->added;
      step_recovered(r, log);
    } else if (o_live) {
      ++batch;
      ++r->original_keys;
      report_key(r, false, bv_bplustree_iterator_get_key(r->old_it), bv_bplustree_iterator_get_value(r->old_it), log);
      step_old(r, log);
    } else {
      // Both sides have run out; the next step call logs the totals.
      r->state = 5;
    }
  }
}

// Can be called at any stage and repeatedly, because each pointer is tested and then cleared.
void drop_report(bv_strand_system_repair* r) {
  if (r->progress != nullptr) bv_progress_destroy(r->progress);
  r->progress = nullptr;
  if (r->recovered_it != nullptr) bv_bplustree_iterator_destroy(r->recovered_it);
  if (r->old_it != nullptr) bv_bplustree_iterator_destroy(r->old_it);
  r->recovered_it = nullptr;
  r->old_it = nullptr;
  r->addresses.clear();
}

// Ends the heap repair (state 2, or a finish before the scan completed).
// Caller holds the system lock exclusively.
error_stack* finish_heap(bv_strand_system_repair* r, bv_log* log) {
  // Cleared before the call, so that after a failure here the later finish does not end the heap
  // repair a second time.
  r->heap_repair_running = false;
  error_stack* e = bv_disk_heap_repair_finish(r->heap_repair, log);
  if (e == nullptr) return nullptr;
  // Errors with these codes reach the caller unchanged; others are mapped to the general data
  // error.
  static const int32_t kKept[] = {201, 202, 203, 211, 212, 213, 214, 221, 222, 223, 224, 231, 232, 241, 251};
  for (int32_t code : kKept) {
    if (errstack_code(e) == code) return e;
  }
  return bv_strand_map_error_code(e, BV_STRAND_DATA_ERROR);
}

}  // namespace

bv_strand_system_repair* bv_strand_system_repair_create(bv_strand_system* s, const char* index_tag,
                                                        const char* journal_tag, uint32_t node_size,
                                                        uint32_t key_width, uint32_t user_data_length,
                                                        uint32_t leaf_cache_size, uint32_t internal_cache_size,
                                                        bv_strand_repair_fn callback, void* context,
                                                        uint64_t report_limit, bv_io_stat* index_io,
                                                        bv_io_stat* data_io, bv_log* log) {
  bvs::check_system(s);
  BV_ASSERT(callback != nullptr, "NULL callback.");
  // Value initialisation gives state 0, zero counters and NULL pointers, which the functions below
  // rely on.
  auto* r = new bv_strand_system_repair{};
  r->magic1 = kMagic1;
  r->system = s;
  r->report_limit = report_limit;
  r->mutex = bv_mutex_create_printf(kBvMutexRankNone, "%s strand repair mutex", s->description.c_str());
  r->has_index_tag = index_tag != nullptr;
  r->has_journal_tag = journal_tag != nullptr;
  // Exactly 8 bytes are read, so a tag that is not NULL must be at least that long.
  if (index_tag != nullptr) std::memcpy(r->index_tag, index_tag, 8);
  if (journal_tag != nullptr) std::memcpy(r->journal_tag, journal_tag, 8);
  r->path = bv_strand_system_path(s->directory.c_str(), s->name.c_str(), "repair");
  r->node_size = node_size;
  r->key_width = key_width;
  r->user_data_length = user_data_length;
  r->leaf_cache_size = leaf_cache_size;
  r->internal_cache_size = internal_cache_size;
  r->index_io = index_io;
  r->data_io = data_io;
  r->callback = callback;
  r->context = context;
  r->heap_repair = bv_disk_heap_repair_create(s->heap, recover, r, data_io, log);
  // Set last, so check() does not accept the object until the heap repair and the mutex exist.
  r->magic2 = kMagic2;
  return r;
}

// Prepares an empty index in its own file and swaps it in as the system's index. If creating or
// opening it fails, the state and the system's index are unchanged and start may be called again.
error_stack* bv_strand_system_repair_start(bv_strand_system_repair* r, bool skip_unreadable, bv_log* log) {
  check(r);
  bv_strand_system* s = r->system;
  bv::MutexLock guard(r->mutex);
  BV_ASSERT(r->state == 0 || r->state == 6, "Repair is not create or previous repair not finished.");
  // Clears what an earlier run of the same object may have left, since a repair that has ended can
  // be started again.
  drop_report(r);
  r->data_lists = r->original_keys = r->recovered_keys = r->not_recovered = r->added = 0;

  const char* index_tag = r->has_index_tag ? r->index_tag : nullptr;
  const char* journal_tag = r->has_journal_tag ? r->journal_tag : nullptr;
  // Files of an earlier repair that did not finish may still exist under this path, and the new
  // index must begin empty.
  bv_bplustree_delete_files(r->path.c_str());
  uint64_t bytes = 0;
  error_stack* e = bv_bplustree_create(index_tag, journal_tag, r->path.c_str(), r->node_size, r->key_width,
                                       r->user_data_length, r->index_io, log, &bytes);
  bv_bplustree* tree = nullptr;
  if (e == nullptr) {
    std::string display = s->description + " index";
    e = bv_bplustree_open(r->index_io, journal_tag, r->path.c_str(), 0, r->leaf_cache_size, r->internal_cache_size,
                          display.c_str(), log, &tree);
  }
  if (e != nullptr) {
    bvs::log_error(log, LOG_ERROR, e, "Strand system failed to create or open the temporary repair index at \"%s\".",
                   r->path.c_str());
    return e;
  }
  // Flushing is put off during the many inserts of the scan. State 2 switches back to eager
  // flushing and flushes the tree once.
  bv_bplustree_set_flush_mode(tree, BV_BPLUSTREE_FLUSH_DEFERRED);

  // Held from the start of the heap repair until the indexes are swapped, so that no other holder
  // of the lock sees a heap under repair together with the old index.
  bvs::Locked lock(s, kMutexLockExclusive);
  e = bv_disk_heap_repair_start(r->heap_repair, skip_unreadable, log);
  if (e != nullptr) {
    lock.release();
    bv_strand_map_error_code(e, BV_STRAND_OPEN_FAILED);
    bvs::log_error(log, LOG_ERROR, e, "Strand system \"%s\" failed to start repairing its data heap.",
                   s->description.c_str());
    errstack_discard(bv_bplustree_close(tree, log, nullptr));
    r->state = 6;
    return e;
  }
  BV_ASSERT(!s->repairing, "Another repair is already in progress.");
  s->repairing = true;
  s->old_index = s->index;
  s->index = tree;
  // Strands and iterators opened before this point become stale; finish raises the number again
  // when the index is settled.
  s->generation.fetch_add(1);
  lock.release();
  r->heap_repair_running = true;
  r->installed = true;
  r->state = 1;
  return nullptr;
}

// Does one piece of work for the current state and returns true once the repair has ended, whether
// it succeeded or failed. A true *busy says that this call could not move the repair forward at
// present.
bool bv_strand_system_repair_step(bv_strand_system_repair* r, uint64_t batch, bv_log* log, bool* busy) {
  check(r);
  BV_ASSERT(busy != nullptr, "NULL busy flag.");
  bv_strand_system* s = r->system;
  bool was_busy = false;
  bv_mutex_lock(r->mutex);
  ++r->callers;
  switch (r->state) {
    case 1: {
      bv_mutex_unlock(r->mutex);
      bool too_many = false;
      bool done = bv_disk_heap_repair_scan(r->heap_repair, batch, log, &too_many);
      bv_mutex_lock(r->mutex);
      // The mutex was free during the scan, so another caller may have moved the state on. Only a
      // caller that still finds state 1 may set state 2.
      if (r->state != 1 || too_many) {
        was_busy = true;
      } else if (done) {
        r->state = 2;
      }
      break;
    }
    case 2: {
      // Another caller is still inside the scan, and the heap repair must not be finished under
      // it. No new caller can come in meanwhile, because the mutex is held.
      if (r->callers > 1) {
        was_busy = true;
        break;
      }
      // Readers hold the lock shared: the heap turns writable under it.
      bvs::Locked lock(s, kMutexLockExclusive);
      error_stack* e = finish_heap(r, log);
      if (e == nullptr) {
        bv_bplustree_set_flush_mode(s->index, BV_BPLUSTREE_FLUSH_EAGER);
        e = bv_bplustree_flush(s->index, log, nullptr);
      }
      if (e != nullptr) {
        hold(r, e);
        r->state = 6;
      } else {
        r->state = 3;
      }
      break;
    }
    case 3: {
      // Holds even with several threads stepping: from state 2 on the mutex is kept for the whole
      // step, so a waiting thread has not yet counted itself.
      BV_ASSERT(r->callers == 1, "Too many callers.");
      BV_ASSERT(s->index != nullptr, "Recovered index object is NULL.");
      BV_ASSERT(bv_disk_heap_is_writable(s->heap), "Disk heap is not repaired.");
      r->data_lists = bv_disk_heap_initial_count(s->heap);
      error_stack* e = nullptr;
      {
        bvs::Locked lock(s, kMutexLockExclusive);
        e = bv_bplustree_iterator_create(s->index, BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_FORWARD, nullptr, log,
                                         &r->recovered_it);
        if (s->old_index != nullptr && bv_bplustree_is_open(s->old_index)) {
          // The old index may well be the damaged one, so failing to read it is discarded and only
          // costs the report its comparison.
          errstack_discard(bv_bplustree_iterator_create(s->old_index, BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_FORWARD,
                                                        nullptr, log, &r->old_it));
        }
      }
      if (e != nullptr) {
        drop_report(r);
        hold(r, e);
        r->state = 6;
        break;
      }
      r->progress = bv_progress_create_f(log, r->data_lists, nullptr, "Reporting %s repair", s->description.c_str());
      bv_progress_start(r->progress);
      r->state = 4;
      break;
    }
    case 4: {
      BV_ASSERT(r->callers == 1, "Too many callers.");
      error_stack* e = bv_progress_set_count_check(r->progress, r->recovered_keys);
      if (e != nullptr) {
        // The held error skips the rest of the comparison, and finish will then put the old index
        // back although the new one is complete.
        hold(r, e);
        r->state = 5;
        break;
      }
      merge(r, batch, log);
      break;
    }
    case 5: {
      BV_ASSERT(r->callers == 1, "Too many callers.");
      bv_progress_finish(r->progress, r->held);
      if (r->held == nullptr) {
        const char* d = s->description.c_str();
        // Tested before drop_report() clears the iterator, whose presence is the only record that
        // the old index was read to its end.
        if (r->old_it != nullptr) {
          bvs::log_line(log, LOG_INFORMATION,
                        "%s repair report complete. Original keys %" PRIu64 ", Recovered keys %" PRIu64 ".", d,
                        r->original_keys, r->recovered_keys);
        } else {
          bvs::log_line(log, LOG_INFORMATION,
                        "%s repair report incomplete. Original keys (partial) %" PRIu64 ", Recovered keys %" PRIu64
                        ".",
                        d, r->original_keys, r->recovered_keys);
        }
        bvs::log_line(log, LOG_INFORMATION,
                      "%s repair report: %" PRIu64 " key(s) were not recovered, %" PRIu64 " key(s) were added.", d,
                      r->not_recovered, r->added);
      }
      drop_report(r);
      r->state = 6;
      break;
    }
    default:
      break;
  }
  --r->callers;
  bool ended = r->state == 6;
  bv_mutex_unlock(r->mutex);
  *busy = was_busy;
  return ended;
}

void bv_strand_system_repair_progress(bv_strand_system_repair* r, uint64_t* scanned, uint64_t* left) {
  check(r);
  bv_disk_heap_repair_progress(r->heap_repair, scanned, left);
}

// Returns the collected errors, which the caller then owns, or NULL. A second call finds nothing
// installed and nothing held.
error_stack* bv_strand_system_repair_finish(bv_strand_system_repair* r, bv_log* log) {
  check(r);
  bv_strand_system* s = r->system;
  bv_mutex_lock(r->mutex);
  BV_ASSERT(r->callers == 0, "Finalise strand system repair with %lu outstanding callers.",
            static_cast<unsigned long>(r->callers));
  error_stack* held = r->held;
  r->held = nullptr;
  r->state = 6;
  drop_report(r);
  bool installed = r->installed;
  r->installed = false;
  bv_mutex_unlock(r->mutex);
  if (!installed) return held;

  bvs::Locked lock(s, kMutexLockExclusive);
  // Reached when the repair is abandoned before state 2 did this. An error from it counts like a
  // held one and leads to the old index being restored.
  if (r->heap_repair_running) held = errstack_chain(held, finish_heap(r, log));
  error_stack* rename_error = nullptr;
  if (held == nullptr) {
    std::string index = bv_strand_system_path(s->directory.c_str(), s->name.c_str(), "index");
    rename_error = bv_bplustree_rename(s->index, index.c_str(), log);
    // The old index is closed only after the rename has succeeded, because until then it may have
    // to be put back.
    if (rename_error == nullptr && s->old_index != nullptr) errstack_discard(bv_bplustree_close(s->old_index, log, nullptr));
  }
  if (held != nullptr || rename_error != nullptr) {
    bv_bplustree_detach(s->index, log);
    errstack_discard(bv_bplustree_close(s->index, log, nullptr));
    // May be NULL, if the system had no index when the repair started.
    s->index = s->old_index;
  }
  s->old_index = nullptr;
  s->repairing = false;
  s->generation.fetch_add(1);
  return errstack_chain(held, rename_error);
}

void bv_strand_system_repair_destroy(bv_strand_system_repair* r) {
  check(r);
  // After a successful start, finish must have run; otherwise the system would still be using the
  // repair's index.
  BV_ASSERT(!r->installed && r->callers == 0, "Destroying a strand system repair that is not finished.");
  r->magic2 = kDeadMagic2;
  drop_report(r);
  errstack_discard(r->held);
  bv_disk_heap_repair_destroy(r->heap_repair);
  bv_mutex_destroy_free(r->mutex);
  r->magic1 = kDeadMagic1;
  delete r;
}
