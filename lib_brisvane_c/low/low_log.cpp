/*
 * Provides the ground layer under the logger: assertion reports, direct system log lines and stack
 * traces. A failed assertion is built as bounded, filtered text and handed to a replaceable
 * handler; a second failure while that handler runs switches to the default one, which aborts.
 * System log output passes through low_log_syslog, which turns a level into a tag and a priority,
 * and stack trace lines take the same way before going to an optional file and callback. The
 * handler, the recovery flag and two identity strings are state for the whole process.
 */
#include "lib_brisvane_c/low/low_log.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <syslog.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "lib_brisvane_c/low/os_syslog.h"

namespace {

constexpr size_t kScratchSize = 1024;
constexpr size_t kTextLimit = kBvAssertTextSize - 1;  // 16,383 characters
constexpr char kTruncationMarker[] = "\n|<<<<<<<<as: TRUNCATION! Assertion string is full.";
constexpr size_t kMarkerLength = sizeof(kTruncationMarker) - 1;  // 51
// Ordinary text stops here so that the marker and the terminator still fit: 16,332 + 51 + 1 =
// 16,384 bytes.
constexpr size_t kRoomLimit = kTextLimit - kMarkerLength;       // 16,332

std::atomic<bv_assert_handler_t> g_handler{bv_assert_default_handler};
std::atomic<bool> g_recovering{false};

char g_library_identity[64];
char g_error_identity[64];

struct LevelInfo {
  const char* tag;
  int priority;
};
// Indexed by level, so the order must follow the level numbers from 0 to 10; Silence has no entry,
// and lookups must check the range first. The priorities are the macros of syslog.h, not the
// enumerators with the same names in log.h. All four debug levels share one priority and differ
// only in their tag.
constexpr LevelInfo kLevels[] = {
    {"D3", LOG_DEBUG}, {"D2", LOG_DEBUG}, {"D1", LOG_DEBUG},   {"D", LOG_DEBUG},
    {"I", LOG_INFO},   {"N", LOG_NOTICE}, {"W", LOG_WARNING},  {"E", LOG_ERR},
    {"S", LOG_CRIT},   {"F", LOG_ALERT},  {"A", LOG_EMERG},
};

// Opens and closes the connection around one line, so each line can carry its own identity.
// openlog may keep the pointer it is given, so closing here ends its use before the caller's
// string can go away.
void syslog_line(int priority, const char* identity, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // An empty identity names the program, like NULL.
  bv_os_syslog.openlog(identity != nullptr && identity[0] != '\0' ? identity : nullptr, LOG_PID, LOG_USER);
  bv_os_syslog.vsyslog(priority, format, args);
  bv_os_syslog.closelog();
  va_end(args);
}

// The output must have 64 bytes. Longer names are cut to 63 characters, and null becomes an empty
// string, which syslog_line treats as no identity.
void copy_identity(char* out, const char* in) {
  if (in == nullptr) in = "";
  snprintf(out, 64, "%s", in);
}

}  // namespace

// Appends only printable ASCII and newlines; other bytes are skipped and use no room. The buffer
// must hold kBvAssertTextSize bytes and a terminated string. Text that fits exactly gets no
// marker; one more accepted character writes it. The length is then 16,383, so later calls return
// at once and the marker appears only once.
void bv_assert_text_append(char* buffer, const char* text) {
  size_t length = strlen(buffer);
  if (length >= kTextLimit || text == nullptr) return;
  size_t room = length < kRoomLimit ? kRoomLimit - length : 0;
  char* out = buffer + length;
  for (const char* in = text; *in != '\0'; ++in) {
    unsigned char c = static_cast<unsigned char>(*in);
    if (!((c >= 0x20 && c <= 0x7E) || c == '\n')) continue;
    if (room == 0) {
      // A text already past the room (handed in by a caller) still ends at
      // the limit: the marker goes where it fits.
      if (out > buffer + kRoomLimit) out = buffer + kRoomLimit;
      memcpy(out, kTruncationMarker, kMarkerLength + 1);
      return;
    }
    *out++ = static_cast<char>(c);
    --room;
  }
  *out = '\0';
}

