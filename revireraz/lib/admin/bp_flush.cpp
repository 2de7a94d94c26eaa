/*
 * Writes the parts of a pool that are held in memory out to storage, either chosen by a bit mask
 * or as a commit. The work is split into steps that run independently: a failed one does not stop
 * those after it, and the first error is the one returned. A commit writes the cluster cache and
 * trims the master journal before it saves states and statistics. The transaction entry point
 * validates the mask and wraps the same flush in a shared read operation.
 */
#include "revireraz/lib/admin/bp_flush.h"

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/admin/bp_access.h"
#include "revireraz/lib/admin/bp_revireraz_i.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/blob/bp_blob_tree.h"
#include "revireraz/lib/cluster/bp_cluster_cache.h"
#include "revireraz/lib/cluster/bp_cluster_view.h"
#include "revireraz/lib/index/bp_master_journal.h"

namespace {

struct Name {
  uint32_t bit;
  const char* name;
};
// The order of the table is the order of the names in bp_flush_type_text: 0x005 gives "Blob Tree,
// States".
constexpr Name kNames[] = {
    {0x001, "Blob Tree"},      {0x002, "Index"},        {0x004, "States"},
    {0x008, "Statistics"},     {0x010, "Cluster Table"}, {0x020, "Secondary Cluster Cache"},
    {0x040, "Cluster Header Index"}, {0x080, "Reference Count Journal"}, {0x100, "Cluster Cache"},
    {0x200, "Cluster Queue"},  {0x400, "Blob Tree All"},
};

// Tests the same range as bp_flush_check_type, but treats a bad value as a programming error
// instead of returning one. A type from outside should pass through that function first.
void CheckType(uint32_t type) {
  if (type > BP_FLUSH_LAST) BV_FAIL("Unknown flush type: %u.", type);
}

// One step: its report lines around it and its error kept when first.
class Steps {
 public:
  // empty only picks the verb in the report; whether a step empties or flushes is decided inside
  // the step itself.
  Steps(bv_log* log, bool empty, bool report) : log_(log), empty_(empty), report_(report) {}
  template <typename F>
  void run(const char* name, F step) {
    if (report_) BP_LOG(log_, LOG_INFORMATION, "%s \"%s\" ...", empty_ ? "Emptying" : "Flushing", name);
    error_stack* e = step();
    if (report_) BP_LOG(log_, LOG_INFORMATION, "%s", e == nullptr ? "Flushed." : "Flush failed.");
    keep(e);
  }
  // Takes ownership of the error. If States fails and then Statistics fails, the States error is
  // kept and the other is destroyed.
  void keep(error_stack* e) {
    if (e == nullptr) return;
    if (first_ == nullptr)
      first_ = e;
    else
      errstack_destroy(e);
  }
  // Passes the kept error to the caller, who then owns it. Call it once, after the last step, as
  // nothing here frees the error.
  error_stack* result() { return first_; }

 private:
  bv_log* log_;
  bool empty_;
  bool report_;
  error_stack* first_ = nullptr;
};

}  // namespace

error_stack* bp_flush_check_type(uint32_t type) {
  if (type <= BP_FLUSH_LAST) return nullptr;
  return errstack_create(BP_ERR_INVALID_ARGUMENT, "Unknown flush type: %u.", type);
}

// Expects exactly one bit: a combination such as 0x003 matches no entry and ends in BV_FAIL.
const char* bp_flush_type_name(uint32_t bit) {
  for (const Name& n : kNames)
    if (n.bit == bit) return n.name;
  BV_FAIL("Invalid flush type  %u.", bit);
  return "";
}

std::string bp_flush_type_text(uint32_t type) {
  CheckType(type);
  // The full mask is tested first so that it reads as one word instead of the whole list. A type
  // of 0 yields an empty text.
  if (type == BP_FLUSH_ALL) return "All";
  std::string text;
  for (const Name& n : kNames) {
    if ((type & n.bit) == 0) continue;
    if (!text.empty()) text += ", ";
    text += n.name;
  }
  return text;
}

