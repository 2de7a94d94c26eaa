// The library's levelled logger. One message goes, under the log's mutex,
// to up to four sinks, each with its own minimum level: the system log (an
// identity must be set), an output stream, a mirror file and a callback.
// The stream and the file suppress consecutive identical lines and later
// write one summary line. Child logs share their parent's sinks and mutex
// and add a text prefix.
//
// The type is bv_log (the C library already has a function named log).
// Sink failures never reach the caller. Misuse (NULL log, bad level,
// facility or fields, destroying out of order) is an assertion.
// Thread rule: safe for concurrent use; a family of logs shares one mutex,
// and the callback runs with it held.
#pragma once

#include <cstdarg>
#include <cstdint>

struct bv_file;
struct error_stack;
struct i_stream;
struct o_stream;
struct rope;
struct bv_log;

// Levels 0-11.
enum : int {
  LOG_DEBUG_3 = 0,
  LOG_DEBUG_2 = 1,
  LOG_DEBUG_1 = 2,
  LOG_DEBUG = 3,
  LOG_INFORMATION = 4,
  LOG_NOTICE = 5,
  LOG_WARNING = 6,
  LOG_ERROR = 7,
  LOG_SEVERE = 8,
  LOG_FATAL = 9,
  LOG_ASSERT = 10,
  LOG_SILENCE = 11,
  LOG_NO_LEVEL = 12,
};

// Facilities.
constexpr uint32_t LOG_FACILITY_STREAM = 2;
constexpr uint32_t LOG_FACILITY_SYSLOG = 4;
constexpr uint32_t LOG_FACILITY_FILE = 8;

// Line fields.
constexpr uint32_t LOG_FIELD_PREFIX = 0x01;
constexpr uint32_t LOG_FIELD_FUNCTION = 0x02;
constexpr uint32_t LOG_FIELD_FILE = 0x04;
constexpr uint32_t LOG_FIELD_LINE = 0x08;
constexpr uint32_t LOG_FIELD_THREAD = 0x10;
constexpr uint32_t LOG_FIELD_TAG = 0x20;
constexpr uint32_t LOG_FIELD_TIME = 0x40;

struct log_statistics {
  uint64_t warnings, errors, severe, fatal, assertions, information, notice;
};

using log_callback_fn = void (*)(void* user, int level, const char* identity, const char* prefix, const char* file,
                                 const char* function, unsigned line, const char* message);

// A top-level log; all levels start at Silence. The statistics record and
// the stream stay the caller's; the identity is copied.
bv_log* log_create(log_statistics* stats, const char* identity, o_stream* stream);
// A top-level log whose own stream writes to standard output.
bv_log* log_create_stdout(const char* identity);
bv_log* log_create_child(bv_log* parent, const char* format, ...) __attribute__((format(printf, 2, 3)));
bv_log* log_root(bv_log* log);
void log_destroy(bv_log* log);
void log_destroy_child(bv_log* child);

void log_print(bv_log* log, int level, const char* file, const char* function, unsigned line, const char* format,
               ...) __attribute__((format(printf, 6, 7)));
void log_print_va(bv_log* log, int level, const char* file, const char* function, unsigned line,
                  const char* format, va_list args);
// The text followed by " Error: " and the stack's single-line form. The
// stack stays with the caller.
void log_print_with_errstack(bv_log* log, int level, error_stack* stack, const char* file, const char* function,
                             unsigned line, const char* format, ...) __attribute__((format(printf, 7, 8)));
void log_print_error_stack(bv_log* log, int level, const char* file, const char* function, unsigned line,
                           error_stack* stack);
void log_backtrace(bv_log* log, int level);
void log_flush(bv_log* log);

void log_set_identity(bv_log* log, const char* name);
void log_clear_identity(bv_log* log);
// Returns the previous stream (its ownership goes back to the caller).
o_stream* log_set_stream(bv_log* log, o_stream* stream, bool owns);
o_stream* log_take_stream(bv_log* log);
// Appends to path in text mode; an error stack when it cannot be opened.
error_stack* log_attach_file(bv_log* log, const char* path);
error_stack* log_reopen_file(bv_log* log);
void log_detach_file(bv_log* log);
void log_set_callback(bv_log* log, log_callback_fn fn, void* user);
void log_clear_callback(bv_log* log);

void log_set_level(bv_log* log, uint32_t facility, int level);
void log_set_level_for_facilities(bv_log* log, uint32_t mask, int level);
int log_get_level(bv_log* log, uint32_t facility);
void log_set_fields(bv_log* log, uint32_t mask, uint32_t fields);
uint32_t log_get_fields(bv_log* log, uint32_t facility);
void log_set_repeat_limit(bv_log* log, uint32_t n);

const char* log_level_name(int level);
// Ignores ASCII case; LOG_NO_LEVEL for an unknown name.
int log_level_from_name(const char* name);

// Converts a name/value field to a level: the value is stored once in
// *field (see pa_set_string_field) and must be a level name; an unknown
// name gives an error stack naming the input's line.
error_stack* parse_log_level_field(i_stream* is, rope** field, int* level, const rope* value);

#define BV_LOG(log, level, ...) log_print((log), (level), __FILE__, __func__, __LINE__, __VA_ARGS__)
