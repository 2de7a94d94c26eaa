// The registry of deferred stitches: per-source first-in, first-out lists,
// its fixed room for stitches and for sources, draining, clearing and its
// misuse texts; and the stitch master performing its deferred stitches
// through it.
#include "revireraz/lib/blob/bp_blob_stitch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/pipeline/bp_tag_calculator.h"
#include "tests/fakes/cluster_fakes.h"

namespace {

// Tag width of the tests that call the registry directly; those going through the stitch master
// use 16.
constexpr uint64_t kWidth = 20;

// Tag n: 20 bytes, all n.
bp_blob_tag Tag(uint8_t n, uint64_t width = kWidth) {
  // Sized for the widest tag, with only the first width bytes filled and read.
  uint8_t bytes[BP_BLOB_TAG_MAX_WIDTH];
  std::fill(bytes, bytes + width, n);
  bp_blob_tag t;
  bp_blob_tag_init(&t, bytes, width);
  return t;
}

// The four outputs of a remove as one value, so that whole drained lists can be compared at once.
struct Stitch {
  uint64_t source_offset, target_offset, length;
  uint8_t flag;
  bool operator==(const Stitch& o) const {
    return source_offset == o.source_offset && target_offset == o.target_offset && length == o.length &&
           flag == o.flag;
  }
};
std::ostream& operator<<(std::ostream& os, const Stitch& s) {
  // The flag is cast because a uint8_t would be printed as a character.
  return os << "{" << s.source_offset << ", " << s.target_offset << ", " << s.length << ", " << int(s.flag) << "}";
}

// Owns one registry per test and wraps its calls so that a source can be named by a single number.
// Create must run before the other helpers, as r_ starts out NULL.
class DeferStitchesTest : public ::testing::Test {
 protected:
  void SetUp() override { vvtest::ClusterTestInit(); }
  void TearDown() override {
    // Cleared first because destroy asserts on stitches left over. A test that destroyed its own
    // registry sets r_ to NULL to skip this.
    if (r_ != nullptr) {
      bp_defer_blob_stitches_clear(r_);
      bp_defer_blob_stitches_destroy(r_);
    }
  }
  void Create(uint64_t sources, uint64_t stitches) { r_ = bp_defer_blob_stitches_create(sources, stitches, kWidth); }
  bool Add(uint8_t source, uint64_t so, uint64_t to, uint64_t length, uint8_t flag = 0) {
    bp_blob_tag t = Tag(source);
    return bp_defer_blob_stitches_add(r_, &t, so, to, length, flag);
  }
  bool Contains(uint8_t source) {
    bp_blob_tag t = Tag(source);
    return bp_defer_blob_stitches_contains(r_, &t);
  }
  // Every stitch of source, oldest first, taken out.
  std::vector<Stitch> Drain(uint8_t source) {
    bp_blob_tag t = Tag(source);
    std::vector<Stitch> out;
    Stitch s{};
    // One Stitch is reused for each call and copied into the vector. The loop ends on the first
    // false, by which time the source's table entry is gone.
    while (bp_defer_blob_stitches_remove(r_, &t, &s.source_offset, &s.target_offset, &s.length, &s.flag))
      out.push_back(s);
    return out;
  }
  uint64_t Sources() { return bp_defer_blob_stitches_source_count(r_); }
  uint64_t Count() { return bp_defer_blob_stitches_count(r_); }

