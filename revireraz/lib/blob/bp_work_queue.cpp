/*
 * Runs queued jobs on a fixed set of worker threads, highest priority first, by calling a job's
 * execute callback step after step until it answers Completed. Jobs enter through the add
 * functions, which merge a request into an equal one that is still queued; a worker takes the
 * first runnable entry, and a completed or cancelled entry is unlinked and finished once no worker
 * is inside it. One mutex and one condition cover the list, the counters and the throttle state;
 * execute runs without the mutex, while compare, merge and progress run under it. A queue goes
 * through create, add, terminate and destroy, in that order.
 */
#include "revireraz/lib/blob/bp_work_queue.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/condition.h"
#include "lib_brisvane_c/datetime.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/bp_wrapper.h"

namespace {

constexpr uint32_t kQueueMagic1 = 0x6B5DACBD, kQueueMagic2 = 0x0326EFEA;
// Written into an object just before it is deleted, so that a later check through a stale pointer
// can notice. Each dead value is the bitwise complement of its live one: 0x6B5DACBD becomes
// 0x94A25342.
constexpr uint32_t kQueueDead1 = 0x94A25342, kQueueDead2 = 0xFCD91015;
constexpr uint32_t kEntryMagic1 = 0x8FE6467C, kEntryMagic2 = 0x528605BD;
constexpr uint32_t kEntryDead1 = 0x7019B983, kEntryDead2 = 0xAD79FA42;
constexpr uint32_t kThreadMagic1 = 0xAB4A28A2, kThreadMagic2 = 0xE8F91E06;
constexpr uint32_t kThreadDead1 = 0x54B5D75D, kThreadDead2 = 0x1706E1F9;

// The thread count is read once, in create; the percent is read again by set_throttle, so it can
// change while the workers run.
constexpr uint64_t kSettingThreadCount = 158;
constexpr uint64_t kSettingThrottlePercent = 159;
// The kernel keeps 15 characters of a thread name.
constexpr const char* kThreadName = "work_queue_thrd";

// Callbacks of the built-in types, shared by all queues of the process and guarded by a mutex of
// their own. Both arrays are indexed by the type, so a built-in type needs a value below
// BP_WORK_CUSTOM.
struct Builtins {
  std::mutex mutex;
  bp_work_callbacks callbacks[BP_WORK_CUSTOM];
  bool set[BP_WORK_CUSTOM] = {};
};

// A function-local static is constructed on first use, and once even when threads race to it, so
// callbacks can be registered before any queue exists.
Builtins& builtins() {
  static Builtins table;
  return table;
}

}  // namespace

// One job, owned by the queue from add until its finish callback has returned. While executing is
// above 0 the entry must stay linked and allocated, because workers use it without the mutex; the
// last one out of a Completed entry removes it.
struct bp_work_queue_entry {
  uint32_t magic1 = kEntryMagic1;
  bp_work_type type = BP_WORK_CUSTOM;
  std::string custom_type;  // set exactly for custom jobs
  std::string description;
  bp_work_status status = BP_WORK_CONTINUE;
  bp_work_priority priority = BP_WORK_NORMAL;
  uint64_t job = 0;
  uint64_t executing = 0;  // workers running a step of it now
  bp_work_callbacks callbacks;
  void* context = nullptr;
  // Makes terminate wait for the job to complete rather than cancel it, as long as a worker is
  // able to run it.
  bool blocks_termination = false;
  bp_work_queue_entry* prev = nullptr;
  bp_work_queue_entry* next = nullptr;
  uint32_t magic2 = kEntryMagic2;
};

// Argument of one worker thread. It must outlive the thread, so free_queue deletes it after the
// join.
struct bp_work_queue_thread {
  uint32_t magic1 = kThreadMagic1;
  bv_thread* thread = nullptr;
  bp_work_queue* queue = nullptr;
  uint32_t magic2 = kThreadMagic2;
};

