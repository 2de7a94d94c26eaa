// The work queue of an open pool: long maintenance jobs (cluster
// verification, fast scrubs, online reference-count verification, custom
// jobs) run in the background on the queue's worker threads.
//
// A job is a context with five callbacks. A worker calls the job's execute
// step again and again until it answers Completed; the queue keeps jobs in
// priority order (High first, first in first out within one priority),
// folds a request equal to a queued job of the same type and priority into
// it (merge), lets a job be cancelled or waited for by its number, and
// throttles the steps to a percentage of its threads.
//
// Entry states: Continue <-> WouldBlock as steps answer; Completed when a
// step says so or the job is cancelled; removed (its finish callback runs)
// once no worker runs it. Queue states: accepting (after create) ->
// terminated (bp_work_queue_terminate) -> destroyed.
//
// Throttling: with T threads and P percent, at most A = ceil(P * T / 100)
// steps run at once, and a step of d ms that answered Continue is followed
// by a pause of (ceil(A * 100 / T) - P) / P * d ms on its thread. Step
// times and pauses read the foundation's monotonic clock and the timed
// condition wait, so tests inject time through those seams.
//
// Lock rules: one mutex ("Work queue mutex") guards the queue and every
// entry; one condition on it serves every wait. Execute, progress, merge
// and finish run without the mutex, except merge and finish of a duplicate
// add, which run under it (they must not call back into the queue).
// Callers of cancel, wait and terminate must not hold anything a step
// needs. Misuse (job number 0, a context queued twice, callbacks missing
// or given where they must not be) stops the process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct bp_settings_t;
struct bp_statistics_t;
struct bp_work_queue;
struct bv_log;
struct error_stack;

enum bp_work_type : uint32_t {
  BP_WORK_VERIFY_CLUSTER = 0,
  BP_WORK_VERIFY_SCRUB_CLUSTERS_FAST = 1,
  BP_WORK_VERIFY_SCRUB_BLOBS_FAST = 2,
  BP_WORK_VERIFY_BLOCKLET_REFERENCES_ONLINE = 3,
  BP_WORK_CUSTOM = 4,
};

enum bp_work_status : uint32_t {
  BP_WORK_CONTINUE = 0,
  BP_WORK_WOULD_BLOCK = 1,
  BP_WORK_COMPLETED = 2,
};

enum bp_work_priority : uint32_t {
  BP_WORK_LOW = 0,
  BP_WORK_NORMAL = 1,
  BP_WORK_HIGH = 2,
};

// One step of the job. Several workers may run steps of one job at once;
// a step answers WouldBlock to park the job while another worker holds
// what it needs.
using bp_work_execute_fn = bp_work_status (*)(void* context, bv_log* log);
// Units done and units remaining, for reports.
using bp_work_progress_fn = void (*)(void* context, uint64_t* done, uint64_t* remaining);
// 0 when both contexts describe the same job.
using bp_work_compare_fn = int (*)(void* queued, void* fresh);
// Folds a duplicate request into the queued job; the result is handed to
// finish with the fresh context.
using bp_work_merge_fn = int32_t (*)(void* queued, void* fresh);
// Disposes of a context: merge_result is 0 for a job that ran or was
// cancelled, and what merge answered for a duplicate request.
using bp_work_finish_fn = void (*)(void* context, bv_log* log, int32_t merge_result);

struct bp_work_callbacks {
  bp_work_execute_fn execute = nullptr;
  bp_work_progress_fn progress = nullptr;
  bp_work_compare_fn compare = nullptr;
  bp_work_merge_fn merge = nullptr;
  bp_work_finish_fn finish = nullptr;
};

// "VC", "SCF", "SBF", "RCVOL", "CUSTOM"; "Low", "Normal", "High";
// "Continue", "WouldBlock", "Completed". Values outside the enumerations
// stop the process.
const char* bp_work_type_name(bp_work_type type);
const char* bp_work_priority_name(bp_work_priority priority);
const char* bp_work_status_name(bp_work_status status);
// "Verify Cluster", "Verify Scrub Clusters Fast", "Verify Scrub BLOBs Fast",
// "Verify Blocklet References Online", "Custom".
const char* bp_work_type_description(bp_work_type type);

