/*
 * Tests the coder dispatch functions first and then the bitmap built on them. Several tests run
 * the same calls on plain and compressed storage and compare the bits, the raw storage bytes or
 * the printed text. Exact byte values pin the storage layout, and the death tests pin the
 * assertion messages. Bitmaps made by bitmap_create are released with bitmap_destroy, and the one
 * on the stack with bitmap_finalise.
 */
#include "lib_brisvane_c/bitmap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_bitmap_compress.h"
#include "lib_brisvane_c/o_stream.h"

// The statement dies in a child process, so its effects do not reach the bitmap used by the lines
// after it.
#define EXPECT_ASSERTS(stmt, text) EXPECT_DEATH(stmt, ::testing::HasSubstr(text))

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the raw storage, which means coded bytes when the bitmap is compressed.
Bytes StorageOf(const bitmap* b) {
  const auto* p = reinterpret_cast<const uint8_t*>(rope_data_const(&b->storage));
  return Bytes(p, p + rope_length(&b->storage));
}

TEST(CompressSwitch, NamesAndPlainCopies) {
  EXPECT_STREQ(bitmap_compression_name(1), "RLC");
  EXPECT_STREQ(bitmap_compression_name(2), "Varnel");
  EXPECT_STREQ(bitmap_compression_name(3), "Null");
  EXPECT_STREQ(bitmap_compression_name(9), "None");
  const uint8_t in[3] = {1, 2, 3};
  uint8_t out[3] = {};
  uint64_t n = 0;
  EXPECT_TRUE(compress_bitmap_compress(3, in, 3, out, 3, &n));
  EXPECT_EQ(n, 3u);
  // Room for 2 bytes cannot hold the 3 copied ones, so the call reports failure instead of
  // asserting.
  EXPECT_FALSE(compress_bitmap_compress(3, in, 3, out, 2, &n));
  EXPECT_FALSE(compress_block(3, in, 3, out, 3));  // plain storage is never decoded
}

TEST(CompressSwitchDeath, Misuse) {
  uint8_t buf[8] = {};
  uint64_t n;
  EXPECT_ASSERTS(compress_bitmap_compress(1, nullptr, 1, buf, 8, &n), "compress_bitmap_compress: Pointers are NULL.");
  EXPECT_ASSERTS(compress_bitmap_compress(1, buf, 4, buf + 2, 4, &n),
                 "compress_bitmap_compress: Compress and decompress buffers overlap.");
  // The buffers cover bytes 0 to 3 and 4 to 7, which touch but do not overlap, so the call gets as
  // far as the check of the function number.
  EXPECT_ASSERTS(compress_bitmap_compress(4, buf, 4, buf + 4, 4, &n),
                 "compress_bitmap_compress: Not a bitmap compression function");
  EXPECT_ASSERTS(compress_block(1, buf, 4, nullptr, 4), "compress_block: Pointers are NULL.");
  EXPECT_ASSERTS(compress_block(1, buf, 4, buf + 3, 4), "compress_block: Compress and decompress buffers overlap.");
  rope* r = rope_create(2);
  EXPECT_ASSERTS(bv_bitmap_compress_get_bit(0, r, 0), "Unknown bitmap compression function.");
  EXPECT_ASSERTS(bv_bitmap_compress_put_bit(4, r, 0), "Unknown bitmap compression function.");
  EXPECT_ASSERTS(bv_bitmap_compress_set_bit(4, r, 0), "bv_bitmap_compress_set_bit: Unknown bitmap compression function.");
  // Function 1 is a valid coder for setting bits, but clearing in place is refused for it.
  EXPECT_ASSERTS(bv_bitmap_compress_clear_bit(1, r, 0),
                 "bv_bitmap_compress_clear_bit: Unknown bitmap compression function.");
  rope_destroy(r);
}

