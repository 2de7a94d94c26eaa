// The local retrieve stream: byte ranges of one stored BLOB read out of a
// local pool, for the interface's local retrieves and the server half of
// the streamed BLOB transaction.
//
// A read runs in batches. A batch starts at the cursor, gathers blocklets
// until its byte budget is filled, has the retrieve queue copy their stored
// data out of the clusters as one job, puts back the meta-data regions the
// data filters took out of a "Filtered" BLOB and moves the cursor on.
// Blocklets that do not fit whole into the caller's room are read into
// side buffers; the last one is kept for the next batch, so sequential
// reads never read a blocklet twice. In read-ahead mode (buffer mode 1)
// reads shorter than RetrieveStreamBufferSize are served from a buffer of
// that size filled by one batch.
//
// Corruption: a batch that fails with code 6 flags the BLOB "Possibly
// Corrupt"; a batch failing with 6, 5 or 17 goes on with another stored
// instance of the tag (one not flagged) from the same offset. Stored
// content never stops the process: entries and meta-data that do not add
// up are code 6 like damaged cluster data.
//
// Failure is one-way: a stream whose read or positioning failed (and found
// no sound copy) is failed; reads then answer code 10000, while get length,
// test flag, seek, tell, at end and the final check stop the process
// ("Attempt to continue on error."), so callers that may meet a failed
// stream ask bp_retrieve_stream_failed first.
//
// Asynchronous requests: bp_retrieve_stream_add_requests queues requests,
// which the stream's "retrieve_stream" thread serves one at a time in
// order; bp_retrieve_stream_wait_request hands back the oldest served one.
// Requests come from a remote client: a length beyond the request's buffer
// is code 8 on that request, never an overrun; memory buffers made through
// the stream share a budget (RetrieveStreamNetworkBufferSize, 1 GiB when the
// setting says unlimited).
//
// Threads: reads (and the request thread's reads) hold the stream's inner
// mutex "Retrieve stream inner"; the request queue has its own mutex
// "Retrieve stream request queue", never held while taking the inner one.
// Seek, positioning and the getters take no lock: one caller at a time, and
// no seek while requests are being served.
#pragma once

#include <cstdint>
#include <vector>

struct bp_retrieve_stream;
struct bp_retrieve_stream_request;
struct bp_stream_buffer;
struct bp_transaction;
struct bv_log;
struct bv_observe_t;
struct error_stack;

namespace bp {
class SegmentRegistry;
}

inline constexpr uint32_t BP_RETRIEVE_STREAM_MAGIC1 = 0xd348b013u;
inline constexpr uint32_t BP_RETRIEVE_STREAM_MAGIC2 = 0xb0135666u;
inline constexpr uint32_t BP_RETRIEVE_STREAM_DEAD1 = 0x2cb74fecu;
inline constexpr uint32_t BP_RETRIEVE_STREAM_DEAD2 = 0x4feca999u;

inline constexpr uint32_t BP_RETRIEVE_STREAM_DIRECT = 0;
inline constexpr uint32_t BP_RETRIEVE_STREAM_READ_AHEAD = 1;

// Opens the BLOB stored under tag in the transaction's pool (found through
// the pool's BLOB tree; its tag lock is released at once). An operation is
// begun on the transaction (shared read) and ended by destroy;
// BP_STAT_OP_RETRIEVE_BLOB_COUNT counts it. Code 7 on an analysis pool, 5
// for an unknown tag, 8 for a buffer mode other than 0 and 1 (it comes from
// remote clients), 10010 when the pool is not open. With observe, the
// stream publishes "Stream Type", "BLOB Tag", "Length" and "Offset" there.
// transaction, log (used by the request thread) and observe must outlive
// the stream. *out is set only on success.
[[nodiscard]] error_stack* bp_retrieve_stream_create(bp_transaction* transaction, bv_log* log, const uint8_t* tag,
                                                     uint64_t tag_width, uint32_t buffer_mode, bv_observe_t* observe,
                                                     bp_retrieve_stream** out);
// Stops the request thread (requests still held are freed with their
// buffers, one warning logged), releases everything and ends the operation.
// Returns the first error of withdrawing the observed values, or NULL.
[[nodiscard]] error_stack* bp_retrieve_stream_destroy(bp_retrieve_stream* s);
void bp_retrieve_stream_check(const bp_retrieve_stream* s);
bool bp_retrieve_stream_failed(const bp_retrieve_stream* s);

