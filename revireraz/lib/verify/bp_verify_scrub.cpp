/*
 * One scheduling thread per scrub type loops: it sleeps until its type is enabled, works out a
 * wait from the persisted times, starts a job through the ports, waits for it and begins again.
 * The enabled mask, interval, job table and stop flag are shared under one mutex, which a thread
 * releases while it starts, cancels or waits for a job, so it looks at them afresh after each
 * relock. A settings change or a destroy updates that state, broadcasts the condition and cancels
 * the jobs found in the table; a job recorded too late to be found is cancelled by its own thread.
 */
#include "revireraz/lib/verify/bp_verify_scrub.h"

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/condition.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/verify/bp_rcvol.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_revireraz_i.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/blob/bp_work_queue.h"

namespace {

constexpr uint32_t kMagic1 = 0x2204D856;
constexpr uint32_t kMagic2 = 0x9BF128AC;
// Destroy writes these over the live pair just before the delete, so neither matches what Check
// expects.
constexpr uint32_t kDead1 = 0xDDFB27A9;
constexpr uint32_t kDead2 = 0x640ED753;
constexpr uint32_t kTypes[] = {BP_SCRUB_CLUSTERS_FAST, BP_SCRUB_BLOBS_FAST};

// The comparison is strict, so BV_DATETIME_ANY itself and everything above it count as no time.
bool ValidTime(uint64_t t) { return t < BV_DATETIME_ANY; }

}  // namespace

struct bp_verify_scrub;

namespace {

struct SchedulingThread {
  bp_verify_scrub* scrub = nullptr;
  uint32_t type = 0;
  bv_thread* thread = nullptr;
};

}  // namespace

struct bp_verify_scrub {
  // The two magics are the first and last fields, so Check notices an overwrite that runs into
  // either end of the struct.
  uint32_t magic1 = kMagic1;
  bp::ScrubPorts* ports = nullptr;
  bool owned = false;
  bv_log* log = nullptr;
  bv_mutex mutex;
  condition changed;
  // Guarded by mutex.
  uint32_t enabled = 0;
  // Seconds; a copy of the setting, refreshed by bp_verify_scrub_settings_changed.
  uint64_t interval = 0;
  std::map<uint32_t, uint64_t> jobs;  // scrub type -> running job
  bool stop = false;
  // Each element is allocated on its own, so the pointer handed to a thread stays good when the
  // vector grows.
  std::vector<std::unique_ptr<SchedulingThread>> threads;
  uint32_t magic2 = kMagic2;
};

namespace {

void Check(const bp_verify_scrub* s) {
  BV_ASSERT(s != nullptr, "Verify scrub is NULL.");
  BV_ASSERT(s->magic1 == kMagic1 && s->magic2 == kMagic2, "Verify scrub is damaged.");
}

// Seconds to wait before the next run of a type, and whether that run
// resumes one that did not finish.
uint64_t WaitSeconds(bp::ScrubPorts* ports, uint32_t type, uint64_t interval, bool first, bool* resume) {
  uint64_t started = 0, finished = 0;
  ports->times(type, &started, &finished);
  *resume = false;
  // A finish older than the start belongs to an earlier run: started 500 with finished 300 means
  // the latest run did not complete, so it falls through to the resume.
  if (ValidTime(started) && ValidTime(finished) && finished >= started) {
    // What is left of the interval since the finish: the whole interval
    // right after a run, the rest of it after a restart or a wake-up.
    const double elapsed = bv_datetime_diff(ports->now(), static_cast<bv_datetime_t>(finished));
    if (elapsed < 0) return interval;  // the clock is before the finish
    if (elapsed >= static_cast<double>(interval)) return 0;
    // Dropping the fraction rounds the wait up: an interval of 3600 with 1000.7 seconds elapsed
    // gives 2600, so the run does not start early.
    return interval - static_cast<uint64_t>(elapsed);
  }
  if (ValidTime(started)) *resume = true;
  // With no completed run on record, the first round starts at once; later rounds wait a whole
  // interval, so a run that left no finish time is not queued again straight away.
  return first ? 0 : interval;
}

void ThreadBody(void* argument) {
  auto* t = static_cast<SchedulingThread*>(argument);
  bp_verify_scrub* s = t->scrub;
  const char* name = bp_verify_scrub_type_name(t->type);
  // Stays true until a start has been tried, so wake-ups before that do not cost the thread its
  // immediate first run.
  bool first = true;
  bv_mutex_lock(&s->mutex);
  for (;;) {
    while (!s->stop && (s->enabled & t->type) == 0) condition_wait(&s->changed);
    if (s->stop) break;
    bool resume = false;
    const uint64_t seconds = WaitSeconds(s->ports, t->type, s->interval, first, &resume);
    if (seconds != 0) {
      // A wake-up may mean a stop, a new mask or a new interval, so the round is worked out again
      // from the top. After a finished run the wait is counted from the finish, so waking early
      // does not lengthen it.
      if (s->ports->wait(&s->changed, seconds * 1000)) continue;  // woken: look again
      // The type may have been disabled while this thread waited.
      if (s->stop || (s->enabled & t->type) == 0) continue;
    }
    if (s->stop) break;
    bv_mutex_unlock(&s->mutex);
    // Receives the job's own error, read once wait_job has returned; es reports only that the job
    // could not be started.
    error_stack* slot = nullptr;
    uint64_t job = 0;
    error_stack* es = s->ports->start(t->type, resume, &slot, &job, s->log);
    if (es != nullptr) {
      BP_LOG_ERRSTACK(s->log, LOG_ERROR, es, "Failed to start a new \"%s\" verify scrubbing work item.", name);
      errstack_destroy(es);
    }
    bv_mutex_lock(&s->mutex);
    first = false;
    // No job number exists in either case, so there is nothing to record or wait for.
    if (es != nullptr || job == 0) continue;
    if (s->stop) {
      // Queued after destroy looked for running jobs: cancel it here.
      bv_mutex_unlock(&s->mutex);
      s->ports->cancel_job(job, s->log);
      if (slot != nullptr) errstack_destroy(slot);
      bv_mutex_lock(&s->mutex);
      break;
    }
    BV_ASSERT(s->jobs.find(t->type) == s->jobs.end(), "\"%s\" scrub work already exists.", name);
    // Recorded under the same hold of the mutex that tested stop, so a destroy was either seen
    // above or will find this job in its copy of the table.
    s->jobs[t->type] = job;
    // Disabled between the queueing and now: the change found no job to
    // cancel, so this thread does.
    const bool disabled = (s->enabled & t->type) == 0;
    bv_mutex_unlock(&s->mutex);
    if (disabled) s->ports->cancel_job(job, s->log);
    s->ports->wait_job(job);
    if (slot != nullptr) {
      BP_LOG_ERRSTACK(s->log, LOG_ERROR, slot, "Failed to wait for a \"%s\" verify scrubbing work item.", name);
      errstack_destroy(slot);
    }
    bv_mutex_lock(&s->mutex);
    if (s->stop) break;
    // Makes room for the next round, which asserts that the type has no entry.
    BV_ASSERT(s->jobs.erase(t->type) == 1, "\"%s\" scrub work does not exist.", name);
  }
  condition_broadcast(&s->changed);
  bv_mutex_unlock(&s->mutex);
}

}  // namespace

