// The client side of remote blob stores, until the handle layer below the
// interface is built: every call answers "not supported" (after the usual
// entry check), so a caller fails cleanly at its first step instead of
// pretending to store anything. Tests that need these calls to work link a
// recording double of exactly this set of functions in their place.
#include <cstdint>

#include "revireraz/api/bfst2.h"
#include "revireraz/api/bfst2_i.h"

namespace {

bfst2_error_t unsupported(const char* name, char** error_text) {
  bfst2_error_t code = api_entry_check(name, error_text);
  if (code != BFST2_SUCCESS) return code;
  api_error_text(error_text, "%s() failed: %s", name, "Remote blob stores are not available in this build.");
  return BFST2_ERROR_FEATURE_UNSUPPORTED;
}

}  // namespace

bfst2_error_t bfst2_credential_create_certificate_files(uint32_t, int32_t, const char*, const char*, const char*, const char*, bfst2_flags_t, _bfst2_credential_t**, char** error_text) {
  return unsupported("bfst2_credential_create_certificate_files", error_text);
}

bfst2_error_t bfst2_credential_create_password(uint32_t, const char*, bfst2_flags_t, _bfst2_credential_t**, char** error_text) {
  return unsupported("bfst2_credential_create_password", error_text);
}

bfst2_error_t bfst2_credential_destroy(_bfst2_credential_t*, bfst2_flags_t, char** error_text) {
  return unsupported("bfst2_credential_destroy", error_text);
}

bfst2_error_t bfst2_handle_create_remote_with_credential(const char*, int32_t, uint64_t, const char*, _bfst2_credential_t*, bfst2_flags_t, _bfst2_handle_t**, char** error_text) {
  return unsupported("bfst2_handle_create_remote_with_credential", error_text);
}

bfst2_error_t bfst2_handle_destroy(_bfst2_handle_t*, bfst2_flags_t, char** error_text) {
  return unsupported("bfst2_handle_destroy", error_text);
}

bfst2_error_t bfst2_connect(_bfst2_handle_t*, bfst2_flags_t, char** error_text) {
  return unsupported("bfst2_connect", error_text);
}

bfst2_error_t bfst2_disconnect(_bfst2_handle_t*, bfst2_flags_t, char** error_text) {
  return unsupported("bfst2_disconnect", error_text);
}

bfst2_error_t bfst2_open(_bfst2_handle_t*, bfst2_flags_t, char** error_text) {
  return unsupported("bfst2_open", error_text);
}

bfst2_error_t bfst2_get_tag_length(_bfst2_handle_t*, uint32_t*, char** error_text) {
  return unsupported("bfst2_get_tag_length", error_text);
}

bfst2_error_t bfst2_session_create(_bfst2_handle_t*, bfst2_flags_t, _bfst2_session_t**, char** error_text) {
  return unsupported("bfst2_session_create", error_text);
}

bfst2_error_t bfst2_session_start(_bfst2_session_t*, bfst2_flags_t, char** error_text) {
  return unsupported("bfst2_session_start", error_text);
}

bfst2_error_t bfst2_session_finish(_bfst2_session_t*, bfst2_flags_t, char** error_text) {
  return unsupported("bfst2_session_finish", error_text);
}

bfst2_error_t bfst2_session_destroy(_bfst2_session_t*, bfst2_flags_t, char** error_text) {
  return unsupported("bfst2_session_destroy", error_text);
}

bfst2_error_t bfst2_buffer_create(bfst2_flags_t, _bfst2_buffer_t**, char** error_text) {
  return unsupported("bfst2_buffer_create", error_text);
}

bfst2_error_t bfst2_buffer_attach_memory(_bfst2_buffer_t*, void*, uint64_t, bfst2_flags_t, char** error_text) {
  return unsupported("bfst2_buffer_attach_memory", error_text);
}

bfst2_error_t bfst2_buffer_attach_tag(_bfst2_buffer_t*, const _bfst2_tag_t*, bfst2_flags_t, char** error_text) {
  return unsupported("bfst2_buffer_attach_tag", error_text);
}

