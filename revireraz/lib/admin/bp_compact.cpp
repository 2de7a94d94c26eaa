/*
 * Compacts the clusters that the cluster table flags as having skipped compaction, batch by batch,
 * on the caller's thread or on several compact threads. bp_compact_start begins the operation and
 * builds the context, bp_compact_run takes and compacts one batch with its numbers journaled
 * around the work, and bp_compact_destroy joins the threads and ends the operation; bp_compact_all
 * drives the three in that order. Handing thread and compact threads meet under one mutex and
 * condition. bp_compact_mark_from_headers works apart from this: it corrects table flags from the
 * cluster headers, so that a later run finds those clusters.
 */
#include "revireraz/lib/admin/bp_compact.h"

#include <memory>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/condition.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/misc.h"
#include "revireraz/lib/admin/bp_access.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_session_journal.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_progress.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_cache.h"
#include "revireraz/lib/cluster/bp_cluster_header.h"
#include "revireraz/lib/cluster/bp_cluster_ports.h"
#include "revireraz/lib/cluster/bp_cluster_iterator.h"
#include "revireraz/lib/cluster/bp_cluster_view.h"
#include "revireraz/lib/index/bp_index.h"

namespace {

constexpr uint32_t kSettingPoolType = 51;
constexpr uint32_t kSettingBatchCount = 142;
constexpr uint32_t kSettingThreadCount = 150;
constexpr int64_t kAnalysisPool = 1;
constexpr const char* kFailed = "Error compacting the repository.";

// The blocklet index as the compaction step drops entries from it.
class PoolIndexEntries : public bp::BlockletIndexEntries {
 public:
  explicit PoolIndexEntries(bp_index* index) : index_(index) {}
  error_stack* remove(bv_log* log, const uint8_t* hash, uint32_t cluster) override {
    // Without an index there is no entry to drop, which counts as success.
    if (index_ == nullptr) return nullptr;
    bp_cycle_lock lock{};
    if (error_stack* e = bp_index_lock_cycle(index_, log, hash, &lock)) return e;
    // The entry is deleted under the lock of the hash's cycle, and the lock is given back whether
    // or not the delete succeeded.
    error_stack* e = bp_index_delete_entry(index_, log, &lock, hash, cluster);
    bp_index_unlock_cycle(index_, log, &lock);
    return e;
  }

 private:
  bp_index* index_;
};

// Compacts one cluster; a cluster another operation holds just now, or
// compaction switched off meanwhile, is left flagged for a later run.
error_stack* CompactOne(bp::BlockletIndexEntries* index, bp_cluster_view* view, uint32_t number, uint64_t* bytes,
                        bv_log* log) {
  bool compacted = false;
  error_stack* e = bp_compact_cluster(index, view, number, bytes, &compacted, log);
  // Returns success although nothing may have been compacted. The callers still count the cluster
  // as one compaction, which keeps the count check in bp_compact_run true.
  if (e != nullptr && errstack_code(e) == BP_ERR_TEMPORARILY_UNAVAILABLE) {
    errstack_destroy(e);
    return nullptr;
  }
  return e;
}

// The two words are the first and last members of an object and are overwritten before it is
// deleted, so CheckMagics can stop on a pointer that is not a live object.
constexpr uint32_t kThreadMagic1 = 0x17C07385;
constexpr uint32_t kThreadMagic2 = 0xB5758CD2;
constexpr uint32_t kContextMagic1 = 0xA1D1516E;
constexpr uint32_t kContextMagic2 = 0xD0622351;

// Stops the process unless p is a live object with the two magic words.
template <typename T>
void CheckMagics(const T* p, uint32_t magic1, uint32_t magic2) {
  if (p == nullptr) BV_FAIL("NULL.");
  if (p->magic1 != magic1) BV_FAIL("Mag1.");
  if (p->magic2 != magic2) BV_FAIL("Mag2.");
}

// What the hand-over between the handing thread and the compact threads
// shares: the busy count and each thread's state, under one mutex.
struct Shared {
  Shared() {
    // The condition is bound to this mutex, so the mutex is initialised first and finalised last.
    bv_mutex_initialise(&mutex, "compact active thread count variable", kBvMutexRankNone);
    condition_initialise(&changed, &mutex);
  }
  ~Shared() {
    condition_finalise(&changed);
    bv_mutex_finalise(&mutex);
  }
  bv_mutex mutex;
  condition changed;
  // Number of threads whose awake_idle is false. ThreadAssign raises it and ThreadBody lowers it,
  // each in the same locked section that changes the flag.
  uint32_t active = 0;
};

}  // namespace

