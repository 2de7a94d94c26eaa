/*
 * Checks the object-kind registry through its public functions: repeated keys, a table filled to
 * its last slot, and block dumps.
 */
#include "lib_brisvane_c/objtable.h"

#include <gtest/gtest.h>

#include <string>

#include "lib_brisvane_c/bv_test_support.h"

namespace {

// The registry is shared by the whole process, so it is emptied around each test to keep one
// test's keys out of the next.
class ObjtableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bv_test_core_init();
    ot_reset();
  }
  void TearDown() override { ot_reset(); }
};

TEST_F(ObjtableTest, DuplicateKeysKeepTheFirstName) {
  ot_add(0x1234, "first", nullptr);
  ot_add(0x1234, "second", nullptr);
  EXPECT_EQ(ot_count(), 1u);
  EXPECT_EQ(ot_duplicates(), 1u);
  EXPECT_STREQ(ot_name(0x1234), "first");
}

TEST_F(ObjtableTest, FullTableRejectsNewKeysButCountsRepeats) {
  // Leaves one of the 1024 slots free, so that key 1024 below can still take it.
  for (uint32_t k = 1; k <= OT_CAPACITY - 1; ++k) ot_add(k, "k", nullptr);
  ot_add(1, "again", nullptr);
  EXPECT_EQ(ot_duplicates(), 1u);
  ot_add(OT_CAPACITY, "last", nullptr);
  // With every slot in use the count check itself trips.
  EXPECT_BV_ASSERT(ot_count(), "ot_chk: Overfull.");
  EXPECT_BV_ASSERT(ot_add(OT_CAPACITY + 1, "more", nullptr), "ot_add: Object table is full.");
  ot_add(2, "repeat", nullptr);
  EXPECT_EQ(ot_duplicates(), 2u);
}

TEST_F(ObjtableTest, DumpsByFirstOrThirdWord) {
  ot_register_foundation_kinds();
  EXPECT_FALSE(ot_is_empty());
  char text[16384] = "";
  const uint32_t dirread[3] = {0x2691, 0, 0};
  // The first word matches no kind, so the third, 0x07F101DC, selects "metrics".
  const uint32_t with_vtable[3] = {0xDEADBEEF, 0x1, 0x07F101DC};
  const uint32_t unknown[3] = {42, 0, 0};
  const void* blocks[] = {dirread, with_vtable, unknown};
  ot_dmp_blocks(blocks, 3, text);
  EXPECT_EQ(std::string(text), "dirread\nmetrics\not_dmp: Unknown object: Block[0..3]=42\n");
  ot_reset();
  EXPECT_TRUE(ot_is_empty());
  char again[16384] = "";
  ot_dmp_blocks(blocks, 1, again);
  // With the table empty, 0x2691 is unknown and prints in decimal: 8192 + 1536 + 144 + 1 = 9873.
  EXPECT_EQ(std::string(again), "ot_dmp: Unknown object: Block[0..3]=9873\n");
}

}  // namespace
