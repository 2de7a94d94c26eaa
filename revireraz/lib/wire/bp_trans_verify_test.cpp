// The verify requests: the client halves against a server scripted by hand,
// byte for byte, and the server halves on a real pool against clients
// written by hand.
#include "revireraz/lib/wire/bp_trans_verify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "revireraz/lib/admin/bp_pool_test_util.h"
#include "revireraz/lib/verify/bp_verify.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_serve_test_util.h"
#include "revireraz/lib/wire/wire_test_util.h"

namespace {

using bpwire::be4;
using bpwire::channel_text;
using bpwire::Link;
using bpwire::script;
using bpwire::take_failure;
using pooltest::Joined;
using vvtest::Take;

// The status channel of a reply without an error: code 0 in four bytes.
const std::string kOk = be4(0);

// The libraries start once for the whole program, as the pool tests beside
// these start them.
class VerifyWireTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pooltest::Init(); }
};

// Channels 0, 3, 4 and 1 of the start, the cancel byte on 2, then the
// reply: status pair, "Error" on 2.
TEST_F(VerifyWireTest, Verify2StartCancelAndFinish) {
  Link link;
  std::string word, wait, list, action, cancel;
  // This half plays the server and picks the channels by number, so it does not depend on the
  // order in which the client wrote them. The strings it fills are looked at only after the join.
  link.serve([&](bv_transact* tr) {
    word = channel_text(tr, 0);
    action = channel_text(tr, 1);
    wait = channel_text(tr, 3);
    list = channel_text(tr, 4);
    // The client sends no EOT while the run lasts, so the cancel byte is taken by count instead of
    // by waiting for its channel to end.
    EXPECT_TRUE(tr_wait_for_bytes(tr, 2, 1));
    cancel.resize(1);
    tr_read(tr, 2, cancel.data(), 1);
    const std::string text = "Transaction has been canceled.";
    // Status and error text go out before channel 2, because the client takes the end of channel 2
    // as the end of the run. The client's EOT, awaited below, comes from bp_trans_verify2_finish.
    EXPECT_EQ(tr_write_e(tr, 0, be4(10017).data(), 4), nullptr);
    EXPECT_EQ(tr_send_eoc_e(tr, 0), nullptr);
    EXPECT_EQ(tr_write_e(tr, 1, text.data(), text.size()), nullptr);
    EXPECT_EQ(tr_send_eoc_e(tr, 1), nullptr);
    EXPECT_EQ(tr_write_e(tr, 2, "Error", 5), nullptr);
    EXPECT_EQ(tr_send_eoc_e(tr, 2), nullptr);
    EXPECT_EQ(tr_flush_e(tr, 2), nullptr);
    EXPECT_EQ(tr_wait_for_eot_e(tr), nullptr);
    EXPECT_EQ(tr_send_eot_e(tr), nullptr);
    EXPECT_EQ(tr_end_e(tr), nullptr);
  });
  // 4000000000 lies above 2147483647, the largest signed 32-bit value, so the list matches only if
  // the numbers are printed as unsigned.
  const std::vector<uint32_t> clusters = {3, 7, 4000000000u};
  ASSERT_EQ(take_failure(bp_trans_verify2_start(link.client, 0x4000, true, &clusters)).code, 0);
  bool running = false;
  ASSERT_EQ(take_failure(bp_trans_verify2_poll(link.client, &running)).code, 0);
  // The server is still waiting for the cancel byte and cannot have ended channel 2, so this holds
  // whatever the timing.
  EXPECT_TRUE(running);
  ASSERT_EQ(take_failure(bp_trans_verify2_cancel(link.client)).code, 0);
  while (running) ASSERT_EQ(take_failure(bp_trans_verify2_wait(link.client, 100000, &running)).code, 0);
  // Starts at 0, the value of "OK", so the 2 expected below shows that finish set the status
  // although it also returned an error.
  uint32_t status = 0;
  auto f = take_failure(bp_trans_verify2_finish(link.client, &status));
  link.join();
  EXPECT_EQ(word, "Verify2");
  EXPECT_EQ(wait, "Yes");
  EXPECT_EQ(list, "3,7,4000000000");
  EXPECT_EQ(action, "16384");
  EXPECT_EQ(cancel, "C");
  EXPECT_EQ(f.code, 10017);
  EXPECT_EQ(status, 2u);
}