struct bp_compact_thread_t {
  uint32_t magic1 = kThreadMagic1;
  bv_thread* thread = nullptr;
  Shared* shared = nullptr;
  bp_cluster_view* view = nullptr;
  bp::BlockletIndexEntries* index = nullptr;
  bv_log* log = nullptr;
  // Guarded by shared->mutex.
  bool awake_idle = true;  // the "compact thread awake variable": idle or busy
  bool stop = false;
  // The cluster to compact; it has meaning while awake_idle is false.
  uint32_t cluster = 0;
  // Stays here after a failed compaction until HandOver, ThreadCollect or ThreadDestroy takes it
  // over.
  error_stack* error = nullptr;
  // Counted when a cluster is taken up, so failed compactions are included; ThreadCollect resets
  // it with bytes after each batch.
  uint32_t compactions = 0;
  uint64_t bytes = 0;
  uint32_t magic2 = kThreadMagic2;
};

namespace {

void CheckThread(const bp_compact_thread_t* t) { CheckMagics(t, kThreadMagic1, kThreadMagic2); }

// Holds the mutex except around CompactOne, so that the threads compact in parallel while every
// change of the shared state stays under the lock.
void ThreadBody(void* argument) {
  auto* t = static_cast<bp_compact_thread_t*>(argument);
  bv_mutex_lock(&t->shared->mutex);
  for (;;) {
    while (t->awake_idle && !t->stop) condition_wait(&t->shared->changed);
    // Stop wins over an assigned cluster. No cluster is lost by that, because bp_compact_run waits
    // for each thread to be idle before it returns.
    if (t->stop) break;
    // Copied before the unlock, as the guarded fields may not be read without the mutex.
    const uint32_t number = t->cluster;
    ++t->compactions;
    bv_mutex_unlock(&t->shared->mutex);
    uint64_t bytes = 0;
    error_stack* e = CompactOne(t->index, t->view, number, &bytes, t->log);
    bv_mutex_lock(&t->shared->mutex);
    t->bytes += bytes;
    // Chained rather than assigned, so an error not yet collected is kept.
    t->error = errstack_chain(t->error, e);
    t->awake_idle = true;
    --t->shared->active;
    // A broadcast, because the waiters on this one condition want different things: HandOver a
    // free thread, ThreadCollect one particular thread, and the compact threads a cluster or a
    // stop.
    condition_broadcast(&t->shared->changed);
  }
  bv_mutex_unlock(&t->shared->mutex);
}

error_stack* ThreadCreate(Shared* shared, bp_cluster_view* view, bp::BlockletIndexEntries* index, bv_log* log,
                          bp_compact_thread_t** out) {
  auto* t = new bp_compact_thread_t;
  t->shared = shared;
  t->view = view;
  t->index = index;
  t->log = log;
  // The new thread may run at once, so the fields it reads are set before this call.
  t->thread = bv_thread_create(ThreadBody, t, "compact_cluster");
  if (t->thread == nullptr) {
    delete t;
    return errstack_create(BP_ERR_OUT_OF_SYSTEM_RESOURCES, "Could not start a compact thread.");
  }
  *out = t;
  return nullptr;
}

// The caller holds shared->mutex.
error_stack* ThreadAssign(bp_compact_thread_t* t, uint32_t cluster) {
  CheckThread(t);
  if (!t->awake_idle) return errstack_create(BP_ERR_INTERNAL, "Attempt to compact when thread is busy.");
  t->cluster = cluster;
  // Raised here and not by the woken thread, so the next HandOver already sees this thread as busy
  // even if it has not run yet.
  ++t->shared->active;
  t->awake_idle = false;
  condition_broadcast(&t->shared->changed);
  return nullptr;
}

// Waits until idle; hands over the counts and the stored error.
error_stack* ThreadCollect(bp_compact_thread_t* t, uint32_t* compactions, uint64_t* bytes) {
  CheckThread(t);
  bv::MutexLock hold(&t->shared->mutex);
  while (!t->awake_idle) condition_wait(&t->shared->changed);
  *compactions = t->compactions;
  *bytes = t->bytes;
  // Reset so that the next batch starts from zero; bp_compact_run compares the sum with the size
  // of one batch.
  t->compactions = 0;
  t->bytes = 0;
  error_stack* e = t->error;
  t->error = nullptr;
  return e;
}

error_stack* ThreadDestroy(bp_compact_thread_t* t) {
  CheckThread(t);
  {
    bv::MutexLock hold(&t->shared->mutex);
    t->stop = true;
    condition_broadcast(&t->shared->changed);
  }
  // Joined after the mutex is given up: the thread needs it to leave its wait, and holding it here
  // would block both for ever.
  bv_thread_join(t->thread);
  // The thread has ended, so its error can be read without the mutex.
  error_stack* e = t->error;
  t->magic1 = 0xE83F8C7A;
  t->magic2 = 0x4A8A732D;
  delete t;
  return e;
}

}  // namespace

