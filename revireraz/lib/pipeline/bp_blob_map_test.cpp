// BLOB maps (runs of blocklets over byte ranges) and BLOB budgets (disk
// operations per window of bytes), with the worked figures of their rules.
#include "revireraz/lib/pipeline/bp_blob_map.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/index/bp_index_types.h"
#include "revireraz/lib/pipeline/bp_blob_budget.h"

namespace {

using MapRun = std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>;  // first, last, offset, length

// Reads the map back through its public calls, in stored order. The start numbers are not part of
// the tuple, so the expectations hold before completion too.
std::vector<MapRun> runs(const bp_blob_map* m) {
  std::vector<MapRun> out;
  for (uint64_t i = 0; i < bp_blob_map_count(m); ++i) {
    uint64_t first, last, offset, length;
    bp_blob_map_get_run(m, i, &first, &last, &offset, &length);
    out.emplace_back(first, last, offset, length);
  }
  return out;
}

// Each test gets a fresh, empty map. TearDown destroys it through the checking call, so a map
// whose magics were overwritten by a test would fail there.
class BlobMapTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv_test_core_init(); }
  void SetUp() override { map_ = bp_blob_map_create(); }
  void TearDown() override { bp_blob_map_destroy(map_); }
  bp_blob_map* map_ = nullptr;
};

TEST_F(BlobMapTest, AddingBlockletsExtendsAndMergesRuns) {
  bp_blob_map_add(map_, 7, 0, 100);
  // Starts at byte 100, where run 7 ends, and is its next number, so the run grows in place.
  bp_blob_map_add(map_, 8, 100, 50);
  EXPECT_EQ(runs(map_), (std::vector<MapRun>{{7, 8, 0, 150}}));
  // Touches the run in bytes, but 10 does not follow 8, so it becomes a second run.
  bp_blob_map_add(map_, 10, 150, 50);
  EXPECT_EQ(runs(map_), (std::vector<MapRun>{{7, 8, 0, 150}, {10, 10, 150, 50}}));
  // 9 fills the gap in numbers: the three become one run.
  bp_blob_map_clear(map_);
  bp_blob_map_add(map_, 1, 0, 10);
  bp_blob_map_add(map_, 3, 20, 10);
  // First extends run 1 to 1..2 over [0, 20); that end now meets run 3 at byte 20, and the two are
  // joined.
  bp_blob_map_add(map_, 2, 10, 10);
  EXPECT_EQ(runs(map_), (std::vector<MapRun>{{1, 3, 0, 30}}));
  // Extending a run backwards, merging with the one before it.
  bp_blob_map_clear(map_);
  bp_blob_map_add(map_, 5, 0, 10);
  bp_blob_map_add(map_, 7, 20, 10);
  // 6 begins where run 5 ends, so the walk extends 5 to [0, 20) and then takes in the run of 7.
  bp_blob_map_add(map_, 6, 10, 10);
  EXPECT_EQ(runs(map_), (std::vector<MapRun>{{5, 7, 0, 30}}));
  // Out of order in bytes: new runs go where their offset says.
  bp_blob_map_clear(map_);
  bp_blob_map_add(map_, 0, 300, 10);
  // Ends at 110, before the run at 300, so it is inserted in front of it.
  bp_blob_map_add(map_, 1, 100, 10);
  bp_blob_map_add(map_, 2, 110, 10);
  bp_blob_map_add(map_, 3, 50, 50);  // ends where run 1-2 starts, but 4 is not its successor
  EXPECT_EQ(runs(map_), (std::vector<MapRun>{{3, 3, 50, 50}, {1, 2, 100, 20}, {0, 0, 300, 10}}));
  // Byte 105 lies inside the run over [100, 120). The run over [50, 100) is passed first without a
  // hit.
  EXPECT_BV_ASSERT(bp_blob_map_add(map_, 9, 105, 10), "Overlaps are not supported.");
}

