// The verify framework: action words, names, the run's fixed order and the
// single-cluster and single-BLOB checks.
#include "revireraz/lib/verify/bp_verify.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_observe.h"
#include "lib_brisvane_c/datetime.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/admin/bp_access.h"
#include "revireraz/lib/admin/bp_integrity.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/blob/bp_blob_iterators.h"
#include "revireraz/lib/blob/bp_blob_tree.h"
#include "revireraz/lib/blob/bp_blob_tree_iter.h"
#include "revireraz/lib/blob/bp_work_queue.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster_iterator.h"
#include "revireraz/lib/cluster/bp_cluster_table.h"
#include "revireraz/lib/cluster/bp_cluster_view.h"
#include "revireraz/lib/index/bp_master_journal.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/verify/bp_rcvol.h"
#include "revireraz/lib/verify/bp_verify_data.h"
#include "revireraz/lib/verify/bp_verify_index.h"
#include "revireraz/lib/verify/bp_verify_rcv.h"
#include "revireraz/lib/verify/bp_verify_stats.h"
#include "revireraz/lib/verify/bp_verify_work.h"

namespace {

// Numbers under which this code reads the pool's settings. 51 equal to 1 makes
// bp_verify_check_pool_type refuse the pool; 72 non-zero lets bp_verify_open_maintenance check a
// pool after an unclean shutdown; 156 is compared at open with the state that an earlier settings
// pass stored.
constexpr uint32_t kSettingPoolType = 51;
constexpr uint32_t kSettingVerifyUncleanShutdown = 72;
constexpr uint32_t kSettingStoreCompactClusters = 156;

// One bit of the actions word and the name that error texts and bp_verify_action_name give it.
struct Action {
  uint32_t bit;
  const char* name;
};
// The whole table is searched by bit, so its order matters just for the names listed in an error
// text. A bit without a row, such as 0x8000, has no name.
const Action kActions[] = {
    {0x1, "Clusters"},
    {0x2, "BLOB Index"},
    {0x4, "BLOB Data"},
    {0x8, "Index Blocklet References"},
    {0x10, "Index Cluster References"},
    {0x20, "Blocklet References"},
    {0x40, "Cluster Table"},
    {0x80, "Clusters (fast)"},
    {0x100, "Index (fast)"},
    {0x200, "Repopulate Index"},
    {0x400, "BLOB Data (fast)"},
    {0x800, "Statistics"},
    {0x1000, "Cluster"},
    {0x2000, "Cluster (fast)"},
    {0x4000, "Blocklet References Online"},
    {0x10000, "Blocklet References Online (resume)"},
};

// The steps of the progress lists, in their fixed order.
struct Step {
  // Doubles as the sort key of the run: bp_verify_progress compares it with the current step to
  // tell finished steps from waiting ones.
  uint32_t number;
  const char* name;
};
// Step 5 has no action bit of its own: it is the statistics correction that follows the cluster
// and BLOB Data passes, so listed() has to derive it from those two.
const Step kSteps[] = {
    {1, "Clusters"},
    {2, "BLOB Index"},
    {4, "BLOB Data"},
    {5, "Statistics"},
    {8, "Index Blocklet References"},
    {16, "Index Cluster References"},
    {32, "Blocklet References"},
    {0x4000, "Blocklet References Online"},
};

// Tells whether a run with these actions shows the step in its progress lists. The statistics
// correction needs both of its passes; a plain bit test with 5 (1 | 4) would already list it for
// one of them.
bool listed(uint32_t actions, uint32_t step) {
  if (step == BP_VERIFY_STEP_STATISTICS_FIX)
    return (actions & BP_VERIFY_CLUSTERS) != 0 && (actions & BP_VERIFY_BLOB_DATA) != 0;
  // A resumed run appears under the same step as a newly started one, so either bit lists it.
  if (step == BP_VERIFY_RCVOL) return (actions & (BP_VERIFY_RCVOL | BP_VERIFY_RCVOL_RESUME)) != 0;
  return (actions & step) != 0;
}

// Appends a name to a comma-separated list; the empty case keeps the first name free of a leading
// comma.
std::string join(const std::string& list, const char* name) { return list.empty() ? name : list + ", " + name; }

// The actions that run only as the whole word (or within the Full depth).
constexpr uint32_t kAloneActions =
    BP_VERIFY_INDEX_CLUSTER_REFERENCES | BP_VERIFY_BLOCKLET_REFERENCES | BP_VERIFY_REPOPULATE_INDEX;

// Writes each byte as two upper-case digits, high half first: the byte 0x3F becomes "3F". The tag
// must have at least width readable bytes.
std::string hex_tag(const uint8_t* tag, uint32_t width) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (uint32_t i = 0; i < width; ++i) {
    text += kDigits[tag[i] >> 4];
    text += kDigits[tag[i] & 15];
  }
  return text;
}

}  // namespace

// Zero is a valid word: it selects no pass, and the run then does little more than begin its
// operation and read the disk usage.
bool bp_verify_actions_valid(uint32_t actions) { return actions == 0 || (actions & BP_VERIFY_INVALID_MASK) == 0; }

// Compares whole words, so exactly one of the two single-cluster actions may be given; both
// together are refused.
bool bp_verify_cluster_actions_valid(uint32_t action) {
  return action == BP_VERIFY_CLUSTER || action == BP_VERIFY_CLUSTER_FAST;
}

