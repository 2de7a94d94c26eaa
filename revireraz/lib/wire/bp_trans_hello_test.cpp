// Hello and SelectServer: both halves over loopback, the server's reply
// pinned channel by channel, the client against replies written by hand,
// and the choice of virtual server as a table.
#include "revireraz/lib/wire/bp_trans_hello.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "lib_brisvane_c/linemac.h"
#include "lib_brisvane_c/rope.h"
#include "revireraz/lib/admin/bp_config.h"
#include "revireraz/lib/wire/bp_server_features.h"
#include "revireraz/lib/wire/wire_test_util.h"

namespace {

using bpwire::be4;
using bpwire::channel_text;
using bpwire::Link;
using bpwire::script;
using bpwire::take_failure;

// What the server must send as its own version line. It is compared whole, so a change to the
// product version, date or revision has to be made here too.
constexpr const char* kVersionLine = "Revireraz Developer V10.2.0 (27-Nov-2019) r1";
// The exact text of channel 6, order and commas included; a feature added to the server's own set
// changes this string as well as the bitmap expected below.
const std::string kOwnNames =
    "BP_SERVER_FEATURES_REPLICATE_SESSION,BP_SERVER_FEATURES_REPORT_SET,BP_SERVER_FEATURES_REPLICATE_BLOB_V2,"
    "BP_SERVER_FEATURES_BNP4,BP_SERVER_FEATURES_VERIFY2,BP_SERVER_FEATURES_PATTERN_BLOCKLETS,"
    "BP_SERVER_FEATURES_TAG_AND_FINISH,BP_SERVER_FEATURES_STORE_FROM_TAG,BP_SERVER_FEATURES_COMPACT_STATISTICS,"
    "BP_SERVER_FEATURES_QUERY_BLOB_LENGTH,BP_SERVER_FEATURES_STORE_OPERATION_STATISTICS,"
    "BP_SERVER_FEATURES_REPLICATE_OPERATION_STATISTICS,BP_SERVER_FEATURES_DELETE_OPERATION_STATISTICS,"
    "BP_SERVER_FEATURES_ASYNCHRONOUS_RETRIEVE,BP_SERVER_FEATURES_NON_BLOCKING_BLOB_STITCH,"
    "BP_SERVER_FEATURES_TERMINATE,BP_SERVER_FEATURES_REPLICATE_PULL,BP_SERVER_FEATURES_FLUSH_BLOB_TREE_ALL,"
    "BP_SERVER_FEATURES_DUMP_BLOBS_REPORT";

// The network library is set up once for the whole suite, before the first Link is opened.
class HelloTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv::nettest::init(); }
};

TEST_F(HelloTest, BothHalves) {
  Link link;
  // Different numbers on the two ends show which one travels: each side sends its own and stores
  // the one it receives, so the client ends with "9" and the server with "7".
  cs_set_id(link.client_stream(), 7);
  cs_set_id(link.server_stream(), 9);
  int result = -1;
  bpwire::CapturedLog server_log;
  link.serve([&](bv_transact* tr) { result = bp_trans_hello_serve(tr, server_log.get()); });
  std::string version, address;
  bp_server_features* features = nullptr;
  // No failure lines means the call returned null, that is, success.
  EXPECT_EQ(take_failure(bp_trans_hello(link.client, nullptr, &version, &features, &address)).lines,
            std::vector<std::string>{});
  // The serving function writes result and the log on the other side of the link, so both are read
  // only after the join.
  link.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(version, kVersionLine);
  EXPECT_EQ(address, "127.0.0.1");
  ASSERT_NE(features, nullptr);
  // True because the server sent names; a reply without them would have its features worked out
  // from the version.
  EXPECT_TRUE(bp_server_features_has_names(features));
  EXPECT_TRUE(bp_server_features_test(features, BP_SERVER_FEATURES_BNP4));
  EXPECT_FALSE(bp_server_features_test(features, BP_SERVER_FEATURES_SML));
  bp_server_features_destroy(features);
  // The client asks for 32 channels and the server echoes 32, so both transactions end with the
  // same count.
  EXPECT_EQ(tr_get_channel_count(link.client), 32u);
  EXPECT_EQ(tr_get_channel_count(link.server), 32u);
  EXPECT_STREQ(tr_get_connection_id(link.client), "9");
  EXPECT_STREQ(tr_get_connection_id(link.server), "7");
  EXPECT_TRUE(server_log.has(LOG_DEBUG, std::string("Client software is \"") + kVersionLine + "\"."));
}

