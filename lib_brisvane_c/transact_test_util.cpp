/*
 * Gives the transaction tests their connections and their expected bytes. Both fixtures go through
 * connect_loopback, which listens, connects and lets a callback accept the other end, either as a
 * stream or as a raw socket. Parcels are built from craft down to parcel, which lays out the
 * fields and leaves the CRCs to reseal; a test that alters the bytes afterwards must call reseal
 * again. The results are written to the raw peer or compared with what it reads.
 */
#include "lib_brisvane_c/transact_test_util.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "lib_brisvane_c/bv_net_test_util.h"
#include "lib_brisvane_c/bv_socket.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/except.h"
#include "lib_brisvane_c/transact.h"

namespace bv::trtest {

using bv::nettest::take_text;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes hex_bytes(const std::string& hex) {
  Bytes out;
  // Takes two digits at a time, so "0102" gives two bytes; an odd last digit is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

namespace {

bv_socket* listen_loopback(const char* host, uint16_t* port) {
  bv::nettest::init();
  return bv::nettest::listen_on(host, port, BV_SOCKET_REUSEADDR);
}

// Stores v big-endian; b must already reach to at + 4.
void put32(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 24);
  b[at + 1] = static_cast<uint8_t>(v >> 16);
  b[at + 2] = static_cast<uint8_t>(v >> 8);
  b[at + 3] = static_cast<uint8_t>(v);
}

uint32_t zcrc(const uint8_t* p, size_t n) {
  return static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(n)));
}

}  // namespace

namespace {

// Connects a stream to a loopback listener and lets accept take the other
// end; everything is left empty when a step fails.
template <typename Accept>
void connect_loopback(const char* host, uint64_t time_limit_ms, bv_client_server** cs,
                      Accept accept) {
  uint16_t port = 0;
  bv_socket* listener = listen_loopback(host, &port);
  if (listener == nullptr) return;
  // Connecting before accepting works on one thread because the kernel completes the connection in
  // the listener's queue.
  error_stack* es = cs_connect(host, port, time_limit_ms, nullptr, nullptr, cs);
  EXPECT_EQ(es, nullptr) << take_text(es);
  if (*cs != nullptr) {
    es = accept(listener);
    EXPECT_EQ(es, nullptr) << take_text(es);
  }
  // Closing the listener does not affect the connection already accepted.
  bv_socket_close(listener);
}

}  // namespace

StreamPair::StreamPair(const char* host, uint64_t time_limit_ms) {
  connect_loopback(host, time_limit_ms, &client, [&](bv_socket* listener) {
    return cs_accept(listener, time_limit_ms, nullptr, &server);
  });
}

StreamPair::~StreamPair() {
  if (client != nullptr) cs_destroy(client);
  if (server != nullptr) cs_destroy(server);
}

RawPeer::RawPeer(const char* host, uint64_t time_limit_ms) {
  connect_loopback(host, time_limit_ms, &cs,
                   [&](bv_socket* listener) { return bv_socket_accept(listener, 0, &peer); });
}

RawPeer::~RawPeer() {
  if (cs != nullptr) cs_destroy(cs);
  if (peer != nullptr) bv_socket_close(peer);
}

int RawPeer::fd() const { return bv_socket_handle(peer); }

Bytes RawPeer::read(size_t n) {
  Bytes out(n);
  size_t done = 0;
  while (done < n) {
    struct pollfd entry {fd(), POLLIN, 0};
    // The 10 seconds apply to each wait, not to the whole read, and start again whenever some
    // bytes arrive.
    if (::poll(&entry, 1, 10000) != 1) {
      ADD_FAILURE() << "peer saw " << done << " of " << n << " bytes";
      // Cut to what arrived, so a caller's comparison shows no made-up zero bytes.
      out.resize(done);
      return out;
    }
    const ssize_t got = ::read(fd(), out.data() + done, n - done);
    if (got <= 0) {
      ADD_FAILURE() << "peer read ended after " << done << " of " << n << " bytes";
      out.resize(done);
      return out;
    }
    done += static_cast<size_t>(got);
  }
  return out;
}

Bytes RawPeer::read_available(int wait_ms) {
  Bytes out;
  uint8_t buffer[65536];
  for (;;) {
    struct pollfd entry {fd(), POLLIN, 0};
    // Ends after a quiet spell of wait_ms, so a peer that keeps sending keeps the loop going.
    if (::poll(&entry, 1, wait_ms) != 1) return out;
    const ssize_t got = ::read(fd(), buffer, sizeof buffer);
    if (got <= 0) return out;
    out.insert(out.end(), buffer, buffer + got);
  }
}

void RawPeer::write(const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd(), bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0) << "peer write failed";
    done += static_cast<size_t>(n);
  }
}

