/*
 * Frees blocklets that no BLOB uses any more in a pool that keeps no reference counts. The
 * "liberate" thread takes the clusters in slices, one pass for each. A pass rebuilds the blocklet
 * filter for its slice, feeds it the BLOBs of the sub-trees with a group of workers, then sets the
 * clusters' holds from it in batches with a second group, compacting where space was gained. The
 * threads share the run's struct under its mutex, and cancel is an atomic flag. The calls go
 * create, start, wait, destroy; each successful start needs a wait, which returns the result.
 */
#include "revireraz/lib/admin/bp_liberate.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/admin/bp_access.h"
#include "revireraz/lib/admin/bp_compact.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_session_journal.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/blob/bp_blob.h"
#include "revireraz/lib/blob/bp_blob_bplus_tree.h"
#include "revireraz/lib/blob/bp_blob_iterators.h"
#include "revireraz/lib/blob/bp_blob_ports.h"
#include "revireraz/lib/blob/bp_blob_tree.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_progress.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster_header.h"
#include "revireraz/lib/cluster/bp_cluster_iterator.h"
#include "revireraz/lib/cluster/bp_cluster_view.h"
#include "revireraz/lib/pipeline/bp_blocklet_filter.h"

namespace {

constexpr uint32_t kMagic1 = 0x92915F8E;
constexpr uint32_t kMagic2 = 0x05A68A88;
constexpr uint32_t kSettingReferenceCounting = 8;
constexpr uint32_t kSettingThreadCount = 170;  // VerifyBlockletsThreadCount
constexpr uint32_t kSettingClusterCount = 191;  // LiberateClusterCount
constexpr uint32_t kSettingMaxSubTrees = 165;   // BLOBTreeMaximumSubTrees
constexpr uint32_t kSettingFlushCount = 193;    // LiberateFlushCount
constexpr uint32_t kSettingBufferSize = 194;    // LiberateBLOBBufferSize

// The filter's view of a cluster for the cache's liberation step.
class FilterApply final : public bp::LiberationFilter {
 public:
  explicit FilterApply(bp_blocklet_filter* filter) : filter_(filter) {}
  error_stack* apply(bv_log* log, bp_cluster* cluster, bp_statistics_t* stats) override {
    bp_blocklet_filter_apply_to_cluster(filter_, cluster, stats, log);
    return nullptr;
  }

 private:
  bp_blocklet_filter* filter_;
};

// Used on settings with a low end of 1, so a value of 0 or below cannot become a zero thread
// count, slice or batch size.
int64_t clamp(int64_t value, int64_t low, int64_t high) { return std::max(low, std::min(value, high)); }

}  // namespace

// One run and what its threads share. The fields from transaction to threads are written by
// bp_liberate_start before the thread exists and only read while it runs, so they need no lock.
struct bp_liberate {
  uint32_t magic1 = kMagic1;
  bv_mutex mutex;  // "liberate"
  bp_transaction* transaction = nullptr;
  bp_revireraz* pool = nullptr;
  bv_log* log = nullptr;
  bool skip_compaction = false;
  bool in_operation = false;
  bool have_list = false;
  std::vector<uint32_t> list;
  uint64_t flush_interval = 100;
  uint32_t threads = 2;
  bv_thread* thread = nullptr;
  // Atomic because the loops poll it without the mutex. It is lowered again only by the next
  // start.
  std::atomic<bool> cancel{false};
  // Set by the main thread as it ends and handed to the caller by bp_liberate_wait.
  error_stack* result = nullptr;
  // Guarded by mutex.
  bp_liberate_status status;
  error_stack* error = nullptr;  // the workers' errors of the current step
  error_stack* unreadable = nullptr;  // BLOBs of this pass that could not be read
  // Owned by filter_sub_tree and set here only while its workers run.
  bp_blob_order_iterator* order = nullptr;  // the sub-tree being filtered
  // How many positions of the listing a worker claims at a time; next_position is the first one
  // not yet claimed.
  uint64_t range_size = 0;
  uint64_t next_position = 0;
  const std::vector<uint32_t>* batch = nullptr;  // the clusters of the holds step
  std::vector<uint32_t> busy;  // of the batch: held elsewhere when their turn came
  uint64_t next_cluster = 0;
  bv_progress* progress = nullptr;
  uint64_t progress_done = 0;
  std::function<void(bp_liberate_point, uint32_t)> hook;  // tests only
  uint32_t magic2 = kMagic2;
};