const char* bp_verify_scrub_type_name(uint32_t type) {
  switch (type) {
    case BP_SCRUB_CLUSTERS_FAST: return "ClustersFast";
    case BP_SCRUB_BLOBS_FAST: return "BLOBsFast";
    default: BV_FAIL("Unknown verify scrub type %u.", type);
  }
  return "";
}

error_stack* bp_verify_scrub_create_with(bp::ScrubPorts* ports, bool owned, bv_log* log, bp_verify_scrub** out) {
  auto* s = new bp_verify_scrub;
  s->ports = ports;
  s->owned = owned;
  s->log = log;
  // Bits outside the two known types are dropped: 0x7 becomes 0x3.
  s->enabled = ports->scrub_types() & (BP_SCRUB_CLUSTERS_FAST | BP_SCRUB_BLOBS_FAST);
  s->interval = ports->scrub_interval();
  // The mutex and condition must be ready before the loop below, since a thread may run as soon as
  // it is created.
  bv_mutex_initialise(&s->mutex, "Verify scrub mutex", kBvMutexRankNone);
  condition_initialise(&s->changed, &s->mutex);
  for (uint32_t type : kTypes) {
    auto t = std::make_unique<SchedulingThread>();
    t->scrub = s;
    t->type = type;
    t->thread = bv_thread_create(ThreadBody, t.get(), "scrub_scheduling_thread");
    if (t->thread == nullptr) {
      const char* name = bp_verify_scrub_type_name(type);
      BP_LOG(log, LOG_ERROR, "Failed to schedule \"%s\" verify scrubbing work. No \"%s\" scrubbing will run.", name,
             name);
      // Leaving the iteration frees t; the other type still gets its thread.
      continue;
    }
    s->threads.push_back(std::move(t));
  }
  *out = s;
  return nullptr;
}