void bv_assert_text_vprintf(char* buffer, const char* format, va_list args) {
  // One call adds at most 1,023 characters; anything longer is cut here, without the truncation
  // marker.
  char scratch[kScratchSize];
  vsnprintf(scratch, sizeof scratch, format, args);
  bv_assert_text_append(buffer, scratch);
}

void bv_assert_text_printf(char* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bv_assert_text_vprintf(buffer, format, args);
  va_end(args);
}

// Builds the report in a local buffer, without heap allocation, then calls the handler. A null
// file or a line of 0 leaves out its row, while the function row is printed even when the name is
// missing. The call returns if the handler does, so code after an assertion must cope with that.
void bv_assert_failed(const char* file, const char* function, unsigned line, const char* format, ...) {
  char text[kBvAssertTextSize];
  char message[kScratchSize];
  memset(text, 0, sizeof text);
  memset(message, 0, sizeof message);
  if (format != nullptr) {
    char scratch[kScratchSize];
    va_list args;
    va_start(args, format);
    vsnprintf(scratch, sizeof scratch, format, args);
    va_end(args);
    // The message buffer is only 1,024 bytes: append by hand with the same
    // filter, a message never exceeds 1,023 characters.
    size_t n = 0;
    for (const char* in = scratch; *in != '\0' && n < kScratchSize - 1; ++in) {
      unsigned char c = static_cast<unsigned char>(*in);
      if ((c >= 0x20 && c <= 0x7E) || c == '\n') message[n++] = static_cast<char>(c);
    }
  }
  bv_assert_text_printf(text, "%s\n", message);
  if (file != nullptr) bv_assert_text_printf(text, "   Filename = \"%s\".\n", file);
  bv_assert_text_printf(text, "   Function = \"%s\".\n", function != nullptr ? function : "");
  if (line != 0) bv_assert_text_printf(text, "   Line     = %d.\n", static_cast<int>(line));

  // The flag is still set when the handler itself fails an assertion. The default handler then
  // replaces it, so the nested report ends in abort instead of calling the failing handler again.
  // The replacement stays until bv_assert_set_handler is called.
  if (g_recovering.load()) {
    bv_assert_text_append(text,
                          "An assertion failed during assertion failure recovery!\n"
                          "Switching over to the default assertion failure handler.\n");
    g_handler.store(bv_assert_default_handler);
  }
  g_recovering.store(true);
  // A test handler may leave by throwing; the flag must not stay set then.
  struct ClearOnExit {
    ~ClearOnExit() { g_recovering.store(false); }
  } clear;
  g_handler.load()(text);
}

// Null restores the default handler, so g_handler is never null and can be called without a check.
void bv_assert_set_handler(bv_assert_handler_t handler) {
  g_handler.store(handler != nullptr ? handler : bv_assert_default_handler);
}

bv_assert_handler_t bv_assert_get_handler() { return g_handler.load(); }

// After this call the next failure goes to the installed handler and is not taken for a nested
// one.
void bv_assert_clear_recovery() { g_recovering.store(false); }

void bv_assert_default_handler(const char* text) {
  fputs(text, stderr);
  fputs("An assertion has failed! See the messages above.\n", stderr);
  fputs("Aborting.\n", stderr);
  // abort need not flush open streams, so the messages are pushed out first.
  fflush(stderr);
  abort();
}

// Ends the process directly, without the assertion text or the installed handler.
void bv_library_not_initialised() {
  fputs("libbrisvanec has not been initialised.\n", stderr);
  fflush(stderr);
  abort();
}

const char* low_log_level_letter(int level) {
  if (level < 0 || level > BV_LOG_ASSERT) {
    BV_FAIL("Unknown log level encountered");
    return nullptr;
  }
  return kLevels[level].tag;
}

