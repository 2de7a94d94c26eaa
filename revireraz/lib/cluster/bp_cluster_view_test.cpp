// Cluster views over a cache of in-memory engine parts with the real
// allocator: choosing clusters for new blocklets, the modified set and its
// flush, flag corrections.
#include "revireraz/lib/cluster/bp_cluster_view.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_allocator.h"
#include "tests/fakes/cluster_fixture.h"

namespace vvtest {
namespace {

std::vector<uint32_t> Numbers(bv_array* a) {
  std::vector<uint32_t> out(array_get_length(a));
  for (size_t i = 0; i < out.size(); ++i) out[i] = *static_cast<uint32_t*>(bv_array_element(a, i));
  bv_array_destroy(a);
  return out;
}

std::vector<uint32_t> Range(uint32_t first, uint32_t last) {
  std::vector<uint32_t> out;
  for (uint32_t n = first; n <= last; ++n) out.push_back(n);
  return out;
}

// A hash whose first 8 bytes are the prefix and whose rest tells it apart.
Bytes Hash(uint64_t prefix, uint8_t tail) {
  Bytes h(16, tail);
  PutLe(h, 0, prefix, 8);
  return h;
}

class ViewTest : public ClusterFixture {
 public:
  void SetUp() override {
    ClusterFixture::SetUp();
    Parts();
  }
  void TearDown() override {
    Drop();
    ClusterFixture::TearDown();
  }
  void Parts() {
    store_ = std::make_unique<FakeClusterStore>(settings_, states_);
    journal_ = std::make_unique<RecordingJournal>();
    ASSERT_EQ(bp_cluster_allocator_create(&allocator_, &store_->table, stats_, log_.log(), settings_), nullptr);
  }
  void Drop() {
    if (view_ != nullptr) {
      EXPECT_EQ(bp_cluster_view_release_allocated(view_, log_.log()), nullptr);
      bp_cluster_view_destroy(view_);
    }
    if (cache_ != nullptr) {
      EXPECT_EQ(bp_cluster_cache_destroy(cache_, nullptr), nullptr);
    }
    if (allocator_ != nullptr) {
      EXPECT_EQ(bp_cluster_allocator_destroy(allocator_), nullptr);
    }
    view_ = nullptr;
    cache_ = nullptr;
    allocator_ = nullptr;
    EXPECT_EQ(store_->pool.outstanding(), 0);
    store_.reset();
  }
  // Everything afresh.
  void Restart() {
    Drop();
    Parts();
  }
  void Open() {
    bp_cluster_store_ports ports = store_->ports();
    ports.allocator = bp_cluster_allocator_port(allocator_);
    ASSERT_EQ(bp_cluster_cache_create(&cache_, log_.log(), stats_, states_, settings_, ports, true), nullptr);
    ASSERT_EQ(bp_cluster_view_create(&view_, log_.log(), cache_, settings_, stats_, states_, journal_.get()), nullptr);
  }
  // Takes a cluster for a new blocklet (hash) and stores it there, 192
  // bytes of data; returns the cluster's number (0 on failure).
  uint32_t Store(const Bytes& hash, bool dup_check = false, bool* duplicate = nullptr) {
    bp_cluster* c = nullptr;
    bool dup = false;
    error_stack* e = bp_cluster_view_check_out_for_store(view_, log_.log(), hash.data(), dup_check, &c, &dup);
    EXPECT_EQ(e, nullptr) << (e ? errstack_to_text(e, kErrstackSingleLine) : "");
    if (e != nullptr) {
      errstack_destroy(e);
      return 0;
    }
    if (duplicate != nullptr) *duplicate = dup;
    uint32_t number = bp_cluster_get_number(c);
    if (!dup) {
      Bytes data = Letters(192, hash[15]);
      EXPECT_TRUE(bp_cluster_add_blocklet(c, stats_, 0, data.data(), 192, 192, hash.data(), 0, 1, nullptr));
    }
    EXPECT_EQ(bp_cluster_view_check_in(view_, c, false), nullptr);
    return number;
  }
  std::vector<uint32_t> Allocated() { return Numbers(bp_cluster_view_allocated(view_)); }
  bv_log* Log() { return log_.log(); }

