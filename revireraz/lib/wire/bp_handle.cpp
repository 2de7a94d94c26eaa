/*
 * Gives callers one interface to a blob store, whether it is a pool opened in this process or a
 * server reached through a client. The kind is fixed when a handle is created, and the functions
 * branch on it or assert it. A handle is created, established, opened, used through sessions, then
 * closed or ended and destroyed. A session owns a transaction on a local pool, or borrows the
 * client of its remote handle, so the handle must outlive its sessions. Errors come back as error
 * stacks, while misuse such as the wrong kind or a bad magic fires an assertion.
 */
#include "revireraz/lib/wire/bp_handle.h"

#include "lib_brisvane_c/bv_observe.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/wire/bp_bnp.h"
#include "revireraz/lib/wire/bp_client.h"
#include "revireraz/lib/wire/bp_server_features.h"
#include "revireraz/lib/wire/bp_trans_requests.h"

// A handle uses either pool or client, never both. It owns what it holds, and bp_handle_destroy
// releases it.
struct bp_handle {
  uint32_t magic1;
  uint32_t kind;
  bp_revireraz* pool;  // local handles, after establish
  bp_client* client;   // remote handles, from creation
  // Stays 0 until a remote establish succeeds, and for local handles throughout.
  int32_t bnp_version;
  bv_log* log;  // remote handles
  uint32_t magic2;
};

// The handle and client pointers are borrowed; only the local transaction belongs to the session.
struct bp_session_handle {
  uint32_t magic1;
  bp_handle* handle;
  uint32_t kind;
  bp_transaction* local;
  bp_client* client;  // remote sessions: the handle's
  // This and the link compression are copied from the handle when the session is created, so a
  // later change there does not reach an existing session.
  int32_t bnp_version;
  int32_t link_compression;
  uint32_t magic2;
};

namespace {

constexpr uint32_t kHandleMagic1 = 0xe289a3ec;
constexpr uint32_t kHandleMagic2 = 0xdf624ff1;
// Each dead value is the bitwise complement of its live magic (0xe289a3ec becomes 0x1d765c13), so
// a destroyed record cannot pass for a live one while it still carries them.
constexpr uint32_t kHandleDead1 = 0x1d765c13;
constexpr uint32_t kHandleDead2 = 0x209db00e;
constexpr uint32_t kSessionMagic1 = 0xe67d40e9;
constexpr uint32_t kSessionMagic2 = 0xd2c1bd64;
constexpr uint32_t kSessionDead1 = 0x1982bf16;
constexpr uint32_t kSessionDead2 = 0x2d3e429b;

// Three minutes, handed to bp_client_connect when a remote handle is established.
constexpr uint64_t kRemoteIoLimitMs = 180000;

void require_local(const bp_handle* handle) {
  bp_handle_check(handle);
  BV_ASSERT(handle->kind == BP_HANDLE_LOCAL, "Invalid handle type.");
}

// Asserts that the kind is one of the two known values, so a false result really means local and
// callers need no third branch.
bool is_remote(const bp_handle* handle) {
  bp_handle_check(handle);
  BV_ASSERT(handle->kind == BP_HANDLE_LOCAL || handle->kind == BP_HANDLE_REMOTE, "Invalid handle type.");
  return handle->kind == BP_HANDLE_REMOTE;
}

bool session_is_remote(const bp_session_handle* session) {
  bp_session_handle_check(session);
  return session->kind == BP_SESSION_REMOTE;
}

}  // namespace

void bp_handle_check(const bp_handle* handle) {
  BV_ASSERT(handle != nullptr, "Handle is NULL.");
  BV_ASSERT(handle->magic1 == kHandleMagic1, "Handle MAG1.");
  BV_ASSERT(handle->magic2 == kHandleMagic2, "Handle MAG2.");
}

// The values follow the field order of bp_handle, so a new field must be added at the same place
// here and in the remote creator.
bp_handle* bp_handle_create_local() {
  return new bp_handle{kHandleMagic1, BP_HANDLE_LOCAL, nullptr, nullptr, 0, nullptr, kHandleMagic2};
}

// The client exists from here on, before any connection, so bp_handle_set_socket_option has an
// object to act on ahead of the connect.
bp_handle* bp_handle_create_remote(const char* log_name) {
  return new bp_handle{kHandleMagic1, BP_HANDLE_REMOTE, nullptr, bp_client_create(), 0,
                       log_create(nullptr, log_name, nullptr), kHandleMagic2};
}