TEST_F(BlobMapTest, CompletedRunsTranslatePositions) {
  // Appended with the higher offset first, so the positions below come out right only if
  // completing sorts the runs.
  bp_blob_map_append_run(map_, 3, 5, 150, 150);
  bp_blob_map_append_run(map_, 7, 8, 0, 150);
  EXPECT_FALSE(bp_blob_map_is_complete(map_));
  EXPECT_BV_ASSERT((void)bp_blob_map_number_at(map_, 0), "Complete start numbers has not been called.");
  bp_blob_map_complete(map_);
  EXPECT_TRUE(bp_blob_map_is_complete(map_));
  // Sorted by offset, 7..8 gets start 0 and 3..5 gets start 2, so positions 0 to 4 read 7, 8, 3,
  // 4, 5.
  const uint64_t expected[] = {7, 8, 3, 4, 5};
  for (uint64_t i = 0; i < 5; ++i) EXPECT_EQ(bp_blob_map_number_at(map_, i), expected[i]) << i;
  EXPECT_EQ(bp_blob_map_number_at(map_, 2), 3u);  // the search starts at the run found last
  EXPECT_EQ(bp_blob_map_number_at(map_, 0), 7u);  // and wraps round
  // The runs hold 2 + 3 = 5 blocklets, so 5 is the first position past the end.
  EXPECT_BV_ASSERT((void)bp_blob_map_number_at(map_, 5), "The blocklet number is not found.");
  EXPECT_BV_ASSERT(bp_blob_map_complete(map_), "Complete start numbers already called.");
  // Starts where the run 3..5 ends, but 9 is not 6, so the map grows to three runs. The addition
  // also takes back the completed state.
  bp_blob_map_add(map_, 9, 300, 1);
  EXPECT_FALSE(bp_blob_map_is_complete(map_));
  uint64_t a, b, c, d;
  // Index 3 equals the run count, the first value out of range.
  EXPECT_BV_ASSERT(bp_blob_map_get_run(map_, 3, &a, &b, &c, &d), "Range out of bounds.");
  // Index 0 is valid, so the call gets past the range check and stops on the missing out argument.
  EXPECT_BV_ASSERT(bp_blob_map_get_run(map_, 0, &a, nullptr, &c, &d), "NULL input parameters.");
}

// Runs at [0,100) [100,150) [200,300) [400,450), found from every cursor.
TEST_F(BlobMapTest, FindOverlapsContainsAndGaps) {
  bp_blob_map_append_run(map_, 0, 9, 0, 100);
  bp_blob_map_append_run(map_, 20, 24, 100, 50);
  bp_blob_map_append_run(map_, 30, 39, 200, 100);
  bp_blob_map_append_run(map_, 50, 54, 400, 50);
  bp_blob_map_complete(map_);
  // Offsets on both sides of the run edges: 99 is the last byte of run 0 and 100 the first of run
  // 1, while 150 and 199 bound the hole before run 2.
  struct {
    uint64_t offset;
    bool found;
    uint64_t run;
  } finds[] = {{0, true, 0}, {99, true, 0}, {100, true, 1}, {149, true, 1}, {150, false, 0}, {199, false, 0},
               {200, true, 2}, {350, false, 0}, {449, true, 3}, {450, false, 0}};
  for (const auto& f : finds) {
    // Starting from each of the four runs exercises the scan onward from the cursor and the second
    // scan over the runs before it.
    for (uint64_t start = 0; start < 4; ++start) {
      // The outs are preset to 7 so that a miss can be seen to leave run_offset alone.
      uint64_t cursor = start, run_offset = 7, run_end = 7, first = 7, last = 7;
      const bool found = bp_blob_map_find(map_, f.offset, &cursor, &run_offset, &run_end, &first, &last);
      EXPECT_EQ(found, f.found) << f.offset << " from " << start;
      if (found) {
        EXPECT_EQ(cursor, f.run);
        uint64_t want_first, want_last, want_offset, want_length;
        bp_blob_map_get_run(map_, f.run, &want_first, &want_last, &want_offset, &want_length);
        EXPECT_EQ(std::make_tuple(run_offset, run_end, first, last),
                  std::make_tuple(want_offset, want_offset + want_length, want_first, want_last));
      } else {
        // A miss sends the cursor back to the first run, wherever it started.
        EXPECT_EQ(cursor, 0u);
        EXPECT_EQ(run_offset, 7u);
      }
    }
  }
  // One past the last of the four runs.
  uint64_t cursor = 4;
  uint64_t x;
  EXPECT_BV_ASSERT((void)bp_blob_map_find(map_, 0, &cursor, &x, &x, &x, &x), "Map index out of range.");

  // 150 + 50 exactly fills a hole and 300 + 100 another, so neither overlaps. 140 + 20 starts
  // inside a run, and 160 + 50 runs into the one at 200. An empty range counts as overlapping when
  // its offset lies in a run (0) and not when it lies in a hole (150).
  struct {
    uint64_t offset, length;
    bool overlaps;
  } overlaps[] = {{150, 50, false}, {140, 20, true}, {160, 50, true}, {300, 100, false}, {0, 0, true},
                  {150, 0, false},  {460, 9, false}};
  for (const auto& o : overlaps)
    EXPECT_EQ(bp_blob_map_overlaps(map_, o.offset, o.length), o.overlaps) << o.offset << "+" << o.length;
  EXPECT_TRUE(bp_blob_map_contains(map_, 120));
  // 300 is the exclusive end of the run over [200, 300).
  EXPECT_FALSE(bp_blob_map_contains(map_, 300));

  // From 0 the hole is 150 + 50; from 160 the part already passed is cut off, leaving 160 + 40.
  // From 200 that hole no longer reaches past the offset, so the next one, 300 + 100, is reported.
  // From 399 one byte is left, and from 400 no later run closes a hole.
  struct {
    uint64_t from;
    bool found;
    uint64_t start, length;
  } gaps[] = {{0, true, 150, 50}, {160, true, 160, 40}, {200, true, 300, 100}, {399, true, 399, 1}, {400, false, 0, 0}};
  for (const auto& g : gaps) {
    uint64_t start = 0, length = 0;
    EXPECT_EQ(bp_blob_map_next_gap(map_, g.from, &start, &length), g.found) << g.from;
    if (g.found) {
      EXPECT_EQ(std::make_pair(start, length), std::make_pair(g.start, g.length)) << g.from;
    }
  }
  // A hole before the first run counts too.
  bp_blob_map_clear(map_);
  bp_blob_map_append_run(map_, 0, 0, 64, 10);
  uint64_t start = 0, length = 0;
  EXPECT_TRUE(bp_blob_map_next_gap(map_, 0, &start, &length));
  // Nothing is covered before the run at 64, so the hole runs from 0 for 64 bytes.
  EXPECT_EQ(std::make_pair(start, length), std::make_pair(uint64_t{0}, uint64_t{64}));
}

