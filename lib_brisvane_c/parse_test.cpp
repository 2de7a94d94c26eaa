/*
 * Feeds short texts through an in-memory stream to the name/value reader and the pa_ parsers, then
 * compares the error text, the values read and, in places, what is left unread. Error stacks go
 * through text(), which turns success into "" and frees the stack, so one string comparison covers
 * both outcomes. Input ties a stream to the string behind it, and its rest() shows where a parser
 * stopped. Every test calls bv_test_core_init before it makes a stream or rope, and destroys the
 * ropes it made.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/i_stream.h"
#include "lib_brisvane_c/parse.h"
#include "lib_brisvane_c/parse_name_value.h"
#include "lib_brisvane_c/rope.h"

namespace {

// Consumes the stack: the text is built first, then es is destroyed, so callers must not use es
// again. A null stack means success and gives "".
std::string text(error_stack* es) {
  if (!es) return "";
  std::string s = errstack_to_text(es, 3);
  errstack_destroy(es);
  return s;
}

// source holds the text for as long as the stream may read it: the destructor body destroys the
// stream before the string member goes.
struct Input {
  explicit Input(const char* t) : source(t), is(is_create()) { is_attach_text(is, source.c_str()); }
  ~Input() { is_destroy(is); }
  // Drains the stream, so a second call gives "".
  std::string rest() {
    std::string r;
    while (!is_at_end(is)) r += static_cast<char>(is_get_char(is));
    return r;
  }
  std::string source;
  i_stream* is;
};

TEST(NameValueTest, ReadsPairs) {
  bv_test_core_init();
  struct Case {
    const char* input;
    bool line_flag;
    const char* name;
    const char* value;
    const char* error;
  } cases[] = {
      {"Name   some value # not a comment  \n", false, "Name", "some value # not a comment", ""},
      {"# only\n\n   # comments\n", false, "", "", "Expecting a name and a value."},
      {"Name\n", false, "Name", "", "Expecting a value after the name on this line."},
      {"Name", true, "Name", "", "Error on line 1. Expecting a value after the name on this line."},
      {"\n\nk\tv  tab\t \nnext x", false, "k\tv", "tab", ""},
  };
  for (const auto& c : cases) {
    Input in(c.input);
    rope* name = rope_create_from_text(nullptr);
    rope* value = rope_create_from_text(nullptr);
    EXPECT_EQ(text(parse_name_value_read_pair(in.is, c.line_flag, name, value)), c.error) << c.input;
    // Checked on errors too: "Name\n" fails for want of a value but must leave "Name" in the name
    // rope.
    EXPECT_STREQ(rope_data_const(name), c.name);
    EXPECT_STREQ(rope_data_const(value), c.value);
    rope_destroy(name);
    rope_destroy(value);
  }
}

// Knows one name, "Size" with key 1; all others are unknown to the reader.
uint64_t key_of(const char* name) { return std::strcmp(name, "Size") == 0 ? 1 : PNV_UNKNOWN; }

// The separator ' ' stands for blanks alone: "Size 10" reads with it but fails with '='. A leading
// space fails because the tuple reader starts exactly at the current position and skips nothing.
TEST(NameValueTest, ReadsTuplesAndCatchesDuplicates) {
  bv_test_core_init();
  struct Case {
    const char* input;
    int separator;
    const char* error;
  } cases[] = {
      {"Size = 10", '=', ""},
      {"Size 10", '=', "Tuple separator not found on line 1."},
      {"Size 10", ' ', ""},
      {"Size =", '=', "Expecting a value after the name on line 1."},
      {" Size 10", ' ', "Expecting a name and a value on line 1."},
  };
  for (const auto& c : cases) {
    Input in(c.input);
    parse_name_value* p = parse_name_value_create(in.is, key_of, 4);
    parse_name_value_set_separator(p, c.separator);
    rope* name = rope_create_from_text(nullptr);
    rope* value = rope_create_from_text(nullptr);
    uint64_t key = 0;
    EXPECT_EQ(text(parse_name_value_read_tuple(p, name, value, &key)), c.error) << c.input;
    if (!*c.error) {
      EXPECT_STREQ(rope_data_const(value), "10");
      EXPECT_EQ(key, 1u);
    }
    rope_destroy(name);
    rope_destroy(value);
    parse_name_value_destroy(p);
  }

  Input in("# header\n\nSize 1\nOther 2\n\n\n\nSize 3\n");
  parse_name_value* p = parse_name_value_create(in.is, key_of, 4);
  rope* name = rope_create_from_text(nullptr);
  rope* value = rope_create_from_text(nullptr);
  std::string last;
  for (int i = 0; i < 3; ++i) {
    parse_name_value_skip_comments(in.is);
    uint64_t key;
    // The ropes are not cleared between passes, so the reader has to reset them: a leftover
    // "Other" would keep the third name from matching "Size".
    last = text(parse_name_value_read_tuple(p, name, value, &key));
    if (i == 1) {
      EXPECT_EQ(key, PNV_UNKNOWN);
    }
  }
  EXPECT_EQ(last, "Field Size on line 8 has been specified twice.");
  // The later line replaces the earlier one: 8, no longer 3.
  EXPECT_EQ(parse_name_value_lookup(p, 1), 8u);
  EXPECT_EQ(parse_name_value_lookup(p, 2), 0u);
  rope_destroy(name);
  rope_destroy(value);
  parse_name_value_destroy(p);
}

TEST(NameValueTest, OverlongLinesAreRefusedWithTheirNumber) {
  bv_test_core_init();
  std::string big = "a 1\nname " + std::string(PNV_MAX_TEXT + 10, 'v') + "\n";
  Input in(big.c_str());
  rope* name = rope_create_from_text(nullptr);
  rope* value = rope_create_from_text(nullptr);
  EXPECT_EQ(text(parse_name_value_read_pair(in.is, false, name, value)), "");
  EXPECT_EQ(text(parse_name_value_read_pair(in.is, false, name, value)), "Line 2 is longer than 65536 characters.");
  // Grown in place: GCC 12 at -O2 warns falsely (-Warray-bounds) on a
  // temporary string grown by operator+.
  std::string long_name(PNV_MAX_TEXT + 1, 'n');
  long_name += " v";
  Input in2(long_name.c_str());
  parse_name_value* p = parse_name_value_create(in2.is, key_of, 1);
  uint64_t key;
  EXPECT_EQ(text(parse_name_value_read_tuple(p, name, value, &key)), "Line 1 is longer than 65536 characters.");
  parse_name_value_destroy(p);
  rope_destroy(name);
  rope_destroy(value);
}

TEST(ParseTest, AlternativesAndNumbers) {
  bv_test_core_init();
  {
    // The index counts from 1 and the first alternative that is complete wins: "No" matches after
    // two characters, so "ne" stays unread although "None" would fit too.
    Input in("None");
    int index = -1;
    EXPECT_EQ(text(pa_alt2(in.is, "No", "None", true, &index)), "");
    EXPECT_EQ(index, 1);
    EXPECT_EQ(in.rest(), "ne");
  }
  {
    Input in("Nx");
    int index = -1;
    EXPECT_EQ(text(pa_alt2(in.is, "No", "None", false, &index)), "Expecting one of \"No\", \"None\" on line 1.");
    // A failed match sets the index to 0. The 'N' both alternatives share has been consumed, so
    // only "x" is left.
    EXPECT_EQ(index, 0);
    EXPECT_EQ(in.rest(), "x");
  }
  {
    // A digit count of 2 reads exactly two digits, even when more follow.
    Input in("12345");
    uint32_t v = 0;
    EXPECT_EQ(text(pa_decimal_number(in.is, 2, true, &v)), "");
    EXPECT_EQ(v, 12u);
    EXPECT_EQ(in.rest(), "345");
  }
  // With a count of 0 the number may have any length, so the last case reaches the range check:
  // 4294967296 is 2^32, one more than uint32_t holds.
  struct Case {
    const char* input;
    uint32_t digits;
    const char* error;
  } cases[] = {
      {"12a", 4, "Not enough decimal digits (expecting 4 digits) on line 1."},
      {"x", 0, "Expecting a decimal digit on line 1."},
      {"4294967296", 0, "Decimal number is too large (>=2^32) on line 1."},
  };
  for (const auto& c : cases) {
    Input in(c.input);
    uint32_t v;
    EXPECT_EQ(text(pa_decimal_number(in.is, c.digits, false, &v)), c.error);
  }
  // Mixed case accepts both letters and stops at 'z': 15 * 16 + 15 = 255.
  Input hex("fFz");
  uint32_t v = 0;
  EXPECT_EQ(text(pa_hex_number(hex.is, 0, PA_HEX_MIXED, true, &v)), "");
  EXPECT_EQ(v, 255u);
  Input upper("f");
  EXPECT_EQ(text(pa_hex_number(upper.is, 0, PA_HEX_UPPER, true, &v)), "Expecting an upper case hexadecimal digit.");
  Input expect("abd");
  EXPECT_EQ(text(pa_expect_text(expect.is, "abc", false)), "Expecting \"c\" (to complete \"abc\") on line 1.");
  Input skip("xx--END--yy");
  EXPECT_TRUE(pa_skip_past_text(skip.is, "--END--"));
  EXPECT_EQ(skip.rest(), "yy");
}

TEST(ParseTest, RecordFields) {
  bv_test_core_init();
  // The stream has no text: the values come from ropes, and the stream gives the messages their
  // line number.
  Input in("");
  auto value = [](const char* t) { return rope_create_from_text(t); };
  struct Case {
    int kind;  // 0 limit, 1 yes/no, 2 ip, 3 number
    const char* text;
    const char* error;
    uint32_t result;
  } cases[] = {
      {0, "unlimited", "", 0xFFFFFFFFu},
      {0, "12", "", 12},
      {3, "12x", "Parsing error on line 1. Bad decimal constant.", 0},
      {1, "YES", "", 1},
      {1, "no", "", 0},
      {1, "maybe", "Error, field must have a value of either \"Yes\" or \"No\".", 0},
      {2, "10.0.0.0/8", "", 0},
      {2, "*", "", 0},
      {2, "10.0.0.x", "Invalid IP address specification.", 0},
  };
  for (const auto& c : cases) {
    rope* field = nullptr;
    rope* v = value(c.text);
    uint32_t n = 0;
    // 9 is neither yes nor no, so a setter that stores nothing cannot pass for either answer.
    uint8_t yes = 9;
    error_stack* es = nullptr;
    switch (c.kind) {
      case 0: es = pa_set_limit_field(in.is, true, &field, v, &n); break;
      case 1: es = pa_set_yes_no_field(in.is, true, &field, v, &yes); n = yes; break;
      case 2: es = pa_set_ip_field(in.is, true, &field, v); break;
      case 3: es = pa_set_number_field(in.is, true, &field, v, &n); break;
    }
    EXPECT_EQ(text(es), c.error) << c.text;
    if (!*c.error) {
      EXPECT_EQ(n, c.result) << c.text;
    }
    // Runs after rejected values as well: a field counts as given even when its value was bad, so
    // setting it again must fail.
    EXPECT_NE(text(pa_set_string_field(in.is, false, &field, v)), "") << "second appearance";
    rope_destroy(field);
    rope_destroy(v);
  }
}

// The refused lists have an octet above 255, a prefix longer than 32 bits and an empty item
// between two commas.
TEST(ParseTest, AddressFieldAcceptsOnlyParsableFilterLists) {
  bv_test_core_init();
  Input in("");
  struct Case {
    const char* value;
    bool ok;
  } cases[] = {{"10.0.0.0/8", true}, {"*", true}, {"10.1.2.3,192.168.*.*", true}, {"fe80::1", true},
               {"10.0.0.300", false}, {"10.0.0.0/40", false}, {"1.2.3.4,,5.6.7.8", false}};
  for (const auto& c : cases) {
    rope* field = nullptr;
    rope* v = rope_create_from_text(c.value);
    std::string err = text(pa_set_address_field(in.is, true, &field, v));
    EXPECT_EQ(err.empty(), c.ok) << c.value << ": " << err;
    if (!c.ok) {
      // rfind with position 0 can only match at the start, so this tests the prefix and leaves the
      // rest of the message open.
      EXPECT_EQ(err.rfind("Parsing error on line 1.", 0), 0u) << err;
    }
    rope_destroy(field);
    rope_destroy(v);
  }
}

}  // namespace