  std::unique_ptr<FakeClusterStore> store_;
  bp_cluster_allocator* allocator_ = nullptr;
  bp_cluster_cache* cache_ = nullptr;
  bp_cluster_view* view_ = nullptr;
  std::unique_ptr<RecordingJournal> journal_;
};

TEST_F(ViewTest, TheModifiedSetIsSizedByTheCache) {
  uint64_t per_cluster = bp_settings_get_int(settings_, 25) /
                         bp_cluster_cache_header_capacity(settings_, states_, &store_->map_maker);
  struct Case {
    uint64_t cached, capacity;
  };
  for (const Case& c : {Case{300, 1000}, Case{4000, 8000}}) {
    bp_settings_set_int(settings_, 25, static_cast<int64_t>(c.cached * per_cluster + per_cluster / 2));
    Open();
    EXPECT_EQ(bp_cluster_cache_get_header_capacity(cache_), c.cached);
    EXPECT_EQ(bp_cluster_view_modified_capacity(view_), c.capacity);
    bp_cluster_view_destroy(view_);
    view_ = nullptr;
    EXPECT_EQ(bp_cluster_cache_destroy(cache_, nullptr), nullptr);
    cache_ = nullptr;
  }
}

TEST_F(ViewTest, ANewBatchIsAllocatedAndOpenedInTheJournal) {
  Open();
  EXPECT_EQ(Store(Hash(1, 1)), 1u);
  EXPECT_EQ(Allocated(), Range(1, 16));
  EXPECT_EQ(bp_cluster_view_fill_cluster(view_), 1u);
  std::vector<RecordingJournal::Call> calls = journal_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].what, "open");
  EXPECT_EQ(calls[0].numbers, Range(1, 16));
  EXPECT_EQ(Stat(BP_STAT_CHECKOUT_THIN_SUCCESS), 1);
  EXPECT_EQ(Stat(BP_STAT_CLUSTER_REUSE_ALLOC_COUNT), 1);
  // The next blocklet goes to the fill cluster without a new allocation.
  EXPECT_EQ(Store(Hash(2, 2)), 1u);
  EXPECT_EQ(journal_->calls().size(), 1u);
}

// Each case puts cluster 1 (the fill cluster, holding one blocklet with
// prefix 7) into a state, then asks for a cluster for a new blocklet.
TEST_F(ViewTest, CandidatesAreJudgedOnTheirHeaders) {
  struct Case {
    const char* name;
    std::function<void(ViewTest*)> make;
    Bytes hash;
    bool dup_check;
    uint32_t chosen;
    bool duplicate;
    uint32_t stat;  // the statistic that counts the decision
    std::vector<uint32_t> allocated;
  };
  auto fill_up = [](ViewTest* t) {
    for (uint8_t i = 10; i < 14; ++i) EXPECT_EQ(t->Store(Hash(100 + i, i)), 1u);
  };
  auto corrupt = [](ViewTest* t) {
    bp_cluster* c = nullptr;
    ASSERT_EQ(bp_cluster_view_check_out(t->view_, t->Log(), 1, 0, &c), nullptr);
    bp_cluster_change_blocklet_flags(c, 0, BLOCKLET_CORRUPT, true);
    ASSERT_EQ(bp_cluster_view_check_in(t->view_, c, false), nullptr);
  };
  const std::vector<Case> cases = {
      {"room left", [](ViewTest*) {}, Hash(8, 1), false, 1, false, BP_STAT_CHECKOUT_THIN_SUCCESS, Range(1, 16)},
      {"same prefix", [](ViewTest*) {}, Hash(7, 9), false, 2, false, BP_STAT_CHECKOUT_THIN_COLLISION, Range(1, 16)},
      {"duplicate", [](ViewTest*) {}, Hash(7, 7), true, 1, true, BP_STAT_CHECKOUT_THIN_MATCH, Range(1, 16)},
      {"duplicate of a full cluster", fill_up, Hash(7, 7), true, 1, true, BP_STAT_CHECKOUT_THIN_MATCH, Range(1, 16)},
      {"full", fill_up, Hash(8, 1), false, 2, false, BP_STAT_CHECKOUT_THIN_NOT_THIN, Range(2, 16)},
      {"corrupt", corrupt, Hash(8, 1), false, 2, false, BP_STAT_CHECKOUT_THIN_NOT_THIN, Range(2, 16)},
  };
  for (const Case& c : cases) {
    Restart();
    Open();
    ASSERT_EQ(Store(Hash(7, 7)), 1u);
    c.make(this);
    int64_t before = Stat(c.stat);
    bool duplicate = false;
    EXPECT_EQ(Store(c.hash, c.dup_check, &duplicate), c.chosen) << c.name;
    EXPECT_EQ(duplicate, c.duplicate) << c.name;
    EXPECT_EQ(Stat(c.stat), before + 1) << c.name;
    EXPECT_EQ(Allocated(), c.allocated) << c.name;
    if (c.allocated.front() == 2) {
      // Released: not reusable, closed in the journal, free again.
      EXPECT_EQ(store_->table.Flags(1) & 1, 1u) << c.name;
      EXPECT_FALSE(bp_cluster_allocator_is_marked(allocator_, 1)) << c.name;
      std::vector<RecordingJournal::Call> calls = journal_->calls();
      EXPECT_EQ(calls.back().what, "close") << c.name;
      EXPECT_EQ(calls.back().numbers, std::vector<uint32_t>{1}) << c.name;
    }
  }
}

