/*
 * Rebuilds blocklet reference counts from the BLOBs that name them, as a state machine whose phase
 * is kept in the pool's states: Idle, Preparing, Rebuilding, Verifying. A start runs the
 * preparation in the caller's thread under exclusive access, zeroing counts and flagging BLOBs,
 * then queues a job; a resume goes straight to the job. The job's steps walk the flagged BLOBs in
 * batches and add their references back, clearing each flag once the counts are flushed, and its
 * finish moves on to the cluster-table pass. Steps, progress calls and the finish share one heap
 * context, which the finish frees.
 */
#include "revireraz/lib/verify/bp_rcvol.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/admin/bp_access.h"
#include "revireraz/lib/admin/bp_flush.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/verify/bp_verify_data.h"
#include "revireraz/lib/verify/bp_verify_refcount.h"
#include "revireraz/lib/blob/bp_blob.h"
#include "revireraz/lib/blob/bp_blob_tree.h"
#include "revireraz/lib/blob/bp_blob_tree_iter.h"
#include "revireraz/lib/blob/bp_blob_tree_store.h"
#include "revireraz/lib/blob/bp_work_queue.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_progress.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_blocklets.h"
#include "revireraz/lib/cluster/bp_cluster_header.h"
#include "revireraz/lib/cluster/bp_cluster_iterator.h"
#include "revireraz/lib/cluster/bp_cluster_view.h"
#include "revireraz/lib/pipeline/bp_blob_header.h"

namespace {

constexpr uint32_t kMagic1 = 0x69DA7205;
constexpr uint32_t kMagic2 = 0x2E8B22F7;
constexpr uint32_t kDead1 = 0x96258DFA;
constexpr uint32_t kDead2 = 0xD174DD08;
constexpr uint32_t kSettingReferenceCounting = 8;  // ReferenceCounting_
constexpr uint32_t kSettingBatchSize = 169;        // VerifyReferencesOnlineBatchSize
constexpr const char* kResumeHint =
    "It can be resumed using \"revireraz verify +Dblocklet_references_online +R\"";

}  // namespace

// The job's context.
struct bp_verify_references_online {
  // magic1 and magic2 frame the other fields, and Check compares both at the start of a step and
  // of the finish, so an overwrite from either end stops the process before the context is used.
  uint32_t magic1 = kMagic1;
  bp_revireraz* pool = nullptr;
  bp_transaction* transaction = nullptr;  // an operation is open on it for the job's lifetime
  bp_statistics_t* stats = nullptr;
  // Read from the pool's settings once, when the job is queued; changing the setting later does
  // not affect a job that already exists.
  bool counting = true;
  // The most BLOBs one step handles. Queue raises a setting below 1 to 1, because a step with a
  // batch of 0 would handle nothing and ask to be continued without end.
  uint64_t batch = 100;
  bool duplicate = false;  // merged into a queued job: its finish only frees
  // Guarded by mutex.
  bv_mutex mutex;
  uint64_t done = 0;
  uint64_t total = 0;
  bp_blob_iterator* blobs = nullptr;
  std::vector<bool> verify;  // bit n - 1: cluster n is being rebuilt
  // Owned by the context. Once it is set no further BLOB is taken up, later failures are chained
  // to it, and Release destroys it after handing it to the progress.
  error_stack* error = nullptr;
  // Above 0 it keeps the run in Rebuilding, since the counts then lack the references of those
  // BLOBs.
  uint64_t unreadable = 0;  // flagged BLOBs that could not be read whole
  bool ended = false;       // a step reached the natural end of the job
  bv_progress* progress = nullptr;
  uint32_t magic2 = kMagic2;
};