namespace {

void check(const bp_liberate* run) {
  BV_ASSERT(run != nullptr, "Liberate is NULL.");
  BV_ASSERT(run->magic1 == kMagic1, "Liberate mag1.");
  BV_ASSERT(run->magic2 == kMagic2, "Liberate mag2.");
}

bp_statistics_t* stats_of(bp_liberate* run) { return bp_revireraz_get_statistics(run->pool); }

// The callers hold no lock here, so a hook may itself ask for the status.
void at_point(bp_liberate* run, bp_liberate_point point, uint32_t cluster = 0) {
  if (run->hook) run->hook(point, cluster);
}

void add_stat(bp_liberate* run, uint32_t id, int64_t n) {
  if (bp_statistics_t* stats = stats_of(run)) bp_statistics_add(stats, run->log, id, n);
}

// Records a worker's error (the first stops the others at their next check).
void record(bp_liberate* run, error_stack* es) {
  if (es == nullptr) return;
  bv::MutexLock hold(&run->mutex);
  // Takes over the error and joins it to those already recorded, so errors of several workers all
  // reach the caller.
  run->error = errstack_chain(run->error, es);
}

bool stopping(bp_liberate* run) {
  if (run->cancel.load()) return true;
  bv::MutexLock hold(&run->mutex);
  return run->error != nullptr;
}

// Counts one step of the current progress; a cancelled transaction or a
// termination request is an error.
error_stack* advance(bp_liberate* run) {
  bv::MutexLock hold(&run->mutex);
  ++run->progress_done;
  // The progress is used under the mutex because the workers of a step share one counter.
  return bp_progress_check_cancel(run->progress, run->progress_done);
}

// Runs count workers of the base name to completion; code 10009 when none
// could start.
error_stack* run_workers(bp_liberate* run, const char* base, void (*body)(void*)) {
  std::vector<bv_thread*> started;
  for (uint32_t i = 0; i < run->threads; ++i) {
    bv_thread* t = bv_thread_create(body, run, "%s_%lu", base, static_cast<unsigned long>(i));
    // Fewer threads than wanted will do: the workers draw from shared counters until nothing is
    // left, so those that started take on the rest.
    if (t != nullptr) started.push_back(t);
  }
  if (started.empty())
    return errstack_create(BP_ERR_OUT_OF_SYSTEM_RESOURCES, "Cannot start any \"%s\" threads.", base);
  for (bv_thread* t : started) bv_thread_join(t);
  // Success here only says that workers ran and ended; what went wrong in them is in run->error,
  // which the callers fetch with take_error.
  return nullptr;
}

// ---- Building the filter ----

void build_filter_thread(void* argument) {
  // A worker of the first step. It claims ranges of the sub-tree's listing until none is left and
  // adds each BLOB it finds there to the filter.
  auto* run = static_cast<bp_liberate*>(argument);
  bp_blob_tree* tree = bp_revireraz_get_blob_tree(run->pool);
  bp_blocklet_filter* filter = bp_revireraz_get_blocklet_filter(run->pool);
  const uint64_t buffer = static_cast<uint64_t>(std::max<int64_t>(0, bp_revireraz_get_setting(run->pool, kSettingBufferSize)));
  for (;;) {
    uint64_t start = 0, end = 0;
    {
      // The range is chosen and next_position moved on under one lock, so no two workers get the
      // same BLOBs.
      bv::MutexLock hold(&run->mutex);
      const uint64_t count = bp_blob_order_iterator_count(run->order);
      start = run->next_position;
      end = std::min(start + run->range_size, count);
      // An error recorded by another worker also ends the claiming.
      if (start >= end || run->error != nullptr) return;
      run->next_position = end;
    }
    bp_blob_range_iterator* range = bp_blob_range_iterator_create(tree, run->order, start, end, buffer);
    error_stack* failed = nullptr;
    while (failed == nullptr && !run->cancel.load()) {
      bp_blob* blob = nullptr;
      error_stack* es = bp_blob_range_iterator_next(range, run->log, &blob);
      if (es != nullptr) {
        const int32_t code = errstack_code(es);
        // A BLOB removed in the meantime no longer needs its blocklets, so leaving it out of the
        // filter loses nothing.
        if (code == BP_ERR_NOT_FOUND) {
          errstack_destroy(es);  // gone since the sub-tree was listed
        } else if (code == BP_ERR_CORRUPT) {
          bv::MutexLock hold(&run->mutex);
          run->unreadable = errstack_chain(run->unreadable, es);
        } else {
          failed = es;
        }
        // With failed set this ends the loop through its condition; otherwise the next BLOB
        // follows.
        continue;
      }
      // No error and no BLOB marks the end of the range.
      if (blob == nullptr) break;
      bp::BlobFilterView view(blob);
      es = bp_blocklet_filter_add_blob(filter, &view, run->log);
      bp_blob_destroy(blob);
      // Damage may show only when the BLOB's contents are walked for the filter; it is kept like a
      // failed read.
      if (es != nullptr && errstack_code(es) == BP_ERR_CORRUPT) {
        bv::MutexLock hold(&run->mutex);
        run->unreadable = errstack_chain(run->unreadable, es);
        continue;
      }
      failed = es;
      add_stat(run, BP_STAT_LIBERATE_BLOBS_PROCESSED, 1);
      // Leaves by break so that the range is still destroyed below; the next claim or the cancel
      // test then ends the worker.
      if (failed == nullptr && stopping(run)) break;
      if (failed == nullptr) {
        {
          // The lock is confined to this block because advance takes the same mutex.
          bv::MutexLock hold(&run->mutex);
          ++run->status.blobs_filtered;
        }
        failed = advance(run);
      }
    }
    uint64_t reads = 0, copied = 0, buffered = 0;
    // Reached on every way out of the loop, so the range is freed and its buffer counts are
    // recorded even after an error or a cancel.
    bp_blob_range_iterator_destroy(range, &reads, &copied, &buffered);
    add_stat(run, BP_STAT_LIBERATE_BLOB_BUFFER_HIT_COUNT, static_cast<int64_t>(reads));
    add_stat(run, BP_STAT_LIBERATE_BLOB_BUFFER_BYTES_COPIED, static_cast<int64_t>(copied));
    add_stat(run, BP_STAT_LIBERATE_BLOB_BUFFER_BYTES_BUFFERED, static_cast<int64_t>(buffered));
    if (failed != nullptr) {
      record(run, failed);
      return;
    }
    // A cancelled worker returns without an error, so the filter may be incomplete; pass has to
    // look at cancel before it uses it.
    if (run->cancel.load()) return;
  }
}

// ---- Updating holds ----

// Sets one cluster's holds and compacts it when it gained reclaimable
// space. Without wait a cluster another operation holds just now is left
// (*busy) for the batch's end: left alone, its freed blocklets would stay
// counted until the next run.
error_stack* update_holds(bp_liberate* run, bp::LiberationFilter* apply, uint32_t number, bool wait, bool* busy) {
  bp_cluster_view* view = bp_transaction_get_cluster_view(run->transaction);
  bool kept = false;
  error_stack* es = bp_cluster_view_liberate_cluster(view, run->log, apply, number, stats_of(run),
                                                     !run->skip_compaction, wait, &kept, busy);
  // A busy cluster comes back without an error and is not counted as processed; it is counted when
  // update_busy has dealt with it.
  if (es != nullptr || *busy) return es;
  at_point(run, bp_liberate_point::kHoldsSet, number);
  // A cluster that gained reclaimable space is flagged for compaction in
  // the cluster table (and, skipping it, left so for a later compaction;
  // so is one that is held when its compaction comes).
  bool reclaimable = false;
  // When compaction is skipped reclaimable stays false, so the step below is passed over too.
  if (!run->skip_compaction)
    es = bp_cluster_view_test_flag(view, number, BP_CLUSTER_FLAG_SKIPPED_COMPACTION, false, &reclaimable);
  if (es == nullptr && reclaimable) {
    uint64_t bytes = 0;
    es = bp_compact_one_cluster(run->pool, view, number, &bytes, run->log);
  }
  if (es != nullptr) return es;
  {
    // Counted only after the holds and any compaction succeeded. The block ends before advance,
    // which locks the mutex itself.
    bv::MutexLock hold(&run->mutex);
    ++run->status.clusters_processed;
  }
  return advance(run);
}

void update_holds_thread(void* argument) {
  // A worker of the second step. It takes clusters from the batch one at a time, since the work
  // for one may be far more than for another when it is compacted.
  auto* run = static_cast<bp_liberate*>(argument);
  bp_blocklet_filter* filter = bp_revireraz_get_blocklet_filter(run->pool);
  BV_ASSERT(filter != nullptr, "NULL blocklet filter with reference counts disabled.");
  FilterApply apply(filter);
  for (;;) {
    uint32_t number = 0;
    {
      bv::MutexLock hold(&run->mutex);
      // Batch end, another worker's error and a cancel are all tested before a number is taken, so
      // a cluster that was taken is also worked on.
      if (run->next_cluster >= run->batch->size() || run->error != nullptr || run->cancel.load()) return;
      number = (*run->batch)[run->next_cluster++];
    }
    bool busy = false;
    error_stack* es = update_holds(run, &apply, number, false, &busy);
    // The worker goes on with the next cluster instead of waiting; the number is kept for
    // update_busy.
    if (es == nullptr && busy) {
      bv::MutexLock hold(&run->mutex);
      run->busy.push_back(number);
    }
    if (es != nullptr) {
      record(run, es);
      return;
    }
  }
}

// The clusters of the batch that were held when their turn came, one at a
// time, each waited for.
error_stack* update_busy(bp_liberate* run) {
  std::vector<uint32_t> busy;
  {
    bv::MutexLock hold(&run->mutex);
    // Moves the numbers out under the lock, then works without it, because update_holds locks the
    // mutex for each cluster.
    busy.swap(run->busy);
  }
  FilterApply apply(bp_revireraz_get_blocklet_filter(run->pool));
  for (uint32_t number : busy) {
    if (run->cancel.load()) break;
    bool still = false;
    // Here wait is true. It runs on the main thread after the batch's workers have been joined.
    if (error_stack* es = update_holds(run, &apply, number, true, &still)) return es;
  }
  return nullptr;
}

// Error of the step just run (taken from the shared record).
error_stack* take_error(bp_liberate* run) {
  // The caller becomes the owner, and the record is cleared so that the next step does not stop at
  // once on an old error.
  bv::MutexLock hold(&run->mutex);
  error_stack* es = run->error;
  run->error = nullptr;
  return es;
}

// From here the run owns the progress; end_progress destroys it. The count restarts at 0 for each
// step.
void start_progress(bp_liberate* run, bv_progress* progress) {
  bv::MutexLock hold(&run->mutex);
  run->progress = progress;
  run->progress_done = 0;
  bp_progress_start(progress);
}

void end_progress(bp_liberate* run, error_stack* es) {
  bv_progress* progress = nullptr;
  {
    // Detached from the run under the lock first, then finished and destroyed without it.
    bv::MutexLock hold(&run->mutex);
    progress = run->progress;
    run->progress = nullptr;
  }
  if (progress == nullptr) return;
  // A cancelled step is not reported as finished; its progress is only destroyed.
  if (!run->cancel.load()) bp_progress_finish(progress, es);
  bp_progress_destroy(progress);
}

// Adds one sub-tree's BLOBs to the filter: lists them, lets the workers share the listing, and
// frees it after they have all been joined.
error_stack* filter_sub_tree(bp_liberate* run, const char* label, uint32_t n) {
  bp_blob_tree* tree = bp_revireraz_get_blob_tree(run->pool);
  bp_blob_order_iterator* order = nullptr;
  if (error_stack* es = bp_blob_order_iterator_create_sub_tree(tree, run->log, n, &order)) return es;
  const uint64_t count = bp_blob_order_iterator_count(order);
  {
    bv::MutexLock hold(&run->mutex);
    run->order = order;
    // Rounded up so that one range per thread covers everything: 10 BLOBs and 4 threads give
    // ranges of 3, that is 0-2, 3-5, 6-8 and 9.
    run->range_size = (count + run->threads - 1) / run->threads;
    if (run->range_size == 0) run->range_size = 1;
    run->next_position = 0;
  }
  start_progress(run, bp_progress_create_formatted(run->log, count, bp_transaction_get_observe(run->transaction),
                                                   "%s: Building filters (subtree %u)", label, n));
  error_stack* es = run_workers(run, "buildfltr", build_filter_thread);
  // Worker errors are asked for only when workers ran at all.
  if (es == nullptr) es = take_error(run);
  end_progress(run, es);
  {
    bv::MutexLock hold(&run->mutex);
    // Cleared before the listing is destroyed, so that the run keeps no pointer to freed memory.
    run->order = nullptr;
  }
  bp_blob_order_iterator_destroy(order);
  return es;
}

// Sets the holds of one batch of clusters from the filter, the batch open
// in the session journal until the view has written it.
error_stack* update_batch(bp_liberate* run, const std::vector<uint32_t>& batch) {
  bp_session_journal* journal = bp_transaction_get_session_journal(run->transaction);
  bp_cluster_view* view = bp_transaction_get_cluster_view(run->transaction);
  bv_array* numbers = bv_array_create(sizeof(uint32_t));
  for (uint32_t n : batch) bv_array_append(numbers, &n);
  // The clusters are named in the journal before the first of them changes, so an interruption
  // during the batch leaves a record of which ones may be half done. If that fails, no cluster is
  // touched.
  error_stack* es = journal != nullptr ? bp_session_journal_open_clusters(journal, run->log, numbers) : nullptr;
  const bool opened = es == nullptr;
  if (es == nullptr) {
    {
      bv::MutexLock hold(&run->mutex);
      // Points at the caller's vector, which lives until this function returns; the pointer is
      // cleared again below.
      run->batch = &batch;
      run->next_cluster = 0;
    }
    es = run_workers(run, "updaterefs", update_holds_thread);
    if (es == nullptr) es = take_error(run);
    if (es == nullptr) es = update_busy(run);
    {
      bv::MutexLock hold(&run->mutex);
      // After an error the busy clusters were not worked off; they must not be carried into a
      // later batch.
      run->busy.clear();
    }
    // Flushes even after an error, since clusters already changed in the view still have to be
    // written; a second error is joined to the first.
    es = errstack_chain(es, bp_cluster_view_flush(view, run->log));
    bv::MutexLock hold(&run->mutex);
    run->batch = nullptr;
  }
  // Only after the flush, and only when the opening succeeded: closing earlier would drop the
  // names while changes were still unwritten.
  if (opened && journal != nullptr) es = errstack_chain(es, bp_session_journal_close_clusters(journal, run->log, numbers));
  bv_array_destroy(numbers);
  return es;
}

// Handles one slice of clusters from an empty filter to compacted clusters. The BLOBs of all
// sub-trees go through the filter each time, because any of them may use blocklets in the slice's
// clusters. Larger slices therefore mean fewer walks over the tree.
error_stack* pass(bp_liberate* run, const char* label, const std::vector<uint32_t>& slice) {
  bp_blob_tree* tree = bp_revireraz_get_blob_tree(run->pool);
  bp_blocklet_filter* filter = bp_revireraz_get_blocklet_filter(run->pool);
  const uint32_t sub_trees = bp_blob_tree_get_sub_tree_count(tree);
  uint64_t blobs = 0;
  for (uint32_t n = 0; n < sub_trees; ++n)
    if (bp_blob_bplus_tree* sub = bp_blob_tree_get_sub_tree(tree, n)) blobs += bp_blob_bplus_tree_get_blob_count(sub);
  {
    bv::MutexLock hold(&run->mutex);
    run->status.blobs_filtered = 0;
    ++run->status.pass;
    run->status.blobs_in_tree = blobs;
    // Read errors kept from an earlier pass would otherwise make this one give up.
    if (run->unreadable != nullptr) errstack_destroy(run->unreadable);
    run->unreadable = nullptr;
  }
  // Prepares the filter for just this slice's clusters; what it held for the slice before is of no
  // use here.
  if (error_stack* es = bp_blocklet_filter_rebuild(filter, slice.data(), slice.size(), sizeof(uint32_t), run->log))
    return es;
  at_point(run, bp_liberate_point::kFilterEmptied);
  for (uint32_t n = 0; n < sub_trees; ++n) {
    if (run->cancel.load()) return nullptr;
    if (error_stack* es = filter_sub_tree(run, label, n)) return es;
  }
  // This test is needed for correctness: after a cancel the workers stop without an error, and
  // setting holds from a half-filled filter would free blocklets still in use. A cancel that comes
  // later finds the filter complete.
  if (run->cancel.load()) return nullptr;
  {
    bv::MutexLock hold(&run->mutex);
    if (run->unreadable != nullptr) {
      // Their blocklets are not in the filter: setting the holds now would
      // free blocklets those BLOBs still use.
      error_stack* es = run->unreadable;
      run->unreadable = nullptr;
      errstack_add(es, "%s: some BLOBs could not be read; no cluster of this pass was changed.", label);
      return es;
    }
  }
  at_point(run, bp_liberate_point::kBlobsFiltered);
  start_progress(run, bp_progress_create_formatted(run->log, slice.size(),
                                                   bp_transaction_get_observe(run->transaction), "%s: Updating holds",
                                                   label));
  error_stack* es = nullptr;
  // With 250 clusters and an interval of 100 the batches are 0-99, 100-199 and 200-249. A cancel
  // ends the loop between batches, and the batches already done stay written.
  for (size_t at = 0; es == nullptr && at < slice.size() && !run->cancel.load(); at += run->flush_interval) {
    const size_t end = std::min(slice.size(), at + static_cast<size_t>(run->flush_interval));
    es = update_batch(run, std::vector<uint32_t>(slice.begin() + static_cast<long>(at),
                                                 slice.begin() + static_cast<long>(end)));
  }
  end_progress(run, es);
  return es;
}

// Division rounded up: 5 clusters at 2 per pass need 3 passes.
uint64_t ceil_div(uint64_t a, uint64_t b) { return b == 0 ? 0 : (a + b - 1) / b; }

// Splits the work into passes, from the caller's list or from an iterator over the clusters. On a
// cancel it returns no error; bp_liberate_wait turns that into the cancelled code.
error_stack* run_all(bp_liberate* run) {
  BV_ASSERT(bp_revireraz_get_setting(run->pool, kSettingReferenceCounting) == 0,
            "Cannot liberate when reference counts are enabled.");
  const uint64_t per_pass = static_cast<uint64_t>(clamp(bp_revireraz_get_setting(run->pool, kSettingClusterCount), 1,
                                                        INT64_MAX));
  bp_cluster_view* view = bp_transaction_get_cluster_view(run->transaction);
  char label[96];
  if (run->have_list) {
    const uint64_t n = run->list.size();
    // An empty list gives 0 slices, so the run ends at once without an error.
    const uint64_t slices = ceil_div(n, per_pass);
    {
      bv::MutexLock hold(&run->mutex);
      run->status.clusters_total = n;
    }
    for (uint64_t k = 0; k < slices; ++k) {
      if (run->cancel.load()) return nullptr;
      // Five clusters at 2 per pass give the slices [0,2), [2,4) and [4,5), in the order of the
      // list.
      std::vector<uint32_t> slice(run->list.begin() + static_cast<long>(k * per_pass),
                                  run->list.begin() + static_cast<long>(std::min(n, (k + 1) * per_pass)));
      snprintf(label, sizeof label, "Verify holds array [%lu,%lu]", static_cast<unsigned long>(k + 1),
               static_cast<unsigned long>(slices));
      if (error_stack* es = pass(run, label, slice)) return es;
    }
    return nullptr;
  }
  // The count at the start, used for the status and the label only; the iterator decides when the
  // work is over.
  const uint64_t total = bp_cluster_view_get_cluster_count(view);
  {
    bv::MutexLock hold(&run->mutex);
    run->status.clusters_total = total;
  }
  bp_cluster_iterator* it = nullptr;
  if (error_stack* es = bp_cluster_iterator_create_existing(view, &it)) return es;
  error_stack* es = nullptr;
  for (uint64_t k = 1; es == nullptr; ++k) {
    if (run->cancel.load()) break;
    std::vector<uint32_t> slice;
    while (es == nullptr && slice.size() < per_pass) {
      uint32_t number = 0;
      es = bp_cluster_iterator_next(it, &number);
      // Number 0 means that the iterator has no more clusters; a slice begun before that is still
      // processed.
      if (es != nullptr || number == 0) break;
      slice.push_back(number);
    }
    // Also ends a run whose clusters fill the last slice exactly: 4 clusters at 2 per pass come
    // here with an empty third slice.
    if (es != nullptr || slice.empty()) break;
    // Clusters may be added during the run and make more passes than first reckoned; the larger
    // value keeps the label from showing a pass number above its total.
    snprintf(label, sizeof label, "Verify holds all [%lu,%lu]", static_cast<unsigned long>(k),
             static_cast<unsigned long>(std::max<uint64_t>(k, ceil_div(total, per_pass))));
    es = pass(run, label, slice);
  }
  bp_cluster_iterator_destroy(it);
  return es;
}

void main_thread(void* argument) {
  auto* run = static_cast<bp_liberate*>(argument);
  error_stack* es = run_all(run);
  // Result and state change under one lock, so whoever sees the run idle can count on the result
  // being there. run->thread stays set, so a new start is refused until bp_liberate_wait has been
  // called.
  bv::MutexLock hold(&run->mutex);
  run->result = es;
  // The status shows the run over as soon as it is: a client polling it
  // then knows to ask for the result.
  run->status.state = BP_LIBERATE_IDLE;
}

}  // namespace

