// Shared by the "StreamBLOB" tests (tests only): channel contents as text,
// the peer's side of a transaction's end, and a fixture with a loopback
// transaction pair of 32 channels and the client's stream, aborted and
// freed after each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/wire/bnp4_test_util.h"
#include "revireraz/lib/wire/bp_stream_blob.h"

namespace streamblobtest {

// The tag width of the tests' server.
inline constexpr uint32_t kWidth = 16;

inline bnp4test::Bytes text(const std::string& s) { return bnp4test::Bytes(s.begin(), s.end()); }
inline std::string str(const bnp4test::Bytes& b) { return std::string(b.begin(), b.end()); }

// The whole content of a channel the peer closes.
inline std::string closed(bv_transact* tr, uint32_t channel) {
  EXPECT_EQ(bnp4test::take(tr_close_channel_e(tr, channel)).text, "");
  return str(bnp4test::waiting(tr, channel));
}

// Both ends of a transaction: the status pair, EOT, the peer's EOT, end.
inline void end_with_status(bv_transact* tr, uint32_t code = 0, const std::string& message = "") {
  bnp4test::send(tr, 0, bnp4test::be32(code), true);
  bnp4test::send(tr, 1, text(message), true);
  EXPECT_EQ(bnp4test::take(tr_send_eot_e(tr)).text, "");
  EXPECT_EQ(bnp4test::take(tr_wait_for_eot_e(tr)).text, "");
  EXPECT_EQ(bnp4test::take(tr_end_e(tr)).text, "");
}

class StreamPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bnp4test::init();
    tr_set_channel_count(pair_.client, 32);
    tr_set_channel_count(pair_.server, 32);
  }
  void TearDown() override {
    pair_.join();
    if (stream_) {
      if (!bp_trans_stream_is_closed(stream_)) (void)bnp4test::take(bp_trans_stream_abort(stream_));
      bp_trans_stream_destroy(stream_, nullptr);
      stream_ = nullptr;
    }
  }

  bnp4test::TransactionPair pair_;
  bp_trans_stream* stream_ = nullptr;
};

}  // namespace streamblobtest