struct bp_compact_context_t {
  uint32_t magic1 = kContextMagic1;
  bp_transaction* transaction = nullptr;
  bp_revireraz* pool = nullptr;
  bp_session_journal* journal = nullptr;
  bp_cluster_view* view = nullptr;
  bv_log* log = nullptr;
  bp_cluster_iterator* iterator = nullptr;
  // Flagged clusters counted once at the start. It serves the progress display and the remaining
  // count and does not limit the run.
  uint64_t expected = 0;
  bool count_failed = false;
  uint32_t compacted = 0;
  uint64_t reclaimed = 0;
  bv_progress* progress = nullptr;
  // 1 means no compact threads: the caller of bp_compact_run does the work itself.
  uint32_t thread_count = 1;
  // The threads hold plain pointers to index and shared, so both must outlive them; Release joins
  // the threads before it deletes the context.
  std::unique_ptr<PoolIndexEntries> index;
  std::unique_ptr<Shared> shared;
  std::vector<bp_compact_thread_t*> threads;
  bool in_operation = false;
  uint32_t magic2 = kContextMagic2;
};

namespace {

void CheckContext(const bp_compact_context_t* c) { CheckMagics(c, kContextMagic1, kContextMagic2); }

error_stack* DestroyThreads(std::vector<bp_compact_thread_t*>* threads) {
  error_stack* e = nullptr;
  // Goes through all threads even when one reports an error; the errors are chained.
  for (bp_compact_thread_t* t : *threads) e = errstack_chain(e, ThreadDestroy(t));
  threads->clear();
  return e;
}

// Frees what start made; ends the operation when one was begun.
error_stack* Release(bp_compact_context_t* c) {
  c->magic1 = 0x5E2EAE91;
  if (c->iterator != nullptr) bp_cluster_iterator_destroy(c->iterator);
  if (c->progress != nullptr) bp_progress_destroy(c->progress);
  // The threads use the transaction's cluster view, the index and the shared state, so they are
  // joined before the operation ends and the context is deleted.
  error_stack* e = DestroyThreads(&c->threads);
  if (c->in_operation) bp_transaction_end_operation(c->transaction);
  c->magic2 = 0x2F9DDCAE;
  delete c;
  return e;
}

// Hands one cluster to an idle thread, waiting until fewer than the thread
// count are busy. A stored error of a thread ends the hand-over.
error_stack* HandOver(bp_compact_context_t* c, uint32_t number) {
  if (c->threads.empty())
    return errstack_create(BP_ERR_INTERNAL, "There are no background compact threads.");
  Shared* s = c->shared.get();
  bv::MutexLock hold(&s->mutex);
  while (s->active >= c->thread_count) condition_wait(&s->changed);
  for (bp_compact_thread_t* t : c->threads) {
    CheckThread(t);
    if (!t->awake_idle) continue;
    // The error belongs to an earlier cluster. The new number is then not handed out, so after an
    // error fewer clusters may have been compacted than were taken. Errors of threads not looked
    // at here come out in ThreadCollect.
    if (t->error != nullptr) {
      error_stack* e = t->error;
      t->error = nullptr;
      return e;
    }
    return ThreadAssign(t, number);
  }
  return errstack_create(BP_ERR_INTERNAL, "No idle thread found.");
}

}  // namespace

