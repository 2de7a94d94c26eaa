/*
 * Tests reading, writing and logging of settings in text form. The SettingsTextTest fixture owns
 * one settings object and a read helper that runs a whole text through bp_settings_parse_file_text
 * and returns the error lines, so grammar and validation tests can compare complete messages.
 * Table-driven tests call the single-value functions directly with setting numbers from the
 * definition table. SettingsLogTest extends the fixture with a log that writes into a rope, for
 * checking the change and upgrade messages.
 */
#include "revireraz/lib/bp_settings_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "lib_brisvane_c/bv_string.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_settings_table.h"

namespace {

constexpr const char* kBegin = "=====(BeginRevirerazSettingsV2)=====\n";
constexpr const char* kEnd = "=====(EndRevirerazSettingsV2)=====\n";

std::string settings_text(const std::string& entries) { return std::string(kBegin) + entries + kEnd; }

// Gives each test a fresh settings object holding the defaults; gtest builds a new fixture per
// test, so changes do not carry over.
class SettingsTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The library core has to be initialised before the first object is created from it.
    bv_test_core_init();
    settings_ = bp_settings_create();
  }
  void TearDown() override { bp_settings_destroy(settings_); }

  // Reads text as a settings file; the message lines of a failure.
  std::vector<std::string> read(const std::string& text, uint32_t* failing = nullptr, uint64_t* line = nullptr) {
    // The rope can go as soon as the call returns, because the error stack and the settings do not
    // depend on it afterwards.
    rope* r = rope_create_from_text(text.c_str());
    uint32_t failing_number = 0;
    uint64_t at = 0;
    error_stack* es = bp_settings_parse_file_text(r, settings_, &failing_number, &at);
    rope_destroy(r);
    if (failing) *failing = failing_number;
    if (line) *line = at;
    std::vector<std::string> lines;
    if (es) {
      // Checked for each failure that passes through this helper, so tests using it need not
      // repeat that readers report code 9.
      EXPECT_EQ(errstack_code(es), 9);
      // Copies the lines into strings before the error stack is destroyed.
      for (uint64_t i = 0; i < errstack_line_count(es); ++i) lines.emplace_back(errstack_line(es, i));
      if (es) errstack_destroy(es);
    }
    return lines;
  }

  bp_settings_t* settings_ = nullptr;
};

TEST_F(SettingsTextTest, ReadsEveryValueClass) {
  // One or more texts per text form, in mixed case to show that case does not matter. Lists
  // combine bits whatever their order: the two operations give 5 here, and the writing test prints
  // 5 with the names the other way round.
  struct Case {
    uint32_t n;
    const char* text;
    int64_t value;
  } cases[] = {
      {22, "42", 42},                 // number
      {2, "16K", 16384},              // size
      {23, "8MB", 8 * 1024 * 1024},   // size with a two-letter suffix
      {36, "30m", 30 * 1024 * 1024},  // suffixes in any case
      {8, "enabled", 1},              // switch
      {8, "DISABLED", 0},
      {20, "unlimited", 0},           // size, "Unlimited" = 0
      {20, "1M", 1024 * 1024},
      {112, "UNLIMITED", -1},         // size, "Unlimited" = -1
      {140, "Unlimited", -1},         // number, "Unlimited" = -1
      {185, "infinite", -1},          // number, "Infinite" = -1
      {45, "disabled", 0},            // number, "Disabled" = 0
      {88, "Disabled", 0},            // size, "Disabled" = 0
      {161, "2h", 7200},              // time
      {161, "90", 90},
      {1, "flex5", 5},                // parser name
      {1, "md5", 6},
      {5, "gzip", 2},                 // compression name
      {5, "none", 0},
      {6, "SHA256", 11},              // hash name
      {7, "sequence", 2},             // tag name
      {12, "varnel", 2},              // bitmap coder name
      {13, "extended", 4},            // cache mode name
      {21, "clusterage", 5},          // sift name
      {51, "analysis", 1},            // pool type name
      {69, "lfu", 1},                 // aging name
      {90, "None", -1},               // filter list
      {110, "IndexBucketReads,clusterheaderreads", 5},  // operation list
      {110, "disabled", 0},
      {160, "blobsfast,ClustersFast", 3},                 // scrub type list
  };
  for (const auto& c : cases) {
    // Both outputs start with values that no case expects, so a parser that returned success
    // without setting them would be caught.
    int64_t value = 12345;
    bool ignored = true;
    error_stack* es = bp_settings_parse_value(c.n, c.text, &value, &ignored);
    // The message is streamed only when there is an error, since errstack_line needs an existing
    // stack.
    EXPECT_EQ(es, nullptr) << c.n << " " << c.text << ": " << (es ? errstack_line(es, 0) : "");
    if (es) errstack_destroy(es);
    EXPECT_EQ(value, c.value) << c.n << " " << c.text;
    EXPECT_FALSE(ignored) << c.n;
  }
}

