/*
 * Runs progress reports against a clock the test moves by hand and compares the lines written with
 * the expected ones. The fixture replaces the clock function, collects log output and holds the
 * report under test, so a test makes a report, moves the time, sets counts and reads the lines
 * back. Tests with an observe object also read the published figures, and they destroy the report
 * before the object it publishes to.
 */
#include "lib_brisvane_c/bv_progress.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "lib_brisvane_c/bv_net_test_util.h"
#include "lib_brisvane_c/bv_observe.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log_capture_test_util.h"
#include "lib_brisvane_c/low/os.h"
#include "lib_brisvane_c/low/os_clock.h"
#include "lib_brisvane_c/miscsys.h"

namespace {

using bv::low::ScopedOverride;

// The monotonic clock under the test's control.
int64_t g_now_us = 1000000000;
// Ignores the clock id, so whichever clock is asked for gives the same time. 1000000000
// microseconds become 1000 seconds and 0 nanoseconds.
int fake_clock(clockid_t, struct timespec* out) {
  out->tv_sec = static_cast<time_t>(g_now_us / 1000000);
  out->tv_nsec = static_cast<long>(g_now_us % 1000000) * 1000;
  return 0;
}

class Progress : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv_test_core_init(); }
  // The time is a global, so each test has to put back what the one before it moved.
  void SetUp() override { g_now_us = 1000000000; }
  void TearDown() override {
    // A test that destroys its report itself sets p_ to null, or the report would be destroyed
    // twice.
    if (p_ != nullptr) bv_progress_destroy(p_);
  }
  void make(uint64_t total, bv_observe_t* observe = nullptr) {
    p_ = bv_progress_create(capture_.log(), "Verify", total, observe);
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& m : capture_.messages()) {
      // The level of each message is checked here, so comparing the texts also covers the level.
      // EXPECT is used because ASSERT cannot stand in a function that returns a value.
      EXPECT_EQ(m.first, LOG_NOTICE);
      out.push_back(m.second);
    }
    return out;
  }
  void advance_ms(int64_t ms) { g_now_us += ms * 1000; }

  ScopedOverride<decltype(bv_os_clock.clock_gettime)> clock_{bv_os_clock.clock_gettime, fake_clock};
  LogCapture capture_;
  bv_progress* p_ = nullptr;
};

TEST_F(Progress, PercentagesAtMostOnceASecondAndOnlyOnChange) {
  // With a total of 200, counts of 20, 40 and 60 are 10, 20 and 30 percent. 61 is 30.5 and is
  // reported as 30, so the second 61 changes nothing.
  make(200);
  bv_progress_start(p_);
  bv_progress_set_count(p_, 20);  // within the first second: no line
  advance_ms(999);
  bv_progress_set_count(p_, 40);
  advance_ms(1);
  bv_progress_set_count(p_, 40);  // 20%, first change at one second
  bv_progress_set_count(p_, 60);  // again within the second
  advance_ms(1000);
  bv_progress_set_count(p_, 61);  // 30%
  advance_ms(1000);
  bv_progress_set_count(p_, 61);  // unchanged: no line
  advance_ms(2500);
  // The steps add up to 5500 ms, and the end line gives whole seconds, hence 5.
  bv_progress_finish(p_, nullptr);
  EXPECT_EQ(lines(), (std::vector<std::string>{"Verify...", "Verify (20% complete)",
                                                "Verify (30% complete)", "Verify (100% complete)",
                                                "Verify completed after 5 seconds."}));
}

TEST_F(Progress, NoTotalReportsNothingUntilTheFinish) {
  make(0);
  bv_progress_start(p_);
  // Five steps of 1500 ms make 7500 ms, reported as 7 seconds.
  for (int i = 0; i < 5; ++i) {
    advance_ms(1500);
    bv_progress_set_count(p_, 1000 * i);
  }
  bv_progress_finish(p_, nullptr);
  EXPECT_EQ(lines(), (std::vector<std::string>{"Verify...", "Verify (100% complete)",
                                                "Verify completed after 7 seconds."}));
}

TEST_F(Progress, MoreThanTheTotalStaysBelowOneHundred) {
  make(10);
  bv_progress_start(p_);
  advance_ms(1000);
  // 50 of 10 would be 500 percent; the line is held at 99.
  bv_progress_set_count(p_, 50);
  EXPECT_EQ(lines().back(), "Verify (99% complete)");
}

