// The stitch master over a faked pool: deferred stitches performed in
// order at their own offsets with one opening of their source, protection
// of deferred sources, stitches to the end of a source, the 17th source,
// the source cache, errors and cancels, and the statistics at the end.
#include "revireraz/lib/pipeline/bp_stitch_master.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/pipeline/bp_tag_calculator.h"
#include "tests/fakes/cluster_fakes.h"

namespace {

// Source BLOB n: tag of 16 bytes all n, 1000 bytes long.
bp_blob_tag Tag(uint8_t n) {
  uint8_t bytes[16];
  std::fill(bytes, bytes + 16, n);
  bp_blob_tag t;
  bp_blob_tag_init(&t, bytes, 16);
  return t;
}
// The reverse of Tag. All bytes of a tag are equal, so the first one identifies the source, and
// the fakes use it as their key.
uint8_t Source(const bp_blob_tag* t) { return bp_blob_tag_get_bytes(t)[0]; }

// One stitch as the fake source carried it out, with length 0 already turned into the real length.
// Equality and printing let whole call lists be compared and shown when they differ.
struct Call {
  uint8_t source;
  uint64_t source_offset;
  uint64_t length;  // stitched
  uint64_t target_offset;
  bool operator==(const Call& o) const {
    return source == o.source && source_offset == o.source_offset && length == o.length &&
           target_offset == o.target_offset;
  }
};
std::ostream& operator<<(std::ostream& os, const Call& c) {
  return os << "{" << int(c.source) << ", " << c.source_offset << ", " << c.length << ", " << c.target_offset << "}";
}

class Target : public bp::StitchTarget {
 public:
  error_stack* flush(bv_log*) override {
    ++flushes;
    return nullptr;
  }
  uint64_t offset() override { return at; }
  // Stores any offset, backwards too, as deferred stitches need.
  void set_offset(uint64_t offset) override { at = offset; }
  uint64_t at = 0;
  int flushes = 0;
};

class FakePool;

class FakeSource : public bp::StitchSource {
 public:
  FakeSource(FakePool* pool, uint8_t n) : pool_(pool), n_(n) {}
  // Defined below FakePool, like stitch, because both use its members and the class is only
  // declared here.
  ~FakeSource() override;
  error_stack* stitch(bv_log*, bp::StitchTarget* target, bp_tag_calculator*, uint64_t offset, uint64_t length,
                      bool allow_corrupt, uint64_t* stitched, bool* corrupt) override;
  // The first sum therefore counts the closed sources and the second adds up their numbers, which
  // shows that each was closed once.
  void counters(uint64_t* first, uint64_t* second) override {
    *first = 1;
    *second = n_;
  }