TEST_F(SettingsTextTest, RefusesTextsWithTheClassMessage) {
  int64_t scratch = 0;
  // Taken from the number parser itself, so the test checks that its complaint is passed on
  // unchanged without fixing the wording here.
  const char* bad_number = bv_string_to_i64("12x", &scratch);
  // A null message means that only the failure and its code are checked. The operation list with
  // blanks around the comma shows that names are not trimmed: the blank becomes part of the name
  // and is quoted in the message.
  struct Case {
    uint32_t n;
    const char* text;
    const char* message;
  } cases[] = {
      {22, "12x", bad_number},
      {8, "on", "Expecting either \"Enabled\" or \"Disabled\" for setting \"ReferenceCounting_\"."},
      {1, "Flex5-02", "Unknown blocklet parser."},
      {5, "zip", "Unknown compression function."},
      {5, "lz", "Unsupported compression function \"lz\"."},
      {5, "Playback LZ", "Unsupported compression function \"Playback LZ\"."},
      {6, "sha512", "Unknown hash function."},
      {7, "tag", "Blob tag must be one of \"Hash\", \"HashOfHashes\" or \"Sequence\"."},
      {12, "zip", "Unknown bitmap compression function."},
      {13, "cache", "Unknown index cache mode."},
      {21, "oldest", "Unknown index sift method."},
      {51, "S3", "Pool type must be one of \"Normal\" or \"Analysis\"."},
      {69, "MRU", "Invalid cluster cache aging algorithm"},
      {90, "tar", "Unknown ISV Filter option \"tar\"."},
      {110, "ClusterHeaderReads,Writes", "\"Writes\" is not the name of an operation which can be budgeted."},
      {110, "IndexBucketReads , ClusterHeaderReads",
       "\"IndexBucketReads \" is not the name of an operation which can be budgeted."},
      {160, "BLOBsFast,", "Missing verify scrub type after ',' in \"BLOBsFast,\"."},
      {128, "2", "ClusterHeaderVersion_ is not a run time setting."},
      {122, "lots", nullptr},  // read as a size although dropped: the size parser's complaint
  };
  for (const auto& c : cases) {
    // The value must still be 777 after the failure, because bp_settings_parse_value stores its
    // result only on success. The ignored argument is left out, which also covers its null
    // default.
    int64_t value = 777;
    error_stack* es = bp_settings_parse_value(c.n, c.text, &value);
    // ASSERT and not EXPECT, since the code and lines below are read from this stack.
    ASSERT_NE(es, nullptr) << c.n << " " << c.text;
    EXPECT_EQ(errstack_code(es), 9) << c.n;
    if (c.message) {
      EXPECT_STREQ(errstack_line(es, 0), c.message) << c.n;
    }
    EXPECT_EQ(value, 777) << c.n;
    if (es) errstack_destroy(es);
  }
}

// Covers the two kinds of retired setting: one without a text form, which warns and leaves the
// value alone, and one whose text is still parsed and then flagged as ignored.
TEST_F(SettingsTextTest, RetiredSettingsAreIgnored) {
  SyslogCapture syslog;
  int64_t value = 5;
  bool ignored = false;
  // The text 9 is not even looked at, so value keeps its 5.
  ASSERT_EQ(bp_settings_parse_value(0, "9", &value, &ignored), nullptr);
  EXPECT_TRUE(ignored);
  EXPECT_EQ(value, 5);
  EXPECT_EQ(syslog.count_containing(
                "The DeprecatedLogLevel setting has been deprecated. The setting no longer has an effect."),
            1u);
  // Three retired settings are read silently, then dropped.
  ignored = false;
  // Here the size is really parsed, and the result is stored in value before the flag tells the
  // caller to drop it. That is why the test checks ignored and not the value.
  ASSERT_EQ(bp_settings_parse_value(122, "1G", &value, &ignored), nullptr);
  EXPECT_TRUE(ignored);
  EXPECT_EQ(syslog.count_containing("BLOBIndexDataMinAlloc_"), 0u);
}

