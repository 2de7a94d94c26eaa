/*
 * Exercises the lock types of bv_mutex.h from one thread and from several, checking names,
 * exclusion, record recycling, waits and the text of failed assertions. The fixture runs the core
 * initialisation before a test body, and the package test at the end relies on the count this
 * leaves. Tests that share a lock between threads join them before destroying it, because a lock
 * must not be destroyed while in use. Errors of the POSIX lock call are simulated by replacing an
 * entry of bv_os_thread.
 */
#include "lib_brisvane_c/bv_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/low/os_thread.h"

namespace {

class MutexTest : public ::testing::Test {
 protected:
  void SetUp() override { bv_test_core_init(); }
};

// Waits (briefly polling) until pred holds; fails the test after 10 s.
template <typename Pred>
void eventually(Pred pred) {
  // The loop bounds the number of sleeps, each at least 1 ms, so a loaded machine can take longer.
  // pred is called again below and must bear repeated calls.
  for (int i = 0; i < 10000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A failed ASSERT returns from this helper only; the calling test carries on.
  ASSERT_TRUE(pred());
}

TEST_F(MutexTest, TryLockFromAnotherThreadFailsWhileHeld) {
  bv_mutex* m = bv_mutex_create_printf(kBvMutexRankNone, "test %d", 1);
  EXPECT_STREQ(bv_mutex_name(m), "test 1");
  bv_mutex_lock(m);
  // Starts true, so a false can only come from the try in the thread. The join makes that write
  // visible here.
  bool got = true;
  std::thread([&] { got = bv_mutex_try_lock(m); }).join();
  EXPECT_FALSE(got);
  bv_mutex_unlock(m);
  std::thread([&] {
    got = bv_mutex_try_lock(m);
    // A POSIX mutex must be unlocked by the thread that locked it, so the release belongs inside
    // the thread.
    if (got) bv_mutex_unlock(m);
  }).join();
  EXPECT_TRUE(got);
  // bv_mutex_describe appends, so the buffer has to begin as an empty string.
  char text[kBvAssertTextSize] = {};
  bv_mutex_describe(m, text);
  EXPECT_STREQ(text, "   \"test 1\"\n");
  bv_mutex_destroy_free(m);
}

TEST_F(MutexTest, NamedMutexObjectFormatsItsName) {
  bv::Mutex m(kBvMutexRankNone, "kvparam %s mutex", "parameters");
  EXPECT_STREQ(m.name(), "kvparam parameters mutex");
  EXPECT_STREQ(bv_mutex_name(m.get()), "kvparam parameters mutex");
  bv_mutex_lock(m.get());
  EXPECT_FALSE(m.try_lock());
  bv_mutex_unlock(m.get());
}

TEST_F(MutexTest, LockErrorsAreAssertions) {
  bv::Mutex m(kBvMutexRankNone, "broken");
  // The replacement returns the error without locking anything, so no unlock follows. EDEADLK (35
  // on Linux) has a message of its own; EINVAL (22) gets the general one.
  bv::low::ScopedOverride<decltype(bv_os_thread.mutex_lock)> dead(bv_os_thread.mutex_lock,
                                                                  [](pthread_mutex_t*) { return EDEADLK; });
  EXPECT_BV_ASSERT(bv_mutex_lock(m.get()), "Deadlock detected in mutex broken (errno=35).");
  bv::low::ScopedOverride<decltype(bv_os_thread.mutex_lock)> inval(bv_os_thread.mutex_lock,
                                                                   [](pthread_mutex_t*) { return EINVAL; });
  EXPECT_BV_ASSERT(bv_mutex_lock(m.get()), "Error locking mutex broken (errno=22).");
}

TEST_F(MutexTest, WaitingWriterHoldsBackNewReaders) {
  mutex_shared* lock = mutex_shared_create("shared", kBvMutexRankNone);
  ASSERT_NE(lock, nullptr);
  mutex_shared_lock(lock, kMutexLockShared);
  std::atomic<int> stage{0};
  std::vector<std::string> order;
  bv_mutex* order_lock = bv_mutex_create("order", false, kBvMutexRankNone);
  auto note = [&](const char* what) {
    bv_mutex_lock(order_lock);
    order.push_back(what);
    bv_mutex_unlock(order_lock);
  };
  std::thread writer([&] {
    // Set before the lock call, so stage 1 shows that the writer has started, not that it is
    // waiting. The second poll below settles that.
    stage = 1;
    mutex_shared_lock(lock, kMutexLockExclusive);
    note("writer");
    mutex_shared_unlock(lock, kMutexLockExclusive);
  });
  eventually([&] { return stage.load() == 1; });
  // The writer now waits inside (it holds the entry mutex): a try for a new
  // reader fails, a new reader blocks until the writer is through.
  eventually([&] {
    // Failing to get entry shows that the writer holds it. If the try succeeds the writer is not
    // there yet, and entry must be given back or the writer would block on it.
    if (!bv_mutex_try_lock(&lock->entry)) return true;
    bv_mutex_unlock(&lock->entry);
    return false;
  });
  EXPECT_FALSE(mutex_shared_try_lock(lock, kMutexLockShared));
  std::thread reader([&] {
    mutex_shared_lock(lock, kMutexLockShared);
    note("reader");
    mutex_shared_unlock(lock, kMutexLockShared);
  });
  // Gives the reader time to reach its lock. Too short a sleep only makes the next check prove
  // less; it cannot make it fail wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(order.empty());
  // Dropping the first shared hold lets the writer in, and the reader can follow only once the
  // writer is through.
  mutex_shared_unlock(lock, kMutexLockShared);
  writer.join();
  reader.join();
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], "writer");
  EXPECT_EQ(order[1], "reader");
  bv_mutex_destroy_free(order_lock);
  mutex_shared_destroy_free(lock);
}