error_stack* bp_compact_check_flags(uint32_t flags) {
  // Compared as a plain number, so every value from 0 up to BP_COMPACT_FLAG_K passes.
  if (flags > BP_COMPACT_FLAG_K) return errstack_create(BP_ERR_INVALID_ARGUMENT, "Unknown compact flags.");
  return nullptr;
}

error_stack* bp_compact_start(bp_transaction* transaction, uint32_t flags, bp_compact_context_t** out, bv_log* log) {
  if (error_stack* e = bp_compact_check_flags(flags)) return e;
  bp_revireraz* pool = bp_transaction_get_revireraz(transaction);
  // Refused before the operation begins, so there is nothing to undo.
  if (bp_revireraz_get_setting(pool, kSettingPoolType) == kAnalysisPool)
    return errstack_create(BP_ERR_NOT_SUPPORTED, "%s is unsupported on an analysis Revireraz.", "Compact");
  if (error_stack* e =
          bp_transaction_begin_operation(transaction, log, BP_ACCESS_SHARED_WRITE, BP_OPERATION_COMPACT, true))
    return e;
  auto* c = new bp_compact_context_t;
  // Set at once: from here on each failure goes through Release, which has to end the operation.
  c->in_operation = true;
  c->transaction = transaction;
  c->pool = pool;
  c->journal = bp_transaction_get_session_journal(transaction);
  c->view = bp_transaction_get_cluster_view(transaction);
  c->log = log;
  if (c->view == nullptr) {
    error_stack* e = errstack_create(BP_ERR_NOT_SUPPORTED, "%s needs the pool's cluster store.", "Compact");
    return errstack_chain(e, Release(c));
  }
  // Counts compactions started, not finished; a pool without statistics is skipped.
  if (bp_statistics_t* stats = bp_revireraz_get_statistics(pool))
    bp_statistics_add(stats, log, BP_STAT_OP_COMPACT_COUNT, 1);
  c->iterator = bp_cluster_iterator_create_table(c->view, BP_CLUSTER_FLAG_SKIPPED_COMPACTION);
  c->index = std::make_unique<PoolIndexEntries>(bp_revireraz_get_index(pool));
  c->shared = std::make_unique<Shared>();
  const int64_t threads = bp_revireraz_get_setting(pool, kSettingThreadCount);
  // Settings below 2, zero and negative ones included, give 1 and no threads; a setting of 8
  // starts eight.
  c->thread_count = threads >= 2 ? static_cast<uint32_t>(threads) : 1;
  if (c->thread_count >= 2) {
    for (uint32_t i = 0; i < c->thread_count; ++i) {
      bp_compact_thread_t* t = nullptr;
      if (error_stack* e = ThreadCreate(c->shared.get(), c->view, c->index.get(), log, &t))
        return errstack_chain(e, Release(c));
      // Added as soon as it runs, so that a failure to start the next thread still joins this one
      // through Release.
      c->threads.push_back(t);
    }
  }
  // A failed count does not stop the compaction, because bp_compact_run goes by the iterator's
  // end. It is remembered for bp_compact_get_cluster_stat.
  if (error_stack* e = bp_cluster_iterator_count(c->iterator, &c->expected)) {
    errstack_destroy(e);
    c->count_failed = true;
    c->expected = 0;
  }
  BP_LOG(log, LOG_INFORMATION, "Compact started using %lu threads. Expecting to compact %u of %u clusters.",
         static_cast<unsigned long>(c->thread_count), static_cast<unsigned>(c->expected),
         static_cast<unsigned>(bp_cluster_view_get_cluster_count(c->view)));
  c->progress = bp_progress_create(log, "Compacting revireraz", c->expected, bp_transaction_get_observe(transaction));
  bp_progress_start(c->progress);
  *out = c;
  return nullptr;
}

