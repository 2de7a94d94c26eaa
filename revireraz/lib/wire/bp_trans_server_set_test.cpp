// The server settings requests: the client halves' bytes against scripted
// servers, the settings texts as a table, the server halves over a real
// server frame, and ServerSet through the server loop while other clients
// connect (also under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lib_brisvane_c/bv_network_log.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/server.h"
#include "revireraz/lib/admin/bp_config.h"
#include "revireraz/lib/admin/bp_settings_array.h"
#include "revireraz/lib/wire/bp_client.h"
#include "revireraz/lib/wire/bp_credential.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_loop_server_test_util.h"
#include "revireraz/lib/wire/bp_trans.h"
#include "revireraz/lib/wire/bp_trans_server_set.h"
#include "revireraz/lib/wire/bp_trans_status.h"
#include "revireraz/lib/wire/wire_test_util.h"

namespace {

using bpwire::be4;
using bpwire::be8;
using bpwire::channel_text;
using bpwire::Link;
using bpwire::script;
using bpwire::take_failure;

// The tests move from the wire inward: the bytes of the client halves, the text parsers, the
// serving functions on a hand-built frame, then a whole loop server. On a Link the lambda given to
// serve plays the server and fills the test's strings by reference, so they are read only after
// join. take_failure turns a returned error stack into a code and its lines, with code 0 for
// success. ServeTest builds on this fixture and keeps one frame, log and virtual server for the
// length of a test, so changes from one request carry into the next.
class ServerSettingsTest : public ::testing::Test {
 protected:
  // Runs once before a suite's first test. ServeTest inherits it, so a process that runs both
  // suites calls init twice.
  static void SetUpTestSuite() { bv::nettest::init(); }
};

// ---- Client halves ---------------------------------------------------------------

TEST_F(ServerSettingsTest, ClientBytes) {
  {
    Link link;
    std::string word, first, second;
    // Channels are read before script answers: 0 holds the word, 1 and 2 the two texts. The
    // scripted reply is the status pair for success, code 0 on channel 0 and an empty error text
    // on channel 1.
    link.serve([&](bv_transact* tr) {
      word = channel_text(tr, 0);
      first = channel_text(tr, 1);
      second = channel_text(tr, 2);
      script(tr, {{0, be4(0)}, {1, ""}});
    });
    EXPECT_EQ(take_failure(bp_trans_server_set(link.client, "LogFileSeverity=Debug:MaxClients=9", "MaxClients=Unlimited"))
                  .code,
              0);
    link.join();
    EXPECT_EQ(word, "ServerSet");
    EXPECT_EQ(first, "LogFileSeverity=Debug:MaxClients=9");
    EXPECT_EQ(second, "MaxClients=Unlimited");
  }
  {
    // A refusal in the status pair comes back whole; the link goes on.
    Link link;
    std::string dump, word;
    // Two replies are scripted for two requests. The word is read for the first one only, so it
    // must still be "ServerGet" at the end, although ServerReopenLogs follows on the same link.
    link.serve([&](bv_transact* tr) {
      dump = channel_text(tr, 3);
      word = channel_text(tr, 0);
      script(tr, {{0, be4(0)}, {1, ""}, {2, "LogFileSeverity=Warning"}, {4, "MaxClients=16"}});
      script(tr, {{0, be4(9)}, {1, "MaxClients is not a run time setting."}});
    });
    std::string server, vserver;
    EXPECT_EQ(take_failure(bp_trans_server_get(link.client, &server, false, &vserver)).code, 0);
    EXPECT_EQ(server, "LogFileSeverity=Warning");
    EXPECT_EQ(vserver, "MaxClients=16");
    // The scripted code 9 and its text must come back as one failure with exactly that line, with
    // nothing added by the client half.
    auto refused = take_failure(bp_trans_server_reopen_logs(link.client));
    EXPECT_EQ(refused.code, 9);
    EXPECT_EQ(refused.lines, std::vector<std::string>{"MaxClients is not a run time setting."});
    link.join();
    EXPECT_EQ(dump, "No");
    EXPECT_EQ(word, "ServerGet");
  }
  {
    // SetSettings: setting 170 (VerifyBlockletsThreadCount) = 4 in the
    // compact integer layout, no records.
    Link link;
    std::string word, c1, c2, c3, c4;
    link.serve([&](bv_transact* tr) {
      word = channel_text(tr, 0);
      c1 = channel_text(tr, 1);
      c2 = channel_text(tr, 2);
      c3 = channel_text(tr, 3);
      c4 = channel_text(tr, 4);
      script(tr, {{0, be4(0)}, {1, ""}});
    });
    // The test owns the array and frees it once the request has returned.
    bp_settings_array_t* array = bp_settings_array_create();
    bp_settings_array_set_int(array, 170, 4);
    EXPECT_EQ(take_failure(bp_trans_set_settings(link.client, array)).code, 0);
    bp_settings_array_destroy(array);
    link.join();
    EXPECT_EQ(word, "SetSettings");
    EXPECT_EQ(c1, be4(1));
    // The setting's number and its value travel on separate channels, each behind a be4(1): 170 on
    // channel 2, its value 4 on channel 3.
    EXPECT_EQ(c2, be4(1) + be8(170));
    EXPECT_EQ(c3, be4(1) + be8(4));
    EXPECT_EQ(c4, "");
  }
  {
    // A bad text is refused before anything is sent: the scripted server
    // then sees the next request's word.
    Link link;
    std::string word;
    // Only one reply is scripted for three calls. Had either refused call sent its word, word
    // would hold "ServerSet".
    link.serve([&](bv_transact* tr) {
      word = channel_text(tr, 0);
      script(tr, {{0, be4(0)}, {1, ""}});
    });
    EXPECT_EQ(take_failure(bp_trans_server_set(link.client, "MaxClients=0", "")).code, 9);
    // An empty server text passes, so this refusal comes from the virtual server text. "Max" also
    // shows that a key must be given in full; a leading part of MaxClients does not match.
    EXPECT_EQ(take_failure(bp_trans_server_set(link.client, "", "Max=1")).code, 9);
    EXPECT_EQ(take_failure(bp_trans_server_reopen_logs(link.client)).code, 0);
    link.join();
    EXPECT_EQ(word, "ServerReopenLogs");
  }
}

// ---- Settings texts ----------------------------------------------------------------

struct TextCase {
  const char* text;
  // Picks the parser: true for the virtual server text, false for the server text.
  bool vserver;
  int32_t code;
  // The whole expected message stack, first message first. It is compared only when code is not 0.
  std::vector<std::string> lines;
};

TEST_F(ServerSettingsTest, SettingsTexts) {
  const std::vector<std::string> ok;
  // The rows sit on the edges of the rules. For the server 1500 passes while 0 and 1501 fail, each
  // with its own first line; the virtual server takes 0 and 4000000000, which still fits 32 bits.
  // A single trailing ':' is accepted, but "Debug::MaxClients=2" holds an empty item between the
  // colons and is refused with that empty item quoted.
  const std::vector<TextCase> cases = {
      {"", false, 0, ok},
      {"logfileseverity=debug", false, 0, ok},
      {"LogStreamSeverity=Silence:LogSystemSeverity=Debug_3:NetworkLogSeverity=Error:", false, 0, ok},
      {"MaxClients=1500", false, 0, ok},
      {"MaxClients=0", false, 9,
       {"Value must be greater than 0.", "MaxClients setting invalid.", "The settings provided are invalid."}},
      {"MaxClients=1501", false, 9,
       {"Maximum number of clients must not be greater than 1500.", "MaxClients setting invalid.",
        "The settings provided are invalid."}},
      {"LogFileSeverity=Loud", false, 9, {"The settings provided are invalid."}},
      {"LogFileSeverity=Debug::MaxClients=2", false, 9, {"Invalid single setting \"\"."}},
      {"=Debug", false, 9, {"Invalid single setting \"=Debug\"."}},
      {"LogFileSeverity=", false, 9, {"Invalid single setting \"LogFileSeverity=\"."}},
      {"LogFileSeverity", false, 9, {"Invalid single setting \"LogFileSeverity\"."}},
      {"LogFileSeverity=Debug:Colour=Blue", false, 9, {"Colour is not a run time setting."}},
      {"MaxClients=unlimited", true, 0, ok},
      {"MaxClients=0", true, 0, ok},
      {"MaxClients=4000000000", true, 0, ok},
      {"LogFileSeverity=Debug", true, 9, {"LogFileSeverity is not a run time setting."}},
      {"MaxClients", true, 9, {"Invalid single vsetting \"MaxClients\"."}},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.text);
    // With apply false nothing is changed, so the server, virtual server and log can all be null.
    auto f = take_failure(c.vserver ? bp_vserver_settings_parse(c.text, nullptr, nullptr, false)
                                    : bp_server_settings_parse(c.text, nullptr, nullptr, false));
    EXPECT_EQ(f.code, c.code);
    if (c.code != 0) {
      EXPECT_EQ(f.lines, c.lines);
    }
  }
  // A value that is no number keeps the parser's complaint as its first line.
  auto f = take_failure(bp_server_settings_parse("MaxClients=12x", nullptr, nullptr, false));
  EXPECT_EQ(f.code, 9);
  ASSERT_EQ(f.lines.size(), 3u);
  EXPECT_EQ(f.lines[1], "MaxClients setting invalid.");
  f = take_failure(bp_vserver_settings_parse("MaxClients=lots", nullptr, nullptr, false));
  ASSERT_EQ(f.lines.size(), 3u);
  // The virtual server parser names itself in this line, which tells its failure from the
  // server's.
  EXPECT_EQ(f.lines[1], "VServer MaxClients setting invalid.");
}

