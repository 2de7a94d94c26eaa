// Private helpers of the file package.
#pragma once

#include <cerrno>
#include <type_traits>

// Calls call() with errno cleared before each attempt and repeats it while
// it fails with EINTR (-1, or a null pointer for calls returning one).
template <typename Call>
auto bv_retry_eintr(Call call) -> decltype(call()) {
  using Result = decltype(call());
  Result rc;
  for (;;) {
    errno = 0;
    rc = call();
    bool failed;
    if constexpr (std::is_pointer_v<Result>)
      failed = rc == nullptr;
    else
      failed = rc == -1;
    if (!failed || errno != EINTR) return rc;
  }
}