// Rejects action words that the run's fixed order could not honour, before anything is begun.
// Returns null when the word may run; otherwise the caller owns the error. The cluster list itself
// is judged later, against the pool's states.
error_stack* bp_verify_check_actions(uint32_t actions, bool with_clusters) {
  if (!bp_verify_actions_valid(actions)) return errstack_create(BP_ERR_INVALID_ARGUMENT, "Unknown verify actions.");
  if ((actions & BP_VERIFY_RCVOL) && (actions & BP_VERIFY_RCVOL_RESUME))
    return errstack_create(BP_ERR_INVALID_ARGUMENT, "RCVOL resume and normal actions should not both be set.");
  if ((actions & BP_VERIFY_RCVOL_RESUME) && with_clusters)
    return errstack_create(BP_ERR_INVALID_ARGUMENT, "Cluster list not allowed when resuming RCVOL.");
  // 0x10, 0x20 and 0x200 run only as the whole word or within Full: in any
  // other company they would be skipped while the run reports success.
  const uint32_t alone = actions & kAloneActions;
  // For 0x21, alone is 0x20, which is neither the whole word nor Full, so the call fails and names
  // "Blocklet References". The word 0x20 by itself passes.
  if (alone != 0 && actions != alone && actions != BP_VERIFY_DEPTH_FULL) {
    std::string names;
    for (const Action& a : kActions)
      if (alone & a.bit) names = join(names, a.name);
    return errstack_create(BP_ERR_INVALID_ARGUMENT,
                           "Verify actions 0x%x would skip %s; give it alone or use the Full depth.", actions,
                           names.c_str());
  }
  // Clearing the lowest set bit leaves something when two or more bits are set: 0x30 & 0x2F is
  // 0x20, so 0x30 is refused, while 0x20 & 0x1F is 0. Steps 13 to 15 compare the whole word with
  // single actions, so a combination would match none of them.
  if (alone != 0 && actions == alone && (alone & (alone - 1)) != 0)
    return errstack_create(BP_ERR_INVALID_ARGUMENT,
                           "Verify actions 0x%x would run none of their steps; give one at a time.", actions);
  return nullptr;
}

// Looks for an exact match; a combination such as 0x3 or an unlisted bit gives null, which callers
// must handle.
const char* bp_verify_action_name(uint32_t bit) {
  for (const Action& a : kActions)
    if (a.bit == bit) return a.name;
  return nullptr;
}

// A depth is recognised by the whole word. One bit more or less gives null, and the run then
// treats the word as a set of single actions, which changes both the label shown and the branches
// taken in Run::steps.
const char* bp_verify_depth_name(uint32_t actions) {
  switch (actions) {
    case BP_VERIFY_DEPTH_DATA: return "Data";
    case BP_VERIFY_DEPTH_INDEX: return "Index";
    case BP_VERIFY_DEPTH_FULL: return "Full";
    default: return nullptr;
  }
}

// Accepts any number and falls back to "Unavailable", so it can be used on values that
// bp_verify_status_name would reject. The texts are constants and must not be freed.
const char* bp_verify_status_text(uint32_t status) {
  switch (status) {
    case BP_VERIFY_STATUS_OK: return "OK";
    case BP_VERIFY_STATUS_CORRUPT: return "Corrupt";
    case BP_VERIFY_STATUS_ERROR: return "Error";
    case BP_VERIFY_STATUS_REQUESTED: return "Requested";
    default: return "Unavailable";
  }
}

// Fills value even when it returns an error, so a reader always has a text. The buffer must hold
// at least 12 bytes, for "Unavailable" and its end mark.
error_stack* bp_verify_status_name(const uint32_t* status, char* value) {
  const uint32_t s = *status;
  if (s > BP_VERIFY_STATUS_ERROR) {
    std::strcpy(value, "Unavailable");
    return errstack_create(kErrUnspecified, "Unknown Verify Status.");
  }
  std::strcpy(value, bp_verify_status_text(s));
  return nullptr;
}

// Takes ownership of both errors and returns the one to keep, freeing the other. "Not found" and
// "corrupt" describe damage in the data and give way to any other error: corrupt followed by a
// state error keeps the state error. In all other pairs the first one stays.
error_stack* bp_verify_merge_errors(error_stack* first, error_stack* second) {
  if (first == nullptr) return second;
  if (second == nullptr) return first;
  auto low = [](const error_stack* e) {
    const int32_t c = errstack_code(e);
    return c == BP_ERR_NOT_FOUND || c == BP_ERR_CORRUPT;
  };
  if (low(first) && !low(second)) {
    errstack_destroy(first);
    return second;
  }
  errstack_destroy(second);
  return first;
}

// Returns null for every pool type except 1. The error gets its readable text as a second entry,
// on top of the internal reference.
error_stack* bp_verify_check_pool_type(bp_revireraz* pool) {
  if (bp_revireraz_get_setting(pool, kSettingPoolType) != 1) return nullptr;
  error_stack* es = errstack_create(BP_ERR_NOT_SUPPORTED, "Internal reference #E06C2124.");
  errstack_add(es, "%s is unsupported on an analysis Revireraz.", "Verify");
  return es;
}

// Call this just when a cluster list was given. Each of the three states blocks the run when it
// equals 1, because counts outside the list would stay unrepaired while the state speaks for the
// whole pool.
error_stack* bp_verify_check_cluster_list(bp_states* states) {
  if (bp_states_get(states, BP_STATES_COMPACT_DISABLED) == 1)
    return errstack_create(BP_ERR_INVALID_ARGUMENT,
                           "RCV or RCVOL cannot be limited to specific clusters because the compact disabled state "
                           "is active. It must be performed on all clusters.");
  if (bp_states_get(states, BP_STATES_REFERENCE_COUNTS_SUSPECT) == 1 ||
      bp_states_get(states, BP_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT) == 1)
    return errstack_create(BP_ERR_INVALID_ARGUMENT,
                           "RCV or RCVOL cannot be limited to specific clusters because blocklet reference counts "
                           "are in doubt. It must be performed on all clusters.");
  return nullptr;
}

