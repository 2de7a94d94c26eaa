// The scrub scheduler over ports of the test's own: the clock is a packed
// date-time the test moves, and a timed wait either lets a granted number
// of intervals pass at once (advancing that clock) or parks the thread
// until the scheduler is woken. Jobs finish at once (stamping the finished
// time as the work entries do) or hang until cancelled.
#include "revireraz/lib/verify/bp_verify_scrub.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib_brisvane_c/condition.h"
#include "lib_brisvane_c/errstack.h"
#include "tests/fakes/cluster_fakes.h"

namespace {

// Stands for "never" as a started or finished time: FakePorts begins with it for both types, and
// the restart cases below use it for a run without an end.
constexpr uint64_t kNone = 0xFFFFFFFFu;

// The scheduler's threads call the overrides while the test thread sets and reads the same fields,
// so the overrides take m_ and notify changed_ after the steps that the tests wait for with await.
class FakePorts final : public bp::ScrubPorts {
 public:
  struct Start {
    uint32_t type;
    bool resume;
    bv_datetime_t at;
  };

  uint32_t scrub_types() override {
    std::lock_guard<std::mutex> hold(m_);
    return types_;
  }
  uint64_t scrub_interval() override {
    std::lock_guard<std::mutex> hold(m_);
    return interval_;
  }
  void times(uint32_t type, uint64_t* started, uint64_t* finished) override {
    std::lock_guard<std::mutex> hold(m_);
    *started = started_[type];
    *finished = finished_[type];
  }
  bv_datetime_t now() override {
    std::lock_guard<std::mutex> hold(m_);
    return now_;
  }
  // Returns false when the interval passed and true when woken. The requested length is recorded
  // first, so waits_ also holds a wait that ends up parked.
  bool wait(condition* cond, uint64_t ms) override {
    {
      std::unique_lock<std::mutex> hold(m_);
      waits_.push_back(ms);
      // A grant pays for one wait: with ms 1000 the clock moves on by 1 second and the thread goes
      // straight on.
      if (grants_ > 0) {
        --grants_;
        now_ = bv_datetime_add(now_, 0, 0, 0, static_cast<long>(ms / 1000));
        changed_.notify_all();
        return false;  // the interval passed
      }
      // Counted and announced before the thread blocks. m_ is released at the end of this block,
      // since a parked thread that kept it would stop the test and the other ports.
      ++parked_;
      changed_.notify_all();
    }
    condition_wait(cond);  // until the scheduler is woken
    std::lock_guard<std::mutex> hold(m_);
    --parked_;
    changed_.notify_all();
    return true;
  }
  error_stack* start(uint32_t type, bool resume, error_stack** slot, uint64_t* job, bv_log*) override {
    std::lock_guard<std::mutex> hold(m_);
    // A refused start returns before anything is recorded, so starts_ and the job numbers count
    // successful starts only.
    if (fail_starts_ > 0) {
      --fail_starts_;
      return errstack_create(10009, "No room for the entry.");
    }
    starts_.push_back({type, resume, now_});
    started_[type] = now_;
    *job = ++next_job_;
    // The increment comes first, so the first job is number 1, which the tests look up in
    // cancelled_.
    job_types_[*job] = type;
    slots_[*job] = slot;
    changed_.notify_all();
    return nullptr;
  }
  void wait_job(uint64_t job) override {
    std::unique_lock<std::mutex> hold(m_);
    changed_.wait(hold, [&] { return !hang_ || cancelled_.count(job) != 0; });
    // A cancelled job gets no finished time, so its times read like those of an interrupted run.
    if (cancelled_.count(job) == 0) finished_[job_types_[job]] = now_;
  }
  void cancel_job(uint64_t job, bv_log*) override {
    std::lock_guard<std::mutex> hold(m_);
    cancelled_[job] = 1;
    changed_.notify_all();
  }

  // Waits until pred holds (the scheduler threads report every step).
  template <typename Pred>
  void await(Pred pred) {
    std::unique_lock<std::mutex> hold(m_);
    // pred runs with m_ held: it may read the fields directly but must not call an override, which
    // would lock m_ again. After 30 seconds the test fails here, though the caller carries on, as
    // ASSERT only leaves this function.
    ASSERT_TRUE(changed_.wait_for(hold, std::chrono::seconds(30), [&] { return pred(); }));
  }

