/*
 * Exercises the packed blocklet array through its public functions, on a tiny pool of 11 slots and
 * 23-byte records where byte positions and limits can be worked out by hand. The fixture builds
 * settings, then states, then an empty array; a test appends blocklets at running offsets and
 * reads back counts, lengths and flags, or serialises the array and compares regions byte for
 * byte. Hashes are derived from a small seed so that records differ. Misuse is checked by the
 * message the process stops with.
 */
#include "revireraz/lib/cluster/bp_cluster_blocklets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lib_brisvane_c/bv_test_support.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_settings.h"
#include "tests/fakes/cluster_fakes.h"
#include "tests/fakes/cluster_test_util.h"

namespace {

using vvtest::Bytes;

// Sixteen bytes, the tiny pool's hash width, counting up from seed * 31 modulo 256: seed 1 gives
// 31 to 46, while seed 9 starts at 279 - 256 = 23. As 31 is odd, different seeds give different
// first bytes.
Bytes Hash(uint8_t seed) {
  Bytes h(16);
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(seed * 31 + i);
  return h;
}

class BlockletsTest : public ::testing::Test {
 protected:
  // The capacity depends on both settings and states, so they must exist before the array is
  // created. TearDown releases the three in reverse order, and also runs after a failed ASSERT.
  void SetUp() override {
    vvtest::ClusterTestInit();
    settings_ = vvtest::TinySettings();
    states_ = bp_states_create();
    b_ = bp_cluster_blocklets_create(settings_, states_);
  }
  void TearDown() override {
    bp_cluster_blocklets_destroy(b_);
    bp_states_destroy(states_);
    bp_settings_destroy(settings_);
  }
  // Appends a blocklet with equal length and input length and a serialised length 4 larger, so
  // length 20 takes 24 body bytes. With the tiny pool's one-byte fields, length can be at most
  // 251.
  void Add(uint8_t seed, uint32_t length, uint32_t references, uint32_t flags = 0) {
    uint32_t offset = 0;
    uint32_t n = bp_cluster_blocklets_get_count(b_);
    // The new element starts where the last one ends: after lengths 20 and 30 the third offset is
    // 24 + 34 = 58. The guard keeps n - 1 from wrapping on an empty array, whose first offset is
    // 0.
    if (n > 0) offset = bp_cluster_blocklets_get_offset(b_, n - 1) + bp_cluster_blocklets_get_serialised_length(b_, n - 1);
    // The temporary hash lives only until the end of this statement, so later reads depend on the
    // record holding its own copy of the bytes.
    bp_cluster_blocklets_add(b_, references, length, length, offset, length + 4, flags, Hash(seed).data());
  }
  Bytes Region() {
    // The 168 bytes taken off are the 104 in front of the region plus the 64-byte log entry
    // header. For the tiny pool this leaves 512 - 168 = 344 bytes.
    Bytes region(bp_cluster_blocklets_serialised_header_length(settings_, states_) - 168);
    bp_cluster_blocklets_serialise(b_, region.data(), region.size());
    return region;
  }

