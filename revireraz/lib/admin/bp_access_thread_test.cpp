// Access control across threads (also under ThreadSanitizer): waiting
// acquirers, waiters for the operations in flight, and a waiting exclusive
// operation that steady shared traffic does not starve.
#include "revireraz/lib/admin/bp_access.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "lib_brisvane_c/errstack.h"
#include "tests/fakes/cluster_fakes.h"

namespace {

// The error is destroyed here, so a refusal shows up as a null lock. A test that needs the error's
// code or text calls bp_access_acquire itself.
bp_access_lock_t* Acquire(bp_access_t* a, uint32_t mode, bool no_wait = false, uint32_t kind = 0) {
  bp_access_lock_t* lock = nullptr;
  error_stack* e = bp_access_acquire(a, mode, kind, no_wait, &lock);
  if (e != nullptr) errstack_destroy(e);
  return lock;
}

// Polls until the condition holds (no time limit: the test's own timeout
// ends a hang).
void Until(const std::function<bool()>& condition) {
  while (!condition()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class AccessThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    vvtest::ClusterTestInit();
    error_stack* e = bp_access_create(&access_, nullptr);
    ASSERT_EQ(e, nullptr);
  }
  void TearDown() override { bp_access_destroy(access_); }
  bp_access_figures Figures() { return bp_access_get_figures(access_); }

  bp_access_t* access_ = nullptr;
};

TEST_F(AccessThreads, AnExclusiveOperationIsAdmittedRightAfterTheLastReader) {
  bp_access_lock_t* reader = Acquire(access_, BP_ACCESS_SHARED_READ);
  std::atomic<bool> admitted{false};
  std::thread exclusive([&] {
    bp_access_lock_t* lock = Acquire(access_, BP_ACCESS_EXCLUSIVE);
    admitted = true;
    bp_access_release(access_, lock);
  });
  // The thread must be counted as waiting before the next check; otherwise admitted could be false
  // just because the thread had not started yet.
  Until([&] { return Figures().waiting_exclusive == 1; });
  EXPECT_FALSE(admitted);
  bp_access_release(access_, reader);
  exclusive.join();
  EXPECT_TRUE(admitted);
  EXPECT_EQ(Figures().active, 0u);
}

TEST_F(AccessThreads, AReleaseWakesEveryWaitingAcquirer) {
  bp_access_lock_t* exclusive = Acquire(access_, BP_ACCESS_EXCLUSIVE);
  std::atomic<int> inside{0};
  // The highest number of readers inside at the same moment; inside alone falls again as they
  // leave.
  std::atomic<int> peak{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      bp_access_lock_t* lock = Acquire(access_, BP_ACCESS_SHARED_READ);
      int now = ++inside;
      int seen = peak.load();
      // Raises peak to now unless another reader has stored as much already. A failed exchange
      // reloads seen, so with now 2 and a peak meanwhile at 3 the loop ends without a write.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      // Each reader keeps its lock until go is set, so inside reaches 4 only if all four hold
      // their locks together.
      Until([&] { return go.load(); });
      --inside;
      bp_access_release(access_, lock);
    });
  // Gives the readers time to block. One that starts later still passes, as it then acquires after
  // the release below.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(inside, 0) << "readers wait while the exclusive operation runs";
  bp_access_release(access_, exclusive);
  Until([&] { return inside == 4; });
  go = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(peak, 4) << "one release admitted all four";
}

TEST_F(AccessThreads, WaitForActiveWaitsOnlyForOperationsAdmittedBeforeIt) {
  std::vector<bp_access_lock_t*> before;
  // The three locks are held together, so these modes have to admit one another: a blocking
  // acquire on this thread would otherwise not return.
  for (uint32_t mode : {0u, 1u, 1u}) before.push_back(Acquire(access_, mode));
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    error_stack* e = bp_access_wait_for_active(access_, nullptr);
    EXPECT_EQ(e, nullptr);
    returned = true;
  });
  // The waiter has to be registered before the later operation starts. If that one counted as
  // earlier, the join below would hang, because its lock is released after the join.
  Until([&] { return Figures().waiters == 1; });
  bp_access_lock_t* later = Acquire(access_, BP_ACCESS_SHARED_WRITE);
  ASSERT_NE(later, nullptr) << "new operations are admitted while a caller waits";
  for (size_t i = 0; i < before.size(); ++i) {
    // Checked ahead of each release, that is with 3, 2 and then 1 of the earlier operations still
    // running.
    EXPECT_FALSE(returned) << "returned with " << before.size() - i << " earlier operations running";
    bp_access_release(access_, before[i]);
  }
  waiter.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(Figures().active, 1u) << "the later operation still runs";
  bp_access_release(access_, later);
}

