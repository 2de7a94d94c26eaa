/*
 * Checks the loader's return codes, its log text, the names it registers and the level mapping.
 * The fixture sends the global log to g_lines, a list of level and text pairs shared by the tests,
 * which is cleared before lines are counted. The return-code cases load in forked children, so the
 * parent's failure_point_api is still null when MessagesAndRegistration starts.
 */
#include "app/veverezu/dlv_failure_point.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/log_capture_test_util.h"

namespace {

CapturedLogLines& g_lines = captured_log_lines();

class FailurePointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = capture_global_log();
  }
  void TearDown() override { LogClose(&log_); }
  Log_t* log_ = nullptr;
};

// Runs in a child process: a library stays loaded for the life of the
// process, and each case needs a fresh one.
int load_in_child(const std::string& path) {
  pid_t pid = fork();
  // The result travels as the exit status, which keeps only the low 8 bits; the errno values
  // expected here fit. _exit skips the exit handlers inherited from the test process.
  if (pid == 0) _exit(load_failure_point_library(path.c_str()));
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, which matches no expected result.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(FailurePointTest, LoaderResults) {
  EXPECT_EQ(load_in_child("/nonexistent/libfp.so"), EINVAL);
  EXPECT_EQ(load_in_child("libz.so.1"), EIO);  // no entry symbol
  EXPECT_EQ(load_in_child(VV_FP_NO_TABLE_LIB), ENOSYS);
  EXPECT_EQ(load_in_child(VV_FP_LIB), 0);
}

TEST_F(FailurePointTest, MessagesAndRegistration) {
  EXPECT_EQ(load_failure_point_library("/nonexistent/libfp.so"), EINVAL);
  ASSERT_FALSE(g_lines.empty());
  EXPECT_EQ(g_lines[0].first, 3);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the loader's own wording open.
  EXPECT_EQ(g_lines[0].second.rfind("Error loading /nonexistent/libfp.so: ", 0), 0u) << g_lines[0].second;
  EXPECT_EQ(failure_point_api, nullptr);

  char record[] = "/tmp/vvfpXXXXXX";
  int fd = mkstemp(record);
  ASSERT_GE(fd, 0);
  close(fd);
  // Set before the load, because registration happens inside it.
  setenv("VV_FAILURE_POINT_RECORD", record, 1);
  g_lines.clear();
  EXPECT_EQ(load_failure_point_library(VV_FP_LIB), 0);
  ASSERT_NE(failure_point_api, nullptr);
  // The library's level 9 is CRITICAL.
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], std::make_pair(2, std::string("initialised\n")));
  std::ifstream in(record);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "register pgnbfst_hold_tag_post\n");
  unsetenv("VV_FAILURE_POINT_RECORD");
  unlink(record);
}

TEST_F(FailurePointTest, LogLevelsMapToClientLevels) {
  struct Case {
    int32_t lib;
    int32_t client;
  } cases[] = {{4, 6}, {5, 5}, {6, 4}, {7, 3}, {8, 3}, {9, 2}, {1, 7}, {12, 7}};
  // The cases reach client level 7 and each must yield one line, so the threshold is put above
  // them.
  LogSetDebugLevel(log_, 9);
  for (const Case& c : cases) {
    g_lines.clear();
    failure_point_log(nullptr, c.lib, "x.c", 3, "%s%d not a format");
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].first, c.client) << c.lib;
    EXPECT_EQ(g_lines[0].second, "%s%d not a format\n");
  }
}

}  // namespace