TEST(Bitmap, PlainBytesAndRefusedCompression) {
  bitmap* b = bitmap_create(10);
  bitmap_set(b, 0);
  bitmap_set(b, 9);
  // Bit 0 is mask 0x80 of byte 0, and bit 9 is mask 0x40 of byte 1.
  EXPECT_EQ(StorageOf(b), (Bytes{0x80, 0x40}));
  // The run-length form 00 08 06 is longer than the two plain bytes.
  EXPECT_FALSE(bitmap_compress(b, BITMAP_COMPRESS_RLC));
  EXPECT_FALSE(bitmap_is_compressed(b));
  EXPECT_EQ(StorageOf(b), (Bytes{0x80, 0x40}));
  bitmap_destroy(b);
}

TEST(Bitmap, RunLengthGolden) {
  // The same two bits as in the test above, but in 100 plain bytes. The long clear tail now makes
  // the code shorter than the plain form, so compression succeeds.
  bitmap* b = bitmap_create(800);
  bitmap_set(b, 0);
  bitmap_set(b, 9);
  ASSERT_TRUE(bitmap_compress(b, BITMAP_COMPRESS_RLC));
  EXPECT_TRUE(bitmap_is_compressed(b));
  EXPECT_EQ(StorageOf(b), (Bytes{0x00, 0x08, 0xFE, 0x03, 0x16}));
  EXPECT_TRUE(bitmap_test(b, 0));
  EXPECT_TRUE(bitmap_test(b, 9));
  EXPECT_FALSE(bitmap_test(b, 8));
  EXPECT_FALSE(bitmap_test(b, 799));
  bitmap_set(b, 400);  // stays compressed and readable
  EXPECT_TRUE(bitmap_is_compressed(b));
  EXPECT_TRUE(bitmap_test(b, 400));
  EXPECT_TRUE(bitmap_test_and_set(b, 400));
  // Bit 401 was clear, hence the false result, but the call also sets it. Bits 0, 9, 400 and 401
  // make up the count of 4 below.
  EXPECT_FALSE(bitmap_test_and_set(b, 401));
  EXPECT_EQ(bitmap_count_set(b), 4u);
  uint32_t first = 0, last = 0;
  EXPECT_TRUE(bitmap_set_extent(b, &first, &last));
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(last, 401u);
  bitmap_decompress(b);
  EXPECT_FALSE(bitmap_is_compressed(b));
  EXPECT_EQ(bitmap_count_set(b), 4u);
  bitmap_destroy(b);
}

// The same random bit pattern through every coder: bits read back the same
// in every form, and switching coders keeps them.
TEST(Bitmap, GetSetAcrossCoderSwitches) {
  // A fixed seed gives the same bits on each run.
  std::mt19937 rng(3);
  const uint64_t n = 4000;
  std::set<uint64_t> want;
  bitmap* b = bitmap_create(n);
  for (int i = 0; i < 40; ++i) {
    uint64_t bit = rng() % n;
    // The generator may repeat a bit. Setting it again changes nothing, and the std::set holds it
    // once, so the two stay in step.
    bitmap_set(b, bit);
    want.insert(bit);
  }
  // The first coder comes round again so that it also has to code bits that went through the
  // second one.
  for (uint32_t function : {BITMAP_COMPRESS_RLC, BITMAP_COMPRESS_VARNEL, BITMAP_COMPRESS_RLC}) {
    ASSERT_TRUE(bitmap_compress(b, function)) << bitmap_compression_name(function);
    for (int i = 0; i < 10; ++i) {  // new bits set on the coded form
      uint64_t bit = rng() % n;
      // The expected value is taken before the insert below, so it tells whether the bit was
      // already set earlier.
      EXPECT_EQ(bitmap_test_and_set(b, bit), want.count(bit) == 1);
      want.insert(bit);
    }
    for (uint64_t i = 0; i < n; i += 7) ASSERT_EQ(bitmap_test(b, i), want.count(i) == 1) << i;
    for (uint64_t bit : want) ASSERT_TRUE(bitmap_test(b, bit));
    // The loops above sample each seventh bit and the wanted ones. The total catches a stray set
    // bit anywhere else.
    EXPECT_EQ(bitmap_count_set(b), want.size());
    rope* plain = bitmap_to_rope(b);
    EXPECT_EQ(rope_length(plain), n / 8);
    rope_destroy(plain);
    // Needed before the next pass, because bitmap_compress asserts on a bitmap that is already
    // compressed.
    bitmap_decompress(b);
  }
  bitmap_destroy(b);
}