  bp_defer_blob_stitches_t* r_ = nullptr;
};

TEST_F(DeferStitchesTest, EachSourceGivesBackItsStitchesInTheOrderAdded) {
  // The adds of the two sources are interleaved, so the order can only come out right if each has
  // its own list. Target offsets run on as in a real store: 0, then 10, 15, 35 and 65, each the
  // sum of the lengths before it.
  Create(4, 8);
  EXPECT_TRUE(Add(1, 100, 0, 10, 1));
  EXPECT_TRUE(Add(2, 0, 10, 5, 0));
  EXPECT_TRUE(Add(1, 500, 15, 20, 0));
  // A flag with all bits set shows that the byte is carried through whole.
  EXPECT_TRUE(Add(1, 0, 35, 30, 0xff));
  EXPECT_TRUE(Add(2, 7, 65, 1, 2));
  EXPECT_EQ(Sources(), 2u);
  EXPECT_EQ(Count(), 5u);
  EXPECT_TRUE(Contains(1));
  EXPECT_FALSE(Contains(3));

  // Absent tag: false, outputs untouched, nothing changed.
  bp_blob_tag absent = Tag(3);
  // Recognisable values, to show that a failed remove writes none of the four outputs.
  Stitch s{11, 22, 33, 44};
  EXPECT_FALSE(bp_defer_blob_stitches_remove(r_, &absent, &s.source_offset, &s.target_offset, &s.length, &s.flag));
  EXPECT_EQ(s, (Stitch{11, 22, 33, 44}));
  EXPECT_EQ(Count(), 5u);

  EXPECT_EQ(Drain(1), (std::vector<Stitch>{{100, 0, 10, 1}, {500, 15, 20, 0}, {0, 35, 30, 0xff}}));
  EXPECT_FALSE(Contains(1));
  // Filled with 9, a tag never added, so the checks below can tell a written tag from an untouched
  // one. Only source 2 is left, so the answer does not depend on slot order.
  bp_blob_tag first = Tag(9);
  ASSERT_TRUE(bp_defer_blob_stitches_first_tag(r_, &first));
  EXPECT_EQ(first.width, kWidth);
  EXPECT_TRUE(std::all_of(first.bytes, first.bytes + kWidth, [](uint8_t b) { return b == 2; }));
  EXPECT_EQ(Drain(2), (std::vector<Stitch>{{0, 10, 5, 0}, {7, 65, 1, 2}}));
  EXPECT_EQ(Sources(), 0u);
  EXPECT_EQ(Count(), 0u);
  first = Tag(9);
  EXPECT_FALSE(bp_defer_blob_stitches_first_tag(r_, &first));
  EXPECT_EQ(first.bytes[0], 9);
}

TEST_F(DeferStitchesTest, StitchRoomIsFixedAtCreation) {
  struct Case {
    uint64_t stitches;
  };
  // Four source places against at most three stitches, so stitch room is what runs out. The case
  // of 0 creates a registry without a slab.
  for (Case c : {Case{0}, Case{1}, Case{3}}) {
    SCOPED_TRACE(c.stitches);
    Create(4, c.stitches);
    // The tags alternate 1, 2, 1, so with 1 or 3 stitches tag 1 is already known when the refused
    // add comes, and with 0 it is new.
    for (uint64_t i = 0; i < c.stitches; ++i) EXPECT_TRUE(Add(static_cast<uint8_t>(1 + i % 2), i, i, 1));
    // The next add is refused and changes nothing, for a known or a new tag.
    EXPECT_FALSE(Add(1, 99, 99, 1));
    EXPECT_FALSE(Add(4, 99, 99, 1));
    // A refused new tag must not stay behind in the table with an empty list.
    EXPECT_FALSE(Contains(4));
    EXPECT_EQ(Count(), c.stitches);
    if (c.stitches > 0) {
      bp_blob_tag one = Tag(1);
      Stitch s{};
      ASSERT_TRUE(bp_defer_blob_stitches_remove(r_, &one, &s.source_offset, &s.target_offset, &s.length, &s.flag));
      // The first add had i = 0, so tag 1's oldest stitch is 0, 0, 1 with the default flag 0.
      EXPECT_EQ(s, (Stitch{0, 0, 1, 0}));
      EXPECT_TRUE(Add(4, 99, 99, 1));  // one taken out: one more fits
      EXPECT_FALSE(Add(4, 100, 100, 1));
    }
    bp_defer_blob_stitches_clear(r_);
    bp_defer_blob_stitches_destroy(r_);
    // Stops TearDown from clearing and destroying the same registry again.
    r_ = nullptr;
  }
}

TEST_F(DeferStitchesTest, SourceRoomRefusesOnlyNewTags) {
  // Twice as many stitches as sources, so the third source is refused while two stitch entries are
  // still free.
  Create(2, 4);
  EXPECT_TRUE(Add(1, 0, 0, 1));
  EXPECT_TRUE(Add(2, 0, 1, 1));
  EXPECT_FALSE(Add(3, 0, 2, 1));
  EXPECT_FALSE(Contains(3));
  // The refused add gave its entry back: both remaining ones are usable.
  EXPECT_TRUE(Add(1, 1, 3, 1));
  EXPECT_TRUE(Add(2, 1, 4, 1));
  // Source 1 is known, so this refusal comes from the stitch room: all four entries are in use.
  EXPECT_FALSE(Add(1, 2, 5, 1));
  EXPECT_EQ(Count(), 4u);
  EXPECT_EQ(Drain(1).size(), 2u);
  EXPECT_TRUE(Add(3, 0, 5, 1));  // the first source's place is free again
  // Sources 2 and 3: draining source 1 removed its table entry along with its two stitches.
  EXPECT_EQ(Sources(), 2u);
}

TEST_F(DeferStitchesTest, DrainingByFirstTagReturnsEveryStitchOnce) {
  // Full table: every slot the sources may take in use.
  constexpr int kSources = 100;
  Create(kSources, 3 * kSources);
  // Each stitch encodes its round in the source offset and length and its source in the target
  // offset, so a stitch in the wrong list or out of order shows up.
  for (int round = 0; round < 3; ++round)
    for (int n = 0; n < kSources; ++n) ASSERT_TRUE(Add(static_cast<uint8_t>(n), round, n, 1 + round));
  EXPECT_FALSE(Add(kSources, 0, 0, 1));
  std::set<int> seen;
  bp_blob_tag t;  // first tag fills it whole
  while (bp_defer_blob_stitches_first_tag(r_, &t)) {
    uint8_t n = t.bytes[0];
    // False from the set would mean that a drained tag came up again. The drain below is also what
    // moves the loop on, since first_tag removes nothing itself.
    EXPECT_TRUE(seen.insert(n).second);
    EXPECT_EQ(Drain(n), (std::vector<Stitch>{{0, n, 1, 0}, {1, n, 2, 0}, {2, n, 3, 0}}));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kSources));
  EXPECT_EQ(Count(), 0u);
}

