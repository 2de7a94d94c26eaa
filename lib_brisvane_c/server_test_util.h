// Helpers of the server tests: waiting for a condition and for a child.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

namespace bv::servertest {

// The child's exit status, or 128 + the signal that ended it. A child that
// is still running after wait_ms is killed and reaped, and gives -2, so a
// test that waits on a stuck child fails instead of hanging.
inline int wait_status(pid_t pid, int wait_ms = 120000) {
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return -2;
}

// Polls condition every 20 ms for up to wait_ms.
inline bool eventually(const std::function<bool()>& condition, int wait_ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

}  // namespace bv::servertest