// Parts the pool does not have are passed over without an error, while a request for an
// unsupported part fails. Steps already done are not undone when a later one fails.
error_stack* bp_flush(bp_revireraz* pool, uint32_t type, bool empty, bv_log* log, bool report) {
  bp_revireraz_check(pool);
  CheckType(type);
  Steps steps(log, empty, report);
  // All nodes (0x400) also writes each sub-tree's free list.
  if ((type & (BP_FLUSH_BLOB_TREE | BP_FLUSH_BLOB_TREE_ALL)) != 0 && pool->blob_tree != nullptr) {
    // The larger request wins when both bits are set: 0x401 runs one step, named "Blob Tree All".
    // When emptying, both bits lead to the same call and differ only in the reported name.
    const bool all = (type & BP_FLUSH_BLOB_TREE_ALL) != 0;
    steps.run(all ? "Blob Tree All" : "Blob Tree", [&] {
      return empty ? bp_blob_tree_empty_caches(pool->blob_tree, log) : bp_blob_tree_flush(pool->blob_tree, log, !all);
    });
  }
  // Index (0x002): flushed or emptied here once it is wired in.
  if ((type & BP_FLUSH_STATES) != 0 && pool->states != nullptr)
    steps.run("States", [&] { return bp_states_save(pool->states, pool->stats, log, pool->states_file.c_str(), false); });
  // empty makes no difference here: statistics are written either way, as are the states above.
  if ((type & BP_FLUSH_STATISTICS) != 0 && pool->stats != nullptr)
    steps.run("Statistics", [&] { return bp_statistics_write(pool->stats, log, pool->statistics_file.c_str()); });
  // Kept directly instead of through run, so the log gets no lines for it; the error still reaches
  // the caller unless an earlier step failed.
  if ((type & BP_FLUSH_REFERENCE_COUNT_JOURNAL) != 0)
    steps.keep(errstack_create(BP_ERR_NOT_SUPPORTED, "Reference count journal is unsupported."));
  if ((type & BP_FLUSH_CLUSTER_CACHE) != 0 && pool->cluster_cache != nullptr)
    steps.run("Cluster Cache", [&]() -> error_stack* {
      if (!empty) return bp_cluster_cache_flush(pool->cluster_cache, log);
      // Dropping every cached cluster of a cache that stays open is not
      // built; claiming success would keep them all.
      return errstack_create(BP_ERR_NOT_SUPPORTED, "The cluster cache cannot be emptied while it is open.");
    });
  if ((type & BP_FLUSH_SECONDARY_CLUSTER_CACHE) != 0)
    steps.run("Secondary Cluster Cache",
              [] { return errstack_create(BP_ERR_NOT_SUPPORTED, "Secondary cluster cache is unsupported."); });
  // Cluster table (0x010), cluster header index (0x040) and cluster queue
  // (0x200) are reached through the cluster cache's table, header log and
  // queue; a cache without them (as now) skips these steps silently.
  return steps.result();
}

// States are saved just as in bp_flush, but statistics go through the variant that writes changes.
// Nothing is reported to the log, so the returned error is the only sign of failure.
error_stack* bp_flush_changed_states_and_statistics(bp_revireraz* pool, bv_log* log) {
  bp_revireraz_check(pool);
  Steps steps(log, false, false);
  if (pool->states != nullptr)
    steps.run("States", [&] { return bp_states_save(pool->states, pool->stats, log, pool->states_file.c_str(), false); });
  if (pool->stats != nullptr)
    steps.run("Statistics",
              [&] { return bp_statistics_write_changed(pool->stats, log, pool->statistics_file.c_str()); });
  return steps.result();
}

void bp_revireraz_set_shared_commits(bp_revireraz* pool, bool shared) {
  bp_revireraz_check(pool);
  pool->shared_commits = shared;
}

bool bp_revireraz_has_shared_commits(const bp_revireraz* pool) {
  bp_revireraz_check(pool);
  return pool->shared_commits;
}

// The pool's flag alone selects the deferring flush, so it has to be set before the view is
// flushed to have an effect.
error_stack* bp_revireraz_flush_view(bp_revireraz* pool, bp_cluster_view* view, bv_log* log) {
  return bp_revireraz_has_shared_commits(pool) ? bp_cluster_view_flush_deferring(view, log)
                                               : bp_cluster_view_flush(view, log);
}

// Clusters come first and states and statistics last. The later steps run even if the clusters
// failed, and the cluster error is then the one returned.
error_stack* bp_revireraz_commit(bp_revireraz* pool, bv_log* log) {
  bp_revireraz_check(pool);
  Steps steps(log, false, false);
  if (pool->cluster_cache != nullptr) {
    bp_cluster_cache* cache = pool->cluster_cache;
    error_stack* written = bp_cluster_cache_flush(cache, log);
    // The queue is drained only after a successful flush, and the journal is trimmed only after
    // both succeed. If either fails, the journal keeps its entries for clusters that may not have
    // been written.
    if (written == nullptr) written = bp_cluster_cache_drain_queue(cache);
    // Only what this commit (or an eviction) wrote leaves the journal: a
    // cluster changed again since is modified, and one in use is locked.
    if (written == nullptr && pool->master_journal != nullptr)
      written = bp_master_journal_drop_written_clusters(
          pool->master_journal, log, [cache](uint32_t n) { return bp_cluster_cache_is_idle(cache, n); });
    steps.keep(written);
  }
  steps.keep(bp_flush(pool, BP_FLUSH_CLUSTER_TABLE, false, log, false));
  steps.keep(bp_flush_changed_states_and_statistics(pool, log));
  return steps.result();
}

// The type is checked before the operation begins because bp_flush would treat a bad one as a
// programming error. The operation is ended only if it began, whether or not the flush succeeded,
// and an error from any of these stages gets the same closing line.
error_stack* bp_flush_revireraz(bp_transaction* transaction, uint32_t type, bool empty, bv_log* log) {
  error_stack* e = bp_flush_check_type(type);
  if (e == nullptr) e = bp_transaction_begin_operation(transaction, log, BP_ACCESS_SHARED_READ, BP_OPERATION_ORDINARY, false);
  if (e == nullptr) {
    e = bp_flush(bp_transaction_get_revireraz(transaction), type, empty, log, true);
    bp_transaction_end_operation(transaction);
  }
  if (e != nullptr) errstack_add(e, "Error flushing the Revireraz.");
  return e;
}

error_stack* bp_revireraz_write_statistics(bp_revireraz* pool, bv_log* log) {
  bp_revireraz_check(pool);
  // A pool without statistics has nothing to write, which counts as success.
  if (pool->stats == nullptr) return nullptr;
  return bp_statistics_write_on_drift(pool->stats, log, pool->statistics_file.c_str());
}