void RawPeer::close_write() { ::shutdown(fd(), SHUT_WR); }

void counting_fill(void* context, uint8_t* bytes, size_t n) {
  auto* filler = static_cast<CountingFiller*>(context);
  // The byte wraps from 0xFF to 0x00.
  for (size_t i = 0; i < n; ++i) bytes[i] = filler->next++;
}

Bytes parcel(const Bytes& prefix, uint32_t number, uint32_t transaction, uint16_t channel,
             uint16_t flags, const Bytes& data, const Bytes& padding) {
  Bytes p = prefix;
  Bytes header(20, 0);
  put32(header, 0, number);
  put32(header, 4, transaction);
  header[8] = static_cast<uint8_t>(channel >> 8);
  header[9] = static_cast<uint8_t>(channel);
  header[10] = static_cast<uint8_t>(flags >> 8);
  header[11] = static_cast<uint8_t>(flags);
  // The length counts the data alone, not the padding.
  put32(header, 12, static_cast<uint32_t>(data.size()));
  p.insert(p.end(), header.begin(), header.end());
  p.insert(p.end(), data.begin(), data.end());
  p.insert(p.end(), padding.begin(), padding.end());
  p.resize(p.size() + 4);
  // Block size is inferred from the prefix: 4 bytes go with blocks of 8, and 12 with blocks of 16.
  // Another prefix length would put the CRCs in the wrong place.
  reseal(p, prefix.size() == 4 ? 8 : 16);
  return p;
}

Bytes craft(uint32_t number, uint32_t transaction, uint16_t channel, uint16_t flags,
            const Bytes& data, size_t block_size) {
  const size_t prefix = (block_size - 20 % block_size) % block_size;
  // Pads data plus the 4-byte trailer to whole blocks: three bytes in blocks of 8 need 8 - 7 = 1.
  // The outer remainder turns a full block of padding into none.
  return parcel(Bytes(prefix, 0), number, transaction, channel, flags, data,
                Bytes((block_size - (data.size() + 4) % block_size) % block_size, 0));
}

void reseal(Bytes& p, size_t block_size) {
  const size_t prefix = (block_size - 20 % block_size) % block_size;
  if (p.size() < prefix + 24) return;
  // The header CRC must be stored first, because the trailer's CRC covers it.
  put32(p, prefix + 16, zcrc(p.data(), prefix + 16));
  const uint16_t flags = static_cast<uint16_t>(p[prefix + 10] << 8 | p[prefix + 11]);
  const size_t trailer = p.size() - 4;
  uint32_t crc = zcrc(p.data(), prefix + 20);
  // With 0x8 set the trailer covers prefix and header only; otherwise the same CRC runs on over
  // data and padding.
  if (!(flags & 0x8))
    crc = static_cast<uint32_t>(
        crc32(crc, p.data() + prefix + 20, static_cast<uInt>(trailer - prefix - 20)));
  put32(p, trailer, crc);
}

Bytes stored_header(uint32_t length) {
  Bytes h(32, 0);
  h[0] = 0xFE;  // magic; algorithm 0, parameter 0, no CRC flags
  h[4] = 2;     // version
  put32(h, 5, length);
  put32(h, 13, length);
  // Computed last, over the 28 bytes before it.
  put32(h, 28, zcrc(h.data(), 28));
  return h;
}

Bytes openssl_enc(const std::string& cipher, const Bytes& key, const Bytes& data) {
  char dir[] = "/tmp/bv_openssl_XXXXXX";
  if (mkdtemp(dir) == nullptr) return {};
  const std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // command reads it.
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                            static_cast<std::streamsize>(data.size()));
  std::string key_hex;
  for (uint8_t b : key) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    key_hex += two;
  }
  // With -nopad, CBC data must be a multiple of 16 bytes, or the command fails and the result is
  // empty.
  const std::string command = "openssl enc -" + cipher + " -nopad -K " + key_hex +
                              " -iv 00000000000000000000000000000000 -in " + in + " -out " + out +
                              " >/dev/null 2>&1";
  Bytes result;
  if (std::system(command.c_str()) == 0) {
    std::ifstream file(out, std::ios::binary);
    result.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  std::remove(in.c_str());
  std::remove(out.c_str());
  ::rmdir(dir);
  return result;
}

bool raises_tr_error(void (*body)(void*), void* argument) {
  exception_frame frame;
  exception_state* state = ex_push(&frame);
  // Returns 0 at first, and non-zero when body raises and jumps back here.
  if (setjmp(frame.jump) == 0) {
    body(argument);
    ex_pop(state, &frame);
    return false;
  }
  ex_pop(state, &frame);
  // Comes after the pop, so another exception reaches the next outer frame and not this one.
  if (state->id != tr_error) _exrai(state->id);
  return true;
}

}  // namespace bv::trtest