// Compacts at most batch_count clusters. finished becomes true at the end of the iteration or when
// the batch fails; after a cancel seen by the progress it stays false.
error_stack* bp_compact_run(bp_compact_context_t* c, uint32_t batch_count, bool* finished) {
  CheckContext(c);
  *finished = false;
  bv_array* numbers = bv_array_create(sizeof(uint32_t));
  error_stack* e = nullptr;
  bool exhausted = false;
  for (uint32_t i = 0; i < batch_count; ++i) {
    uint32_t number = 0;
    if ((e = bp_cluster_iterator_next(c->iterator, &number))) break;
    // Number 0 marks the end. With 250 flagged clusters and batches of 100, the third call takes
    // 50 and then meets it; with exactly 200, the third call takes none and finishes.
    if (number == 0) {
      exhausted = true;
      break;
    }
    bv_array_append(numbers, &number);
  }
  const uint64_t taken = array_get_length(numbers);
  // The whole batch is journaled before its first cluster is touched; an empty batch is not
  // journaled.
  if (e == nullptr && taken != 0 && c->journal != nullptr)
    e = bp_session_journal_open_clusters(c->journal, c->log, numbers);
  // Remembers that the open went through, so that the journal is closed even if a compaction fails
  // later, but not after a failed open or iteration.
  const bool opened = e == nullptr;
  uint32_t compactions = 0;
  uint64_t bytes = 0;
  for (uint64_t i = 0; e == nullptr && i < taken; ++i) {
    const uint32_t number = *static_cast<uint32_t*>(bv_array_element(numbers, i));
    if (c->threads.empty()) {
      uint64_t freed = 0;
      // Counted before the call, as ThreadBody does, so that both ways of working satisfy the same
      // check below.
      ++compactions;
      e = CompactOne(c->index.get(), c->view, number, &freed, c->log);
      bytes += freed;
    } else {
      e = HandOver(c, number);
    }
  }
  // Also runs after an error, since other threads may still be compacting. Once it ends all are
  // idle and the journal can be closed.
  for (bp_compact_thread_t* t : c->threads) {
    uint32_t n = 0;
    uint64_t b = 0;
    e = errstack_chain(e, ThreadCollect(t, &n, &b));
    compactions += n;
    bytes += b;
  }
  // Our own bookkeeping: every cluster handed out is compacted once.
  if (e != nullptr) {
    // After an error some clusters may not have been handed out, so the count may be lower: 100
    // taken and a failure at the 30th on the caller's thread gives 30.
    BV_ASSERT(compactions <= taken, "Number of cluster compactions is greater than required.");
  } else {
    BV_ASSERT(compactions == taken, "Invalid number of cluster compactions.");
  }
  if (opened && taken != 0 && c->journal != nullptr)
    e = errstack_chain(e, bp_session_journal_close_clusters(c->journal, c->log, numbers));
  bv_array_destroy(numbers);
  // Flushed after a failure too, as part of the batch may have been compacted by then.
  e = errstack_chain(e, bp_cluster_view_flush(c->view, c->log));
  c->compacted += compactions;
  c->reclaimed += bytes;
  if (e != nullptr) {
    errstack_add(e, "%s", kFailed);
    *finished = true;
    return e;
  }
  if (!exhausted) {
    bp_progress_set_count(c->progress, c->compacted);
    // Asked after the batch is closed and flushed, so a cancel falls between batches.
    if ((e = bp_progress_check_cancel(c->progress, c->compacted))) {
      errstack_add(e, "%s", kFailed);
      return e;
    }
    return nullptr;
  }
  bp_progress_finish(c->progress, nullptr);
  char size[64];
  BP_LOG(c->log, LOG_INFORMATION, "Compaction performed for %u clusters. Reclaimed approximately %s.", c->compacted,
         misc_bytes_to_text(c->reclaimed, size));
  *finished = true;
  return nullptr;
}

