// Clock seam: every clock read of the foundation goes through here, so
// tests of progress, suppression and time-outs use an injected clock.
#pragma once

#include <ctime>

#include "lib_brisvane_c/low/os.h"

struct bv_os_clock_ops {
  int (*clock_gettime)(clockid_t clock, struct timespec* out);
  time_t (*time)(time_t* out);
  int (*nanosleep)(const struct timespec* request, struct timespec* remaining);
};

// Initialised to the system calls.
extern bv_os_clock_ops bv_os_clock;
