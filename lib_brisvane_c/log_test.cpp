/*
 * Tests the logger by what arrives at its sinks. The fixture joins a log to a stream that writes
 * into a rope; say() logs from a fixed source place, and take() returns the rope's text and
 * empties it, so an expectation covers just the lines since the last take(). A new log is silent,
 * so tests that expect stream, system log or file output first set a level for that facility. The
 * system log, callback and mirror file tests set up their own receivers. The level name and level
 * field tests work without a log.
 */
#include "lib_brisvane_c/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bv_test_core_init();
    out_ = rope_create_from_text(nullptr);
    os_ = os_create();
    os_att_rope(os_, out_);
    log_ = log_create(&stats_, nullptr, os_);
  }
  // The log uses the stream and the stream writes into the rope, so they go in the reverse order
  // of their creation.
  void TearDown() override {
    log_destroy(log_);
    os_destroy(os_);
    rope_destroy(out_);
  }
  std::string take() {
    // The text is copied into the string before the rope that holds it is cleared.
    std::string s = rope_data_const(out_);
    rope_clear(out_);
    return s;
  }
  void say(int level, const char* text) { log_print(log_, level, "f.c", "fn", 7, "%s", text); }

  log_statistics stats_{};
  rope* out_ = nullptr;
  o_stream* os_ = nullptr;
  bv_log* log_ = nullptr;
};

TEST_F(LogTest, NewLogIsSilentUntilALevelIsSet) {
  say(LOG_ASSERT, "x");
  EXPECT_EQ(take(), "");
  log_set_level(log_, LOG_FACILITY_STREAM, LOG_WARNING);
  say(LOG_NOTICE, "below");
  say(LOG_WARNING, "at");
  EXPECT_EQ(take(), "W: at\n");
  // The notice was below the stream's level and never printed, yet it is counted: the statistics
  // do not depend on what a sink accepts.
  EXPECT_EQ(stats_.notice, 1u);
  EXPECT_EQ(stats_.warnings, 1u);
}

// A line and its first repeat are both written; further repeats are held back. Five "a" give two
// lines and a summary of 3. With three "a" just one is held, and it is written as itself instead
// of as a summary. A change of level alone also ends a run. With a limit of 10, the eleventh "a"
// is the tenth repeat, so the summary of 9 appears without waiting for another message.
TEST_F(LogTest, RepeatSuppressionAndSummaries) {
  log_set_level(log_, LOG_FACILITY_STREAM, LOG_DEBUG_3);
  struct Case {
    std::vector<std::pair<int, const char*>> messages;
    uint32_t limit;
    std::string expected;
  } cases[] = {
      {{{6, "a"}, {6, "a"}, {6, "a"}, {6, "a"}, {6, "a"}, {6, "b"}},
       1000000,
       "W: a\nW: a\nW: The last message was repeated 3 times.\nW: b\n"},
      {{{6, "a"}, {6, "a"}, {6, "b"}}, 1000000, "W: a\nW: a\nW: b\n"},
      {{{6, "a"}, {6, "a"}, {6, "a"}, {6, "b"}}, 1000000, "W: a\nW: a\nW: a\nW: b\n"},
      {{{6, "a"}, {7, "a"}}, 1000000, "W: a\nE: a\n"},
      {{{6, "a"}, {6, "a"}, {6, "a"}, {6, "a"}, {6, "a"}, {6, "a"}, {6, "a"}, {6, "a"}, {6, "a"}, {6, "a"}, {6, "a"}},
       10,
       "W: a\nW: a\nW: The last message was repeated 9 times.\n"},
  };
  for (const auto& c : cases) {
    log_set_repeat_limit(log_, c.limit);
    for (const auto& [level, text] : c.messages) say(level, text);
    EXPECT_EQ(take(), c.expected);
    // A different message ends the current run, so the repeats of one case cannot carry over into
    // the next. Its own output is thrown away by take().
    say(LOG_NOTICE, "separator");
    take();
  }
  // This repeats the loop's last separator. As a first repeat it is still written, and with
  // nothing held back the flush adds no summary.
  say(LOG_NOTICE, "separator");
  log_flush(log_);
  EXPECT_EQ(take(), "N: separator\n");
}

