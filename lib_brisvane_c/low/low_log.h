// Assertion handling, the low-level log and call-stack capture.
//
// Every broken invariant ends in bv_assert_failed(): it builds a plain-text
// report (at most 16,383 characters, printable ASCII and newlines only) on
// the caller's stack and hands it to the installed fatal handler. No lock is
// taken and no heap memory is used, so it is safe from any state.
//
// The low-level log sends one line straight to the system log with a short
// level tag; it needs no log object and works before the library starts.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Size of an assertion text buffer (16,383 characters and a NUL).
inline constexpr size_t kBvAssertTextSize = 16384;

// Receives the finished report. The default handler prints it and aborts;
// a handler that returns makes bv_assert_failed() return to its caller.
using bv_assert_handler_t = void (*)(const char* text);

// Reports a failed assertion. file may be NULL, line 0 when unknown, format
// NULL for an empty message. Returns only if the handler returns.
void bv_assert_failed(const char* file, const char* function, unsigned line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Installs the fatal handler (NULL installs bv_assert_default_handler).
void bv_assert_set_handler(bv_assert_handler_t handler);
bv_assert_handler_t bv_assert_get_handler();
[[noreturn]] void bv_assert_default_handler(const char* text);
void bv_assert_clear_recovery();

// Append to a kBvAssertTextSize buffer: non-printable bytes are dropped and a
// full buffer ends in a truncation marker, after which nothing is added.
void bv_assert_text_append(char* buffer, const char* text);
void bv_assert_text_vprintf(char* buffer, const char* format, va_list args);
void bv_assert_text_printf(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes "libbrisvanec has not been initialised." to standard error and aborts.
[[noreturn]] void bv_library_not_initialised();

// Call sites pass an empty function text; the report names file and line.
#define BV_FAIL(...) bv_assert_failed(__FILE__, "", __LINE__, __VA_ARGS__)
#define BV_ASSERT(cond, ...)      \
  do {                            \
    if (__builtin_expect(!(cond), 0)) BV_FAIL(__VA_ARGS__); \
  } while (0)

// Log levels shared with the log objects.
enum bv_log_level : int {
  BV_LOG_DEBUG_3 = 0,
  BV_LOG_DEBUG_2 = 1,
  BV_LOG_DEBUG_1 = 2,
  BV_LOG_DEBUG = 3,
  BV_LOG_INFORMATION = 4,
  BV_LOG_NOTICE = 5,
  BV_LOG_WARNING = 6,
  BV_LOG_ERROR = 7,
  BV_LOG_SEVERE = 8,
  BV_LOG_FATAL = 9,
  BV_LOG_ASSERT = 10,
  BV_LOG_SILENCE = 11,
};

// Formats into 512 bytes (511 characters) and sends it to the system log.
// identity NULL names the program. Safe for concurrent use.
void low_log_print(int level, const char* identity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void low_log_vprint(int level, const char* identity, const char* format, va_list args);
// Sends "TAG: text" at the level's syslog priority (open, send, close).
void low_log_syslog(const char* identity, int level, const char* text);
// "D3" ... "A"; NULL (after an assertion) for a level above 10.
const char* low_log_level_letter(int level);

// Process-wide sender identities for the low-level log, empty by default:
// the library's own identity (operational messages) and the error identity
// (fault reports: leaks, reclaim, thread naming). Set at library start-up.
void low_log_set_identities(const char* library_identity, const char* error_identity);
const char* low_log_library_identity();
const char* low_log_error_identity();

// A captured call stack (at most 32 frames).
struct stacktrace {
  void* frames[32];
  uint32_t count;
};

using stacktrace_callback_t = void (*)(void* user, const char* format, va_list args);

void stacktrace_get(stacktrace* record);
uint32_t stacktrace_count(const stacktrace* record);
// Each line goes to syslog at level, then to file (if any), then to callback (if any).
void stacktrace_dmp(const stacktrace* record, FILE* file, int level, stacktrace_callback_t callback, void* user);
void stacktrace_dmp_file(const stacktrace* record, FILE* file);
void stacktrace_dmp_level(const stacktrace* record, int level);
void stacktrace_dmp_callback(const stacktrace* record, stacktrace_callback_t callback, void* user);
