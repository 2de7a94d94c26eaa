/*
 * Exercises the diagnostic counts: summary sentence, compact text, severity, parsing and addition.
 * The table test formats each tuple, parses the compact text back and compares, so formatter and
 * parser are held to one grammar. The other tests feed malformed text, a count too large to print
 * and a repeated addition.
 */
#include "lib_brisvane_c/diagnost.h"

#include <gtest/gtest.h>

#include "lib_brisvane_c/bv_test_support.h"

namespace {

dg_tuple_t tuple(uint64_t w, uint64_t e, uint64_t s, uint64_t f, uint64_t a, uint64_t x = 0, uint64_t y = 0,
                 uint64_t z = 0) {
  return dg_tuple_t{w, e, s, f, a, x, y, z};
}

TEST(DiagnostTest, SummarySeverityAndCompactText) {
  bv_test_core_init();
  struct Case {
    dg_tuple_t t;
    const char* sentence;
    const char* compact;
    int severity;
  } cases[] = {
      {tuple(0, 0, 0, 0, 0), "SUCCESS: No diagnostics.", "()", 0},
      {tuple(2, 1, 0, 0, 0), "There was 1 Error and 2 Warnings.", "(W2,E1)", 2},
      {tuple(3, 0, 0, 2, 1), "There was 1 Assertion error, 2 Fatal errors and 3 Warnings.", "(W3,F2,A1)", 5},
      {tuple(0, 0, 0, 0, 0, 4), "SUCCESS: No diagnostics.", "(X4)", 0},
      {tuple(5, 0, 1, 0, 0), "There was 1 Severe error and 5 Warnings.", "(W5,S1)", 3},
      {tuple(2, 2, 2, 2, 2), "There were 2 Assertion errors, 2 Fatal errors, 2 Severe errors, 2 Errors and 2 Warnings.",
       "(W2,E2,S2,F2,A2)", 5},
      {tuple(1, 2, 0, 0, 0, 0, 0, 7), "There were 2 Errors and 1 Warning.", "(W1,E2,Z7)", 2},
  };
  for (const auto& c : cases) {
    char buf[DG_TEXT_SIZE];
    EXPECT_STREQ(dg_str(&c.t, buf), c.sentence);
    EXPECT_STREQ(dg_tup(&c.t, buf), c.compact);
    EXPECT_EQ(dg_severity(&c.t), c.severity);
    // Left uninitialised: the comparison below holds only if dg_parse also sets the counts that
    // the text does not mention.
    dg_tuple_t back;
    EXPECT_TRUE(dg_parse(&back, buf)) << buf;
    EXPECT_TRUE(dg_equal(&back, &c.t)) << buf;
  }
}

TEST(DiagnostTest, ParseRejectsMalformedText) {
  bv_test_core_init();
  // Order, repeats, zero counts, leading zeros, blanks and trailing bytes are all refused;
  // 4294967296 is one above the largest count, accepted below.
  for (const char* bad : {"", "W1", "(E2,W1)", "(W1,W1)", "(W0)", "(W01)", "(W1, E2)", "(W1)x", "(W1,", "(Q1)",
                          "(W4294967296)", "(W)", "()x"}) {
    dg_tuple_t t;
    EXPECT_FALSE(dg_parse(&t, bad)) << bad;
  }
  dg_tuple_t t;
  EXPECT_TRUE(dg_parse(&t, "(A4294967295)"));
  EXPECT_EQ(t.assertions, 4294967295u);
}

TEST(DiagnostTest, OversizedCountAsserts) {
  bv_test_core_init();
  // 1 << 32 is the first value over the limit.
  dg_tuple_t t = tuple(0, 0, 0, 0, 0, 0, 1ull << 32);
  char buf[DG_TEXT_SIZE];
  EXPECT_BV_ASSERT(dg_tup(&t, buf), "dg_tup: usr2.");
}

TEST(DiagnostTest, AddAndProblemCount) {
  bv_test_core_init();
  dg_tuple_t* a = dg_create();
  dg_tuple_t b = tuple(1, 2, 3, 4, 5, 6, 7, 8);
  dg_add(a, &b);
  dg_add(a, &b);
  // 1+2+3+4+5 is 15, doubled by the second add; the user counts stay out of the sum.
  EXPECT_EQ(dg_problem_count(a), 30u);
  EXPECT_EQ(a->user3, 16u);
  dg_destroy(a);
}

}  // namespace
