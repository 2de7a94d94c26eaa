/*
 * Runs lm_sub over a table of lines and results, then checks lm_expand, lm_copy and lm_clear on
 * the same macros.
 */
#include "lib_brisvane_c/linemac.h"

#include <gtest/gtest.h>

#include <string>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/rope.h"

namespace {

TEST(LinemacTest, ExpandsMacrosAndPunctuation) {
  bv_test_core_init();
  linemac* lm = lm_create();
  lm_define(lm, 'A', "/data");
  lm_define(lm, '7', "$B");  // inserted texts are not expanded again
  // "$Q" names an undefined macro and succeeds with an empty text, while "$a" (lower case) and the
  // bare "$" in "end$" fail and leave out empty.
  struct Case {
    const char* text;
    int rc;
    const char* out;
  } cases[] = {
      {"$A$/x$$", 0, "/data/x$"}, {"$[file", 0, "./file"}, {"a$.b$]c", 0, "a/b/c"}, {"$Q", 0, ""},
      {"$7", 0, "$B"},            {"$a", 1, ""},           {"end$", 1, ""},          {"", 0, ""},
  };
  for (const auto& c : cases) {
    rope* out = rope_create_from_text(nullptr);
    EXPECT_EQ(lm_sub(lm, c.text, out), c.rc) << c.text;
    EXPECT_EQ(std::string(rope_data_const(out)), c.out) << c.text;
    rope_destroy(out);
  }
  rope* r = rope_create_from_text("x$a");
  // The "x" before the bad sequence was already copied to the output when it failed, yet r keeps
  // its old text.
  EXPECT_EQ(lm_expand(lm, r), 1);
  EXPECT_EQ(std::string(rope_data_const(r)), "x$a");
  rope_set_text(r, "$A/y");
  EXPECT_EQ(lm_expand(lm, r), 0);
  EXPECT_EQ(std::string(rope_data_const(r)), "/data/y");
  rope_destroy(r);

  linemac* copy = lm_copy(lm);
  // Clearing the original shows that the copy has its own texts; the cleared table stays usable.
  lm_clear(lm);
  EXPECT_STREQ(lm_get(lm, 'A'), "");
  EXPECT_STREQ(lm_get(copy, 'A'), "/data");
  EXPECT_BV_ASSERT(lm_define(copy, 'a', "x"), "Argument character is not a macro name.");
  lm_destroy(copy);
  lm_destroy(lm);
}

}  // namespace
