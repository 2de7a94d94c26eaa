// Liberation of a real pool without reference counts: BLOBs A (blocklets
// 0..39) and B (20..59); A is deleted, which in such a pool leaves every
// blocklet counted. A run sets the counts from what B still names and
// compacts away 0..19, in one pass or in several; with compaction skipped
// it only marks them; a counting pool refuses it before any work. A store
// that goes on at each step of a pass (the test hook stops the run there)
// keeps every blocklet it wrote or matched.
#include "revireraz/lib/admin/bp_liberate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "revireraz/lib/admin/bp_blocklet_pool_test_util.h"
#include "revireraz/lib/admin/bp_compact.h"
#include "revireraz/lib/blob/bp_delete.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster_iterator.h"
#include "revireraz/lib/blob/bp_blob.h"
#include "revireraz/lib/blob/bp_blob_address.h"
#include "revireraz/lib/pipeline/bp_blob_blocklet.h"
#include "revireraz/lib/pipeline/bp_parsed_blocklet.h"
#include "revireraz/lib/pipeline/bp_retrieve_parsed_test_util.h"
#include "revireraz/lib/pipeline/bp_store_parsed.h"

namespace {

using parsedtest::Bytes;
using parsedtest::Piece;
using pooltest::Joined;
using vvtest::Failure;
using vvtest::Take;

constexpr uint32_t kReferenceCounting = 8;
constexpr uint32_t kThreadCount = 170;   // VerifyBlockletsThreadCount
constexpr uint32_t kClusterCount = 191;  // LiberateClusterCount
constexpr uint32_t kFlushCount = 193;    // LiberateFlushCount

struct Shape {
  int64_t counting;
  int64_t clusters_per_pass;
  int64_t threads;
};

class Liberate : public pooltest::BlockletPoolFixture {
 protected:
  void tweak(bp_settings_t* s) override {
    bp_settings_set_int(s, kReferenceCounting, shape_.counting);
    bp_settings_set_int(s, kClusterCount, shape_.clusters_per_pass);
    bp_settings_set_int(s, kThreadCount, shape_.threads);
    bp_settings_set_int(s, kFlushCount, 2);
  }
  void StoreBlob(uint8_t tag, uint32_t first, uint32_t n) {
    std::vector<Piece> pieces;
    for (uint32_t i = first; i < first + n; ++i) {
      if (!stored_.count(i)) stored_[i] = Put(Block(i));
      pieces.push_back({(i - first) * 60ull, stored_[i], 0, vvtest::Md5(Block(i)), 60, 0, 60});
    }
    const parsedtest::ReferenceCounts counts{1, 1};
    parsedtest::StoreFinishedBlob(bp_revireraz_get_blob_tree(pool_), log_.log(), Tag(tag), pieces, 0, &counts);
  }
  // A whole run on a transaction of its own; its final counters.
  Failure Run(bool skip, bp_liberate_status* status, const std::vector<uint32_t>* clusters = nullptr) {
    bp_transaction* tr = nullptr;
    EXPECT_EQ(Joined(Take(bp_transaction_create(pool_, log_.log(), &tr))), "");
    bp_liberate* run = bp_liberate_create();
    Failure f = Take(bp_liberate_start(run, tr, log_.log(), clusters, skip));
    if (f.code == 0) f = Take(bp_liberate_wait(run));
    bp_liberate_get_status(run, status);
    EXPECT_FALSE(bp_transaction_is_in_operation(tr));
    bp_liberate_destroy(run);
    EXPECT_EQ(Joined(Take(bp_transaction_destroy(tr, log_.log()))), "");
    return f;
  }
  // A compaction of every marked cluster, on a transaction of its own.
  void CompactAll() {
    bool cancelled = false;
    bp_transaction* tr = nullptr;
    ASSERT_EQ(Joined(Take(bp_transaction_create(pool_, log_.log(), &tr))), "");
    EXPECT_EQ(Joined(Take(bp_compact_all(tr, &cancelled, log_.log()))), "");
    EXPECT_EQ(Joined(Take(bp_transaction_destroy(tr, log_.log()))), "");
  }
  std::vector<uint32_t> Clusters() {
    std::vector<uint32_t> all;
    for (const auto& [i, c] : stored_)
      if (std::find(all.begin(), all.end(), c) == all.end()) all.push_back(c);
    return all;
  }

