// Verify work entries ("Verify Cluster", the two fast scrubs) and verify
// threads.
#include "revireraz/lib/verify/bp_verify_work.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/datetime.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/admin/bp_access.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/blob/bp_blob.h"
#include "revireraz/lib/blob/bp_blob_tree.h"
#include "revireraz/lib/blob/bp_blob_tree_iter.h"
#include "revireraz/lib/blob/bp_work_queue.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster_body.h"
#include "revireraz/lib/cluster/bp_cluster_iterator.h"
#include "revireraz/lib/cluster/bp_cluster_view.h"
#include "revireraz/lib/index/bp_master_journal.h"
#include "revireraz/lib/pipeline/bp_blob_header.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/verify/bp_verify.h"
#include "revireraz/lib/verify/bp_verify_data.h"

namespace {

constexpr uint32_t kSettingVerifyThreadCount = 71;
constexpr uint32_t kSettingVerifyBlobsThreadCount = 163;
constexpr uint32_t kSettingVerifyBlobsBatchSize = 164;
// Flag of a cluster's table entry that the fast cluster scrub tests before a check and sets after
// one, so a cluster carrying it is skipped by that scrub.
constexpr uint32_t kTableVerified = 32;

uint64_t now() { return static_cast<uint64_t>(bv_datetime_now()); }

// Atomic because the hook may be replaced while queue workers are stepping entries.
std::atomic<bp_verify_work_item_hook> g_item_hook{nullptr};

void WorkItem(uint32_t type, uint64_t item) {
  // The hook is loaded once and called through the local copy, so a change to NULL between the
  // test and the call can't lead to a null call.
  if (bp_verify_work_item_hook hook = g_item_hook.load()) hook(type, item);
}

void give(const error_stack* es, bp_work_error_slots* slots, bv_log* log) { bp_work_entry_set_error(es, slots, log); }

}  // namespace

// Each waiter gets its own copy, so es still belongs to the caller afterwards. A slot that already
// holds an error is left alone: the first error wins, and nothing is leaked by overwriting it.
// Without slots the error is logged instead, so it doesn't vanish silently.
void bp_work_entry_set_error(const error_stack* es, bp_work_error_slots* slots, bv_log* log) {
  if (es == nullptr) return;
  if (slots == nullptr || slots->empty()) {
    BP_LOG_ERRSTACK(log, LOG_WARNING, const_cast<error_stack*>(es), "A verify job failed with nobody waiting for it.");
    return;
  }
  for (error_stack** slot : *slots)
    if (slot != nullptr && *slot == nullptr) *slot = errstack_copy(es);
}

// Takes ownership of es, unlike bp_work_entry_set_error: the caller must not touch it after this
// call.
void bp_work_entry_log_error(error_stack* es, bv_log* log) {
  if (es == nullptr) return;
  BP_LOG_ERRSTACK(log, LOG_WARNING, es, "A further error of a verify job.");
  errstack_destroy(es);
}

// ---- Verify Cluster ------------------------------------------------------------------

struct bp_verify_cluster_t {
  // The finish callback overwrites magic1 and magic2 with their bitwise complements just before
  // the delete (0x618807AF becomes 0x9E77F850), so a stale pointer seen in a debugger can be told
  // from a live entry. The other entry types and the verify threads do the same.
  uint32_t magic1 = 0x618807AF;
  uint32_t number = 0;
  std::mutex mutex;
  bool done = false;
  bp_revireraz* pool = nullptr;
  // Set when a caller waits with its own transaction, which the entry borrows and doesn't destroy.
  // When NULL, the run creates one from pool and destroys it itself.
  bp_transaction* transaction = nullptr;
  bv_log* log = nullptr;
  uint32_t action = 0;
  // Owned by the entry until finish. It is kept after the slots were served so that a request
  // merged later can still receive a copy.
  error_stack* error = nullptr;
  bp_work_error_slots slots;
  std::string description;
  uint32_t magic2 = 0x172B8DE9;
};

