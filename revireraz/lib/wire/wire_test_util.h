// Shared helpers of the wire tests: a log that records its messages, and
// the lines of an error stack.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"

namespace bpwire {

// A log whose messages (level, text with the child prefix) are recorded;
// safe for messages from several threads.
class CapturedLog {
 public:
  CapturedLog() : log_(log_create(nullptr, nullptr, nullptr)) { log_set_callback(log_, record, this); }
  ~CapturedLog() { log_destroy(log_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  bv_log* get() { return log_; }
  std::vector<std::pair<int, std::string>> messages() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return messages_;
  }
  // Whether a message of that level contains the text.
  bool has(int level, const std::string& text) const {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const auto& m : messages_)
      if (m.first == level && m.second.find(text) != std::string::npos) return true;
    return false;
  }
  bool contains(const std::string& text) const {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const auto& m : messages_)
      if (m.second.find(text) != std::string::npos) return true;
    return false;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    messages_.clear();
  }

 private:
  static void record(void* user, int level, const char*, const char* prefix, const char*, const char*, unsigned,
                     const char* message) {
    auto* self = static_cast<CapturedLog*>(user);
    std::lock_guard<std::mutex> hold(self->mutex_);
    self->messages_.emplace_back(level, std::string(prefix ? prefix : "") + message);
  }
  bv_log* log_;
  mutable std::mutex mutex_;
  std::vector<std::pair<int, std::string>> messages_;
};

// The lines of a stack, first added first; the stack is destroyed.
inline std::vector<std::string> take_lines(error_stack* es) {
  std::vector<std::string> lines;
  for (uint64_t i = 0; es && i < errstack_line_count(es); ++i) lines.emplace_back(errstack_line(es, i));
  if (es) errstack_destroy(es);
  return lines;
}

// Code and lines of a stack, which is destroyed; code 0 for none.
struct Failure {
  int32_t code = 0;
  std::vector<std::string> lines;
};
inline Failure take_failure(error_stack* es) {
  Failure f;
  f.code = es ? errstack_code(es) : 0;
  f.lines = take_lines(es);
  return f;
}

}  // namespace bpwire
