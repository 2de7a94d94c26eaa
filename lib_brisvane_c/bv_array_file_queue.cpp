/*
 * Keeps queued reads, writes and syncs in one list under one mutex and lets a pool of workers, or
 * the thread that waits, run them. A job enters as pending, turns to running when taken, and runs
 * with the mutex released. Success removes it from the list, while failure leaves it there with
 * its error until a wait for its id collects it. Create starts the workers, and destroy stops and
 * joins them before it frees the list.
 */
#include "lib_brisvane_c/bv_array_file_queue.h"

#include <new>
#include <vector>

#include "lib_brisvane_c/bv_array_file.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/condition.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/syswrap.h"

namespace {

constexpr uint32_t kMagic1 = 0xEB6B825Cu;
constexpr uint32_t kMagic2 = 0xDDEDCE9Bu;
// The dead values are the bitwise complements of the live ones, so check rejects a queue that
// carries them.
constexpr uint32_t kDeadMagic1 = 0x14947DA3u;
constexpr uint32_t kDeadMagic2 = 0x22123164u;

// Thread names hold at most 15 characters.
constexpr char kWorkerName[] = "array_file_queu";

constexpr uint32_t kWrite = 0;
constexpr uint32_t kRead = 1;
constexpr uint32_t kSync = 2;

constexpr uint32_t kRunning = 0;
constexpr uint32_t kPending = 1;
constexpr uint32_t kFailed = 2;

// A queued call with its arguments. The queue owns the job itself, but the file, buffer and flag
// remain the caller's. The result is set when the job fails and then belongs to the job until a
// wait or the destroy disposes of it.
struct Job {
  uint64_t job_id;
  uint32_t kind;
  uint32_t state;
  bv_array_file* file;
  bv_io_stat* stat;
  void* buffer;
  uint64_t length;
  uint64_t block;
  uint32_t offset;
  bool* short_read;
  error_stack* result;
};

}  // namespace

struct bv_array_file_queue {
  uint32_t magic1;
  std::vector<bv_thread*> threads;
  bv_mutex* mutex;
  condition* changed;  // broadcast on every change
  // Guarded by mutex:
  uint64_t last_job_id;
  std::vector<Job*> jobs;  // queued, running and failed, in queuing order
  // Jobs in state kPending and kRunning respectively. Failed jobs count in neither, although they
  // are still in the list.
  uint64_t pending;
  uint64_t active;
  bool stop;
  uint32_t magic2;
};

namespace {

void check(const bv_array_file_queue* q) {
  if (q == nullptr) BV_FAIL("Array file queue is NULL.");
  if (q->magic1 != kMagic1) BV_FAIL("Array file queue MAG1.");
  if (q->magic2 != kMagic2) BV_FAIL("Array file queue MAG2.");
}

error_stack* run(Job* job) {
  switch (job->kind) {
    case kWrite:
      return bv_array_file_write_bytes(job->file, job->stat, job->block, job->offset, job->buffer, job->length);
    case kRead:
      return bv_array_file_read_bytes(job->file, job->stat, job->block, job->offset, job->short_read, job->buffer,
                                      job->length);
    case kSync:
      return bv_array_file_sync(job->file);
    default:
      BV_FAIL("Invalid entry type.");
      return nullptr;
  }
}

// Runs a job taken from the list; the caller holds the mutex, which is
// released while the job runs.
void run_taken(bv_array_file_queue* q, Job* job) {
  // State and counters change before the unlock, so no other thread can take the same job and
  // stop_workers sees it as active.
  job->state = kRunning;
  ++q->active;
  --q->pending;
  bv_mutex_unlock(q->mutex);
  error_stack* error = run(job);
  bv_mutex_lock(q->mutex);
  if (error != nullptr) {
    job->result = error;
    job->state = kFailed;
  } else {
    // The list may have grown or lost entries while the mutex was free, so the job is looked up
    // again by its pointer instead of a remembered position.
    auto at = q->jobs.begin();
    while (at != q->jobs.end() && *at != job) ++at;
    if (at == q->jobs.end()) BV_FAIL("Entry not in the array.");
    q->jobs.erase(at);
    mem_free(job);
  }
  --q->active;
  condition_broadcast(q->changed);
}

// The first pending job, of the id when one is given (0: any).
Job* first_pending(bv_array_file_queue* q, uint64_t job_id) {
  // Spares a scan over a list that holds nothing but running and failed jobs.
  if (q->pending == 0) return nullptr;
  for (Job* job : q->jobs) {
    if (job->state == kPending && (job_id == 0 || job->job_id == job_id)) return job;
  }
  return nullptr;
}

void worker(void* argument) {
  auto* q = static_cast<bv_array_file_queue*>(argument);
  bv_mutex_lock(q->mutex);
  for (;;) {
    if (q->stop) break;
    Job* job = first_pending(q, 0);
    if (job == nullptr) {
      // A broadcast wakes the whole pool for one job, so the loop looks again after waking and may
      // find the job already taken.
      condition_wait(q->changed);
      continue;
    }
    run_taken(q, job);
  }
  bv_mutex_unlock(q->mutex);
}

void queue_job(bv_array_file_queue* q, const Job& fields) {
  check(q);
  auto* job = static_cast<Job*>(mem_alloc(sizeof(Job)));
  *job = fields;
  // The queuing functions pass 0 here, which equals kRunning. Without this line no thread would
  // pick the job up and a wait for its id would block.
  job->state = kPending;
  job->result = nullptr;
  bv::MutexLock hold(q->mutex);
  q->jobs.push_back(job);
  ++q->pending;
  // Workers and waiters share the condition. Waking a single thread could hit a waiter for another
  // id and leave the job lying.
  condition_broadcast(q->changed);
}

// Sets stop at a moment when no job runs, then joins. The join comes after the unlock because a
// worker needs the mutex to see the flag and leave.
void stop_workers(bv_array_file_queue* q) {
  bv_mutex_lock(q->mutex);
  while (q->active != 0) condition_wait(q->changed);
  q->stop = true;
  condition_broadcast(q->changed);
  bv_mutex_unlock(q->mutex);
  for (bv_thread* t : q->threads) bv_thread_join(t);
  q->threads.clear();
}

void free_queue(bv_array_file_queue* q) {
  for (Job* job : q->jobs) {
    errstack_discard(job->result);
    mem_free(job);
  }
  q->jobs.clear();
  if (q->changed != nullptr) condition_destroy_free(q->changed);
  bv_mutex_destroy_free(q->mutex);
  q->magic1 = kDeadMagic1;
  q->magic2 = kDeadMagic2;
  q->~bv_array_file_queue();
  mem_free(q);
}

}  // namespace

