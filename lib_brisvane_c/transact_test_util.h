// Shared fixtures of the transaction-layer tests (tests only): loopback
// stream pairs, a raw peer for golden and crafted parcels, an independent
// parcel builder (the documented layout with zlib's CRC-32), the openssl
// command as the reference cipher, and an exception frame for raising calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct bv_client_server;
struct bv_socket;

namespace bv::trtest {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const std::string& text);
Bytes hex_bytes(const std::string& hex);
Bytes concat(std::initializer_list<Bytes> parts);

// Two connected streams over loopback: client made by cs_connect, server by
// cs_accept. Destroyed with the pair.
struct StreamPair {
  bv_client_server* client = nullptr;
  bv_client_server* server = nullptr;
  StreamPair(const char* host = "127.0.0.1", uint64_t time_limit_ms = 30000);
  ~StreamPair();
  StreamPair(const StreamPair&) = delete;
  StreamPair& operator=(const StreamPair&) = delete;
};

// A stream (from cs_connect) whose peer is a plain blocking socket that the
// test reads and writes byte for byte.
struct RawPeer {
  bv_client_server* cs = nullptr;
  bv_socket* peer = nullptr;
  explicit RawPeer(const char* host = "127.0.0.1", uint64_t time_limit_ms = 30000);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  int fd() const;
  // Exactly n bytes from the peer side, failing the test after 10 s.
  Bytes read(size_t n);
  // Whatever the peer side can read within wait_ms.
  Bytes read_available(int wait_ms = 200);
  void write(const Bytes& bytes);
  // Ends the peer's sending side (the stream then sees end of stream).
  void close_write();
};

// Prefix and padding filler for transact_send_set_filler: consecutive
// byte values from `next`, continuing across calls.
struct CountingFiller {
  uint8_t next = 0x80;
};
void counting_fill(void* context, uint8_t* bytes, size_t n);

// One parcel laid out from the documented table, CRCs by zlib.
Bytes parcel(const Bytes& prefix, uint32_t number, uint32_t transaction, uint16_t channel,
             uint16_t flags, const Bytes& data, const Bytes& padding);
// The same with zero prefix and padding for the block size (8 plain, 16
// encrypted).
Bytes craft(uint32_t number, uint32_t transaction, uint16_t channel, uint16_t flags,
            const Bytes& data, size_t block_size = 8);
// The CRC fields of a parcel (block size 8 or 16) recomputed after the test
// changed its bytes; honours flag 0x8.
void reseal(Bytes& parcel, size_t block_size);
// A version-2 compressed-block header of a stored (algorithm 0) block.
Bytes stored_header(uint32_t length);

// `openssl enc -<cipher> -nopad -K key -iv 0` over data (cipher such as
// "aes-128-cbc"); empty when the command is missing or fails.
Bytes openssl_enc(const std::string& cipher, const Bytes& key, const Bytes& data);

// Runs body(argument) inside an exception frame; true when it raised
// tr_error (anything else is raised on). body must hold no object with a
// destructor.
bool raises_tr_error(void (*body)(void*), void* argument);

}  // namespace bv::trtest