TEST_F(SettingsTextTest, WritesEveryValueClass) {
  // Sizes use a unit only when it divides evenly: 55296 is 54 times 1024 and becomes "54K", while
  // 1000 stays "1000". Times act alike, with 7200 as "2h" and 61 as "61s". The negative values
  // show where the special name covers a range, as for settings 20 and 140, and where it is exact,
  // as for 190.
  struct Case {
    uint32_t n;
    int64_t value;
    const char* text;
  } cases[] = {
      {41, 0, "Unlimited"},      {20, -3, "Unlimited"},   {41, 2 * 1024 * 1024, "2M"},
      {88, 0, "Disabled"},       {88, 55296, "54K"},      {23, 1000, "1000"},
      {161, 7200, "2h"},         {161, 61, "61s"},        {112, -1, "Unlimited"},
      {140, -5, "Unlimited"},    {190, -1, "Unlimited"},  {190, -2, "-2"},
      {185, -1, "Infinite"},     {185, 3, "3"},           {45, 0, "Disabled"},
      {8, 1, "Enabled"},         {8, 2, "Disabled"},      {1, 6, "MD5"},
      {1, 3, "Unknown"},         {5, 7, "LZJB"},          {5, 5, "Unknown"},
      {6, 11, "sha256"},         {6, 9, "Playback_MD5"},  {6, 10, "partial_collision"},
      {6, 3, "Unknown"},         {7, 1, "HashOfHashes"},  {7, 5, "Unknown"},
      {12, 3, "Null"},           {12, 7, "None"},         {13, 1, "Hybrid"},
      {13, 9, "Unknown"},        {21, 6, "LRU"},          {21, 0, "Unknown."},
      {51, 2, "S3"},             {51, 3, "Unknown."},     {69, 2, "None"},
      {110, 5, "ClusterHeaderReads,IndexBucketReads"},    {110, 0, "Disabled"},
      {160, 3, "ClustersFast,BLOBsFast"},                 {160, 0, "None"},
      {49, 1, "Enabled"},        {116, 1, "1"},
  };
  for (const auto& c : cases) {
    std::string text = "untouched";
    EXPECT_TRUE(bp_settings_value_text(c.n, c.value, &text)) << c.n;
    EXPECT_EQ(text, c.text) << c.n << " " << c.value;
  }
  // One string is shared by all the retired settings, so a single check after the loop proves that
  // none of them wrote to it.
  std::string text = "untouched";
  for (uint32_t retired : {0u, 9u, 122u, 123u, 180u}) EXPECT_FALSE(bp_settings_value_text(retired, 1, &text));
  EXPECT_EQ(text, "untouched");
  // Setting 128 cannot be written as text and stops the process instead of returning false, which
  // is why the loops over all settings leave it out.
  EXPECT_BV_ASSERT(bp_settings_value_text(128, 2, &text), "Unknown setting field.");
}

TEST_F(SettingsTextTest, WrittenValuesReadBack) {
  // Writes a value and parses the result, which ties the two switch statements together. A failed
  // ASSERT inside the lambda returns from the lambda only, so the remaining values are still
  // tried.
  auto round_trip = [](uint32_t n, int64_t value) {
    std::string text;
    ASSERT_TRUE(bp_settings_value_text(n, value, &text)) << n;
    int64_t back = 0;
    error_stack* es = bp_settings_parse_value(n, text.c_str(), &back);
    EXPECT_EQ(es, nullptr) << bp_settings_name(n) << " " << text;
    if (es) errstack_destroy(es);
    EXPECT_EQ(back, value) << bp_settings_name(n) << " " << text;
  };
  // Every default.
  for (uint32_t n = 0; n < BP_SETTINGS_COUNT; ++n) {
    // String settings would break the integer precondition, inactive ones may have no written
    // form, and 128 stops the process when written.
    if (!bp_settings_is_integer(n) || !bp_settings_is_active(n) || n == 128) continue;
    round_trip(n, bp_settings_get_int(settings_, n));
  }
  // Other values of every class.
  struct {
    // Picked to reach forms and branches that the defaults may miss. 8 MiB plus 512 is no whole
    // number of K, and 7201 is one second past two hours, so both must fall back to a smaller unit
    // to read back exactly.
    uint32_t n;
    int64_t value;
  } values[] = {{2, 12 * 1024},    {23, 8 * 1024 * 1024 + 512}, {161, 3 * 86400}, {161, 7201}, {13, 3},
                {110, 6},          {160, 1},                    {1, 0},           {5, 9},      {6, 1},
                {7, 2},            {12, 1},                     {21, 3},          {51, 1},     {69, 1},
                {185, 7},          {45, 100},                   {88, 1024},       {112, 5 << 20},
                {140, -1},         {190, -1},                   {20, 1 << 20},    {8, 0},      {194, 4096}};
  for (const auto& v : values) round_trip(v.n, v.value);
}