bp_liberate* bp_liberate_create() {
  auto* run = new bp_liberate;
  bv_mutex_initialise(&run->mutex, "liberate", kBvMutexRankNone);
  run->status.state = BP_LIBERATE_IDLE;
  return run;
}

// Starts a run in the background; transaction, pool and log must stay valid until bp_liberate_wait
// returns. When it returns an error no thread is running and no operation is open, so
// bp_liberate_wait must not be called.
error_stack* bp_liberate_start(bp_liberate* run, bp_transaction* transaction, bv_log* log,
                               const std::vector<uint32_t>* clusters, bool skip_compaction) {
  check(run);
  BV_ASSERT(run->thread == nullptr && run->status.state == BP_LIBERATE_IDLE, "Liberate is not idle.");
  // A result nobody fetched would be lost by a new run.
  BV_ASSERT(run->result == nullptr && run->error == nullptr, "NULL error stack check.");
  bp_revireraz* pool = bp_transaction_get_revireraz(transaction);
  if (bp_revireraz_get_setting(pool, kSettingReferenceCounting) != 0)
    return errstack_create(BP_ERR_NOT_SUPPORTED, "Liberate is only supported when reference counts are disabled.");
  if (bp_revireraz_get_blocklet_filter(pool) == nullptr || bp_transaction_get_cluster_view(transaction) == nullptr ||
      bp_revireraz_get_blob_tree(pool) == nullptr)
    return errstack_create(BP_ERR_NOT_SUPPORTED, "Liberate needs the pool's blocklet filter and cluster store.");
  run->transaction = transaction;
  run->pool = pool;
  run->log = log;
  run->skip_compaction = skip_compaction;
  // A cancel given before the start is forgotten here.
  run->cancel = false;
  run->have_list = clusters != nullptr;
  // The list is copied, so the caller's vector may change or go once this returns.
  run->list = clusters ? *clusters : std::vector<uint32_t>();
  // 0 is outside the supported range: every cluster is then flushed.
  run->flush_interval = static_cast<uint64_t>(clamp(bp_revireraz_get_setting(pool, kSettingFlushCount), 1, 1 << 20));
  run->threads = static_cast<uint32_t>(clamp(bp_revireraz_get_setting(pool, kSettingThreadCount), 1, 1000));
  // The operation stays open for the whole run and is ended in bp_liberate_wait, after the last
  // thread has gone.
  if (error_stack* es =
          bp_transaction_begin_operation(transaction, log, BP_ACCESS_SHARED_WRITE, BP_OPERATION_COMPACT, true))
    return es;
  run->in_operation = true;
  if (bp_revireraz_get_setting(pool, kSettingMaxSubTrees) > 1 &&
      bp_blob_tree_get_sub_tree_count(bp_revireraz_get_blob_tree(pool)) < 2) {
    // BLOBs stored meanwhile go to a sub-tree other than the one filtered.
    // Only that: a tree that cannot grow (a grow cut short by a crash
    // leaves its directory behind) is liberated as it is.
    if (error_stack* es = bp_blob_tree_grow(bp_revireraz_get_blob_tree(pool), log, 2)) {
      BP_LOG(log, LOG_WARNING, "Liberate goes on with one BLOB sub-tree: %s",
             errstack_to_text(es, kErrstackSingleLine));
      errstack_destroy(es);
    }
  }
  {
    bv::MutexLock hold(&run->mutex);
    // Set before the thread is created: a short run could otherwise set idle first and have it
    // overwritten with started.
    run->status.state = BP_LIBERATE_STARTED;
    run->status.clusters_processed = 0;
    run->status.clusters_per_pass =
        static_cast<uint64_t>(clamp(bp_revireraz_get_setting(pool, kSettingClusterCount), 1, INT64_MAX));
  }
  run->thread = bv_thread_create(main_thread, run, "liberate");
  if (run->thread == nullptr) {
    // Undoes what was begun, so that the run is idle again and can be started anew.
    bp_transaction_end_operation(transaction);
    run->in_operation = false;
    bv::MutexLock hold(&run->mutex);
    run->status.state = BP_LIBERATE_IDLE;
    return errstack_create(BP_ERR_OUT_OF_SYSTEM_RESOURCES, "Cannot start the \"liberate\" thread.");
  }
  BP_LOG(log, LOG_INFORMATION, "Liberate started with %u threads, %lu clusters per pass%s.", run->threads,
         static_cast<unsigned long>(run->status.clusters_per_pass), skip_compaction ? ", without compaction" : "");
  return nullptr;
}

