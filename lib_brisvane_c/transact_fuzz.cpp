/*
 * Feeds one input to a transaction over a real loopback TCP connection and counts the transactions
 * it completes. transact_fuzz_run turns the bytes after the option byte into the peer's stream,
 * resealed and then encrypted as the options ask, and connects to a listener that
 * transact_fuzz_init opens once for all runs. A second thread writes the stream while the caller's
 * thread receives it in receive_all, because a large stream could fill the socket buffers and
 * block a single thread.
 */
#include "lib_brisvane_c/transact_fuzz.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "lib_brisvane_c/bv_socket.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/encrypt.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/sf_crc.h"
#include "lib_brisvane_c/transact.h"
#include "lib_brisvane_c/transact_receive.h"

namespace {

const uint8_t kKey[16] = {7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5, 2};

bv_socket* g_listener = nullptr;
uint16_t g_port = 0;

void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Makes parcel numbers consecutive and both CRCs right, parcel by parcel,
// as far as the stream holds whole parcels.
void reseal(std::vector<uint8_t>& s, size_t block) {
  // Filler ahead of the 20-byte header brings the two to whole cipher blocks: 4 bytes for block 8,
  // 12 for block 16.
  const size_t prefix = (block - 20 % block) % block;
  size_t at = 0;
  for (uint32_t number = 1; at + prefix + 24 <= s.size(); ++number) {
    uint8_t* p = s.data() + at;
    const uint64_t length = get32(p + prefix + 12);
    // Data and trailer CRC are padded to whole blocks as well. Block 8 with 5 data bytes: 4 + 20 +
    // 5 + 7 + 4 = 40. The 64-bit sum cannot wrap, even for the largest length field.
    const uint64_t total = prefix + 20 + length + (block - (length + 4) % block) % block + 4;
    if (total > s.size() - at) return;
    // Number, header CRC, trailer CRC, in this order: each CRC covers the fields written before
    // it.
    put32(p + prefix, number);
    put32(p + prefix + 16, sf_crc32_buffer(p, prefix + 16));
    // With flag 0x08 set the trailer CRC covers just the filler and header, not the data.
    const bool data_crc = !(p[prefix + 11] & 0x08);
    put32(p + total - 4, sf_crc32_buffer(p, data_crc ? total - 4 : prefix + 20));
    at += total;
  }
}

void drain_channels(bv_transact* tr) {
  uint8_t buffer[4096];
  for (uint32_t ch = 0; ch < 16; ++ch)
    while (tr_read(tr, ch, buffer, sizeof buffer) > 0) {
    }
}

// Receives transactions until the stream fails, as a server would.
int receive_all(bv_transact* tr, uint8_t options) {
  int transaction = 0;
  for (; transaction < 64; ++transaction) {
    // tr_end switches decompression off, so it is set again for each transaction, before any input
    // is received.
    if (options & kTransactFuzzDecompress1) tr_set_channel_decompress(tr, 1);
    if (options & kTransactFuzzDecompress2) tr_set_channel_decompress(tr, 2);
    // Typed reads on the way, as a request handler makes them.
    uint32_t word = 0;
    // Errors of the typed reads are dropped; if the transaction itself has failed,
    // tr_wait_for_eot_e below returns the pending error and ends the loop.
    if (error_stack* es = tr_read_u32_e(tr, 3, &word)) errstack_destroy(es);
    rope* block = rope_create_from_text("");
    if (error_stack* es = tr_read_block_e(tr, 4, block)) errstack_destroy(es);
    rope_destroy(block);
    if (error_stack* es = tr_wait_for_eot_e(tr)) {
      errstack_destroy(es);
      return transaction;
    }
    uint64_t n = 0;
    if (char* all = tr_read_all_available(tr, 5, &n)) mem_free(all);
    drain_channels(tr);
    // tr_end_e requires both EOTs, so this side sends its own first.
    if (error_stack* es = tr_send_eot_e(tr)) {
      errstack_destroy(es);
      return transaction;
    }
    if (error_stack* es = tr_end_e(tr)) {
      errstack_destroy(es);
      return transaction;
    }
  }
  return transaction;
}

}  // namespace

void transact_fuzz_init() {
  static const bool done = [] {
    bv_test_core_init();
    // The receiver may give up while the writer is still sending; write must then return an error
    // instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    // Port 0 lets the system pick a free port, which getsockname reads back.
    if (error_stack* es = bv_socket_listen("127.0.0.1", 0, 64, BV_SOCKET_REUSEADDR, &g_listener)) {
      errstack_print(es);
      abort();
    }
    struct sockaddr_in bound {};
    socklen_t length = sizeof bound;
    getsockname(bv_socket_handle(g_listener), reinterpret_cast<struct sockaddr*>(&bound), &length);
    g_port = ntohs(bound.sin_port);
    return true;
  }();
  (void)done;
}

int transact_fuzz_run(const uint8_t* data, size_t size) {
  transact_fuzz_init();
  if (size == 0 || size > kTransactFuzzMaxInput) return 0;
  const uint8_t options = data[0];
  std::vector<uint8_t> stream(data + 1, data + size);
  const bool encrypt = options & kTransactFuzzEncrypt;
  if (options & kTransactFuzzReseal) reseal(stream, encrypt ? 16 : 8);
  if (encrypt) {
    // The cipher takes whole 16-byte blocks, so a partial tail is cut: 37 bytes become 32.
    stream.resize(stream.size() - stream.size() % 16);
    if (!stream.empty())
      bv_encrypt_buffer(BV_CIPHER_AES128_CBC, BV_CIPHER_ENCRYPT, kKey, sizeof kKey, stream.data(),
                        stream.size());
  }

  bv_client_server* cs = nullptr;
  if (error_stack* es = cs_connect("127.0.0.1", g_port, 10000, nullptr, nullptr, &cs)) {
    errstack_print(es);
    abort();
  }
  bv_socket* peer = nullptr;
  if (error_stack* es = bv_socket_accept(g_listener, 0, &peer)) {
    errstack_print(es);
    abort();
  }
  // The peer writes the whole stream, then ends it.
  std::thread writer([peer, &stream] {
    size_t done = 0;
    while (done < stream.size()) {
      const ssize_t n = ::write(bv_socket_handle(peer), stream.data() + done, stream.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::shutdown(bv_socket_handle(peer), SHUT_WR);
  });

  bv_transact* tr = tr_create(cs);
  if (options & kTransactFuzzSmallLimit) tr_set_memory_limit(tr, TR_MEMORY_LIMIT_MINIMUM);
  if (encrypt) {
    // Switched on at the start, as both ends would after the handshake.
    transact_receive_decrypt(tr_get_receive_side(tr), BV_CIPHER_AES128_CBC, kKey, sizeof kKey);
  }
  const int ended = receive_all(tr, options);
  tr_destroy(tr);
  // Destroyed before the join, so that a writer blocked on a full socket fails and finishes; peer
  // stays open until the writer is done with it.
  cs_destroy(cs);
  writer.join();
  bv_socket_close(peer);
  return ended;
}
