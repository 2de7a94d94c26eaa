// Request conventions: error fields, status pairs, session parameters,
// arrays, cluster lists and operation statistics, pinned by bytes written
// by hand.
#include "revireraz/lib/wire/bp_trans.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_socket.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/wire/wire_test_util.h"

namespace {

using bpwire::be4;
using bpwire::be8;
using bpwire::channel_text;
using bpwire::Link;
using bpwire::script;
using bpwire::take_failure;

// The network setup runs once for the suite, before the first test opens a connection. Tests share
// nothing else; each makes its own links.
class TransTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv::nettest::init(); }
};

// An error stack of two lines, owned by the caller. In text form the lines are joined by a
// separator line, so "a" and "b" become the 5 bytes "a\n-\nb".
error_stack* two_lines(int32_t code) {
  error_stack* es = errstack_create(code, "a");
  errstack_add(es, "b");
  return es;
}

// The encoded size leaves out the field's length word. No error is a zero code alone, 4 bytes;
// two_lines gives 4 for the code, 4 for the text length and 5 of text, 13 in all, so 17 bytes
// reach the channel.
TEST_F(TransTest, ErrorFieldBytes) {
  EXPECT_EQ(bp_trans_error_encoded_size(nullptr), 4u);
  error_stack* es = two_lines(10021);
  EXPECT_EQ(bp_trans_error_encoded_size(es), 13u);
  Link link;
  link.serve([&](bv_transact* tr) {
    EXPECT_EQ(tr_wait_for_eot_e(tr), nullptr);
    EXPECT_EQ(bp_trans_write_error(tr, 3, nullptr), nullptr);
    EXPECT_EQ(bp_trans_write_error(tr, 4, es), nullptr);
    EXPECT_EQ(tr_send_eot_e(tr), nullptr);
    EXPECT_EQ(tr_end_e(tr), nullptr);
  });
  EXPECT_EQ(tr_send_eot_e(link.client), nullptr);
  EXPECT_EQ(tr_wait_for_eot_e(link.client), nullptr);
  EXPECT_EQ(channel_text(link.client, 3), std::string("\0\0\0\x04\0\0\0\0", 8));
  // 0x0d is the 13 from above and 0x2725 is 10021. The literal is split after \x05 because the "a"
  // that follows would otherwise be read as another hex digit of the escape. The explicit length
  // keeps the NUL bytes.
  EXPECT_EQ(channel_text(link.client, 4), std::string("\0\0\0\x0d\0\0\x27\x25\0\0\0\x05" "a\n-\nb", 17));
  EXPECT_EQ(tr_end_e(link.client), nullptr);
  // The serving half uses es, so it must have finished before es is destroyed.
  link.join();
  errstack_destroy(es);
}

