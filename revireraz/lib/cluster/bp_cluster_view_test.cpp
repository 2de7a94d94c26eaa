// Cluster views over a cache of in-memory engine parts with the real
// allocator: choosing clusters for new blocklets, the modified set and its
// flush, flag corrections; the iterators, blocklet comparison and the
// compaction step over a view; and the cache services views drive.
#include "revireraz/lib/cluster/bp_cluster_view.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "lib_brisvane_c/mem_thin.h"
#include "revireraz/lib/cluster/bp_cluster_allocator.h"
#include "revireraz/lib/cluster/bp_cluster_iterator.h"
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
  // Stores data under its MD5 hash; returns the cluster's number.
  uint32_t StoreData(const Bytes& data) {
    Bytes hash = Md5(data);
    bp_cluster* c = nullptr;
    bool dup = false;
    EXPECT_EQ(bp_cluster_view_check_out_for_store(view_, log_.log(), hash.data(), false, &c, &dup), nullptr);
    if (c == nullptr) return 0;
    uint32_t number = bp_cluster_get_number(c);
    EXPECT_TRUE(bp_cluster_add_blocklet(c, stats_, 0, data.data(), static_cast<uint32_t>(data.size()),
                                        static_cast<uint32_t>(data.size()), hash.data(), 0, 1, nullptr));
    EXPECT_EQ(bp_cluster_view_check_in(view_, c, false), nullptr);
    return number;
  }
  // Four 100-byte blocklets (letters from first on) stored in cluster 1,
  // then written and evicted, so that the next check-out of cluster 1
  // reads its body from disk.
  std::vector<Bytes> StoreFourOnDisk(uint32_t first) {
    std::vector<Bytes> data;
    for (uint32_t i = 0; i < 4; ++i) {
      data.push_back(Letters(100, first + i));
      EXPECT_EQ(StoreData(data.back()), 1u);
    }
    EXPECT_EQ(bp_cluster_view_flush(view_, log_.log()), nullptr);
    EXPECT_EQ(bp_cluster_cache_evict_clean(cache_, log_.log()), nullptr);
    return data;
  }
  bp_cluster* Out(uint32_t number, uint32_t flags = 0) {
    bp_cluster* c = nullptr;
    error_stack* e = bp_cluster_view_check_out(view_, log_.log(), number, flags, &c);
    EXPECT_EQ(e, nullptr) << (e ? errstack_to_text(e, kErrstackSingleLine) : "");
    if (e != nullptr) errstack_destroy(e);
    return c;
  }
  // Whether every blocklet of cluster n in use reads back as data[i].
  void ExpectReadsBack(uint32_t number, const std::vector<Bytes>& data, const std::vector<bool>& in_use) {
    bp_cluster* c = Out(number, BP_CHECK_OUT_COMPLETE);
    ASSERT_NE(c, nullptr);
    for (size_t i = 0; i < data.size(); ++i) {
      if (!in_use[i]) continue;
      Bytes hash = Md5(data[i]);
      int64_t n = bp_cluster_find_blocklet(c, hash.data());
      ASSERT_GE(n, 0) << i;
      Bytes out(data[i].size());
      error_stack* e = bp_cluster_read_blocklet(c, log_.log(), nullptr, static_cast<uint32_t>(n), out.data(), out.size());
      EXPECT_EQ(e, nullptr) << i << ": " << (e ? errstack_to_text(e, kErrstackSingleLine) : "");
      if (e != nullptr) errstack_destroy(e);
      EXPECT_EQ(out, data[i]) << i;
    }
    EXPECT_EQ(bp_cluster_view_check_in(view_, c, false), nullptr);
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

// ---- Iterators ----

TEST_F(ViewTest, IteratorsWalkTheirSources) {
  store_->header_log.highest = 8;
  store_->header_log.valid = 5;
  for (uint32_t n = 1; n <= 6; ++n) store_->table.Put(n, n % 2 ? 0x10 : 0, 0x10);
  Open();
  auto walk = [](bp_cluster_iterator* it) {
    std::vector<uint32_t> out;
    for (;;) {
      uint32_t n = 0;
      EXPECT_EQ(bp_cluster_iterator_next(it, &n), nullptr);
      if (n == 0) break;
      out.push_back(n);
    }
    return out;
  };
  auto count = [](bp_cluster_iterator* it) {
    uint64_t n = 0;
    EXPECT_EQ(bp_cluster_iterator_count(it, &n), nullptr);
    return n;
  };
  // A list stops at the first number above the highest cluster (8); its
  // count is the list's length all the same.
  bv_array* list = bv_array_create(4);
  for (uint32_t n : {3u, 9u, 5u}) bv_array_append(list, &n);
  bp_cluster_iterator* it = bp_cluster_iterator_create_array(view_, list);
  EXPECT_EQ(count(it), 3u);
  EXPECT_EQ(walk(it), std::vector<uint32_t>{3});
  bp_cluster_iterator_destroy(it);

  it = bp_cluster_iterator_create_table(view_, 0x10);
  EXPECT_EQ(count(it), 3u);
  EXPECT_EQ(walk(it), (std::vector<uint32_t>{1, 3, 5}));
  EXPECT_EQ(count(it), 3u);
  bp_cluster_iterator_destroy(it);

  ASSERT_EQ(bp_cluster_iterator_create_existing(view_, &it), nullptr);
  EXPECT_TRUE(bp_cluster_iterator_is_header_log(it));
  EXPECT_EQ(walk(it), Range(1, 5));
  bp_cluster_iterator_destroy(it);
  ASSERT_EQ(bp_cluster_iterator_create_all(view_, &it), nullptr);
  EXPECT_FALSE(bp_cluster_iterator_is_header_log(it));
  EXPECT_EQ(walk(it), Range(1, 8));
  bp_cluster_iterator_destroy(it);

  FakeMasterJournal journal;
  journal.numbers = {2, 4};
  ASSERT_EQ(bp_cluster_iterator_create_from_journal(view_, &journal, &it), nullptr);
  EXPECT_EQ(bp_cluster_iterator_kind(it), BP_CLUSTER_ITERATOR_LIST);
  EXPECT_EQ(walk(it), (std::vector<uint32_t>{2, 4}));
  bp_cluster_iterator_destroy(it);
  journal.is_incomplete = true;
  ASSERT_EQ(bp_cluster_iterator_create_from_journal(view_, &journal, &it), nullptr);
  EXPECT_EQ(bp_cluster_iterator_kind(it), BP_CLUSTER_ITERATOR_HEADER_LOG);
  bp_cluster_iterator_destroy(it);
}

// ---- Blocklet comparison ----

TEST_F(ViewTest, BlockletsCompareByHashOrByData) {
  Open();
  Bytes data = Letters(150, 1);
  Bytes hash = Md5(data);
  uint64_t prefix = 0;
  for (int i = 7; i >= 0; --i) prefix = prefix << 8 | hash[i];
  ASSERT_EQ(StoreData(data), 1u);
  // Cluster 2 holds the same hash over other bytes.
  bp_cluster* other = Out(2, BP_CHECK_OUT_COMPLETE);
  ASSERT_NE(other, nullptr);
  Bytes different = Letters(150, 2);
  ASSERT_TRUE(bp_cluster_add_blocklet(other, stats_, 0, different.data(), 150, 150, hash.data(), 0, 1, nullptr));
  ASSERT_EQ(bp_cluster_view_check_in(view_, other, false), nullptr);

  int64_t requests = Stat(BP_STAT_CLUSTER_HEADER_GET_REQUESTS);
  bool equal = false;
  ASSERT_EQ(compare_blocklet_data(0, view_, log_.log(), true, 1, prefix, 1, prefix, &equal), nullptr);
  EXPECT_TRUE(equal);
  EXPECT_EQ(Stat(BP_STAT_CLUSTER_HEADER_GET_REQUESTS), requests);  // nothing was read
  ASSERT_EQ(compare_blocklet_data(0, view_, log_.log(), false, 1, prefix, 2, prefix, &equal), nullptr);
  EXPECT_TRUE(equal);
  std::vector<uint8_t> read;
  ASSERT_EQ(bp_compare_blocklets_read_data(view_, log_.log(), 1, prefix, &read), nullptr);
  EXPECT_EQ(read, data);
  equal = true;
  Failure f = Take(compare_blocklet_data(0, view_, log_.log(), false, 1, prefix, 2, prefix + 1, &equal));
  EXPECT_FALSE(equal);
  EXPECT_EQ(f.code, 6);
  char text[80];
  snprintf(text, sizeof text, "Cluster 2 does not contain blocklet with partial hash %lx.",
           static_cast<unsigned long>(prefix + 1));
  EXPECT_EQ(f.lines, (std::vector<std::string>{"Internal reference #62649B2E.", text,
                                               "BLOB or blocklet data is missing or corrupt."}));
}

// ---- Compaction ----

// Cluster 1 with three blocklets of real data, the middle one no longer
// referenced, written out so that only its header stays in memory.
class CompactionTest : public ViewTest {
 public:
  void Prepare() {
    Open();
    for (uint32_t i = 0; i < 3; ++i) {
      data_.push_back(Letters(100 + 20 * i, 40 + i));
      ASSERT_EQ(StoreData(data_.back()), 1u);
    }
    bp_cluster* c = Out(1);
    bp_cluster_set_blocklet_reference_count(c, stats_, log_.log(), 1, 0, nullptr);
    ASSERT_EQ(bp_cluster_view_check_in(view_, c, false), nullptr);
    ASSERT_EQ(bp_cluster_view_flush(view_, log_.log()), nullptr);
    ASSERT_EQ(bp_cluster_cache_evict_clean(cache_, log_.log()), nullptr);
  }
  std::vector<Bytes> data_;
  const std::vector<bool> in_use_ = {true, false, true};
};

TEST_F(CompactionTest, DroppedBlockletsLeaveTheIndex) {
  Prepare();
  RecordingIndexEntries index;
  uint64_t released = 0;
  bool compacted = false;
  const int body_writes = store_->queue.body_writes.load();
  const int header_writes = store_->queue.header_writes.load();
  ASSERT_EQ(bp_compact_cluster(&index, view_, 1, &released, &compacted, log_.log()), nullptr);
  EXPECT_TRUE(compacted);
  EXPECT_EQ(released, 124u);  // the dropped element: 120 bytes and its length
  ASSERT_EQ(index.removed.size(), 1u);
  EXPECT_EQ(index.removed[0], std::make_pair(Md5(data_[1]), 1u));
  // Written at once and its body let go (a read loads it again); still in
  // the view's set, whose flush waits for the writes.
  EXPECT_EQ(store_->queue.body_writes.load(), body_writes + 1);
  EXPECT_EQ(store_->queue.header_writes.load(), header_writes + 1);
  EXPECT_EQ(bp_cluster_view_modified_count(view_), 1u);
  const int body_reads = store_->queue.body_reads.load();
  ExpectReadsBack(1, data_, in_use_);
  EXPECT_EQ(store_->queue.body_reads.load(), body_reads + 1);
}

TEST_F(CompactionTest, NothingIsDeletedWhenNothingWasCompacted) {
  Prepare();
  RecordingIndexEntries index;
  uint64_t released = 0;
  bool compacted = true;
  bp_states_set(states_, BP_STATES_COMPACT_DISABLED, 1);
  int64_t reads = store_->queue.header_reads.load();
  Failure f = Take(bp_compact_cluster(&index, view_, 1, &released, &compacted, log_.log()));
  EXPECT_EQ(f.code, 17);
  EXPECT_EQ(f.lines, std::vector<std::string>{"Compact operations are temporarily unavailable."});
  EXPECT_FALSE(compacted);
  EXPECT_TRUE(index.removed.empty());
  EXPECT_EQ(store_->queue.range_reads.load(), 0);
  EXPECT_EQ(store_->queue.body_reads.load(), 0);
  EXPECT_EQ(store_->queue.header_reads.load(), reads + 1);
}

// The kept runs are read straight into the body, each as whole transfer
// units: with no gap read along, the two runs around the dropped blocklet
// share their first unit and are read one over the other.
TEST_F(CompactionTest, OnlyTheBlockletsInUseAreReadForAnIncompleteCluster) {
  struct Case {
    const char* name;
    int64_t gap;  // RetrieveMaxGapSize
    int64_t reads;
  };
  const Case cases[] = {{"gap read along", 2097152, 1}, {"no gap read", 0, 2}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Restart();
    data_.clear();
    bp_settings_set_int(settings_, 32, k.gap);
    Prepare();
    bp_cluster* c = Out(1);
    ASSERT_FALSE(bp_cluster_is_complete(c));
    const int64_t before = store_->queue.range_reads.load();
    uint64_t released = 0;
    bool compacted = false;
    ASSERT_EQ(bp_cluster_cache_compact_cluster(cache_, log_.log(), c, &released, &compacted), nullptr);
    EXPECT_TRUE(compacted);
    EXPECT_EQ(store_->queue.body_reads.load(), 0);
    EXPECT_EQ(store_->queue.range_reads.load() - before, k.reads);
    ASSERT_EQ(bp_cluster_view_check_in(view_, c, false), nullptr);
    ASSERT_EQ(bp_cluster_view_flush(view_, log_.log()), nullptr);
    ASSERT_EQ(bp_cluster_cache_evict_clean(cache_, log_.log()), nullptr);
    ExpectReadsBack(1, data_, in_use_);
  }
}

// Any allocation of the compaction failing, one after the other (each in a
// child process: an allocation that may not fail stops it, which is not
// what is looked at here). The partial body's gaps are 0xFB, not data:
// after a failure the cluster must not keep it, or the unreferenced
// blocklet, once used again, would be served and written from the gap.
TEST_F(CompactionTest, AFailedCompactionNeverKeepsThePartialBody) {
  // No gap is read along: the dropped blocklet's bytes stay 0xFB.
  bp_settings_set_int(settings_, 32, 0);
  // Moving within the body allocates nothing; the copy a body out of
  // header order needs can fail.
  bp_cluster_compact_always_copy(true);
  struct Restore {
    ~Restore() { bp_cluster_compact_always_copy(false); }
  } restore;
  uint64_t attempts = 0;
  {
    Prepare();
    bp_cluster* c = Out(1);
    uint64_t released = 0;
    bool compacted = false;
    uint64_t before = mem_test_allocation_attempts();
    ASSERT_EQ(bp_cluster_cache_compact_cluster(cache_, log_.log(), c, &released, &compacted), nullptr);
    attempts = mem_test_allocation_attempts() - before;
    ASSERT_EQ(bp_cluster_view_check_in(view_, c, false), nullptr);
  }
  enum { kCompacted = 10, kFailedSoundly = 11, kWrong = 12 };
  uint64_t failed = 0;
  for (uint64_t n = 1; n <= attempts; ++n) {
    Restart();
    data_.clear();
    Prepare();
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      bp_cluster* c = Out(1);
      uint64_t released = 0;
      bool compacted = false;
      mem_test_fail_allocation(n);
      error_stack* e = bp_cluster_cache_compact_cluster(cache_, log_.log(), c, &released, &compacted);
      mem_test_fail_allocation(0);
      if (e == nullptr) _exit(kCompacted);
      errstack_destroy(e);
      // The dropped blocklet is referenced again and the body grows by one.
      bp_cluster_set_blocklet_reference_count(c, stats_, log_.log(), 1, 1, nullptr);
      if (bp_cluster_view_check_out_new(view_, log_.log(), c) != nullptr) _exit(kWrong);
      std::vector<Bytes> all = data_;
      all.push_back(Letters(60, 90));
      Bytes hash = Md5(all.back());
      if (!bp_cluster_add_blocklet(c, stats_, 0, all.back().data(), 60, 60, hash.data(), 0, 1, nullptr)) _exit(kWrong);
      if (bp_cluster_view_check_in(view_, c, false) != nullptr) _exit(kWrong);
      if (bp_cluster_view_flush(view_, log_.log()) != nullptr) _exit(kWrong);
      if (bp_cluster_cache_evict_clean(cache_, log_.log()) != nullptr) _exit(kWrong);
      ExpectReadsBack(1, all, {true, true, true, true});
      _exit(HasFailure() ? kWrong : kFailedSoundly);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFEXITED(status)) {
      EXPECT_NE(WEXITSTATUS(status), kWrong) << "allocation " << n;
      failed += WEXITSTATUS(status) == kFailedSoundly;
    }
  }
  EXPECT_GT(failed, 0u);
}

