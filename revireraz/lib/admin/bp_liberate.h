// Liberation: giving back the space of blocklets that no BLOB uses any
// more in a pool that keeps no reference counts (ReferenceCounting_ 0).
// Such a pool cannot tell from a count whether a blocklet is still needed,
// so a run rebuilds that knowledge from the BLOBs themselves: the pool's
// blocklet filter is emptied for a slice of clusters, every BLOB of every
// sub-tree is run through it ("buildfltr" threads), then each cluster of
// the slice has its reference counts set from the filter and, unless
// compaction is skipped, is compacted when it gained reclaimable space
// ("updaterefs" threads). Slices hold LiberateClusterCount clusters; each
// pass reads every BLOB again. BLOBs being stored meanwhile are counted
// through the filter's partial list, so a run may go on beside stores.
//
// A BLOB that cannot be read (code 6) would leave its blocklets out of the
// filter and so have them compacted away: a pass that could not read every
// BLOB changes no cluster, and the run ends with that error. A BLOB that
// went meanwhile (code 5) is skipped. The clusters of a batch of
// LiberateFlushCount are open in the transaction's session journal while
// they change, and the cluster view is flushed after each batch, so a crash
// leaves at most one batch for the recovery to check.
//
// States: idle -> started (bp_liberate_start, which begins the
// transaction's operation and starts the "liberate" thread) -> idle
// (bp_liberate_wait, which joins it and ends the operation); then start
// again or destroy. The status may be read at any time; its state word
// turns idle as soon as the run is over, before the wait.
//
// Threads: start, cancel, status and wait on the caller's side; the run on
// "liberate", which starts and joins VerifyBlockletsThreadCount workers for
// each step. Counters, cursors and the run's error are guarded by the
// mutex "liberate"; the cancel flag is atomic.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

struct bp_liberate;
struct bp_transaction;
struct bv_log;
struct error_stack;

inline constexpr uint64_t BP_LIBERATE_IDLE = 0x02F478EB;
inline constexpr uint64_t BP_LIBERATE_STARTED = 0x0FB17236;

// The seven counters of a run (56 bytes).
struct bp_liberate_status {
  uint64_t state = 0;  // BP_LIBERATE_IDLE or BP_LIBERATE_STARTED
  uint64_t clusters_per_pass = 0;
  uint64_t blobs_in_tree = 0;  // at the start of the pass
  uint64_t blobs_filtered = 0;  // in this pass
  uint64_t clusters_total = 0;
  uint64_t clusters_processed = 0;  // over all passes
  uint64_t pass = 0;
};
static_assert(sizeof(bp_liberate_status) == 56, "the status is seven 64-bit counters");

bp_liberate* bp_liberate_create();
// Starts a run on the transaction (which must stay alive and unused until
// the wait, and not be in an operation). clusters: the clusters to
// liberate (copied), or null for every cluster. Refused with code 7 on a
// pool that counts references or has no blocklet filter; the operation's
// admission error otherwise (10019 while a compaction runs).
[[nodiscard]] error_stack* bp_liberate_start(bp_liberate* run, bp_transaction* transaction, bv_log* log,
                                             const std::vector<uint32_t>* clusters, bool skip_compaction);
void bp_liberate_get_status(bp_liberate* run, bp_liberate_status* out);
// The run stops at its next check; wait then returns code 10017
// "Liberate cancelled by user." unless an error came first.
void bp_liberate_cancel(bp_liberate* run);
// Joins the run and returns its result.
[[nodiscard]] error_stack* bp_liberate_wait(bp_liberate* run);
bool bp_liberate_is_started(bp_liberate* run);
// The run must be idle.
void bp_liberate_destroy(bp_liberate* run);
// Where a pass stands when the test hook is called (on the run's threads).
enum class bp_liberate_point {
  kFilterEmptied,  // the filter emptied for the slice, no BLOB read yet
  kBlobsFiltered,  // every BLOB through the filter, no hold set yet
  kHoldsSet,       // one cluster's holds set, before its compaction
};
// A seam for tests: set before the start; cluster is the one of kHoldsSet.
void bp_liberate_set_hook(bp_liberate* run, std::function<void(bp_liberate_point point, uint32_t cluster)> hook);
// Create, start, wait and destroy.
[[nodiscard]] error_stack* bp_liberate_run(bp_transaction* transaction, bv_log* log,
                                           const std::vector<uint32_t>* clusters, bool skip_compaction);