  Shape shape_{0, 100000, 2};
};

class LiberateShapes : public Liberate, public ::testing::WithParamInterface<Shape> {
 protected:
  void tweak(bp_settings_t* s) override {
    shape_ = GetParam();
    Liberate::tweak(s);
  }
};

TEST_P(LiberateShapes, DeletedBlockletsGoAndSharedOnesStay) {
  StoreBlob(1, 0, 40);
  StoreBlob(2, 20, 40);
  DeleteAll(1, false);
  // Without counts the delete leaves every blocklet in place.
  for (uint32_t i = 0; i < 60; ++i) ASSERT_TRUE(Present(i)) << i;
  // Every cluster, as a list (the stand-in header log of these tests cannot
  // walk the clusters itself; the server tests run without a list).
  const std::vector<uint32_t> all = Clusters();
  const size_t clusters = all.size();
  ASSERT_GE(clusters, 2u);

  bp_liberate_status status;
  EXPECT_EQ(Joined(Run(false, &status, &all)), "");
  for (uint32_t i = 0; i < 60; ++i) EXPECT_EQ(Present(i), i >= 20) << "blocklet " << i;
  EXPECT_EQ(parsedtest::ReadStoredBlob(pool_, log_.log(), Tag(2)), Content(20, 40));
  EXPECT_EQ(status.state, BP_LIBERATE_IDLE);
  EXPECT_EQ(status.clusters_processed, status.clusters_total);
  EXPECT_EQ(status.clusters_total, clusters);
  const uint64_t per_pass = static_cast<uint64_t>(GetParam().clusters_per_pass);
  EXPECT_EQ(status.clusters_per_pass, per_pass);
  EXPECT_EQ(status.pass, (status.clusters_total + per_pass - 1) / per_pass);
  EXPECT_EQ(status.blobs_filtered, 1u);  // B, in the last pass
  EXPECT_EQ(bp_statistics_get(bp_revireraz_get_statistics(pool_), BP_STAT_LIBERATE_BLOBS_PROCESSED),
            static_cast<int64_t>(status.pass));

  // Nothing more to free: a second run changes nothing.
  EXPECT_EQ(Joined(Run(false, &status, &all)), "");
  EXPECT_EQ(parsedtest::ReadStoredBlob(pool_, log_.log(), Tag(2)), Content(20, 40));
  for (uint32_t i = 20; i < 60; ++i) EXPECT_TRUE(Present(i)) << i;
}

INSTANTIATE_TEST_SUITE_P(PassesAndThreads, LiberateShapes,
                         ::testing::Values(Shape{0, 100000, 1}, Shape{0, 100000, 4}, Shape{0, 1, 2}));

TEST_F(Liberate, SkippedCompactionOnlyMarksAndAListNarrowsTheRun) {
  StoreBlob(1, 0, 40);
  StoreBlob(2, 20, 40);
  DeleteAll(1, false);
  // Only the cluster of blocklet 0.
  const std::vector<uint32_t> one = {stored_.at(0)};
  bp_liberate_status status;
  EXPECT_EQ(Joined(Run(true, &status, &one)), "");
  EXPECT_EQ(status.clusters_total, 1u);
  EXPECT_EQ(status.clusters_processed, 1u);
  uint32_t references = 9;
  EXPECT_TRUE(Present(0, &references));
  EXPECT_EQ(references, 0u);
  EXPECT_TRUE(Present(20, &references));
  EXPECT_EQ(references, 1u);
  // A compaction then takes what was marked.
  CompactAll();
  EXPECT_FALSE(Present(0));
  EXPECT_TRUE(Present(20));
  EXPECT_EQ(parsedtest::ReadStoredBlob(pool_, log_.log(), Tag(2)), Content(20, 40));
}

// Readers of the BLOB that stays, and a poller of the status, go on while
// the run sets holds and compacts (also under ThreadSanitizer).
TEST_F(Liberate, ReadersAndStatusBesideARun) {
  StoreBlob(1, 0, 40);
  StoreBlob(2, 20, 40);
  DeleteAll(1, false);
  const std::vector<uint32_t> all = Clusters();
  bp_transaction* tr = nullptr;
  ASSERT_EQ(Joined(Take(bp_transaction_create(pool_, log_.log(), &tr))), "");
  bp_liberate* run = bp_liberate_create();
  ASSERT_EQ(Joined(Take(bp_liberate_start(run, tr, log_.log(), &all, false))), "");
  std::atomic<bool> over{false};
  std::atomic<int> bad_reads{0}, reads{0};
  std::thread reader([&] {
    while (!over) {
      if (parsedtest::ReadStoredBlob(pool_, log_.log(), Tag(2)) != Content(20, 40)) ++bad_reads;
      ++reads;
    }
  });
  uint64_t last_processed = 0;
  for (;;) {
    bp_liberate_status s;
    bp_liberate_get_status(run, &s);
    EXPECT_GE(s.clusters_processed, last_processed);
    last_processed = s.clusters_processed;
    if (s.state == BP_LIBERATE_IDLE) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(Joined(Take(bp_liberate_wait(run))), "");
  over = true;
  reader.join();
  bp_liberate_destroy(run);
  EXPECT_EQ(Joined(Take(bp_transaction_destroy(tr, log_.log()))), "");
  EXPECT_EQ(bad_reads.load(), 0) << reads.load() << " reads";
  // A cluster a reader held when the run came to compact it stays marked;
  // the next compaction takes it (as after a run that skips compaction).
  CompactAll();
  for (uint32_t i = 0; i < 60; ++i) EXPECT_EQ(Present(i), i >= 20) << "blocklet " << i;
}

// A cluster another thread holds checked out from a point of the run until
// the run has set the holds of the next cluster: held while the run comes
// to set its holds, or only while the run comes to compact it. Either way
// its freed blocklets must come back by the next compaction; only the kept
// ones stay. One worker and one batch, so that the clusters are taken in
// the order given and no flush of the batch waits for the held one.
class LiberateBesideAHolder : public Liberate, public ::testing::WithParamInterface<bp_liberate_point> {
 protected:
  void tweak(bp_settings_t* s) override {
    shape_.threads = 1;
    Liberate::tweak(s);
    bp_settings_set_int(s, kFlushCount, 1000);
  }
  // Checks the cluster out on a thread of its own and keeps it until let go.
  class Holder {
   public:
    Holder(bp_revireraz* pool, bv_log* log, uint32_t number) {
      thread_ = std::thread([this, pool, log, number] {
        bp_cluster_cache* cache = bp_revireraz_get_cluster_cache(pool);
        bp_cluster* c = nullptr;
        const Failure out = Take(bp_cluster_cache_check_out(cache, log, nullptr, number, 0, &c));
        {
          std::lock_guard<std::mutex> lock(mutex_);
          got_ = out.code == 0 && c != nullptr;
          holding_ = true;
        }
        changed_.notify_all();
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return let_go_; });
        if (c != nullptr) {
          EXPECT_EQ(Joined(Take(bp_cluster_cache_check_in(cache, c, 0))), "");
        }
      });
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return holding_; });
    }
    ~Holder() {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        let_go_ = true;
      }
      changed_.notify_all();
      thread_.join();
    }
    bool got() const { return got_; }

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    bool let_go_ = false;
    bool got_ = false;
    std::thread thread_;
  };
};

