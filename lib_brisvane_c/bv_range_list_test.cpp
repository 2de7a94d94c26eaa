/*
 * Tests the range list in three ways: a scripted series of edits with the full content stated
 * after each, a long random run against a std::set of single values, and misuse that must end the
 * process. Contents are read back through the iterator or by expansion to an array. The full check
 * runs alongside, since it also verifies order and the gaps between neighbours.
 */
#include "lib_brisvane_c/bv_range_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <utility>
#include <vector>

#include "lib_brisvane_c/array.h"

// EXPECT_DEATH runs the statement in a child process, so the list in the parent stays usable for
// the next line.
#define EXPECT_ASSERTS(stmt, text) EXPECT_DEATH(stmt, ::testing::HasSubstr(text))

namespace {

constexpr uint32_t kFull = 0x31EC0A17;
using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

// Starts at value 0 to reach every range. The last, failing call must have zeroed both outputs,
// also for an empty list, where it is the first call.
Ranges All(const bv_range_list* l) {
  Ranges out;
  bv_range_list_iterator it;
  bv_range_list_iterator_start(l, 0, &it);
  uint32_t s, e;
  while (bv_range_list_iterator_next(l, &it, &s, &e)) out.emplace_back(s, e);
  EXPECT_EQ(s, 0u);
  EXPECT_EQ(e, 0u);
  return out;
}

// The cases include closing a one-value gap, touching neighbours, cutting several ranges at once,
// removing what is not there, and the ends 0 and 0xFFFFFFFF, where s - 1 or e + 1 leaves the
// 32-bit range.
TEST(RangeList, AddMergesAndRemoveSplits) {
  // Each step adds (true) or removes a range and states the whole list after it.
  struct Step {
    bool add;
    uint32_t s, e;
    Ranges want;
  } steps[] = {
      {true, 1, 5, {{1, 5}}},
      {true, 7, 9, {{1, 5}, {7, 9}}},
      {true, 6, 6, {{1, 9}}},
      {true, 10, 12, {{1, 12}}},
      {true, 3, 4, {{1, 12}}},
      {false, 4, 4, {{1, 3}, {5, 12}}},
      {true, 20, 30, {{1, 3}, {5, 12}, {20, 30}}},
      {false, 2, 25, {{1, 1}, {26, 30}}},
      {true, 0, 40, {{0, 40}}},
      {false, 0, 0, {{1, 40}}},
      {false, 14, 18, {{1, 13}, {19, 40}}},
      {false, 50, 60, {{1, 13}, {19, 40}}},
      {false, 0, 100, {}},
      {true, 0xFFFFFFF0, 0xFFFFFFFF, {{0xFFFFFFF0, 0xFFFFFFFF}}},
      {false, 0xFFFFFFFF, 0xFFFFFFFF, {{0xFFFFFFF0, 0xFFFFFFFE}}},
      {true, 0, 0, {{0, 0}, {0xFFFFFFF0, 0xFFFFFFFE}}},
  };
  // One list is carried through all steps, so each expectation depends on the steps before it and
  // their order matters.
  bv_range_list* l = bv_range_list_create();
  for (const auto& s : steps) {
    if (s.add) {
      bv_range_list_add(l, s.s, s.e);
    } else {
      bv_range_list_remove(l, s.s, s.e);
    }
    EXPECT_EQ(All(l), s.want) << (s.add ? "add " : "remove ") << s.s << "-" << s.e;
    bv_range_list_check(l, kFull);
  }
  bv_range_list_destroy(l);
}

TEST(RangeList, ContainsTotalAndArrays) {
  bv_range_list* l = bv_range_list_create();
  bv_range_list_add(l, 1, 5);
  // Touches 1-5, so l holds the single range 1-9, while gap below lacks the value 5.
  bv_range_list_add(l, 6, 9);
  EXPECT_TRUE(bv_range_list_contains(l, 2, 8));
  bv_range_list* gap = bv_range_list_create();
  bv_range_list_add(gap, 1, 4);
  bv_range_list_add(gap, 6, 9);
  EXPECT_FALSE(bv_range_list_contains(gap, 2, 8));
  EXPECT_TRUE(bv_range_list_contains_list(l, gap));
  EXPECT_FALSE(bv_range_list_contains_list(gap, l));
  bv_array* values = bv_array_create(4);
  bv_range_list_to_array(gap, values);
  EXPECT_EQ(array_get_length(values), 8u);
  // The array holds 1, 2, 3, 4, 6, 7, 8, 9, so index 4 is the first value after the gap.
  EXPECT_EQ(*static_cast<uint32_t*>(bv_array_element(values, 4)), 6u);
  bv_array_destroy(values);
  bv_range_list_iterator it;
  bv_range_list_iterator_start(gap, 5, &it);  // in the gap: the next range
  uint32_t s, e;
  ASSERT_TRUE(bv_range_list_iterator_next(gap, &it, &s, &e));
  EXPECT_EQ(s, 6u);
  bv_range_list* copy = bv_range_list_copy(gap);
  // Adding 1-9 over 1-4 and 6-9 fills in the 5 and leaves one range.
  bv_range_list_add_list(copy, l);
  EXPECT_EQ(All(copy), (Ranges{{1, 9}}));
  bv_range_list* whole = bv_range_list_create();
  bv_range_list_add(whole, 0, 0xFFFFFFFF);
  EXPECT_EQ(bv_range_list_total(whole), 4294967296u);
  for (bv_range_list* x : {l, gap, copy, whole}) bv_range_list_destroy(x);
}

TEST(RangeList, RandomisedAgainstStdSet) {
  std::mt19937 rng(5);
  bv_range_list* l = bv_range_list_create();
  std::set<uint32_t> model;
  // A small span makes the edits collide often, so merges, splits and removals across several
  // ranges all get exercised. An end can reach 299 + 11 = 310.
  const uint32_t span = 300;
  for (int step = 0; step < 4000; ++step) {
    uint32_t s = rng() % span;
    uint32_t e = s + rng() % 12;
    // Roughly two steps in three add.
    if (rng() % 3) {
      bv_range_list_add(l, s, e);
      for (uint32_t v = s; v <= e; ++v) model.insert(v);
    } else {
      bv_range_list_remove(l, s, e);
      for (uint32_t v = s; v <= e; ++v) model.erase(v);
    }
    ASSERT_EQ(bv_range_list_total(l), model.size());
    uint32_t q = rng() % span;
    ASSERT_EQ(bv_range_list_contains(l, q, q), model.count(q) == 1);
    // The costly comparisons run on every 50th step, 80 times in all; the total and one membership
    // query are compared each time.
    if (step % 50 == 0) {
      bv_range_list_check(l, kFull);
      bv_array* values = bv_array_create(4);
      bv_range_list_to_array(l, values);
      ASSERT_EQ(array_get_length(values), model.size());
      uint64_t i = 0;
      // A std::set iterates in ascending order, which is the order the array must have.
      for (uint32_t v : model) ASSERT_EQ(*static_cast<uint32_t*>(bv_array_element(values, i++)), v);
      bv_array_destroy(values);
    }
  }
  bv_range_list_destroy(l);
}

TEST(RangeListDeath, Misuse) {
  bv_range_list* l = bv_range_list_create();
  EXPECT_ASSERTS(bv_range_list_add(l, 5, 4), "Range list contains invalid range: [5-4]");
  EXPECT_ASSERTS(bv_range_list_remove(l, 5, 4), "Range list contains invalid range: [5-4]");
  EXPECT_ASSERTS(bv_range_list_check(nullptr, kFull), "NULL.");
  bv_array* wide = bv_array_create(8);
  EXPECT_ASSERTS(bv_range_list_to_array(l, wide), "Array elements wrong size.");
  EXPECT_ASSERTS(bv_range_list_iterator_start(l, 0, nullptr), "Iterator is NULL.");
  bv_array_destroy(wide);
  bv_range_list_destroy(l);
}

}  // namespace