  std::mutex m_;
  std::condition_variable changed_;
  uint32_t types_ = 0;
  uint64_t interval_ = 1;
  std::map<uint32_t, uint64_t> started_{{1, kNone}, {2, kNone}};
  std::map<uint32_t, uint64_t> finished_{{1, kNone}, {2, kNone}};
  bv_datetime_t now_ = bv_datetime_pack(2026, 11, 17, 12, 0, 0);
  int grants_ = 0;
  int parked_ = 0;
  int fail_starts_ = 0;
  bool hang_ = false;
  uint64_t next_job_ = 0;
  std::vector<uint64_t> waits_;
  std::vector<Start> starts_;
  std::map<uint64_t, uint32_t> job_types_;
  std::map<uint64_t, error_stack**> slots_;
  std::map<uint64_t, int> cancelled_;
};

class Scrub : public ::testing::Test {
 protected:
  void SetUp() override { vvtest::ClusterTestInit(); }
  void TearDown() override { Stop(); }
  void Start() { ASSERT_EQ(bp_verify_scrub_create_with(&ports_, false, log_.log(), &scrub_), nullptr); }
  // Clearing scrub_ lets a test stop the scheduler itself before it reads the results; the Stop in
  // TearDown then does nothing.
  void Stop() {
    if (scrub_ != nullptr) bp_verify_scrub_destroy(scrub_);
    scrub_ = nullptr;
  }
  // The lock is dropped before the scheduler is told, because a call to scrub_types from inside
  // that function would need m_ again.
  void Change(uint32_t types) {
    {
      std::lock_guard<std::mutex> hold(ports_.m_);
      ports_.types_ = types;
    }
    bp_verify_scrub_settings_changed(scrub_, log_.log());
  }
  bool Logged(const std::string& text) {
    for (const std::string& m : log_.messages())
      if (m.find(text) != std::string::npos) return true;
    return false;
  }