error_stack* bv_array_file_queue_create(bv_log* log, uint32_t thread_count, const char* name,
                                        bv_array_file_queue** out) {
  *out = nullptr;
  if (thread_count == 0) BV_FAIL("Thread count is 0.");
  auto* q = new (mem_alloc(sizeof(bv_array_file_queue))) bv_array_file_queue;
  q->magic1 = kMagic1;
  q->jobs.reserve(thread_count);
  // Ids are incremented before they are handed out, which keeps 0 free as the "any job" value of
  // first_pending.
  q->last_job_id = 0;
  q->pending = 0;
  q->active = 0;
  q->stop = false;
  q->mutex = bv_mutex_create_printf(kBvMutexRankNone, "%s (%s)", "Array File Queue Mutex", name);
  q->changed = nullptr;
  error_stack* error = sys_condition_create(nullptr, log, nullptr, q->mutex, &q->changed);
  q->magic2 = kMagic2;
  for (uint32_t i = 0; error == nullptr && i < thread_count; ++i) {
    bv_thread* thread = nullptr;
    error = sys_thread_launch(nullptr, log, nullptr, worker, q, kWorkerName, &thread);
    if (error == nullptr) q->threads.push_back(thread);
  }
  if (error != nullptr) {
    // Without the condition no worker was started, so there is nothing to stop. Otherwise the
    // workers launched before the failure must be joined before the queue they use is freed.
    if (q->changed != nullptr) stop_workers(q);
    free_queue(q);
    return error;
  }
  *out = q;
  return nullptr;
}

void bv_array_file_queue_destroy(bv_array_file_queue* q) {
  check(q);
  stop_workers(q);
  free_queue(q);
}

uint64_t bv_array_file_queue_next_job_id(bv_array_file_queue* q) {
  check(q);
  bv::MutexLock hold(q->mutex);
  return ++q->last_job_id;
}

void bv_array_file_queue_write(bv_array_file_queue* q, uint64_t job_id, bv_array_file* file, bv_io_stat* stat,
                               uint64_t block, uint32_t offset, const void* data, uint64_t length) {
  // Reads and writes share the buffer field. The cast is harmless because run hands a write's
  // buffer on as const data.
  queue_job(q, Job{job_id, kWrite, 0, file, stat, const_cast<void*>(data), length, block, offset, nullptr, nullptr});
}

void bv_array_file_queue_read(bv_array_file_queue* q, uint64_t job_id, bv_array_file* file, bv_io_stat* stat,
                              uint64_t block, uint32_t offset, bool* short_read, void* buffer, uint64_t length) {
  queue_job(q, Job{job_id, kRead, 0, file, stat, buffer, length, block, offset, short_read, nullptr});
}

// The sync is not ordered after writes queued under the same id. A caller that needs them on disk
// waits for the writes first and then queues the sync.
void bv_array_file_queue_sync(bv_array_file_queue* q, uint64_t job_id, bv_array_file* file) {
  queue_job(q, Job{job_id, kSync, 0, file, nullptr, nullptr, 0, 0, 0, nullptr, nullptr});
}

error_stack* bv_array_file_queue_wait(bv_array_file_queue* q, uint64_t job_id) {
  check(q);
  bv::MutexLock hold(q->mutex);
  for (;;) {
    // A job of the id no worker has taken yet runs here rather than wait
    // for a worker to wake: the wait never takes longer than doing the
    // work alone.
    Job* mine = q->stop ? nullptr : first_pending(q, job_id);
    if (mine != nullptr) {
      run_taken(q, mine);
      // The mutex was free during the run, so the list has to be searched afresh.
      continue;
    }
    bool outstanding = false;
    for (Job* job : q->jobs) outstanding |= job->job_id == job_id && job->state != kFailed;
    if (!outstanding || q->stop) break;
    condition_wait(q->changed);
  }
  // The list keeps queuing order, so the error returned belongs to the job queued first, even if a
  // later one failed earlier. Collected jobs leave the list, and a second wait for the id returns
  // NULL.
  error_stack* first = nullptr;
  for (auto at = q->jobs.begin(); at != q->jobs.end();) {
    Job* job = *at;
    if (job->job_id != job_id) {
      ++at;
      continue;
    }
    if (job->state != kFailed) BV_FAIL("Job is still active.");
    if (first == nullptr) first = job->result;
    else errstack_destroy(job->result);
    mem_free(job);
    at = q->jobs.erase(at);
  }
  return first;
}
