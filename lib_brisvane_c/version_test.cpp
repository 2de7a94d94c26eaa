/*
 * Checks text conversion, error texts, comparisons and the one-time application of library
 * settings. The version tests pass the separator explicitly, so they do not depend on the
 * process-wide one. The settings tests do change process-wide state, so each scenario runs in a
 * child process that reports through its exit code.
 */
#include "lib_brisvane_c/version.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "lib_brisvane_c/bv_library_params.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/rope.h"

namespace {

TEST(VersionTest, ParsesAndPrintsWithDotSeparator) {
  bv_test_core_init();
  struct Case {
    const char* text;
    bv_version_t value;
    const char* printed;
  } cases[] = {
      {"V10.2.0", 0xA0200, "V10.2.0"},
      {"v10.2.0 beta", 0x20A0200, "V10.2.0 Beta"},
      {"V10", 0xA0000, "V10.0.0"},
      {"V*", 0xFFFFFF, "V*.*.*"},
      {"V1.*", 0x1FFFF, "V1.*.*"},
      {"V1.2", 0x10200, "V1.2.0"},
      {"V300.2.1", 0x2C0201, "V44.2.1"},
      {"V1.2.3 Gizmo", 0xF010203, "V1.2.3 ???"},
      {"V1.2.3 ", 0x10203, "V1.2.3"},
      {"V1.2.3 nightly", 0xB010203, "V1.2.3 NIGHTLY"},
  };
  for (const auto& c : cases) {
    bv_version_t v = 0;
    EXPECT_EQ(version_parse_with(c.text, '.', &v), nullptr) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
    char buf[VERSION_TEXT_SIZE];
    EXPECT_STREQ(version_to_text_with(v, '.', buf), c.printed);
  }
  char buf[VERSION_TEXT_SIZE];
  // Separator 0 writes nothing between minor and third, so 2 and 3 run together.
  EXPECT_STREQ(version_to_text_with(0x10203, 0, buf), "V1.23");
}

// The error names the slot where reading stopped. In "V01" the 0 is a complete slot and the "1"
// behind it fails; in "version" the "v" passes and "e" starts no slot.
TEST(VersionTest, ParseErrors) {
  bv_test_core_init();
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "Version string is empty."},
      {"10.2", "Not a version string."},
      {"V1.2.3x", "Syntax error in third slot."},
      {"V1.2.", "Syntax error in third slot."},
      {"V1.2x", "Syntax error in second slot."},
      {"V1.", "Syntax error in second slot."},
      {"V01", "Syntax error in first slot."},
      {"version", "Syntax error in first slot."},
      {"V", "Syntax error in first slot."},
  };
  for (const auto& c : cases) {
    // Can stay uninitialised, since the parser stores 0 before it examines the text.
    bv_version_t v;
    EXPECT_STREQ(version_parse_with(c.text, '.', &v), c.error) << c.text;
  }
  char buf[VERSION_TEXT_SIZE];
  EXPECT_BV_ASSERT(version_to_text_with(0x80000000u, '.', buf), "Invalid argument.");
}

TEST(VersionTest, Comparisons) {
  bv_test_core_init();
  // A text that does not parse is reported as a failure here, so a typo cannot pass silently as
  // version 0.
  auto v = [](const char* t) {
    bv_version_t out = 0;
    EXPECT_EQ(version_parse_with(t, '.', &out), nullptr) << t;
    return out;
  };
  EXPECT_TRUE(version_at_least(v("V10.2.0"), v("V10.1.7")));
  EXPECT_FALSE(version_at_least(v("V10.2.0"), v("V10.3.0")));
  EXPECT_TRUE(version_at_least(v("V10.2.0"), v("V10.*")));
  EXPECT_TRUE(version_at_least(v("V10.2.0"), v("V10.2.0")));
  // The numbers tie, so the unequal kinds 1 and 2 give false; kinds have no order.
  EXPECT_FALSE(version_at_least(v("V10.2.0 Alpha"), v("V10.2.0 Beta")));
  EXPECT_TRUE(version_matches(v("V10.2.7"), v("V10.2.*")));
  EXPECT_FALSE(version_matches(v("V10.3.7"), v("V10.2.*")));
  // A pattern without a kind name means kind 0, not any kind.
  EXPECT_FALSE(version_matches(v("V10.2.7 Beta"), v("V10.2.7")));
}

// The first child applies two sets and expects the first to stay, with count 0 raised to 10 and
// number 50 to 80. Month 10 prints as Nov, so bv_datetime_pack counts months from 0.
TEST(LibraryParamsTest, FirstApplicationWinsAndNormalises) {
  bv_test_core_init();
  // The settings are process-wide and applied once: check in a child.
  EXPECT_EXIT(
      {
        bv_library_params p;
        bv_library_params_init(&p);
        p.program_name = "Revireraz";
        p.count = 0;
        p.number = 50;
        p.version = 0xA0200;
        p.version_separator = '.';
        p.build_date = bv_datetime_pack(2019, 10, 29, 0, 0, 0);
        p.build_revision = "77";
        bv_library_params_apply(&p);
        bv_library_params q;
        bv_library_params_init(&q);
        q.program_name = "Other";
        q.number = 2001;
        bv_library_params_apply(&q);
        const bv_library_params* s = bv_library_settings();
        rope* h = bv_library_version_heading(true);
        bool ok = s->count == 10 && s->number == 80 && std::string(bv_library_program_name()) == "Revireraz" &&
                  std::string(s->program_kind) == "server" && bv_library_params_applied_count() == 1 &&
                  std::string(rope_data_const(h)) ==
                      "Revireraz V10.2.0 (29-Nov-2019) r77\n-----------------------------------";
        rope_destroy(h);
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // This child starts with no settings applied. The ignored set must not use up the single
  // application: the freshly initialised one with 2001 still has to take effect.
  EXPECT_EXIT(
      {
        bv_library_params p;
        bv_library_params_init(&p);
        p.number = 2001;
        bv_library_params_finalise(&p);
        bv_library_params_apply(&p);  // poisoned: ignored
        bool ignored = bv_library_params_applied_count() == 0;
        bv_library_params_init(&p);
        p.number = 2001;
        bv_library_params_apply(&p);
        _exit(ignored && bv_library_settings()->number == 2001 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
