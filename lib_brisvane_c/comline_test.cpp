/*
 * Tests the comline parser: turning text into signed parameters, reporting faults, writing
 * parameters back as a line, defaults, copies and misuse. Text goes through parse(), which turns
 * the report rope into a string, and expect_params() then compares the whole parameter table. The
 * case tables reuse one comline object, so each case also depends on cl_par discarding what the
 * previous one left. Every test calls bv_test_core_init before it touches the library.
 */
#include "lib_brisvane_c/comline.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/rope.h"

namespace {

struct Param {
  char name;
  // The sign is held as a code: 'Y' for +, 'C' for - and 'g' for =, which is also the neutral sign
  // of a parameter that was never given.
  char sign;
  const char* value;
};

// Parses and hands back the report ("" for success).
std::string parse(comline* cl, const std::string& text, bool os_flag = false) {
  // A null result means the line was accepted; otherwise the report rope is the caller's to
  // destroy. The 7 is the user value that ParsesValidLines reads back.
  rope* report = cl_par(cl, text.c_str(), 7, nullptr, os_flag);
  if (report == nullptr) return "";
  std::string out(rope_data(report), rope_length(report));
  rope_destroy(report);
  return out;
}

// Every parameter not listed must be neutral.
void expect_params(const comline* cl, const std::vector<Param>& want, const std::string& label) {
  for (int i = 0; i < CL_PARAMETERS; i++) {
    char name = cl_itc(i);
    char sign = 'g';
    std::string value;
    for (const Param& p : want)
      if (p.name == name) {
        sign = p.sign;
        value = p.value;
      }
    EXPECT_EQ(cl_g_b(cl, name), sign) << label << " parameter " << name;
    EXPECT_EQ(std::string(cl_get_value(cl, name)), value) << label << " parameter " << name;
  }
}

std::string take(rope* r) {
  std::string out(rope_data(r), rope_length(r));
  rope_destroy(r);
  return out;
}

TEST(ComlineTest, ParsesValidLines) {
  bv_test_core_init();
  struct Case {
    const char* text;
    bool os_flag;
    std::vector<Param> want;
  };
  // Repeated names merge: in "+Ax =Ay" the = replaces the value but leaves the + sign, and in "+Ax
  // -A" the empty value leaves x in place. Unnamed words fill 0, 1, 2 in order, and "--verbose" is
  // skipped. With os_flag set, digits move up by one, so -0 lands in 1 and +8x in 9.
  const Case cases[] = {
      {"+M100M -v file", false, {{'M', 'Y', "100M"}, {'V', 'C', ""}, {'0', 'g', "file"}}},
      {"\"+Atwo words\"", false, {{'A', 'Y', "two words"}}},
      {"\"+B  lead\"", false, {{'B', 'Y', "  lead"}}},
      {"  +Aa\"b   ", false, {{'A', 'Y', "a\"b"}}},
      {"+Ax =Ay", false, {{'A', 'Y', "y"}}},
      {"+Ax -A", false, {{'A', 'C', "x"}}},
      {"=Bq", false, {{'B', 'g', "q"}}},
      {"--verbose +Z", false, {{'Z', 'Y', ""}}},
      {"one \"two 2\" three", false, {{'0', 'g', "one"}, {'1', 'g', "two 2"}, {'2', 'g', "three"}}},
      {"+3x", false, {{'3', 'Y', "x"}}},
      {"-0 +8x", true, {{'1', 'C', ""}, {'9', 'Y', "x"}}},
      {"", false, {}},
      {"a b c d e f g h i j", false,
       {{'0', 'g', "a"}, {'1', 'g', "b"}, {'2', 'g', "c"}, {'3', 'g', "d"}, {'4', 'g', "e"},
        {'5', 'g', "f"}, {'6', 'g', "g"}, {'7', 'g', "h"}, {'8', 'g', "i"}, {'9', 'g', "j"}}},
  };
  comline* cl = cl_create();
  for (const Case& c : cases) {
    EXPECT_EQ(parse(cl, c.text, c.os_flag), "") << c.text;
    expect_params(cl, c.want, c.text);
    EXPECT_EQ(cl_user_value(cl), 7);
  }
  cl_destroy(cl);
}

TEST(ComlineTest, ReportsFaultsWithCaretsAndClears) {
  bv_test_core_init();
  struct Case {
    std::string text;
    bool os_flag;
    std::string report;
  };
  // A report is the line with each non-printable byte shown as ?, then a caret line and a message.
  // The caret column is the byte offset: k in the eleven-word line sits at offset 20, so 20 spaces
  // precede its caret. Two bad names give two caret and message pairs, while non-printable bytes
  // share one.
  const Case cases[] = {
      {"a b c d e f g h i j k", false,
       "a b c d e f g h i j k\n                    ^\nToo many unnamed arguments (max is 10).\n"},
      {"\"+Ax", false, "\"+Ax\n    ^\nMissing closing double quote.\n"},
      {"\"+Ax\"+B", false, "\"+Ax\"+B\n     ^\nArguments must be separated by one or more spaces.\n"},
      {"+A\tb", false, "+A?b\n  ^\nNon-printable character in command line.\n"},
      {"\x01" "a\x7f z", false, "?a? z\n^ ^\nNon-printable characters in command line.\n"},
      {"\xc3\xa9", false, "??\n^^\nNon-printable characters in command line.\n"},
      {"+? x", false, "+? x\n ^\nArgument name character expected.\n"},
      {"+A1 +", false, "+A1 +\n     ^\nArgument name character expected.\n"},
      {"+! -#", false,
       "+! -#\n ^\nArgument name character expected.\n    ^\nArgument name character expected.\n"},
      {"+9x", true, "+9x\n ^\nArguments -9 and +9 can't be specified on the OS command line.\n"},
  };
  comline* cl = cl_create();
  for (const Case& c : cases) {
    // Plants a value first, so the neutral table expected below proves that a failed parse clears
    // old parameters as well.
    cl_set(cl, 'Q', 'Y', "stale");
    EXPECT_EQ(parse(cl, c.text, c.os_flag), c.report) << c.text;
    expect_params(cl, {}, c.text);
  }
  cl_destroy(cl);
}

TEST(ComlineTest, NeverFailsOnArbitraryText) {
  bv_test_core_init();
  // Includes the ASCII neighbours of the digits (/ and :) and of A (@), which catch off-by-one
  // range checks on names, plus a tab and a byte above 0x7F.
  const char alphabet[] = "+-=\" aZ09?@:/\t\x80";
  std::mt19937 random(20);
  comline* cl = cl_create();
  for (int round = 0; round < 20000; round++) {
    std::string text;
    int length = static_cast<int>(random() % 24);
    for (int i = 0; i < length; i++) text += alphabet[random() % (sizeof alphabet - 1)];
    parse(cl, text);
    parse(cl, text, true);
  }
  cl_destroy(cl);
}

TEST(ComlineTest, WritesBackDumpsAndFlags) {
  bv_test_core_init();
  comline* cl = cl_create();
  cl_set(cl, 'M', 'Y', "a b");
  rope* out = rope_create_from_text("");
  cl_unp(cl, out);
  EXPECT_EQ(take(out), "\"+Ma b\"");

  ASSERT_EQ(parse(cl, "abc +A -Bx \"=Cp q\" ghi"), "");
  out = rope_create_from_text("");
  cl_unp(cl, out);
  std::string line(rope_data(out), rope_length(out));
  rope_destroy(out);
  // Parameters come back in table order, digits before letters, and the unnamed words gain
  // explicit names: abc becomes =0abc.
  EXPECT_EQ(line, "=0abc =1ghi +A -Bx \"=Cp q\"");
  // The written-back line parses to the same parameters.
  ASSERT_EQ(parse(cl, line), "");
  expect_params(cl, {{'0', 'g', "abc"}, {'1', 'g', "ghi"}, {'A', 'Y', ""}, {'B', 'C', "x"}, {'C', 'g', "p q"}},
                line);

  EXPECT_EQ(take(cl_dump(cl)),
            "--<Start of command line parameters dump>--\n"
            "Parameters are 0-9 and A-Z. Only non-neutral ones are listed.\n"
            "   =0: \"abc\"\n"
            "   =1: \"ghi\"\n"
            "   +A: \"\"\n"
            "   -B: \"x\"\n"
            "   =C: \"p q\"\n"
            "--<End of command line parameters dump>--\n");

  ASSERT_EQ(parse(cl, "x \"\" +2y +A -B"), "");
  // The empty quoted word still takes parameter 1; 2 is named.
  EXPECT_EQ(take(cl_flags(cl)), "02Ab");
  cl_destroy(cl);
}

TEST(ComlineTest, DefaultsCopiesAndSignQueries) {
  bv_test_core_init();
  comline* cl = cl_create();
  cl_set(cl, 'A', 'Y', "");
  cl_default(cl, 'A', 'C', "d");  // sign kept, empty value filled
  cl_default(cl, 'B', 'C', "d");
  cl_set(cl, 'E', 'g', "keep");
  // Value and sign default separately: E already has a value, so only its neutral sign is
  // replaced.
  cl_default(cl, 'E', 'Y', "other");
  EXPECT_EQ(cl_g_b(cl, 'A'), 'Y');
  EXPECT_STREQ(cl_get_value(cl, 'A'), "d");
  EXPECT_EQ(cl_g_b(cl, 'B'), 'C');
  EXPECT_STREQ(cl_get_value(cl, 'E'), "keep");
  EXPECT_EQ(cl_g_b(cl, 'E'), 'Y');
  EXPECT_TRUE(cl_is(cl, 'A'));
  EXPECT_FALSE(cl_is(cl, 'B'));
  EXPECT_EQ(cl_ihb(cl, 'A', 5), 1);
  EXPECT_EQ(cl_ihb(cl, 'B', 5), 0);
  EXPECT_EQ(cl_ihb(cl, 'C', 5), 5);
  EXPECT_TRUE(cl_value_is_empty(cl, 'C'));

  int marker = 0;
  rope* report = cl_par(cl, "+Zz", -3, &marker, false);
  EXPECT_EQ(report, nullptr);
  comline* copy = cl_copy(cl);
  // Clearing the source before checking the copy shows that the copy keeps its own parameters,
  // user value and pointer.
  cl_clear(cl);
  expect_params(cl, {}, "cleared");
  EXPECT_EQ(cl_user_pointer(cl), nullptr);
  expect_params(copy, {{'Z', 'Y', "z"}}, "copy");
  EXPECT_EQ(cl_user_value(copy), -3);
  EXPECT_EQ(cl_user_pointer(copy), &marker);
  cl_destroy(copy);
  cl_destroy(cl);
}

TEST(ComlineTest, MisuseAsserts) {
  bv_test_core_init();
  comline* cl = cl_create();
  EXPECT_BV_ASSERT(cl_cti('a'), "comline.cl_cti: Bad parameter name argument!");
  // Ten digits and 26 letters give indexes 0 to 35, so 36 is the first one out of range.
  EXPECT_BV_ASSERT(cl_itc(36), "Argument is out of range.");
  EXPECT_BV_ASSERT(cl_sign_char('x'), "Bad sign.");
  EXPECT_BV_ASSERT(cl_s_b(cl, 'A', '+'), "cl_s_b: Sign argument has bad value.");
  EXPECT_BV_ASSERT(cl_is(cl, 'A'), "cl_is: Parameter has unspecified value.");
  EXPECT_BV_ASSERT(cl_check(nullptr), "p_cl==NULL!");
  rope* r = rope_create_from_text("x");
  EXPECT_BV_ASSERT(errmess(r, 0, "m"), "errmess: Position argument is zero.");
  EXPECT_BV_ASSERT(cl_unp(cl, r), "cl_unp: Argument rope is non-empty.");
  rope_clear(r);
  cl_set(cl, 'A', 'Y', "a \"b");
  EXPECT_BV_ASSERT(cl_unp(cl, r), "cl_unp: Parameter string contains both ' ' and '\"'.");
  rope_destroy(r);
  // Each magic field is damaged alone and then restored, so each message is tied to one field and
  // cl_destroy gets an intact object.
  cl->magic2 = 1;
  EXPECT_BV_ASSERT(cl_check(cl), "Magic2 failed!");
  cl->magic2 = CL_MAGIC2;
  cl->magic1 = 1;
  EXPECT_BV_ASSERT(cl_check(cl), "Magic1 failed!");
  cl->magic1 = CL_MAGIC1;
  cl_destroy(cl);
}

}  // namespace
