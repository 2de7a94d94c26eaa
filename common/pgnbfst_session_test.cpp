// The image's blob-store connection: the order of the steps, the
// credential each method gets, busy retries on an injected clock, and the
// release of half-built connections.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <vector>
#include <mutex>
#include <condition_variable>

#include "common/pgn_data_password.h"
#include "common/pgnbfst_test_util.h"

namespace {

using dptest::DataPathTest;
namespace fs = std::filesystem;

constexpr uint32_t kNetworkBusy = 47323392;
constexpr uint32_t kBusy = 229336895;

TEST_F(DataPathTest, ConnectsInOrderWithThePasswordMethods) {
  struct Case {
    uint32_t flags;
    uint32_t method;
    const char* server_id;
    size_t password_bytes;
  } cases[] = {
      {0xA | 0xe40, 190929787, "ost", 32},           // SHA256-AES256
      {0x6 | 0xe40, 144925148, "ost", 8},            // SHA-AES
      {0x0 | 0xe40, 225485161, "ost-no-encrypt", 8},  // SHA-None
      {0xA | 0xa40, 190929787, "hybrid-dedupe", 32},  // without flag 0x400
      {0x0 | 0xa40, 225485161, "hybrid-dedupe-no-encrypt", 8},
  };
  const std::string pw = pgn_data_connection_password_default();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_id);
    fakebfst::reset();
    captured_log_lines().clear();
    auto* im = image(c.flags);
    EXPECT_EQ(calls(), (std::vector<std::string>{"bfst2_credential_create_password",
                                                 "bfst2_handle_create_remote_with_credential", "bfst2_connect",
                                                 "bfst2_open", "bfst2_session_create", "bfst2_get_tag_length"}));
    EXPECT_EQ(fakebfst::state().method, c.method);
    EXPECT_EQ(fakebfst::state().password, pw.substr(0, c.password_bytes));
    EXPECT_EQ(fakebfst::state().server, "127.0.0.7");
    EXPECT_EQ(fakebfst::state().port, 1062);
    EXPECT_EQ(fakebfst::state().server_id, c.server_id);
    EXPECT_EQ(fakebfst::state().connect_flags, 0x10000u);  // blocklet negotiation
    EXPECT_EQ(im->bfst_state->tag_length, 16u);
    EXPECT_EQ(logged("Connected to BFST 127.0.0.7\n", LOG_DEBUG), 1);
    close(im);
  }
  // The built-in password is only a default; it never reaches the log.
  pgn_set_data_connection_password("site-chosen-secret-of-32-bytes!!XYZ");
  fakebfst::reset();
  captured_log_lines().clear();
  image();
  EXPECT_EQ(fakebfst::state().password, "site-chosen-secret-of-32-bytes!!");
  EXPECT_EQ(logged("site-chosen"), 0);
  EXPECT_EQ(logged(pw.substr(0, 8)), 0);
}

