/*
 * Checks three kinds of option text: parser family names against their keys, the data filter list
 * and the BLOB budget operations. The tests walk small tables of inputs with the expected mask or
 * error, and free the error stacks they receive. Where a parse should succeed, the mask starts
 * from a value the parser must replace, so a success that wrote nothing would show.
 */
#include "revireraz/lib/bp_option_lists.h"

#include <gtest/gtest.h>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"

namespace {

class OptionListsTest : public ::testing::Test {
 protected:
  void SetUp() override { bv_test_core_init(); }
};

// Letter case is ignored but the whole family name is wanted, so "Flex5-02" gives 8, the key for
// no parser, just as the empty name does.
TEST_F(OptionListsTest, ParserKeys) {
  struct {
    const char* name;
    int64_t key;
  } cases[] = {{"Fixed", 0}, {"flex5", 5}, {"MD5", 6}, {"playback_flex5", 7}, {"Flex5-02", 8}, {"", 8}};
  for (const auto& c : cases) EXPECT_EQ(bp_settings_parser_key_by_name(c.name), c.key) << c.name;
  for (int64_t key : {0, 5, 6, 7}) {
    EXPECT_TRUE(bp_settings_parser_available(key));
    EXPECT_EQ(bp_settings_parser_key_by_name(bp_settings_parser_name(key)), key);
  }
  // 8 is BP_PARSER_KEY_NONE, so the answer to an unknown name must not lead to a parser when it is
  // used as a key.
  for (int64_t key : {-1, 1, 4, 8}) {
    EXPECT_FALSE(bp_settings_parser_available(key));
    EXPECT_EQ(bp_settings_parser_name(key), nullptr);
  }
}

TEST_F(OptionListsTest, FilterOptions) {
  // No data filter is registered: the single words pass, names are unknown.
  struct {
    const char* text;
    const char* message;  // null: passes with every filter enabled
  } cases[] = {
      {"None", nullptr},
      {"none", nullptr},
      {" ALL ", nullptr},
      {"tar", "Unknown ISV Filter option \"tar\"."},
      {"tar mtf", "Missing ',' delimiter."},
      {"None,All", "\"None\" can only be used as a single option."},
      {"All,None", "\"All\" can only be used as a single option."},
      {"All,", "Missing ISV Filter option after ','."},
  };
  for (const auto& c : cases) {
    int64_t mask = 0;
    error_stack* es = bp_filter_options_parse(c.text, &mask);
    if (c.message == nullptr) {
      EXPECT_EQ(es, nullptr) << c.text;
      // Both words are expected to give all ones, so the mask does not tell which was typed; a
      // text read as "None" is written back as "All".
      EXPECT_EQ(mask, -1) << c.text;
    } else {
      // Stops the test on null, because the next lines read es.
      ASSERT_NE(es, nullptr) << c.text;
      EXPECT_EQ(errstack_code(es), -1);
      EXPECT_STREQ(errstack_line(es, 0), c.message);
    }
    if (es) errstack_destroy(es);
  }
  EXPECT_EQ(bp_filter_options_text(-1), "All");
}

TEST_F(OptionListsTest, BudgetOperations) {
  struct {
    const char* text;
    int64_t mask;
  } cases[] = {{"Disabled", 0},
               {"clusterheaderreads", 1},
               {"ClusterHeaderWrites,IndexBucketReads", 6},
               {"IndexBucketReads,ClusterHeaderReads,ClusterHeaderWrites", 7}};
  for (const auto& c : cases) {
    int64_t mask = -5;
    error_stack* es = bp_blob_budget_operations_parse(c.text, &mask);
    EXPECT_EQ(es, nullptr) << c.text;
    if (es) errstack_destroy(es);
    EXPECT_EQ(mask, c.mask) << c.text;
  }
  EXPECT_EQ(bp_blob_budget_operations_text(0), "Disabled");
  EXPECT_EQ(bp_blob_budget_operations_text(7), "ClusterHeaderReads,ClusterHeaderWrites,IndexBucketReads");
  // Refused in turn: an unknown name, a missing name after the last comma, an empty text, and a
  // blank before a name. The shared bp_named_bits_parse trims such blanks, so this list is the
  // stricter one.
  for (const char* text : {"Reads", "ClusterHeaderReads,", "", "ClusterHeaderWrites, IndexBucketReads"}) {
    int64_t mask = 0;
    error_stack* es = bp_blob_budget_operations_parse(text, &mask);
    ASSERT_NE(es, nullptr) << text;
    EXPECT_EQ(errstack_code(es), 9);
    errstack_destroy(es);
  }
  // 8 is the first bit above the operations' 1, 2 and 4; -1 sets the valid bits together with
  // invalid ones.
  for (int64_t bad : {8, -1}) {
    error_stack* es = bp_blob_budget_operations_check(bad);
    ASSERT_NE(es, nullptr);
    EXPECT_STREQ(errstack_line(es, 0), "The BLOB budget mask has invalid bits set.");
    errstack_destroy(es);
  }
  EXPECT_EQ(bp_blob_budget_operations_check(7), nullptr);
}

}  // namespace
