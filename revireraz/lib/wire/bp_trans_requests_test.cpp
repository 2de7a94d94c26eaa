// SelectCompression and SelectDifference choices, and the client halves of
// Open, Close, End, Ping, the queries and the session bracket against
// replies scripted channel by channel; the server halves of Ping and End.
#include "revireraz/lib/wire/bp_trans_requests.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lib_brisvane_c/miscsys.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/wire/bp_bnp.h"
#include "revireraz/lib/wire/bp_trans_select.h"
#include "revireraz/lib/wire/wire_test_util.h"

namespace {

using bpwire::be4;
using bpwire::be8;
using bpwire::channel_text;
using bpwire::Link;
using bpwire::script;
using bpwire::take_failure;

// The fixture holds no state of its own: each case below builds a fresh Link, so one conversation
// cannot leave bytes or an open transaction behind for the next.
class RequestsTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, not before each test, so the tests share one
  // initialization; the children forked in PingAndEndServerHalves inherit it.
  static void SetUpTestSuite() { bv::nettest::init(); }
};

// ---- Compression and differencing -------------------------------------------

TEST_F(RequestsTest, CompressionChoices) {
  // A chosen value of 11 marks the rows where no offered name is usable; the client then answers
  // "Bye" and returns an error.
  struct Case {
    const char* offer;
    uint32_t chosen;
    const char* said;  // on channel 1
  };
  // The order of the offer does not decide: RLC wins although None follows it, and blanks around
  // names are dropped. An unknown name is passed over as long as a known one remains, so
  // "Null,Toofast" gives 6, while "Toofast" alone gives "Bye".
  const Case cases[] = {
      {"None,RLC,BZip2,FastGZip,GZip,LZJB", 7, "LZJB"},
      {"GZip", 2, "GZip"},
      {" RLC , None ", 1, "RLC"},
      {"Null,Toofast", 6, "Null"},
      {"gzip", 11, "Bye"},  // names compare exactly
      {"Toofast", 11, "Bye"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offer);
    Link link;
    std::string said;
    // Plays the server: offer on channel 2, then the client's word from channel 1. A status reply
    // follows only a real choice, because a client that said "Bye" waits for none.
    link.serve([&](bv_transact* tr) {
      EXPECT_EQ(tr_write_string_eoc_e(tr, 2, c.offer), nullptr);
      said = channel_text(tr, 1);
      if (said != "Bye") script(tr, {{0, be4(0)}, {1, ""}});
    });
    std::string offer;
    // 99 is no expected result, so finding 11 after a refusal shows that the client half wrote the
    // output itself.
    uint32_t chosen = 99;
    auto f = take_failure(bp_trans_select_compression(link.client, &offer, &chosen));
    // The serving lambda fills said through a reference, so the join has to come before the checks
    // that read it.
    link.join();
    EXPECT_EQ(chosen, c.chosen);
    EXPECT_EQ(said, c.said);
    if (c.chosen == 11) {
      EXPECT_EQ(f.code, 10022);
      // The offer is quoted in the error exactly as it was received, and the stack holds this one
      // line only.
      EXPECT_EQ(f.lines, std::vector<std::string>{"The server provided the following list of compression methods. \"" +
                                                  std::string(c.offer) +
                                                  "\". Unfortunately this client software does not know any of these "
                                                  "methods."});
    } else {
      EXPECT_EQ(f.code, 0);
      EXPECT_EQ(offer, c.offer);
    }
  }
}

