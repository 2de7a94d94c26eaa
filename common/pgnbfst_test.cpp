// The data path's frame: result mapping, the interface's start and end, the
// security method, the tag holder, and timed calls with their
// administrator alerts.
#include "common/pgnbfst.h"

#include <gtest/gtest.h>

#include "common/com_util.h"
#include "common/pgnbfst_test_util.h"

namespace {

using dptest::DataPathTest;

TEST(PgnBfst, ResultCodesMapToMiStatuses) {
  struct Case {
    uint32_t code;
    int32_t status;
  } cases[] = {
      {0, 0},
      {21902541, MI_STS_ENOSPC},    {47323392, MI_STS_ECONNECT},  {56033408, MI_STS_ENOSPC},
      {129302778, MI_STS_EPROTO},   {158083499, MI_STS_EAUTH},    {166155565, MI_STS_EABORT},
      {169615846, MI_STS_EINIT},    {229336895, MI_STS_ECONNECT}, {243315379, MI_STS_EFNOTFOUND},
      {266368101, MI_STS_EMALLOC},  {1, MI_STS_EINTERNAL},        {251089380, MI_STS_EINTERNAL},
      // A full disk under the pool: the writer sees ENOSPC, not EIO.
      {115654376, MI_STS_ENOSPC},
      // An MI status handed in by mistake is no interface code.
      {0x21e0001f, MI_STS_EINTERNAL},
  };
  for (const Case& c : cases) EXPECT_EQ(map_bfst_error(c.code), c.status) << c.code;
}

TEST(PgnBfst, InitialiseOnceThenFinalise) {
  ASSERT_EQ(pgnbfst_api_initialize_gp("BFST_DLV"), 0);
  EXPECT_NE(pgnbfst_api_initialize_gp("BFST_DLV"), 0);  // already initialised: logged and mapped
  EXPECT_EQ(pgnbfst_api_finalize_gp(), 0);
}

// Image flags (the server's reply bits with the opener's) choose the data
// connection's method; a TLS directory always gives the certificate method.
TEST(PgnBfst, SecurityMethodFromImageFlags) {
  Log_t* log = capture_global_log();
  struct Case {
    uint32_t flags;
    uint32_t method;
  } cases[] = {
      {0x0, 225485161},            // no encryption bit: SHA-None
      {0x2 | 0x4, 144925148},      // SHA-AES
      {0x2 | 0x4 | 0x8, 144925148},
      {0x2 | 0x8, 190929787},      // SHA256-AES256
      {0x2, 190929787},            // no type: the default, with a warning
      {0x2 | 0x20, 27440068},      // TLS directory
      {0x2 | 0x8 | 0x20, 27440068},
      {0x2 | 0x4 | 0x20, 27440068},
  };
  for (const Case& c : cases) EXPECT_EQ(pgnbfst_security_method(c.flags | 0xe40), c.method) << std::hex << c.flags;
  int invalid = 0;
  for (const auto& [level, line] : captured_log_lines())
    invalid += line == "Invalid encryption type, setting it to default SHA256-AES256\n" && level == LOG_WARNING;
  EXPECT_EQ(invalid, 1);
  LogClose(&log);
}

TEST(PgnBfst, ShaNoneIsWarnedOncePerProcess) {
  Log_t* log = capture_global_log();
  pgnbfst_reset_sha_none_warning();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pgnbfst_security_method(0xe40), 225485161u);
  int warnings = 0;
  for (const auto& [level, line] : captured_log_lines()) warnings += line.find("SHA-None") != std::string::npos;
  EXPECT_EQ(warnings, 1);
  LogClose(&log);
}

TEST(PgnBfst, TagHolderKeepsShortTagsInline) {
  bfst_tag_holder a(16);
  EXPECT_FALSE(a.on_heap());
  EXPECT_EQ(a.width(), 16u);
  bfst_tag_holder b(17);
  EXPECT_TRUE(b.on_heap());
  EXPECT_EQ(b.width(), 17u);
  for (uint32_t i = 0; i < 17; ++i) b.data()[1 + i] = static_cast<uint8_t>(i + 1);
  b.resize(17);  // same width: the bytes stay
  EXPECT_EQ(b.data()[17], 17);
  a.assign(b);
  EXPECT_TRUE(a.on_heap());
  EXPECT_TRUE(a.same(b));
  bfst_tag_holder c(b);
  EXPECT_TRUE(c.same(b));
  a.resize(0);
  EXPECT_EQ(a.width(), 0u);
  EXPECT_FALSE(a.on_heap());
  const uint8_t raw[] = {3, 0xAB, 0xCD, 0xEF};
  c.init_from(raw);
  EXPECT_EQ(c.width(), 3u);
  EXPECT_EQ(c.data()[3], 0xEF);
}