// ---- Server halves ------------------------------------------------------------------

// A server frame with its log, and the configuration's defaults as the
// connection's virtual server.
class ServeTest : public ServerSettingsTest {
 protected:
  // Gives each test the same starting values, which the expectations below name: file level
  // Warning, network log silent, 256 clients and the "Unlimited" default limit.
  void SetUp() override {
    frame_ = server_create();
    frame_->log = log_.get();
    // One stream serves as both startup and diag, so TearDown destroys it once.
    messages_ = os_create();
    frame_->startup = messages_;
    frame_->diag = messages_;
    frame_->max_clients = 256;
    frame_->connection = bp_server_connection;
    config_ = bp_config_create_default();
    // Points into config_, which owns it; TearDown frees only the configuration.
    vserver_ = bp_config_get_defaults(config_);
    log_set_level(log_.get(), LOG_FACILITY_FILE, LOG_WARNING);
    // This level takes no log argument and so belongs to the process, not to log_. It is reset
    // here and again in TearDown, or a test that raises it would affect later ones.
    bv_network_log_set_level(LOG_SILENCE);
  }
  // The frame goes before the stream, because frame_ still holds pointers to messages_ in startup
  // and diag. log_ is a member and outlives both.
  void TearDown() override {
    bp_config_destroy(config_);
    server_destroy(frame_);
    os_destroy(messages_);
    bv_network_log_set_level(LOG_SILENCE);
  }
  // ServerSet served over a link; the client's failure.
  bpwire::Failure serve_set(const std::string& server_text, const std::string& vserver_text, int* result) {
    // Writes the request by hand instead of calling bp_trans_server_set, whose own check would
    // stop a bad text before it reached the serving half.
    Link link;
    link.serve([&](bv_transact* tr) {
      // The word has to be taken off channel 0 first; the serving half is called with only the
      // arguments left to read.
      std::string word = channel_text(tr, 0);
      *result = bp_trans_server_set_serve(tr, frame_, vserver_, log_.get(), log_.get());
    });
    // Sent as a peer that skipped the client's check would.
    error_stack* es = tr_write_string_eoc_e(link.client, 0, "ServerSet");
    // Both channels are closed even when their text is empty, so an empty text arrives as a
    // channel with no data. After a first error the remaining steps are skipped and es keeps it
    // for the check below.
    for (auto [channel, text] : {std::pair<uint32_t, std::string>{1, server_text}, {2, vserver_text}}) {
      if (!es && !text.empty()) es = tr_write_e(link.client, channel, text.data(), text.size());
      if (!es) es = tr_send_eoc_e(link.client, channel);
    }
    if (!es) es = tr_send_eot_e(link.client);
    if (!es) es = tr_wait_for_eot_e(link.client);
    EXPECT_EQ(es, nullptr);
    auto f = take_failure(bp_trans_receive_error(link.client, 0, 1));
    EXPECT_EQ(tr_end_e(link.client), nullptr);
    // The lambda writes *result and uses the frame, so it must have finished before the caller
    // looks at either.
    link.join();
    return f;
  }
  std::string vserver_limit() {
    // Returns the limit as text, not as a number, so the tests can see that the spelling given is
    // kept: "unlimited" stays distinct from the default "Unlimited".
    return vserver_->max_clients_text ? rope_data_const(vserver_->max_clients_text) : "";
  }

