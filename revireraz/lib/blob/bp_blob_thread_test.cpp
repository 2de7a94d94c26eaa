// Several BLOB objects over one stored BLOB, each on its own thread: they
// meet only through the tag lock and the tag's change generation.
#include "revireraz/lib/blob/bp_blob.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "revireraz/lib/blob/bp_blob_test_util.h"

namespace {

class BlobThreadTest : public BlobFixture {
 protected:
  void SetUp() override {
    BlobFixture::SetUp();
    open_sub_tree();
  }
};

// Writers add one reference each round under a Write lock; readers check
// under a Read lock that the count never goes back. Every writer's object
// was opened before the others wrote, so a writer that did not reload on
// locking would write a stale count and lose updates.
TEST_F(BlobThreadTest, WritersUnderTheTagLockLoseNoUpdate) {
  constexpr int kWriters = 4, kReaders = 2, kRounds = 25;
  const std::vector<uint8_t> t = tag(0x77);
  bp_blob* first = new_blob();
  ASSERT_EQ(add(first, 0, 1, 100), "");
  give_tag(first, t);
  ASSERT_EQ(take_error(bp_blob_flush(first, log.log())), "");
  bp_blob_destroy(first);

  std::vector<bp_blob*> objects;
  for (int i = 0; i < kWriters + kReaders; ++i) {
    objects.push_back(open_stored(t));
    ASSERT_NE(objects.back(), nullptr);
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, b = objects[i]] {
      for (int r = 0; r < kRounds; ++r) {
        if (!take_error(bp_blob_lock(b, nullptr, BP_BLOB_LOCK_WRITE)).empty()) ++failures;
        bp_blob_add_reference_counts(b, nullptr, 1, 1);
        if (!take_error(bp_blob_flush(b, nullptr)).empty()) ++failures;
        bp_blob_unlock(b);
      }
    });
  }
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&, b = objects[kWriters + i]] {
      uint32_t seen = 0;
      for (int r = 0; r < kRounds; ++r) {
        if (!take_error(bp_blob_lock(b, nullptr, BP_BLOB_LOCK_READ)).empty()) ++failures;
        const uint32_t now = bp_blob_get_blob_reference_count(b);
        if (now < seen) ++failures;
        seen = now;
        bp_blob_unlock(b);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (bp_blob* b : objects) bp_blob_destroy(b);

  bp_blob* last = open_stored(t);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(bp_blob_get_blob_reference_count(last), 1u + kWriters * kRounds);
  EXPECT_EQ(bp_blob_get_blocklet_reference_count(last), 1u + kWriters * kRounds);
  bp_blob_destroy(last);
}

}  // namespace
