/*
 * Checks the regexp wrapper by comparing reported offsets with expected pairs, then covers a bad
 * pattern, the pair count, whole-subject tests and a wrongly sized result array. The match helper
 * takes one pattern through creation, matching and destruction, so the table of cases needs no
 * cleanup of its own.
 */
#include "lib_brisvane_c/bv_regexp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"

namespace {

using Pairs = std::vector<std::pair<int64_t, int64_t>>;

Pairs match(const char* pattern, const char* subject, uint32_t flags = 0) {
  bv_regexp* re = nullptr;
  error_stack* es = bv_regexp_create(&re, pattern, flags);
  EXPECT_EQ(es, nullptr) << pattern;
  // EXPECT_EQ does not stop the function, so the failure path must leave before the null handle is
  // used.
  if (es) {
    errstack_destroy(es);
    return {};
  }
  bv_array* a = bv_array_create(sizeof(bv_regexp_match_t));
  bv_regexp_matches(re, subject, std::strlen(subject), 0, a);
  Pairs out;
  for (uint64_t i = 0; i < array_get_length(a); ++i) {
    auto* m = static_cast<bv_regexp_match_t*>(bv_array_element(a, i));
    out.emplace_back(m->start, m->end);
  }
  bv_array_destroy(a);
  bv_regexp_destroy(re);
  return out;
}

TEST(RegexpTest, ReportsWholeMatchAndGroups) {
  bv_test_core_init();
  // The cases differ in where an unused group sits: a trailing one is left out of the result,
  // while one before a used group appears as -1, -1.
  struct Case {
    const char* pattern;
    const char* subject;
    uint32_t flags;
    Pairs pairs;
  } cases[] = {
      {"a(b)?c", "ac", 0, {{0, 2}}},
      {"(x)?(c)", "c", 0, {{0, 1}, {-1, -1}, {0, 1}}},
      {"b(c)", "abcd", 0, {{1, 3}, {2, 3}}},
      {"abc", "ABC", BV_REGEXP_CASELESS, {{0, 3}}},
      {"abc", "ABC", 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(match(c.pattern, c.subject, c.flags), c.pairs) << c.pattern;
}

TEST(RegexpTest, BadPatternAndTest) {
  bv_test_core_init();
  // Starts as a non-null value, so the later null check proves that creation cleared it; the value
  // is never dereferenced.
  bv_regexp* re = reinterpret_cast<bv_regexp*>(1);
  error_stack* es = bv_regexp_create(&re, "a(b", 0);
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(re, nullptr);
  EXPECT_EQ(errstack_code(es), -1);
  // The offset 3 is the end of "a(b", where the closing bracket was still awaited.
  EXPECT_NE(std::string(errstack_to_text(es, 3)).find("Unable to create regexp, missing ) at character 3"),
            std::string::npos)
      << errstack_to_text(es, 3);
  errstack_destroy(es);

  ASSERT_EQ(bv_regexp_create(&re, "(a)(b)", 0), nullptr);
  EXPECT_EQ(bv_regexp_pairs(re), 3u);
  bv_regexp_destroy(re);

  ASSERT_EQ(bv_regexp_create(&re, "b", 0), nullptr);
  EXPECT_TRUE(bv_regexp_test(re, "abc", 3, false));
  // The match covers only bytes 1 to 2 of 3, so it counts as a match but not as a whole one.
  EXPECT_FALSE(bv_regexp_test(re, "abc", 3, true));
  bv_regexp_destroy(re);
  ASSERT_EQ(bv_regexp_create(&re, "abc", 0), nullptr);
  EXPECT_TRUE(bv_regexp_test(re, "abc", 3, true));
  // A match entry is two 64-bit offsets, 16 bytes, so an array with 8-byte elements must be
  // refused.
  bv_array* wrong = bv_array_create(8);
  EXPECT_BV_ASSERT(bv_regexp_matches(re, "abc", 3, 0, wrong),
                   "bv_regexp_matches: p_matches not an array of bv_regexp_match_t.");
  bv_array_destroy(wrong);
  bv_regexp_destroy(re);
}

}  // namespace
