// First: it must come before any other use of <functional>.
#include "tests/std_regex.h"

#include "lib_brisvane_c/bv_network_log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib_brisvane_c/bv_net_test_util.h"
#include "lib_brisvane_c/bv_test_support.h"

namespace {

using Messages = std::vector<std::pair<int, std::string>>;

// Appends each message to the vector passed as user, keeping the level and the formatted text for
// the tests to compare.
void collect(void* user, int level, const char*, const char*, const char* file, const char*,
             unsigned line, const char* message) {
  EXPECT_EQ(file, nullptr);  // network messages carry no source position
  EXPECT_EQ(line, 0u);
  static_cast<Messages*>(user)->emplace_back(level, message);
}

class NetworkLogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv::nettest::init(); }
  void SetUp() override {
    log_ = log_create(nullptr, nullptr, nullptr);
    log_set_callback(log_, collect, &got_);
  }
  void TearDown() override {
    // The threshold belongs to the process, not to log_, so it is put back to its initial 11;
    // otherwise a later test would start with the level this one left.
    bv_network_log_set_level(11);
    log_destroy(log_);
  }
  bv_log* log_ = nullptr;
  Messages got_;
};

TEST_F(NetworkLogTest, ThresholdAndTimeStamps) {
  EXPECT_EQ(bv_network_log_get_level(), 11u);
  bv_network_log_write(log_, 10, "dropped %d", 1);
  bv_network_log_write(log_, 11, "silence %d", 2);  // reaches the log, which writes nothing
  EXPECT_TRUE(got_.empty());

  bv_network_log_set_level(0);
  bv_network_log_write(log_, 0, "x=%d", 5);
  bv_network_log_write(log_, 2, "y=%s", "z");
  bv_network_log_write(log_, 4, "info %s", "plain");
  // Levels 0, 2 and 4 all pass a threshold of 0, but only the first two fall in the range that
  // gets a time stamp.
  ASSERT_EQ(got_.size(), 3u);
  const std::regex stamped(R"([0-2][0-9]:[0-5][0-9]:[0-5][0-9]\.[0-9]{3}- (x=5|y=z))");
  EXPECT_TRUE(std::regex_match(got_[0].second, stamped)) << got_[0].second;
  EXPECT_TRUE(std::regex_match(got_[1].second, stamped)) << got_[1].second;
  EXPECT_EQ(got_[2], std::make_pair(4, std::string("info plain")));

  bv_network_log_set_level(5);
  bv_network_log_write(log_, 4, "below");
  EXPECT_EQ(got_.size(), 3u);
  EXPECT_BV_ASSERT(bv_network_log_set_level(12), "Unknown log level specified.");
}

// Writers read the threshold while another thread changes it (a data race
// unless the level is atomic; ThreadSanitizer builds see it).
TEST_F(NetworkLogTest, LevelIsSafeToChangeWhileOthersWrite) {
  // Alternates between two valid levels, 11 on even and 10 on odd rounds, while the main thread
  // keeps reading.
  std::thread setter([] {
    for (unsigned i = 0; i < 1000; ++i) bv_network_log_set_level(i % 2 == 0 ? 11 : 10);
  });
  unsigned seen = 0;
  for (int i = 0; i < 1000; ++i) seen |= bv_network_log_get_level();
  setter.join();
  // The reads were combined with OR. In binary 11 is 1011 and 10 is 1010, so any bit outside 1011,
  // such as 4, would mean that a value nobody stored was read.
  EXPECT_EQ(seen & ~11u, 0u);
}

}  // namespace
