// The "StreamBLOB" transaction, client half: one BLOB read (OpenBLOB) or
// stored (CreateBLOB) through one transaction that stays open for the
// stream's life. The request goes out as words on their own channels;
// then each operation is a one-byte sub-command on channel 6 with its
// arguments on other channels:
//
//   1 read    ch7 u64 length          -> data on ch3, then ch2 u64 count
//   2 write   ch7 u64 length, ch8 data   (no reply)
//   3 seek    ch7 u64 offset             (no reply; only when it moves)
//   4 abort                           -> status pair on ch0/ch1, end
//   5 close                           -> CreateBLOB: ch4 tag; status pair;
//                                        ch7 three u64 + valid byte; end
//   10 add range ch14 Yes/No, ch15 tag, ch18 offset, ch17 length
//                                     -> ch5 u64 appended, ch6 Yes/No
//   11 get tag                        -> ch4 tag (CreateBLOB)
//   12 statistics                     -> ch7 three u64 (CreateBLOB)
//   7 read into shared memory   ch19 u32 kind, ch12 u64 offset, ch7 u64
//                               length, ch8 key block -> ch2 u64 count
//   8 write from shared memory  ch7 u64 length, ch19 kind, ch12 offset, ch8
//                               key block -> ch3 "Complete"
//   9 release segment           ch8 key block -> ch3 "Complete", "BusyBusy"
//                               or "NotFound"
//   13 add requests             ch20 u32 count, that many request
//                               descriptors (bp_trans_stream_request.h)
//                               -> ch8 u32 count, u64 tokens, error field
//   14 next request             ch20 u32 timeout (ms, -1 none) -> ch8 error
//                               field, then a descriptor; memory data on ch3
//   15 cancel request           ch20 u64 token -> ch8 error field
// (a key block is a u32 length and the key; ch19 only on transactions of
// more than 19 channels). 13 to 15 need the server's ASYNCHRONOUS_RETRIEVE
// feature (code 7 otherwise, nothing sent); a transport failure in them is
// returned without closing the stream.
//
// Errors a server finds while executing a sub-command without a reply
// (write, seek) end the transaction on its side; the client reports them
// at the next exchange, chained after that exchange's own error.
//
// States: open from a successful bp_trans_stream_create until close,
// abort, a transport failure, or the discovery that the server ended the
// transaction (its status is the error). On every such path except a
// transport failure both ends of the transaction are exchanged, so the
// connection can carry the next request. Once closed only is_closed,
// get_operation_statistics (copy only) and destroy may be called.
//
// Everything the server sends is bounded before use: a count above the
// request, short data, a tag of the wrong size, short statistics or an
// unknown word give 10021 / 10026, never an overrun.
//
// Misuse (an operation on a closed stream, reading a write stream and so
// on) stops the process. One thread at a time; the stream holds no lock.
// While it is open no other transaction may run on the connection.
#pragma once

#include <cstdint>
#include <vector>

#include "revireraz/lib/bp_statistics.h"

struct bp_retrieve_stream_request;
struct bp_server_features;
struct bp_store_flags;
struct bp_store_options;
struct bp_trans_stream;
struct bv_log;
struct bv_transact;
struct error_stack;

enum : uint32_t {
  BP_TRANS_STREAM_OPEN_BLOB = 0,
  BP_TRANS_STREAM_CREATE_BLOB = 1,
};
enum : uint32_t {
  BP_TRANS_STREAM_READ_ONLY = 0,
  BP_TRANS_STREAM_WRITE_ONLY = 1,
};

// What the connection learnt of its server: its feature set (null: none),
// the BLOB tag width of its pool (from the Open reply's settings) and the
// link compression agreed (0: none).
struct bp_trans_stream_server {
  const bp_server_features* features = nullptr;
  uint32_t tag_width = 0;
  uint32_t link_compression = 0;
};

// Creates the stream on tr (borrowed; the open transaction of the
// connection) and sends the request; OpenBLOB also receives the BLOB's
// length. mode/access as above; options and flags are sent for
// CreateBLOB (check data, skip compaction/compression/de-duplication,
// filter kind, shift; non_blocking_stitch asks for range appends without a
// reply); buffer_mode 0 or 1; tag (tag_width bytes) for OpenBLOB only.
// A tag width of 0 or above 32 is code 9 and skip compaction on a
// transaction of 16 channels or fewer is code 7, before anything is sent.
// On failure nothing is left (*out stays null) and the transaction was
// ended unless the connection failed.
[[nodiscard]] error_stack* bp_trans_stream_create(bv_transact* tr, const bp_trans_stream_server& server,
                                                  uint32_t mode, uint32_t access, const bp_store_options& options,
                                                  const bp_store_flags& flags, uint32_t buffer_mode,
                                                  const uint8_t* tag, bv_log* log, bp_trans_stream** out);

