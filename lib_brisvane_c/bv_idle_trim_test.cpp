#include "lib_brisvane_c/bv_idle_trim.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

using std::chrono::milliseconds;

// Counts the trims of the process-wide trimmer while it lives; trims are off
// again at its end.
class Trims {
 public:
  explicit Trims(milliseconds delay) {
    bv_idle_trim_configure(
        [this] {
          std::lock_guard<std::mutex> g(m_);
          ++count_;
          cv_.notify_all();
        },
        delay);
  }
  ~Trims() { bv_idle_trim_configure(nullptr, milliseconds(2000)); }
  // The count once it reaches `n` (or after 10 s), then after `settle`, to
  // see that it stays.
  int reach(int n, milliseconds settle = milliseconds(0)) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait_for(l, std::chrono::seconds(10), [&] { return count_ >= n; });
    cv_.wait_for(l, settle, [] { return false; });
    return count_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Users come and go: the trim waits for the last one, comes once a whole
// quiet spell after it, once per spell, and a user that comes and goes
// within the spell starts it afresh.
TEST(IdleTrim, OnceAQuietSpellAfterTheLastUserIsDone) {
  Trims trims(milliseconds(300));
  bv_idle_trim_done();  // done without busy: nothing to give back
  EXPECT_EQ(trims.reach(0, milliseconds(600)), 0);
  bv_idle_trim_busy();
  bv_idle_trim_busy();
  bv_idle_trim_done();
  EXPECT_EQ(trims.reach(0, milliseconds(600)), 0) << "one user still busy";
  bv_idle_trim_done();
  EXPECT_EQ(trims.reach(1, milliseconds(600)), 1) << "once per quiet spell";
  const auto start = std::chrono::steady_clock::now();
  bv_idle_trim_busy();
  bv_idle_trim_done();
  std::this_thread::sleep_for(milliseconds(200));
  bv_idle_trim_busy();
  bv_idle_trim_done();
  EXPECT_EQ(trims.reach(2), 2);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(500)) << "a spell counts from the last user";
}

// Signals for the process never land on a quiet thread.
TEST(IdleTrim, QuietThreadsHaveEverySignalBlocked) {
  sigset_t seen, before, after;
  sigemptyset(&seen);
  pthread_sigmask(SIG_BLOCK, nullptr, &before);
  std::thread t = bv_start_quiet_thread([&] { pthread_sigmask(SIG_BLOCK, nullptr, &seen); });
  ASSERT_TRUE(t.joinable());
  t.join();
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) EXPECT_EQ(sigismember(&seen, sig), 1) << sig;
  pthread_sigmask(SIG_BLOCK, nullptr, &after);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1})
    EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << "the caller's mask is left as it was: " << sig;
}

}  // namespace