// Runs rebuilt from a damaged stored list may overlap: no stop, no gap
// where they overlap. Runs out of order are a caller's bug.
TEST_F(BlobMapTest, OverlappingStoredRunsLeaveNoGap) {
  bp_blob_map_append_run(map_, 0, 0, 0, 100);
  // Lies wholly inside the first run; it must not pull the covered end back from 100 to 70.
  bp_blob_map_append_run(map_, 1, 1, 50, 20);
  bp_blob_map_append_run(map_, 2, 2, 90, 30);
  bp_blob_map_append_run(map_, 3, 3, 200, 10);
  bp_blob_map_complete(map_);
  uint64_t start = 0, length = 0;
  EXPECT_TRUE(bp_blob_map_next_gap(map_, 0, &start, &length));
  // The covered end goes 100, 100, 120, and the next run starts at 200, so the gap is 120 + 80.
  EXPECT_EQ(std::make_pair(start, length), std::make_pair(uint64_t{120}, uint64_t{80}));
  // Appending does not sort, so this run at 20 stands behind the one at 200.
  bp_blob_map_append_run(map_, 4, 4, 20, 5);
  // Asking from 250 matters: no run starts beyond it, so the walk gets as far as the misplaced
  // last run. From 0 it would return at the gap before 200.
  EXPECT_BV_ASSERT((void)bp_blob_map_next_gap(map_, 250, &start, &length), "Ranges are not sorted.");
}

// ---- BLOB budget ----

class BlobBudgetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv_test_core_init(); }
};

