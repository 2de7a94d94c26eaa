// Engine logging where the caller's log is optional: many engine operations
// take a log that may be NULL (background work, tests), and a NULL log means
// "do not log".
#pragma once

#include "lib_brisvane_c/log.h"

#define BP_LOG(log, level, ...)                             \
  do {                                                      \
    bv_log* bp_log_target_ = (log);                         \
    if (bp_log_target_ != nullptr) BV_LOG(bp_log_target_, level, __VA_ARGS__); \
  } while (0)