TEST_P(LiberateBesideAHolder, FreedSpaceOfAHeldClusterComesBackByTheNextCompaction) {
  StoreBlob(1, 0, 40);
  StoreBlob(2, 20, 40);
  DeleteAll(1, false);
  // The cluster of blocklet 19 (freed) also holds blocklet 20 (kept).
  const uint32_t shared = stored_.at(19);
  ASSERT_EQ(stored_.at(20), shared) << "the fixture's clusters no longer share";
  const std::vector<uint32_t> all = Clusters();
  const auto at = std::find(all.begin(), all.end(), shared);
  ASSERT_TRUE(at != all.end() && at + 1 != all.end()) << "no cluster follows the shared one";
  const uint32_t next = *(at + 1);
  bp_transaction* tr = nullptr;
  ASSERT_EQ(Joined(Take(bp_transaction_create(pool_, log_.log(), &tr))), "");
  bp_liberate* run = bp_liberate_create();
  std::unique_ptr<Holder> holder;
  bool held = false, got = false;
  bp_liberate_set_hook(run, [&](bp_liberate_point point, uint32_t cluster) {
    const bool holds = point == bp_liberate_point::kHoldsSet;
    if (holder != nullptr && holds && cluster == next) {
      got = holder->got();
      holder.reset();
      return;
    }
    if (point != GetParam() || held || (holds && cluster != shared)) return;
    held = true;
    holder = std::make_unique<Holder>(pool_, log_.log(), shared);
  });
  ASSERT_EQ(Joined(Take(bp_liberate_start(run, tr, log_.log(), &all, false))), "");
  EXPECT_EQ(Joined(Take(bp_liberate_wait(run))), "");
  EXPECT_TRUE(held);
  EXPECT_TRUE(got);
  EXPECT_EQ(holder, nullptr);
  bp_liberate_destroy(run);
  EXPECT_EQ(Joined(Take(bp_transaction_destroy(tr, log_.log()))), "");
  CompactAll();
  for (uint32_t i = 0; i < 60; ++i) EXPECT_EQ(Present(i), i >= 20) << "blocklet " << i;
  EXPECT_EQ(parsedtest::ReadStoredBlob(pool_, log_.log(), Tag(2)), Content(20, 40));
}

