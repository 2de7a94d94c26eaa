/*
 * Tests the compact form of a cycle through the cache record: a full image is stored, loaded into
 * a compact record, and then changed, checked out or checked in. The tests compare bucket count,
 * entry count and both thresholds with numbers worked out by hand, since a wrong rebuild shows up
 * there first. Key i is made from i * 7919 and i and belongs to cluster 1 + i, so a lookup also
 * proves that the right entry survived a rebuild.
 */
#include "revireraz/lib/index/bp_compact_cycle.h"

#include <gtest/gtest.h>

#include <vector>

#include "revireraz/lib/index/bp_index_test_util.h"

namespace {

using namespace bp_index_test;

class CompactCycleTest : public CycleCacheTestBase {
 public:
  bp_compact_cycle* state(bp_cycle_cache* r) { return static_cast<bp_compact_cycle*>(r->state); }
  // A compact record of cycle 0 over a stored cycle of n entries (cluster
  // 1 + i, keys spread over many buckets).
  bp_cycle_cache* compact(uint32_t n) {
    CyclePtr image = new_cycle(0);
    for (uint32_t i = 0; i < n; ++i) bp_cycle_add_entry(image.get(), nullptr, 1 + i, key_at(i * 7919, i));
    store(image.get());
    bp_cycle_cache* r = record(BP_INDEX_CACHE_COMPACT);
    bp_cycle_io x = cio();
    EXPECT_EQ(take_error(bp_cycle_cache_load(r, &x, nullptr)), "");
    return r;
  }
  struct Shape {
    uint32_t buckets, entries, low, high;
    bool operator==(const Shape& o) const {
      return buckets == o.buckets && entries == o.entries && low == o.low && high == o.high;
    }
  };
  Shape shape(bp_cycle_cache* r) {
    bp_compact_cycle* s = state(r);
    return {s->bucket_count, s->entry_count, s->low_threshold, s->high_threshold};
  }
  // Covers the half-open range from first to end, so a test that has removed the first entries can
  // start after them.
  void expect_all_found(bp_cycle_cache* r, uint32_t first, uint32_t end) {
    for (uint32_t i = first; i < end; ++i) ASSERT_EQ(find(r, key_at(i * 7919, i)), 1 + i) << i;
  }
};

void PrintTo(const CompactCycleTest::Shape& s, std::ostream* os) {
  *os << "{B " << s.buckets << ", E " << s.entries << ", low " << s.low << ", high " << s.high << "}";
}

// For 1000 entries at target 90, 1000 + 100 = 1100 slots are wanted, and 1100 / 42 rounds up to 27
// buckets. These have 1134 slots, so 85 and 95 percent round up to 964 and 1078.
TEST_F(CompactCycleTest, SizingFromAnIndependentComputation) {
  struct Case {
    uint64_t entries;
    uint32_t buckets, low, high;
  } const cases[] = {
      {0, 1, 36, 40},
      {1, 1, 36, 40},
      {42, 2, 72, 80},
      {1000, 27, 964, 1078},
      {1078, 29, 1036, 1158},
      {1035, 28, 1000, 1118},
      {42966, 1126, 40199, 44928},
  };
  for (const Case& c : cases) {
    uint32_t b = bp_compact_cycle_bucket_count(c.entries, 90);
    uint32_t low = 0;
    uint32_t high = 0;
    bp_compact_cycle_thresholds(b, 90, 5, &low, &high);
    EXPECT_EQ(b, c.buckets) << c.entries;
    EXPECT_EQ(low, c.low) << c.entries;
    EXPECT_EQ(high, c.high) << c.entries;
  }
}

TEST_F(CompactCycleTest, CrossingTheThresholdsReinsertsEveryEntry) {
  bp_cycle_cache* r = compact(1000);
  EXPECT_EQ(shape(r), (Shape{27, 1000, 964, 1078}));
  for (uint32_t i = 1000; i < 1078; ++i) add(r, 1 + i, key_at(i * 7919, i));
  EXPECT_EQ(shape(r), (Shape{27, 1078, 964, 1078}));
  // The count may stand at the high threshold; the next add finds it reached and grows the array
  // first, so 1079 entries end up in 29 buckets.
  add(r, 1 + 1078, key_at(1078 * 7919, 1078));
  EXPECT_EQ(shape(r), (Shape{29, 1079, 1036, 1158}));
  expect_all_found(r, 0, 1079);
  // Removing 43 of 1079 leaves 1036, exactly the low threshold, which must not shrink the array
  // yet. One more removal falls below it and gives 28 buckets.
  for (uint32_t i = 0; i < 43; ++i) remove(r, 1 + i, key_at(i * 7919, i));
  EXPECT_EQ(shape(r), (Shape{29, 1036, 1036, 1158}));
  remove(r, 1 + 43, key_at(43 * 7919, 43));
  EXPECT_EQ(shape(r), (Shape{28, 1035, 1000, 1118}));
  expect_all_found(r, 44, 1079);
  EXPECT_EQ(bp_cycle_cache_get_entry_count(r), 1035u);
}

TEST_F(CompactCycleTest, AnEmptyCycleHasOneBucket) {
  bp_cycle_cache* r = compact(0);
  EXPECT_EQ(shape(r), (Shape{1, 0, 36, 40}));
  bp_index_memory_usage usage{};
  bp_cycle_cache_add_memory_usage(r, settings(), &usage);
  EXPECT_EQ(usage.in_memory_cycles, 512u + 46);
}

TEST_F(CompactCycleTest, DeletingAMissingEntryWarns) {
  bp_cycle_cache* r = compact(10);
  bp_compact_cycle_delete_entry(r, log(), 999, key_at(5, 5), true);
  EXPECT_EQ(logged_at(LOG_WARNING, "Error deleting cycle entry, entry is missing."), 1u);
  EXPECT_EQ(bp_cycle_cache_get_entry_count(r), 10u);
}

TEST_F(CompactCycleTest, CheckOutAndInWithoutChangesKeepsTheCycle) {
  bp_cycle_cache* r = compact(500);
  Shape before = shape(r);
  bp_cycle_io x = cio();
  bp_cycle* image = nullptr;
  ASSERT_EQ(take_error(bp_cycle_cache_check_out(r, &x, &image)), "");
  std::multiset<Entry> out;
  for (uint32_t b = 0; b < 1023; ++b) {
    bp_bucket* bucket = bp_cycle_get_bucket(image, b);
    // A multiset is compared because the place of an entry in the image is not part of the
    // promise, while a doubled or lost entry is.
    for (uint32_t s = 0; s < bp_bucket_get_count(bucket); ++s)
      out.insert({+bucket->slots[s].key, +bucket->slots[s].cluster});
  }
  ASSERT_EQ(take_error(bp_cycle_cache_check_in(r, &x, image)), "");
  EXPECT_EQ(shape(r), before);
  std::multiset<Entry> expected;
  for (uint32_t i = 0; i < 500; ++i) expected.insert({key_at(i * 7919, i), 1 + i});
  EXPECT_EQ(out, expected);
  CyclePtr disk = load(0);
  EXPECT_EQ(bp_cycle_get_entry_count(disk.get()), 500u);
  expect_all_found(r, 0, 500);
}

TEST_F(CompactCycleTest, AnOverfullTargetAndToleranceAreCutToOneHundredOnce) {
  set(bp_test_setting::kCompactTarget, 95);
  set(bp_test_setting::kCompactTolerance, 10);
  bp_cycle_cache* r = compact(1000);
  EXPECT_EQ(state(r)->tolerance, 5);
  // With the tolerance cut to 5 the high threshold is the full 25 x 42 = 1050 slots, and the low
  // one is 90 percent of them, 945.
  EXPECT_EQ(shape(r), (Shape{25, 1000, 945, 1050}));
  compact(1000);
  EXPECT_EQ(logged_at(LOG_WARNING, "add up to more than 100 percent"), 1u);
}

TEST_F(CompactCycleTest, AFullImageFromDiskDoesNotStopTheLoad) {
  // Every bucket full: one entry more than a compact cycle may hold.
  CyclePtr image = new_cycle(0);
  for (uint32_t b = 0; b < 1023; ++b)
    for (uint32_t s = 0; s < 42; ++s) bp_cycle_add_entry(image.get(), nullptr, 1 + b * 42 + s, key_at(b, s + 1));
  store(image.get());
  bp_cycle_cache* r = record(BP_INDEX_CACHE_COMPACT);
  bp_cycle_io x = cio();
  AssertTrap trap;
  try {
    ASSERT_EQ(take_error(bp_cycle_cache_load(r, &x, nullptr)), "");
    EXPECT_EQ(state(r)->entry_count, 42965u);
    // The count is already at its limit of 1023 x 42 - 1 = 42965, so this add must be dropped
    // without changing it.
    add(r, 7, key_at(5, 999));
    EXPECT_EQ(state(r)->entry_count, 42965u);
    bp_cycle* out = nullptr;
    ASSERT_EQ(take_error(bp_cycle_cache_check_out(r, &x, &out)), "");
    EXPECT_EQ(bp_cycle_get_entry_count(out), 42965u);
    ASSERT_EQ(take_error(bp_cycle_cache_check_in(r, &x, out)), "");
  } catch (const BvAssertFired& fired) {
    ADD_FAILURE() << fired.text;
  }
}

}  // namespace