namespace {

bp_verify_cluster_t* bp_verify_cluster_create(uint32_t number, uint32_t action, error_stack** slot) {
  // Registering here means the queue has the callbacks before any entry of these types can exist.
  bp_verify_register_work_types();
  auto* e = new bp_verify_cluster_t;
  e->number = number;
  e->action = action;
  if (slot) e->slots.push_back(slot);
  // The longest text is "Verify Cluster 4294967295", 25 characters and the terminator, so 48 bytes
  // are enough.
  char text[48];
  std::snprintf(text, sizeof text, "Verify Cluster %u", number);
  e->description = text;
  return e;
}

// Does the whole job in one step: the mutex is held from here to the end, the result goes to
// e->error and the slots, and done makes a repeated step return at once. A failed check still
// returns BP_WORK_COMPLETED; the error travels through the slots and not through the status.
bp_work_status bp_verify_cluster_run(void* context, bv_log* queue_log) {
  auto* e = static_cast<bp_verify_cluster_t*>(context);
  // try_to_lock keeps a second worker from sleeping through a long check. It is told to come back
  // later, which can also happen when a progress or merge call holds the mutex for a moment.
  std::unique_lock<std::mutex> hold(e->mutex, std::try_to_lock);
  if (!hold.owns_lock()) return BP_WORK_WOULD_BLOCK;
  if (e->done) return BP_WORK_COMPLETED;
  // A waiting caller's log goes with its transaction; a job that runs alone writes to the queue's
  // log.
  bv_log* log = e->transaction ? e->log : queue_log;
  bp_transaction* t = e->transaction;
  error_stack* es = nullptr;
  if (t == nullptr) es = bp_transaction_create(e->pool, log, &t);
  if (!es) {
    bp_revireraz* pool = bp_transaction_get_revireraz(t);
    bp_cluster_view* view = bp_transaction_get_cluster_view(t);
    // The number comes from the request, so it is compared with the highest one of the view before
    // the check uses it. This branch is left before an operation begins, so there is none to end.
    if (view == nullptr || e->number > bp_cluster_view_get_highest_cluster_number(view)) {
      es = errstack_create(BP_ERR_INVALID_ARGUMENT, "Internal reference #B9730C72.");
      errstack_add(es, "The cluster is not in the revireraz.");
    } else if (!(es = bp_transaction_begin_operation(t, log, BP_ACCESS_SHARED_READ, BP_OPERATION_ORDINARY, true))) {
      bp_statistics_add(bp_revireraz_get_statistics(pool), log, BP_STAT_OP_VERIFY_CLUSTER_COUNT, 1);
      if (bp_revireraz_get_blob_logging(pool))
        BP_LOG(log, LOG_INFORMATION, "Verifying %s with cluster number %u.", bp_verify_action_name(e->action),
               e->number);
      std::unique_ptr<bp_cluster_context, void (*)(bp_cluster_context*)> ctx(
          bp_cluster_context_create(bp_revireraz_get_settings(pool)), bp_cluster_context_destroy);
      bool corrupt = false;
      // The action picks how deep the check goes: BP_VERIFY_CLUSTER passes true in the position
      // where the fast scrub passes its decompress setting, another action passes false.
      es = bp_verify_cluster_check(pool, view, nullptr, false, false, e->action == BP_VERIFY_CLUSTER, ctx.get(),
                                   e->number, true, &corrupt, log);
      // The check reports damage through corrupt and not as an error, so it is turned into one
      // here; otherwise a waiter would see success for a damaged cluster. An error from the check
      // itself takes precedence.
      if (!es && corrupt) es = errstack_create(BP_ERR_CORRUPT, "BLOB or blocklet data is missing or corrupt.");
      bp_transaction_end_operation(t);
    }
    // A transaction made by this run is destroyed here, and a failure to do so is chained to the
    // earlier error, so neither is lost. The caller's transaction stays open for the caller.
    if (e->transaction == nullptr) es = errstack_chain(es, bp_transaction_destroy(t, log));
  }
  if (es) {
    // The entry keeps the original and the waiters get copies, so finish can destroy e->error
    // without affecting them.
    e->error = es;
    give(es, &e->slots, log);
  }
  e->done = true;
  return BP_WORK_COMPLETED;
}

void bp_verify_cluster_progress(void* context, uint64_t* done, uint64_t* remaining) {
  auto* e = static_cast<bp_verify_cluster_t*>(context);
  // The run holds this mutex during its check, so a progress query made meanwhile waits until the
  // check has ended and then reports 1 done, 0 remaining.
  std::lock_guard<std::mutex> hold(e->mutex);
  *done = e->done ? 1 : 0;
  *remaining = e->done ? 0 : 1;
}

// Orders by cluster number, then by action. Only a result of 0 makes two requests equal, so the
// same cluster with two different actions stays two jobs.
int bp_verify_cluster_compare(void* queued, void* fresh) {
  auto* a = static_cast<bp_verify_cluster_t*>(queued);
  auto* b = static_cast<bp_verify_cluster_t*>(fresh);
  if (a->number != b->number) return a->number < b->number ? -1 : 1;
  if (a->action != b->action) return a->action < b->action ? -1 : 1;
  return 0;
}

// The fresh request's waiters join the queued job (they receive its error).
void merge_slots(std::mutex& queued_mutex, error_stack* queued_error, bp_work_error_slots& queued,
                 bp_work_error_slots& fresh) {
  // The queued entry's mutex guards its slots and error. A slot that joins before the failure is
  // served by the run; one that joins after it is served by the copy below. Without the lock a
  // slot could fall between the two and stay empty.
  std::lock_guard<std::mutex> hold(queued_mutex);
  for (error_stack** slot : fresh) {
    queued.push_back(slot);
    if (queued_error && slot && *slot == nullptr) *slot = errstack_copy(queued_error);
  }
  // Emptied so that each slot belongs to one entry and the fresh entry can't write to it any more.
  fresh.clear();
}

int32_t bp_verify_cluster_merge(void* queued, void* fresh) {
  auto* a = static_cast<bp_verify_cluster_t*>(queued);
  auto* b = static_cast<bp_verify_cluster_t*>(fresh);
  merge_slots(a->mutex, a->error, a->slots, b->slots);
  return 1;
}

void bp_verify_cluster_finish(void* context, bv_log*, int32_t) {
  auto* e = static_cast<bp_verify_cluster_t*>(context);
  // Slots hold copies, so destroying the entry's error leaves what the waiters received intact.
  if (e->error) errstack_destroy(e->error);
  e->magic1 = 0x9E77F850;
  e->magic2 = 0xE8D47216;
  delete e;
}

}  // namespace

