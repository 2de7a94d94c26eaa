/*
 * Turns the one-line status text of the process into a typed record. The pid and the command name
 * are parsed by hand; the remaining fields are driven by a table that gives each one's type and
 * place in the record, in the order of the text. Reading goes through the memory and process
 * tables, so a test can supply the text, and the size query is built on the same read.
 */
#include "lib_brisvane_c/low/proc_stat.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib_brisvane_c/low/os_mem.h"
#include "lib_brisvane_c/low/os_proc.h"

namespace {

enum class Kind { kInt, kLong, kULong, kULongLong, kChar };

// One step of the table-driven parse: how to convert the text and at which byte of bv_proc_stat to
// store the result.
struct Field {
  Kind kind;
  size_t offset;
};

#define F(kind, member) \
  { Kind::kind, offsetof(bv_proc_stat, member) }
// Fields 3 to 41, after the command name.
constexpr Field kFields[] = {
    F(kChar, state),
    F(kInt, parent_pid),
    F(kInt, process_group),
    F(kInt, session),
    F(kInt, terminal),
    F(kInt, terminal_process_group),
    F(kULong, flags),
    F(kULong, minor_faults),
    F(kULong, children_minor_faults),
    F(kULong, major_faults),
    F(kULong, children_major_faults),
    F(kULong, user_time),
    F(kULong, system_time),
    F(kLong, children_user_time),
    F(kLong, children_system_time),
    F(kLong, priority),
    F(kLong, nice),
    F(kInt, thread_count),
    F(kLong, interval_timer),
    F(kULongLong, start_time),
    F(kULong, virtual_size),
    F(kLong, resident_pages),
    F(kULong, resident_limit),
    F(kULong, code_start),
    F(kULong, code_end),
    F(kULong, stack_start),
    F(kULong, stack_pointer),
    F(kULong, instruction_pointer),
    F(kULong, pending_signals),
    F(kULong, blocked_signals),
    F(kULong, ignored_signals),
    F(kULong, caught_signals),
    F(kULong, wait_channel),
    F(kULong, swapped_pages),
    F(kULong, children_swapped_pages),
    F(kInt, exit_signal),
    F(kInt, processor),
    F(kULong, realtime_priority),
    F(kULong, policy),
};
#undef F
// Two fields parsed by hand plus 39 table entries make 41; adding or dropping an entry without
// changing the constant fails to compile.
static_assert(2 + sizeof kFields / sizeof kFields[0] == kProcStatFields);

const char* skip_blanks(const char* p) {
  while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// A number needs a digit at once (after an optional sign): strto* would
// also skip blanks and take "" as 0.
bool starts_number(const char* p) {
  // A minus passes for unsigned kinds too, and strtoul then wraps it: "-1" becomes the largest
  // unsigned long.
  if (*p == '+' || *p == '-') ++p;
  return std::isdigit(static_cast<unsigned char>(*p)) != 0;
}

// Converts one field at *p into the record; false when it does not convert.
bool convert(const Field& f, const char** p, bv_proc_stat* out) {
  const char* at = skip_blanks(*p);
  char* field = reinterpret_cast<char*>(out) + f.offset;
  if (f.kind == Kind::kChar) {
    // Checked before the character is taken, so the position never moves past the terminating NUL.
    if (*at == '\0') return false;
    *field = *at;
    *p = at + 1;
    return true;
  }
  if (!starts_number(at)) return false;
  char* end = nullptr;
  // strto* sets errno on overflow but does not clear it on success, so an older ERANGE would look
  // like a failure.
  errno = 0;
  switch (f.kind) {
    case Kind::kInt: {
      long v = std::strtol(at, &end, 10);
      // long can be wider than int: 2147483648 converts without ERANGE but must be refused here.
      if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
      int i = static_cast<int>(v);
      // The target is known only as a byte offset, so the value is copied as bytes rather than
      // through a cast pointer.
      std::memcpy(field, &i, sizeof i);
      break;
    }
    case Kind::kLong: {
      long v = std::strtol(at, &end, 10);
      if (errno == ERANGE) return false;
      std::memcpy(field, &v, sizeof v);
      break;
    }
    case Kind::kULong: {
      unsigned long v = std::strtoul(at, &end, 10);
      if (errno == ERANGE) return false;
      std::memcpy(field, &v, sizeof v);
      break;
    }
    case Kind::kULongLong: {
      unsigned long long v = std::strtoull(at, &end, 10);
      if (errno == ERANGE) return false;
      std::memcpy(field, &v, sizeof v);
      break;
    }
    case Kind::kChar:
      return false;
  }
  *p = end;
  return true;
}

}  // namespace

int bv_proc_stat_parse(const char* text, bv_proc_stat* out) {
  const char* p = skip_blanks(text);
  if (!starts_number(p)) return 0;
  char* end = nullptr;
  errno = 0;
  long pid = std::strtol(p, &end, 10);
  if (errno == ERANGE || pid < INT_MIN || pid > INT_MAX) return 0;
  out->pid = static_cast<int>(pid);
  p = skip_blanks(end);
  if (*p != '(') return 1;
  // The last ')' ends the name, so "(x) y (z) R" gives "x) y (z" and continues at R.
  const char* close = std::strrchr(p, ')');
  if (close == nullptr) return 1;
  size_t length = static_cast<size_t>(close - (p + 1));
  // A name of 120 characters is cut to 100 to leave room for the NUL; parsing still resumes after
  // the real closing parenthesis.
  if (length > sizeof out->command - 1) length = sizeof out->command - 1;
  std::memcpy(out->command, p + 1, length);
  out->command[length] = '\0';
  p = close + 1;
  // The pid and the name are already converted.
  int count = 2;
  for (const Field& f : kFields) {
    if (!convert(f, &p, out)) break;
    ++count;
  }
  return count;
}

int bv_proc_stat_read(bv_proc_stat* out) {
  if (out == nullptr) return -1;
  std::memset(out, 0, sizeof *out);
  // The longest possible path, with a ten-digit number, takes 21 characters and the NUL.
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u/stat", static_cast<unsigned>(bv_os_proc.getpid()));
  char text[1024];
  int stage = 0;
  // Stages 1 and 2, read and close, share the result -4.
  if (bv_os_mem.read_setting(path, text, sizeof text, &stage) < 0) return stage == 0 ? -2 : -4;
  int count = bv_proc_stat_parse(text, out);
  return count == 0 ? -5 : count;
}

uint64_t bv_proc_stat_get() {
  bv_proc_stat stat;
  // The negative failure codes are below 23 as well, so one comparison covers them and short
  // records.
  if (bv_proc_stat_read(&stat) < kProcStatVirtualSizeField) return 0;
  return stat.virtual_size;
}