TEST_F(DeferStitchesTest, ClearDropsEveryStitchAndTheRoomComesBack) {
  Create(2, 3);
  EXPECT_TRUE(Add(1, 0, 0, 1));
  EXPECT_TRUE(Add(2, 0, 1, 1));
  EXPECT_TRUE(Add(2, 1, 2, 1));
  bp_defer_blob_stitches_clear(r_);
  EXPECT_EQ(Sources(), 0u);
  EXPECT_EQ(Count(), 0u);
  EXPECT_FALSE(Contains(2));
  // Two new tags and three stitches take up the whole capacity again, so this passes only if clear
  // gave back both source places and all three entries.
  EXPECT_TRUE(Add(3, 0, 0, 1));
  EXPECT_TRUE(Add(4, 0, 1, 1));
  EXPECT_TRUE(Add(4, 1, 2, 1));
  EXPECT_EQ(Drain(4), (std::vector<Stitch>{{0, 1, 1, 0}, {1, 2, 1, 0}}));
}

TEST_F(DeferStitchesTest, MisuseStopsWithItsText) {
  Create(2, 2);
  // One byte narrower than the table's keys.
  bp_blob_tag narrow = Tag(1, kWidth - 1);
  uint64_t a = 0, b = 0, c = 0;
  uint8_t f = 0;
  EXPECT_BV_ASSERT(bp_defer_blob_stitches_add(r_, &narrow, 0, 0, 1, 0), "Invalid BLOB tag width.");
  EXPECT_BV_ASSERT(bp_defer_blob_stitches_contains(r_, &narrow), "Invalid BLOB tag width.");
  EXPECT_BV_ASSERT(bp_defer_blob_stitches_remove(r_, &narrow, &a, &b, &c, &f), "Invalid BLOB tag width.");
  EXPECT_BV_ASSERT(Add(1, 0, 0, 0), "Invalid length.");
  EXPECT_BV_ASSERT(bp_defer_blob_stitches_first_tag(r_, nullptr), "Invalid source tag.");
  EXPECT_BV_ASSERT((void)bp_defer_blob_stitches_create(1, 1, 0), "Invalid BLOB tag width.");
  EXPECT_BV_ASSERT((void)bp_defer_blob_stitches_create(1, 1, BP_BLOB_TAG_MAX_WIDTH + 1), "Invalid BLOB tag width.");
  // Width and length are checked before a frame is taken, so the refused adds left none in use.
  EXPECT_EQ(Count(), 0u);

  EXPECT_TRUE(Add(1, 0, 0, 1));
  EXPECT_TRUE(Add(2, 0, 1, 1));
  // The source check comes before the stitch check, so the text counts BLOBs and not stitches.
  EXPECT_BV_ASSERT(bp_defer_blob_stitches_destroy(r_),
                   "Destroying bp_defer_blob_stitches_t with 2 BLOB(s) that have deferred stitches.");
  EXPECT_EQ(Count(), 2u);  // the refused destroy left it whole
  Drain(1);
  Drain(2);
}

