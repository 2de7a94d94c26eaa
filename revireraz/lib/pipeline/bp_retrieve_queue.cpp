#include "revireraz/lib/pipeline/bp_retrieve_queue.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "lib_brisvane_c/bv_metrics.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/condition.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/cluster/bp_cluster_body.h"
#include "revireraz/lib/pipeline/bp_retrieve_blocklet.h"

namespace {

constexpr uint32_t kQueueMagic1 = 0xa481e7b5, kQueueMagic2 = 0xf0aed4cb;
constexpr uint32_t kQueueDead1 = 0x5b7e184a, kQueueDead2 = 0xf512b34;
constexpr uint32_t kEntryMagic1 = 0xfc9f2369, kEntryMagic2 = 0xde8a4bf8;
constexpr uint32_t kEntryDead1 = 0x360dc96, kEntryDead2 = 0x2175b407;
constexpr uint32_t kThreadMagic1 = 0xd6516dce, kThreadMagic2 = 0xe0b285ba;
constexpr uint32_t kThreadDead1 = 0x29ae9231, kThreadDead2 = 0x1f4d7a45;

constexpr uint32_t kSettingThreadCount = 106;  // RetrieveQueueThreadCount

enum State : uint32_t { kActive = 0, kPending = 1, kFailed = 2 };

struct Entry {
  uint32_t magic1 = kEntryMagic1;
  uint64_t value = 0;
  bp::RetrieveSession* session = nullptr;
  uint64_t job = 0;
  uint32_t cluster = 0;
  uint32_t state = kPending;
  bp_retrieve_blocklet* records = nullptr;
  uint64_t count = 0;
  error_stack* error = nullptr;
  uint32_t magic2 = kEntryMagic2;
};

void CheckEntry(const Entry* e) {
  if (e == nullptr) BV_FAIL("Entry is NULL.");
  if (e->magic1 != kEntryMagic1) BV_FAIL("Entry mag1.");
  if (e->magic2 != kEntryMagic2) BV_FAIL("Entry mag2.");
  if (e->state > kFailed) BV_FAIL("Unknown entry state.");
  if (e->error != nullptr && e->state != kFailed) BV_FAIL("Error set on non-error state.");
}

void DestroyEntry(Entry* e) {
  CheckEntry(e);
  if (e->error != nullptr) errstack_destroy(e->error);
  e->magic1 = kEntryDead1;
  e->magic2 = kEntryDead2;
  delete e;
}

struct Worker {
  uint32_t magic1 = kThreadMagic1;
  bv_thread* thread = nullptr;
  bp_cluster_context* context = nullptr;
  bp_retrieve_queue* queue = nullptr;
  uint32_t magic2 = kThreadMagic2;
};

void CheckWorker(const Worker* w) {
  if (w == nullptr) BV_FAIL("Retrieve thread is NULL.");
  if (w->magic1 != kThreadMagic1) BV_FAIL("Retrieve thread mag1.");
  if (w->magic2 != kThreadMagic2) BV_FAIL("Retrieve thread mag2.");
}

void FreeWorker(Worker* w) {
  CheckWorker(w);
  if (w->context != nullptr) bp_cluster_context_destroy(w->context);
  w->magic1 = kThreadDead1;
  w->magic2 = kThreadDead2;
  delete w;
}

error_stack* Stopped() {
  error_stack* e = errstack_create(BP_ERR_CANCELLED, "Internal reference #7D2A0C91.");
  errstack_add(e, "The retrieve queue has stopped; the blocklets were not read.");
  return e;
}

}  // namespace

struct bp_retrieve_queue {
  uint32_t magic1 = kQueueMagic1;
  bv_log* log = nullptr;
  bv_mutex* mutex = nullptr;
  condition* cond = nullptr;  // waiters and stop: an entry was read, failed or dropped
  // Idle workers wait apart, so that an entry wakes one worker rather than
  // every thread of the queue.
  condition* work = nullptr;
  std::vector<Worker*> workers;
  uint64_t pending = 0;
  uint64_t active = 0;
  std::vector<Entry*> entries;  // not yet collected, in the order added
  uint64_t next_job = 1;
  bool stopping = false;
  bool stopped = false;  // workers joined
  uint32_t magic2 = kQueueMagic2;
};