// A client written by hand; the server's reply channels as received.
std::vector<std::string> hello_reply(const std::string& protocol, const std::string& version, int* result,
                                     const std::string& params = "CHANNELS=16,CONNECTION_ID=3") {
  // Only the server half is real here. The request is scripted, so a test can send a protocol
  // word, version or parameters that the real client would not.
  Link link;
  cs_set_id(link.server_stream(), 9);
  link.serve([&](bv_transact* tr) { *result = bp_trans_hello_serve(tr, nullptr); });
  script(link.client, {{0, "Hello"}, {1, protocol}, {2, version}, {3, params}}, false);
  // The reply is complete only once the server's EOT is in; the channels are read after that and
  // before the transaction is ended.
  EXPECT_EQ(tr_wait_for_eot_e(link.client), nullptr);
  std::vector<std::string> channels;
  // Channels 0 to 8 are pushed in order, so the index in the result is the channel number.
  for (uint32_t c = 0; c <= 8; ++c) channels.push_back(channel_text(link.client, c));
  EXPECT_EQ(tr_end_e(link.client), nullptr);
  link.join();
  return channels;
}

TEST_F(HelloTest, ServerReplyChannels) {
  int result = -1;
  std::vector<std::string> ok = hello_reply("BNSP-V27", "Client V10.2.0", &result);
  EXPECT_EQ(result, 0);
  // The status is a four-byte big-endian number, and zero means accepted; the error text on
  // channel 2 is then empty.
  EXPECT_EQ(ok[1], be4(0));
  EXPECT_EQ(ok[2], "");
  EXPECT_EQ(ok[3], "BNSP-V27");
  EXPECT_EQ(ok[4], kVersionLine);
  EXPECT_EQ(ok[5], "\xd7\x77\xf7");
  EXPECT_EQ(ok[6], kOwnNames);
  EXPECT_EQ(ok[7], "CHANNELS=16,CONNECTION_ID=9");  // the count the client asked for
  EXPECT_EQ(ok[8], "127.0.0.1");

  // Only the protocol word differs from the good request, so the refusal can come from nothing
  // else. The server compares the whole word and accepts just its own.
  std::vector<std::string> word = hello_reply("BNSP-V26", "Client V10.2.0", &result);
  EXPECT_EQ(result, 2);
  EXPECT_EQ(word[1], be4(10022));
  EXPECT_EQ(word[2], "The client requested unknown protocol \"BNSP-V26\". The server only knows the \"BNSP-V27\" "
                     "protocol.");
  EXPECT_EQ(word[8], "");  // no reported address

  // A client that asks for fewer channels than the reply uses is refused,
  // and the reply still arrives whole.
  std::vector<std::string> few = hello_reply("BNSP-V27", "Client V10.2.0", &result, "CHANNELS=2");
  EXPECT_EQ(result, 2);
  EXPECT_EQ(few[1], be4(10021));
  EXPECT_EQ(few[2], "Invalid 'CHANNELS' value '2' conversion returned error Fewer channels than the requests use.");
  // The refused count of 2 is not taken over: the reply names 16 and uses channels up to 8.
  EXPECT_EQ(few[7], "CHANNELS=16,CONNECTION_ID=9");

  // "Client" has no version number in it. This error is found first, and the server then skips
  // parsing the parameters, since that needs the client's version.
  std::vector<std::string> unversioned = hello_reply("BNSP-V27", "Client", &result);
  EXPECT_EQ(result, 2);
  EXPECT_EQ(unversioned[1], be4(10022));
  EXPECT_EQ(unversioned[2], "The client version could not be determined from the version string \"Client\", error "
                            "\"Version not found.\".");
}

