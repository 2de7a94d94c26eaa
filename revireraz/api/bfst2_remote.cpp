// Retrieves of the interface, until the retrieve streams below it are
// built: every call answers "not supported" (after the
// usual entry check), so a caller fails cleanly at its first step instead
// of pretending to read anything. The data path's unit tests link a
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

