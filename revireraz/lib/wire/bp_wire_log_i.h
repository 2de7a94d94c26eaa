// Logging of the wire modules: a request half may run without a log (tests,
// tools), so a null log writes nothing.
#pragma once

#include "lib_brisvane_c/log.h"

#define BP_WIRE_LOG(log, level, ...)                 \
  do {                                               \
    bv_log* bp_wire_log_ = (log);                    \
    if (bp_wire_log_) BV_LOG(bp_wire_log_, level, __VA_ARGS__); \
  } while (0)
