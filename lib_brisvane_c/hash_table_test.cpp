/*
 * Checks the hash table through its public functions, with several tests looping over both probing
 * kinds. Small tests pin growth, overwriting, limits and what removal does to the buckets, using
 * keys chosen to collide. A long random run then compares the table with a std::map step by step.
 * Each test makes and destroys its own tables, so the tests need no particular order.
 */
#include "lib_brisvane_c/hash_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/cityhash.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"

// The statement runs in a child process, so the table it misuses stays unchanged in the test
// itself.
#define EXPECT_ASSERTS(stmt, text) EXPECT_DEATH(stmt, ::testing::HasSubstr(text))

namespace {

constexpr uint32_t kKinds[] = {HASH_TABLE_LINEAR, HASH_TABLE_PRIME};

uint64_t Value(hash_table* t, uint64_t key) {
  void* v = hash_table_lookup(t, &key);
  // UINT64_MAX stands for an absent key, so a check against a small value also proves that the key
  // is present.
  return v ? *static_cast<uint64_t*>(v) : UINT64_MAX;
}

TEST(HashTable, GrowthSteps) {
  struct Case {
    uint32_t kind;
    // Limits 1, 2 and 4 divided by 0.75 and rounded up give 2, 3 and 6; the prime kind goes on
    // from 6 to 7.
    uint64_t capacities[3];
  } cases[] = {{HASH_TABLE_LINEAR, {2, 3, 6}}, {HASH_TABLE_PRIME, {2, 3, 7}}};
  for (const auto& c : cases) {
    hash_table* t = hash_table_create(c.kind, 0, 8, 8);
    EXPECT_EQ(hash_table_limit(t), 1u);
    EXPECT_EQ(hash_table_capacity(t), c.capacities[0]);
    uint64_t k = 1, v = 10;
    EXPECT_FALSE(hash_table_insert(t, &k, &v));
    // The count of 1 has reached limit 1, so this key doubles the limit; the third key does the
    // same at limit 2.
    k = 2;
    EXPECT_FALSE(hash_table_insert(t, &k, &v));
    EXPECT_EQ(hash_table_limit(t), 2u);
    EXPECT_EQ(hash_table_capacity(t), c.capacities[1]);
    k = 3;
    EXPECT_FALSE(hash_table_insert(t, &k, &v));
    EXPECT_EQ(hash_table_limit(t), 4u);
    EXPECT_EQ(hash_table_capacity(t), c.capacities[2]);
    for (uint64_t key = 1; key <= 3; ++key) EXPECT_EQ(Value(t, key), 10u);
    hash_table_destroy(t);
  }
}

TEST(HashTable, InsertOverwritesAddKeeps) {
  for (uint32_t kind : kKinds) {
    hash_table* t = hash_table_create(kind, 4, 8, 8);
    uint64_t k = 5, v = 1;
    hash_table_insert(t, &k, &v);
    // Kept to show that neither the overwrite nor the refused add grows the table.
    uint64_t cap = hash_table_capacity(t);
    v = 2;
    EXPECT_TRUE(hash_table_insert(t, &k, &v));
    EXPECT_EQ(Value(t, 5), 2u);
    v = 3;
    EXPECT_FALSE(hash_table_add(t, &k, &v));
    EXPECT_EQ(Value(t, 5), 2u);
    EXPECT_EQ(hash_table_capacity(t), cap);
    uint64_t index = 0;
    k = 6;
    hash_table_insert_index(t, &k, &v, &index);
    EXPECT_EQ(hash_table_index_of(t, &k), index);
    k = 99;
    EXPECT_EQ(hash_table_index_of(t, &k), hash_table_capacity(t));
    EXPECT_EQ(hash_table_lookup(t, &k), nullptr);
    hash_table_destroy(t);
  }
}

TEST(HashTable, InsertNoGrowStopsAtTheLimit) {
  hash_table* t = hash_table_create(HASH_TABLE_LINEAR, 2, 8, 8);
  // Starts as true so that the first EXPECT_FALSE below proves the call wrote it.
  bool existed = true;
  uint64_t v = 1;
  for (uint64_t k = 1; k <= 2; ++k) {
    EXPECT_TRUE(hash_table_insert_no_grow(t, &k, &v, &existed));
    EXPECT_FALSE(existed);
  }
  uint64_t k = 3;
  EXPECT_FALSE(hash_table_insert_no_grow(t, &k, &v, &existed));
  EXPECT_FALSE(existed);
  EXPECT_EQ(hash_table_count(t), 2u);
  // At the limit a present key can still be overwritten.
  k = 1;
  v = 7;
  EXPECT_TRUE(hash_table_insert_no_grow(t, &k, &v, &existed));
  EXPECT_TRUE(existed);
  EXPECT_EQ(Value(t, 1), 7u);
  hash_table_destroy(t);
}

// Keys whose home bucket is the same in a table of the given capacity.
std::vector<uint64_t> CollidingKeys(uint64_t capacity, size_t n) {
  std::vector<uint64_t> keys;
  uint64_t want = cityhash64(&keys, 0) % capacity;  // any fixed bucket
  for (uint64_t k = 0; keys.size() < n; ++k) {
    // This is the table's own home bucket formula for 8-byte keys, so the keys collide only while
    // the table keeps this capacity and key size.
    if (cityhash64(&k, 8) % capacity == want) keys.push_back(k);
  }
  return keys;
}

TEST(HashTable, LinearRemovalShiftsBack) {
  // Limit 40 gives 40 / 0.75 rounded up, 54 buckets. Three keys cannot trigger growth, which would
  // change the home buckets.
  hash_table* t = hash_table_create(HASH_TABLE_LINEAR, 40, 8, 0);
  std::vector<uint64_t> keys = CollidingKeys(hash_table_capacity(t), 3);
  uint64_t before[3];
  for (int i = 0; i < 3; ++i) {
    hash_table_insert(t, &keys[i], nullptr);
    before[i] = hash_table_index_of(t, &keys[i]);
  }
  EXPECT_TRUE(hash_table_remove(t, &keys[0]));
  EXPECT_FALSE(hash_table_remove(t, &keys[0]));
  // The keys took three neighbouring buckets, wrapping at the end, so closing the gap gives each
  // later key its predecessor's bucket.
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(hash_table_index_of(t, &keys[i]), before[i - 1]) << "moved back one bucket";
  }
  hash_table_destroy(t);
}

