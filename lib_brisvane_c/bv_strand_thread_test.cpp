// Strand systems from several threads (also run under ThreadSanitizer):
// readers and iterators beside writers, order-iterator claims, and repair
// steps on several threads while old iterators go stale.
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/bplustree.h"
#include "lib_brisvane_c/bv_strand.h"
#include "lib_brisvane_c/bv_strand_order_iterator.h"
#include "lib_brisvane_c/bv_strand_test_util.h"

namespace {

using namespace strandtest;

class StrandThreadTest : public StrandFixture {};

// A strand's lists are a function of its key, so a reader can check any
// strand it finds.
std::vector<Bytes> lists_for(uint64_t n) { return {head_of(n, 20 + n % 50), fill(200 + n % 300, uint32_t(n))}; }

// Two writers add and delete strands while three readers scan. Content follows from the key: for
// key 1000 the head is 20 bytes (1000 % 50 is 0) and the second list 300 (200 + 100), so readers
// need no shared record of what was written.
TEST_F(StrandThreadTest, ReadersAndIteratorsBesideWriters) {
  fresh();
  // Keys 1 to 40 are not touched by the writers, so the readers' open_key of keys 1 to 3 must
  // succeed at all times.
  for (uint64_t n = 1; n <= 40; ++n) add(n, lists_for(n));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (uint64_t i = 0; i < 30; ++i) {
        // Writer 0 uses keys 1000 to 1029 and writer 1 uses 1100 to 1129, so no two threads create
        // the same key.
        uint64_t n = 1000 + uint64_t(w) * 100 + i;
        std::vector<Bytes> lists = lists_for(n);
        std::vector<block_t> blocks;
        for (const Bytes& l : lists) blocks.push_back(view(l));
        Bytes k = key_of(n);
        block_t kb = view(k);
        Bytes u = user_of(n);
        block_t ub = view(u);
        bv_strand* st = nullptr;
        ASSERT_EQ(take_error(bv_strand_create_and_flush(sys, &kb, &ub, blocks.data(), blocks.size(), log.log(), &st)),
                  "");
        // Deletes 10 of the 30 strands (i = 0, 3, ..., 27), which leaves 20 per writer for the
        // final count. This path does not close st after the delete.
        if (i % 3 == 0) {
          bool deleted = false;
          ASSERT_EQ(take_error(bv_strand_delete(st, log.log(), &deleted)), "");
          ASSERT_TRUE(deleted);
        } else {
          bv_strand_close(st);
        }
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      while (!stop.load()) {
        bv_strand_iterator* it = nullptr;
        ASSERT_EQ(take_error(bv_strand_iterator_create(sys, BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_FORWARD, nullptr,
                                                       log.log(), &it)),
                  "");
        int visited = 0;
        while (!bv_strand_iterator_at_end(it) && visited < 30) {
          bv_strand* st = nullptr;
          ASSERT_EQ(take_error(bv_strand_iterator_open_strand(it, &st)), "");
          std::vector<block_t*> blocks;
          Failure f = take_failure(bv_strand_read_all(st, log.log(), &blocks, nullptr));
          // A strand deleted after the iterator passed it may be gone, or
          // its blocks may hold a newer strand: whichever it reads, it reads
          // whole.
          if (f.code == 0) {
            std::vector<Bytes> got;
            for (block_t* b : blocks) {
              got.push_back(bytes_of(b));
              block_destroy(b);
            }
            ASSERT_FALSE(got.empty());
            ASSERT_GE(got[0].size(), kKeyWidth);
            uint64_t n = 0;
            // Undoes key_of: the first byte is the most significant, so each step shifts the
            // earlier bytes up.
            for (uint32_t i = 0; i < kKeyWidth; ++i) n = n << 8 | got[0][i];
            EXPECT_EQ(got, lists_for(n)) << n;
            reads.fetch_add(1);
          }
          bv_strand_close(st);
          ASSERT_EQ(take_error(bv_strand_iterator_next(it, log.log())), "");
          ++visited;
        }
        bv_strand_iterator_destroy(it);
        bv_strand* st = open_key(uint64_t(1 + r));
        ASSERT_NE(st, nullptr);
        uint64_t offset = 30;
        block_t* data = nullptr;
        ASSERT_EQ(take_error(bv_strand_read(st, log.log(), &offset, &data, nullptr)), "");
        block_destroy(data);
        bv_strand_close(st);
      }
    });
  }
  // The first two threads are the writers. They are joined before stop is set, so the readers keep
  // scanning until the last write is over; setting stop is what lets the readers' joins return.
  threads[0].join();
  threads[1].join();
  stop.store(true);
  for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
  // Without this the test could pass with no strand ever compared, since a failed read is
  // tolerated above.
  EXPECT_GT(reads.load(), 0u);
  EXPECT_EQ(bv_strand_system_count_strands(sys), 40u + 2 * 20);
  EXPECT_EQ(take_error(bv_strand_system_verify(sys, true, false, log.log())), "");
}

