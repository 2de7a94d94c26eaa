// Reports and dumps: the client halves against replies written by hand,
// the texts of the BLOBs report and the connections report against text
// written by hand, the distributions, and the server halves of Report,
// BLOBReport and Dump on a real, empty pool.
#include <signal.h>

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lib_brisvane_c/bv_metrics.h"
#include "lib_brisvane_c/bv_net_test_util.h"
#include "lib_brisvane_c/bv_socket.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/datetime.h"
#include "lib_brisvane_c/diagnost.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"
#include "revireraz/lib/admin/bp_config.h"
#include "revireraz/lib/admin/bp_pool_test_util.h"
#include "revireraz/lib/admin/bp_report.h"
#include "revireraz/lib/admin/bp_settings_array.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_serve_test_util.h"
#include "revireraz/lib/wire/bp_trans.h"
#include "revireraz/lib/wire/bp_trans_dump.h"
#include "revireraz/lib/wire/bp_trans_report.h"
#include "revireraz/lib/wire/wire_test_util.h"

namespace {

using bpwire::be4;
using bpwire::be8;
using bpwire::channel_text;
using bpwire::script;
using bpwire::take_failure;
using pooltest::Joined;
using vvtest::Take;

using bpwire::Link;

// Text written to an output stream.
class Text {
 public:
  // The rope has to exist before the stream is attached to it. It does, because rope_ is declared
  // ahead of os_ and members are initialised in that order.
  Text() : rope_(rope_create_from_text("")), os_(os_create()) { os_att_rope(os_, rope_); }
  // The stream goes first, since it is still attached to the rope and must not outlive it.
  ~Text() {
    os_destroy(os_);
    rope_destroy(rope_);
  }
  o_stream* os() { return os_; }
  std::string str() {
    // Text may still sit in the stream, so it is flushed before the rope is read. The std::string
    // result is a copy, which stays valid when more is written or the object is gone.
    os_flush(os_);
    return rope_data_const(rope_);
  }

 private:
  rope* rope_;
  o_stream* os_;
};

// A value array: count, then the values.
std::string values(uint32_t count, std::initializer_list<uint64_t> v) {
  // The count is written as given and not taken from v, so a caller has to keep the two in step.
  // values(2, {7, 8}) makes 4 + 2 * 8 = 20 bytes.
  std::string out = be4(count);
  for (uint64_t x : v) out += be8(x);
  return out;
}

// Base for the tests that need no pool session: replies come from a script or are handed straight
// to a parser or printer.
class ReportWireTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pooltest::Init(); }
};

// ---- Report, client ---------------------------------------------------------------

TEST_F(ReportWireTest, ReportReplyFillsTheRecordShortArraysZeroLongOnesCut) {
  // The scripted peer reads the request and answers it, while the real client half runs against it
  // in the test body.
  Link link;
  std::string word, kind;
  // 600 statistics: the six beyond 594 are dropped.
  std::string stats = be4(600);
  // Each value gives away its own index: statistic 593, the last one kept, must read 1593, and
  // 1594 to 1599 are the surplus.
  for (uint64_t i = 0; i < 600; ++i) stats += be8(1000 + i);
  link.serve([&](bv_transact* tr) {
    word = channel_text(tr, 0);
    kind = channel_text(tr, 1);
    // Two of the 122 fields and one of the 42 states are sent, so the rest must come out as zero.
    // Channel 7 is left out, which a Sum reply may do because channels 4 and 6 hold data.
    script(tr, {{0, be4(0)}, {1, ""}, {2, "/pools/a/"}, {3, values(2, {7, 8})}, {4, stats},
                {5, be4(0)}, {6, values(1, {99})},
                {8, be4(0x12345678) + be4(0x22222222) + be4(0x33333333) + be4(0x44444444)}});
  });
  bp_report_t* r = bp_report_create();
  EXPECT_EQ(take_failure(bp_trans_report_request(link.client, BP_REPORT_SUMMARY, r)).code, 0);
  // The handler fills word and kind by reference, so they may be read only once it has finished.
  link.join();
  EXPECT_EQ(word, "Report");
  EXPECT_EQ(kind, "Sum");
  EXPECT_STREQ(bp_report_get_root(r), "/pools/a/");
  EXPECT_EQ(bp_report_get_field(r, 0), 7u);
  EXPECT_EQ(bp_report_get_field(r, 1), 8u);
  // Field 2 is the first one not sent and field 121 the last of the record; together they show
  // that the zeroing runs to the end of the array.
  EXPECT_EQ(bp_report_get_field(r, 2), 0u);
  EXPECT_EQ(bp_report_get_field(r, 121), 0u);
  EXPECT_EQ(bp_report_get_statistic(r, 0), 1000u);
  EXPECT_EQ(bp_report_get_statistic(r, 593), 1593u);
  EXPECT_EQ(bp_report_get_state(r, 0), 99u);
  EXPECT_EQ(bp_report_get_state(r, 41), 0u);
  const bp_report_times t = bp_report_get_times(r);
  EXPECT_EQ(t.created, 0x12345678u);
  EXPECT_EQ(t.upgraded, 0x22222222u);
  EXPECT_EQ(t.opened, 0x33333333u);
  EXPECT_EQ(t.server_start, 0x44444444u);
  EXPECT_EQ(t.report, 0u);  // not transferred
  bp_report_destroy(r);
}

