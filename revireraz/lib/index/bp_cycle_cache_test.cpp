/*
 * Checks the cycle cache by running the same operations on records of different modes and
 * comparing the results with hand-worked expectations. Most tests build an image, store it in the
 * test array, take a record for that cycle and operate on it; the first operation loads the cycle,
 * so the image has to be stored before it. Results are then judged through lookups, read and
 * statistics counters, the record's content, or the cycle read back from the array. Tests that
 * loop over modes reuse cycle 0 or 2, so they store fresh content for a turn wherever an earlier
 * one changed it.
 */
#include "revireraz/lib/index/bp_cycle_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "revireraz/lib/cluster/bp_cluster_ports.h"
#include "revireraz/lib/index/bp_disk_cache_cycle.h"
#include "revireraz/lib/index/bp_index_disk_cache.h"
#include "revireraz/lib/index/bp_index_test_util.h"

namespace {

using namespace bp_index_test;

// Adds nothing to the base; it only gives these tests a suite name of their own.
class CycleCacheTest : public CycleCacheTestBase {};

// ---- One script through all five modes ----

TEST_F(CycleCacheTest, EveryModeGivesTheSameResults) {
  // The expected state, kept apart from the code under test.
  std::map<uint64_t, uint32_t> model;
  struct Outcome {
    std::vector<uint32_t> finds;
    // A multiset, so an entry held twice shows up as a difference, which a set would hide.
    std::multiset<Entry> content;
    uint64_t count;
  };
  std::vector<Outcome> outcomes;
  empty_cycle(0);
  for (uint32_t mode : kModes) {
    SCOPED_TRACE(kModeNames[mode]);
    // Cleared at the start of a turn and not at its end: the last turn's model has to survive the
    // loop, where it becomes the expected content for all modes.
    model.clear();
    // Puts an empty cycle back in the array, so that entries the previous mode wrote do not reach
    // this one.
    store(new_cycle(0).get());
    bp_cycle_cache* r = record(mode);
    Outcome out;
    // 50 keys of one home overflow bucket 5 into 6; then 1100 keys spread
    // over many buckets (enough to flush a hybrid write cache), half of
    // them added after a lookup.
    for (uint32_t i = 0; i < 50; ++i) {
      // A bucket has 42 slots, so entries 0 to 41 fill bucket 5 and the last 8 go to bucket 6.
      add(r, 1000 + i, key_at(5, i));
      model[key_at(5, i)] = 1000 + i;
    }
    for (uint32_t i = 0; i < 1100; ++i) {
      // Homes run from 100 to 899, clear of buckets 5 and 6. From i = 800 on they repeat, so homes
      // 100 to 399 get two entries and the other 500 get one.
      uint64_t key = key_at(100 + i % 800, 7000 + i);
      if (i % 2 == 0) {
        add(r, 5000 + i, key);
      } else {
        // The third argument is the cluster to add once the lookup has missed, so this path goes
        // through the lookup's context. The 0 confirms that the key was not there before.
        EXPECT_EQ(find(r, key, 5000 + i), 0u);
      }
      model[key] = 5000 + i;
    }
    // Deletions from the full home bucket pull overflowed entries back.
    for (uint32_t i = 0; i < 10; ++i) {
      remove(r, 1000 + i, key_at(5, i));
      model.erase(key_at(5, i));
    }
    for (uint32_t i = 0; i < 1100; i += 50) {
      // Removes 22 of the 1100 (i = 0, 50, ... 1050). With the 40 left in home 5, the model ends
      // at 1118 entries.
      remove(r, 5000 + i, key_at(100 + i % 800, 7000 + i));
      model.erase(key_at(100 + i % 800, 7000 + i));
    }
    remove(r, 4242, key_at(9, 9));  // missing: no error
    for (uint64_t key :
         {key_at(5, 3), key_at(5, 45), key_at(100, 7000), key_at(101, 7001), key_at(300, 7200), key_at(900, 1)}) {
      // The keys cover different fates: (5, 3) was deleted, (5, 45) first went to the overflow
      // bucket and stays as cluster 1045, (100, 7000) and (300, 7200) are i = 0 and i = 200 and
      // were deleted, (101, 7001) stays as 5001, and (900, 1) was not added.
      uint32_t found = find(r, key);
      // The count check comes first because operator[] would insert a missing key with cluster 0
      // and so spoil the expected content.
      EXPECT_EQ(found, model.count(key) ? model[key] : 0u) << std::hex << key;
      out.finds.push_back(found);
    }
    bp_cycle_io x = cio();
    // The save has to come before the unload below, which drops in-memory changes without writing
    // them.
    ASSERT_EQ(take_error(bp_cycle_cache_save(r, &x)), "");
    out.content = content(r);
    out.count = bp_cycle_cache_get_entry_count(r);
    // What reached the disk equals what the cycle holds.
    bp_cycle_cache_unload(r);
    // Reading the content loads the cycle again, so this compares what was saved with what was
    // held before the unload.
    EXPECT_EQ(content(r), out.content);
    outcomes.push_back(out);
  }
  std::multiset<Entry> expected(model.begin(), model.end());
  for (size_t m = 0; m < outcomes.size(); ++m) {
    // Here the name is picked by position in kModes, not by mode value; the label fits only while
    // kModes lists the modes in numeric order.
    SCOPED_TRACE(kModeNames[m]);
    EXPECT_EQ(outcomes[m].finds, outcomes[0].finds);
    EXPECT_EQ(outcomes[m].content, expected);
    EXPECT_EQ(outcomes[m].count, outcomes[0].count);
  }
}

// ---- Probe, then lookup on disk ----

TEST_F(CycleCacheTest, ProbeAndLookupOnDiskPairs) {
  // Statuses as the cases use them: 0 found, 1 surely absent, 2 unknown without a disk read.
  // Hybrid gives 2 for the stored key but 1 for the absent one, because a Bloom filter can rule a
  // key out but cannot confirm it.
  struct Case {
    uint32_t mode;
    uint32_t probe_present;  // status for a stored key
    uint32_t probe_absent;   // status for a key the cycle lacks
    bool disk_finds;         // the lookup on disk finds the stored key
  } const cases[] = {
      {BP_INDEX_CACHE_DISK, 2, 2, true},      {BP_INDEX_CACHE_HYBRID, 2, 1, true},
      {BP_INDEX_CACHE_MEMORY, 0, 1, false},   {BP_INDEX_CACHE_COMPACT, 0, 1, false},
      {BP_INDEX_CACHE_EXTENDED, 0, 1, false},
  };
  CyclePtr image = new_cycle(0);
  bp_cycle_add_entry(image.get(), nullptr, 77, key_at(40, 1));
  store(image.get());
  for (const Case& c : cases) {
    SCOPED_TRACE(kModeNames[c.mode]);
    bp_cycle_cache* r = record(c.mode);
    bp_cycle_io x = cio();
    bp_cycle_io* px = &x;
    auto probe = [&](uint64_t key, uint32_t* cluster) {
      Matcher m;
      // 99 is no status in the table, so a probe that leaves it unset fails the comparison.
      uint32_t status = 99;
      bp_lookup_context context{key, 0};
      EXPECT_EQ(take_error(bp_cycle_cache_probe(r, px, nullptr, key, Matcher::call, &m, &status, cluster, &context,
                                                scratch_bucket())),
                "");
      return status;
    };
    uint32_t cluster = 0;
    uint64_t reads = array()->reads();
    EXPECT_EQ(probe(key_at(40, 1), &cluster), c.probe_present);
    EXPECT_EQ(cluster, c.probe_present == 0 ? 77u : 0u);
    if (c.mode != BP_INDEX_CACHE_EXTENDED && c.mode != BP_INDEX_CACHE_HYBRID) {
      EXPECT_LE(array()->reads() - reads, 1u);  // the load at most
    }
    EXPECT_EQ(probe(key_at(41, 1), &cluster), c.probe_absent);
    Matcher m;
    // Starts as true so that the modes which do not search must actively set it to false.
    bool matched = true;
    bp_lookup_context context{key_at(40, 1), 0};
    reads = array()->reads();
    ASSERT_EQ(take_error(bp_cycle_cache_lookup_on_disk(r, &x, nullptr, nullptr, key_at(40, 1), Matcher::call, &m,
                                                       &matched, &cluster, &context, scratch_bucket())),
              "");
    EXPECT_EQ(matched, c.disk_finds);
    EXPECT_EQ(cluster, c.disk_finds ? 77u : 0u);
    // Bucket 40 holds the match, so the walk ends after one read. The modes whose probe already
    // gave a final answer must not read at all.
    EXPECT_EQ(array()->reads() - reads, c.disk_finds ? 1u : 0u);
  }
}

// ---- Pending records of index_cache.dat ----

TEST_F(CycleCacheTest, APendingRecordIsAppliedOnce) {
  const std::vector<Entry> added = {{key_at(3, 1), 31}, {key_at(4, 1), 41}};
  const std::vector<Entry> deleted = {{key_at(5, 1), 51}};
  for (uint32_t mode : kModes) {
    SCOPED_TRACE(kModeNames[mode]);
    CyclePtr image = new_cycle(0);
    bp_cycle_add_entry(image.get(), nullptr, 51, key_at(5, 1));
    bp_cycle_add_entry(image.get(), nullptr, 31, key_at(3, 1));  // already held: not added twice
    store(image.get());
    // One addition is new, one repeats an entry already in the image, and the deletion hits a
    // stored entry, so both the plain and the duplicate case are applied in one load.
    save_pending(0, added, deleted);
    bp_cycle_cache* r = record(mode);
    bp_cycle_io x = cio();
    ASSERT_EQ(take_error(bp_cycle_cache_load(r, &x, nullptr)), "");
    EXPECT_TRUE(bp_index_disk_cache_is_consumed(disk_cache(), 0));
    EXPECT_FALSE(bp_index_disk_cache_is_open(disk_cache()));  // the file went with its last record
    std::multiset<Entry> expected = {{key_at(3, 1), 31}, {key_at(4, 1), 41}};
    EXPECT_EQ(find(r, key_at(4, 1)), 41u);
    EXPECT_EQ(find(r, key_at(5, 1)), 0u);
    ASSERT_EQ(take_error(bp_cycle_cache_save(r, &x)), "");
    bp_cycle_cache_unload(r);
    // The second load shows that the applied changes outlive the unload. The multiset comparison
    // would reveal a lost entry, a doubled 31 or a returned 51.
    ASSERT_EQ(take_error(bp_cycle_cache_load(r, &x, nullptr)), "");
    EXPECT_EQ(content(r), expected);
  }
}

TEST_F(CycleCacheTest, ALoadFromAGivenImageTakesItsContent) {
  for (uint32_t mode : kModes) {
    SCOPED_TRACE(kModeNames[mode]);
    empty_cycle(2);
    CyclePtr image = new_cycle(2, 1, 0x8000000000000000);
    bp_cycle_add_entry(image.get(), nullptr, 9, key_at(8, 1));
    // Modes that keep the cycle on disk expect it there already.
    if (mode != BP_INDEX_CACHE_MEMORY && mode != BP_INDEX_CACHE_COMPACT) store(image.get());
    bp_cycle_cache* r = record(mode, 2);
    bp_cycle_io x = cio();
    ASSERT_EQ(take_error(bp_cycle_cache_load(r, &x, image.get())), "");
    EXPECT_EQ(find(r, key_at(8, 1)), 9u);
    EXPECT_EQ(bp_cycle_get_entry_count(image.get()), 1u);  // the caller's image is untouched
  }
}

TEST_F(CycleCacheTest, AKeyOfZeroIsOnlyMatchedAgainstRealEntries) {
  // Empty slots hold key 0 too; the match check must never see cluster 0.
  struct Recorder {
    std::vector<uint32_t> asked;
    // Answers "not matched" for whatever it is asked, so the walk goes on past the real entry to
    // the empty slots, where a wrong query with cluster 0 would be recorded.
    static error_stack* call(void* user, bv_log*, const void*, uint32_t cluster, bool* matched) {
      static_cast<Recorder*>(user)->asked.push_back(cluster);
      *matched = false;
      return nullptr;
    }
  };
  CyclePtr image = new_cycle(0);
  bp_cycle_add_entry(image.get(), nullptr, 8, 0);
  store(image.get());
  for (uint32_t mode : kModes) {
    SCOPED_TRACE(kModeNames[mode]);
    bp_cycle_cache* r = record(mode);
    bp_cycle_io x = cio();
    Recorder rec;
    bool matched = false;
    uint32_t cluster = 0;
    bp_lookup_context context{0, 0};
    ASSERT_EQ(take_error(bp_cycle_cache_lookup(r, &x, nullptr, nullptr, 0, Recorder::call, &rec, &matched, &cluster,
                                               &context, scratch_bucket())),
              "");
    // Exactly one query: cluster 8 once, not again from a second place a mode may look in, and
    // none for the empty slots.
    EXPECT_EQ(rec.asked, std::vector<uint32_t>{8});
  }
}

// ---- Memory-mode specifics ----

TEST_F(CycleCacheTest, MemoryHitsMoveToTheEndUnderLru) {
  // Method 6 moves a hit behind the other entries of its bucket; method 3 serves as the contrast
  // and leaves the order alone.
  for (int64_t method : {6, 3}) {
    SCOPED_TRACE(method);
    set(bp_test_setting::kSiftMethod, method);
    CyclePtr image = new_cycle(0);
    for (uint32_t i = 1; i <= 3; ++i) bp_cycle_add_entry(image.get(), nullptr, i, key_at(7, i));
    store(image.get());
    bp_cycle_cache* r = record(BP_INDEX_CACHE_MEMORY);
    EXPECT_EQ(find(r, key_at(7, 1)), 1u);
    // The cast holds only in memory mode, where state is a bp_cycle, and only after the find above
    // has loaded the record.
    bp_bucket* bucket = bp_cycle_get_bucket(static_cast<bp_cycle*>(r->state), 7);
    std::vector<uint32_t> order;
    // The unary plus yields a plain value, so push_back does not bind a reference to the slot's
    // field.
    for (uint32_t s = 0; s < 3; ++s) order.push_back(+bucket->slots[s].cluster);
    EXPECT_EQ(order, method == 6 ? std::vector<uint32_t>({2, 3, 1}) : std::vector<uint32_t>({1, 2, 3}));
  }
}

TEST_F(CycleCacheTest, DiskAddToAFullCycleOverwritesSlotZeroOfHome) {
  CyclePtr image = new_cycle(0);
  // Fills 1023 buckets of 42 slots, 42966 entries in all. Each key is placed in its own home, so
  // nothing overflows while filling.
  for (uint32_t b = 0; b < 1023; ++b)
    for (uint32_t s = 0; s < 42; ++s) bp_cycle_add_entry(image.get(), nullptr, 1 + b * 42 + s, key_at(b, s + 1));
  store(image.get());
  bp_cycle_cache* r = record(BP_INDEX_CACHE_DISK);
  add(r, 999999, key_at(12, 77));
  EXPECT_EQ(stat(BP_STAT_BUCKET_READ_FULL_COUNT), 1);
  // The add walks from bucket 12 through the whole cycle and finds all 1023 buckets full before it
  // gives up and returns to the home bucket.
  EXPECT_EQ(stat(BP_STAT_BUCKET_READ_OVERFLOW_COUNT), 1023);
  CyclePtr back = load(0);
  EXPECT_EQ(+bp_cycle_get_bucket(back.get(), 12)->slots[0].cluster, 999999u);
  // The total is unchanged because the new entry replaces an old one.
  EXPECT_EQ(bp_cycle_get_entry_count(back.get()), 42966u);
  EXPECT_EQ(logged("Adding entry to full index bucket. Clobbering old entry."), 1u);
}

// Counts what a reader's budget is charged, by operation kind.
struct CountingBudget : bp::BlobBudget {
  // Grants each request, so the budget only counts and does not cut a lookup short.
  bool check_operation(uint32_t) override { return true; }
  void spend_operation(uint32_t kind) override { ++spent[kind]; }
  std::map<uint32_t, int> spent;
};

TEST_F(CycleCacheTest, EachBucketReadOfALookupIsChargedToTheBudget) {
  CyclePtr image = new_cycle(0);
  for (uint32_t s = 0; s < 42; ++s) bp_cycle_add_entry(image.get(), nullptr, 100 + s, key_at(3, s));
  store(image.get());
  for (uint32_t mode : {BP_INDEX_CACHE_DISK, BP_INDEX_CACHE_HYBRID, BP_INDEX_CACHE_EXTENDED}) {
    SCOPED_TRACE(kModeNames[mode]);
    bp_cycle_cache* r = record(mode);
    bp_cycle_io x = cio();
    CountingBudget budget;
    Matcher m;
    bool matched = false;
    uint32_t cluster = 0;
    bp_lookup_context context{key_at(3, 99), 0};
    ASSERT_EQ(take_error(bp_cycle_cache_lookup(r, &x, &budget, nullptr, key_at(3, 99), Matcher::call, &m, &matched,
                                               &cluster, &context, scratch_bucket())),
              "");
    // Bucket 3 is full, bucket 4 ends the walk; a hybrid bitmap may
    // reject the key before any read.
    if (mode != BP_INDEX_CACHE_HYBRID || budget.spent.size() != 0) {
      // Compares the whole map: two charges of kind 2, one per bucket read, and none of another
      // kind.
      EXPECT_EQ(budget.spent, (std::map<uint32_t, int>{{2, 2}}));
    }
  }
}

TEST_F(CycleCacheTest, DiskLookupsCountEachBucketOutcome) {
  CyclePtr image = new_cycle(0);
  for (uint32_t s = 0; s < 42; ++s) bp_cycle_add_entry(image.get(), nullptr, 100 + s, key_at(3, s));
  bp_cycle_add_entry(image.get(), nullptr, 500, key_at(3, 500));  // into bucket 4
  store(image.get());
  bp_cycle_cache* r = record(BP_INDEX_CACHE_DISK);
  EXPECT_EQ(find(r, key_at(3, 500)), 500u);  // bucket 3 full, found in 4
  EXPECT_EQ(find(r, key_at(10, 1)), 0u);     // bucket 10 has room
  // The three reads are bucket 3 (overflow), bucket 4 (found) and bucket 10 (not found), so the
  // outcome counters below add up to the total.
  EXPECT_EQ(stat(BP_STAT_BUCKET_READ_COUNT), 3);
  EXPECT_EQ(stat(BP_STAT_BUCKET_READ_OVERFLOW_COUNT), 1);
  EXPECT_EQ(stat(BP_STAT_BUCKET_READ_FOUND_COUNT), 1);
  EXPECT_EQ(stat(BP_STAT_BUCKET_READ_NOT_FOUND_COUNT), 1);
  array()->fail_reads(EIO);
  bp_cycle_io x = cio();
  bool matched = false;
  uint32_t cluster = 0;
  Matcher m;
  bp_lookup_context context{key_at(3, 1), 0};
  EXPECT_NE(take_error(bp_cycle_cache_lookup(r, &x, nullptr, nullptr, key_at(3, 1), Matcher::call, &m, &matched,
                                             &cluster, &context, scratch_bucket())),
            "");
  EXPECT_EQ(stat(BP_STAT_BUCKET_READ_ERROR_COUNT), 1);
  array()->fail_reads(0);
}

// ---- Check-out and check-in ----

TEST_F(CycleCacheTest, CheckOutAndInInEveryMode) {
  for (uint32_t mode : kModes) {
    SCOPED_TRACE(kModeNames[mode]);
    empty_cycle(0);
    bp_cycle_cache* r = record(mode);
    add(r, 5, key_at(6, 1));
    bp_cycle_io x = cio();
    bp_cycle* image = nullptr;
    ASSERT_EQ(take_error(bp_cycle_cache_check_out(r, &x, &image)), "");
    EXPECT_TRUE(bp_cycle_cache_is_checked_out(r));
    // The entry was added through the record just before, so a mode that still holds it in memory
    // must merge it into the image. The 6 is the bucket, the key's home.
    EXPECT_EQ(bp_cycle_find_entry(image, 5, key_at(6, 1)), 6);
    if (mode == BP_INDEX_CACHE_MEMORY) {
      EXPECT_EQ(image, r->state);
    }
    bp_cycle_add_entry(image, nullptr, 6, key_at(6, 2));
    // From here the record owns or has freed the image, even on error, which is why the test holds
    // it as a raw pointer and does not free it.
    ASSERT_EQ(take_error(bp_cycle_cache_check_in(r, &x, image)), "");
    EXPECT_FALSE(bp_cycle_cache_is_checked_out(r));
    // The second entry went straight into the image, so the record must take its count from the
    // image at check-in.
    EXPECT_EQ(bp_cycle_cache_get_entry_count(r), 2u);
    EXPECT_EQ(find(r, key_at(6, 2)), 6u);
    // Read from the array with no save in between.
    CyclePtr disk = load(0);  // check-in writes the image
    EXPECT_EQ(bp_cycle_get_entry_count(disk.get()), 2u);
  }
}

TEST_F(CycleCacheTest, AFailedCheckOutChecksNothingOut) {
  empty_cycle(0);
  bp_cycle_cache* r = record(BP_INDEX_CACHE_DISK);
  bp_cycle_io x = cio();
  array()->fail_reads(EIO);
  bp_cycle* image = nullptr;
  EXPECT_NE(take_error(bp_cycle_cache_check_out(r, &x, &image)), "");
  // The out pointer keeps its null on failure, so the caller has nothing to free or check in.
  EXPECT_EQ(image, nullptr);
  EXPECT_FALSE(bp_cycle_cache_is_checked_out(r));
  bp_cycle_cache* m = record(BP_INDEX_CACHE_MEMORY);
  EXPECT_NE(take_error(bp_cycle_cache_load(m, &x, nullptr)), "");
  EXPECT_FALSE(bp_cycle_cache_is_loaded(m));
  array()->fail_reads(0);
}

TEST_F(CycleCacheTest, MisuseStopsTheProcess) {
  empty_cycle(1);
  bp_cycle_cache* r = record(BP_INDEX_CACHE_MEMORY, 1);
  bp_cycle_io x = cio();
  bp_cycle* image = nullptr;
  ASSERT_EQ(take_error(bp_cycle_cache_check_out(r, &x, &image)), "");
  EXPECT_BV_ASSERT((void)bp_cycle_cache_check_out(r, &x, &image), "Cycle is already checked out.");
  EXPECT_BV_ASSERT(bp_cycle_cache_unload(r), "Cycle is checked out.");
  EXPECT_BV_ASSERT((void)bp_cycle_cache_save(r, &x), "Cycle is checked out.");
  CyclePtr other = new_cycle(2);
  // This image has the wrong cycle number. The next one has the right number but is not the image
  // that was handed out, which memory mode also refuses.
  EXPECT_BV_ASSERT((void)bp_cycle_cache_check_in(r, &x, other.get()), "The cycle cache is caching a different cycle!");
  CyclePtr stranger = new_cycle(1);
  EXPECT_BV_ASSERT((void)bp_cycle_cache_check_in(r, &x, stranger.get()), "Attempting to put wrong index cycle.");
  ASSERT_EQ(take_error(bp_cycle_cache_check_in(r, &x, image)), "");
  EXPECT_BV_ASSERT((void)bp_cycle_cache_check_in(r, &x, image), "Cycle is not checked out.");
  // The context belongs to key (1, 1) but the add is for (1, 2); the slot it describes would be
  // wrong for that key.
  bp_lookup_context context{key_at(1, 1), 0};
  EXPECT_BV_ASSERT((void)bp_cycle_cache_add_entry_at(r, &x, &context, 3, key_at(1, 2), nullptr),
                   "Context does not match blocklet.");
  bp_cycle_cache* d = record(BP_INDEX_CACHE_DISK, 1);
  // Disk mode needs the caller's scratch bucket to read into, whereas memory mode works on its own
  // image.
  EXPECT_BV_ASSERT((void)bp_cycle_cache_add_entry(d, &x, 3, key_at(1, 2), nullptr), "Bucket must not be NULL.");
  EXPECT_BV_ASSERT((void)bp_cycle_cache_create(5, 0, 0, 0), "Unknown index cache mode.");
}

TEST_F(CycleCacheTest, MemoryUsageByMode) {
  struct Case {
    uint32_t mode;
    uint64_t total;
  } const cases[] = {
      {BP_INDEX_CACHE_DISK, 56},
      {BP_INDEX_CACHE_EXTENDED, 56},
      {BP_INDEX_CACHE_MEMORY, 56 + 524288},
      {BP_INDEX_CACHE_COMPACT, 56 + 512 + 46},                             // one bucket
      {BP_INDEX_CACHE_HYBRID, 56 + (1012 * 12 + 32) + (40960 + 32) + 16},  // write cache, bitmap
  };
  empty_cycle(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(kModeNames[c.mode]);
    bp_cycle_cache* r = record(c.mode);
    bp_cycle_io x = cio();
    // Loaded explicitly, since a record that is still unloaded has no state to count.
    ASSERT_EQ(take_error(bp_cycle_cache_load(r, &x, nullptr)), "");
    bp_index_memory_usage usage{};
    bp_cycle_cache_add_memory_usage(r, settings(), &usage);
    EXPECT_EQ(usage.total, c.total);
  }
}

}  // namespace
