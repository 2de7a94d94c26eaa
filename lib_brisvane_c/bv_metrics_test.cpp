/*
 * Checks the metrics registry through its public functions, mostly by comparing dumped text. The
 * fixture gives each of its tests a newly initialised registry and finalises it afterwards, while
 * the lifecycle test manages the registry itself to provoke the assertions.
 */
#include "lib_brisvane_c/bv_metrics.h"

#include <gtest/gtest.h>

#include <string>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"

namespace {

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bv_test_core_init();
    bv_metrics_initialise();
  }
  void TearDown() override { bv_metrics_finalise(); }

  static std::string dump(bool reset) {
    rope* r = rope_create_from_text(nullptr);
    o_stream* os = os_create();
    os_att_rope(os, r);
    bv_metrics_dump(os, reset);
    // The text is copied into a std::string before the rope that holds it is destroyed.
    std::string s = rope_data_const(r);
    os_destroy(os);
    rope_destroy(r);
    return s;
  }
};

TEST_F(MetricsTest, DumpFormatSortingAndWidths) {
  for (uint64_t x : {5, 3, 10}) bv_metrics_record("ab", x);
  bv_metrics_record("a", 1234);
  bv_metrics_declare("declared");
  // The samples 5, 3 and 10 sum to 18 with mean 6, padded to the width of 1234. The declared name
  // has no samples and is left out.
  EXPECT_EQ(dump(false),
            "Times are in nanoseconds.\n"
            "a : mean: 1234  min: 1234  max: 1234  sum: 1234  count: 1\n"
            "ab: mean:    6  min:    3  max:   10  sum:   18  count: 3\n");
}

TEST_F(MetricsTest, ResetLeavesOnlyTheLockTime) {
  bv_metrics_record("op", 7);
  dump(true);
  // The first dump cleared "op" and then recorded its own lock time, which is the single sample
  // seen here.
  std::string second = dump(true);
  EXPECT_EQ(second.find("op"), std::string::npos);
  EXPECT_NE(second.find("metrics dump table locked: mean:"), std::string::npos);
  EXPECT_NE(second.find("count: 1\n"), std::string::npos);
}

TEST_F(MetricsTest, SumSaturates) {
  bv_metrics_record("big", UINT64_MAX - 10);
  bv_metrics_record("big", 20);
  // One more sample after saturation shows that the sum stays at its maximum while the count still
  // rises to 3.
  bv_metrics_record("big", 1);
  std::string d = dump(false);
  EXPECT_NE(d.find("sum: 18446744073709551615  count: 3"), std::string::npos) << d;
}

TEST(MetricsLifecycleTest, UseBeforeInitialiseAndTwiceAssert) {
  bv_test_core_init();
  EXPECT_BV_ASSERT(bv_metrics_declare("x"), "Must have already initialised metrics.");
  bv_metrics_initialise();
  EXPECT_BV_ASSERT(bv_metrics_initialise(), "Must not already have initialised metrics.");
  bv_metrics_finalise();
}

}  // namespace