// ---- Cache services ----

TEST_F(ViewTest, NearbyBlockletsOfAnIncompleteClusterCostOneRead) {
  Open();
  const std::vector<Bytes> data = StoreFourOnDisk(60);
  ASSERT_FALSE(HasFailure());
  bp_cluster* c = Out(1);
  ASSERT_FALSE(bp_cluster_is_complete(c));
  std::vector<Bytes> out(4, Bytes(100));
  std::vector<bp_cluster_data_request> requests(2);
  for (uint32_t k = 0; k < 2; ++k) {
    requests[k].blocklet = k * 3;  // blocklets 0 and 3, 200 bytes apart
    requests[k].destination = out[k * 3].data();
    requests[k].destination_size = 100;
  }
  int reads = store_->queue.range_reads.load();
  ASSERT_EQ(bp_cluster_view_read_blocklets(view_, log_.log(), c, requests.data(), 2), nullptr);
  EXPECT_EQ(store_->queue.range_reads.load(), reads + 1);
  EXPECT_EQ(out[0], data[0]);
  EXPECT_EQ(out[3], data[3]);
  // A gap wider than RetrieveMaxGapSize takes two reads.
  bp_settings_set_int(settings_, 32, 100);
  ASSERT_EQ(bp_cluster_view_read_blocklets(view_, log_.log(), c, requests.data(), 2), nullptr);
  EXPECT_EQ(store_->queue.range_reads.load(), reads + 3);
  // A corrupt blocklet is no data.
  bp_cluster_change_blocklet_flags(c, 3, BLOCKLET_CORRUPT, true);
  Failure f = Take(bp_cluster_view_read_blocklets(view_, log_.log(), c, requests.data(), 2));
  EXPECT_EQ(f.code, 6);
  EXPECT_EQ(f.lines.front(), "Internal reference #1AD947DD.");
  bp_cluster_change_blocklet_flags(c, 3, BLOCKLET_CORRUPT, false);
  ASSERT_EQ(bp_cluster_view_check_in(view_, c, false), nullptr);
}

