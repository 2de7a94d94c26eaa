/*
 * Checks the bit stream functions against hand-worked bytes, positions and lengths, using small
 * arrays and one rope. A typical case initialises a stream, moves its position, transfers bits and
 * then inspects both the memory and the cursor. Because the overrun flag is sticky, a case that
 * has set it initialises the stream again before the next check that needs it clear.
 */
#include "lib_brisvane_c/bitstream.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/rope.h"

namespace {

class BitstreamTest : public ::testing::Test {
 protected:
  // GoogleTest runs this before each test body, so bv_test_core_init has been called before a
  // stream or rope is made.
  void SetUp() override { bv_test_core_init(); }
};

// The stream's bits as text, most significant bit of each byte first.
std::string bits(bitstream* s) {
  std::string text;
  // The position is put back afterwards; the insertion test depends on this, as it renders the
  // stream between two inserts at the same place.
  uint64_t keep = bitstream_position(s);
  bitstream_seek(s, 0);
  while (!bitstream_at_end(s)) text += bitstream_read_bit(s) ? '1' : '0';
  bitstream_seek(s, keep);
  return text;
}

TEST_F(BitstreamTest, SingleBitsGoMostSignificantFirst) {
  uint8_t byte = 0;
  bitstream s;
  bitstream_init_buffer(&s, &byte, 1, 8);
  bitstream_write_bit(&s, 1);
  bitstream_write_bit(&s, 0);
  bitstream_write_bit(&s, 1);
  // Bits 1, 0, 1 land on values 0x80, 0x40 and 0x20, so the sum is 0xA0.
  EXPECT_EQ(byte, 0xA0);
  EXPECT_EQ(bitstream_length(&s), 8u);  // writes do not change it
  bitstream_seek(&s, 0);
  EXPECT_EQ(bitstream_read_bit(&s), 1);
  EXPECT_EQ(bitstream_read_bit(&s), 0);
  EXPECT_EQ(bitstream_read_bit(&s), 1);
  EXPECT_EQ(bitstream_position(&s), 3u);
  EXPECT_FALSE(bitstream_overrun(&s));
}

TEST_F(BitstreamTest, MultiBitTransfersGoLeastSignificantFirst) {
  uint8_t byte = 0;
  bitstream s;
  bitstream_init_buffer(&s, &byte, 1, 8);
  const uint8_t six = 0x06;
  bitstream_write_bits(&s, 3, &six);
  EXPECT_EQ(byte, 0x60);  // stream bits 0, 1, 1
  bitstream_seek(&s, 0);
  uint8_t out = 0xF0;
  bitstream_read_bits(&s, 3, &out);
  EXPECT_EQ(out, 0xF6);  // low three bits 110, the rest kept
  // A 16-bit little-endian value over two bytes.
  uint8_t area[3] = {};
  bitstream_init_buffer(&s, area, 3, 24);
  // Least significant bit first, 0x34 is sent as 00101100 and 0x12 as 01001000, the middle of the
  // text expected below.
  const uint8_t value[2] = {0x34, 0x12};
  // Starting at bit 4 spreads the 16 bits over three bytes, so the cursor crosses two byte
  // boundaries.
  bitstream_skip_bits(&s, 4);
  bitstream_write_bits(&s, 16, value);
  EXPECT_EQ(bits(&s), "0000" "0010110001001000" "0000");
  bitstream_seek(&s, 4);
  uint8_t back[2] = {};
  bitstream_read_bits(&s, 16, back);
  EXPECT_EQ(back[0], 0x34);
  EXPECT_EQ(back[1], 0x12);
}

TEST_F(BitstreamTest, Table) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t length;
    uint64_t start;
    uint64_t unary;     // bitstream_read_unary from start
    uint64_t position;  // afterwards
  };
  // In the last row the 1 bit of 0x02 is stream bit 14: from bit 3 that is 11 zeros, and consuming
  // the 1 leaves position 15. The second row ends by reaching the length, which must not count as
  // an overrun.
  const Case cases[] = {
      {"three zeros then a one", {0x10}, 8, 0, 3, 4},
      {"two zeros at the end", {0x00}, 2, 0, 2, 2},
      {"a one first", {0x80}, 8, 0, 0, 1},
      {"empty", {}, 0, 0, 0, 0},
      {"across bytes", {0x00, 0x02}, 16, 3, 11, 15},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> area = c.bytes;
    bitstream s;
    bitstream_init_buffer(&s, area.data(), area.size(), c.length);
    bitstream_seek(&s, c.start);
    EXPECT_EQ(bitstream_read_unary(&s), c.unary) << c.name;
    EXPECT_EQ(bitstream_position(&s), c.position) << c.name;
    EXPECT_FALSE(bitstream_overrun(&s)) << c.name;
  }
}

TEST_F(BitstreamTest, MovingThePosition) {
  uint8_t area[4] = {0xFF, 0x0F, 0x00, 0x01};
  bitstream s;
  bitstream_init_buffer(&s, area, 4, 32);
  bitstream_seek(&s, 10);
  bitstream_rewind_bits(&s, 9);
  EXPECT_EQ(bitstream_position(&s), 1u);
  bitstream_skip_bits(&s, 14);
  EXPECT_EQ(bitstream_position(&s), 15u);
  EXPECT_EQ(bitstream_remaining(&s), 17u);
  EXPECT_EQ(bitstream_count_ones(&s), 2u);  // bit 15 and bit 31
  EXPECT_TRUE(bitstream_at_end(&s));
  // The count above left the position at 32, so going back 40 stops at 0 and raises the flag.
  bitstream_rewind_bits(&s, 40);
  EXPECT_EQ(bitstream_position(&s), 0u);
  EXPECT_TRUE(bitstream_overrun(&s));
}

