// Blocklet sort entries and retrieve blocklet records: the orders written
// out by hand, the unsigned comparisons, the fit count and the pattern fill.
#include "revireraz/lib/pipeline/bp_sort_blocklet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "revireraz/lib/cluster/bp_cluster_header.h"
#include "revireraz/lib/pipeline/bp_retrieve_blocklet.h"

namespace {

class SortTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv_test_core_init(); }
  void TearDown() override {
    if (array_ != nullptr) bv_array_destroy(array_);
  }
  // Entries named by their blocklet number, so an order reads as a list of
  // numbers.
  void Fill(const std::vector<bp_sort_blocklet_t>& entries) {
    array_ = bv_array_create(sizeof(bp_sort_blocklet_t));
    for (const auto& e : entries) bv_array_append(array_, &e);
  }
  std::vector<uint64_t> Numbers() const {
    std::vector<uint64_t> out;
    for (uint64_t i = 0; i < array_get_length(array_); ++i)
      out.push_back(static_cast<bp_sort_blocklet_t*>(bv_array_element(array_, i))->blocklet);
    return out;
  }
  bv_array* array_ = nullptr;
};

bp_sort_blocklet_t Entry(uint64_t number, uint32_t cluster, uint32_t position, uint64_t hash_word,
                         uint64_t group = 0) {
  bp_sort_blocklet_t e;
  std::memset(&e, 0xAB, sizeof e);
  bp_sort_blocklet_init(&e, cluster, hash_word, position, number);
  e.group = group;
  return e;
}

TEST_F(SortTest, InitFillsTheFieldsAndClearsTheGroupKey) {
  bp_sort_blocklet_t e;
  std::memset(&e, 0xFF, sizeof e);
  bp_sort_blocklet_init(&e, 7, 0x1122334455667788ull, 9, 42);
  EXPECT_EQ(e.hash_word, 0x1122334455667788ull);
  EXPECT_EQ(e.cluster, 7u);
  EXPECT_EQ(e.position, 9u);
  EXPECT_EQ(e.group, 0u);
  EXPECT_EQ(e.blocklet, 42u);
  // The layout others rely on: hash word, cluster, position, group, number.
  uint8_t bytes[32];
  std::memcpy(bytes, &e, sizeof bytes);
  EXPECT_EQ(bytes[0], 0x88);
  EXPECT_EQ(bytes[8], 7);
  EXPECT_EQ(bytes[12], 9);
  EXPECT_EQ(bytes[24], 42);
}

