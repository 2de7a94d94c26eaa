/*
 * Spot-checks the conversions in both directions and the edges of the valid range, with
 * bv_test_core_init called before anything can assert.
 */
#include "lib_brisvane_c/filetype.h"

#include <gtest/gtest.h>

#include "lib_brisvane_c/bv_test_support.h"

namespace {

TEST(FiletypeTest, NamesAndLetters) {
  bv_test_core_init();
  EXPECT_EQ(ft_ctk('A'), FT_REGISTRY_VALUE);
  EXPECT_EQ(ft_ktc(FT_SOCKET), 'T');
  EXPECT_STREQ(ft_name(FT_SYMLINK), "symbolic link");
  EXPECT_TRUE(ft_is_valid(7));
  EXPECT_FALSE(ft_is_valid(8));
  EXPECT_TRUE(ft_is_directory(nullptr, FT_DIRECTORY));
  EXPECT_FALSE(ft_is_directory(nullptr, FT_FILE));
  // Lower case is not folded: 'A' is accepted above, 'a' asserts.
  EXPECT_BV_ASSERT(ft_ctk('a'), "ft_ctk: Bad argument.");
  EXPECT_BV_ASSERT(ft_name(0), "Bad argument.");
}

}  // namespace
