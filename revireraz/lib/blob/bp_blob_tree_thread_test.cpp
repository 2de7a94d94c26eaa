// Threads working the BLOB tree by tag while one sub-tree is made corrupt
// and repaired in the background.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "revireraz/lib/blob/bp_blob_tree_test_util.h"

namespace {

using blob_tree_test::text_of;
using blob_tree_test::Tree;

constexpr uint32_t kThreads = 4;
constexpr uint32_t kRounds = 9;
constexpr uint32_t kShared = 3;  // tags every thread stores, locks and counts

TEST(BlobTreeThreads, StoreFindLockCountAndDeleteWhileASubTreeIsRepaired) {
  Tree t(4, 2);
  t.layout(3);
  t.open();
  std::mutex mutex;
  std::set<uint32_t> stored;  // stored and not deleted (under mutex)
  std::map<uint32_t, uint32_t> added;  // shared tag -> references added by successful calls
  std::atomic<bool> failed{false};
  std::atomic<uint32_t> done{0};

  auto worker = [&](uint32_t id) {
    std::string error;  // misses under repair are expected
    for (uint32_t round = 0; round < kRounds && !failed; ++round) {
      const uint32_t own = 0x100 * (id + 1) + round;
      if (t.store(own) == "") {
        std::lock_guard<std::mutex> guard(mutex);
        stored.insert(own);
      }
      const uint32_t shared = 0x10 + round % kShared;
      if (t.store(shared) == "") {
        std::lock_guard<std::mutex> guard(mutex);
        stored.insert(shared);
        added[shared] += 1;
      }
      // Re-count a shared tag under its Write lock.
      bp_blob* b = t.find(shared, false, &error, true, BP_BLOB_LOCK_WRITE);
      if (b != nullptr) {
        bp_blob_add_reference_counts(b, nullptr, 1, 1);
        if (text_of(bp_blob_flush(b, nullptr)) == "") {
          std::lock_guard<std::mutex> guard(mutex);
          added[shared] += 1;
        }
        bp_blob_destroy(b);
      }
      // Read a tag of another thread's.
      const uint32_t other = 0x100 * ((id + 1) % kThreads + 1) + round / 2;
      b = t.find(other, false, &error, true, BP_BLOB_LOCK_READ);
      if (b != nullptr) bp_blob_destroy(b);
      // Delete every third own tag again.
      if (round % 3 == 2) {
        const uint32_t victim = own - 1;
        b = t.find(victim, false, &error, true, BP_BLOB_LOCK_DELETE);
        if (b != nullptr) {
          const bool deleted = text_of(bp_blob_tree_delete_blob(t.tree, b, nullptr)) == "";
          bp_blob_destroy(b);
          if (deleted) {
            std::lock_guard<std::mutex> guard(mutex);
            stored.erase(victim);
          }
        }
      }
      ++done;
    }
  };

  std::vector<std::thread> threads;
  for (uint32_t id = 0; id < kThreads; ++id) threads.emplace_back(worker, id);
  // Sub-tree 2 goes bad while the others work, is repaired, goes bad again.
  for (int times = 0; times < 2; ++times) {
    while (done < (times + 1) * kThreads * kRounds / 3) std::this_thread::yield();
    t.corrupt(2);
    ASSERT_TRUE(bp_blob_tree_wait_repairs(t.tree, 60000));
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(bp_blob_tree_wait_repairs(t.tree, 60000));
  EXPECT_FALSE(bp_blob_tree_is_degraded(t.tree));
  EXPECT_GE(bp_blob_tree_get_corruption_epoch(t.tree), 4);

  for (uint32_t n : stored) {
    bp_blob* b = t.find(n);
    ASSERT_NE(b, nullptr) << std::hex << n;
    if (added.count(n) != 0) {
      EXPECT_GE(bp_blob_get_blob_reference_count(b), 1u);
    }
    bp_blob_destroy(b);
  }
  EXPECT_EQ(bp_blob_space_get_free_records(bp_blob_tree_get_space(t.tree)), 256u);
}

}  // namespace
