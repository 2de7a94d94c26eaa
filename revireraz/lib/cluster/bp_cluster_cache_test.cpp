/*
 * Tests the cluster cache through its check-out and check-in calls, with a fake store standing in
 * for the disk queue, the cluster table, the allocator and the quarantine. A test usually seeds
 * clusters on the fake disk, opens a cache with room for three headers and two bodies, moves
 * clusters in and out, and then reads the fakes' counters to see what was read, written or
 * reported. The small capacities make eviction and waiting easy to provoke. Each cluster taken out
 * has to be checked in again, since the check-out holds its lock until then.
 */
#include "revireraz/lib/cluster/bp_cluster_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_cache_index.h"
#include "tests/fakes/cluster_fixture.h"
#include "tests/fakes/cluster_test_util.h"

namespace {

using vvtest::Bytes;
using vvtest::Md5;

// Reproducible letters, so that a test can rebuild the expected bytes from length and seed alone.
// Since 2 x 13 is 26, two letters alternate: seed 1 gives 7, 20, 7, which is H, U, H. Seeds less
// than 26 apart differ in their first letter.
Bytes Data(size_t length, uint32_t seed) {
  Bytes d(length);
  for (size_t i = 0; i < length; ++i) d[i] = static_cast<uint8_t>('A' + (i * 13 + seed * 7) % 26);
  return d;
}

// Holds the fake store and at most one cache. The order is fixed at both ends: the settings are
// changed before a cache is created from them, and the cache is destroyed before the store whose
// ports it uses.
class CacheTest : public vvtest::ClusterFixture {
 protected:
  void SetUp() override {
    ClusterFixture::SetUp();
    store_ = std::make_unique<vvtest::FakeClusterStore>(settings_, states_);
    // Room for three headers and two bodies.
    uint64_t per_header = bp_cluster_cache_header_capacity(settings_, states_, &store_->map_maker);
    // Dividing the budget by the headers it holds gives the bytes per header. The new budget is
    // three and a half times that, so rounding cannot turn the three headers into two or four.
    per_header = bp_settings_get_int(settings_, 25) / per_header;
    bp_settings_set_int(settings_, 25, static_cast<int64_t>(3 * per_header + per_header / 2));
    bp_settings_set_int(settings_, 26, 2 * 1024);
  }
  void TearDown() override {
    if (cache_ != nullptr) {
      // Destroying the cache can still write modified clusters, so the store has to be alive here.
      // Only afterwards can the pool be expected to have everything back.
      EXPECT_EQ(bp_cluster_cache_destroy(cache_, nullptr), nullptr);
    }
    EXPECT_EQ(store_->pool.outstanding(), 0);
    store_.reset();
    ClusterFixture::TearDown();
  }
  // Puts clusters 1 .. count on "disk", each with blocklets of these lengths.
  void Seed(uint32_t count, std::vector<uint32_t> lengths, uint32_t references = 1) {
    for (uint32_t number = 1; number <= count; ++number) {
      bp_cluster* c = bp_cluster_create(number, true, settings_, states_);
      for (size_t i = 0; i < lengths.size(); ++i) {
        // The seed is cluster number times 100 plus position, so blocklet 1 of cluster 1 has seed
        // 101. Tests rely on this to rebuild seeded data.
        Bytes data = Data(lengths[i], number * 100 + static_cast<uint32_t>(i));
        Bytes hash = Md5(data);
        EXPECT_TRUE(bp_cluster_add_blocklet(c, nullptr, 0, data.data(), lengths[i], lengths[i], hash.data(), 0,
                                            references, nullptr));
      }
      store_->Put(c);
      bp_cluster_destroy(c);
    }
    // Cluster numbers above this count are not on disk, and a plain check-out creates them instead
    // of reading them.
    store_->SetStored(count);
  }
  void Open() {
    ASSERT_EQ(bp_cluster_cache_create(&cache_, log_.log(), stats_, states_, settings_, store_->ports(), true), nullptr);
    // The eviction and waiting tests count on exactly three headers, so a different capacity stops
    // here and not in some later, less clear expectation.
    ASSERT_EQ(bp_cluster_cache_get_header_capacity(cache_), 3u);
  }
  // Reports an error as a test failure but accepts a null cluster without one, since several flags
  // and an empty budget answer that way.
  bp_cluster* Out(uint32_t number, uint32_t flags = 0, bp::BlobBudget* budget = nullptr) {
    bp_cluster* c = nullptr;
    error_stack* e = bp_cluster_cache_check_out(cache_, log_.log(), budget, number, flags, &c);
    EXPECT_EQ(e, nullptr) << (e ? errstack_to_text(e, kErrstackSingleLine) : "");
    if (e != nullptr) errstack_destroy(e);
    return c;
  }
  void In(bp_cluster* c, uint32_t flags = 0) { EXPECT_EQ(bp_cluster_cache_check_in(cache_, c, flags), nullptr); }
  // A check-out and check-in with no change in between, used to cache a cluster or to refresh its
  // age.
  void Cycle(uint32_t number, uint32_t flags = 0) { In(Out(number, flags)); }
  void AddBlocklet(bp_cluster* c, uint32_t seed, uint32_t length = 40, uint32_t references = 1) {
    Bytes data = Data(length, seed);
    Bytes hash = Md5(data);
    ASSERT_TRUE(bp_cluster_add_blocklet(c, stats_, 0, data.data(), length, length, hash.data(), 0, references, nullptr));
  }
  std::unique_ptr<vvtest::FakeClusterStore> store_;
  bp_cluster_cache* cache_ = nullptr;
};

TEST_F(CacheTest, NewClusterIsCreatedCompleteAndRecorded) {
  Open();
  bp_cluster* c = Out(1);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(bp_cluster_is_complete(c));
  // A new cluster exists only in memory, so both parts count as modified from the start.
  EXPECT_EQ(bp_cluster_get_modified(c), BP_CLUSTER_HEADER_MODIFIED | BP_CLUSTER_BODY_MODIFIED);
  EXPECT_EQ(bp_cluster_cache_get_body_bytes(cache_), 1024u);
  EXPECT_EQ(Stat(BP_STAT_CLUSTER_USAGE_REFERENCED), 1);
  EXPECT_EQ(Stat(BP_STAT_CLUSTER_USAGE_TRUNCATED), 1);
  EXPECT_EQ(Stat(BP_STAT_CLUSTER_USAGE_SERIALSED), 1);
  ASSERT_EQ(store_->allocator.calls().size(), 1u);
  EXPECT_EQ(store_->allocator.calls()[0].reusable, true);
  EXPECT_EQ(store_->allocator.calls()[0].tag, BP_CACHE_TAG_NEW);
  ASSERT_EQ(store_->table.calls().size(), 1u);
  EXPECT_EQ(store_->table.calls()[0].flags, 0u);
  EXPECT_EQ(store_->table.calls()[0].mask, 0x3eu);
  // Checking in the still empty cluster does not count as storing one; the count rises only after
  // the second check-in, which brings a blocklet.
  In(c);
  EXPECT_EQ(Stat(BP_STAT_STORED_CLUSTER_NEW), 0);
  c = Out(1);
  AddBlocklet(c, 1);
  In(c);
  EXPECT_EQ(Stat(BP_STAT_STORED_CLUSTER_NEW), 1);
  EXPECT_EQ(Stat(BP_STAT_CLUSTER_HEADER_GET_REQUESTS), 2);
  // Both check-outs were counted as requests, yet the disk was not touched.
  EXPECT_EQ(store_->queue.header_reads.load(), 0);
}

TEST_F(CacheTest, CheckOutFlags) {
  Seed(4, {40, 50});
  Open();
  // 0x02: an uncached cluster is not read.
  EXPECT_EQ(Out(1, BP_CHECK_OUT_CACHED_ONLY), nullptr);
  EXPECT_EQ(store_->queue.header_reads.load(), 0);
  // A header read comes without body; 0x01 loads it.
  bp_cluster* c = Out(1);
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(bp_cluster_is_complete(c));
  EXPECT_FALSE(bp_cluster_is_modified(c));
  EXPECT_EQ(store_->queue.header_reads.load(), 1);
  EXPECT_EQ(store_->table.calls().back().mask, 0x1eu);
  EXPECT_EQ(store_->table.calls().back().tag, BP_CACHE_TAG_EXISTING);
  // 0x20: a cluster that is held gives none, at once and without error.
  EXPECT_EQ(Out(1, BP_CHECK_OUT_NO_WAIT), nullptr);
  In(c);
  // The header is already cached, so only the body is read and the header read count stays at 1.
  c = Out(1, BP_CHECK_OUT_COMPLETE);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(bp_cluster_is_complete(c));
  EXPECT_EQ(store_->queue.header_reads.load(), 1);
  EXPECT_EQ(store_->queue.body_reads.load(), 1);
  EXPECT_EQ(Stat(BP_STAT_CLUSTER_BODY_GET_REQUESTS), 1);
  Bytes out(64);
  EXPECT_EQ(bp_cluster_read_blocklet(c, nullptr, nullptr, 1, out.data(), out.size()), nullptr);
  // The buffer is larger than the blocklet, so only its first 50 bytes are compared.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 50), Data(50, 101));
  In(c);
}

TEST_F(CacheTest, NewlyCachedClustersFeedTheIndex) {
  // The seeded blocklets have no references, which makes the two ways of filling the index give
  // different answers.
  Seed(2, {40}, 0);
  Open();
  bp_cluster_cache_index* index = bp_cluster_cache_get_index(cache_);
  ASSERT_NE(index, nullptr);
  // 0x08: only referenced blocklets go into the index.
  bp_cluster* c = Out(1, BP_CHECK_OUT_REFERENCED_ONLY);
  uint64_t prefix = bp_cluster_blocklets_get_hash_prefix(bp_cluster_get_blocklets(c), 0);
  // Without statistics and without an array the look-up just returns the number of clusters found.
  EXPECT_EQ(bp_cluster_cache_index_lookup(index, nullptr, prefix, nullptr), 0u);
  In(c);
  // Cluster 2 is checked out without the flag, so its unreferenced blocklet is indexed as well.
  c = Out(2, BP_CHECK_OUT_COMPLETE);
  prefix = bp_cluster_blocklets_get_hash_prefix(bp_cluster_get_blocklets(c), 0);
  EXPECT_EQ(bp_cluster_cache_index_lookup(index, nullptr, prefix, nullptr), 1u);
  // Blocklets a check-in adds join the index.
  AddBlocklet(c, 77);
  // The prefix is read while the cluster is still held, because after the check-in it is no longer
  // this test's to read.
  uint64_t added = bp_cluster_blocklets_get_hash_prefix(bp_cluster_get_blocklets(c), 1);
  In(c);
  EXPECT_EQ(bp_cluster_cache_index_lookup(index, nullptr, added, nullptr), 1u);
}

TEST_F(CacheTest, BudgetedReadsAreChargedOrDenied) {
  Seed(3, {40});
  Open();
  // One read is allowed, and the check-out of cluster 1 uses it up.
  vvtest::FakeBudget budget(1);
  bp_cluster* c = Out(1, 0, &budget);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(budget.allowed.load(), 0);
  In(c);
  // Exhausted while the header cache has room: no cluster, no read.
  EXPECT_EQ(Out(2, 0, &budget), nullptr);
  EXPECT_EQ(Stat(BP_STAT_BUDGET_DENIED_CLUSTER_HEADER_READ), 1);
  EXPECT_EQ(store_->queue.header_reads.load(), 1);
  // A cached cluster costs nothing.
  c = Out(1, 0, &budget);
  ASSERT_NE(c, nullptr);
  In(c);
}

TEST_F(CacheTest, CheckInOfAnUnmodifiedClusterOnlyReleasesIt) {
  Seed(1, {40});
  Open();
  bp_cluster* c = Out(1, BP_CHECK_OUT_COMPLETE);
  // Taken after the check-out, because caching the cluster already calls the table.
  size_t table_calls = store_->table.calls().size();
  size_t allocator_calls = store_->allocator.calls().size();
  In(c, BP_CHECK_IN_WRITE_NOW);
  EXPECT_EQ(store_->table.calls().size(), table_calls);
  EXPECT_EQ(store_->allocator.calls().size(), allocator_calls);
  EXPECT_EQ(store_->queue.header_writes.load(), 0);
  EXPECT_EQ(store_->queue.body_writes.load(), 0);
  // With a lock left behind this would return null at once instead of hanging the test.
  bp_cluster* again = Out(1, BP_CHECK_OUT_NO_WAIT);  // the lock was released
  ASSERT_NE(again, nullptr);
  In(again);
}

TEST_F(CacheTest, WriteNowWritesACopyAndARefusedWriteStaysModified) {
  Open();
  bp_cluster* c = Out(1);
  AddBlocklet(c, 1);
  // The write must not take the cached body away, which the next check-out shows: the cluster is
  // complete and unmodified.
  In(c, BP_CHECK_IN_WRITE_NOW);
  EXPECT_EQ(store_->queue.body_writes.load(), 1);
  EXPECT_EQ(store_->queue.header_writes.load(), 1);
  c = Out(1);
  EXPECT_TRUE(bp_cluster_is_complete(c));  // the cache kept its body
  EXPECT_FALSE(bp_cluster_is_modified(c));
  EXPECT_EQ(bp_cluster_get_header_sequence(c), 1u);
  AddBlocklet(c, 2);
  // The refused write must not lose the second blocklet. Header and body stay marked as modified,
  // so that a later write can still save them.
  store_->queue.RefuseWrites(1);
  In(c, BP_CHECK_IN_WRITE_NOW);
  EXPECT_EQ(store_->queue.refused.load(), 1);
  c = Out(1);
  EXPECT_EQ(bp_cluster_get_modified(c) & (BP_CLUSTER_HEADER_MODIFIED | BP_CLUSTER_BODY_MODIFIED),
            BP_CLUSTER_HEADER_MODIFIED | BP_CLUSTER_BODY_MODIFIED);
  In(c);
  // Written when the cache lets it go: both blocklets come back from disk.
  ASSERT_EQ(bp_cluster_cache_destroy(cache_, nullptr), nullptr);
  // The pointer is cleared because TearDown would otherwise destroy the same cache a second time.
  cache_ = nullptr;
  // The fake header log is told by hand that cluster 1 is stored, so the reopened cache reads it
  // back.
  store_->header_log.valid = 1;
  store_->header_log.highest = 1;
  Open();
  c = Out(1, BP_CHECK_OUT_COMPLETE);
  ASSERT_EQ(bp_cluster_get_blocklet_count(c), 2u);
  Bytes out(64);
  EXPECT_EQ(bp_cluster_read_blocklet(c, nullptr, nullptr, 1, out.data(), out.size()), nullptr);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 40), Data(40, 2));
  In(c);
}