TEST(Bitmap, EqualCopyAndDuplicateCompareStorage) {
  bitmap* a = bitmap_create(800);
  bitmap_set(a, 5);
  bitmap* d = bitmap_duplicate(a);
  EXPECT_TRUE(bitmap_equal(a, d));
  ASSERT_TRUE(bitmap_compress(d, BITMAP_COMPRESS_RLC));
  EXPECT_FALSE(bitmap_equal(a, d));  // same bits, different forms
  bitmap c;
  // Starts at 3 bits to show that the copy also replaces the size of the destination.
  bitmap_init(&c, 3);
  bitmap_copy(&c, d);
  EXPECT_TRUE(bitmap_equal(&c, d));
  EXPECT_EQ(bitmap_size(&c), 800u);
  EXPECT_TRUE(bitmap_test(&c, 5));
  // c lives on the stack, so its storage is released without freeing the record.
  bitmap_finalise(&c);
  bitmap_destroy(a);
  bitmap_destroy(d);
}

TEST(Bitmap, PlainOperations) {
  bitmap* b = bitmap_create(20);
  // Sets bits 2 to 6. Clearing two bits from 3 then leaves 2, 5 and 6.
  bitmap_set_range(b, 2, 5);
  EXPECT_EQ(bitmap_count_range(b, 0, 19), 5u);
  bitmap_clear_range(b, 3, 2);
  EXPECT_EQ(bitmap_count_set(b), 3u);
  uint64_t at = 99;
  EXPECT_TRUE(bitmap_find(b, true, &at));
  EXPECT_EQ(at, 2u);
  at = 99;
  EXPECT_FALSE(bitmap_find_in_range(b, true, 7, 19, &at));
  EXPECT_EQ(at, 99u);  // unchanged when nothing matches
  // The clear runs at 0 and 3 are two bits long, so the first with room for ten starts at 7.
  EXPECT_TRUE(bitmap_find_run(b, false, 10, &at));
  EXPECT_EQ(at, 7u);
  // Of bits 2, 5 and 6, only bit 2 lies below the new size, which gives the count of 1 after
  // growing back.
  bitmap_resize(b, 4);
  bitmap_resize(b, 20);  // bits beyond the old size come back clear
  EXPECT_EQ(bitmap_count_set(b), 1u);
  bitmap* other = bitmap_create(12);
  bitmap_set(other, 11);
  // The other bitmap has 2 bytes and b has 3, so the last byte of b takes no part.
  bitmap_or(b, other);
  EXPECT_TRUE(bitmap_test(b, 11));
  bitmap_clear_all(b);
  EXPECT_EQ(bitmap_count_set(b), 0u);
  EXPECT_EQ(bitmap_byte_size(b), 3u);
  bitmap_destroy(other);
  bitmap_destroy(b);
}

