#include "revireraz/lib/pipeline/bp_blocklet_extractor.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include "lib_brisvane_c/bv_kvparam.h"
#include "lib_brisvane_c/bv_metrics.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/condition.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/o_stream.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_body.h"
#include "revireraz/lib/cluster/bp_cluster_header.h"

namespace {

constexpr uint32_t kMagic1 = 0x5bbcd410, kMagic2 = 0x51cb0e21;
constexpr uint32_t kDead1 = 0xa4432bef, kDead2 = 0xae34f1de;
constexpr size_t kStackSize = 0x80000;
constexpr int32_t kShutDown = 17;
constexpr const char* kParameter = "blocklet_extractor.thread_count";
// As many as the widest batch hash takes side by side.
constexpr uint64_t kPerHandOut = 32;
// Records that justify waking a worker to help a caller that copies too.
constexpr uint64_t kPerWake = 2 * kPerHandOut;

// A job lives on its submitter's stack; references count the job list's
// and each busy worker's hold on it (guarded by the queue mutex).
struct Job {
  const bp::BlockletCopy* copy = nullptr;
  bp_cluster_data_request* records = nullptr;
  uint64_t first = 0;
  uint64_t n = 0;
  std::atomic<uint64_t> handed_out{0};  // may run past n
  std::atomic<uint64_t> done{0};
  uint64_t references = 0;
  bv_mutex* mutex = nullptr;  // "blocklet extractor job": error, finished
  condition* cond = nullptr;
  error_stack* error = nullptr;
  bool finished = false;
};

// Keeps the first error of a job and stops it being handed out further.
void RecordError(Job* job, error_stack* error) {
  bv_mutex_lock(job->mutex);
  if (job->error == nullptr) {
    job->handed_out.store(job->n);
    job->error = error;
  } else {
    errstack_destroy(error);
  }
  if (job->handed_out.load() < job->n) BV_FAIL("Don't present more work to workers after recording an error.");
  bv_mutex_unlock(job->mutex);
}

// Drops one reference (queue mutex held); the last one finishes the job.
void Release(Job* job) {
  if (job->references == 0) BV_FAIL("Job reference count underflow.");
  if (--job->references != 0) return;
  bv_mutex_lock(job->mutex);
  if (job->error == nullptr && job->done.load() != job->n) BV_FAIL("Job must either be in error or complete.");
  if (job->finished) BV_FAIL("Job must not already have been finished.");
  job->finished = true;
  condition_broadcast(job->cond);
  bv_mutex_unlock(job->mutex);
}

error_stack* ShutDown() {
  error_stack* e = errstack_create(kShutDown, "The thread pool working on this job has been shut down.");
  return e;
}

struct Worker;

}  // namespace

struct bp_blocklet_extractor : public bp::BlockletExtractor, public bv::kvparam::INotify {
  uint32_t magic1 = kMagic1;
  bv_log* log = nullptr;
  const bp_settings_t* settings = nullptr;
  bv_mutex* threads_mutex = nullptr;  // "blocklet extractor threads mutex": workers
  std::vector<Worker*> workers;
  bool accepting = true;            // queue mutex
  bv_mutex* queue_mutex = nullptr;  // "blocklet extractor queue"
  condition* queue_cond = nullptr;
  std::deque<Job*> jobs;  // queue mutex; each holds one reference
  bool started = false;
  uint32_t magic2 = kMagic2;

  void notify() override;
  void StopAccepting();
  error_stack* extract(bv_log* log, bp_cluster* cluster, const uint8_t* segment, uint64_t start, uint64_t length,
                       bp_cluster_data_request* requests, uint32_t count, bp_cluster_context* context) override;
  error_stack* run(bv_log* log, const bp::BlockletCopy& copy, bp_cluster_data_request* requests, uint32_t count,
                   bp_cluster_context* context) override;
};