TEST(HashTable, PrimeRemovalReusesTheDeletionMark) {
  // Equal homes mean equal steps too, so the three keys share one probe path through the 59
  // buckets.
  hash_table* t = hash_table_create(HASH_TABLE_PRIME, 40, 8, 0);
  std::vector<uint64_t> keys = CollidingKeys(hash_table_capacity(t), 3);
  for (uint64_t k : keys) hash_table_insert(t, &k, nullptr);
  uint64_t first_slot = hash_table_index_of(t, &keys[0]);
  uint64_t third_slot = hash_table_index_of(t, &keys[2]);
  EXPECT_TRUE(hash_table_remove(t, &keys[0]));
  EXPECT_EQ(hash_table_index_of(t, &keys[2]), third_slot);  // nothing moves
  // The probe passes the mark, does not find the key further on, and takes the marked bucket as
  // the first free one on the path.
  hash_table_insert(t, &keys[0], nullptr);
  EXPECT_EQ(hash_table_index_of(t, &keys[0]), first_slot);
  hash_table_destroy(t);
}

TEST(HashTable, IterateAndRemoveEmptiesOnce) {
  for (uint32_t kind : kKinds) {
    hash_table* t = hash_table_create(kind, 8, 8, 8);
    std::set<uint64_t> want;
    for (uint64_t k = 0; k < 500; ++k) {
      hash_table_insert(t, &k, &k);
      want.insert(k);
    }
    // A multiset keeps repeats, so the size check below catches an entry visited twice, which the
    // set comparison would hide.
    std::multiset<uint64_t> seen;
    uint64_t index;
    hash_table_first_index(t, &index);
    void* value = nullptr;
    while (const void* key = hash_table_entry_at(t, &index, &value)) {
      uint64_t k = *static_cast<const uint64_t*>(key);
      EXPECT_EQ(*static_cast<uint64_t*>(value), k);
      seen.insert(k);
      // k is a copy, since the removal may shift another entry into the bucket that key points at.
      EXPECT_TRUE(hash_table_remove_iterating(t, &k, &index));
    }
    EXPECT_EQ(hash_table_count(t), 0u);
    EXPECT_EQ(std::set<uint64_t>(seen.begin(), seen.end()), want);
    EXPECT_EQ(seen.size(), want.size());
    EXPECT_EQ(value, nullptr);
    hash_table_destroy(t);
  }
}