namespace {

// Removes entry i of the array and destroys it (mutex held).
void RemoveAt(bp_retrieve_queue* q, size_t i) {
  Entry* e = q->entries[i];
  q->entries.erase(q->entries.begin() + static_cast<std::ptrdiff_t>(i));
  DestroyEntry(e);
}

void Fail(Entry* e, error_stack* error) {
  e->state = kFailed;
  e->error = error;
}

// Whether an entry of the job is still pending or being read (mutex held).
bool Busy(const bp_retrieve_queue* q, uint64_t job) {
  for (const Entry* e : q->entries)
    if (e->job == job && e->state != kFailed) return true;
  return false;
}

// Takes a pending entry for its reader (mutex held).
void Take(bp_retrieve_queue* q, Entry* e) {
  e->state = kActive;
  ++q->active;
  --q->pending;
}

// Reads a taken entry (mutex held on entry and return, not while reading)
// and records its end: a read entry goes, a failed one stays for the wait
// and ends its job.
void Run(bp_retrieve_queue* q, Entry* taken, bp_cluster_context* context) {
  const uint64_t job = taken->job;
  bv_mutex_unlock(q->mutex);
  error_stack* error =
      taken->session->retrieve_blocklets(q->log, taken->cluster, taken->value, context, taken->records, taken->count);
  bv_mutex_lock(q->mutex);
  auto at = std::find(q->entries.begin(), q->entries.end(), taken);
  if (at == q->entries.end()) BV_FAIL("Entry not found.");
  if (error != nullptr) {
    Fail(taken, error);
    // The job ends at its first failed cluster: what no worker has taken
    // is dropped unread.
    for (size_t i = 0; i < q->entries.size();) {
      Entry* e = q->entries[i];
      if (e->job == taken->job && e->state == kPending) {
        --q->pending;
        RemoveAt(q, i);
      } else {
        ++i;
      }
    }
  } else {
    RemoveAt(q, static_cast<size_t>(at - q->entries.begin()));
  }
  --q->active;
  // Waiters wait for a job's end, stop for the last active entry: other
  // ends wake nobody.
  if (q->stopping || !Busy(q, job)) condition_broadcast(q->cond);
}

void bp_retrieve_queue_thread(void* argument) {
  Worker* w = static_cast<Worker*>(argument);
  CheckWorker(w);
  bp_retrieve_queue* q = w->queue;
  bv_mutex_lock(q->mutex);
  for (;;) {
    if (q->stopping) break;
    Entry* taken = nullptr;
    if (q->pending != 0) {
      for (Entry* e : q->entries) {
        if (e->state == kPending) {
          taken = e;
          break;
        }
      }
    }
    if (taken == nullptr) {
      condition_wait(q->work);
      continue;
    }
    Take(q, taken);
    Run(q, taken, w->context);
  }
  bv_mutex_unlock(q->mutex);
}

bool Carried(const bp_retrieve_queue* q, uint64_t job) {
  for (const Entry* e : q->entries)
    if (e->job == job) return true;
  return false;
}

void JoinWorkers(bp_retrieve_queue* q) {
  for (Worker* w : q->workers) {
    CheckWorker(w);
    bv_thread_join(w->thread);
    FreeWorker(w);
  }
  q->workers.clear();
}

void FreeQueue(bp_retrieve_queue* q) {
  q->magic1 = kQueueDead1;
  for (Entry* e : q->entries) DestroyEntry(e);
  q->entries.clear();
  if (q->work != nullptr) condition_destroy_free(q->work);
  if (q->cond != nullptr) condition_destroy_free(q->cond);
  if (q->mutex != nullptr) bv_mutex_destroy_free(q->mutex);
  q->magic2 = kQueueDead2;
  delete q;
}

}  // namespace

void bp_retrieve_queue_check(const bp_retrieve_queue* q) {
  if (q == nullptr) BV_FAIL("Retrieve queue is NULL.");
  if (q->magic1 != kQueueMagic1) BV_FAIL("Retrieve queue MAG1.");
  if (q->magic2 != kQueueMagic2) BV_FAIL("Retrieve queue MAG2.");
}

error_stack* bp_retrieve_queue_create(const bp_settings_t* settings, bv_log* log, bp_retrieve_queue** out) {
  int64_t threads = bp_settings_get_int(settings, kSettingThreadCount);
  if (threads <= 0) {
    error_stack* e = errstack_create(BP_ERR_BAD_SETTINGS, "Internal reference #51E6A3D8.");
    errstack_add(e, "RetrieveQueueThreadCount is %ld; the retrieve queue needs at least one thread.",
                 static_cast<long>(threads));
    return e;
  }
  auto* q = new bp_retrieve_queue();
  q->log = log;
  error_stack* e = bp_wrapper_create_mutex(&q->mutex, "retrieve queue mutex");
  if (e == nullptr) e = bp_wrapper_create_condition(q->mutex, &q->cond);
  if (e == nullptr) e = bp_wrapper_create_condition(q->mutex, &q->work);
  for (int64_t i = 0; e == nullptr && i < threads; ++i) {
    auto* w = new Worker();
    w->queue = q;
    w->context = bp_cluster_context_create(settings);
    e = bp_wrapper_thread_start(bp_retrieve_queue_thread, w, "retrieve_queue", &w->thread);
    if (e != nullptr) {
      FreeWorker(w);
      break;
    }
    q->workers.push_back(w);
  }
  if (e != nullptr) {
    if (q->mutex != nullptr && q->cond != nullptr && q->work != nullptr) bp_retrieve_queue_stop(q);
    FreeQueue(q);
    return e;
  }
  *out = q;
  return nullptr;
}