// Here the roles are turned round: the server half runs inside serve and the test writes the
// client's side by hand, which lets it send words that the real client half would not choose.
TEST_F(RequestsTest, CompressionServerHalf) {
  // entry is the server's configured choice, where "*" stands for the whole list of six names; a
  // result of 2 is a refusal, as opposed to 0 for an accepted method.
  struct Case {
    const char* entry;
    const char* chosen;
    int result;
    const char* offer;
    const char* log;
  };
  // The refusals are told apart in the log. LZJB against an entry of GZip is a known method that
  // was not offered, as is Toofast against "*", while Zip is not known at all. "Bye" has a line of
  // its own.
  const Case cases[] = {
      {"*", "LZJB", 0, "None,RLC,BZip2,FastGZip,GZip,LZJB", "The client selected the \"LZJB\" network link compression method."},
      {"GZip", "GZip", 0, "GZip", nullptr},
      {"GZip", "LZJB", 2, "GZip", "The client selected a compression method not offered to it."},
      {"*", "Toofast", 2, "None,RLC,BZip2,FastGZip,GZip,LZJB", "The client selected a compression method not offered to it."},
      {"*", "Zip", 2, "None,RLC,BZip2,FastGZip,GZip,LZJB", "The client selected an unknown compression method."},
      {"*", "Bye", 2, "None,RLC,BZip2,FastGZip,GZip,LZJB", "The client rejected all available compression methods."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + "/" + c.chosen);
    Link link;
    int result = -1;
    uint32_t chosen = 0;
    bpwire::CapturedLog log;
    link.serve([&](bv_transact* tr) { result = bp_trans_select_compression_serve(tr, log.get(), c.entry, &chosen); });
    EXPECT_EQ(channel_text(link.client, 2), c.offer);
    script(link.client, {{0, "SelectCompression"}, {1, c.chosen}}, false, false);
    // The wait comes before channel 0 is read, so that an empty text there means the server half
    // finished its answer without a status.
    EXPECT_EQ(tr_wait_for_eot_e(link.client), nullptr);
    // A refusal has no status reply.
    EXPECT_EQ(channel_text(link.client, 0), c.result == 0 ? be4(0) : "");
    link.join();
    EXPECT_EQ(result, c.result);
    // A null log text means that the row makes no statement about the log, not that the log must
    // be empty.
    if (c.log) {
      EXPECT_TRUE(log.contains(c.log)) << c.log;
    }
  }
}

// Covers the client half first, then the server half, then the version parser that turns a name
// into its number.
TEST_F(RequestsTest, DifferencingChoices) {
  const std::string need4 = "The server provided the following list of differencing protocols. \"None\". The BNP "
                            "version 4 is not in this list and is required in order to perform differencing.";
  const std::string need0 = "The server provided the following list of differencing protocols. \"BNP4\". The server "
                            "did not provide the None differencing protocol which allows this transaction not to use "
                            "differencing.";
  struct Case {
    const char* offer;
    int32_t requested;
    int32_t chosen;
    const char* said;
    int32_t code;
    std::string line;
  };
  // 0x7fffffff has two roles. As a request it leaves the choice open, and "None,BNP4" then gives
  // 4; as a result it means that nothing was chosen. A request for 4 or 0 is strict: if its name
  // is missing from the offer, the client says "Bye" with code 7 and does not fall back to the
  // other one.
  const Case cases[] = {
      {"None,BNP4", 4, 4, "BNP4", 0, ""},
      {"None,BNP4", 0, 0, "None", 0, ""},
      {"None,BNP4", 0x7fffffff, 4, "BNP4", 0, ""},
      {"None", 4, 0x7fffffff, "Bye", 7, need4},
      {"BNP4", 0, 0x7fffffff, "Bye", 7, need0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.offer) + " " + std::to_string(c.requested));
    Link link;
    std::string said;
    link.serve([&](bv_transact* tr) {
      EXPECT_EQ(tr_write_string_eoc_e(tr, 2, c.offer), nullptr);
      said = channel_text(tr, 1);
      if (said != "Bye") script(tr, {{0, be4(0)}, {1, ""}});
    });
    std::string offer;
    // Starts at -1 because 0 is a valid choice (None) and could not be told from an output left
    // untouched.
    int32_t chosen = -1;
    auto f = take_failure(bp_trans_select_difference(link.client, &offer, &chosen, c.requested));
    link.join();
    EXPECT_EQ(chosen, c.chosen);
    EXPECT_EQ(said, c.said);
    EXPECT_EQ(f.code, c.code);
    if (c.code) {
      EXPECT_EQ(f.lines, std::vector<std::string>{c.line});
    }
  }
  // The server half takes either name in any case.
  for (const char* name : {"bnp4", "NONE", "BNP3"}) {
    SCOPED_TRACE(name);
    Link link;
    int result = -1;
    int32_t chosen = -1;
    link.serve([&](bv_transact* tr) { result = bp_trans_select_difference_serve(tr, nullptr, "None,BNP4", &chosen); });
    EXPECT_EQ(channel_text(link.client, 2), "None,BNP4");
    script(link.client, {{0, "SelectDifference"}, {1, name}}, false, false);
    EXPECT_EQ(tr_wait_for_eot_e(link.client), nullptr);
    link.join();
    bool known = std::string(name) != "BNP3";
    EXPECT_EQ(result, known ? 0 : 2);
    // After a refusal the output is left unchecked; only the result of 2 counts.
    if (known) {
      EXPECT_EQ(chosen, std::string(name) == "bnp4" ? 4 : 0);
    }
  }
  int32_t v = 0;
  EXPECT_TRUE(bp_bnp_version_parse("bnp4", &v));
  EXPECT_EQ(v, 4);
  // Reuses v, which holds 4 from the parse before, so the next check proves that a failed parse
  // overwrites its output with 0x7fffffff.
  EXPECT_FALSE(bp_bnp_version_parse("BNP3", &v));
  EXPECT_EQ(v, 0x7fffffff);
}