 private:
  FakePool* pool_;
  uint8_t n_;
};

class FakePool : public bp::StitchPool {
 public:
  error_stack* reference(bv_log*, const bp_blob_tag* tag, void** reference) override {
    // Fails before the count goes up, so a failed reference leaves nothing to release.
    if (missing.count(Source(tag)) != 0) return errstack_create(5, "BLOB not found.");
    // The handle given out is the source number itself cast to a pointer, never dereferenced;
    // release casts it back to find the count.
    ++references[Source(tag)];
    *reference = reinterpret_cast<void*>(static_cast<uintptr_t>(Source(tag)));
    return nullptr;
  }
  void release(bv_log*, void* reference) override {
    --references[static_cast<uint8_t>(reinterpret_cast<uintptr_t>(reference))];
  }
  error_stack* open_source(bv_log*, const bp_blob_tag* tag, bp::StitchSource** out) override {
    opens.push_back(Source(tag));
    // Lowered again in the source's destructor, so a source that is never closed leaves it above
    // 0.
    ++open_now;
    *out = new FakeSource(this, Source(tag));
    return nullptr;
  }
  // Released sources stay in the map with a count of 0, so the sum is what tells whether something
  // is still protected.
  int Protected() const {
    int n = 0;
    for (const auto& r : references) n += r.second;
    return n;
  }
  std::map<uint8_t, int> references;
  std::vector<uint8_t> opens;
  int open_now = 0;
  std::vector<Call> calls;
  std::set<uint8_t> missing;
  std::set<uint8_t> corrupt;
};

FakeSource::~FakeSource() { --pool_->open_now; }

// Moves the target past what it wrote, so a test that finds the offset in the right place shows
// that the master put it back.
error_stack* FakeSource::stitch(bv_log*, bp::StitchTarget* target, bp_tag_calculator*, uint64_t offset,
                                uint64_t length, bool allow_corrupt, uint64_t* stitched, bool* corrupt) {
  if (pool_->corrupt.count(n_) != 0) {
    if (!allow_corrupt) return errstack_create(6, "Source BLOB is corrupt.");
    *corrupt = true;
  }
  // To the end of the 1000 bytes: offset 900 gives 100. An offset above 1000 would wrap around, so
  // the tests stay below it.
  uint64_t n = length == 0 ? 1000 - offset : length;
  // Recorded before the offset moves, so the call holds the start of the range.
  pool_->calls.push_back({n_, offset, n, target->offset()});
  target->set_offset(target->offset() + n);
  *stitched = n;
  return nullptr;
}

// Per source tag a FIFO; room for `stitches` stitches and `sources` tags.
class FakeDeferred : public bp::DeferredStitches {
 public:
  FakeDeferred(size_t stitches, size_t sources) : stitches_(stitches), sources_(sources) {}
  bool add(const bp_blob_tag* s, uint64_t so, uint64_t to, uint64_t length, uint8_t flag) override {
    if (count_ == stitches_) return false;
    // Only a new source needs source room; one that is listed already can take more stitches even
    // with all 16 places used.
    if (lists_.count(Source(s)) == 0 && lists_.size() == sources_) return false;
    lists_[Source(s)].push_back({so, to, length, flag});
    ++count_;
    return true;
  }
  bool contains(const bp_blob_tag* s) override { return lists_.count(Source(s)) != 0; }
  bool first_tag(bp_blob_tag* out) override {
    // The map is sorted, so the lowest source number comes first whatever the order of the writes.
    // The expected call lists depend on this.
    if (lists_.empty()) return false;
    *out = Tag(lists_.begin()->first);
    return true;
  }
  bool remove(const bp_blob_tag* s, uint64_t* so, uint64_t* to, uint64_t* length, uint8_t* flag) override {
    auto it = lists_.find(Source(s));
    if (it == lists_.end()) return false;
    // Copied before the pop, which destroys the element.
    Entry e = it->second.front();
    it->second.pop_front();
    // An empty list must go: contains and first_tag look only at the keys, and PerformAll would
    // otherwise meet the same tag again. It also frees the place for another source.
    if (it->second.empty()) lists_.erase(it);
    --count_;
    *so = e.so;
    *to = e.to;
    *length = e.length;
    *flag = e.flag;
    return true;
  }
  void clear() override {
    lists_.clear();
    count_ = 0;
  }
  size_t count() const { return count_; }