// An extractor that looks, each time it runs a copy, whether the cluster
// is free: a check-out that does not wait gets it.
class ProbingExtractor final : public bp::BlockletExtractor {
 public:
  error_stack* extract(bv_log* log, bp_cluster* cluster, const uint8_t* segment, uint64_t start, uint64_t length,
                       bp_cluster_data_request* requests, uint32_t count, bp_cluster_context* context) override {
    return bp_cluster_header_get_blocklets_data(bp_cluster_get_header(cluster), log, ~0ULL, context, segment, start,
                                                length, requests, count);
  }
  error_stack* run(bv_log* log, const bp::BlockletCopy& copy, bp_cluster_data_request* requests, uint32_t count,
                   bp_cluster_context* context) override {
    ++runs;
    bp_cluster* c = nullptr;
    if (error_stack* e = bp_cluster_view_check_out(view, log, number, BP_CHECK_OUT_NO_WAIT, &c)) errstack_destroy(e);
    if (c != nullptr) {
      ++free_now;
      EXPECT_EQ(bp_cluster_view_check_in(view, c, false), nullptr);
    }
    return copy.copy(context, requests, count);
  }
  bp_cluster_view* view = nullptr;
  uint32_t number = 0;
  int runs = 0;
  int free_now = 0;  // runs that found the cluster free
};

