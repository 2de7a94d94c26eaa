/*
 * Checks how a server's feature set comes about and how it is written out again. Sets are built
 * from a parsed version or from a received name list, then reduced to a plain integer so that one
 * comparison covers all 24 bits. The captured log shows which lookup path a version took, which
 * the set alone cannot tell. Sets and ropes belong to the caller, so each test destroys what it
 * gets.
 */
#include "revireraz/lib/wire/bp_server_features.h"

#include <gtest/gtest.h>

#include <string>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/rope.h"
#include "revireraz/lib/wire/wire_test_util.h"

namespace {

// gtest builds a new fixture for each test, so log_ carries nothing over between tests; within one
// test its lines pile up until clear().
class ServerFeaturesTest : public ::testing::Test {
 protected:
  void SetUp() override { bv_test_core_init(); }
  bpwire::CapturedLog log_;
};

// Feature n becomes bit n counted from the lowest: features 0, 1, 2 and 6 give 0x47. The bitmap
// sent by the program counts from the top bit instead.
uint32_t mask_of(const bp_server_features* set) {
  uint32_t mask = 0;
  for (uint32_t n = 0; n < 24; ++n)
    if (bp_server_features_test(set, n)) mask |= 1u << n;
  return mask;
}

// Consumes the rope, so the caller must not use it afterwards. Copying by length keeps binary
// content whole.
std::string take(rope* r) {
  std::string s(rope_data_const(r), rope_length(r));
  rope_destroy(r);
  return s;
}

// A text that does not parse fails the test but does not stop it, because ASSERT macros cannot be
// used in a function that returns a value.
bv_version_t parsed(const char* text) {
  bv_version_t v = 0;
  EXPECT_EQ(version_parse_with(text, '.', &v), nullptr) << text;
  return v;
}

TEST_F(ServerFeaturesTest, VersionsWithoutNames) {
  struct Case {
    const char* version;
    uint32_t mask;
    bool fallback;  // the "unknown, looking up fallback" line
    bool unknown;   // neither table knows it
  };
  // An empty set has two causes: V1.9.9 is found in the fallback table with no features, while
  // V3.6.0 is found in neither table.
  const Case cases[] = {
      {"V2.10.5", 0x1, false, false},
      {"V2.12.2", 0x1, true, false},  // not listed: V2.*.*
      {"V3.0.0", 0x7, false, false},
      {"V3.1.22", 0x47, false, false},
      {"V3.1.23", 0x7, false, false},
      {"V3.1.42", 0x7, false, false},
      {"V3.1.42 Harbour", 0x47, false, false},  // release kind 13 has its own row
      {"V3.1.43", 0x47, false, false},
      {"V3.1.44", 0x7, true, false},
      {"V3.2.3", 0x1f, false, false},
      {"V3.3.14", 0x3f, false, false},
      {"V3.4.11", 0xff, false, false},
      {"V3.5.6", 0x2ff, false, false},
      {"V3.5.7", 0x2ff, true, false},
      {"V3.7.2", 0xaff, true, false},
      {"V1.9.9", 0x0, true, false},
      {"V3.6.0", 0x0, true, true},
      {"V4.0.0", 0x0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // Without this, a fallback line from an earlier row would satisfy or spoil the checks of this
    // one.
    log_.clear();
    bp_server_features* set = bp_server_features_for_version(log_.get(), parsed(c.version), nullptr);
    EXPECT_EQ(mask_of(set), c.mask);
    EXPECT_FALSE(bp_server_features_has_names(set));
    EXPECT_EQ(log_.has(LOG_WARNING, "are unknown, looking up fallback."), c.fallback);
    EXPECT_EQ(log_.contains("Server features could not be determined for version"), c.unknown);
    bp_server_features_destroy(set);
  }
  // The log now holds only the last row's lines, so V4.0.0 must stay last in the table.
  EXPECT_TRUE(log_.has(LOG_WARNING, "The server features for server version \"V4.0.0\" are unknown, looking up "
                                    "fallback."));
}

TEST_F(ServerFeaturesTest, NamesWinOverTheVersion) {
  const char* list = "bp_server_features_bnp4, BP_SERVER_FEATURES_TERMINATE ,NoSuchFeature";
  bp_server_features* set = bp_server_features_for_version(log_.get(), parsed("V3.1.22"), list);
  EXPECT_EQ(mask_of(set), (1u << 5) | (1u << 19));
  EXPECT_TRUE(bp_server_features_has_names(set));
  // The list comes back unchanged, with its blanks, letter case and unknown name.
  EXPECT_EQ(take(bp_server_features_to_names(set)), list);
  bp_server_features_destroy(set);
  // The version is not looked up when names are given, so no fallback line appears.
  EXPECT_TRUE(log_.messages().empty());
}

TEST_F(ServerFeaturesTest, NamesOfAVersionSetInBitOrder) {
  bp_server_features* set = bp_server_features_for_version(nullptr, parsed("V3.1.22"), nullptr);
  EXPECT_EQ(take(bp_server_features_to_names(set)),
            "BP_SERVER_FEATURES_REPLICATE_SESSION,BP_SERVER_FEATURES_REPORT_SET,BP_SERVER_FEATURES_BNP3_V2,"
            "BP_SERVER_FEATURES_VERIFY2");
  bp_server_features* copy = bp_server_features_duplicate(set, nullptr);
  EXPECT_TRUE(bp_server_features_has_names(copy));
  EXPECT_EQ(mask_of(copy), 0x47u);
  bp_server_features_destroy(copy);
  bp_server_features_destroy(set);
}

TEST_F(ServerFeaturesTest, WhatThisProgramOffers) {
  // Bit 0 is the top bit: 0xd7 is 11010111, features 0, 1, 3, 5, 6 and 7. Features 2, 4, 8, 12 and
  // 20 are not offered.
  EXPECT_EQ(take(bp_server_features_own_bitmap()), std::string("\xd7\x77\xf7", 3));
  EXPECT_EQ(take(bp_server_features_own_names()),
            "BP_SERVER_FEATURES_REPLICATE_SESSION,BP_SERVER_FEATURES_REPORT_SET,"
            "BP_SERVER_FEATURES_REPLICATE_BLOB_V2,BP_SERVER_FEATURES_BNP4,BP_SERVER_FEATURES_VERIFY2,"
            "BP_SERVER_FEATURES_PATTERN_BLOCKLETS,BP_SERVER_FEATURES_TAG_AND_FINISH,"
            "BP_SERVER_FEATURES_STORE_FROM_TAG,BP_SERVER_FEATURES_COMPACT_STATISTICS,"
            "BP_SERVER_FEATURES_QUERY_BLOB_LENGTH,BP_SERVER_FEATURES_STORE_OPERATION_STATISTICS,"
            "BP_SERVER_FEATURES_REPLICATE_OPERATION_STATISTICS,BP_SERVER_FEATURES_DELETE_OPERATION_STATISTICS,"
            "BP_SERVER_FEATURES_ASYNCHRONOUS_RETRIEVE,BP_SERVER_FEATURES_NON_BLOCKING_BLOB_STITCH,"
            "BP_SERVER_FEATURES_TERMINATE,BP_SERVER_FEATURES_REPLICATE_PULL,BP_SERVER_FEATURES_FLUSH_BLOB_TREE_ALL,"
            "BP_SERVER_FEATURES_DUMP_BLOBS_REPORT");
}

}  // namespace
