// Handles: the library's view of one blob store, a local pool on this
// machine or a remote server, and sessions on them. Every operation tests
// the kind and goes to the local engine or to the remote client. The
// server side uses local handles only: the server access object opens
// each pool once through one, and each connection's started transaction
// is a local session on it. A client of a server uses remote handles: a
// remote handle owns a bp_client, and its sessions are bracketed on the
// server by TransactionStart and TransactionFinish.
//
// Remote life: created -> established (the handshake, bp_handle_establish)
// -> opened (bp_handle_open: the pool's settings are known) -> closed or
// ended -> destroyed. After a network failure (code 10021) nothing more is
// sent on the connection: it is dropped (bp_handle_disconnect).
//
// A handle is used by one thread at a time (the server access object or
// the interface holds a mutex around it); a session by its owner's thread.
// Misuse (wrong kind, bad magic) stops the process.
#pragma once

#include <cstdint>

struct bp_revireraz;
struct bp_settings_t;
struct bp_transaction;
struct bv_log;
struct bv_observe_t;
struct error_stack;

inline constexpr uint32_t BP_HANDLE_LOCAL = 0x0981b162;
inline constexpr uint32_t BP_HANDLE_REMOTE = 0x07bd2344;
inline constexpr uint32_t BP_SESSION_LOCAL = 0x0b856030;
inline constexpr uint32_t BP_SESSION_REMOTE = 0x0c8d50e0;

// Connect modes of bp_handle_connect.
inline constexpr uint32_t BP_CONNECT_MODE_SERVER = 0x10c7ef12;
inline constexpr uint32_t BP_CONNECT_MODE_FOREGROUND = 0x35f300cd;

struct bp_client;
struct bp_connect_info;
struct bp_server_features;
struct o_stream;
struct bp_handle;
struct bp_session_handle;

// A local handle.
bp_handle* bp_handle_create_local();
// A remote handle with a new unconnected client; its log is named log_name.
bp_handle* bp_handle_create_remote(const char* log_name);
// Creates the pool object of the root directory; no error is possible.
[[nodiscard]] error_stack* bp_handle_establish_local(bp_handle* handle, const char* root_dir);
// Connects without opening. The information's kind must equal the
// handle's. Remote: the handshake with an I/O limit of 180 s; when BNP4 was
// requested and the server's features lack it, the connection is dropped
// and the result is code 7. The negotiated BNP version goes into the
// handle and the information. Local: as bp_handle_establish_local.
[[nodiscard]] error_stack* bp_handle_establish(bp_handle* handle, bp_connect_info* info);
// Remote: Open with the mode (flags unused). Local: the pool's open.
[[nodiscard]] error_stack* bp_handle_open(bp_handle* handle, uint32_t mode, uint32_t flags, bv_log* log);
// Establish and open, with progress lines on out (may be null). A failed
// open drops the connection after a network error, else ends it.
[[nodiscard]] error_stack* bp_handle_connect(bp_handle* handle, bp_connect_info* info, uint32_t flags,
                                             uint32_t connect_mode, bv_log* log, o_stream* out);
