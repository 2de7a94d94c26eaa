/*
 * Expects the supported mask to equal 0x36F, and checks unions with itself, with the empty set and
 * with bit 63.
 */
#include "lib_brisvane_c/bv_compress_set.h"

#include <gtest/gtest.h>

namespace {

TEST(CompressSetTest, SupportedMethodsAndUnion) {
  uint64_t s = bv_compress_set_supported_mask();
  EXPECT_EQ(s, 0x3FFu & ~(1u << 4) & ~(1u << 7));  // all of 1-10 but 5 and 8
  EXPECT_EQ(bv_compress_set_union(s, s), s);
  EXPECT_EQ(bv_compress_set_union(s, 0), s);
  EXPECT_EQ(bv_compress_set_union(1, 1ull << 63), 0x8000000000000001ull);
}

}  // namespace
