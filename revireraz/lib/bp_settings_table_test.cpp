#include "revireraz/lib/bp_settings_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "lib_brisvane_c/bv_test_support.h"

namespace {

TEST(SettingsTable, InvariantsOfTheTable) {
  std::set<std::string> keys;
  int strings = 0;
  for (uint32_t n = 0; n < BP_SETTINGS_COUNT; ++n) {
    const auto& row = bp_settings_definition(n);
    EXPECT_EQ(row.number, n);
    std::string key = row.key;
    for (auto& c : key) c = static_cast<char>(toupper(c));
    EXPECT_TRUE(keys.insert(key).second) << "duplicate key " << row.key;
    if (bp_settings_is_string(n)) {
      ++strings;
      EXPECT_TRUE((n >= 176 && n <= 179) || n == 186) << n;
      EXPECT_EQ(row.integer_default, 0);
    }
  }
  EXPECT_EQ(strings, 5);
}

TEST(SettingsTable, RowsPinned) {
  struct Row {
    uint32_t n;
    const char* key;
    uint32_t scope;
    bool deprecated;
    int64_t def;
  };
  const Row rows[] = {
      {0, "DeprecatedLogLevel", BP_SETTING_SCOPE_RUN_TIME, true, 4},
      {1, "BlockletParser", BP_SETTING_SCOPE_RESTART, false, 5},
      {2, "MinimumBlockletLength", BP_SETTING_SCOPE_CREATE_TIME, false, 8192},
      {5, "CompressionFunction", BP_SETTING_SCOPE_RESTART, false, 7},
      {23, "ClusterBodySize", BP_SETTING_SCOPE_CREATE_TIME, false, 8388608},
      {41, "MaxDisk", BP_SETTING_SCOPE_RUN_TIME, false, 0},
      {60, "MaxClusterCount", BP_SETTING_SCOPE_RESTART, false, 4294967295LL},
      {124, "BLOBIndexDataMaxAlloc_", BP_SETTING_SCOPE_RESTART, true, 268435456000LL},
      {128, "ClusterHeaderVersion_", BP_SETTING_SCOPE_CREATE_TIME, false, 2},
      {180, "ClusterBodyRetention", BP_SETTING_SCOPE_CREATE_TIME, true, 0},
      {185, "S3RequestRetryCount", BP_SETTING_SCOPE_RUN_TIME, false, -1},
      {195, "ClusterCacheIndexMode", BP_SETTING_SCOPE_RUN_TIME, false, 1},
  };
  for (const auto& r : rows) {
    const auto& row = bp_settings_definition(r.n);
    EXPECT_STREQ(row.key, r.key);
    EXPECT_EQ(row.scope, r.scope) << r.key;
    EXPECT_EQ(row.deprecated != 0, r.deprecated) << r.key;
    EXPECT_EQ(row.integer_default, r.def) << r.key;
  }
  EXPECT_STREQ(bp_settings_definition(176).string_default, "");
}

TEST(SettingsTable, NumberFromName) {
  const struct {
    const char* text;
    int64_t number;
  } cases[] = {
      {"MinimumBlockletLength", 2}, {"minimumblockletlength", 2}, {"MINIMUMBLOCKLETLENGTH", 2},
      {"MinimumBlockletLengthX", -1}, {"", -1}, {"ReferenceCounting", -1}, {"ReferenceCounting_", 8},
      {"clustercacheindexmode", 195},
  };
  for (const auto& c : cases) EXPECT_EQ(bp_settings_number_from_name(c.text), c.number) << c.text;
  EXPECT_EQ(bp_settings_number_from_name(nullptr), -1);
}

TEST(SettingsTable, KindAndScopeQueries) {
  bv_test_core_init();
  EXPECT_STREQ(bp_settings_name(195), "ClusterCacheIndexMode");
  EXPECT_TRUE(bp_settings_is_string(176));
  EXPECT_TRUE(bp_settings_is_string(186));
  EXPECT_TRUE(bp_settings_is_integer(180));
  EXPECT_FALSE(bp_settings_is_active(180));
  EXPECT_FALSE(bp_settings_is_changeable(2));
  EXPECT_FALSE(bp_settings_is_changeable(0));
  EXPECT_FALSE(bp_settings_is_changeable(128));
  EXPECT_TRUE(bp_settings_is_changeable(1));
  EXPECT_TRUE(bp_settings_is_changeable(25));
  EXPECT_BV_ASSERT(bp_settings_name(196), "Invalid setting field value 196 was passed.");
  EXPECT_BV_ASSERT(bp_settings_is_string(196), "Settings field 196 out of range.");
  EXPECT_BV_ASSERT(bp_settings_expect_string(2), "Expected a string settings field, not 2.");
  EXPECT_BV_ASSERT(bp_settings_expect_integer(176), "Expected an integer settings field, not 176.");
}

}  // namespace