TEST_F(HelloTest, ClientAgainstRepliesWrittenByHand) {
  // One scripted reply and what the client must make of it. A code of 0 means success, and only
  // then are mask and channels compared; the zeros in the failing rows are fillers.
  struct Case {
    const char* what;
    std::string version, names, params, status, error;
    int32_t code;
    std::string line;  // first line of the failure
    uint32_t mask;     // features
    uint32_t channels;
  };
  const std::string ok = be4(0);
  // The rows follow the client's order of reading. "version only" gets mask 0x47 from V3.1.22,
  // while "names win" has the same version and gets bit 5 alone, from its one name. "too many
  // channels" answers 33 to a request for 32. "refused" has a good version and parameters, so the
  // client gets as far as the status. "no status" leaves channel 1 empty, which is an error and
  // not an acceptance.
  const Case cases[] = {
      {"version only", "Old V3.1.22", "", "CONNECTION_ID=4", ok, "", 0, "", 0x47, 16},
      {"names win", "New V3.1.22", "bp_server_features_bnp4", "CHANNELS=20", ok, "", 0, "", 1u << 5, 20},
      {"too few channels", "V10.2.0", "", "CHANNELS=4", ok, "", 10021,
       "Invalid 'CHANNELS' value '4' conversion returned error Fewer channels than the requests use.", 0, 0},
      {"V3.2 without CHANNELS", "V3.2.0", "", "", ok, "", 0, "", 0x1f, 32},
      {"no version", "Revireraz", "", "", ok, "", 10022,
       "The client version could not be determined from the version string \"Revireraz\", error \"Version not "
       "found.\".",
       0, 0},
      {"too many channels", "V10.2.0", "", "CHANNELS=33", ok, "", 10021,
       "The session parameter of 33 transaction channels exceeds the clients requested channel count of 32.", 0, 0},
      {"refused", "V10.2.0", "", "", be4(10022), "No.", 10022, "No.", 0, 0},
      {"no status", "V10.2.0", "", "", "", "", 10021, "Malformed error code returned by server.", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Link link;
    link.serve([&](bv_transact* tr) {
      script(tr, {{1, c.status}, {2, c.error}, {4, c.version}, {6, c.names}, {7, c.params}, {8, "10.1.2.3"}});
    });
    std::string version, address;
    bp_server_features* features = nullptr;
    // The real client runs against the script, with no log given.
    auto f = take_failure(bp_trans_hello(link.client, nullptr, &version, &features, &address));
    EXPECT_EQ(f.code, c.code);
    if (c.code) {
      ASSERT_FALSE(f.lines.empty());
      EXPECT_EQ(f.lines[0], c.line);
    } else {
      EXPECT_EQ(address, "10.1.2.3");
      // Rebuilds the feature set as a number through the public test function: feature n becomes
      // bit n, for the numbers 0 to 23, so one comparison shows missing and surplus features
      // alike.
      uint32_t mask = 0;
      for (uint32_t n = 0; n < 24; ++n)
        if (bp_server_features_test(features, n)) mask |= 1u << n;
      EXPECT_EQ(mask, c.mask);
      EXPECT_EQ(tr_get_channel_count(link.client), c.channels);
    }
    // Set in some failing rows too: "too few channels" fails on the parameters, after the features
    // were made. In "no version" the client returns earlier and the pointer stays null.
    if (features) bp_server_features_destroy(features);
    link.join();
  }
}

// ---- SelectServer -------------------------------------------------------------

constexpr const char* kConfigHead =
    "=====(BeginRevirerazServerConfigV1)=====\n-----(BeginMasterServer)-----\n"
    "Arguments None\nListenIP *\nServerIP *\nClientIP *\nPort 1062\nMemoryLimit None\nServerDir /tmp/\n"
    "LogFile None\nPIDFile None\nUser *\nGroup *\nTimeoutMillisecs 30000\nNeedsSuper No\nAdminEmail a@b\n"
    "-----(EndMasterServer)-----\n-----(BeginDefaultSettings)-----\n"
    "Enabled Yes\nServerIP *\nClientIP *\nDomain None\nDomainAlias None\nCompression *\nBPRootDir /pool/\n"
    "User *\nGroup *\nTimeoutMillisecs 30000\nAdminEmail a@b\nFileWriteRoot /files/\nSecurity SHA-AES:x\n"
    "-----(EndDefaultSettings)-----\n";

// Wraps the field lines of one virtual server in its begin and end markers. Each field has to
// bring its own newline, or the end marker lands on the last field's line.
std::string vserver(const std::string& fields) {
  return "-----(BeginVirtualServer)-----\n" + fields + "-----(EndVirtualServer)-----\n";
}

// Writes a config file with the fixed head and the given virtual servers, loads it and removes the
// directory again. The caller owns the result and ends it with bp_config_destroy.
bp_config_t* load_config(const std::string& vservers) {
  // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
  // characters.
  char dir[] = "/tmp/bp_hello_test_XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/config";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(path) << kConfigHead << vservers << "=====(EndRevirerazServerConfigV1)=====\n";
  chmod(path.c_str(), 0600);
  linemac* macros = lm_create();
  bp_config_t* config = nullptr;
  error_stack* es = bp_config_load(path.c_str(), macros, &config);
  // On failure the error text goes into the test output, and the callers then see whatever
  // bp_config_load left in config, null unless it was set.
  EXPECT_EQ(es, nullptr) << (es ? errstack_to_text(es, 2) : "");
  lm_destroy(macros);
  (void)std::system((std::string("rm -rf ") + dir).c_str());
  return config;
}

// Runs every row against one shared config, so slots taken by earlier rows still count in later
// ones.
TEST_F(HelloTest, SelectServerChoices) {
  bp_config_t* config = load_config(
      vserver("ID default\nDesc Default\n") +
      vserver("ID ost\nDesc Object store\nDomain a.example\nDomainAlias b.example, c.example\nTimeoutMillisecs 1234\n") +
      vserver("ID off\nDesc Off\nEnabled No\n") + vserver("ID clients10\nDesc C\nClientIP 10.*.*.*\n") +
      vserver("ID servers10\nDesc S\nServerIP 10.*.*.*\n") + vserver("ID one\nDesc One\nMaxClients 1\n") +
      vserver("ID shared1\nDesc S1\nDomain shared.example\n") + vserver("ID shared2\nDesc S2\nDomain shared.example\n"));
  ASSERT_NE(config, nullptr);
  struct Case {
    const char* id;
    const char* host;
    const char* chosen;  // null: refused
    int32_t code;
    std::string line;
  };
  // An ID is looked up directly; without one the host decides. "C.EXAMPLE" finds the alias
  // c.example, so case does not matter. "shared.example" belongs to two servers and falls back to
  // "default", as an unknown or empty host does. "a b_c.d-e" is a well-formed ID that does not
  // exist, whereas "bad/id" fails on syntax; the underscore allowed there is refused in a domain.
  // The two "one" rows must stay in this order: the first takes the only slot and the second finds
  // the limit reached.
  const Case cases[] = {
      {"ost", "", "ost", 0, ""},
      {"", "a.example", "ost", 0, ""},
      {"", "C.EXAMPLE", "ost", 0, ""},
      {"", "shared.example", "default", 0, ""},
      {"", "nowhere.example", "default", 0, ""},
      {"", "", "default", 0, ""},
      {"a b_c.d-e", "", nullptr, 10026, "Server does not have a virtual server with an ID of \"a b_c.d-e\"."},
      {"bad/id", "", nullptr, 10026, "Server rejected ID argument because it contains a syntax error."},
      {"", "a_b.example", nullptr, 10026, "Server rejected domain argument because it contains a syntax error."},
      {"off", "", nullptr, 10025, "The virtual server is currently disabled."},
      {"clients10", "", nullptr, 10024,
       "Connection rejected because the client's IP address of 127.0.0.1 is not a permissible client IP address."},
      {"servers10", "", nullptr, 10024,
       "Connection rejected because the client's target IP address of 127.0.0.1 is not a permissible server IP "
       "address."},
      {"one", "", "one", 0, ""},
      {"one", "", nullptr, 10019, "VServer \"one\" limit reached (limit 1)."},
  };
  // Chosen servers keep their slots until the loop is over. Releasing each at once would let the
  // second "one" row succeed.
  std::vector<bp_vserver_t*> held;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + "/" + c.host);
    Link link;
    bp_vserver_t* chosen = nullptr;
    int result = -1;
    link.serve([&](bv_transact* tr) { result = bp_trans_select_server_serve(tr, nullptr, config, &chosen); });
    auto f = take_failure(bp_trans_select_server(link.client, c.host, c.id));
    // result and chosen are set by the serving side, so they are looked at only after this.
    link.join();
    EXPECT_EQ(f.code, c.code);
    if (c.chosen) {
      EXPECT_EQ(result, 0);
      ASSERT_NE(chosen, nullptr);
      EXPECT_STREQ(rope_data_const(chosen->id), c.chosen);
      // The choice also sets the stream's timeout; "ost" has its own value of 1234, which tells it
      // from the 30000 in the default settings.
      EXPECT_EQ(cs_get_timeout(link.server_stream()), chosen->timeout_ms);
      held.push_back(chosen);
    } else {
      EXPECT_EQ(result, 2);
      // A refusal hands out no server, so there is no slot to give back.
      EXPECT_EQ(chosen, nullptr);
      ASSERT_FALSE(f.lines.empty());
      EXPECT_EQ(f.lines[0], c.line);
    }
  }
  // Slots go back while the config that the servers belong to still exists.
  for (bp_vserver_t* v : held) bp_config_vserver_release(config, v);
  bp_config_destroy(config);

  // With neither ID nor host the server looks for one called "default"; a sole server under
  // another name is not taken in its place.
  bp_config_t* no_default = load_config(vserver("ID only\nDesc Only\n"));
  Link link;
  bp_vserver_t* chosen = nullptr;
  link.serve([&](bv_transact* tr) { (void)bp_trans_select_server_serve(tr, nullptr, no_default, &chosen); });
  auto f = take_failure(bp_trans_select_server(link.client, "", ""));
  link.join();
  EXPECT_EQ(f.code, 10026);
  EXPECT_EQ(f.lines, std::vector<std::string>{"No virtual server ID was explicitly provided and no virtual server "
                                              "called \"default\" was found."});
  bp_config_destroy(no_default);
}

}  // namespace
