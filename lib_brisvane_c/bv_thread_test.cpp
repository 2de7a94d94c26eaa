/*
 * Runs real threads and checks their names, stack size, exception state, signal mask and
 * priorities. Most tests start observe, which fills a Seen record from inside the thread; the test
 * reads it after joining. Failures of system calls are simulated by replacing entries of
 * bv_os_thread, and memory totals taken before and after show that nothing is left allocated.
 */
#include "lib_brisvane_c/bv_thread.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <string>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/except.h"
#include "lib_brisvane_c/low/os_thread.h"

namespace {

class ThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { bv_test_core_init(); }
};

// Written by the thread under test and read after the join, which orders the accesses. is_main
// starts as true so that a thread that never reported would fail the check.
struct Seen {
  char kernel_name[32] = {};
  bool had_state = false;
  bool is_main = true;
};

// Ends through bv_thread_exit, so these tests cover the explicit exit rather than a plain return.
void observe(void* arg) {
  auto* seen = static_cast<Seen*>(arg);
  prctl(PR_GET_NAME, seen->kernel_name, 0, 0, 0);
  seen->had_state = bv_thread_exception_state_get() != nullptr && ex_get_state() != ex_process_state();
  seen->is_main = bv_thread_is_main();
  bv_thread_exit();
}

// Globals, because a lambda converted to a plain function pointer cannot capture anything.
size_t g_requested_stack = 0;
int (*g_real_setstacksize)(pthread_attr_t*, size_t) = nullptr;

TEST_F(ThreadTest, NamedThreadRunsWithItsStateAndDefaultStack) {
  // The stack size asked of the system (sanitizers may enlarge the real one).
  g_real_setstacksize = bv_os_thread.attr_setstacksize;
  bv::low::ScopedOverride<decltype(bv_os_thread.attr_setstacksize)> record(
      bv_os_thread.attr_setstacksize, [](pthread_attr_t* attr, size_t size) {
        g_requested_stack = size;
        return g_real_setstacksize(attr, size);
      });
  Seen seen;
  bv_thread* t = bv_thread_create(observe, &seen, "hash_thread_%d", 3);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(bv_thread_name(t), "hash_thread_3");
  bv_thread_join(t);
  EXPECT_STREQ(seen.kernel_name, "hash_thread_3");
  EXPECT_EQ(g_requested_stack, 524288u);
  EXPECT_TRUE(seen.had_state);
  EXPECT_FALSE(seen.is_main);
  EXPECT_TRUE(bv_thread_is_main());
}

// The name field has 16 bytes, so 20 letters are cut to 15 and a terminator, which is also the
// Linux limit for thread names. "read thread" is short enough for its space to survive the cut and
// be rejected.
TEST_F(ThreadTest, NamesAreCutTo15AndCheckedForIllegalCharacters) {
  Seen seen;
  bv_thread* t = bv_thread_create(observe, &seen, "%s", "abcdefghijklmnopqrst");
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(bv_thread_name(t), "abcdefghijklmno");
  bv_thread_join(t);
  EXPECT_STREQ(seen.kernel_name, "abcdefghijklmno");
  EXPECT_BV_ASSERT(bv_thread_create(observe, &seen, "read thread"), "Illegal characters in thread name: 'read thread'.");
}

TEST_F(ThreadTest, CreationFailuresReturnNull) {
  uint64_t before = mem_bank_bytes_in_use(mem_default_bank());
  Seen seen;
  // This fails when the stack size is set, before any thread is requested; the block below fails
  // in the creation call itself. Both paths must free the record.
  EXPECT_EQ(bv_thread_create_sized(1024, observe, &seen, "tiny"), nullptr);  // below PTHREAD_STACK_MIN
  {
    bv::low::ScopedOverride<decltype(bv_os_thread.create)> fail(
        bv_os_thread.create, [](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; });
    EXPECT_EQ(bv_thread_create(observe, &seen, "nope"), nullptr);
  }
  EXPECT_EQ(mem_bank_bytes_in_use(mem_default_bank()), before);
}

TEST_F(ThreadTest, FailureToNameIsOnlyLogged) {
  bv::low::ScopedOverride<decltype(bv_os_thread.set_name)> fail(bv_os_thread.set_name, [](const char*) {
    errno = EPERM;
    return -1;
  });
  SyslogCapture cap;
  Seen seen;
  bv_thread* t = bv_thread_create(observe, &seen, "worker");
  ASSERT_NE(t, nullptr);
  // Joining first ensures that the thread has already written its warning when the lines are
  // counted.
  bv_thread_join(t);
  EXPECT_EQ(cap.count_containing("name to 'worker' - Operation not permitted"), 1u);
}

TEST_F(ThreadTest, ForeignThreadsGetAndReleaseTheirOwnState) {
  uint64_t before = mem_bank_bytes_in_use(mem_default_bank());
  std::thread([] {
    // A thread not started by the library falls back to the process-wide state until it creates
    // its own.
    EXPECT_EQ(ex_get_state(), ex_process_state());
    bv_thread_exception_state_create();
    bv_thread_exception_state_create();  // a second call keeps the first state
    exception_state* own = ex_get_state();
    EXPECT_NE(own, ex_process_state());
    EXPECT_EQ(own->magic1, kExStateMagic1);
    bv_thread_exception_state_destroy();
    EXPECT_EQ(ex_get_state(), ex_process_state());
  }).join();
  EXPECT_EQ(mem_bank_bytes_in_use(mem_default_bank()), before);
}

TEST_F(ThreadTest, BlockingSignalsLeavesOnlySigprofOpen) {
  sigset_t after;
  // Signal masks belong to a thread, so a separate one keeps the test runner's own mask unchanged.
  std::thread([&] {
    bv_thread_block_signals();
    // With a null set this changes nothing and just reads the current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
  }).join();
  EXPECT_EQ(sigismember(&after, SIGTERM), 1);
  EXPECT_EQ(sigismember(&after, SIGINT), 1);
  EXPECT_EQ(sigismember(&after, SIGPROF), 0);
}

TEST_F(ThreadTest, PriorityLevelsAndOnce) {
  // This function returns normally, so bv_thread_main releases the exception state. The id stays
  // valid for the priority call even if the thread has finished, because it is not yet joined.
  bv_thread* t = bv_thread_create([](void*) {}, nullptr, "prio");
  bv_thread_set_priority(t, 1);  // SCHED_OTHER: min = max = 0
  EXPECT_BV_ASSERT(bv_thread_set_priority(t, 3), "Unknown thread priority.");
  bv_thread_join(t);
  // Both are static, so repeating the test in one process still finds calls at 1.
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  static int calls = 0;
  bv_thread_once(&once, [] { ++calls; });
  bv_thread_once(&once, [] { ++calls; });
  EXPECT_EQ(calls, 1);
  EXPECT_BV_ASSERT(bv_thread_once(nullptr, [] {}), "NULL");
}

}  // namespace