TEST_F(BitstreamTest, InsertingBitsIntoARope) {
  // Ten 1 bits fill the stream, so every 0 in the texts below was inserted.
  rope* r = rope_create_from_bytes("\xFF\xC0", 2);
  bitstream s;
  bitstream_init_rope(&s, r, 10);
  bitstream_seek(&s, 2);
  bitstream_insert_bits(&s, 3);
  EXPECT_EQ(bitstream_length(&s), 13u);
  EXPECT_EQ(bitstream_position(&s), 2u);
  EXPECT_EQ(bits(&s), "1100011111111");
  // 13 bits still fit in the two bytes; the next insert makes 17 and needs a third.
  EXPECT_EQ(rope_length(r), 2u);
  bitstream_insert_bits(&s, 4);
  EXPECT_EQ(rope_length(r), 3u);
  EXPECT_EQ(bits(&s), "11" "0000" "00011111111");
  // At the end: zeros appended.
  bitstream_seek(&s, bitstream_length(&s));
  bitstream_insert_bits(&s, 20);
  EXPECT_EQ(bitstream_length(&s), 37u);
  EXPECT_EQ(rope_length(r), 5u);
  EXPECT_EQ(bits(&s), "1100000001111111100000000000000000000");
  EXPECT_EQ(bitstream_position(&s), 17u);
  rope_destroy(r);
  uint8_t byte = 0;
  // Initialising again drops the pointer into the destroyed rope and gives a stream without one,
  // which insertion must refuse.
  bitstream_init_buffer(&s, &byte, 1, 8);
  EXPECT_BV_ASSERT(bitstream_insert_bits(&s, 1), "bitstream_insert_bits: Insert only works for ropes.");
}

TEST_F(BitstreamTest, ReadsStopAtTheLengthAndWritesAtTheCapacity) {
  uint8_t area[2] = {0xFF, 0xFF};
  bitstream s;
  bitstream_init_buffer(&s, area, 2, 10);
  bitstream_seek(&s, 10);
  EXPECT_EQ(bitstream_read_bit(&s), 0);
  EXPECT_EQ(bitstream_position(&s), 10u);
  EXPECT_TRUE(bitstream_overrun(&s));
  bitstream_init_buffer(&s, area, 2, 10);
  bitstream_seek(&s, 6);
  // Stream bits 6 to 9 are all 1 and fill the low half of the first byte; 0xAA shows that the
  // second is not touched.
  uint8_t out[2] = {0, 0xAA};
  bitstream_read_bits(&s, 12, out);  // four of them are there
  EXPECT_EQ(out[0], 0x0F);
  EXPECT_EQ(out[1], 0xAA);
  EXPECT_EQ(bitstream_position(&s), 10u);
  EXPECT_TRUE(bitstream_overrun(&s));
  // Writes fill the capacity and no further: the byte after is untouched.
  uint8_t guarded[3] = {0x00, 0x00, 0x5A};
  bitstream_init_buffer(&s, guarded, 2, 16);
  const uint8_t ones[3] = {0xFF, 0xFF, 0xFF};
  bitstream_skip_bits(&s, 4);
  // Only 12 of the 20 bits fit after bit 4: the low half of the first byte and all of the second.
  bitstream_write_bits(&s, 20, ones);
  EXPECT_EQ(guarded[0], 0x0F);
  EXPECT_EQ(guarded[1], 0xFF);
  EXPECT_EQ(guarded[2], 0x5A);
  EXPECT_TRUE(bitstream_overrun(&s));
  bitstream_write_bit(&s, 1);
  EXPECT_EQ(guarded[2], 0x5A);
  // A length past the capacity is cut to it.
  bitstream_init_buffer(&s, guarded, 2, 40);
  EXPECT_EQ(bitstream_length(&s), 16u);
  EXPECT_TRUE(bitstream_overrun(&s));
}

TEST_F(BitstreamTest, EqualityAndPrinting) {
  uint8_t a_bytes[2] = {0xA5, 0x80};
  // 0x80 and 0xBF agree in their first two bits and differ in the third. At length 9 the
  // difference lies outside the stream; at length 10 the bits still agree, so only the lengths
  // make the streams unequal.
  uint8_t b_bytes[2] = {0xA5, 0xBF};
  bitstream a, b;
  bitstream_init_buffer(&a, a_bytes, 2, 9);
  bitstream_init_buffer(&b, b_bytes, 2, 9);
  bitstream_seek(&a, 3);
  EXPECT_TRUE(bitstream_equal(&a, &b));
  EXPECT_EQ(bitstream_position(&a), 3u);
  bitstream_init_buffer(&b, b_bytes, 2, 10);
  EXPECT_FALSE(bitstream_equal(&a, &b));
  testing::internal::CaptureStdout();
  bitstream_print(&a);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), " 10100101 1\n");
  EXPECT_EQ(bitstream_position(&a), 3u);
}

}  // namespace
