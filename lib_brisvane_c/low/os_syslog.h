// System-log seam: the low-level log and the stack dumps write through
// here, so tests can capture what would reach syslog.
#pragma once

#include <cstdarg>

#include "lib_brisvane_c/low/os.h"

struct bv_os_syslog_ops {
  void (*openlog)(const char* identity, int option, int facility);
  void (*vsyslog)(int priority, const char* format, va_list args);
  void (*closelog)();
};

// Initialised to the system calls.
extern bv_os_syslog_ops bv_os_syslog;