  // Owned by the fixture; arrays that a test creates for itself are destroyed in that test.
  bp_settings_t* settings_ = nullptr;
  bp_states* states_ = nullptr;
  bp_cluster_blocklets* b_ = nullptr;
};

// The cases sit on both sides of each byte boundary. A maximum of 251 serialises to at most 255
// and fits one byte, 252 gives 256 and needs two, while the plain length field grows only at 256.
TEST_F(BlockletsTest, FieldWidthsFollowTheMaximumBlockletLength) {
  struct Case {
    int64_t maximum;
    uint32_t serialised, length;
  };
  // The serialised length holds length + 4; the length field the length.
  const Case cases[] = {
      {251, 1, 1},       {252, 2, 1},       {255, 2, 1},       {256, 2, 2},       {65531, 2, 2},
      {65532, 3, 2},     {65535, 3, 2},     {65536, 3, 3},     {16777211, 3, 3},  {16777212, 4, 3},
      {16777215, 4, 3},  {16777216, 4, 4},
  };
  for (const Case& c : cases) {
    // Setting 4 is the maximum blocklet length here. The widths are computed from the settings
    // directly, not from b_, which SetUp built before the change.
    bp_settings_set_int(settings_, 4, c.maximum);
    bp_cluster_field_widths w = bp_cluster_blocklets_field_widths(settings_);
    EXPECT_EQ(w.serialised_length, c.serialised) << c.maximum;
    EXPECT_EQ(w.length, c.length) << c.maximum;
    EXPECT_EQ(w.input_length, c.length) << c.maximum;
    // The length width counts twice, for length and input length; 4 is the flags and 16 the hash.
    // A maximum of 252 gives 2 + 2 + 4 + 16 = 24.
    EXPECT_EQ(w.record, c.serialised + 2 * c.length + 4 + 16) << c.maximum;
  }
}

// Worked for the first case: x = 8388608 / 16384 = 512, d is about 534.6, so S = 535. Then 200 +
// 535 * 34 = 18390, which rounds up to 18432. A body smaller than one mean blocklet still gets one
// slot.
TEST_F(BlockletsTest, CapacityAndHeaderLengthOfPools) {
  struct Case {
    int64_t body, mean, hash_function, compression;
    uint32_t slots;
    uint32_t record;
    uint64_t header_length;
  };
  // Defaults with a 20-byte hash: R = 2 + 2 + 2 + 4 + 20 = 30 and
  // L = 200 + S (4 + R) rounded up to 1024.
  const Case cases[] = {
      {8388608, 16384, 1, 0, 535, 30, 18432},
      {8388608, 16384, 1, 7, 1070, 30, 36864},
      {8388608, 16384, 0, 0, 535, 26, 16384},
      {16384, 16384, 1, 0, 2, 30, 1024},
      {1000, 16384, 1, 0, 1, 30, 1024},
      {4194304, 4096, 1, 0, 1057, 30, 36864},
  };
  bp_settings_t* s = bp_settings_create();
  for (const Case& c : cases) {
    bp_settings_set_int(s, 23, c.body);
    bp_settings_set_int(s, 3, c.mean);
    bp_settings_set_int(s, 6, c.hash_function);
    bp_settings_set_int(s, 5, c.compression);
    // New states are needed for each case because the first capacity read fixes the initial
    // compression function; shared states would carry the 0 of the first case into the second and
    // hide the doubling.
    bp_states* states = bp_states_create();
    EXPECT_EQ(bp_cluster_blocklets_capacity(s, states), c.slots) << c.body << "/" << c.mean;
    EXPECT_EQ(bp_cluster_blocklets_record_size(s, nullptr), c.record);
    EXPECT_EQ(bp_cluster_blocklets_serialised_header_length(s, states), c.header_length) << c.body;
    bp_states_destroy(states);
  }
  bp_settings_destroy(s);
  // The tiny pool: 1024 / 128 = 8 gives 11 slots of 23 bytes, L = 512.
  EXPECT_EQ(bp_cluster_blocklets_capacity(settings_, states_), 11u);
  // Three one-byte fields, 4 flag bytes and 16 hash bytes make 23; 200 + 11 * 27 = 497 then rounds
  // up to 512.
  EXPECT_EQ(bp_cluster_blocklets_record_size(settings_, nullptr), 23u);
  EXPECT_EQ(bp_cluster_blocklets_serialised_header_length(settings_, states_), 512u);
}

// Capacity must not change once a pool has data laid out by it, so a later change of setting 5 has
// no effect on it. The test uses its own states because states_ already went through array
// creation in SetUp.
TEST_F(BlockletsTest, CapacityDoublesByTheInitialCompressionNotTheCurrentOne) {
  bp_states* states = bp_states_create();
  bp_settings_set_int(settings_, 5, 7);
  EXPECT_EQ(bp_cluster_blocklets_capacity(settings_, states), 22u);
  // The first read fixed the pool's initial compression function.
  bp_settings_set_int(settings_, 5, 0);
  EXPECT_EQ(bp_cluster_blocklets_capacity(settings_, states), 22u);
  EXPECT_EQ(bp_states_get(states, BP_STATES_INITIAL_COMPRESSION_FUNCTION), 7u);
  bp_states_destroy(states);
}

// Nine blocklets and two compacted entries fill the 11 slots. From there a further blocklet takes
// a slot from the history, until n = 11 and t = 0, when nothing is left to give up and adding
// stops the process.
TEST_F(BlockletsTest, BlockletsTakePrecedenceOverCompactedHistory) {
  for (uint8_t i = 0; i < 9; ++i) Add(i, 10, 1);
  bp_cluster_blocklets_add_compacted(b_, 50, 50, 0, Hash(100).data());
  bp_cluster_blocklets_add_compacted(b_, 60, 60, 0, Hash(101).data());
  ASSERT_EQ(bp_cluster_blocklets_get_compacted_count(b_), 2u);
  // n + t = S: a compacted entry is not recorded.
  bp_cluster_blocklets_add_compacted(b_, 70, 70, 0, Hash(102).data());
  EXPECT_EQ(bp_cluster_blocklets_get_compacted_count(b_), 2u);
  // A blocklet drops the newest compacted entry.
  Add(9, 10, 1);
  EXPECT_EQ(bp_cluster_blocklets_get_count(b_), 10u);
  ASSERT_EQ(bp_cluster_blocklets_get_compacted_count(b_), 1u);
  EXPECT_EQ(bp_cluster_blocklets_get_compacted_info(b_, 0).length, 50u);
  Add(10, 10, 1);
  EXPECT_EQ(bp_cluster_blocklets_get_compacted_count(b_), 0u);
  EXPECT_BV_ASSERT(Add(11, 10, 1), "Blocklet array is full.");
}

// Of the flags passed in, compressed and skip-compression are dropped and duplicate is kept, while
// corrupt and compacted are added. The corrupt count stays 0 because it covers blocklets, not
// history entries. Lengths 40 and 41 differ so that swapped fields would show.
TEST_F(BlockletsTest, CompactedEntriesCarryTheirFlags) {
  bp_cluster_blocklets_add_compacted(b_, 40, 41, BLOCKLET_COMPRESSED | BLOCKLET_SKIP_COMPRESSION | BLOCKLET_DUPLICATE,
                                     Hash(1).data());
  bp_cluster_blocklet_info info = bp_cluster_blocklets_get_compacted_info(b_, 0);
  EXPECT_EQ(info.flags, BLOCKLET_DUPLICATE | BLOCKLET_CORRUPT | BLOCKLET_COMPACTED);
  EXPECT_EQ(info.length, 40u);
  EXPECT_EQ(info.input_length, 41u);
  EXPECT_EQ(info.reference_count, 0u);
  EXPECT_EQ(info.serialised_length, 0u);
  EXPECT_EQ(bp_cluster_blocklets_get_corrupt_count(b_), 0u);
  EXPECT_BV_ASSERT(bp_cluster_blocklets_get_compacted_info(b_, 1), "Blocklet is out of bounds.");
}

// Serialised lengths are 24, 34 and 44. Leaving out the suspect blocklet gives 44; including it
// gives 34 + 44 = 78. Lengths are counted in serialised bytes, not in blocklet length.
TEST_F(BlockletsTest, UnreferencedAccountingFollowsCountsAndSuspectFlag) {
  Add(0, 20, 1);
  Add(1, 30, 0, BLOCKLET_SUSPECT);
  Add(2, 40, 0);
  EXPECT_EQ(bp_cluster_blocklets_get_unreferenced_count(b_, true), 1u);
  EXPECT_EQ(bp_cluster_blocklets_get_unreferenced_length(b_, true), 44u);
  EXPECT_EQ(bp_cluster_blocklets_get_unreferenced_count(b_, false), 2u);
  EXPECT_EQ(bp_cluster_blocklets_get_unreferenced_length(b_, false), 78u);
  // A suspect blocklet gaining references leaves the suspect set.
  bp_cluster_blocklets_set_reference_count(b_, 1, 3);
  EXPECT_EQ(bp_cluster_blocklets_get_unreferenced_count(b_, false), 1u);
  EXPECT_EQ(bp_cluster_blocklets_get_unreferenced_length(b_, false), 44u);
  bp_cluster_blocklets_set_reference_count(b_, 1, 0);
  EXPECT_EQ(bp_cluster_blocklets_get_unreferenced_count(b_, false), 2u);
  EXPECT_EQ(bp_cluster_blocklets_get_unreferenced_length(b_, false), 78u);
  EXPECT_EQ(bp_cluster_blocklets_get_unreferenced_count(b_, true), 1u);
  // Flagging an unreferenced blocklet suspect moves it between the sets.
  bp_cluster_blocklets_set_flags(b_, 2, BLOCKLET_SUSPECT);
  EXPECT_EQ(bp_cluster_blocklets_get_unreferenced_count(b_, true), 0u);
  EXPECT_EQ(bp_cluster_blocklets_get_unreferenced_length(b_, false), 78u);
  // Room counts the non-suspect unreferenced slots only when asked.
  EXPECT_TRUE(bp_cluster_blocklets_has_room(b_, 8, false));
  EXPECT_FALSE(bp_cluster_blocklets_has_room(b_, 9, false));
}

// The override replaces the count on reading while the stored counts, 1 and 0, stay as they are.
// That is why one blocklet remains unreferenced although both read as 7.
TEST_F(BlockletsTest, OverrideChangesWhatCountsReadNotTheAccounting) {
  Add(0, 20, 1);
  Add(1, 30, 0);
  bp_cluster_blocklets_set_reference_count_override(b_, 7);
  EXPECT_EQ(bp_cluster_blocklets_get_reference_count(b_, 0), 7u);
  EXPECT_EQ(bp_cluster_blocklets_get_reference_count(b_, 1), 7u);
  EXPECT_EQ(bp_cluster_blocklets_get_info(b_, 1).reference_count, 7u);
  EXPECT_EQ(bp_cluster_blocklets_get_stored_info(b_, 1).reference_count, 0u);
  EXPECT_EQ(bp_cluster_blocklets_get_unreferenced_count(b_, false), 1u);
  // Rewriting a record under the override keeps the accounting consistent.
  bp_cluster_blocklet_info info = bp_cluster_blocklets_get_stored_info(b_, 1);
  info.flags |= BLOCKLET_DUPLICATE;
  bp_cluster_blocklets_set_info(b_, 1, info);
  EXPECT_EQ(bp_cluster_blocklets_get_unreferenced_count(b_, false), 1u);
  bp_cluster_blocklets_set_reference_count_override(b_, BP_CLUSTER_OVERRIDE_CLEAR);
  EXPECT_EQ(bp_cluster_blocklets_get_reference_count(b_, 0), 1u);
  EXPECT_EQ(bp_cluster_blocklets_get_reference_count(b_, 1), 0u);
  // This value is one above the largest count, 0xffffffff, and is not the clear marker.
  EXPECT_BV_ASSERT(bp_cluster_blocklets_set_reference_count_override(b_, 0x100000000ULL),
                   "Reference count override must be within the UINT32 range.");
}

TEST_F(BlockletsTest, CountedFlagsFollowEveryChange) {
  Add(0, 20, 1, BLOCKLET_SKIP_COMPRESSION);
  Add(1, 30, 1, BLOCKLET_RCVOL | BLOCKLET_SKIPPED_DEDUPE);
  EXPECT_EQ(bp_cluster_blocklets_get_skip_compression_count(b_), 1u);
  EXPECT_EQ(bp_cluster_blocklets_get_rcvol_count(b_), 1u);
  EXPECT_EQ(bp_cluster_blocklets_get_skipped_dedupe_count(b_), 1u);
  EXPECT_FALSE(bp_cluster_blocklets_take_new_corruption(b_));
  // set_flags replaces the whole flag word, so the skip-compression bit goes and its count drops
  // as the corrupt count rises. Turning corrupt also raises the new-corruption flag, which the
  // first take clears.
  bp_cluster_blocklets_set_flags(b_, 0, BLOCKLET_CORRUPT);
  EXPECT_EQ(bp_cluster_blocklets_get_skip_compression_count(b_), 0u);
  EXPECT_EQ(bp_cluster_blocklets_get_corrupt_count(b_), 1u);
  EXPECT_TRUE(bp_cluster_blocklets_take_new_corruption(b_));
  EXPECT_FALSE(bp_cluster_blocklets_take_new_corruption(b_));
  bp_cluster_blocklet_info info = bp_cluster_blocklets_get_stored_info(b_, 1);
  info.flags = BLOCKLET_CORRUPT;
  bp_cluster_blocklets_set_info(b_, 1, info);
  EXPECT_EQ(bp_cluster_blocklets_get_corrupt_count(b_), 2u);
  EXPECT_EQ(bp_cluster_blocklets_get_rcvol_count(b_), 0u);
  EXPECT_EQ(bp_cluster_blocklets_get_skipped_dedupe_count(b_), 0u);
  EXPECT_TRUE(bp_cluster_blocklets_take_new_corruption(b_));
}

// With n = 3 and t = 1 the region holds counts at 0 to 11, their MD5 at 12 to 27, four records at
// 28 to 119, zero fill to 327 and the main MD5 at 328 to 343.
TEST_F(BlockletsTest, SerialisedRegionRoundTripsAndEachDigestCoversItsPart) {
  Add(0, 20, 1);
  Add(1, 30, 0, BLOCKLET_SUSPECT);
  Add(2, 40, 5, BLOCKLET_CORRUPT);
  bp_cluster_blocklets_add_compacted(b_, 9, 9, 0, Hash(50).data());
  Bytes region = Region();
  ASSERT_EQ(bp_cluster_blocklets_check_serialised(region.data(), region.size(), 3), nullptr);

  bp_cluster_blocklets* copy = bp_cluster_blocklets_create(settings_, states_);
  bp_cluster_blocklets_deserialise(copy, region.data(), region.size(), 3, 1);
  for (uint32_t i = 0; i < 3; ++i) {
    bp_cluster_blocklet_info a = bp_cluster_blocklets_get_info(b_, i);
    bp_cluster_blocklet_info c = bp_cluster_blocklets_get_info(copy, i);
    EXPECT_EQ(c.reference_count, a.reference_count);
    EXPECT_EQ(c.offset, a.offset);
    EXPECT_EQ(c.serialised_length, a.serialised_length);
    EXPECT_EQ(c.flags, a.flags);
    EXPECT_EQ(0, std::memcmp(c.hash, a.hash, 16));
  }
  // Offsets are not in the region, so this shows they were rebuilt from the serialised lengths.
  EXPECT_EQ(bp_cluster_blocklets_get_offset(copy, 2), 24u + 34u);
  EXPECT_EQ(bp_cluster_blocklets_get_corrupt_count(copy), 1u);
  EXPECT_EQ(bp_cluster_blocklets_get_unreferenced_count(copy, false), 1u);
  EXPECT_EQ(bp_cluster_blocklets_get_unreferenced_count(copy, true), 0u);
  EXPECT_EQ(bp_cluster_blocklets_get_compacted_info(copy, 0).length, 9u);
  // Loading a blocklet already marked corrupt counts it but does not report it as new corruption.
  EXPECT_FALSE(bp_cluster_blocklets_take_new_corruption(copy));
  bp_cluster_blocklets_destroy(copy);

  // A reference count change alters the reference part only.
  const size_t references = 12;
  bp_cluster_blocklets_set_reference_count(b_, 0, 2);
  Bytes counts_changed = Region();
  EXPECT_NE(Bytes(counts_changed.begin(), counts_changed.begin() + references + 16),
            Bytes(region.begin(), region.begin() + references + 16));
  EXPECT_EQ(Bytes(counts_changed.begin() + references + 16, counts_changed.end()),
            Bytes(region.begin() + references + 16, region.end()));
  // A flag change alters the records and the main digest only.
  bp_cluster_blocklets_set_flags(b_, 0, BLOCKLET_DUPLICATE);
  Bytes flags_changed = Region();
  EXPECT_EQ(Bytes(flags_changed.begin(), flags_changed.begin() + references + 16),
            Bytes(counts_changed.begin(), counts_changed.begin() + references + 16));
  EXPECT_NE(Bytes(flags_changed.end() - 16, flags_changed.end()), Bytes(counts_changed.end() - 16, counts_changed.end()));

  Bytes damaged = flags_changed;
  // Byte 2 lies in the first reference count, which only the reference digest covers.
  damaged[2] ^= 1;
  EXPECT_STREQ(bp_cluster_blocklets_check_serialised(damaged.data(), damaged.size(), 3), "blocklet reference");
  // Starts again from the undamaged region, or the reference digest would still fail and hide the
  // main one.
  damaged = flags_changed;
  damaged[200] ^= 1;  // zero fill
  EXPECT_STREQ(bp_cluster_blocklets_check_serialised(damaged.data(), damaged.size(), 3), "blocklet main");
}

// A copy owns its records: it serialises as the source did, and later
// changes to either side stay on that side.
TEST_F(BlockletsTest, CopiesCarryEveryRecordAndShareNone) {
  Add(0, 20, 1);
  Add(1, 30, 0, BLOCKLET_SUSPECT);
  bp_cluster_blocklets_add_compacted(b_, 9, 9, 0, Hash(50).data());
  const Bytes source = Region();

  bp_cluster_blocklets* duplicate = bp_cluster_blocklets_duplicate(b_);
  bp_cluster_blocklets* over = bp_cluster_blocklets_create(settings_, states_);
  // Gives the destination a different blocklet first, so the copy has to replace existing contents
  // and not just fill an empty array.
  bp_cluster_blocklets_add(over, 7, 40, 40, 0, 44, 0, Hash(9).data());
  bp_cluster_blocklets_copy(over, b_);
  for (bp_cluster_blocklets* copy : {duplicate, over}) {
    Bytes region(source.size());
    bp_cluster_blocklets_serialise(copy, region.data(), region.size());
    EXPECT_EQ(region, source);
    EXPECT_EQ(bp_cluster_blocklets_get_offset(copy, 1), 24u);
  }
  bp_cluster_blocklets_set_reference_count(b_, 0, 3);
  bp_cluster_blocklets_set_reference_count(over, 1, 4);
  EXPECT_EQ(bp_cluster_blocklets_get_info(duplicate, 0).reference_count, 1u);
  EXPECT_EQ(bp_cluster_blocklets_get_info(over, 0).reference_count, 1u);
  EXPECT_EQ(bp_cluster_blocklets_get_info(b_, 1).reference_count, 0u);
  bp_cluster_blocklets_destroy(duplicate);
  bp_cluster_blocklets_destroy(over);
}

// With one blocklet the counts, their digest and the record end at byte 43, so byte 100 is in the
// fill. The array must not carry such bytes over: serialising again has to give a valid digest and
// the same region as a clean array.
TEST_F(BlockletsTest, RegionWithNonZeroFillSerialisesToASoundRegion) {
  Add(0, 20, 1);
  Bytes region = Region();
  // Stray bytes in the zero fill under a digest that covers them.
  region[100] = 0x5A;
  // The main digest runs from byte 20, after one count and its MD5, up to the last 16 bytes: 344 -
  // 36 = 308 bytes.
  Bytes digest = vvtest::Md5(region.data() + 4 + 16, region.size() - 4 - 32);
  vvtest::PutBytes(region, region.size() - 16, digest);
  ASSERT_EQ(bp_cluster_blocklets_check_serialised(region.data(), region.size(), 1), nullptr);
  bp_cluster_blocklets* loaded = bp_cluster_blocklets_create(settings_, states_);
  bp_cluster_blocklets_deserialise(loaded, region.data(), region.size(), 1, 0);
  Bytes again(region.size());
  bp_cluster_blocklets_serialise(loaded, again.data(), again.size());
  EXPECT_EQ(bp_cluster_blocklets_check_serialised(again.data(), again.size(), 1), nullptr);
  EXPECT_EQ(again, Region());
  bp_cluster_blocklets_destroy(loaded);
}

TEST_F(BlockletsTest, OutOfBoundsAndMisuseStop) {
  Add(0, 20, 1);
  EXPECT_BV_ASSERT(bp_cluster_blocklets_get_length(b_, 1), "Blocklet is out of bounds.");
  // Offset 24 and length 5 with serialised length 9 correctly follow the first blocklet, so the
  // compacted flag is the only thing to object to.
  EXPECT_BV_ASSERT(bp_cluster_blocklets_add(b_, 1, 5, 5, 24, 9, BLOCKLET_COMPACTED, Hash(3).data()),
                   "Must not set compacted flag.");
  // Neither 300 nor 304 fits the tiny pool's one-byte length fields, which end at 255.
  EXPECT_BV_ASSERT(bp_cluster_blocklets_add(b_, 1, 300, 300, 24, 304, 0, Hash(3).data()), "Field is out of bounds.");
  EXPECT_BV_ASSERT(bp_cluster_blocklets_get_compressed_size(b_, 0), "Blocklet is not compressed.");
}

}  // namespace