// A read of a cluster whose body is on disk lets go of the cluster once it
// has read the body ranges and the blocklets' records, so other readers
// need not wait while it decodes and checks. A blocklet that fails then is
// read again under the check-out: only that read says so and marks it.
TEST_F(ViewTest, AReadFromDiskLetsGoOfTheClusterBeforeTheChecks) {
  ProbingExtractor probe;
  bp_cluster_store_ports ports = store_->ports();
  ports.allocator = bp_cluster_allocator_port(allocator_);
  ports.extractor = &probe;
  ASSERT_EQ(bp_cluster_cache_create(&cache_, log_.log(), stats_, states_, settings_, ports, true), nullptr);
  ASSERT_EQ(bp_cluster_view_create(&view_, log_.log(), cache_, settings_, stats_, states_, journal_.get()), nullptr);
  probe.view = view_;
  probe.number = 1;
  const std::vector<Bytes> data = StoreFourOnDisk(80);
  ASSERT_FALSE(HasFailure());
  std::vector<Bytes> out(4, Bytes(100));
  std::vector<bp_cluster_data_request> requests(2);
  auto ask = [&] {
    for (uint32_t k = 0; k < 2; ++k) {
      requests[k] = bp_cluster_data_request{};
      requests[k].blocklet = k * 3;
      requests[k].destination = out[k * 3].data();
      requests[k].destination_size = 100;
    }
  };
  bp_cluster_released_read outcome = bp_cluster_released_read::still_checked_out;

  bp_cluster* c = Out(1);
  ASSERT_FALSE(bp_cluster_is_complete(c));
  const uint64_t damaged_at = bp_cluster_blocklets_get_offset(bp_cluster_get_blocklets(c), 3) + 4 + 10;
  ask();
  ASSERT_EQ(bp_cluster_view_read_blocklets_released(view_, log_.log(), c, ~0ULL, nullptr, requests.data(), 2,
                                                    &outcome),
            nullptr);
  EXPECT_EQ(outcome, bp_cluster_released_read::done);
  EXPECT_EQ(out[0], data[0]);
  EXPECT_EQ(out[3], data[3]);
  EXPECT_GT(probe.runs, 0);
  EXPECT_EQ(probe.free_now, probe.runs) << "the cluster was held while its blocklets were checked";

  Bytes body = store_->queue.Body(1);
  body[damaged_at] ^= 0x20;
  store_->queue.PutBody(1, body);
  c = Out(1);
  ask();
  ASSERT_EQ(bp_cluster_view_read_blocklets_released(view_, log_.log(), c, ~0ULL, nullptr, requests.data(), 2,
                                                    &outcome),
            nullptr);
  EXPECT_EQ(outcome, bp_cluster_released_read::again);
  EXPECT_EQ(log_.count("Cluster 1 contains a corrupt blocklet. Internal reference #9B044AE3."), 0u);
  c = Out(1);
  ASSERT_NE(c, nullptr) << "checked in";
  EXPECT_FALSE(bp_cluster_blocklets_has_flags(bp_cluster_get_blocklets(c), 3, BLOCKLET_CORRUPT));
  ask();
  Failure f = Take(bp_cluster_view_read_blocklets(view_, log_.log(), c, requests.data(), 2));
  EXPECT_EQ(f.code, 6);
  EXPECT_TRUE(bp_cluster_blocklets_has_flags(bp_cluster_get_blocklets(c), 3, BLOCKLET_CORRUPT));
  EXPECT_EQ(log_.count("Cluster 1 contains a corrupt blocklet. Internal reference #9B044AE3."), 1u);
  // Flagged corrupt now: the released read leaves it to the read under the
  // check-out.
  ask();
  ASSERT_EQ(bp_cluster_view_read_blocklets_released(view_, log_.log(), c, ~0ULL, nullptr, requests.data(), 2,
                                                    &outcome),
            nullptr);
  EXPECT_EQ(outcome, bp_cluster_released_read::still_checked_out);
  ASSERT_EQ(bp_cluster_view_check_in(view_, c, false), nullptr);

  // A body held in memory stays the cache's: nothing is done.
  c = Out(1, BP_CHECK_OUT_COMPLETE);
  ASSERT_TRUE(bp_cluster_is_complete(c));
  ask();
  ASSERT_EQ(bp_cluster_view_read_blocklets_released(view_, log_.log(), c, ~0ULL, nullptr, requests.data(), 1,
                                                    &outcome),
            nullptr);
  EXPECT_EQ(outcome, bp_cluster_released_read::still_checked_out);
  ASSERT_EQ(bp_cluster_view_check_in(view_, c, false), nullptr);
}