TEST_F(ReportWireTest, ReportRepliesThatDoNotAddUp) {
  struct Case {
    const char* name;
    std::map<uint32_t, std::string> reply;
    int32_t code;
    std::vector<std::string> lines;
  };
  // Each reply starts with a status of success, so the failure comes from parsing the arrays. In
  // the second case channel 7 alone gets past the compatibility check, and then channels 4 and 6
  // lack even a count. In the third a count of 5 asks for 40 bytes where 8 follow. In the fourth a
  // single byte stands where a 4-byte count belongs.
  const std::vector<Case> cases = {
      {"an old server: nothing on 4, 6 and 7",
       {{0, be4(0)}, {1, ""}, {2, "/p/"}, {3, values(1, {1})}},
       7,
       {"The client and server report transactions are incompatible. Try upgrading the server."}},
      {"only channel 7 of the three: compatible, but no arrays",
       {{0, be4(0)}, {1, ""}, {3, values(0, {})}, {5, be4(0)}, {7, be4(0)}},
       10021,
       {"Error retrieving report values."}},
      {"fields counted but missing",
       {{0, be4(0)}, {1, ""}, {3, be4(5) + be8(1)}, {4, values(0, {})}, {5, be4(0)}, {6, values(0, {})}},
       10021,
       {"Error retrieving report values."}},
      {"states shorter than a count",
       {{0, be4(0)}, {1, ""}, {3, values(0, {})}, {4, values(0, {})}, {5, be4(0)}, {6, "\x01"}},
       10021,
       {"Error retrieving report values."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    link.serve([&](bv_transact* tr) {
      // The request word is consumed before the answer; the kind does not matter here, as the
      // reply is fixed by the case.
      channel_text(tr, 0);
      script(tr, c.reply);
    });
    bp_report_t* r = bp_report_create();
    auto f = take_failure(bp_trans_report_request(link.client, BP_REPORT_FULL, r));
    link.join();
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.lines, c.lines);
    bp_report_destroy(r);
  }
}

TEST_F(ReportWireTest, IndexTreeIsTheWordOfTheIndexKind) {
  Link link;
  std::string kind;
  link.serve([&](bv_transact* tr) {
    channel_text(tr, 0);
    kind = channel_text(tr, 1);
    // The arrays are present but hold no values, which is valid: a count of 0 zeroes the whole
    // array. Channel 7 carries the u32 0 of an IndexTree reply.
    script(tr, {{0, be4(0)}, {1, ""}, {3, values(0, {})}, {4, values(0, {})}, {5, be4(0)}, {6, values(0, {})},
                {7, be4(0)}});
  });
  bp_report_t* r = bp_report_create();
  EXPECT_EQ(take_failure(bp_trans_report_request(link.client, BP_REPORT_INDEX, r)).code, 0);
  link.join();
  // The word on the wire differs from the display name of the same kind, which is "Index".
  EXPECT_EQ(kind, "IndexTree");
  bp_report_destroy(r);
}

TEST_F(ReportWireTest, KindWordsAndNames) {
  struct Case {
    uint32_t kind;
    const char* word;
    const char* name;
  };
  // Word and name are separate tables. Kind 1 is "Sum" on the wire and "Summary" in text, and kind
  // 5 has a name but no word, so it cannot be asked for with a Report request. Kinds 3, 4 and 9
  // have neither.
  const Case cases[] = {{0, "Full", "Full"},          {1, "Sum", "Summary"},         {2, "Quick", "Quick"},
                        {3, nullptr, nullptr},        {4, nullptr, nullptr},         {5, nullptr, "BLOBs"},
                        {6, "IndexTree", "Index"},    {7, "Settings", "Settings"},   {8, "Stats", "Stats"},
                        {9, nullptr, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // EXPECT_STREQ takes two null pointers as equal and a null and an empty string as different,
    // so the null rows of the table need no branch of their own.
    EXPECT_STREQ(bp_report_kind_word(c.kind), c.word);
    EXPECT_STREQ(bp_report_kind_name(c.kind), c.name);
  }
  uint32_t kind = 99;
  // The display name is no wire word, and neither is the right word in the wrong case.
  EXPECT_FALSE(bp_report_kind_from_word("Summary", &kind));
  EXPECT_FALSE(bp_report_kind_from_word("sum", &kind));
  EXPECT_TRUE(bp_report_kind_from_word("Sum", &kind));
  EXPECT_EQ(kind, 1u);
}

// ---- Distributions ------------------------------------------------------------------

TEST_F(ReportWireTest, DistributionsCountEachValueIntoItsDecade) {
  struct Case {
    uint32_t base;
    uint64_t value;
    int field;  // -1: counted nowhere
  };
  // A decade includes its upper end: from base 27, the values 1 to 10 go to field 28, 11 to 100 to
  // field 29, and so on up to 1000000000 in field 36. Anything larger goes to field 37, except
  // 0xffffffff, which is counted nowhere. Zero has a field of its own at base 27 but is dropped at
  // base 38.
  const Case cases[] = {
      {27, 0, 27},           {27, 1, 28},          {27, 10, 28},          {27, 11, 29},
      {27, 100, 29},         {27, 101, 30},        {27, 1000000000, 36},  {27, 1000000001, 37},
      {27, 0xffffffff, -1},  {27, 0xfffffffe, 37}, {38, 0, -1},           {38, 1, 39},
      {38, 10, 39},          {38, 11, 40},         {38, 1000000000, 47},  {38, 1000000001, 48},
      {38, 0xffffffff, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.base) + " " + std::to_string(c.value));
    bp_report_t* r = bp_report_create();
    bp_report_count_distribution(r, c.base, c.value);
    // Both distributions, fields 27 to 37 and 38 to 48, are scanned, so a count that lands in the
    // wrong one is noticed. A field of -1 becomes 4294967295 in the cast, which matches no f, so
    // every field is then expected to be 0.
    for (uint32_t f = 27; f <= 48; ++f) EXPECT_EQ(bp_report_get_field(r, f), f == static_cast<uint32_t>(c.field) ? 1u : 0u) << f;
    bp_report_destroy(r);
  }
}

// ---- BLOBReport ------------------------------------------------------------------------

// Packed date-times by hand: years since 1970, month (0-11), day, hour,
// minute, second in 6, 4, 5, 5, 6 and 6 bits.
uint32_t packed(uint32_t y, uint32_t mo, uint32_t d, uint32_t h, uint32_t mi, uint32_t s) {
  // The year has 6 bits, so 1970 to 2033 fit and a later year would lose its top bits. Months
  // count from 0: packed(2019, 2, 5, 14, 7, 9) puts 49 in the year bits and 2 in the month bits,
  // and prints as 05-Mar-2019 14:07:09.
  return (y - 1970) << 26 | mo << 22 | d << 17 | h << 12 | mi << 6 | s;
}

// The bytes inside each multi-byte number differ, so a reversed byte order would show in a
// comparison. sample_row_bytes spells out the same values and has to change together with this
// function.
bp_blob_report_row_t sample_row() {
  bp_blob_report_row_t row;
  row.position = 0x0102030405060708ull;
  row.sequence = 0x1112131415161718ull;
  row.blob_references = 0x21222324;
  row.blocklet_references = 0x31323334;
  row.length = 0x4142434445464748ull;
  row.blocklet_count = 0x5152535455565758ull;
  row.unique_clusters = 0x61626364;
  row.start_cluster = 0x71727374;
  row.end_cluster = 0x01020304;
  row.flags = 0x1a5;  // only the low byte travels
  // The tag is the 20 bytes a0 to b3, which the text report prints as 40 hexadecimal digits.
  for (int i = 0; i < 20; ++i) row.tag += static_cast<char>(0xa0 + i);
  return row;
}

// The same row, byte by byte from the layout.
std::string sample_row_bytes() {
  // Written out without the encoder, so that encoder and parser are each held to the layout and
  // not merely to one another.
  std::string b;
  // The explicit length is needed because a std::string made from the bare literal would end at
  // its first zero byte.
  b += std::string("\x00\x00\x00\x14", 4);                  // width 20
  b += std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);  // position
  b += std::string("\x21\x22\x23\x24", 4);                  // BLOB refs
  b += std::string("\x31\x32\x33\x34", 4);                  // blocklet refs
  b += std::string("\x41\x42\x43\x44\x45\x46\x47\x48", 8);  // length
  b += std::string(16, '\0');
  b += std::string("\x51\x52\x53\x54\x55\x56\x57\x58", 8);  // blocklets
  b += std::string("\x61\x62\x63\x64", 4);                  // unique
  b += std::string("\x71\x72\x73\x74", 4);                  // start
  b += std::string("\x01\x02\x03\x04", 4);                  // end
  b += std::string("\x11\x12\x13\x14\x15\x16\x17\x18", 8);  // sequence
  // Flags 0x1a5 are cut to their low byte here, so a decoded row has 0xa5 and not the value it was
  // encoded from.
  b += '\xa5';
  for (int i = 0; i < 20; ++i) b += static_cast<char>(0xa0 + i);
  return b;
}

