// Threads over one sub-tree (also run under ThreadSanitizer): readers,
// writers and deleters of different BLOBs at once under the tree lock, and
// an online defragmentation while header updates and deletes go on, each
// holding its BLOB's tag lock as a BLOB object does.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "lib_brisvane_c/bv_metrics.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file_test_util.h"
#include "revireraz/lib/blob/bp_blob_bplus_tree_test_util.h"
#include "revireraz/lib/blob/bp_blob_lock.h"

namespace {

using blobtree_test::SubTree;
using blobtree_test::tag_of;
using blobtree_test::text_of;

// Runs change on BLOB n holding its tag lock of the given type.
template <typename Change>
void with_tag_lock(SubTree& s, uint32_t n, bp_blob_lock_type type, Change change) {
  // The lock lives in a record of the space, so a reference to that record is taken first and held
  // throughout. If it cannot be had, the assertion returns and change is not run.
  std::vector<uint8_t> tag = tag_of(s.settings, n);
  bp_blob_record* record = nullptr;
  error_stack* error = bp_blob_space_take_reference(s.space, tag.data(), &record);
  ASSERT_EQ(error, nullptr) << text_of(error);
  bp_blob_space_lock_tag(s.space, record, tag.data(), type);
  change();
  // Unlocking still uses the record, so the reference is dropped only afterwards.
  bp_blob_space_unlock_tag(s.space, record, tag.data(), type);
  bp_blob_space_drop_reference(s.space, record, tag.data());
}

// Reads the header, changes it and writes it back through the same store; the new length reaches
// the sub-tree only with the update call. It takes no tag lock itself: the defragmentation test
// wraps it in with_tag_lock.
void set_length(SubTree& s, uint32_t n, uint64_t length) {
  bp_blob_store* store = s.find(n);
  ASSERT_NE(store, nullptr) << n;
  bp_blob_header* h = bp_blob_store_get_header(store);
  bp_blob_header_set_length(h, length);
  error_stack* error = bp_blob_store_update_header(store, h, false, s.log.log());
  EXPECT_EQ(error, nullptr) << text_of(error);
  errstack_discard(error);
  bp_blob_header_destroy(h);
  bp_blob_store_close(store);
}

void remove_blob(SubTree& s, uint32_t n) {
  bp_blob_store* store = s.find(n);
  ASSERT_NE(store, nullptr) << n;
  // Starts as false, so a call that reports no error but deletes nothing still fails the test.
  bool deleted = false;
  error_stack* error = bp_blob_store_delete(store, s.log.log(), &deleted);
  EXPECT_EQ(error, nullptr) << text_of(error);
  errstack_discard(error);
  EXPECT_TRUE(deleted);
}

uint64_t length_of(SubTree& s, uint32_t n) {
  bp_blob_store* store = s.find(n);
  // Zero stands for a missing BLOB; the tests set lengths of 7000 and more, so the two cannot be
  // confused.
  if (store == nullptr) return 0;
  bp_blob_header* h = bp_blob_store_get_header(store);
  const uint64_t length = bp_blob_header_get_length(h);
  bp_blob_header_destroy(h);
  bp_blob_store_close(store);
  return length;
}

// Each writer has its own numbers, w * 100 + i, so writer 3 uses 300 to 305 and no BLOB is changed
// by two threads. The readers' BLOBs, 1000 to 1003, are never changed, so their contents can be
// checked exactly during the run.
TEST(BlobSubTreeThreads, ReadersWritersAndDeletersOfDifferentBlobs) {
  SubTree s;
  s.open_ok();
  constexpr uint32_t kWriters = 4, kPerWriter = 6;
  // BLOBs every reader reads while the writers work.
  for (uint32_t n = 1000; n < 1004; ++n) s.insert(n, {2, 3});
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (uint32_t w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, w] {
      for (uint32_t i = 0; i < kPerWriter; ++i) {
        const uint32_t n = w * 100 + i;
        s.insert(n, {1, 2});
        set_length(s, n, 7000 + n);
        // Odd numbers are removed again, which leaves 0, 2 and 4 of each writer's six.
        if (i % 2 == 1) remove_blob(s, n);
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (!done) {
        for (uint32_t n = 1000; n < 1004; ++n) {
          bp_blob_store* store = s.find(n);
          ASSERT_NE(store, nullptr);
          uint64_t blocklets = 0;
          bool matches = false;
          EXPECT_EQ(s.records_of(store, &blocklets, &matches), (std::vector<uint64_t>{2, 3}));
          EXPECT_TRUE(matches);
          bp_blob_store_close(store);
        }
        // The result is ignored because the set of BLOBs is changing; the call makes a full scan
        // run beside inserts and deletes.
        s.blobs();
        bp_blob_bplus_tree_report_record report;
        bp_blob_bplus_tree_report(s.tree, &report);
      }
    });
  }
  // The writers are the first kWriters threads. They are joined before done is set, so the readers
  // stay active for as long as anything is being written.
  for (uint32_t w = 0; w < kWriters; ++w) threads[w].join();
  done = true;
  for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();