// Copies the whole status under the lock, so its counts belong to the same moment.
void bp_liberate_get_status(bp_liberate* run, bp_liberate_status* out) {
  check(run);
  bv::MutexLock hold(&run->mutex);
  *out = run->status;
}

// Only raises the flag and returns; the threads stop at their next test. If the work ended without
// an error before that, bp_liberate_wait still reports the run as cancelled.
void bp_liberate_cancel(bp_liberate* run) {
  check(run);
  run->cancel = true;
}

// Stays true after the work is over, until bp_liberate_wait has joined the thread; the state in
// the status turns idle earlier.
bool bp_liberate_is_started(bp_liberate* run) {
  check(run);
  return run->thread != nullptr;
}

// Blocks until the run is over, ends its operation and hands the result to the caller, who then
// owns it. Afterwards the run can be started again or destroyed.
error_stack* bp_liberate_wait(bp_liberate* run) {
  check(run);
  BV_ASSERT(run->thread != nullptr, "Liberate is not started.");
  bv_thread_join(run->thread);
  run->thread = nullptr;
  if (run->in_operation) bp_transaction_end_operation(run->transaction);
  run->in_operation = false;
  error_stack* es = nullptr;
  {
    bv::MutexLock hold(&run->mutex);
    run->status.state = BP_LIBERATE_IDLE;
    es = run->result;
    run->result = nullptr;
    // A pass that was cancelled or failed may have left read errors that nobody took.
    if (run->unreadable != nullptr) errstack_destroy(run->unreadable);
    run->unreadable = nullptr;
  }
  run->list.clear();
  // A real error is returned in preference to the cancellation.
  if (es == nullptr && run->cancel.load())
    es = errstack_create(BP_ERR_CANCELLED, "Liberate cancelled by user.");
  if (es == nullptr)
    BP_LOG(run->log, LOG_INFORMATION, "Liberate processed %lu clusters in %lu passes.",
           static_cast<unsigned long>(run->status.clusters_processed), static_cast<unsigned long>(run->status.pass));
  return es;
}

