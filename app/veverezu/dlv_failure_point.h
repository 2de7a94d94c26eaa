// Optional fault-injection library, loaded from the command line before any
// session exists. Without it every hook here is inert.
#pragma once

#include <cstdint>

// Operation table handed out by the library's libfailurepoint_initialize.
// Positions 0 and 4 are not used by the client.
struct failure_point_ops_t {
  void* reserved0;
  int32_t (*register_points)(const char* const* names);
  void (*add_active)(const char* fmt, ...);
  void (*clear_last_active)();
  void* reserved4;
  void (*pass)(const char* name, const char* label);
};

typedef void (*failure_point_log_fn)(void* ctx, int32_t level, const char* file, uint64_t line,
                                     const char* message);
typedef const failure_point_ops_t* (*failure_point_init_fn)(failure_point_log_fn log, int flags);

// The loaded table, or null. Set once during start-up, read-only afterwards.
extern const failure_point_ops_t* failure_point_api;

// 0 (or the library's register result) after a successful load; EINVAL when
// the object cannot be loaded, EIO when it lacks libfailurepoint_initialize,
// ENOSYS when the initialisation gives no table.
int32_t load_failure_point_library(const char* path);

// Log adapter given to the library: its levels 4..9 map to the client's.
void failure_point_log(void* ctx, int32_t level, const char* file, uint64_t line,
                       const char* message);