INSTANTIATE_TEST_SUITE_P(HeldFrom, LiberateBesideAHolder,
                         ::testing::Values(bp_liberate_point::kBlobsFiltered, bp_liberate_point::kHoldsSet));

// A store that goes on while a run passes over its clusters: at each point
// of a pass it writes new blocklets into its fill cluster and matches one
// that only the deleted BLOB named. Whatever it wrote or matched stays.
struct StoreAt {
  bp_liberate_point point;
  bool at_deleted;  // for kHoldsSet: the cluster of the deleted blocklet, not the store's fill cluster
};

class LiberateBesideAStore : public Liberate, public ::testing::WithParamInterface<StoreAt> {
 protected:
  void Store(uint32_t i) {
    const Bytes data = Block(i);
    const Bytes hash = vvtest::Md5(data);
    bp_parsed_blocklet b{};
    bp_parsed_blocklet_set(&b, data.data(), data.size(), 0, data.size(), data.size(), 0, 0, 0, hash.data(),
                           hash.size());
    EXPECT_EQ(Joined(Take(bp_store_parsed_data(store_, log_.log(), &b))), "") << "blocklet " << i;
    // Between requests a store holds no cluster.
    EXPECT_EQ(Joined(Take(bp_store_parsed_flush(store_, log_.log()))), "");
    written_.push_back(i);
  }
  uint32_t PendingCluster(uint64_t at) {
    bp_blob* blob = bp_store_parsed_get_blob(store_);
    bp_blob_blocklet* e = bp_blob_create_blocklet(blob);
    EXPECT_EQ(Joined(Take(bp_blob_get_blocklet(blob, at, log_.log(), e))), "");
    const uint32_t cluster = bp_blob_blocklet_get_cluster(e);
    bp_blob_blocklet_destroy(e);
    return cluster;
  }
  Bytes Written() {
    Bytes out;
    for (uint32_t i : written_) {
      const Bytes b = Block(i);
      out.insert(out.end(), b.begin(), b.end());
    }
    return out;
  }