error_stack* bp_handle_establish(bp_handle* handle, bp_connect_info* info) {
  bp_handle_check(handle);
  BV_ASSERT(info != nullptr, "Connect info is NULL.");
  // The connect information describes either a pool path or a server, and its kind must agree with
  // the handle before any field is read.
  BV_ASSERT(info->kind == handle->kind, "Handle type does not match connection information type");
  if (!is_remote(handle)) return bp_handle_establish_local(handle, info->pool_path.c_str());
  if (error_stack* es = bp_client_connect(handle->client, info->host.c_str(), info->port,
                                          info->virtual_server.c_str(), info->credential, info->bnp_version,
                                          kRemoteIoLimitMs, false, false, handle->log, nullptr))
    return es;
  // This can be tested only after the connect, because the feature set is taken from the connected
  // client. Only an explicit request for version 4 is refused here.
  if (info->bnp_version == 4 &&
      !bp_server_features_test(bp_client_get_server_features(handle->client), BP_SERVER_FEATURES_BNP4)) {
    // The connection is already up and has to be dropped before failing. An error from the
    // disconnect is discarded so that the caller sees the real reason.
    error_stack* dropped = bp_client_disconnect(handle->client);
    if (dropped) errstack_destroy(dropped);
    return errstack_create(BP_ERR_NOT_SUPPORTED,
                           "The requested differencing protocol \"%s\" is not supported by the server.",
                           bp_bnp_version_name(4));
  }
  // The version comes from the client after connecting and may differ from the one requested. It
  // is also written back into the caller's info, which therefore changes on success.
  handle->bnp_version = bp_client_get_bnp_version(handle->client);
  info->bnp_version = handle->bnp_version;
  return nullptr;
}

// Establishes and opens in one step. If the open fails, the connection is shut down again here,
// but the handle itself still has to be destroyed by the caller.
error_stack* bp_handle_connect(bp_handle* handle, bp_connect_info* info, uint32_t flags, uint32_t connect_mode,
                               bv_log* log, o_stream* out) {
  bool remote = is_remote(handle);
  // The library's output level is 0 in this program: the progress lines
  // of a remote connect are written.
  if (remote && out != nullptr) os_printf(out, "Connecting to server \"%s\"...\n", info->host.c_str());
  if (error_stack* es = bp_handle_establish(handle, info)) return es;
  uint32_t mode = BP_OPEN_RECOVER_BACKGROUND;
  // Server mode depends on the kind: a local handle recovers in the foreground, a remote one in
  // the background. Foreground mode applies to both, and any other mode gives background recovery.
  if (connect_mode == BP_CONNECT_MODE_FOREGROUND || (connect_mode == BP_CONNECT_MODE_SERVER && !remote))
    mode = BP_OPEN_RECOVER_FOREGROUND;
  if (error_stack* es = bp_handle_open(handle, mode, flags, log)) {
    // After a network error the connection is simply disconnected; otherwise it is ended through
    // bp_client_end. Any error from that step is chained to the open error. For a local handle
    // both calls do nothing.
    if (errstack_code(es) == BP_ERR_NETWORK) return errstack_chain(es, bp_handle_disconnect(handle));
    return errstack_chain(es, bp_handle_end(handle));
  }
  if (remote && out != nullptr) {
    os_write_text(out, "Successfully connected.\n");
    const char* id = bp_handle_get_remote_identifier(handle);
    // An empty identifier is not printed.
    if (id[0] != '\0') os_printf(out, "Remote identifier: \"%s\".\n", id);
  }
  return nullptr;
}

error_stack* bp_handle_establish_local(bp_handle* handle, const char* root_dir) {
  require_local(handle);
  // A second establish would overwrite the pointer and lose the first pool.
  BV_ASSERT(handle->pool == nullptr, "Handle already established.");
  // This only creates the pool object; bp_handle_open opens it.
  handle->pool = bp_revireraz_create(root_dir);
  return nullptr;
}

error_stack* bp_handle_open(bp_handle* handle, uint32_t mode, uint32_t flags, bv_log* log) {
  // A remote open takes only the mode; flags and log apply to a local pool.
  if (is_remote(handle)) return bp_client_open(handle->client, mode);
  BV_ASSERT(handle->pool != nullptr, "Handle not established.");
  return bp_revireraz_open(handle->pool, mode, flags, log);
}

