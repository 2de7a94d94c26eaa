// Test helper: the global log routed into a list of (level, formatted text).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"

using CapturedLogLines = std::vector<std::pair<int, std::string>>;

inline CapturedLogLines& captured_log_lines() {
  static CapturedLogLines lines;
  return lines;
}

// Library threads log too; pushes from two at once must not race.
inline std::mutex& captured_log_mutex() {
  static std::mutex m;
  return m;
}

inline void capture_log_line(int32_t level, const char*, uint64_t, Log_t*, void*, const char* fmt, va_list ap) {
  char buf[512];
  vsnprintf(buf, sizeof buf, fmt, ap);
  std::lock_guard<std::mutex> g(captured_log_mutex());
  captured_log_lines().emplace_back(level, buf);
}

// A new global log whose lines land, from now on, in captured_log_lines()
// (cleared); the caller closes it with LogClose.
inline Log_t* capture_global_log() {
  Log_t* log = LogNew();
  log->hook = capture_log_line;
  LogSetGlobal(log);
  captured_log_lines().clear();
  return log;
}