bfst2_error_t bfst2_buffer_seek(_bfst2_buffer_t*, uint64_t, bfst2_flags_t, char** error_text) {
  return unsupported("bfst2_buffer_seek", error_text);
}

bfst2_error_t bfst2_buffer_detach(_bfst2_buffer_t*, bfst2_flags_t, char** error_text) {
  return unsupported("bfst2_buffer_detach", error_text);
}

bfst2_error_t bfst2_buffer_destroy(_bfst2_buffer_t*, bfst2_flags_t, char** error_text) {
  return unsupported("bfst2_buffer_destroy", error_text);
}

bfst2_error_t bfst2_store_create(_bfst2_session_t*, bfst2_flags_t, _bfst2_store_t**, char** error_text) {
  return unsupported("bfst2_store_create", error_text);
}

bfst2_error_t bfst2_store_start(_bfst2_store_t*, bfst2_flags_t, char** error_text) {
  return unsupported("bfst2_store_start", error_text);
}

bfst2_error_t bfst2_store_buffer(_bfst2_store_t*, _bfst2_buffer_t*, uint64_t, bfst2_flags_t, char** error_text) {
  return unsupported("bfst2_store_buffer", error_text);
}

bfst2_error_t bfst2_store_tag(_bfst2_store_t*, bfst2_flags_t, _bfst2_tag_t*, char** error_text) {
  return unsupported("bfst2_store_tag", error_text);
}

bfst2_error_t bfst2_store_finish(_bfst2_store_t*, bfst2_flags_t, char** error_text) {
  return unsupported("bfst2_store_finish", error_text);
}

bfst2_error_t bfst2_store_get_link_statistics(_bfst2_store_t*, bfst2_flags_t, _bfst2_link_stat_t*, char** error_text) {
  return unsupported("bfst2_store_get_link_statistics", error_text);
}

bfst2_error_t bfst2_store_get_operation_statistics(_bfst2_store_t*, bfst2_flags_t, _bfst2_operation_statistics_t*, char** error_text) {
  return unsupported("bfst2_store_get_operation_statistics", error_text);
}

bfst2_error_t bfst2_store_destroy(_bfst2_store_t*, bfst2_flags_t, char** error_text) {
  return unsupported("bfst2_store_destroy", error_text);
}

bfst2_error_t bfst2_retrieve_create(_bfst2_session_t*, bfst2_flags_t, _bfst2_retrieve_t**, char** error_text) {
  return unsupported("bfst2_retrieve_create", error_text);
}

bfst2_error_t bfst2_retrieve_start(_bfst2_retrieve_t*, const _bfst2_tag_t*, bfst2_flags_t, char** error_text) {
  return unsupported("bfst2_retrieve_start", error_text);
}

bfst2_error_t bfst2_retrieve_seek(_bfst2_retrieve_t*, uint64_t, bfst2_flags_t, uint64_t*, char** error_text) {
  return unsupported("bfst2_retrieve_seek", error_text);
}

bfst2_error_t bfst2_retrieve_buffer(_bfst2_retrieve_t*, _bfst2_buffer_t*, uint64_t, bfst2_flags_t, uint64_t*, uint64_t*, char** error_text) {
  return unsupported("bfst2_retrieve_buffer", error_text);
}

bfst2_error_t bfst2_retrieve_finish(_bfst2_retrieve_t*, bfst2_flags_t, char** error_text) {
  return unsupported("bfst2_retrieve_finish", error_text);
}

bfst2_error_t bfst2_retrieve_destroy(_bfst2_retrieve_t*, bfst2_flags_t, char** error_text) {
  return unsupported("bfst2_retrieve_destroy", error_text);
}

bfst2_error_t bfst2_tag_to_ascii(const _bfst2_tag_t*, char*, uint32_t, char** error_text) {
  return unsupported("bfst2_tag_to_ascii", error_text);
}

bfst2_error_t bfst2_ascii_to_tag(const char*, uint32_t, _bfst2_tag_t*, char** error_text) {
  return unsupported("bfst2_ascii_to_tag", error_text);
}