bp_verify_cluster_t* bp_verify_cluster_create_for_transaction(uint32_t number, uint32_t action,
                                                              bp_transaction* transaction, bv_log* log,
                                                              error_stack** slot) {
  bp_verify_cluster_t* e = bp_verify_cluster_create(number, action, slot);
  e->transaction = transaction;
  e->log = log;
  return e;
}

bp_verify_cluster_t* bp_verify_cluster_create_for_revireraz(uint32_t number, uint32_t action, bp_revireraz* pool,
                                                            error_stack** slot) {
  bp_verify_cluster_t* e = bp_verify_cluster_create(number, action, slot);
  e->pool = pool;
  return e;
}

const char* bp_verify_cluster_describe(bp_verify_cluster_t* entry) { return entry->description.c_str(); }

// ---- Verify Scrub Clusters Fast --------------------------------------------------------

struct bp_verify_clusters_t {
  uint32_t magic1 = 0x856EDAB1;
  bp_cluster_iterator* iterator = nullptr;
  uint64_t done = 0;
  uint64_t taken = 0;  // clusters handed to a check, for the test hook
  // An estimate for progress: set from the iterator's count at creation, lowered for each cluster
  // skipped or checked, and held at 0 instead of wrapping round.
  uint32_t remaining = 0;
  std::mutex mutex;
  bp_transaction* transaction = nullptr;
  // Returned to the queue by a plain cast, so these numbers must stay equal to the matching
  // bp_work_status values.
  uint32_t status = 0;  // 0 running, 1 would block, 2 completed
  error_stack* error = nullptr;
  bp_revireraz* pool = nullptr;
  bp_cluster_view* view = nullptr;
  bp_statistics_t* stats = nullptr;
  bool recovery = false, table_only = false, decompress = false;
  // One context per possible worker. busy[i] reserves contexts[i] while the mutex is released for
  // a check, so two workers never share a context.
  std::vector<bp_cluster_context*> contexts;
  std::vector<bool> busy;
  bp_work_error_slots slots;
  bv_log* log = nullptr;
  bool started = false;
  uint32_t magic2 = 0x4B673A18;
};