// Every field below the mutex is guarded by it; the condition serves idle
// workers, throttle pauses, cancellers, waiters and terminate alike, so
// every change that may let one of them go on broadcasts it.
struct bp_work_queue {
  uint32_t magic1 = kQueueMagic1;
  bv_log* log = nullptr;
  bv_mutex* mutex = nullptr;  // "Work queue mutex"
  condition* cond = nullptr;
  std::vector<bp_work_queue_thread*> threads;
  bp_work_queue_entry* head = nullptr;  // circular list in priority order
  uint64_t queued = 0;
  uint64_t finishing = 0;  // removed, finish callback still running
  std::vector<uint64_t> finishing_jobs;  // their job numbers
  uint64_t active = 0;     // workers running a step now
  uint64_t thread_count = 0;
  // Upper limit for active, derived from percent and thread_count; 0 suspends all work.
  uint64_t allowed = 0;
  uint64_t percent = 100;
  const bp_settings_t* settings = nullptr;
  bp_statistics_t* stats = nullptr;
  // Starts at 1 because add returns 0 for a request it did not accept.
  uint64_t next_job = 1;
  // Ends the workers and releases everyone waiting on a job; set by free_queue.
  bool stop = false;
  // True from the end of create until terminate; add turns requests away outside that span.
  bool accepting = false;
  uint32_t magic2 = kQueueMagic2;
};

