#include "revireraz/lib/wire/bp_handle.h"

#include "lib_brisvane_c/bv_observe.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/bp_settings.h"

struct bp_handle {
  uint32_t magic1;
  uint32_t kind;
  bp_revireraz* pool;  // local handles, after establish
  int32_t bnp_version;
  uint32_t magic2;
};

struct bp_session_handle {
  uint32_t magic1;
  bp_handle* handle;
  uint32_t kind;
  bp_transaction* local;
  uint32_t magic2;
};

namespace {

constexpr uint32_t kHandleMagic1 = 0xe289a3ec;
constexpr uint32_t kHandleMagic2 = 0xdf624ff1;
constexpr uint32_t kHandleDead1 = 0x1d765c13;
constexpr uint32_t kHandleDead2 = 0x209db00e;
constexpr uint32_t kSessionMagic1 = 0xe67d40e9;
constexpr uint32_t kSessionMagic2 = 0xd2c1bd64;
constexpr uint32_t kSessionDead1 = 0x1982bf16;
constexpr uint32_t kSessionDead2 = 0x2d3e429b;

void require_local(const bp_handle* handle) {
  bp_handle_check(handle);
  BV_ASSERT(handle->kind == BP_HANDLE_LOCAL, "Invalid handle type.");
}

}  // namespace

void bp_handle_check(const bp_handle* handle) {
  BV_ASSERT(handle != nullptr, "Handle is NULL.");
  BV_ASSERT(handle->magic1 == kHandleMagic1, "Handle MAG1.");
  BV_ASSERT(handle->magic2 == kHandleMagic2, "Handle MAG2.");
}

bp_handle* bp_handle_create_local() { return new bp_handle{kHandleMagic1, BP_HANDLE_LOCAL, nullptr, 0, kHandleMagic2}; }

error_stack* bp_handle_establish_local(bp_handle* handle, const char* root_dir) {
  require_local(handle);
  BV_ASSERT(handle->pool == nullptr, "Handle already established.");
  handle->pool = bp_revireraz_create(root_dir);
  return nullptr;
}

error_stack* bp_handle_open(bp_handle* handle, uint32_t mode, uint32_t flags, bv_log* log) {
  require_local(handle);
  BV_ASSERT(handle->pool != nullptr, "Handle not established.");
  return bp_revireraz_open(handle->pool, mode, flags, log);
}

error_stack* bp_handle_close(bp_handle* handle, bool close, bool flag, bv_log* log) {
  require_local(handle);
  BV_ASSERT(close, "Only a remote handle can be left unclosed");
  return handle->pool ? bp_revireraz_close(handle->pool, flag, log) : nullptr;
}

void bp_handle_destroy(bp_handle* handle) {
  bp_handle_check(handle);
  handle->magic1 = kHandleDead1;
  if (handle->pool) bp_revireraz_destroy(handle->pool);
  handle->magic2 = kHandleDead2;
  delete handle;
}

uint32_t bp_handle_get_type(const bp_handle* handle) {
  bp_handle_check(handle);
  return handle->kind;
}

bp_revireraz* bp_handle_get_revireraz(bp_handle* handle) {
  require_local(handle);
  BV_ASSERT(handle->pool != nullptr, "Not local!");
  return handle->pool;
}

bp_settings_t* bp_handle_get_settings(bp_handle* handle) { return bp_revireraz_get_settings(bp_handle_get_revireraz(handle)); }

error_stack* bp_handle_attach_observe(bp_handle* handle, bv_observe_t* observer) {
  bv_observe_t* observed = bp_revireraz_get_observe(bp_handle_get_revireraz(handle));
  if (observed == nullptr || observer == nullptr) return nullptr;
  return bv_observe_link(observed, observer);
}

error_stack* bp_handle_detach_observe(bp_handle* handle, bv_observe_t* observer) {
  bv_observe_t* observed = bp_revireraz_get_observe(bp_handle_get_revireraz(handle));
  if (observed == nullptr || observer == nullptr) return nullptr;
  return bv_observe_unlink(observed, observer);
}

error_stack* bp_handle_query_blob(bp_session_handle* session, bv_log*, const uint8_t* tag, uint32_t width,
                                  uint32_t* references, uint64_t* length, uint32_t attributes[4],
                                  int64_t* attribute64) {
  bp_session_handle_check(session);
  BV_ASSERT(session->kind == BP_SESSION_LOCAL, "Invalid handle type.");
  return bp_revireraz_query_blob(session->local, tag, width, references, length, attributes, attribute64);
}

error_stack* bp_handle_query_blob_length(bp_session_handle* session, bv_log*, const uint8_t* tag, uint32_t width,
                                         bool* exists, uint64_t* length) {
  bp_session_handle_check(session);
  BV_ASSERT(session->kind == BP_SESSION_LOCAL, "Invalid handle type.");
  return bp_revireraz_query_blob_length(session->local, tag, width, exists, length);
}

void bp_session_handle_check(const bp_session_handle* session) {
  BV_ASSERT(session != nullptr, "NULL session handle");
  BV_ASSERT(session->magic1 == kSessionMagic1, "Corrupt Magic 1");
  BV_ASSERT(session->magic2 == kSessionMagic2, "Corrupt Magic 2");
}

error_stack* bp_session_handle_create(bp_handle* handle, void* argument, bp_session_handle** out) {
  *out = nullptr;
  bp_handle_check(handle);
  BV_ASSERT(handle->kind == BP_HANDLE_LOCAL, "Invlaid handle type.");
  bp_transaction* local = nullptr;
  if (error_stack* es = bp_transaction_create(bp_handle_get_revireraz(handle), argument, &local)) return es;
  *out = new bp_session_handle{kSessionMagic1, handle, BP_SESSION_LOCAL, local, kSessionMagic2};
  return nullptr;
}

error_stack* bp_session_handle_destroy(bp_session_handle* session, void* argument) {
  bp_session_handle_check(session);
  session->magic1 = kSessionDead1;
  error_stack* es = bp_transaction_destroy(session->local, argument);
  session->magic2 = kSessionDead2;
  delete session;
  return es;
}

error_stack* bp_session_handle_start(bp_session_handle* session) {
  bp_session_handle_check(session);
  return nullptr;
}

error_stack* bp_session_handle_finish(bp_session_handle* session) {
  bp_session_handle_check(session);
  return nullptr;
}

uint32_t bp_session_handle_get_type(const bp_session_handle* session) {
  bp_session_handle_check(session);
  return session->kind;
}

bp_handle* bp_session_handle_get_handle(bp_session_handle* session) {
  bp_session_handle_check(session);
  return session->handle;
}

bp_transaction* bp_session_handle_get_local(bp_session_handle* session) {
  bp_session_handle_check(session);
  BV_ASSERT(session->kind == BP_SESSION_LOCAL, "Not a local session handle!");
  return session->local;
}

uint32_t bp_session_handle_get_tag_width(bp_session_handle* session) {
  return bp_settings_get_blob_tag_length(bp_handle_get_settings(bp_session_handle_get_handle(session)));
}
