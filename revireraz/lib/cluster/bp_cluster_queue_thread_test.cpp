// Writers, readers and the queue's threads over the real header log (with
// its read-ahead thread) and body tree, on overlapping clusters; run under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "revireraz/lib/cluster/bp_cluster_body.h"
#include "revireraz/lib/cluster/bp_cluster_header_log_test_util.h"
#include "revireraz/lib/cluster/bp_cluster_queue.h"

namespace vvtest {
namespace {

// Four writers with four clusters each use numbers 1 to 16; the last round's number, 40, is the
// tag each header must end with.
constexpr uint32_t kWriters = 4;
constexpr uint32_t kPerWriter = 4;
constexpr uint32_t kRounds = 40;

class QueueThreadTest : public HeaderLogFixture {};

// Each writer stamps the round number into the header's integrity tag before queueing it. If an
// older header ever replaced a newer one, the final tag would be below 40.
TEST_F(QueueThreadTest, WritersAndReadersOfOverlappingClustersKeepEveryNewestHeader) {
  // Room for four queued headers or bodies: writers wait for room too.
  bp_settings_set_int(settings_, 27, 4 * kEntry);
  Open();
  bp_cluster_queue* queue = nullptr;
  ASSERT_EQ(bp_cluster_queue_create(&queue, log_.log(), tree_, chl_, stats_, settings_, states_), nullptr);

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (uint32_t w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      // Each writer owns its clusters, as the cache's cluster locks would
      // have it; one cluster object per cluster keeps the queued length.
      std::vector<bp_cluster*> clusters;
      for (uint32_t i = 0; i < kPerWriter; ++i)
        clusters.push_back(bp_cluster_create(w * kPerWriter + i + 1, true, settings_, states_));
      for (uint32_t round = 1; round <= kRounds; ++round) {
        for (bp_cluster* c : clusters) {
          bp_cluster_set_integrity_tag(c, round);
          if (round == 1) {
            // The content is made once; later rounds change only the tag and write the same body
            // again.
            AddData(c, Letters(100, bp_cluster_get_number(c)), 1, 0, nullptr, 0);
            bp_cluster_pad_body(c);
          }
          // True in rounds 1, 9, 17, 25 and 33, so each cluster has five body writes among its
          // forty header writes.
          if (round % 8 == 1) {
            // An accepted body belongs to the queue, while the cluster needs its own for later
            // rounds, so a copy is queued.
            bp_cluster_body* copy = nullptr;
            if (error_stack* e = bp_cluster_body_duplicate(nullptr, nullptr, "TEST", bp_cluster_get_body(c), &copy)) {
              errstack_destroy(e);
              ++failures;
              continue;
            }
            if (error_stack* e = bp_cluster_queue_write_body(queue, log_.log(), c, copy, false, false, true)) {
              errstack_destroy(e);
              // A refused copy was not taken over and is destroyed here.
              bp_cluster_body_destroy(copy);
              ++failures;
            }
          }
          if (error_stack* e = bp_cluster_queue_write_header(queue, c, true, log_.log())) {
            errstack_destroy(e);
            ++failures;
          }
        }
      }
      for (bp_cluster* c : clusters) {
        // Flushed before the object is deleted, and an error from it counts as a failure.
        if (error_stack* e = bp_cluster_queue_flush_cluster(queue, bp_cluster_get_number(c))) {
          errstack_destroy(e);
          ++failures;
        }
        bp_cluster_destroy(c);
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      uint32_t n = static_cast<uint32_t>(r) + 1;
      uint8_t part[64];
      while (!stop.load()) {
        // Goes round 1 to 16: after 16 comes 16 % 16 + 1 = 1. The two readers start at 2 and 3.
        n = n % (kWriters * kPerWriter) + 1;
        bp_cluster* c = nullptr;
        error_stack* e = bp_cluster_queue_read_header(queue, log_.log(), n, &c);
        if (e != nullptr) {
          errstack_destroy(e);  // not written yet
          continue;
        }
        if (bp_cluster_get_number(c) != n) ++failures;
        // The header read hands out a cluster that the reader must give back, here to the pool.
        pool_->put(c);
        uint64_t got = 0;
        // An error is only released, not counted: what is checked here is that such reads can run
        // alongside the writes.
        if ((e = bp_cluster_queue_read_random(queue, log_.log(), n, 0, sizeof part, part, &got)) != nullptr)
          errstack_destroy(e);
      }
    });
  }
  // The writers are the first four threads. They are joined before stop is set, so the readers
  // keep going for as long as anything is written.
  for (uint32_t w = 0; w < kWriters; ++w) threads[w].join();
  stop = true;
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(failures.load(), 0);
  // Shows that the small limit was really reached and that writers had to wait for room.
  EXPECT_GT(Stat(BP_STAT_CLUSTER_QUEUE_FULL_COUNT), 0);
  ASSERT_EQ(bp_cluster_queue_drain(queue), nullptr);
  ASSERT_EQ(bp_cluster_queue_destroy(queue, log_.log()), nullptr);

  for (uint32_t n = 1; n <= kWriters * kPerWriter; ++n) EXPECT_EQ(Tag(n), kRounds) << n;
  // The tags are checked again after reopening, so they must also have reached the stored log.
  Reopen();
  for (uint32_t n = 1; n <= kWriters * kPerWriter; ++n) EXPECT_EQ(Tag(n), kRounds) << n;
}

}  // namespace
}  // namespace vvtest