namespace {

void check(const bp_work_queue* q) {
  if (q == nullptr) BV_FAIL("NULL work queue.");
  if (q->magic1 != kQueueMagic1 || q->magic2 != kQueueMagic2) BV_FAIL("Work queue magic is damaged.");
}

void check(const bp_work_queue_entry* e) {
  if (e == nullptr || e->magic1 != kEntryMagic1 || e->magic2 != kEntryMagic2) BV_FAIL("Work queue entry is damaged.");
}

void count(bp_work_queue* q, uint32_t id) {
  if (q->stats != nullptr) bp_statistics_add(q->stats, q->log, id, 1);
}

// Clamps the setting to 0..100: -5 gives 0 and 250 gives 100. The rounding in allowed_for and the
// pause arithmetic depend on that range.
uint64_t read_percent(const bp_settings_t* settings) {
  int64_t p = bp_settings_get_int(settings, kSettingThrottlePercent);
  return p < 0 ? 0 : p > 100 ? 100 : static_cast<uint64_t>(p);
}

// Rounds up, so any percent above 0 leaves at least one worker of a non-empty set: 1% of 4 threads
// gives (4 + 99) / 100 = 1, 40% gives 259 / 100 = 2, and 0% gives 99 / 100 = 0.
uint64_t allowed_for(uint64_t percent, uint64_t threads) { return (percent * threads + 99) / 100; }

const char* entry_name(const bp_work_queue_entry* e) { return e->description.c_str(); }

// The list is circular and has no NULL at its end, so the walk is bounded by queued. An entry
// whose finish callback is running is already unlinked and not found here; finishing() covers that
// stage.
bp_work_queue_entry* find(bp_work_queue* q, uint64_t job) {
  bp_work_queue_entry* e = q->head;
  for (uint64_t i = 0; e != nullptr && i < q->queued; ++i, e = e->next)
    if (e->job == job) return e;
  return nullptr;
}

// Links e before `before`, or at the tail when before is NULL.
void link_before(bp_work_queue* q, bp_work_queue_entry* e, bp_work_queue_entry* before) {
  if (q->head == nullptr) {
    e->prev = e->next = e;
    q->head = e;
    return;
  }
  // In a circular list the place before the head is also the tail, so a NULL before links e there
  // and leaves the head alone. Only an explicit before equal to the head makes e the new head.
  bp_work_queue_entry* at = before != nullptr ? before : q->head;
  e->next = at;
  e->prev = at->prev;
  at->prev->next = e;
  at->prev = e;
  if (before == q->head) q->head = e;
}

// Mutex held on entry and on return; released while the finish callback
// runs, so the entry is unlinked first and nobody else can reach it.
void bp_work_queue_remove_entry(bp_work_queue* q, bp_work_queue_entry* e) {
  check(e);
  if (e->next == e) {
    if (q->head != e) BV_FAIL("The entry must be the head entry if it is the only entry.");
    q->head = nullptr;
  } else {
    if (q->head == e) q->head = e->next;
    e->prev->next = e->next;
    e->next->prev = e->prev;
  }
  if (q->queued == 0) BV_FAIL("Entry count must be larger than 0.");
  --q->queued;
  // Recorded before the mutex is released, so that a canceller, a waiter or terminate that no
  // longer finds the entry still sees that its callback is pending.
  ++q->finishing;
  // Copied because the entry is deleted before the number is taken off the finishing list.
  const uint64_t job = e->job;
  q->finishing_jobs.push_back(job);
  bv_mutex_unlock(q->mutex);
  e->callbacks.finish(e->context, q->log, 0);
  e->magic1 = kEntryDead1;
  e->magic2 = kEntryDead2;
  delete e;
  bv_mutex_lock(q->mutex);
  --q->finishing;
  std::erase(q->finishing_jobs, job);
  condition_broadcast(q->cond);
}

// The pause after a step of d ms that brings the thread's share down to the
// throttle percent; 0 when there is none.
uint64_t pause_for(bp_work_queue* q, uint64_t d) {
  const uint64_t p = q->percent;
  if (p == 0 || p == 100 || q->thread_count == 0) return 0;
  const uint64_t thread_percent = (q->allowed * 100 + q->thread_count - 1) / q->thread_count;
  if (thread_percent < p) BV_FAIL("Throttled thread percent is smaller than throttled percent.");
  return static_cast<uint64_t>(static_cast<double>(thread_percent - p) / static_cast<double>(p) *
                               static_cast<double>(d));
}

// Mutex held; the timed wait releases it.
void throttle(bp_work_queue* q, uint64_t d) {
  if (d == 0) return;
  uint64_t remaining = pause_for(q, d);
  if (remaining == 0) return;
  const uint64_t started = bv_clock_milliseconds();
  while (!q->stop) {
    BP_LOG(q->log, LOG_DEBUG_1, "Work queue is waiting %lums.", static_cast<unsigned long>(remaining));
    if (!condition_timed_wait(q->cond, remaining)) return;
    const uint64_t now = bv_clock_milliseconds();
    if (now < started) {
      BP_LOG(q->log, LOG_DEBUG, "Time didn't increase monotonically. Skip waiting.");
      return;
    }
    const uint64_t waited = now - started;
    BP_LOG(q->log, LOG_DEBUG_1, "Work queue waited %lums before being woken up.", static_cast<unsigned long>(waited));
    // At 0 percent pause_for has no pause to offer; the worker goes back to its main loop, where
    // allowed being 0 keeps it idle.
    if (q->percent == 0) return;
    const uint64_t wait = pause_for(q, d);
    if (waited >= wait) return;
    remaining = wait - waited;
  }
}

// Mutex held: accounts for a step of e that answered `returned`.
void step_done(bp_work_queue* q, bp_work_queue_entry* e, bp_work_status returned) {
  check(e);
  if (e->executing == 0) BV_FAIL("Must have a thread executing this entry.");
  if (q->active == 0) BV_FAIL("Must have an active thread count.");
  --e->executing;
  --q->active;
  BP_LOG(q->log, LOG_DEBUG_1, "Current status of job %lu (%s) is: %u, execute returned: %u.",
         static_cast<unsigned long>(e->job), entry_name(e), static_cast<unsigned>(e->status),
         static_cast<unsigned>(returned));
  if (returned > BP_WORK_COMPLETED)
    BV_FAIL("Invalid entry status: %u for entry (%s). Status returned from execute function is %u.",
            static_cast<unsigned>(e->status), entry_name(e), static_cast<unsigned>(returned));
  // A cancelled or completed entry stays Completed.
  if (e->status == BP_WORK_CONTINUE || e->status == BP_WORK_WOULD_BLOCK) e->status = returned;
  // WouldBlock keeps further workers off an entry while others are still inside it. With two
  // workers in one job, the first answering WouldBlock parks it; the second then either answers
  // Continue, which reopens it, or also WouldBlock, which leaves nobody inside to reopen it, so
  // the status is reset to Continue here and the job is tried again.
  switch (e->status) {
    case BP_WORK_WOULD_BLOCK:
      if (e->executing == 0) {
        BP_LOG(q->log, LOG_DEBUG_1,
               "The work entry is blocked without other threads working on it. Setting work entry status to "
               "continue.");
        count(q, BP_STAT_WORK_ENTRY_STATUS_SET_CONTINUE_COUNT);
        e->status = BP_WORK_CONTINUE;
        // The 1 stands for this worker, which has just left active but will look for work itself.
        // With allowed 4 and active 2, 3 < 4 shows room for another worker, so sleepers are woken.
        if (q->active + 1 < q->allowed) condition_broadcast(q->cond);
      } else {
        BP_LOG(q->log, LOG_DEBUG_1, "Work entry is blocked.");
        count(q, BP_STAT_WORK_ENTRY_EXECUTION_BLOCK_COUNT);
      }
      break;
    case BP_WORK_CONTINUE:
      if (q->active + 1 < q->allowed) condition_broadcast(q->cond);
      break;
    case BP_WORK_COMPLETED:
      condition_broadcast(q->cond);
      // With other workers still inside, the entry stays linked as Completed, which first_runnable
      // skips, and the last of them removes it.
      if (e->executing == 0) bp_work_queue_remove_entry(q, e);
      break;
    default:
      BV_FAIL("Invalid entry status: %u for entry (%s). Status returned from execute function is %u.",
              static_cast<unsigned>(e->status), entry_name(e), static_cast<unsigned>(returned));
  }
}

// The list is in priority order, so the first match has the highest priority. An entry that is
// already being executed still qualifies while its status is Continue, so several workers can be
// inside one job, and its execute callback must allow for that.
bp_work_queue_entry* first_runnable(bp_work_queue* q) {
  bp_work_queue_entry* e = q->head;
  for (uint64_t i = 0; e != nullptr && i < q->queued; ++i, e = e->next)
    if (e->status == BP_WORK_CONTINUE) return e;
  return nullptr;
}

void bp_work_queue_thread_main(void* raw) {
  auto* t = static_cast<bp_work_queue_thread*>(raw);
  bp_work_queue* q = t->queue;
  bv_mutex_lock(q->mutex);
  while (!q->stop) {
    // A lowered limit takes effect here, before the next step; steps already running are not
    // interrupted.
    bp_work_queue_entry* e = q->active < q->allowed ? first_runnable(q) : nullptr;
    if (e == nullptr) {
      condition_wait(q->cond);
      continue;
    }
    // Both counters go up before the mutex is released: executing keeps a canceller from removing
    // the entry under the running step, and active holds the slot against the limit.
    ++e->executing;
    ++q->active;
    if (q->active > q->thread_count || e->executing > q->thread_count)
      BV_FAIL("Total active thread count or thread count per work entry should not be more than total thread count.");
    bv_mutex_unlock(q->mutex);
    const uint64_t start = bv_clock_milliseconds();
    const bp_work_status returned = e->callbacks.execute(e->context, q->log);
    const uint64_t end = bv_clock_milliseconds();
    // Only a step that wants more time is throttled.
    const uint64_t d = returned == BP_WORK_CONTINUE && end > start ? end - start : 0;
    bv_mutex_lock(q->mutex);
    step_done(q, e, returned);
    throttle(q, d);
  }
  // free_queue may be waiting for active to reach 0, and the last step does not necessarily
  // broadcast on its own.
  condition_broadcast(q->cond);
  bv_mutex_unlock(q->mutex);
}

bool finishing(const bp_work_queue* q, uint64_t job) {
  return std::find(q->finishing_jobs.begin(), q->finishing_jobs.end(), job) != q->finishing_jobs.end();
}

// Mutex held. Returns once the job has left the queue; released while it
// waits and while a finish callback runs.
void cancel_locked(bp_work_queue* q, uint64_t job) {
  while (!q->stop) {
    bp_work_queue_entry* e = find(q, job);
    if (e == nullptr) {
      if (!finishing(q, job)) break;
    } else {
      e->status = BP_WORK_COMPLETED;
      if (e->executing == 0) {
        bp_work_queue_remove_entry(q, e);
        break;
      }
    }
    condition_wait(q->cond);
  }
}

// A job counts as gone only once its finish callback has returned, so the
// caller may free what the callback uses.
void wait_locked(bp_work_queue* q, uint64_t job) {
  while (!q->stop && (find(q, job) != nullptr || finishing(q, job))) condition_wait(q->cond);
}

// Stops the started threads and frees everything create made.
void free_queue(bp_work_queue* q) {
  if (!q->threads.empty()) {
    bv_mutex_lock(q->mutex);
    q->stop = true;
    while (q->active > 0) condition_wait(q->cond);
    condition_broadcast(q->cond);
    bv_mutex_unlock(q->mutex);
    // The mutex is released before joining, since each worker needs it to leave its wait and see
    // stop.
    for (bp_work_queue_thread* t : q->threads) {
      bv_thread_join(t->thread);
      t->magic1 = kThreadDead1;
      t->magic2 = kThreadDead2;
      delete t;
    }
    q->threads.clear();
  }
  // Goes before the mutex, which the condition was created on.
  if (q->cond != nullptr) condition_destroy_free(q->cond);
  if (q->mutex != nullptr) bv_mutex_destroy_free(q->mutex);
  q->magic1 = kQueueDead1;
  q->magic2 = kQueueDead2;
  delete q;
}

// Finds the place, looks for a duplicate and links the entry under one hold of the mutex, so two
// equal requests cannot both miss each other. An accepted context gets one finish call, either
// here when merged or at removal; when 0 is returned finish is not called and the context stays
// with the caller.
uint64_t bp_work_queue_add(bp_work_queue* q, bp_work_type type, const char* custom_type, const char* description,
                           bp_work_priority priority, void* context, const bp_work_callbacks& callbacks,
                           bool blocks_termination, bv_log* log) {
  if (priority > BP_WORK_HIGH) BV_FAIL("Unknown work priority.");
  if (description == nullptr) BV_FAIL("Work entry description is NULL.");
  bv_mutex_lock(q->mutex);
  if (!q->accepting) {
    bv_mutex_unlock(q->mutex);
    return 0;
  }
  bp_work_queue_entry* before = nullptr;
  bp_work_queue_entry* e = q->head;
  for (uint64_t i = 0; e != nullptr && i < q->queued; ++i, e = e->next) {
    // Checked against the whole list, which is why the loop goes on after the insertion place is
    // known.
    if (e->context == context) BV_FAIL("Same handle is passed into the work queue.");
    if (before != nullptr) continue;
    // The first entry of lower priority marks the place, so equal priorities stay in order of
    // arrival: a Normal job added to High, Normal, Low goes in front of Low. Duplicates need the
    // same priority, so none can follow this point.
    if (e->priority < priority) {
      before = e;
      continue;
    }
    // A job that is already Completed will not run again: a request merged
    // into it would be lost, so it gets an entry of its own.
    if (e->type == type && e->priority == priority && e->status != BP_WORK_COMPLETED &&
        (type != BP_WORK_CUSTOM || e->custom_type == custom_type) &&
        e->callbacks.compare(e->context, context) == 0) {
      BP_LOG(log, LOG_DEBUG,
             "Duplicated entry with type \"%s\", priority \"%s\" and status \"%s\" in the queue, skip adding the "
             "new one.",
             bp_work_type_name(type), bp_work_priority_name(priority), bp_work_status_name(e->status));
      // The queued entry's own callbacks handle the new context, so jobs sharing a custom type
      // name must agree on what a context is. They run with the mutex held, possibly while a
      // worker is executing the same entry. The caller receives the queued job's number, so
      // cancelling it ends the work for both requests.
      const int32_t merged = e->callbacks.merge(e->context, context);
      e->callbacks.finish(context, log, merged);
      const uint64_t job = e->job;
      bv_mutex_unlock(q->mutex);
      return job;
    }
  }
  if (q->next_job == UINT64_MAX) BV_FAIL("Job number is overflowed.");
  auto* entry = new bp_work_queue_entry();
  entry->type = type;
  if (type == BP_WORK_CUSTOM) entry->custom_type = custom_type;
  entry->description = description;
  entry->priority = priority;
  entry->job = q->next_job++;
  entry->callbacks = callbacks;
  entry->context = context;
  entry->blocks_termination = blocks_termination;
  link_before(q, entry, before);
  ++q->queued;
  // With no free slot no wake-up is needed, as a worker looks through the list again after its
  // step.
  if (q->active < q->allowed) condition_broadcast(q->cond);
  // Read before unlocking, because a worker may then run, finish and delete the entry at once.
  const uint64_t job = entry->job;
  bv_mutex_unlock(q->mutex);
  return job;
}

}  // namespace

