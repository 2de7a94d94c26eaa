/*
 * Checks the bit set in three ways: hand-worked patterns, a std::vector<bool> model driven by
 * random steps, and the texts of its bounds assertions. Sizes such as 65, 70 and 333 are not
 * multiples of 64, so the last word has padding that counts and searches must leave out. Bitmaps
 * sit in owning pointers and are freed when a test ends, also when an ASSERT leaves it early.
 */
#include "lib_brisvane_c/bv_bitmap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"

// The statement runs in a child process, so the bitmaps of the test itself survive it. HasSubstr
// matches the text literally; a bare string would be taken as a regular expression, where a full
// stop matches other characters too.
#define EXPECT_ASSERTS(stmt, text) EXPECT_DEATH(stmt, ::testing::HasSubstr(text))

namespace {

struct BitmapDeleter {
  void operator()(bv_bitmap* b) const { bv_bitmap_destroy(b); }
};
using BitmapPtr = std::unique_ptr<bv_bitmap, BitmapDeleter>;

// Element i becomes bit i. Clear elements need no call because a new bitmap starts all clear.
BitmapPtr FromBits(const std::vector<bool>& bits) {
  BitmapPtr b(bv_bitmap_create(bits.size()));
  for (size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) bv_bitmap_set(b.get(), i);
  }
  return b;
}

TEST(BvBitmap, RangesAcrossWords) {
  BitmapPtr b(bv_bitmap_create(65));
  // 65 bits take two words: a 16-byte word area.
  EXPECT_EQ(bv_bitmap_memory_size(b.get()), bv_bitmap_memory_size(BitmapPtr(bv_bitmap_create(128)).get()));
  // 64 bits need one word, so the second word accounts for exactly 8 bytes.
  EXPECT_EQ(bv_bitmap_memory_size(b.get()) - 8, bv_bitmap_memory_size(BitmapPtr(bv_bitmap_create(64)).get()));
  // Bits 60 to 64: four at the top of word 0 and one at the bottom of word 1.
  bv_bitmap_set_range(b.get(), 60, 5);
  for (uint64_t i = 0; i < 65; ++i) EXPECT_EQ(bv_bitmap_test(b.get(), i), i >= 60) << i;
  EXPECT_EQ(bv_bitmap_count(b.get()), 5u);
  // Leaves 60, 61 and 64 set, hence 3 set bits and 65 - 3 = 62 clear ones.
  bv_bitmap_clear_range(b.get(), 62, 2);
  EXPECT_EQ(bv_bitmap_count_range(b.get(), 60, 5), 3u);
  EXPECT_EQ(bv_bitmap_count_value_range(b.get(), false, 0, 65), 62u);
  bv_bitmap_set_range(b.get(), 3, 0);  // count 0: nothing
  EXPECT_EQ(bv_bitmap_count(b.get()), 3u);
  // Must count 65 and not 128: the 63 padding bits of word 1 stay out.
  bv_bitmap_set_all(b.get());
  EXPECT_EQ(bv_bitmap_count(b.get()), 65u);
  BitmapPtr big(bv_bitmap_create(300));
  // Bits 10 to 259: 54 in word 0, 192 in the whole words 1 to 3 and 4 in word 4, together 250.
  // Bits 9 and 260 are the neighbours on either side.
  bv_bitmap_set_range(big.get(), 10, 250);  // whole words in the middle
  EXPECT_EQ(bv_bitmap_count(big.get()), 250u);
  EXPECT_FALSE(bv_bitmap_test(big.get(), 9));
  EXPECT_FALSE(bv_bitmap_test(big.get(), 260));
}