namespace {

std::string clusters_description(const bp_verify_clusters_t* e) {
  return std::string(e->recovery ? "recovery, " : "non-recovery, ") +
         (e->table_only ? "cluster-table-only, " : "non-cluster-table-only, ") +
         (e->decompress ? "decompress" : "non-decompress");
}

// Call with e->mutex held; takes ownership of es. Status 2 makes other workers stop at their next
// step. The text is added before the slots are served, so the copies carry it too. When two
// workers fail, the first error goes to the waiters and the second is logged and destroyed.
void clusters_fail(bp_verify_clusters_t* e, error_stack* es, bv_log* log) {
  e->status = 2;
  errstack_add(es, "Verify clusters error reported.");
  if (e->error) {
    bp_work_entry_log_error(es, log);
    return;
  }
  e->error = es;
  give(es, &e->slots, log);
}

// Each step takes the next unflagged cluster under the mutex, checks it with the mutex released
// and books the result under the mutex again. Several workers can therefore be between the unlock
// and the relock at once, each on its own cluster and context, while the iterator, counters and
// status are touched with the lock held.
bp_work_status bp_verify_clusters_run(void* context, bv_log* log) {
  auto* e = static_cast<bp_verify_clusters_t*>(context);
  std::unique_lock<std::mutex> hold(e->mutex);
  if (e->status != 0) return static_cast<bp_work_status>(e->status);
  // The first step opens one operation on the entry's transaction, and it stays open for the whole
  // pass; clusters_destroy ends it.
  if (!e->started) {
    if (error_stack* es = bp_transaction_begin_operation(e->transaction, log, BP_ACCESS_SHARED_READ,
                                                         BP_OPERATION_ORDINARY, !e->recovery)) {
      // Busy is not a failure: status stays 0 and started stays false, so the next step tries
      // again from the beginning.
      if (errstack_code(es) == BP_ERR_BUSY) {
        errstack_destroy(es);
        return BP_WORK_WOULD_BLOCK;
      }
      clusters_fail(e, es, log);
      return BP_WORK_COMPLETED;
    }
    e->started = true;
    BP_LOG(log, LOG_INFORMATION, "Verify clusters (%s) is started.", clusters_description(e).c_str());
    bp_states_set(bp_revireraz_get_states(e->pool), BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME, now());
  }
  const auto free_slot = std::find(e->busy.begin(), e->busy.end(), false);
  if (free_slot == e->busy.end()) {
    // Status 1 turns later workers away at the top of the function until a running check gives its
    // context back and resets it to 0. With busy at {true, false, true} slot 1 is taken instead,
    // and this branch isn't reached.
    e->status = 1;
    return BP_WORK_WOULD_BLOCK;
  }
  const size_t slot = static_cast<size_t>(free_slot - e->busy.begin());
  for (;;) {
    uint32_t number = 0;
    if (error_stack* es = bp_cluster_iterator_next(e->iterator, &number)) {
      clusters_fail(e, es, log);
      return BP_WORK_COMPLETED;
    }
    // Number 0 marks the end of the iteration. Other workers may still be checking their last
    // clusters; they find status 2 when they relock and return completed as well.
    if (number == 0) {
      e->remaining = 0;
      e->status = 2;
      return BP_WORK_COMPLETED;
    }
    bool verified = false;
    if (error_stack* es = bp_cluster_view_test_flag(e->view, number, kTableVerified, false, &verified)) {
      clusters_fail(e, es, log);
      return BP_WORK_COMPLETED;
    }
    if (verified) {
      // A skipped cluster lowers remaining without raising done. With 10 clusters of which 4 carry
      // the flag, the pass ends at done 6 and remaining 0.
      e->remaining = e->remaining ? e->remaining - 1 : 0;
      continue;
    }
    // The slot must be reserved and the item number taken before the unlock, or another worker
    // could pick the same context or number.
    e->busy[slot] = true;
    const uint64_t item = e->taken++;
    hold.unlock();
    WorkItem(1, item);
    bool corrupt = false;
    error_stack* es = bp_verify_cluster_check(e->pool, e->view, e->stats, e->recovery, e->table_only, e->decompress,
                                              e->contexts[slot], number, false, &corrupt, log);
    // The busy bits are changed with the mutex held, which a vector<bool> needs because
    // neighbouring elements share storage.
    hold.lock();
    e->busy[slot] = false;
    if (es) {
      clusters_fail(e, es, log);
      return BP_WORK_COMPLETED;
    }
    ++e->done;
    e->remaining = e->remaining ? e->remaining - 1 : 0;
    // A table-only pass doesn't set the flag, so it doesn't cause a later pass with a fuller check
    // to skip the cluster.
    if (!e->table_only) {
      bool changed = false;
      if (bp::ClusterTable* table = bp_cluster_cache_get_cluster_table(bp_cluster_view_get_cache(e->view)))
        if ((es = table->update_flag(log, number, kTableVerified, true, &changed))) {
          clusters_fail(e, es, log);
          return BP_WORK_COMPLETED;
        }
    }
    // This worker's context is free again, so a would-block state ends here. Status 2, set
    // meanwhile by a worker that failed or reached the end, is kept and returned.
    if (e->status == 1) e->status = 0;
    return static_cast<bp_work_status>(e->status);
  }
}

void bp_verify_clusters_progress(void* context, uint64_t* done, uint64_t* remaining) {
  auto* e = static_cast<bp_verify_clusters_t*>(context);
  std::lock_guard<std::mutex> hold(e->mutex);
  *done = e->done;
  *remaining = e->remaining;
}

int bp_verify_clusters_compare(void* queued, void* fresh) {
  auto* a = static_cast<bp_verify_clusters_t*>(queued);
  auto* b = static_cast<bp_verify_clusters_t*>(fresh);
  // Requests are shared only when mode and statistics target both match: checks count into the
  // queued entry's stats, so a request with another target needs its own job. Unequal entries are
  // ordered by address, which says nothing about priority.
  if (a->recovery == b->recovery && a->table_only == b->table_only && a->decompress == b->decompress &&
      a->stats == b->stats)
    return 0;
  return a < b ? -1 : 1;
}

int32_t bp_verify_clusters_merge(void* queued, void* fresh) {
  auto* a = static_cast<bp_verify_clusters_t*>(queued);
  auto* b = static_cast<bp_verify_clusters_t*>(fresh);
  merge_slots(a->mutex, a->error, a->slots, b->slots);
  return 1;
}

// Also called by the creator for a half-built entry, hence the tests for NULL. An open operation
// is ended before its transaction is destroyed.
void clusters_destroy(bp_verify_clusters_t* e, bv_log* log) {
  if (e->transaction) {
    if (bp_transaction_is_in_operation(e->transaction)) bp_transaction_end_operation(e->transaction);
    if (error_stack* es = bp_transaction_destroy(e->transaction, log)) {
      BP_LOG_ERRSTACK(log, LOG_ERROR, es, "Failed to destroy verify clusters transaction.");
      errstack_destroy(es);
    }
  }
  for (bp_cluster_context* c : e->contexts) bp_cluster_context_destroy(c);
  if (e->iterator) bp_cluster_iterator_destroy(e->iterator);
  if (e->error) errstack_destroy(e->error);
  e->magic1 = 0x7A91254E;
  e->magic2 = 0xB498C5E7;
  delete e;
}

void bp_verify_clusters_finish(void* context, bv_log* log, int32_t merged) {
  auto* e = static_cast<bp_verify_clusters_t*>(context);
  // An entry that was merged away, never started or was dropped before its end leaves no finish
  // time. One that ended with an error does, but bp_verify_clusters_completed is called only for a
  // non-recovery pass without error.
  if (merged == 0 && e->started && e->status == 2) {
    if (!e->recovery && e->error == nullptr) bp_verify_clusters_completed(e->pool, log);
    BP_LOG(log, LOG_INFORMATION, "Verify clusters (%s) is finished.", clusters_description(e).c_str());
    bp_states_set(bp_revireraz_get_states(e->pool), BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME, now());
  }
  clusters_destroy(e, log);
}

}  // namespace