TEST_F(CacheTest, HandingOverTheBodyWritesItAndLeavesTheClusterIncomplete) {
  Open();
  bp_cluster* c = Out(1);
  AddBlocklet(c, 1);
  AddBlocklet(c, 2, 60);
  // A refused write keeps the body with the cluster, modified.
  store_->queue.RefuseWrites(1);
  // The hand-over only takes effect when the queue accepts the write. Here it refuses, so the
  // cache still counts one complete cluster, and the same check-in is tried again below.
  In(c, BP_CHECK_IN_WRITE_NOW | BP_CHECK_IN_HAND_OVER_BODY);
  EXPECT_EQ(store_->queue.refused.load(), 1);
  EXPECT_EQ(bp_cluster_cache_get_complete_count(cache_), 1u);
  c = Out(1);
  EXPECT_TRUE(bp_cluster_is_complete(c));
  EXPECT_EQ(bp_cluster_get_modified(c) & BP_CLUSTER_BODY_MODIFIED, BP_CLUSTER_BODY_MODIFIED);
  In(c, BP_CHECK_IN_WRITE_NOW | BP_CHECK_IN_HAND_OVER_BODY);
  EXPECT_EQ(store_->queue.body_writes.load(), 1);
  EXPECT_EQ(store_->queue.header_writes.load(), 1);
  EXPECT_EQ(bp_cluster_cache_get_complete_count(cache_), 0u);
  // The body's 1024 bytes leave the budget together with the body.
  EXPECT_EQ(bp_cluster_cache_get_body_bytes(cache_), 0u);
  // What was written: both elements back to back, then padding.
  Bytes expected(512, 0xFE);
  vvtest::PutLe(expected, 0, 40, 4);
  vvtest::PutBytes(expected, 4, Data(40, 1));
  vvtest::PutLe(expected, 44, 60, 4);
  vvtest::PutBytes(expected, 48, Data(60, 2));
  EXPECT_EQ(store_->queue.Body(1), expected);
  // The cache gave its body away, so a complete cluster now costs one body read, and blocklet 1
  // has to come back from what was written.
  c = Out(1, BP_CHECK_OUT_COMPLETE);
  EXPECT_FALSE(bp_cluster_is_modified(c));
  EXPECT_EQ(store_->queue.body_reads.load(), 1);
  Bytes out(60);
  EXPECT_EQ(bp_cluster_read_blocklet(c, nullptr, nullptr, 1, out.data(), out.size()), nullptr);
  EXPECT_EQ(out, Data(60, 2));
  In(c);
}

