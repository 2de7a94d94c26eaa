// Many threads adding, finding and removing in one blocklet map, their keys
// sharing probe runs and stripes (also run under ThreadSanitizer).
#include <atomic>
#include <thread>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "revireraz/lib/cluster/bp_blocklet_map.h"
#include "tests/fakes/cluster_fixture.h"

namespace vvtest {
namespace {

TEST(BlockletMapThreadTest, ConcurrentUseKeepsEveryEntryAndTheExactCount) {
  ClusterTestInit();
  constexpr uint32_t kThreads = 8;
  constexpr uint64_t kPerThread = 4000;
  bp_blocklet_map* map = nullptr;
  // Enough slots for all entries, few enough that runs merge and wrap.
  ASSERT_EQ(bp_blocklet_map_create(kThreads * kPerThread + 10, nullptr, &map), nullptr);
  std::atomic<uint64_t> misses{0};
  std::atomic<uint64_t> wrong_removals{0};
  // Every thread uses the same keys, spread over the whole key space.
  auto key_of = [](uint64_t i) {
    uint64_t z = i + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  };
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      uint32_t cluster = t + 1;
      for (uint64_t i = 0; i < kPerThread; ++i) bp_blocklet_map_add(map, key_of(i), cluster);
      bv_array* found = bv_array_create(4);
      for (uint64_t i = 0; i < kPerThread; ++i) {
        bv_array_clear(found);
        uint64_t n = bp_blocklet_map_find(map, key_of(i), found);
        bool mine = false;
        for (uint64_t k = 0; k < n; ++k) mine = mine || *static_cast<uint32_t*>(bv_array_element(found, k)) == cluster;
        if (!mine) ++misses;
      }
      bv_array_destroy(found);
      for (uint64_t i = 0; i < kPerThread; i += 2)
        if (!bp_blocklet_map_remove(map, key_of(i), cluster)) ++wrong_removals;
      for (uint64_t i = 0; i < kPerThread; i += 2)
        if (bp_blocklet_map_remove(map, key_of(i), cluster)) ++wrong_removals;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(misses.load(), 0u);
  EXPECT_EQ(wrong_removals.load(), 0u);
  EXPECT_EQ(bp_blocklet_map_count(map), kThreads * kPerThread / 2);
#if !defined(VV_UNDER_TSAN)
  // A walk holds all 4096 stripes at once, more than ThreadSanitizer can
  // follow in one thread (64).
  uint64_t walked = 0;
  bp_blocklet_map_for_each(map, &walked, nullptr, [](void* c, uint64_t, uint32_t) {
    ++*static_cast<uint64_t*>(c);
    return true;
  });
  EXPECT_EQ(walked, kThreads * kPerThread / 2);
#endif
  bp_blocklet_map_destroy(map);
}

}  // namespace
}  // namespace vvtest