namespace {

struct Worker {
  bp_cluster_context* context = nullptr;
  std::atomic<uint8_t> stop{0};
  bp_blocklet_extractor* extractor = nullptr;
  bv_thread* thread = nullptr;
};

// Copies hand-outs of the job until none is left or one fails.
void TakeHandOuts(Job* job, bp_cluster_context* context) {
  for (;;) {
    // A few blocklets per hand-out, so that their hashes are checked
    // side by side.
    uint64_t k = job->handed_out.fetch_add(kPerHandOut);
    if (k >= job->n) break;
    const uint64_t take = std::min(kPerHandOut, job->n - k);
    error_stack* e = job->copy->copy(context, job->records + job->first + k, take);
    if (e != nullptr) {
      RecordError(job, e);
      break;
    }
    job->done.fetch_add(take);
  }
}

void WorkerMain(void* argument) {
  Worker* w = static_cast<Worker*>(argument);
  bp_blocklet_extractor* x = w->extractor;
  while (w->stop.load() == 0) {
    Job* job = nullptr;
    bv_mutex_lock(x->queue_mutex);
    if (x->jobs.empty() && w->stop.load() == 0) condition_wait(x->queue_cond);
    while (w->stop.load() == 0 && !x->jobs.empty()) {
      Job* front = x->jobs.front();
      if (front->handed_out.load() >= front->n) {
        x->jobs.pop_front();
        Release(front);
        continue;
      }
      job = front;
      ++job->references;
      break;
    }
    bv_mutex_unlock(x->queue_mutex);
    if (job == nullptr) continue;
    TakeHandOuts(job, w->context);
    bv_mutex_lock(x->queue_mutex);
    Release(job);
    bv_mutex_unlock(x->queue_mutex);
  }
}

error_stack* StartWorker(bp_blocklet_extractor* x, Worker** out) {
  auto* w = new Worker();
  w->extractor = x;
  w->context = bp_cluster_context_create(x->settings);
  w->thread = bv_thread_create_sized(kStackSize, WorkerMain, w, "blocklet_extractor");
  if (w->thread == nullptr) {
    bp_cluster_context_destroy(w->context);
    delete w;
    error_stack* e = errstack_create(kErrNoMemory, "Internal reference #0CC8BA33.");
    errstack_add(e, "Out of memory or other system resources.");
    errstack_add(e, "Error launching thread.");
    return e;
  }
  *out = w;
  return nullptr;
}

void StopWorker(bp_blocklet_extractor* x, Worker* w) {
  // The store is sequentially consistent and the queue mutex orders it
  // before the wake-up: a worker that waits next sees it.
  w->stop.store(1);
  bv_mutex_lock(x->queue_mutex);
  condition_broadcast(x->queue_cond);
  bv_mutex_unlock(x->queue_mutex);
  if (w->thread == nullptr) BV_FAIL("Thread already joined.");
  bv_thread_join(w->thread);
  w->thread = nullptr;
  bp_cluster_context_destroy(w->context);
  delete w;
}

uint64_t WantedCount(bv_log* log) {
  uint64_t hardware = std::thread::hardware_concurrency();
  try {
    return static_cast<uint64_t>(bv::kvparam::get_integer(kParameter, 0, INT64_MAX));
  } catch (bv::ErrorStack& e) {
    if (errstack_code(e.get()) != kErrNoEntry)
      BP_LOG_ERRSTACK(log, LOG_WARNING, e.get(), "Unable to determine new blocklet extractor thread count.");
  }
  return hardware;
}

// The caller's own copy: used with no workers and when the pool shut down
// under the job.
error_stack* CopyInline(const bp::BlockletCopy& copy, bp_cluster_context* context, bp_cluster_data_request* records,
                        uint64_t first, uint64_t count) {
  return copy.copy(context, records + first, count);
}

class HeaderCopy final : public bp::BlockletCopy {
 public:
  HeaderCopy(bv_log* log, bp_cluster_header* header, const uint8_t* segment, uint64_t start, uint64_t length)
      : log_(log), header_(header), segment_(segment), start_(start), length_(length) {}
  error_stack* copy(bp_cluster_context* context, bp_cluster_data_request* records, uint64_t count) const override {
    // Every blocklet comes back plain and hash-checked, as the cache's own
    // inline copy does.
    return bp_cluster_header_get_blocklets_data(header_, log_, ~0ULL, context, segment_, start_, length_, records,
                                                static_cast<uint32_t>(count));
  }

 private:
  bv_log* log_;
  bp_cluster_header* header_;
  const uint8_t* segment_;
  uint64_t start_;
  uint64_t length_;
};

void PrintHelp(o_stream* os) { bp_blocklet_extractor_print_help(os); }

// Registered at start-up so the parameters' help lists this one.
struct DocRegistration {
  bv::kvparam::kvparam_doco record{};
  DocRegistration() { bv::kvparam::register_doc(&record, PrintHelp); }
  ~DocRegistration() { bv::kvparam::unregister_doc(&record); }
} g_doc_registration;

}  // namespace