TEST_F(CacheTest, ReloadWritesTheCachedCopyBackFirst) {
  Seed(1, {40});
  Open();
  bp_cluster* c = Out(1, BP_CHECK_OUT_COMPLETE);
  AddBlocklet(c, 9);
  In(c);
  EXPECT_EQ(store_->queue.header_writes.load(), 0);
  // The added blocklet exists only in the cached copy. Reading the header without writing first
  // would bring back 1 blocklet, not 2.
  c = Out(1, BP_CHECK_OUT_RELOAD);
  EXPECT_EQ(store_->queue.header_writes.load(), 1);
  EXPECT_EQ(store_->queue.body_writes.load(), 1);
  EXPECT_EQ(store_->queue.header_reads.load(), 2);
  EXPECT_EQ(bp_cluster_get_blocklet_count(c), 2u);
  // Only the header is read again; the body that was loaded before does not survive the reload.
  EXPECT_FALSE(bp_cluster_is_complete(c));
  In(c);
}

TEST_F(CacheTest, EvictionTakesTheLeastRecentlyUsedThatNobodyHolds) {
  Seed(5, {40});
  Open();
  Cycle(1);
  Cycle(2);
  Cycle(3);
  // Looking 1 up without aging leaves it least recently used.
  Cycle(1, BP_CHECK_OUT_NO_AGING);
  // From oldest to newest the cache holds 1, 2, 3, so 1 makes room for 4.
  Cycle(4);
  EXPECT_FALSE(bp_cluster_cache_is_cached(cache_, 1));
  EXPECT_TRUE(bp_cluster_cache_is_cached(cache_, 2));
  // Looking 2 up refreshes it; 3 goes next.
  Cycle(2);
  // The order is now 3, 4, 2, so 3 goes and 4, 2, 5 remain.
  Cycle(5);
  EXPECT_FALSE(bp_cluster_cache_is_cached(cache_, 3));
  // A held cluster is skipped, however old.
  bp_cluster* held = Out(4);
  // Checking 4 out has refreshed it as well, so 2 is the oldest of 2, 5 and 4 and makes room for
  // 1.
  Cycle(1);
  EXPECT_TRUE(bp_cluster_cache_is_cached(cache_, 4));
  EXPECT_FALSE(bp_cluster_cache_is_cached(cache_, 2));
  In(held);
  EXPECT_EQ(bp_cluster_cache_get_cached_count(cache_), 3u);
  EXPECT_EQ(log_.count("Cluster header cache is too small."), 0u);
}

