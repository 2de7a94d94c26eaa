/*
 * Checks how configuration lines turn into the process-wide settings, what messages refused lines
 * leave behind, and how the settings are printed. Before a test, the fixture restores the defaults
 * and has the log's lines captured in a shared list. The test then feeds lines to the parser,
 * directly or through a temporary file, and reads back the settings, the path optimization values
 * or the captured messages. Settings and message list both belong to the whole process, so tests
 * depend on the fixture's reset, and a test that counts messages more than once clears the list in
 * between.
 */
#include "common/pgnconfig.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/log_capture_test_util.h"
#include "common/pgn_data_password.h"
#include "common/pgn_path_optimization.h"

namespace {

// Bound once to the list that the log capture fills. An entry pairs the message level (first) with
// the finished text, newline included (second).
CapturedLogLines& g_msgs = captured_log_lines();

// ObsoleteKeysWarn counts messages without clearing the list first, so it relies on SetUp leaving
// the list empty.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pgn_config_reset();
    // The blacklist is not a field of pgn_config_t, so it is emptied by a call of its own.
    path_opt_set_blacklist("");
    log_ = capture_global_log();
  }
  void TearDown() override { LogClose(&log_); }
  // Hands over one line the way the parser's contract asks: a writable, NUL-terminated buffer of
  // 128 bytes. The parser modifies its input, so the text is copied first.
  void parse(const std::string& text) {
    char line[128] = {};
    // strncpy adds no terminator when the text has 126 characters or more. The buffer starts
    // zeroed and its last two bytes are not written here, so the line still ends in NUL; longer
    // text is cut.
    std::strncpy(line, text.c_str(), 126);
    ost_parse_line(log_, line);
  }
  Log_t* log_ = nullptr;
};