const char* bp_work_type_name(bp_work_type type) {
  switch (type) {
    case BP_WORK_VERIFY_CLUSTER: return "VC";
    case BP_WORK_VERIFY_SCRUB_CLUSTERS_FAST: return "SCF";
    case BP_WORK_VERIFY_SCRUB_BLOBS_FAST: return "SBF";
    case BP_WORK_VERIFY_BLOCKLET_REFERENCES_ONLINE: return "RCVOL";
    case BP_WORK_CUSTOM: return "CUSTOM";
  }
  BV_FAIL("Unknown work type.");
  return "";
}

const char* bp_work_type_description(bp_work_type type) {
  switch (type) {
    case BP_WORK_VERIFY_CLUSTER: return "Verify Cluster";
    case BP_WORK_VERIFY_SCRUB_CLUSTERS_FAST: return "Verify Scrub Clusters Fast";
    case BP_WORK_VERIFY_SCRUB_BLOBS_FAST: return "Verify Scrub BLOBs Fast";
    case BP_WORK_VERIFY_BLOCKLET_REFERENCES_ONLINE: return "Verify Blocklet References Online";
    case BP_WORK_CUSTOM: return "Custom";
  }
  BV_FAIL("Forgot to set default description text for work type.");
  return "";
}

const char* bp_work_priority_name(bp_work_priority priority) {
  switch (priority) {
    case BP_WORK_LOW: return "Low";
    case BP_WORK_NORMAL: return "Normal";
    case BP_WORK_HIGH: return "High";
  }
  BV_FAIL("Unknown work priority.");
  return "";
}