// Buffers kept from body range reads are memory a reclaim can have.
TEST_F(ViewTest, ReclaimTakesTheKeptRangeReadBuffers) {
  Open();
  const Bytes data = Letters(100, 70);
  ASSERT_EQ(StoreData(data), 1u);
  ASSERT_EQ(bp_cluster_view_flush(view_, log_.log()), nullptr);
  ASSERT_EQ(bp_cluster_cache_evict_clean(cache_, log_.log()), nullptr);
  bp_cluster* c = Out(1);
  ASSERT_FALSE(bp_cluster_is_complete(c));
  for (int i = 0; i < 64 && bp_cluster_cache_release_memory(cache_); ++i) {
  }
  ASSERT_FALSE(bp_cluster_cache_release_memory(cache_));  // nothing kept, no writes going down
  Bytes out(100);
  bp_cluster_data_request request{};
  request.blocklet = 0;
  request.destination = out.data();
  request.destination_size = 100;
  ASSERT_EQ(bp_cluster_view_read_blocklets(view_, log_.log(), c, &request, 1), nullptr);
  EXPECT_EQ(out, data);
  EXPECT_TRUE(bp_cluster_cache_release_memory(cache_));
  EXPECT_FALSE(bp_cluster_cache_release_memory(cache_));
  ASSERT_EQ(bp_cluster_view_check_in(view_, c, false), nullptr);
}