// With close false a remote handle is left as it is and null is returned. A local handle must be
// closed, and flag and log are used only there. A local handle that was never established has no
// pool and closes without error.
error_stack* bp_handle_close(bp_handle* handle, bool close, bool flag, bv_log* log) {
  if (is_remote(handle)) return close ? bp_client_close(handle->client) : nullptr;
  BV_ASSERT(close, "Only a remote handle can be left unclosed");
  return handle->pool ? bp_revireraz_close(handle->pool, flag, log) : nullptr;
}

error_stack* bp_handle_end(bp_handle* handle) {
  return is_remote(handle) ? bp_client_end(handle->client) : nullptr;
}

error_stack* bp_handle_disconnect(bp_handle* handle) {
  return is_remote(handle) ? bp_client_disconnect(handle->client) : nullptr;
}

// Takes over the caller's error, which may be null, and returns it chained with whatever the
// shutdown adds, so the caller must not destroy it separately.
error_stack* bp_handle_close_and_disconnect(bp_handle* handle, bv_log* log, error_stack* error) {
  bool remote = is_remote(handle);
  // Passing !remote closes a local pool but makes this step a no-op for a remote handle, whose
  // shutdown is the end or disconnect below.
  error_stack* closed = bp_handle_close(handle, !remote, true, log);
  // A connection that already failed with a network error is dropped by disconnect, without
  // attempting the regular end.
  bool network = error != nullptr && errstack_code(error) == BP_ERR_NETWORK;
  error_stack* ended = network ? bp_handle_disconnect(handle) : bp_handle_end(handle);
  return errstack_chain(errstack_chain(error, closed), ended);
}

error_stack* bp_handle_ping(bp_handle* handle) {
  bp_handle_check(handle);
  BV_ASSERT(handle->kind == BP_HANDLE_REMOTE, "Not remote!");
  return bp_trans_ping(bp_client_get_connection(handle->client));
}

void bp_handle_set_socket_option(bp_handle* handle, uint32_t option, uint32_t value) {
  BV_ASSERT(is_remote(handle), "Socket options cannot be set on a local handle.");
  bp_client_set_socket_option(handle->client, option, value);
}

// Frees the handle without closing or disconnecting through the functions above, so those come
// first. Sessions made from the handle must be gone by then, since they point into it.
void bp_handle_destroy(bp_handle* handle) {
  bp_handle_check(handle);
  handle->magic1 = kHandleDead1;
  if (handle->pool) bp_revireraz_destroy(handle->pool);
  if (handle->client) bp_client_destroy(handle->client);
  // Destroyed after the client, which was given this log when it connected.
  if (handle->log) log_destroy(handle->log);
  handle->magic2 = kHandleDead2;
  delete handle;
}

bp_client* bp_handle_get_client(bp_handle* handle) {
  bp_handle_check(handle);
  BV_ASSERT(handle->kind == BP_HANDLE_REMOTE, "Not remote!");
  return handle->client;
}

// Remote handles only; bp_handle_get_client asserts it.
const char* bp_handle_get_remote_identifier(bp_handle* handle) {
  return tr_get_connection_id(bp_client_get_connection(bp_handle_get_client(handle)));
}

const char* bp_handle_get_reported_address(bp_handle* handle) {
  return bp_client_get_reported_address(bp_handle_get_client(handle));
}

int32_t bp_handle_get_bnp_version(const bp_handle* handle) {
  bp_handle_check(handle);
  BV_ASSERT(handle->kind == BP_HANDLE_REMOTE, "Not REMOTE!");
  return handle->bnp_version;
}

uint32_t bp_handle_get_tag_width(bp_handle* handle) {
  return bp_settings_get_blob_tag_length(bp_handle_get_settings(handle));
}

// Null for a local handle, which is created without a log.
bv_log* bp_handle_get_log(bp_handle* handle) {
  bp_handle_check(handle);
  return handle->log;
}

uint32_t bp_handle_get_type(const bp_handle* handle) {
  bp_handle_check(handle);
  return handle->kind;
}

// Besides the kind this requires a prior establish, since the pool does not exist before that.
bp_revireraz* bp_handle_get_revireraz(bp_handle* handle) {
  require_local(handle);
  BV_ASSERT(handle->pool != nullptr, "Not local!");
  return handle->pool;
}

// A remote handle answers with the settings its client holds for the server, a local one with
// those of its own pool. The tag width is derived from this result, so it works for both kinds.
const bp_settings_t* bp_handle_get_settings(bp_handle* handle) {
  if (is_remote(handle)) return bp_client_get_server_settings(handle->client);
  return bp_revireraz_get_settings(bp_handle_get_revireraz(handle));
}