const char* bp_work_status_name(bp_work_status status) {
  switch (status) {
    case BP_WORK_CONTINUE: return "Continue";
    case BP_WORK_WOULD_BLOCK: return "WouldBlock";
    case BP_WORK_COMPLETED: return "Completed";
  }
  BV_FAIL("Unknown work status.");
  return "";
}

// Replacing a type's callbacks affects later jobs; each queued entry carries its own copy.
void bp_work_queue_set_builtin_callbacks(bp_work_type type, const bp_work_callbacks* callbacks) {
  if (type >= BP_WORK_CUSTOM) BV_FAIL("Unexpected work type: %u.", static_cast<unsigned>(type));
  if (callbacks == nullptr || callbacks->execute == nullptr || callbacks->progress == nullptr ||
      callbacks->compare == nullptr || callbacks->merge == nullptr || callbacks->finish == nullptr)
    BV_FAIL("Callback function for work type \"%s\" is NULL.", bp_work_type_name(type));
  Builtins& b = builtins();
  std::lock_guard<std::mutex> hold(b.mutex);
  b.callbacks[type] = *callbacks;
  b.set[type] = true;
}

error_stack* bp_work_queue_create(const bp_settings_t* settings, bp_statistics_t* stats, bv_log* log,
                                  bp_work_queue** out) {
  auto* q = new bp_work_queue();
  q->log = log;
  q->settings = settings;
  q->stats = stats;
  error_stack* e = bp_wrapper_create_mutex(&q->mutex, "Work queue mutex");
  if (e == nullptr) e = bp_wrapper_create_condition(q->mutex, &q->cond);
  if (e == nullptr) {
    const int64_t threads = bp_settings_get_int(settings, kSettingThreadCount);
    // Set before the first thread starts, together with percent and allowed, because the workers
    // read them as soon as they run.
    q->thread_count = threads < 0 ? 0 : static_cast<uint64_t>(threads);
    q->percent = read_percent(settings);
    q->allowed = allowed_for(q->percent, q->thread_count);
    for (uint64_t i = 0; i < q->thread_count && e == nullptr; ++i) {
      auto* t = new bp_work_queue_thread();
      t->queue = q;
      e = bp_wrapper_thread_start(bp_work_queue_thread_main, t, kThreadName, &t->thread);
      if (e != nullptr) {
        // This thread did not start and is not in the list, so free_queue would miss it.
        delete t;
        break;
      }
      q->threads.push_back(t);
    }
  }
  if (e != nullptr) {
    free_queue(q);
    return e;
  }
  bv_mutex_lock(q->mutex);
  q->accepting = true;
  bv_mutex_unlock(q->mutex);
  *out = q;
  return nullptr;
}

