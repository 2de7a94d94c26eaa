// The client's text log.
//
// One process-wide Log_t receives every message of the client. A rotating
// log writes to numbered files <dir>/<base>N.log (N = 0..max_files), keeps
// the link <dir>/<base>.log pointing at the file in use, and records the
// current number in <dir>/INDEX. Several processes may share one directory:
// the exclusive flock on INDEX serialises the choice of the next file, and
// the numbered files are opened in append mode.
//
// Files are created 0600 and the directory 0700 whatever the umask (the
// daemon runs with umask 0); nothing is opened through a symbolic link, and
// the current-log link is replaced atomically (temporary link + rename).
//
// Thread rule: any thread may log; log_lock (error-checking) serialises the
// writing and the rotation check. The hook runs before the lock is taken.
#pragma once

#include <pthread.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>

struct Log_t;

typedef void (*LogHookFuncPtr_t)(int32_t level, const char* file, uint64_t line, Log_t* log,
                                 void* ctx, const char* fmt, va_list ap);

enum {
  LOG_EMERGENCY = 0,
  LOG_ALERT = 1,
  LOG_CRITICAL = 2,
  LOG_ERROR = 3,
  LOG_WARNING = 4,
  LOG_NOTICE = 5,
  LOG_INFO = 6,
  LOG_DEBUG = 7,
  LOG_TRACE = 8,
  LOG_TRACE1 = 9,
};

struct Log_t {
  FILE* current_file;
  FILE* previous_file;  // replaced by the last switch; closed at the next one
  LogHookFuncPtr_t hook;
  int32_t debug_level;  // -1: unset (effective level 3)
  char directory[4096];  // always ends in "/" for a rotating log
  char base_name[4096];
  uint64_t max_size;
  int32_t max_files;  // files are numbered 0..max_files; -1 unset
  int32_t single_file;
  int32_t message_count;  // guarded by log_lock
  pthread_mutex_t log_lock;
};

// Allocates a zero-filled, initialised record; opens nothing. Free with
// LogClose.
Log_t* LogNew();

// Opens a rotating log in `directory` (created with missing parents, 0700).
// Returns null on any failure, having released everything.
Log_t* LogOpen(const char* directory, const char* base_name, LogHookFuncPtr_t hook);

// A log on one plain file (append, never rotates); null when it cannot be
// opened.
Log_t* LogOpenFile(const char* path, LogHookFuncPtr_t hook);

// Closes the files, frees the record, clears the process-wide pointer when
// it named this log, and sets *log to null. Null or *log null: no effect.
void LogClose(Log_t** log);

Log_t* LogGetGlobal();
// Installs `log` as the process-wide log; returns the previous one.
Log_t* LogSetGlobal(Log_t* log);
void LogCloseGlobal();

void LogSetMaxFiles(Log_t* log, int32_t max_files);
void LogSetMaxSize(Log_t* log, uint64_t max_size);
// Returns the previous level (-1 for a null log).
int32_t LogSetDebugLevel(Log_t* log, int32_t level);
// Effective level: 3 for a null log or an unset level.
int32_t LogGetDebugLevel(const Log_t* log);

// "EMERGENCY" .. "TRACE1"; "UNKNOWN" outside 0..9.
const char* LogGetDebugLevelString(int32_t level);
// Level of a name, any case; -1 for null or an unknown name.
int32_t LogGetDebugLevelFromString(const char* text);

// Writes one message (the format carries its own line end). Never fails.
void LogMessageV(int32_t level, const char* file, uint64_t line, Log_t* log, void* ctx,
                 const char* fmt, va_list ap);
void LogMessage(int32_t level, const char* file, uint64_t line, Log_t* log, void* ctx,
                const char* fmt, ...) __attribute__((format(printf, 6, 7)));

// Logs to the process-wide log from the calling source location.
#define PGN_LOG(level, ...) LogMessage((level), __FILE__, __LINE__, LogGetGlobal(), nullptr, __VA_ARGS__)