// Clusters 30 and 10 have their headers side by side at position 5; cluster
// 20 sits at position 1. Hash words are given with the top bit set in some
// to show the unsigned comparison.
TEST_F(SortTest, FourOrdersAsWrittenByHand) {
  const std::vector<bp_sort_blocklet_t> entries = {
      Entry(0, 30, 5, 0x8000000000000001ull, 3), Entry(1, 10, 5, 0x0000000000000002ull, 1),
      Entry(2, 20, 1, 0x7FFFFFFFFFFFFFFFull, 3), Entry(3, 30, 5, 0x0000000000000001ull, 2),
      Entry(4, 10, 5, 0xFFFFFFFFFFFFFFFFull, 1), Entry(5, 20, 1, 0x0000000000000010ull, 2),
  };
  struct Case {
    const char* name;
    void (*sort)(bv_array*);
    std::vector<uint64_t> expected;
  } cases[] = {
      // position, cluster, hash word.
      {"location", bp_sort_blocklet_array_by_position, {5, 2, 1, 4, 3, 0}},
      // position, blocklet number.
      {"position", bp_sort_blocklet_array_by_position_ordinal, {2, 5, 0, 1, 3, 4}},
      {"index", bp_sort_blocklet_array_by_ordinal, {0, 1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    Fill({entries.rbegin(), entries.rend()});
    c.sort(array_);
    EXPECT_EQ(Numbers(), c.expected) << c.name;
    bv_array_destroy(array_);
    array_ = nullptr;
  }
  // Highest group first; the members of one group stay together.
  Fill(entries);
  bp_sort_blocklet_array_by_item_desc(array_);
  std::vector<uint64_t> groups;
  for (uint64_t n : Numbers()) groups.push_back(entries[n].group);
  EXPECT_EQ(groups, (std::vector<uint64_t>{3, 3, 2, 2, 1, 1}));
}

TEST_F(SortTest, ComparatorsAnswerZeroOnlyForEqualFields) {
  bp_sort_blocklet_t a = Entry(1, 5, 2, 9, 4);
  bp_sort_blocklet_t b = Entry(1, 5, 2, 9, 4);
  EXPECT_EQ(bp_sort_blocklet_by_position(&a, &b), 0);
  EXPECT_EQ(bp_sort_blocklet_by_position_ordinal(&a, &b), 0);
  EXPECT_EQ(bp_sort_blocklet_by_ordinal(&a, &b), 0);
  EXPECT_EQ(bp_sort_blocklet_by_item_desc(&a, &b), 0);
  // Fields an order does not read make no difference to it.
  b.group = 99;
  b.hash_word = 1;
  EXPECT_EQ(bp_sort_blocklet_by_position_ordinal(&a, &b), 0);
  EXPECT_EQ(bp_sort_blocklet_by_item_desc(&a, &b), 1);  // b's larger group first
  EXPECT_EQ(bp_sort_blocklet_by_position(&a, &b), 1);
  // Unsigned: a position or cluster with the top bit set is large.
  bp_sort_blocklet_t high = Entry(1, 0x80000000u, 0x80000000u, 9);
  EXPECT_EQ(bp_sort_blocklet_by_position(&a, &high), -1);
  EXPECT_EQ(bp_sort_blocklet_by_position_ordinal(&high, &a), 1);
}

TEST_F(SortTest, ArraysOfAnotherElementSizeStop) {
  array_ = bv_array_create(16);
  EXPECT_BV_ASSERT(bp_sort_blocklet_array_by_ordinal(array_), "Invalid array size.");
  EXPECT_BV_ASSERT(bp_sort_blocklet_array_by_position(array_), "Invalid array size.");
}

TEST_F(SortTest, FitCount) {
  struct Case {
    uint64_t count, memory, expected;
  } cases[] = {
      {100000, 1048576, 32768},  // the default delete buffer
      {100, 1048576, 100},       // never more than asked
      {5, 10, 1},                // at least one
      {5, 64, 2},
      {0, 1048576, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(bp_sort_blocklet_fit_count(c.count, c.memory), c.expected) << c.count << " in " << c.memory;
}

// ---- Retrieve blocklet records ----

bp_retrieve_blocklet Record(uint32_t cluster, uint64_t hash_word, int32_t index = -1, uint32_t pattern = 0) {
  bp_retrieve_blocklet r;
  bp_retrieve_blocklet_init(&r, nullptr, nullptr, hash_word, cluster, pattern, 0, nullptr);
  r.index = index;
  return r;
}

TEST_F(SortTest, RetrieveRecordsSortByClusterThenHashWordOrIndex) {
  std::vector<bp_retrieve_blocklet> records = {
      Record(9, 0x8000000000000000ull), Record(3, 5), Record(0, 0, -1, 0x41414141), Record(9, 7),
      Record(3, 1),
  };
  bp_retrieve_blocklet_sort(records.data(), records.size());
  std::vector<std::pair<uint32_t, uint64_t>> got;
  for (const auto& r : records) got.emplace_back(r.cluster, r.hash_word);
  // Pattern blocklets (cluster 0) first; hash words unsigned.
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, uint64_t>>{
                     {0, 0}, {3, 1}, {3, 5}, {9, 7}, {9, 0x8000000000000000ull}}));
  EXPECT_EQ(bp_retrieve_blocklet_run_length(records.data(), records.size(), 0), 1u);
  EXPECT_EQ(bp_retrieve_blocklet_run_length(records.data(), records.size(), 1), 2u);
  EXPECT_EQ(bp_retrieve_blocklet_run_length(records.data(), records.size(), 3), 2u);
  EXPECT_EQ(bp_retrieve_blocklet_run_length(records.data(), records.size(), 5), 0u);

  // Once searched, the index decides: hash words no longer matter.
  std::vector<bp_retrieve_blocklet> searched = {Record(4, 1, 7), Record(4, 2, 0), Record(4, 3, 3)};
  bp_retrieve_blocklet_sort(searched.data(), searched.size());
  EXPECT_EQ(searched[0].hash_word, 2u);
  EXPECT_EQ(searched[1].hash_word, 3u);
  EXPECT_EQ(searched[2].hash_word, 1u);

  // The first record's index alone picks the field.
  bp_retrieve_blocklet unsearched = Record(4, 9);
  bp_retrieve_blocklet found = Record(4, 1, 5);
  EXPECT_EQ(bp_retrieve_blocklet_compare(&unsearched, &found), 1);   // hash words 9 > 1
  EXPECT_EQ(bp_retrieve_blocklet_compare(&found, &unsearched), -1);  // index 5 < 0xFFFFFFFF
  bp_retrieve_blocklet same = Record(4, 9);
  EXPECT_EQ(bp_retrieve_blocklet_compare(&unsearched, &same), 0);
}

TEST_F(SortTest, RecordsCarryDataOrAPatternNeverBoth) {
  uint8_t buffer[8];
  bp_retrieve_blocklet r;
  bp_retrieve_blocklet_init(&r, nullptr, buffer, 0xABCD, 12, 0, 8, nullptr);
  r.index = 3;
  bp_cluster_data_request copy;
  copy.compressed = true;
  copy.flags = 0x5A5A;
  copy.length = 77;
  bp_retrieve_blocklet_to_copy(&copy, &r);
  EXPECT_EQ(copy.destination, buffer);
  EXPECT_EQ(copy.destination_size, 8u);
  EXPECT_EQ(copy.blocklet, 3u);
  EXPECT_FALSE(copy.compressed);
  EXPECT_EQ(copy.flags, 0u);
  EXPECT_EQ(copy.length, 0u);
  EXPECT_BV_ASSERT(bp_retrieve_blocklet_init(&r, nullptr, buffer, 1, 12, 0x01010101, 8, nullptr),
                   "Blocklet must either be real data or a pattern, but not both.");
}

TEST_F(SortTest, PatternFill) {
  struct Case {
    uint32_t pattern;
    std::vector<uint8_t> expected;
  } cases[] = {
      {0x44332211, {0x11, 0x22, 0x33, 0x44, 0x11, 0x22}},  // least significant byte first, cut
      {0, {0, 0, 0, 0, 0, 0}},
      {0x000000FF, {0xFF, 0, 0, 0, 0xFF, 0}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out(6, 0xEE);
    bp_retrieve_blocklet_fill_pattern(out.data(), out.size(), c.pattern);
    EXPECT_EQ(out, c.expected) << std::hex << c.pattern;
  }
  uint8_t untouched = 0xEE;
  bp_retrieve_blocklet_fill_pattern(&untouched, 0, 0x01020304);
  EXPECT_EQ(untouched, 0xEE);
}

}  // namespace
