/*
 * Checks the generator against known number sequences and the derived draws against ranges, byte
 * recipes and expected frequencies. Where a call's consumption matters, two generators with the
 * same seed run side by side: one makes the call under test, the other repeats its recipe draw by
 * draw, and both must then deliver the same next number. Seeds are fixed, so these results repeat
 * from run to run; the secure bytes are the exception and are only compared with each other.
 */
#include "lib_brisvane_c/bv_random.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "lib_brisvane_c/bv_test_support.h"

namespace {

class RandomTest : public ::testing::Test {
 protected:
  void SetUp() override { bv_test_core_init(); }
};

TEST_F(RandomTest, UnseededGeneratorMatchesTheReferenceSequence) {
  bv_random* g = bv_random_new();
  const uint32_t first[] = {3499211612u, 581869302u, 3890346734u, 3586334585u, 545404204u};
  for (uint32_t expected : first) EXPECT_EQ(bv_random_next(g), expected);
  // Well past several regenerations of the state.
  std::mt19937 reference;  // default seed 5489
  // Skips the five outputs already compared above, so that both sequences stand at the sixth.
  for (int i = 0; i < 5; ++i) reference();
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(bv_random_next(g), reference()) << i;
  bv_random_destroy(g);
}

TEST_F(RandomTest, SeedingByArrayMatchesTheReferenceOutputs) {
  bv_random g;
  const uint32_t key[] = {0x123, 0x234, 0x345, 0x456};
  bv_random_init_by_array(&g, key, 4);
  const uint32_t expected[] = {1067595299u, 955945823u, 477289528u, 4107218783u, 4228976476u};
  for (uint32_t e : expected) EXPECT_EQ(bv_random_next(&g), e);
  // A 64-bit seed is the array {high word, low word}.
  bv_random a, b;
  bv_random_init(&a, 0x0123456789ABCDEFull);
  const uint32_t words[] = {0x01234567u, 0x89ABCDEFu};
  bv_random_init_by_array(&b, words, 2);
  // 700 draws go past the 624 words of state, so the comparison also covers a regeneration.
  for (int i = 0; i < 700; ++i) ASSERT_EQ(bv_random_next(&a), bv_random_next(&b));
  bv_random_reseed(&a, 0x0123456789ABCDEFull);
  bv_random_init(&b, 0x0123456789ABCDEFull);
  EXPECT_EQ(bv_random_next(&a), bv_random_next(&b));
  // One word more than the state holds.
  std::vector<uint32_t> big(625, 1);
  EXPECT_BV_ASSERT(bv_random_init_by_array(&a, big.data(), big.size()), "Seed array length too large!");
}

TEST_F(RandomTest, DerivedDrawsStayInRange) {
  bv_random* g = bv_random_create(42);
  std::set<uint32_t> seen;
  for (int i = 0; i < 5000; ++i) {
    EXPECT_EQ(bv_random_range(g, 1), 1u);
    uint32_t r = bv_random_range(g, 256);
    ASSERT_GE(r, 1u);
    ASSERT_LE(r, 256u);
    seen.insert(r);
    double u = bv_random_unit(g);
    ASSERT_GT(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
  // A given value is missed by all 5000 draws with probability (255/256)^5000, about 3 in a
  // billion, so all 256 values should turn up.
  EXPECT_EQ(seen.size(), 256u);
  EXPECT_BV_ASSERT(bv_random_range(g, 0), "Argument is zero!");
  bv_random_destroy(g);
}

TEST_F(RandomTest, BytesAndWordsFollowTheirRecipes) {
  bv_random a, b;
  bv_random_init(&a, 7);
  bv_random_init(&b, 7);
  unsigned char buffer[6];
  bv_random_fill_words(&a, buffer, sizeof buffer);
  uint32_t w = bv_random_next(&b);
  // A whole word is stored low byte first: 0x04030201 gives the bytes 1, 2, 3, 4.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(buffer[i], static_cast<unsigned char>(w >> (8 * i)));
  // Six bytes are one word and two left over; each leftover byte costs a draw of its own, 1 to 256
  // less 1.
  EXPECT_EQ(buffer[4], bv_random_range(&b, 256) - 1);
  EXPECT_EQ(buffer[5], bv_random_range(&b, 256) - 1);
  EXPECT_EQ(bv_random_next(&a), bv_random_next(&b));  // exactly three draws were used
  uint64_t v = bv_random_u64(&a);
  uint64_t expected = 0;
  for (int i = 0; i < 8; ++i) expected |= static_cast<uint64_t>(bv_random_range(&b, 256) - 1) << (8 * i);
  EXPECT_EQ(v, expected);
}

TEST_F(RandomTest, SpreadFavoursValuesNearTheMean) {
  bv_random* g = bv_random_create(99);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(bv_random_spread(g, 7, 7, 7), 7u);
  int near = 0;
  const int kDraws = 20000;
  for (int i = 0; i < kDraws; ++i) {
    uint64_t r = bv_random_spread(g, 1, 1, 100);
    ASSERT_GE(r, 1u);
    ASSERT_LE(r, 100u);
    near += r <= 2;
  }
  // Width 2 is chosen half of the time, and wider draws add their share
  // of 1s and 2s: 1/2 + 1/4*2/4 + 1/8*2/8 + ... + 1/64*2/100 = 0.667.
  EXPECT_GT(near, kDraws * 64 / 100);
  // About 13340 of the 20000 draws are expected, with a standard deviation near 67, so the limits
  // 12800 and 13800 lie roughly seven or more deviations away.
  EXPECT_LT(near, kDraws * 69 / 100);
  EXPECT_BV_ASSERT(bv_random_spread(g, 0, 1, 2), "minval is zero!");
  EXPECT_BV_ASSERT(bv_random_spread(g, 5, 4, 9), "minval  > meanval!");
  EXPECT_BV_ASSERT(bv_random_spread(g, 1, 4, 3), "meanval > maxval!");
  bv_random_destroy(g);
}

TEST_F(RandomTest, WipedGeneratorIsRefused) {
  bv_random g;
  bv_random_init(&g, 1);
  bv_random_finalise(&g);
  // Index 0 alone would pass for a generator ready to deliver its first word, so it is the magic
  // that stops the next draw.
  EXPECT_EQ(g.index, 0u);
  EXPECT_BV_ASSERT(bv_random_next(&g), "Random object magic1.");
}

TEST_F(RandomTest, SecureBytesAreNotTheTwisterAndDiffer) {
  unsigned char a[32] = {}, b[32] = {};
  error_stack* e = bv_random_secure_bytes(a, sizeof a);
  ASSERT_EQ(e, nullptr);
  e = bv_random_secure_bytes(b, sizeof b);
  ASSERT_EQ(e, nullptr);
  EXPECT_NE(memcmp(a, b, sizeof a), 0);
}

}  // namespace
