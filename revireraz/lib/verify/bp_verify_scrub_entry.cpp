// The scrub's work entries: the verification's fast entries, queued on the
// pool's work queue at Low priority.
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/blob/bp_work_queue.h"
#include "revireraz/lib/cluster/bp_cluster_table.h"
#include "revireraz/lib/verify/bp_verify_scrub.h"
#include "revireraz/lib/verify/bp_verify_work.h"

// A null result has two meanings, told apart by *job: nonzero is a queued job, 0 means the run was
// skipped. An error also leaves *job at 0.
error_stack* bp_verify_scrub_start_entry(bp_revireraz* pool, uint32_t type, bool resume, error_stack** slot,
                                         uint64_t* job, bv_log* log) {
  *job = 0;
  const char* name = bp_verify_scrub_type_name(type);
  bp_work_queue* queue = bp_revireraz_get_work_queue(pool);
  // Tested before anything else, so a pool without a queue keeps its flags and no entry is made.
  if (queue == nullptr) return errstack_create(BP_ERR_NOT_SUPPORTED, "The pool has no work queue.");
  void* entry = nullptr;
  // These defaults serve the BLOBs branch; the clusters branch replaces both, keeping work type,
  // counter and entry matched.
  bp_work_type work = BP_WORK_VERIFY_SCRUB_BLOBS_FAST;
  uint32_t stat = BP_STAT_VERIFY_SCRUB_BLOBS_FAST_COUNT;
  if (type == BP_SCRUB_CLUSTERS_FAST) {
    work = BP_WORK_VERIFY_SCRUB_CLUSTERS_FAST;
    stat = BP_STAT_VERIFY_SCRUB_CLUSTERS_FAST_COUNT;
    bp_cluster_table* table = bp_revireraz_get_cluster_table(pool);
    if (table == nullptr || bp_cluster_table_get_highest_cluster(table) == 0) {
      BP_LOG(log, LOG_DEBUG, "No cluster is in revireraz. Skip adding \"%s\" verify scrubbing work.", name);
      return nullptr;
    }
    if (!resume) {
      // The range starts at 1, as a highest cluster of 0 means there are none.
      if (error_stack* es = bp_cluster_table_set_flags_range(table, 1, 0xffffffffu, BP_CLUSTER_TABLE_VERIFIED, false,
                                                                BP_CLUSTER_TABLE_UPDATE)) {
        BP_LOG_ERRSTACK(log, LOG_ERROR, es,
                        "Failed to clear cluster verify status. Skip adding \"%s\" verify scrubbing work.", name);
        errstack_destroy(es);
        // The error has been logged and freed, so the caller sees a skipped run, the same as for a
        // pool without clusters.
        return nullptr;
      }
    }
    bp_verify_clusters_t* clusters = nullptr;
    // The entry is given slot now, for errors that arise after this function has returned. If the
    // creation fails, nothing is queued, though a run that is not a resume has already cleared the
    // flags.
    if (error_stack* es = bp_verify_clusters_create(pool, nullptr, false, false, false, log, slot, &clusters))
      return es;
    entry = clusters;
  } else {
    bp_verify_blobs_t* blobs = nullptr;
    if (error_stack* es = bp_verify_blobs_create(pool, false, log, slot, &blobs)) return es;
    entry = blobs;
  }
  // Counted only once the entry exists, so skipped and failed starts are left out.
  if (bp_statistics_t* stats = bp_revireraz_get_statistics(pool)) bp_statistics_add(stats, log, stat, 1);
  BP_LOG(log, LOG_INFORMATION, "Add a new \"%s\" verify scrubbing work item.", name);
  *job = bp_work_queue_add_job(queue, work, nullptr, BP_WORK_LOW, entry, false, log);
  BV_ASSERT(*job != 0, "Invalid job number is returned.");
  return nullptr;
}
