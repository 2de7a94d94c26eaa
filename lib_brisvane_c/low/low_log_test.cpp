/*
 * Checks the text of assertion reports, the recovery path, the low-level log's tags and
 * priorities, and the stack dump. The report tests swap in a handler that stores the text and
 * returns, so bv_assert_failed comes back and the strings can be compared. The default handler
 * aborts, so its tests are death tests that run in a child process. The log tests read back what a
 * SyslogCapture object recorded.
 */
#include "lib_brisvane_c/low/low_log.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <string>

#include "lib_brisvane_c/bv_test_support.h"

namespace {

std::string g_seen;
void recording_handler(const char* text) { g_seen = text; }

class AssertTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The previous handler is saved before the swap and put back in TearDown; otherwise a later
    // test such as AssertDefault would reach the recording handler and not abort.
    saved_ = bv_assert_get_handler();
    bv_assert_set_handler(recording_handler);
    g_seen.clear();
  }
  void TearDown() override { bv_assert_set_handler(saved_); }
  bv_assert_handler_t saved_;
};

TEST_F(AssertTextTest, ReportNamesMessageFileFunctionAndLine) {
  bv_assert_failed("src/x.cpp", "", 42, "Bad %s %d", "thing", 7);
  EXPECT_EQ(g_seen,
            "Bad thing 7\n   Filename = \"src/x.cpp\".\n   Function = \"\".\n   Line     = 42.\n");
  bv_assert_failed(nullptr, "f", 0, nullptr);
  EXPECT_EQ(g_seen, "\n   Function = \"f\".\n");
}

TEST_F(AssertTextTest, NonPrintableBytesAreDroppedNotEscaped) {
  // The literal is split after \x01 and \xa9 because a hex escape would otherwise take the
  // following d or e as a further digit.
  bv_assert_failed(nullptr, "", 0, "a\tb\rc\x01" "d\xc3\xa9" "e\nf");
  EXPECT_EQ(g_seen, "abcde\nf\n   Function = \"\".\n");
}

TEST_F(AssertTextTest, LongMessageIsCutAt1023Characters) {
  std::string big(3000, 'x');
  bv_assert_failed(nullptr, "", 0, "%s", big.c_str());
  // The message line is one formatted piece: its newline falls past 1,023.
  // (The expected text is grown in place: GCC 12 at -O2 warns falsely,
  // -Warray-bounds, on a temporary string grown by operator+.)
  std::string cut(1023, 'x');
  // Character 1,024 is the first of the three spaces that indent the Function line, since the
  // message's own newline was cut off.
  cut += ' ';
  EXPECT_EQ(g_seen.substr(0, 1024), cut);
}

TEST(AssertTextAppend, FullBufferEndsInMarkerAndTakesNothingMore) {
  char text[kBvAssertTextSize] = {};
  std::string piece(1000, 'y');
  // Sixteen pieces make 16,000 characters, so the seventeenth overruns the limit of 16,383; the
  // 51-character marker ends up at positions 16,332 to 16,382.
  for (int i = 0; i < 20; ++i) bv_assert_text_append(text, piece.c_str());
  std::string s(text);
  ASSERT_EQ(s.size(), 16383u);
  EXPECT_EQ(s.substr(16332), "\n|<<<<<<<<as: TRUNCATION! Assertion string is full.");
  bv_assert_text_append(text, "more");
  EXPECT_EQ(std::string(text).size(), 16383u);
  // Each formatted piece adds at most 1,023 characters.
  char other[kBvAssertTextSize] = {};
  bv_assert_text_printf(other, "%s", std::string(5000, 'z').c_str());
  EXPECT_EQ(strlen(other), 1023u);
}

TEST(AssertRecovery, HandlerThatAssertsFallsBackToDefault) {
  EXPECT_DEATH(
      {
        bv_assert_set_handler([](const char*) { bv_assert_failed(nullptr, "", 0, "inner"); });
        bv_assert_failed(nullptr, "", 0, "outer");
      },
      "inner\n   Function = \"\".\nAn assertion failed during assertion failure recovery!\nSwitching over to the "
      "default assertion failure handler.\nAn assertion has failed!");
}

TEST(AssertDefault, PrintsAndAborts) {
  EXPECT_DEATH(bv_assert_failed("f.cpp", "", 3, "boom"),
               "boom\n   Filename = \"f.cpp\".\n   Function = \"\".\n   Line     = 3.\nAn assertion has failed! See the "
               "messages above.\nAborting.\n");
  EXPECT_DEATH(bv_library_not_initialised(), "libbrisvanec has not been initialised.");
}

TEST(LowLog, LevelsMapToTagsAndPriorities) {
  struct Case {
    int level;
    const char* tag;
    int priority;
  } cases[] = {{0, "D3", LOG_DEBUG}, {3, "D", LOG_DEBUG},   {4, "I", LOG_INFO}, {5, "N", LOG_NOTICE},
               {6, "W", LOG_WARNING}, {7, "E", LOG_ERR},   {8, "S", LOG_CRIT}, {9, "F", LOG_ALERT},
               {10, "A", LOG_EMERG}};
  for (const auto& c : cases) {
    // A fresh capture for each case keeps index 0 on that case's line.
    SyslogCapture cap;
    low_log_print(c.level, "ident", "value %d", 5);
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_EQ(cap.lines()[0], std::string(c.tag) + ": value 5");
    EXPECT_EQ(cap.priorities()[0], c.priority);
    EXPECT_EQ(cap.identities()[0], "ident");
    EXPECT_STREQ(low_log_level_letter(c.level), c.tag);
  }
  EXPECT_BV_ASSERT(low_log_level_letter(11), "Unknown log level encountered");
  SyslogCapture cap;
  EXPECT_BV_ASSERT(low_log_syslog("x", 11, "t"), "Invalid log level encountered.");
}

TEST(LowLog, TextIsCutAt511Characters) {
  SyslogCapture cap;
  low_log_print(BV_LOG_ERROR, nullptr, "%s", std::string(900, 'q').c_str());
  ASSERT_EQ(cap.lines().size(), 1u);
  // The tag "E: " adds 3 characters on top of the 511 allowed for the text.
  EXPECT_EQ(cap.lines()[0].size(), 3u + 511u);
}

TEST(Stacktrace, DumpGoesToSyslogFileAndCallback) {
  stacktrace trace;
  stacktrace_get(&trace);
  ASSERT_GT(stacktrace_count(&trace), 0u);
  SyslogCapture cap;
  char* buffer = nullptr;
  size_t size = 0;
  FILE* mem = open_memstream(&buffer, &size);
  // Static storage lets the lambda count without a capture, which it needs to convert to a plain
  // function pointer.
  static int calls = 0;
  calls = 0;
  stacktrace_dmp(&trace, mem, BV_LOG_FATAL, [](void*, const char*, va_list) { ++calls; }, nullptr);
  // Closing the memory stream flushes it and makes buffer valid to read; the test then owns the
  // memory and frees it.
  fclose(mem);
  EXPECT_EQ(cap.count_containing("stacktrace_dmp(base): 0x"), 1u);
  EXPECT_EQ(cap.count_containing("stacktrace_dmp(1): "), 1u);
  EXPECT_EQ(cap.priorities()[0], LOG_ALERT);
  EXPECT_EQ(static_cast<size_t>(calls), cap.lines().size());
  EXPECT_NE(std::string(buffer).find("stacktrace_dmp(1): "), std::string::npos);
  free(buffer);
}

}  // namespace