TEST_F(ViewTest, HeaderCapacityFollowsTheSettings) {
  uint64_t per_cluster = bp_settings_get_int(settings_, 25) /
                         bp_cluster_cache_header_capacity(settings_, states_, &store_->map_maker);
  bp_settings_set_int(settings_, 25, static_cast<int64_t>(4 * per_cluster + per_cluster / 2));
  Open();
  EXPECT_EQ(bp_cluster_cache_get_header_capacity(cache_), 4u);
  bp_settings_set_int(settings_, 25, static_cast<int64_t>(8 * per_cluster + per_cluster / 2));
  ASSERT_EQ(bp_cluster_cache_settings_changed(cache_, log_.log()), nullptr);
  EXPECT_EQ(bp_cluster_cache_get_header_capacity(cache_), 8u);
  EXPECT_EQ(store_->pool.object_count(), 8u);
  // Three clusters held: lowering to one keeps three.
  std::vector<bp_cluster*> held;
  for (uint32_t n = 1; n <= 3; ++n) held.push_back(Out(n));
  bp_settings_set_int(settings_, 25, static_cast<int64_t>(per_cluster + per_cluster / 2));
  ASSERT_EQ(bp_cluster_cache_settings_changed(cache_, log_.log()), nullptr);
  EXPECT_EQ(bp_cluster_cache_get_header_capacity(cache_), 3u);
  EXPECT_EQ(log_.count("Cluster header cache is too small. Increasing cache size."), 1u);
  for (bp_cluster* c : held) ASSERT_EQ(bp_cluster_view_check_in(view_, c, false), nullptr);
}