// Reads up to length bytes at the position into buffer; *count (at most
// length, 0 at the end) is what came; the position advances by it. The
// data is moved into buffer as it arrives: after a failure the buffer's
// first length bytes are undefined.
[[nodiscard]] error_stack* bp_trans_stream_read(bp_trans_stream* s, void* buffer, uint64_t length, uint64_t* count);
// Writes length bytes at the position; position and length advance.
[[nodiscard]] error_stack* bp_trans_stream_write(bp_trans_stream* s, const void* data, uint64_t length);
// Shared memory of a colocated client: the server reads the BLOB into, or
// stores from, length bytes at offset of the segment key of kind (1 POSIX,
// 3 XSI), which this process made and the server maps. *count as for read.
[[nodiscard]] error_stack* bp_trans_stream_read_shared(bp_trans_stream* s, const char* key, uint32_t kind,
                                                       uint64_t offset, uint64_t length, uint64_t* count);
[[nodiscard]] error_stack* bp_trans_stream_write_shared(bp_trans_stream* s, const char* key, uint32_t kind,
                                                        uint64_t offset, uint64_t length);
// Asks the server to unmap the segment: 10019 while another connection of
// the server still uses it, 50005 when it has none of that key.
[[nodiscard]] error_stack* bp_trans_stream_release_segment(bp_trans_stream* s, const char* key);
// Asynchronous range requests. add_requests sends the requests (each with
// its stream buffer, BLOB offset and length; the caller's until they get a
// token) and enters each under the server's token: the stream owns them
// from then on. A refused batch is withdrawn (numbers back to 0); a
// malformed answer (code 1 or 8) also aborts the stream.
[[nodiscard]] error_stack* bp_trans_stream_add_requests(bp_trans_stream* s,
                                                        const std::vector<bp_retrieve_stream_request*>& requests);
// One completed request (the caller's again, with its bytes read and
// error; a memory buffer holds the data), or the server's error (10032 on
// a time-out). A result the stream cannot accept is freed with its buffer.
[[nodiscard]] error_stack* bp_trans_stream_next_request(bp_trans_stream* s, int64_t timeout, bv_log* log,
                                                        bp_retrieve_stream_request** out);
// Asks the server to cancel a queued request; it stays in the table until
// collected. An unknown token is code 8 "Request token 0x%lx is invalid."
// and nothing is sent.
[[nodiscard]] error_stack* bp_trans_stream_cancel_request(bp_trans_stream* s, uint64_t token);
// The request of a token (code 8 when none); remove takes it out.
[[nodiscard]] error_stack* bp_trans_stream_find_request(bp_trans_stream* s, uint64_t token, bool remove,
                                                        bp_retrieve_stream_request** out);
// Requests issued and not yet collected.
uint64_t bp_trans_stream_pending_requests(const bp_trans_stream* s);
// Moves the position; sends nothing when it does not change.
[[nodiscard]] error_stack* bp_trans_stream_seek(bp_trans_stream* s, uint64_t offset);
// Appends length bytes at offset of the stored BLOB source_tag (tag width
// bytes) to the BLOB being stored. *appended and *source_was_corrupt are
// 0/false on error. With range appends without reply (and a non-zero
// length) the requested length is taken as appended. Code 7 when the
// transaction has too few channels for it.
[[nodiscard]] error_stack* bp_trans_stream_add_range(bp_trans_stream* s, const uint8_t* source_tag,
                                                     uint32_t source_width, bool allow_corrupt, uint64_t offset,
                                                     uint64_t length, uint64_t* appended,
                                                     bool* source_was_corrupt);
// The tag of the BLOB being stored (tag width bytes into tag); the stream
// stays open. Code 7 without the server's TAG_AND_FINISH feature (the
// stream goes on).
[[nodiscard]] error_stack* bp_trans_stream_get_tag(bp_trans_stream* s, uint8_t* tag);
// The operation statistics: while open, asked of the server first (code 7
// without its STORE_OPERATION_STATISTICS feature); then code 7 "Revireraz
// feature is not supported." unless valid ones are held.
[[nodiscard]] error_stack* bp_trans_stream_get_operation_statistics(bp_trans_stream* s,
                                                                    bp_statistics_operation_t* out);
// Ends the transaction (tag: tag width bytes for CreateBLOB, or null);
// the stream is closed afterwards whatever the result.
[[nodiscard]] error_stack* bp_trans_stream_close(bp_trans_stream* s, uint8_t* tag);
// Cancels: the server abandons a store; the result is its status. Closed
// afterwards.
[[nodiscard]] error_stack* bp_trans_stream_abort(bp_trans_stream* s);

uint64_t bp_trans_stream_get_length(const bp_trans_stream* s);
uint64_t bp_trans_stream_tell(const bp_trans_stream* s);
bool bp_trans_stream_at_end(const bp_trans_stream* s);
bool bp_trans_stream_is_closed(const bp_trans_stream* s);
// Frees a closed stream (an open one is misuse).
void bp_trans_stream_destroy(bp_trans_stream* s, bv_log* log);
