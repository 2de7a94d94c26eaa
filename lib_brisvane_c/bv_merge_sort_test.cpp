/*
 * Exercises bv_merge_sort on arrays of key and position pairs, checking the sorted result, the
 * number of comparisons and the order of equal keys. by_key counts its calls in the global
 * g_compares, so a test that checks the count resets it before sorting. The last test takes
 * std::stable_sort as its reference.
 */
#include "lib_brisvane_c/bv_merge_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "lib_brisvane_c/bv_test_support.h"

namespace {

struct Item {
  int key;
  int order;  // position before sorting
};

int g_compares = 0;
// Plain subtraction cannot overflow here, because the tests only use keys from 0 to 6.
int by_key(const void* a, const void* b) {
  ++g_compares;
  return static_cast<const Item*>(a)->key - static_cast<const Item*>(b)->key;
}

class MergeSort : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv_test_core_init(); }
};

TEST_F(MergeSort, FewerThanTwoElementsAreLeftAlone) {
  g_compares = 0;
  bv_merge_sort(nullptr, 0, sizeof(Item), by_key);
  Item one{5, 0};
  bv_merge_sort(&one, 1, sizeof(Item), by_key);
  EXPECT_EQ(one.key, 5);
  EXPECT_EQ(g_compares, 0);
}

TEST_F(MergeSort, ThreeSplitIntoOneAndTwo) {
  // The pair (3, 1) is sorted first, then merged with the single 2: three
  // comparisons in all, in that order of halves.
  std::vector<Item> items = {{2, 0}, {3, 1}, {1, 2}};
  g_compares = 0;
  bv_merge_sort(items.data(), items.size(), sizeof(Item), by_key);
  EXPECT_EQ(g_compares, 3);
  EXPECT_EQ(items[0].key, 1);
  EXPECT_EQ(items[1].key, 2);
  EXPECT_EQ(items[2].key, 3);
}

TEST_F(MergeSort, StableLikeTheStandardLibrary) {
  for (size_t n : {2u, 5u, 64u, 1001u}) {
    std::mt19937 rng(static_cast<uint32_t>(n));
    std::vector<Item> items(n);
    // Seven possible keys force many ties: with 1001 items at least 143 share one key, and order
    // then shows whether ties kept their input sequence.
    for (size_t i = 0; i < n; ++i) items[i] = {static_cast<int>(rng() % 7), static_cast<int>(i)};
    std::vector<Item> expected = items;
    std::stable_sort(expected.begin(), expected.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
    bv_merge_sort(items.data(), items.size(), sizeof(Item), by_key);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(items[i].key, expected[i].key) << n << " at " << i;
      ASSERT_EQ(items[i].order, expected[i].order) << n << " at " << i;
    }
  }
}

}  // namespace