error_stack* bp_handle_attach_observe(bp_handle* handle, bv_observe_t* observer) {
  bv_observe_t* observed = bp_revireraz_get_observe(bp_handle_get_revireraz(handle));
  // With no observer on either side there is nothing to link, and that counts as success. Detach
  // makes the same test, so the two calls can be paired without checking first.
  if (observed == nullptr || observer == nullptr) return nullptr;
  return bv_observe_link(observed, observer);
}

error_stack* bp_handle_detach_observe(bp_handle* handle, bv_observe_t* observer) {
  bv_observe_t* observed = bp_revireraz_get_observe(bp_handle_get_revireraz(handle));
  if (observed == nullptr || observer == nullptr) return nullptr;
  return bv_observe_unlink(observed, observer);
}

// The log parameter is unnamed because neither branch uses it.
error_stack* bp_handle_query_blob(bp_session_handle* session, bv_log*, const uint8_t* tag, uint32_t width,
                                  uint32_t* references, uint64_t* length, uint32_t attributes[4],
                                  int64_t* attribute64) {
  if (session_is_remote(session))
    return bp_trans_query_blob(bp_client_get_connection(session->client), tag, width, references, length, attributes,
                               attribute64);
  return bp_revireraz_query_blob(session->local, tag, width, references, length, attributes, attribute64);
}

// Picks one of three routes: the local pool, the dedicated request if the server offers that
// feature, or the general blob query.
error_stack* bp_handle_query_blob_length(bp_session_handle* session, bv_log* log, const uint8_t* tag, uint32_t width,
                                         bool* exists, uint64_t* length) {
  if (!session_is_remote(session))
    return bp_revireraz_query_blob_length(session->local, tag, width, exists, length);
  if (bp_session_handle_check_feature(session, BP_SERVER_FEATURES_QUERY_BLOB_LENGTH))
    return bp_trans_query_blob_length(bp_client_get_connection(session->client), tag, width, exists, length);
  // An older server answers the same question through QueryBLOB.
  uint32_t references = 0, attributes[4] = {};
  int64_t attribute64 = 0;
  // The query fills the caller's length directly, while the attributes are fetched and dropped.
  // Existence is then derived from the reference count: 0 references means absent, 2 means
  // present.
  if (error_stack* es = bp_handle_query_blob(session, log, tag, width, &references, length, attributes, &attribute64))
    return es;
  *exists = references != 0;
  return nullptr;
}

void bp_session_handle_check(const bp_session_handle* session) {
  BV_ASSERT(session != nullptr, "NULL session handle");
  BV_ASSERT(session->magic1 == kSessionMagic1, "Corrupt Magic 1");
  BV_ASSERT(session->magic2 == kSessionMagic2, "Corrupt Magic 2");
}

// The argument is used as a bv_log and only for local handles. Creating a remote session starts no
// transaction; bp_session_handle_start does that.
error_stack* bp_session_handle_create(bp_handle* handle, void* argument, bp_session_handle** out) {
  *out = nullptr;
  bp_handle_check(handle);
  BV_ASSERT(handle->kind == BP_HANDLE_LOCAL || handle->kind == BP_HANDLE_REMOTE, "Invlaid handle type.");
  if (handle->kind == BP_HANDLE_REMOTE) {
    *out = new bp_session_handle{kSessionMagic1,
                                 handle,
                                 BP_SESSION_REMOTE,
                                 nullptr,
                                 handle->client,
                                 handle->bnp_version,
                                 bp_client_get_link_compression(handle->client),
                                 kSessionMagic2};
    return nullptr;
  }
  bp_transaction* local = nullptr;
  // bp_handle_get_revireraz asserts that the pool is established. If the transaction cannot be
  // created, out stays null and there is no session to destroy.
  if (error_stack* es = bp_transaction_create(bp_handle_get_revireraz(handle), static_cast<bv_log*>(argument), &local)) return es;
  *out = new bp_session_handle{kSessionMagic1, handle, BP_SESSION_LOCAL, local, nullptr, 0, 0, kSessionMagic2};
  return nullptr;
}