TEST(BvBitmap, SearchesNeverReturnPadding) {
  BitmapPtr b(bv_bitmap_create(70));
  bv_bitmap_set_range(b.get(), 0, 70);
  uint64_t i = 0;
  // Bits 64 to 69 are set but the padding from 70 on is clear, so a search that looked at the
  // whole word would wrongly report 70.
  EXPECT_FALSE(bv_bitmap_find_in_range(b.get(), false, 64, 6, &i));
  EXPECT_FALSE(bv_bitmap_find(b.get(), false, &i));
  bv_bitmap_clear(b.get(), 66);
  EXPECT_TRUE(bv_bitmap_find(b.get(), false, &i));
  EXPECT_EQ(i, 66u);
  EXPECT_TRUE(bv_bitmap_find_last(b.get(), true, &i));
  EXPECT_EQ(i, 69u);
  EXPECT_FALSE(bv_bitmap_find_in_range(b.get(), false, 10, 0, &i));
  // A bitmap of no bits is valid: searches find nothing and the count is 0.
  BitmapPtr empty(bv_bitmap_create(0));
  EXPECT_FALSE(bv_bitmap_find(empty.get(), true, &i));
  EXPECT_EQ(bv_bitmap_count(empty.get()), 0u);
}

TEST(BvBitmap, ExtentAndRuns) {
  BitmapPtr b = FromBits({1, 1, 0, 1, 1, 1, 0});
  uint64_t first = 0, count = 0;
  // The run at 0 has just two bits, so the search must pass it and start again after the clear bit
  // 2.
  EXPECT_TRUE(bv_bitmap_find_run(b.get(), true, 3, &first));
  EXPECT_EQ(first, 3u);
  EXPECT_TRUE(bv_bitmap_find_run(b.get(), false, 1, &first));
  EXPECT_EQ(first, 2u);
  EXPECT_FALSE(bv_bitmap_find_run(b.get(), true, 4, &first));
  EXPECT_TRUE(bv_bitmap_set_extent(b.get(), &first, &count));
  EXPECT_EQ(first, 0u);
  // From bit 0 up to bit 5 is 6 bits; the clear bit 2 in between is included.
  EXPECT_EQ(count, 6u);
  BitmapPtr none(bv_bitmap_create(200));
  EXPECT_FALSE(bv_bitmap_set_extent(none.get(), &first, &count));
  // A run as long as the bitmap itself, joined over four words.
  EXPECT_TRUE(bv_bitmap_find_run(none.get(), false, 200, &first));
  EXPECT_EQ(first, 0u);
}

TEST(BvBitmap, InsertBitCarriesAcrossWords) {
  BitmapPtr b(bv_bitmap_create(128));
  bv_bitmap_set(b.get(), 63);
  bv_bitmap_set(b.get(), 127);
  bv_bitmap_set(b.get(), 2);
  // Bit 2 lies below the insertion point and stays, bit 3 takes the new value, 63 moves to 64 in
  // the next word and 127 falls off. That leaves 2, 3 and 64.
  bv_bitmap_insert_bit(b.get(), 3, true);
  EXPECT_TRUE(bv_bitmap_test(b.get(), 2));
  EXPECT_TRUE(bv_bitmap_test(b.get(), 3));
  EXPECT_FALSE(bv_bitmap_test(b.get(), 63));
  EXPECT_TRUE(bv_bitmap_test(b.get(), 64));
  EXPECT_FALSE(bv_bitmap_test(b.get(), 127));  // dropped
  EXPECT_EQ(bv_bitmap_count(b.get()), 3u);
  BitmapPtr odd(bv_bitmap_create(70));
  bv_bitmap_set(odd.get(), 69);
  bv_bitmap_insert_bit(odd.get(), 0, false);  // bit 69 drops out, no padding left behind
  BitmapPtr clear(bv_bitmap_create(70));
  EXPECT_TRUE(bv_bitmap_equal(odd.get(), clear.get()));
}

