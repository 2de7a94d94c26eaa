/*
 * Exercises applying the predefined sets to a settings object, and the header text, default file
 * names and help texts written into ropes. Every test builds its own settings objects and ropes
 * and destroys them at its end, and the fixture only initialises the core library before each one.
 * An error stack returned by a call belongs to the test, which reads its first line or code and
 * then destroys it. Output ropes must start empty, and two tests check that a filled one trips an
 * assertion.
 */
#include "revireraz/lib/bp_settings_saved.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/pathname.h"
#include "lib_brisvane_c/rope.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_settings_verify.h"

namespace {

// Splits at each newline and drops it, so "a\n\n" gives "a" and "". Text after the last newline is
// not returned; it fails the check below instead.
std::vector<std::string> lines_of(const rope* r) {
  std::vector<std::string> lines;
  std::string text(rope_data_const(r), rope_length(r));
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  // start is one past the last newline, so it equals the size only when nothing follows. For
  // "a\nb" it is 2 against a size of 3.
  EXPECT_EQ(start, text.size()) << "text does not end with a newline";
  return lines;
}

class SavedSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { bv_test_core_init(); }
};

TEST_F(SavedSettingsTest, EmptySetMakesASmallValidPool) {
  bp_settings_t* s = bp_settings_create();
  // The upper-case spelling also checks that set names match without regard to case.
  ASSERT_EQ(bp_settings_apply_predefined(s, "EMPTY"), nullptr);
  // Pairs of setting number and the value the set must leave there; 1048576 is 1 MiB and 16777216
  // is 16 MiB.
  struct {
    uint32_t n;
    int64_t value;
  } expected[] = {{60, 1},         {91, 1},        {25, 1048576}, {129, 1048576}, {133, 512},     {138, 1},
                  {26, 16777216},  {96, 1024},     {27, 16777216}, {106, 1},      {28, 1},        {81, 1},
                  {83, 1},         {104, 1},       {103, 1},       {13, 0},       {19, 1024},     {155, 0}};
  for (const auto& e : expected) EXPECT_EQ(bp_settings_get_int(s, e.n), e.value) << e.n;
  uint32_t failing = 0;
  error_stack* es = bp_settings_validate(s, &failing);
  EXPECT_EQ(es, nullptr) << (es ? errstack_line(es, 0) : "");
  if (es) errstack_destroy(es);
  // The validator writes this number even when it returns no error: the variable started at 0.
  EXPECT_EQ(failing, 196u);
  bp_settings_destroy(s);
}

TEST_F(SavedSettingsTest, DefaultSetGivesAFreshObject) {
  bp_settings_t* s = bp_settings_create();
  uint64_t id = bp_settings_get_repository_id(s);
  // Moves value, sub-version and upgrade time away from a new object's state (10, 18 and 0), so
  // the checks below pass only if applying the set resets them.
  bp_settings_set_int(s, 22, 50);
  bp_settings_set_upgrade(s, 130, 19, bp_running_program_stamp(), bp_running_program_stamp(), 7);
  ASSERT_EQ(bp_settings_apply_predefined(s, "Default"), nullptr);
  EXPECT_NE(bp_settings_get_repository_id(s), id);
  EXPECT_EQ(bp_settings_get_int(s, 22), 10);
  EXPECT_EQ(bp_settings_get_subversion(s), 18u);
  EXPECT_EQ(bp_settings_get_upgrader_revision(s), 0u);
  EXPECT_EQ(bp_settings_get_upgrade_time(s), 0u);
  bp_settings_destroy(s);
}

TEST_F(SavedSettingsTest, UnknownSetNamesAreRefused) {
  bp_settings_t* s = bp_settings_create();
  // "server" can be saved, as a later test shows, but it names a server configuration and not a
  // settings set, so applying it fails like an unknown name.
  for (const char* name : {"server", "fast", ""}) {
    error_stack* es = bp_settings_apply_predefined(s, name);
    ASSERT_NE(es, nullptr) << name;
    EXPECT_EQ(errstack_code(es), -1);
    EXPECT_EQ(std::string(errstack_line(es, 0)),
              std::string("The predefined settings name \"") + name + "\" is not recognized.");
    if (es) errstack_destroy(es);
  }
  bp_settings_destroy(s);
}

