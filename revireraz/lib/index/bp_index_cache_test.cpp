/*
 * Drives one index cache on a single thread and checks how cycles lose their place in memory under
 * pressure, how locks are shared, and how records come and go. The fixture stores empty cycles in
 * the array, creates the cache over them and swaps the sweep pause for a counter, so a roll-over
 * that finds only busy cycles ends at once. Tests then add entries under a cycle's lock, call the
 * roll-over and compare the per-mode counts. Entries are looked up again through a separately
 * loaded cycle to show that they were written back. Log messages of a roll-over appear only once a
 * cycle is fetched, so some tests fetch one before they read the log.
 */
#include "revireraz/lib/index/bp_index_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib_brisvane_c/misc.h"
#include "lib_brisvane_c/usebanks.h"
#include "revireraz/lib/index/bp_index_test_util.h"

namespace {

using namespace bp_index_test;

class IndexCacheTest : public IndexTest {
 protected:
  void TearDown() override {
    if (ic_ != nullptr) bp_index_cache_destroy(ic_);
  }
  // An index cache of n stored, empty cycles in a mode; sweeps are counted
  // instead of slept.
  void make(uint32_t mode, uint32_t n) {
    // The cycles must be in the array before the cache exists, because each is added with load_now
    // and without an image, which makes the cache read it from there.
    for (uint32_t c = 0; c < n; ++c) store(new_cycle(c).get());
    ASSERT_EQ(take_error(bp_index_cache_create(&ic_, log(), settings(), nullptr, array(), stats(), mode)), "");
    bp_index_cache_set_sleep(ic_, count_sleep, this);
    for (uint32_t c = 0; c < n; ++c)
      ASSERT_EQ(take_error(bp_index_cache_add_cycle(ic_, 0, kCycle0SplitThreshold, true, nullptr)), "");
  }
  // Stands in for the sleep between sweeps; user is the fixture passed in make, so each test
  // starts with zero counts.
  static void count_sleep(void* user, uint32_t ms) {
    auto* t = static_cast<IndexCacheTest*>(user);
    ++t->sleeps_;
    t->slept_ms_ += ms;
  }
  void add(uint32_t n, uint32_t cluster, uint64_t key) {
    bp_cycle_cache* r = bp_index_cache_lock_cycle(ic_, n);
    EXPECT_EQ(take_error(bp_cycle_cache_add_entry(r, bp_index_cache_io(ic_), cluster, key, scratch_bucket())), "");
    bp_index_cache_unlock_cycle(ic_, r);
  }
  // Reading the mode goes through the cycle's lock, so the caller may not hold that cycle. The
  // fetch also brings out pending roll messages, and some calls are made just for that.
  uint32_t mode_of(uint32_t n) {
    bp_cycle_cache* r = bp_index_cache_lock_cycle(ic_, n);
    uint32_t mode = bp_cycle_cache_get_mode(r);
    bp_index_cache_unlock_cycle(ic_, r);
    return mode;
  }
  std::vector<uint32_t> counts() {
    std::vector<uint32_t> out;
    for (uint32_t m = 0; m <= 4; ++m) out.push_back(bp_index_cache_get_mode_cycle_count(ic_, m));
    return out;
  }
  bool on_disk(uint32_t n, uint32_t cluster, uint64_t key) {
    return bp_cycle_find_entry(load(n).get(), cluster, key) >= 0;
  }