// Sorts the steps of the run into completed, current and pending by comparing their numbers with
// the current one. With actions 0x7 at step 2, "Clusters" is completed, "BLOB Index" is current
// and "BLOB Data, Statistics" is pending, the last because bits 1 and 4 are both set.
bp_verify_progress_lists bp_verify_progress(uint32_t actions, uint32_t step) {
  bp_verify_progress_lists lists;
  // A resume counts as the online step itself.
  const uint32_t current = step == BP_VERIFY_RCVOL_RESUME ? BP_VERIFY_RCVOL : step;
  if (current == BP_VERIFY_STEP_INITIALISING) lists.current = "Initialising";
  for (const Step& s : kSteps) {
    if (!listed(actions, s.number)) continue;
    // While initialising, everything listed is pending whatever its number, so this test has to
    // come before the comparisons below.
    if (current == BP_VERIFY_STEP_INITIALISING || s.number > current)
      lists.pending = join(lists.pending, s.name);
    else if (s.number < current)
      lists.completed = join(lists.completed, s.name);
    else
      lists.current = join(lists.current, s.name);
  }
  return lists;
}

// Does nothing without an observe object, so the run can call it at each step without checking
// first.
void bp_verify_publish_progress(bv_observe_t* observe, uint32_t actions, uint32_t step) {
  if (observe == nullptr) return;
  const bp_verify_progress_lists l = bp_verify_progress(actions, step);
  bv_observe_add(observe, "Verification Completed", l.completed.c_str(), 0);
  bv_observe_add(observe, "Verification Pending", l.pending.c_str(), 0);
  bv_observe_add(observe, "Currently Verifying", l.current.c_str(), 0);
}

// ---- The run ---------------------------------------------------------------------

namespace {

// What a run shares with the readers of its observe object: the status they
// read while it runs.
struct RunStatus {
  // Atomic because a reader of the observe object may load it while the run's thread stores to it.
  // During a run it moves from OK to Corrupt and is not set back; a failed run reports its error
  // through bp_verify_run instead.
  std::atomic<uint32_t> value{BP_VERIFY_STATUS_OK};
};

// Works on a copy, so the range check and the text are taken from the same value even if the run
// changes the status meanwhile.
error_stack* observe_status(void* context, char* value) {
  const uint32_t s = static_cast<RunStatus*>(context)->value.load();
  return bp_verify_status_name(&s, value);
}

// Carries one verification through its steps and owns the two statistics objects they share. The
// transaction, log, pool, observe object and cluster view are borrowed and must outlive it. An
// instance serves one go(), since steps() allocates the statistics anew without freeing earlier
// ones.
class Run {
 public:
  Run(bp_transaction* t, bv_log* log, uint32_t actions)
      : t_(t), log_(log), actions_(actions), pool_(bp_transaction_get_revireraz(t)),
        observe_(bp_transaction_get_observe(t)), view_(bp_transaction_get_cluster_view(t)) {}

  // Both pointers are still null when go() fails before steps() is reached, hence the tests.
  ~Run() {
    if (n_) bp_statistics_destroy(n_);
    if (s_) bp_statistics_destroy(s_);
  }

  // Steps 2 to 17; the observe object is the caller's business.
  error_stack* go(bool skip_compact, const bv_array* clusters) {
    // Checked before begin(), so a pool without a cluster view is refused with no operation to
    // undo.
    if (view_ == nullptr)
      return errstack_create(BP_ERR_NOT_SUPPORTED, "Verify needs a pool with a cluster cache and journals.");
    if (error_stack* es = begin(BP_ACCESS_SHARED_READ, true)) return es;
    set_depth("Unavailable");
    publish(BP_VERIFY_STEP_INITIALISING);
    error_stack* es = steps(skip_compact, clusters);
    // A failed begin() inside steps() leaves the transaction in no operation, so there may be
    // nothing to flush or end here. Otherwise the flush is done even after an error, and a failure
    // of its own is chained to the first one.
    if (in_operation()) {
      es = errstack_chain(es, bp_cluster_view_flush(view_, log_));
      bp_transaction_end_operation(t_);
    }
    return es;
  }

  RunStatus status;
  bool checked_data = false;  // cluster and BLOB data checks both ran

 private:
  bool has(uint32_t bits) const { return (actions_ & bits) != 0; }
  bool in_operation() const { return bp_transaction_is_in_operation(t_); }
  void publish(uint32_t step) { bp_verify_publish_progress(observe_, actions_, step); }
  void set_depth(const char* name) {
    if (observe_) bv_observe_add(observe_, "Verify Depth", name, 0);
  }
  // Called once per pass, not once per run: the cluster pass and the BLOB Data pass of the same
  // run each add one.
  void count() { bp_statistics_add(bp_revireraz_get_statistics(pool_), log_, BP_STAT_OP_VERIFY_COUNT, 1); }
  // Access is changed by ending the current operation and beginning another, not by upgrading it.
  // What was read under the old access may no longer hold under the new one, and after a failure
  // the transaction is in no operation at all.
  error_stack* begin(uint32_t mode, bool no_wait) {
    if (in_operation()) bp_transaction_end_operation(t_);
    return bp_transaction_begin_operation(t_, log_, mode, BP_OPERATION_VERIFY, no_wait);
  }
  void depth(const char* name) {
    BP_LOG(log_, LOG_NOTICE, "Verifying depth %s...", name);
    set_depth(name);
  }

