/*
 * Exercises the thread primitives with real threads, except for one test that replaces the wall
 * clock and the timed wait to inspect the deadline that gets computed. Each test builds its own
 * objects and relies on the fixture to run bv_test_core_init first. Misuse is covered as well: a
 * null argument or a finalised latch must raise an assertion with the given text.
 */
#include "lib_brisvane_c/condition.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib_brisvane_c/bv_atomic.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/low/os_thread.h"

namespace {

class ConditionTest : public ::testing::Test {
 protected:
  void SetUp() override { bv_test_core_init(); }
};

// The replacement functions capture nothing, so the fake time goes in and the deadline comes out
// through these globals.
struct timespec g_deadline;
struct timeval g_now;

TEST_F(ConditionTest, TimedWaitDeadlineAddsMillisecondsToWallClock) {
  bv::Mutex m(kBvMutexRankNone, "cond");
  condition* c = condition_create(m.get());
  bv::low::ScopedOverride<decltype(bv_os_thread.gettimeofday)> clock(bv_os_thread.gettimeofday,
                                                                     [](struct timeval* now, void*) {
                                                                       *now = g_now;
                                                                       return 0;
                                                                     });
  bv::low::ScopedOverride<decltype(bv_os_thread.cond_timedwait)> wait(
      bv_os_thread.cond_timedwait, [](pthread_cond_t*, pthread_mutex_t*, const struct timespec* deadline) {
        g_deadline = *deadline;
        return ETIMEDOUT;
      });
  // In the first case 100.9 s plus 1500 ms is 102.4 s, a carry into the seconds. In the third,
  // 999999 us plus 1 ms is 1000999 us, which carries one second and leaves 999000 ns.
  struct Case {
    time_t sec;
    long usec;
    uint64_t ms;
    time_t want_sec;
    long want_nsec;
  } cases[] = {{100, 900000, 1500, 102, 400000000}, {5, 0, 0, 5, 0}, {7, 999999, 1, 8, 999000}};
  for (const auto& k : cases) {
    g_now = {k.sec, k.usec};
    bv_mutex_lock(m.get());
    EXPECT_FALSE(condition_timed_wait(c, k.ms));
    bv_mutex_unlock(m.get());
    EXPECT_EQ(g_deadline.tv_sec, k.want_sec);
    EXPECT_EQ(g_deadline.tv_nsec, k.want_nsec);
  }
  condition_destroy_free(c);
}

TEST_F(ConditionTest, SignalWakesWaiterAndZeroTimeoutReturnsAtOnce) {
  bv::Mutex m(kBvMutexRankNone, "cond");
  condition* c = condition_create(m.get());
  bv_mutex_lock(m.get());
  EXPECT_FALSE(condition_timed_wait(c, 0));
  bool ready = false;
  // The main thread still holds the mutex here, so the new thread can't set ready or signal before
  // condition_wait releases it, and the wakeup can't be lost. The loop rechecks ready because a
  // wait may also return without a signal.
  std::thread t([&] {
    bv_mutex_lock(m.get());
    ready = true;
    condition_signal(c);
    bv_mutex_unlock(m.get());
  });
  while (!ready) condition_wait(c);
  bv_mutex_unlock(m.get());
  t.join();
  condition_destroy_free(c);
  EXPECT_BV_ASSERT(condition_check(nullptr), "Thread cond is NULL!");
}

TEST_F(ConditionTest, LatchLeavesItsInitialValueForGood) {
  bv_latch latch;
  bv_latch_init(&latch, 0);
  bv_latch_set(&latch, 1);
  EXPECT_EQ(bv_latch_get(&latch), 1);
  // Going back to the initial value has no effect once the latch has left it, while another value
  // such as 2 is still stored.
  bv_latch_set(&latch, 0);
  EXPECT_EQ(bv_latch_get(&latch), 1);
  bv_latch_set(&latch, 2);
  EXPECT_EQ(bv_latch_get(&latch), 2);
  EXPECT_EQ(bv_latch_initial(&latch), 0);
  bv_latch_finalise(&latch);
  EXPECT_BV_ASSERT(bv_latch_get(&latch), "Invalid latch leading magic.");
  EXPECT_BV_ASSERT(bv_latch_init(nullptr, 0), "NULL latch object.");
}

TEST_F(ConditionTest, ThreadKeysArePerThread) {
  thread_key* key = thread_key_create(nullptr);
  int mine = 1;
  thread_key_set(key, &mine);
  // Starts non-null, so the null seen afterwards must come from the other thread's own empty slot.
  void* other = &mine;
  std::thread([&] { other = thread_key_get(key); }).join();
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(thread_key_get(key), &mine);
  thread_key_delete(key);
  EXPECT_BV_ASSERT(thread_key_create([](void*) {}), "Destructor function pointer not implemented.");
  EXPECT_BV_ASSERT(thread_key_get(nullptr), "Key is NULL! Please check thread package initialization.");
}

TEST_F(ConditionTest, AtomicsCountAcrossThreadsAndCasReportsOldValue) {
  uint32_t v32 = 5;
  EXPECT_EQ(bv_atomic_cas32(&v32, 4, 9), 5u);  // no swap
  EXPECT_EQ(v32, 5u);
  EXPECT_EQ(bv_atomic_cas32(&v32, 5, 9), 5u);  // swap
  EXPECT_EQ(v32, 9u);
  uint64_t counter = 0;
  std::thread a([&] { for (int i = 0; i < 10000; ++i) bv_atomic_add64(&counter, 1); });
  // The unsigned counter may wrap below zero while the threads interleave; modulo 2^64, 10000
  // increments and 10000 decrements still end at 0.
  std::thread b([&] { for (int i = 0; i < 10000; ++i) bv_atomic_dec64(&counter); });
  a.join();
  b.join();
  EXPECT_EQ(bv_atomic_get64(&counter), 0u);
  EXPECT_EQ(bv_atomic_add_fetch64(&counter, 3), 3u);
  EXPECT_EQ(bv_atomic_dec_fetch64(&counter), 2u);
  int x = 0, y = 0;
  void* p = &x;
  EXPECT_EQ(bv_atomic_ptr_cas(&p, &x, &y), &x);
  EXPECT_EQ(bv_atomic_ptr_get(&p), &y);
}

}  // namespace