error_stack* bp_verify_clusters_create(bp_revireraz* pool, bp_statistics_t* stats, bool recovery, bool table_only,
                                       bool decompress, bv_log* log, error_stack** slot, bp_verify_clusters_t** out) {
  bp_verify_register_work_types();
  auto* e = new bp_verify_clusters_t;
  e->pool = pool;
  e->stats = stats;
  e->recovery = recovery;
  e->table_only = table_only;
  e->decompress = decompress;
  e->log = log;
  if (slot) e->slots.push_back(slot);
  error_stack* es = bp_transaction_create(pool, log, &e->transaction);
  if (!es) {
    e->view = bp_transaction_get_cluster_view(e->transaction);
    if (e->view == nullptr) es = errstack_create(BP_ERR_NOT_SUPPORTED, "Verify needs a pool with a cluster cache.");
  }
  if (!es) {
    bp_master_journal* master = bp_revireraz_get_master_journal(pool);
    // A recovery pass with a complete master journal visits just the clusters that journal lists.
    // Without a journal, with an incomplete one or outside recovery, it walks every existing
    // cluster of the view.
    if (recovery && master && !bp_master_journal_is_incomplete(master))
      e->iterator = bp_cluster_iterator_create_array(e->view, bp_master_journal_get_cluster_numbers(master));
    else
      es = bp_cluster_iterator_create_existing(e->view, &e->iterator);
  }
  uint64_t count = 0;
  if (!es) es = bp_cluster_iterator_count(e->iterator, &count);
  if (es) {
    // The error goes back as the return value; neither the slot nor *out is written, and the entry
    // is gone.
    clusters_destroy(e, log);
    return es;
  }
  // The counter has 32 bits, so a larger count is cut to 4294967295 instead of wrapping to a small
  // number.
  e->remaining = static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX));
  // At least one context is made, so a setting of 0 still gives a pass that can run, and 200 gives
  // 64. The BLOBs entry differs: there 0 switches the job off.
  const int64_t threads = std::clamp<int64_t>(bp_revireraz_get_setting(pool, kSettingVerifyThreadCount), 1, 64);
  for (int64_t i = 0; i < threads; ++i) e->contexts.push_back(bp_cluster_context_create(bp_revireraz_get_settings(pool)));
  e->busy.assign(e->contexts.size(), false);
  *out = e;
  return nullptr;
}

// ---- Verify Scrub BLOBs Fast -------------------------------------------------------------

struct bp_verify_blobs_t {
  uint32_t magic1 = 0x14E38C21;
  bool recovery = false;
  bp_revireraz* pool = nullptr;
  uint64_t done = 0;
  // Counted once at creation while the tree may go on changing, so it is an estimate.
  uint64_t remaining = 0;
  std::mutex mutex;
  bool started = false;
  bp_transaction* transaction = nullptr;
  std::vector<uint8_t> next;  // the tag the next batch starts at
  bool completed = false;
  uint32_t in_progress = 0;
  error_stack* error = nullptr;
  bp_work_error_slots slots;
  uint32_t magic2 = 0x73A6CC48;
};

