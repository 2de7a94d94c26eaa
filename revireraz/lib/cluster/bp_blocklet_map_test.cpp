// The blocklet map and the striped range locks under it.
#include <algorithm>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_range_lock.h"
#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/cluster/bp_blocklet_map.h"
#include "tests/fakes/cluster_fixture.h"

namespace vvtest {
namespace {

// Keeps one map at a time: Make destroys the previous one before creating the next, and TearDown
// destroys the last.
class BlockletMapTest : public ::testing::Test {
 protected:
  void SetUp() override { ClusterTestInit(); }
  void TearDown() override {
    if (map_ != nullptr) bp_blocklet_map_destroy(map_);
  }
  void Make(uint64_t capacity) {
    if (map_ != nullptr) bp_blocklet_map_destroy(map_);
    // Cleared before the create call, so that TearDown cannot destroy the old map a second time if
    // creation fails.
    map_ = nullptr;
    ASSERT_EQ(bp_blocklet_map_create(capacity, nullptr, &map_), nullptr);
  }
  // The array starts empty, so the count returned by the map is also the number of elements to
  // copy out.
  std::vector<uint32_t> Find(uint64_t key) {
    bv_array* out = bv_array_create(4);
    uint64_t n = bp_blocklet_map_find(map_, key, out);
    std::vector<uint32_t> clusters(n);
    for (uint64_t i = 0; i < n; ++i) clusters[i] = *static_cast<uint32_t*>(bv_array_element(out, i));
    bv_array_destroy(out);
    return clusters;
  }
  bp_blocklet_map* map_ = nullptr;
};

TEST_F(BlockletMapTest, SlotsAreAQuarterMoreThanTheCapacity) {
  struct Case {
    uint64_t capacity, slots;
  };
  // ceil(capacity / 0.75), and one slot for capacity 0.
  const Case cases[] = {{0, 1}, {1, 2}, {3, 4}, {4, 6}, {6, 8}, {1000, 1334}, {3000, 4000}};
  for (const Case& c : cases) {
    Make(c.capacity);
    EXPECT_EQ(bp_blocklet_map_slot_count(map_), c.slots) << c.capacity;
    // 24 bytes per two slots, and the record.
    EXPECT_GE(bp_blocklet_map_memory_size(map_), (c.slots + 1) / 2 * 24);
    EXPECT_EQ(bp_blocklet_map_memory_size(map_), bp_blocklet_map_predict_memory_size(c.capacity)) << c.capacity;
  }
}

TEST_F(BlockletMapTest, OneKeyHoldsSeveralClustersButEachPairOnce) {
  // Capacity 10 gives 14 slots, so key 77 has home 7 and its three clusters end up in slots 7, 8
  // and 9.
  Make(10);
  EXPECT_EQ(bp_blocklet_map_add(map_, 77, 5), 0u);
  EXPECT_EQ(bp_blocklet_map_add(map_, 77, 5), 1u);
  EXPECT_EQ(bp_blocklet_map_count(map_), 1u);
  EXPECT_EQ(bp_blocklet_map_add(map_, 77, 6), 1u);
  EXPECT_EQ(bp_blocklet_map_add(map_, 77, 7), 2u);
  EXPECT_EQ(Find(77), (std::vector<uint32_t>{5, 6, 7}));
  // Key 78 has home 8, inside the run of key 77: the probe passes slots 8 and 9, whose keys
  // differ, and stops at the empty slot 10.
  EXPECT_EQ(bp_blocklet_map_find(map_, 78, nullptr), 0u);
  EXPECT_FALSE(bp_blocklet_map_remove(map_, 77, 9));
  EXPECT_FALSE(bp_blocklet_map_remove(map_, 78, 5));
  EXPECT_EQ(bp_blocklet_map_count(map_), 3u);
  // Leaves a hole in slot 8; cluster 7 moves back from slot 9 to fill it, which keeps the probe
  // order 5, 7.
  EXPECT_TRUE(bp_blocklet_map_remove(map_, 77, 6));
  EXPECT_EQ(Find(77), (std::vector<uint32_t>{5, 7}));
  EXPECT_EQ(bp_blocklet_map_count(map_), 2u);
}

// Entries whose runs wrap past the last slot: removing any one of them
// leaves every other one findable.
TEST_F(BlockletMapTest, RemovalAcrossTheWrapKeepsEveryOtherEntry) {
  struct Entry {
    uint64_t key;
    uint32_t cluster;
  };
  // 16 slots: homes 14, 14, 15, 14, 0, 1 fill slots 14, 15, 0, 1, 2, 3.
  const std::vector<Entry> entries = {{14, 1}, {30, 2}, {15, 3}, {46, 4}, {16, 5}, {1, 6}};
  for (size_t gone = 0; gone < entries.size(); ++gone) {
    // A fresh map for each round, so that each removal starts from the same full run.
    Make(12);
    ASSERT_EQ(bp_blocklet_map_slot_count(map_), 16u);
    for (const Entry& e : entries) bp_blocklet_map_add(map_, e.key, e.cluster);
    // Removing the first entry shifts the whole run: 30 moves to slot 14, 15 to 15, 46 to 0, 16 to
    // 1 and 1 to 2, each one slot back.
    EXPECT_TRUE(bp_blocklet_map_remove(map_, entries[gone].key, entries[gone].cluster));
    for (size_t i = 0; i < entries.size(); ++i) {
      std::vector<uint32_t> found = Find(entries[i].key);
      EXPECT_EQ(std::count(found.begin(), found.end(), entries[i].cluster), i == gone ? 0 : 1)
          << "removed " << gone << ", looked for " << i;
    }
    EXPECT_EQ(bp_blocklet_map_count(map_), entries.size() - 1);
  }
}

TEST_F(BlockletMapTest, ForEachVisitsSlotsInOrderAndStopsWhenAsked) {
  Make(12);
  // With 16 slots these keys sit in their home slots 5, 3 and 9, so the expected order 30, 50, 90
  // differs from the order of insertion.
  bp_blocklet_map_add(map_, 5, 50);
  bp_blocklet_map_add(map_, 3, 30);
  bp_blocklet_map_add(map_, 9, 90);
  struct Walk {
    uint64_t announced = 0;
    std::vector<uint32_t> seen;
    size_t stop_after = 100;
  };
  Walk all;
  bp_blocklet_map_for_each(
      map_, &all, [](void* c, uint64_t n) { static_cast<Walk*>(c)->announced = n; },
      [](void* c, uint64_t, uint32_t cluster) {
        auto* w = static_cast<Walk*>(c);
        w->seen.push_back(cluster);
        // With stop_after 1 the first visit already returns false; the default of 100 is never
        // reached by three entries.
        return w->seen.size() < w->stop_after;
      });
  EXPECT_EQ(all.announced, 3u);
  EXPECT_EQ(all.seen, (std::vector<uint32_t>{30, 50, 90}));
  Walk one;
  one.stop_after = 1;
  bp_blocklet_map_for_each(map_, &one, nullptr, [](void* c, uint64_t, uint32_t cluster) {
    auto* w = static_cast<Walk*>(c);
    w->seen.push_back(cluster);
    return w->seen.size() < w->stop_after;
  });
  EXPECT_EQ(one.seen, std::vector<uint32_t>{30});
}

TEST_F(BlockletMapTest, StripesCoverAPowerOfTwoOfSlots) {
  struct Case {
    uint64_t slots, shift;
  };
  // The shift is the smallest that fits the slots into 4096 stripes: 100000 slots need 5, since
  // 100000 / 16 = 6250 is too many and 100000 / 32 = 3125 fits.
  const Case cases[] = {{1, 0}, {4096, 0}, {4097, 1}, {8192, 1}, {8193, 2}, {100000, 5}};
  for (const Case& c : cases) EXPECT_EQ(bv::RangeLock::shift_for(c.slots, 4096), c.shift) << c.slots;
  bv::MutexArray stripes(4096, "test stripe");
  bv::RangeLock guard(&stripes, 8192);
  EXPECT_EQ(guard.stripe_of(2 * 100), guard.stripe_of(2 * 100 + 1));
  EXPECT_EQ(guard.stripe_of(2 * 100), 100u);
  EXPECT_EQ(guard.stripe_of(8191), 4095u);
}

TEST_F(BlockletMapTest, AWrappedRangeIsTakenInOrderAndGivenBackWhole) {
  bv::MutexArray stripes(4096, "test stripe");
  {
    // 16 slots need no shift, so slot and stripe numbers are the same below.
    bv::RangeLock guard(&stripes, 16);
    guard.lock(0);
    guard.extend(1);
    guard.add_wrapping(14);
    EXPECT_EQ(guard.start(), 14u);
    EXPECT_EQ(guard.end(), 1u);
    // A failed try_lock shows that the guard holds the stripe. Stripe 7 lies outside the wrapped
    // range 14, 15, 0, 1 and must still be free.
    for (uint64_t s : {0, 1, 14, 15}) EXPECT_FALSE(stripes.try_lock(s)) << s;
    EXPECT_TRUE(stripes.try_lock(7));
    stripes.unlock(7);
  }
  for (uint64_t s = 0; s < 16; ++s) {
    EXPECT_TRUE(stripes.try_lock(s)) << s;
    stripes.unlock(s);
  }
  // Stripes wider than a slot: a wrapped range whose ends share a stripe
  // holds it once and gives it back once.
  bv::MutexArray few(2, "test stripe");
  {
    // 8 slots over 2 stripes put slots 0 to 3 on stripe 0 and 4 to 7 on stripe 1. The range from 3
    // round to 1 therefore starts and ends on stripe 0.
    bv::RangeLock guard(&few, 8);
    guard.lock(0);
    guard.extend(1);
    guard.add_wrapping(3);
  }
  EXPECT_TRUE(few.try_lock(0));
  EXPECT_TRUE(few.try_lock(1));
  few.unlock(0);
  few.unlock(1);
}

TEST_F(BlockletMapTest, MisuseStopsTheProcess) {
  // One slot only, so the single add below fills the table and leaves no empty slot for the next
  // operation.
  Make(0);
  EXPECT_DEATH(bp_blocklet_map_add(map_, 1, 0), "Invalid cluster number");
  EXPECT_DEATH(bp_blocklet_map_remove(map_, 1, 0), "Invalid cluster number");
  bp_blocklet_map_add(map_, 1, 1);
  // The add stops in LockRun, before its own probe starts. Death tests run the statement in a
  // child process, so the map here is unchanged.
  EXPECT_DEATH(bp_blocklet_map_add(map_, 2, 2), "must always have an empty slot");
  bv_array* wrong = bv_array_create(8);
  // The element size is checked before any stripe is taken, so this message appears although the
  // table is full.
  EXPECT_DEATH(bp_blocklet_map_find(map_, 1, wrong), "Element size mismatch.");
  bv_array_destroy(wrong);
  bv::MutexArray stripes(4, "test stripe");
  // The held range starts at slot 5 rather than slot 0, so a part ending at the last slot does not
  // join it.
  EXPECT_DEATH(
      {
        bv::RangeLock guard(&stripes, 8);
        guard.lock(5);
        guard.add_wrapping(6);
      },
      "Not an adjacent range");
  // Slot 1 is skipped. Slots 0 and 2 lie on neighbouring stripes here, so adjacency is judged by
  // slots, not stripes.
  EXPECT_DEATH(
      {
        bv::RangeLock guard(&stripes, 8);
        guard.lock(0);
        guard.extend(2);
      },
      "Range must be adjacent existing locked range.");
}

}  // namespace
}  // namespace vvtest