  // Built in ascending order to match the index: 12 survivors from 0 to 304, then the four
  // readers' BLOBs.
  std::vector<uint32_t> expected = {};
  for (uint32_t w = 0; w < kWriters; ++w)
    for (uint32_t i = 0; i < kPerWriter; i += 2) expected.push_back(w * 100 + i);
  for (uint32_t n = 1000; n < 1004; ++n) expected.push_back(n);
  EXPECT_EQ(s.blobs(), expected);
  // BLOB w * 100 has i equal to 0 and is never removed, so its updated length must still be there.
  for (uint32_t w = 0; w < kWriters; ++w) EXPECT_EQ(length_of(s, w * 100), 7000u + w * 100);
  EXPECT_FALSE(bp_blob_bplus_tree_is_corrupt(s.tree));
}

TEST(BlobSubTreeThreads, SequenceTagsAreUniqueAcrossThreads) {
  SubTree s(0x1234, 2);
  s.open_ok();
  // Sized before the threads start, so each thread appends to its own vector and no lock is
  // needed.
  std::vector<std::vector<uint64_t>> seen(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        uint8_t tag[16];
        bp_blob_bplus_tree_next_sequence_tag(s.tree, tag);
        seen[t].push_back(bp_blob_sequence_tag_number(tag));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<uint64_t> all;
  for (const auto& v : seen) all.insert(v.begin(), v.end());
  // Four threads take 50 tags each. 200 distinct numbers with 1 as the lowest and 200 as the
  // highest also prove that there is no gap.
  EXPECT_EQ(all.size(), 200u);
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), 200u);
}

TEST(BlobSubTreeThreads, OnlineDefragmentationMirrorsUpdatesAndDeletes) {
  SubTree s;
  // Set before the sub-tree is opened, as the tree gets the settings when its record is made.
  bp_settings_set_int(s.settings, 192, 3);  // copy threads
  s.open_ok();
  constexpr uint32_t kBlobs = 40;
  for (uint32_t n = 1; n <= kBlobs; ++n) s.insert(n, {n % 4 + 1});
  // Started on this thread, before any changer exists, so every update and delete below falls
  // after the start of the defragmentation.
  error_stack* error = bp_blob_bplus_tree_defrag_start(s.tree, s.log.log());
  ASSERT_EQ(error, nullptr) << text_of(error);
  std::thread run([&] {
    error_stack* e = bp_blob_bplus_tree_defrag_run(s.tree, s.log.log());
    EXPECT_EQ(e, nullptr) << text_of(e);
    errstack_discard(e);
  });
  // Meanwhile: every third BLOB is deleted, every other one updated.
  std::vector<std::thread> changers;
  for (int t = 0; t < 2; ++t) {
    changers.emplace_back([&, t] {
      // One thread takes the odd numbers and the other the even ones, so no BLOB is changed twice.
      for (uint32_t n = 1 + t; n <= kBlobs; n += 2) {
        if (n % 3 == 0) {
          with_tag_lock(s, n, BP_BLOB_LOCK_DELETE, [&] { remove_blob(s, n); });
        } else {
          with_tag_lock(s, n, BP_BLOB_LOCK_WRITE, [&] { set_length(s, n, 9000 + n); });
        }
      }
    });
  }
  // Both the changers and the copying run have ended before the finish call below.
  for (auto& thread : changers) thread.join();
  run.join();
  error = bp_blob_bplus_tree_defrag_finish(s.tree, nullptr, s.log.log());
  ASSERT_EQ(error, nullptr) << text_of(error);

  // Checks what a newly made record reads from the directory, not what the old one held in memory.
  // Of the 40 BLOBs 13 are multiples of 3, so 27 must remain.
  s.reopen();
  std::vector<uint32_t> expected;
  for (uint32_t n = 1; n <= kBlobs; ++n)
    if (n % 3 != 0) expected.push_back(n);
  EXPECT_EQ(s.blobs(), expected);
  for (uint32_t n : expected) {
    SCOPED_TRACE(n);
    EXPECT_EQ(length_of(s, n), 9000u + n);
    bp_blob_store* store = s.find(n);
    ASSERT_NE(store, nullptr);
    uint64_t blocklets = 0;
    bool matches = false;
    EXPECT_EQ(s.records_of(store, &blocklets, &matches), std::vector<uint64_t>{n % 4 + 1});
    EXPECT_TRUE(matches);
    bp_blob_store_close(store);
  }
}

}  // namespace