namespace {

using Context = bp_verify_references_online;

std::atomic<bp_rcvol_item_hook> g_hook{nullptr};

// The hook is loaded once into a local, so replacing it with null between the test and the call
// does no harm. Step calls this with the context's mutex held: a hook that waits there for another
// thread to read the job's progress would block for good.
void Item(uint64_t phase, uint64_t item) {
  if (bp_rcvol_item_hook hook = g_hook.load()) hook(phase, item);
}

// The queued job of each pool, for its figures.
std::mutex g_jobs_mutex;
// The pointers do not own the contexts. Release removes an entry under g_jobs_mutex before it
// frees the context, so whoever holds that mutex may follow the pointer.
std::map<bp_revireraz*, Context*> g_jobs;

void Check(const Context* c) {
  BV_ASSERT(c != nullptr, "RCVOL context is NULL.");
  BV_ASSERT(c->magic1 == kMagic1 && c->magic2 == kMagic2, "RCVOL context is damaged.");
}

std::string Hex(const uint8_t* bytes, size_t n) { return bp_verify_hex_text(bytes, n); }

uint64_t Phase(bp_revireraz* pool) { return bp_states_get(bp_revireraz_get_states(pool), BP_STATES_RCVOL_PHASE); }
void SetPhase(bp_revireraz* pool, uint64_t phase) {
  bp_states_set(bp_revireraz_get_states(pool), BP_STATES_RCVOL_PHASE, phase);
}
// A phase move and the work it follows, on disk before the run goes on.
// With shared commits a transaction's commit leaves the states to the
// pool's next commit: a crash in between would find the clusters already
// zeroed under phase Idle (their counts then taken as real and compacted
// away) or a finished preparation under Preparing.
error_stack* CommitPhase(bp_transaction* tr, bv_log* log, uint64_t phase) {
  bp_revireraz* pool = bp_transaction_get_revireraz(tr);
  SetPhase(pool, phase);
  if (error_stack* es = bp_transaction_commit(tr, log)) return es;
  return bp_flush_changed_states_and_statistics(pool, log);
}

// Cluster numbers of a list are 1 .. highest.
error_stack* CheckList(const bv_array* clusters, uint32_t highest) {
  for (uint64_t i = 0; i < array_get_length(clusters); ++i) {
    const uint32_t n = *static_cast<const uint32_t*>(bv_array_element(clusters, i));
    if (n > highest)
      return errstack_create(BP_ERR_INVALID_ARGUMENT,
                             "%u is not a valid cluster number. The highest cluster number in the revireraz is %u.",
                             n, highest);
    // Zero has to be refused because Prepare sets bit n - 1. With a highest number of 5, the list
    // may hold 1 to 5, which map to bits 0 to 4.
    if (n == 0)
      return errstack_create(BP_ERR_INVALID_ARGUMENT, "%u is not a valid cluster number. Cluster numbers start at %u.",
                             0u, 1u);
  }
  return nullptr;
}

// Marks and zeroes every blocklet of one cluster; *blocklets and *bytes sum
// what was zeroed.
error_stack* PrepareCluster(bp_cluster_view* view, bv_log* log, bp_statistics_t* stats, uint32_t number,
                            uint64_t* blocklets, uint64_t* bytes) {
  bp_cluster* c = nullptr;
  if (error_stack* es = bp_cluster_view_check_out(view, log, number, 0, &c)) return es;
  // A number without a cluster counts as success and adds nothing to the sums.
  if (c == nullptr) return nullptr;
  bp_cluster_blocklets* b = bp_cluster_get_blocklets(c);
  bp_cluster_blocklets_set_reference_count_override(b, BP_CLUSTER_OVERRIDE_CLEAR);
  const uint32_t count = bp_cluster_blocklets_get_count(b);
  for (uint32_t n = 0; n < count; ++n) {
    // The mark says that the count is waiting to be rebuilt, and the suspect flag goes because the
    // doubtful count is being discarded. Doing this a second time after an interrupted preparation
    // is harmless: the marks are set again and a zero count stays zero.
    bp_cluster_change_blocklet_flags(c, n, BLOCKLET_RCVOL, true);
    bp_cluster_change_blocklet_flags(c, n, BLOCKLET_SUSPECT, false);
    if (bp_cluster_get_reference_count(c, n) != 0) bp_cluster_set_blocklet_reference_count(c, stats, log, n, 0, nullptr);
    *bytes += bp_cluster_blocklets_get_serialised_length(b, n);
  }
  *blocklets += count;
  if (count != 0) bp_cluster_set_modified(c, BP_CLUSTER_HEADER_MODIFIED);
  return bp_cluster_view_check_in(view, c, false);
}

// After a full preparation no blocklet has a reference, so all of them are booked as deleted and
// the data figures start from zero: 1000 blocklets of 64 bytes give 1000 deleted blocklets and
// 64000 deleted bytes. A partial run must not come here, as its sums cover only some of the
// clusters.
void ResetStatistics(bp_statistics_t* stats, bv_log* log, uint64_t blocklets, uint64_t bytes) {
  for (uint32_t id : {BP_STAT_TENURE_BLOCKLETS, BP_STAT_TENURE_BYTES, BP_STAT_BUDGET_LIMITED_BLOCKLETS,
                      BP_STAT_BUDGET_LIMITED_BYTES, BP_STAT_COMPRESS_BLOCKLETS, BP_STAT_COMPRESS_INPUT_BYTES,
                      BP_STAT_COMPRESS_OUTPUT_BYTES, BP_STAT_DATA_BLOCKLETS, BP_STAT_DATA_BYTES,
                      BP_STAT_DUPLICATE_BLOCKLETS, BP_STAT_DUPLICATE_BYTES, BP_STAT_SERIALISED_PRE_DATA_BYTES,
                      BP_STAT_SERIALISED_POST_DATA_BYTES})
    bp_statistics_set(stats, log, id, 0);
  bp_statistics_set(stats, log, BP_STAT_DELETED_BLOCKLETS, static_cast<int64_t>(blocklets));
  bp_statistics_set(stats, log, BP_STAT_DELETED_BYTES, static_cast<int64_t>(bytes));
}

// The preparation under exclusive access (phase Preparing on entry).
error_stack* PrepareLocked(bp_transaction* tr, bv_log* log, bp_statistics_t* stats, std::vector<bool>* bitmap,
                           bool partial) {
  bp_revireraz* pool = bp_transaction_get_revireraz(tr);
  bp_cluster_view* view = bp_transaction_get_cluster_view(tr);
  bv_observe_t* observe = bp_transaction_get_observe(tr);
  bp_cluster_iterator* it = nullptr;
  if (error_stack* es = bp_verify_cluster_iterator_all(view, &it)) return es;
  uint64_t count = 0;
  error_stack* es = bp_cluster_iterator_count(it, &count);
  uint64_t blocklets = 0, bytes = 0, visited = 0;
  bv_progress* progress =
      bp_progress_create(log, "Reference count verify online - preparing clusters", count, observe);
  bp_progress_start(progress);
  while (es == nullptr) {
    uint32_t n = 0;
    if ((es = bp_cluster_iterator_next(it, &n)) || n == 0) break;
    // A cluster outside the list is still taken in if an earlier, unfinished run marked it.
    // Suppose that run zeroed cluster 7 and the new list names only 2: without this test nobody
    // would add the references to 7 again and its counts would stay at zero. The bitmap may have
    // to grow, because Prepare sized it before it had exclusive access.
    if (partial && (n > bitmap->size() || !(*bitmap)[n - 1])) {
      bool marked = false;
      if ((es = bp_cluster_view_test_flag(view, n, BP_CLUSTER_FLAG_RCVOL, false, &marked))) break;
      if (!marked) continue;
      BP_LOG(log, LOG_INFORMATION,
             "Cluster number %u will also be verified because it was prepared by a previous RCVOL operation.", n);
      if (n > bitmap->size()) bitmap->resize(n, false);
      (*bitmap)[n - 1] = true;
    }
    Item(BP_RCVOL_PHASE_PREPARING, visited);
    if ((es = PrepareCluster(view, log, bp_revireraz_get_statistics(pool), n, &blocklets, &bytes))) break;
    es = bp_progress_check_cancel(progress, ++visited);
  }
  bp_progress_finish(progress, es);
  bp_progress_destroy(progress);
  bp_cluster_iterator_destroy(it);
  if (es != nullptr) return es;
  bp_states* states = bp_revireraz_get_states(pool);
  // Reached only when the cluster loop ended without an error, so an aborted pass leaves the doubt
  // on record. Prepare turns down a cluster list while either state is 1, which leaves it to a
  // full pass to settle them.
  bp_states_set(states, BP_STATES_REFERENCE_COUNTS_SUSPECT, 0);
  bp_states_set(states, BP_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT, 0);
  // From here until the BLOB pass is committed, the phase on disk remains Preparing. An
  // interruption therefore makes the next start repeat both passes, not just the second.
  if ((es = bp_transaction_commit(tr, log))) return es;
  if ((es = bp_flush(pool, BP_FLUSH_CLUSTER_QUEUE, false, log, false))) return es;
  if (!partial && stats != nullptr) ResetStatistics(stats, log, blocklets, bytes);

  bp_blob_tree* tree = bp_revireraz_get_blob_tree(pool);
  progress = bp_progress_create(log, "Reference count verify online - preparing BLOBs", bp_blob_tree_count_blobs(tree),
                                observe);
  bp_progress_start(progress);
  bp_blob_iterator* blobs = bp_blob_tree_iterator_create(tree, nullptr, BP_BLOB_LOCK_WRITE);
  visited = 0;
  while (es == nullptr) {
    bp_blob* blob = nullptr;
    if ((es = bp_blob_tree_iterator_next(blobs, log, &blob)) || blob == nullptr) break;
    // Partial runs flag the BLOBs too, not just those using listed clusters, because which
    // clusters a BLOB names is not known until its references are read; RebuildBlob skips the
    // unlisted ones. A BLOB that still has its flag from an interrupted preparation needs no
    // header write.
    if (!bp_blob_test_flag(blob, BP_BLOB_FLAG_REFERENCES_REQUIRED)) {
      bp_blob_set_flag(blob, log, BP_BLOB_FLAG_REFERENCES_REQUIRED, true);
      es = bp_blob_update_header(blob, false, false, log);
    }
    bp_blob_destroy(blob);
    if (es == nullptr) es = bp_progress_check_cancel(progress, ++visited);
  }
  bp_blob_tree_iterator_destroy(blobs);
  if (es == nullptr) es = bp_blob_tree_flush(tree, log, false);
  bp_progress_finish(progress, es);
  bp_progress_destroy(progress);
  if (es == nullptr) es = bp_transaction_commit(tr, log);
  return es;
}

// Checks the request, runs the preparation and leaves the pool in Rebuilding. *partial tells Queue
// whether the bitmap is a real selection. If the exclusive operation is refused, the phase has not
// been touched; if a later step of the preparation fails, it stays at Preparing and a new start
// comes through here again.
error_stack* Prepare(bp_transaction* tr, bv_log* log, bp_statistics_t* stats, const bv_array* clusters,
                     std::vector<bool>* bitmap, bool* partial) {
  bp_revireraz* pool = bp_transaction_get_revireraz(tr);
  bp_states* states = bp_revireraz_get_states(pool);
  *partial = clusters != nullptr;
  if (*partial) {
    bp_cluster_view* view = bp_transaction_get_cluster_view(tr);
    const uint32_t highest = bp_cluster_view_get_highest_cluster_number(view);
    if (error_stack* es = CheckList(clusters, highest)) return es;
    // A caller's list while counts are in doubt is refused, not a stop of
    // the process: the list comes from a request.
    if (bp_states_get(states, BP_STATES_COMPACT_DISABLED) == 1)
      return errstack_create(BP_ERR_INVALID_ARGUMENT, "Full RCVOL is needed if compact is disabled.");
    if (bp_states_get(states, BP_STATES_REFERENCE_COUNTS_SUSPECT) == 1)
      return errstack_create(BP_ERR_INVALID_ARGUMENT, "Full RCVOL is needed if reference counts are suspect.");
    if (bp_states_get(states, BP_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT) == 1)
      return errstack_create(BP_ERR_INVALID_ARGUMENT, "Full RCVOL is needed if cluster reference counts are suspect.");
    // One bit for each number up to the highest: with a highest of 5 and the list {2, 5}, bits 1
    // and 4 are set. Duplicates in the list just set the same bit again.
    bitmap->assign(highest, false);
    for (uint64_t i = 0; i < array_get_length(clusters); ++i)
      (*bitmap)[*static_cast<const uint32_t*>(bv_array_element(clusters, i)) - 1] = true;
  }
  const uint64_t phase = Phase(pool);
  BV_ASSERT(phase == BP_RCVOL_PHASE_IDLE || phase == BP_RCVOL_PHASE_PREPARING,
            "RCVOL phase must be idle or preparing when preparing the pool.");
  error_stack* es = bp_transaction_begin_operation(tr, log, BP_ACCESS_EXCLUSIVE, BP_OPERATION_VERIFY, true);
  if (es == nullptr) {
    BP_LOG(log, LOG_DEBUG, "RCVOL is preparing the pool.");
    es = CommitPhase(tr, log, BP_RCVOL_PHASE_PREPARING);
    if (es == nullptr) es = PrepareLocked(tr, log, stats, bitmap, *partial);
    // Ended on success and on failure alike, and before Queue runs, since the job opens a shared
    // operation on a transaction of its own.
    bp_transaction_end_operation(tr);
  }
  if (es == nullptr) es = CommitPhase(tr, log, BP_RCVOL_PHASE_REBUILDING);
  if (es != nullptr) {
    if (errstack_code(es) == BP_ERR_BUSY)
      BP_LOG(log, LOG_NOTICE,
             "RCVOL could not start preparing the pool because an exclusive lock could not be obtained. Please try "
             "again later.");
    else
      BP_LOG(log, LOG_NOTICE,
             "RCVOL has not completed preparing the pool. It can be restarted using \"revireraz verify "
             "+Dblocklet_references_online\".");
  }
  return es;
}

// ---- The job ----

void Release(Context* c, bv_log* log) {
  {
    std::lock_guard<std::mutex> held(g_jobs_mutex);
    auto it = g_jobs.find(c->pool);
    // The entry may belong to another job of the same pool, as when this context was merged as a
    // duplicate; that job's entry has to stay.
    if (it != g_jobs.end() && it->second == c) g_jobs.erase(it);
  }
  if (c->progress != nullptr) {
    bp_progress_finish(c->progress, c->error);
    bp_progress_destroy(c->progress);
  }
  // Release also cleans up after a Queue that failed half way, so the transaction may be null or
  // have no open operation, and the iterator and the progress may not exist yet.
  if (c->transaction != nullptr) {
    if (bp_transaction_is_in_operation(c->transaction)) bp_transaction_end_operation(c->transaction);
    if (error_stack* es = bp_transaction_destroy(c->transaction, log)) {
      BP_LOG_ERRSTACK(log, LOG_ERROR, es, "Failed to destroy the RCVOL transaction.");
      errstack_destroy(es);
    }
  }
  if (c->blobs != nullptr) bp_blob_tree_iterator_destroy(c->blobs);
  if (c->error != nullptr) errstack_destroy(c->error);
  // The caller must have let go of the context's mutex by now; Finish therefore takes it only in
  // inner blocks that close before it calls Release.
  bv_mutex_finalise(&c->mutex);
  c->magic1 = kDead1;
  c->magic2 = kDead2;
  delete c;
}

// Adds one BLOB's references; *missing counts the blocklets it names that
// hold no data. The BLOB is Write-locked by the caller.
error_stack* RebuildBlob(Context* c, bp_cluster_view* view, bp_blob* blob, uint64_t* missing, bv_log* log) {
  std::vector<bp_verify_blob_reference> refs;
  // The whole list is read before any cluster is touched. A BLOB whose list cannot be read thus
  // leaves the counts as they were, and HandleBlob can keep its flag for a later attempt without
  // adding anything twice.
  if (error_stack* es = bp_verify_read_references(blob, log, &refs)) return es;
  const uint32_t r = bp_blob_get_blocklet_reference_count(blob);
  bp_statistics_t* stats = bp_revireraz_get_statistics(c->pool);
  // The cluster stays checked out while consecutive references name it: references to clusters 4,
  // 4, 4, 9 need two check-outs, not four. At most one is held at a time.
  bp_cluster* held = nullptr;
  error_stack* es = nullptr;
  for (const bp_verify_blob_reference& ref : refs) {
    {
      bv::MutexLock hold(&c->mutex);
      // A cluster above the end of the bitmap, for instance 12 when it has 10 bits, is not skipped
      // here; its RCVOL flag decides further down.
      if (ref.cluster <= c->verify.size() && !c->verify[ref.cluster - 1]) continue;
    }
    if (held != nullptr && bp_cluster_get_number(held) != ref.cluster) {
      if ((es = bp_cluster_view_check_in(view, held, false))) break;
      held = nullptr;
    }
    if (held == nullptr) {
      if ((es = bp_cluster_view_check_out(view, log, ref.cluster, 0, &held))) break;
      if (held == nullptr) {
        ++*missing;
        continue;
      }
    }
    if ((bp_cluster_header_get_cluster_flags(bp_cluster_get_header(held)) & BP_CLUSTER_FLAG_RCVOL) == 0) {
      // Nothing in it waits for references (rebuilt already, or never
      // prepared): later BLOBs skip it without a look.
      bv::MutexLock hold(&c->mutex);
      if (ref.cluster <= c->verify.size()) c->verify[ref.cluster - 1] = false;
      continue;
    }
    int64_t n = bp_cluster_find_blocklet_by_prefix(held, ref.hash_word);
    if (n < 0) {
      BP_LOG(log, LOG_WARNING, "Partial hash %" PRIX64 " not found in cluster %u.", ref.hash_word, ref.cluster);
      // The placeholder is built from what the BLOB's own reference says, so that the count has an
      // entry to go to. Only a refusal is counted as missing at this point; an entry that was
      // added goes on to the counting and to the corrupt test below. It is looked up again because
      // the call does not return its index.
      if (!bp_cluster_add_placeholder_blocklet(held, log, ref.size, ref.hash, ref.meta_data, 0)) {
        ++*missing;
        continue;
      }
      n = bp_cluster_find_blocklet_by_prefix(held, ref.hash_word);
      if (n < 0) {
        ++*missing;
        continue;
      }
    }
    const auto k = static_cast<uint32_t>(n);
    // With counting on, every entry in refs adds the BLOB's own count: two BLOBs with counts 3 and
    // 2 that each name a blocklet once bring it to 5. With counting off the figure only says "in
    // use", so it is set to 1 and further references leave it there.
    if (c->counting)
      bp_cluster_add_blocklet_references(held, stats, log, k, r);
    else if (bp_cluster_get_reference_count(held, k) != 1)
      bp_cluster_set_blocklet_reference_count(held, stats, log, k, 1, nullptr);
    bp_cluster_set_modified(held, BP_CLUSTER_HEADER_MODIFIED);
    // The blocklet is in the table and has its count, but is flagged corrupt, so the BLOB is still
    // reported as lacking it.
    if (bp_cluster_blocklets_has_flags(bp_cluster_get_blocklets(held), k, BLOCKLET_CORRUPT)) ++*missing;
  }
  // Runs after an early break as well, so that an error does not leave the cluster checked out;
  // chaining keeps both errors.
  if (held != nullptr) es = errstack_chain(es, bp_cluster_view_check_in(view, held, false));
  return es;
}

// Handles one flagged BLOB (unlocked as the iterator gave it).
error_stack* HandleBlob(Context* c, bp_transaction* tr, bp_blob* blob, bv_log* log) {
  if (error_stack* es = bp_blob_lock(blob, log, BP_BLOB_LOCK_WRITE)) {
    if (errstack_code(es) != BP_ERR_NOT_FOUND) return es;
    errstack_destroy(es);  // deleted meanwhile
    return nullptr;
  }
  // The iterator chose the BLOB without a lock, so its flag and its existence are tested again now
  // that the Write lock is held. Adding the references of a BLOB already dealt with would count
  // them twice.
  if (!bp_blob_test_flag(blob, BP_BLOB_FLAG_REFERENCES_REQUIRED) || bp_blob_is_deleted(blob)) return nullptr;
  bp_cluster_view* view = bp_transaction_get_cluster_view(tr);
  uint64_t missing = 0;
  error_stack* es = RebuildBlob(c, view, blob, &missing, log);
  if (es != nullptr && errstack_code(es) == BP_ERR_CORRUPT) {
    // Its references are not known: it keeps its flag, and the rebuild
    // cannot end while it does.
    std::vector<uint8_t> tag(bp_blob_get_tag_length(blob));
    bp_blob_get_tag(blob, tag.data());
    BP_LOG_ERRSTACK(log, LOG_WARNING, es, "BLOB %s could not be read whole; it keeps \"References required\".",
                    Hex(tag.data(), tag.size()).c_str());
    errstack_destroy(es);
    bv::MutexLock hold(&c->mutex);
    ++c->unreadable;
    return nullptr;
  }
  // The counts are on disk before the flag goes: a crash in between adds
  // this BLOB's references again at the resume (a count too high, never one
  // too low).
  if (es == nullptr) es = bp_transaction_commit(tr, log);
  if (es == nullptr) es = bp_flush(c->pool, BP_FLUSH_CLUSTER_QUEUE, false, log, false);
  if (es != nullptr) return es;
  // Missing blocklets do not hold up the run, unlike a BLOB that could not be read: its references
  // are known and have been added, so it loses its flag and is only marked as possibly corrupt.
  // One flush writes both flag changes.
  if (missing != 0) {
    std::vector<uint8_t> tag(bp_blob_get_tag_length(blob));
    bp_blob_get_tag(blob, tag.data());
    BP_LOG(log, LOG_WARNING, "BLOB %s has %" PRIu64 " missing blocklets.", Hex(tag.data(), tag.size()).c_str(),
           missing);
    bp_blob_set_flag(blob, log, BP_BLOB_FLAG_POSSIBLY_CORRUPT, true);
  }
  bp_blob_set_flag(blob, log, BP_BLOB_FLAG_REFERENCES_REQUIRED, false);
  return bp_blob_flush(blob, log);
}

// Handles one batch on a transaction of its own. Completed is returned for failures too: the error
// is parked in the context, and Finish tells the outcomes apart by `ended` and `error`.
bp_work_status Step(void* context, bv_log* log) {
  auto* c = static_cast<Context*>(context);
  Check(c);
  // A job resumed in Verifying has no BLOBs left to rebuild. Setting `ended` lets Finish go
  // straight to the cluster-table pass.
  if (Phase(c->pool) != BP_RCVOL_PHASE_REBUILDING) {
    bv::MutexLock hold(&c->mutex);
    c->ended = true;
    return BP_WORK_COMPLETED;
  }
  bp_transaction* tr = nullptr;
  error_stack* es = bp_transaction_create(c->pool, log, &tr);
  // Ordinary kind, as stores: the pool admits one verification at a time,
  // and the job must not keep the verify command (or a scrub) out.
  if (es == nullptr) es = bp_transaction_begin_operation(tr, log, BP_ACCESS_SHARED_WRITE, BP_OPERATION_ORDINARY, false);
  bool exhausted = false;
  uint64_t handled = 0;
  while (es == nullptr && handled < c->batch) {
    bp_blob* blob = nullptr;
    {
      bv::MutexLock hold(&c->mutex);
      if (c->error != nullptr) break;
      es = bp_blob_tree_iterator_next(c->blobs, log, &blob);
    }
    if (es != nullptr) break;
    if (blob == nullptr) {
      exhausted = true;
      break;
    }
    {
      bv::MutexLock hold(&c->mutex);
      // The number runs on across steps: with 200 BLOBs done before this step and 5 handled in it,
      // the hook gets 205.
      Item(BP_RCVOL_PHASE_REBUILDING, c->done + handled);
    }
    es = HandleBlob(c, tr, blob, log);
    bp_blob_destroy(blob);
    ++handled;
  }
  if (tr != nullptr) {
    if (bp_transaction_is_in_operation(tr)) bp_transaction_end_operation(tr);
    es = errstack_chain(es, bp_transaction_destroy(tr, log));
  }
  bv::MutexLock hold(&c->mutex);
  c->done += handled;
  // Cancellation is looked at once a step, after the batch. It takes the error path, so `ended`
  // stays false and the phase remains Rebuilding, ready for a resume.
  if (es == nullptr && c->progress != nullptr) es = bp_progress_check_cancel(c->progress, c->done);
  if (es != nullptr) {
    c->error = errstack_chain(c->error, es);
    return BP_WORK_COMPLETED;
  }
  // Only an iterator that has run dry sets this. With 200 flagged BLOBs and a batch of 100, the
  // second step still asks to continue, and a third one handles nothing and ends the job.
  if (exhausted) {
    c->ended = true;
    return BP_WORK_COMPLETED;
  }
  return BP_WORK_CONTINUE;
}

// The remainder is held at 0 when more BLOBs were handled than the total counted at the start; 10
// minus 12 would otherwise wrap to a huge unsigned number.
void Progress(void* context, uint64_t* done, uint64_t* remaining) {
  BV_ASSERT(done != nullptr, "p_work_units_done is NULL.");
  BV_ASSERT(remaining != nullptr, "p_work_units_remaining is NULL.");
  auto* c = static_cast<Context*>(context);
  bv::MutexLock hold(&c->mutex);
  *done = c->done;
  *remaining = c->total > c->done ? c->total - c->done : 0;
}

// Any two RCVOL jobs are the same job.
int Compare(void*, void*) { return 0; }

// Only marks the newcomer. Finish sees the mark and frees that context without logging a result or
// moving the phase, which is left to the job already queued.
int32_t Merge(void*, void* fresh) {
  static_cast<Context*>(fresh)->duplicate = true;
  return 0;
}

// The cluster-table pass over every cluster, which ends the run (Verifying
// -> Idle); its check-outs also drop the RCVOL marks, the phase being over.
error_stack* VerifyClusterTable(Context* c, bv_log* log) {
  Item(BP_RCVOL_PHASE_VERIFYING, 0);
  bp_cluster_view* view = bp_transaction_get_cluster_view(c->transaction);
  bp_cluster_iterator* it = nullptr;
  if (error_stack* es = bp_verify_cluster_iterator_all(view, &it)) return es;
  error_stack* es = bp_verify_cluster_tree_run(c->pool, log, view, it, nullptr, false, true, false, nullptr, nullptr);
  bp_cluster_iterator_destroy(it);
  if (es == nullptr) es = bp_cluster_view_flush(view, log);
  if (es == nullptr) es = bp_transaction_commit(c->transaction, log);
  return es;
}

void Finish(void* context, bv_log* log, int32_t) {
  auto* c = static_cast<Context*>(context);
  Check(c);
  if (c->duplicate) {
    Release(c, log);
    return;
  }
  bool ended = false;
  uint64_t unreadable = 0;
  {
    bv::MutexLock hold(&c->mutex);
    ended = c->ended && c->error == nullptr;
    unreadable = c->unreadable;
  }
  // Needs a natural end, no error and no unreadable BLOB. Until then some blocklets in use may
  // have a count of zero, and compacting would take them for garbage, so compaction is allowed
  // again only here. The state is set before CommitPhase, whose flush writes it together with the
  // new phase.
  if (ended && unreadable == 0 && Phase(c->pool) == BP_RCVOL_PHASE_REBUILDING) {
    bp_states_set(bp_revireraz_get_states(c->pool), BP_STATES_COMPACT_DISABLED, 0);
    if (bp_statistics_t* stats = bp_revireraz_get_statistics(c->pool))
      bp_statistics_set(stats, log, BP_STAT_RESURRECTED_BLOCKLETS, 0);
    error_stack* es = CommitPhase(c->transaction, log, BP_RCVOL_PHASE_VERIFYING);
    if (es == nullptr) BP_LOG(log, LOG_DEBUG, "RCVOL is verifying the cluster table.");
    bv::MutexLock hold(&c->mutex);
    c->error = errstack_chain(c->error, es);
  }
  // Not an else branch: the block above has just moved the phase to Verifying, and the pass
  // follows in the same call. A job resumed in Verifying skips that block and enters here.
  if (ended && unreadable == 0 && Phase(c->pool) == BP_RCVOL_PHASE_VERIFYING) {
    if (error_stack* es = VerifyClusterTable(c, log)) {
      BP_LOG_ERRSTACK(log, LOG_ERROR, es, "Unable to verify cluster table for RCVOL");
      bv::MutexLock hold(&c->mutex);
      c->error = errstack_chain(c->error, es);
    }
  }
  if (unreadable != 0)
    BP_LOG(log, LOG_NOTICE, "RCVOL could not read %" PRIu64 " BLOBs whole; they keep \"References required\".",
           unreadable);
  // Read afresh, since the passes above may have moved it. The hints thus depend on where the run
  // stands, and cover cancellation, errors and unreadable BLOBs alike.
  const uint64_t phase = Phase(c->pool);
  if (phase == BP_RCVOL_PHASE_REBUILDING)
    BP_LOG(log, LOG_NOTICE, "RCVOL has not completed rebuilding reference counts. %s.", kResumeHint);
  else if (phase == BP_RCVOL_PHASE_VERIFYING)
    BP_LOG(log, LOG_NOTICE, "RCVOL has not completed verifying the cluster table. %s or by performing a cluster table verify.",
           kResumeHint);
  Release(c, log);
}

// The static's initialiser runs once, even when several threads queue jobs at the same time, so
// the callbacks are in place before the first job is added.
void Register() {
  static const bool done = [] {
    bp_work_callbacks callbacks;
    callbacks.execute = Step;
    callbacks.progress = Progress;
    callbacks.compare = Compare;
    callbacks.merge = Merge;
    callbacks.finish = Finish;
    bp_work_queue_set_builtin_callbacks(BP_WORK_VERIFY_BLOCKLET_REFERENCES_ONLINE, &callbacks);
    return true;
  }();
  (void)done;
}

// Builds the context and hands it to the work queue. Until the add succeeds the context belongs to
// this function, and failures after its creation free it through Release; afterwards it belongs to
// the job and Finish frees it. In a phase other than Rebuilding or Verifying there is nothing to
// queue, and that is a success without a job.
error_stack* Queue(bp_revireraz* pool, bv_log* log, bp_statistics_t* stats, std::vector<bool> bitmap, bool partial,
                   bool log_rebuilding, uint64_t* job) {
  const uint64_t phase = Phase(pool);
  if (phase == BP_RCVOL_PHASE_REBUILDING && log_rebuilding)
    BP_LOG(log, LOG_DEBUG, "RCVOL is rebuilding reference counts.");
  if (phase != BP_RCVOL_PHASE_REBUILDING && phase != BP_RCVOL_PHASE_VERIFYING) return nullptr;
  bp_work_queue* queue = bp_revireraz_get_work_queue(pool);
  bp_blob_tree* tree = bp_revireraz_get_blob_tree(pool);
  if (queue == nullptr || tree == nullptr)
    return errstack_create(BP_ERR_NOT_SUPPORTED, "RCVOL needs the pool's work queue and BLOB tree.");
  Register();
  auto* c = new Context;
  bv_mutex_initialise(&c->mutex, "RCVOL", kBvMutexRankNone);
  c->pool = pool;
  c->stats = stats;
  c->counting = bp_revireraz_get_setting(pool, kSettingReferenceCounting) == 1;
  c->batch = static_cast<uint64_t>(std::max<int64_t>(1, bp_revireraz_get_setting(pool, kSettingBatchSize)));
  error_stack* es = bp_transaction_create(pool, log, &c->transaction);
  if (es == nullptr)
    es = bp_transaction_begin_operation(c->transaction, log, BP_ACCESS_SHARED_WRITE, BP_OPERATION_ORDINARY, false);
  if (es != nullptr) {
    Release(c, log);
    return es;
  }
  // Applies to full runs and to resumed ones, whose original cluster list is no longer known.
  // Having every bit set is correct for those too: RebuildBlob looks at the cluster's RCVOL flag
  // and clears the bit of a cluster that was never prepared.
  if (!partial) {
    const uint32_t highest = bp_cluster_view_get_highest_cluster_number(bp_transaction_get_cluster_view(c->transaction));
    bitmap.assign(highest, true);
  }
  c->verify = std::move(bitmap);
  // Yields only BLOBs that still have the flag, which is what lets a resumed job carry on where
  // the last one stopped. They come unlocked, and HandleBlob locks them one at a time.
  c->blobs = bp_blob_tree_iterator_create_flagged(tree, nullptr, BP_BLOB_UNLOCKED, BP_BLOB_FLAG_REFERENCES_REQUIRED,
                                                  true);
  // Counts the tree's BLOBs, not just the flagged ones, while `done` starts at 0 for each job. A
  // job resumed with 300 of 1000 BLOBs still flagged therefore ends at about 300 of 1000.
  c->total = bp_blob_tree_count_blobs(tree);
  // The job outlives the request whose log started it: the job logs to the
  // work queue's log, handed to each step and to the finish.
  c->progress = bp_progress_create(nullptr, "Reference count verify online - rebuilding references", c->total,
                                   nullptr);
  bp_progress_start(c->progress);
  {
    // Registered before the add: a job whose steps end at once may be gone
    // when the add returns.
    std::lock_guard<std::mutex> held(g_jobs_mutex);
    // An earlier job of the pool keeps its place, so the figures go on describing the job that
    // does the work.
    if (g_jobs.find(pool) == g_jobs.end()) g_jobs[pool] = c;
  }
  const uint64_t number = bp_work_queue_add_job(queue, BP_WORK_VERIFY_BLOCKLET_REFERENCES_ONLINE, nullptr,
                                                BP_WORK_NORMAL, c, false, log);
  // Zero means that the job was not taken and the context is still ours. After any other number
  // the job may already have finished and freed it, so the lines below use only the number.
  if (number == 0) {
    Release(c, log);
    return errstack_create(BP_ERR_TEMPORARILY_UNAVAILABLE, "The pool's work queue takes no more jobs.");
  }
  if (job != nullptr) *job = number;
  BP_LOG(log, LOG_NOTICE, "Verifying blocklet reference counts online - job number %" PRIu64 ".", number);
  return nullptr;
}

}  // namespace