// The stitch master over the registry: sources opened by a fake pool whose
// sources record each stitch as (source, source offset, length, target
// offset).
using Call = std::tuple<uint8_t, uint64_t, uint64_t, uint64_t>;

// A target that stores no data and only tracks where the next stitch would go.
class Target : public bp::StitchTarget {
 public:
  error_stack* flush(bv_log*) override { return nullptr; }
  uint64_t offset() override { return at; }
  void set_offset(uint64_t offset) override { at = offset; }
  uint64_t at = 0;
};

// Hands out sources that only log their stitches, and counts the references still held so that
// TearDown can check they were all released.
class Pool : public bp::StitchPool {
 public:
  class Source : public bp::StitchSource {
   public:
    Source(Pool* pool, uint8_t n) : pool_(pool), n_(n) {}
    error_stack* stitch(bv_log*, bp::StitchTarget* target, bp_tag_calculator*, uint64_t offset, uint64_t length,
                        bool, uint64_t* stitched, bool*) override {
      // Logged before the offset moves on, so the call shows where the stitch was placed. The
      // whole length is reported as done in one go.
      pool_->calls.emplace_back(n_, offset, length, target->offset());
      target->set_offset(target->offset() + length);
      *stitched = length;
      return nullptr;
    }
    void counters(uint64_t* first, uint64_t* second) override { *first = *second = 0; }

   private:
    Pool* pool_;
    uint8_t n_;
  };
  error_stack* reference(bv_log*, const bp_blob_tag* tag, void** reference) override {
    // The handle is just the tag's first byte cast to a pointer. It is never dereferenced here;
    // only the balance of reference and release matters.
    ++references;
    *reference = reinterpret_cast<void*>(static_cast<uintptr_t>(bp_blob_tag_get_bytes(tag)[0]));
    return nullptr;
  }
  void release(bv_log*, void*) override { --references; }
  error_stack* open_source(bv_log*, const bp_blob_tag* tag, bp::StitchSource** out) override {
    *out = new Source(this, bp_blob_tag_get_bytes(tag)[0]);
    return nullptr;
  }
  std::vector<Call> calls;
  int references = 0;
};