uint64_t bp_work_queue_add_job(bp_work_queue* queue, bp_work_type type, const char* description,
                               bp_work_priority priority, void* context, bool blocks_termination, bv_log* log) {
  check(queue);
  if (type > BP_WORK_CUSTOM) BV_FAIL("Unknown work type.");
  if (type == BP_WORK_CUSTOM) BV_FAIL("Custom type required iff type is custom.");
  bp_work_callbacks callbacks;
  {
    // The callbacks are copied out under the table's lock, which is released before the queue's
    // mutex is taken; the two are not held together.
    Builtins& b = builtins();
    std::lock_guard<std::mutex> hold(b.mutex);
    if (!b.set[type]) BV_FAIL("Callback function for work type \"%s\" is NULL.", bp_work_type_name(type));
    callbacks = b.callbacks[type];
  }
  if (description == nullptr) description = bp_work_type_description(type);
  return bp_work_queue_add(queue, type, nullptr, description, priority, context, callbacks, blocks_termination, log);
}

uint64_t bp_work_queue_add_custom_job(bp_work_queue* queue, const char* custom_type, const char* description,
                                      bp_work_priority priority, void* context, const bp_work_callbacks* callbacks,
                                      bool blocks_termination, bv_log* log) {
  check(queue);
  if (custom_type == nullptr) BV_FAIL("Expected custom type string.");
  if (description == nullptr) BV_FAIL("Expected description.");
  if (callbacks == nullptr || callbacks->execute == nullptr || callbacks->progress == nullptr ||
      callbacks->compare == nullptr || callbacks->merge == nullptr || callbacks->finish == nullptr)
    BV_FAIL("Callback function for custom work entry is NULL.");
  return bp_work_queue_add(queue, BP_WORK_CUSTOM, custom_type, description, priority, context, *callbacks,
                           blocks_termination, log);
}