// Window 1 MiB, write allowance 10, only cluster header writes budgeted:
// ten clusters before the first byte, ten more after 1 MiB and one byte;
// a cluster charged once stays allowed.
TEST_F(BlobBudgetTest, ClusterHeaderWritesPerWindow) {
  bp_blob_budget* b = bp_blob_budget_create(1 << 20, -1, 10, 2);
  for (uint32_t c = 1; c <= 10; ++c) {
    EXPECT_TRUE(bp_blob_budget_check_cluster(b, c)) << c;
    bp_blob_budget_checkout_cluster(b, c);
  }
  // The eleventh checkout, but cluster 3 has been charged already, so the count stays at 10 and
  // the budget at 0.
  bp_blob_budget_checkout_cluster(b, 3);  // again: no charge
  EXPECT_EQ(bp_blob_budget_checkout_count(b), 10u);
  EXPECT_EQ(bp_blob_budget_get_write_budget(b), 0);
  EXPECT_FALSE(bp_blob_budget_check_cluster(b, 11));
  EXPECT_TRUE(bp_blob_budget_check_cluster(b, 4));
  // Exactly one full window does not refill the budget; the single byte added next does.
  bp_blob_budget_add_bytes(b, 1 << 20);
  EXPECT_FALSE(bp_blob_budget_check_cluster(b, 11));
  bp_blob_budget_add_bytes(b, 1);
  EXPECT_EQ(bp_blob_budget_get_write_budget(b), 10);
  EXPECT_TRUE(bp_blob_budget_check_cluster(b, 11));
  // Reads are not in the mask: never limited, never counted.
  bp_blob_budget_spend_operation(b, 0);
  EXPECT_TRUE(bp_blob_budget_check_operation(b, 0));
  EXPECT_EQ(bp_blob_budget_get_read_budget(b), -1);
  // Through the cluster engine's port.
  bp::BlobBudget* port = bp_blob_budget_port(b);
  EXPECT_TRUE(port->check_cluster(4));
  EXPECT_TRUE(port->check_operation(0));
  bp_blob_budget_destroy(b);
}

TEST_F(BlobBudgetTest, ReadOperationsSpendAndRefill) {
  // Window of 1000 bytes, two reads each, writes unlimited. Mask 5 is 1 + 4, which leaves cluster
  // header writes out.
  bp_blob_budget* b = bp_blob_budget_create(1000, 2, -1, 5);  // header reads and bucket reads
  bp::BlobBudget* port = bp_blob_budget_port(b);
  EXPECT_TRUE(port->check_operation(0));
  port->spend_operation(0);
  // The second spend uses up the allowance of 2. Both kinds of read draw on the same budget, so
  // each is refused afterwards.
  port->spend_operation(BP_BLOB_BUDGET_INDEX_BUCKET_READS);
  EXPECT_FALSE(port->check_operation(0));
  EXPECT_FALSE(bp_blob_budget_check_operation(b, 2));
  port->spend_operation(2);  // spent anyway: the budget goes below zero
  EXPECT_EQ(bp_blob_budget_get_read_budget(b), -1);
  bp_blob_budget_add_bytes(b, 2500);  // three windows due, two new
  // 2500 bytes open windows at 0, 1000 and 2000. The first was there from the start, so two
  // refills of 2 are added to -1, giving 3.
  EXPECT_EQ(bp_blob_budget_get_read_budget(b), 3);
  EXPECT_TRUE(bp_blob_budget_check_operation(b, 2));
  // No budget: everything allowed.
  EXPECT_TRUE(bp_blob_budget_check_operation(nullptr, 0));
  EXPECT_TRUE(bp_blob_budget_check_cluster(nullptr, 1));
  bp_blob_budget_spend_operation(nullptr, 2);
  bp_blob_budget_add_bytes(nullptr, 5);
  // Operation 1 belongs to the cluster calls, so the general check and spend refuse it. 3 is no
  // operation at all.
  EXPECT_BV_ASSERT((void)bp_blob_budget_check_operation(b, 1), "This function is not for cluster header writes.");
  EXPECT_BV_ASSERT(bp_blob_budget_spend_operation(b, 1), "This function is not for cluster header writes.");
  EXPECT_BV_ASSERT((void)bp_blob_budget_check_operation(b, 3), "Not a valid BLOB budget operation: 3.");
  bp_blob_budget_destroy(b);
}

// Huge windows and allowances saturate instead of wrapping.
TEST_F(BlobBudgetTest, CountsSaturate) {
  // The allowance is 2^62, so a second window alone would reach 2^63, one more than INT64_MAX. Ten
  // bytes with a window of one byte force that.
  bp_blob_budget* b = bp_blob_budget_create(1, 0x4000000000000000, 0x4000000000000000, 7);
  bp_blob_budget_add_bytes(b, 10);
  EXPECT_EQ(bp_blob_budget_get_read_budget(b), INT64_MAX);
  EXPECT_EQ(bp_blob_budget_get_write_budget(b), INT64_MAX);
  bp_blob_budget_destroy(b);
  b = bp_blob_budget_create_unlimited();
  bp_blob_budget_add_bytes(b, UINT64_MAX);
  // The two additions together exceed 64 bits, so a byte count that wrapped would show up here.
  bp_blob_budget_add_bytes(b, UINT64_MAX);
  for (int i = 0; i < 3; ++i) bp_blob_budget_spend_operation(b, 0);
  EXPECT_TRUE(bp_blob_budget_check_operation(b, 0));
  EXPECT_TRUE(bp_blob_budget_check_cluster(b, 1));
  bp_blob_budget_destroy(b);
}