TEST(Bitmap, LoadAndStoreBytesOnEitherForm) {
  bitmap* b = bitmap_create(800);
  bitmap_set(b, 799);
  ASSERT_TRUE(bitmap_compress(b, BITMAP_COMPRESS_RLC));
  rope* bytes = rope_create_from_bytes("\x80\x01", 2);
  // Bit 16 is the start of byte 2. There 0x80 sets bit 16, and 0x01 in byte 3 sets bit 31, while
  // bit 799 must survive the decoding and recoding.
  bitmap_store_bytes(b, 16, bytes);
  EXPECT_TRUE(bitmap_is_compressed(b));
  EXPECT_TRUE(bitmap_test(b, 16));
  EXPECT_TRUE(bitmap_test(b, 31));
  EXPECT_TRUE(bitmap_test(b, 799));
  bitmap_load(b, bytes);  // short rope: the rest zero-filled
  EXPECT_TRUE(bitmap_is_compressed(b));
  // The two loaded bytes set bits 0 and 15. The earlier bits 16, 31 and 799 are gone.
  EXPECT_EQ(bitmap_count_set(b), 2u);
  EXPECT_TRUE(bitmap_test(b, 0));
  // Bits that no longer compress leave the bitmap plain instead of failing.
  rope* dense = rope_create(100);
  // Alternating bits leave no run longer than two for the coder to shorten. Each byte has four
  // bits set, so 100 bytes give the 400 counted below.
  for (uint64_t i = 0; i < 100; ++i) rope_data(dense)[i] = static_cast<char>(i % 2 ? 0x55 : 0xAA);
  bitmap_load(b, dense);
  EXPECT_FALSE(bitmap_is_compressed(b));
  EXPECT_EQ(bitmap_count_set(b), 400u);
  rope_destroy(dense);
  rope_destroy(bytes);
  bitmap_destroy(b);
}

TEST(Bitmap, DumpReadsEitherForm) {
  bitmap* b = bitmap_create(800);
  bitmap_set(b, 71);
  ASSERT_TRUE(bitmap_compress(b, BITMAP_COMPRESS_RLC));
  rope* r = rope_create(0);
  o_stream* os = os_create();
  os_att_rope(os, r);
  // The line breaks after bit 69, so 68 and 69 stand on the first line, and 70 to 72 follow with
  // bit 71 as the 1.
  bitmap_dump_range(b, os, nullptr, 68, 72);
  os_flush(os);
  os_destroy(os);
  EXPECT_EQ(std::string(rope_data_const(r), rope_length(r)), "Bitmap Dump, first=68 last=72 size=5\n00\n010\n");
  rope_destroy(r);
  bitmap_destroy(b);
}

TEST(BitmapDeath, Misuse) {
  bitmap* b = bitmap_create(800);
  EXPECT_ASSERTS(bitmap_test(b, 800), "Bit out of range.");
  EXPECT_ASSERTS(bitmap_set(b, 800), "Bit out of range. Attempt to set bit 800 of 800.");
  EXPECT_ASSERTS(bitmap_clear(b, 900), "Bit out of range. Attempt to clear bit 900 of 800.");
  uint64_t at;
  EXPECT_ASSERTS(bitmap_find_in_range(b, true, 5, 4, &at), "Bit out of range. First: 5 Last: 4 Length: 800.");
  EXPECT_ASSERTS(bitmap_decompress(b), "Bitmap is not compressed.");
  rope* r = rope_create(1);
  EXPECT_ASSERTS(bitmap_store_bytes(b, 3, r), "First bit invalid, not multiple of 8.");
  // Bit 800 is byte 100, just past the 100 bytes of storage, so even a rope of one byte does not
  // fit.
  EXPECT_ASSERTS(bitmap_store_bytes(b, 800, r), "Attempt to store past end of bitmap.");
  bitmap_set(b, 1);
  // The checks above need the plain form or do not depend on it. Those that follow need the bitmap
  // compressed.
  ASSERT_TRUE(bitmap_compress(b, BITMAP_COMPRESS_RLC));
  EXPECT_ASSERTS(bitmap_compress(b, BITMAP_COMPRESS_RLC), "Bitmap is already compressed.");
  EXPECT_ASSERTS(bitmap_clear_all(b), "Not supported on compressed bitmaps.");
  EXPECT_ASSERTS(bitmap_resize(b, 5), "Not supported on compressed bitmaps.");
  EXPECT_ASSERTS(bitmap_storage(b), "Bitmap is compressed.");
  // bitmap_clear checks the range but not the form, so the message comes from the coder dispatch
  // and not from the bitmap.
  EXPECT_ASSERTS(bitmap_clear(b, 1), "bv_bitmap_compress_clear_bit: Unknown bitmap compression function.");
  EXPECT_ASSERTS(bitmap_check(nullptr), "Bitmap is NULL.");
  rope_destroy(r);
  bitmap_destroy(b);
}

}  // namespace