// ---- Open ----------------------------------------------------------------------

std::map<uint32_t, std::string> open_reply() {
  // A complete, valid reply that the tests vary. The setting values all differ, so two swapped
  // channels would show. 0x5f is binary 1011111: with bit n-1 for algorithm n it names algorithms
  // 1 to 5 and 7, without 6.
  return {{0, be4(0)},     {1, ""},      {2, "5"},          {3, "2048"},  {4, "8192"}, {5, "65536"}, {6, "0"},
          {7, "1"},        {8, "1048576"}, {9, "2097152"}, {10, "/pool/"}, {11, "7"}, {12, "-42"},
          {13, be8(0x5f)}, {14, "196"}};
}

// Carries all that one Open produced. settings is a raw pointer owned by whoever receives the
// struct, and the caller must destroy it.
struct Opened {
  bpwire::Failure failure;
  // An unsent count is reported as -1, so a start of 0 keeps that case visible.
  int64_t count = 0;
  uint64_t compression = 0;
  std::string root, mode;
  bp_settings_t* settings = nullptr;
};

// Runs one whole Open against a scripted reply. The server side reads the request to its end
// before it answers, then ends its half of the transaction, which pairs with the end made by the
// client half.
Opened open_with(std::map<uint32_t, std::string> reply, const char* mode = BP_OPEN_WORD_BACKGROUND) {
  Opened o;
  o.settings = bp_settings_create();
  Link link;
  link.serve([&](bv_transact* tr) {
    EXPECT_EQ(tr_wait_for_eot_e(tr), nullptr);
    EXPECT_EQ(channel_text(tr, 0), "Open");
    o.mode = channel_text(tr, 1);
    script(tr, reply, false, false);
    EXPECT_EQ(tr_end_e(tr), nullptr);
  });
  o.failure = take_failure(bp_trans_open(link.client, mode, o.settings, &o.count, &o.compression, &o.root));
  link.join();
  return o;
}

TEST_F(RequestsTest, OpenReply) {
  Opened o = open_with(open_reply(), BP_OPEN_WORD_FOREGROUND);
  EXPECT_EQ(o.failure.code, 0);
  EXPECT_EQ(o.mode, "RecoverForeground");
  // Setting numbers are not channel numbers. Channels 2 to 5 go to settings 1 to 4, channels 6 and
  // 7 keep their numbers, and channel 11 goes to setting 5.
  EXPECT_EQ(bp_settings_get_int(o.settings, 1), 5);
  EXPECT_EQ(bp_settings_get_int(o.settings, 2), 2048);
  EXPECT_EQ(bp_settings_get_int(o.settings, 3), 8192);
  EXPECT_EQ(bp_settings_get_int(o.settings, 4), 65536);
  EXPECT_EQ(bp_settings_get_int(o.settings, 6), 0);
  EXPECT_EQ(bp_settings_get_int(o.settings, 7), 1);
  // The two buffer sizes cross over: channel 9 (retrieve) is setting 35 and channel 8 (store) is
  // setting 36.
  EXPECT_EQ(bp_settings_get_int(o.settings, 35), 2097152);
  EXPECT_EQ(bp_settings_get_int(o.settings, 36), 1048576);
  EXPECT_EQ(bp_settings_get_int(o.settings, 5), 7);
  // The repository ID travels as signed decimal text but is kept as unsigned 64 bits, so "-42"
  // reads back as 18446744073709551574.
  EXPECT_EQ(bp_settings_get_repository_id(o.settings), static_cast<uint64_t>(-42));
  EXPECT_EQ(o.count, 196);
  EXPECT_EQ(o.compression, 0x5fu);
  EXPECT_EQ(o.root, "/pool/");
  bp_settings_destroy(o.settings);
}

