// Reading a stored BLOB through a session handle: the retrieve stream
// handle opens the BLOB by tag and reads it by seek and read. On a local
// session it drives the pool's retrieve stream (bp::StreamBlobSession of
// the session's transaction); on a remote session a "StreamBLOB" stream
// opened for reading. On top of it, the whole BLOB or a byte range of it
// can be copied into a file.
//
// Life: created (BLOB opened, length known) -> reads and seeks in any
// order -> destroy. Exactly one of the two streams is present. A remote
// stream that was not closed is closed at destroy, and that close's error
// is the destroy's result. After a lost connection (10021) the remote
// stream is closed and every later read fails; destroy then only frees.
//
// A colocated handle reads into shared memory segments that the server
// maps (read_shared), never with plain reads.
//
// No lock of its own: the caller serialises every call (the interface's
// retrieve mutex). Misuse (bad magic, a plain read on a colocated handle)
// stops the process.
#pragma once

#include <cstdint>
#include <vector>

struct bp_handle_file_description;
struct bp_retrieve_stream_handle;
struct bp_retrieve_stream_request;
struct bp_session_handle;
struct bp_statistics_t;
struct bv_log;
struct bv_observe_t;
struct error_stack;

// Opens the BLOB tag (tag_length bytes, which must be the session's tag
// width) on session (borrowed; must outlive the handle). buffer_mode 0 or
// 1 (remote: "No"/"Yes"). colocated: the handle reads into shared memory
// only. On failure *out stays null and nothing is
// left open; an unknown tag is the store's error (code 5).
[[nodiscard]] error_stack* bp_handle_retrieve_stream_create(bp_session_handle* session, bv_log* log,
                                                            const uint8_t* tag, uint32_t tag_length,
                                                            uint32_t buffer_mode, bool colocated,
                                                            bv_observe_t* observe, bp_retrieve_stream_handle** out);
// The BLOB's length (remote: as the server sent it at open).
uint64_t bp_handle_retrieve_stream_get_length(const bp_retrieve_stream_handle* h);
uint64_t bp_handle_retrieve_stream_tell(const bp_retrieve_stream_handle* h);
bool bp_handle_retrieve_stream_at_end(const bp_retrieve_stream_handle* h);
// Moves the read position (past the end is allowed: reads then give 0).
[[nodiscard]] error_stack* bp_handle_retrieve_stream_seek(bp_retrieve_stream_handle* h, bv_log* log,
                                                          uint64_t position);
// Up to length bytes at the position into buffer; *got (0 at the end, 0
// on error) is what came and the position advances by it.
[[nodiscard]] error_stack* bp_handle_retrieve_stream_read(bp_retrieve_stream_handle* h, bv_log* log, void* buffer,
                                                          uint64_t length, uint64_t* got);
// Up to length bytes at the position into the segment (key, kind) at
// offset, which the server maps (colocated handles on a remote session
// only; a local session answers code 7 "The shared memory interface is not
// supported in local mode."). *got and the position as for read.
[[nodiscard]] error_stack* bp_handle_retrieve_stream_read_shared(bp_retrieve_stream_handle* h, const char* segment,
                                                                 uint32_t segment_kind, uint64_t offset,
                                                                 uint64_t length, uint64_t* got);
// Asynchronous range requests (each with its stream buffer, BLOB offset
// and length): on a remote session the StreamBLOB lists (the handle's
// stream owns each request from its token until next hands it back), on a
// local one the local stream's own. next waits timeout ms (-1: no limit);
// 10032 when it passes. cancel: the request still comes back through next,
// with 10017 when it had not been served.
[[nodiscard]] error_stack* bp_handle_retrieve_stream_add_requests(bp_retrieve_stream_handle* h,
                                                                  const std::vector<bp_retrieve_stream_request*>& requests);
[[nodiscard]] error_stack* bp_handle_retrieve_stream_next_request(bp_retrieve_stream_handle* h, int64_t timeout,
                                                                  bv_log* log, bp_retrieve_stream_request** out);
[[nodiscard]] error_stack* bp_handle_retrieve_stream_cancel_requests(bp_retrieve_stream_handle* h, uint64_t token);
// Compares a computed hash with the tag bytes over tag_length; a
// difference is code 6 "Final hash check failed.".
[[nodiscard]] error_stack* bp_handle_retrieve_stream_check_hash(bp_retrieve_stream_handle* h, bv_log* log,
                                                                const uint8_t* computed, const uint8_t* tag,
                                                                uint32_t tag_length);
// Ends the stream and frees the handle in every case; the stream's last
// error (local finish, remote close) is returned.
[[nodiscard]] error_stack* bp_handle_retrieve_stream_destroy(bp_retrieve_stream_handle* h, bv_log* log);
void bp_handle_retrieve_stream_check(const bp_retrieve_stream_handle* h);

// The staging size of a retrieve: half the RetrieveBufferSize setting,
// rounded down to block_size, rounded up to a multiple of 2 MiB. 0 when
// half the setting is smaller than one block (callers refuse that).
uint64_t bp_retrieve_buffer_alloc(uint64_t retrieve_buffer_size, uint32_t block_size);

// The whole BLOB into the file of the description (path "-": standard
// output), double-buffered with a writer thread. With check_hash and a
// pool whose BLOB tags are hashes of the data (BLOBTag 0), the data's hash
// must equal the tag (code 6 "Final hash check failed." otherwise). With
// the description's truncate flag a longer file is cut after the written
// end. stats (may be null) counts the file I/O; observer (may be null)
// shows the path as "Destination" while the retrieve runs.
// An alignment larger than half the session's RetrieveBufferSize leaves no
// buffer room: code 8 before the file is opened. Any failure adds "Error
// retrieving BLOB to file "PATH"."; nothing is left open.
[[nodiscard]] error_stack* retrieve_complete_file(bp_session_handle* session, bv_log* log, bp_statistics_t* stats,
                                                  const uint8_t* tag, uint32_t tag_length,
                                                  const bp_handle_file_description& file, bool check_hash,
                                                  bv_observe_t* observer);
// The bytes [start, start + length) of the BLOB, cut at its end, into the
// file; no hash check. A start at or past the end writes nothing.
[[nodiscard]] error_stack* retrieve_partial_file(bp_session_handle* session, bv_log* log, bp_statistics_t* stats,
                                                 const uint8_t* tag, uint32_t tag_length,
                                                 const bp_handle_file_description& file, uint64_t start,
                                                 uint64_t length, bv_observe_t* observer);