// Accepts null. A started run has to be waited for first, since its threads use the struct.
void bp_liberate_destroy(bp_liberate* run) {
  if (run == nullptr) return;
  check(run);
  BV_ASSERT(run->thread == nullptr, "Liberate is not idle.");
  bv_mutex_finalise(&run->mutex);
  run->magic1 = 0x6D6EA071;
  run->magic2 = 0xFA597577;
  delete run;
}

void bp_liberate_set_hook(bp_liberate* run, std::function<void(bp_liberate_point, uint32_t)> hook) {
  check(run);
  BV_ASSERT(run->thread == nullptr, "Liberate is not idle.");
  // Set only while no thread exists, which is why at_point can read it without the lock.
  run->hook = std::move(hook);
}

// Runs a whole liberation in the caller's thread's time. A failed start leaves no thread behind,
// so the run can be destroyed without a wait.
error_stack* bp_liberate_run(bp_transaction* transaction, bv_log* log, const std::vector<uint32_t>* clusters,
                             bool skip_compaction) {
  bp_liberate* run = bp_liberate_create();
  error_stack* es = bp_liberate_start(run, transaction, log, clusters, skip_compaction);
  if (es == nullptr) es = bp_liberate_wait(run);
  bp_liberate_destroy(run);
  return es;
}
