// Private to the transport and its TLS layer: their message shorthands.
#pragma once

#include "lib/util.h"

// Log macros that pass the caller's file and line to the stdmsg functions.
#define XERR(...) stdmsg_error(1, __FILE__, __LINE__, __VA_ARGS__)
#define XWARN(...) stdmsg_error(0, __FILE__, __LINE__, __VA_ARGS__)
#define XINFO(...) stdmsg_info(__FILE__, __LINE__, __VA_ARGS__)
#define XDBG(...) stdmsg_debug(__FILE__, __LINE__, __VA_ARGS__)
// XTRACE evaluates its arguments only when verbose is on; do-while makes it one statement.
#define XTRACE(...)                                                                \
  do {                                                                             \
    if (xcomm_verbose_enabled()) stdmsg_trace(1, __FILE__, __LINE__, __VA_ARGS__); \
  } while (0)