namespace {

constexpr uint32_t kSettingScrubTypes = 160;
constexpr uint32_t kSettingScrubInterval = 161;

class PoolPorts final : public bp::ScrubPorts {
 public:
  explicit PoolPorts(bp_revireraz* pool) : pool_(pool) {}
  uint32_t scrub_types() override {
    // The clamp comes before the cast because -1 would turn into 0xffffffff and enable both types;
    // it becomes 0 instead, which enables none.
    return static_cast<uint32_t>(std::max<int64_t>(0, bp_revireraz_get_setting(pool_, kSettingScrubTypes)));
  }
  uint64_t scrub_interval() override {
    return static_cast<uint64_t>(std::max<int64_t>(0, bp_revireraz_get_setting(pool_, kSettingScrubInterval)));
  }
  void times(uint32_t type, uint64_t* started, uint64_t* finished) override {
    bp_states* states = bp_revireraz_get_states(pool_);
    const bool clusters = type == BP_SCRUB_CLUSTERS_FAST;
    *started = bp_states_get(states, clusters ? BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_STARTED_TIME
                                              : BP_STATES_VERIFY_SCRUB_BLOBS_FAST_STARTED_TIME);
    *finished = bp_states_get(states, clusters ? BP_STATES_VERIFY_SCRUB_CLUSTERS_FAST_FINISHED_TIME
                                               : BP_STATES_VERIFY_SCRUB_BLOBS_FAST_FINISHED_TIME);
  }
  bv_datetime_t now() override { return bv_datetime_now(); }
  bool wait(condition* cond, uint64_t ms) override { return condition_timed_wait(cond, ms); }
  error_stack* start(uint32_t type, bool resume, error_stack** slot, uint64_t* job, bv_log* log) override {
    return bp_verify_scrub_start_entry(pool_, type, resume, slot, job, log);
  }
  void wait_job(uint64_t job) override { bp_work_queue_wait_job(bp_revireraz_get_work_queue(pool_), job); }
  void cancel_job(uint64_t job, bv_log* log) override {
    bp_work_queue_cancel_job(bp_revireraz_get_work_queue(pool_), job, log);
  }

 private:
  bp_revireraz* pool_;
};

}  // namespace

bp::ScrubPorts* bp::ScrubPortsForPool(bp_revireraz* pool) { return new PoolPorts(pool); }

error_stack* bp_verify_scrub_create(bp_revireraz* pool, bv_log* log) {
  if (pool->scrub != nullptr) return nullptr;
  // These ports are made for this scheduler alone, so it is told to own them and destroy deletes
  // them.
  return bp_verify_scrub_create_with(bp::ScrubPortsForPool(pool), true, log, &pool->scrub);
}

void bp_revireraz_start_background_verification(bp_revireraz* pool, bv_log* log) {
  // A pool without its own states and work queue (a test's stand-in) has
  // nothing to verify in the background.
  if (bp_revireraz_get_states(pool) == nullptr || bp_revireraz_get_work_queue(pool) == nullptr) return;
  // A failed resume is logged and freed here, and does not keep the scheduler from starting.
  if (error_stack* es = bp_verify_references_online_resume(pool, log, nullptr)) {
    BP_LOG_ERRSTACK(log, LOG_WARNING, es, "RCVOL could not be resumed.");
    errstack_destroy(es);
  }
  if (error_stack* es = bp_verify_scrub_create(pool, log)) {
    BP_LOG_ERRSTACK(log, LOG_ERROR, es, "The verify scrub scheduler could not be started.");
    errstack_destroy(es);
  }
}

void bp_verify_scrub_settings_changed(bp_verify_scrub* s, bv_log* log) {
  Check(s);
  std::vector<uint64_t> cancel;
  {
    bv::MutexLock hold(&s->mutex);
    const uint32_t now = s->ports->scrub_types() & (BP_SCRUB_CLUSTERS_FAST | BP_SCRUB_BLOBS_FAST);
    const uint64_t interval = s->ports->scrub_interval();
    const uint32_t before = s->enabled;
    // A new interval alone is reason to wake: 1000 seconds after a finish, a change from 3600 to
    // 600 makes the run due at once.
    bool wake = interval != s->interval;
    s->enabled = now;
    s->interval = interval;
    for (uint32_t type : kTypes) {
      if ((before & type) != 0 && (now & type) == 0) {
        auto it = s->jobs.find(type);
        // The entry stays in the table; the type's thread erases it after its wait for the job
        // returns.
        if (it != s->jobs.end()) cancel.push_back(it->second);
        BP_LOG(log, LOG_INFORMATION, "Verify scrub type \"%s\" has been disabled.", bp_verify_scrub_type_name(type));
        wake = true;  // a thread waiting out its interval stops waiting
      } else if ((before & type) == 0 && (now & type) != 0) {
        BP_LOG(log, LOG_INFORMATION, "Verify scrub type \"%s\" has been enabled.", bp_verify_scrub_type_name(type));
        wake = true;
      }
    }
    if (wake) condition_broadcast(&s->changed);
  }
  for (uint64_t job : cancel) s->ports->cancel_job(job, log);
}

void bp_verify_scrub_destroy(bp_verify_scrub* s) {
  if (s == nullptr) return;
  Check(s);
  bv_mutex_lock(&s->mutex);
  s->stop = true;
  // Cancel outside the mutex; a job that ends meanwhile stays in the table
  // until its thread sees the stop, so every job is looked at once.
  std::map<uint32_t, uint64_t> jobs = s->jobs;
  condition_broadcast(&s->changed);
  bv_mutex_unlock(&s->mutex);
  for (const auto& [type, job] : jobs) s->ports->cancel_job(job, s->log);
  // The joins come before the finalises and the delete of the ports because the threads use the
  // mutex, the condition and the ports until they return.
  for (auto& t : s->threads) bv_thread_join(t->thread);
  s->threads.clear();
  condition_finalise(&s->changed);
  bv_mutex_finalise(&s->mutex);
  if (s->owned) delete s->ports;
  s->magic1 = kDead1;
  s->magic2 = kDead2;
  delete s;
}
