/*
 * Checks the cycle filter through its public functions: how its size follows the settings and
 * expected fullness, where a key's bits fall, what adding, testing and rebuilding answer, and
 * which misuse is stopped. A test that needs other settings sets them before it builds a bitmap,
 * because initialisation reads them. Sizes and positions are literal numbers, so changed
 * arithmetic shows up even where adding and testing still agree with each other.
 */
#include "revireraz/lib/index/bp_cycle_bitmap.h"

#include <gtest/gtest.h>

#include <vector>

#include "lib_brisvane_c/bitmap.h"
#include "revireraz/lib/index/bp_index_test_util.h"

namespace {

class CycleBitmapTest : public IndexTest {
 protected:
  // Ties initialisation and finalising of a filter to a scope. The filter keeps no pointer to the
  // settings, so changing them later leaves an existing one as it was.
  struct Bitmap {
    explicit Bitmap(bp_settings_t* s, uint64_t expected) { bp_bitmap_init(&bm, s, expected); }
    ~Bitmap() { bp_bitmap_finalise(&bm); }
    bp_bitmap bm;
  };
};

// With lo 45 and hi 90 the size runs from r to 2r. Fullness 50 is 5 of the 45 steps between them:
// 36864 + 36864 x 5 / 45 = 40960.
TEST_F(CycleBitmapTest, SizeFollowsTheExpectedFullness) {
  // Capacity 42966, one percent 429; S = 55296, lo 45, hi 90: r = 36864.
  struct Case {
    uint64_t expected;
    uint64_t bytes;
  } const cases[] = {
      {kCycle0SplitThreshold, 40960},  // fullness 50
      {429 * 45, 36864},               // at the minimum split threshold
      {429 * 90, 73728},               // at the maximum
  };
  for (const Case& c : cases) {
    Bitmap b(settings(), c.expected);
    EXPECT_EQ(b.bm.bits_per_run, c.bytes * 8) << c.expected;
    EXPECT_EQ(bp_bitmap_memory_size(&b.bm), c.bytes + 32);
  }
  set(bp_test_setting::kBitmapCompressionFunction, 1);
  set(bp_test_setting::kBitmapRunsPerCycle, 3);
  Bitmap runs(settings(), kCycle0SplitThreshold);
  // The division into runs comes before the conversion to bits: 40960 / 3 gives 13653 bytes, so a
  // run has 109224 bits, a whole number of bytes.
  EXPECT_EQ(runs.bm.bits_per_run, 40960u / 3 * 8);
}

TEST_F(CycleBitmapTest, TheLargestBitmapsStayWithin32BitPositions) {
  set(bp_test_setting::kBitmapSize, 536870912);  // the largest size the settings allow
  EXPECT_EQ(bp_bitmap_bits_per_run(settings(), kCycle0SplitThreshold), 3181457256u);
  // 715827882 bytes would be 5.7e9 bits: the run keeps 2^32 - 8 of them
  // instead of wrapping round to a few.
  EXPECT_EQ(bp_bitmap_bits_per_run(settings(), 429 * 90), 4294967288u);
}

TEST_F(CycleBitmapTest, KeyPositionsMatchAnIndependentComputation) {
  // The step for key 0 is 218391 modulo 327680, so the third position is 436782 - 327680 = 109102.
  // Before the fifth the 32-bit sum wraps: 2^32 mod 327680 is 65536, so 327493 + 218391 - 327680 -
  // 65536 = 152668. A 64-bit sum would give 218204.
  const uint32_t expected[9] = {0, 218391, 109102, 327493, 152668, 43379, 261770, 86945, 305336};
  uint32_t positions[9];
  bp_bitmap_key_positions(0, 327680, 9, positions);
  EXPECT_EQ(std::vector<uint32_t>(positions, positions + 9), std::vector<uint32_t>(expected, expected + 9));
  // Only bits 0-27 count: h = 0x2345678 = 36984440, and 36984440 mod 327680 = 284280. The whole
  // key would give 22136.
  const uint32_t other[9] = {284280, 81407, 140678, 199949, 259220, 318491, 50082, 109353, 168624};
  bp_bitmap_key_positions(0x12345678, 327680, 9, positions);
  EXPECT_EQ(std::vector<uint32_t>(positions, positions + 9), std::vector<uint32_t>(other, other + 9));

  // Plain storage: bit p is bit 7 - p mod 8 of byte p / 8.
  Bitmap b(settings(), kCycle0SplitThreshold);
  bp_bitmap_add_key(&b.bm, 0);
  const auto* bytes = static_cast<const uint8_t*>(b.bm.storage);
  EXPECT_EQ(bytes[0], 0x80);
  EXPECT_EQ(bytes[218391 / 8], 0x01);  // 218391 mod 8 = 7
  EXPECT_EQ(bytes[109102 / 8], 0x02);  // 109102 mod 8 = 6
}

// 7 and 12 pass the settings check (anything but 11 does) and must work as
// uncoded runs.
TEST_F(CycleBitmapTest, AddedKeysTestTrueAndOthersMostlyFalse) {
  for (int64_t function : {0, 1, 2, 3, 7, 12}) {
    SCOPED_TRACE(function);
    set(bp_test_setting::kBitmapCompressionFunction, function);
    set(bp_test_setting::kBitmapRunsPerCycle, function == 0 ? 1 : 2);
    Bitmap b(settings(), kCycle0SplitThreshold);
    for (uint64_t k = 0; k < 500; ++k) EXPECT_FALSE(bp_bitmap_test_key(&b.bm, k * 0x9E3779B97F4A7C15));
    // Each of the 500 keys must still find a clear position when it is added, so this also fails
    // if earlier keys happen to cover a later one.
    for (uint64_t k = 0; k < 500; ++k) EXPECT_FALSE(bp_bitmap_test_and_add_key(&b.bm, k * 0x9E3779B97F4A7C15));
    for (uint64_t k = 0; k < 500; ++k) EXPECT_TRUE(bp_bitmap_test_key(&b.bm, k * 0x9E3779B97F4A7C15));
    EXPECT_TRUE(bp_bitmap_test_and_add_key(&b.bm, 0));
    // A filter may answer true for keys that were not added; the limit below allows 4 such answers
    // in 500.
    int false_positives = 0;
    for (uint64_t k = 1; k <= 500; ++k) false_positives += bp_bitmap_test_key(&b.bm, k * 0xC2B2AE3D27D4EB4F + 1);
    EXPECT_LT(false_positives, 5);
  }
}

TEST_F(CycleBitmapTest, RebuildDropsDeletedKeysAndCompressesRuns) {
  for (int64_t function : {0, 1, 2}) {
    SCOPED_TRACE(function);
    set(bp_test_setting::kBitmapCompressionFunction, function);
    Bitmap b(settings(), kCycle0SplitThreshold);
    CyclePtr image = new_cycle();
    bp_cycle_add_entry(image.get(), nullptr, 1, key_at(10, 1));
    bp_bitmap_add_key(&b.bm, key_at(20, 2));  // in the filter only, as after a deletion
    bp_bitmap_rebuild(&b.bm, log(), image.get());
    EXPECT_TRUE(bp_bitmap_test_key(&b.bm, key_at(10, 1)));
    EXPECT_FALSE(bp_bitmap_test_key(&b.bm, key_at(20, 2)));
    if (function != 0) {
      EXPECT_TRUE(bitmap_is_compressed(bp_bitmap_get_run(&b.bm, 0)));
      EXPECT_LT(bp_bitmap_memory_size(&b.bm), 40960u);  // a sparse run codes small
    }
    // An empty image adds nothing, so this rebuild has to clear runs that the first one already
    // compressed. The temporary cycle lives until the call returns.
    bp_bitmap_rebuild(&b.bm, log(), new_cycle().get());
    for (uint64_t k = 0; k < 200; ++k) EXPECT_FALSE(bp_bitmap_test_key(&b.bm, k * 0x9E3779B97F4A7C15));
  }
}

TEST_F(CycleBitmapTest, RunsAndHighBits) {
  set(bp_test_setting::kBitmapCompressionFunction, 1);
  set(bp_test_setting::kBitmapRunsPerCycle, 4);
  Bitmap b(settings(), kCycle0SplitThreshold);
  // Bits 28 and up do not move positions; bits 28-31 pick the run.
  uint32_t p1[9];
  uint32_t p2[9];
  bp_bitmap_key_positions(0x0ABCDEF1, b.bm.bits_per_run, 9, p1);
  bp_bitmap_key_positions(0x7FABCDEF1, b.bm.bits_per_run, 9, p2);
  EXPECT_EQ(std::vector<uint32_t>(p1, p1 + 9), std::vector<uint32_t>(p2, p2 + 9));
  EXPECT_EQ(bp_bitmap_run_of_key(&b.bm, 0x0ABCDEF1), 0u);
  EXPECT_EQ(bp_bitmap_run_of_key(&b.bm, 0x1ABCDEF1), 1u);
  EXPECT_EQ(bp_bitmap_run_of_key(&b.bm, 0x5ABCDEF1), 1u);  // 5 mod 4
  bp_bitmap_add_key(&b.bm, 0x1ABCDEF1);
  EXPECT_TRUE(bp_bitmap_test_key(&b.bm, 0x1ABCDEF1));
  EXPECT_TRUE(bp_bitmap_test_key(&b.bm, 0x5ABCDEF1));   // same run, same positions
  EXPECT_FALSE(bp_bitmap_test_key(&b.bm, 0x0ABCDEF1));  // another run
  EXPECT_BV_ASSERT((void)bp_bitmap_get_run(&b.bm, 4), "Run number too high.");
}

TEST_F(CycleBitmapTest, NoHashesAlwaysAnswersPossiblyPresent) {
  set(bp_test_setting::kBitmapSetBitCount, 0);
  Bitmap b(settings(), kCycle0SplitThreshold);
  // With no positions to check, no clear bit can be found, so even an empty filter cannot say
  // absent.
  EXPECT_TRUE(bp_bitmap_test_key(&b.bm, 12345));
}

TEST_F(CycleBitmapTest, MisuseStopsTheProcess) {
  set(bp_test_setting::kBitmapRunsPerCycle, 2);
  bp_bitmap bm{};
  EXPECT_BV_ASSERT(bp_bitmap_init(&bm, settings(), kCycle0SplitThreshold), "Bad run count.");
  set(bp_test_setting::kBitmapRunsPerCycle, 1);
  Bitmap plain(settings(), kCycle0SplitThreshold);
  EXPECT_BV_ASSERT((void)bp_bitmap_run_of_key(&plain.bm, 1), "Only compressed bitmaps have runs.");
  EXPECT_BV_ASSERT((void)bp_bitmap_get_run(&plain.bm, 0), "Bitmap is not compressed.");
  set(bp_test_setting::kBitmapCompressionFunction, 1);
  set(bp_test_setting::kBitmapRunsPerCycle, 17);
  // Four key bits choose the run, which gives 16 values; 17 runs is one more than they can reach.
  EXPECT_BV_ASSERT(bp_bitmap_init(&bm, settings(), kCycle0SplitThreshold),
                   "BP_INDEX_MASK_RUN_BITS too small for run count.");
}

}  // namespace