// Fields are bits that add up: 0x23 is tag 0x20, function 0x02 and prefix 0x01, which gives "I:
// pre fn: m". File and line together (0x0C) join as "f.c:7: ", while either one alone gets its own
// colon.
TEST_F(LogTest, FieldFlagsBuildTheLine) {
  log_set_level(log_, LOG_FACILITY_STREAM, LOG_DEBUG_3);
  bv_log* child = log_create_child(log_, "pre");
  struct Case {
    uint32_t fields;
    std::string expected;
  } cases[] = {
      {0x00, "m\n"},
      {0x01, "pre m\n"},
      {0x02, "fn: m\n"},
      {0x04, "f.c: m\n"},
      {0x0C, "f.c:7: m\n"},
      {0x08, "7: m\n"},
      {0x23, "I: pre fn: m\n"},
  };
  for (const auto& c : cases) {
    log_set_fields(log_, LOG_FACILITY_STREAM, c.fields);
    log_print(child, LOG_INFORMATION, "f.c", "fn", 7, "m");
    // A different line between the cases keeps the next "m" from counting as a repeat. Only the
    // first line of the output is compared, so this one does not matter to the result.
    log_print(child, LOG_NOTICE, "other", nullptr, 0, "flush");
    std::string s = take();
    EXPECT_EQ(s.substr(0, s.find('\n') + 1), c.expected) << c.fields;
  }
  log_set_fields(log_, LOG_FACILITY_STREAM, 0x40);
  say(LOG_INFORMATION, "stamped");
  std::string s = take();
  // Stops the test before substr(22) could throw on a short line. The time field takes eight
  // characters, a space, twelve characters and a space, so the message starts at index 22.
  ASSERT_GT(s.size(), 25u);
  EXPECT_EQ(s.substr(8, 1), " ");
  EXPECT_EQ(s.substr(21, 1), " ");
  EXPECT_EQ(s.substr(22), "stamped\n");
  // 128 is the first bit above the seven defined fields, and 3 in the next check is not one of the
  // facilities 2, 4 and 8.
  EXPECT_BV_ASSERT(log_set_fields(log_, LOG_FACILITY_STREAM, 128), "Must only pass valid log fields.");
  EXPECT_BV_ASSERT(log_set_level(log_, 3, LOG_DEBUG), "Unknown log facility specified.");
  log_destroy_child(child);
}

TEST_F(LogTest, ChildrenSharePrefixLevelsAndKeepOwnRepeats) {
  log_set_fields(log_, LOG_FACILITY_STREAM, LOG_FIELD_PREFIX);
  bv_log* mid = log_create_child(log_, "a");
  bv_log* leaf = log_create_child(mid, "b");
  // The level is set on the top log after both children exist, and the leaf reports it: levels are
  // shared, not copied when a child is made.
  log_set_level(log_, LOG_FACILITY_STREAM, LOG_NOTICE);
  EXPECT_EQ(log_get_level(leaf, LOG_FACILITY_STREAM), LOG_NOTICE);
  log_print(leaf, LOG_NOTICE, nullptr, nullptr, 0, "x");
  log_print(mid, LOG_NOTICE, nullptr, nullptr, 0, "x");
  // Prefixes are joined from the outermost child inwards, so the same text "x" gives two different
  // lines.
  EXPECT_EQ(take(), "a b x\na x\n");
  EXPECT_EQ(log_root(leaf), mid);
  // The refused call leaves mid intact. It can be destroyed once its own child is gone, and both
  // must go before TearDown destroys the top log.
  EXPECT_BV_ASSERT(log_destroy_child(mid), "Log still has children.");
  log_destroy_child(leaf);
  log_destroy_child(mid);
}

struct Seen {
  std::vector<std::string> messages;
};
// A null prefix is recorded as "-", so a message from a log without a prefix reads "-:low".
void on_message(void* user, int, const char*, const char* prefix, const char*, const char*, unsigned,
                const char* message) {
  static_cast<Seen*>(user)->messages.push_back(std::string(prefix ? prefix : "-") + ":" + message);
}