TEST_F(MutexTest, SharedLockModes) {
  mutex_shared* lock = mutex_shared_create("modes", kBvMutexRankNone);
  EXPECT_TRUE(mutex_shared_try_lock(lock, kMutexLockShared));
  // Shared holds add up, even within one thread, and each needs its own unlock before the
  // exclusive try below can succeed.
  EXPECT_TRUE(mutex_shared_try_lock(lock, kMutexLockShared));
  EXPECT_FALSE(mutex_shared_try_lock(lock, kMutexLockExclusive));
  mutex_shared_unlock(lock, kMutexLockShared);
  mutex_shared_unlock(lock, kMutexLockShared);
  EXPECT_TRUE(mutex_shared_try_lock(lock, kMutexLockExclusive));
  EXPECT_FALSE(mutex_shared_try_lock(lock, kMutexLockShared));
  mutex_shared_unlock(lock, kMutexLockExclusive);
  EXPECT_STREQ(mutex_shared_mode_name(kMutexUnlocked), "unlocked");
  EXPECT_STREQ(mutex_shared_mode_name(kMutexLockShared), "lock shared");
  EXPECT_STREQ(mutex_shared_mode_name(kMutexLockExclusive), "lock exclusive");
  EXPECT_BV_ASSERT(mutex_shared_lock(lock, kMutexUnlocked), "Trying to lock shared mutex \"modes\" with unlocked.");
  EXPECT_BV_ASSERT(mutex_shared_mode_name(3), "Unknown lock type 3.");
  mutex_shared_destroy_free(lock);
}

TEST_F(MutexTest, PoolPicksMutexByKeyModuloCount) {
  mutex_pool* pool = mutex_pool_create(8, kBvMutexRankNone, "pool");
  // With 8 mutexes, 11 % 8 = 3, so keys 3 and 11 share a mutex while key 4 has another. Holding
  // key 3 therefore makes the try for key 11 fail.
  EXPECT_EQ(mutex_pool_select(pool, 3), mutex_pool_select(pool, 11));
  EXPECT_STREQ(bv_mutex_name(mutex_pool_select(pool, 11)), "pool 3");
  EXPECT_NE(mutex_pool_select(pool, 3), mutex_pool_select(pool, 4));
  mutex_pool_lock(pool, 3);
  EXPECT_FALSE(mutex_pool_try_lock(pool, 11));
  mutex_pool_unlock(pool, 3);
  mutex_pool_destroy(pool);
}

