// The verify scrub scheduler: keeps an open pool under continuous light
// verification. For each scrub type that the setting ScrubTypes enables
// ("ClustersFast" 0x1, "BLOBsFast" 0x2) one scheduling thread
// ("scrub_scheduling_thread") queues the matching fast work entry on the
// pool's work queue at Low priority, waits for it, and queues it again once
// ScrubInterval seconds have passed since it finished.
//
// The started and finished times of each type are persistent states (the
// work entries stamp them), so after a restart a finished scrub waits only
// what is left of its interval, and an unfinished one resumes at once
// without clearing the clusters' "verified" flags.
//
// A thread of a disabled type sleeps until a settings change enables it;
// disabling a type cancels its running job; destroy cancels every running
// job and joins the threads. Failures (an entry that cannot be made, a job
// that fails) are logged and the thread goes on with its next round.
//
// Every clock read and timed wait goes through the ports, so tests run the
// intervals on a clock of their own without sleeping.
//
// Lock rules: the mutex "Verify scrub mutex" guards the enabled mask, the
// running jobs and the stop flag; entry creation, job waits and cancels run
// without it. Its condition wakes the threads on a settings change and on
// the stop.
#pragma once

#include <cstdint>

#include "lib_brisvane_c/datetime.h"

struct bp_revireraz;
struct bp_verify_scrub;
struct bv_log;
struct condition;
struct error_stack;

inline constexpr uint32_t BP_SCRUB_CLUSTERS_FAST = 0x1;
inline constexpr uint32_t BP_SCRUB_BLOBS_FAST = 0x2;

namespace bp {

// What the scheduler needs of the pool, its work queue and the clock.
// Called from the scheduling threads, never with the scrub mutex held
// except now() and wait().
class ScrubPorts {
 public:
  virtual ~ScrubPorts() = default;
  // ScrubTypes and ScrubInterval (seconds) as they are now.
  virtual uint32_t scrub_types() = 0;
  virtual uint64_t scrub_interval() = 0;
  // The type's started and finished times (BV_DATETIME_NONE or beyond:
  // none).
  virtual void times(uint32_t type, uint64_t* started, uint64_t* finished) = 0;
  virtual bv_datetime_t now() = 0;
  // Waits on cond (whose mutex the caller holds) for up to ms; true when
  // woken before the time.
  virtual bool wait(condition* cond, uint64_t ms) = 0;
  // Makes the type's work entry (resume: keep the clusters' "verified"
  // flags) and queues it; its error will arrive in *slot. *job is 0 when
  // there was nothing to do (a pool without clusters).
  [[nodiscard]] virtual error_stack* start(uint32_t type, bool resume, error_stack** slot, uint64_t* job,
                                           bv_log* log) = 0;
  virtual void wait_job(uint64_t job) = 0;
  virtual void cancel_job(uint64_t job, bv_log* log) = 0;
};

// The ports of an open pool (its settings, states, work queue and the
// foundation's clocks); the pool must outlive them.
ScrubPorts* ScrubPortsForPool(bp_revireraz* pool);

}  // namespace bp

// What the pool's ports start a run with: the type's fast work entry
// ("verify clusters" without statistics, recovery, table-only or
// decompression, clearing the clusters' "verified" flags unless resuming;
// "verify BLOBs" without recovery), queued at Low priority. A pool without
// clusters has no "ClustersFast" run (*job 0, logged).
[[nodiscard]] error_stack* bp_verify_scrub_start_entry(bp_revireraz* pool, uint32_t type, bool resume,
                                                       error_stack** slot, uint64_t* job, bv_log* log);

// "ClustersFast" or "BLOBsFast".
const char* bp_verify_scrub_type_name(uint32_t type);

// Starts the scheduler over the ports (which must outlive it; taken when
// owned is true). A thread that cannot start is logged and its type is
// not scrubbed. log must outlive the scheduler. *out is set on success.
[[nodiscard]] error_stack* bp_verify_scrub_create_with(bp::ScrubPorts* ports, bool owned, bv_log* log,
                                                       bp_verify_scrub** out);
// The scheduler of an open pool, kept by the pool: destroyed by its close,
// told of its settings changes. Nothing when the pool has one already.
[[nodiscard]] error_stack* bp_verify_scrub_create(bp_revireraz* pool, bv_log* log);
// The background verification of a pool a server opened: an online
// reference-count verification found Rebuilding or Verifying is queued
// again, one found Preparing is left for the administrator, and the scrub
// scheduler starts. Failures are logged; the pool stays open.
void bp_revireraz_start_background_verification(bp_revireraz* pool, bv_log* log);
// Reads ScrubTypes again: cancels the jobs of types now disabled and wakes
// the threads of types now enabled.
void bp_verify_scrub_settings_changed(bp_verify_scrub* scrub, bv_log* log);
// Cancels the running jobs, joins the threads and frees the scheduler.
void bp_verify_scrub_destroy(bp_verify_scrub* scrub);