 private:
  struct Entry {
    uint64_t so, to, length;
    uint8_t flag;
  };
  size_t stitches_, sources_, count_ = 0;
  std::map<uint8_t, std::deque<Entry>> lists_;
};

class StitchMasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vvtest::ClusterTestInit();
    settings_ = vvtest::TinySettings();
    // The fixture needs an algorithm other than Hash, which the master refuses. Setting 168 stays
    // as TinySettings gives it; the test with seventeen sources needs it to be at least 16.
    bp_settings_set_int(settings_, 7, BP_TAG_ALGORITHM_HASH_OF_HASHES);
    stats_ = bp_statistics_create();
  }
  void TearDown() override {
    // The master goes first: its destroy writes to the statistics, and the pool checks below hold
    // only when it has let go of everything. A test that destroys the master itself sets master_
    // to null.
    if (master_ != nullptr) bp_stitch_master_destroy(master_, nullptr);
    EXPECT_EQ(pool_.open_now, 0);
    EXPECT_EQ(pool_.Protected(), 0);
    bp_statistics_destroy(stats_);
    bp_settings_destroy(settings_);
  }
  void Create(int64_t cached = 1) {
    // Set before the create call, which reads the capacity once and keeps it.
    bp_settings_set_int(settings_, 174, cached);
    ASSERT_EQ(bp_stitch_master_create(settings_, stats_, &pool_, &deferred_, &master_), nullptr);
  }
  // Stitches and returns the length reported.
  uint64_t Write(uint8_t source, uint64_t offset, uint64_t length) {
    // A corrupt source is not allowed here. A failed write marks the test as failed and returns
    // what was stitched, which is 0 if nothing was.
    bp_blob_tag t = Tag(source);
    uint64_t stitched = 0;
    bool corrupt = false;
    error_stack* e =
        bp_stitch_master_write(master_, &target_, nullptr, nullptr, &t, false, offset, length, &stitched, &corrupt);
    EXPECT_EQ(e, nullptr);
    if (e != nullptr) errstack_destroy(e);
    return stitched;
  }
  void Flush() {
    bool corrupt = false;
    ASSERT_EQ(bp_stitch_master_flush(master_, &target_, nullptr, nullptr, &corrupt), nullptr);
  }
  int64_t Stat(uint32_t id) { return bp_statistics_get(stats_, id); }

  bp_settings_t* settings_ = nullptr;
  bp_statistics_t* stats_ = nullptr;
  FakePool pool_;
  // The room for 16 source tags runs out long before the 256 stitches do, so the seventeenth
  // source is what gets refused.
  FakeDeferred deferred_{256, 16};
  Target target_;
  bp_stitch_master* master_ = nullptr;
};

