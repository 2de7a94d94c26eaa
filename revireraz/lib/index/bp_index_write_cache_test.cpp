/*
 * Exercises the write cache through its public functions, from the drawn capacity to the asserts
 * on misuse. The fixture gives each test a fresh cache for cycle 0, and tests add entries or
 * deletions to it before checking counts, slot order and lookup results. Lookups go through a
 * match function that records the clusters offered to it, so a test can check which candidates
 * were tried as well as the answer. Order matters within a test, since slots fill, move and get
 * overwritten by earlier calls.
 */
#include "revireraz/lib/index/bp_index_write_cache.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "revireraz/lib/index/bp_index_test_util.h"

namespace {

// A match function that accepts the clusters in its set and records every
// candidate it was asked about.
struct Matcher {
  std::set<uint32_t> accept;
  std::vector<uint32_t> asked;
  bool fail = false;
  static error_stack* call(void* user, bv_log*, const void*, uint32_t cluster, bool* matched) {
    auto* m = static_cast<Matcher*>(user);
    // Recorded before the failure check, so a failing call still shows which candidate it stopped
    // at.
    m->asked.push_back(cluster);
    if (m->fail) return errstack_create(6, "Cluster %u is unreadable.", cluster);
    *matched = m->accept.count(cluster) != 0;
    return nullptr;
  }
};

class WriteCacheTest : public IndexTest {
 protected:
  void SetUp() override {
    IndexTest::SetUp();
    bp_index_write_cache_init(&wc_, settings(), 0);
  }
  void TearDown() override { bp_index_write_cache_finalise(&wc_); }
  // Status and cluster of a lookup.
  std::pair<uint32_t, uint32_t> lookup(uint64_t key, Matcher* m) {
    // 99 is no valid status and no cluster used in the lookups, so an output left unset fails the
    // comparison.
    uint32_t status = 99;
    uint32_t cluster = 99;
    EXPECT_EQ(take_error(
                  bp_index_write_cache_lookup(&wc_, log(), key, nullptr, Matcher::call, m, stats(), &status, &cluster)),
              "");
    return {status, cluster};
  }
  bp_index_write_cache wc_{};
};

TEST_F(WriteCacheTest, CapacityIsDrawnPerCycleAndStable) {
  // From an independent MT19937 (init_by_array {0, n + 1}): base 910.
  const uint16_t expected[] = {1012, 920, 1160, 1669};
  for (uint32_t n = 0; n < 4; ++n) EXPECT_EQ(bp_index_write_cache_capacity(settings(), n), expected[n]) << n;
  // Asked again after other cycles have drawn theirs: the result depends on the cycle number
  // alone, not on earlier calls.
  EXPECT_EQ(bp_index_write_cache_capacity(settings(), 0), 1012u);
  EXPECT_EQ(bp_index_write_cache_max_capacity(settings()), 1820u);
  EXPECT_EQ(wc_.capacity, 1012u);
  // 12 bytes for each of the 1012 slots plus 32 for the struct itself, whether or not the slots
  // are in use.
  EXPECT_EQ(bp_index_write_cache_memory_size(&wc_), 1012u * 12 + 32);
  for (uint32_t n = 0; n < 200; ++n) {
    uint16_t c = bp_index_write_cache_capacity(settings(), n);
    EXPECT_GE(c, 910u);
    EXPECT_LE(c, 1820u);
  }
}

TEST_F(WriteCacheTest, LookupAnswersFromNewEntriesAndDeletions) {
  bp_index_write_cache_add_new(&wc_, 5, key_at(1, 1));
  bp_index_write_cache_add_new(&wc_, 6, key_at(1, 1));
  bp_index_write_cache_add_deleted(&wc_, 7, key_at(2, 2));
  struct Case {
    uint64_t key;
    std::set<uint32_t> accept;
    uint32_t status;
    uint32_t cluster;
    std::vector<uint32_t> asked;
  } const cases[] = {
      {key_at(1, 1), {6}, 0, 6, {5, 6}},  // second candidate matches
      {key_at(1, 1), {}, 2, 0, {5, 6}},   // none matches: unknown
      {key_at(2, 2), {7}, 1, 0, {}},      // deleted key: absent, whatever the cluster
      {key_at(3, 3), {}, 2, 0, {}},       // never seen
  };
  int64_t hits = 0;
  for (const Case& c : cases) {
    Matcher m{c.accept, {}};
    auto [status, cluster] = lookup(c.key, &m);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(cluster, c.cluster);
    EXPECT_EQ(m.asked, c.asked);
    // Statuses 0 and 1 both count as hits, since a recorded deletion is also an answer; the four
    // cases give 2.
    if (status != 2) ++hits;
  }
  EXPECT_EQ(stat(BP_STAT_WRITE_CACHE_HITS), hits);

  Matcher failing{{}, {}, true};
  uint32_t status = 0;
  uint32_t cluster = 0;
  EXPECT_NE(take_error(bp_index_write_cache_lookup(&wc_, log(), key_at(1, 1), nullptr, Matcher::call, &failing, stats(),
                                                   &status, &cluster)),
            "");
  EXPECT_EQ(failing.asked, std::vector<uint32_t>{5});  // stopped at the error
}

TEST_F(WriteCacheTest, DeletionCancelsANewEntryAndIsRecordedOnce) {
  bp_index_write_cache_add_new(&wc_, 1, key_at(1));
  bp_index_write_cache_add_new(&wc_, 2, key_at(2));
  bp_index_write_cache_add_new(&wc_, 3, key_at(3));
  bp_index_write_cache_add_deleted(&wc_, 1, key_at(1));
  EXPECT_EQ(bp_index_write_cache_new_count(&wc_), 2u);
  // Removing slot 0 of three moves cluster 3 from slot 2 into it, so new entries stay contiguous
  // but not in insertion order. The unary plus passes a value, so the macro binds no reference to
  // the field.
  EXPECT_EQ(+bp_index_write_cache_get_new(&wc_)[0].cluster, 3u);  // the last new entry filled the gap
  EXPECT_EQ(bp_index_write_cache_deleted_count(&wc_), 1u);
  EXPECT_TRUE(bp_index_write_cache_is_deleted(&wc_, 1, key_at(1)));
  bp_index_write_cache_add_deleted(&wc_, 1, key_at(1));
  EXPECT_EQ(bp_index_write_cache_deleted_count(&wc_), 1u);
  bp_index_write_cache_add_deleted(&wc_, 9, key_at(9));
  EXPECT_EQ(+bp_index_write_cache_deleted_entry(&wc_, 0)->cluster, 9u);  // most recent first
  EXPECT_EQ(+bp_index_write_cache_deleted_entry(&wc_, 1)->cluster, 1u);
  EXPECT_EQ(bp_index_write_cache_get_deleted(&wc_), bp_index_write_cache_deleted_entry(&wc_, 0));
  // Two remaining new entries (3 and 2) plus two deletions (9 and 1).
  EXPECT_EQ(bp_index_write_cache_count(&wc_), 4u);
}

TEST_F(WriteCacheTest, MergedEntriesStayReadableUntilOverwritten) {
  bp_index_write_cache_add_new(&wc_, 1, key_at(1));
  bp_index_write_cache_add_new(&wc_, 2, key_at(2));
  bp_index_write_cache_reset(&wc_);
  EXPECT_EQ(bp_index_write_cache_count(&wc_), 0u);
  EXPECT_EQ(bp_index_write_cache_get_new(&wc_), nullptr);
  // Accepts every cluster used here, so a miss can only come from the cache.
  Matcher all{{1, 2, 3}, {}};
  EXPECT_EQ(lookup(key_at(1), &all), std::make_pair(0u, 1u));
  bp_index_write_cache_add_new(&wc_, 3, key_at(3));  // overwrites slot 0
  EXPECT_EQ(lookup(key_at(1), &all).first, 2u);
  // One new entry, but two at the last flush: the searched region is max(1, 2) = 2 slots, so slot
  // 1 is still found.
  EXPECT_EQ(lookup(key_at(2), &all), std::make_pair(0u, 2u));
  // A deletion of a merged entry clears its slot.
  bp_index_write_cache_add_deleted(&wc_, 2, key_at(2));
  EXPECT_EQ(lookup(key_at(2), &all), std::make_pair(1u, 0u));
  // The deleted entry was in slot 1, beyond the one current new entry, so the new count does not
  // drop.
  EXPECT_EQ(bp_index_write_cache_new_count(&wc_), 1u);
}

TEST_F(WriteCacheTest, RoomAndFullness) {
  uint32_t cap = wc_.capacity;
  // Adds 1010 entries for the capacity of 1012. Clusters start at 1 because 0 is refused.
  for (uint32_t i = 0; i + 2 < cap; ++i) bp_index_write_cache_add_new(&wc_, i + 1, key_at(i));
  EXPECT_FALSE(bp_index_write_cache_is_nearly_full(&wc_));  // cap - 2 held
  EXPECT_TRUE(bp_index_write_cache_has_room(&wc_, 1));
  // The comparison is strict: 1 + 1010 < 1012 holds, 2 + 1010 < 1012 does not, although two slots
  // are free.
  EXPECT_FALSE(bp_index_write_cache_has_room(&wc_, 2));
  bp_index_write_cache_add_deleted(&wc_, 77777, key_at(77777));
  EXPECT_TRUE(bp_index_write_cache_is_nearly_full(&wc_));  // cap - 1 held
  bp_index_write_cache_add_new(&wc_, 88888, key_at(88888));
  EXPECT_BV_ASSERT(bp_index_write_cache_add_new(&wc_, 99999, key_at(99999)), "Cache is already full.");
  // The pair matches no entry, so nothing is cancelled to make a slot free for the deletion.
  EXPECT_BV_ASSERT(bp_index_write_cache_add_deleted(&wc_, 99999, key_at(99999)), "Cache is already full.");
}

TEST_F(WriteCacheTest, MisuseStopsTheProcess) {
  EXPECT_BV_ASSERT(bp_index_write_cache_add_new(&wc_, 0, 1), "Can't add BP_CLUSTER_NONE.");
  EXPECT_BV_ASSERT(bp_index_write_cache_add_deleted(&wc_, 0, 1), "Can't add BP_CLUSTER_NONE.");
  EXPECT_BV_ASSERT((void)bp_index_write_cache_deleted_entry(&wc_, 0), "Entry number too high.");
  EXPECT_BV_ASSERT(bp_index_write_cache_check(nullptr), "Index write cache is NULL.");
  // A shallow copy sharing the entries array; it is not finalised, so the array is freed once,
  // through wc_, whose magics stay intact.
  bp_index_write_cache broken = wc_;
  broken.magic2 = 0;
  EXPECT_BV_ASSERT(bp_index_write_cache_check(&broken), "Index write cache mag2.");
}

}  // namespace