TEST_F(SettingsTextTest, TextWithOnlyMarkersAndCommentsGivesDefaults) {
  // Moved away from its default of 10 first, so the last check shows that reading resets the
  // object even when the text names no setting.
  bp_settings_set_int(settings_, 22, 50);
  uint32_t failing = 0;
  EXPECT_TRUE(read("# a comment\n  \n" + std::string(kBegin) + "# nothing\n" + kEnd + "   # trailing\n\n", &failing)
                  .empty());
  // 196 is the setting count, which stands for no setting being at fault.
  EXPECT_EQ(failing, 196u);
  EXPECT_EQ(bp_settings_get_int(settings_, 22), 10);
}

TEST_F(SettingsTextTest, EntriesSetTheirSettings) {
  SyslogCapture syslog;  // the retired setting's warning
  // Each line adds one grammar feature: a key in lower case, a comment between entries, blanks
  // after a value, blanks before a key, a quoted string with escaped quotes, and a retired key.
  EXPECT_EQ(read(settings_text("minimumblockletlength 16K\nMeanBlockletLength 20K\n"
                                 "# comment between entries\n"
                                 "CompressionFunction gzip   \n"
                                 "   IndexMaxSize unlimited\n"
                                 "INIFilePath \"/etc/revireraz/a \\\"b\\\".ini\"\n"
                                 "DeprecatedLogLevel 9\n")),
            std::vector<std::string>{});
  EXPECT_EQ(bp_settings_get_int(settings_, 2), 16384);
  EXPECT_EQ(bp_settings_get_int(settings_, 5), 2);
  EXPECT_EQ(bp_settings_get_int(settings_, 20), 0);
  // Still the default 4 and not the 9 from the text: a retired setting is accepted, but its value
  // never reaches the object.
  EXPECT_EQ(bp_settings_get_int(settings_, 0), 4);
  char text[4096];
  bp_settings_get_string(settings_, 186, text);
  // The escaped quotes come back as plain ones, and the outer pair is gone.
  EXPECT_STREQ(text, "/etc/revireraz/a \"b\".ini");
}

TEST_F(SettingsTextTest, GrammarFailures) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"BeginSettings\n",
       {"Expecting \"=====(BeginRevirerazSettingsV2)=====\" (to complete "
        "\"=====(BeginRevirerazSettingsV2)=====\")."}},
      {std::string(kBegin) + "MaxDisk 1G\n", {"Expecting a name and a value on line 3."}},
      {settings_text("MaxDisk 1G\n=====(EndSettings)=====\n"),
       {"Expecting \"RevirerazSettingsV2)=====\" (to complete \"=====(EndRevirerazSettingsV2)=====\")."}},
      {settings_text("MaxDisk 1G\nmaxdisk 2G\n"), {"Field maxdisk on line 3 has been specified twice."}},
      {settings_text("MaxDisk\t1G\n"), {"Expecting a value after the name on line 2."}},
      {settings_text("MaxDisc 1G\n"), {"Unknown setting \"MaxDisc\" on line 2."}},
      {settings_text("ClusterHeaderVersion_ 2\n"), {"ClusterHeaderVersion_ is not a run time setting."}},
      {settings_text("CompressionFunction lz\n"), {"Unsupported compression function \"lz\"."}},
      {settings_text("") + "MaxDisk 1G\n", {"Expecting EOF at line 3."}},
  };
  // The cases can share one settings object because each read resets it first.
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.lines) << c.text;
}

TEST_F(SettingsTextTest, ValidationFailureNamesTheLine) {
  uint32_t failing = 0;
  uint64_t line = 0;
  EXPECT_EQ(read(settings_text("MaxDisk 1G\n\nClusterBodySize 4K\n"), &failing, &line),
            (std::vector<std::string>{"Average cluster body size must be at least twice the maximum blocklet length.",
                                      "Error at line 4."}));
  EXPECT_EQ(failing, 23u);
  EXPECT_EQ(line, 4u);
  // A setting broken by another one's value is not given in the text: no line.
  EXPECT_EQ(read(settings_text("ClusterTreeFurcation 16\n"), &failing, &line),
            (std::vector<std::string>{"The cluster tree depth and furcation do not create a large enough tree (65536) to "
                                      "hold the maximum number of clusters (4294967295)."}));
  // Validation blames setting 31, which the text does not name, so the parser has no line for it:
  // the helper returns 0 and no line message is added.
  EXPECT_EQ(failing, 31u);
  EXPECT_EQ(line, 0u);
}

