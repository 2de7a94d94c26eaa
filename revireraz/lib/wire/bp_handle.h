// Handles: the library's view of one blob store, a local pool on this
// machine or a remote server, and sessions on them. Every operation tests
// the kind and goes to the local engine or to the remote client. The
// server side uses local handles only: the server access object opens
// each pool once through one, and each connection's started transaction
// is a local session on it.
//
// A handle is used by one thread at a time (the server access object holds
// its mutex around open and close); a session by its connection's thread.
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

struct bp_handle;
struct bp_session_handle;

// A local handle (remote handles come with the remote client).
bp_handle* bp_handle_create_local();
// Creates the pool object of the root directory; no error is possible.
[[nodiscard]] error_stack* bp_handle_establish_local(bp_handle* handle, const char* root_dir);
[[nodiscard]] error_stack* bp_handle_open(bp_handle* handle, uint32_t mode, uint32_t flags, bv_log* log);
// With close set the pool is closed (flag and log passed on); a local
// handle must be closed.
[[nodiscard]] error_stack* bp_handle_close(bp_handle* handle, bool close, bool flag, bv_log* log);
void bp_handle_destroy(bp_handle* handle);
uint32_t bp_handle_get_type(const bp_handle* handle);
bp_revireraz* bp_handle_get_revireraz(bp_handle* handle);
bp_settings_t* bp_handle_get_settings(bp_handle* handle);
// Links the observer to the pool's observe object (and unlinks it).
[[nodiscard]] error_stack* bp_handle_attach_observe(bp_handle* handle, bv_observe_t* observer);
[[nodiscard]] error_stack* bp_handle_detach_observe(bp_handle* handle, bv_observe_t* observer);
void bp_handle_check(const bp_handle* handle);
// The pool's BLOB query through a local session.
[[nodiscard]] error_stack* bp_handle_query_blob(bp_session_handle* session, bv_log* log, const uint8_t* tag,
                                                uint32_t width, uint32_t* references, uint64_t* length,
                                                uint32_t attributes[4], int64_t* attribute64);
[[nodiscard]] error_stack* bp_handle_query_blob_length(bp_session_handle* session, bv_log* log, const uint8_t* tag,
                                                       uint32_t width, bool* exists, uint64_t* length);

// A session on a handle: a local transaction of its pool.
[[nodiscard]] error_stack* bp_session_handle_create(bp_handle* handle, void* argument, bp_session_handle** out);
[[nodiscard]] error_stack* bp_session_handle_destroy(bp_session_handle* session, void* argument);
// Local: success without doing anything.
[[nodiscard]] error_stack* bp_session_handle_start(bp_session_handle* session);
[[nodiscard]] error_stack* bp_session_handle_finish(bp_session_handle* session);
uint32_t bp_session_handle_get_type(const bp_session_handle* session);
bp_handle* bp_session_handle_get_handle(bp_session_handle* session);
bp_transaction* bp_session_handle_get_local(bp_session_handle* session);
// The tag width of the session's pool (its settings' BLOB tag length).
uint32_t bp_session_handle_get_tag_width(bp_session_handle* session);
void bp_session_handle_check(const bp_session_handle* session);