TEST_F(SavedSettingsTest, SavedFileHoldsOnlyTheHeader) {
  rope* out = rope_create_from_text(nullptr);
  ASSERT_EQ(bp_save_predefined_to_rope("default", 0, out), nullptr);
  std::vector<std::string> lines = lines_of(out);
  ASSERT_EQ(lines.size(), 34u);
  std::string rule(78, '#');
  EXPECT_EQ(lines[0], rule);
  EXPECT_EQ(lines[2], "# Revireraz Settings File");
  // rfind with position 0 can match only at the start, so a result of 0 means the line begins with
  // this prefix.
  EXPECT_EQ(lines[4].rfind("# Date       : ", 0), 0u);
  std::string date = lines[4].substr(15);
  EXPECT_EQ(date.size(), 11u) << date;  // dd-Mon-yyyy
  EXPECT_EQ(lines[7], "# NoWarranty : To the extent permitted by law there is NO WARRANTY.");
  for (int i = 8; i < 12; ++i) EXPECT_EQ(lines[i][0], '#');
  EXPECT_EQ(lines[15], "# This settings file can be used to create a Revireraz which is optimized");
  EXPECT_EQ(lines[16], "# for best all round performance.");
  EXPECT_EQ(lines[20], "# There are three types of revireraz settings:");
  EXPECT_EQ(lines[30], "# " + date + " Embedded in the Revireraz as the predefined \"default\" settings.");
  EXPECT_EQ(lines[32], rule);
  // An empty last element means the text ends with two newlines: one closes the rule line, the
  // other makes a blank line.
  EXPECT_EQ(lines[33], "");
  rope_destroy(out);

  out = rope_create_from_text(nullptr);
  ASSERT_EQ(bp_save_predefined_to_rope("Empty", 0, out), nullptr);
  lines = lines_of(out);
  ASSERT_EQ(lines.size(), 34u);
  EXPECT_EQ(lines[16], "# for the empty revireraz.");
  EXPECT_NE(lines[30].find("predefined \"empty\" settings."), std::string::npos);
  rope_destroy(out);

  out = rope_create_from_text(nullptr);
  ASSERT_EQ(bp_save_predefined_to_rope("server", 0, out), nullptr);
  EXPECT_TRUE(rope_is_empty(out));
  // The rope can be reused because "server" left it empty; a refused name must add nothing to it
  // either.
  error_stack* es = bp_save_predefined_to_rope("unknown", 0, out);
  ASSERT_NE(es, nullptr);
  EXPECT_TRUE(rope_is_empty(out));
  if (es) errstack_destroy(es);
  // Any content breaks the precondition that the output rope is empty, which is an assertion and
  // not a returned error.
  rope_set_text(out, "x");
  EXPECT_BV_ASSERT((void)bp_save_predefined_to_rope("default", 0, out), "Rope is not NULL.");
  rope_destroy(out);
}

TEST_F(SavedSettingsTest, DefaultFileNames) {
  rope* cwd = rope_create_from_text(nullptr);
  ASSERT_TRUE(pathname_get_cwd(cwd));
  struct {
    const char* name;
    const char* file;
  } cases[] = {{"Server", "revireraz_config.txt"}, {"default", "revireraz_settings.txt"},
               {"empty", "revireraz_settings.txt"}};
  for (const auto& c : cases) {
    rope* out = rope_create_from_text(nullptr);
    bp_save_default_file_name(c.name, out);
    // The directory text already ends with '/', so the file name is appended directly.
    EXPECT_EQ(std::string(rope_data_const(out)), std::string(rope_data_const(cwd)) + c.file);
    rope_destroy(out);
  }
  rope* full = rope_create_from_text("x");
  EXPECT_BV_ASSERT(bp_save_default_file_name("default", full), "File name is not empty.");
  rope_destroy(full);
  rope_destroy(cwd);
}

TEST_F(SavedSettingsTest, HelpTexts) {
  const std::string sets =
      "   The available predefined settings are:\n"
      "      default                       - balance between speed and reduction for\n"
      "                                      best performance.\n"
      "      empty                         - an empty revireraz that can contain no\n"
      "                                      data, but consumes little memory.\n";
  rope* help = bp_save_predefined_help();
  EXPECT_EQ(std::string(rope_data_const(help)), sets);
  rope_destroy(help);
  help = bp_save_predefined_help_all();
  // The longer help is the short one followed by the server part, and unlike the short one it ends
  // without a newline.
  EXPECT_EQ(std::string(rope_data_const(help)),
            sets + "   The available predefined server config is:\n"
                   "      server                        - default server config template.");
  rope_destroy(help);

  rope* out = rope_create_from_text(nullptr);
  // A null configuration is accepted here because none of it is written.
  EXPECT_EQ(bp_save_predefined_config_text("server", 0, nullptr, out), nullptr);
  EXPECT_TRUE(rope_is_empty(out));
  rope_destroy(out);
}

}  // namespace