void low_log_syslog(const char* identity, int level, const char* text) {
  if (level < 0 || level > BV_LOG_ASSERT) {
    BV_FAIL("Invalid log level encountered.");
    // Reached when the assertion handler returns. The text is still logged, as an error and
    // without a tag, so the message is not lost.
    syslog_line(LOG_ERR, identity, "%s", text);
    return;
  }
  // Level 7 with "disk full" is sent with LOG_ERR as "E: disk full". The text is an argument and
  // not the format, so percent signs in it stay as they are.
  syslog_line(kLevels[level].priority, identity, "%s: %s", kLevels[level].tag, text);
}

void low_log_vprint(int level, const char* identity, const char* format, va_list args) {
  // Messages are cut to 511 characters.
  char text[512];
  vsnprintf(text, sizeof text, format, args);
  low_log_syslog(identity, level, text);
}

void low_log_print(int level, const char* identity, const char* format, ...) {
  va_list args;
  va_start(args, format);
  low_log_vprint(level, identity, format, args);
  va_end(args);
}

void low_log_set_identities(const char* library_identity, const char* error_identity) {
  copy_identity(g_library_identity, library_identity);
  copy_identity(g_error_identity, error_identity);
}

// Both getters return the static buffer itself, so a later low_log_set_identities changes the text
// behind a pointer already handed out.
const char* low_log_library_identity() { return g_library_identity; }
const char* low_log_error_identity() { return g_error_identity; }

void stacktrace_get(stacktrace* record) {
  // Records at most 32 frames. The first lies in this function itself, and stacktrace_dmp uses it
  // to find the module that holds this code.
  int n = backtrace(record->frames, 32);
  record->count = n > 0 ? static_cast<uint32_t>(n) : 0;
}

uint32_t stacktrace_count(const stacktrace* record) { return record->count; }

namespace {

void emit_line(FILE* file, int level, stacktrace_callback_t callback, void* user, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

void emit_line(FILE* file, int level, stacktrace_callback_t callback, void* user, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  low_log_syslog(nullptr, level, text);
  if (file != nullptr) fprintf(file, "%s\n", text);
  if (callback != nullptr) {
    // vsnprintf has used up the first argument list, so it is started again for the callback. The
    // callback gets the format and arguments, not the text cut to 511 characters.
    va_start(args, format);
    callback(user, format, args);
    va_end(args);
  }
}

}  // namespace

void stacktrace_dmp(const stacktrace* record, FILE* file, int level, stacktrace_callback_t callback, void* user) {
  int count = static_cast<int>(record->count);
  char** symbols = count > 0 ? backtrace_symbols(record->frames, count) : nullptr;
  Dl_info info;
  // Prints the load address of the module holding the first frame. Subtracting it from a frame
  // address in the same module gives an offset that does not depend on where the module was
  // loaded.
  if (count > 0 && dladdr(record->frames[0], &info) != 0) {
    emit_line(file, level, callback, user, "stacktrace_dmp(base): 0x%lx",
              reinterpret_cast<unsigned long>(info.dli_fbase));
  }
  // Covers an empty record as well as a failed backtrace_symbols, so the reader gets one line
  // instead of nothing.
  if (symbols == nullptr) {
    emit_line(file, level, callback, user, "Stacktrace data unavailable.");
    return;
  }
  for (int i = 0; i < count; ++i) {
    // Frames are numbered from 1, so frames[0] is printed as 1.
    emit_line(file, level, callback, user, "stacktrace_dmp(%lu): %s", static_cast<unsigned long>(i + 1), symbols[i]);
  }
  // backtrace_symbols returns one allocated block that also holds the strings, so only the array
  // is freed.
  free(symbols);
}

// The lines also go to the system log, as warnings, even when a file is given.
void stacktrace_dmp_file(const stacktrace* record, FILE* file) {
  stacktrace_dmp(record, file, BV_LOG_WARNING, nullptr, nullptr);
}

void stacktrace_dmp_level(const stacktrace* record, int level) {
  stacktrace_dmp(record, nullptr, level, nullptr, nullptr);
}

// The system log gets the same lines at debug level, next to the callback.
void stacktrace_dmp_callback(const stacktrace* record, stacktrace_callback_t callback, void* user) {
  stacktrace_dmp(record, nullptr, BV_LOG_DEBUG, callback, user);
}