// The status texts each request understands; "Requested" only from
// VerifyCluster.
TEST_F(VerifyWireTest, StatusTexts) {
  struct Case {
    const char* text;
    uint32_t verify, cluster;
  };
  // Matching is exact, so "ok" and the empty text count as unknown and give 2. "Requested" is the
  // one row where the columns differ: 3 for VerifyCluster, 2 for Verify, which does not allow it.
  const Case cases[] = {{"OK", 0, 0}, {"Corrupt", 1, 1}, {"Error", 2, 2}, {"Requested", 2, 3}, {"ok", 2, 2}, {"", 2, 2}};
  for (const Case& c : cases) {
    {
      Link link;
      std::string word, action;
      link.serve([&](bv_transact* tr) {
        // Unlike Verify2, this request is complete before the reply starts, so the server can wait
        // for the client's EOT first.
        EXPECT_EQ(tr_wait_for_eot_e(tr), nullptr);
        word = channel_text(tr, 0);
        action = channel_text(tr, 2);
        script(tr, {{0, kOk}, {1, ""}, {2, c.text}}, false);
        EXPECT_EQ(tr_end_e(tr), nullptr);
      });
      // 9 is no status value, so a call that left the variable alone would fail the comparison.
      uint32_t status = 9;
      // 0x47 is 71 in decimal, the text expected on channel 2.
      EXPECT_EQ(take_failure(bp_trans_verify(link.client, 0x47, &status)).code, 0);
      link.join();
      EXPECT_EQ(word, "Verify");
      EXPECT_EQ(action, "71");
      EXPECT_EQ(status, c.verify) << c.text;
    }
    {
      Link link;
      std::string fields;
      link.serve([&](bv_transact* tr) {
        EXPECT_EQ(tr_wait_for_eot_e(tr), nullptr);
        // Joined as word, action, number and wait flag. The action travels on channel 2 and the
        // number on channel 1, so swapped channels would show as "12|8192".
        fields = channel_text(tr, 0) + "|" + channel_text(tr, 2) + "|" + channel_text(tr, 1) + "|" + channel_text(tr, 3);
        script(tr, {{0, kOk}, {1, ""}, {2, c.text}}, false);
        EXPECT_EQ(tr_end_e(tr), nullptr);
      });
      uint32_t status = 9;
      EXPECT_EQ(take_failure(bp_trans_verify_cluster(link.client, 8192, 12, false, &status)).code, 0);
      link.join();
      EXPECT_EQ(fields, "VerifyCluster|8192|12|No");
      EXPECT_EQ(status, c.cluster) << c.text;
    }
  }
}

// ---- Server halves on a real, empty pool ----------------------------------------

class VerifyServeTest : public bpwire::SessionFixture {
 protected:
  // A Verify2 conversation written by hand: the reply's status channel,
  // error text and status text, and the handler's result.
  struct Reply {
    std::string status, error, text;
    int result;
  };
  Reply Verify2(const std::string& action, const std::string& clusters = "") {
    Link link;
    // Stays -1 if the handler stored no result; its own results are 0, 1 and 2.
    int result = -1;
    Serve(link, bp_trans_verify2_serve, &result);
    bv_transact* tr = link.client;
    EXPECT_EQ(tr_write_string_eoc_e(tr, 0, "Verify2"), nullptr);
    EXPECT_EQ(tr_write_string_eoc_e(tr, 3, "No"), nullptr);
    if (!clusters.empty()) {
      EXPECT_EQ(tr_write_string_eoc_e(tr, 4, clusters.c_str()), nullptr);
    }
    // The action goes last and is flushed without an EOT, since the conversation stays open during
    // the run.
    EXPECT_EQ(tr_write_e(tr, 1, action.data(), action.size()), nullptr);
    EXPECT_EQ(tr_send_eoc_e(tr, 1), nullptr);
    EXPECT_EQ(tr_flush_e(tr, 1), nullptr);
    Reply r;
    r.text = channel_text(tr, 2);  // ended when the run is over
    // The client's EOT is due only now that channel 2 has ended. The status pair is collected
    // after both sides have ended.
    EXPECT_EQ(tr_send_eot_e(tr), nullptr);
    EXPECT_EQ(tr_wait_for_eot_e(tr), nullptr);
    r.status = channel_text(tr, 0);
    r.error = channel_text(tr, 1);
    EXPECT_EQ(tr_end_e(tr), nullptr);
    link.join();
    r.result = result;
    return r;
  }
};

