#include "revireraz/lib/wire/bnp4_test_util.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>

#include "lib_brisvane_c/bv_net_test_util.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/transact.h"
#include "lib_brisvane_c/transact_test_util.h"

namespace bnp4test {

Bytes hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

std::string to_hex(const Bytes& bytes) {
  std::string s;
  char two[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(two, sizeof two, "%02X", bytes[i]);
    if (i > 0) s += ' ';
    s += two;
  }
  return s;
}

Bytes be16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes be64(uint64_t v) { return cat({be32(uint32_t(v >> 32)), be32(uint32_t(v))}); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes frame(uint32_t code, const Bytes& body) {
  return frame_with_length(code, static_cast<uint32_t>(body.size()), body);
}

Bytes frame_with_length(uint32_t code, uint32_t length, const Bytes& body) {
  return cat({be32(code), be32(length), body});
}

Failure take(error_stack* es) {
  Failure f;
  if (es == nullptr) return f;
  f.code = errstack_code(es);
  f.text = errstack_to_text(es, kErrstackWire);
  errstack_destroy(es);
  return f;
}

void init() {
  static const bool done = [] {
    bv_test_core_init();
    bv::nettest::init();
    return true;
  }();
  (void)done;
}

TransactionPair::TransactionPair() {
  init();
  auto* pair = new bv::trtest::StreamPair("127.0.0.1", 30000);
  client_cs_ = pair->client;
  server_cs_ = pair->server;
  pair->client = pair->server = nullptr;
  delete pair;
  EXPECT_NE(server_cs_, nullptr);
  // Either side waiting for bytes that never come fails after the time
  // limit, so a join never waits for ever.
  if (server_cs_ != nullptr) cs_set_read_deadline(server_cs_, true);
  client = tr_create(client_cs_);
  server = tr_create(server_cs_);
}

TransactionPair::~TransactionPair() {
  // The client's end goes first: a server side still waiting for bytes
  // (the test failed, or the two sides wait on each other) then reads the
  // end of the stream and returns, rather than holding the join for ever.
  tr_destroy(client);
  cs_destroy(client_cs_);
  join();
  tr_destroy(server);
  cs_destroy(server_cs_);
}

void TransactionPair::serve(std::function<void(bv_transact*)> side) {
  thread_ = std::thread([this, side] {
    bv_thread_exception_state_create();
    side(server);
    // A side that returns without waiting may still hold parcels.
    errstack_discard(tr_push_e(server));
    bv_thread_exception_state_destroy();
  });
}

void TransactionPair::join() {
  if (!thread_.joinable()) return;
  // The server side may wait for parcels the client still holds: they
  // leave when the client waits, which a test may not do before joining.
  errstack_discard(tr_push_e(client));
  thread_.join();
}

void send(bv_transact* tr, uint32_t channel, const Bytes& bytes, bool eoc) {
  if (!bytes.empty()) {
    EXPECT_EQ(take(tr_write_e(tr, channel, bytes.data(), bytes.size())).text, "");
  }
  if (eoc)
    EXPECT_EQ(take(tr_send_eoc_e(tr, channel)).text, "");
  else
    EXPECT_EQ(take(tr_flush_e(tr, channel)).text, "");
  // Tests read the other end next, often on this thread: what this end
  // holds leaves now.
  EXPECT_EQ(take(tr_push_e(tr)).text, "");
}

Bytes receive(bv_transact* tr, uint32_t channel, uint64_t n) {
  Bytes out(n);
  bool complete = false;
  uint64_t count = 0;
  if (n > 0) {
    EXPECT_EQ(take(tr_read_exact_e(tr, channel, out.data(), n, &complete, &count)).text, "");
  }
  out.resize(count);
  return out;
}

Bytes waiting(bv_transact* tr, uint32_t channel) {
  Bytes out(tr_bytes_available(tr, channel));
  out.resize(tr_read(tr, channel, out.data(), out.size()));
  return out;
}

Bytes hash20(uint8_t from) {
  Bytes h(20);
  for (int i = 0; i < 20; ++i) h[i] = uint8_t(from + i);
  return h;
}

Bytes descriptor(uint8_t from) {
  return cat({hex("00 27 10 00 14"), hash20(from), hex("00 00 10 00  00 00 10 00  00 00 00 00 00 00 00 00")});
}

Bytes menu_body() {
  return cat({hex("00 11  00 00 00 00  00 00 00 03  00 00 00 00 00 00 30 00  00"), descriptor(0x01),
              descriptor(0x21), descriptor(0x41)});
}

namespace golden {

Bytes client_message() { return hex("00 00 01 92 00 00 00 06 00 00 00 01 00 05"); }
Bytes server_configuration() { return hex("00 00 01 91 00 00 00 0C 00 00 00 06 00 00 04 00 00 00 00 02"); }
Bytes cancel_request() { return hex("00 00 01 2D 00 00 00 04 00 00 00 04 00 00 00 00"); }
Bytes cancel_reply() { return hex("00 00 01 2E 00 00 00 00"); }
Bytes menu_104() { return cat({hex("00 00 00 68 00 00 00 8E"), menu_body()}); }
Bytes menu_101() { return cat({hex("00 00 00 65 00 00 00 94"), menu_body()}); }
Bytes menu_reply() {
  return hex(
      "00 00 00 67 00 00 00 39  00 00  00 00 00 04 00 00 00 00  00 00 04 00  00 00 00 02"
      "01 00 00 00 00 00 00 00 07  00 00 00 00 00 00 00 00 09  00"
      "00 00 00 00 00 00 01 2C  00 00 00 00 00 00 00 C8  00 00 00 00 00 00 00 64");
}
Bytes blocklet_request() {
  return cat({hex("00 00 00 CB 00 00 00 2B  00 04  00  00 00 00 01  00 22 00 14"), hash20(0x01),
              hex("00 00 10 00  00 00 00 00 00 00 00 03")});
}
// Body 2 + (8 + 3) + 41 = 54; the error field is 4 bytes longer.
Bytes blocklet_reply_error() {
  return cat({hex("00 00 00 CC 00 00 00 36  00 00  00 00 00 0B 00 00 27 2F 00 00 00 03 4E 6F 2E"), descriptor(0x01)});
}
Bytes stitch_request() {
  return hex("00 00 01 F5 00 00 00 15  00 01  02 AB CD  00 00 00 00 00 00 01 00  00 00 00 00 00 00 20 00");
}
Bytes stitch_reply() { return hex("00 00 01 F6 00 00 00 0E  00 00 00 00 00 00 20 00  00 01  00 00 00 04 00 00 00 00"); }
Bytes tag_request() { return hex("00 00 00 01 00 00 00 10  00 01  01 5A  00 00 00 00 00 00 00 4D  00 00 00 01"); }
Bytes tag_reply() { return hex("00 00 00 02 00 00 00 07  00  00 02  00 00 00 04 00 00 00 00"); }
Bytes pull_reply() { return hex("00 00 02 5A 00 00 00 06  00 00 00 01  00 05"); }

}  // namespace golden

}  // namespace bnp4test