namespace {

const char* blobs_kind(const bp_verify_blobs_t* e) { return e->recovery ? "recovery" : "non-recovery"; }

// Checks one batch per step and returns BP_WORK_CONTINUE until the iterator runs dry. Between
// steps the operation is closed and only next remembers the position. The mutex is held for the
// whole step, so progress and merge calls wait for the batch to end.
bp_work_status bp_verify_blobs_run(void* context, bv_log* log) {
  auto* e = static_cast<bp_verify_blobs_t*>(context);
  std::lock_guard<std::mutex> hold(e->mutex);
  if (e->completed) return BP_WORK_COMPLETED;
  const int64_t threads = bp_revireraz_get_setting(e->pool, kSettingVerifyBlobsThreadCount);
  if (threads <= 0) {
    // No thread may run it: the job ends instead of waiting for ever.
    BP_LOG(log, LOG_NOTICE, "Verify BLOBs is off (VerifyBLOBsThreadCount is 0).");
    e->completed = true;
    return BP_WORK_COMPLETED;
  }
  if (e->in_progress >= static_cast<uint64_t>(threads)) return BP_WORK_WOULD_BLOCK;
  ++e->in_progress;
  error_stack* es = nullptr;
  bp_blob_tree* tree = bp_revireraz_get_blob_tree(e->pool);
  if (!e->started) {
    es = bp_transaction_create(e->pool, log, &e->transaction);
    if (!es) {
      // Set once the transaction exists, so a failed creation leaves started false and finish
      // doesn't try to destroy it.
      e->started = true;
      BP_LOG(log, LOG_INFORMATION, "Verify BLOBs (%s) has started.", blobs_kind(e));
      bp_states_set(bp_revireraz_get_states(e->pool), BP_STATES_VERIFY_SCRUB_BLOBS_FAST_STARTED_TIME, now());
      e->next.assign(bp_blob_tree_get_tag_width(tree), 0);
    }
  }
  // Stays true when the iterator runs out; only the batch limit below clears it.
  bool at_end = true;
  if (!es)
    es = bp_transaction_begin_operation(e->transaction, log, BP_ACCESS_SHARED_READ, BP_OPERATION_ORDINARY,
                                        !e->recovery);
  // The step undoes its in_progress count and leaves next unchanged, so a retry covers the same
  // batch. If started is already true, the transaction is reused.
  if (es && errstack_code(es) == BP_ERR_BUSY) {
    errstack_destroy(es);
    --e->in_progress;
    return BP_WORK_WOULD_BLOCK;
  }
  uint64_t count = 0;
  if (!es) {
    // A batch must hold at least one BLOB. With 0, the first BLOB would end the batch unchecked
    // and next would point at it again, so the job would never advance.
    const int64_t batch = std::max<int64_t>(1, bp_revireraz_get_setting(e->pool, kSettingVerifyBlobsBatchSize));
    bp_blob_iterator* it = bp_blob_tree_iterator_create(tree, e->next.data(), BP_BLOB_UNLOCKED);
    bp_cluster_view* view = bp_transaction_get_cluster_view(e->transaction);
    std::vector<uint8_t> remembered;
    for (int64_t k = 0;; ++k) {
      bp_blob* blob = nullptr;
      if ((es = bp_blob_tree_iterator_next(it, log, &blob)) || blob == nullptr) break;
      std::vector<uint8_t> tag(bp_blob_get_tag_length(blob));
      bp_blob_get_tag(blob, tag.data());
      // The tag of the last BLOB within the limit decides where the batch may end. With batch 2
      // and tags A, B, B, C, B is remembered at k 1, the second B is still checked at k 2, and C
      // at k 3 ends the batch and becomes next: three BLOBs checked. Cutting between the two Bs
      // would make the next step start at B and check the first one twice.
      if (k == batch - 1) remembered = tag;
      if (k >= batch && tag != remembered) {
        // Every instance of one tag falls in one batch.
        e->next = tag;
        at_end = false;
        bp_blob_destroy(blob);
        break;
      }
      WorkItem(2, e->done + count);
      ++count;
      // Read before the check, so the message can tell damage that was already flagged from damage
      // found now.
      const bool pre_existing = bp_blob_test_flag(blob, BP_BLOB_FLAG_POSSIBLY_CORRUPT);
      error_stack* check = nullptr;
      // The iterator delivers unlocked BLOBs, so each is read-locked for its check. A lock failure
      // lands in check too and is sorted by the same branches below.
      if ((check = bp_blob_lock(blob, log, BP_BLOB_LOCK_READ)) == nullptr)
        check = bp_verify_blob_instance(e->pool, log, view, nullptr, blob, true, false);
      bp_blob_destroy(blob);
      // Corruption is logged and the pass goes on to the next BLOB; it doesn't fail the job or
      // reach the slots. The tag was copied earlier, so it can be printed although the BLOB handle
      // is already destroyed.
      if (check && errstack_code(check) == BP_ERR_CORRUPT) {
        // Two hex digits per byte and a terminator: a 16-byte tag needs 33 characters.
        std::string text(tag.size() * 2 + 1, '\0');
        bp_tag_bytes_to_hex(tag.data(), tag.size(), text.data());
        BP_LOG_ERRSTACK(log, LOG_ERROR, check, "Verify BLOBs found %s corruption in BLOB %s.",
                        pre_existing ? "pre-existing" : "new", text.c_str());
        errstack_destroy(check);
      } else if (check && errstack_code(check) == BP_ERR_NOT_FOUND) {
        // The BLOB was no longer found when it was locked or checked, so there is nothing left to
        // verify and the pass goes on.
        errstack_destroy(check);
      } else if (check) {
        // Any other error ends the batch and, below, the whole job.
        es = check;
        break;
      }
    }
    // Every way out of the loop is a break, so the iterator and the operation are closed here in
    // each case.
    bp_blob_tree_iterator_destroy(it);
    bp_transaction_end_operation(e->transaction);
  }
  e->done += count;
  // Held at 0 when BLOBs were added since creation: with 5 remaining and a batch of 8 the result
  // is 0, not a huge unsigned value.
  e->remaining = e->remaining > count ? e->remaining - count : 0;
  --e->in_progress;
  if (es) {
    e->completed = true;
    errstack_add(es, "Verify BLOBs error reported.");
    if (e->error) {
      bp_work_entry_log_error(es, log);
    } else {
      e->error = es;
      give(es, &e->slots, log);
    }
    return BP_WORK_COMPLETED;
  }
  if (!at_end) return BP_WORK_CONTINUE;
  e->completed = true;
  return BP_WORK_COMPLETED;
}

void bp_verify_blobs_progress(void* context, uint64_t* done, uint64_t* remaining) {
  auto* e = static_cast<bp_verify_blobs_t*>(context);
  std::lock_guard<std::mutex> hold(e->mutex);
  *done = e->done;
  *remaining = e->remaining;
}

int bp_verify_blobs_compare(void* queued, void* fresh) {
  auto* a = static_cast<bp_verify_blobs_t*>(queued);
  auto* b = static_cast<bp_verify_blobs_t*>(fresh);
  // The recovery flag alone decides equality, so at most the two kinds are kept apart; the address
  // order just gives unequal entries a nonzero result.
  if (a->recovery == b->recovery) return 0;
  return a < b ? -1 : 1;
}

int32_t bp_verify_blobs_merge(void* queued, void* fresh) {
  auto* a = static_cast<bp_verify_blobs_t*>(queued);
  auto* b = static_cast<bp_verify_blobs_t*>(fresh);
  merge_slots(a->mutex, a->error, a->slots, b->slots);
  return 1;
}

void bp_verify_blobs_finish(void* context, bv_log* log, int32_t) {
  auto* e = static_cast<bp_verify_blobs_t*>(context);
  // Finish frees the entry and its mutex, so no worker may still be inside a step.
  BV_ASSERT(e->in_progress == 0, "Threads remain at destruction.");
  if (e->started) {
    BP_LOG(log, LOG_INFORMATION, "Verify BLOBs (%s) is finished.", blobs_kind(e));
    if (e->completed && e->error == nullptr)
      bp_states_set(bp_revireraz_get_states(e->pool), BP_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME, now());
    if (error_stack* es = bp_transaction_destroy(e->transaction, log)) {
      BP_LOG_ERRSTACK(log, LOG_ERROR, es, "Failed to destroy verify BLOBs transaction.");
      errstack_destroy(es);
    }
  }
  if (e->error) errstack_destroy(e->error);
  e->magic1 = 0xEB1C73DE;
  e->magic2 = 0x8C5933B7;
  delete e;
}

}  // namespace

