#include "revireraz/lib/bp_object_names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/objtable.h"
#include "revireraz/lib/bp_master_filter.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"

namespace {

TEST(ObjectNames, TableHoldsEachKindOnceInRegistrationOrder) {
  size_t count = 0;
  const bp_object_name* table = bp_object_names_table(&count);
  ASSERT_GT(count, 100u);
  // First and last kinds of the registration order.
  EXPECT_STREQ(table[0].name, "revireraz");
  EXPECT_STREQ(table[count - 1].name, "write file");
  std::set<uint32_t> magics;
  std::set<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    EXPECT_TRUE(magics.insert(table[i].magic).second) << table[i].name;
    EXPECT_TRUE(names.insert(table[i].name).second) << table[i].name;
  }
}

TEST(ObjectNames, RegistrationNamesKindsByTheirFirstMagic) {
  bv_test_core_init();
  ot_reset();
  // As at library start: the foundation's kinds first, then the engine's,
  // none of them sharing a magic word.
  ot_register_foundation_kinds();
  size_t foundation = ot_count();
  bp_object_names_register();
  size_t count = 0;
  bp_object_names_table(&count);
  EXPECT_EQ(ot_count(), foundation + count);
  EXPECT_EQ(ot_duplicates(), 0u);
  struct Pin {
    uint32_t magic;
    const char* name;
  };
  const Pin pins[] = {
      {0xB537D0A7, "revireraz"},       {0xDE7F821A, "statistics"},      {0xB8D0C1F5, "transaction"},
      {0xDE4FAD32, "integrity"},       {0xD320F02A, "settings"},        {0x80DA6DC7, "setting"},
      {0x664B4441, "settings_array"},  {0xD5247490, "BLOB tag"},        {0x45A967BB, "statistics operation"},
      {BP_MASTER_FILTER_MAGIC1, "master filter"},
  };
  for (const Pin& pin : pins) EXPECT_STREQ(ot_name(pin.magic), pin.name);

  // Live records are named by the word they really begin with.
  uint32_t first = 0;
  bp_settings_t* settings = bp_settings_create();
  std::memcpy(&first, settings, sizeof first);
  EXPECT_STREQ(ot_name(first), "settings");
  bp_settings_destroy(settings);
  bp_statistics_t* stats = bp_statistics_create();
  std::memcpy(&first, stats, sizeof first);
  EXPECT_STREQ(ot_name(first), "statistics");
  bp_statistics_destroy(stats);

  // A second registration adds nothing: every kind is a duplicate.
  bp_object_names_register();
  EXPECT_EQ(ot_count(), foundation + count);
  EXPECT_EQ(ot_duplicates(), count);
  ot_reset();
}

}  // namespace
