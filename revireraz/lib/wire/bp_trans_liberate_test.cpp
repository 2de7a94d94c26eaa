// The Liberate conversation's client halves against a server scripted by
// hand, byte for byte, and the readers of the status and the cluster list.
#include "revireraz/lib/wire/bp_trans_liberate.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "revireraz/lib/wire/bp_trans.h"
#include "revireraz/lib/wire/wire_test_util.h"

namespace {

using bpwire::be4;
using bpwire::be8;
using bpwire::channel_text;
using bpwire::Link;
using bpwire::script;
using bpwire::take_failure;

// Runs the shared network test setup once, before the first of these tests opens a Link.
class LiberateWireTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv::nettest::init(); }
};

// The error field of a success: a length of 4 and then code 0 alone, with no text after it.
const std::string kNoError = be4(4) + be4(0);

// The leading length leaves itself out but takes in the code, the text length and the text:
// "Unknown liberate command." has 25 characters, so the field starts with 33.
std::string error_field(uint32_t code, const std::string& text) {
  return be4(8 + static_cast<uint32_t>(text.size())) + be4(code) + be4(static_cast<uint32_t>(text.size())) + text;
}

// The status of a run: started, 100 clusters a pass, 7 BLOBs, 3 filtered,
// 250 clusters, 120 done, pass 2.
std::string status_bytes(uint32_t length = 56) {
  // Only the length word and the padding follow the argument: 64 gives the seven counters and 8
  // filler bytes. A length under 56 would still be followed by all 56 bytes, so the short status
  // is built by hand where it is needed.
  std::string s = be4(length) + be8(0x0FB17236) + be8(100) + be8(7) + be8(3) + be8(250) + be8(120) + be8(2);
  return s + std::string(length > 56 ? length - 56 : 0, '\x5a');
}

TEST_F(LiberateWireTest, StartSendsTheListAndFlags) {
  struct Case {
    std::vector<uint32_t> clusters;
    bool list;
    uint16_t flags;
    std::string channel3;
    std::string channel2;
  };
  // The expected strings carry explicit sizes because a plain literal would end at its first zero
  // byte. Without a list the client still sends channel 3, holding a count of 0.
  const Case cases[] = {
      {{}, false, 0, be8(0), std::string("\0\0", 2)},
      {{5, 9}, true, 1, be8(2) + be4(5) + be4(9), std::string("\0\1", 2)},
  };
  for (const Case& c : cases) {
    Link link;
    std::string word, c2, c3;
    link.serve([&](bv_transact* tr) {
      EXPECT_EQ(tr_wait_for_eot_e(tr), nullptr);
      word = channel_text(tr, 0);
      c2 = channel_text(tr, 2);
      c3 = channel_text(tr, 3);
      script(tr, {{1, kNoError}}, false);
      EXPECT_EQ(tr_end_e(tr), nullptr);
    });
    EXPECT_EQ(take_failure(bp_trans_liberate_start(link.client, c.list ? &c.clusters : nullptr, c.flags)).code, 0);
    // The script fills word, c2 and c3 by reference, so they may be compared only after the join.
    link.join();
    EXPECT_EQ(word, "Liberate");
    EXPECT_EQ(c3, c.channel3);
    EXPECT_EQ(c2, c.channel2);
  }
}

