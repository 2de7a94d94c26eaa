#include "revireraz/lib/bp_error.h"

#include <gtest/gtest.h>

#include <string>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"

namespace {

TEST(EngineErrors, CodeClasses) {
  EXPECT_TRUE(bp_error_is_revireraz_code(10000));
  EXPECT_FALSE(bp_error_is_revireraz_code(9999));
  EXPECT_TRUE(bp_error_requires_rollback(10013));
  EXPECT_FALSE(bp_error_requires_rollback(10012));
  EXPECT_FALSE(bp_error_requires_rollback(10018));
  for (int32_t code : {6, 11, 16, 10014, 10015, 10016, 10017}) EXPECT_TRUE(bp_error_requires_rollback(code)) << code;
  EXPECT_TRUE(bp_error_is_invalid(10021));
  EXPECT_FALSE(bp_error_is_invalid(10022));
}

TEST(EngineErrors, BlockSizeCheck) {
  bv_test_core_init();
  for (int64_t ok : {512, 1024, 262144}) EXPECT_EQ(bp_param_check_block_size(ok), nullptr) << ok;
  for (int64_t bad : {0, 511, 513, 262144 + 512}) {
    error_stack* e = bp_param_check_block_size(bad);
    ASSERT_NE(e, nullptr) << bad;
    EXPECT_EQ(errstack_code(e), 8);
    EXPECT_EQ(std::string(errstack_line(e, 0)),
              "The value " + std::to_string(bad) + " is not a multiple of 512 between 512 and 256K.");
    errstack_destroy(e);
  }
}

TEST(EngineErrors, NotSupportedStack) {
  bv_test_core_init();
  error_stack* e = bp_error_create_not_supported("0A1B2C3D", "Local pools.");
  EXPECT_EQ(errstack_code(e), 7);
  EXPECT_STREQ(errstack_to_text(e, kErrstackWire),
               "Internal reference #0A1B2C3D.\n-\nLocal pools.\n-\nThis operation is not supported.");
  errstack_destroy(e);
}

TEST(EngineErrors, RangeAndNumberHelpers) {
  uint64_t start, length;
  EXPECT_TRUE(bp_misc_merge_ranges(0, 10, 15, 5, 5, &start, &length));
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(length, 20u);
  EXPECT_TRUE(bp_misc_merge_ranges(15, 5, 0, 10, 5, &start, &length));
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(length, 20u);
  EXPECT_FALSE(bp_misc_merge_ranges(0, 10, 16, 5, 5, &start, &length));
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(length, 10u);
  EXPECT_EQ(bp_misc_add_capped(5, 3, 100), 8u);
  EXPECT_EQ(bp_misc_add_capped(97, 3, 100), 100u);
  EXPECT_EQ(bp_misc_add_capped(0xFFFFFFF0u, 0x20, 0xFFFFFFFFu), 0xFFFFFFFFu) << "overflow caps";
  uint16_t words[3] = {1, 0xFFFF, 7};
  bp_misc_add_to_words(words, 5, 2);  // the odd trailing byte is not a word
  EXPECT_EQ(words[0], 3);
  EXPECT_EQ(words[1], 1);
  EXPECT_EQ(words[2], 7);
  EXPECT_EQ(bp_misc_compare_u32(1, 2), -1);
  EXPECT_EQ(bp_misc_compare_u32(2, 2), 0);
  EXPECT_EQ(bp_misc_compare_u32(3, 2), 1);
}

}  // namespace