  bp_transaction* store_transaction_ = nullptr;
  bp_parsed_store* store_ = nullptr;
  std::vector<uint32_t> written_;
};

TEST_P(LiberateBesideAStore, KeepsWhatTheStoreWroteOrMatched) {
  StoreBlob(1, 0, 40);
  StoreBlob(2, 20, 40);
  DeleteAll(1, false);
  ASSERT_EQ(Joined(Take(bp_transaction_create(pool_, log_.log(), &store_transaction_))), "");
  ASSERT_EQ(Joined(Take(bp_store_parsed_create(store_transaction_, bp_store_flags{}, log_.log(), &store_))), "");
  Store(100);
  std::vector<uint32_t> clusters = Clusters();
  const uint32_t fill = PendingCluster(0);
  if (std::find(clusters.begin(), clusters.end(), fill) == clusters.end()) clusters.push_back(fill);

  bp_transaction* tr = nullptr;
  ASSERT_EQ(Joined(Take(bp_transaction_create(pool_, log_.log(), &tr))), "");
  bp_liberate* run = bp_liberate_create();
  const uint32_t holds_at = GetParam().at_deleted ? stored_.at(5) : fill;
  int calls = 0;
  bp_liberate_set_hook(run, [&](bp_liberate_point point, uint32_t cluster) {
    // Once, at the point asked (setting holds: of the cluster asked).
    if (point != GetParam().point || calls != 0) return;
    if (point == bp_liberate_point::kHoldsSet && cluster != holds_at) return;
    ++calls;
    for (uint32_t i = 101; i < 105; ++i) Store(i);
    Store(5);  // only the deleted BLOB named it
  });
  ASSERT_EQ(Joined(Take(bp_liberate_start(run, tr, log_.log(), &clusters, false))), "");
  EXPECT_EQ(Joined(Take(bp_liberate_wait(run))), "");
  bp_liberate_destroy(run);
  EXPECT_EQ(Joined(Take(bp_transaction_destroy(tr, log_.log()))), "");
  EXPECT_EQ(calls, 1);

  const Bytes tag = Tag(3);
  EXPECT_EQ(Joined(Take(bp_store_parsed_finish(store_, log_.log(), tag.data(), tag.size()))), "");
  bp_store_parsed_destroy(store_, log_.log());
  EXPECT_EQ(Joined(Take(bp_transaction_destroy(store_transaction_, log_.log()))), "");
  // A cluster left marked goes now; nothing the store named may go with it.
  CompactAll();
  EXPECT_EQ(parsedtest::ReadStoredBlob(pool_, log_.log(), tag), Written());
  EXPECT_EQ(parsedtest::ReadStoredBlob(pool_, log_.log(), Tag(2)), Content(20, 40));
}

INSTANTIATE_TEST_SUITE_P(Points, LiberateBesideAStore,
                         ::testing::Values(StoreAt{bp_liberate_point::kFilterEmptied, false},
                                           StoreAt{bp_liberate_point::kBlobsFiltered, false},
                                           StoreAt{bp_liberate_point::kHoldsSet, false},
                                           StoreAt{bp_liberate_point::kHoldsSet, true}));

class LiberateCounting : public Liberate {
 protected:
  void tweak(bp_settings_t* s) override {
    shape_.counting = 1;
    Liberate::tweak(s);
  }
};

TEST_F(LiberateCounting, IsRefusedBeforeAnyWork) {
  StoreBlob(2, 20, 40);
  bp_liberate_status status;
  Failure f = Run(false, &status);
  EXPECT_EQ(f.code, 7);
  EXPECT_EQ(f.lines, std::vector<std::string>{"Liberate is only supported when reference counts are disabled."});
  EXPECT_EQ(status.state, BP_LIBERATE_IDLE);
  EXPECT_EQ(status.pass, 0u);
  EXPECT_EQ(bp_revireraz_get_blocklet_filter(pool_), nullptr);
}

}  // namespace