error_stack* bp_verify_blobs_create(bp_revireraz* pool, bool recovery, bv_log*, error_stack** slot,
                                    bp_verify_blobs_t** out) {
  bp_verify_register_work_types();
  auto* e = new bp_verify_blobs_t;
  e->pool = pool;
  e->recovery = recovery;
  if (slot) e->slots.push_back(slot);
  // A NULL start tag is used to count from the beginning of the tree; this iterator serves the
  // count alone, and each batch creates its own.
  bp_blob_iterator* it = bp_blob_tree_iterator_create(bp_revireraz_get_blob_tree(pool), nullptr, BP_BLOB_UNLOCKED);
  e->remaining = bp_blob_tree_iterator_count(it);
  bp_blob_tree_iterator_destroy(it);
  *out = e;
  return nullptr;
}

void bp_verify_register_work_types() {
  static std::once_flag once;
  // call_once also makes a second creator on another thread wait until the registration is
  // complete.
  std::call_once(once, [] {
    const bp_work_callbacks cluster{bp_verify_cluster_run, bp_verify_cluster_progress, bp_verify_cluster_compare,
                                    bp_verify_cluster_merge, bp_verify_cluster_finish};
    const bp_work_callbacks clusters{bp_verify_clusters_run, bp_verify_clusters_progress, bp_verify_clusters_compare,
                                     bp_verify_clusters_merge, bp_verify_clusters_finish};
    const bp_work_callbacks blobs{bp_verify_blobs_run, bp_verify_blobs_progress, bp_verify_blobs_compare,
                                  bp_verify_blobs_merge, bp_verify_blobs_finish};
    bp_work_queue_set_builtin_callbacks(BP_WORK_VERIFY_CLUSTER, &cluster);
    bp_work_queue_set_builtin_callbacks(BP_WORK_VERIFY_SCRUB_CLUSTERS_FAST, &clusters);
    bp_work_queue_set_builtin_callbacks(BP_WORK_VERIFY_SCRUB_BLOBS_FAST, &blobs);
  });
}

// ---- Verify threads ------------------------------------------------------------------------

struct bp_verify_thread_shared {
  std::mutex mutex;
  std::condition_variable changed;
  // Raised by bp_verify_thread_assign and lowered by the thread when its check ends, both under
  // mutex.
  uint32_t active = 0;
};

bp_verify_thread_shared* bp_verify_thread_shared_create() { return new bp_verify_thread_shared; }
// Destroy the threads first: their bodies and bp_verify_thread_destroy use this mutex and
// condition.
void bp_verify_thread_shared_destroy(bp_verify_thread_shared* shared) { delete shared; }

// With limit 4 it returns once active is 3 or less. It reserves nothing, so another caller could
// assign work right after it returns. limit must be above 0, since an unsigned count is never
// below 0 and the wait wouldn't end.
void bp_verify_thread_shared_wait_below(bp_verify_thread_shared* s, uint32_t limit) {
  std::unique_lock<std::mutex> hold(s->mutex);
  s->changed.wait(hold, [&] { return s->active < limit; });
}

uint32_t bp_verify_thread_shared_active(bp_verify_thread_shared* s) {
  std::lock_guard<std::mutex> hold(s->mutex);
  return s->active;
}

// The thread owns its context and stored error; pool, view, stats, shared and log are borrowed and
// must outlive it. Settings are written before the thread starts and not changed later, so the
// body reads them without the lock.
struct bp_verify_thread_t {
  uint32_t magic1 = 0xBD014ABE;
  bv_thread* thread = nullptr;
  // "verify thread awake variable": true while idle. Guarded by the
  // shared mutex, like the fields below it.
  bool idle = true;
  bool stop = false;
  uint32_t cluster = 0;
  error_stack* error = nullptr;
  uint64_t corrupt = 0;
  bp_revireraz* pool = nullptr;
  bp_cluster_view* view = nullptr;
  bp_statistics_t* stats = nullptr;
  bool recovery = false, table_only = false, decompress = false;
  bp_cluster_context* context = nullptr;
  bp_verify_thread_shared* shared = nullptr;
  bv_log* log = nullptr;
  uint32_t magic2 = 0xD74040A0;
};