  bpwire::CapturedLog log_;
  bv_server* frame_ = nullptr;
  o_stream* messages_ = nullptr;
  bp_config_t* config_ = nullptr;
  bp_vserver_t* vserver_ = nullptr;
};

// A bad item anywhere in either text changes nothing.
TEST_F(ServeTest, ServerSetAppliesAllOrNothing) {
  // server and vserver are the texts sent; the other fields are the reply code, the state
  // afterwards and the value the serving function returns.
  struct Case {
    const char* server;
    const char* vserver;
    int32_t code;
    int file_level;
    uint32_t clients;
    const char* vserver_limit;
    int result;
  };
  // The rows run in order on one frame. The first three are refused and must leave Warning, 256
  // and "Unlimited"; in the third the server text is good and only the virtual server text is bad,
  // which shows that both are checked before either is applied. The fourth sets Debug, 7 and "12".
  // The fifth has an empty server text, so Debug and 7 stay while the limit goes from "12" to
  // "unlimited".
  const Case cases[] = {
      {"LogFileSeverity=Colour", "", 9, LOG_WARNING, 256, "Unlimited", 2},
      {"LogFileSeverity=Debug:Colour=Blue", "", 9, LOG_WARNING, 256, "Unlimited", 2},
      {"LogFileSeverity=Debug:MaxClients=7", "MaxClients=x", 9, LOG_WARNING, 256, "Unlimited", 2},
      {"logfileseverity=debug:MaxClients=7:NetworkLogSeverity=Error", "maxclients=12", 0, LOG_DEBUG, 7, "12", 0},
      {"", "MaxClients=unlimited", 0, LOG_DEBUG, 7, "unlimited", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " / " + c.vserver);
    // No row expects -1, so a serving function that never ran is noticed.
    int result = -1;
    EXPECT_EQ(serve_set(c.server, c.vserver, &result).code, c.code);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(log_get_level(log_.get(), LOG_FACILITY_FILE), c.file_level);
    EXPECT_EQ(frame_->max_clients, c.clients);
    EXPECT_EQ(vserver_limit(), c.vserver_limit);
  }
  // Set by the fourth row and left alone by the fifth, whose server text is empty.
  EXPECT_EQ(bv_network_log_get_level(), static_cast<unsigned>(LOG_ERROR));
  // The number kept beside the text: "unlimited" is stored as the largest 32-bit value.
  EXPECT_EQ(vserver_->max_clients, 0xffffffffu);
  EXPECT_TRUE(log_.contains("setting MaxClients changed from 12 to unlimited."));
  EXPECT_TRUE(log_.contains("Server setting MaxClients changed from 256 to 7."));
}