TEST(HashTable, KeysCopiesAndLimits) {
  for (uint32_t kind : kKinds) {
    hash_table* t = hash_table_create(kind, 2, 4, 0);
    for (uint32_t k = 0; k < 20; ++k) hash_table_insert(t, &k, nullptr);
    bv_array* keys = hash_table_keys(t);
    EXPECT_EQ(array_get_length(keys), 20u);
    bv_array_destroy(keys);
    hash_table* d = hash_table_duplicate(t);
    hash_table* a = hash_table_create(kind, 1, 4, 0);
    // The destination starts with limit 1, so the assignment has to bring over the capacity as
    // well as the entries.
    hash_table_assign(a, t);
    for (uint32_t k = 0; k < 20; ++k) {
      EXPECT_NE(hash_table_index_of(d, &k), hash_table_capacity(d));
      EXPECT_NE(hash_table_index_of(a, &k), hash_table_capacity(a));
    }
    hash_table_set_limit(t, 1000);
    EXPECT_EQ(hash_table_limit(t), 1000u);
    hash_table_set_limit(t, 0);  // never below the count
    EXPECT_EQ(hash_table_limit(t), 20u);
    hash_table_clear(t);
    EXPECT_EQ(hash_table_count(t), 0u);
    hash_table_set_limit(t, 0);  // an empty table keeps room to grow
    EXPECT_EQ(hash_table_limit(t), 1u);
    for (uint32_t k = 0; k < 5; ++k) hash_table_insert(t, &k, nullptr);
    EXPECT_EQ(hash_table_count(t), 5u);
    EXPECT_GT(hash_table_memory_size(t), 0u);
    for (hash_table* x : {t, d, a}) hash_table_destroy(x);
  }
}

TEST(HashTable, RandomisedAgainstStdMap) {
  for (uint32_t kind : kKinds) {
    // A fixed seed gives the same operations on each run, so a failure can be repeated.
    std::mt19937_64 rng(1234);
    hash_table* t = hash_table_create(kind, 1, 8, 8);
    std::map<uint64_t, uint64_t> model;
    for (int step = 0; step < 20000; ++step) {
      uint64_t k = rng() % 600;  // small key space: many hits and removals
      uint64_t v = rng();
      // On average half of the steps insert, a quarter remove and a quarter look up.
      switch (rng() % 4) {
        case 0:
        case 1: {
          // Asked before model[k] is written, which would create the key.
          bool existed = model.count(k) != 0;
          ASSERT_EQ(hash_table_insert(t, &k, &v), existed);
          model[k] = v;
          break;
        }
        case 2:
          ASSERT_EQ(hash_table_remove(t, &k), model.erase(k) == 1);
          break;
        default: {
          auto it = model.find(k);
          void* got = hash_table_lookup(t, &k);
          ASSERT_EQ(got != nullptr, it != model.end());
          if (got) {
            ASSERT_EQ(*static_cast<uint64_t*>(got), it->second);
          }
        }
      }
      ASSERT_EQ(hash_table_count(t), model.size());
    }
    for (const auto& [k, v] : model) ASSERT_EQ(Value(t, k), v);
    hash_table_destroy(t);
  }
}

TEST(HashTable, StatisticsNote) {
  hash_table* t = hash_table_create(HASH_TABLE_LINEAR, 4, 8, 8);
  rope* r = rope_create(0);
  o_stream* os = os_create();
  os_att_rope(os, r);
  hash_table_print_statistics(t, "tags", os);
  os_flush(os);
  os_destroy(os);
  EXPECT_STREQ(rope_data_const(r), "\ntags: hash table statistics is not tracked in current build.\n");
  rope_destroy(r);
  hash_table_destroy(t);
}

TEST(HashTableDeath, Misuse) {
  EXPECT_ASSERTS(hash_table_create(HASH_TABLE_LINEAR, 1, 0, 8), "Key size must by >0.");
  EXPECT_ASSERTS(hash_table_create(42, 1, 8, 8), "Invalid hash table type.");
  hash_table* t = hash_table_create(HASH_TABLE_LINEAR, 4, 8, 8);
  void* value;
  // Index 0 is within the capacity, so it is the clear bit in the used bitmap that fails here.
  EXPECT_ASSERTS(hash_table_bucket(t, 0, &value), "Must not dereference an empty bucket.");
  EXPECT_ASSERTS(hash_table_assign(t, t), "Source and destination must be different.");
  hash_table_destroy(t);
}

}  // namespace