// Jobs go to their submitters from now on; those queued are failed back
// (threads mutex held).
void bp_blocklet_extractor::StopAccepting() {
  bv_mutex_lock(queue_mutex);
  accepting = false;
  // Their submitters copy them themselves once the workers let go.
  while (!jobs.empty()) {
    Job* job = jobs.front();
    jobs.pop_front();
    RecordError(job, ShutDown());
    Release(job);
  }
  bv_mutex_unlock(queue_mutex);
}

void bp_blocklet_extractor::notify() {
  bp_blocklet_extractor_check(this);
  bv_mutex_lock(threads_mutex);
  uint64_t wanted = WantedCount(log);
  uint64_t current = workers.size();
  if (wanted < current) {
    if (wanted == 0) StopAccepting();
    while (workers.size() > wanted) {
      Worker* w = workers.back();
      workers.pop_back();
      StopWorker(this, w);
    }
  } else if (wanted > current) {
    bv_mutex_lock(queue_mutex);
    accepting = true;
    bv_mutex_unlock(queue_mutex);
    while (workers.size() < wanted) {
      Worker* w = nullptr;
      error_stack* e = StartWorker(this, &w);
      if (e != nullptr) {
        BP_LOG_ERRSTACK(log, LOG_ERROR, e, "Failed to increase blocklet extractor thread count from %zu to %zu.",
                        static_cast<size_t>(current), static_cast<size_t>(wanted));
        errstack_destroy(e);
        break;
      }
      workers.push_back(w);
    }
    // None started (a count of 0 to begin with, or every start failed):
    // jobs must not wait for workers that do not exist.
    if (workers.empty()) StopAccepting();
  } else if (workers.empty()) {
    StopAccepting();
  }
  if (started && workers.size() != current)
    BP_LOG(log, LOG_NOTICE, "Blocklet extractor thread count changed from %lu to %lu.",
           static_cast<unsigned long>(current), static_cast<unsigned long>(workers.size()));
  bv_mutex_unlock(threads_mutex);
}

error_stack* bp_blocklet_extractor::extract(bv_log* call_log, bp_cluster* cluster, const uint8_t* segment,
                                            uint64_t start, uint64_t length, bp_cluster_data_request* requests,
                                            uint32_t count, bp_cluster_context* context) {
  HeaderCopy copy(call_log, bp_cluster_get_header(cluster), segment, start, length);
  return bp_blocklet_extractor_get_data(this, call_log, copy, context, requests, count, 0, count);
}

error_stack* bp_blocklet_extractor::run(bv_log* call_log, const bp::BlockletCopy& copy,
                                        bp_cluster_data_request* requests, uint32_t count,
                                        bp_cluster_context* context) {
  return bp_blocklet_extractor_get_data(this, call_log, copy, context, requests, count, 0, count);
}

void bp_blocklet_extractor_check(const bp_blocklet_extractor* x) {
  if (x == nullptr) BV_FAIL("Blocklet extractor is nullptr.");
  if (x->magic1 != kMagic1) BV_FAIL("Blocklet extractor MAG1.");
  if (x->magic2 != kMagic2) BV_FAIL("Blocklet extractor MAG2.");
}

error_stack* bp_blocklet_extractor_create(bv_log* log, const bp_settings_t* settings, bp_blocklet_extractor** out) {
  auto* x = new bp_blocklet_extractor();
  x->log = log;
  x->settings = settings;
  error_stack* e = bp_wrapper_create_mutex(&x->threads_mutex, "blocklet extractor threads mutex");
  if (e == nullptr) e = bp_wrapper_create_mutex(&x->queue_mutex, "blocklet extractor queue");
  if (e == nullptr) e = bp_wrapper_create_condition(x->queue_mutex, &x->queue_cond);
  if (e != nullptr) {
    if (x->queue_mutex != nullptr) bv_mutex_destroy_free(x->queue_mutex);
    if (x->threads_mutex != nullptr) bv_mutex_destroy_free(x->threads_mutex);
    delete x;
    return e;
  }
  bv::kvparam::subscribe(x);  // starts the first workers
  x->started = true;
  *out = x;
  return nullptr;
}

void bp_blocklet_extractor_destroy(bp_blocklet_extractor* x) {
  bp_blocklet_extractor_check(x);
  bv::kvparam::unsubscribe(x);
  x->magic1 = kDead1;
  for (Worker* w : x->workers) StopWorker(x, w);
  x->workers.clear();
  x->magic2 = kDead2;
  if (!x->jobs.empty()) BV_FAIL("No job may be in flight when the blocklet extractor is destroyed.");
  condition_destroy_free(x->queue_cond);
  bv_mutex_destroy_free(x->queue_mutex);
  bv_mutex_destroy_free(x->threads_mutex);
  delete x;
}

