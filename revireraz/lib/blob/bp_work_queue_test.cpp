// The work queue with custom jobs on real worker threads: order, merges,
// cancel, wait, WouldBlock, throttling (with an injected clock and timed
// wait), termination and a failed start. Runs under ThreadSanitizer in CI.
#include "revireraz/lib/blob/bp_work_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/os.h"
#include "lib_brisvane_c/low/os_clock.h"
#include "lib_brisvane_c/low/os_thread.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "tests/fakes/cluster_fakes.h"

namespace {

using namespace std::chrono_literals;

// A one-shot gate with a bounded wait, so a broken queue fails the test
// instead of hanging it.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> hold(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> hold(mutex_);
    return cv_.wait_for(hold, limit, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Waits (bounded) until predicate holds.
bool eventually(const std::function<bool()>& predicate) {
  for (int i = 0; i < 2000; ++i) {
    if (predicate()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return predicate();
}

// What finish callbacks were called with, shared by the jobs of a test.
struct Finished {
  std::mutex mutex;
  std::vector<std::pair<std::string, int32_t>> calls;  // (job name, merge result)
  std::vector<std::string> run_order;                  // first step of each job
  size_t count(const std::string& name) {
    std::lock_guard<std::mutex> hold(mutex);
    size_t n = 0;
    for (const auto& c : calls) n += c.first == name;
    return n;
  }
};

// A custom job: `step` decides each step's answer (default: Completed at
// once); jobs with equal keys are duplicates.
struct Job {
  Job(Finished* f, std::string n, int k = 0) : finished(f), name(std::move(n)), key(k) {}
  Finished* finished;
  std::string name;
  int key;
  std::function<bp_work_status(int)> step = [](int) { return BP_WORK_COMPLETED; };
  std::atomic<int> steps{0};
  std::vector<Job*> merged_with;
  int32_t merge_answer = 42;

  static bp_work_status Execute(void* context, bv_log*) {
    auto* j = static_cast<Job*>(context);
    int n = ++j->steps;
    if (n == 1) {
      std::lock_guard<std::mutex> hold(j->finished->mutex);
      j->finished->run_order.push_back(j->name);
    }
    return j->step(n);
  }
  static void Progress(void* context, uint64_t* done, uint64_t* remaining) {
    *done = static_cast<Job*>(context)->steps.load();
    *remaining = 0;
  }
  static int Compare(void* queued, void* fresh) {
    return static_cast<Job*>(queued)->key == static_cast<Job*>(fresh)->key ? 0 : 1;
  }
  static int32_t Merge(void* queued, void* fresh) {
    auto* q = static_cast<Job*>(queued);
    q->merged_with.push_back(static_cast<Job*>(fresh));
    return q->merge_answer;
  }
  static void Finish(void* context, bv_log*, int32_t merge_result) {
    auto* j = static_cast<Job*>(context);
    std::lock_guard<std::mutex> hold(j->finished->mutex);
    j->finished->calls.emplace_back(j->name, merge_result);
  }
};

const bp_work_callbacks kCallbacks = {Job::Execute, Job::Progress, Job::Compare, Job::Merge, Job::Finish};

class WorkQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vvtest::ClusterTestInit();
    settings_ = bp_settings_create();
    stats_ = bp_statistics_create();
  }
  void TearDown() override {
    if (queue_ != nullptr) {
      bp_work_queue_terminate(queue_, log_.log());
      bp_work_queue_destroy(queue_);
    }
    bp_statistics_destroy(stats_);
    bp_settings_destroy(settings_);
  }
  void Create(int64_t threads, int64_t percent = 100) {
    bp_settings_set_int(settings_, 158, threads);
    bp_settings_set_int(settings_, 159, percent);
    ASSERT_EQ(bp_work_queue_create(settings_, stats_, log_.log(), &queue_), nullptr);
  }
  uint64_t Add(Job* job, bp_work_priority priority = BP_WORK_NORMAL, bool blocks = false) {
    return bp_work_queue_add_custom_job(queue_, "test", job->name.c_str(), priority, job, &kCallbacks, blocks,
                                        log_.log());
  }
  void Terminate() {
    bp_work_queue_terminate(queue_, log_.log());
    bp_work_queue_destroy(queue_);
    queue_ = nullptr;
  }

  bp_settings_t* settings_ = nullptr;
  bp_statistics_t* stats_ = nullptr;
  bp_work_queue* queue_ = nullptr;
  vvtest::LogCapture log_;
  Finished finished_;
};

TEST(WorkQueueNames, NamesAndDefaultDescriptions) {
  struct {
    bp_work_type type;
    const char* name;
    const char* description;
  } types[] = {{BP_WORK_VERIFY_CLUSTER, "VC", "Verify Cluster"},
               {BP_WORK_VERIFY_SCRUB_CLUSTERS_FAST, "SCF", "Verify Scrub Clusters Fast"},
               {BP_WORK_VERIFY_SCRUB_BLOBS_FAST, "SBF", "Verify Scrub BLOBs Fast"},
               {BP_WORK_VERIFY_BLOCKLET_REFERENCES_ONLINE, "RCVOL", "Verify Blocklet References Online"},
               {BP_WORK_CUSTOM, "CUSTOM", "Custom"}};
  for (const auto& t : types) {
    EXPECT_STREQ(bp_work_type_name(t.type), t.name);
    EXPECT_STREQ(bp_work_type_description(t.type), t.description);
  }
  EXPECT_STREQ(bp_work_priority_name(BP_WORK_LOW), "Low");
  EXPECT_STREQ(bp_work_priority_name(BP_WORK_NORMAL), "Normal");
  EXPECT_STREQ(bp_work_priority_name(BP_WORK_HIGH), "High");
  EXPECT_STREQ(bp_work_status_name(BP_WORK_CONTINUE), "Continue");
  EXPECT_STREQ(bp_work_status_name(BP_WORK_WOULD_BLOCK), "WouldBlock");
  EXPECT_STREQ(bp_work_status_name(BP_WORK_COMPLETED), "Completed");
}

// Without worker threads jobs are accepted and never run; terminate cannot
// wait for one that blocks termination (nothing would ever run it), so it
// cancels it too instead of hanging the pool's close.
TEST_F(WorkQueueTest, WithoutThreadsJobsQueueAndTerminateCancelsThemAll) {
  Create(0);
  Job a(&finished_, "a", 1), b(&finished_, "b", 2);
  EXPECT_EQ(Add(&a, BP_WORK_NORMAL, true), 1u);
  EXPECT_EQ(Add(&b), 2u);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(a.steps.load() + b.steps.load(), 0);
  EXPECT_EQ(bp_work_queue_get_queued_count(queue_), 2u);
  Terminate();
  EXPECT_EQ(finished_.count("a"), 1u);
  EXPECT_EQ(finished_.count("b"), 1u);
  EXPECT_EQ(a.steps.load() + b.steps.load(), 0);
  EXPECT_EQ(log_.count("(a) cannot run; cancelling it to terminate."), 1u);
}

// High first, first in first out within one priority.
TEST_F(WorkQueueTest, JobsRunInPriorityOrder) {
  Create(1);
  Gate entered, release;
  Job gate(&finished_, "gate");
  gate.step = [&](int) {
    entered.open();
    release.wait();
    return BP_WORK_COMPLETED;
  };
  Add(&gate, BP_WORK_HIGH);
  ASSERT_TRUE(entered.wait());
  Job low(&finished_, "low", 1), normal1(&finished_, "normal1", 2), high1(&finished_, "high1", 3),
      normal2(&finished_, "normal2", 4), high2(&finished_, "high2", 5), low2(&finished_, "low2", 6);
  Add(&low, BP_WORK_LOW);
  Add(&normal1, BP_WORK_NORMAL);
  Add(&high1, BP_WORK_HIGH);
  Add(&normal2, BP_WORK_NORMAL);
  Add(&high2, BP_WORK_HIGH);
  const uint64_t last = Add(&low2, BP_WORK_LOW);
  release.open();
  bp_work_queue_wait_job(queue_, last);
  std::lock_guard<std::mutex> hold(finished_.mutex);
  EXPECT_EQ(finished_.run_order,
            (std::vector<std::string>{"gate", "high1", "high2", "normal1", "normal2", "low", "low2"}));
}

// A request equal to a queued job of the same type and priority is merged
// into it: one job number, merge with both contexts, finish on the new one
// with merge's answer. Another priority or another key is a job of its own.
TEST_F(WorkQueueTest, DuplicateRequestsMergeIntoTheQueuedJob) {
  Create(0);
  Job first(&finished_, "first", 7), again(&finished_, "again", 7), urgent(&finished_, "urgent", 7),
      other(&finished_, "other", 8);
  const uint64_t job = Add(&first);
  EXPECT_EQ(Add(&again), job);
  ASSERT_EQ(first.merged_with.size(), 1u);
  EXPECT_EQ(first.merged_with[0], &again);
  {
    std::lock_guard<std::mutex> hold(finished_.mutex);
    ASSERT_EQ(finished_.calls.size(), 1u);
    EXPECT_EQ(finished_.calls[0], (std::pair<std::string, int32_t>("again", 42)));
  }
  EXPECT_EQ(log_.count("Duplicated entry with type \"CUSTOM\", priority \"Normal\" and status \"Continue\" in the "
                       "queue, skip adding the new one."),
            1u);
  EXPECT_NE(Add(&urgent, BP_WORK_HIGH), job);
  EXPECT_NE(Add(&other), job);
  EXPECT_EQ(bp_work_queue_get_queued_count(queue_), 3u);
  Terminate();
  EXPECT_EQ(finished_.count("first"), 1u);
  EXPECT_EQ(finished_.count("urgent"), 1u);
  EXPECT_EQ(finished_.count("other"), 1u);
}

// A job that has answered Completed while another worker still runs a step
// of it will not run again: a request equal to it gets a job of its own
// rather than being folded into work that is over.
TEST_F(WorkQueueTest, ARequestIsNotMergedIntoAJobThatIsFinishing) {
  Create(2);
  Gate first_in, second_done, release;
  Job job(&finished_, "job", 1);
  job.step = [&](int n) {
    if (n == 1) {
      first_in.open();
      release.wait();
      return BP_WORK_CONTINUE;
    }
    return BP_WORK_COMPLETED;
  };
  const uint64_t number = Add(&job);
  ASSERT_TRUE(first_in.wait());
  ASSERT_TRUE(eventually([&] { return log_.count("execute returned: 2.") == 1; }));
  Job later(&finished_, "later", 1);
  const uint64_t later_number = Add(&later);
  EXPECT_NE(later_number, number);
  EXPECT_TRUE(later.merged_with.empty() && job.merged_with.empty());
  release.open();
  bp_work_queue_wait_job(queue_, number);
  bp_work_queue_wait_job(queue_, later_number);
  EXPECT_GE(later.steps.load(), 1);  // it ran: two workers may both run a step of it
  EXPECT_EQ(finished_.count("job"), 1u);
  EXPECT_EQ(finished_.count("later"), 1u);
}

// A built-in job runs the callbacks its module registered, under the
// type's default description, on a worker named after the queue.
TEST_F(WorkQueueTest, BuiltInJobsUseTheRegisteredCallbacks) {
  bp_work_queue_set_builtin_callbacks(BP_WORK_VERIFY_CLUSTER, &kCallbacks);
  Create(1);
  std::string thread_name;
  Job verify(&finished_, "verify", 1), again(&finished_, "again", 1);
  verify.step = [&](int) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    thread_name = name;
    return BP_WORK_COMPLETED;
  };
  Gate entered, release;
  Job gate(&finished_, "gate", 9);
  gate.step = [&](int) {
    entered.open();
    release.wait();
    return BP_WORK_COMPLETED;
  };
  Add(&gate, BP_WORK_HIGH);
  ASSERT_TRUE(entered.wait());
  const uint64_t job = bp_work_queue_add_job(queue_, BP_WORK_VERIFY_CLUSTER, nullptr, BP_WORK_LOW, &verify, false,
                                             log_.log());
  EXPECT_EQ(bp_work_queue_add_job(queue_, BP_WORK_VERIFY_CLUSTER, "again", BP_WORK_LOW, &again, false, log_.log()),
            job);
  EXPECT_EQ(log_.count("Duplicated entry with type \"VC\", priority \"Low\" and status \"Continue\""), 1u);
  release.open();
  bp_work_queue_wait_job(queue_, job);
  EXPECT_EQ(verify.steps.load(), 1);
  EXPECT_EQ(thread_name, "work_queue_thrd");
  EXPECT_EQ(log_.count("(Verify Cluster) is: 0, execute returned: 2."), 1u);
}

TEST_F(WorkQueueTest, CancelAQueuedJobARunningJobAndOneThatIsNotThere) {
  Create(1);
  Gate entered, release;
  Job running(&finished_, "running", 1), waiting(&finished_, "waiting", 2);
  running.step = [&](int) {
    entered.open();
    release.wait();
    return BP_WORK_CONTINUE;
  };
  const uint64_t r = Add(&running, BP_WORK_HIGH);
  ASSERT_TRUE(entered.wait());
  const uint64_t w = Add(&waiting);
  bp_work_queue_cancel_job(queue_, w, log_.log());
  EXPECT_EQ(finished_.count("waiting"), 1u);
  EXPECT_EQ(waiting.steps.load(), 0);

  // A running step is not interrupted: the cancel returns after it.
  std::atomic<bool> cancelled{false};
  std::thread canceller([&] {
    bp_work_queue_cancel_job(queue_, r, log_.log());
    cancelled = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(cancelled.load());
  release.open();
  canceller.join();
  EXPECT_EQ(finished_.count("running"), 1u);
  EXPECT_EQ(running.steps.load(), 1);  // answered Continue, yet it never ran again

  bp_work_queue_cancel_job(queue_, 999, log_.log());
  EXPECT_EQ(log_.count("Work entry with job number 999 is cancelled."), 1u);
  EXPECT_EQ(bp_work_queue_get_queued_count(queue_), 0u);
}

TEST_F(WorkQueueTest, WaitReturnsAfterTheLastStepAndTheFinish) {
  Create(2);
  Job job(&finished_, "job");
  job.step = [](int n) { return n < 5 ? BP_WORK_CONTINUE : BP_WORK_COMPLETED; };
  bp_work_queue_wait_job(queue_, Add(&job));
  EXPECT_GE(job.steps.load(), 5);
  EXPECT_EQ(finished_.count("job"), 1u);
  bp_work_queue_wait_job(queue_, 12345);  // not queued: returns at once
}

// WouldBlock with no other worker on the entry turns back into Continue at
// once; with another worker on it the entry is parked until that step ends.
TEST_F(WorkQueueTest, WouldBlockParksTheJobOnlyWhileAnotherStepRuns) {
  Create(1);
  Job alone(&finished_, "alone");
  alone.step = [](int n) { return n == 1 ? BP_WORK_WOULD_BLOCK : BP_WORK_COMPLETED; };
  bp_work_queue_wait_job(queue_, Add(&alone));
  EXPECT_EQ(alone.steps.load(), 2);
  EXPECT_EQ(bp_statistics_get(stats_, BP_STAT_WORK_ENTRY_STATUS_SET_CONTINUE_COUNT), 1);
  Terminate();

  Create(2);
  Gate holding, release;
  Job shared(&finished_, "shared");
  shared.step = [&](int n) {
    if (n == 1) {
      holding.open();
      release.wait();
      return BP_WORK_CONTINUE;
    }
    if (n == 2) return BP_WORK_WOULD_BLOCK;
    return n < 6 ? BP_WORK_CONTINUE : BP_WORK_COMPLETED;
  };
  const uint64_t job = Add(&shared);
  ASSERT_TRUE(holding.wait());
  ASSERT_TRUE(eventually([&] { return bp_statistics_get(stats_, BP_STAT_WORK_ENTRY_EXECUTION_BLOCK_COUNT) == 1; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(shared.steps.load(), 2);  // parked: the free worker leaves it alone
  EXPECT_EQ(log_.count("Work entry is blocked."), 1u);
  release.open();
  bp_work_queue_wait_job(queue_, job);
  EXPECT_GE(shared.steps.load(), 6);
}

// Terminate cancels the job that does not block termination and returns
// only after the one that does has completed; later adds are refused.
TEST_F(WorkQueueTest, TerminateCancelsSomeJobsAndWaitsForOthers) {
  Create(1);
  Gate entered, release;
  Job blocking(&finished_, "blocking", 1), other(&finished_, "other", 2);
  blocking.step = [&](int n) {
    if (n == 1) {
      entered.open();
      release.wait();
    }
    return n < 3 ? BP_WORK_CONTINUE : BP_WORK_COMPLETED;
  };
  Add(&blocking, BP_WORK_HIGH, true);
  ASSERT_TRUE(entered.wait());
  Add(&other, BP_WORK_LOW, false);
  std::atomic<bool> done{false};
  std::thread terminator([&] {
    bp_work_queue_terminate(queue_, log_.log());
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return finished_.count("other") == 1; }));
  EXPECT_EQ(other.steps.load(), 0);
  EXPECT_FALSE(done.load());
  Job late(&finished_, "late");
  EXPECT_EQ(Add(&late), 0u);
  release.open();
  terminator.join();
  EXPECT_EQ(blocking.steps.load(), 3);
  EXPECT_EQ(finished_.count("blocking"), 1u);
  EXPECT_EQ(finished_.count("late"), 0u);
  bp_work_queue_destroy(queue_);
  queue_ = nullptr;
}

// Many jobs over several workers, several workers on one job: every job
// finishes exactly once.
TEST_F(WorkQueueTest, ManyJobsOnManyWorkersFinishOnce) {
  Create(4);
  std::vector<std::unique_ptr<Job>> jobs;
  std::vector<uint64_t> numbers;
  for (int i = 0; i < 40; ++i) {
    jobs.push_back(std::make_unique<Job>(&finished_, "job" + std::to_string(i), i));
    jobs.back()->step = [](int n) { return n < 8 ? BP_WORK_CONTINUE : BP_WORK_COMPLETED; };
    numbers.push_back(Add(jobs.back().get(), static_cast<bp_work_priority>(i % 3)));
  }
  for (uint64_t n : numbers) bp_work_queue_wait_job(queue_, n);
  for (const auto& j : jobs) {
    EXPECT_GE(j->steps.load(), 8) << j->name;
    EXPECT_EQ(finished_.count(j->name), 1u) << j->name;
  }
}

TEST_F(WorkQueueTest, AFailedThreadStartLeavesNothingBehind) {
  static std::atomic<int> calls;
  calls = 0;
  bv::low::ScopedOverride<decltype(bv_os_thread.create)> fail_third(
      bv_os_thread.create, [](pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) {
        return ++calls == 3 ? EAGAIN : pthread_create(t, a, f, arg);
      });
  bp_settings_set_int(settings_, 158, 4);
  bp_work_queue* q = nullptr;
  error_stack* e = bp_work_queue_create(settings_, stats_, log_.log(), &q);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(errstack_code(e), 10009);
  EXPECT_EQ(q, nullptr);
  errstack_destroy(e);
  EXPECT_EQ(calls.load(), 3);
}

// ---- Throttling, with each worker's clock and timed waits faked ----

thread_local uint64_t t_fake_ms = 1000;
std::mutex g_pauses_mutex;
std::vector<uint64_t> g_pauses;

int fake_clock(clockid_t clock, struct timespec* out) {
  if (clock != CLOCK_MONOTONIC) return clock_gettime(clock, out);
  out->tv_sec = static_cast<time_t>(t_fake_ms / 1000);
  out->tv_nsec = static_cast<long>(t_fake_ms % 1000) * 1000000;
  return 0;
}
int zero_time_of_day(struct timeval* now, void*) {
  now->tv_sec = 0;
  now->tv_usec = 0;
  return 0;
}
// The deadline is "now" (0) plus the pause: record it and let the pause
// pass on the worker's clock at once.
int fake_timed_wait(pthread_cond_t*, pthread_mutex_t*, const struct timespec* deadline) {
  const uint64_t ms = static_cast<uint64_t>(deadline->tv_sec) * 1000 + static_cast<uint64_t>(deadline->tv_nsec) / 1000000;
  {
    std::lock_guard<std::mutex> hold(g_pauses_mutex);
    g_pauses.push_back(ms);
  }
  t_fake_ms += ms;
  return ETIMEDOUT;
}

class ThrottleTest : public WorkQueueTest {
 protected:
  void SetUp() override {
    WorkQueueTest::SetUp();
    std::lock_guard<std::mutex> hold(g_pauses_mutex);
    g_pauses.clear();
  }
  std::vector<uint64_t> Pauses() {
    std::lock_guard<std::mutex> hold(g_pauses_mutex);
    return g_pauses;
  }
  // A job of `continues` steps of d ms answering Continue, then one that
  // completes; records how many steps ran at once.
  void StepJob(Job* job, int continues, uint64_t d) {
    job->step = [this, continues, d](int n) {
      int now = ++running_;
      for (int seen = max_running_.load(); now > seen && !max_running_.compare_exchange_weak(seen, now);) {
      }
      t_fake_ms += d;
      --running_;
      return n <= continues ? BP_WORK_CONTINUE : BP_WORK_COMPLETED;
    };
  }
  bv::low::ScopedOverride<decltype(bv_os_clock.clock_gettime)> clock_{bv_os_clock.clock_gettime, fake_clock};
  bv::low::ScopedOverride<decltype(bv_os_thread.gettimeofday)> day_{bv_os_thread.gettimeofday, zero_time_of_day};
  bv::low::ScopedOverride<decltype(bv_os_thread.cond_timedwait)> wait_{bv_os_thread.cond_timedwait, fake_timed_wait};
  std::atomic<int> running_{0};
  std::atomic<int> max_running_{0};
};

// The worked examples: one thread at 50 % pauses for d after each step;
// four threads at 30 % run two at a time and pause for two thirds of d;
// four at 50 % run two at a time without pauses; 100 % never pauses.
TEST_F(ThrottleTest, PausesBringEachThreadDownToItsShare) {
  struct {
    int64_t threads, percent;
    uint64_t allowed, d;
    int64_t pause;  // -1: none
  } cases[] = {{1, 50, 1, 40, 40}, {4, 30, 2, 30, 20}, {4, 50, 2, 30, -1}, {1, 100, 1, 40, -1}, {3, 10, 1, 90, 216}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads at " << c.percent << "%");
    {
      std::lock_guard<std::mutex> hold(g_pauses_mutex);
      g_pauses.clear();
    }
    max_running_ = 0;
    Create(c.threads, c.percent);
    EXPECT_EQ(bp_work_queue_get_allowed_active(queue_), c.allowed);
    Job job(&finished_, "steps");
    StepJob(&job, 6, c.d);
    bp_work_queue_wait_job(queue_, Add(&job));
    Terminate();
    std::vector<uint64_t> pauses = Pauses();
    if (c.pause < 0) {
      EXPECT_TRUE(pauses.empty());
    } else {
      EXPECT_EQ(pauses.size(), 6u);
      for (uint64_t p : pauses) EXPECT_EQ(p, static_cast<uint64_t>(c.pause));
    }
    EXPECT_LE(max_running_.load(), static_cast<int>(c.allowed));
  }
  EXPECT_GE(log_.count("Work queue is waiting 40ms."), 6u);
}

// 0 % starts no step; raising the percent resumes the work.
TEST_F(ThrottleTest, ZeroPercentSuspendsAndRaisingResumes) {
  Create(2, 100);
  bp_settings_set_int(settings_, 159, 0);
  bp_work_queue_set_throttle(queue_, log_.log());
  EXPECT_EQ(log_.count("Work queue is throttled at 0% (previously was 100%). All work will be suspended."), 1u);
  EXPECT_EQ(bp_work_queue_get_allowed_active(queue_), 0u);
  Job job(&finished_, "job");
  const uint64_t number = Add(&job);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(job.steps.load(), 0);
  bp_settings_set_int(settings_, 159, 50);
  bp_work_queue_set_throttle(queue_, log_.log());
  EXPECT_EQ(log_.count("Work queue is throttled at 50% (previously was 0%)."), 1u);
  bp_work_queue_wait_job(queue_, number);
  EXPECT_EQ(job.steps.load(), 1);
}

// Two at a time really means two: both held inside their steps, no third
// step starts.
TEST_F(WorkQueueTest, FourThreadsAtHalfRunTwoStepsAtOnce) {
  Create(4, 50);
  std::mutex m;
  std::condition_variable cv;
  int inside = 0, most = 0;
  bool go = false;
  std::vector<std::unique_ptr<Job>> jobs;
  std::vector<uint64_t> numbers;
  for (int i = 0; i < 4; ++i) {
    jobs.push_back(std::make_unique<Job>(&finished_, "job" + std::to_string(i), i));
    jobs.back()->step = [&](int) {
      std::unique_lock<std::mutex> hold(m);
      most = std::max(most, ++inside);
      cv.notify_all();
      cv.wait_for(hold, 10s, [&] { return go; });
      --inside;
      return BP_WORK_COMPLETED;
    };
    numbers.push_back(Add(jobs.back().get()));
  }
  {
    std::unique_lock<std::mutex> hold(m);
    ASSERT_TRUE(cv.wait_for(hold, 10s, [&] { return inside == 2; }));
  }
  std::this_thread::sleep_for(30ms);
  {
    std::lock_guard<std::mutex> hold(m);
    EXPECT_EQ(inside, 2);
    go = true;
    cv.notify_all();
  }
  for (uint64_t n : numbers) bp_work_queue_wait_job(queue_, n);
  EXPECT_EQ(most, 2);
}

}  // namespace