// While an exclusive operation waits, new shared operations queue behind it
// and it is admitted as soon as those ahead of it end.
TEST_F(AccessThreads, AWaitingExclusiveOperationGoesBeforeNewSharedOnes) {
  bp_access_lock_t* first = Acquire(access_, BP_ACCESS_SHARED_READ);
  std::vector<int> order;
  // Both threads append to order, hence the mutex.
  std::mutex order_mutex;
  auto note = [&](int who) {
    std::lock_guard<std::mutex> g(order_mutex);
    order.push_back(who);
  };
  std::thread exclusive([&] {
    bp_access_lock_t* lock = Acquire(access_, BP_ACCESS_EXCLUSIVE);
    note(1);
    bp_access_release(access_, lock);
  });
  Until([&] { return Figures().waiting_exclusive == 1; });
  bp_access_lock_t* refused = nullptr;
  // With no_wait the call returns at once. The running operation is a shared read, so it is the
  // waiting exclusive one that causes the refusal, and the error text has to say so.
  error_stack* e = bp_access_acquire(access_, BP_ACCESS_SHARED_READ, 0, true, &refused);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(errstack_code(e), 10019);
  EXPECT_STREQ(errstack_line(e, 0), "An operation waiting for exclusive access goes first.");
  errstack_destroy(e);
  std::thread reader([&] {
    bp_access_lock_t* lock = Acquire(access_, BP_ACCESS_SHARED_READ);
    note(2);
    bp_access_release(access_, lock);
  });
  // Lets the second reader queue behind the exclusive operation, so that the release finds both
  // waiting and the order 1, 2 comes from precedence.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  bp_access_release(access_, first);
  exclusive.join();
  reader.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(AccessThreads, AWaitingExclusiveWriterHoldsBackSharedWritersOnly) {
  bp_access_lock_t* writer = Acquire(access_, BP_ACCESS_SHARED_WRITE);
  std::thread exclusive([&] { bp_access_release(access_, Acquire(access_, BP_ACCESS_EXCLUSIVE_WRITE)); });
  Until([&] { return Figures().waiting_exclusive == 1; });
  EXPECT_EQ(Acquire(access_, BP_ACCESS_SHARED_WRITE, true), nullptr);
  bp_access_lock_t* reader = Acquire(access_, BP_ACCESS_SHARED_READ, true);
  EXPECT_NE(reader, nullptr) << "a shared read can run beside an exclusive write";
  // The reader's lock is still held while exclusive is joined, so the join returning shows that
  // the exclusive write was admitted beside a read.
  bp_access_release(access_, writer);
  exclusive.join();
  bp_access_release(access_, reader);
}

// Readers keep the pool busy without a gap: one of them always holds a
// shared lock. Without the waiting exclusive operation's precedence it
// would wait for ever (the test's timeout would fail it).
TEST_F(AccessThreads, SteadySharedTrafficDoesNotStarveAnExclusiveOperation) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> shared_rounds{0};
  std::atomic<int> shared_inside{0};
  std::atomic<bool> overlap_seen{false};
  // Held until more than 20 shared rounds are done, so that the readers are in full swing before
  // the first exclusive acquire.
  bp_access_lock_t* baton = Acquire(access_, BP_ACCESS_SHARED_READ);
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&, i] {
      while (!stop) {
        // Readers 0 and 2 read, 1 and 3 write, so the exclusive operation competes with both
        // shared modes.
        bp_access_lock_t* lock = Acquire(access_, i % 2 ? BP_ACCESS_SHARED_WRITE : BP_ACCESS_SHARED_READ);
        // Raised after the acquire and lowered before the release: a value other than 0 seen under
        // the exclusive lock means a real overlap.
        ++shared_inside;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --shared_inside;
        bp_access_release(access_, lock);
        ++shared_rounds;
      }
    });
  Until([&] { return shared_rounds > 20; });
  bp_access_release(access_, baton);
  for (int round = 0; round < 5; ++round) {
    bp_access_lock_t* lock = Acquire(access_, BP_ACCESS_EXCLUSIVE);
    if (shared_inside != 0) overlap_seen = true;
    bp_access_release(access_, lock);
  }
  // Set after the five exclusive rounds, so each of them had to get in against running readers.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_FALSE(overlap_seen);
  EXPECT_EQ(Figures().active, 0u);
}

}  // namespace