TEST_F(CacheTest, FullHeaderCacheWaitsForACheckInAndSaysSoOnce) {
  Seed(4, {40});
  Open();
  // All three headers are held, so nothing can be evicted for cluster 4.
  bp_cluster* held[3] = {Out(1), Out(2), Out(3)};
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    // The first round has to wait; the second finds cluster 4 already cached.
    for (int i = 0; i < 2; ++i) {
      bp_cluster* c = nullptr;
      error_stack* e = bp_cluster_cache_check_out(cache_, nullptr, nullptr, 4, 0, &c);
      EXPECT_EQ(e, nullptr);
      EXPECT_EQ(bp_cluster_cache_check_in(cache_, c, 0), nullptr);
    }
    done = true;
  });
  // Gives the waiter time to reach its wait. It must still be blocked after that.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(done.load());
  // Clusters 1 and 3 stay held until the waiter has finished, so 2 is the only one that can be
  // evicted.
  In(held[1]);
  waiter.join();
  EXPECT_TRUE(done.load());
  EXPECT_FALSE(bp_cluster_cache_is_cached(cache_, 2));
  In(held[0]);
  In(held[2]);
  // The waiter passes no log of its own, so this warning came through the log given when the cache
  // was created.
  EXPECT_EQ(log_.count("Cluster header cache is too small."), 1u);
}

