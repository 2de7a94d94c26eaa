/*
 * Tests the scrub type texts in both directions, with the exact messages of refused input and the
 * check for unknown bits. Parsing tests start the mask at 99, which no case expects, so they show
 * that the parser writes it on success and clears it on failure. Formatting is tied to parsing by
 * a round trip over the valid masks.
 */
#include "revireraz/lib/bp_scrub_types.h"

#include <gtest/gtest.h>

#include <string>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"

namespace {

class ScrubTypesTest : public ::testing::Test {
 protected:
  void SetUp() override { bv_test_core_init(); }
};

// Names are ORed together, so order and repetition do not matter: " BLOBSFAST ,  clustersFAST "
// gives 2 | 1 = 3, and ClustersFast named twice stays 1.
TEST_F(ScrubTypesTest, ParsesNamesInAnyCaseWithBlanks) {
  struct Case {
    const char* text;
    uint64_t mask;
  } cases[] = {
      {"None", 0},
      {"none", 0},
      {"ClustersFast", 1},
      {"blobsfast", 2},
      {" BLOBSFAST ,  clustersFAST ", 3},
      {"ClustersFast,BLOBsFast", 3},
      {"ClustersFast,ClustersFast", 1},
  };
  for (const auto& c : cases) {
    uint64_t mask = 99;
    error_stack* es = bp_verify_scrub_types_parse(c.text, &mask);
    EXPECT_EQ(es, nullptr) << c.text;
    if (es) errstack_destroy(es);
    EXPECT_EQ(mask, c.mask) << c.text;
  }
}

// An empty element is worded by its place: after the final comma the message says "after ','",
// while at the start, in the middle or in a blank text it does not.
TEST_F(ScrubTypesTest, ParseFailuresCarryCodeNineAndTheText) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "Empty verify scrub type."},
      {",BLOBsFast", "Missing verify scrub type in \",BLOBsFast\"."},
      {"BLOBsFast,,ClustersFast", "Missing verify scrub type in \"BLOBsFast,,ClustersFast\"."},
      {"   ", "Missing verify scrub type in \"   \"."},
      {"BLOBsFast,", "Missing verify scrub type after ',' in \"BLOBsFast,\"."},
      {"ClustersFast , ", "Missing verify scrub type after ',' in \"ClustersFast , \"."},
      {"BLOBsFast, Deep ", "\"Deep\" is not the name of a verify scrub type."},
      {"None,BLOBsFast", "\"None\" is not the name of a verify scrub type."},
  };
  for (const auto& c : cases) {
    uint64_t mask = 99;
    error_stack* es = bp_verify_scrub_types_parse(c.text, &mask);
    // The error must exist before its code and first line are read, hence ASSERT.
    ASSERT_NE(es, nullptr) << c.text;
    EXPECT_EQ(errstack_code(es), 9);
    EXPECT_STREQ(errstack_line(es, 0), c.message);
    EXPECT_EQ(mask, 0u);
    if (es) errstack_destroy(es);
  }
}

TEST_F(ScrubTypesTest, FormatsInTableOrderAndRoundTrips) {
  EXPECT_EQ(bp_verify_scrub_types_format(0), "None");
  EXPECT_EQ(bp_verify_scrub_types_format(1), "ClustersFast");
  EXPECT_EQ(bp_verify_scrub_types_format(2), "BLOBsFast");
  EXPECT_EQ(bp_verify_scrub_types_format(3), "ClustersFast,BLOBsFast");
  for (uint64_t mask = 0; mask <= BP_VERIFY_SCRUB_ALL; ++mask) {
    uint64_t back = 99;
    // The temporary string lives until the end of this full expression, so the pointer from c_str
    // stays valid during the parse.
    error_stack* es = bp_verify_scrub_types_parse(bp_verify_scrub_types_format(mask).c_str(), &back);
    EXPECT_EQ(es, nullptr);
    if (es) errstack_destroy(es);
    EXPECT_EQ(back, mask);
  }
  EXPECT_BV_ASSERT(bp_verify_scrub_types_format(4), "Invalid verify scrub type mask.");
}

TEST_F(ScrubTypesTest, CheckRefusesUnknownBits) {
  for (uint64_t mask = 0; mask <= 3; ++mask) EXPECT_EQ(bp_verify_scrub_types_check(mask), nullptr);
  // Covers an unknown bit alone (4), one mixed with both known bits (7), and all 64 bits.
  for (uint64_t mask : {uint64_t{4}, uint64_t{7}, ~uint64_t{0}}) {
    error_stack* es = bp_verify_scrub_types_check(mask);
    ASSERT_NE(es, nullptr);
    EXPECT_EQ(errstack_code(es), 9);
    EXPECT_STREQ(errstack_line(es, 0), "The verify scrub type is invalid.");
    if (es) errstack_destroy(es);
  }
}

}  // namespace