const char* bp_rcvol_phase_name(uint64_t phase) {
  switch (phase) {
    case BP_RCVOL_PHASE_IDLE: return "Idle";
    case BP_RCVOL_PHASE_PREPARING: return "Preparing pool";
    case BP_RCVOL_PHASE_REBUILDING: return "Rebuilding references";
    case BP_RCVOL_PHASE_VERIFYING: return "Verifying cluster table";
    default: return "Unknown";
  }
}

// Verifying does not count as running: the phase is entered only after the flagged BLOBs have been
// worked through, so the counts are no longer being rebuilt.
bool bp_rcvol_phase_is_running(uint64_t phase) {
  return phase == BP_RCVOL_PHASE_PREPARING || phase == BP_RCVOL_PHASE_REBUILDING;
}

bool bp_verify_references_online_is_running(bp_states* states) {
  return bp_rcvol_phase_is_running(bp_states_get(states, BP_STATES_RCVOL_PHASE));
}

error_stack* bp_verify_references_online_start(bp_transaction* transaction, bv_log* log, bp_statistics_t* stats,
                                               const bv_array* clusters, bool log_rebuilding, uint64_t* job) {
  // Cleared first, so that an error, or a return without a queued job, leaves 0 and not an old
  // number.
  if (job != nullptr) *job = 0;
  bp_revireraz* pool = bp_transaction_get_revireraz(transaction);
  const uint64_t phase = Phase(pool);
  std::vector<bool> bitmap;
  bool partial = false;
  // The preparation is already behind these phases, so a list could no longer choose which
  // clusters are zeroed; it is refused instead of being ignored.
  if (phase == BP_RCVOL_PHASE_REBUILDING || phase == BP_RCVOL_PHASE_VERIFYING) {
    if (clusters != nullptr)
      return errstack_create(BP_ERR_INVALID_ARGUMENT, "Cluster list not allowed when resuming RCVOL.");
  } else if (phase == BP_RCVOL_PHASE_IDLE || phase == BP_RCVOL_PHASE_PREPARING) {
    if (phase == BP_RCVOL_PHASE_IDLE) BP_LOG(log, LOG_DEBUG, "RCVOL has been triggered.");
    if (error_stack* es = Prepare(transaction, log, stats, clusters, &bitmap, &partial)) return es;
  } else {
    return nullptr;
  }
  return Queue(pool, log, stats, std::move(bitmap), partial, log_rebuilding, job);
}