  // Runs the chosen passes in their fixed order and stops at the first error it returns; damage in
  // BLOBs can instead be recorded in status and let the run go on. It must be entered in an
  // operation, but may return without one.
  error_stack* steps(bool skip_compact, const bv_array* clusters) {
    // Step 4: the recount N starts from the pool's disk usage.
    n_ = bp_statistics_create();
    // Taken before any pass, since step 10 needs the figures from the start of the run beside the
    // live ones and the recount.
    s_ = bp_verify_statistics_snapshot(bp_revireraz_get_statistics(pool_));
    if (error_stack* es = bp_verify_disk_usage(pool_, log_, view_, n_)) return es;
    // Step 5.
    if (bp_verify_depth_name(actions_) != nullptr) {
      // A word that is a named depth takes this branch and skips the fast index check.
      depth("Data");
    } else if (has(BP_VERIFY_INDEX_FAST)) {
      publish(BP_VERIFY_INDEX_FAST);
      count();
      if (error_stack* es = bp_verify_index(pool_, log_, view_, observe_)) return es;
    }
    // Step 6: the cluster pass.
    bool clusters_ran = false;
    // One pass serves all three actions. They differ in the arguments below, so asking for several
    // of them does not walk the clusters again.
    if (has(BP_VERIFY_CLUSTERS | BP_VERIFY_CLUSTER_TABLE | BP_VERIFY_CLUSTERS_FAST)) {
      if (error_stack* es = bp_verify_check_pool_type(pool_)) return es;
      bp_cluster_iterator* it = nullptr;
      if (error_stack* es = bp_cluster_iterator_create_existing(view_, &it)) return es;
      // True when the table was asked for without either cluster check; a wider pass takes
      // precedence.
      const bool table_only = has(BP_VERIFY_CLUSTER_TABLE) && !has(BP_VERIFY_CLUSTERS | BP_VERIFY_CLUSTERS_FAST);
      publish(table_only ? BP_VERIFY_CLUSTER_TABLE : BP_VERIFY_CLUSTERS);
      count();
      // The pass also feeds the recount n_. Its error is held back until the iterator has been
      // destroyed.
      error_stack* es = bp_verify_cluster_tree_run(pool_, log_, view_, it, n_, false, table_only,
                                                   has(BP_VERIFY_CLUSTERS), observe_, nullptr);
      bp_cluster_iterator_destroy(it);
      if (es) return es;
      bp_verify_clusters_completed(pool_, log_);
      // A pass over the table alone leaves this false, so it cannot help to mark the pool as
      // checked.
      clusters_ran = !table_only;
    }
    // Step 7.
    if (has(BP_VERIFY_BLOB_INDEX)) {
      publish(BP_VERIFY_BLOB_INDEX);
      count();
      if (error_stack* es = bp_blob_tree_verify(bp_revireraz_get_blob_tree(pool_), false, log_)) return es;
    }
    // Step 8.
    bool blobs_ran = false;
    if (has(BP_VERIFY_BLOB_DATA | BP_VERIFY_BLOB_DATA_FAST)) {
      bp_blob_iterator* it = bp_blob_tree_iterator_create(bp_revireraz_get_blob_tree(pool_), nullptr, BP_BLOB_UNLOCKED);
      publish(BP_VERIFY_BLOB_DATA);
      count();
      uint32_t found = BP_VERIFY_STATUS_OK;
      // The last argument chooses the fast check and is true when just the fast action was given;
      // with both bits set, the full check runs.
      error_stack* es = bp_verify_blob_lists(pool_, log_, view_, it, n_, observe_, &found,
                                             has(BP_VERIFY_BLOB_DATA_FAST) && !has(BP_VERIFY_BLOB_DATA));
      bp_blob_tree_iterator_destroy(it);
      // Recorded before the error test, so readers of the observe object can see the damage even
      // when the pass also failed.
      if (found == BP_VERIFY_STATUS_CORRUPT) status.value.store(BP_VERIFY_STATUS_CORRUPT);
      if (es) return es;
      blobs_ran = has(BP_VERIFY_BLOB_DATA);
    }
    // Step 9: RCVOL runs as a job of the work queue.
    if (has(BP_VERIFY_RCVOL | BP_VERIFY_RCVOL_RESUME)) {
      // Ends the current operation while it starts the job and begins a new shared one before it
      // returns, so the steps below still find the transaction in an operation.
      if (error_stack* es = rcvol(clusters)) return es;
    }
    // Step 10.
    if (has(BP_VERIFY_CLUSTERS) && has(BP_VERIFY_BLOB_DATA)) {
      publish(BP_VERIFY_STEP_STATISTICS_FIX);
      // The correction compares the live statistics with the snapshot and the recount, so they
      // must not move meanwhile. It needs both passes because each contributes its part of the
      // recount.
      if (error_stack* es = begin(BP_ACCESS_EXCLUSIVE, false)) return es;
      bp_verify_statistics_fix(log_, s_, bp_revireraz_get_statistics(pool_), n_, nullptr);
      if (error_stack* es = begin(BP_ACCESS_SHARED_READ, false)) return es;
      // Flushed under the shared access that was just begun again, not under the exclusive one.
      if (error_stack* es = bp_cluster_view_flush(view_, log_)) return es;
    }
    // The cluster pass counts here whether full or fast, but the BLOB pass has to be the full one.
    // bp_verify_run marks the pool checked on the strength of this flag.
    checked_data = clusters_ran && blobs_ran;
    // Step 11.
    if (has(BP_VERIFY_STATISTICS)) {
      publish(BP_VERIFY_STATISTICS);
      if (error_stack* es = begin(BP_ACCESS_EXCLUSIVE, true)) return es;
      if (error_stack* es = bp_verify_statistics(t_, log_)) return es;
    }
    // Step 12.
    if (error_stack* es = begin(BP_ACCESS_SHARED_READ, true)) return es;
    // Just the Index and Full depths imply the index passes; other words need the bit itself.
    const bool index_depth = actions_ == BP_VERIFY_DEPTH_INDEX || actions_ == BP_VERIFY_DEPTH_FULL;
    if (index_depth) depth("Index");
    if (index_depth || has(BP_VERIFY_INDEX_BLOCKLET_REFERENCES)) {
      publish(BP_VERIFY_INDEX_BLOCKLET_REFERENCES);
      count();
      // The index is checked first, and an error ends the run, so the reference pass works from an
      // index that came through its own check.
      if (error_stack* es = bp_verify_index(pool_, log_, view_, observe_)) return es;
      if (error_stack* es = bp_verify_index_blocklet_references(pool_, log_, view_, observe_)) return es;
    }
    // Step 13: the actions that run only as the whole word (or Full).
    if (actions_ == BP_VERIFY_DEPTH_FULL || actions_ == BP_VERIFY_INDEX_CLUSTER_REFERENCES) {
      // Exclusive write access is kept through steps 14 and 15, which do not begin an operation of
      // their own.
      if (error_stack* es = begin(BP_ACCESS_EXCLUSIVE_WRITE, true)) return es;
      if (actions_ == BP_VERIFY_DEPTH_FULL) depth("Full");
      publish(BP_VERIFY_INDEX_CLUSTER_REFERENCES);
      if (error_stack* es = bp_verify_index_entry_links(pool_, log_, view_, observe_, nullptr)) return es;
    } else if (actions_ == BP_VERIFY_BLOCKLET_REFERENCES || actions_ == BP_VERIFY_REPOPULATE_INDEX) {
      if (error_stack* es = begin(BP_ACCESS_EXCLUSIVE_WRITE, true)) return es;
    } else {
      // Every other word ends here. This is why bp_verify_check_actions refuses mixtures: their
      // bits for the steps below would be ignored.
      return nullptr;
    }
    // Step 14.
    if (has(BP_VERIFY_REPOPULATE_INDEX)) {
      publish(BP_VERIFY_REPOPULATE_INDEX);
      count();
      if (error_stack* es = bp_verify_repopulate_index(pool_, log_, view_, observe_)) return es;
    }
    // Step 15.
    if (has(BP_VERIFY_BLOCKLET_REFERENCES)) {
      publish(BP_VERIFY_BLOCKLET_REFERENCES);
      // Tested under the exclusive access the recount runs in, so the states cannot differ between
      // this answer and its use.
      if (clusters != nullptr)
        if (error_stack* es = bp_verify_check_cluster_list(bp_revireraz_get_states(pool_))) return es;
      count();
      error_stack* es = bp_verify_rcv_run(t_, log_, skip_compact, observe_, clusters);
      // A BLOB it could not read whole: counts were only raised and stay
      // suspect; that is damage found, not a failed run.
      if (es && errstack_code(es) == BP_ERR_CORRUPT) {
        BP_LOG_ERRSTACK(log_, LOG_WARNING, es, "Blocklet reference verification found unreadable BLOBs.");
        // The error was logged above and is dropped here; the caller learns of the damage through
        // the Corrupt status and a null error.
        errstack_destroy(es);
        status.value.store(BP_VERIFY_STATUS_CORRUPT);
        es = nullptr;
      }
      if (es) return es;
    }
    return nullptr;
  }