TEST_F(CacheTest, BodyRoomThatCannotBeMadeFailsAfterABoundedWait) {
  Seed(3, {40});
  Open();
  // A short limit keeps the test fast. The elapsed time is compared with slightly less, 50 ms, to
  // allow for timer differences.
  bp_cluster_cache_set_body_wait_limit(cache_, 60);
  bp_cluster* a = Out(1, BP_CHECK_OUT_COMPLETE);
  // Two bodies of 1024 bytes fill the budget, and both are held, so neither can be released for
  // cluster 3.
  bp_cluster* b = Out(2, BP_CHECK_OUT_COMPLETE);
  bp_cluster* c = nullptr;
  auto start = std::chrono::steady_clock::now();
  vvtest::Failure f =
      vvtest::Take(bp_cluster_cache_check_out(cache_, nullptr, nullptr, 3, BP_CHECK_OUT_COMPLETE, &c));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(f.code, 10009);
  EXPECT_EQ(f.lines[0], "No cluster body could be released for another cluster body.");
  // The failed check-out let its cluster go; with a body free it works.
  In(b);
  // This check-out would block if the failed one had kept the lock of cluster 3.
  c = Out(3, BP_CHECK_OUT_COMPLETE);
  ASSERT_NE(c, nullptr);
  // b can still be read after its check-in: three headers fit, so cluster 2 has lost its body but
  // not its header.
  EXPECT_FALSE(bp_cluster_is_complete(b));  // its body made the room
  In(c);
  In(a);
  EXPECT_EQ(bp_cluster_cache_get_body_bytes(cache_), 2048u);
}