// Puts a real stitch master on a real registry with room for three stitches of two sources, so
// that a fourth write overflows it.
class StitchMasterOverRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vvtest::ClusterTestInit();
    settings_ = vvtest::TinySettings();
    bp_settings_set_int(settings_, 7, BP_TAG_ALGORITHM_HASH_OF_HASHES);  // BLOBTag
    bp_settings_set_int(settings_, 167, 3);                              // DeferredBLOBStitchCount
    bp_settings_set_int(settings_, 168, 2);                              // DeferredBLOBStitchSources
    bp_settings_set_int(settings_, 174, 0);                              // CachedBLOBStitchSources
    stats_ = bp_statistics_create();
    deferred_ = std::make_unique<bp::BlobDeferredStitches>(settings_, 16);
    ASSERT_EQ(bp_stitch_master_create(settings_, stats_, &pool_, deferred_.get(), &master_), nullptr);
  }
  void TearDown() override {
    // The master goes first because it works on the registry and the pool. The count is read
    // before reset, whose destructor would assert on leftover stitches.
    bp_stitch_master_destroy(master_, nullptr);
    EXPECT_EQ(bp_defer_blob_stitches_count(deferred_->registry()), 0u);
    deferred_.reset();
    EXPECT_EQ(pool_.references, 0);
    bp_statistics_destroy(stats_);
    bp_settings_destroy(settings_);
  }
  void Write(uint8_t source, uint64_t offset, uint64_t length) {
    bp_blob_tag t = Tag(source, 16);
    uint64_t stitched = 0;
    bool corrupt = false;
    error_stack* e =
        bp_stitch_master_write(master_, &target_, nullptr, nullptr, &t, false, offset, length, &stitched, &corrupt);
    ASSERT_EQ(e, nullptr);
    // Holds for a deferred stitch too: the master reports the full length although nothing has
    // been copied yet.
    EXPECT_EQ(stitched, length);
  }

  bp_settings_t* settings_ = nullptr;
  bp_statistics_t* stats_ = nullptr;
  Pool pool_;
  Target target_;
  std::unique_ptr<bp::BlobDeferredStitches> deferred_;
  bp_stitch_master* master_ = nullptr;
};

TEST_F(StitchMasterOverRegistryTest, AFullRegistryPerformsTheStitchThenTheDeferredOnesInOrder) {
  Write(1, 100, 10);  // at 0
  Write(2, 0, 5);     // at 10
  Write(1, 500, 20);  // at 15: the three stitch entries in use
  EXPECT_TRUE(pool_.calls.empty());
  EXPECT_EQ(bp_defer_blob_stitches_count(deferred_->registry()), 3u);
  // One reference per source, not per stitch: source 1 has two stitches waiting.
  EXPECT_EQ(pool_.references, 2);

  Write(1, 0, 30);  // at 35: refused, so performed now, then source 1's due ones, then all others
  // The last number is the target offset. The deferred stitches land at the offsets 0, 15 and 10
  // reserved when they were written, not at the current end.
  EXPECT_EQ(pool_.calls, (std::vector<Call>{{1, 0, 30, 35}, {1, 100, 10, 0}, {1, 500, 20, 15}, {2, 0, 5, 10}}));
  EXPECT_EQ(bp_defer_blob_stitches_count(deferred_->registry()), 0u);
  // The last deferred stitch leaves the fake target at 10 + 5 = 15, so the master has to put the
  // offset back to the end, 35 + 30 = 65.
  EXPECT_EQ(target_.at, 65u);

  Write(3, 7, 4);  // room again: deferred
  EXPECT_EQ(pool_.calls.size(), 4u);
  bool corrupt = false;
  ASSERT_EQ(bp_stitch_master_flush(master_, &target_, nullptr, nullptr, &corrupt), nullptr);
  EXPECT_EQ(pool_.calls.back(), Call(3, 7, 4, 65));
  // Three before the overflow and source 3 after it; the refused write is not counted as deferred.
  EXPECT_EQ(bp_statistics_get(stats_, BP_STAT_BLOB_STITCH_DEFERRED_COUNT), 4);
}

TEST_F(StitchMasterOverRegistryTest, ACancelledStoreClearsTheRegistry) {
  Write(1, 0, 8);
  Write(2, 8, 8);
  // Drops the deferred stitches without performing them. TearDown then checks that the two source
  // references were released as well.
  bp_stitch_master_cancel(master_, nullptr);
  EXPECT_TRUE(pool_.calls.empty());
  EXPECT_EQ(bp_defer_blob_stitches_source_count(deferred_->registry()), 0u);
}

}  // namespace