TEST_F(SettingsTextTest, ReadingStartsFromDefaults) {
  // Two changed settings, of which the text names only one: 41 must take the new 1G, and 22 must
  // fall back to its default of 10 instead of keeping 50.
  bp_settings_set_int(settings_, 41, 5);
  bp_settings_set_int(settings_, 22, 50);
  EXPECT_TRUE(read(settings_text("MaxDisk 1G\n")).empty());
  EXPECT_EQ(bp_settings_get_int(settings_, 41), 1024 * 1024 * 1024);
  EXPECT_EQ(bp_settings_get_int(settings_, 22), 10);
}

// Target for the receivers below, keyed by setting number, so a whole result can be compared with
// one map and an unexpected entry would show up.
struct Collected {
  std::map<uint32_t, int64_t> ints;
  std::map<uint32_t, std::string> strings;
};

TEST_F(SettingsTextTest, TextInMemoryGoesToTheReceivers) {
  // The lambdas capture nothing, which lets them convert to the plain function pointers the reader
  // takes; their state travels through the target pointer instead.
  auto on_int = [](void* target, uint32_t n, int64_t value) -> error_stack* {
    static_cast<Collected*>(target)->ints[n] = value;
    return nullptr;
  };
  auto on_string = [](void* target, uint32_t n, const char* text) -> error_stack* {
    static_cast<Collected*>(target)->strings[n] = text;
    return nullptr;
  };
  Collected got;
  // No validation: a cluster body far too small is passed on as written.
  ASSERT_EQ(bp_settings_parse_text(settings_text("ClusterBodySize 4K\nS3Region \"eu\"\n").c_str(), &got, on_int,
                                   on_string),
            nullptr);
  // Comparing whole maps also shows that each entry went to the receiver of its own type and to no
  // other.
  EXPECT_EQ(got.ints, (std::map<uint32_t, int64_t>{{23, 4096}}));
  EXPECT_EQ(got.strings, (std::map<uint32_t, std::string>{{177, "eu"}}));

  error_stack* es = bp_settings_parse_text((settings_text("") + "junk\n").c_str(), &got, on_int, on_string);
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(errstack_code(es), 9);
  EXPECT_STREQ(errstack_line(es, 0), "Expecting EOF on line 3.");
  if (es) errstack_destroy(es);

  // A receiver's failure ends the reading.
  auto refuse = [](void*, uint32_t, int64_t) -> error_stack* { return errstack_create(8, "Refused."); };
  // The receiver fails with code 8 on the first entry; its message survives, while the code is
  // replaced by 9.
  es = bp_settings_parse_text(settings_text("MaxDisk 1G\nIndexMaxSize 1M\n").c_str(), &got, refuse, on_string);
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(errstack_code(es), 9);
  EXPECT_STREQ(errstack_line(es, 0), "Refused.");
  if (es) errstack_destroy(es);
}

TEST_F(SettingsTextTest, ReadsFiles) {
  char path[] = "/tmp/settings_text_XXXXXX";
  // mkstemp replaces the trailing X characters in place, so the path must be a writable array and
  // holds the real name only after the call.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string text = settings_text("IndexCacheMode Memory\n");
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // Closed before the settings are read, since bp_settings_read_file opens the file again by its
  // path.
  close(fd);
  ASSERT_EQ(bp_settings_read_file(settings_, path), nullptr);
  EXPECT_EQ(bp_settings_get_int(settings_, 13), 2);
  unlink(path);

  // The same path after unlink: loading now fails, and that failure must carry the reader's code 9
  // as well.
  error_stack* es = bp_settings_read_file(settings_, path);
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(errstack_code(es), 9);
  if (es) errstack_destroy(es);
}