TEST_F(CacheTest, BodyBudgetBelowOneBodyFailsAtOnce) {
  // Half of one 1024-byte body. Releasing other bodies could never make enough room, and even the
  // first body fails.
  bp_settings_set_int(settings_, 26, 512);
  Seed(1, {40});
  Open();
  bp_cluster* c = nullptr;
  vvtest::Failure f = vvtest::Take(bp_cluster_cache_check_out(cache_, nullptr, nullptr, 1, BP_CHECK_OUT_COMPLETE, &c));
  EXPECT_EQ(f.code, 10009);
  EXPECT_EQ(c, nullptr);
}

TEST_F(CacheTest, NewCorruptionIsCapturedAsForensics) {
  Seed(2, {40, 60});
  Open();
  bp_cluster* c = Out(2, BP_CHECK_OUT_COMPLETE);
  // Element 1 starts at 44 with its 4-byte length, so byte 54 is the seventh data byte of the
  // 60-byte blocklet. One flipped bit there damages the data but leaves the length intact.
  bp_cluster_body_get_data(bp_cluster_get_body(c))[44 + 10] ^= 1;
  Bytes out(64);
  // Reading the blocklet is what discovers the damage; the event is expected once the cluster has
  // been checked in.
  EXPECT_EQ(vvtest::Take(bp_cluster_read_blocklet(c, nullptr, nullptr, 1, out.data(), out.size())).code, 6);
  In(c);
  std::vector<vvtest::RecordingQuarantine::Event> events = store_->quarantine.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "Corrupt blocklet count in cluster 2 changed from 0 to 1");
  std::vector<std::string> items;
  uint64_t bytes = 0;
  for (const auto& item : events[0].items) {
    items.push_back(item.first);
    bytes += item.second;
  }
  EXPECT_EQ(items, (std::vector<std::string>{"body file of cluster 2", "original cluster header log entry for cluster 2",
                                             "serialized settings", "serialized states", "serialized statistics",
                                             "new cluster header 2", "new cluster body 2"}));
  EXPECT_TRUE(events[0].ended);
  EXPECT_EQ(store_->queue.flushes.load(), 1);
  // Everything handed to the quarantine is charged to the disk statistics, byte for byte.
  EXPECT_EQ(Stat(BP_STAT_QUARANTINE_DISK), static_cast<int64_t>(bytes));
  EXPECT_EQ(Stat(BP_STAT_DISK), static_cast<int64_t>(bytes));
  // The corrupt cluster is no longer offered for reuse.
  EXPECT_EQ(store_->allocator.calls().back().reusable, false);
  EXPECT_EQ(store_->table.calls().back().flags & BP_CLUSTER_FLAG_CORRUPT, BP_CLUSTER_FLAG_CORRUPT);
  // Nothing new: no second event.
  Cycle(2);
  c = Out(2);
  // This makes the check-in a modified one while the corrupt count stays at 1. The event depends
  // on that count rising, not on the cluster being changed.
  bp_cluster_change_blocklet_flags(c, 0, BLOCKLET_DUPLICATED, true);
  In(c);
  EXPECT_EQ(store_->quarantine.events().size(), 1u);
}