// A call that takes ADMIN_ALERT_TIME seconds or longer tells the server:
// flags 1 until the image's count reaches ADMIN_ALERT_LIMIT, then 9; once
// the server says alerts are off, only the log line stays.
TEST_F(DataPathTest, SlowCallsRaiseAdminAlerts) {
  pgn_config().admin_alert_time = 300;
  pgn_config().admin_alert_limit = 1;
  auto* im = image();
  struct Step {
    double takes;
    bool alert;
    uint64_t flags;
  } steps[] = {
      {299.5, false, 0},  // below the time: nothing
      {300.0, true, 1},   // exactly the time: the first alert
      {301.0, true, 9},   // the limit is reached
      {400.0, true, 9},
  };
  for (const Step& st : steps) {
    clear_calls();
    fakebfst::state().takes["bfst2_session_start"] = st.takes;
    ASSERT_EQ(start_bfst_session(im), 0u);
    ASSERT_EQ(finish_bfst_session(im), 0u);
    auto alerts = fakemi::of(MI_ADMIN_ALERT);
    ASSERT_EQ(alerts.size(), st.alert ? 1u : 0u) << st.takes;
    EXPECT_EQ(logged(" is slow, took ", LOG_WARNING), st.alert ? 1 : 0);
    if (!st.alert) continue;
    fakemi::Reader r(alerts[0].body);
    EXPECT_EQ(r.u64(), 42u);        // image id
    EXPECT_EQ(r.u64(), static_cast<uint64_t>(getpid()));
    EXPECT_EQ(r.u64(), static_cast<uint64_t>(st.takes));  // whole seconds
    std::string text = r.str();
    EXPECT_NE(text.find("pgnbfst_session.cpp:"), std::string::npos) << text;
    EXPECT_NE(text.find(", start_bfst_session(): bfst2_session_start"), std::string::npos) << text;
    EXPECT_EQ(r.u64(), st.flags);
    EXPECT_EQ(logged(text + " is slow, took " + std::to_string(static_cast<unsigned>(st.takes)) + " seconds\n"), 1);
  }

  // The server turns alerts off for the image.
  server_.alert_status = MI_STS_EADMINALERTDISABLED;
  clear_calls();
  fakebfst::state().takes["bfst2_session_start"] = 500;
  ASSERT_EQ(start_bfst_session(im), 0u);
  ASSERT_EQ(finish_bfst_session(im), 0u);
  EXPECT_EQ(fakemi::of(MI_ADMIN_ALERT).size(), 1u);
  EXPECT_EQ(logged("OST admin alerts for BFST transport disabled on server\n", LOG_INFO), 1);
  clear_calls();
  ASSERT_EQ(start_bfst_session(im), 0u);
  ASSERT_EQ(finish_bfst_session(im), 0u);
  EXPECT_TRUE(fakemi::of(MI_ADMIN_ALERT).empty());
  EXPECT_EQ(logged(" is slow, took 500 seconds\n", LOG_WARNING), 1);
}

TEST_F(DataPathTest, FailedAlertOnlyLogs) {
  pgn_config().admin_alert_time = 10;
  auto* im = image();
  fakemi::set_handler([](const fakemi::Request&, XDR*) { return EIO; });
  clear_calls();
  fakebfst::state().takes["bfst2_session_start"] = 10;
  EXPECT_EQ(start_bfst_session(im), 0u);  // the call's own result stands
  EXPECT_EQ(logged("Message(MI_ADMIN_ALERT) send failed: 5\n", LOG_ERROR), 1);
  EXPECT_EQ(im->admin_alert_count, 0u);
  EXPECT_EQ(finish_bfst_session(im), 0u);
  const bfst_api_profile_metric& m = im->bfst_state->metrics[METRIC_SESSION_START];
  EXPECT_GE(m.count, 1u);
  EXPECT_GE(m.total_seconds, 10.0);
}

}  // namespace
