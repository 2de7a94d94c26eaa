/*
 * Tests the in-place byte order conversions against exact byte patterns for a little-endian host.
 * Single cells run from a table at an unaligned address, arrays are converted there and back, and
 * lengths that don't fit the element width must end the process with the function's name in the
 * message.
 */
#include "lib_brisvane_c/bv_endian.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

// Passes only if the statement ends the process and its error output contains the text; the
// statement runs in a child process, so the test itself goes on.
#define EXPECT_ASSERTS(stmt, text) EXPECT_DEATH(stmt, ::testing::HasSubstr(text))

namespace {

using Bytes = std::vector<uint8_t>;

TEST(ByteOrder, SingleValues) {
  ASSERT_FALSE(bv_host_is_big_endian());  // this project builds for little-endian hosts
  struct Case {
    const char* name;
    // The lambdas drop the return value of the big-endian forms, so that all eight fit this
    // pointer type.
    void (*convert)(void*);
    Bytes in, out;
  } cases[] = {
      {"nat4_to_be4", [](void* c) { en_nat4_to_be4(c); }, {4, 3, 2, 1}, {1, 2, 3, 4}},
      {"be4_to_nat4", [](void* c) { en_be4_to_nat4(c); }, {1, 2, 3, 4}, {4, 3, 2, 1}},
      {"nat4_to_le4", en_nat4_to_le4, {4, 3, 2, 1}, {4, 3, 2, 1}},
      {"le4_to_nat4", en_le4_to_nat4, {4, 3, 2, 1}, {4, 3, 2, 1}},
      {"nat8_to_be8", [](void* c) { en_nat8_to_be8(c); }, {8, 7, 6, 5, 4, 3, 2, 1}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"be8_to_nat8", [](void* c) { en_be8_to_nat8(c); }, {1, 2, 3, 4, 5, 6, 7, 8}, {8, 7, 6, 5, 4, 3, 2, 1}},
      {"nat8_to_le8", en_nat8_to_le8, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"le8_to_nat8", en_le8_to_nat8, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto& c : cases) {
    // One byte of offset: cells need not be aligned.
    Bytes cell(c.in.size() + 1);
    std::memcpy(cell.data() + 1, c.in.data(), c.in.size());
    c.convert(cell.data() + 1);
    EXPECT_EQ(Bytes(cell.begin() + 1, cell.end()), c.out) << c.name;
  }
  uint32_t v = 0x01020304;
  // Each call converts the same variable in place, so the second one starts from the swapped value
  // and must restore the first.
  EXPECT_EQ(en_nat4_to_be4(&v), 0x04030201u);
  EXPECT_EQ(en_be4_to_nat4(&v), 0x01020304u);
  uint64_t w = 0x0102030405060708;
  EXPECT_EQ(en_nat8_to_be8(&w), 0x0807060504030201u);
  EXPECT_EQ(en_be8_to_nat8(&w), 0x0102030405060708u);
}

TEST(ByteOrder, Arrays) {
  uint64_t values[3] = {1, 2, 3};
  en_array_nat8_to_be8(values, sizeof values);
  const auto* b = reinterpret_cast<const uint8_t*>(values);
  // In big-endian order the low byte comes last in each 8-byte element, hence indexes 7, 15 and
  // 23.
  EXPECT_EQ(b[7], 1);
  EXPECT_EQ(b[15], 2);
  EXPECT_EQ(b[23], 3);
  en_array_be8_to_nat8(values, sizeof values);
  EXPECT_EQ(values[2], 3u);
  uint32_t small[2] = {0x11223344, 0x55667788};
  en_array_nat4_to_be4(small, 8);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(small)[0], 0x11);
  en_array_be4_to_nat4(small, 8);
  EXPECT_EQ(small[1], 0x55667788u);
  en_array_nat8_to_be8(values, 0);  // nothing, accepted
}

TEST(ByteOrderDeath, BadLengths) {
  uint8_t buf[24] = {};
  // The remainders are 20 % 8 = 4, 9 % 8 = 1, 6 % 4 = 2 and 3 % 4 = 3, so none of these lengths
  // fits its width.
  EXPECT_ASSERTS(en_array_nat8_to_be8(buf, 20), "en_array_nat8_to_be8: Length.");
  EXPECT_ASSERTS(en_array_be8_to_nat8(buf, 9), "en_array_be8_to_nat8: Length.");
  EXPECT_ASSERTS(en_array_nat4_to_be4(buf, 6), "en_array_nat4_to_be4: Length.");
  EXPECT_ASSERTS(en_array_be4_to_nat4(buf, 3), "en_array_be4_to_nat4: Length.");
}

}  // namespace