TEST_F(LogTest, SystemLogSinkDropsTagAndTime) {
  SyslogCapture syslog;
  log_set_identity(log_, "svc");
  log_set_level(log_, LOG_FACILITY_SYSLOG, LOG_WARNING);
  // 0x7F asks for all seven fields, including the tag and the time.
  log_set_fields(log_, LOG_FACILITY_SYSLOG, 0x7F);
  say(LOG_NOTICE, "quiet");
  say(LOG_ERROR, "disk full");
  ASSERT_EQ(syslog.lines().size(), 1u);
  EXPECT_NE(syslog.lines()[0].find("E: "), std::string::npos);
  EXPECT_NE(syslog.lines()[0].find("fn: f.c:7: disk full"), std::string::npos) << syslog.lines()[0];
  EXPECT_EQ(syslog.count_containing("E: E:"), 0u);  // the tag comes once, from the system log
  EXPECT_EQ(syslog.identities()[0], "svc");
  log_clear_identity(log_);
}

TEST_F(LogTest, CallbackSeesEveryLevelButSilence) {
  Seen seen;
  // No level is set here: the callback gets even the lowest level from a log whose other sinks are
  // silent. Only a message at Silence itself is dropped.
  log_set_callback(log_, on_message, &seen);
  say(LOG_DEBUG_3, "low");
  say(LOG_SILENCE, "never");
  EXPECT_EQ(seen.messages, std::vector<std::string>{"-:low"});
  // The log lives until TearDown but seen ends with this function, so the callback must be cleared
  // first.
  log_clear_callback(log_);
}

TEST_F(LogTest, MirrorFileWithSummaryAndErrors) {
  char tmpl[] = "/tmp/logmirrorXXXXXX";
  int fd = mkstemp(tmpl);
  close(fd);
  ASSERT_EQ(log_attach_file(log_, tmpl), nullptr);
  log_set_level(log_, LOG_FACILITY_FILE, LOG_DEBUG_3);
  log_set_fields(log_, LOG_FACILITY_FILE, LOG_FIELD_TAG);
  for (int i = 0; i < 4; ++i) say(LOG_ERROR, "disk");
  // Two of the four lines are still held back here. The flush turns them into the summary before
  // the file is detached and read.
  log_flush(log_);
  log_detach_file(log_);
  std::ifstream in(tmpl);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "E: disk\nE: disk\nE: The last message was repeated 2 times.\n");
  unlink(tmpl);
  error_stack* es = log_attach_file(log_, "/nonexistent/dir/log");
  ASSERT_NE(es, nullptr);
  errstack_destroy(es);
}

TEST(LogLevelTest, NamesAndLookup) {
  bv_test_core_init();
  EXPECT_EQ(log_level_from_name("warning"), LOG_WARNING);
  EXPECT_EQ(log_level_from_name("Loud"), LOG_NO_LEVEL);
  EXPECT_STREQ(log_level_name(LOG_DEBUG_1), "Debug_1");
  // 12 is LOG_NO_LEVEL, the result of a failed lookup. It has no name, so it must not be passed
  // back in.
  EXPECT_BV_ASSERT(log_level_name(12), "Unknown log level.");
}

}  // namespace

#include "lib_brisvane_c/i_stream.h"

namespace {

TEST(LogLevelTest, LevelFieldOfAConfigurationRecord) {
  bv_test_core_init();
  i_stream* is = is_create();
  is_attach_text(is, "\n\n");
  is_next_char(is);
  is_next_char(is);
  rope* field = nullptr;
  rope* good = rope_create_from_text("notice");
  int level = -1;
  EXPECT_EQ(parse_log_level_field(is, &field, &level, good), nullptr);
  EXPECT_EQ(level, LOG_NOTICE);
  rope* bad = rope_create_from_text("Loud");
  rope* other = nullptr;
  error_stack* es = parse_log_level_field(is, &other, &level, bad);
  ASSERT_NE(es, nullptr);
  // rfind with position 0 can match only at the start, so this checks the beginning of the message
  // and leaves the rest open.
  EXPECT_EQ(std::string(errstack_to_text(es, 3)).rfind("On line 3, this field must have a value of \"Debug\"", 0), 0u);
  errstack_destroy(es);
  for (rope* r : {field, good, bad, other}) rope_destroy(r);
  is_destroy(is);
}

}  // namespace