TEST_F(MutexTest, SpaceRecyclesIdleRecordsEveryHundredUnlocks) {
  EXPECT_BV_ASSERT(mutex_space_create("s", 3, 4, kBvMutexRankNone, kMutexSpacePlain), "Lockname_size must be at least 4.");
  EXPECT_BV_ASSERT(mutex_space_create("s", 4, 4, kBvMutexRankNone, 2), "Unknown mutex space kind.");
  for (uint32_t kind : {kMutexSpacePlain, kMutexSpaceShared}) {
    mutex_space* space = mutex_space_create("space", 8, 4, kBvMutexRankNone, kind);
    ASSERT_NE(space, nullptr);
    uint64_t idle = mutex_space_idle_records(space);
    // The 4 records asked for plus the 100 spare ones.
    EXPECT_EQ(idle, 104u);
    int mode = kind == kMutexSpaceShared ? kMutexLockExclusive : kMutexUnlocked;
    // Stops one unlock short of the sweep. The 99 distinct keys each keep a record, leaving 104 -
    // 99 = 5 idle.
    for (uint64_t k = 0; k < 99; ++k) {
      mutex_space_lock(space, mode, &k);
      mutex_space_unlock(space, mode, &k);
    }
    EXPECT_EQ(mutex_space_keyed_records(space), 99u);
    EXPECT_EQ(mutex_space_idle_records(space), idle - 99);
    uint64_t held = 1000;
    mutex_space_lock(space, mode, &held);  // stays in use across the sweep
    uint64_t k = 99;
    mutex_space_lock(space, mode, &k);
    mutex_space_unlock(space, mode, &k);  // the 100th unlock sweeps
    // Before the sweep there are 101 keyed records (0 to 99 and 1000) and 3 idle. The sweep
    // returns the 100 unused ones, which makes 103 idle, and must leave the held record alone.
    EXPECT_EQ(mutex_space_keyed_records(space), 1u);
    EXPECT_EQ(mutex_space_idle_records(space), idle - 1);
    EXPECT_FALSE(mutex_space_try_lock(space, mode, &held));
    std::thread([&] { EXPECT_FALSE(mutex_space_try_lock(space, mode, &held)); }).join();
    mutex_space_unlock(space, mode, &held);
    mutex_space_destroy(space);
  }
}

TEST_F(MutexTest, SpaceSerialisesEqualKeysAcrossThreads) {
  mutex_space* space = mutex_space_create("counters", 4, 2, kBvMutexRankNone, kMutexSpacePlain);
  uint64_t counters[3] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Adding t starts the threads on different keys, yet they all keep meeting on the same
        // three. The key is 32 bits wide to match the key size of 4.
        uint32_t key = static_cast<uint32_t>((i + t) % 3);
        mutex_space_lock(space, kMutexUnlocked, &key);
        // Reading and writing in separate steps would lose counts if two threads held the same
        // key, and the sum would fall below 4 * 500 = 2000.
        uint64_t v = counters[key];
        counters[key] = v + 1;
        mutex_space_unlock(space, kMutexUnlocked, &key);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counters[0] + counters[1] + counters[2], 2000u);
  mutex_space_destroy(space);
}

TEST_F(MutexTest, VariableWaitsForValues) {
  mutex_variable* v = mutex_variable_create(0, "var");
  ASSERT_NE(v, nullptr);
  EXPECT_FALSE(mutex_variable_timed_wait_equal(v, 0, 5));
  EXPECT_TRUE(mutex_variable_timed_wait_less(v, 0, 1));
  std::thread producer([&] {
    for (int i = 0; i < 5; ++i) mutex_variable_increment(v);
  });
  // The producer stops at 5, so the value cannot run past the one awaited, and a wait without
  // limit is sure to end.
  EXPECT_TRUE(mutex_variable_timed_wait_equal(v, -1, 5));
  producer.join();
  mutex_variable_wait_at_least(v, 5);
  // add returns the old 5 and leaves 15; subtracting 14 and then 1 brings the value to 0 for the
  // underflow checks.
  EXPECT_EQ(mutex_variable_add(v, 10), 5u);
  mutex_variable_subtract(v, 14);
  mutex_variable_decrement(v);
  EXPECT_EQ(mutex_variable_get(v), 0u);
  EXPECT_BV_ASSERT(mutex_variable_decrement(v), "mutex_variable_decrement: Attempted decrement when zero");
  EXPECT_BV_ASSERT(mutex_variable_subtract(v, 1), "mutex_variable_subtract: Subtraction would result in negative value");
  mutex_variable_set(v, std::numeric_limits<uint64_t>::max());
  EXPECT_BV_ASSERT(mutex_variable_add(v, 1), "Addition would result in value greater than UWIDE_MAX");
  // No 64-bit value exceeds the maximum, so this wait has to run into its timeout.
  EXPECT_FALSE(mutex_variable_timed_wait_greater(v, 10, std::numeric_limits<uint64_t>::max()));
  mutex_variable_destroy(v);
}

TEST_F(MutexTest, PackageCountsInitialisations) {
  // The count goes from the fixture's 1 to 2, then down to 0, so a third finalise has no matching
  // init.
  bv_mutex_package_init();
  bv_mutex_package_finalise();
  bv_mutex_package_finalise();  // the one from bv_test_core_init
  EXPECT_BV_ASSERT(bv_mutex_package_finalise(), "Mutex pkg init unmatched with finalise.");
  // Puts back the initialisation taken from the fixture, for whatever runs afterwards in this
  // process.
  bv_mutex_package_init();
}

}  // namespace