// With close set the pool is closed (flag and log passed on) or the remote
// Close request sent; close clear leaves a remote handle as it is, and a
// local handle must be closed.
[[nodiscard]] error_stack* bp_handle_close(bp_handle* handle, bool close, bool flag, bv_log* log);
// Remote: End, then the drop. Local: nothing.
[[nodiscard]] error_stack* bp_handle_end(bp_handle* handle);
// Remote: the drop without any request. Local: nothing.
[[nodiscard]] error_stack* bp_handle_disconnect(bp_handle* handle);
// Closes (a remote handle is left unclosed) and ends, or after a network
// error (code 10021 in error) disconnects; returns error, the close error
// and the end or disconnect error, chained.
[[nodiscard]] error_stack* bp_handle_close_and_disconnect(bp_handle* handle, bv_log* log, error_stack* error);
// Remote only: Ping.
[[nodiscard]] error_stack* bp_handle_ping(bp_handle* handle);
// Remote only: recorded for the next connect.
void bp_handle_set_socket_option(bp_handle* handle, uint32_t option, uint32_t value);
void bp_handle_destroy(bp_handle* handle);
uint32_t bp_handle_get_type(const bp_handle* handle);
bp_revireraz* bp_handle_get_revireraz(bp_handle* handle);
// Remote: the server's settings (known after open). Local: the pool's.
const bp_settings_t* bp_handle_get_settings(bp_handle* handle);
// Remote only.
bp_client* bp_handle_get_client(bp_handle* handle);
// The peer's connection identifier of a connected remote handle ("" when
// the server sent none).
const char* bp_handle_get_remote_identifier(bp_handle* handle);
const char* bp_handle_get_reported_address(bp_handle* handle);
int32_t bp_handle_get_bnp_version(const bp_handle* handle);
// The BLOB tag width of the handle's settings.
uint32_t bp_handle_get_tag_width(bp_handle* handle);
bv_log* bp_handle_get_log(bp_handle* handle);
// Links the observer to the pool's observe object (and unlinks it).
[[nodiscard]] error_stack* bp_handle_attach_observe(bp_handle* handle, bv_observe_t* observer);
[[nodiscard]] error_stack* bp_handle_detach_observe(bp_handle* handle, bv_observe_t* observer);
void bp_handle_check(const bp_handle* handle);
// The BLOB query: the pool's through a local session, QueryBLOB through a
// remote one (QueryBLOBLength when the server has that feature, else
// QueryBLOB answers the same question).
[[nodiscard]] error_stack* bp_handle_query_blob(bp_session_handle* session, bv_log* log, const uint8_t* tag,
                                                uint32_t width, uint32_t* references, uint64_t* length,
                                                uint32_t attributes[4], int64_t* attribute64);
[[nodiscard]] error_stack* bp_handle_query_blob_length(bp_session_handle* session, bv_log* log, const uint8_t* tag,
                                                       uint32_t width, bool* exists, uint64_t* length);

// A session on a handle: a local transaction of its pool, or a remote
// session on the handle's client (BNP version and link compression copied
// at creation).
[[nodiscard]] error_stack* bp_session_handle_create(bp_handle* handle, void* argument, bp_session_handle** out);
[[nodiscard]] error_stack* bp_session_handle_destroy(bp_session_handle* session, void* argument);
// Remote: TransactionStart / TransactionFinish. Local: success without
// doing anything.
[[nodiscard]] error_stack* bp_session_handle_start(bp_session_handle* session);
[[nodiscard]] error_stack* bp_session_handle_finish(bp_session_handle* session);
// Writes the error (when given) to out ("S: " / "E: " lines; out may be
// null) and drops it; after a network error returns success without
// finishing, otherwise finishes.
[[nodiscard]] error_stack* bp_session_handle_finish_after_error(bp_session_handle* session, error_stack* error,
                                                                o_stream* out);
// Local only (a remote session stops the process): an operation of the
// local transaction, admitted in the access mode and kind (see
// bp_transaction_begin_operation: 10010 "Already in operation." when one
// is open, 10019 when no_wait finds it busy).
[[nodiscard]] error_stack* bp_session_handle_start_operation(bp_session_handle* session, bv_log* log, uint32_t mode,
                                                             uint32_t kind, bool no_wait);
bool bp_session_handle_is_in_operation(bp_session_handle* session);
void bp_session_handle_finish_operation(bp_session_handle* session);
// Remote only.
bp_client* bp_session_handle_get_client(bp_session_handle* session);
bool bp_session_handle_check_feature(bp_session_handle* session, uint32_t feature);
int32_t bp_session_handle_get_bnp_version(const bp_session_handle* session);
int32_t bp_session_handle_get_link_compression(const bp_session_handle* session);
const bp_settings_t* bp_session_handle_get_settings(bp_session_handle* session);
bv_log* bp_session_handle_get_log(bp_session_handle* session);
uint32_t bp_session_handle_get_type(const bp_session_handle* session);
bp_handle* bp_session_handle_get_handle(bp_session_handle* session);
bp_transaction* bp_session_handle_get_local(bp_session_handle* session);
// The tag width of the session's pool (its settings' BLOB tag length).
uint32_t bp_session_handle_get_tag_width(bp_session_handle* session);
void bp_session_handle_check(const bp_session_handle* session);