error_stack* bp_compact_destroy(bp_compact_context_t* c) {
  CheckContext(c);
  return Release(c);
}

error_stack* bp_compact_get_cluster_stat(bp_compact_context_t* c, bp_compact_stat* out) {
  CheckContext(c);
  out->bytes_reclaimed = c->reclaimed;
  out->clusters_compacted = c->compacted;
  // Filled in even when the error below is returned; the remaining count is then 0.
  out->clusters_remaining = bp_compact_get_remaining_count(c);
  if (c->count_failed) return errstack_create(BP_ERR_INTERNAL, "The clusters to compact could not be counted.");
  return nullptr;
}

uint32_t bp_compact_get_compacted_count(const bp_compact_context_t* c) {
  CheckContext(c);
  return c->compacted;
}

uint64_t bp_compact_get_reclaimed_bytes(const bp_compact_context_t* c) {
  CheckContext(c);
  return c->reclaimed;
}

uint32_t bp_compact_get_remaining_count(bp_compact_context_t* c) {
  CheckContext(c);
  // The subtraction is unsigned, so a total at or above the expected number gives 0 instead of
  // wrapping round: 250 expected and 100 done leaves 150, 10 expected and 12 done leaves 0.
  if (c->count_failed || c->expected <= c->compacted) return 0;
  return static_cast<uint32_t>(c->expected - c->compacted);
}

uint32_t bp_compact_get_thread_count(const bp_compact_context_t* c) {
  CheckContext(c);
  return c->thread_count;
}

// Runs batches until the flagged clusters are used up, an error occurs or a cancel is seen. A
// cancel is reported through cancelled and not as an error.
error_stack* bp_compact_all(bp_transaction* transaction, bool* cancelled, bv_log* log) {
  *cancelled = false;
  bp_revireraz* pool = bp_transaction_get_revireraz(transaction);
  const int64_t batch = bp_revireraz_get_setting(pool, kSettingBatchCount);
  // Zero, negative values and values from 0xFFFFFFFF up fall back to 100; a setting of 500 is used
  // as it stands.
  const uint32_t batch_count = batch > 0 && batch < 0xFFFFFFFF ? static_cast<uint32_t>(batch) : 100;
  bp_compact_context_t* c = nullptr;
  if (error_stack* e = bp_compact_start(transaction, BP_COMPACT_FLAG_K, &c, log)) return e;
  if (bp_states* states = bp_revireraz_get_states(pool)) {
    const uint64_t phase = bp_states_get(states, BP_STATES_RCVOL_PHASE);
    if (phase == BP_RCVOL_PHASE_PREPARING || phase == BP_RCVOL_PHASE_REBUILDING)
      BP_LOG(log, LOG_INFORMATION,
             "RCVOL is preparing or rebuilding and may prevent some clusters from being compacted.");
  }
  error_stack* e = nullptr;
  bool finished = false;
  while (!finished) {
    e = bp_compact_run(c, batch_count, &finished);
    // Asked only when another batch would follow, so a cancel that arrives after the last one does
    // not turn a finished run into a cancelled one.
    if (e == nullptr && !finished) e = bp_check_cancelled();
    if (e != nullptr) {
      if (errstack_code(e) == BP_ERR_CANCELLED) {
        errstack_destroy(e);
        e = nullptr;
        *cancelled = !finished;
      }
      break;
    }
  }
  // Reached on every path once the start succeeded, so threads and operation are released after an
  // error or a cancel too.
  return errstack_chain(e, bp_compact_destroy(c));
}

