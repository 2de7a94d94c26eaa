// Shared fixtures of the BNP4 tests (tests only): a client/server
// transaction pair over loopback, raw channel bytes in and out, frames
// laid out by hand, the code and lines of an error, and a thread that plays
// one side with its own exception state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib_brisvane_c/errstack.h"

struct bv_client_server;
struct bv_transact;

namespace bnp4test {

using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string& text);  // blanks ignored
std::string to_hex(const Bytes& bytes);
Bytes be16(uint16_t v);
Bytes be32(uint32_t v);
Bytes be64(uint64_t v);
Bytes cat(std::initializer_list<Bytes> parts);
// A frame: code, body length (the bytes given unless said), body.
Bytes frame(uint32_t code, const Bytes& body);
Bytes frame_with_length(uint32_t code, uint32_t length, const Bytes& body);

struct Failure {
  int32_t code = 0;
  std::string text;  // lines joined by "\n-\n"
};
// Code and wire text of an error, which is destroyed; code 0 for none.
Failure take(error_stack* es);

// Both ends of one connection, each with its transaction (16 channels, as
// after Hello with an old peer; BNP4 uses channels up to 6).
class TransactionPair {
 public:
  TransactionPair();
  ~TransactionPair();
  TransactionPair(const TransactionPair&) = delete;
  TransactionPair& operator=(const TransactionPair&) = delete;
  bv_transact* client = nullptr;
  bv_transact* server = nullptr;
  // Runs side(server) on a thread of its own; join waits for it.
  void serve(std::function<void(bv_transact*)> side);
  void join();

 private:
  bv_client_server* client_cs_ = nullptr;
  bv_client_server* server_cs_ = nullptr;
  std::thread thread_;
};

// Writes bytes on a channel and flushes it (eoc: closes it instead), then
// pushes every parcel the transaction holds.
void send(bv_transact* tr, uint32_t channel, const Bytes& bytes, bool eoc = false);
// Waits until n bytes of the channel arrived and takes them (fewer when
// the channel ended).
Bytes receive(bv_transact* tr, uint32_t channel, uint64_t n);
// Whatever waits on the channel now.
Bytes waiting(bv_transact* tr, uint32_t channel);

// Library set-up the tests need (once).
void init();

// ---- Golden frames, written by hand from the message layouts ----

// A hash of width 20 whose bytes count up from `from`.
Bytes hash20(uint8_t from);
// The full descriptor of a plain, unfiltered 4096-byte blocklet with
// hash20(from), location 0.
Bytes descriptor(uint8_t from);
// The body of a menu: FIRST and STORE, first index 0, three descriptors
// (hash20 from 0x01, 0x21, 0x41), stream length 0x3000, no tag.
Bytes menu_body();
namespace golden {
Bytes client_message();        // 402, skip compaction, version 5
Bytes server_configuration();  // 401: 6, 1024, 2
Bytes cancel_request();        // 301 without an error
Bytes cancel_reply();          // 302
Bytes menu_104();              // the menu as version 3 and above send it
Bytes menu_101();              // the same menu below version 3
Bytes menu_reply();            // 103: two entries, statistics 300, 200, 100
Bytes blocklet_request();      // 203: one reference, compressed accepted
Bytes blocklet_reply_error();  // 204 carrying 10031 "No.", no data
Bytes stitch_request();        // 501
Bytes stitch_reply();          // 502
Bytes tag_request();           // 1
Bytes tag_reply();             // 2
Bytes pull_reply();            // 602
}  // namespace golden

}  // namespace bnp4test