TEST_F(StitchMasterTest, DeferredStitchesArePerformedInOrderWithOneOpening) {
  Create();
  // The four writes reserve the target offsets 0, 10, 15 and 35 and end at 65.
  EXPECT_EQ(Write(1, 100, 10), 10u);
  EXPECT_EQ(Write(2, 0, 5), 5u);
  EXPECT_EQ(Write(1, 500, 20), 20u);
  EXPECT_EQ(Write(1, 0, 30), 30u);
  EXPECT_EQ(target_.at, 65u);
  EXPECT_EQ(bp_stitch_master_get_highest_offset(master_), 65u);
  EXPECT_TRUE(pool_.calls.empty());
  EXPECT_TRUE(pool_.opens.empty());
  EXPECT_EQ(pool_.references, (std::map<uint8_t, int>{{1, 1}, {2, 1}}));  // one protection per source

  Flush();
  // Grouped by source, and in order of writing within source 1: its stitches go to 0, 15 and 35
  // before source 2 fills the gap at 10.
  EXPECT_EQ(pool_.calls, (std::vector<Call>{{1, 100, 10, 0}, {1, 500, 20, 15}, {1, 0, 30, 35}, {2, 0, 5, 10}}));
  EXPECT_EQ(pool_.opens, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(pool_.Protected(), 0);
  EXPECT_EQ(target_.at, 65u);
  EXPECT_EQ(Stat(BP_STAT_BLOB_STITCH_DEFERRED_COUNT), 4);
  EXPECT_EQ(Stat(BP_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT), 2);
  uint64_t a = 0, b = 0;
  bp_stitch_master_get_source_counts(master_, &a, &b);
  // One for each of the two sources; the second sum is 1 + 2.
  EXPECT_EQ(a, 2u);
  EXPECT_EQ(b, 3u);
  // Four stitches: bucket [4, 8) of the count; well under 125 ms.
  bp_stitch_master_destroy(master_, nullptr);
  master_ = nullptr;
  EXPECT_EQ(Stat(BP_STAT_BLOB_STITCH_COUNT_HISTOGRAM + 2), 1);
  EXPECT_EQ(Stat(BP_STAT_BLOB_STITCH_TIME), 1);
}

TEST_F(StitchMasterTest, LengthZeroStitchesToTheEndAtOnceWithItsDueDeferredOnes) {
  Create();
  Write(3, 0, 40);                  // deferred at 0
  EXPECT_EQ(Write(3, 900, 0), 100u);  // at 40, performed now
  // The first write takes 0 to 40, and the second runs from 900 to the source's end, 100 bytes, so
  // it stops at 140. The deferred stitch performed last left the target at 40, and the master
  // moved it back.
  EXPECT_EQ(target_.at, 140u);
  // Source 3's deferred stitch came due while it was open.
  EXPECT_EQ(pool_.calls, (std::vector<Call>{{3, 900, 100, 40}, {3, 0, 40, 0}}));
  EXPECT_EQ(pool_.opens, (std::vector<uint8_t>{3}));
  EXPECT_EQ(pool_.Protected(), 0);
  EXPECT_EQ(bp_stitch_master_get_highest_offset(master_), 140u);
  // Nothing is deferred any more, but source 3 is still in the cache, and destroy would stop on
  // it.
  Flush();
}

TEST_F(StitchMasterTest, SeventeenthSourceIsPerformedAtOnceThenAllDeferred) {
  Create();
  // Sixteen writes of 10 bytes fill every source place and reserve 0 to 160.
  for (uint8_t s = 1; s <= 16; ++s) Write(s, 0, 10);
  EXPECT_TRUE(pool_.calls.empty());
  EXPECT_EQ(pool_.Protected(), 16);
  Write(17, 0, 10);
  ASSERT_EQ(pool_.calls.size(), 17u);
  // The refused write goes first, at the offset it was called with.
  EXPECT_EQ(pool_.calls[0], (Call{17, 0, 10, 160}));
  // Call 0 is source 17, so source s is call s, and its range starts at (s - 1) * 10: source 16 at
  // 150.
  for (uint8_t s = 1; s <= 16; ++s) EXPECT_EQ(pool_.calls[s], (Call{s, 0, 10, uint64_t(s - 1) * 10}));
  EXPECT_EQ(deferred_.count(), 0u);
  EXPECT_EQ(pool_.Protected(), 0);
  EXPECT_EQ(target_.at, 170u);
  Flush();
}

struct CacheCase {
  int64_t cached;
  std::vector<uint8_t> sources;  // length-0 stitches, in order
  std::vector<uint8_t> opens;
  int hits;
};

class StitchCacheTest : public StitchMasterTest, public ::testing::WithParamInterface<CacheCase> {};

TEST_P(StitchCacheTest, SourcesOpened) {
  Create(GetParam().cached);
  // Length 0 is never deferred, so each write needs its source at once and is either an opening or
  // a hit. Each stitches the last 10 bytes.
  for (uint8_t s : GetParam().sources) Write(s, 990, 0);
  if (GetParam().cached == 0) {
    EXPECT_EQ(pool_.open_now, 0);  // every stitch closed its source
  }
  Flush();
  EXPECT_EQ(pool_.opens, GetParam().opens);
  EXPECT_EQ(Stat(BP_STAT_BLOB_STITCH_SOURCE_CACHE_HIT_COUNT), GetParam().hits);
  // Openings and hits together make up the number of writes.
  EXPECT_EQ(Stat(BP_STAT_BLOB_STITCH_SOURCE_OPEN_COUNT), static_cast<int64_t>(GetParam().opens.size()));
}

// In the last case the cache goes [1], [2, 1], then a hit on 1 gives [1, 2]. Source 3 pushes out
// 2, the least recently used, so the final 2 has to be opened again: four openings and one hit.
// With capacity 1, the sequence 1, 2, 1 never hits.
INSTANTIATE_TEST_SUITE_P(Cache, StitchCacheTest,
                         ::testing::Values(CacheCase{0, {1, 1, 1}, {1, 1, 1}, 0},
                                           CacheCase{1, {1, 1, 1}, {1}, 2},
                                           CacheCase{1, {1, 2, 1}, {1, 2, 1}, 0},
                                           CacheCase{2, {1, 2, 1, 3, 2}, {1, 2, 3, 2}, 1}));

TEST_F(StitchMasterTest, HashStoresHaveNoStitchMaster) {
  bp_settings_set_int(settings_, 7, BP_TAG_ALGORITHM_HASH);
  error_stack* e = bp_stitch_master_create(settings_, stats_, &pool_, &deferred_, &master_);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(errstack_code(e), 7);
  EXPECT_EQ(std::string(errstack_line(e, 1)),
            "Writing another BLOB's data is not supported with the current BLOB tag type.");
  errstack_destroy(e);
  EXPECT_EQ(master_, nullptr);
}

TEST_F(StitchMasterTest, ErrorsNeedACancelAndCancelDropsEverything) {
  Create();
  // Stays queued through both writes of source 5, since a direct stitch performs only the deferred
  // ones of its own source.
  Write(4, 0, 10);  // deferred, protected
  pool_.corrupt.insert(5);
  bp_blob_tag t = Tag(5);
  uint64_t stitched = 0;
  bool corrupt = false;
  // A corrupt source is allowed when asked.
  ASSERT_EQ(bp_stitch_master_write(master_, &target_, nullptr, nullptr, &t, true, 0, 0, &stitched, &corrupt),
            nullptr);
  EXPECT_TRUE(corrupt);
  // The source is still cached from the write before, so this failure comes from the stitch and
  // not from an opening.
  error_stack* e = bp_stitch_master_write(master_, &target_, nullptr, nullptr, &t, false, 0, 0, &stitched, &corrupt);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(errstack_code(e), 6);
  // The last line added, with the 16 tag bytes of value 5 as 32 hex digits.
  EXPECT_EQ(std::string(errstack_line(e, errstack_line_count(e) - 1)),
            "Error writing BLOB 05050505050505050505050505050505 data to new BLOB.");
  errstack_destroy(e);
  EXPECT_BV_ASSERT(Write(4, 0, 10), "Cannot continue after error.");
  EXPECT_BV_ASSERT(bp_stitch_master_destroy(master_, nullptr), "Stitches must be cancelled on error.");
  bp_stitch_master_cancel(master_, nullptr);
  EXPECT_EQ(pool_.Protected(), 0);
  EXPECT_EQ(deferred_.count(), 0u);
  EXPECT_BV_ASSERT(Write(4, 0, 10), "Cannot continue after cancel.");
  // Allowed after an error once the cancel is done. One stitch had succeeded, so the zeros below
  // come from the cancel and not from a store without stitches.
  bp_stitch_master_destroy(master_, nullptr);
  master_ = nullptr;
  // A cancelled store adds nothing to the statistics.
  EXPECT_EQ(Stat(BP_STAT_BLOB_STITCH_COUNT_HISTOGRAM), 0);
  EXPECT_EQ(Stat(BP_STAT_BLOB_STITCH_COUNT_HISTOGRAM + 1), 0);
}

TEST_F(StitchMasterTest, AMissingSourceFailsTheWriteAndLeavesNothingProtected) {
  Create();
  pool_.missing.insert(6);
  bp_blob_tag t = Tag(6);
  uint64_t stitched = 0;
  bool corrupt = false;
  // A length above 0 asks for the reference first, and that is where this fails: no stitch is
  // queued and no source is opened.
  error_stack* e = bp_stitch_master_write(master_, &target_, nullptr, nullptr, &t, false, 0, 10, &stitched, &corrupt);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(errstack_code(e), 5);
  errstack_destroy(e);
  EXPECT_EQ(stitched, 0u);
  EXPECT_EQ(target_.at, 0u);
  // Nothing is left to drop, yet the error state alone still demands a cancel.
  EXPECT_BV_ASSERT(bp_stitch_master_destroy(master_, nullptr), "Stitches must be cancelled on error.");
  bp_stitch_master_cancel(master_, nullptr);
}

TEST_F(StitchMasterTest, DestroyRefusesWhatIsLeft) {
  Create();
  Write(7, 0, 10);
  EXPECT_BV_ASSERT(bp_stitch_master_destroy(master_, nullptr), "All stitches must be cancelled or flushed.");
  // Source 8 is stitched directly and cached, while source 7 stays deferred. Destroy looks at
  // protected sources before cached ones, so the message below is the same.
  Write(8, 0, 0);  // cached now
  EXPECT_BV_ASSERT(bp_stitch_master_destroy(master_, nullptr), "All stitches must be cancelled or flushed.");
  // Performs the stitch of source 7 and closes the cache, after which the destroy in TearDown
  // passes.
  Flush();
}

}  // namespace