// Checks status pair, status text and handler result together. Code 8 with result 2 is a request
// refused as invalid, which ends the connection; code 8 with result 0 is a word the engine
// refuses, after which the connection goes on.
TEST_F(VerifyServeTest, Verify2RefusalsAndARun) {
  struct Case {
    std::string action, clusters;
    uint32_t code;
    const char* error;
    const char* text;
    int result;
  };
  // In hex the words show their parts: 71 is 0x47, 81920 is 0x14000, that is 65536 for the resume
  // plus 16384, and 48 is 0x30, two actions that have to be given one at a time.
  const Case cases[] = {
      {"71", "", 0, "", "OK", 0},
      {"0", "", 0, "", "OK", 0},
      // A bad word says so in the status pair, never success.
      {"seven", "", 8, "Invalid verify action value.", "Error", 2},
      {"32768", "", 8, "Invalid verify action value.", "Error", 2},
      {"71", "1,x", 8, "", "Error", 2},
      // Words that once stopped the server, or skipped an asked check.
      {"81920", "", 8, "RCVOL resume and normal actions should not both be set.", "Error", 0},
      {"65536", "5", 8, "Cluster list not allowed when resuming RCVOL.", "Error", 0},
      {"48", "", 8, "Verify actions 0x30 would run none of their steps; give one at a time.", "Error", 0},
  };
  for (const Case& c : cases) {
    const Reply r = Verify2(c.action, c.clusters);
    EXPECT_EQ(r.status, be4(c.code)) << c.action;
    // An empty error in a row means that the text is not compared, as for the list "1,x"; code and
    // status text still are.
    if (*c.error) {
      EXPECT_NE(r.error.find(c.error), std::string::npos) << c.action << ": " << r.error;
    }
    EXPECT_EQ(r.text, c.text) << c.action;
    EXPECT_EQ(r.result, c.result) << c.action;
  }
}

TEST_F(VerifyServeTest, VerifyBlobAndVerifyCluster) {
  {
    // A tag one byte short.
    Link link;
    int result = -1;
    Serve(link, bp_trans_verify_blob_serve, &result);
    // Taken from the session, so the test does not fix a tag width.
    const uint32_t width = bp_session_handle_get_tag_width(session_);
    script(link.client, {{0, "VerifyBLOB"}, {1, std::string(width - 1, '\x11')}}, false, false);
    ASSERT_EQ(tr_wait_for_eot_e(link.client), nullptr);
    EXPECT_EQ(channel_text(link.client, 0), be4(10018));
    EXPECT_EQ(channel_text(link.client, 1),
              "Internal reference #F3F4F5D2.\n-\nThe specified tag was an incorrect length. Expected " +
                  std::to_string(width) + " characters.");
    // A refused tag gets neither "Valid" nor "Fail"; the refusal is in the status pair alone.
    EXPECT_EQ(channel_text(link.client, 2), "");
    EXPECT_EQ(tr_end_e(link.client), nullptr);
    link.join();
    EXPECT_EQ(result, 1);
  }
  {
    // A cluster the pool does not have.
    Link link;
    int result = -1;
    Serve(link, bp_trans_verify_cluster_serve, &result);
    script(link.client, {{0, "VerifyCluster"}, {1, "99999"}, {2, "4096"}, {3, "Yes"}}, false, false);
    ASSERT_EQ(tr_wait_for_eot_e(link.client), nullptr);
    EXPECT_EQ(channel_text(link.client, 0), be4(8));
    EXPECT_NE(channel_text(link.client, 1).find("The cluster is not in the revireraz."), std::string::npos);
    // Unlike VerifyBLOB, a refused VerifyCluster fills channel 2 as well.
    EXPECT_EQ(channel_text(link.client, 2), "Error");
    EXPECT_EQ(tr_end_e(link.client), nullptr);
    link.join();
    EXPECT_EQ(result, 1);
  }
  // 4097 is 4096 with one more bit set; 98304 is 0x18000 and contains neither 4096 nor 8192.
  for (const char* bad : {"4097", "98304"}) {
    // Refused without a status pair; the connection ends.
    Link link;
    int result = -1;
    Serve(link, bp_trans_verify_cluster_serve, &result);
    // No wait flag is sent: the action alone is enough for the refusal.
    script(link.client, {{0, "VerifyCluster"}, {1, "1"}, {2, bad}}, false, false);
    ASSERT_EQ(tr_wait_for_eot_e(link.client), nullptr);
    EXPECT_EQ(channel_text(link.client, 0), "");
    EXPECT_EQ(tr_end_e(link.client), nullptr);
    link.join();
    EXPECT_EQ(result, 2);
    EXPECT_GE(log_.count("Invalid verify action value."), 1u);
  }
  {
    // Verify with an empty action channel runs action 0.
    Link link;
    int result = -1;
    Serve(link, bp_trans_verify_serve, &result);
    script(link.client, {{0, "Verify"}}, false, false);
    ASSERT_EQ(tr_wait_for_eot_e(link.client), nullptr);
    EXPECT_EQ(channel_text(link.client, 0), be4(0));
    EXPECT_EQ(channel_text(link.client, 2), "OK");
    EXPECT_EQ(tr_end_e(link.client), nullptr);
    link.join();
    EXPECT_EQ(result, 0);
  }
}

}  // namespace
