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

// The same, followed by an error stack's one-line form (the stack stays the
// caller's).
#define BP_LOG_ERRSTACK(log, level, stack, ...)                                                 \
  do {                                                                                          \
    bv_log* bp_log_target_ = (log);                                                             \
    if (bp_log_target_ != nullptr)                                                              \
      log_print_with_errstack(bp_log_target_, level, (stack), __FILE__, __func__, __LINE__, __VA_ARGS__); \
  } while (0)
