/*
 * Checks the text helpers and the MI status functions against fixed inputs, mostly through a local
 * Case table that a loop walks, so a new edge case is normally one more row. The input is streamed
 * into many of the checks so that a failure names its row. The last two tests cover map_mi_error
 * and pgn_strerror, which come from common/pgn_mi.h. The tests share no state and can run in any
 * order.
 */
#include "common/com_util.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/pgn_mi.h"

namespace {

// The rows sit on the edges of the named ranges: n = 62 (0x3e) is the last name before the gap, 63
// and 1022 fall inside it, 1023 (0x3ff) is named again and 1024 is past the end.
TEST(MiStatusName, Table) {
  struct Case {
    int32_t code;
    const char* name;
  } cases[] = {
      {0, "MI_STS_EOK"},
      {0x21e00000, "MI_STS_BASE"},
      {0x21e00001, "MI_STS_EINVAL"},
      {0x21e0000d, "MI_STS_ENOENT"},
      {0x21e0001d, "MI_STS_EAUTH"},
      {0x21e0003d, "MI_STS_EADMINALERTDISABLED"},
      {0x21e0003e, "MI_STS_EMAX"},
      {0x21e0003f, "UNKNOWN server error"},
      {0x21e003fe, "UNKNOWN server error"},
      {0x21e003ff, "MI_STS_ECMNMAX"},
      {0x21e00400, "UNKNOWN server error"},
      {1, "UNKNOWN server error"},
      {-1, "UNKNOWN server error"},
  };
  for (const Case& c : cases) EXPECT_STREQ(mi_status_name(c.code), c.name) << std::hex << c.code;
}

TEST(FormatString, ExactFitFormatsOnceLongerFormatsAgain) {
  // 1023 characters and the final NUL fill 1024 bytes exactly, while 1024 characters need one byte
  // more; the text must come back whole on both sides of that step.
  for (size_t len : {0u, 1u, 1023u, 1024u, 5000u}) {
    std::string want(len, 'z');
    EXPECT_EQ(com_format_string("%s", want.c_str()), want) << len;
  }
  EXPECT_EQ(com_format_string("%d-%s", 42, "x"), "42-x");
}

TEST(NextToken, WalksAndEnds) {
  // Has to be a writable array, because next_token puts a NUL over each separator it finds.
  char text[] = "a,b;;c";
  char* cursor = text;
  std::vector<std::string> got;
  while (char* t = next_token(&cursor, ",;")) got.emplace_back(t);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(next_token(&cursor, ","), nullptr);
}

TEST(SplitAt, Table) {
  struct Case {
    const char* text;
    char sep;
    int rc;
    const char* first;
    const char* second;
  } cases[] = {
      {"host:share", ':', 1, "host", "share"},
      {"host:a:b", ':', 1, "host", "a:b"},
      {"hostonly", ':', 0, "hostonly", ""},
      {":share", ':', 1, "", "share"},
      {"", ':', 0, "", ""},
  };
  for (const Case& c : cases) {
    // Both outputs start with old text to show that they are overwritten even when the separator
    // is absent.
    std::string a = "old", b = "old";
    EXPECT_EQ(split_at(c.text, c.sep, a, b), c.rc) << c.text;
    EXPECT_EQ(a, c.first);
    EXPECT_EQ(b, c.second);
  }
}

TEST(SplitKeyValue, Table) {
  struct Case {
    const char* text;
    const char* key;
    const char* value;
  } cases[] = {{"k=v", "k", "v"}, {"k=v=w", "k", "v=w"}, {"novalue", "novalue", ""}, {"", "", ""},
               {"=v", "", "v"}};
  for (const Case& c : cases) {
    std::string k = "x", v = "x";
    split_key_value(c.text, k, v);
    EXPECT_EQ(k, c.key) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
}

TEST(TrimBlanks, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"abc", "abc"}, {" \tabc \t", "abc"}, {"a b", "a b"}, {" \t ", ""}, {"", ""},
               {"\nabc\n", "\nabc\n"}};
  for (const Case& c : cases) {
    std::string s = c.in;
    trim_blanks(s);
    EXPECT_EQ(s, c.out) << '[' << c.in << ']';
  }
}

