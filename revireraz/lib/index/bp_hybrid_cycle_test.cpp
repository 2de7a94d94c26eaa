/*
 * Exercises hybrid cycle records through the shared cycle cache fixture: where a lookup is
 * decided, when changes held in memory reach the disk, and what survives a failed read or write.
 * Each test stores a cycle on the array, loads a hybrid record over it, changes it through the
 * fixture helpers, and then compares the record's view with a fresh load from disk. The array's
 * read counter shows whether an answer came from memory. Probe results are compared as plain
 * numbers: 0 is a hit with its cluster, 1 is certainly absent, and 2 means memory cannot decide.
 */
#include "revireraz/lib/index/bp_hybrid_cycle.h"

#include <gtest/gtest.h>

#include <vector>

#include "revireraz/lib/index/bp_index_test_util.h"

namespace {

using namespace bp_index_test;

class HybridCycleTest : public CycleCacheTestBase {
 protected:
  // The cast holds only for records loaded in hybrid mode, as hybrid() makes them; the state
  // pointer itself carries no type.
  bp_hybrid_cycle* state(bp_cycle_cache* r) { return static_cast<bp_hybrid_cycle*>(r->state); }
  bp_index_write_cache* wc(bp_cycle_cache* r) { return &state(r)->write_cache; }
  // A hybrid record of cycle n over a stored cycle holding entries.
  bp_cycle_cache* hybrid(uint32_t n, const std::vector<Entry>& stored) {
    // The entries go straight into the image and are stored before the record is loaded, so the
    // write cache starts empty and the bitmap is built from what the array holds.
    CyclePtr image = new_cycle(n);
    for (const Entry& e : stored) bp_cycle_add_entry(image.get(), nullptr, e.second, e.first);
    store(image.get());
    bp_cycle_cache* r = record(BP_INDEX_CACHE_HYBRID, n);
    bp_cycle_io x = cio();
    EXPECT_EQ(take_error(bp_cycle_cache_load(r, &x, nullptr)), "");
    return r;
  }
  uint32_t probe(bp_cycle_cache* r, uint64_t key, uint32_t* cluster) {
    Matcher m;
    // 99 is no probe status, so a probe that forgot to set it would show up in the caller's
    // comparison.
    uint32_t status = 99;
    EXPECT_EQ(
        take_error(bp_hybrid_cycle_probe(log(), state(r), stats(), key, nullptr, Matcher::call, &m, &status, cluster)),
        "");
    return status;
  }
};

TEST_F(HybridCycleTest, ABitmapRejectionReadsNothing) {
  bp_cycle_cache* r = hybrid(0, {{key_at(1, 1), 11}});
  // The counter is sampled after the load, which itself reads the array, so the differences below
  // belong to the lookups alone.
  uint64_t reads = array()->reads();
  EXPECT_EQ(find(r, key_at(2, 2)), 0u);
  EXPECT_EQ(array()->reads(), reads);
  EXPECT_EQ(stat(BP_STAT_BITMAP_TEST_COUNT), 1);
  EXPECT_EQ(stat(BP_STAT_BITMAP_HIT_COUNT), 0);
  EXPECT_EQ(find(r, key_at(1, 1)), 11u);  // passes the bitmap, read from disk
  EXPECT_EQ(array()->reads(), reads + 1);
  EXPECT_EQ(stat(BP_STAT_BITMAP_TEST_COUNT), 2);
  EXPECT_EQ(stat(BP_STAT_BITMAP_HIT_COUNT), 1);
}

TEST_F(HybridCycleTest, ADeletionInTheWriteCacheHidesTheEntryOnDisk) {
  bp_cycle_cache* r = hybrid(0, {{key_at(1, 1), 11}});
  remove(r, 11, key_at(1, 1));
  uint64_t reads = array()->reads();
  uint32_t cluster = 99;
  // Status 1 comes from the deletion record in the write cache: the array still holds cluster 11
  // under this key, and asking it would wrongly find the entry.
  EXPECT_EQ(probe(r, key_at(1, 1), &cluster), 1u);
  EXPECT_EQ(find(r, key_at(1, 1)), 0u);
  EXPECT_EQ(array()->reads(), reads);
  EXPECT_EQ(bp_cycle_get_entry_count(load(0).get()), 1u);  // still on disk until a flush
}

TEST_F(HybridCycleTest, ANearlyFullWriteCacheIsFlushedBeforeTheNextChange) {
  bp_cycle_cache* r = hybrid(0, {});
  ASSERT_EQ(wc(r)->capacity, 1012u);
  // 1011 is capacity minus one, the point at which the cache counts as nearly full. Filling it
  // does not flush; the flush comes with the next change, so the disk still shows 0 entries below.
  for (uint32_t i = 0; i < 1011; ++i) add(r, 100 + i, key_at(i, 1));
  EXPECT_TRUE(bp_index_write_cache_is_nearly_full(wc(r)));
  EXPECT_TRUE(bp_hybrid_cycle_is_cheap_to_check_out(state(r)));
  EXPECT_EQ(bp_cycle_get_entry_count(load(0).get()), 0u);
  add(r, 5000, key_at(2000, 1));
  // The 1011 older entries went to disk before the new one was taken in, which leaves 1 new entry
  // in memory and 1011 + 1 = 1012 for the record as a whole.
  EXPECT_EQ(bp_cycle_get_entry_count(load(0).get()), 1011u);
  EXPECT_EQ(bp_index_write_cache_new_count(wc(r)), 1u);
  EXPECT_EQ(bp_cycle_cache_get_entry_count(r), 1012u);
  // Merged entries are still answered from memory, until overwritten.
  uint32_t cluster = 0;
  uint64_t reads = array()->reads();
  // Entry i was added with cluster 100 + i, so key 5 must answer 105 although it has already been
  // merged.
  EXPECT_EQ(probe(r, key_at(5, 1), &cluster), 0u);
  EXPECT_EQ(cluster, 105u);
  // The key is on disk and in the bitmap, but its copy in memory was overwritten by cluster 5000.
  // Memory can no longer decide, so the status is 2 and not 1.
  EXPECT_EQ(probe(r, key_at(0, 1), &cluster), 2u);  // slot 0 holds the new entry now
  EXPECT_EQ(array()->reads(), reads);
}

TEST_F(HybridCycleTest, CheapToCheckOut) {
  bp_cycle_cache* r = hybrid(0, {});
  EXPECT_TRUE(bp_hybrid_cycle_is_cheap_to_check_out(state(r)));
  add(r, 1, key_at(1, 1));
  EXPECT_TRUE(bp_hybrid_cycle_is_cheap_to_check_out(state(r)));
  add(r, 2, key_at(2, 1));
  EXPECT_FALSE(bp_hybrid_cycle_is_cheap_to_check_out(state(r)));
  // The loop adds 1008 entries to the 2 already held, giving 1010 of 1012: too many to be cheap as
  // a small change and one short of nearly full.
  for (uint32_t i = 3; i <= 1010; ++i) add(r, i, key_at(i, 1));  // capacity - 2 held
  EXPECT_FALSE(bp_hybrid_cycle_is_cheap_to_check_out(state(r)));
  add(r, 1011, key_at(1011, 1));
  EXPECT_TRUE(bp_hybrid_cycle_is_cheap_to_check_out(state(r)));
}

TEST_F(HybridCycleTest, PendingRecordsTooLargeForTheWriteCacheGoToDisk) {
  struct Case {
    const char* name;
    int64_t write_cache_size;
    uint32_t cycle;
    uint32_t entries;
  } const cases[] = {
      {"more than the write cache holds", 16384, 0, 1100},     // capacity 1012
      {"above 32767, though it would fit", 524288, 2, 33000},  // capacity 37127
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set(bp_test_setting::kWriteCacheSize, c.write_cache_size);
    // The cycles below the tested one are stored too, so that the array reaches as far as cycle 2
    // in the second case.
    for (uint32_t n = 0; n <= c.cycle; ++n) empty_cycle(n);
    std::vector<Entry> added;
    // The first argument of key_at repeats after 1000 entries while the second keeps counting, so
    // every key is distinct. Clusters start at 1; the last of 1100 entries is key_at(99, 1099)
    // with cluster 1100, which is what the final lookup expects.
    for (uint32_t i = 0; i < c.entries; ++i) added.emplace_back(key_at(i % 1000, i), 1 + i);
    save_pending(c.cycle, added, {});
    bp_cycle_cache* r = record(BP_INDEX_CACHE_HYBRID, c.cycle);
    bp_cycle_io x = cio();
    ASSERT_EQ(take_error(bp_cycle_cache_load(r, &x, nullptr)), "");
    // An empty write cache together with the full count on disk shows that the load merged the
    // pending record into the cycle instead of keeping it in memory.
    EXPECT_EQ(bp_index_write_cache_count(wc(r)), 0u);
    EXPECT_EQ(bp_cycle_get_entry_count(load(c.cycle).get()), c.entries);
    EXPECT_EQ(bp_cycle_cache_get_entry_count(r), c.entries);
    EXPECT_EQ(find(r, key_at((c.entries - 1) % 1000, c.entries - 1)), c.entries);
  }
}

TEST_F(HybridCycleTest, SaveUsesTheDiskCacheWhenItCanHoldTheChanges) {
  bp_cycle_cache* r = hybrid(0, {{key_at(1, 1), 11}});
  add(r, 22, key_at(2, 2));
  remove(r, 11, key_at(1, 1));
  disk_cache();
  bp_cycle_io x = cio();
  ASSERT_EQ(take_error(bp_cycle_cache_save(r, &x)), "");
  EXPECT_FALSE(bp_index_disk_cache_is_consumed(disk_cache(), 0));
  EXPECT_EQ(bp_cycle_get_entry_count(load(0).get()), 1u);  // the cycle itself is unchanged
  // Without a disk cache the changes are merged into the cycle.
  bp_cycle_io plain = io();
  // The second save can only merge these changes because the first one left them in the write
  // cache.
  ASSERT_EQ(take_error(bp_cycle_cache_save(r, &plain)), "");
  CyclePtr image = load(0);
  EXPECT_EQ(bp_cycle_find_entry(image.get(), 22, key_at(2, 2)), 2);
  EXPECT_EQ(bp_cycle_find_entry(image.get(), 11, key_at(1, 1)), -1);
}

TEST_F(HybridCycleTest, AFailedWriteKeepsTheChangesInMemory) {
  bp_cycle_cache* r = hybrid(0, {{key_at(1, 1), 11}});
  add(r, 22, key_at(2, 2));
  remove(r, 11, key_at(1, 1));
  bp_cycle_io x = cio();
  array()->fail_writes(EIO);
  // The temporary spare image lives until the end of the full expression, long enough for the
  // call.
  EXPECT_NE(take_error(bp_cycle_cache_write_back(r, &x, new_cycle().get())), "");
  EXPECT_NE(take_error(bp_hybrid_cycle_flush(r, &x)), "");
  array()->fail_writes(0);
  // One addition and one deletion are still held, and both keep answering lookups after the two
  // failed attempts.
  EXPECT_EQ(bp_index_write_cache_count(wc(r)), 2u);
  EXPECT_EQ(find(r, key_at(2, 2)), 22u);
  EXPECT_EQ(find(r, key_at(1, 1)), 0u);
  CyclePtr spare = new_cycle();
  ASSERT_EQ(take_error(bp_cycle_cache_write_back(r, &x, spare.get())), "");
  EXPECT_EQ(bp_index_write_cache_count(wc(r)), 0u);
  CyclePtr image = load(0);
  EXPECT_EQ(bp_cycle_find_entry(image.get(), 22, key_at(2, 2)), 2);
  EXPECT_EQ(bp_cycle_find_entry(image.get(), 11, key_at(1, 1)), -1);
}

TEST_F(HybridCycleTest, AnAddThatCannotFlushFailsAndChangesNothing) {
  bp_cycle_cache* r = hybrid(0, {});
  for (uint32_t i = 0; i < 1011; ++i) add(r, 100 + i, key_at(i, 1));
  // Failing the reads is enough to stop the add: the flush it needs first has to read the cycle
  // before it can merge into it.
  array()->fail_reads(EIO);
  bp_cycle_io x = cio();
  EXPECT_NE(take_error(bp_cycle_cache_add_entry(r, &x, 9999, key_at(3000, 1), scratch_bucket())), "");
  array()->fail_reads(0);
  EXPECT_EQ(bp_index_write_cache_new_count(wc(r)), 1011u);
  EXPECT_EQ(bp_cycle_cache_get_entry_count(r), 1011u);
}

TEST_F(HybridCycleTest, CheckOutMergesAndCheckInRebuildsTheBitmap) {
  bp_cycle_cache* r = hybrid(0, {{key_at(1, 1), 11}});
  add(r, 22, key_at(2, 2));
  remove(r, 11, key_at(1, 1));
  bp_cycle_io x = cio();
  bp_cycle* image = nullptr;
  ASSERT_EQ(take_error(bp_cycle_cache_check_out(r, &x, &image)), "");
  EXPECT_EQ(bp_index_write_cache_count(wc(r)), 0u);
  EXPECT_EQ(bp_cycle_find_entry(image, 22, key_at(2, 2)), 2);
  EXPECT_EQ(bp_cycle_find_entry(image, 11, key_at(1, 1)), -1);
  ASSERT_EQ(take_error(bp_cycle_cache_check_in(r, &x, image)), "");
  // The key was in the bitmap built at load and its entry has since been deleted. Its bit is gone
  // only because check-in builds the bitmap anew from the image.
  EXPECT_FALSE(bp_bitmap_test_key(&state(r)->bitmap, key_at(1, 1)));
  EXPECT_TRUE(bp_bitmap_test_key(&state(r)->bitmap, key_at(2, 2)));
  EXPECT_EQ(bp_cycle_cache_get_entry_count(r), 1u);
}

TEST_F(HybridCycleTest, WithoutABitmapEveryLookupPassesToTheWriteCache) {
  set(bp_test_setting::kBitmapSize, 0);
  bp_cycle_cache* r = hybrid(0, {{key_at(1, 1), 11}});
  EXPECT_FALSE(state(r)->bitmap_enabled);
  uint32_t cluster = 0;
  // With a bitmap this absent key would be rejected without a read; without one the write cache
  // knows nothing of it, so only the disk can tell.
  EXPECT_EQ(probe(r, key_at(2, 2), &cluster), 2u);
  EXPECT_EQ(stat(BP_STAT_BITMAP_TEST_COUNT), 0);
  bp_index_memory_usage usage{};
  bp_cycle_cache_add_memory_usage(r, settings(), &usage);
  EXPECT_EQ(usage.total, 56u + 1012 * 12 + 32 + 16);
  EXPECT_EQ(usage.bitmap, 0u);
}

}  // namespace
