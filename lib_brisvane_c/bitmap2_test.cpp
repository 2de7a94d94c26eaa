/*
 * Checks the word helpers of bv_bit.h and then the chunked bit set, including searches across
 * chunk borders, shrinking and growing, and the assertion texts for misuse.
 */
#include "lib_brisvane_c/bitmap2.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib_brisvane_c/bv_bit.h"

// EXPECT_DEATH runs the statement in a child process, so the objects of the test stay usable after
// the expected stop.
#define EXPECT_ASSERTS(stmt, text) EXPECT_DEATH(stmt, ::testing::HasSubstr(text))

namespace {

TEST(BitHelpers, Words) {
  // Bit 4 is dropped, bits 5 to 7 stay and the clear low bits move up, which leaves 0xE0.
  EXPECT_EQ(bv_bit_shift_up_below(0xF0, 4), 0xE0u);
  EXPECT_EQ(bv_bit_shift_up_below(0x1F, 4), 0x1Eu);  // bits 0..3 up, old bit 4 dropped
  EXPECT_EQ(bv_bit_shift_up_below(0x8000000000000001, 63), 0x2u);
  EXPECT_EQ(bv_bit_highest(1), 0);
  EXPECT_EQ(bv_bit_highest(0), -1);
  EXPECT_EQ(bv_bit_highest(0x8000000000000000), 63);
  EXPECT_EQ(bv_bit_count(0xF0F0), 8u);
  EXPECT_ASSERTS(bv_bit_shift_up_below(1, 64), "Bit is out of range.");
}

TEST(Bitmap2, ChunksFindAndResize) {
  bitmap2* b = bitmap2_create(100, 4);  // chunks of 32 bits: 4 chunks
  uint64_t at = 0;
  EXPECT_FALSE(bitmap2_find(b, true, &at));
  EXPECT_EQ(at, UINT64_MAX);
  bitmap2_set(b, 70);
  bitmap2_set(b, 99);
  EXPECT_TRUE(bitmap2_find(b, true, &at));
  EXPECT_EQ(at, 70u);
  EXPECT_TRUE(bitmap2_find_from(b, true, 71, &at));
  EXPECT_EQ(at, 99u);
  bitmap2_clear(b, 99);
  EXPECT_FALSE(bitmap2_find_from(b, true, 71, &at));
  EXPECT_EQ(at, UINT64_MAX);
  EXPECT_TRUE(bitmap2_test(b, 70));
  for (uint64_t i = 0; i < 100; ++i) {
    if (i != 70) bitmap2_set(b, i);
  }
  EXPECT_TRUE(bitmap2_find(b, false, &at) == false);  // padding past 100 is never found
  bitmap2_resize(b, 40);
  EXPECT_EQ(bitmap2_size(b), 40u);
  bitmap2_resize(b, 100);  // bits past 40 must not come back
  EXPECT_TRUE(bitmap2_find_from(b, false, 0, &at));
  EXPECT_EQ(at, 40u);
  // Bit 63 was in a chunk that survived the shrink and had to be cleared, while bit 70 was in a
  // chunk that was freed and added anew.
  EXPECT_FALSE(bitmap2_test(b, 63));
  EXPECT_FALSE(bitmap2_test(b, 70));
  EXPECT_GT(bitmap2_memory_size(b), 16u);
  bitmap2_destroy(b);
}

TEST(Bitmap2Death, Misuse) {
  // Two chunks of 8 bits give room for 16, yet bit 10 must be refused because the size is 10.
  bitmap2* b = bitmap2_create(10, 1);
  uint64_t at;
  EXPECT_ASSERTS(bitmap2_set(b, 10), "Bit out of range. Attempt to set bit 10 of 10.");
  EXPECT_ASSERTS(bitmap2_clear(b, 11), "Bit out of range. Attempt to clear bit 11 of 10.");
  EXPECT_ASSERTS(bitmap2_test(b, 10), "Bit out of range.");
  EXPECT_ASSERTS(bitmap2_find_from(b, true, 10, &at), "Bit out of range. Start: 10 Length: 10.");
  EXPECT_ASSERTS(bitmap2_check(nullptr, 0x31EC0A15), "Bitmap2 is NULL.");
  bitmap2_destroy(b);
}

}  // namespace