TEST_F(ReportWireTest, BlobReportRowIsSeventyThreeBytesAndTheTag) {
  const std::string bytes = sample_row_bytes();
  // The fixed part is 73 bytes and the tag 20. A slip in the hand-written bytes stops the test
  // here, before the code under test is blamed for it.
  ASSERT_EQ(bytes.size(), 93u);
  EXPECT_EQ(bp_blob_report_row_encode(sample_row(), 20), bytes);
  bp_blob_report_page page;
  // Two equal rows are sent and the second is checked, which proves that the parser steps by the
  // full 93 bytes. The empty times channel is accepted.
  ASSERT_EQ(take_failure(bp_trans_report_blobs_parse(bytes + bytes, be4(2), "/p/", "", &page)).code, 0);
  ASSERT_EQ(page.rows.size(), 2u);
  EXPECT_EQ(page.tag_width, 20u);
  const bp_blob_report_row_t& r = page.rows[1];
  EXPECT_EQ(r.position, 0x0102030405060708ull);
  EXPECT_EQ(r.sequence, 0x1112131415161718ull);
  EXPECT_EQ(r.blob_references, 0x21222324u);
  EXPECT_EQ(r.blocklet_references, 0x31323334u);
  EXPECT_EQ(r.length, 0x4142434445464748ull);
  EXPECT_EQ(r.blocklet_count, 0x5152535455565758ull);
  EXPECT_EQ(r.unique_clusters, 0x61626364u);
  EXPECT_EQ(r.start_cluster, 0x71727374u);
  EXPECT_EQ(r.end_cluster, 0x01020304u);
  EXPECT_EQ(r.flags, 0xa5u);
  EXPECT_EQ(r.tag, sample_row().tag);
  EXPECT_EQ(page.description, "/p/");
}