error_stack* bp_session_handle_destroy(bp_session_handle* session, void* argument) {
  bp_session_handle_check(session);
  session->magic1 = kSessionDead1;
  // The session is freed even if destroying its transaction fails, so the caller must not use or
  // destroy it again after an error.
  error_stack* es = session->local ? bp_transaction_destroy(session->local, static_cast<bv_log*>(argument)) : nullptr;
  // Only forgotten, not destroyed: the client belongs to the handle.
  session->client = nullptr;
  session->magic2 = kSessionDead2;
  delete session;
  return es;
}

// Start and finish are requests to a server. On a local session both return null at once, so
// callers can use them without asking for the kind.
error_stack* bp_session_handle_start(bp_session_handle* session) {
  if (!session_is_remote(session)) return nullptr;
  return bp_trans_transaction_start(bp_client_get_connection(session->client));
}

error_stack* bp_session_handle_finish(bp_session_handle* session) {
  if (!session_is_remote(session)) return nullptr;
  return bp_trans_transaction_finish(bp_client_get_connection(session->client));
}

// Consumes the error: it is written to out if there is one, and then destroyed. What comes back is
// the result of the finish alone, so null does not mean that the earlier work succeeded.
error_stack* bp_session_handle_finish_after_error(bp_session_handle* session, error_stack* error, o_stream* out) {
  bp_session_handle_check(session);
  if (error != nullptr) {
    // Read before errstack_destroy, because the decision below is made after the stack is gone.
    bool network = errstack_code(error) == BP_ERR_NETWORK;
    if (out != nullptr) bp_error_write_stack(out, nullptr, error);
    errstack_destroy(error);
    // Nothing more goes over a broken connection.
    if (network) return nullptr;
  }
  return bp_session_handle_finish(session);
}

bp_client* bp_session_handle_get_client(bp_session_handle* session) {
  BV_ASSERT(session_is_remote(session), "Not a remote session handle!");
  return session->client;
}

// Has meaning only for remote sessions, so callers that accept both kinds test the kind first, as
// bp_handle_query_blob_length does.
bool bp_session_handle_check_feature(bp_session_handle* session, uint32_t feature) {
  BV_ASSERT(session_is_remote(session), "Cannot check supported features on a local session handle");
  return bp_server_features_test(bp_client_get_server_features(session->client), feature);
}

// 0 for a local session; for a remote one, the version its handle had when the session was
// created.
int32_t bp_session_handle_get_bnp_version(const bp_session_handle* session) {
  bp_session_handle_check(session);
  return session->bnp_version;
}

int32_t bp_session_handle_get_link_compression(const bp_session_handle* session) {
  bp_session_handle_check(session);
  return session->link_compression;
}

// Settings, log and tag width are not stored in the session but looked up through its handle on
// each call.
const bp_settings_t* bp_session_handle_get_settings(bp_session_handle* session) {
  return bp_handle_get_settings(bp_session_handle_get_handle(session));
}

bv_log* bp_session_handle_get_log(bp_session_handle* session) {
  return bp_handle_get_log(bp_session_handle_get_handle(session));
}

uint32_t bp_session_handle_get_type(const bp_session_handle* session) {
  bp_session_handle_check(session);
  return session->kind;
}

bp_handle* bp_session_handle_get_handle(bp_session_handle* session) {
  bp_session_handle_check(session);
  return session->handle;
}

// Operations exist only on the local transaction. The matching finish returns nothing, so only the
// start can report an error.
error_stack* bp_session_handle_start_operation(bp_session_handle* session, bv_log* log, uint32_t mode, uint32_t kind,
                                               bool no_wait) {
  BV_ASSERT(!session_is_remote(session), "Cannot start operation on remote session handle!");
  return bp_transaction_begin_operation(session->local, log, mode, kind, no_wait);
}

bool bp_session_handle_is_in_operation(bp_session_handle* session) {
  BV_ASSERT(!session_is_remote(session), "Cannot check operation on remote session handle!");
  return bp_transaction_is_in_operation(session->local);
}

void bp_session_handle_finish_operation(bp_session_handle* session) {
  BV_ASSERT(!session_is_remote(session), "Cannot finish operation on remote session handle!");
  bp_transaction_end_operation(session->local);
}

// The transaction stays the session's and is destroyed together with it.
bp_transaction* bp_session_handle_get_local(bp_session_handle* session) {
  bp_session_handle_check(session);
  BV_ASSERT(session->kind == BP_SESSION_LOCAL, "Not a local session handle!");
  return session->local;
}

uint32_t bp_session_handle_get_tag_width(bp_session_handle* session) {
  return bp_handle_get_tag_width(bp_session_handle_get_handle(session));
}