// What ServerGet gives is accepted by ServerSet and changes nothing.
TEST_F(ServeTest, ServerGetRoundTrips) {
  // With Warning and Silence from SetUp, these give the four logs four different levels, so a
  // mix-up between two of them would show in the text.
  log_set_level(log_.get(), LOG_FACILITY_STREAM, LOG_NOTICE);
  log_set_level(log_.get(), LOG_FACILITY_SYSLOG, LOG_ERROR);
  Link link;
  int result = -1;
  link.serve([&](bv_transact* tr) {
    std::string word = channel_text(tr, 0);
    result = bp_trans_server_get_serve(tr, frame_, vserver_, log_.get(), log_.get());
  });
  std::string server, vserver;
  ASSERT_EQ(take_failure(bp_trans_server_get(link.client, &server, true, &vserver)).code, 0);
  link.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(server,
            "LogFileSeverity=Warning:LogStreamSeverity=Notice:LogSystemSeverity=Error:NetworkLogSeverity=Silence:"
            "MaxClients=256");
  EXPECT_EQ(vserver, "MaxClients=Unlimited");
  int set_result = -1;
  // The texts go back unchanged, and reading the server's settings again must give the same
  // string.
  EXPECT_EQ(serve_set(server, vserver, &set_result).code, 0);
  EXPECT_EQ(bp_server_settings_text(frame_, log_.get()), server);
}

// ---- Through the server loop ------------------------------------------------------------

// A connected remote handle (no pool open) on the loop server.
struct Connected {
  // A failed connection is recorded in ok and does not stop the constructor, so a caller has to
  // test ok before it uses tr().
  explicit Connected(uint16_t port) {
    EXPECT_EQ(bp_credential_create_password(4, "pw", &credential), nullptr);
    handle = bp_handle_create_remote("settings-test");
    bp_connect_info* info = bp_connect_info_create();
    info->virtual_server = "ost";
    info->host = "127.0.0.1";
    info->port = port;
    info->credential = credential;
    info->kind = BP_HANDLE_REMOTE;
    ok = take_failure(bp_handle_establish(handle, info)).code == 0;
    bp_connect_info_destroy(info);
  }
  // The handle is ended only if it was established. The credential is freed last because the
  // connection was made with it.
  ~Connected() {
    if (ok) (void)take_failure(bp_handle_end(handle));
    bp_handle_destroy(handle);
    bp_credential_destroy(credential);
  }
  // Reached through the handle's client, so it is for use only while this object lives.
  bv_transact* tr() { return bp_client_get_connection(bp_handle_get_client(handle)); }
  bp_credential* credential = nullptr;
  bp_handle* handle = nullptr;
  bool ok = false;
};

