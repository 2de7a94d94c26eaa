// Stores of the interface, until the store streams below it are built:
// every call answers "not supported" (after the usual entry check), so a
// caller fails cleanly at its first step instead of pretending to store
// anything. The data path's unit tests link a
// recording double in their place.
#include <cstdint>

#include "revireraz/api/bfst2.h"
#include "revireraz/api/bfst2_i.h"

namespace {

bfst2_error_t unsupported(const char* name, char** error_text) {
  bfst2_error_t code = api_entry_check(name, error_text);
  if (code != BFST2_SUCCESS) return code;
  api_error_text(error_text, "%s() failed: %s", name, "Stores and retrieves are not available in this build.");
  return BFST2_ERROR_FEATURE_UNSUPPORTED;
}

}  // namespace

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