// Adds a log whose output lands in memory: the log writes to the stream, and the stream appends to
// the rope.
class SettingsLogTest : public SettingsTextTest {
 protected:
  void SetUp() override {
    // The base goes first because it initialises the library core that the rope, stream and log
    // need.
    SettingsTextTest::SetUp();
    text_ = rope_create_from_text(nullptr);
    stream_ = os_create();
    os_att_rope(stream_, text_);
    log_ = log_create(nullptr, "test", stream_);
    // The level is set low enough for Notice messages to pass, and the fields are switched off so
    // that a line holds the bare message. The exact comparisons in the upgrade test depend on
    // that.
    log_set_level(log_, LOG_FACILITY_STREAM, LOG_DEBUG);
    log_set_fields(log_, LOG_FACILITY_STREAM, 0);
  }
  void TearDown() override {
    // Taken down from the outside in: the log uses the stream and the stream uses the rope, so
    // each goes before what it writes to. The base comes last.
    log_destroy(log_);
    os_destroy(stream_);
    rope_destroy(text_);
    SettingsTextTest::TearDown();
  }
  // Output may be waiting in both the log and the stream, so they are flushed in that order before
  // the rope is read. The result is all text since SetUp, not just the latest message.
  std::string logged() {
    log_flush(log_);
    os_flush(stream_);
    return std::string(rope_data_const(text_), rope_length(text_));
  }

  rope* text_ = nullptr;
  o_stream* stream_ = nullptr;
  bv_log* log_ = nullptr;
};

TEST_F(SettingsLogTest, ChangesAreLoggedInTextForm) {
  bp_settings_t* changed = bp_settings_create();
  // Setting 41 is changed twice, yet only its final value is compared, so the expected total is 3:
  // settings 13, 41 and 186.
  bp_settings_set_int(changed, 41, 0);
  bp_settings_set_int(changed, 13, 2);
  bp_settings_set_int(changed, 41, 1024 * 1024 * 1024);
  ASSERT_EQ(bp_settings_set_string(changed, 186, "/etc/x \"y\".ini"), nullptr);
  bp_settings_log_changes(settings_, changed, log_);
  std::string text = logged();
  EXPECT_NE(text.find("Changed 3 repository settings."), std::string::npos) << text;
  EXPECT_NE(text.find("IndexCacheMode has changed from Hybrid to Memory."), std::string::npos) << text;
  EXPECT_NE(text.find("MaxDisk has changed from Unlimited to 1G."), std::string::npos) << text;
  EXPECT_NE(text.find("INIFilePath has changed from \"\" to \"/etc/x \\\"y\\\".ini\"."), std::string::npos) << text;
  // Changes are logged in number order, so setting 13 comes before 41 although it was set after
  // it.
  EXPECT_LT(text.find("IndexCacheMode"), text.find("MaxDisk"));
  bp_settings_destroy(changed);
}

TEST_F(SettingsLogTest, UpgradesAreRecordedAndNamed) {
  // The test program applies no library parameters, so versions print
  // without a separator.
  const std::string stamp = "V10.20 (27-Nov-2019) r1";
  // A new object has no upgrader, so the text ends after the creator's stamp.
  EXPECT_EQ(bp_settings_creator_text(settings_), "This Revireraz was created with " + stamp + ".");

  // Nothing to do for a version the object already has.
  bp_settings_upgrade_version(settings_, log_, 120);
  // A revision of 0 shows that no upgrade was recorded, and the empty log shows that none was
  // announced.
  EXPECT_EQ(bp_settings_get_upgrader_revision(settings_), 0u);
  EXPECT_EQ(logged(), "");

  // Called directly, without the version comparison, so that a sub-version other than 0 can be
  // given.
  bp_settings_record_upgrade(settings_, log_, 130, 19);
  EXPECT_EQ(bp_settings_get_version(settings_), 130u);
  EXPECT_EQ(bp_settings_get_subversion(settings_), 19u);
  // The test program both created and upgraded the object, so the upgrader equals the creator. The
  // previous program is the creator as well, because no earlier upgrader existed.
  EXPECT_EQ(bp_settings_get_upgrader_version(settings_), bp_settings_get_creator_version(settings_));
  EXPECT_EQ(bp_settings_get_previous_version(settings_), bp_settings_get_creator_version(settings_));
  EXPECT_NE(bp_settings_get_upgrade_time(settings_), 0u);
  // An exact match is possible because nothing had been logged before the upgrade.
  EXPECT_EQ(logged(), "Upgraded repository from " + stamp + " to " + stamp + ".\n");
  EXPECT_EQ(bp_settings_creator_text(settings_),
            "This Revireraz was created with " + stamp + ",\nand upgraded with " + stamp + ".");

  // 131 is above the highest version this program reads, so the call must stop on the broken
  // invariant before recording anything.
  EXPECT_BV_ASSERT(bp_settings_upgrade_version(settings_, log_, 131),
                   "New settings version would not be readable by this application.");
}

}  // namespace
