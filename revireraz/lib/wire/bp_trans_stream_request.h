// The asynchronous request descriptor of the "StreamBLOB" conversation:
// one range of a BLOB and the buffer its bytes go to, sent by the client
// in an add-requests batch and echoed back by the server with its token,
// the bytes delivered and the request's error. Same layout both ways, all
// integers big-endian:
//
//   u32 size           bytes that follow: 56, + 8 + key length for a shared
//                      memory buffer, + the error field without its length
//                      word (a new request: 60 or 68 + key length)
//   u32 kind           0x7356ddcd memory, 0x43e5d61c shared memory
//   u64 buffer length  the buffer's whole length (offset + remaining)
//   u64 buffer offset  where the data starts inside the buffer
//   u64 BLOB offset, u64 length, u64 token, u64 bytes read
//   shared memory only: u32 segment kind (1 to 3), u32 key length, key
//   error field        (bp_trans_error_field.h; none: 00 00 00 04 00 00 00 00)
//
// Every u64 is read whole: a value of 4 GiB + n is never taken for n. A
// descriptor read from a peer is checked before any of it is used (size,
// kind, the key inside the size and no longer than
// BP_TRANS_STREAM_KEY_LIMIT); a malformed one is code 8, a channel that ends
// inside it 10021 "Network transaction error.".
#pragma once

#include <cstdint>
#include <string>

struct bp_retrieve_stream_request;
struct bv_transact;
struct error_stack;

inline constexpr uint32_t BP_TRANS_STREAM_DESCRIPTOR_MIN_SIZE = 60;
// Longest key the writer may send (larger is misuse).
inline constexpr uint32_t BP_TRANS_STREAM_KEY_WRITE_LIMIT = 0x3ffffffe;
// Longest key a reader accepts: segment names are short (POSIX names end at
// 255 bytes, XSI keys are decimal numbers), and a peer's length must not
// size an allocation.
inline constexpr uint32_t BP_TRANS_STREAM_KEY_LIMIT = 4096;

struct bp_trans_stream_descriptor {
  uint32_t kind = 0;
  uint64_t buffer_length = 0;
  uint64_t buffer_offset = 0;
  uint64_t blob_offset = 0;
  uint64_t length = 0;
  uint64_t token = 0;
  uint64_t bytes_read = 0;
  uint32_t shared_kind = 0;  // shared memory buffers only
  std::string key;           // shared memory buffers only
  error_stack* error = nullptr;  // owned by the descriptor's holder

  bp_trans_stream_descriptor() = default;
  bp_trans_stream_descriptor(const bp_trans_stream_descriptor&) = delete;
  bp_trans_stream_descriptor& operator=(const bp_trans_stream_descriptor&) = delete;
  ~bp_trans_stream_descriptor();
};

// The size field's value for d.
uint32_t bp_trans_stream_descriptor_size(const bp_trans_stream_descriptor& d);
// Writes d on the channel (not flushed). A kind other than the two, or a
// key longer than BP_TRANS_STREAM_KEY_WRITE_LIMIT, is misuse. Returns the
// transaction's error.
[[nodiscard]] error_stack* bp_trans_stream_write_descriptor(bv_transact* tr, uint32_t channel,
                                                            const bp_trans_stream_descriptor& d);
// Writes the descriptor of a request: its buffer's kind, whole length and
// offset, its range, number, bytes read and error.
[[nodiscard]] error_stack* bp_trans_stream_write_request(bv_transact* tr, const bp_retrieve_stream_request* request,
                                                         uint32_t channel);
// Reads one descriptor into *out (whose error must be empty and key empty:
// misuse otherwise). On failure *out's error and key are cleared.
[[nodiscard]] error_stack* bp_trans_stream_read_request(bv_transact* tr, uint32_t channel,
                                                        bp_trans_stream_descriptor* out);
