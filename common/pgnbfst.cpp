// The data path's process-wide frame: the interface's start and end, result
// mapping and the standard error line.
#include "common/pgnbfst.h"

#include <cstdarg>
#include <cstdio>

#include "common/com_util.h"
#include "common/log.h"
#include "common/pgnbfst_i.h"

pgn_error_t map_bfst_error(uint32_t code) {
  switch (code) {
    case 0: return 0;
    case 21902541: return MI_STS_ENOSPC;      // out of disk space accessing file
    case 47323392: return MI_STS_ECONNECT;    // network busy
    case 56033408: return MI_STS_ENOSPC;      // BFST is full
    case 115654376: return MI_STS_ENOSPC;     // BFST out of disk space: the pool's disk is full
    case 129302778: return MI_STS_EPROTO;     // network protocol error
    case 158083499: return MI_STS_EAUTH;      // invalid password or certificate
    case 166155565: return MI_STS_EABORT;     // operation cancelled
    case 169615846: return MI_STS_EINIT;      // API not initialized
    case 229336895: return MI_STS_ECONNECT;   // busy
    case 243315379: return MI_STS_EFNOTFOUND; // BLOB not found
    case 266368101: return MI_STS_EMALLOC;    // out of memory
    default: return MI_STS_EINTERNAL;
  }
}

namespace {

void log_bfst_error_v(const char* file, int line, uint32_t code, const char* error_text, const char* fmt,
                      va_list ap) {
  char msg[1024];
  vsnprintf(msg, sizeof msg, fmt, ap);
  LogMessage(LOG_ERROR, file, static_cast<uint64_t>(line), LogGetGlobal(), nullptr, "%s: 0x%X [%s]: %s\n", msg,
             code, bfst2_get_error_string(code), error_text ? error_text : "");
}

}  // namespace

void log_bfst_error(const char* file, int line, uint32_t code, const char* error_text, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_bfst_error_v(file, line, code, error_text, fmt, ap);
  va_end(ap);
}

void log_bfst_error_at(const source_location& loc, uint32_t code, const std::string& text, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_bfst_error_v(loc.file, loc.line, code, text.c_str(), fmt, ap);
  va_end(ap);
}

pgn_error_t pgnbfst_api_initialize_gp(const char* name) {
  char* text = nullptr;
  bfst2_error_t rc = bfst2_initialize(name, &text);
  if (rc != 0) {
    log_bfst_error(__FILE__, __LINE__, rc, text, "BFST API initialization failed.");
    if (text) bfst2_free(text);
    return map_bfst_error(rc);
  }
  return 0;
}

pgn_error_t pgnbfst_api_finalize_gp() {
  pgnbfst_drain_idle_connections();
  char* text = nullptr;
  bfst2_error_t rc = bfst2_finalize(&text);
  if (rc != 0) {
    log_bfst_error(__FILE__, __LINE__, rc, text, "BFST API finalization failed.");
    if (text) bfst2_free(text);
    return map_bfst_error(rc);
  }
  return 0;
}

const char* pgnbfst_api_version() { return bfst2_get_version_string(); }
