// Test helper: the client library's messages (stdmsg_*) captured as text.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "lib/util.h"

namespace stdmsgtest {

// Messages come from library threads too (a TLS handshake on its own
// thread logs while the test thread does), so the list has a lock.
inline std::mutex& lines_mutex() {
  static std::mutex m;
  return m;
}

inline std::vector<std::string>& lines() {
  static std::vector<std::string> v;
  return v;
}

inline void capture(int, const char*, unsigned long, const char* fmt, va_list ap) {
  char b[1024];
  vsnprintf(b, sizeof b, fmt, ap);
  std::lock_guard<std::mutex> g(lines_mutex());
  lines().push_back(b);
}

// Routes the library's messages into lines() (cleared).
inline void start() {
  stdmsg_init(nullptr, nullptr, capture);
  std::lock_guard<std::mutex> g(lines_mutex());
  lines().clear();
}

inline bool logged(const std::string& text) {
  std::lock_guard<std::mutex> g(lines_mutex());
  for (const std::string& l : lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace stdmsgtest