TEST_F(CacheTest, StaleIntegrityTagsAreVerifiedAndRcvolMarksCleared) {
  Seed(2, {40});
  vvtest::FakeIntegrity integrity;
  integrity.MarkStale(1);
  bp_cluster_store_ports ports = store_->ports();
  // The ports are copied and only the integrity port is replaced, so the other fakes keep their
  // counters.
  ports.integrity = &integrity;
  ASSERT_EQ(bp_cluster_cache_create(&cache_, log_.log(), stats_, states_, settings_, ports, false), nullptr);
  bp_cluster* c = Out(1);
  // The body was not asked for by a flag. The stale tag alone made the check-out load and verify
  // the whole cluster, and then tag it anew.
  EXPECT_TRUE(bp_cluster_is_complete(c));
  EXPECT_TRUE(bp_cluster_is_verified(c));
  EXPECT_EQ(store_->queue.temporary_deletes.load(), 1);
  EXPECT_EQ(integrity.tagged(), (std::vector<uint32_t>{1}));
  bp_cluster_change_blocklet_flags(c, 0, BLOCKLET_RCVOL, true);
  In(c);
  c = Out(1);
  // The mark set before the check-in is gone by the next check-out, since no rebuild is running.
  EXPECT_FALSE(bp_cluster_blocklets_has_flags(bp_cluster_get_blocklets(c), 0, BLOCKLET_RCVOL));
  In(c);
  // While the verification runs, the marks stay.
  bp_states_set(states_, BP_STATES_RCVOL_PHASE, BP_RCVOL_PHASE_REBUILDING);
  // The same steps as before; only the phase differs, so the phase alone decides whether the mark
  // survives.
  c = Out(1);
  bp_cluster_change_blocklet_flags(c, 0, BLOCKLET_RCVOL, true);
  In(c);
  c = Out(1);
  EXPECT_TRUE(bp_cluster_blocklets_has_flags(bp_cluster_get_blocklets(c), 0, BLOCKLET_RCVOL));
  EXPECT_TRUE(bp_cluster_is_rcvol_pending(c));
  In(c);
  bp_states_set(states_, BP_STATES_RCVOL_PHASE, BP_RCVOL_PHASE_IDLE);
}