// Runs the same fields through both readers, the one for bytes in memory and the one for a
// channel, and expects the same verdict from each. The trailing "MARK" shows where a reader
// stopped.
TEST_F(TransTest, ErrorFieldReading) {
  struct Case {
    const char* what;
    std::string field;  // followed on the channel by "MARK"
    int32_t code;       // of the error read, 0 none, -2 malformed
    std::vector<std::string> lines;
  };
  // Slack is accepted: length 11 holds code, text length and one byte of text, and the other two
  // bytes are passed over. In "text past the field" length 9 leaves room for one byte of text
  // where five are claimed. The "a" and the following "MARK" would supply those five, so the
  // reader must judge by the field's length and not by the bytes available.
  const Case cases[] = {
      {"no error", std::string("\0\0\0\x04\0\0\0\0", 8), 0, {}},
      {"text", std::string("\0\0\0\x0d\0\0\0\x07\0\0\0\x05" "a\n-\nb", 17), 7, {"a", "b"}},
      {"slack after the text", std::string("\0\0\0\x0b\0\0\0\x07\0\0\0\x01" "xyz", 15), 7, {"x"}},
      {"code without a text length", std::string("\0\0\0\x04\0\0\0\x07", 8), -2, {}},
      {"text past the field", std::string("\0\0\0\x09\0\0\0\x07\0\0\0\x05" "a", 13), -2, {}},
      {"length below a code", std::string("\0\0\0\x02\0\0", 6), -2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // From bytes in memory.
    std::string bytes = c.field + "MARK";
    error_stack* got = nullptr;
    size_t used = 0;
    auto parsed = take_failure(bp_trans_parse_error_field(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                          bytes.size(), &got, &used));
    if (c.code == -2) {
      EXPECT_EQ(parsed.code, 10021);
      // A malformed field yields the reader's own error and leaves the output null, so there is
      // nothing to free.
      EXPECT_EQ(got, nullptr);
    } else {
      EXPECT_EQ(parsed.code, 0);
      // Counts the length word and any slack: 15 bytes for the slack case, although its text ends
      // at the 13th.
      EXPECT_EQ(used, c.field.size());
      auto error = take_failure(got);
      EXPECT_EQ(error.code, c.code);
      EXPECT_EQ(error.lines, c.lines);
    }
    // From a channel: nothing past the field is consumed.
    Link link;
    link.serve([&](bv_transact* tr) { script(tr, {{2, bytes}}); });
    EXPECT_EQ(tr_send_eot_e(link.client), nullptr);
    EXPECT_EQ(tr_wait_for_eot_e(link.client), nullptr);
    error_stack* read = nullptr;
    auto result = take_failure(bp_trans_read_counted(link.client, 2, &read));
    if (c.code == -2) {
      EXPECT_EQ(result.code, 10021);
      EXPECT_EQ(read, nullptr);
    } else {
      EXPECT_EQ(result.code, 0);
      auto error = take_failure(read);
      EXPECT_EQ(error.code, c.code);
      EXPECT_EQ(error.lines, c.lines);
      EXPECT_EQ(channel_text(link.client, 2), "MARK");
    }
    link.join();
  }
}

// A status pair is a 4-byte code on one channel and the error's text on another. Unlike the error
// field it carries no lengths, so the end of each channel delimits its part. The first half checks
// the writer, the second the client's reading.
TEST_F(TransTest, StatusPairs) {
  // The server's writing, as the bytes of the two channels.
  error_stack* order = errstack_create(10010, "x");
  Link link;
  link.serve([&](bv_transact* tr) {
    EXPECT_EQ(tr_wait_for_eot_e(tr), nullptr);
    EXPECT_EQ(bp_trans_put_error_fields(tr, order, 0, 1), nullptr);
    EXPECT_EQ(bp_trans_put_error_fields(tr, nullptr, 2, 3), nullptr);
    EXPECT_EQ(tr_send_eot_e(tr), nullptr);
    EXPECT_EQ(tr_end_e(tr), nullptr);
  });
  EXPECT_EQ(tr_send_eot_e(link.client), nullptr);
  EXPECT_EQ(tr_wait_for_eot_e(link.client), nullptr);
  // 0x271a is 10010. The success pair below still sends its four zero bytes, because an empty
  // status channel is read as malformed.
  EXPECT_EQ(channel_text(link.client, 0), std::string("\0\0\x27\x1a", 4));
  EXPECT_EQ(channel_text(link.client, 1), "x");
  EXPECT_EQ(channel_text(link.client, 2), std::string("\0\0\0\0", 4));
  EXPECT_EQ(channel_text(link.client, 3), "");
  EXPECT_EQ(tr_end_e(link.client), nullptr);
  link.join();
  errstack_destroy(order);

  // The client's reading of replies written by hand.
  struct Case {
    std::string status, text;
    int32_t code;
    std::vector<std::string> lines;
  };
  // The status must be exactly four bytes: five zeros are refused just as none are. In the last
  // case the code is 10000 (0x2710) with an empty text, which is refused because a failure has to
  // come with an error stack.
  const Case cases[] = {
      {std::string("\0\0\0\0", 4), "", 0, {}},
      {std::string("\0\0\0\x07", 4), "a\n-\nb", 7, {"a", "b"}},
      {std::string("\0\0\0\0\0", 5), "", 10021, {"Malformed error code returned by server.", "Network connection lost."}},
      {"", "", 10021, {"Malformed error code returned by server.", "Network connection lost."}},
      {std::string("\0\0\x27\x10", 4), "", 10021,
       {"Malformed error stack returned by server.", "Network connection lost."}},
  };
  for (const Case& c : cases) {
    Link l;
    l.serve([&](bv_transact* tr) { script(tr, {{0, c.status}, {1, c.text}}); });
    EXPECT_EQ(tr_send_eot_e(l.client), nullptr);
    EXPECT_EQ(tr_wait_for_eot_e(l.client), nullptr);
    auto f = take_failure(bp_trans_receive_error(l.client, 0, 1));
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.lines, c.lines);
    l.join();
  }
}