// One connection carries seven transactions, a start and six follow-ups. The client calls below
// must keep the order of the replies, since the script answers by position and not by what was
// asked.
TEST_F(LiberateWireTest, RefusedStartAndTheCommands) {
  Link link;
  std::vector<std::string> words;
  link.serve([&](bv_transact* tr) {
    // The start is refused; then status, a status with 8 bytes more, a
    // short status, an unknown word, stop and wait.
    const std::string refusal = "Liberate is only supported when reference counts are disabled.";
    EXPECT_EQ(tr_wait_for_eot_e(tr), nullptr);
    script(tr, {{1, error_field(7, refusal)}}, false);
    EXPECT_EQ(tr_end_e(tr), nullptr);
    const std::vector<std::map<uint32_t, std::string>> replies = {
        {{2, status_bytes()}, {1, kNoError}},
        {{2, status_bytes(64)}, {1, kNoError}},
        {{2, be4(48) + std::string(48, '\1')}, {1, kNoError}},
        {{1, error_field(7, "Unknown liberate command.")}},
        {{1, kNoError}},
        {{2, status_bytes()}, {1, kNoError}},
    };
    for (const auto& reply : replies) {
      EXPECT_EQ(tr_wait_for_eot_e(tr), nullptr);
      // Both channels are recorded, so a follow-up that wrongly carried a wire name would show up
      // to the left of the bar.
      words.push_back(channel_text(tr, 0) + "|" + channel_text(tr, 1));
      script(tr, reply, false);
      EXPECT_EQ(tr_end_e(tr), nullptr);
    }
  });
  auto refused = take_failure(bp_trans_liberate_start(link.client, nullptr, 0));
  EXPECT_EQ(refused.code, 7);
  EXPECT_EQ(refused.lines, std::vector<std::string>{"Liberate is only supported when reference counts are disabled."});

  bp_liberate_status s;
  ASSERT_EQ(take_failure(bp_trans_liberate_get_status(link.client, &s)).code, 0);
  EXPECT_EQ(s.state, BP_LIBERATE_STARTED);
  EXPECT_EQ(s.clusters_per_pass, 100u);
  EXPECT_EQ(s.blobs_in_tree, 7u);
  EXPECT_EQ(s.blobs_filtered, 3u);
  EXPECT_EQ(s.clusters_total, 250u);
  EXPECT_EQ(s.clusters_processed, 120u);
  EXPECT_EQ(s.pass, 2u);
  bp_liberate_status longer;
  ASSERT_EQ(take_failure(bp_trans_liberate_get_status(link.client, &longer)).code, 0);
  EXPECT_EQ(longer.pass, 2u);
  EXPECT_EQ(longer.clusters_processed, 120u);
  bp_liberate_status shorter;
  // The preset 77 makes the later check for 0 prove that the failed read cleared the record.
  shorter.pass = 77;
  auto incomplete = take_failure(bp_trans_liberate_get_status(link.client, &shorter));
  EXPECT_EQ(incomplete.code, 10021);
  EXPECT_EQ(incomplete.lines, std::vector<std::string>{"Incomplete liberate status returned."});
  EXPECT_EQ(shorter.pass, 0u);
  EXPECT_EQ(shorter.state, 0u);

  // A word the server does not know (sent raw), then stop and wait.
  ASSERT_EQ(tr_write_u32_e(link.client, 1, 0x12345678), nullptr);
  // The raw exchange repeats by hand what a client half does: end the sending side, wait for the
  // reply, read the error field, end the transaction.
  ASSERT_EQ(tr_send_eot_e(link.client), nullptr);
  ASSERT_EQ(tr_wait_for_eot_e(link.client), nullptr);
  error_stack* unknown = nullptr;
  // Two errors are kept apart here: the returned one would mean that reading failed, while unknown
  // receives the error the server sent.
  ASSERT_EQ(bp_trans_read_counted(link.client, 1, &unknown), nullptr);
  EXPECT_EQ(take_failure(unknown).code, 7);
  ASSERT_EQ(tr_end_e(link.client), nullptr);
  EXPECT_EQ(take_failure(bp_trans_liberate_stop(link.client)).code, 0);
  bp_liberate_status last;
  EXPECT_EQ(take_failure(bp_trans_liberate_wait(link.client, &last)).code, 0);
  EXPECT_EQ(last.clusters_total, 250u);
  link.join();
  // The start request is missing from this list because the script answers it before the loop that
  // records words.
  const std::vector<std::string> expected = {
      "|" + be4(0x0cdffa98), "|" + be4(0x0cdffa98), "|" + be4(0x0cdffa98),
      "|" + be4(0x12345678), "|" + be4(0x0faa00a4), "|" + be4(0x08ca20d5),
  };
  EXPECT_EQ(words, expected);
}

TEST_F(LiberateWireTest, ClusterLists) {
  struct Case {
    std::string bytes;
    int32_t code;
    bool given;
    std::vector<uint32_t> clusters;
  };
  // The refused lists are a count of 2 with bytes for one number, a count far beyond the 4 bytes
  // that follow, and 3 bytes where the count itself needs 8.
  const Case cases[] = {
      {be8(0), 0, false, {}},
      {be8(3) + be4(9) + be4(0) + be4(9), 0, true, {9}},
      {be8(2) + be4(7) + be4(3) + be4(99), 0, true, {3, 7}},  // bytes past the count are ignored
      {be8(2) + be4(7), 10026, false, {}},
      {be8(0xffffffffffffffffull) + be4(1), 10026, false, {}},
      {std::string("\0\0\0", 3), 10026, false, {}},
  };
  for (const Case& c : cases) {
    // Both outputs start with values that no case expects together, so the parser has to overwrite
    // them on failure as well as on success.
    std::vector<uint32_t> clusters = {42};
    bool given = true;
    auto f = take_failure(bp_trans_liberate_parse_clusters(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                                           c.bytes.size(), &clusters, &given));
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(given, c.given);
    EXPECT_EQ(clusters, c.clusters);
  }
}

}  // namespace