uint64_t bp_retrieve_stream_get_length(bp_retrieve_stream* s);
bool bp_retrieve_stream_test_flag(bp_retrieve_stream* s, uint32_t flag);
// Moves the read position (and the cursor) to offset; beyond the length is
// allowed (reads there give 0 bytes).
[[nodiscard]] error_stack* bp_retrieve_stream_seek(bp_retrieve_stream* s, bv_log* log, uint64_t offset);
uint64_t bp_retrieve_stream_tell(bp_retrieve_stream* s);
bool bp_retrieve_stream_at_end(bp_retrieve_stream* s);
// Whether the BLOB's bytes [offset, offset + length) all come from data
// blocklets that the pool found not to compress, as far as the last read
// batch tells (false when it does not cover them, and for length 0): a
// hint that compressing them again is futile.
bool bp_retrieve_stream_incompressible(const bp_retrieve_stream* s, uint64_t offset, uint64_t length);
// Up to length bytes at the read position into destination; the read
// position moves on by *count (fewer than length only at the end).
[[nodiscard]] error_stack* bp_retrieve_stream_read(bp_retrieve_stream* s, bv_log* log, uint8_t* destination,
                                                   uint64_t length, uint64_t* count);
// As read, at offset, leaving the read position alone.
[[nodiscard]] error_stack* bp_retrieve_stream_read_at(bp_retrieve_stream* s, bv_log* log, uint8_t* destination,
                                                      uint64_t length, uint64_t offset, uint64_t* count);
// Compares the tag computed over the bytes read with the BLOB's (Hash tags
// only): equal clears "Possibly Corrupt", different sets it and is code 6
// "Final hash check failed.". Leaves the stream usable.
[[nodiscard]] error_stack* bp_retrieve_stream_check_hash(bp_retrieve_stream* s, bv_log* log, const uint8_t* computed);

// The size of each of a file retrieve's two buffers: half of
// RetrieveBufferSize rounded down to a multiple of the block size (0 counts
// as 1), then up to a multiple of 2 MiB.
uint64_t bp_retrieve_buffer_size(uint64_t retrieve_buffer_size, uint64_t block_size);

// ---- Asynchronous requests ----

// Queues the requests in order, numbering them on from the last number
// given (the first is 1); the first non-empty add starts the thread. Code
// 10009 "Retrieve stream queue limit reached." when the queue would hold
// more than RetrieveStreamRequestLimit (nothing is queued then). The
// requests belong to the stream until a wait hands them back.
[[nodiscard]] error_stack* bp_retrieve_stream_add_requests(bp_retrieve_stream* s,
                                                           const std::vector<bp_retrieve_stream_request*>* requests);
// The oldest served request (the caller's from now on) with its bytes
// retrieved and its error. timeout in milliseconds, -1 for none: 10032 when
// it passes, 10017 when the process is terminating hard. *out must be NULL.
[[nodiscard]] error_stack* bp_retrieve_stream_wait_request(bp_retrieve_stream* s, int64_t timeout,
                                                           bp_retrieve_stream_request** out);
// A request still queued gets error 10017 "Retrieve stream request cancelled
// by client." (it is still served and handed back); one already taken is
// left alone. Code 7 before any add, 8 for a number the stream does not
// hold.
[[nodiscard]] error_stack* bp_retrieve_stream_cancel_request(bp_retrieve_stream* s, uint64_t number);
// A buffer for a request, with its data offset set: type
// BP_STREAM_BUFFER_SHARED maps the segment `key` of `kind` only through
// registry (the segments the server named); BP_STREAM_BUFFER_MEMORY
// allocates length bytes against the stream's budget (10009 when it would
// be exceeded). A length of 0 or beyond the buffer maximum, an offset at or
// past the length and an unknown type are code 8. *out only on success.
[[nodiscard]] error_stack* bp_retrieve_stream_create_buffer(bp_retrieve_stream* s, bp::SegmentRegistry* registry,
                                                            uint32_t type, uint64_t length, uint64_t offset,
                                                            uint32_t kind, const char* key, bp_stream_buffer** out);
// Gives a memory buffer's bytes back to the budget and destroys the buffer.
void bp_retrieve_stream_release_buffer(bp_retrieve_stream* s, bp_stream_buffer* buffer);