  bp_index_cache* ic_ = nullptr;
  int sleeps_ = 0;
  uint64_t slept_ms_ = 0;
};

// Counts per mode: disk, hybrid, memory, compact, extended.
using Counts = std::vector<uint32_t>;

// The reclaim function below captures nothing and takes no arguments, so it reaches the cache
// through this global.
bp_index_cache* g_reclaiming = nullptr;

TEST_F(IndexCacheTest, RollsMemoryToHybridToDiskWithNotices) {
  make(BP_INDEX_CACHE_MEMORY, 3);
  for (uint32_t n = 0; n < 3; ++n) add(n, 10 + n, key_at(n, 1));  // held in memory only
  EXPECT_EQ(counts(), (Counts{0, 0, 3, 0, 0}));

  // The self-imposed memory limit runs out; the memory banks' reclaim asks
  // the index cache to give memory back, as the revireraz registry does.
  g_reclaiming = ic_;
  usebanks_set_reclaim_function([] {
    // The limit in force is remembered and put back after the roll, so the allocation that
    // triggered the reclaim is still measured against it.
    uint64_t held = usebanks_get_memory_limit();
    usebanks_set_memory_limit(kMemNoLimit);  // the roll itself may allocate
    bool released = bp_index_cache_release_memory(g_reclaiming);
    usebanks_set_memory_limit(held);
    return released;
  });
  // Ten bytes above current use: the 64 KiB request below cannot fit, so it must trigger the
  // reclaim.
  uint64_t limit = mem_bank_bytes_in_use(mem_default_bank()) + 10;
  usebanks_set_memory_limit(limit);
  void* p = mem_alloc(64 * 1024);
  mem_free(p);
  usebanks_set_reclaim_function(nullptr);
  EXPECT_EQ(logged("Running low on memory."), 0u);  // reported at the next fetch
  // This fetch logs the pending notice; the mode it returns is not needed.
  mode_of(2);
  usebanks_set_memory_limit(kMemNoLimit);
  char text[MISC_TEXT_SIZE];
  std::string notice = std::string("Running low on memory. Rolling index cache mode from memory to hybrid mode. ") +
                       "Encountered self-imposed limit (" + misc_bytes_to_text(limit, text) + ").";
  EXPECT_EQ(logged_at(LOG_NOTICE, notice), 1u);
  // One reclaim moved one cycle only, yet the current mode has already dropped to hybrid for
  // cycles added from here on.
  EXPECT_EQ(counts(), (Counts{0, 1, 2, 0, 0}));
  EXPECT_EQ(bp_index_cache_get_mode(ic_), BP_INDEX_CACHE_HYBRID);
  EXPECT_TRUE(on_disk(0, 10, key_at(0, 1)));  // written back before it left memory

  EXPECT_TRUE(bp_index_cache_release_memory(ic_));
  EXPECT_TRUE(bp_index_cache_release_memory(ic_));
  EXPECT_EQ(counts(), (Counts{0, 3, 0, 0, 0}));
  ASSERT_EQ(take_error(bp_index_cache_add_cycle(ic_, 0, kCycle0SplitThreshold, false, nullptr)), "");
  EXPECT_EQ(mode_of(3), BP_INDEX_CACHE_HYBRID);  // new cycles follow the current mode
  for (uint32_t n = 0; n < 3; ++n) EXPECT_TRUE(on_disk(n, 10 + n, key_at(n, 1)));

  // Four calls for four cycles: the three original ones and the one added in hybrid mode.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(bp_index_cache_release_memory(ic_)) << i;
  EXPECT_EQ(counts(), (Counts{4, 0, 0, 0, 0}));
  mode_of(0);
  EXPECT_EQ(logged_at(LOG_NOTICE, "Running low on memory. Rolling index cache mode from hybrid to disk mode."), 1u);
  // With every cycle on disk there is no candidate at all, so the call gives up without a single
  // sweep pause.
  EXPECT_FALSE(bp_index_cache_release_memory(ic_));
  EXPECT_EQ(sleeps_, 0);
  ASSERT_EQ(take_error(bp_index_cache_add_cycle(ic_, 0, kCycle0SplitThreshold, false, nullptr)), "");
  EXPECT_EQ(mode_of(4), BP_INDEX_CACHE_DISK);
}

TEST_F(IndexCacheTest, CompactCyclesRollToHybrid) {
  make(BP_INDEX_CACHE_COMPACT, 2);
  add(1, 7, key_at(1, 1));
  EXPECT_TRUE(bp_index_cache_release_memory(ic_));
  EXPECT_TRUE(bp_index_cache_release_memory(ic_));
  EXPECT_EQ(counts(), (Counts{0, 2, 0, 0, 0}));
  EXPECT_TRUE(on_disk(1, 7, key_at(1, 1)));
}

TEST_F(IndexCacheTest, DiskAndExtendedCachesHaveNothingToGive) {
  for (uint32_t mode : {BP_INDEX_CACHE_DISK, BP_INDEX_CACHE_EXTENDED}) {
    if (ic_ != nullptr) bp_index_cache_destroy(ic_);
    // Cleared so that TearDown does not destroy the old cache a second time if creating the next
    // one fails.
    ic_ = nullptr;
    open_array();
    make(mode, 2);
    EXPECT_FALSE(bp_index_cache_release_memory(ic_));
    EXPECT_EQ(sleeps_, 0);
  }
}

TEST_F(IndexCacheTest, BusyCyclesAreSweptThenLeftAlone) {
  make(BP_INDEX_CACHE_MEMORY, 2);
  bp_cycle_cache* a = bp_index_cache_lock_cycle(ic_, 0);
  // Needs a pool of at least two mutexes; with one, cycle 1 would share cycle 0's lock and this
  // thread would wait for itself.
  bp_cycle_cache* b = bp_index_cache_lock_cycle(ic_, 1);
  EXPECT_FALSE(bp_index_cache_release_memory(ic_));
  EXPECT_EQ(sleeps_, 10);  // IndexSweepCount_
  // Ten pauses of 500 ms each, 5000 ms in total, which the counter only adds up.
  EXPECT_EQ(slept_ms_, 10u * 500);
  EXPECT_EQ(counts(), (Counts{0, 0, 2, 0, 0}));
  bp_index_cache_unlock_cycle(ic_, b);
  bp_index_cache_unlock_cycle(ic_, a);
  // Nothing was skipped for good: the next call rolls to hybrid.
  EXPECT_TRUE(bp_index_cache_release_memory(ic_));
  EXPECT_EQ(counts(), (Counts{0, 1, 1, 0, 0}));
}

TEST_F(IndexCacheTest, AFailedWriteBackKeepsTheCycleAndItsChanges) {
  make(BP_INDEX_CACHE_MEMORY, 2);
  add(0, 10, key_at(0, 1));
  add(1, 11, key_at(1, 1));
  array()->fail_block_writes(0, EIO);
  EXPECT_TRUE(bp_index_cache_release_memory(ic_));  // cycle 0 fails, cycle 1 goes
  EXPECT_EQ(mode_of(0), BP_INDEX_CACHE_MEMORY);
  EXPECT_EQ(mode_of(1), BP_INDEX_CACHE_HYBRID);
  EXPECT_EQ(logged_at(LOG_WARNING, "Could not write back index cycle 0; it stays in its cache mode."), 1u);
  EXPECT_FALSE(bp_index_cache_release_memory(ic_));  // only cycle 0 is left, and it still fails
  EXPECT_EQ(mode_of(0), BP_INDEX_CACHE_MEMORY);
  bp_cycle_cache* r = bp_index_cache_lock_cycle(ic_, 0);
  // The cast holds only because cycle 0 is still in memory mode, as checked just above; the entry
  // must have survived two failed write-backs.
  EXPECT_GE(bp_cycle_find_entry(static_cast<bp_cycle*>(r->state), 10, key_at(0, 1)), 0);
  bp_index_cache_unlock_cycle(ic_, r);
  array()->fail_block_writes(0, 0);
  EXPECT_TRUE(bp_index_cache_release_memory(ic_));
  // Cycle 0 joins cycle 1 in hybrid mode; cycle 1 does not go to disk while a memory cycle can
  // still be rolled.
  EXPECT_EQ(counts(), (Counts{0, 2, 0, 0, 0}));
  EXPECT_TRUE(on_disk(0, 10, key_at(0, 1)));
}

TEST_F(IndexCacheTest, CyclesShareThePoolMutexModuloItsSize) {
  set(bp_test_setting::kMutexCount, 2);
  make(BP_INDEX_CACHE_DISK, 3);
  bp_cycle_cache* zero = bp_index_cache_lock_cycle(ic_, 0);
  // 2 mod 2 and 0 mod 2 are both 0, so cycle 2 is busy while cycle 0 is held; cycle 1 uses mutex 1
  // and stays free.
  EXPECT_EQ(bp_index_cache_try_lock_cycle(ic_, 2), nullptr);
  bp_cycle_cache* one = bp_index_cache_try_lock_cycle(ic_, 1);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(bp_cycle_cache_get_cycle_number(one), 1u);
  bp_index_cache_unlock_cycle(ic_, one);
  bp_index_cache_unlock_cycle(ic_, zero);
  bp_cycle_cache* two = bp_index_cache_try_lock_cycle(ic_, 2);
  ASSERT_NE(two, nullptr);
  bp_index_cache_unlock_cycle(ic_, two);
}

TEST_F(IndexCacheTest, AddAndRemoveCycles) {
  make(BP_INDEX_CACHE_MEMORY, 2);
  EXPECT_EQ(bp_index_cache_get_cycle_count(ic_), 2u);
  bp_index_cache_remove_last_cycle(ic_);
  bp_index_cache_remove_last_cycle(ic_);
  EXPECT_EQ(counts(), (Counts{0, 0, 0, 0, 0}));
  EXPECT_BV_ASSERT(bp_index_cache_remove_last_cycle(ic_), "There are no cycles in the index cache.");
  // Both cycles are gone, so even number 0 is out of range.
  EXPECT_BV_ASSERT((void)bp_index_cache_lock_cycle(ic_, 0), "Cycle number too high.");
  EXPECT_BV_ASSERT((void)bp_index_cache_get_mode_cycle_count(ic_, 5),
                   "bp_index_cache_get_mode_cycle_count: Unknown index cache mode.");
  // A load that fails still appends the cycle, and reports the error.
  array()->fail_reads(EIO);
  EXPECT_NE(take_error(bp_index_cache_add_cycle(ic_, 0, kCycle0SplitThreshold, true, nullptr)), "");
  array()->fail_reads(0);
  EXPECT_EQ(bp_index_cache_get_cycle_count(ic_), 1u);
  // The record counts as a memory cycle although nothing could be loaded into it.
  EXPECT_EQ(counts(), (Counts{0, 0, 1, 0, 0}));
}

TEST_F(IndexCacheTest, MemoryFiguresFollowTheModes) {
  make(BP_INDEX_CACHE_MEMORY, 2);
  bp_index_memory_usage usage{};
  bp_index_cache_add_memory_usage(ic_, &usage);
  // Two cycles at 56 + 524288 bytes each make 1048688.
  EXPECT_EQ(usage.total, 2u * (56 + 524288));
  EXPECT_EQ(usage.in_memory_cycles, 2u * 524288);
  EXPECT_EQ(usage.fixed_overhead, 56u);
  EXPECT_TRUE(bp_index_cache_release_memory(ic_));
  // The call adds to what it is given, so the figures are zeroed before the second reading.
  usage = {};
  bp_index_cache_add_memory_usage(ic_, &usage);
  EXPECT_EQ(usage.in_memory_cycles, 524288u);  // the rolled cycle is hybrid and not loaded yet
}

}  // namespace
