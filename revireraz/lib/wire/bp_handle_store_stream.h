// The store stream handle: one BLOB being stored through a session. Bytes
// are written (and ranges of stored BLOBs appended) and the BLOB is
// finished with its tag. Behind it is exactly one of:
//   - the pool's store stream (a local session: bp::StoreStream);
//   - a plain "StreamBLOB" store (a remote session without BNP, or whose
//     server speaks BNP version 0); the server deduplicates;
//   - a BNP4 store client (a remote session with BNP version 4 when BNP is
//     asked for): blocklets are cut and negotiated on this side.
// The choice is made at creation and holds for the handle's life.
//
// Life: created -> writes, range appends -> (tag) -> finish or cancel ->
// destroy. Destroying an unfinished handle abandons the BLOB. Operations a
// branch cannot do answer code 7 and send nothing (shared memory, seek and
// tell on a BNP4 store); misuse (a damaged handle, a carried remainder on a
// remote stream) is an internal error (10000), never a crash.
//
// Link statistics (remote only) count the bytes handed to the store
// ("virtual") and the bytes that crossed the connection since the handle
// was made ("actual"); cancel zeroes the virtual ones.
//
// One thread at a time (the interface's store mutex); while the handle is
// open no other request may use the session's connection.
#pragma once

#include <cstdint>

#include "revireraz/lib/bp_statistics.h"

namespace bp {
class StreamBlobSession;
}

struct bp_server_features;
struct bp_session_handle;
struct bp_settings_t;
struct bp_store_flags;
struct bp_store_options;
struct bp_store_stream_handle;
struct bv_log;
struct bv_observe_t;
struct bv_transact;
struct error_stack;

inline constexpr uint32_t BP_STORE_STREAM_HANDLE_MAGIC1 = 0xE8849DD3u;
inline constexpr uint32_t BP_STORE_STREAM_HANDLE_MAGIC2 = 0xD39827AAu;
inline constexpr uint32_t BP_STORE_STREAM_HANDLE_DEAD1 = 0x177B622Cu;
inline constexpr uint32_t BP_STORE_STREAM_HANDLE_DEAD2 = 0x2C67D855u;

// The link statistics of one remote store.
struct bp_link_statistics {
  uint64_t virtual_sent = 0;
  uint64_t virtual_received = 0;
  uint64_t actual_sent = 0;
  uint64_t actual_received = 0;
};

// What a remote store needs of its connection: the open transaction of a
// started session, what the server announced, and the BNP version agreed
// (0 or 4). All borrowed; they must outlive the handle.
struct bp_store_remote {
  bv_transact* connection = nullptr;
  const bp_server_features* features = nullptr;
  const bp_settings_t* server_settings = nullptr;  // the Open reply's
  uint32_t link_compression = 0;
  uint64_t compression_set = 0;  // for the BNP4 client's blocklets
  int32_t bnp_version = 0;
};

// The remote description of a started remote session.
bp_store_remote bp_store_remote_of_session(bp_session_handle* session);

// Creates the handle for the session's kind. With bnp_requested the flags
// must not ask for check data or skip de-duplication and the reference
// count must be 1 (internal error otherwise); the BNP version is then the
// session's, else 0. observe is passed to a local store only. On failure
// *out stays null and nothing is left.
[[nodiscard]] error_stack* bp_handle_store_stream_create(bp_session_handle* session, bv_log* log,
                                                         const bp_store_options& options, const bp_store_flags& flags,
                                                         bool skip_source_compression, bool colocated,
                                                         bool bnp_requested, bv_observe_t* observe,
                                                         bp_store_stream_handle** out);
// The local branch over a pool's streams (borrowed) with tags of tag_width
// bytes.
[[nodiscard]] error_stack* bp_handle_store_stream_create_local(bp::StreamBlobSession* streams, uint32_t tag_width,
                                                               bv_log* log, const bp_store_options& options,
                                                               const bp_store_flags& flags, bool colocated,
                                                               bv_observe_t* observe, bp_store_stream_handle** out);
