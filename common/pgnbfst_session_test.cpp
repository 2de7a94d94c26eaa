// The image's blob-store connection: the order of the steps, the
// credential each method gets, busy retries on an injected clock, and the
// release of half-built connections.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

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

}  // namespace