// The modules that implement the built-in job types (verification and the
// online reference-count verification) give the queue their callbacks once,
// before any queue takes such a job; adding a built-in job whose type has
// none stops the process. Safe for concurrent use.
void bp_work_queue_set_builtin_callbacks(bp_work_type type, const bp_work_callbacks* callbacks);

// Reads WorkQueueThreadCount (158) and WorkQueueThrottlePercent (159) and
// starts that many threads ("work_queue_thrd"; none for a count of 0: jobs
// are then accepted and never run). Failure (code 10009: a thread, mutex or
// condition could not be made) leaves nothing behind and *out unset.
// settings and stats (may be NULL) must outlive the queue; log (may be
// NULL) is what threads and callbacks log to.
[[nodiscard]] error_stack* bp_work_queue_create(const bp_settings_t* settings, bp_statistics_t* stats, bv_log* log,
                                                bp_work_queue** out);

// Adds a built-in job (its callbacks are the registered ones; description
// NULL: the type's default). Returns its job number, the number of the
// queued job it was merged into, or 0 when the queue no longer accepts jobs
// (nothing is added and the context stays the caller's). A context the
// queue accepted belongs to the queue until its finish callback runs.
uint64_t bp_work_queue_add_job(bp_work_queue* queue, bp_work_type type, const char* description,
                               bp_work_priority priority, void* context, bool blocks_termination, bv_log* log);
// The same for a custom job: a type name and a description are required,
// and all five callbacks.
uint64_t bp_work_queue_add_custom_job(bp_work_queue* queue, const char* custom_type, const char* description,
                                      bp_work_priority priority, void* context, const bp_work_callbacks* callbacks,
                                      bool blocks_termination, bv_log* log);

// Marks the job Completed and returns once it has left the queue and its
// finish callback has returned (a running step is never interrupted: the
// worker whose step ends last removes it). A job that is not queued only
// logs the cancel line. Not for a step of the job itself.
void bp_work_queue_cancel_job(bp_work_queue* queue, uint64_t job, bv_log* log);
// Returns once the job has left the queue and its finish callback has
// returned (at once for a job that is not queued), so the caller may free
// what the callbacks use.
void bp_work_queue_wait_job(bp_work_queue* queue, uint64_t job);
// Re-reads WorkQueueThrottlePercent from the settings; 0 suspends every
// step until the percent is raised again.
void bp_work_queue_set_throttle(bp_work_queue* queue, bv_log* log);
// Reads the settings from now on (they must outlive the queue) and takes
// their throttle at once.
void bp_work_queue_use_settings(bp_work_queue* queue, const bp_settings_t* settings, bv_log* log);
// Stops accepting jobs, cancels the jobs that do not block termination and
// waits for those that do, then for every running step. A job that blocks
// termination but can never run (no worker thread, or every step throttled
// away) is cancelled too, with a warning: waiting for it would never end.
void bp_work_queue_terminate(bp_work_queue* queue, bv_log* log);
// Stops and joins the threads and frees the queue; it must be terminated
// and empty.
void bp_work_queue_destroy(bp_work_queue* queue);

// One queued job as reports show it.
struct bp_work_job_info {
  uint64_t job = 0;
  bp_work_type type = BP_WORK_CUSTOM;
  std::string type_name;  // bp_work_type_name, or the custom type
  std::string description;
  bp_work_priority priority = BP_WORK_NORMAL;
  uint64_t done = 0;
  uint64_t remaining = 0;
};
// The queued jobs in queue order. Each job's progress callback is called
// with the queue's mutex held (it must not call into the queue).
std::vector<bp_work_job_info> bp_work_queue_list_jobs(bp_work_queue* queue);

// Figures for reports and tests (read under the mutex).
uint64_t bp_work_queue_get_queued_count(bp_work_queue* queue);
uint64_t bp_work_queue_get_thread_count(bp_work_queue* queue);
uint64_t bp_work_queue_get_allowed_active(bp_work_queue* queue);