namespace {

// Sleeps until idle becomes false, then either stops or checks the assigned cluster. Everything
// except the check runs under the shared mutex, so the other threads of the pass can work in
// parallel.
void thread_body(void* argument) {
  auto* t = static_cast<bp_verify_thread_t*>(argument);
  bp_verify_thread_shared* s = t->shared;
  std::unique_lock<std::mutex> hold(s->mutex);
  for (;;) {
    // All threads and waiters share one condition, so a notify wakes many of them; the predicate
    // sends back those whose own idle flag didn't change.
    s->changed.wait(hold, [&] { return !t->idle; });
    if (t->stop) return;
    const uint32_t number = t->cluster;
    hold.unlock();
    bool corrupt = false;
    error_stack* es = bp_verify_cluster_check(t->pool, t->view, t->stats, t->recovery, t->table_only, t->decompress,
                                              t->context, number, !t->table_only, &corrupt, t->log);
    hold.lock();
    if (corrupt) ++t->corrupt;
    // The first error is kept until poll, wait or destroy collects it; later ones are dropped so
    // that it isn't overwritten or leaked.
    if (es && t->error == nullptr)
      t->error = es;
    else if (es)
      errstack_destroy(es);
    // idle and active change under one lock, so a waiter for this thread and a waiter for a free
    // place both see a consistent state.
    t->idle = true;
    --s->active;
    s->changed.notify_all();
  }
}

}  // namespace

error_stack* bp_verify_thread_create(bp_revireraz* pool, bp_cluster_view* view, bp_statistics_t* stats, bool recovery,
                                     bool table_only, bool decompress, bp_verify_thread_shared* shared, bv_log* log,
                                     bp_verify_thread_t** out) {
  auto* t = new bp_verify_thread_t;
  t->pool = pool;
  t->view = view;
  t->stats = stats;
  t->recovery = recovery;
  t->table_only = table_only;
  t->decompress = decompress;
  t->shared = shared;
  t->log = log;
  t->context = bp_cluster_context_create(bp_revireraz_get_settings(pool));
  // Started last, because the body reads t->shared at once. With idle true it then waits for the
  // first assignment.
  t->thread = bv_thread_create(thread_body, t, "verify_cluster");
  if (t->thread == nullptr) {
    bp_cluster_context_destroy(t->context);
    delete t;
    return errstack_create(BP_ERR_OUT_OF_SYSTEM_RESOURCES, "Cannot start a \"verify_cluster\" thread.");
  }
  *out = t;
  return nullptr;
}

error_stack* bp_verify_thread_assign(bp_verify_thread_t* t, uint32_t number) {
  std::lock_guard<std::mutex> hold(t->shared->mutex);
  if (!t->idle) return errstack_create(BP_ERR_INTERNAL, "Attempt to verify when thread is busy.");
  t->cluster = number;
  // Counted here and not when the thread wakes, so a wait_below call directly after the assignment
  // already sees the thread as busy.
  ++t->shared->active;
  t->idle = false;
  t->shared->changed.notify_all();
  return nullptr;
}

// A NULL result alone is ambiguous: the thread may be busy or idle without error, so check *idle.
// An uncollected error from an earlier cluster stays stored while the thread is busy. The returned
// error belongs to the caller.
error_stack* bp_verify_thread_poll(bp_verify_thread_t* t, bool* idle) {
  std::lock_guard<std::mutex> hold(t->shared->mutex);
  *idle = t->idle;
  if (!t->idle) return nullptr;
  error_stack* es = t->error;
  t->error = nullptr;
  return es;
}

error_stack* bp_verify_thread_wait(bp_verify_thread_t* t) {
  std::unique_lock<std::mutex> hold(t->shared->mutex);
  t->shared->changed.wait(hold, [&] { return t->idle; });
  error_stack* es = t->error;
  t->error = nullptr;
  return es;
}

// A running total that poll and wait don't reset; read while the thread is busy, it leaves out the
// current cluster.
uint64_t bp_verify_thread_corrupt_count(bp_verify_thread_t* t) {
  std::lock_guard<std::mutex> hold(t->shared->mutex);
  return t->corrupt;
}

error_stack* bp_verify_thread_destroy(bp_verify_thread_t* t) {
  {
    std::unique_lock<std::mutex> hold(t->shared->mutex);
    // A check under way is allowed to finish, so its error and corrupt count aren't lost.
    t->shared->changed.wait(hold, [&] { return t->idle; });
    t->stop = true;
    // The body waits on idle and not on stop, so idle must be cleared to wake it. active isn't
    // raised, because the body returns before it would lower it.
    t->idle = false;
    t->shared->changed.notify_all();
  }
  // Joined after the block above released the mutex: the body needs it to wake up, and joining
  // with it held would deadlock.
  bv_thread_join(t->thread);
  bp_cluster_context_destroy(t->context);
  error_stack* es = t->error;
  t->magic1 = 0x42FEB541;
  t->magic2 = 0x28BFBF5F;
  delete t;
  return es;
}

void bp_verify_work_set_item_hook(bp_verify_work_item_hook hook) { g_item_hook = hook; }
