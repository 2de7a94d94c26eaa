// The data path's boundary with the blob-store interface: process-wide
// start and end of the interface, the mapping of its result codes to MI
// statuses, and the standard log line of a failed interface call.
#pragma once

#include <cstdint>

typedef int32_t pgn_error_t;

// Initialises the blob-store interface under the given application name.
// 0, or (after logging "BFST API initialization failed.") the MI status the
// interface's code maps to. Call once per process, before the first session.
pgn_error_t pgnbfst_api_initialize_gp(const char* name);
// Finalises the interface; 0 or the mapped MI status (logged).
pgn_error_t pgnbfst_api_finalize_gp();
// The interface's version line.
const char* pgnbfst_api_version();

// MI status of an interface result code (0 stays 0; unknown codes give
// MI_STS_EINTERNAL).
pgn_error_t map_bfst_error(uint32_t code);

// One ERROR line "MESSAGE: 0xCODE [CODE TEXT]: ERROR TEXT" at the caller's
// source location. error_text may be null.
void log_bfst_error(const char* file, int line, uint32_t code, const char* error_text, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