  FakePorts ports_;
  vvtest::LogCapture log_;
  bp_verify_scrub* scrub_ = nullptr;
};

// ScrubInterval 1: the first run starts at once, each later one a second
// after the one before finished; no thread sleeps.
TEST_F(Scrub, AFinishedScrubStartsAgainOneIntervalAfterItFinished) {
  ports_.types_ = BP_SCRUB_BLOBS_FAST;
  ports_.grants_ = 2;
  Start();
  // The first start needs no wait, the two grants buy the next two starts, and the third wait
  // parks: starts at 12:00:00, 12:00:01 and 12:00:02, with three waits recorded.
  ports_.await([&] { return ports_.starts_.size() == 3 && ports_.parked_ == 1; });
  Stop();
  ASSERT_EQ(ports_.starts_.size(), 3u);
  for (const auto& s : ports_.starts_) EXPECT_EQ(s.type, BP_SCRUB_BLOBS_FAST);
  EXPECT_EQ(bv_datetime_diff(ports_.starts_[1].at, ports_.starts_[0].at), 1.0);
  EXPECT_EQ(bv_datetime_diff(ports_.starts_[2].at, ports_.starts_[1].at), 1.0);
  EXPECT_EQ(ports_.waits_, (std::vector<uint64_t>{1000, 1000, 1000}));
}

// What a restart finds in the states decides the first wait.
TEST(ScrubFirstRound, TheStatesOfThePreviousRunDecideTheFirstWait) {
  vvtest::ClusterTestInit();
  const bv_datetime_t now = bv_datetime_pack(2026, 11, 17, 12, 0, 0);
  const auto ago = [&](long s) { return static_cast<uint64_t>(bv_datetime_add(now, 0, 0, 0, -s)); };
  struct Case {
    const char* name;
    uint64_t started, finished;
    std::vector<uint64_t> waits;  // before the first start
    bool resume;
  };
  // With an interval of 10 s, a run that finished 4 s ago leaves 6 s to wait, and one that
  // finished 10 s ago leaves none. A finish 30 s ahead waits 10 s, not 40. A start later than the
  // last finish means an interrupted run, which resumes at once.
  const Case cases[] = {
      {"never ran", kNone, kNone, {}, false},
      {"finished 4 s ago", ago(6), ago(4), {6000}, false},
      {"finished an interval ago", ago(12), ago(10), {}, false},
      {"finished in the future", ago(-20), ago(-30), {10000}, false},
      {"interrupted", ago(3), kNone, {}, true},
      {"interrupted after a finished run", ago(3), ago(8), {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePorts ports;
    vvtest::LogCapture log;
    ports.types_ = BP_SCRUB_CLUSTERS_FAST;
    ports.interval_ = 10;
    ports.now_ = now;
    ports.started_[1] = c.started;
    ports.finished_[1] = c.finished;
    // Grants match the expected waits, so a surplus wait parks the thread and the await below
    // times out.
    ports.grants_ = static_cast<int>(c.waits.size());
    // The hanging job keeps a second round from adding to waits_ and leaves destroy something to
    // cancel.
    ports.hang_ = true;
    bp_verify_scrub* scrub = nullptr;
    ASSERT_EQ(bp_verify_scrub_create_with(&ports, false, log.log(), &scrub), nullptr);
    ports.await([&] { return ports.starts_.size() == 1; });
    bp_verify_scrub_destroy(scrub);
    EXPECT_EQ(ports.waits_, c.waits);
    EXPECT_EQ(ports.starts_[0].resume, c.resume);
    EXPECT_EQ(ports.cancelled_.count(1), 1u) << "destroy cancels the running job";
  }
}

TEST_F(Scrub, NoneSleepsUntilATypeIsEnabledAndDisablingCancelsItsJob) {
  ports_.hang_ = true;
  Start();
  EXPECT_TRUE(ports_.starts_.empty());
  Change(BP_SCRUB_CLUSTERS_FAST);
  ports_.await([&] { return ports_.starts_.size() == 1; });
  EXPECT_EQ(ports_.starts_[0].type, BP_SCRUB_CLUSTERS_FAST);
  EXPECT_TRUE(Logged("Verify scrub type \"ClustersFast\" has been enabled."));
  Change(0);
  ports_.await([&] { return ports_.cancelled_.count(1) == 1; });
  EXPECT_TRUE(Logged("Verify scrub type \"ClustersFast\" has been disabled."));
  // The cancelled job's thread goes back to sleep: nothing new starts.
  Change(BP_SCRUB_BLOBS_FAST);
  ports_.await([&] { return ports_.starts_.size() == 2; });
  // Had the disabled type started again, it would sit in this slot.
  EXPECT_EQ(ports_.starts_[1].type, BP_SCRUB_BLOBS_FAST);
}

TEST_F(Scrub, DisablingATypeWaitingOutItsIntervalStopsTheWait) {
  ports_.types_ = BP_SCRUB_BLOBS_FAST;
  ports_.interval_ = 3600;
  Start();
  ports_.await([&] { return ports_.starts_.size() == 1 && ports_.parked_ == 1; });
  Change(0);
  ports_.await([&] { return ports_.parked_ == 0; });
  Change(BP_SCRUB_BLOBS_FAST);
  ports_.await([&] { return ports_.parked_ == 1 && ports_.waits_.size() == 2; });
  EXPECT_EQ(ports_.starts_.size(), 1u) << "a wake-up does not cut the interval short";
  // The clock has not moved since the job finished, so enabling the type again asks for the whole
  // 3600 s once more.
  EXPECT_EQ(ports_.waits_[1], 3600000u);
}

TEST_F(Scrub, AnEntryThatCannotBeMadeIsLoggedAndTheNextRoundTriesAgain) {
  ports_.types_ = BP_SCRUB_CLUSTERS_FAST;
  ports_.fail_starts_ = 1;
  ports_.grants_ = 1;
  Start();
  // The first start fails, the one granted wait lets the second succeed, and the wait after it
  // parks.
  ports_.await([&] { return ports_.starts_.size() == 1 && ports_.parked_ == 1; });
  EXPECT_TRUE(Logged("Failed to start a new \"ClustersFast\" verify scrubbing work item."));
  EXPECT_EQ(ports_.waits_.front(), 1000u) << "the failed round was a round";
}

}  // namespace