namespace {

// Queues the job's entries and wakes one idle worker per entry beyond the
// first `own` (mutex not held). Answers the job number.
uint64_t Add(bp_retrieve_queue* q, bp::RetrieveSession* session, uint64_t value, bp_retrieve_blocklet* records,
             uint64_t count, uint64_t own) {
  bp_retrieve_queue_check(q);
  uint64_t start = bv_metrics_now();
  bp_retrieve_blocklet_sort(records, count);
  bv_mutex_lock(q->mutex);
  uint64_t job = q->next_job;
  while (job == 0 || Carried(q, job)) ++job;
  q->next_job = job + 1;
  uint64_t added = 0;
  for (uint64_t i = 0; i < count;) {
    uint64_t run = bp_retrieve_blocklet_run_length(records, count, i);
    auto* e = new Entry();
    e->value = value;
    e->session = session;
    e->job = job;
    e->cluster = records[i].cluster;
    e->records = records + i;
    e->count = run;
    if (q->stopping) {
      Fail(e, Stopped());
    } else {
      ++q->pending;
      ++added;
    }
    q->entries.push_back(e);
    i += run;
  }
  // One idle worker per entry; busy ones look for pending entries before
  // they wait.
  const uint64_t wake = added > own ? added - own : 0;
  for (uint64_t k = 0; k < wake && k < q->workers.size(); ++k) condition_signal(q->work);
  bv_mutex_unlock(q->mutex);
  bv_metrics_record_elapsed("retrieve queue add", start);
  return job;
}

// Waits for the job's entries and collects them (mutex held).
error_stack* Collect(bp_retrieve_queue* q, uint64_t job) {
  for (;;) {
    uint64_t start = bv_metrics_now();
    const bool busy = Busy(q, job);
    if (!busy) {
      bv_metrics_record_elapsed("retrieve queue job active sweep (false)", start);
      break;
    }
    bv_metrics_record_elapsed("retrieve queue job active sweep (true)", start);
    // Stopping fails what is pending and waits for what is active, so a
    // waiter always sees its job end; it never collects a live entry.
    condition_wait(q->cond);
  }
  error_stack* first = nullptr;
  for (size_t i = 0; i < q->entries.size();) {
    Entry* e = q->entries[i];
    if (e->job != job) {
      ++i;
      continue;
    }
    CheckEntry(e);
    if (e->state != kFailed) BV_FAIL("Job is still active.");
    if (first == nullptr) first = std::exchange(e->error, nullptr);
    RemoveAt(q, i);
  }
  return first;
}

}  // namespace

uint64_t bp_retrieve_queue_add(bp_retrieve_queue* q, bp::RetrieveSession* session, uint64_t value,
                               bp_retrieve_blocklet* records, uint64_t count) {
  return Add(q, session, value, records, count, 0);
}

error_stack* bp_retrieve_queue_run(bp_retrieve_queue* q, bp::RetrieveSession* session, uint64_t value,
                                   bp_retrieve_blocklet* records, uint64_t count, bp_cluster_context* context) {
  if (context == nullptr) BV_FAIL("NULL context to retrieve queue run.");
  const uint64_t job = Add(q, session, value, records, count, 1);
  bv_mutex_lock(q->mutex);
  // The caller reads its own job's entries rather than sleep while a
  // worker does: one hand-off less each way. Workers take the others.
  while (!q->stopping) {
    Entry* taken = nullptr;
    for (Entry* e : q->entries) {
      if (e->job == job && e->state == kPending) {
        taken = e;
        break;
      }
    }
    if (taken == nullptr) break;
    Take(q, taken);
    Run(q, taken, context);
  }
  error_stack* first = Collect(q, job);
  bv_mutex_unlock(q->mutex);
  return first;
}

error_stack* bp_retrieve_queue_wait(bp_retrieve_queue* q, uint64_t job) {
  bp_retrieve_queue_check(q);
  if (job == 0) BV_FAIL("Invalid job number.");
  bv_mutex_lock(q->mutex);
  error_stack* first = Collect(q, job);
  bv_mutex_unlock(q->mutex);
  return first;
}

void bp_retrieve_queue_stop(bp_retrieve_queue* q) {
  bv_mutex_lock(q->mutex);
  if (!q->stopping) {
    q->stopping = true;
    for (Entry* e : q->entries) {
      if (e->state == kPending) {
        Fail(e, Stopped());
        --q->pending;
      }
    }
  }
  while (q->active != 0) condition_wait(q->cond);
  condition_broadcast(q->cond);
  condition_broadcast(q->work);
  bv_mutex_unlock(q->mutex);
  if (!q->stopped) {
    JoinWorkers(q);
    q->stopped = true;
  }
}

void bp_retrieve_queue_destroy(bp_retrieve_queue* q) {
  bp_retrieve_queue_check(q);
  bp_retrieve_queue_stop(q);
  FreeQueue(q);
}

uint64_t bp_retrieve_queue_thread_count(const bp_retrieve_queue* q) {
  bp_retrieve_queue_check(q);
  return q->workers.size();
}