  // Checks that the request fits the persistent phase, then hands over to the background run. Must
  // be called in an operation; on a refusal that operation is left as it was.
  error_stack* rcvol(const bv_array* clusters) {
    bp_states* states = bp_revireraz_get_states(pool_);
    const uint64_t phase = bp_states_get(states, BP_STATES_RCVOL_PHASE);
    const bool resume = has(BP_VERIFY_RCVOL_RESUME);
    if (!resume) {
      // A new run is allowed from Idle, Preparing or an unset phase. Preparing may simply start
      // over, while the two later phases hold progress that must be resumed.
      if (phase == BP_RCVOL_PHASE_REBUILDING || phase == BP_RCVOL_PHASE_VERIFYING)
        return errstack_create(BP_ERR_INVALID_ARGUMENT,
                               "RCVOL is rebuilding or verifying and must be resumed using the \"+R\" argument.");
      if (clusters != nullptr)
        if (error_stack* es = bp_verify_check_cluster_list(states)) return es;
    } else if (phase == BP_RCVOL_PHASE_IDLE || phase == BP_RCVOL_PHASE_PREPARING || phase == BP_STATES_UNSET) {
      return errstack_create(BP_ERR_INVALID_ARGUMENT,
                             "RCVOL cannot be resumed with the \"+R\" argument because it isn't rebuilding or "
                             "verifying.");
    }
    publish(BP_VERIFY_RCVOL);
    count();
    // The start requires a transaction that is in no operation, as it takes the access it needs by
    // itself.
    bp_transaction_end_operation(t_);
    error_stack* es = bp_verify_rcvol_start(t_, log_, bp_revireraz_get_statistics(pool_), clusters, resume);
    // Begun again whether or not the start succeeded, because the later steps and the flush in
    // go() count on an operation. If both calls fail, both errors are kept.
    if (error_stack* again = begin(BP_ACCESS_SHARED_READ, false)) es = errstack_chain(es, again);
    return es;
  }

  bp_transaction* t_;
  bv_log* log_;
  uint32_t actions_;
  bp_revireraz* pool_;
  bv_observe_t* observe_;
  bp_cluster_view* view_;
  bp_statistics_t* n_ = nullptr;
  bp_statistics_t* s_ = nullptr;
};

// Marks the pool checked after a run that checked its data.
error_stack* mark_checked(bp_revireraz* pool, bv_log* log) {
  error_stack* es = nullptr;
  if (bp_integrity_t* integrity = bp_revireraz_get_integrity(pool)) es = bp_integrity_complete(integrity, log);
  bp_states_set(bp_revireraz_get_states(pool), BP_STATES_UNCLEAN_SHUTDOWN, 0);
  if (bp_cluster_table* table = bp_revireraz_get_cluster_table(pool)) bp_cluster_table_verify_done(table);
  return es;
}

}  // namespace