TEST_F(ViewTest, AFlushWaitsForAHeldClusterAndWritesIt) {
  Open();
  ASSERT_EQ(StoreData(Letters(100, 1)), 1u);
  ASSERT_EQ(bp_cluster_view_flush(view_, log_.log()), nullptr);
  int writes = store_->queue.header_writes.load();
  // The holder checks the cluster out and in on its own thread, as an
  // operation does: a cluster's lock is let go by the thread that took it.
  std::atomic<bool> held{false};
  std::thread holder([&] {
    bp_cluster* c = Out(1, BP_CHECK_OUT_COMPLETE);
    Bytes more = Letters(100, 2);
    Bytes hash = Md5(more);
    EXPECT_TRUE(bp_cluster_add_blocklet(c, stats_, 0, more.data(), 100, 100, hash.data(), 0, 1, nullptr));
    held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(bp_cluster_cache_check_in(cache_, c, 0), nullptr);
  });
  while (!held) std::this_thread::yield();
  bv_array* list = bv_array_create(4);
  uint32_t one = 1;
  bv_array_append(list, &one);
  ASSERT_EQ(bp_cluster_cache_flush_clusters(cache_, log_.log(), list), nullptr);
  bv_array_destroy(list);
  holder.join();
  EXPECT_EQ(store_->queue.header_writes.load(), writes + 1);
}

TEST_F(ViewTest, ACacheNeverOpenedIsOnlyFreed) {
  bp_cluster_cache* closed = nullptr;
  ASSERT_EQ(bp_cluster_cache_create(&closed, log_.log(), stats_, states_, settings_, store_->ports(), false), nullptr);
  EXPECT_EQ(bp_cluster_cache_destroy(closed, log_.log()), nullptr);
  EXPECT_EQ(store_->queue.drains.load(), 0);
  EXPECT_EQ(store_->pool.outstanding(), 0);
}

