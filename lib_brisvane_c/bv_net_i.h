// Private helpers shared by the socket, address, poll and TLS modules.
#pragma once

#include <cerrno>

#include "lib_brisvane_c/low/low_log.h"

namespace bv::net {

// Repeats a system call while it fails with EINTR, clearing errno before
// each attempt so that the caller reads the errno of the last one.
template <typename Call>
auto retry_eintr(Call call) {
  for (;;) {
    errno = 0;
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace bv::net