TEST(BvBitmap, ByteForm) {
  BitmapPtr b = FromBits({1, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  uint8_t bytes[2] = {};
  bv_bitmap_to_bytes(b.get(), bytes, 2);
  EXPECT_EQ(bytes[0], 0x80);
  // Bit 9 is in byte 1, and 0x80 >> 1 is 0x40.
  EXPECT_EQ(bytes[1], 0x40);
  BitmapPtr c(bv_bitmap_create(10));
  bv_bitmap_from_bytes(c.get(), bytes, 2);
  EXPECT_TRUE(bv_bitmap_equal(b.get(), c.get()));
  // 0x7F leaves bit 8 clear and sets bits 9 to 15, of which just bit 9 is inside a 10-bit bitmap.
  // With bit 0 from the first byte the count is 2.
  const uint8_t noisy[2] = {0x80, 0x7F};  // bits past the count are ignored
  bv_bitmap_from_bytes(c.get(), noisy, 2);
  EXPECT_EQ(bv_bitmap_count(c.get()), 2u);
  EXPECT_TRUE(bv_bitmap_equal(b.get(), c.get()));
}

TEST(BvBitmap, CopiesAndOr) {
  BitmapPtr a = FromBits({1, 0, 1, 0});
  BitmapPtr d(bv_bitmap_duplicate(a.get()));
  EXPECT_TRUE(bv_bitmap_equal(a.get(), d.get()));
  BitmapPtr grown(bv_bitmap_copy_resized(a.get(), 100));
  EXPECT_EQ(bv_bitmap_count(grown.get()), 2u);
  EXPECT_TRUE(bv_bitmap_range_equal(a.get(), grown.get(), 0, 0, 4));
  // Bits 0 and 1 are kept, so the set bit 2 is lost and one remains.
  BitmapPtr shrunk(bv_bitmap_copy_resized(a.get(), 2));
  EXPECT_EQ(bv_bitmap_count(shrunk.get()), 1u);
  BitmapPtr wide(bv_bitmap_create(100));
  bv_bitmap_set(wide.get(), 3);
  bv_bitmap_set(wide.get(), 90);
  // Bit 3 is added to bits 0 and 2; bit 90 lies in word 1, which a does not have.
  bv_bitmap_or(a.get(), wide.get());  // nothing of wide past a's 4 bits stays
  EXPECT_EQ(bv_bitmap_count(a.get()), 3u);
  BitmapPtr expect = FromBits({1, 0, 1, 1});
  EXPECT_TRUE(bv_bitmap_equal(a.get(), expect.get()));
  // Two words against one, so the copy is refused.
  EXPECT_FALSE(bv_bitmap_copy(wide.get(), a.get()));
  BitmapPtr same(bv_bitmap_create(64));
  // 64 bits and 4 bits both take one word, so this copy succeeds, and the bit count comes along
  // with the words.
  EXPECT_TRUE(bv_bitmap_copy(same.get(), a.get()));
  EXPECT_EQ(bv_bitmap_size(same.get()), 4u);
  EXPECT_TRUE(bv_bitmap_test_and_set(d.get(), 0));
  EXPECT_FALSE(bv_bitmap_test_and_set(d.get(), 1));
  EXPECT_TRUE(bv_bitmap_test_and_clear(d.get(), 1));
  // The duplicate was taken before a gained bit 3 from the OR, so the bit is still clear here: the
  // two share no storage.
  EXPECT_FALSE(bv_bitmap_flip(d.get(), 3));
  EXPECT_TRUE(bv_bitmap_test(d.get(), 3));
}

TEST(BvBitmap, RandomisedAgainstVector) {
  // The fixed seed gives the same steps in each run, so a failure can be repeated.
  std::mt19937 rng(11);
  const uint64_t n = 333;
  BitmapPtr b(bv_bitmap_create(n));
  std::vector<bool> model(n);
  for (int step = 0; step < 3000; ++step) {
    uint64_t first = rng() % n;
    // Ranges from 0 up to n - first, so empty runs and runs ending at the last bit both occur;
    // first = 332 allows 0 or 1.
    uint64_t count = rng() % (n - first + 1);
    bool value = rng() % 2;
    if (value) {
      bv_bitmap_set_range(b.get(), first, count);
    } else {
      bv_bitmap_clear_range(b.get(), first, count);
    }
    for (uint64_t i = first; i < first + count; ++i) model[i] = value;
    uint64_t qf = rng() % n, qc = rng() % (n - qf + 1);
    bool qv = rng() % 2;
    // UINT64_MAX stands for not found, which no index below 333 can equal.
    uint64_t want_count = 0, want_first = UINT64_MAX;
    for (uint64_t i = qf; i < qf + qc; ++i) {
      if (model[i]) ++want_count;
      if (model[i] == qv && want_first == UINT64_MAX) want_first = i;
    }
    // ASSERT rather than EXPECT: one mismatch ends the test instead of repeating over the
    // remaining steps.
    ASSERT_EQ(bv_bitmap_count_range(b.get(), qf, qc), want_count);
    uint64_t at = 0;
    bool found = bv_bitmap_find_in_range(b.get(), qv, qf, qc, &at);
    ASSERT_EQ(found, want_first != UINT64_MAX);
    if (found) {
      ASSERT_EQ(at, want_first);
    }
  }
}

std::string Dump(const bv_bitmap* b, const char* title) {
  rope* r = rope_create(0);
  o_stream* os = os_create();
  os_att_rope(os, r);
  bv_bitmap_dump(b, os, title);
  // Flushed before the rope is read, so that no text is still held in the stream. The text is then
  // copied out before the rope is freed.
  os_flush(os);
  os_destroy(os);
  std::string text(rope_data_const(r), rope_length(r));
  rope_destroy(r);
  return text;
}

TEST(BvBitmap, DumpBreaksLinesEvery70Bits) {
  BitmapPtr b(bv_bitmap_create(140));
  bv_bitmap_set(b.get(), 0);
  // 139 % 70 is 69, so this digit ends the second line and both lines are full.
  bv_bitmap_set(b.get(), 139);
  std::string line1 = "1" + std::string(69, '0');
  // Grown in place: GCC 12 at -O2 warns falsely (-Warray-bounds) on a
  // temporary string grown by operator+.
  std::string line2(69, '0');
  line2 += '1';
  EXPECT_EQ(Dump(b.get(), "T"), "Bitmap Dump, first=0 size=140\nT\n" + line1 + "\n" + line2 + "\n\n");
  BitmapPtr empty(bv_bitmap_create(0));
  // With no bits the title is left out as well, not just the digits.
  EXPECT_EQ(Dump(empty.get(), "T"), "Bitmap Dump, size=0\n");
}

TEST(BvBitmapDeath, Bounds) {
  BitmapPtr b(bv_bitmap_create(10));
  BitmapPtr c(bv_bitmap_create(5));
  uint64_t i;
  uint8_t bytes[3];
  EXPECT_ASSERTS(bv_bitmap_test(b.get(), 10), "Tested bit not in bitmap.");
  EXPECT_ASSERTS(bv_bitmap_flip(b.get(), 10), "Tested bit not in bitmap.");
  EXPECT_ASSERTS(bv_bitmap_set(b.get(), 10), "Set bit not in bitmap.");
  EXPECT_ASSERTS(bv_bitmap_clear(b.get(), 10), "Cleared bit not in bitmap.");
  EXPECT_ASSERTS(bv_bitmap_set_range(b.get(), 10, 1), "First bit not in bitmap.");
  // The first bit, 5, is valid; 5 + 6 - 1 = 10 is the one outside.
  EXPECT_ASSERTS(bv_bitmap_clear_range(b.get(), 5, 6), "Last bit not in bitmap.");
  EXPECT_ASSERTS(bv_bitmap_insert_bit(b.get(), 10, true), "Insert bit outside bitmap.");
  EXPECT_ASSERTS(bv_bitmap_find(b.get(), true, nullptr), "p_bit is NULL.");
  EXPECT_ASSERTS(bv_bitmap_find_run(b.get(), true, 1, nullptr), "p_first_bit is NULL.");
  // Ten bits take 2 bytes, and a larger buffer is refused like a smaller one.
  EXPECT_ASSERTS(bv_bitmap_to_bytes(b.get(), bytes, 3), "Bitmap size mismatch.");
  // Bits 0 to 2 fit the first bitmap, but 3 to 5 run past the 5 bits of the second.
  EXPECT_ASSERTS(bv_bitmap_range_equal(b.get(), c.get(), 0, 3, 3), "Last bit not in bitmap2.");
  EXPECT_ASSERTS(bv_bitmap_range_equal(b.get(), c.get(), 10, 0, 1), "First bit not in bitmap1.");
  EXPECT_ASSERTS(bv_bitmap_copy(nullptr, c.get()), "Dest bitmap cannot be NULL.");
  (void)i;
}

}  // namespace