TEST_F(Progress, FailureIsReportedWithItsErrorAndNotAsComplete) {
  bv_observe_t* observe = nullptr;
  ASSERT_EQ(bv_observe_create(&observe), nullptr);
  make(4, observe);
  bv_progress_start(p_);
  advance_ms(3000);
  error_stack* es = errstack_create(-1, "disk gone");
  bv_progress_finish(p_, es);
  // Finish leaves the error with the caller, so the test frees it.
  errstack_destroy(es);
  EXPECT_EQ(lines().back(), "Verify failed after 3 seconds. Error: disk gone");
  EXPECT_EQ(bv_observe_update(observe), nullptr);
  bv_observe_data_t entry;
  bv_observe_get_value(observe, "Percent Complete", 0, &entry);
  EXPECT_STREQ(entry.value, "0");
  bv_progress_destroy(p_);
  p_ = nullptr;
  bv_observe_destroy(observe);
}

TEST_F(Progress, CountsBeforeStartCountFromCreation) {
  make(100);
  advance_ms(1000);
  bv_progress_set_count(p_, 50);
  advance_ms(1000);
  bv_progress_finish(p_, nullptr);
  EXPECT_EQ(lines(), (std::vector<std::string>{"Verify (50% complete)", "Verify (100% complete)",
                                                "Verify completed after 2 seconds."}));
}

TEST_F(Progress, ClockGoingBackwardsIsReported) {
  make(1);
  bv_progress_start(p_);
  advance_ms(-5000);
  bv_progress_finish(p_, nullptr);
  EXPECT_EQ(lines().back(), "Verify completed after unknown time. Clock skew detected.");
}

TEST_F(Progress, FiguresArePublishedAndWithdrawn) {
  bv_observe_t* observe = nullptr;
  ASSERT_EQ(bv_observe_create(&observe), nullptr);
  make(40, observe);
  bv_progress_start(p_);
  advance_ms(1000);
  bv_progress_set_count(p_, 10);
  // The published percentage stays at 25, from 10 of 40: the new total shows in "Total Items", but
  // does not recompute the percentage until a count is set.
  bv_progress_set_total(p_, 80);
  EXPECT_EQ(bv_progress_get_observe(p_), observe);
  EXPECT_EQ(bv_observe_update(observe), nullptr);
  auto value = [observe](const char* d) {
    bv_observe_data_t entry;
    bv_observe_get_value(observe, d, 0, &entry);
    return std::string(entry.value);
  };
  EXPECT_EQ(value("Percent Complete"), "25");
  EXPECT_EQ(value("Total Items"), "80");
  EXPECT_EQ(value("Progress Description"), "Verify");
  bv_progress_destroy(p_);
  p_ = nullptr;
  EXPECT_EQ(bv_observe_count(observe), 0u);
  bv_observe_destroy(observe);  // the report has detached
}

TEST_F(Progress, AnOccupiedObserveObjectGetsTheErrorAsDescription) {
  bv_observe_t* observe = nullptr;
  ASSERT_EQ(bv_observe_create(&observe), nullptr);
  bv_progress* first = bv_progress_create(nullptr, "First", 1, observe);
  // The second report meets the names the first has registered. Its creation still succeeds, and
  // the collision shows in the description.
  make(1, observe);
  bv_observe_data_t entry;
  bv_observe_get_value(observe, "Progress Description", 0, &entry);
  EXPECT_NE(std::string(entry.value).find("Description \"Percent Complete\" already exists"),
            std::string::npos)
      << entry.value;
  bv_progress_destroy(p_);
  p_ = nullptr;
  bv_progress_destroy(first);
  bv_observe_destroy(observe);
}

TEST_F(Progress, FormattedDescriptionAndTerminationCheck) {
  p_ = bv_progress_create_f(capture_.log(), 10, nullptr, "Repair of %s", "heap");
  bv_progress_start(p_);
  EXPECT_EQ(lines().back(), "Repair of heap...");
  EXPECT_EQ(bv_progress_add_count_check(p_, 3), nullptr);
  // The termination request is made in the child process of the exit test, so it does not reach
  // the tests that follow. The child exits with 0 if the error carries code 50013.
  EXPECT_EXIT(
      {
        ms_request_hard_termination(SIGTERM);
        error_stack* es = bv_progress_add_count_check(p_, 1);
        std::_Exit(es != nullptr && errstack_code(es) == 50013 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