error_stack* bp_blocklet_extractor_get_data(bp_blocklet_extractor* x, [[maybe_unused]] bv_log* log,
                                            const bp::BlockletCopy& copy,
                                            bp_cluster_context* context, bp_cluster_data_request* records,
                                            uint64_t size, uint64_t first, uint64_t count) {
  bp_blocklet_extractor_check(x);
  bv::MetricTimer timer("blocklet extractor get data");
  if (first > size || count > size - first)
    BV_FAIL("Expect at least %zu + %zu copy blocklets, have %zu.", static_cast<size_t>(first),
            static_cast<size_t>(count), static_cast<size_t>(size));
  if (count == 0) return nullptr;

  Job job;
  job.copy = &copy;
  job.records = records;
  job.first = first;
  job.n = count;

  bv_mutex_lock(x->queue_mutex);
  bool accepting = x->accepting;
  bv_mutex_unlock(x->queue_mutex);
  if (!accepting) return CopyInline(copy, context, records, first, count);

  error_stack* e = bp_wrapper_create_mutex(&job.mutex, "blocklet extractor job");
  if (e == nullptr) e = bp_wrapper_create_condition(job.mutex, &job.cond);
  if (e != nullptr) {
    // No job can be built: the work is still done, here.
    errstack_destroy(e);
    if (job.mutex != nullptr) bv_mutex_destroy_free(job.mutex);
    return CopyInline(copy, context, records, first, count);
  }

  bv_mutex_lock(x->queue_mutex);
  if (!x->accepting) {
    bv_mutex_unlock(x->queue_mutex);
    job.error = ShutDown();
  } else {
    // The list's hold, and the caller's while it copies.
    job.references = context != nullptr ? 2 : 1;
    x->jobs.push_back(&job);
    // With a context of its own the caller takes hand-outs too, and a
    // worker is woken only for each kPerWake records beyond its first:
    // a wake-up and the sleep after it cost about as much as copying a
    // hand-out. Without one, one idle worker per hand-out. Busy workers
    // look at the list before they wait.
    const uint64_t hand_outs = (count + kPerHandOut - 1) / kPerHandOut;
    const uint64_t wake = context != nullptr ? (count - 1) / kPerWake : hand_outs;
    for (uint64_t k = 0; k < std::min<uint64_t>(wake, 64); ++k) condition_signal(x->queue_cond);
    bv_mutex_unlock(x->queue_mutex);
    if (context != nullptr) {
      TakeHandOuts(&job, context);
      // Nothing left to hand out: the list's hold goes now rather than
      // when a worker next looks.
      bv_mutex_lock(x->queue_mutex);
      auto at = std::find(x->jobs.begin(), x->jobs.end(), &job);
      if (at != x->jobs.end()) {
        x->jobs.erase(at);
        Release(&job);
      }
      Release(&job);
      bv_mutex_unlock(x->queue_mutex);
    }
    bv_mutex_lock(job.mutex);
    while (!job.finished) condition_wait(job.cond);
    bv_mutex_unlock(job.mutex);
  }
  condition_destroy_free(job.cond);
  bv_mutex_destroy_free(job.mutex);

  if (job.error != nullptr && errstack_code(job.error) == kShutDown) {
    errstack_destroy(job.error);
    return CopyInline(copy, context, records, first, count);
  }
  return job.error;
}

uint64_t bp_blocklet_extractor_thread_count(bp_blocklet_extractor* x) {
  bp_blocklet_extractor_check(x);
  bv_mutex_lock(x->threads_mutex);
  uint64_t n = x->workers.size();
  bv_mutex_unlock(x->threads_mutex);
  return n;
}

void bp_blocklet_extractor_print_help(o_stream* os) {
  os_write_text(os, "Blocklet Extractor Configuration (blocklet_extractor section)\n");
  os_write_text(os, "-------------------------------------------------------------\n");
  os_write_text(os, "thread_count\n");
  os_write_text(os, "  The number of threads to use when extracting blocklet data from cluster\n");
  os_write_text(os, "  body data after disk read I/O has taken place. By default, this is the\n");
  os_write_text(os, "  number of concurrently executing CPU threads supported on this system.\n");
  os_write_text(os, "  Pass zero to disable threads.\n");
}

bp::BlockletExtractor* bp_blocklet_extractor_port(bp_blocklet_extractor* x) {
  bp_blocklet_extractor_check(x);
  return x;
}
