// Test helper (tests only): a log whose messages are collected in memory.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "lib_brisvane_c/log.h"

class LogCapture {
 public:
  // No stream or identity is given, so the callback is the only sink set up here. The log keeps
  // this object's address as its user pointer.
  LogCapture() : log_(log_create(nullptr, nullptr, nullptr)) {
    log_set_callback(log_, [](void* user, int level, const char*, const char*, const char*, const char*, unsigned,
                              const char* message) {
      static_cast<LogCapture*>(user)->messages_.emplace_back(level, message);
    }, this);
  }
  ~LogCapture() { log_destroy(log_); }
  // A copy would hold the same log pointer and destroy it twice, while the callback went on
  // filling the first object.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bv_log* log() const { return log_; }
  const std::vector<std::pair<int, std::string>>& messages() const { return messages_; }
  void clear() { messages_.clear(); }

 private:
  bv_log* log_;
  std::vector<std::pair<int, std::string>> messages_;
};