TEST_F(RequestsTest, OpenReplyChecks) {
  // Each row lists only the channels that differ from open_reply(); the defaults of count and
  // compression are the values that the unchanged reply yields.
  struct Case {
    const char* what;
    std::map<uint32_t, std::string> changes;
    int32_t code;
    std::string line;  // first line
    int64_t count = 196;
    uint64_t compression = 0x5f;
  };
  // Without an 8-byte channel 13 the set is derived from channel 11: algorithm 7 gives 1 << 6 =
  // 64, algorithm 2 gives 1 << 1 = 2, and an empty channel 11 gives 0. A mean of 131072 parses
  // well but exceeds the maximum of 65536, so it fails too. A bad count is 10021 instead of 9, and
  // an empty one is no error.
  const Case cases[] = {
      {"unknown parser", {{2, "99"}}, 9, "The server sent an unknown Revireraz blocklet parser."},
      {"parser text", {{2, "five"}}, 9, "The server sent an unknown Revireraz blocklet parser."},
      {"minimum", {{3, ""}}, 9, "Could not parse minimum blocklet length sent from server."},
      {"mean", {{4, "8k"}}, 9, "Could not parse mean blocklet length sent from server."},
      {"maximum", {{5, "x"}}, 9, "Could not parse maximum blocklet length sent from server."},
      {"mean above maximum", {{4, "131072"}}, 9, ""},
      {"hash 2", {{6, "2"}}, 9, "The server sent an unknown Revireraz hash function."},
      {"BLOBTag 3", {{7, "3"}}, 9, "The server sent an unknown BLOB tag algorithm."},
      {"retrieve buffer", {{9, "big"}}, 9, "Could not parse retrieve buffer size sent from server."},
      {"store buffer", {{8, ""}}, 9, "Could not parse store buffer size sent from server."},
      {"compression 12", {{11, "12"}}, 9, "Could not parse compression algorithm sent from server."},
      {"repository", {{12, "x1"}}, 9, "Could not parse repository ID sent from server."},
      {"count text", {{14, "many"}}, 10021, "Could not parse settings count sent from server: "},
      {"count empty", {{14, ""}}, 0, "", -1},
      {"no channel 13", {{13, ""}}, 0, "", 196, 1u << 6},
      {"no channel 13, no compression", {{13, ""}, {11, ""}}, 0, "", 196, 0},
      {"channel 13 of 9 bytes", {{13, be8(1) + "x"}, {11, "2"}}, 0, "", 196, 1u << 1},
      {"refused", {{0, be4(7)}, {1, "Revireraz feature is not supported."}}, 7, "Revireraz feature is not supported."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = open_reply();
    for (const auto& [channel, text] : c.changes) reply[channel] = text;
    Opened o = open_with(reply);
    EXPECT_EQ(o.failure.code, c.code);
    if (c.code) {
      ASSERT_FALSE(o.failure.lines.empty());
      // An empty line in a failing row means that only the code is fixed, not the wording. The
      // others are compared as prefixes, since the count message goes on after its colon.
      if (!c.line.empty()) {
        EXPECT_EQ(o.failure.lines[0].substr(0, c.line.size()), c.line);
      }
    }
    // Code 9 stops the decoding early, so the outputs are not examined there. With 10021 only the
    // count is bad: it must be -1, while compression and root are still delivered.
    if (c.code == 0 || c.code == 10021) {
      EXPECT_EQ(o.count, c.code ? -1 : c.count);
      EXPECT_EQ(o.compression, c.compression);
      EXPECT_EQ(o.root, "/pool/");
    }
    bp_settings_destroy(o.settings);
  }
}

// ---- Small requests ----------------------------------------------------------

TEST_F(RequestsTest, StatusOnlyRequests) {
  struct Request {
    const char* word;
    error_stack* (*call)(bv_transact*);
    // Whether the client half ends the transaction itself. End is the one exception, and its input
    // still stands at the end of the transmission when it returns.
    bool ends;
  };
  const Request requests[] = {
      {"Close", bp_trans_close, true},
      {"End", bp_trans_end, false},
      {"Ping", bp_trans_ping, true},
      {"TransactionStart", bp_trans_transaction_start, true},
      {"TransactionFinish", bp_trans_transaction_finish, true},
  };
  for (const Request& r : requests) {
    SCOPED_TRACE(r.word);
    // Each request is tried with an accepted and a refused status, because the state of the
    // transaction afterwards must be the same in both.
    for (int32_t code : {0, 10017}) {
      Link link;
      std::string word;
      link.serve([&](bv_transact* tr) {
        EXPECT_EQ(tr_wait_for_eot_e(tr), nullptr);
        word = channel_text(tr, 0);
        script(tr, {{0, be4(static_cast<uint32_t>(code))}, {1, code ? "Stop." : ""}}, false, false);
        EXPECT_EQ(tr_end_e(tr), nullptr);
      });
      auto f = take_failure(r.call(link.client));
      link.join();
      EXPECT_EQ(word, r.word);
      EXPECT_EQ(f.code, code);
      if (code) {
        std::vector<std::string> expected{"Stop."};
        // The extra line goes after the server's own text, so the first line stays the cause:
        // "Stop." and then the general message.
        if (std::string(r.word) == "TransactionFinish") expected.push_back("Unable to finish the current transaction.");
        EXPECT_EQ(f.lines, expected);
      }
      // End leaves the transaction for the drop that follows.
      // Refused requests still end the transaction; End leaves it for the
      // drop that follows.
      EXPECT_EQ(tr_input_at_eot(link.client), !r.ends);
    }
  }
}

TEST_F(RequestsTest, Queries) {
  const std::string tag(16, '\x11');
  struct Case {
    const char* what;
    std::map<uint32_t, std::string> reply;
    int32_t code;
    const char* line;
    uint32_t references;
    uint64_t length;
    uint32_t attribute0;
    int64_t attribute64;
  };
  // Values count only at their exact width. A 3-byte channel 4 and a 4-byte channel 8 are treated
  // as not sent, which is harmless for attributes (0 and -1) but code 10021 for the reference
  // count. In the row without a length the count of 1 did arrive, yet references must be 0: a
  // failure hands out no partial answer.
  const Case cases[] = {
      {"all", {{0, be4(0)}, {2, be4(3)}, {3, be8(1000)}, {4, be4(9)}, {5, be4(8)}, {6, be4(7)}, {7, be4(6)}, {8, be8(5)}},
       0, nullptr, 3, 1000, 9, 5},
      {"required only", {{0, be4(0)}, {2, be4(1)}, {3, be8(10)}}, 0, nullptr, 1, 10, 0, -1},
      {"short attribute", {{0, be4(0)}, {2, be4(1)}, {3, be8(10)}, {4, "abc"}, {8, be4(1)}}, 0, nullptr, 1, 10, 0, -1},
      {"3-byte count", {{0, be4(0)}, {2, "abc"}, {3, be8(10)}}, 10021, "Error retrieving BLOB reference count.", 0, 0, 0,
       -1},
      {"no length", {{0, be4(0)}, {2, be4(1)}}, 10021, "Error retrieving BLOB length.", 0, 0, 0, -1},
      {"not found", {{0, be4(5)}, {1, "BLOB 1111 is not in the revireraz."}}, 5, "BLOB 1111 is not in the revireraz.",
       0, 0, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Link link;
    std::string sent_tag;
    link.serve([&](bv_transact* tr) {
      EXPECT_EQ(tr_wait_for_eot_e(tr), nullptr);
      EXPECT_EQ(channel_text(tr, 0), "QueryBLOB");
      sent_tag = channel_text(tr, 1);
      auto reply = c.reply;
      // emplace adds the empty message only where the row has no channel 1, so the "not found"
      // text survives.
      reply.emplace(1, "");
      script(tr, reply, false, false);
      EXPECT_EQ(tr_end_e(tr), nullptr);
    });
    // The odd starting values show that the outputs are written on failure as well: the failing
    // rows expect 0 and -1, not 77 or 7.
    uint32_t references = 77, attributes[4] = {7, 7, 7, 7};
    uint64_t length = 77;
    int64_t attribute64 = 77;
    auto f = take_failure(bp_trans_query_blob(link.client, reinterpret_cast<const uint8_t*>(tag.data()), 16,
                                              &references, &length, attributes, &attribute64));
    link.join();
    EXPECT_EQ(sent_tag, tag);
    EXPECT_EQ(f.code, c.code);
    if (c.line) {
      EXPECT_EQ(f.lines.at(0), c.line);
    }
    EXPECT_EQ(references, c.references);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(attributes[0], c.attribute0);
    EXPECT_EQ(attribute64, c.attribute64);
  }

  struct LengthCase {
    std::map<uint32_t, std::string> reply;
    int32_t code;
    bool exists;
    uint64_t length;
  };
  // After "No" the length is ignored even when one is sent, so 4096 becomes 0. After "Yes" it must
  // have 8 bytes, and any word other than these two is an error.
  const LengthCase lengths[] = {
      {{{2, "Yes"}, {3, be8(4096)}}, 0, true, 4096},
      {{{2, "No"}, {3, be8(4096)}}, 0, false, 0},
      {{{2, "Yes"}, {3, be4(1)}}, 10021, false, 0},
      {{{2, "Maybe"}}, 10021, false, 0},
  };
  for (const LengthCase& c : lengths) {
    Link link;
    link.serve([&](bv_transact* tr) {
      auto reply = c.reply;
      reply.emplace(0, be4(0));
      reply.emplace(1, "");
      script(tr, reply);
    });
    bool exists = false;
    uint64_t length = 0;
    auto f = take_failure(
        bp_trans_query_blob_length(link.client, reinterpret_cast<const uint8_t*>(tag.data()), 16, &exists, &length));
    link.join();
    EXPECT_EQ(f.code, c.code);
    // A failed query is judged by its error alone; exists and length are not looked at.
    if (c.code) {
      EXPECT_EQ(f.lines, std::vector<std::string>{"Error retrieving BLOB length."});
    } else {
      EXPECT_EQ(exists, c.exists);
      EXPECT_EQ(length, c.length);
    }
  }
}

TEST_F(RequestsTest, PingAndEndServerHalves) {
  for (bool terminating : {false, true}) {
    SCOPED_TRACE(terminating);
    // fork copies pending stdio buffers, so they are emptied first to keep the child from printing
    // the parent's text a second time.
    fflush(nullptr);
    pid_t child = fork();
    // Test failures recorded in the child would not reach the parent, so the child gathers its
    // findings in plain values and reports them through its exit status.
    if (child == 0) {
      // A termination request is process-wide: in a child of its own.
      if (terminating) ms_request_soft_termination(2);
      Link link;
      int result = -1;
      bpwire::CapturedLog log;
      link.serve([&](bv_transact* tr) { result = bp_trans_ping_serve(tr, log.get()); });
      error_stack* es = bp_trans_ping(link.client);
      link.join();
      // A null stack is success and counts as code 0; otherwise the code must be taken before the
      // stack is destroyed.
      int32_t code = es ? errstack_code(es) : 0;
      if (es) errstack_destroy(es);
      // Both halves must agree: while terminating, the server half returns 1 and the client sees
      // 10017, otherwise both are 0. The debug line is expected in either case.
      bool ok = result == (terminating ? 1 : 0) && code == (terminating ? 10017 : 0) && log.has(LOG_DEBUG, "Ping.");
      // The connection goes on after a refused Ping.
      link.serve([&](bv_transact* tr) { result = bp_trans_end_serve(tr); });
      // Runs on the same Link as the Ping, which is possible only because the first serve was
      // joined before.
      es = bp_trans_end(link.client);
      link.join();
      ok = ok && es == nullptr && result == 0;
      // Leaves at once, so the child neither runs the parent's exit handlers nor continues with
      // the remaining tests.
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // WIFEXITED comes first because a child killed by a signal has no exit status to compare; such
    // a death fails the test too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

}  // namespace