// Covers the odd endings: a lone quote is too short to count as quoted, text after the closing
// quote is dropped, a missing closing quote reads to the end, and a final backslash with nothing
// to escape vanishes.
TEST(Unquote, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "plain"},       {"\"", "\""},           {"\"abc\"", "abc"},
      {"\"abc\" tail", "abc"},  {"\"a\\\"b\"", "a\"b"}, {"\"open", "open"},
      {"\"end\\", "end"},       {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(unquote(c.in), c.out) << c.in;
}

TEST(SplitList, Table) {
  using V = std::vector<std::string>;
  struct Case {
    const char* in;
    V out;
  } cases[] = {
      {"", V{}},
      {"a", V{"a"}},
      {" a , b\t,c ", V{"a", "b", "c"}},
      {"a,,b", V{"a", "", "b"}},
      {"a,b,", V{"a", "b"}},
      {",", V{""}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_list(c.in), c.out) << c.in;
}

TEST(ToUpper, Converts) { EXPECT_EQ(to_upper("abC1-z"), "ABC1-Z"); }

// Codes 1 to 62 without an errno of their own give EIO, as MI_STS_ESYS does here, but the unnamed
// 63 and 1022 give EINVAL. MI_STS_ECMNMAX passes through unchanged, and a negative errno loses its
// sign.
TEST(MapMiError, Table) {
  struct Case {
    int32_t code;
    int err;
  } cases[] = {
      {0, 0},
      {MI_STS_EINVAL, EINVAL},
      {MI_STS_EMALLOC, ENOMEM},
      {MI_STS_EBUSY, EBUSY},
      {MI_STS_EEXIST, EEXIST},
      {MI_STS_EAGAIN, EAGAIN},
      {MI_STS_ENOENT, ENOENT},
      {MI_STS_ENOTSUP, ENOSYS},
      {MI_STS_EPROTO, EPROTO},
      {MI_STS_EAUTH, EACCES},
      {MI_STS_ENOSPC, ENOSPC},
      {MI_STS_EACCESS, EACCES},
      {MI_STS_EPERM, EPERM},
      {MI_STS_ENXIO, ENXIO},
      {MI_STS_BASE, EIO},
      {MI_STS_ESYS, EIO},
      {MI_STS_EMAX, EIO},
      {MI_STS_CODE(63), EINVAL},    // unexpected, logged
      {MI_STS_CODE(1022), EINVAL},  // unexpected, logged
      {MI_STS_ECMNMAX, MI_STS_ECMNMAX},
      {-2, 2},
      {5, 5},
      {ENOTEMPTY, ENOTEMPTY},
  };
  for (const Case& c : cases) EXPECT_EQ(map_mi_error(c.code), c.err) << std::hex << c.code;
}

TEST(PgnStrerror, Table) {
  struct Case {
    int32_t code;
    // A std::string rather than a pointer, since strerror may reuse its buffer on the next call
    // and several rows call it.
    std::string text;
  } cases[] = {
      {0x21e00005, "MI_STS_EBUSY"},
      {0x21e00000, "MI_STS_BASE"},
      {0x21e00000 + 80, "UNKNOWN server error"},
      {-801, "DM_ERR_NOMEM"},
      {-502, "FILE_ERR_OPEN"},
      {-602, "PCACHE_ERR_NOPAGE"},
      {-1, "undefined"},
      {ENOENT, strerror(ENOENT)},
      {0, strerror(0)},
      {0x21e003ff, strerror(0x21e003ff)},
  };
  for (const Case& c : cases) EXPECT_EQ(pgn_strerror(c.code), c.text) << std::hex << c.code;
}

}  // namespace