TEST_F(ViewTest, AFlushWritesTheModifiedClustersAndReleasesThem) {
  Open();
  // Nothing modified: nothing is touched.
  ASSERT_EQ(bp_cluster_view_flush(view_, log_.log()), nullptr);
  EXPECT_TRUE(journal_->calls().empty());
  EXPECT_EQ(store_->queue.header_writes.load(), 0);

  EXPECT_EQ(Store(Hash(1, 1)), 1u);
  EXPECT_EQ(bp_cluster_view_modified_count(view_), 1u);
  ASSERT_EQ(bp_cluster_view_flush(view_, log_.log()), nullptr);
  EXPECT_TRUE(store_->queue.HasRecord(1));
  EXPECT_FALSE(store_->queue.Body(1).empty());
  EXPECT_EQ(bp_cluster_view_modified_count(view_), 0u);
  EXPECT_TRUE(Allocated().empty());
  std::vector<RecordingJournal::Call> calls = journal_->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].what, "close");
  EXPECT_EQ(calls[1].numbers, Range(1, 16));
  EXPECT_EQ(calls[2].what, "release");
  EXPECT_EQ(calls[2].numbers, std::vector<uint32_t>{1});
  EXPECT_TRUE(journal_->open().empty());
}

TEST_F(ViewTest, AFailedFlushKeepsItsClustersForTheNextOne) {
  Open();
  EXPECT_EQ(Store(Hash(1, 1)), 1u);
  EXPECT_EQ(Store(Hash(2, 2)), 1u);
  store_->queue.RefuseWrites(1);
  Failure f = Take(bp_cluster_view_flush(view_, log_.log()));
  EXPECT_EQ(f.code, 10007);
  EXPECT_FALSE(store_->queue.HasRecord(1));
  EXPECT_EQ(bp_cluster_view_modified_count(view_), 1u);
  std::vector<RecordingJournal::Call> calls = journal_->calls();
  EXPECT_NE(calls.back().what, "release");
  // The retry writes it.
  ASSERT_EQ(bp_cluster_view_flush(view_, log_.log()), nullptr);
  EXPECT_TRUE(store_->queue.HasRecord(1));
  EXPECT_EQ(journal_->calls().back().what, "release");
  EXPECT_EQ(bp_cluster_view_modified_count(view_), 0u);
}

TEST_F(ViewTest, AFailedJournalOpenGivesEverythingBack) {
  Open();
  journal_->fail_opens = 1;
  bp_cluster* c = nullptr;
  bool dup = false;
  Bytes hash = Hash(1, 1);
  Failure f = Take(bp_cluster_view_check_out_for_store(view_, log_.log(), hash.data(), false, &c, &dup));
  EXPECT_EQ(f.code, 10007);
  EXPECT_EQ(c, nullptr);
  EXPECT_TRUE(Allocated().empty());
  EXPECT_EQ(bp_cluster_view_fill_cluster(view_), 0u);
  // The numbers went back to the allocator and come out again.
  EXPECT_EQ(Store(Hash(1, 1)), 1u);
}

TEST_F(ViewTest, AViewHoldingAllocatedClustersCannotGo) {
  Open();
  EXPECT_EQ(Store(Hash(1, 1)), 1u);
  EXPECT_DEATH(bp_cluster_view_destroy(view_), "Clusters are still allocated.");
  ASSERT_EQ(bp_cluster_view_release_allocated(view_, log_.log()), nullptr);
  EXPECT_EQ(journal_->calls().back().what, "close");
  bp_cluster_view_destroy(view_);
  view_ = nullptr;
}

TEST_F(ViewTest, FlagsAreCorrectedFromTheHeader) {
  Open();
  EXPECT_EQ(Store(Hash(1, 1)), 1u);
  bp_cluster* c = nullptr;
  ASSERT_EQ(bp_cluster_view_check_out(view_, log_.log(), 1, 0, &c), nullptr);
  bp_cluster_change_blocklet_flags(c, 0, BLOCKLET_CORRUPT, true);
  store_->table.Put(1, 0, 0x10);  // the table says: not corrupt
  log_.clear();
  ASSERT_EQ(bp_cluster_view_correct_flags(view_, c, log_.log()), nullptr);
  EXPECT_EQ(store_->table.Flags(1) & 0x10, 0x10u);
  EXPECT_EQ(log_.count("Cluster table: cluster 1 flag \"Corrupt\" is stale (clear) with respect to the header. "
                       "Correcting. Internal reference #7916F0E2."),
            1u);
  // A corrupt cluster is not reusable: the reuse record now says so.
  EXPECT_EQ(store_->table.Flags(1) & 0x1, 0x1u);
  log_.clear();
  ASSERT_EQ(bp_cluster_view_correct_flags(view_, c, log_.log()), nullptr);
  EXPECT_TRUE(log_.messages(LOG_DEBUG).empty());
  ASSERT_EQ(bp_cluster_view_check_in(view_, c, false), nullptr);
}

}  // namespace
}  // namespace vvtest