error_stack* bp_verify_run(bp_transaction* transaction, bv_log* log, uint32_t actions, bool skip_compact,
                           const bv_array* clusters, uint32_t* status) {
  *status = BP_VERIFY_STATUS_OK;
  // Refused before the observe object is touched, so there is nothing to remove on this way out.
  if (error_stack* es = bp_verify_check_actions(actions, clusters != nullptr)) {
    errstack_add(es, "Error verifying the repository.");
    *status = BP_VERIFY_STATUS_ERROR;
    return es;
  }
  // The observe object is given the address of this run's status, so the run must live until the
  // deregister and detach calls below have been made.
  auto run = std::make_unique<Run>(transaction, log, actions);
  bv_observe_t* observe = bp_transaction_get_observe(transaction);
  error_stack* es = nullptr;
  if (observe != nullptr) {
    bv_observe_attach(observe, &run->status);
    bv_observe_add(observe, "Verify Depth", "Unavailable", 0);
    bp_verify_publish_progress(observe, actions, BP_VERIFY_STEP_INITIALISING);
    es = bv_observe(observe, observe_status, &run->status, "Verify Status", 0);
  }
  // If the status could not be registered, the verification is not run, but the clean-up below
  // still happens.
  if (es == nullptr) {
    es = run->go(skip_compact, clusters);
    if (es == nullptr && run->checked_data) es = mark_checked(bp_transaction_get_revireraz(transaction), log);
    if (es == nullptr) BP_LOG(log, LOG_NOTICE, "Verify complete.");
  }
  if (es != nullptr) BP_LOG_ERRSTACK(log, LOG_WARNING, es, "Verify failed.");
  if (observe != nullptr) {
    // Reached after success and failure alike. Errors from removing the entries are dropped so
    // that they cannot replace the result of the run.
    for (const char* d : {"Verify Depth", "Verification Completed", "Verification Pending", "Currently Verifying"})
      if (error_stack* e = bv_observe_remove(observe, d, 0)) errstack_destroy(e);
    // Must come before run is destroyed at the end of this function; a later read would otherwise
    // call observe_status with a dangling pointer.
    if (error_stack* e = bv_observe_deregister(observe, &run->status, "Verify Status", true, 0)) errstack_destroy(e);
    bv_observe_detach(observe, &run->status);
  }
  if (es != nullptr) {
    errstack_add(es, "Error verifying the repository.");
    *status = BP_VERIFY_STATUS_ERROR;
    return es;
  }
  *status = run->status.value.load();
  return nullptr;
}

// Verifies one cluster as a high-priority job on the pool's work queue. With wait it returns the
// job's own result; without it, it returns as soon as the job is queued, with status Requested and
// no word on the cluster's health.
error_stack* bp_verify_cluster(bp_transaction* transaction, bv_log* log, uint32_t action, uint32_t number,
                               bool wait, uint32_t* status) {
  *status = BP_VERIFY_STATUS_OK;
  error_stack* es = nullptr;
  bp_revireraz* pool = bp_transaction_get_revireraz(transaction);
  bp_cluster_view* view = bp_transaction_get_cluster_view(transaction);
  // The first test that fails decides the error. The pool type branch is empty because its
  // condition has already stored the error in es.
  if (!bp_verify_cluster_actions_valid(action)) {
    es = errstack_create(BP_ERR_INVALID_ARGUMENT, "Invalid or unsupported actions %u.", action);
  } else if ((es = bp_verify_check_pool_type(pool)) != nullptr) {
  } else if (view == nullptr || number == 0 || number > bp_cluster_view_get_highest_cluster_number(view)) {
    es = errstack_create(BP_ERR_INVALID_ARGUMENT, "Internal reference #771A44CA.");
    errstack_add(es, "The cluster is not in the revireraz.");
  } else if (bp_work_queue* queue = bp_revireraz_get_work_queue(pool); queue == nullptr) {
    es = errstack_create(BP_ERR_NOT_SUPPORTED, "The pool has no work queue.");
  } else {
    // Has to precede bp_work_queue_add_job, which refers to the work type by its number.
    bp_verify_register_work_types();
    // Lives on this stack and is handed to the waiting form of the entry, so this function must
    // not return before the job has finished with it.
    error_stack* slot = nullptr;
    bp_verify_cluster_t* entry =
        wait ? bp_verify_cluster_create_for_transaction(number, action, transaction, log, &slot)
             : bp_verify_cluster_create_for_revireraz(number, action, pool, nullptr);
    // The longest text is "Verify Cluster 4294967295", 25 characters, so it is not cut.
    char description[64];
    std::snprintf(description, sizeof description, "Verify Cluster %u", number);
    const uint64_t job =
        bp_work_queue_add_job(queue, BP_WORK_VERIFY_CLUSTER, description, BP_WORK_HIGH, entry, false, log);
    if (job == 0) {
      es = errstack_create(BP_ERR_STATE, "The work queue takes no more jobs (the pool is closing).");
    } else if (wait) {
      // The slot may be read only after this call returns, since the job fills it on another
      // thread.
      bp_work_queue_wait_job(queue, job);
      es = slot;
    } else {
      *status = BP_VERIFY_STATUS_REQUESTED;
    }
  }
  if (es != nullptr) {
    errstack_add(es, "Error verifying cluster %u.", number);
    *status = BP_VERIFY_STATUS_ERROR;
  }
  return es;
}