error_stack* bp_verify_references_online_resume(bp_revireraz* pool, bv_log* log, uint64_t* job) {
  if (job != nullptr) *job = 0;
  const uint64_t phase = Phase(pool);
  if (phase == BP_RCVOL_PHASE_PREPARING) {
    BP_LOG(log, LOG_NOTICE,
           "RCVOL was interrupted while preparing the pool; it waits to be started again (it needs exclusive access).");
    return nullptr;
  }
  if (phase != BP_RCVOL_PHASE_REBUILDING && phase != BP_RCVOL_PHASE_VERIFYING) return nullptr;
  BP_LOG(log, LOG_NOTICE, "RCVOL resumes in phase \"%s\".", bp_rcvol_phase_name(phase));
  return Queue(pool, log, bp_revireraz_get_statistics(pool), {}, false, true, job);
}

// Passing nullptr turns the calls off again.
void bp_rcvol_set_item_hook(bp_rcvol_item_hook hook) { g_hook = hook; }

// Holds g_jobs_mutex to the end, which keeps Release from freeing the context while it is read.
// The order is g_jobs_mutex first and the context's mutex second; taking them the other way round
// elsewhere could deadlock. Without a registered job it returns false and leaves *out as it was.
bool bp_verify_references_online_get_progress(bp_revireraz* pool, bp_rcvol_progress* out) {
  std::lock_guard<std::mutex> held(g_jobs_mutex);
  auto it = g_jobs.find(pool);
  if (it == g_jobs.end()) return false;
  bv::MutexLock hold(&it->second->mutex);
  out->done = it->second->done;
  out->total = it->second->total;
  return true;
}
