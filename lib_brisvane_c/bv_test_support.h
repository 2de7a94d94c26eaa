// Test helpers for the foundation library (tests only).
//
// bv_test_core_init() brings up the packages a test needs (memory bank,
// mutexes, threads, error stacks, huge-page pool) once per process. AssertTrap turns a
// failed assertion into a C++ exception so that a test can check its text;
// EXPECT_BV_ASSERT(statement, "text") expects one; AssertRecorder lets the
// code go on after the assertion. SyslogCapture records
// what would reach the system log.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/huge_pool.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/low/os_syslog.h"
#include "lib_brisvane_c/usebanks.h"

struct BvAssertFired {
  std::string text;
};

inline void bv_test_throwing_handler(const char* text) { throw BvAssertFired{text}; }

class AssertTrap {
 public:
  AssertTrap() : saved_(bv_assert_get_handler()) { bv_assert_set_handler(bv_test_throwing_handler); }
  ~AssertTrap() { bv_assert_set_handler(saved_); }
  AssertTrap(const AssertTrap&) = delete;
  AssertTrap& operator=(const AssertTrap&) = delete;

 private:
  bv_assert_handler_t saved_;
};

// Installs a handler that records each assertion text and returns, as an
// embedding program's own handler may: code after the failed check runs.
class AssertRecorder {
 public:
  AssertRecorder() : saved_(bv_assert_get_handler()) {
    texts().clear();
    bv_assert_set_handler([](const char* text) { texts().emplace_back(text); });
  }
  ~AssertRecorder() { bv_assert_set_handler(saved_); }
  AssertRecorder(const AssertRecorder&) = delete;
  AssertRecorder& operator=(const AssertRecorder&) = delete;
  // Texts recorded since the last take, oldest first.
  std::vector<std::string> take() { return std::exchange(texts(), {}); }
  // Takes the recorded texts; success when the first one contains `expected`.
  ::testing::AssertionResult took(const std::string& expected) {
    std::vector<std::string> got = take();
    if (got.empty()) return ::testing::AssertionFailure() << "no assertion, expected \"" << expected << "\"";
    if (got[0].find(expected) == std::string::npos)
      return ::testing::AssertionFailure() << "assertion \"" << got[0] << "\" lacks \"" << expected << "\"";
    return ::testing::AssertionSuccess();
  }

 private:
  static std::vector<std::string>& texts() {
    static std::vector<std::string> recorded;
    return recorded;
  }
  bv_assert_handler_t saved_;
};

#define EXPECT_BV_ASSERT(statement, expected_text)                                        \
  do {                                                                                    \
    AssertTrap bv_trap_;                                                                  \
    try {                                                                                 \
      statement;                                                                          \
      ADD_FAILURE() << "no assertion from: " #statement;                                  \
    } catch (const BvAssertFired& fired_) {                                               \
      EXPECT_NE(fired_.text.find(expected_text), std::string::npos) << fired_.text;       \
    }                                                                                     \
  } while (0)

// The core packages for tests that do not start the whole library; after
// the library's own start-up (which includes them) it does nothing.
inline void bv_test_core_init() {
  static const bool done = [] {
    if (usebanks_is_initialised()) return true;
    if (!usebanks_init(0, kMemNoLimit)) {
      fprintf(stderr, "memory bank initialisation failed\n");
      abort();
    }
    bv_mutex_package_init();
    bv_thread_package_init();
    errstack_package_init();
    huge_pool_init();
    return true;
  }();
  (void)done;
}

// Records syslog lines (formatted) while alive. One at a time.
class SyslogCapture {
 public:
  SyslogCapture() : saved_(bv_os_syslog) {
    current() = this;
    bv_os_syslog.openlog = [](const char* identity, int, int) { current()->identity_ = identity ? identity : ""; };
    bv_os_syslog.vsyslog = [](int priority, const char* format, va_list args) {
      char text[4096];
      vsnprintf(text, sizeof text, format, args);
      std::lock_guard<std::mutex> hold(current()->mutex_);
      current()->lines_.push_back(text);
      current()->priorities_.push_back(priority);
      current()->identities_.push_back(current()->identity_);
    };
    bv_os_syslog.closelog = [] {};
  }
  ~SyslogCapture() {
    bv_os_syslog = saved_;
    current() = nullptr;
  }
  SyslogCapture(const SyslogCapture&) = delete;
  SyslogCapture& operator=(const SyslogCapture&) = delete;

  const std::vector<std::string>& lines() const { return lines_; }
  const std::vector<int>& priorities() const { return priorities_; }
  const std::vector<std::string>& identities() const { return identities_; }
  // Safe while another thread (the signal thread, say) is logging.
  size_t count_containing(const std::string& text) const {
    std::lock_guard<std::mutex> hold(mutex_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  static SyslogCapture*& current() {
    static SyslogCapture* c = nullptr;
    return c;
  }
  bv_os_syslog_ops saved_;
  mutable std::mutex mutex_;
  std::string identity_;
  std::vector<std::string> lines_;
  std::vector<int> priorities_;
  std::vector<std::string> identities_;
};