// Once this returns, the job's finish callback has returned too, so the caller may free what it
// used.
void bp_work_queue_cancel_job(bp_work_queue* queue, uint64_t job, bv_log* log) {
  check(queue);
  if (job == 0) BV_FAIL("Invalid job number.");
  bv_mutex_lock(queue->mutex);
  cancel_locked(queue, job);
  bv_mutex_unlock(queue->mutex);
  BP_LOG(log, LOG_DEBUG_1, "Work entry with job number %lu is cancelled.", static_cast<unsigned long>(job));
}

// A suspended queue makes no progress, so at 0 percent this blocks until the percent is raised or
// the job is cancelled. Like cancelling, it must not be called from the job's own callbacks.
void bp_work_queue_wait_job(bp_work_queue* queue, uint64_t job) {
  check(queue);
  if (job == 0) BV_FAIL("Invalid job number.");
  bv_mutex_lock(queue->mutex);
  wait_locked(queue, job);
  bv_mutex_unlock(queue->mutex);
}

// Only the pointer is kept, so the settings must live as long as the queue may read them. The
// thread count does not follow the new settings. set_throttle takes the mutex itself, hence the
// release before the call.
void bp_work_queue_use_settings(bp_work_queue* queue, const bp_settings_t* settings, bv_log* log) {
  check(queue);
  bv_mutex_lock(queue->mutex);
  queue->settings = settings;
  bv_mutex_unlock(queue->mutex);
  bp_work_queue_set_throttle(queue, log);
}

void bp_work_queue_set_throttle(bp_work_queue* queue, bv_log* log) {
  check(queue);
  bv_mutex_lock(queue->mutex);
  const uint64_t percent = read_percent(queue->settings);
  if (percent != queue->percent) {
    const uint64_t old_percent = queue->percent;
    const uint64_t old_allowed = queue->allowed;
    queue->percent = percent;
    queue->allowed = allowed_for(percent, queue->thread_count);
    // Wakes idle workers when more may run, and paused ones so that they
    // measure their pause against the new percent.
    if (queue->queued > 0 || queue->allowed < old_allowed) condition_broadcast(queue->cond);
    if (queue->allowed == 0)
      BP_LOG(log, LOG_WARNING, "Work queue is throttled at %lu%% (previously was %lu%%). All work will be suspended.",
             static_cast<unsigned long>(percent), static_cast<unsigned long>(old_percent));
    else
      BP_LOG(log, LOG_INFORMATION, "Work queue is throttled at %lu%% (previously was %lu%%).",
             static_cast<unsigned long>(percent), static_cast<unsigned long>(old_percent));
  }
  bv_mutex_unlock(queue->mutex);
}