// One row is one line and the value its field must hold afterwards. Cache sizes are given in MiB,
// stored in bytes and capped: WRITE_CACHE_SIZE=31 and 64 both give 30 * 1048576 = 31457280, with
// no message. An empty value gives 0 there, and trailing text after a number is tolerated for
// TCP_RCVBUF, where "+65536x" gives 65536. IO_PATH is stricter and reports "abc". An indented "#"
// is taken as part of the key by the parser and reported as an invalid option.
TEST_F(ConfigTest, KeysTable) {
  using Check = std::function<int32_t(const pgn_config_t&)>;
  const int32_t MiB = 1048576;
  struct Case {
    const char* line;
    // Picks the one field a row is about, so rows for different keys share the same loop.
    Check field;
    int32_t want;
    // Null does not mean "not checked": the row then demands that nothing at all was logged.
    // LOG_LIMIT=1000 is such a row, as the value is refused silently and the default stays.
    const char* message;  // expected message (level 3) or null
    // Needed where the default would hide the outcome. IO_PATH=4 equals the default, so the row
    // sets 1 first to prove that 4 is stored. TCP_KEEPIDLE=276447 after 5 must leave 5, which
    // shows that a refused value keeps the earlier setting and does not fall back to -1.
    const char* before = nullptr;  // a line applied first, so a refusal shows
  } cases[] = {
      {"WRITE_CACHE_SIZE=64\n", [](auto& c) { return c.write_cache_size; }, 30 * MiB, nullptr},
      {"WRITE_CACHE_SIZE=0\n", [](auto& c) { return c.write_cache_size; }, 0, nullptr},
      {"WRITE_CACHE_SIZE=-1\n", [](auto& c) { return c.write_cache_size; }, 16 * MiB, nullptr},
      {"WRITE_CACHE_SIZE=\n", [](auto& c) { return c.write_cache_size; }, 0, nullptr},
      {"WRITE_CACHE_SIZE=30\n", [](auto& c) { return c.write_cache_size; }, 30 * MiB, nullptr},
      {"WRITE_CACHE_SIZE=31\n", [](auto& c) { return c.write_cache_size; }, 30 * MiB, nullptr},
      {"READ_CACHE_SIZE=3\n", [](auto& c) { return c.read_cache_size; }, 3 * MiB, nullptr},
      {"READ_CACHE_SIZE=30\n", [](auto& c) { return c.read_cache_size; }, 30 * MiB, nullptr},
      {"READ_CACHE_SIZE=31\n", [](auto& c) { return c.read_cache_size; }, 30 * MiB, nullptr},
      {"READ_CACHE_SIZE=0\n", [](auto& c) { return c.read_cache_size; }, 0, nullptr},
      {"READ_CACHE_SIZE=-1\n", [](auto& c) { return c.read_cache_size; }, 16 * MiB, nullptr},
      {"LOG_LIMIT=1000\n", [](auto& c) { return c.log_limit; }, 104857600, nullptr},
      {"LOG_LIMIT=32768\n", [](auto& c) { return c.log_limit; }, 32768, nullptr},
      {"LOG_LIMIT=32767\n", [](auto& c) { return c.log_limit; }, 104857600, nullptr},
      {"LOG_LIMIT=2147483647\n", [](auto& c) { return c.log_limit; }, 2147483647, nullptr},
      {"LOG_LIMIT=2147483648\n", [](auto& c) { return c.log_limit; }, 104857600, nullptr},
      {"LOG_FILE_LIMIT=0\n", [](auto& c) { return c.log_file_limit; }, 10, nullptr},
      {"LOG_FILE_LIMIT=1\n", [](auto& c) { return c.log_file_limit; }, 1, nullptr},
      {"LOG_FILE_LIMIT=3\n", [](auto& c) { return c.log_file_limit; }, 3, nullptr},
      {"IO_PATH=abc\n", [](auto& c) { return c.io_path; }, 4,
       "Unable to parse \"abc\" as a numeric value for IO_PATH, ignoring.\n"},
      {"IO_PATH=2\n", [](auto& c) { return c.io_path; }, 4,
       "\"2\" is not a supported value for IO_PATH, ignoring.\n"},
      {"IO_PATH=1\n", [](auto& c) { return c.io_path; }, 1, nullptr},
      {"IO_PATH=4\n", [](auto& c) { return c.io_path; }, 4, nullptr, "IO_PATH=1\n"},
      {"TCP_KEEPIDLE=0\n", [](auto& c) { return c.tcp_keepidle; }, -1,
       "ost_parse_line: TCP_KEEPIDLE has invalid value, ignoring.\n"},
      {"TCP_KEEPIDLE=276446\n", [](auto& c) { return c.tcp_keepidle; }, 276446, nullptr},
      {"TCP_KEEPIDLE=276447\n", [](auto& c) { return c.tcp_keepidle; }, -1,
       "ost_parse_line: TCP_KEEPIDLE has invalid value, ignoring.\n"},
      {"TCP_KEEPCNT=1215752191\n", [](auto& c) { return c.tcp_keepcnt; }, 1215752191, nullptr},
      {"TCP_KEEPIDLE=1\n", [](auto& c) { return c.tcp_keepidle; }, 1, nullptr},
      {"TCP_KEEPIDLE=276447\n", [](auto& c) { return c.tcp_keepidle; }, 5,
       "ost_parse_line: TCP_KEEPIDLE has invalid value, ignoring.\n", "TCP_KEEPIDLE=5\n"},
      {"TCP_KEEPCNT=0\n", [](auto& c) { return c.tcp_keepcnt; }, 5,
       "ost_parse_line: TCP_KEEPCNT has invalid value, ignoring.\n", "TCP_KEEPCNT=5\n"},
      {"TCP_KEEPCNT=1\n", [](auto& c) { return c.tcp_keepcnt; }, 1, nullptr},
      {"TCP_KEEPCNT=1215752192\n", [](auto& c) { return c.tcp_keepcnt; }, 5,
       "ost_parse_line: TCP_KEEPCNT has invalid value, ignoring.\n", "TCP_KEEPCNT=5\n"},
      {"TCP_KEEPINTVL=0\n", [](auto& c) { return c.tcp_keepintvl; }, -1,
       "ost_parse_line: TCP_KEEPINTVL has invalid value, ignoring.\n"},
      {"TCP_KEEPINTVL=1\n", [](auto& c) { return c.tcp_keepintvl; }, 1, nullptr},
      {"TCP_KEEPINTVL=276446\n", [](auto& c) { return c.tcp_keepintvl; }, 276446, nullptr},
      {"TCP_KEEPINTVL=276447\n", [](auto& c) { return c.tcp_keepintvl; }, 5,
       "ost_parse_line: TCP_KEEPINTVL has invalid value, ignoring.\n", "TCP_KEEPINTVL=5\n"},
      {"DEBUG_LEVEL=debug\n", [](auto& c) { return c.debug_level; }, 7, nullptr},
      {"DEBUG_LEVEL=7\n", [](auto& c) { return c.debug_level; }, -1, nullptr},
      {"DEBUG_LEVEL = TRACE \n", [](auto& c) { return c.debug_level; }, 8, nullptr},
      {"   OPDUP_TIMEOUT=5\n", [](auto& c) { return c.opdup_timeout; }, 5, nullptr},
      {"OPDUP_TIMEOUT=-5\n", [](auto& c) { return c.opdup_timeout; }, 43200, nullptr},
      {"OPDUP_TIMEOUT=0\n", [](auto& c) { return c.opdup_timeout; }, 0, nullptr},
      {"OPDUP_TIMEOUT=-1\n", [](auto& c) { return c.opdup_timeout; }, 43200, nullptr},
      {"SERVER_READ_BUFFERED=0\n", [](auto& c) { return c.server_read_buffered; }, 0, nullptr},
      {"SERVER_READ_BUFFERED=9\n", [](auto& c) { return c.server_read_buffered; }, 1, nullptr},
      {"SERVER_READ_BUFFERED=-1\n", [](auto& c) { return c.server_read_buffered; }, 1, nullptr,
       "SERVER_READ_BUFFERED=0\n"},
      {"COMP_DATA_CHECKSUMS=2\n", [](auto& c) { return c.comp_data_checksums; }, 1, nullptr},
      {"COMP_DATA_CHECKSUMS=1\n", [](auto& c) { return c.comp_data_checksums; }, 1, nullptr},
      {"COMP_DATA_CHECKSUMS=0\n", [](auto& c) { return c.comp_data_checksums; }, 0, nullptr},
      {"COMP_DATA_CHECKSUMS=0\n", [](auto& c) { return c.comp_data_checksums; }, 1, nullptr,
       "COMP_DATA_CHECKSUMS=1\n"},  // nothing switches it off
      {"SERVER_ENCRYPTION=2\n", [](auto& c) { return c.server_encryption; }, 1, nullptr},
      {"SERVER_ENCRYPTION=0\n", [](auto& c) { return c.server_encryption; }, 0, nullptr},
      {"SERVER_ENCRYPTION=-1\n", [](auto& c) { return c.server_encryption; }, 1, nullptr},
      {"ENCRYPTION_REQUIRED=1\n", [](auto& c) { return c.encryption_required; }, 1, nullptr},
      {"ENCRYPTION_REQUIRED=0\n", [](auto& c) { return c.encryption_required; }, 0, nullptr,
       "ENCRYPTION_REQUIRED=1\n"},
      {"ENCRYPTION_REQUIRED=2\n", [](auto& c) { return c.encryption_required; }, 1, nullptr,
       "ENCRYPTION_REQUIRED=1\n"},
      {"DMC_READ_AHEAD_SIZE_MB=33\n", [](auto& c) { return c.dmc_read_ahead_size_mb; }, -1, nullptr},
      {"DMC_READ_AHEAD_SIZE_MB=32\n", [](auto& c) { return c.dmc_read_ahead_size_mb; }, 32, nullptr},
      {"DMC_READ_AHEAD_SIZE_MB=0\n", [](auto& c) { return c.dmc_read_ahead_size_mb; }, 0, nullptr},
      {"DMC_READ_AHEAD_SIZE_MB=-1\n", [](auto& c) { return c.dmc_read_ahead_size_mb; }, 5, nullptr,
       "DMC_READ_AHEAD_SIZE_MB=5\n"},
      {"TCP_NODELAY=1 and words\n", [](auto& c) { return c.tcp_nodelay; }, 1, nullptr},
      {"TCP_RCVBUF=  +65536x\n", [](auto& c) { return c.tcp_rcvbuf; }, 65536, nullptr},
      {"DATA_CONNECTION_BUSY_TIMEOUT=12\n", [](auto& c) { return c.data_connection_busy_timeout; },
       12, nullptr},
      {"DATA_CONNECTION_BUSY_TIMEOUT=0\n", [](auto& c) { return c.data_connection_busy_timeout; },
       0, nullptr},
      {"DATA_CONNECTION_BUSY_TIMEOUT=-1\n", [](auto& c) { return c.data_connection_busy_timeout; },
       300, nullptr},
      {"MI_REPLY_TIMEOUT=0\n", [](auto& c) { return c.mi_reply_timeout; }, -1, nullptr},
      {"MI_REPLY_TIMEOUT=30\n", [](auto& c) { return c.mi_reply_timeout; }, 30, nullptr},
      {"MI_REPLY_TIMEOUT=1\n", [](auto& c) { return c.mi_reply_timeout; }, 1, nullptr},
      {"MI_REQUESTS_IN_FLIGHT=1\n", [](auto& c) { return c.mi_requests_in_flight; }, 1, nullptr},
      {"MI_REQUESTS_IN_FLIGHT=128\n", [](auto& c) { return c.mi_requests_in_flight; }, 128, nullptr},
      {"MI_REQUESTS_IN_FLIGHT=129\n", [](auto& c) { return c.mi_requests_in_flight; }, 16,
       "ost_parse_line: MI_REQUESTS_IN_FLIGHT has invalid value, ignoring.\n"},
      {"MI_REQUESTS_IN_FLIGHT=0\n", [](auto& c) { return c.mi_requests_in_flight; }, 16,
       "ost_parse_line: MI_REQUESTS_IN_FLIGHT has invalid value, ignoring.\n"},
      {"READ_CONNECTIONS=1\n", [](auto& c) { return c.read_connections; }, 1, nullptr},
      {"READ_CONNECTIONS=16\n", [](auto& c) { return c.read_connections; }, 16, nullptr},
      {"READ_CONNECTIONS=17\n", [](auto& c) { return c.read_connections; }, 4,
       "ost_parse_line: READ_CONNECTIONS has invalid value, ignoring.\n"},
      {"READ_CONNECTIONS=0\n", [](auto& c) { return c.read_connections; }, 4,
       "ost_parse_line: READ_CONNECTIONS has invalid value, ignoring.\n"},
      {"EXIT_CLOSE_TIMEOUT=1\n", [](auto& c) { return c.exit_close_timeout; }, 1, nullptr},
      {"EXIT_CLOSE_TIMEOUT=86400\n", [](auto& c) { return c.exit_close_timeout; }, 86400, nullptr},
      {"EXIT_CLOSE_TIMEOUT=86401\n", [](auto& c) { return c.exit_close_timeout; }, 60,
       "ost_parse_line: EXIT_CLOSE_TIMEOUT has invalid value, ignoring.\n"},
      {"EXIT_CLOSE_TIMEOUT=0\n", [](auto& c) { return c.exit_close_timeout; }, 60,
       "ost_parse_line: EXIT_CLOSE_TIMEOUT has invalid value, ignoring.\n"},
      {"ADMIN_ALERT_TIME=-3\n", [](auto& c) { return c.admin_alert_time; }, -3, nullptr},
      {"TCP_SNDBUF=4294967297\n", [](auto& c) { return c.tcp_sndbuf; }, 1, nullptr},  // cut to 32 bits
      {"USERNAME=someone\n", [](auto& c) { return c.io_path; }, 4, nullptr},
      {"no equals sign\n", [](auto& c) { return c.io_path; }, 4, nullptr},
      {"  # IO_PATH=1\n", [](auto& c) { return c.io_path; }, 4,
       "ost_parse_line: Invalid option: # IO_PATH\n"},
      {"BOGUS=1\n", [](auto& c) { return c.io_path; }, 4, "ost_parse_line: Invalid option: BOGUS\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Rows must not depend on their order, so what an earlier row stored is dropped first.
    pgn_config_reset();
    if (c.before != nullptr) parse(c.before);
    // Comes after the preparing line, so that only messages of the line under test are counted.
    g_msgs.clear();
    parse(c.line);
    EXPECT_EQ(c.field(pgn_config()), c.want);
    if (c.message != nullptr) {
      // The size is asserted before indexing; on a mismatch the test ends here, and the checks
      // below do not read a missing entry.
      ASSERT_EQ(g_msgs.size(), 1u);
      EXPECT_EQ(g_msgs[0].first, 3);
      EXPECT_EQ(g_msgs[0].second, c.message);
    } else {
      // The streamed text is evaluated only when the check fails, that is when the list has an
      // entry, so g_msgs[0] is not touched on an empty list.
      EXPECT_TRUE(g_msgs.empty()) << g_msgs[0].second;
    }
  }
}

// Obsolete keys are reported at level 4, unlike the level 3 used for the invalid values and
// unknown keys in KeysTable.
TEST_F(ConfigTest, ObsoleteKeysWarn) {
  parse("RECONNECT_ALLOWED=1\n");
  parse("USE_POLL=0\n");
  ASSERT_EQ(g_msgs.size(), 2u);
  EXPECT_EQ(g_msgs[0], std::make_pair(4, std::string("Ignoring obsolete parameter \"RECONNECT_ALLOWED\".\n")));
  EXPECT_EQ(g_msgs[1], std::make_pair(4, std::string("Ignoring obsolete parameter \"USE_POLL\".\n")));
}

TEST_F(ConfigTest, PathOptimizationSettings) {
  parse("PATH_OPTIMIZATION_BLACKLIST=host1, 10.0.0.2\n");
  // The text is kept as written, with the blank after the comma; the next check shows that the
  // blank is not part of the entry when matching.
  EXPECT_EQ(path_opt_blacklist_text(), "host1, 10.0.0.2");
  EXPECT_TRUE(path_opt_blacklisted("10.0.0.2"));
  // Entries match as a whole: "host" is a prefix of "host1" but is not listed.
  EXPECT_FALSE(path_opt_blacklisted("host"));
  parse("PATH_OPTIMIZATION_BLACKLIST=a, b, *\n");
  // An entry "*" replaces the whole list, so "a" and "b" are gone.
  EXPECT_EQ(path_opt_blacklist(), std::vector<std::string>{"*"});

  struct Case {
    const char* value;
    int64_t want;
    // Text in the parentheses of the message, or null for an accepted value. With libstdc++,
    // "stoll" is the exception text both for input that is no number (abc) and for one beyond 64
    // bits (twenty nines).
    const char* error;
  } cases[] = {
      {"250", 250, nullptr},
      {"abc", 250, "stoll"},
      {"99999999999999999999", 250, "stoll"},
      {"0", 250, "Value must be greater than zero"},
      {"-4", 250, "Value must be greater than zero"},
      {"1", 1, nullptr},
      {"5000000000", 5000000000, nullptr},
  };
  // The timeout is not reset between rows, only the messages are, so row order matters: 250 is
  // stored first and is the value in force when the refused rows arrive.
  for (const Case& c : cases) {
    g_msgs.clear();
    parse(std::string("PATH_OPTIMIZATION_PROBE_TIMEOUT_MS=") + c.value + "\n");
    if (c.error != nullptr) {
      ASSERT_EQ(g_msgs.size(), 1u) << c.value;
      EXPECT_EQ(g_msgs[0].second,
                std::string("APO: Unable to parse \"") + c.value +
                    "\" as an acceptable value for PATH_OPTIMIZATION_PROBE_TIMEOUT_MS, ignoring. (" +
                    c.error + ".)\n");
    } else {
      EXPECT_EQ(path_opt_get_probe_timeout(), c.want);
    }
  }
  // The last row's value stays in force. It does not fit 32 bits, where it would be cut to
  // 5000000000 - 4294967296 = 705032704, so this also proves 64-bit storage.
  EXPECT_EQ(path_opt_get_probe_timeout(), 5000000000);
}

TEST_F(ConfigTest, ReadsFileCommentsAndLongLinesInPieces) {
  char path[] = "/tmp/vvconfXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // mkstemp is used just to create a file with a unique name; the content is written through a
  // stream of its own.
  close(fd);
  {
    // The inner block closes the stream, which flushes the text to the file before read_config
    // opens it.
    std::ofstream out(path);
    out << "# comment IO_PATH=1\n";
    out << "; LOG_FILE_LIMIT=7\n";
    out << "LOG_FILE_LIMIT=5\n";
    // 126 characters, then a second piece that is parsed as its own line.
    out << "OPDUP_MBYTES=1" << std::string(112, ' ') << "TCP_NODELAY=0\n";
  }
  EXPECT_EQ(read_config(log_, path), 0);
  EXPECT_EQ(pgn_config().io_path, 4);
  EXPECT_EQ(pgn_config().log_file_limit, 5);
  // The default is 1024, so 1 shows that the first piece was applied and that its 112 trailing
  // blanks do no harm.
  EXPECT_EQ(pgn_config().opdup_mbytes, 1);
  // The default is -1, so 0 can only come from the second piece of the long line: 14 + 112 = 126
  // characters fill the first piece, and the rest starts with the key.
  EXPECT_EQ(pgn_config().tcp_nodelay, 0);
  unlink(path);
  // With the file unlinked the open fails, which is reported as 1.
  EXPECT_EQ(read_config(log_, path), 1);
}

TEST_F(ConfigTest, PrintConfigWritesEveryValue) {
  // print_config writes at level 6, so the log has to let that level through.
  LogSetDebugLevel(log_, 6);
  print_config(log_, "Dalvex");
  // Count and positions are fixed here: a setting added to print_config changes 29, here and in
  // the loop below, and shifts the indexes of the lines after it.
  ASSERT_EQ(g_msgs.size(), 29u);
  EXPECT_EQ(g_msgs[0].second, "IO_PATH=Dalvex\n");
  // Nagle's algorithm is off unless the file says TCP_NODELAY=0.
  EXPECT_EQ(g_msgs[17].second, "TCP_NODELAY=ENABLED\n");
  // An optional setting left at -1 is printed in words, not as a number.
  EXPECT_EQ(g_msgs[18].second, "TCP_KEEPIDLE=current OS setting\n");
  EXPECT_EQ(g_msgs[22].second, "LEGACY_BACKUP_OPT=10\n");
  EXPECT_EQ(g_msgs[25].second, "READ_CONNECTIONS=4\n");
  EXPECT_EQ(g_msgs[26].second, "EXIT_CLOSE_TIMEOUT=60\n");
  EXPECT_EQ(g_msgs[28].second, "DATA_CONNECTION_PASSWORD=(built-in)\n");
  // std::pair deduces its types by value, so both literals decay to const char* and the two pairs
  // share one type, as the braced list requires.
  for (auto [value, text] : {std::pair{0, "TCP_NODELAY=DISABLED\n"}, std::pair{1, "TCP_NODELAY=ENABLED\n"}}) {
    // Written straight into the shared record, past the parser; the reset in the next SetUp undoes
    // it.
    pgn_config().tcp_nodelay = value;
    g_msgs.clear();
    print_config(log_, "Dalvex");
    ASSERT_EQ(g_msgs.size(), 29u);
    EXPECT_EQ(g_msgs[17].second, text);
  }
  // The product name is used only for 4, so "x" must not show up for 1 or for an unsupported
  // value.
  EXPECT_STREQ(io_path_name(1, "x"), "DM");
  EXPECT_STREQ(io_path_name(2, "x"), "Unknown");
}

// The data connection password is a setting; its value never reaches the
// log.
TEST_F(ConfigTest, DataConnectionPasswordIsNeverPrinted) {
  // An array, not a literal, because the parser writes into the line.
  char line[128] = "DATA_CONNECTION_PASSWORD=Quite-Secret-42\n";
  ost_parse_line(log_, line);
  EXPECT_EQ(pgn_data_connection_password(), "Quite-Secret-42");
  // Level 9 admits lines more detailed than the level 6 of print_config, so a value leaked at such
  // a level would be caught as well.
  LogSetDebugLevel(log_, 9);
  print_config(log_, "Dalvex");
  bool said_set = false;
  // The list was not cleared after parsing, so captured messages of the parser are searched too.
  for (const auto& m : g_msgs) {
    // Looks for the leading part of the value, so that a shortened print is also found.
    EXPECT_EQ(m.second.find("Quite-Secret"), std::string::npos) << m.second;
    said_set = said_set || m.second == "DATA_CONNECTION_PASSWORD=(set)\n";
  }
  // Without this the loop would pass even if nothing had been printed.
  EXPECT_TRUE(said_set);
  // The password is stored outside pgn_config_t, yet the reset must bring back the built-in one
  // too, or it would carry over into later tests.
  pgn_config_reset();
  EXPECT_EQ(pgn_data_connection_password(), pgn_data_connection_password_default());
}

}  // namespace