TEST_F(TransTest, SessionParameters) {
  char text[BP_SESSION_PARAMS_SIZE];
  bp_trans_format_session_params(text, 32, 7);
  EXPECT_STREQ(text, "CHANNELS=32,CONNECTION_ID=7");

  // What decoding one parameter text must give on either half. The channels and identifier are
  // checked for failing texts too, so the table also pins what was taken before the failure.
  struct Case {
    const char* text;
    bool client;
    uint32_t channels;
    const char* id;  // null: none taken
    std::string error;  // "" none; a prefix of the line
  };
  // Names match in either letter case, and unknown names with a value are passed over. Sixteen is
  // the lowest channel count accepted. A count of 33 is refused on the client, which asked for 32,
  // but decodes on the server. In "CONNECTION_ID=9,FOO" the identifier is kept, since items are
  // taken from left to right and only FOO fails. An unprintable identifier is no error; it is just
  // not usable.
  const Case cases[] = {
      {"CHANNELS=16,CONNECTION_ID=7", true, 16, "7", ""},
      {"channels=20,connection_id=abc", true, 20, "abc", ""},
      {"OTHER=1,CHANNELS=24", true, 24, nullptr, ""},
      {"CHANNELS=15", false, 0, nullptr, "Invalid 'CHANNELS' value '15' conversion returned error Fewer channels than the requests use."},
      {"CHANNELS=16", true, 16, nullptr, ""},
      {"CHANNELS=0", true, 0, nullptr, "Invalid 'CHANNELS' value '0' conversion returned error Less than or equal to zero."},
      {"CHANNELS=x", false, 0, nullptr, "Invalid 'CHANNELS' value 'x' conversion returned error "},
      {"CONNECTION_ID=9,FOO", true, 0, "9", "Invalid 'FOO' value '' conversion returned error No value."},
      {"CHANNELS=33", true, 0, nullptr,
       "The session parameter of 33 transaction channels exceeds the clients requested channel count of 32."},
      {"CHANNELS=33", false, 33, nullptr, ""},
      {"CONNECTION_ID=a\x01" "b", true, 0, nullptr, ""},
      {"", true, 0, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    bp_session_params p;
    auto f = take_failure(bp_trans_decode_session_params(c.text, c.client, &p));
    if (c.error.empty()) {
      EXPECT_EQ(f.code, 0);
    } else {
      EXPECT_EQ(f.code, 10021);
      ASSERT_EQ(f.lines.size(), 1u);
      // Only the start of the line is compared, which lets the case "x" leave the wording of the
      // number conversion's own error open.
      EXPECT_EQ(f.lines[0].substr(0, c.error.size()), c.error);
    }
    EXPECT_EQ(p.channels, c.channels);
    if (c.id)
      EXPECT_EQ(p.connection_id, c.id);
    else
      EXPECT_TRUE(!p.id_seen || !p.id_printable);
  }

  // Applied to a transaction: V3.2 and later without CHANNELS mean 32.
  struct Apply {
    const char* peer;
    const char* text;
    bool client;
    uint32_t channels;
  };
  // The peer's version matters only where CHANNELS is absent: 3.1 then means 16 and 3.2 means 32.
  // On the server half a count of 33 gives no error, but the transaction stays at 16.
  const Apply applies[] = {
      {"V3.1.0", "CONNECTION_ID=5", true, 16},
      {"V3.2.0", "CONNECTION_ID=5", true, 32},
      {"V10.2.0", "CHANNELS=20", true, 20},
      {"V10.2.0", "CHANNELS=33", false, 16},
  };
  for (const Apply& a : applies) {
    SCOPED_TRACE(std::string(a.peer) + " " + a.text);
    Link link;
    bv_version_t peer = 0;
    ASSERT_EQ(version_parse_with(a.peer, '.', &peer), nullptr);
    EXPECT_EQ(bp_trans_parse_session_params(nullptr, a.text, peer, link.client, a.client), nullptr);
    EXPECT_EQ(tr_get_channel_count(link.client), a.channels);
  }
  bpwire::CapturedLog log;
  Link link;
  // The tab makes the identifier unprintable, so it is logged and the transaction's identifier
  // stays empty. The call still succeeds, and the next one on the same transaction can set a
  // printable identifier.
  EXPECT_EQ(bp_trans_parse_session_params(log.get(), "CONNECTION_ID=a\tb", 0, link.client, true), nullptr);
  EXPECT_TRUE(log.has(LOG_INFORMATION, "Unprintable connection identifier received."));
  EXPECT_STREQ(tr_get_connection_id(link.client), "");
  EXPECT_EQ(bp_trans_parse_session_params(log.get(), "CONNECTION_ID=peer-9", 0, link.client, true), nullptr);
  EXPECT_STREQ(tr_get_connection_id(link.client), "peer-9");
}

TEST_F(TransTest, VersionFromALine) {
  struct Case {
    const char* line;
    const char* version;  // null: fails
    const char* complaint;
  };
  // The version may stand anywhere in the line but needs a capital V. "DLV" ends in a capital V
  // with no number behind it, so the search has to go on past it to "V3.7.2". The lower-case
  // "v10.2.0" does not count.
  const Case cases[] = {
      {"Revireraz Developer V10.2.0 (27-Nov-2019) r1", "V10.2.0", nullptr},
      {"BFST_DLV Revireraz V3.7.2", "V3.7.2", nullptr},
      {"Revireraz v10.2.0", nullptr, "Version not found."},
      {"no version here", nullptr, "Version not found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    bv_version_t v = 0;
    const char* complaint = bp_trans_version_from_line(c.line, &v);
    if (c.version) {
      EXPECT_EQ(complaint, nullptr);
      char text[VERSION_TEXT_SIZE];
      // The mask clears the value's top byte before formatting, so the test says nothing about
      // what that byte holds.
      EXPECT_STREQ(version_to_text_with(v & 0x00FFFFFF, '.', text), c.version);
    } else {
      EXPECT_STREQ(complaint, c.complaint);
    }
  }
}

// Covers the writers' layout, a u32 count followed by the elements, and then how differently the
// readers treat the same bytes.
TEST_F(TransTest, Arrays) {
  const uint32_t pairs[] = {1, 2, 3, 4};
  const uint64_t wide[] = {1, 0x0102030405060708ull};
  Link link;
  link.serve([&](bv_transact* tr) {
    EXPECT_EQ(tr_wait_for_eot_e(tr), nullptr);
    // The count is in pairs, so 2 stands for four u32 values.
    EXPECT_EQ(bp_trans_write_u32_pairs(tr, 2, 2, pairs), nullptr);
    EXPECT_EQ(bp_trans_write_u64_array(tr, 3, 2, wide), nullptr);
    // An empty array may be null; the count word 0 is still sent.
    EXPECT_EQ(bp_trans_write_u64_array(tr, 4, 0, nullptr), nullptr);
    EXPECT_EQ(tr_send_eot_e(tr), nullptr);
    EXPECT_EQ(tr_end_e(tr), nullptr);
  });
  EXPECT_EQ(tr_send_eot_e(link.client), nullptr);
  EXPECT_EQ(tr_wait_for_eot_e(link.client), nullptr);
  EXPECT_EQ(channel_text(link.client, 2), be4(2) + be4(1) + be4(2) + be4(3) + be4(4));
  EXPECT_EQ(channel_text(link.client, 3), be4(2) + be8(1) + be8(0x0102030405060708ull));
  EXPECT_EQ(channel_text(link.client, 4), be4(0));
  link.join();

  struct Read {
    const char* what;
    std::string bytes;
    uint64_t capacity;
    bool pairs_ok;       // bp_trans_read_u32_pairs
    bool array_ok;       // bp_trans_read_u64_array
    uint64_t array_count;
    bool exact_ok;       // bp_trans_read_u64_array_exact with count 2
  };
  // With room for one of two elements the pair reader refuses, while the array reader takes the
  // first and reports 1. The exact reader ignores this capacity and always asks for two. A stray
  // byte after the last element is refused by the pair reader but not by the array reader. A pair
  // is as wide as one u64, so the same bytes serve all readers.
  const Read reads[] = {
      {"two", be4(2) + be8(5) + be8(6), 2, true, true, 2, true},
      {"more than room", be4(2) + be8(5) + be8(6), 1, false, true, 1, true},
      {"cut short", be4(2) + be8(5), 2, false, false, 0, false},
      {"no count", std::string("\0\0", 2), 2, false, false, 0, false},
      {"extra bytes", be4(1) + be8(5) + "x", 2, false, true, 1, false},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.what);
    // Reading uses up the channel, so each reader gets the bytes over a fresh link: 0 is the pair
    // reader, 1 the array reader, 2 the exact reader.
    for (int form = 0; form < 3; ++form) {
      Link l;
      l.serve([&](bv_transact* tr) { script(tr, {{2, r.bytes}}); });
      EXPECT_EQ(tr_send_eot_e(l.client), nullptr);
      EXPECT_EQ(tr_wait_for_eot_e(l.client), nullptr);
      EXPECT_EQ(tr_close_channel_e(l.client, 2), nullptr);
      // Filled with 9 so that a slot the reader set to zero can be told from one it never touched.
      uint64_t elements[4] = {9, 9, 9, 9};
      if (form == 0) {
        // Goes in as the number of pairs there is room for.
        uint64_t count = r.capacity;
        uint32_t got[8];
        EXPECT_EQ(bp_trans_read_u32_pairs(l.client, 2, &count, got), r.pairs_ok);
      } else if (form == 1) {
        uint64_t count = 99;
        EXPECT_EQ(bp_trans_read_u64_array(l.client, 2, r.capacity, elements, &count), r.array_ok);
        if (r.array_ok) {
          EXPECT_EQ(count, r.array_count);
          EXPECT_EQ(elements[0], 5u);
          // Slots within the capacity but beyond the received count are zeroed: "extra bytes"
          // brings one element for two slots, so the second turns from 9 to 0.
          if (r.capacity == 2) {
            EXPECT_EQ(elements[1], r.array_count == 2 ? 6u : 0u);
          }
        }
      } else {
        EXPECT_EQ(bp_trans_read_u64_array_exact(l.client, 2, 2, elements), r.exact_ok);
      }
      l.join();
    }
    // The same bytes already received.
    uint64_t elements[2] = {9, 9}, count = 0;
    // The parser for bytes in memory must accept and refuse the same inputs as the channel reader.
    bool parsed = bp_trans_parse_u64_array(reinterpret_cast<const uint8_t*>(r.bytes.data()), r.bytes.size(),
                                           r.capacity, elements, &count);
    EXPECT_EQ(parsed, r.array_ok);
  }
}

TEST_F(TransTest, ClusterLists) {
  bv_array* clusters = bv_array_create(sizeof(uint32_t));
  rope* text = rope_create_from_text("");
  bp_trans_format_cluster_list(clusters, text);
  EXPECT_STREQ(rope_data_const(text), "");
  // The last value is the largest a u32 holds, so it shows that clusters are printed unsigned.
  for (uint32_t c : {1u, 22u, 4294967295u}) bv_array_append(clusters, &c);
  bp_trans_format_cluster_list(clusters, text);
  EXPECT_STREQ(rope_data_const(text), "1,22,4294967295");
  bv_array_clear(clusters);
  // Parsing goes on after a bad item. The empty item is passed over, "x" is not a number and
  // 4294967296 is one more than a u32 holds, so 1, 2 and 3 remain. Although two items are bad, the
  // error has two lines in total, and the second names the first bad one, "x".
  auto f = take_failure(bp_trans_parse_cluster_list(clusters, "1,,2,x,4294967296,3"));
  EXPECT_EQ(f.code, 8);
  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_EQ(f.lines[1], "Error parsing received cluster number \"x\".");
  ASSERT_EQ(array_get_length(clusters), 3u);
  EXPECT_EQ(*static_cast<uint32_t*>(bv_array_element(clusters, 2)), 3u);
  rope_destroy(text);
  bv_array_destroy(clusters);
}

TEST_F(TransTest, OperationStatistics) {
  bp_statistics_operation_t op;
  bp_statistics_operation_init(&op);
  bp_statistics_operation_set(&op, 1, 2, 0x0300000000000004ull);
  Link link;
  link.serve([&](bv_transact* tr) {
    EXPECT_EQ(tr_wait_for_eot_e(tr), nullptr);
    EXPECT_EQ(bp_trans_write_operation_statistics(tr, 2, &op), nullptr);
    EXPECT_EQ(tr_send_eot_e(tr), nullptr);
    EXPECT_EQ(tr_end_e(tr), nullptr);
  });
  EXPECT_EQ(tr_send_eot_e(link.client), nullptr);
  EXPECT_EQ(tr_wait_for_eot_e(link.client), nullptr);
  // Three big-endian u64 values and one flag byte, 25 bytes in all. The third value has bits set
  // in its highest and lowest bytes, so a wrong byte order or a lost upper half would show.
  EXPECT_EQ(channel_text(link.client, 2), be8(1) + be8(2) + be8(0x0300000000000004ull) + std::string(1, '\1'));
  link.join();

  struct Case {
    std::string bytes;
    int32_t code;
    uint32_t valid;
  };
  // The flag byte is optional: 24 bytes without it count as valid. A nonzero flag such as 3 is
  // stored as 1. At 23 bytes the third value is incomplete and the whole block is refused.
  const Case cases[] = {
      {be8(1) + be8(2) + be8(3), 0, 1},  // senders before the flag
      {be8(1) + be8(2) + be8(3) + std::string(1, '\0'), 0, 0},
      {be8(1) + be8(2) + be8(3) + std::string(1, '\3'), 0, 1},
      {be8(1) + be8(2) + std::string(7, '\0'), 10026, 0},
  };
  for (const Case& c : cases) {
    bp_statistics_operation_t got;
    bp_statistics_operation_init(&got);
    auto f = take_failure(bp_trans_parse_operation_statistics(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                                              c.bytes.size(), &got));
    EXPECT_EQ(f.code, c.code);
    if (c.code) {
      EXPECT_EQ(f.lines,
                std::vector<std::string>{"Not all of the operation statistics have been supplied by the server."});
      continue;
    }
    EXPECT_EQ(got.valid, c.valid);
    EXPECT_EQ(got.unique_after, 3u);
  }
}

TEST_F(TransTest, TransportFailureBecomesNetworkError) {
  Link link;
  // With no failure pending on the transaction the conversion still returns an error, with a
  // general first line in place of the transport's.
  auto none = take_failure(bp_trans_exception_to_error(link.client));
  EXPECT_EQ(none.code, 10021);
  EXPECT_EQ(none.lines, (std::vector<std::string>{"Network transaction exception error.", "Network connection lost."}));
  // The peer goes away while the client waits for its reply.
  bv::trtest::RawPeer raw;
  bv_transact* tr = tr_create(raw.cs);
  bv_socket_close(raw.peer);
  // Cleared so that raw no longer holds the socket just closed.
  raw.peer = nullptr;
  error_stack* waited = tr_wait_for_eot_e(tr);
  ASSERT_NE(waited, nullptr);
  // The wait's error belongs to the caller, and destroying it does not clear the failure kept in
  // the transaction, which the next lines read.
  errstack_destroy(waited);
  ASSERT_TRUE(tr_has_error(tr));
  // Copied as text beforehand, to compare with the lines reported by the two calls below.
  std::string first = errstack_line(tr_get_error(tr), 0);
  auto pending = take_failure(bp_trans_exception_to_error(tr));
  EXPECT_EQ(pending.code, 10021);
  EXPECT_EQ(pending.lines.front(), first);
  EXPECT_EQ(pending.lines.back(), "Network connection lost.");
  // A request on the failed transaction reports the same.
  auto status = take_failure(bp_trans_receive_error(tr, 0, 1));
  EXPECT_EQ(status.code, 10021);
  EXPECT_EQ(status.lines.front(), first);
  tr_destroy(tr);
}

}  // namespace