// First cancels the jobs that need not be waited for, then waits for the rest to complete. The
// workers stay alive and idle afterwards; destroy ends them.
void bp_work_queue_terminate(bp_work_queue* queue, bv_log* log) {
  check(queue);
  bv_mutex_lock(queue->mutex);
  if (!queue->accepting) BV_FAIL("Attempt to terminate already-terminated work queue.");
  // Cleared first, because the mutex is released repeatedly below and a job added in between would
  // escape the walk.
  queue->accepting = false;
  // Cancelling releases the mutex, so the walk starts over after each one.
  for (bool again = true; again;) {
    again = false;
    // Evaluated anew on each pass, since the throttle may change while a cancel has the mutex
    // released. Without a worker able to run, a blocking job would be waited for forever, so it is
    // cancelled as well.
    const bool runnable = queue->thread_count > 0 && queue->allowed > 0;
    bp_work_queue_entry* e = queue->head;
    for (uint64_t i = 0; e != nullptr && i < queue->queued; ++i, e = e->next) {
      if (e->blocks_termination && runnable) continue;
      // Copied because cancelling deletes the entry, and the number is still needed for the log.
      const uint64_t job = e->job;
      if (e->blocks_termination)
        BP_LOG(log, LOG_WARNING, "Work entry with job number %lu (%s) cannot run; cancelling it to terminate.",
               static_cast<unsigned long>(job), entry_name(e));
      cancel_locked(queue, job);
      BP_LOG(log, LOG_DEBUG_1, "Work entry with job number %lu is cancelled.", static_cast<unsigned long>(job));
      again = true;
      break;
    }
  }
  while (queue->head != nullptr) {
    if (!queue->head->blocks_termination)
      BV_FAIL("Entry does not block termination. Should have been removed earlier, or may have been incorrectly added "
              "after bp_work_queue_terminate() had been called.");
    wait_locked(queue, queue->head->job);
  }
  while (queue->active > 0 || queue->finishing > 0) condition_wait(queue->cond);
  bv_mutex_unlock(queue->mutex);
}

// Needs a terminate that has returned, and no other thread may still be using the queue.
void bp_work_queue_destroy(bp_work_queue* queue) {
  check(queue);
  bv_mutex_lock(queue->mutex);
  if (queue->accepting) BV_FAIL("Attempt to destroy active work queue.");
  if (queue->queued != 0 || queue->head != nullptr) BV_FAIL("Attempt to destroy work queue with queued jobs.");
  if (queue->finishing != 0) BV_FAIL("Attempt to destroy work queue before all jobs destroyed.");
  bv_mutex_unlock(queue->mutex);
  free_queue(queue);
}

// Returns a snapshot in priority order; jobs whose finish callback is running are no longer in it.
// The progress callbacks run under the mutex, so a slow one holds up the workers and all other
// callers, and they may overlap with execute on the same context.
std::vector<bp_work_job_info> bp_work_queue_list_jobs(bp_work_queue* queue) {
  check(queue);
  std::vector<bp_work_job_info> jobs;
  bv_mutex_lock(queue->mutex);
  bp_work_queue_entry* e = queue->head;
  // The first flag lets the walk enter at the head and stop when it comes round to it again.
  for (bool first = true; e != nullptr && (first || e != queue->head); e = e->next, first = false) {
    bp_work_job_info info;
    info.job = e->job;
    info.type = e->type;
    info.type_name = e->type == BP_WORK_CUSTOM ? e->custom_type : bp_work_type_name(e->type);
    info.description = e->description;
    info.priority = e->priority;
    if (e->callbacks.progress != nullptr) e->callbacks.progress(e->context, &info.done, &info.remaining);
    jobs.push_back(std::move(info));
  }
  bv_mutex_unlock(queue->mutex);
  return jobs;
}

// Jobs whose finish callback is still running are not counted, so 0 does not mean that every
// callback has returned.
uint64_t bp_work_queue_get_queued_count(bp_work_queue* queue) {
  check(queue);
  bv_mutex_lock(queue->mutex);
  const uint64_t n = queue->queued;
  bv_mutex_unlock(queue->mutex);
  return n;
}

// Read without the mutex: the count does not change once create has set it.
uint64_t bp_work_queue_get_thread_count(bp_work_queue* queue) {
  check(queue);
  return queue->thread_count;
}

uint64_t bp_work_queue_get_allowed_active(bp_work_queue* queue) {
  check(queue);
  bv_mutex_lock(queue->mutex);
  const uint64_t n = queue->allowed;
  bv_mutex_unlock(queue->mutex);
  return n;
}