TEST_F(ReportWireTest, BlobReportPagesThatDoNotAddUp) {
  const std::string row = sample_row_bytes();
  std::string other_width = row;
  // Byte 3 is the low byte of the big-endian width. A row of width 16 is 73 + 16 = 89 bytes long,
  // which is why the case below cuts this one to 89.
  other_width[3] = 16;
  struct Case {
    const char* name;
    std::string rows;
    std::string count;
  };
  // Each case breaks one rule. 1001 is one row above the page limit. 80 bytes hold the fixed part
  // and just 7 of the 20 tag bytes. In the case of differing widths both rows are complete in
  // themselves, so it is the mismatch that must be refused. The huge width comes with 4 + 69 = 73
  // bytes, a whole fixed part, so the width itself has to be checked against what is left.
  const std::vector<Case> cases = {
      {"no count", row, ""},
      {"more rows counted than sent", row, be4(2)},
      {"more than a page", "", be4(1001)},
      {"bytes after the rows", row + "x", be4(1)},
      {"a row cut inside its tag", row.substr(0, 80), be4(1)},
      {"widths differ between rows", row + other_width.substr(0, 89), be4(2)},
      {"a width beyond any tag", be4(0x7fffffff) + std::string(69, '\0'), be4(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bp_blob_report_page page;
    EXPECT_EQ(take_failure(bp_trans_report_blobs_parse(c.rows, c.count, "", "", &page)).code, 10021);
    // A failed parse hands out no partial page, even where the first row was well formed.
    EXPECT_TRUE(page.rows.empty());
  }
}

TEST_F(ReportWireTest, BlobReportRequestCarriesTagAndSkip) {
  Link link;
  std::string word, tag, skip;
  link.serve([&](bv_transact* tr) {
    word = channel_text(tr, 0);
    tag = channel_text(tr, 1);
    skip = channel_text(tr, 2);
    // The times are numbered 1 to 4 in wire order, so the checks on the first and the last of them
    // show whether the order was kept.
    script(tr, {{0, be4(0)}, {1, ""}, {2, sample_row_bytes()}, {3, be4(1)}, {4, "/p/"},
                {5, be4(1) + be4(2) + be4(3) + be4(4)}});
  });
  bp_blob_report_page page;
  // The client sends the tag as it stands: three bytes go out although the row in the reply has a
  // 20-byte tag. Checking the length is left to the server half.
  EXPECT_EQ(take_failure(bp_trans_report_blobs_request(link.client, nullptr, "ABC", 7, &page)).code, 0);
  link.join();
  EXPECT_EQ(word, "BLOBReport");
  EXPECT_EQ(tag, "ABC");
  EXPECT_EQ(skip, be4(7));
  ASSERT_EQ(page.rows.size(), 1u);
  EXPECT_EQ(page.times.created, 1u);
  EXPECT_EQ(page.times.server_start, 4u);
}

// ---- The BLOBs report text --------------------------------------------------------------

TEST_F(ReportWireTest, BlobsReportTextForATwentyByteTag) {
  Text text;
  bp_report_times t;
  // Just the creation time is set. The other times keep their defaults, and each prints its own
  // phrase in the expected text: "None.", "Unknown." and "Not running.".
  t.created = packed(2019, 2, 5, 14, 7, 9);
  bp_report_print_blobs_header(text.os(), "/pools/a/", 20, t);
  bp_blob_report_row_t row = sample_row();
  // Position 0 appears as 1 in the Position column, while the sequence number is printed
  // unchanged. The blocklet references keep the sample's value, as the text has no column for
  // them.
  row.position = 0;
  row.sequence = 42;
  row.blob_references = 2;
  row.length = 123456;
  row.blocklet_count = 3;
  row.unique_clusters = 1;
  row.start_cluster = 5;
  row.end_cluster = 5;
  // Without any flag set, the Flags column reads "Normal".
  row.flags = 0;
  uint64_t counter = 0;
  // The counter belongs to the caller and is raised by each row printed, so one variable has to be
  // carried through a whole report.
  bp_report_print_blob_row(text.os(), row, &counter, 20);
  bp_report_print_separator(text.os(), 20);
  EXPECT_EQ(counter, 1u);
  const std::string eq(135, '=');
  // The report line carries the time of printing.
  std::string got = text.str();
  // The pattern also pins the date format: a line in another form would not be replaced and would
  // fail the comparison below.
  got = std::regex_replace(got, std::regex("Report                           = [0-9]{2}-[A-Z][a-z]{2}-[0-9]{4} "
                                           "[0-9]{2}:[0-9]{2}:[0-9]{2}\n"),
                           "Report                           = NOW\n");
  const std::string expected =
      eq + "\nREVIRERAZ BLOBS REPORT\n" + eq + "\n" +
      "Report                           = NOW\n"
      "Revireraz creation               = 05-Mar-2019 14:07:09\n"
      "Revireraz last structure upgrade = None.\n"
      "Revireraz opened                 = Unknown.\n"
      "Revireraz server start           = Not running.\n"
      "\n"
      "BLOB Statistics for /pools/a/\n" +
      std::string(107, ' ') + "Unique     Start     End\n" +
      std::string(32, ' ') + "BLOB Tag  Position  Sequence BLOB Refs           Length        Blocklets  Clusters"
                             "   Cluster   Cluster      Flags\n" +
      eq + "\n" +
      "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3         1        42         2           123456                3"
      "         1         5         5     Normal\n" +
      eq + "\n";
  EXPECT_EQ(got, expected);
}

// ---- ConnectionsReport ---------------------------------------------------------------------

rope* text_rope(const char* t) { return rope_create_from_text(t); }

TEST_F(ReportWireTest, ConnectionsXmlEscapesAllFiveAndEndsWithoutLineFeed) {
  {
    Text text;
    // Month 2 is March, as in the packed form above.
    bp_report_connections_begin(text.os(), packed(2019, 2, 5, 14, 7, 9));
    bp_vserver_count_t e{};
    // The special characters are divided between id and name, so both fields must go through the
    // escaping: the quote and ampersand are in the id, the apostrophe and both angle brackets in
    // the name.
    bp_vserver_count_init(&e, text_rope("a\"b&c"), text_rope("d'e<f>g"), 3);
    bp_report_connections_entry(text.os(), &e);
    bp_vserver_count_clear(&e);
    bp_report_connections_end(text.os());
    EXPECT_EQ(text.str(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<BFSTConnectionsReport version=\"2\" time=\"05-Mar-2019 14:07:09\">\n"
              "<Connection>\n\t<Id>a&quot;b&amp;c</Id>\n\t<Name>d&apos;e&lt;f&gt;g</Name>\n\t<Count>3</Count>\n"
              "</Connection>\n"
              "</BFSTConnectionsReport>");
  }
  // With no entries the closing tag follows the opening one directly, and there is still no line
  // feed at the end.
  Text empty;
  bp_report_connections_begin(empty.os(), packed(2020, 0, 2, 3, 4, 5));
  bp_report_connections_end(empty.os());
  EXPECT_EQ(empty.str(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<BFSTConnectionsReport version=\"2\" time=\"02-Jan-2020 03:04:05\">\n"
            "</BFSTConnectionsReport>");
}

TEST_F(ReportWireTest, ConnectionsReplyBlocksOnSixFourAndFive) {
  Link link;
  link.serve([&](bv_transact* tr) {
    channel_text(tr, 0);
    // IDs travel on channel 6 and names on channel 4. The first entry has a different text for
    // each, "ost" and "Object store", so swapping the two channels would be noticed; the second
    // entry, "admin" in both, would not reveal it.
    script(tr, {{0, be4(0)}, {1, ""}, {2, be4(0x4d2a1b3c)}, {3, be4(2)},
                {6, be4(3) + "ost" + be4(5) + "admin"},
                {4, be4(12) + "Object store" + be4(5) + "admin"},
                {5, be4(4) + be4(0)}});
  });
  uint32_t time = 0;
  std::vector<bp_vserver_count_t> entries;
  EXPECT_EQ(take_failure(bp_trans_report_connections_request(link.client, &time, &entries)).code, 0);
  link.join();
  EXPECT_EQ(time, 0x4d2a1b3cu);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_STREQ(rope_data_const(entries[0].id), "ost");
  EXPECT_STREQ(rope_data_const(entries[0].name), "Object store");
  EXPECT_EQ(entries[0].count, 4u);
  EXPECT_STREQ(rope_data_const(entries[1].id), "admin");
  EXPECT_EQ(entries[1].count, 0u);
  // The caller owns the entries of a successful request and has to clear them; destroying the
  // vector alone does not go through bp_report_connections_clear.
  bp_report_connections_clear(&entries);
}

TEST_F(ReportWireTest, ConnectionsRepliesThatDoNotAddUp) {
  struct Case {
    const char* name;
    std::string time, count, names, counts, ids;
  };
  // A count of 0xffffffff must be refused by comparing it with the bytes present, before anything
  // is sized by it. The block of the fourth case claims 9 bytes and has 3. In the last case names
  // and IDs are two valid empty blocks each, but two entries need 8 bytes of counts and 4 are
  // there.
  const std::vector<Case> cases = {
      {"no time", "", be4(0), "", "", ""},
      {"no count", be4(1), "", "", "", ""},
      {"a count of four billion with nothing behind it", be4(1), be4(0xffffffff), "", "", ""},
      {"a block longer than its channel", be4(1), be4(1), be4(1) + "a", be4(1), be4(9) + "abc"},
      {"fewer counts than entries", be4(1), be4(2), be4(0) + be4(0), be4(1), be4(0) + be4(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t time = 0;
    std::vector<bp_vserver_count_t> entries;
    EXPECT_EQ(take_failure(bp_trans_report_connections_parse(c.time, c.count, c.names, c.counts, c.ids, &time,
                                                             &entries))
                  .code,
              10021);
    // Failure leaves the list empty, so there is nothing to clear.
    EXPECT_TRUE(entries.empty());
  }
}

// ---- Server halves on a real pool ---------------------------------------------------------------

class ReportServeTest : public bpwire::SessionFixture {};

TEST_F(ReportServeTest, ReportOfEachKindThroughTheServerHalf) {
  // These are the six kinds that have a wire word, so each request the client can send by kind is
  // served once.
  for (uint32_t kind : {BP_REPORT_SUMMARY, BP_REPORT_QUICK, BP_REPORT_INDEX, BP_REPORT_SETTINGS, BP_REPORT_STATS,
                        BP_REPORT_FULL}) {
    SCOPED_TRACE(kind);
    Link link;
    // Starting from -1 keeps a handler that never ran from looking like one that returned 0.
    int result = -1;
    link.serve([&](bv_transact* tr) {
      channel_text(tr, 0);
      // The start time is handed in by the caller and not read from the pool; it must come back
      // unchanged in the fourth packed time, for every kind.
      result = bp_trans_report_serve(tr, log_.log(), session_, 0x1234);
    });
    bp_report_t* r = bp_report_create();
    EXPECT_EQ(Joined(Take(bp_trans_report_request(link.client, kind, r))), "");
    link.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(bp_report_get_times(r).server_start, 0x1234u);
    // For Stats the test looks at nothing beyond the start time; the root, fields, settings and
    // creation time are checked for the other five kinds.
    if (kind != BP_REPORT_STATS) {
      EXPECT_EQ(std::string(bp_report_get_root(r)), root_);
      EXPECT_EQ(bp_report_get_field(r, BP_REPORT_F_ENTRIES_PER_BUCKET), 42u);
      EXPECT_EQ(bp_report_get_field(r, 16), 512u);
      EXPECT_EQ(bp_report_get_setting_int(r, 23), 8388608);  // ClusterBodySize default
      EXPECT_NE(bp_report_get_times(r).created, 0u);
    }
    if (kind == BP_REPORT_INDEX || kind == BP_REPORT_FULL) {
      EXPECT_GT(bp_report_get_field(r, BP_REPORT_F_INDEX_CYCLES), 0u);
      // The bucket total must agree with two other fields of the same report, cycles times field
      // 8, so it holds for any index size. The used entries are 0 because the pool is empty.
      EXPECT_EQ(bp_report_get_field(r, BP_REPORT_F_INDEX_BUCKETS),
                bp_report_get_field(r, BP_REPORT_F_INDEX_CYCLES) * bp_report_get_field(r, 8));
      EXPECT_EQ(bp_report_get_field(r, BP_REPORT_F_INDEX_USED_ENTRIES), 0u);
    }
    bp_report_destroy(r);
  }
}

TEST_F(ReportServeTest, QuickAndSummaryHoldTheSameFields) {
  bp_report_t* a = bp_report_create();
  bp_report_t* b = bp_report_create();
  // Both reports are made straight on the local session, without a link. Their order matters for
  // the operation count compared at the end.
  EXPECT_EQ(Joined(Take(bp_handle_report(session_, log_.log(), BP_REPORT_SUMMARY, a))), "");
  EXPECT_EQ(Joined(Take(bp_handle_report(session_, log_.log(), BP_REPORT_QUICK, b))), "");
  // Fields of the memory bank move between the two; the rest is the pool's.
  for (uint32_t f = 0; f < BP_REPORT_FIELD_COUNT; ++f) {
    if (f == 49 || f == 50 || f == 51 || f == 104 || f == 105 || f == 106) continue;
    EXPECT_EQ(bp_report_get_field(a, f), bp_report_get_field(b, f)) << f;
  }
  for (uint32_t s = 0; s < BP_STAT_COUNT; ++s)
    if (s != BP_STAT_OP_REPORT_COUNT) {
      EXPECT_EQ(bp_report_get_statistic(a, s), bp_report_get_statistic(b, s)) << s;
    }
  // Making a report is itself counted, so the second one sees a count higher by one. That is why
  // this statistic is left out of the loop above.
  EXPECT_EQ(bp_report_get_statistic(b, BP_STAT_OP_REPORT_COUNT), bp_report_get_statistic(a, BP_STAT_OP_REPORT_COUNT) + 1);
  bp_report_destroy(a);
  bp_report_destroy(b);
}

TEST_F(ReportServeTest, UnnamedKindsAndUnknownWordsAreRefused) {
  // Kinds 3 and 9 have neither word nor name, while 5 has a name but no word; all three must be
  // refused in the same way.
  for (uint32_t kind : {3u, 5u, 9u}) {
    SCOPED_TRACE(kind);
    bp_report_t* r = bp_report_create();
    auto f = Take(bp_handle_report(session_, log_.log(), kind, r));
    EXPECT_EQ(f.code, 7);
    ASSERT_EQ(f.lines.size(), 2u);
    EXPECT_EQ(f.lines[0], "Unknown report type.");
    // The kind's name is set into the message in lower case. For a kind without a name nothing is
    // inserted, which leaves two spaces in a row.
    EXPECT_EQ(f.lines[1], kind == 5 ? "Error generating blobs report." : "Error generating  report.");
    bp_report_destroy(r);
  }
  Link link;
  link.serve([&](bv_transact* tr) {
    channel_text(tr, 0);
    bp_trans_report_serve(tr, log_.log(), session_, 0);
  });
  // This request is written by hand because bp_trans_report_request takes a kind and would send
  // "Sum" for it, never the display name "Summary".
  EXPECT_EQ(tr_write_string_eoc_e(link.client, 0, "Report"), nullptr);
  EXPECT_EQ(tr_write_string_eoc_e(link.client, 1, "Summary"), nullptr);
  EXPECT_EQ(tr_send_eot_e(link.client), nullptr);
  // The reply is complete once the server has ended its side; after that the error can be read
  // from the status pair on channels 0 and 1.
  EXPECT_EQ(tr_wait_for_eot_e(link.client), nullptr);
  auto f = take_failure(bp_trans_receive_error(link.client, 0, 1));
  EXPECT_EQ(f.code, 7);
  EXPECT_EQ(f.lines, std::vector<std::string>{"The server received an unknown report type. Try upgrading the server."});
  EXPECT_EQ(tr_end_e(link.client), nullptr);
}

TEST_F(ReportServeTest, BlobReportOfAnEmptyPoolAndAStartTagOfTheWrongLength) {
  {
    Link link;
    link.serve([&](bv_transact* tr) {
      channel_text(tr, 0);
      bp_trans_report_blobs_serve(tr, log_.log(), session_, 0);
    });
    bp_blob_report_page page;
    // An empty start tag means from the first BLOB and is exempt from the length check that the
    // second half of this test runs into.
    EXPECT_EQ(Joined(Take(bp_trans_report_blobs_request(link.client, nullptr, "", 0, &page))), "");
    EXPECT_TRUE(page.rows.empty());
    EXPECT_EQ(page.description, root_);
  }
  Link link;
  link.serve([&](bv_transact* tr) {
    channel_text(tr, 0);
    bp_trans_report_blobs_serve(tr, log_.log(), session_, 0);
  });
  bp_blob_report_page page;
  // The error arises in the server half and reaches the client through the status pair, so the
  // client returns the server's code and text.
  auto f = take_failure(bp_trans_report_blobs_request(link.client, nullptr, "short", 0, &page));
  EXPECT_EQ(f.code, 10018);
  ASSERT_FALSE(f.lines.empty());
  EXPECT_EQ(f.lines[0], "The specified tag was an incorrect length. Expected " +
                            std::to_string(bp_session_handle_get_tag_width(session_)) + " characters.");
}

// The server half of Dump against a client written by hand.
struct DumpReply {
  // From channel 0, where a dump sends its output.
  std::string text;
  // From channel 3, in printed form; "()" when there is nothing to report.
  std::string tuple;
  // From channels 1 and 2, one higher than in Report and BLOBReport, because channel 0 is taken by
  // the text.
  bpwire::Failure status;
};

DumpReply dump_by_hand(ReportServeTest* fixture, bp_session_handle* session, bv_log* log, const std::string& type,
                       const std::map<uint32_t, std::string>& arguments) {
  Link link;
  link.serve([&](bv_transact* tr) {
    // bp_trans_dump_run expects the request word to have been read already, so the handler
    // consumes it first.
    channel_text(tr, 0);
    bp_trans_dump_run(tr, log, session);
  });
  (void)fixture;
  EXPECT_EQ(tr_write_string_eoc_e(link.client, 0, "Dump"), nullptr);
  for (const auto& [channel, bytes] : arguments) {
    // An argument with no bytes still closes its channel, which lets a case send an argument that
    // is present but empty, as the BLOBList case does.
    if (!bytes.empty()) {
      EXPECT_EQ(tr_write_e(link.client, channel, bytes.data(), bytes.size()), nullptr);
    }
    EXPECT_EQ(tr_send_eoc_e(link.client, channel), nullptr);
  }
  // The type is sent after the arguments, although its channel number is lower than theirs.
  EXPECT_EQ(tr_write_string_eoc_e(link.client, 1, type.c_str()), nullptr);
  // Unlike in a Report request, the client keeps its own side open until the reply has been read,
  // and ends it just before closing the transaction.
  EXPECT_EQ(tr_wait_for_eot_e(link.client), nullptr);
  DumpReply r;
  r.text = channel_text(link.client, 0);
  r.tuple = channel_text(link.client, 3);
  r.status = take_failure(bp_trans_receive_error(link.client, 1, 2));
  EXPECT_EQ(tr_send_eot_e(link.client), nullptr);
  EXPECT_EQ(tr_end_e(link.client), nullptr);
  return r;
}

TEST_F(ReportServeTest, DumpWordsArgumentsAndChannelChecks) {
  struct Case {
    const char* type;
    std::map<uint32_t, std::string> arguments;
    int32_t code;
    std::string first_line;
  };
  // Neighbouring cases show the order of checks. Data on a surplus channel is reported before the
  // bad hash "zz" is, and the hash is parsed before the cluster number. "clusterstats" is accepted
  // in lower case but "metrics" is not, and ClusterQueue ignores a channel that ClusterCache
  // refuses. 4294967296 is 2 to the power of 32, one more than a uint32 can hold.
  const std::vector<Case> cases = {
      {"Cluster", {{3, "7"}, {4, "DumpData"}, {5, "ListMetaData"}}, 0, ""},
      {"ClusterStats", {{3, "YES"}}, 0, ""},
      {"clusterstats", {{3, "NO"}}, 0, ""},
      {"metrics", {{3, "NoResetMetrics"}}, 7, "Dump type \"metrics\" is unknown."},
      {"Blocklet", {{3, "zz"}, {4, "1"}, {5, "DumpData"}, {6, "ListMetaData"}, {7, "extra"}}, 7,
       "Dump type Blocklet received unexpected data on channel 7."},
      {"Blocklet", {{3, "zz"}, {4, "1"}, {5, "DumpData"}, {6, "ListMetaData"}}, 8,
       "Error parsing received blocklet hash."},
      {"Blocklet", {{3, "00ff"}, {4, "x"}, {5, "DumpData"}, {6, "ListMetaData"}}, 8,
       "Error parsing received cluster number."},
      {"ClusterCache", {{4, "x"}}, 7, "Dump type ClusterCache received unexpected data on channel 4."},
      {"ClusterQueue", {{4, "x"}}, 0, ""},
      {"BLOBList", {{3, ""}}, 8, "Didn't receive any cluster number arguments."},
      {"Cycle", {{3, "-1"}, {4, "ListCycleData"}, {5, "DumpCycleCache"}}, 8, "Error parsing received cycle number."},
      {"Index-Tree", {{3, "DumpArray"}, {4, "DumpGraph"}, {5, "4294967296"}}, 8, "'4294967296' is not a valid uint32."},
      {"All-Blocklets", {{3, "DumpData"}, {4, "ListMetaData"}, {5, "many"}}, 8,
       "Error parsing received received minimum reference count (many)."},
      {"Tag", {{3, "abc"}, {4, "ListMetaData"}, {5, "ClusterInfo"}}, 8, "Tag width was 3 but should be 16."},
      {"BLOBSReport", {{3, "abc"}}, 10018, "The specified tag was an incorrect length. Expected 16 characters."},
      {"NoSuchDump", {}, 7, "Dump type \"NoSuchDump\" is unknown."},
  };
  // Two of the expected messages contain the width 16 as plain text, so a fixture with another
  // width stops here with a clear cause.
  ASSERT_EQ(bp_session_handle_get_tag_width(session_), 16u);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.first_line);
    DumpReply r = dump_by_hand(this, session_, log_.log(), c.type, c.arguments);
    EXPECT_EQ(r.status.code, c.code);
    if (c.code != 0) {
      ASSERT_FALSE(r.status.lines.empty());
      EXPECT_EQ(r.status.lines[0], c.first_line);
    }
    // This holds for all cases: a refused dump sends no partial text and still sends a tuple, and
    // the accepted ones find nothing to print in an empty pool.
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.tuple, "()");
  }
}

TEST_F(ReportServeTest, MetricsDumpResetsOnlyWhenAsked) {
  // A sample of its own gives the test a name to search for, whatever other metrics the process
  // has gathered.
  bv_metrics_record("report_test.sample", 5);
  DumpReply kept = dump_by_hand(this, session_, log_.log(), "Metrics", {{3, "NoResetMetrics"}});
  EXPECT_EQ(kept.status.code, 0);
  EXPECT_NE(kept.text.find("report_test.sample"), std::string::npos) << kept.text;
  // The resetting dump must still show the sample, so the text is taken before the values are
  // cleared. It also proves that the first dump left them alone.
  DumpReply reset = dump_by_hand(this, session_, log_.log(), "Metrics", {{3, "ResetMetrics"}});
  EXPECT_NE(reset.text.find("report_test.sample"), std::string::npos) << reset.text;
  // The third dump is the one that shows the reset, so the order of the three cannot be changed.
  DumpReply after = dump_by_hand(this, session_, log_.log(), "Metrics", {{3, "NoResetMetrics"}});
  EXPECT_EQ(after.status.code, 0);
  EXPECT_EQ(after.text.find("report_test.sample"), std::string::npos) << after.text;
}

TEST_F(ReportServeTest, DumpClientStreamsTheTextAndAddsTheTuple) {
  Link link;
  link.serve([&](bv_transact* tr) {
    channel_text(tr, 0);
    bp_trans_dump_run(tr, log_.log(), session_);
  });
  Text text;
  dg_tuple_t tuple{};
  // A value set beforehand tells adding from overwriting: the server's tuple adds no warning, so 1
  // must remain, where an overwrite would leave 0.
  tuple.warnings = 1;
  // The empty tag asks for the BLOBs of the whole pool; with none in it, the heading is still sent
  // and can be searched for.
  EXPECT_EQ(Joined(Take(bp_trans_dump_blobs_report(text.os(), &tuple, link.client, ""))), "");
  link.join();
  const std::string got = text.str();
  EXPECT_NE(got.find("REVIRERAZ BLOBS REPORT"), std::string::npos);
  EXPECT_NE(got.find("BLOB Statistics for " + root_), std::string::npos);
  EXPECT_EQ(tuple.warnings, 1u);
}

}  // namespace
