// The index cache under threads: roll-overs racing workers that lock, add
// to and look up cycles, and the lock rule that the index cache mutex is
// never held while a cycle's lock is waited for. Also run under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "revireraz/lib/index/bp_index_cache.h"
#include "revireraz/lib/index/bp_index_test_util.h"

namespace {

using namespace bp_index_test;

constexpr auto kPatience = std::chrono::seconds(20);

// Runs fn on a thread; false when it has not finished within the patience
// (a lock-order fault would hang it for good).
template <typename Fn>
bool finishes(Fn fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([fn, done] {
    fn();
    done->store(true);
  });
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (!done->load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!done->load()) {
    t.detach();
    return false;
  }
  t.join();
  return true;
}

class IndexCacheThreadTest : public IndexTest {
 protected:
  void TearDown() override {
    if (ic_ != nullptr) bp_index_cache_destroy(ic_);
  }
  void make(uint32_t mode, uint32_t n) {
    for (uint32_t c = 0; c < n; ++c) store(new_cycle(c).get());
    ASSERT_EQ(take_error(bp_index_cache_create(&ic_, nullptr, settings(), nullptr, array(), stats(), mode)), "");
    for (uint32_t c = 0; c < n; ++c)
      ASSERT_EQ(take_error(bp_index_cache_add_cycle(ic_, 0, kCycle0SplitThreshold, true, nullptr)), "");
  }
  bp_index_cache* ic_ = nullptr;
};

struct AlignedBucket {
  AlignedBucket() : p(static_cast<bp_bucket*>(mem_aligned_alloc(512, 512))) { memset(p, 0, 512); }
  ~AlignedBucket() { mem_aligned_free(p); }
  bp_bucket* p;
};

TEST_F(IndexCacheThreadTest, RollOverRacesWorkersWithoutLosingEntries) {
  set(bp_test_setting::kMutexCount, 4);  // cycles share locks
  set(bp_test_setting::kSweepCount, 2);
  constexpr uint32_t kCycles = 6;
  constexpr uint32_t kWorkers = 4;
  constexpr uint32_t kAdds = 150;
  make(BP_INDEX_CACHE_MEMORY, kCycles);
  bp_index_cache_set_sleep(
      ic_, [](void*, uint32_t) { std::this_thread::sleep_for(std::chrono::microseconds(200)); }, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread roller([&] {
    while (!stop.load()) {
      bp_index_cache_release_memory(ic_);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  std::vector<std::thread> workers;
  for (uint32_t w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      AlignedBucket bucket;
      for (uint32_t i = 0; i < kAdds; ++i) {
        uint32_t n = (w * 7 + i) % kCycles;
        uint64_t key = key_at(w * 1000 + i, w);
        bp_cycle_cache* r = bp_index_cache_lock_cycle(ic_, n);
        error_stack* error = bp_cycle_cache_add_entry(r, bp_index_cache_io(ic_), 1 + w * 1000 + i, key, bucket.p);
        if (error != nullptr) {
          ++failures;
          errstack_destroy(error);
        }
        Matcher m;
        bool matched = false;
        uint32_t cluster = 0;
        bp_lookup_context context{key, 0};
        error = bp_cycle_cache_lookup(r, bp_index_cache_io(ic_), nullptr, nullptr, key, Matcher::call, &m, &matched,
                                      &cluster, &context, bucket.p);
        if (error != nullptr || cluster != 1 + w * 1000 + i) ++failures;
        if (error != nullptr) errstack_destroy(error);
        bp_index_cache_unlock_cycle(ic_, r);
        if (i % 37 == 0) (void)bp_index_cache_get_mode_cycle_count(ic_, BP_INDEX_CACHE_HYBRID);
      }
    });
  }
  for (auto& t : workers) t.join();
  // On a loaded machine the workers may keep every cycle warm until they
  // finish; give the roller time to roll one over before the entries are
  // checked, so the check always covers a rolled-over cycle.
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (bp_index_cache_get_mode_cycle_count(ic_, BP_INDEX_CACHE_MEMORY) == kCycles &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop.store(true);
  roller.join();
  EXPECT_EQ(failures.load(), 0);

  // Every entry is where its cycle is kept, whatever mode that is now.
  AlignedBucket bucket;
  for (uint32_t w = 0; w < kWorkers; ++w) {
    for (uint32_t i = 0; i < kAdds; ++i) {
      uint32_t n = (w * 7 + i) % kCycles;
      uint64_t key = key_at(w * 1000 + i, w);
      bp_cycle_cache* r = bp_index_cache_lock_cycle(ic_, n);
      Matcher m;
      bool matched = false;
      uint32_t cluster = 0;
      bp_lookup_context context{key, 0};
      EXPECT_EQ(take_error(bp_cycle_cache_lookup(r, bp_index_cache_io(ic_), nullptr, nullptr, key, Matcher::call, &m,
                                                 &matched, &cluster, &context, bucket.p)),
                "");
      EXPECT_EQ(cluster, 1 + w * 1000 + i);
      bp_index_cache_unlock_cycle(ic_, r);
    }
  }
  uint32_t total = 0;
  for (uint32_t m = 0; m <= 4; ++m) total += bp_index_cache_get_mode_cycle_count(ic_, m);
  EXPECT_EQ(total, kCycles);
  EXPECT_LT(bp_index_cache_get_mode_cycle_count(ic_, BP_INDEX_CACHE_MEMORY), kCycles);  // the roll-over ran
}

TEST_F(IndexCacheThreadTest, TheIndexCacheMutexIsFreeWhileACycleLockIsAwaited) {
  make(BP_INDEX_CACHE_MEMORY, 2);
  bp_cycle_cache* held = bp_index_cache_lock_cycle(ic_, 1);
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    waiting.store(true);
    bp_cycle_cache* r = bp_index_cache_lock_cycle(ic_, 1);  // blocks on the cycle's lock
    bp_index_cache_unlock_cycle(ic_, r);
  });
  while (!waiting.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(finishes([&] {
    (void)bp_index_cache_get_mode(ic_);
    bp_cycle_cache* other = bp_index_cache_lock_cycle(ic_, 0);
    bp_index_cache_unlock_cycle(ic_, other);
  }));
  bp_index_cache_unlock_cycle(ic_, held);
  waiter.join();
}

// A roll-over asleep between sweeps lets other threads fetch cycles.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool asleep = false;
  bool go = false;
};

TEST_F(IndexCacheThreadTest, CyclesCanBeFetchedWhileARollOverSleeps) {
  set(bp_test_setting::kSweepCount, 1);
  make(BP_INDEX_CACHE_MEMORY, 2);
  Gate gate;
  bp_index_cache_set_sleep(
      ic_,
      [](void* user, uint32_t) {
        auto* g = static_cast<Gate*>(user);
        std::unique_lock<std::mutex> hold(g->m);
        g->asleep = true;
        g->cv.notify_all();
        g->cv.wait(hold, [g] { return g->go; });
      },
      &gate);
  bp_cycle_cache* a = bp_index_cache_lock_cycle(ic_, 0);
  bp_cycle_cache* b = bp_index_cache_lock_cycle(ic_, 1);
  std::atomic<bool> released{true};
  std::thread roller([&] { released.store(bp_index_cache_release_memory(ic_)); });
  {
    std::unique_lock<std::mutex> hold(gate.m);
    gate.cv.wait(hold, [&] { return gate.asleep; });
  }
  EXPECT_TRUE(finishes([&] { EXPECT_EQ(bp_index_cache_get_mode_cycle_count(ic_, BP_INDEX_CACHE_MEMORY), 2u); }));
  {
    std::lock_guard<std::mutex> hold(gate.m);
    gate.go = true;
  }
  gate.cv.notify_all();
  roller.join();
  EXPECT_FALSE(released.load());  // every candidate was busy
  bp_index_cache_unlock_cycle(ic_, b);
  bp_index_cache_unlock_cycle(ic_, a);
}

}  // namespace