// Many files opened at once connect a few at a time, so that one address
// never holds more unauthenticated connections than the server admits.
TEST_F(DataPathTest, AtMostEightHandshakesRunAtOnce) {
  std::mutex m;
  std::condition_variable changed;
  int inside = 0, most = 0;
  bool go = false;
  fakebfst::state().while_connecting = [&] {
    std::unique_lock<std::mutex> hold(m);
    most = std::max(most, ++inside);
    changed.notify_all();
    changed.wait(hold, [&] { return go; });
    --inside;
  };
  std::vector<dptest::FakeImage*> images;
  for (int i = 0; i < 20; ++i) images.push_back(image(dptest::kDaemonFlags, 0x10000000, false));
  std::vector<std::thread> openers;
  std::vector<int> results(images.size(), -1);
  for (size_t i = 0; i < images.size(); ++i)
    openers.emplace_back([&, i] { results[i] = pgnbfst_connect_new_session_gp(images[i]); });
  {
    std::unique_lock<std::mutex> hold(m);
    EXPECT_TRUE(changed.wait_for(hold, std::chrono::seconds(10), [&] { return inside == 8; }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // none more gets in
  {
    std::lock_guard<std::mutex> hold(m);
    EXPECT_EQ(inside, 8);
    go = true;
    changed.notify_all();
  }
  for (auto& t : openers) t.join();
  fakebfst::state().while_connecting = nullptr;
  EXPECT_EQ(most, 8);
  EXPECT_EQ(std::count(results.begin(), results.end(), 0), 20);
  EXPECT_EQ(fakebfst::count("bfst2_connect"), 20);
}

// The certificate method takes its files from the MI session's TLS
// directory, with the revocation list only when there is one.
TEST_F(DataPathTest, CertificateMethodUsesTheTlsDirectory) {
  fs::path dir = fs::temp_directory_path() / ("pgnbfst_tls_" + std::to_string(getpid()));
  fs::create_directories(dir);
  for (bool crl : {false, true}) {
    SCOPED_TRACE(crl ? "with crl.pem" : "without crl.pem");
    if (crl) std::ofstream(dir / "crl.pem") << "x";
    fakebfst::reset();
    auto* im = image(0x22 | 0xe40, 0x10000000, true, dir.string());
    EXPECT_EQ(calls().front(), "bfst2_credential_create_certificate_files");
    EXPECT_EQ(fakebfst::state().method, 27440068u);
    EXPECT_EQ(fakebfst::state().server_id, "ost");
    const std::string d = dir.string();
    EXPECT_EQ(fakebfst::state().cert_files,
              (std::vector<std::string>{d + "/cacert.pem", d + "/cert.pem", d + "/key.pem", crl ? d + "/crl.pem" : ""}));
    close(im);
  }
  fs::remove_all(dir);
}

// A busy server is asked again every 10 seconds until
// DATA_CONNECTION_BUSY_TIMEOUT seconds have passed since the first attempt.
TEST_F(DataPathTest, BusyServerIsRetriedUntilTheTimeout) {
  struct Case {
    const char* name;
    int timeout;
    std::vector<uint32_t> answers;  // of bfst2_connect, then success
    int result;
    size_t sleeps;
    const char* message;
  } cases[] = {
      {"first time", 300, {}, 0, 0, nullptr},
      {"busy, then in", 300, {kBusy}, 0, 1, "BFST connect success after 1 retries.\n"},
      {"network busy twice", 300, {kNetworkBusy, kNetworkBusy}, 0, 2, "BFST connect success after 2 retries.\n"},
      {"time-out 0", 0, {kBusy, kBusy}, MI_STS_ECONNECT, 1,
       "BFST connect timeout of 0 seconds reached after 1 attempts; giving up."},
      {"time-out 25", 25, std::vector<uint32_t>(10, kNetworkBusy), MI_STS_ECONNECT, 3,
       "BFST connect timeout of 25 seconds reached after 3 attempts; giving up."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakebfst::reset();
    captured_log_lines().clear();
    pgn_config().data_connection_busy_timeout = c.timeout;
    for (uint32_t a : c.answers) fakebfst::fail_next("bfst2_connect", a);
    auto* im = image(dptest::kDaemonFlags, 0x10000000, false);
    EXPECT_EQ(pgnbfst_connect_new_session_gp(im), c.result);
    EXPECT_EQ(fakebfst::state().sleeps, std::vector<double>(c.sleeps, 10.0));
    if (c.message != nullptr) {
      EXPECT_EQ(logged(c.message), 1);
    }
    if (c.result == 0) {
      EXPECT_EQ(logged("retries."), c.sleeps > 0 ? 1 : 0);
    }
    if (c.result != 0) {
      EXPECT_EQ(im->bfst_state->handle, nullptr);
      EXPECT_EQ(im->bfst_state->credential, nullptr);
      EXPECT_EQ(fakebfst::state().live, 0);
    }
    close(im);
  }
}

// A failed step logs its line, releases exactly what was built and gives
// the mapped code; nothing else is retried.
TEST_F(DataPathTest, FailedConnectReleasesWhatWasBuilt) {
  struct Case {
    const char* fn;
    uint32_t code;
    int result;
    const char* message;
    int error_lines;
  } cases[] = {
      {"bfst2_credential_create_password", 158083499, MI_STS_EAUTH, "BFST credential object creation failed.", 2},
      {"bfst2_handle_create_remote_with_credential", 266368101, MI_STS_EMALLOC, "BFST connection create failed.", 1},
      {"bfst2_connect", 129302778, MI_STS_EPROTO, "BFST connect failed.", 1},
      {"bfst2_open", 1, MI_STS_EINTERNAL, "BFST open failed.", 1},
      {"bfst2_session_create", 243315379, MI_STS_EFNOTFOUND, "BFST session create failed.", 1},
      {"bfst2_get_tag_length", 56033408, MI_STS_ENOSPC, "BFST get tag length failed.", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fn);
    fakebfst::reset();
    captured_log_lines().clear();
    fakebfst::fail_next(c.fn, c.code);
    auto* im = image(dptest::kDaemonFlags, 0x10000000, false);
    EXPECT_EQ(pgnbfst_connect_new_session_gp(im), c.result);
    EXPECT_EQ(logged(std::string(c.message) + ": 0x", LOG_ERROR), 1);
    if (c.error_lines == 2) {
      EXPECT_EQ(logged("BFST connection create failed.: 0x", LOG_ERROR), 1);
    }
    EXPECT_EQ(logged("Disconnected from BFST\n", LOG_DEBUG), 1);
    EXPECT_EQ(fakebfst::state().live, 0);
    EXPECT_EQ(fakebfst::count("bfst2_connect"), std::string(c.fn) == "bfst2_credential_create_password" ||
                                                        std::string(c.fn) == "bfst2_handle_create_remote_with_credential"
                                                    ? 0
                                                    : 1);
    close(im);
  }
}

// A tag width the one-byte width field cannot carry is refused.
TEST_F(DataPathTest, UnusableTagWidthFailsTheConnect) {
  for (uint32_t width : {0u, 256u}) {
    fakebfst::reset();
    fakebfst::state().tag_length = width;
    auto* im = image(dptest::kDaemonFlags, 0x10000000, false);
    EXPECT_EQ(pgnbfst_connect_new_session_gp(im), MI_STS_EPROTO) << width;
    EXPECT_EQ(fakebfst::state().live, 0);
    close(im);
  }
}

// Finishing a session with a store still open is a broken invariant.
TEST_F(DataPathTest, FinishingASessionWithAStoreOpenStops) {
  auto* im = image();
  size_t n = 0;
  ASSERT_EQ(pgnbfst_write_gp(im, "abc", 3, 0, &n), 0);
  EXPECT_DEATH(finish_bfst_session(im), "");
}

// ---- Idle connections kept between files ----

class IdleConnectionTest : public DataPathTest {
 protected:
  void SetUp() override {
    DataPathTest::SetUp();
    pgnbfst_set_connection_reuse(4, 60);
  }
  void TearDown() override {
    for (auto& im : images_) close(im.get());
    images_.clear();
    pgnbfst_set_connection_reuse(0);
    EXPECT_EQ(pgnbfst_idle_connections(), 0u);
    DataPathTest::TearDown();
  }
  // Opens, writes a few bytes and closes an image; the store must succeed.
  void write_one(uint32_t flags = dptest::kDaemonFlags, const std::string& tls_dir = "",
                 const char* server = "127.0.0.7") {
    auto* im = image(flags, 0x10000000, false, tls_dir);
    im->client.remote_addr = server;
    EXPECT_EQ(pgnbfst_connect_new_session_gp(im), 0);
    size_t n = 0;
    EXPECT_EQ(pgnbfst_write_gp(im, "abc", 3, 0, &n), 0);
    EXPECT_EQ(pgnbfst_disconnect_gp(im), 0);
    pgnbfst_finalize_gp(im);
  }
  const std::vector<std::string> kFullConnect{"bfst2_credential_create_password",
                                              "bfst2_handle_create_remote_with_credential", "bfst2_connect",
                                              "bfst2_open", "bfst2_session_create", "bfst2_get_tag_length"};
  const std::vector<std::string> kTeardown{"bfst2_session_destroy", "bfst2_disconnect", "bfst2_handle_destroy",
                                           "bfst2_credential_destroy"};
  std::vector<std::string> connect_calls() const {
    std::vector<std::string> v = calls();
    auto end = std::find(v.begin(), v.end(), "bfst2_session_start");
    return std::vector<std::string>(v.begin(), end);
  }
};

// The second file gets the first file's connection without a round trip
// to test it (only the handle's own state is asked); its BLOB still has a
// session of its own (started and finished again).
TEST_F(IdleConnectionTest, NextFileReusesTheConnectionWithoutARoundTrip) {
  write_one();
  EXPECT_EQ(pgnbfst_idle_connections(), 1u);
  EXPECT_EQ(fakebfst::count("bfst2_disconnect"), 0);
  EXPECT_EQ(fakebfst::state().live, 3);  // credential, handle, session
  clear_calls();
  write_one();
  EXPECT_EQ(connect_calls(), (std::vector<std::string>{"bfst2_handle_get_state"}));
  EXPECT_EQ(fakebfst::count("bfst2_handle_is_valid"), 0);
  EXPECT_EQ(fakebfst::count("bfst2_session_start"), 1);
  EXPECT_EQ(fakebfst::count("bfst2_session_finish"), 1);
  EXPECT_EQ(fakebfst::count("bfst2_connect"), 0);
  EXPECT_EQ(server_.extents.size(), 1u);
  EXPECT_EQ(pgnbfst_idle_connections(), 1u);
  // Two files open at once need two connections; both are kept after.
  auto* a = image();
  auto* b = image();
  EXPECT_EQ(fakebfst::count("bfst2_connect"), 1);
  close(a);
  close(b);
  EXPECT_EQ(pgnbfst_idle_connections(), 2u);
}

// A kept connection whose handle already knows it failed is torn down and
// a new one made: the file opens as if nothing was kept.
TEST_F(IdleConnectionTest, FailedIdleConnectionIsReplaced) {
  for (const int32_t handle_state : {3, 4}) {  // network failure, another failure
    SCOPED_TRACE(handle_state);
    write_one();
    ASSERT_EQ(pgnbfst_idle_connections(), 1u);
    clear_calls();
    fakebfst::state().handle_states.push_back(handle_state);
    auto* im = image(dptest::kDaemonFlags, 0x10000000, false);
    EXPECT_EQ(pgnbfst_connect_new_session_gp(im), 0);
    std::vector<std::string> want{"bfst2_handle_get_state"};
    want.insert(want.end(), kTeardown.begin(), kTeardown.end());
    want.insert(want.end(), kFullConnect.begin(), kFullConnect.end());
    EXPECT_EQ(connect_calls(), want);
    EXPECT_EQ(fakebfst::count("bfst2_disconnect"), 1);
    size_t n = 0;
    EXPECT_EQ(pgnbfst_write_gp(im, "abc", 3, 0, &n), 0);
    EXPECT_EQ(pgnbfst_disconnect_gp(im), 0);
    pgnbfst_finalize_gp(im);
    EXPECT_EQ(fakebfst::state().live, 3);
    pgnbfst_drain_idle_connections();
    EXPECT_EQ(fakebfst::state().live, 0);
  }
}

// A kept connection that the server closed meanwhile (it restarted) is
// found by the file's first exchange, its session start: only that start,
// on a kept connection and lost with the connection, is made again, once,
// on a new connection (every other kept one is closed too, being as old);
// the file's bytes are stored once. Any other failure of the start is the
// file's, as is a lost new connection.
TEST_F(IdleConnectionTest, KeptConnectionFoundClosedAtTheSessionStartIsReplacedOnce) {
  struct Case {
    const char* name;
    bool kept;               // the file gets a kept connection
    int starts_failing;      // session starts that fail, from the first
    int32_t state_after;     // the handle's state after a failed start
    bool stored;             // the write succeeds
    int connects;            // new connections made for the file
    int starts;              // session starts tried
  } cases[] = {
      {"kept, lost: a new connection", true, 1, 3, true, 1, 2},
      {"kept, lost, and the new one lost too", true, 2, 3, false, 1, 2},
      {"kept, refused but not lost", true, 1, 2, false, 0, 1},
      {"new, lost: not tried again", false, 1, 3, false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kept) {
      write_one();
      ASSERT_EQ(pgnbfst_idle_connections(), 1u);
    }
    auto* im = image(dptest::kDaemonFlags, 0x10000000, false);
    ASSERT_EQ(pgnbfst_connect_new_session_gp(im), 0);
    clear_calls();
    server_.extents.clear();
    fakebfst::fail_next("bfst2_session_start", BFST2_ERROR_NETWORK, c.starts_failing);
    fakebfst::state().handle_states.assign(1, c.state_after);
    size_t n = 0;
    EXPECT_EQ(pgnbfst_write_gp(im, "abc", 3, 0, &n) == 0, c.stored);
    EXPECT_EQ(fakebfst::count("bfst2_connect"), c.connects);
    EXPECT_EQ(fakebfst::count("bfst2_session_start"), c.starts);
    EXPECT_EQ(pgnbfst_disconnect_gp(im), 0);
    pgnbfst_finalize_gp(im);
    // Stored once, or not at all.
    EXPECT_EQ(fakebfst::count("bfst2_store_finish"), c.stored ? 1 : 0);
    EXPECT_EQ(server_.extents.size(), c.stored ? 1u : 0u);
    fakebfst::state().handle_states.clear();
    pgnbfst_drain_idle_connections();
    EXPECT_EQ(fakebfst::state().live, 0);
  }
}

// What a small file written and closed costs in exchanges with the server,
// on a connection kept from the file before (the steady state of a copy of
// many files). On the data connection, each of these interface calls waits
// for the server's answer: the session start, the store's creation (the
// server accepts the stream), its start, the tag (the file's bytes travel
// with it: a small file's store_buffer sends without waiting), the store's
// finish and the session's finish: 6. Nothing tests the kept connection
// first (a ping would make 7). On MI: the tag's hold and the extent: 2.
TEST_F(IdleConnectionTest, ASmallFileWrittenAndClosedCostsSixDataAndTwoMiExchanges) {
  const std::set<std::string> kWaitsForTheServer{
      "bfst2_handle_is_valid", "bfst2_connect",      "bfst2_open",         "bfst2_session_start",
      "bfst2_store_create",    "bfst2_store_start",  "bfst2_store_tag",    "bfst2_store_finish",
      "bfst2_session_finish",  "bfst2_retrieve_start"};
  write_one();
  const std::string data(16384, 'f');
  for (int file = 0; file < 3; ++file) {
    SCOPED_TRACE(file);
    clear_calls();
    auto* im = image(dptest::kDaemonFlags, 0x10000000, false);
    ASSERT_EQ(pgnbfst_connect_new_session_gp(im), 0);
    size_t n = 0;
    ASSERT_EQ(pgnbfst_write_gp(im, data.data(), data.size(), 0, &n), 0);
    ASSERT_EQ(pgnbfst_disconnect_gp(im), 0);
    pgnbfst_finalize_gp(im);
    std::vector<std::string> waited;
    for (const std::string& c : calls())
      if (kWaitsForTheServer.count(c) != 0) waited.push_back(c);
    EXPECT_EQ(waited, (std::vector<std::string>{"bfst2_session_start", "bfst2_store_create", "bfst2_store_start",
                                                "bfst2_store_tag", "bfst2_store_finish", "bfst2_session_finish"}));
    std::vector<uint32_t> mi;
    for (const fakemi::Request& r : fakemi::requests()) mi.push_back(r.id);
    EXPECT_EQ(mi, (std::vector<uint32_t>{MI_BFST_HOLD_TAG, MI_BFST_SET_EXTENT_V3}));
  }
}

// Anything that chose the connection differs: no reuse, a connection of
// its own.
TEST_F(IdleConnectionTest, OtherServerMethodOrCredentialGetsItsOwnConnection) {
  fs::path dir = fs::temp_directory_path() / ("pgnbfst_idle_tls_" + std::to_string(getpid()));
  fs::create_directories(dir);
  for (const char* f : {"cacert.pem", "cert.pem", "key.pem"}) std::ofstream(dir / f) << "one";
  const char* server = "127.0.0.7";
  struct Case {
    const char* name;
    std::function<void()> change;
    uint32_t flags, flags_after;
    bool tls;
  } cases[] = {
      {"another server", [&server] { server = "127.0.0.8"; }, dptest::kDaemonFlags, dptest::kDaemonFlags, false},
      {"another method", [] {}, dptest::kDaemonFlags, 0x6 | 0xe40, false},
      {"another server identifier", [] {}, dptest::kDaemonFlags, 0xA | 0xa40, false},
      {"another password", [] { pgn_set_data_connection_password("another-site-secret-of-32-bytes!!"); },
       dptest::kDaemonFlags, dptest::kDaemonFlags, false},
      {"a replaced certificate", [&dir] { std::ofstream(dir / "cert.pem") << "two, longer"; }, 0x22 | 0xe40,
       0x22 | 0xe40, true},
      {"a revocation list added", [&dir] { std::ofstream(dir / "crl.pem") << "crl"; }, 0x22 | 0xe40, 0x22 | 0xe40,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pgn_set_data_connection_password("");
    server = "127.0.0.7";
    const std::string tls = c.tls ? dir.string() : "";
    write_one(c.flags, tls, server);
    clear_calls();
    c.change();
    write_one(c.flags_after, tls, server);
    EXPECT_EQ(fakebfst::count("bfst2_connect"), 1);
    EXPECT_EQ(fakebfst::count("bfst2_handle_is_valid"), 0);
    EXPECT_EQ(pgnbfst_idle_connections(), 2u);
    // Unchanged, the same file again reuses one of them.
    clear_calls();
    write_one(c.flags_after, tls, server);
    EXPECT_EQ(fakebfst::count("bfst2_connect"), 0);
    pgnbfst_drain_idle_connections();
  }
  pgn_set_data_connection_password("");
  fs::remove_all(dir);
}

// Only a connection that did its work is kept: a failed store, a failed
// session finish or a handle that failed is torn down at close.
TEST_F(IdleConnectionTest, FailedConnectionIsNotKept) {
  struct Case {
    const char* name;
    const char* fn;
    uint32_t code;
    int32_t handle_state;
  } cases[] = {
      {"store finish fails", "bfst2_store_finish", 1, -1},
      {"session finish fails", "bfst2_session_finish", 1, -1},
      {"handle failed", nullptr, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* im = image();
    size_t n = 0;
    EXPECT_EQ(pgnbfst_write_gp(im, "abc", 3, 0, &n), 0);
    if (c.fn != nullptr) fakebfst::fail_next(c.fn, c.code);
    if (c.handle_state >= 0) fakebfst::state().handle_states.push_back(c.handle_state);
    clear_calls();
    pgnbfst_disconnect_gp(im);
    pgnbfst_finalize_gp(im);
    EXPECT_EQ(pgnbfst_idle_connections(), 0u);
    EXPECT_EQ(fakebfst::count("bfst2_disconnect"), 1);
    EXPECT_EQ(fakebfst::state().live, 0);
  }
}

// At most max_idle are kept (the oldest goes), none longer than the idle
// time; turning reuse off or draining closes them all.
TEST_F(IdleConnectionTest, KeptConnectionsAreBoundedAndDrained) {
  pgnbfst_set_connection_reuse(2, 30);
  std::vector<dptest::FakeImage*> open;
  for (int i = 0; i < 3; ++i) open.push_back(image());
  for (auto* im : open) close(im);
  EXPECT_EQ(pgnbfst_idle_connections(), 2u);
  EXPECT_EQ(fakebfst::count("bfst2_disconnect"), 1);
  EXPECT_EQ(fakebfst::state().live, 6);

  // Past the idle time nothing is reused.
  fakebfst::state().now += 31;
  clear_calls();
  auto* im = image();
  EXPECT_EQ(fakebfst::count("bfst2_handle_is_valid"), 0);
  EXPECT_EQ(fakebfst::count("bfst2_disconnect"), 2);
  EXPECT_EQ(fakebfst::count("bfst2_connect"), 1);
  close(im);
  EXPECT_EQ(pgnbfst_idle_connections(), 1u);

  pgnbfst_set_connection_reuse(0);
  EXPECT_EQ(pgnbfst_idle_connections(), 0u);
  EXPECT_EQ(fakebfst::state().live, 0);
  // Off: a closed file's connection is torn down at once.
  close(image());
  EXPECT_EQ(pgnbfst_idle_connections(), 0u);
  EXPECT_EQ(fakebfst::state().live, 0);

  pgnbfst_set_connection_reuse(4);
  close(image());
  EXPECT_EQ(pgnbfst_idle_connections(), 1u);
  pgnbfst_drain_idle_connections();
  EXPECT_EQ(pgnbfst_idle_connections(), 0u);
  EXPECT_EQ(fakebfst::state().live, 0);
}

// With closing when stale, a kept connection is closed once it has been kept
// the idle time though no file comes after it: each holds one of the
// server's client places and a thread of it.
TEST_F(IdleConnectionTest, StaleConnectionsCloseWithoutANextFile) {
  pgnbfst_set_connection_reuse(4, 30, true);
  write_one();
  write_one(dptest::kDaemonFlags, "", "127.0.0.8");  // another server: kept beside the first
  ASSERT_EQ(pgnbfst_idle_connections(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(pgnbfst_idle_connections(), 2u) << "not kept the idle time yet";
  fakebfst::advance(31);
  const auto start = std::chrono::steady_clock::now();
  while (pgnbfst_idle_connections() != 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(pgnbfst_idle_connections(), 0u);
  pgnbfst_drain_idle_connections();  // returns once the worker's closing is done
  EXPECT_EQ(fakebfst::count("bfst2_disconnect"), 2);
  EXPECT_EQ(fakebfst::state().live, 0);
}

// A file opened while the server is full gets the connection another file
// of ours frees meanwhile instead of waiting out the busy time-out; an
// idle connection made for something else is closed to free its place.
TEST_F(IdleConnectionTest, BusyServerMeetsAConnectionFreedMeanwhile) {
  write_one(dptest::kDaemonFlags, "", "127.0.0.8");
  ASSERT_EQ(pgnbfst_idle_connections(), 1u);
  static dptest::FakeImage* closing;
  closing = image();  // holds the server's only place
  pgnbfst_time().sleep = [](unsigned seconds) {
    fakebfst::state().sleeps.push_back(seconds);
    fakebfst::state().now += seconds;
    if (closing == nullptr) return;
    EXPECT_EQ(pgnbfst_disconnect_gp(closing), 0);
    pgnbfst_finalize_gp(closing);
    closing = nullptr;
  };
  clear_calls();
  fakebfst::fail_next("bfst2_connect", kBusy);
  auto* second = image(dptest::kDaemonFlags, 0x10000000, false);
  EXPECT_EQ(pgnbfst_connect_new_session_gp(second), 0);
  EXPECT_EQ(fakebfst::state().sleeps, std::vector<double>{10.0});
  EXPECT_EQ(fakebfst::count("bfst2_connect"), 1);
  EXPECT_EQ(fakebfst::count("bfst2_disconnect"), 1) << "the other server's idle connection";
  EXPECT_EQ(logged("became free while the server was busy"), 1);
  size_t n = 0;
  EXPECT_EQ(pgnbfst_write_gp(second, "abc", 3, 0, &n), 0);
  close(second);
  EXPECT_EQ(fakebfst::state().live, 3) << "one connection, kept";
}

}  // namespace