// Separates damage from failure: a corrupt BLOB returns null with good false, a sound one returns
// null with good true, and any other problem returns an error with good false. Callers have to
// look at both results.
error_stack* bp_verify_blob(bp_transaction* transaction, bv_log* log, const uint8_t* tag, uint32_t width,
                            bool* good) {
  *good = false;
  bp_revireraz* pool = bp_transaction_get_revireraz(transaction);
  // Built before the length is checked, because the error text for a wrong length uses it too; tag
  // must therefore be readable for the width passed in.
  const std::string hex = hex_tag(tag, width);
  error_stack* es = nullptr;
  if (width != bp_revireraz_get_tag_width(pool)) {
    es = errstack_create(BP_ERR_TAG_LENGTH, "The specified tag was an incorrect length. Expected %lu characters.",
                         static_cast<unsigned long>(bp_revireraz_get_tag_width(pool)));
  } else if ((es = bp_verify_check_pool_type(pool)) == nullptr &&
             (es = bp_transaction_begin_operation(transaction, log, BP_ACCESS_SHARED_READ, BP_OPERATION_ORDINARY,
                                                  true)) == nullptr) {
    bp_statistics_add(bp_revireraz_get_statistics(pool), log, BP_STAT_OP_VERIFY_BLOB_COUNT, 1);
    if (bp_revireraz_get_blob_logging(pool)) BP_LOG(log, LOG_INFORMATION, "Verifying BLOB %s.", hex.c_str());
    es = bp_verify_blob_tag(pool, log, bp_transaction_get_cluster_view(transaction), tag, nullptr, false, true);
    // Ended before the result is examined, so the operation is closed for a good, a corrupt and a
    // failed check alike.
    bp_transaction_end_operation(transaction);
  }
  if (es == nullptr) {
    *good = true;
  } else if (errstack_code(es) == BP_ERR_CORRUPT) {
    // Here corruption is an answer and not an error, so the error object is freed and good stays
    // false.
    errstack_destroy(es);
    es = nullptr;
  } else {
    errstack_add(es, "Error verifying BLOB %s.", hex.c_str());
  }
  return es;
}

// ---- Maintenance verifications ----------------------------------------------------

error_stack* bp_verify_recover(bp_transaction* transaction, bv_log* log, uint32_t* status) {
  *status = BP_VERIFY_STATUS_OK;
  bp_revireraz* pool = bp_transaction_get_revireraz(transaction);
  bp_cluster_view* view = bp_transaction_get_cluster_view(transaction);
  if (view == nullptr) return errstack_create(BP_ERR_NOT_SUPPORTED, "Recovery needs a pool with a cluster cache.");
  bp_master_journal* master = bp_revireraz_get_master_journal(pool);
  // Without a master journal nothing tells which clusters were in use, so that case is handled
  // like an incomplete one and everything is checked.
  const bool incomplete = master == nullptr || bp_master_journal_is_incomplete(master);
  BP_LOG(log, LOG_NOTICE, "Verifying the Revireraz after an unclean shutdown...");
  // The clusters the journals name (every one when they are incomplete).
  bp_cluster_iterator* clusters = nullptr;
  if (incomplete) {
    if (error_stack* es = bp_cluster_iterator_create_existing(view, &clusters)) return es;
  } else {
    clusters = bp_cluster_iterator_create_array(view, bp_master_journal_get_cluster_numbers(master));
  }
  // No recount is passed, because a pass limited to the journals' clusters could not give totals
  // for the pool.
  error_stack* es = bp_verify_cluster_tree_run(pool, log, view, clusters, nullptr, true, false, true,
                                               bp_transaction_get_observe(transaction), nullptr);
  bp_cluster_iterator_destroy(clusters);
  if (es) return es;
  // Dropped once the cluster pass has succeeded; after an error the list is still there.
  if (bp_integrity_t* integrity = bp_revireraz_get_integrity(pool)) bp_integrity_drop_cluster_list(integrity);
  bp_blob_tree* tree = bp_revireraz_get_blob_tree(pool);
  // The BLOBs the journals name (every one once, fast, when they are
  // incomplete).
  bp_blob_iterator* blobs = bp_blob_tree_iterator_create_from_journal(tree, master, nullptr, BP_BLOB_UNLOCKED);
  // When the journals are incomplete all BLOBs are visited but with the fast check; otherwise the
  // few that are named get the full one.
  es = bp_verify_blob_lists(pool, log, view, blobs, nullptr, bp_transaction_get_observe(transaction), status,
                            incomplete);
  bp_blob_tree_iterator_destroy(blobs);
  if (es) return es;
  es = bp_cluster_view_flush(view, log);
  // Clears the unclean-shutdown state, so it must follow a successful flush. After any earlier
  // error the state remains set and the next open can run the recovery again.
  if (!es) es = mark_checked(pool, log);
  if (!es) BP_LOG(log, LOG_NOTICE, "Verify after an unclean shutdown complete.");
  return es;
}

// Brings the cluster table in line after the compact setting changed. It expects to be called
// inside an operation, which open_checks begins with exclusive access.
error_stack* bp_verify_settings_changed(bp_transaction* transaction, bv_log* log) {
  bp_revireraz* pool = bp_transaction_get_revireraz(transaction);
  bp_cluster_view* view = bp_transaction_get_cluster_view(transaction);
  if (view == nullptr) return errstack_create(BP_ERR_NOT_SUPPORTED, "Verify needs a pool with a cluster cache.");
  BP_LOG(log, LOG_NOTICE, "Cluster reuse table verify required due to settings change.");
  bp_cluster_iterator* it = bp_cluster_iterator_create_table(view, 2);
  error_stack* es = bp_verify_cluster_tree_run(pool, log, view, it, nullptr, false, true, false,
                                               bp_transaction_get_observe(transaction), nullptr);
  bp_cluster_iterator_destroy(it);
  // Flushed even when the pass failed, with both errors kept.
  es = errstack_chain(es, bp_cluster_view_flush(view, log));
  // Stored last and on success only. If the pass fails, the stored state still differs from the
  // setting and the next open repeats the work.
  if (!es) bp_verify_store_compact_state(bp_revireraz_get_settings(pool), bp_revireraz_get_states(pool));
  return es;
}

