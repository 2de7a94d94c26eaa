/*
 * Checks how the cache orders its entries under the three aging modes, and when it grows, refuses
 * or updates. Helpers turn returned value pointers back into keys and read the list order through
 * an iterator. The expected victim is the entry at the back of that order, which lookups change
 * under LRU and LFU and peeks leave alone.
 */
#include "lib_brisvane_c/bv_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#define EXPECT_ASSERTS(stmt, text) EXPECT_DEATH(stmt, ::testing::HasSubstr(text))

namespace {

// Values are the key times 10, so a value names its key.
void Put(bv_cache* c, uint64_t key) {
  uint64_t v = key * 10;
  bv_cache_put(c, &key, &v);
}

uint64_t KeyOf(void* value) { return value ? *static_cast<uint64_t*>(value) / 10 : 0; }

// Iterating does not age entries: the two walks in the LRU test return exact mirror images of each
// other.
std::vector<uint64_t> Order(bv_cache* c, uint32_t kind) {
  std::vector<uint64_t> keys;
  bv_cache_iterator it;
  bv_cache_iterator_init(c, kind, &it);
  while (void* v = bv_cache_iterator_next(&it)) keys.push_back(KeyOf(v));
  bv_cache_iterator_finalise(&it);
  return keys;
}

TEST(Cache, LruAging) {
  bv_cache* c = bv_cache_create(4, 8, 8, BV_CACHE_LRU);
  for (uint64_t k : {1, 2, 3}) Put(c, k);
  uint64_t k = 1;
  EXPECT_EQ(KeyOf(bv_cache_lookup(c, &k)), 1u);
  EXPECT_EQ(KeyOf(bv_cache_lowest(c, false)), 2u);
  EXPECT_EQ(Order(c, BV_CACHE_ITERATE_FROM_FRONT), (std::vector<uint64_t>{1, 3, 2}));
  EXPECT_EQ(Order(c, BV_CACHE_ITERATE_FROM_BACK), (std::vector<uint64_t>{2, 3, 1}));
  EXPECT_EQ(KeyOf(bv_cache_lowest(c, true)), 2u);  // aged: now at the front
  EXPECT_EQ(KeyOf(bv_cache_lowest(c, false)), 3u);
  k = 3;
  EXPECT_EQ(KeyOf(bv_cache_peek(c, &k)), 3u);  // no aging
  EXPECT_EQ(KeyOf(bv_cache_lowest(c, false)), 3u);
  bv_cache_destroy(c);
}

TEST(Cache, NoneKeepsTheLastPutAtTheBack) {
  bv_cache* c = bv_cache_create(4, 8, 8, BV_CACHE_NONE);
  for (uint64_t k : {1, 2, 3}) Put(c, k);
  uint64_t k = 1;
  bv_cache_lookup(c, &k);
  // Key 1 was put first and looked up, yet the victim is the newest key; under LRU the same calls
  // would leave key 2 at the back.
  EXPECT_EQ(KeyOf(bv_cache_lowest(c, false)), 3u);
  bv_cache_destroy(c);
}

TEST(Cache, LfuKeepsTheListOrderedByUse) {
  bv_cache* c = bv_cache_create(8, 8, 8, BV_CACHE_LFU);
  for (uint64_t k : {1, 2, 3}) Put(c, k);  // one use each
  auto use = [&](uint64_t key, int times) {
    for (int i = 0; i < times; ++i) bv_cache_lookup(c, &key);
  };
  use(1, 4);  // 5 uses
  use(2, 1);  // 2 uses
  // Reaches the count of key 2 but stays behind it: an entry passes only those with strictly fewer
  // uses.
  use(3, 1);  // 2 uses
  EXPECT_EQ(Order(c, BV_CACHE_ITERATE_FROM_FRONT), (std::vector<uint64_t>{1, 2, 3}));
  use(3, 1);  // 3 uses: passes key 2, stays behind key 1 (5 uses)
  EXPECT_EQ(Order(c, BV_CACHE_ITERATE_FROM_FRONT), (std::vector<uint64_t>{1, 3, 2}));
  use(2, 2);  // 4 uses
  EXPECT_EQ(Order(c, BV_CACHE_ITERATE_FROM_FRONT), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(KeyOf(bv_cache_lowest(c, false)), 3u);  // the least used is the victim
  use(3, 5);  // 8 uses: to the very front
  EXPECT_EQ(Order(c, BV_CACHE_ITERATE_FROM_FRONT), (std::vector<uint64_t>{3, 1, 2}));
  bv_cache_destroy(c);
}

TEST(Cache, PutGrowsByASlabAddRefuses) {
  bv_cache* c = bv_cache_create(4, 8, 8, BV_CACHE_LRU);
  for (uint64_t k : {1, 2, 3, 4}) Put(c, k);
  EXPECT_EQ(bv_cache_capacity(c), 4u);
  uint64_t k = 5, v = 50;
  // All 4 entries are in use. Adding a new key returns false and stores nothing, whereas the put
  // below grows the cache by another 4, to 8.
  EXPECT_FALSE(bv_cache_add(c, &k, &v));
  EXPECT_EQ(bv_cache_peek(c, &k), nullptr);
  v = 11;
  k = 1;
  EXPECT_TRUE(bv_cache_add(c, &k, &v));  // existing key: updated
  // Compared directly because KeyOf would hide the update: both 10 and 11 divide to key 1.
  EXPECT_EQ(*static_cast<uint64_t*>(bv_cache_peek(c, &k)), 11u);
  Put(c, 5);
  EXPECT_EQ(bv_cache_capacity(c), 8u);
  EXPECT_EQ(bv_cache_used_count(c), 5u);
  k = 5;
  EXPECT_EQ(KeyOf(bv_cache_remove(c, &k)), 5u);  // still readable
  EXPECT_EQ(bv_cache_used_count(c), 4u);
  EXPECT_GT(bv_cache_memory_size(c), 8u * 40);
  bv_cache_clear(c);
  EXPECT_EQ(bv_cache_used_count(c), 0u);
  // Clearing keeps the grown capacity; only the entries go.
  EXPECT_EQ(bv_cache_capacity(c), 8u);
  EXPECT_EQ(bv_cache_lowest(c, false), nullptr);
  bv_cache_destroy(c);
}

TEST(Cache, AgingNames) {
  struct Case {
    const char* name;
    uint32_t aging;
  } cases[] = {{"LRU", 0}, {"lru", 0}, {"Lfu", 1}, {"NONE", 2}, {"fifo", 3}, {"", 3}};
  // Matching ignores case, and an unknown name such as fifo gives 3, which bv_cache_create refuses
  // as an aging mode.
  for (const auto& c : cases) EXPECT_EQ(bv_cache_aging_from_text(c.name), c.aging) << c.name;
  EXPECT_STREQ(bv_cache_aging_text(2), "None");
}

TEST(CacheDeath, Misuse) {
  EXPECT_ASSERTS(bv_cache_create(0, 8, 8, BV_CACHE_LRU), "Attempt to create 0 size cache!");
  EXPECT_ASSERTS(bv_cache_create(4, 8, 8, 3), "Unknown cache aging algorithm.");
  EXPECT_ASSERTS(bv_cache_aging_text(3), "Unknown cache enumeration!");
  bv_cache* c = bv_cache_create(4, 8, 8, BV_CACHE_LRU);
  uint64_t k = 9;
  // Removing an absent key asserts, unlike peeking, which returns NULL.
  EXPECT_ASSERTS(bv_cache_remove(c, &k), "Attempt to remove non-existent key.");
  bv_cache_iterator it;
  EXPECT_ASSERTS(bv_cache_iterator_init(c, 2, &it), "Unknown iteration type.");
  EXPECT_ASSERTS(bv_cache_check(nullptr), "Cache is NULL.");
  bv_cache_destroy(c);
}

}  // namespace