TEST_F(BlobBudgetTest, FromSettings) {
  bp_settings_t* s = bp_settings_create();
  bp_blob_budget* b = bp_blob_budget_create_from_settings(s);  // defaults: nothing budgeted
  EXPECT_TRUE(bp_blob_budget_check_cluster(b, 1));
  bp_blob_budget_destroy(b);
  bp_settings_set_int(s, 110, 1);
  bp_settings_set_int(s, 111, 16384);
  bp_settings_set_int(s, 112, 1);
  b = bp_blob_budget_create_from_settings(s);
  EXPECT_TRUE(bp_blob_budget_check_operation(b, 0));
  bp_blob_budget_spend_operation(b, 0);
  EXPECT_FALSE(bp_blob_budget_check_operation(b, 0));
  EXPECT_TRUE(bp_blob_budget_check_operation(b, 2));  // not in the mask
  // One byte more than the 16384 set above, as a refill needs the window to be passed and not just
  // filled.
  bp_blob_budget_add_bytes(b, 16385);
  EXPECT_TRUE(bp_blob_budget_check_operation(b, 0));
  bp_blob_budget_destroy(b);
  bp_settings_destroy(s);
}

TEST_F(BlobBudgetTest, MaskText) {
  // Names come out in rising bit order, and each text must read back to the same mask.
  struct {
    uint32_t mask;
    const char* text;
  } masks[] = {{0, "Disabled"},
               {1, "ClusterHeaderReads"},
               {5, "ClusterHeaderReads,IndexBucketReads"},
               {7, "ClusterHeaderReads,ClusterHeaderWrites,IndexBucketReads"}};
  for (const auto& m : masks) {
    EXPECT_EQ(bp_blob_budget_mask_to_text(m.mask), m.text);
    // 99 is no valid mask, so reading the right value back shows that the parser wrote it.
    uint32_t back = 99;
    ASSERT_EQ(bp_blob_budget_mask_from_text(m.text, &back), nullptr) << m.text;
    EXPECT_EQ(back, m.mask);
  }
  uint32_t mask = 99;
  // Neither the case nor the order of the names matters: 4 + 1 gives 5 either way.
  ASSERT_EQ(bp_blob_budget_mask_from_text("indexbucketreads,CLUSTERHEADERREADS", &mask), nullptr);
  EXPECT_EQ(mask, 5u);
  ASSERT_EQ(bp_blob_budget_mask_from_text("disabled", &mask), nullptr);
  EXPECT_EQ(mask, 0u);
  // Names are split at commas and not trimmed, so a blank on either side becomes part of the name,
  // and the message quotes it.
  struct {
    const char* text;
    const char* line;
  } bad[] = {{"ClusterHeaderReads, IndexBucketReads",
              "\" IndexBucketReads\" is not the name of an operation which can be budgeted."},
             {"ClusterHeaderReads ,IndexBucketReads",
              "\"ClusterHeaderReads \" is not the name of an operation which can be budgeted."},
             {"ClusterHeaderReads,Writes", "\"Writes\" is not the name of an operation which can be budgeted."}};
  for (const auto& c : bad) {
    mask = 99;
    error_stack* e = bp_blob_budget_mask_from_text(c.text, &mask);
    ASSERT_NE(e, nullptr) << c.text;
    EXPECT_EQ(errstack_code(e), 9);
    EXPECT_STREQ(errstack_line(e, 0), c.line);
    errstack_destroy(e);
    // A failed parse leaves the out mask as it was, even when its first name was a good one.
    EXPECT_EQ(mask, 99u);
  }
  // 8 is the lowest bit above the three operations. Turning it into text stops, while
  // bp_blob_budget_validate_mask returns an error for the same value.
  EXPECT_BV_ASSERT((void)bp_blob_budget_mask_to_text(8), "Invalid BLOB budget mask.");
  error_stack* e = bp_blob_budget_validate_mask(8);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(errstack_code(e), 9);
  EXPECT_STREQ(errstack_line(e, 0), "The BLOB budget mask has invalid bits set.");
  errstack_destroy(e);
  EXPECT_EQ(bp_blob_budget_validate_mask(7), nullptr);
}

}  // namespace