namespace {
error_stack* open_checks(bp_revireraz* pool, bv_log* log, bool unclean, bool changed);
}  // namespace

// Decides at the pool's open which checks are due. A pool without states or a cluster cache needs
// none and returns null.
error_stack* bp_verify_open_maintenance(bp_revireraz* pool, bv_log* log) {
  bp_states* states = bp_revireraz_get_states(pool);
  if (states == nullptr || bp_revireraz_get_cluster_cache(pool) == nullptr) return nullptr;
  const bool unclean = bp_states_get(states, BP_STATES_UNCLEAN_SHUTDOWN) == 1 &&
                       bp_revireraz_get_setting(pool, kSettingVerifyUncleanShutdown) != 0;
  const uint64_t stored = bp_states_get(states, BP_STATES_STORE_COMPACT_CLUSTERS);
  const bool wanted = bp_revireraz_get_setting(pool, kSettingStoreCompactClusters) != 0;
  // An unset state gives nothing to compare with and counts as unchanged. With 1 stored and the
  // setting now 0, the test is true != false, so the table is checked again.
  const bool changed = stored != BP_STATES_UNSET && (stored == 1) != wanted;
  error_stack* es = nullptr;
  if (unclean || changed) es = open_checks(pool, log, unclean, changed);
  // Background verification (online reference counts resumed, scrubs)
  // starts after these checks, on a pool they found sound.
  return es;
}

namespace {

// Runs the due checks one after the other, each in an operation of its own on a single
// transaction. The settings pass is skipped when the recovery failed.
error_stack* open_checks(bp_revireraz* pool, bv_log* log, bool unclean, bool changed) {
  bp_transaction* t = nullptr;
  if (error_stack* es = bp_transaction_create(pool, log, &t)) return es;
  error_stack* es = nullptr;
  if (unclean) {
    // Exclusive: nothing else may touch the pool before it is checked.
    es = bp_transaction_begin_operation(t, log, BP_ACCESS_EXCLUSIVE, BP_OPERATION_VERIFY, false);
    if (!es) {
      uint32_t status = 0;
      es = bp_verify_recover(t, log, &status);
      bp_transaction_end_operation(t);
    }
  }
  if (!es && changed) {
    es = bp_transaction_begin_operation(t, log, BP_ACCESS_EXCLUSIVE, BP_OPERATION_VERIFY, false);
    if (!es) {
      es = bp_verify_settings_changed(t, log);
      bp_transaction_end_operation(t);
    }
  }
  // The transaction is destroyed on every path from here, and an error in doing so is added to
  // that of the checks.
  return errstack_chain(es, bp_transaction_destroy(t, log));
}

}  // namespace

// ---- Background work in Status ------------------------------------------------------

namespace {

// Turns a stored time into text, with "Never" for zero, an unset state, a value beyond 32 bits or
// an invalid date.
std::string time_text(uint64_t value) {
  if (value == 0 || value == BP_STATES_UNSET || value > UINT32_MAX) return "Never";
  // The range test above must stay in front of this cast, so that a larger value is not cut down
  // to a date that looks valid.
  const auto dt = static_cast<bv_datetime_t>(value);
  if (!bv_date_is_valid(dt)) return "Never";
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", bv_datetime_year(dt), bv_datetime_month(dt),
                bv_datetime_day(dt), bv_datetime_hour(dt), bv_datetime_minute(dt), bv_datetime_second(dt));
  return text;
}

}  // namespace

// Returns name and value pairs in display order, which is why it is a vector and not a map.
// Without a work queue the job count is "0"; without states the phase and the scrub times are left
// out.
std::vector<std::pair<std::string, std::string>> bp_verify_background_status(bp_revireraz* pool) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::vector<bp_work_job_info> jobs;
  if (bp_work_queue* queue = bp_revireraz_get_work_queue(pool)) jobs = bp_work_queue_list_jobs(queue);
  entries.emplace_back("Background Jobs", std::to_string(jobs.size()));
  for (const bp_work_job_info& j : jobs) {
    // The job number makes the keys distinct: job 7 gives "Job 7", "Job 7 Done" and "Job 7
    // Remaining".
    const std::string key = "Job " + std::to_string(j.job);
    entries.emplace_back(key, j.type_name + " " + j.description);
    entries.emplace_back(key + " Done", std::to_string(j.done));
    entries.emplace_back(key + " Remaining", std::to_string(j.remaining));
  }
  if (bp_states* states = bp_revireraz_get_states(pool)) {
    entries.emplace_back("RCVOL Phase", bp_rcvol_phase_name(bp_states_get(states, BP_STATES_RCVOL_PHASE)));
    const std::pair<const char*, uint32_t> times[] = {
        {"Scrub Clusters Fast Started", BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME},
        {"Scrub Clusters Fast Finished", BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME},
        {"Scrub BLOBs Fast Started", BP_STATES_VERIFY_SCRUB_BLOBS_FAST_STARTED_TIME},
        {"Scrub BLOBs Fast Finished", BP_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME}};
    for (const auto& [name, state] : times) entries.emplace_back(name, time_text(bp_states_get(states, state)));
  }
  return entries;
}
