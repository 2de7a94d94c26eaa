// The administration tool's output forms and command line.
#include "tools/ombrind-admin/admin_cli.h"
#include "tools/ombrind-admin/admin_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/rope.h"
#include "revireraz/lib/admin/bp_report.h"
#include "revireraz/lib/admin/bp_settings_array.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_settings_text.h"
#include "revireraz/lib/bp_statistics.h"
#include "tools/ombrind-admin/admin_report.h"

namespace {

using namespace ombrind_admin;

// Sizes below 1024 stay whole bytes, and larger ones get one decimal. 1048575 B is 1023.999 KiB,
// which one decimal would show as 1024.0 KiB, so it has to move up to 1.0 MiB. UINT64_MAX is one
// byte short of 16 EiB and rounds to 16.0 in the largest unit.
TEST(AdminCli, BinarySizes) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1.0 MiB"},  // 1023.999 KiB
      {1048576, "1.0 MiB"},
      {5ull << 30, "5.0 GiB"},
      {(1ull << 40) + (1ull << 39), "1.5 TiB"},
      {UINT64_MAX, "16.0 EiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(binary_size(bytes), text) << bytes;
}

// Two blanks separate the columns, and the header counts towards a column's width. TAG is padded
// to the 6 characters of ABCDEF, REFS keeps its own 4, and LENGTH is padded on the left to the 7
// of "1.0 KiB".
TEST(AdminCli, TablesAlignTheirColumns) {
  EXPECT_EQ(format_table({"TAG", "REFS", "LENGTH"}, {{"AB", "1", "1.0 KiB"}, {"ABCDEF", "12", "0 B"}},
                         {false, true, true}),
            "TAG     REFS   LENGTH\n"
            "AB         1  1.0 KiB\n"
            "ABCDEF    12      0 B\n");
  // A last column of text carries no trailing blanks.
  EXPECT_EQ(format_table({"A", "B"}, {{"x", ""}, {"yy", "z"}}, {false, false}), "A   B\nx\nyy  z\n");
}

TEST(AdminCli, JsonStringsAndClocks) {
  EXPECT_EQ(json_string("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(json_string(std::string("\n\x01\xff", 3)), "\"\\u000a\\u0001\\u00ff\"");
  EXPECT_EQ(clock_text(7), "0:07");
  // 750 is 12 * 60 + 30. Minutes get a leading zero only behind hours: 3723 is 3600 + 2 * 60 + 3,
  // hence 1:02:03.
  EXPECT_EQ(clock_text(750), "12:30");
  EXPECT_EQ(clock_text(3723), "1:02:03");
}

TEST(AdminCli, ProgressLines) {
  // Nothing done and nothing left counts as finished, so 0 of 0 gives 100% instead of a division
  // by zero.
  EXPECT_EQ(progress_line({0, 0, 0, 0}), "100% 0 clusters done, 0 left, 0 B reclaimed");
  // With nothing done there is no rate to extend, so the time left is omitted although 5 seconds
  // have passed.
  EXPECT_EQ(progress_line({0, 10, 0, 5}), "0% 0 clusters done, 10 left, 0 B reclaimed");
  // 30 done in 60 s, 90 left: 180 s more.
  EXPECT_EQ(progress_line({30, 90, 3 << 20, 60}), "25% 30 clusters done, 90 left, 3.0 MiB reclaimed, 3:00 left");
}

TEST(AdminCli, ErrorReports) {
  bv_test_core_init();
  error_stack* es = errstack_create(10019, "BLOB is in use by another operation.");
  // error_report destroys es, so the test must neither use it nor destroy it after this call.
  EXPECT_EQ(error_report("BLOB AB was not deleted.", es, "run it again later"),
            "ombrind-admin: BLOB AB was not deleted.\n"
            "  server: BLOB is in use by another operation.\n"
            "  code: 10019\n"
            "  try: run it again later\n");
}

// Runs parse_options alone over accepted and rejected lines; no command is carried out. A new
// option or command needs rows for the commands that take it and for one that must refuse it.
TEST(AdminCli, CommandLines) {
  struct Case {
    std::vector<const char*> args;
    int rc;
  };
  // The rows leave out the program name. Many rejected ones are an accepted line with one thing
  // changed: --json passes with status but not with compact, and --local passes with report but
  // not with status, which needs a running server.
  const Case cases[] = {
      {{"--root", "/r", "status"}, kDone},
      {{"--root", "/r", "status", "--json"}, kDone},
      {{"--server", "@127.0.0.1", "list", "--from", "AB", "--json"}, kDone},
      {{"--root", "/r", "delete", "AB", "--all", "--no-wait"}, kDone},
      {{"--root", "/r", "flush"}, kDone},
      {{"--root", "/r", "flush", "0x75e"}, kDone},
      {{"--root", "/r", "terminate"}, kDone},
      {{"--root", "/r", "defrag", "3"}, kDone},
      {{"compact", "--help"}, kDone},
      {{"--root", "/r", "server", "get"}, kDone},
      {{"--root", "/r", "server", "set", "LogFileSeverity=Debug", "vserver.MaxClients=4"}, kDone},
      {{"--root", "/r", "pool", "set", "LiberateClusterCount=5"}, kDone},
      {{"--root", "/r", "reopen-logs"}, kDone},
      {{"--root", "/r", "liberate", "--clusters", "3,4", "--no-compact"}, kDone},
      {{"--root", "/r", "tunnel", "/run/x.sock"}, kDone},
      {{"--root", "/r", "server"}, kUsage},                     // neither get nor set
      {{"--root", "/r", "server", "set"}, kUsage},              // nothing to set
      {{"--root", "/r", "server", "get", "x=1"}, kUsage},       // get takes nothing
      {{"--root", "/r", "pool", "get"}, kUsage},                // only set
      {{"--root", "/r", "tunnel"}, kUsage},                     // no socket
      {{"--root", "/r", "compact", "--no-compact"}, kUsage},    // not a liberate
      {{"--root", "/r"}, kUsage},                               // no command
      {{"status"}, kUsage},                                     // no server
      {{"--root", "/r", "--server", "@h", "status"}, kUsage},   // both
      {{"--root", "/r", "erase"}, kUsage},                      // unknown command
      {{"--root", "/r", "delete"}, kUsage},                     // no tag
      {{"--root", "/r", "defrag", "1", "2"}, kUsage},           // too many
      {{"--root", "/r", "compact", "--json"}, kUsage},          // nothing listed
      {{"--root", "/r", "list", "--all"}, kUsage},              // not a delete
      {{"--root", "/r", "status", "--verbose"}, kUsage},        // unknown option
      {{"--root"}, kUsage},                                     // no value
      {{"--root", "/r", "report"}, kDone},
      {{"--root", "/r", "report", "full", "--json"}, kDone},
      {{"--local", "/r", "report", "stats", "--raw"}, kDone},
      {{"--local", "/r", "blobs", "--tag", "AB"}, kDone},
      {{"--root", "/r", "connections", "--xml"}, kDone},
      {{"--root", "/r", "dump", "Metrics", "NoResetMetrics"}, kDone},
      {{"--local", "/r", "dump", "Cluster", "1", "DontDumpData", "DontListMetaData"}, kDone},
      {{"--root", "/r", "report", "everything"}, kUsage},      // no such kind
      {{"--root", "/r", "report", "--json", "--raw"}, kUsage},  // one form
      {{"--root", "/r", "blobs", "--xml"}, kUsage},             // not connections
      {{"--root", "/r", "list", "--tag", "AB"}, kUsage},        // not blobs
      {{"--root", "/r", "dump"}, kUsage},                       // no type
      {{"--root", "/r", "dump", "T", "1", "2", "3", "4", "5", "6", "7", "8"}, kUsage},  // eight arguments
      {{"--local", "/r", "connections"}, kUsage},               // a stopped pool has none
      {{"--local", "/r", "status"}, kUsage},                    // needs the server
      {{"--local", "/r", "--root", "/r", "report"}, kUsage},    // both
  };
  for (const Case& k : cases) {
    // The arguments are string literals behind const_cast, so parse_options must not write through
    // argv. The first element stands for the program name, as in main.
    std::vector<char*> argv{const_cast<char*>("ombrind-admin")};
    std::string line;
    for (const char* a : k.args) {
      argv.push_back(const_cast<char*>(a));
      line += std::string(a) + " ";
    }
    // Fresh options for each row, so a flag set by one command line cannot make the next one pass
    // or fail.
    Options o;
    std::string err;
    EXPECT_EQ(parse_options(static_cast<int>(argv.size()), argv.data(), &o, &err), k.rc) << line << err;
    // A usage error without a complaint would leave the user with nothing but the exit status.
    if (k.rc == kUsage) {
      EXPECT_FALSE(err.empty()) << line;
    }
  }
}

// Derives the space figures from raw statistics, first on an empty report where the divisors are
// zero, then on numbers small enough to check by hand.
TEST(AdminCli, ReportFiguresAndTheirZeroDivisors) {
  bp_report_t* r = bp_report_create();
  const SpaceFigures none = space_figures(r);
  EXPECT_EQ(ratio_text(none.dedup), "n/a");
  EXPECT_EQ(ratio_text(none.compression), "n/a");
  EXPECT_EQ(ratio_text(none.overall), "n/a");
  // A negative occupancy means that there is no index to measure, which keeps it apart from an
  // index that is empty.
  EXPECT_LT(index_occupancy(r), 0);
  // Two copies of 1000 bytes in 250-byte blocklets, stored at half size.
  bp_report_set_statistic(r, BP_STAT_INPUT_BYTES, 2000);
  // The expected unique size is 1000, so 4 bytes for each of the 4 blocklets come off these 1016.
  // The dedup ratio is then 2000 / 1000 and the compression ratio 1000 / 500.
  bp_report_set_statistic(r, BP_STAT_SERIALISED_PRE_DATA_BYTES, 1016);
  bp_report_set_statistic(r, BP_STAT_DATA_BLOCKLETS, 4);
  bp_report_set_statistic(r, BP_STAT_DATA_BYTES, 500);
  bp_report_set_statistic(r, BP_STAT_DISK, 800);
  bp_report_set_statistic(r, BP_STAT_DELETED_BYTES, 7);
  bp_report_set_field(r, BP_REPORT_F_INDEX_BUCKETS, 10);
  // 105 used entries are expected to give 0.25, that is 105 of 420, so each of the 10 buckets
  // counts for 42 entries.
  bp_report_set_field(r, BP_REPORT_F_INDEX_USED_ENTRIES, 105);
  const SpaceFigures s = space_figures(r);
  EXPECT_EQ(s.logical, 2000u);
  EXPECT_EQ(s.unique, 1000u);
  EXPECT_EQ(s.stored, 500u);
  // Saved is logical less disk, 2000 - 800. The overall ratio uses the same pair, 2000 / 800 =
  // 2.50, so it differs from dedup times compression, which would be 4.00.
  EXPECT_EQ(s.saved, 1200u);
  EXPECT_EQ(s.awaiting, 7u);
  EXPECT_EQ(ratio_text(s.dedup), "2.00");
  EXPECT_EQ(ratio_text(s.compression), "2.00");
  EXPECT_EQ(ratio_text(s.overall), "2.50");
  EXPECT_DOUBLE_EQ(index_occupancy(r), 0.25);
  // Disk above logical: nothing saved, not a wrapped number.
  bp_report_set_statistic(r, BP_STAT_DISK, 5000);
  // 2000 - 5000 in unsigned arithmetic would come out as a huge number, so the result is held at
  // 0.
  EXPECT_EQ(space_figures(r).saved, 0u);
  const std::string text = report_text(r, false);
  // The newlines inside the searched text pin whole lines, including their indentation and the
  // column of the values. The ratio is still 2.00 because the disk figure does not enter into it.
  EXPECT_NE(text.find("\n  Dedup ratio:         2.00\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  Occupancy:           25.0%\n"), std::string::npos) << text;
  // These times were not set in the report, and each has its own wording for that case.
  EXPECT_NE(text.find("\n  Created:             Unknown.\n  Upgraded:            None.\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  Server start:        Not running.\n"), std::string::npos) << text;
  bp_report_destroy(r);
}

// Takes settings through the report and its text form back into a settings object. The parser has
// to accept the whole text, but only ClusterBodySize is compared afterwards.
TEST(AdminCli, SettingsTextOfAReportReadsBackAsTheSameSettings) {
  bp_settings_t* defaults = bp_settings_create();
  bp_settings_set_int(defaults, 23, 4 << 20);  // ClusterBodySize
  bp_report_t* r = bp_report_create();
  bp_settings_array_fill(bp_report_settings(r), defaults);
  const std::string text = report_settings_text(r);
  rope* t = rope_create_from_text(text.c_str());
  bp_settings_t* read = bp_settings_create();
  uint32_t failing = 0;
  uint64_t line = 0;
  error_stack* es = bp_settings_parse_file_text(t, read, &failing, &line);
  // The message is built from es before es is destroyed below. A failed EXPECT lets the test go
  // on, so the objects are still released.
  EXPECT_EQ(es, nullptr) << (es ? errstack_to_text(es, kErrstackSingleLine) : "") << " line " << line << "\n" << text;
  if (es) errstack_destroy(es);
  EXPECT_EQ(bp_settings_get_int(read, 23), 4 << 20);
  rope_destroy(t);
  bp_settings_destroy(read);
  bp_settings_destroy(defaults);
  bp_report_destroy(r);
}

// What `server set` sends, what `server get` prints, and the lists of
// `pool set` and `liberate --clusters`.
TEST(AdminCli, SettingsItemsAndClusterLists) {
  std::string server, vserver, problem;
  // Items with the "vserver." prefix go to the second text without it, and the rest go to the
  // first in the order given. MaxClients can therefore be set in both at once.
  ASSERT_TRUE(server_set_texts({"LogFileSeverity=Debug", "vserver.MaxClients=Unlimited", "MaxClients=10"}, &server,
                               &vserver, &problem));
  EXPECT_EQ(server, "LogFileSeverity=Debug:MaxClients=10");
  EXPECT_EQ(vserver, "MaxClients=Unlimited");
  // A name without a value, an empty name and an empty value are refused. So is a colon inside a
  // value: it separates settings in the joined text and would add a second one.
  for (const char* bad : {"LogFileSeverity", "=Debug", "MaxClients=", "LogFileSeverity=Debug:MaxClients=3"})
    EXPECT_FALSE(server_set_texts({bad}, &server, &vserver, &problem)) << bad;
  // The reverse of the above: each colon becomes a line end, and the virtual server's settings get
  // their prefix back. Empty texts give no lines at all.
  EXPECT_EQ(server_get_lines("LogFileSeverity=Warning:MaxClients=256", "MaxClients=Unlimited"),
            "LogFileSeverity=Warning\nMaxClients=256\nvserver.MaxClients=Unlimited\n");
  EXPECT_EQ(server_get_lines("", ""), "");

  std::string text;
  ASSERT_TRUE(pool_settings_text({"LiberateClusterCount=5", "CompactThreadCount=2"}, &text, &problem));
  EXPECT_EQ(text,
            "=====(BeginRevirerazSettingsV2)=====\nLiberateClusterCount 5\nCompactThreadCount 2\n"
            "=====(EndRevirerazSettingsV2)=====\n");
  // The settings text holds one "name value" pair per line, so a blank in the name, a line break
  // in the value or a "#" would change how it reads back.
  for (const char* bad : {"LiberateClusterCount", "Liberate ClusterCount=5", "A=1\nB 2", "A=1 # c"})
    EXPECT_FALSE(pool_settings_text({bad}, &text, &problem)) << bad;

  std::vector<uint32_t> clusters;
  EXPECT_TRUE(parse_cluster_list("3,7,4294967295", &clusters));
  EXPECT_EQ(clusters, (std::vector<uint32_t>{3, 7, 4294967295u}));
  // Cluster numbers run from 1 to 4294967295 in plain decimal. 4294967296 must fail and not wrap
  // to 0, and an empty element fails even at the end of the list.
  for (const char* bad : {"", "0", "3,,4", "3,", "-1", "4294967296", "0x10", "1 2"})
    EXPECT_FALSE(parse_cluster_list(bad, &clusters)) << bad;

  // The four counts all differ, so a swapped pair in the line would show.
  bp_liberate_status s;
  s.pass = 2;
  s.clusters_processed = 120;
  s.clusters_total = 250;
  s.blobs_filtered = 3;
  s.blobs_in_tree = 7;
  EXPECT_EQ(liberate_progress_line(s), "pass 2: 120 of 250 clusters, 3 of 7 BLOBs filtered");
}

}  // namespace
