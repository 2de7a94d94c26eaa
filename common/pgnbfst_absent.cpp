// Built only while the blob-store interface is not part of the build: the
// process-wide start and end have nothing to bring up. The real module
// (pgnbfst.cpp) replaces this file as soon as the interface target exists.
#include "common/com_util.h"
#include "common/log.h"
#include "common/pgnbfst.h"

pgn_error_t map_bfst_error(uint32_t code) { return code == 0 ? 0 : MI_STS_EINTERNAL; }

void log_bfst_error(const char* file, int line, uint32_t code, const char* error_text, const char*, ...) {
  LogMessage(3, file, static_cast<uint64_t>(line), LogGetGlobal(), nullptr, "0x%X: %s\n", code,
             error_text ? error_text : "");
}

pgn_error_t pgnbfst_api_initialize_gp(const char*) { return 0; }
pgn_error_t pgnbfst_api_finalize_gp() { return 0; }
const char* pgnbfst_api_version() { return "blob-store interface not built"; }
