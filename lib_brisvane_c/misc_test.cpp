/*
 * Checks the conversions and arithmetic of misc.h with fixed inputs and literal expected results,
 * grouped by parsing, printing, hexadecimal and numbers. Each test calls bv_test_core_init()
 * before it uses the library. Most cases sit on a boundary, where a unit, an overflow check or a
 * rounding direction changes. Parser failures are checked by their exact error text and a stored
 * zero; broken preconditions are checked through EXPECT_BV_ASSERT and the assertion message.
 */
#include "lib_brisvane_c/misc.h"

#include <gtest/gtest.h>

#include <string>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"

namespace {

// The default multiplier applies only to a number without a suffix: with 1024, "100" gives 102400
// but "100B" stays 100. The overflow limit is exact: 16777216T is 2^24 * 2^40 = 2^64, one step
// past the type, while 16777215T still fits.
TEST(MiscTest, ParsesSizesWithSuffixes) {
  bv_test_core_init();
  struct Case {
    const char* text;
    uint64_t def;
    const char* error;
    uint64_t value;
  } cases[] = {
      {"4k", 1, nullptr, 4096},
      {"4KB", 1, nullptr, 4096},
      {"100", 1024, nullptr, 102400},
      {"100B", 1024, nullptr, 100},
      {"3mb", 1, nullptr, 3u << 20},
      {"2P", 1, nullptr, 2ull << 50},
      {"k", 1, "Bad decimal constant.", 0},
      {"16777216T", 1, "Size is too large after applying suffix.", 0},
      {"16777215T", 1, nullptr, 16777215ull << 40},
      {"", 1, "Empty decimal constant.", 0},
      {"12x", 1, "Bad decimal constant.", 0},
  };
  for (const auto& c : cases) {
    // Starts at a value no case expects, so the zero after an error proves that the parser stored
    // it.
    uint64_t v = 99;
    const char* err = misc_text_to_size(c.text, c.def, &v);
    if (c.error) {
      EXPECT_STREQ(err, c.error) << c.text;
    } else {
      EXPECT_EQ(err, nullptr) << c.text;
    }
    EXPECT_EQ(v, c.value) << c.text;
  }
  int64_t s = 0;
  EXPECT_EQ(misc_text_to_signed_size("-2M", &s), nullptr);
  EXPECT_EQ(s, -2097152);
  // The lowest signed value is -2^63 = -8388608T, so one T less must fail.
  EXPECT_STREQ(misc_text_to_signed_size("-8388609T", &s), "Size is too small after applying suffix.");
  EXPECT_EQ(s, 0);
}

// Suffixes match in either case, and only whole known spellings count: "5min" parses, "5mins" does
// not. INT64_MAX / 86400 is a little over 106751991167300, so 106751991167301 days is the first
// count that overflows.
TEST(MiscTest, ParsesTimesWithSuffixes) {
  bv_test_core_init();
  struct Case {
    const char* text;
    const char* error;
    int64_t value;
  } cases[] = {
      {"90", nullptr, 90},       {"2h", nullptr, 7200},    {"3DAY", nullptr, 259200},
      {"1hr", nullptr, 3600},    {"5min", nullptr, 300},   {"7sec", nullptr, 7},
      {"-2m", nullptr, -120},    {"5x", "Bad decimal constant.", 0},
      {"5mins", "Bad decimal constant.", 0},
      {"106751991167301d", "Time is too large after applying suffix.", 0},
  };
  for (const auto& c : cases) {
    int64_t v = 99;
    const char* err = misc_text_to_seconds(c.text, &v);
    if (c.error) {
      EXPECT_STREQ(err, c.error) << c.text;
    } else {
      EXPECT_EQ(err, nullptr) << c.text;
    }
    EXPECT_EQ(v, c.value) << c.text;
  }
  uint64_t u = 0;
  EXPECT_EQ(misc_text_to_unsigned_seconds("2d", &u), nullptr);
  EXPECT_EQ(u, 172800u);
}

// The byte texts change unit only from 10240 upward and cut off the remainder: 10485759 is one
// byte short of 10240K and prints as 10239K. The unit texts must lose nothing, so 1536 stays plain
// while 2048 becomes 2K, and 5400 seconds become 90m because they are not whole hours.
TEST(MiscTest, PrintsUnits) {
  bv_test_core_init();
  char b[MISC_TEXT_SIZE];
  struct {
    uint64_t v;
    const char* text;
  } bytes[] = {{0, "0 bytes"}, {10239, "10239 bytes"}, {10240, "10K"}, {10485759, "10239K"}, {10ull << 50, "10P"}};
  for (const auto& c : bytes) EXPECT_STREQ(misc_bytes_to_text(c.v, b), c.text);
  EXPECT_STREQ(misc_signed_bytes_to_text(-20000, b), "-20000 bytes");
  EXPECT_STREQ(misc_signed_bytes_to_text(20480, b), "20K");
  EXPECT_STREQ(misc_ulong_to_unit_text(3ull << 30, b), "3G");
  EXPECT_STREQ(misc_ulong_to_unit_text(1536, b), "1536");
  EXPECT_STREQ(misc_ulong_to_unit_text(2048, b), "2K");
  EXPECT_STREQ(misc_ulong_to_unit_text(0, b), "0");
  EXPECT_STREQ(misc_long_to_unit_text(-1024, b), "-1K");
  EXPECT_STREQ(misc_seconds_to_text(0, b), "0s");
  EXPECT_STREQ(misc_seconds_to_text(86400, b), "1d");
  EXPECT_STREQ(misc_seconds_to_text(5400, b), "90m");
  EXPECT_STREQ(misc_seconds_to_text(61, b), "61s");
  EXPECT_STREQ(misc_seconds_to_text(-7200, b), "-2h");
  rope* r = misc_bytes_to_rope(10000);
  EXPECT_STREQ(rope_data_const(r), "10000");
  // The rope is new for each call, so the caller destroys it.
  rope_destroy(r);
}

TEST(MiscTest, HexConversionsAndDump) {
  bv_test_core_init();
  const unsigned char bytes[] = {0x0A, 0xFF};
  char out[4];
  misc_bintohex(bytes, 2, out, 4);
  EXPECT_EQ(std::string(out, 4), "0AFF");
  rope* r = rope_create_from_text(nullptr);
  EXPECT_EQ(misc_hextobin("0aff", 4, r), nullptr);
  EXPECT_EQ(std::string(rope_data_const(r), rope_length(r)), "\x0a\xff");
  rope_destroy(r);
  unsigned char buf[2];
  EXPECT_STREQ(misc_hextobin_buffer("0af", 3, buf, 2), "Expecting an even number of hexadecimal digits.");
  EXPECT_STREQ(misc_hextobin_buffer("0afg", 4, buf, 2), "Value must consist only of hexadecimal digits.");
  EXPECT_STREQ(misc_hextobin_buffer("0aff00", 6, buf, 2), "Output buffer too small.");
  // Two bytes need four digits and no terminator, so three characters is the largest size that
  // must be refused.
  EXPECT_BV_ASSERT(misc_bintohex(bytes, 2, out, 3), "Output buffer too short.");

  rope* dump = rope_create_from_text(nullptr);
  o_stream* os = os_create();
  os_att_rope(os, dump);
  unsigned char data[33];
  for (int i = 0; i < 33; ++i) data[i] = static_cast<unsigned char>(i);
  // A dump line holds 32 bytes. Starting at offset 16, the 33rd byte (0x20) falls on a second line
  // at 16 + 32 = 48 = 0x30, and an empty line ends the dump.
  misc_hex_dump(os, ">", 16, data, 33);
  EXPECT_EQ(std::string(rope_data_const(dump)),
            ">  00000010  000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F\n"
            ">  00000030  20\n\n");
  os_destroy(os);
  rope_destroy(dump);
  EXPECT_EQ(misc_octal_to_u64("0000755", 7), 0755u);
  // A space is no octal digit, and an empty field has no value, so both give all ones.
  EXPECT_EQ(misc_octal_to_u64("75 ", 3), UINT64_MAX);
  EXPECT_EQ(misc_octal_to_u64("", 0), UINT64_MAX);
}

TEST(MiscTest, Arithmetic) {
  bv_test_core_init();
  EXPECT_EQ(calcpad(13, 8), 3u);
  EXPECT_EQ(calcpad(16, 8), 0u);
  // Length plus padding would wrap to 0 here, so the padding must come from the remainder and not
  // from the sum.
  EXPECT_EQ(calcpad(UINT64_MAX, 2), 1u);
  EXPECT_BV_ASSERT(calcpad(1, 0), "misc.calcpad: Arg.");
  struct {
    uint64_t n, prime;
  } primes[] = {{8, 7}, {10, 11}, {24, 23}, {2, 2}, {0, 0}, {13, 13}, {90, 89}, {4, 5}};
  // On a tie the larger prime wins: 4 lies between 3 and 5 and gives 5. Zero counts as prime and
  // maps to itself.
  for (const auto& c : primes) EXPECT_EQ(misc_find_nearest_prime(c.n), c.prime) << c.n;
  EXPECT_TRUE(misc_is_prime(1));
  EXPECT_FALSE(misc_is_prime(25));
  EXPECT_TRUE(misc_is_prime(4294967291u));
  // 3 * 43691 = 131073 = 2 * 65536 + 1, which leaves 1 modulo 65536.
  EXPECT_EQ(misc_inverse_mod_65536(3), 43691);
  EXPECT_BV_ASSERT(misc_inverse_mod_65536(0), "Divide by zero.");
  EXPECT_EQ(misc_round_up(13, 8), 16u);
  EXPECT_EQ(misc_round_down(13, 8), 8u);
  EXPECT_EQ(misc_div_round_up(17, 8), 3u);
  EXPECT_BV_ASSERT(misc_round_up(UINT64_MAX, 16), "Number smaller than expected.");
  // With first 10 and limit 2 the range runs up through the top of the type and on from zero, so
  // 11 and 1 are inside and 5 is not.
  EXPECT_TRUE(misc_in_circular_range(10, 2, 11));
  EXPECT_TRUE(misc_in_circular_range(10, 2, 1));
  EXPECT_FALSE(misc_in_circular_range(10, 2, 5));
  // 3 doubles through 6, 12 and 24 to 48, and the limit itself is still allowed.
  EXPECT_TRUE(misc_is_doubling_of(3, 48, 48));
  EXPECT_FALSE(misc_is_doubling_of(3, 47, 48));
  EXPECT_EQ(misc_decimal_digits(0), 1);
  EXPECT_EQ(misc_decimal_digits(UINT64_MAX), 20);
  EXPECT_STREQ(misc_control_char_name(65), "");
  EXPECT_STREQ(misc_control_char_name(127), "DEL");
  EXPECT_STREQ(misc_control_char_name(27), "ESC");
  EXPECT_STREQ(misc_plural(1, "file", "files"), "file");
  EXPECT_DOUBLE_EQ(misc_log2(8.0), 3.0);
}

}  // namespace
