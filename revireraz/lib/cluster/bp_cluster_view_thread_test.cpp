// Threads sharing one cluster view (also under ThreadSanitizer): one thread
// stores new blocklets and flushes, others change existing clusters and
// check them in through the view at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_allocator.h"
#include "revireraz/lib/cluster/bp_cluster_cache.h"
#include "revireraz/lib/cluster/bp_cluster_view.h"
#include "tests/fakes/cluster_fixture.h"

namespace vvtest {
namespace {

// Adds nothing to the fixture; the separate name only groups the threaded cases so that they can
// be picked out by a test filter.
class ViewThreadTest : public ClusterFixture {};

TEST_F(ViewThreadTest, StoringAndChangingThroughOneViewLosesNoChange) {
  constexpr uint32_t kExisting = 8;
  constexpr uint32_t kChangers = 3;
  constexpr uint32_t kChanges = 60;
  FakeClusterStore store(settings_, states_);
  // Each existing cluster holds one blocklet with one reference. Record and body go straight into
  // the fake queue, so the view under test has not seen these clusters before the threads check
  // them out.
  for (uint32_t n = 1; n <= kExisting; ++n) {
    bp_cluster* c = NewCluster(n);
    AddData(c, Letters(100, n), 1);
    store.queue.PutRecord(n, SerialiseRecord(c));
    store.queue.PutBody(n, BodyBytes(c));
  }
  // The clusters bypassed the normal write path, so the header log and the table have to be told
  // by hand that numbers 1 to 8 are taken.
  store.header_log.highest = store.header_log.valid = kExisting;
  store.table.SetHighest(kExisting);
  bp_cluster_allocator* allocator = nullptr;
  ASSERT_EQ(bp_cluster_allocator_create(&allocator, &store.table, stats_, nullptr, settings_), nullptr);
  bp_cluster_store_ports ports = store.ports();
  ports.allocator = bp_cluster_allocator_port(allocator);
  bp_cluster_cache* cache = nullptr;
  ASSERT_EQ(bp_cluster_cache_create(&cache, nullptr, stats_, states_, settings_, ports, true), nullptr);
  RecordingJournal journal;
  bp_cluster_view* view = nullptr;
  ASSERT_EQ(bp_cluster_view_create(&view, nullptr, cache, settings_, stats_, states_, &journal), nullptr);

  // Atomic because all four threads count into it; a failing step is counted here and the
  // assertion follows on the main thread.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (uint32_t i = 0; i < 120; ++i) {
      // Starting at 1000 keeps the new data apart from the existing clusters, which used 1 to 8.
      Bytes data = Letters(150, 1000 + i);
      Bytes hash = Md5(data);
      bp_cluster* c = nullptr;
      bool dup = false;
      error_stack* e = bp_cluster_view_check_out_for_store(view, nullptr, hash.data(), false, &c, &dup);
      if (e != nullptr) {
        errstack_destroy(e);
        ++failures;
        return;
      }
      if (!bp_cluster_add_blocklet(c, nullptr, 0, data.data(), 150, 150, hash.data(), 0, 1, nullptr)) ++failures;
      if (error_stack* in = bp_cluster_view_check_in(view, c, false)) {
        errstack_destroy(in);
        ++failures;
      }
      // Flushes after i = 9, 19, up to 119, twelve times in all, so that flushes fall between the
      // changers' check-outs and check-ins.
      if (i % 10 == 9) {
        if (error_stack* f = bp_cluster_view_flush(view, nullptr)) {
          errstack_destroy(f);
          ++failures;
        }
      }
    }
  });
  for (uint32_t t = 0; t < kChangers; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (uint32_t k = 0; k < kChanges; ++k) {
        // Changers start one cluster apart and walk round all eight, so they keep meeting on the
        // same clusters: t = 2 begins at 3 and wraps from 8 to 1.
        uint32_t n = 1 + (k + t) % kExisting;
        bp_cluster* c = nullptr;
        error_stack* e = bp_cluster_view_check_out(view, nullptr, n, 0, &c);
        if (e != nullptr) {
          errstack_destroy(e);
          ++failures;
          continue;
        }
        bp_cluster_add_blocklet_references(c, nullptr, nullptr, 0, 1);
        if (error_stack* in = bp_cluster_view_check_in(view, c, false)) {
          errstack_destroy(in);
          ++failures;
        }
      }
    });
  }
  // The threads hold references to locals of this test, so they must end before anything is
  // checked or destroyed.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Picks up what was checked in after the storing thread's last flush; only then can the modified
  // count be zero.
  ASSERT_EQ(bp_cluster_view_flush(view, nullptr), nullptr);
  EXPECT_EQ(bp_cluster_view_modified_count(view), 0u);
  // Taken down in reverse order of creation, since the view was built on the cache and the cache
  // on the allocator's port.
  bp_cluster_view_destroy(view);
  ASSERT_EQ(bp_cluster_cache_destroy(cache, nullptr), nullptr);
  ASSERT_EQ(bp_cluster_allocator_destroy(allocator), nullptr);
  // Every change reached the header log.
  std::vector<uint32_t> expected(kExisting + 1, 1);
  // Replays the changers' walk to get the counts. Cluster 1 is met 8, 7 and 7 times by the three
  // changers, which with its first reference makes 23.
  for (uint32_t t = 0; t < kChangers; ++t)
    for (uint32_t k = 0; k < kChanges; ++k) ++expected[1 + (k + t) % kExisting];
  for (uint32_t n = 1; n <= kExisting; ++n) {
    bp_cluster* c = nullptr;
    // Read from the queue after view and cache are gone, so the count is the written one and not
    // one held in memory.
    ASSERT_EQ(store.queue.read_header(nullptr, n, &c), nullptr);
    EXPECT_EQ(bp_cluster_get_reference_count(c, 0), expected[n]) << n;
    store.pool.put(c);
  }
}

}  // namespace
}  // namespace vvtest