// The server's run-time settings (its log levels, the network log's, its
// client limit) and a virtual server's limit change while other clients
// connect, ask for the status and leave: every request is served, and the
// last settings hold.
TEST_F(ServerSettingsTest, ServerSetBesideConnects) {
  // Declared before the server and the admin connection, so it is destroyed after both and can
  // take their last messages.
  bpwire::CapturedLog log;
  bpwire::LoopServer server(log.get());
  Connected admin(server.port());
  ASSERT_TRUE(admin.ok);
  // The churn threads and the test's own thread share these, hence the atomics.
  std::atomic<bool> stop{false};
  std::atomic<int> statuses{0}, failures{0};
  auto churn = [&] {
    while (!stop) {
      // The connection lasts one round: its destructor ends it before the next round connects
      // anew. A refused connection, a failed request and an empty status all count as failures.
      Connected passing(server.port());
      std::vector<bp_status_object> objects;
      if (passing.ok && take_failure(bp_trans_status(passing.tr(), &objects)).code == 0 && !objects.empty())
        ++statuses;
      else
        ++failures;
    }
  };
  std::vector<std::thread> churns;
  for (int i = 0; i < 2; ++i) churns.emplace_back(churn);
  // A failed assertion returns early: the churn still stops and is joined.
  struct Joiner {
    // The struct is declared after the threads' vector and so destroyed before it; a std::thread
    // destroyed while joinable would terminate the process. On the normal path the threads are
    // joined already, which the joinable test allows for.
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Joiner() {
      stop = true;
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } joiner{stop, churns};
  // Set until statuses have been served meanwhile; the deadline only keeps
  // a churn that gets none from holding the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // Makes at least 20 requests, then goes on only while fewer than 10 statuses were served and the
  // deadline has not passed.
  for (int i = 0; i < 20 || (statuses < 10 && std::chrono::steady_clock::now() < deadline); ++i) {
    // Odd and even rounds differ in each value, so each request changes something. Round 3 sends
    // Information, Error for the network log, 203 clients and Unlimited; round 4 sends Error,
    // Silence, 204 and 104. The limits stay at 100 or more, far above the three clients connected
    // here, so no limit should turn one away.
    const std::string level = i % 2 ? "Information" : "Error";
    const std::string text = "LogFileSeverity=" + level + ":LogStreamSeverity=" + level +
                             ":NetworkLogSeverity=" + (i % 2 ? "Error" : "Silence") +
                             ":MaxClients=" + std::to_string(200 + i % 100);
    const std::string limit = i % 2 ? "MaxClients=Unlimited" : "MaxClients=" + std::to_string(100 + i % 100);
    ASSERT_EQ(take_failure(bp_trans_server_set(admin.tr(), text, limit)).code, 0) << "request " << i;
  }
  // The churn is stopped and joined before the counters are checked, so they no longer move.
  stop = true;
  for (auto& t : churns) t.join();
  EXPECT_GE(statuses, 10);
  EXPECT_EQ(failures, 0);
  // Values the loop never sends, except for Silence and Unlimited, so what is read back below must
  // come from this last request.
  ASSERT_EQ(take_failure(bp_trans_server_set(admin.tr(), "LogFileSeverity=Warning:LogStreamSeverity=Notice:"
                                                         "LogSystemSeverity=Error:NetworkLogSeverity=Silence:"
                                                         "MaxClients=64",
                                             "MaxClients=Unlimited"))
                .code,
            0);
  std::string text, vserver;
  ASSERT_EQ(take_failure(bp_trans_server_get(admin.tr(), &text, false, &vserver)).code, 0);
  EXPECT_EQ(text, "LogFileSeverity=Warning:LogStreamSeverity=Notice:LogSystemSeverity=Error:"
                  "NetworkLogSeverity=Silence:MaxClients=64");
  EXPECT_EQ(vserver, "MaxClients=Unlimited");
  // Only the start of the message is matched; the numbers in it differ from round to round.
  EXPECT_TRUE(log.contains("Server setting MaxClients changed from"));
}

}  // namespace