TEST_F(StrandThreadTest, EightClaimersGetEachEntryOnce) {
  fresh();
  const uint64_t kStrands = 60;
  // Keys repeat: 60 strands over keys 0 to 19 give three strands a key. The iterator must count
  // and hand out strands, not distinct keys.
  for (uint64_t n = 1; n <= kStrands; ++n) add(n % 20, {head_of(n, 24), fill(10, uint32_t(n))});
  bv_strand_order_iterator* order = nullptr;
  ASSERT_EQ(take_error(bv_strand_order_iterator_create(sys, log.log(), &order)), "");
  ASSERT_EQ(bv_strand_order_iterator_count(order), kStrands);
  // One vector per thread, sized before the threads start, so the claims are recorded without a
  // lock.
  std::vector<std::vector<uint64_t>> got(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (;;) {
        bv_strand* st = nullptr;
        uint64_t index = 0;
        ASSERT_EQ(take_error(bv_strand_order_iterator_next_strand(order, log.log(), &st, &index)), "");
        if (st == nullptr) break;
        got[t].push_back(index);
        bv_strand_order_iterator_set_value(order, index, int64_t(bv_strand_get_first_location(st)));
        bv_strand_close(st);
      }
    });
  }
  for (auto& th : threads) th.join();
  // A multiset keeps duplicates, so an entry claimed twice shows up as a count of 2. The size
  // check and the per-index check together also rule out an index of 60 or more.
  std::multiset<uint64_t> all;
  for (auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), kStrands);
  for (uint64_t i = 0; i < kStrands; ++i) EXPECT_EQ(all.count(i), 1u) << i;
  EXPECT_EQ(bv_strand_order_iterator_claimed(order), kStrands);
  bv_strand_order_iterator_destroy(order);
}

TEST_F(StrandThreadTest, RepairStepsOnSeveralThreadsWhileOldIteratorsGoStale) {
  fresh();
  for (uint64_t n = 1; n <= 80; ++n) add(n, lists_for(n));
  // Created before the repair starts; from then on each next on it is expected to fail with code
  // 371.
  bv_strand_iterator* old_it = nullptr;
  ASSERT_EQ(take_error(bv_strand_iterator_create(sys, BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_FORWARD, nullptr, log.log(),
                                                 &old_it)),
            "");
  bv_strand_system_repair* r = bv_strand_system_repair_create(
      sys, nullptr, nullptr, kNodeSize, kKeyWidth, kUserData, 8, 8, recover_head, nullptr, 10, nullptr, nullptr,
      log.log());
  ASSERT_EQ(take_error(bv_strand_system_repair_start(r, false, log.log())), "");
  std::atomic<bool> ended{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      bool busy = false;
      while (!ended.load()) {
        // A thread that passed the check of ended may still call step after another thread has
        // seen the end, so step has to accept such a late call.
        if (bv_strand_system_repair_step(r, 2, log.log(), &busy)) ended.store(true);
        if (busy) std::this_thread::yield();
      }
    });
  }
  std::atomic<uint64_t> stale{0};
  threads.emplace_back([&] {
    while (!ended.load()) {
      Failure f = take_failure(bv_strand_iterator_next(old_it, log.log()));
      EXPECT_EQ(f.code, 371);
      stale.fetch_add(1);
      // Reads of the heap beside the scan.
      bv_strand_iterator* it = nullptr;
      // During the repair this may succeed or fail, and both are accepted: the error is discarded
      // and an iterator is destroyed if one was created.
      error_stack* e = bv_strand_iterator_create(sys, BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_FORWARD, nullptr, log.log(),
                                                 &it);
      errstack_discard(e);
      if (it != nullptr) bv_strand_iterator_destroy(it);
    }
  });
  // Finish and destroy come after the joins, as the threads use r and old_it until then.
  for (auto& th : threads) th.join();
  EXPECT_GT(stale.load(), 0u);
  ASSERT_EQ(take_error(bv_strand_system_repair_finish(r, log.log())), "");
  bv_strand_system_repair_destroy(r);
  bv_strand_iterator_destroy(old_it);
  EXPECT_TRUE(logged("test strands repair report complete. Original keys 80, Recovered keys 80."));
  EXPECT_TRUE(logged("0 key(s) were not recovered, 0 key(s) were added."));
  // Checks every seventh key, 1, 8, ..., 78, which is 12 of the 80 strands, byte for byte.
  for (uint64_t n = 1; n <= 80; n += 7) EXPECT_EQ(lists_of_key(n), lists_for(n));
}

}  // namespace