TEST_F(ViewTest, LiberationChangesClustersInAndOutOfTheCache) {
  Open();
  for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(StoreData(Letters(100, 70 + i)), 1u);
  ASSERT_EQ(bp_cluster_view_flush(view_, log_.log()), nullptr);
  ASSERT_EQ(bp_cluster_cache_evict_clean(cache_, log_.log()), nullptr);
  RecordingLiberationFilter filter;
  filter.unreferenced = {1};
  // Not cached and not kept: changed, written back, let go.
  int writes = store_->queue.header_writes.load();
  bool kept = true;
  ASSERT_EQ(bp_cluster_view_liberate_cluster(view_, log_.log(), &filter, 1, stats_, false, false, &kept), nullptr);
  EXPECT_FALSE(kept);
  EXPECT_EQ(filter.seen, std::vector<uint32_t>{1});
  EXPECT_EQ(Stat(BP_STAT_LIBERATE_CLUSTERS_PROCESSED), 1);
  EXPECT_EQ(Stat(BP_STAT_LIBERATE_CLUSTERS_MODIFIED), 1);
  EXPECT_EQ(Stat(BP_STAT_LIBERATE_BYTES_LIBERATED), 104);
  EXPECT_EQ(store_->queue.header_writes.load(), writes + 1);
  EXPECT_FALSE(bp_cluster_cache_is_cached(cache_, 1));
  EXPECT_EQ(bp_cluster_view_modified_count(view_), 1u);
  // Kept: a cluster with reclaimable blocklets stays cached.
  filter.unreferenced = {2};
  ASSERT_EQ(bp_cluster_view_liberate_cluster(view_, log_.log(), &filter, 1, stats_, true, false, &kept), nullptr);
  EXPECT_TRUE(kept);
  EXPECT_TRUE(bp_cluster_cache_is_cached(cache_, 1));
  // A busy cluster is left alone and said to be busy; a step that waits
  // takes it once it is let go.
  bp_cluster* held = Out(1);
  std::thread other([&] {
    bool modified = true;
    bool busy = false;
    EXPECT_EQ(bp_cluster_cache_liberate_cluster(cache_, &filter, nullptr, 1, stats_, false, false, &modified, nullptr,
                                                &busy),
              nullptr);
    EXPECT_FALSE(modified);
    EXPECT_TRUE(busy);
  });
  other.join();
  EXPECT_EQ(filter.seen.size(), 2u);
  std::atomic<bool> let_go{false};
  std::thread waiter([&] {
    bool modified = false;
    bool busy = true;
    EXPECT_EQ(bp_cluster_cache_liberate_cluster(cache_, &filter, nullptr, 1, stats_, false, true, &modified, nullptr,
                                                &busy),
              nullptr);
    EXPECT_TRUE(let_go.load());
    EXPECT_FALSE(busy);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  let_go = true;
  ASSERT_EQ(bp_cluster_view_check_in(view_, held, false), nullptr);
  waiter.join();
  EXPECT_EQ(filter.seen.size(), 3u);
}

TEST_F(ViewTest, VerificationForTheEpochTagsEvenACorruptCluster) {
  FakeIntegrity integrity;
  store_->with_quarantine = false;
  Open();
  Bytes data = Letters(100, 80);
  ASSERT_EQ(StoreData(data), 1u);
  ASSERT_EQ(bp_cluster_view_flush(view_, log_.log()), nullptr);
  ASSERT_EQ(bp_cluster_cache_evict_clean(cache_, log_.log()), nullptr);
  // A byte of the blocklet's data on disk goes bad.
  Bytes body = store_->queue.Body(1);
  body[10] ^= 0x20;
  store_->queue.PutBody(1, body);
  bp_cluster* c = Out(1);
  bool skipped = false;
  bp_cluster_store_ports unused;
  (void)unused;
  int deletes = store_->queue.temporary_deletes.load();
  ASSERT_EQ(bp_cluster_cache_verify_cluster(cache_, log_.log(), nullptr, c, true, &skipped), nullptr);
  EXPECT_TRUE(skipped);
  EXPECT_EQ(store_->queue.temporary_deletes.load(), deletes + 1);
  EXPECT_TRUE(bp_cluster_has_corrupt_blocklets(c));
  ASSERT_EQ(bp_cluster_view_check_in(view_, c, false), nullptr);
}

// A pass over every cluster must not leave each body it read in the cache
// (each would cost a fresh buffer): a body loaded only for the check goes
// again, one that was there before, or that changed, stays.
TEST_F(ViewTest, VerificationKeepsOnlyTheBodiesItFound) {
  struct Case {
    const char* name;
    bool on_disk;          // flushed and evicted before the check
    uint32_t check_out;    // flags of the check-out before the check
    bool complete_after;
  };
  const Case cases[] = {
      {"body only on disk", true, 0, false},
      {"body loaded by the check-out", true, BP_CHECK_OUT_COMPLETE, true},
      {"body changed in memory", false, 0, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Restart();
    Open();
    std::vector<Bytes> data;
    for (uint32_t i = 0; i < 3; ++i) {
      data.push_back(Letters(100, 10 + i));
      ASSERT_EQ(StoreData(data.back()), 1u);
    }
    if (k.on_disk) {
      ASSERT_EQ(bp_cluster_view_flush(view_, log_.log()), nullptr);
      ASSERT_EQ(bp_cluster_cache_evict_clean(cache_, log_.log()), nullptr);
    }
    bp_cluster* c = Out(1, k.check_out);
    ASSERT_NE(c, nullptr);
    const uint64_t before = bp_cluster_cache_get_body_bytes(cache_);
    bool skipped = true;
    ASSERT_EQ(bp_cluster_cache_verify_cluster(cache_, log_.log(), nullptr, c, true, &skipped), nullptr);
    EXPECT_FALSE(skipped);
    EXPECT_EQ(bp_cluster_cache_get_body_bytes(cache_), before);
    EXPECT_EQ(bp_cluster_is_complete(c), k.complete_after);
    EXPECT_TRUE(bp_cluster_is_verified(c));
    ASSERT_EQ(bp_cluster_view_check_in(view_, c, false), nullptr);
    ExpectReadsBack(1, data, {true, true, true});
  }
}

TEST_F(ViewTest, UpgradeStatisticsCountEachClusterOnce) {
  // Cluster 1 on disk with one of two blocklets no longer referenced.
  bp_cluster* seed = NewCluster(1);
  AddData(seed, Letters(100, 1), 1);
  AddData(seed, Letters(60, 2), 0);
  bp_cluster_pad_body(seed);
  store_->queue.PutRecord(1, SerialiseRecord(seed));
  store_->queue.PutBody(1, BodyBytes(seed));
  store_->header_log.highest = store_->header_log.valid = 1;
  store_->table.SetHighest(1);
  bp_states_set(states_, BP_STATES_CLUSTER_UPGRADE_DELETED_BYTES, 1);
  bp_states_set(states_, BP_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS, 1);
  bp_statistics_add(stats_, nullptr, BP_STAT_DELETED_BYTES, 5000);
  Open();
  EXPECT_EQ(Stat(BP_STAT_DELETED_BYTES), 0);
  EXPECT_TRUE(bp_cluster_cache_upgrade_pending(cache_, 0));
  for (int round = 0; round < 2; ++round) {
    bp_cluster* c = Out(1);
    ASSERT_EQ(bp_cluster_view_check_in(view_, c, false), nullptr);
    ASSERT_EQ(bp_cluster_cache_evict_clean(cache_, log_.log()), nullptr);
  }
  EXPECT_EQ(Stat(BP_STAT_DELETED_BYTES), 64);  // the dropped element, counted once
  EXPECT_EQ(Stat(BP_STAT_DELETED_CLUSTERS), 1);
  bp_cluster_cache_upgrade_done(cache_, 0);
  EXPECT_FALSE(bp_cluster_cache_upgrade_pending(cache_, 0));
  EXPECT_TRUE(bp_cluster_cache_upgrade_pending(cache_, 1));
}

}  // namespace
}  // namespace vvtest
