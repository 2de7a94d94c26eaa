/*
 * Checks the character, string and parsing functions and the std::string helpers, mostly through
 * literal inputs and tables of expected results. The parsers under test return NULL on success and
 * a message on failure, and deliver the value through an output pointer, so the tables pair each
 * text with a message or a value. Misuse that ends in an assertion is tested separately with death
 * tests. Tests that receive ropes, arrays or error stacks also release them.
 */
#include "lib_brisvane_c/bv_string.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_char.h"
#include "lib_brisvane_c/bv_string_helpers.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/rope.h"

// Runs stmt in a child process that must die with text somewhere in its error output. Side effects
// of stmt therefore do not reach the test process.
#define EXPECT_ASSERTS(stmt, text) EXPECT_DEATH(stmt, ::testing::HasSubstr(text))

namespace {

constexpr uint32_t kIgnore = BV_STRING_IGNORE_CASE;
constexpr uint32_t kExact = BV_STRING_EXACT_CASE;

TEST(BvChar, ClassesAndDigits) {
  EXPECT_TRUE(bv_char_is_hex_digit('a', BV_CHAR_HEX_LOWER));
  EXPECT_FALSE(bv_char_is_hex_digit('A', BV_CHAR_HEX_LOWER));
  EXPECT_TRUE(bv_char_is_hex_digit('F', BV_CHAR_HEX_UPPER));
  EXPECT_FALSE(bv_char_is_hex_digit('f', BV_CHAR_HEX_UPPER));
  EXPECT_TRUE(bv_char_is_hex_digit('7', BV_CHAR_HEX_UPPER));
  EXPECT_TRUE(bv_char_is_hex_digit('c', BV_CHAR_HEX_EITHER));
  EXPECT_FALSE(bv_char_is_hex_digit('g', BV_CHAR_HEX_EITHER));
  EXPECT_EQ(bv_char_hex_value('b'), 11u);
  EXPECT_EQ(bv_char_hex_value('B'), 11u);
  EXPECT_EQ(bv_char_hex_digit(11, true), 'B');
  EXPECT_EQ(bv_char_hex_digit(11, false), 'b');
  EXPECT_EQ(bv_char_to_upper('\xE9'), '\xE9');  // no locale folding
  EXPECT_TRUE(bv_char_is_blank('\t'));
  EXPECT_FALSE(bv_char_is_blank('\n'));
  // Round trip over the full range of six-bit values: each digit produced must be recognised and
  // must decode to the value it came from.
  for (unsigned v = 0; v < 64; ++v) {
    char c = bv_char_base64_digit(v);
    EXPECT_TRUE(bv_char_is_base64_digit(c));
    EXPECT_EQ(bv_char_base64_value(c), v);
  }
  EXPECT_EQ(bv_char_base64_digit(62), '+');
  EXPECT_EQ(bv_char_base64_digit(63), '/');
}

// Each argument lies just outside what the function accepts: 64 is one past the last base64 value,
// and '=' is padding rather than a digit.
TEST(BvCharDeath, Misuse) {
  EXPECT_ASSERTS(bv_char_is_hex_digit('a', 46), "Bad case options argument.");
  EXPECT_ASSERTS(bv_char_hex_value('g'), "Bad argument.");
  EXPECT_ASSERTS(bv_char_base64_digit(64), "Argument not in [0,63].");
  EXPECT_ASSERTS(bv_char_base64_value('='), "Argument is not a base64 digit.");
}

// Results are exactly -1, 0 or 1, not just a sign. Equality is checked from the same rows, so
// compare and equal must agree on when two texts match under each case option.
TEST(BvString, CompareTable) {
  struct Case {
    const char* a;
    const char* b;
    uint32_t case_arg;
    int want;
  } cases[] = {
      {"a", "ab", kExact, -1},
      {"ab", "a", kExact, 1},
      {"abc", "abc", kExact, 0},
      {"ABC", "abc", kIgnore, 0},
      {"ABC", "abc", kExact, -1},
      {"\xE9", "a", kExact, -1},   // signed bytes: 0xE9 is negative
      {"\xE9", "Z", kIgnore, 1},   // unsigned after folding
      {"", "", kExact, 0},
      {"", "a", kIgnore, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bv_string_compare(c.a, c.b, c.case_arg), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(bv_string_equal(c.a, c.b, c.case_arg), c.want == 0);
  }
}

// The first argument is the prefix or suffix and the second is the text searched. An empty prefix
// matches, while one longer than the text does not.
TEST(BvString, PrefixSuffix) {
  EXPECT_TRUE(bv_string_starts_with("AB", "abc", kIgnore));
  EXPECT_FALSE(bv_string_starts_with("AB", "abc", kExact));
  EXPECT_FALSE(bv_string_starts_with("abcd", "abc", kExact));
  EXPECT_TRUE(bv_string_starts_with("", "abc", kExact));
  EXPECT_TRUE(bv_string_ends_with("BC", "abc", kIgnore));
  EXPECT_FALSE(bv_string_ends_with("xabc", "abc", kIgnore));
}

// The list is comma separated and blanks around an entry do not count, so " Foo " matches "Foo".
// An empty item is not found even though ",," leaves an empty entry, and "ba" shows that whole
// entries are compared, not prefixes.
TEST(BvString, ListContains) {
  rope* list = rope_create_from_text("x, Foo ,,bar");
  EXPECT_TRUE(bv_string_list_contains(list, "Foo", kExact));
  EXPECT_FALSE(bv_string_list_contains(list, "foo", kExact));
  EXPECT_TRUE(bv_string_list_contains(list, "foo", kIgnore));
  EXPECT_TRUE(bv_string_list_contains(list, "bar", kExact));
  EXPECT_FALSE(bv_string_list_contains(list, "", kExact));
  EXPECT_FALSE(bv_string_list_contains(list, "ba", kExact));
  rope_set_text(list, "");
  EXPECT_FALSE(bv_string_list_contains(list, "", kExact));
  rope_destroy(list);
}

TEST(BvString, Tests) {
  EXPECT_FALSE(bv_string_contains_char("abc", 0));
  EXPECT_TRUE(bv_string_contains_char("abc", 'c'));
  EXPECT_EQ(bv_string_count_char("a,b,,c", ','), 3u);
  EXPECT_TRUE(bv_string_consists_of("", "ab"));
  EXPECT_TRUE(bv_string_consists_of("abba", "ab"));
  EXPECT_FALSE(bv_string_consists_of("abc", "ab"));
  // The vowel test accepts a leading 'h' and is case sensitive, hence true for "hour" and false
  // for "Apple".
  EXPECT_TRUE(bv_string_starts_with_vowel("hour"));
  EXPECT_FALSE(bv_string_starts_with_vowel("Apple"));
  EXPECT_FALSE(bv_string_is_printable("a\tb"));
  EXPECT_EQ(bv_string_count_leading_space(" \t\n\v\f\rx"), 6u);
  // A token ends at white space as well as at the given separator, or else at the end of the text.
  EXPECT_EQ(bv_string_token_length("abc def", ','), 3u);
  EXPECT_EQ(bv_string_token_length("ab,c", ','), 2u);
  EXPECT_EQ(bv_string_token_length("abc", ','), 3u);
}

// These functions edit in place, so the inputs are writable arrays rather than string literals. A
// run of line-break characters becomes one replacement: "\r\n\r\n" yields a single space, also at
// the end of the text.
TEST(BvString, Edits) {
  char a[] = "a\r\n\r\nb\nc";
  bv_string_replace_line_breaks(a, ' ');
  EXPECT_STREQ(a, "a b c");
  char b[] = "end\r\n";
  bv_string_replace_line_breaks(b, ' ');
  EXPECT_STREQ(b, "end ");
  char c[] = " \t x y \t ";
  bv_string_trim_leading_space(c);
  EXPECT_STREQ(c, "x y \t ");
  bv_string_trim_trailing_space(c);
  EXPECT_STREQ(c, "x y");
  char d[] = "a-b-c";
  EXPECT_TRUE(bv_string_replace_first_char(d, '-', '+'));
  EXPECT_STREQ(d, "a+b-c");
  bv_string_remove_char(d, '-');
  EXPECT_STREQ(d, "a+bc");
  EXPECT_FALSE(bv_string_replace_first_char(d, '-', '+'));
  char e[] = "MiXed";
  bv_string_to_lower(e);
  EXPECT_STREQ(e, "mixed");
}

TEST(BvString, AppendPrintfNeverOverruns) {
  char buf[8] = "ab";
  EXPECT_TRUE(bv_string_append_printf(buf, sizeof buf, "%d", 1234));
  EXPECT_STREQ(buf, "ab1234");
  // "ab1234" and its terminator take 7 of the 8 bytes, so just the 'x' of "xyz" fits. The result
  // is false on truncation, but the part that fits stays in the buffer, terminated.
  EXPECT_FALSE(bv_string_append_printf(buf, sizeof buf, "%s", "xyz"));
  EXPECT_STREQ(buf, "ab1234x");
}

// One row of a parser table. When error is set, value is a placeholder and is not compared.
struct ParseCase {
  const char* text;
  const char* error;  // NULL: success
  uint64_t value;
};

TEST(BvString, ParseU32Table) {
  const ParseCase cases[] = {
      {"4294967295", nullptr, 4294967295u},
      {"0", nullptr, 0},
      {"4294967296", "Decimal constant is too large.", 0},
      {"12a", "Bad decimal constant.", 0},
      {"-1", "Bad decimal constant.", 0},
      {"", "Empty decimal constant.", 0},
  };
  for (const auto& c : cases) {
    // A recognisable start value shows whether a failed parse touched the output.
    uint32_t v = 77;
    const char* err = bv_string_to_u32(c.text, &v);
    if (c.error) {
      EXPECT_STREQ(err, c.error) << c.text;
      EXPECT_EQ(v, 77u) << "out written on failure";
    } else {
      EXPECT_EQ(err, nullptr) << c.text;
      EXPECT_EQ(v, c.value);
    }
  }
  uint16_t s;
  EXPECT_EQ(bv_string_to_u16("65535", &s), nullptr);
  EXPECT_STREQ(bv_string_to_u16("65536", &s), "Decimal constant is too large.");
  uint32_t r;
  // Offset 2 and length 3 select "123"; the letters after the range must not be read as part of
  // the number.
  EXPECT_EQ(bv_string_range_to_u32("xx123yy", 2, 3, &r), nullptr);
  EXPECT_EQ(r, 123u);
  EXPECT_STREQ(bv_string_range_to_u32("xx123yy", 2, 0, &r), "Empty decimal constant.");
}

TEST(BvString, ParseU64AndHexTable) {
  // The second row is 2^64, one too many. The third catches weak overflow checks: 5e18 * 10 wraps
  // to about 1.3e19, which is larger than 5e18, so testing whether the result shrank would miss
  // it.
  const ParseCase dec[] = {
      {"18446744073709551615", nullptr, UINT64_MAX},
      {"18446744073709551616", "Decimal constant is too large.", 0},
      {"50000000000000000000", "Decimal constant is too large.", 0},
  };
  for (const auto& c : dec) {
    uint64_t v = 0;
    const char* err = bv_string_to_u64(c.text, &v);
    if (c.error) {
      EXPECT_STREQ(err, c.error);
    } else {
      EXPECT_EQ(err, nullptr);
      EXPECT_EQ(v, c.value);
    }
  }
  // Sixteen hex digits fill 64 bits. The two oversized rows have more, and their top digits would
  // be shifted out unnoticed without a check.
  const ParseCase hex[] = {
      {"ffffffffFFFFFFFF", nullptr, UINT64_MAX},
      {"1F0000000000000000", "Hexadecimal constant is too large.", 0},
      {"1F000000000000000", "Hexadecimal constant is too large.", 0},
      {"1g", "Bad hexadecimal constant.", 0},
      {"", "Empty hexadecimal constant.", 0},
  };
  for (const auto& c : hex) {
    uint64_t v = 0;
    const char* err = bv_string_hex_to_u64(c.text, &v);
    if (c.error) {
      EXPECT_STREQ(err, c.error) << c.text;
    } else {
      EXPECT_EQ(err, nullptr);
      EXPECT_EQ(v, c.value);
    }
  }
  // A 0x or 0X prefix selects hexadecimal, anything else is parsed as decimal. That choice also
  // decides the wording of the error, so "0X" is an empty hexadecimal constant but "" an empty
  // numeric one.
  const ParseCase num[] = {
      {"0x1f", nullptr, 31},
      {"0X", "Empty hexadecimal constant.", 0},
      {"", "Empty numeric constant.", 0},
      {"42", nullptr, 42},
      {"4x2", "Bad decimal constant.", 0},
  };
  for (const auto& c : num) {
    uint64_t v = 0;
    const char* err = bv_string_number_to_u64(c.text, &v);
    if (c.error) {
      EXPECT_STREQ(err, c.error) << c.text;
    } else {
      EXPECT_EQ(err, nullptr);
      EXPECT_EQ(v, c.value);
    }
  }
}

// Leading blanks are accepted and trailing ones are not. 9223372036854775808 is 2^63, one above
// INT64_MAX. Hexadecimal input is taken as a bit pattern instead, so sixteen F digits give -1.
TEST(BvString, ParseI64) {
  int64_t v = 0;
  EXPECT_EQ(bv_string_to_i64(" -42", &v), nullptr);
  EXPECT_EQ(v, -42);
  EXPECT_STREQ(bv_string_to_i64("42 ", &v), "Bad decimal constant.");
  EXPECT_STREQ(bv_string_to_i64("", &v), "Empty decimal constant.");
  EXPECT_STREQ(bv_string_to_i64("9223372036854775808", &v), "Decimal constant is too large.");
  EXPECT_EQ(bv_string_number_to_i64("0xFFFFFFFFFFFFFFFF", &v), nullptr);
  EXPECT_EQ(v, -1);
  EXPECT_STREQ(bv_string_number_to_i64("", &v), "Empty numeric constant.");
}

// Only plain decimal notation is accepted, without an exponent. Twenty nines are rejected although
// a double could represent that magnitude; the value is above UINT64_MAX.
TEST(BvString, ParseDouble) {
  struct Case {
    const char* text;
    const char* error;
    double value;
  } cases[] = {
      {"1.5.2", "Multiple decimals in float constant.", 0},
      {"-0.25", nullptr, -0.25},
      {"1e5", "Float constant contained invalid character.", 0},
      {"", "Empty float constant.", 0},
      {"12.", nullptr, 12.0},
      {"99999999999999999999", "Float constant too large.", 0},
  };
  for (const auto& c : cases) {
    double v = 0;
    const char* err = bv_string_to_double(c.text, &v);
    if (c.error) {
      EXPECT_STREQ(err, c.error) << c.text;
    } else {
      EXPECT_EQ(err, nullptr) << c.text;
      EXPECT_DOUBLE_EQ(v, c.value);
    }
  }
  double z = 1;
  EXPECT_EQ(bv_string_to_double("-", &z), nullptr);
  // A lone minus parses as negative zero. Since -0.0 == 0 holds, the sign bit has to be checked
  // separately.
  EXPECT_TRUE(z == 0 && std::signbit(z));
}

// Scanning finds the first number inside other text and ignores what follows it. A number too
// large for 32 bits makes the scan fail, and a minus without a digit after it, as in "a-b 5", is
// passed over.
TEST(BvString, Scan) {
  uint32_t u = 0;
  EXPECT_TRUE(bv_string_scan_u32("abc 123 456", &u));
  EXPECT_EQ(u, 123u);
  EXPECT_FALSE(bv_string_scan_u32("abc", &u));
  EXPECT_FALSE(bv_string_scan_u32("x99999999999", &u));
  int64_t i = 0;
  EXPECT_TRUE(bv_string_scan_i64("t=-17s", &i));
  EXPECT_EQ(i, -17);
  EXPECT_TRUE(bv_string_scan_i64("a-b 5", &i));
  EXPECT_EQ(i, 5);
}

TEST(BvString, SplitSkipsEmptyPieces) {
  bv_array* pieces = bv_string_split(",a,,b,", ',');
  ASSERT_EQ(array_get_length(pieces), 2u);
  EXPECT_STREQ(*static_cast<char**>(bv_array_element(pieces, 0)), "a");
  EXPECT_STREQ(*static_cast<char**>(bv_array_element(pieces, 1)), "b");
  // The array holds pointers to separately allocated strings, so the pieces are freed before the
  // array that leads to them.
  for (uint64_t i = 0; i < array_get_length(pieces); ++i) mem_free(*static_cast<char**>(bv_array_element(pieces, i)));
  bv_array_destroy(pieces);
}

TEST(BvString, U32Array) {
  bv_array* values = nullptr;
  ASSERT_EQ(bv_string_to_u32_array("1,2,,30", ',', &values), nullptr);
  ASSERT_EQ(array_get_length(values), 3u);
  EXPECT_EQ(*static_cast<uint32_t*>(bv_array_element(values, 2)), 30u);
  bv_array_destroy(values);

  // A non-null dummy pointer, never dereferenced, proves that the failing call itself sets the
  // output to NULL.
  values = reinterpret_cast<bv_array*>(1);
  error_stack* es = bv_string_to_u32_array("1,x2,3", ',', &values);
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(errstack_code(es), 50003);
  ASSERT_EQ(errstack_line_count(es), 2u);
  // The stack lists the parser's own message first and then the context added by the caller, which
  // names the offending piece.
  EXPECT_STREQ(errstack_line(es, 0), "Bad decimal constant.");
  EXPECT_STREQ(errstack_line(es, 1), "Error parsing \"x2\".");
  EXPECT_EQ(values, nullptr);
  errstack_destroy(es);
}

// INT64_MIN has no positive counterpart in int64_t, so a conversion that simply negates its input
// would overflow here. Its text needs 21 bytes with the terminator.
TEST(BvString, FromNumbers) {
  char buf[30];
  EXPECT_STREQ(bv_string_from_i64(INT64_MIN, buf), "-9223372036854775808");
  EXPECT_STREQ(bv_string_from_u64(UINT64_MAX, buf), "18446744073709551615");
}

TEST(BvStringDeath, Misuse) {
  EXPECT_ASSERTS(bv_string_equal("a", "a", 1), "Invalid case sensitivity argument.");
  EXPECT_ASSERTS(bv_string_starts_with_vowel(""), "String too small!");
  EXPECT_ASSERTS(bv_string_length(nullptr), "NULL string!");
  EXPECT_ASSERTS((void)bv_string_to_u32_array("1", ',', nullptr), "pp_array is NULL.");
  // All four bytes are used, so there is no terminator within the stated size for the append to
  // start from.
  char unterminated[4] = {'a', 'b', 'c', 'd'};
  EXPECT_ASSERTS(bv_string_append_printf(unterminated, 4, "x"),
                 "String is not correctly terminated or incorrectly sized.");
}

TEST(BvStringHelpers, QuoteRoundTrip) {
  const std::string raw("a\"b\\c");
  const std::string quoted = bv::string::quote(raw);
  EXPECT_EQ(quoted, std::string("\"a\\\"b\\\\c\""));
  // Five raw characters, two backslashes for the escaped quote and backslash, and the two
  // enclosing quotes make nine.
  EXPECT_EQ(quoted.size(), 9u);
  EXPECT_EQ(bv::string::unquote(quoted), raw);
  EXPECT_EQ(bv::string::unquote("plain"), "plain");
  EXPECT_EQ(bv::string::unquote("\""), "\"");
  EXPECT_EQ(bv::string::unquote("\"ab\"cd"), "ab");
  EXPECT_EQ(bv::string::unquote("\"ab\\"), "ab");  // lone trailing backslash
}

TEST(BvStringHelpers, FormatAroundTheFirstArea) {
  // The lengths straddle vformat's 1024-byte stack buffer: 1023 is the longest text that fits
  // beside the terminator, and 1024 is the first to need the second pass.
  for (int n : {0, 1023, 1024, 5000}) {
    std::string s = bv::string::format("%s", std::string(static_cast<size_t>(n), 'x').c_str());
    EXPECT_EQ(s.size(), static_cast<size_t>(n));
  }
  std::string s;
  bv::string::append_with_separator(s, "a", ", ");
  bv::string::append_with_separator(s, "b", ", ");
  EXPECT_EQ(s, "a, b");
}

}  // namespace
