/*
 * Feeds short INI texts to the reader through collect, which turns each handler call into one
 * "section|name|value" string. Tests compare that list with the expected pairs and the return
 * value with the first bad line number. A fresh Collector per read keeps results apart.
 */
#include "lib_brisvane_c/ini.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Collector {
  std::vector<std::string> pairs;  // "section|name|value"
  int reject_call = -1;            // 0-based index of the call to reject
};

// The pair is recorded before the verdict, so a rejected pair still appears in pairs. The default
// reject_call of -1 equals no index, which means every pair is accepted.
int collect(void* user, const char* section, const char* name, const char* value) {
  auto* c = static_cast<Collector*>(user);
  c->pairs.push_back(std::string(section) + "|" + name + "|" + value);
  return static_cast<int>(c->pairs.size()) - 1 != c->reject_call;
}

struct Case {
  const char* text;
  int result;
  std::vector<std::string> pairs;
};

// Two bad lines give the number of the first, and pairs after them still arrive. A ';' cuts the
// value just when white space precedes it: "k=v;w" keeps "v;w", "k=v ;w" gives "v". The overlong
// section name loses its tail "ionname".
TEST(IniTest, ReadsSectionsPairsCommentsAndContinuations) {
  const std::vector<Case> cases = {
      {"a=1\n[s]\nb : 2 ; note\n", 0, {"|a|1", "s|b|2"}},
      {"x=1\n  more\n", 0, {"|x|1", "|x|more"}},
      {"k=v;w\n", 0, {"|k|v;w"}},
      {"k=v ;w\n", 0, {"|k|v"}},
      {"; c\n# c\n\n  \nk = v  \n", 0, {"|k|v"}},
      {"\xEF\xBB\xBFk=v\n", 0, {"|k|v"}},
      {"[open\nnovalue\nk=v\n", 1, {"|k|v"}},
      {"k=v\nnovalue\n[open\nj=w\n", 2, {"|k|v", "|j|w"}},
      {"", 0, {}},
      {"[s]\n  indented=1\n", 0, {"s|indented|1"}},  // no previous name: a pair
      {"k=a=b\n", 0, {"|k|a=b"}},
      {"a ;x=1\n", 1, {}},  // the delimiter is inside a comment
      {"[averyveryveryveryveryveryveryveryveryverylongsectionname]\nk=v", 0,
       {"averyveryveryveryveryveryveryveryveryverylongsect|k|v"}},
  };
  for (const auto& c : cases) {
    Collector col;
    EXPECT_EQ(ini_read_text(c.text, collect, &col), c.result) << c.text;
    EXPECT_EQ(col.pairs, c.pairs) << c.text;
  }
}

TEST(IniTest, RejectedPairGivesItsLine) {
  Collector col;
  col.reject_call = 1;
  EXPECT_EQ(ini_read_text("a=1\n\nb=2\nc=3\n", collect, &col), 3);
  EXPECT_EQ(col.pairs.size(), 3u);
}

TEST(IniTest, OverlongLineIsBadAndSkippedWhole) {
  // A 250-character value must not be split into a second, bogus pair.
  std::string text = "a=1\nlong=" + std::string(245, 'x') + "=y\nb=2\n";
  Collector col;
  EXPECT_EQ(ini_read_text(text.c_str(), collect, &col), 2);
  EXPECT_EQ(col.pairs, (std::vector<std::string>{"|a|1", "|b|2"}));

  // A line of exactly 199 characters is still whole.
  std::string exact = "k=" + std::string(197, 'v');
  // Here the newline is character 200 and does not fit in the same read as the text; col3 covers
  // the same line ended by the end of input.
  Collector col2;
  EXPECT_EQ(ini_read_text((exact + "\nj=1\n").c_str(), collect, &col2), 0);
  ASSERT_EQ(col2.pairs.size(), 2u);
  EXPECT_EQ(col2.pairs[0], "|k|" + std::string(197, 'v'));
  Collector col3;
  EXPECT_EQ(ini_read_text(exact.c_str(), collect, &col3), 0);
  EXPECT_EQ(col3.pairs.size(), 1u);
}

TEST(IniTest, PathThatCannotBeOpened) {
  Collector col;
  EXPECT_EQ(ini_read_path("/nonexistent/dir/file.ini", collect, &col), -1);
}

TEST(IniTest, TextReaderStopsAtNewlineAndSize) {
  ini_text_state st{"abc\ndef", 7};
  char buf[3];
  ASSERT_NE(ini_text_reader(buf, 3, &st), nullptr);
  EXPECT_STREQ(buf, "ab");
  ASSERT_NE(ini_text_reader(buf, 3, &st), nullptr);
  EXPECT_STREQ(buf, "c\n");
  // Size 1 has room for the NUL alone, so the reader returns NULL although "def" is still unread.
  EXPECT_EQ(ini_text_reader(buf, 1, &st), nullptr);
}

}  // namespace