error_stack* bp_compact_mark_from_headers(bp_transaction* transaction, uint32_t* marked, bv_log* log,
                                          uint32_t* corrected) {
  *marked = 0;
  if (corrected != nullptr) *corrected = 0;
  bp_revireraz* pool = bp_transaction_get_revireraz(transaction);
  bp_cluster_view* view = bp_transaction_get_cluster_view(transaction);
  bp_cluster_cache* cache = bp_revireraz_get_cluster_cache(pool);
  bp::ClusterTable* table = cache != nullptr ? bp_cluster_cache_get_cluster_table(cache) : nullptr;
  // The table is fetched just for this check; the work below goes through the view.
  if (view == nullptr || table == nullptr)
    return errstack_create(BP_ERR_NOT_SUPPORTED, "%s needs the pool's cluster store.", "Compact");
  if (error_stack* e =
          bp_transaction_begin_operation(transaction, log, BP_ACCESS_SHARED_WRITE, BP_OPERATION_ORDINARY, false))
    return e;
  bp_cluster_iterator* it = nullptr;
  uint32_t changed = 0;
  error_stack* e = bp_cluster_iterator_create_existing(view, &it);
  while (e == nullptr) {
    uint32_t number = 0;
    if ((e = bp_cluster_iterator_next(it, &number)) || number == 0) break;
    // Asked before the check-out, which corrects the flags of a cluster it
    // reads from disk (one served from the cache it leaves as they are).
    bool flagged = false;
    if ((e = bp_cluster_view_test_flag(view, number, BP_CLUSTER_FLAG_SKIPPED_COMPACTION, false, &flagged))) break;
    bp_cluster* cluster = nullptr;
    if ((e = bp_cluster_view_check_out(view, log, number, 0, &cluster))) break;
    // A check-out may succeed without giving a cluster; there is then nothing to correct or check
    // in.
    if (cluster == nullptr) continue;
    // Set while the cluster is checked out: a compaction cannot take it in
    // between and have its clear undone.
    uint32_t n = 0;
    e = bp_cluster_view_correct_flags(view, cluster, log, &n);
    // Counts clusters whose flag was missing before the check-out and is set now. A flag that was
    // cleared shows up in changed alone.
    if (e == nullptr && !flagged && (bp_cluster_get_reuse_state(cluster) & BP_CLUSTER_FLAG_SKIPPED_COMPACTION) != 0)
      ++*marked;
    changed += n;
    // Checked in even if the correction failed, so the cluster does not stay checked out when the
    // loop ends.
    e = errstack_chain(e, bp_cluster_view_check_in(view, cluster, false));
  }
  if (it != nullptr) bp_cluster_iterator_destroy(it);
  bp_transaction_end_operation(transaction);
  if (corrected != nullptr) *corrected = changed;
  if (e == nullptr && *marked != 0)
    BP_LOG(log, LOG_NOTICE, "%u clusters with reclaimable space were not marked for compaction; marked now.", *marked);
  if (e == nullptr && changed != 0)
    BP_LOG(log, LOG_NOTICE, "%u cluster table flags disagreed with their cluster headers; corrected.", changed);
  return e;
}

// Works on the caller's thread and neither begins an operation nor writes to the session journal.
// Success does not prove that the cluster was compacted: CompactOne also returns it for one that
// is temporarily unavailable.
error_stack* bp_compact_one_cluster(bp_revireraz* pool, bp_cluster_view* view, uint32_t number, uint64_t* bytes,
                                    bv_log* log) {
  PoolIndexEntries index(bp_revireraz_get_index(pool));
  *bytes = 0;
  return CompactOne(&index, view, number, bytes, log);
}