// The remote branches: BNP4 when bnp_requested and remote.bnp_version is 4,
// else StreamBLOB (CreateBLOB, WriteOnly, buffering "Yes").
[[nodiscard]] error_stack* bp_handle_store_stream_create_remote(const bp_store_remote& remote, bv_log* log,
                                                                const bp_store_options& options,
                                                                const bp_store_flags& flags,
                                                                bool skip_source_compression, bool colocated,
                                                                bool bnp_requested, bp_store_stream_handle** out);

// Writes length bytes; last ends a BNP4 stream (FINISH), else only data.
[[nodiscard]] error_stack* bp_handle_store_stream_write(bp_store_stream_handle* h, bv_log* log, const void* data,
                                                        uint64_t length, bool last);
// data holds carried bytes from the previous call followed by length new
// ones; *taken is how many of all of them were stored (a remote stream
// takes everything and must be given no carried bytes).
[[nodiscard]] error_stack* bp_handle_store_stream_write_at(bp_store_stream_handle* h, bv_log* log, const void* data,
                                                           uint64_t carried, uint64_t length, bool last,
                                                           uint64_t* taken);
// Shared memory is not offered by this build: code 7 on every branch.
[[nodiscard]] error_stack* bp_handle_store_stream_write_shared(bp_store_stream_handle* h, bv_log* log,
                                                               const char* segment, uint32_t kind, uint64_t offset,
                                                               uint64_t length);
[[nodiscard]] error_stack* bp_handle_store_stream_release_segment(bp_store_stream_handle* h, const char* segment);
// Appends length bytes at offset of the stored BLOB source_tag (width
// bytes). *taken and *source_corrupt are 0/false on error.
[[nodiscard]] error_stack* bp_handle_store_stream_add_range(bp_store_stream_handle* h, bv_log* log,
                                                            const uint8_t* source_tag, uint32_t width,
                                                            bool allow_corrupt, uint64_t offset, uint64_t length,
                                                            uint64_t* taken, bool* source_corrupt);
// Seek and tell: code 7 on a BNP4 store (tell then gives 0).
[[nodiscard]] error_stack* bp_handle_store_stream_seek(bp_store_stream_handle* h, bv_log* log, uint64_t position);
[[nodiscard]] error_stack* bp_handle_store_stream_tell(bp_store_stream_handle* h, uint64_t* position);
[[nodiscard]] error_stack* bp_handle_store_stream_get_length(bp_store_stream_handle* h, uint64_t* length);
// Whether the tag can be had before finishing.
bool bp_handle_store_stream_can_tag(bp_store_stream_handle* h);
// The tag so far (tag width bytes into tag); the stream stays open.
[[nodiscard]] error_stack* bp_handle_store_stream_tag(bp_store_stream_handle* h, bv_log* log, uint8_t* tag);
// Completes the BLOB and gives its tag (tag width bytes).
[[nodiscard]] error_stack* bp_handle_store_stream_finish(bp_store_stream_handle* h, bv_log* log, uint8_t* tag);
[[nodiscard]] error_stack* bp_handle_store_stream_cancel(bp_store_stream_handle* h, bv_log* log);
// Code 7 when the store has none to give.
[[nodiscard]] error_stack* bp_handle_store_stream_get_operation_statistics(bp_store_stream_handle* h,
                                                                          bp_statistics_operation_t* out);
bool bp_handle_store_stream_is_done(bp_store_stream_handle* h);
[[nodiscard]] error_stack* bp_handle_store_stream_flush(bp_store_stream_handle* h, bv_log* log);
// Remote only (internal error on a local store).
[[nodiscard]] error_stack* bp_handle_store_stream_get_link_statistics(bp_store_stream_handle* h,
                                                                      bp_link_statistics* out);
bool bp_handle_store_stream_is_colocated(bp_store_stream_handle* h);
// 0 (local or StreamBLOB) or 4.
int32_t bp_handle_store_stream_get_bnp_version(bp_store_stream_handle* h);
uint32_t bp_handle_store_stream_get_tag_width(bp_store_stream_handle* h);
// Frees the handle (null is allowed); an unfinished store is abandoned.
// The local store's or the BNP4 client's error comes back.
[[nodiscard]] error_stack* bp_handle_store_stream_destroy(bp_store_stream_handle* h, bv_log* log);
