// A one-blocklet store from "BNP4Server" to TransactionFinish as a
// transcript of channel bytes, written by hand from the message layouts:
// the store client, driven by the target's half of the transcript, sends
// exactly the source's half; the target, driven by the source's half, sends
// exactly the target's half. EOC and EOT are part of the transcript.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/wire/bnp4_test_util.h"
#include "revireraz/lib/wire/bp_bnp4_client.h"
#include "revireraz/lib/wire/bp_bnp4_server.h"
#include "tests/fakes/bnp4_fakes.h"

namespace {

using namespace bnp4test;

bv_log* quiet_log() {
  static bv_log* log = log_create(nullptr, nullptr, nullptr);
  return log;
}

Bytes md5(const Bytes& b) {
  Bytes out(16);
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), out.data(), &n, EVP_md5(), nullptr);
  return out;
}

enum Side { kSource, kTarget };
enum Mark { kNone, kEoc, kEot, kReset };

struct Step {
  Side from;
  uint32_t channel;
  Bytes bytes;
  Mark mark;
};

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The stored blocklet: 100 bytes, one blocklet for any parser (below the
// minimum length), MD5 hashes, tags as the hash of the hashes.
const Bytes& data() {
  static const Bytes d = [] {
    Bytes b(100);
    for (int i = 0; i < 100; ++i) b[i] = uint8_t(0x30 + i % 40);
    return b;
  }();
  return d;
}

std::vector<Step> transcript() {
  const Bytes hash = md5(data());
  const Bytes tag_field = cat({hex("10"), md5(hash)});
  // Plain, unfiltered, not compressed: L = 16 + 19.
  const Bytes descriptor = cat({hex("00 23 10 00 10"), hash, hex("00 00 00 64  00 00 00 64  00 00 00 00 00 00 00 00")});
  const Bytes reference = cat({hex("00 1E 00 10"), hash, hex("00 00 00 64  00 00 00 00 00 00 00 00")});
  return {
      // The source's options (none) and highest version, then the word.
      {kSource, 6, hex("00 00 01 92 00 00 00 06  00 00 00 00  00 05"), kNone},
      {kSource, 0, text("BNP4Server"), kEoc},
      {kTarget, 0, text("BNP4Server_V5"), kEoc},
      {kTarget, 0, {}, kReset},
      {kTarget, 6, hex("00 00 01 91 00 00 00 0C  00 00 00 06  00 00 04 00  00 00 00 02"), kNone},
      // FIRST, STORE and FINISH; one blocklet; 100 bytes; the tag so far.
      {kSource, 4, cat({hex("00 00 00 68 00 00 00 48  00 13  00 00 00 00  00 00 00 01  00 00 00 00 00 00 00 64"),
                        tag_field, descriptor}),
       kNone},
      // Compressed data not accepted (the menu did not offer it).
      {kTarget, 5, cat({hex("00 00 00 CB 00 00 00 37  00 00"), tag_field, hex("00 00 00 01"), reference}), kNone},
      {kSource, 5, cat({hex("00 00 00 CC 00 00 00 8F  00 00  00 00 00 04 00 00 00 00"), descriptor, data()}), kNone},
      // FINAL, no error, first 0, one entry needed, the tag, statistics.
      {kTarget, 4, cat({hex("00 00 00 67 00 00 00 40  00 01  00 00 00 04 00 00 00 00  00 00 00 00  00 00 00 01"),
                        hex("00 00 00 00 00 00 00 00 00"), tag_field,
                        hex("00 00 00 00 00 00 00 64  00 00 00 00 00 00 00 64  00 00 00 00 00 00 00 64")}),
       kNone},
      // The exchange is over; the session's end is the next request.
      {kSource, 0, text("TransactionFinish"), kEot},
      {kTarget, 0, hex("00 00 00 00"), kEoc},
      {kTarget, 1, {}, kEoc},
      {kTarget, 0, {}, kEot},
  };
}

// Plays one side of the transcript on tr: the other side's steps are
// written, this side's are read and compared.
void play(bv_transact* tr, Side peer) {
  for (const auto& s : transcript()) {
    SCOPED_TRACE("channel " + std::to_string(s.channel) + ": " + to_hex(s.bytes));
    if (s.from == peer) {
      if (s.mark == kReset) {
        EXPECT_EQ(take(tr_reset_channel_e(tr, s.channel)).text, "");
        continue;
      }
      if (!s.bytes.empty()) {
        EXPECT_EQ(take(tr_write_e(tr, s.channel, s.bytes.data(), s.bytes.size())).text, "");
      }
      error_stack* es = nullptr;
      if (s.mark == kEoc) es = tr_send_eoc_e(tr, s.channel);
      if (s.mark == kNone) es = tr_flush_e(tr, s.channel);
      if (s.mark == kEot) es = tr_send_eot_e(tr);
      EXPECT_EQ(take(es).text, "");
      continue;
    }
    if (s.mark == kReset) {
      EXPECT_EQ(take(tr_reset_channel_e(tr, s.channel)).text, "");
      continue;
    }
    EXPECT_EQ(to_hex(receive(tr, s.channel, s.bytes.size())), to_hex(s.bytes));
    if (s.mark == kEoc) {
      EXPECT_EQ(take(tr_close_channel_e(tr, s.channel)).text, "");
      EXPECT_EQ(tr_bytes_available(tr, s.channel), 0u);
    }
    if (s.mark == kEot) {
      EXPECT_EQ(take(tr_wait_for_eot_e(tr)).text, "");
    }
  }
  // This side's view of the exchange: nothing more came on any channel.
  for (uint32_t channel = 0; channel < 7; ++channel) EXPECT_EQ(tr_bytes_available(tr, channel), 0u) << channel;
}

bp_settings_t* settings() {
  bp_settings_t* s = bp_settings_create();
  bp_settings_set_int(s, 1, 5);
  bp_settings_set_int(s, 2, 8192);
  bp_settings_set_int(s, 3, 16384);
  bp_settings_set_int(s, 4, 32768);
  bp_settings_set_int(s, 5, 0);  // blocklets travel plain
  bp_settings_set_int(s, 6, 0);
  bp_settings_set_int(s, 7, 1);
  return s;
}

TEST(Bnp4Transcript, TheStoreClientSendsTheSourcesHalf) {
  TransactionPair pair;
  pair.serve([](bv_transact* tr) {
    play(tr, kTarget);
    EXPECT_EQ(take(tr_end_e(tr)).text, "");
  });
  bp_settings_t* s = settings();
  bp_bnp4_client* client = nullptr;
  ASSERT_EQ(take(bp_bnp4_client_create(pair.client, s, 0, 1, false, false, false, 0, quiet_log(), 1 << 16, &client))
                .text,
            "");
  ASSERT_EQ(take(bp_bnp4_client_write(client, data().data(), data().size(), BP_BNP4_WRITE_FINISH)).text, "");
  bp_bnp4_client_destroy(client);
  // TransactionFinish, as the session's client half sends it.
  EXPECT_EQ(take(tr_write_string_eoc_e(pair.client, 0, "TransactionFinish")).text, "");
  EXPECT_EQ(take(tr_send_eot_e(pair.client)).text, "");
  EXPECT_EQ(take(tr_wait_for_eot_e(pair.client)).text, "");
  uint32_t code = 1;
  EXPECT_EQ(take(tr_read_u32_e(pair.client, 0, &code)).text, "");
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(take(tr_end_e(pair.client)).text, "");
  pair.join();
  bp_settings_destroy(s);
}

TEST(Bnp4Transcript, TheTargetSendsTheTargetsHalf) {
  vvtest::FakeBnp4Pool pool(settings());
  auto session = pool.session();
  TransactionPair pair;
  int result = -1;
  pair.serve([&](bv_transact* tr) {
    EXPECT_EQ(take(tr_close_channel_e(tr, 0)).text, "");
    EXPECT_EQ(to_hex(waiting(tr, 0)), to_hex(text("BNP4Server")));
    result = bp_bnp4_server_accept(session.get(), tr, quiet_log());
    // The next request, answered as the session's server half does.
    EXPECT_EQ(take(tr_close_channel_e(tr, 0)).text, "");
    EXPECT_EQ(to_hex(waiting(tr, 0)), to_hex(text("TransactionFinish")));
    EXPECT_EQ(take(tr_wait_for_eot_e(tr)).text, "");
    EXPECT_EQ(take(tr_write_u32_e(tr, 0, 0)).text, "");
    EXPECT_EQ(take(tr_send_eoc_e(tr, 0)).text, "");
    EXPECT_EQ(take(tr_write_string_eoc_e(tr, 1, "")).text, "");
    EXPECT_EQ(take(tr_send_eot_e(tr)).text, "");
    EXPECT_EQ(take(tr_end_e(tr)).text, "");
  });
  play(pair.client, kSource);
  EXPECT_EQ(take(tr_end_e(pair.client)).text, "");
  pair.join();
  EXPECT_EQ(result, 0);
  Bytes stored;
  ASSERT_TRUE(pool.read_blob(md5(md5(data())), &stored));
  EXPECT_EQ(stored, data());
}

}  // namespace