TEST_F(CacheTest, SuspectPoolReportsTenuredCounts) {
  Seed(1, {40}, 3);
  bp_states_set(states_, BP_STATES_REFERENCE_COUNTS_SUSPECT, 1);
  Open();
  bp_cluster* c = Out(1);
  // The disk holds a count of 3, but while counts are suspect the cluster reports the highest
  // 32-bit value instead.
  EXPECT_EQ(bp_cluster_get_reference_count(c, 0), 0xFFFFFFFFu);
  In(c);
}

// Breaks one condition at a time: cluster 1 is first held and then modified, while cluster 2 is
// free and unmodified but has work queued.
TEST_F(CacheTest, IdleMeansUnlockedCleanAndNothingQueued) {
  Seed(2, {40});
  ASSERT_EQ(bp_cluster_cache_create(&cache_, log_.log(), stats_, states_, settings_, store_->ports(), false), nullptr);
  EXPECT_TRUE(bp_cluster_cache_is_idle(cache_, 1));  // not open
  bp_cluster* c = Out(1, BP_CHECK_OUT_COMPLETE);
  EXPECT_FALSE(bp_cluster_cache_is_idle(cache_, 1));
  AddBlocklet(c, 3);
  In(c);
  // The lock is free again, so the unwritten blocklet is what keeps cluster 1 from being idle.
  EXPECT_FALSE(bp_cluster_cache_is_idle(cache_, 1));
  Cycle(2);
  EXPECT_TRUE(bp_cluster_cache_is_idle(cache_, 2));
  store_->queue.SetPending(2, true);
  EXPECT_FALSE(bp_cluster_cache_is_idle(cache_, 2));
}

TEST_F(CacheTest, RefusedCreationAndFailedReadsReleaseTheCluster) {
  bp_settings_set_int(settings_, 60, 1);
  Seed(1, {40});
  Open();
  // Cluster 2 lies beyond the single stored one and would have to be created. The second round
  // would hang if the first refusal had kept its lock.
  for (int i = 0; i < 2; ++i) {
    bp_cluster* c = nullptr;
    vvtest::Failure f = vvtest::Take(bp_cluster_cache_check_out(cache_, nullptr, nullptr, 2, 0, &c));
    EXPECT_EQ(f.code, 10016);
    EXPECT_EQ(c, nullptr);
  }
  // No body bytes may stay charged for the cluster that was refused.
  EXPECT_EQ(bp_cluster_cache_get_body_bytes(cache_), 0u);
  // A damaged header on disk is an error for this check-out only.
  Bytes record = store_->queue.Record(1);
  // One changed bit in the stored record is enough to make the header read fail.
  record[200] ^= 1;
  store_->queue.PutRecord(1, record);
  bp_cluster* c = nullptr;
  EXPECT_EQ(vvtest::Take(bp_cluster_cache_check_out(cache_, nullptr, nullptr, 1, 0, &c)).code, 6);
  EXPECT_EQ(c, nullptr);
  // The failed cluster must not stay cached, and being idle shows that its lock was released too.
  EXPECT_FALSE(bp_cluster_cache_is_cached(cache_, 1));
  EXPECT_TRUE(bp_cluster_cache_is_idle(cache_, 1));
}

using CacheDeathTest = CacheTest;

TEST_F(CacheDeathTest, WaitingForAClusterLockUnderTheCacheMutexStops) {
  // In this style the child process runs the test again from its start, so it does not depend on
  // the state of threads in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Seed(2, {40});
  Open();
  // The table is told of a newly cached cluster with the cache mutex held:
  // a table that checks out another cluster breaks the lock order.
  store_->table.hook = [this](uint32_t number) {
    // The nested check-out of cluster 2 may announce that cluster to the table as well; without
    // this test the hook could call itself again.
    if (number != 1) return;
    bp_cluster* other = nullptr;
    error_stack* e = bp_cluster_cache_check_out(cache_, nullptr, nullptr, 2, 0, &other);
    if (e != nullptr) errstack_destroy(e);
  };
  // The statement runs only in the child, so the parent's cache never checks cluster 1 out and can
  // be torn down normally.
  EXPECT_DEATH(Out(1), "must not be waited for while holding the cluster cache mutex");
  store_->table.hook = nullptr;
}

}  // namespace
