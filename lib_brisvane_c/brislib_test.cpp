/*
 * Checks that the fourteen start-up steps run in order, unwind in reverse, and can run again after
 * a failure. A step observer appends to g_steps, and the cases compare that record with the
 * sequence they expect. The work happens inside death-test children, so g_steps and the library
 * state changed there never reach the parent, and the exit code or the text on standard error
 * carries the verdict.
 */
#include "lib_brisvane_c/brislib.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Library start-up is process-wide: every case runs in a fresh process.
class BrislibTest : public ::testing::Test {
 protected:
  // The "threadsafe" style runs the test binary afresh for each death test instead of only
  // forking, so the child does not inherit the parent's state.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

std::vector<int> g_steps;
void observe(int step) { g_steps.push_back(step); }

// The failing step is recorded as started but not as undone, because it has nothing to finalise.
// For failing = 3 the result is 1, 2, 3, -2, -1.
std::vector<int> expected_unwind(int failing) {
  std::vector<int> v;
  for (int s = 1; s <= failing; ++s) v.push_back(s);
  for (int s = failing - 1; s >= 1; --s) v.push_back(-s);
  return v;
}

TEST_F(BrislibTest, StartsAndStopsInOrder) {
  EXPECT_EXIT(
      {
        bv_library_test_observe_steps(observe);
        bool started = bv_library_initialise();
        std::vector<int> want;
        for (int s = 1; s <= 14; ++s) want.push_back(s);
        bool in_order = g_steps == want;
        g_steps.clear();
        bool finished = bv_library_finalise();
        want.clear();
        for (int s = 14; s >= 1; --s) want.push_back(-s);
        _exit(started && in_order && finished && g_steps == want && !bv_library_is_initialised() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(BrislibTest, UnwindsWhenAStepFailsAndCanStartAgain) {
  // Step 1 is the edge case with nothing to unwind: the expected record is just 1.
  for (int failing : {1, 5, 10, 13}) {
    EXPECT_EXIT(
        {
          bv_library_test_observe_steps(observe);
          bv_library_test_fail_step(failing);
          bool started = bv_library_initialise();
          bool unwound = g_steps == expected_unwind(failing) && !bv_library_is_initialised();
          bv_library_test_fail_step(0);
          bool again = bv_library_initialise();
          bv_library_finalise();
          _exit(!started && unwound && again ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << "failing step " << failing;
  }
}

TEST_F(BrislibTest, MisuseStopsTheProcess) {
  EXPECT_DEATH(
      {
        bv_library_initialise();
        bv_library_initialise();
      },
      "libbrisvanec is already initialised.");
  EXPECT_DEATH(
      {
        bv_library_initialise();
        bv_library_finalise();
        bv_library_finalise();
      },
      "libbrisvanec has not been initialised.");
  EXPECT_DEATH(bv_library_check_initialised(), "libbrisvanec has not been initialised.");
}

TEST(BrislibTextTest, VersionAndBanner) {
  EXPECT_STREQ(bv_library_version(), "1.0");
  // A result of 0 from rfind with start position 0 means the banner begins with this text; what
  // follows "by " is left open.
  EXPECT_EQ(std::string(bv_library_banner()).rfind("Brislib DLL V1.0 (), compiled rexported on 29-Nov-2019 by ", 0), 0u);
}

}  // namespace
