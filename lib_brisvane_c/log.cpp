/*
 * Formats messages and passes them to syslog, a stream, a file and a callback. The print functions
 * end in vprint, which takes the mutex, formats the text once and filters by level for each output
 * but the callback. Stream and file lines go through suppressed, which holds back repeats until
 * another line, the limit or a flush makes flush_repeats report them. Logs form families: a child
 * starts as a copy of its parent, uses the same mutex and must be destroyed first.
 */
#include "lib_brisvane_c/log.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/datetime.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/low/low_misc.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/i_stream.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/parse.h"
#include "lib_brisvane_c/rope.h"

namespace {

constexpr uint32_t kMagic1 = 0xFFD0C5F3;
constexpr uint32_t kMagic2 = 0xC4F8B10E;
// Used both to open and to reopen a log file, so the two behave alike.
constexpr uint32_t kFileFlags = FILE_WRONLY | FILE_CREATE | FILE_APPEND | FILE_TEXT | FILE_BUFFERED;
// Room for 511 characters and the NUL; longer messages and lines are cut, not rejected.
constexpr size_t kLine = 512;
constexpr uint32_t kBacktraceMagic = 0x0E7C3640;

// The index is the level number, which log_level_name and log_level_from_name rely on. Keep the
// order in step with the level constants.
const char* const kLevelNames[12] = {"Debug_3", "Debug_2", "Debug_1", "Debug", "Information", "Notice",
                                     "Warning", "Error",   "Severe",  "Fatal", "Assert",      "Silence"};

struct Facility {
  int level;
  uint16_t fields;
};

// The last line a sink wrote and how many equal ones were held back since. The line is kept
// without its timestamp, otherwise equal messages at different times would never match.
struct Repeat {
  char line[kLine];
  int level;
  uint32_t count;
};

}  // namespace

// log_destroy releases the mutex, identity, file and an owned stream; log_destroy_child releases
// just the child's prefix and record. Descendants are reached through first_child and
// next_sibling, and children must equal the length of that chain.
struct bv_log {
  uint32_t magic1;
  Facility stream_f, syslog_f, file_f;
  bv_mutex* mutex;  // shared by a family; owned by the top-level log
  rope* identity;   // shared by a family
  log_statistics* stats;
  o_stream* stream;
  bool owns_stream;
  bv_file* file;
  log_callback_fn callback;
  void* callback_user;
  bv_log* parent;
  uint32_t children;
  bv_log* first_child;
  bv_log* next_sibling;
  rope* prefix;
  // Each log has its own records, so equal lines from a parent and its child are not merged even
  // on one stream.
  Repeat stream_r;
  Repeat file_r;
  uint32_t repeat_limit;
  uint32_t magic2;
};

namespace {

void check(const bv_log* log) {
  BV_ASSERT(log, "NULL log object.");
  BV_ASSERT(log->magic1 == kMagic1, "Corrupt magic 1.");
  BV_ASSERT(log->magic2 == kMagic2, "Corrupt magic 2.");
}

// Holds the mutex for a scope. As a family shares one mutex, locking through any member locks out
// the others too.
class Locked {
 public:
  explicit Locked(bv_log* log) : m_(log->mutex) { bv_mutex_lock(m_); }
  ~Locked() { bv_mutex_unlock(m_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  bv_mutex* m_;
};

Facility* facility(bv_log* log, uint32_t f) {
  switch (f) {
    case LOG_FACILITY_STREAM:
      return &log->stream_f;
    case LOG_FACILITY_SYSLOG:
      return &log->syslog_f;
    case LOG_FACILITY_FILE:
      return &log->file_f;
    default:
      BV_FAIL("Unknown log facility specified.");
      return nullptr;
  }
}

// Levels outside 0-10, LOG_NO_LEVEL among them, give an empty tag instead of NULL, so the result
// can go straight to "%s".
const char* tag_of(int level) {
  const char* t = level >= 0 && level <= 10 ? low_log_level_letter(level) : nullptr;
  return t ? t : "";
}

// out must have room for 48 bytes. The date has at most 39 characters, so with the space and NUL
// it fits.
void timestamp(char* out) {
  bv_datetime_precise_t now;
  bv_datetime_now_precise(&now);
  char buf[40];
  bv_datetime_precise_format(&now, buf);
  std::snprintf(out, 48, "%s ", buf);
}

void append(char* line, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Adds at the terminating NUL, so line must already be a valid string of a kLine buffer. Once the
// buffer is full, further calls do nothing.
void append(char* line, const char* format, ...) {
  size_t n = std::strlen(line);
  if (n >= kLine - 1) return;
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line + n, kLine - n, format, ap);
  va_end(ap);
}

// Puts the chosen fields before the message in a fixed order, for example "a.c:12: " for file and
// line, or "12: " for the line alone. The time is left to write_new, so that lines can be compared
// without it.
void format_line(char* line, const bv_log* log, uint32_t fields, int level, const char* file, const char* function,
                 unsigned lineno, const char* message) {
  line[0] = '\0';
  if ((fields & LOG_FIELD_TAG) && level != LOG_NO_LEVEL) append(line, "%s: ", tag_of(level));
  if (fields & LOG_FIELD_THREAD) append(line, "%ld: ", static_cast<long>(bv_cached_tid()));
  if ((fields & LOG_FIELD_PREFIX) && log->prefix) append(line, "%s ", rope_data_const(log->prefix));
  if ((fields & LOG_FIELD_FUNCTION) && function) append(line, "%s: ", function);
  // Line number 0 stands for unknown and is left out.
  bool with_line = (fields & LOG_FIELD_LINE) && lineno != 0;
  if ((fields & LOG_FIELD_FILE) && file) {
    if (with_line)
      append(line, "%s:%d: ", file, static_cast<int>(lineno));
    else
      append(line, "%s: ", file);
  } else if (with_line) {
    append(line, "%d: ", static_cast<int>(lineno));
  }
  append(line, "%s", message);
}

// Flushes after each line, so a line does not wait in the buffer. Errors are destroyed here and
// the caller does not learn of them.
void file_line(bv_log* log, const char* text) {
  error_stack* es = file_write_line(log->file, true, text);
  if (es) errstack_destroy(es);
  es = file_flush(log->file);
  if (es) errstack_destroy(es);
}

void stream_put(bv_log* log, const char* text) { os_printf(log->stream, "%s\n", text); }

// The stream and the file are the two repeat-suppressing sinks; they differ
// only in their fields, their repeat record and how a line goes out.
struct Sink {
  // Pointers to members let one function serve both sinks: log->*sink.repeat is stream_r for one
  // and file_r for the other.
  Facility bv_log::*facility;
  Repeat bv_log::*repeat;
  bool (*open)(const bv_log*);
  void (*put)(bv_log*, const char* text);
};

const Sink kStreamSink{&bv_log::stream_f, &bv_log::stream_r, [](const bv_log* l) { return l->stream != nullptr; },
                       stream_put};
const Sink kFileSink{&bv_log::file_f, &bv_log::file_r, [](const bv_log* l) { return l->file != nullptr; },
                     file_line};

void write_new(bv_log* log, const Sink& sink, const char* ts, const char* line) {
  char text[kLine + 64];
  std::snprintf(text, sizeof text, "%s%s", ((log->*sink.facility).fields & LOG_FIELD_TIME) ? ts : "", line);
  sink.put(log, text);
}

// Reports the copies held back since the line was first written. One or two are simply written
// out; from three on, the line is written once more with a summary for the rest. Five equal
// messages give count 4: the first line, the line again, then "repeated 3 times". The timestamp is
// that of the flush. Caller holds the mutex.
void flush_repeats(bv_log* log, const Sink& sink) {
  Repeat& r = log->*sink.repeat;
  // Without an open sink the held-back copies are dropped, not kept for a later one.
  if (r.count == 0 || !sink.open(log)) {
    r.count = 0;
    return;
  }
  char ts[48];
  timestamp(ts);
  uint16_t fields = (log->*sink.facility).fields;
  bool with_ts = fields & LOG_FIELD_TIME;
  bool with_tag = fields & LOG_FIELD_TAG;
  write_new(log, sink, ts, r.line);
  if (r.count == 2) write_new(log, sink, ts, r.line);
  if (r.count >= 3) {
    char text[kLine + 128];
    std::snprintf(text, sizeof text, "%s%s%sThe last message was repeated %u times.", with_ts ? ts : "",
                  with_tag ? tag_of(r.level) : "", with_tag ? ": " : "", r.count - 1);
    sink.put(log, text);
  }
  r.count = 0;
}

void stream_flush_repeats(bv_log* log) { flush_repeats(log, kStreamSink); }
void file_flush_repeats(bv_log* log) { flush_repeats(log, kFileSink); }

// Writes one line through a repeat-suppressing sink. Caller holds the mutex.
void suppressed(bv_log* log, const Sink& sink, int level, const char* ts, const char* line) {
  Repeat& r = log->*sink.repeat;
  // The level is compared as well, because the line shows no level when the tag field is off.
  if (level == r.level && std::strcmp(line, r.line) == 0) {
    // At the limit the count restarts but the line stays on record, so the next equal message is
    // held back again. A limit of 0 or 1 writes each repeat at once.
    if (++r.count >= log->repeat_limit) flush_repeats(log, sink);
    return;
  }
  // Must come before the record is overwritten: the report needs the old line and level, and
  // belongs ahead of the new line.
  flush_repeats(log, sink);
  write_new(log, sink, ts, line);
  std::snprintf(r.line, sizeof r.line, "%s", line);
  r.level = level;
  r.count = 0;
}

void count_message(log_statistics* s, int level) {
  switch (level) {
    case LOG_INFORMATION: ++s->information; break;
    case LOG_NOTICE: ++s->notice; break;
    case LOG_WARNING: ++s->warnings; break;
    case LOG_ERROR: ++s->errors; break;
    case LOG_SEVERE: ++s->severe; break;
    case LOG_FATAL: ++s->fatal; break;
    case LOG_ASSERT: ++s->assertions; break;
    // Debug levels are valid but have no counter.
    default: BV_ASSERT(level < LOG_INFORMATION, "Invalid log level encountered."); break;
  }
}

// The common path of all printing. The mutex is held to the end, which protects the statistics and
// repeat records and keeps lines from different threads whole.
void vprint(bv_log* log, int level, const char* file, const char* function, unsigned lineno, const char* format,
            va_list args) {
  check(log);
  if (level == LOG_SILENCE) return;
  Locked lock(log);
  char message[kLine];
  // Uses up args, so everything below works from message and must not read args again.
  std::vsnprintf(message, sizeof message, format, args);
  char ts[48];
  timestamp(ts);
  // Counted before any level filter, so a message that no output accepts still shows in the
  // statistics.
  if (log->stats) count_message(log->stats, level);

  char line[kLine];
  int built = -1;  // field flags the line was last built with
  // Rebuilds the line just when an output wants other fields than the last one; -1 matches no set
  // of flags and forces the first build.
  auto build = [&](uint32_t fields) {
    if (static_cast<int>(fields) != built) {
      format_line(line, log, fields, level, file, function, lineno, message);
      built = static_cast<int>(fields);
    }
  };
  // Syslog needs an identity and gets the line without tag and time. Repeats are not suppressed
  // here.
  if (log->identity && level >= log->syslog_f.level) {
    build(log->syslog_f.fields & ~(LOG_FIELD_TAG | LOG_FIELD_TIME));
    low_log_syslog(rope_data_const(log->identity), level, line);
  }
  if (log->stream && level >= log->stream_f.level) {
    build(log->stream_f.fields);
    suppressed(log, kStreamSink, level, ts, line);
  }
  if (log->file && level >= log->file_f.level) {
    build(log->file_f.fields);
    suppressed(log, kFileSink, level, ts, line);
  }
  // Gets messages of every level that reaches this point, as plain text without the fields in
  // front. It runs with the family's mutex held.
  if (log->callback)
    log->callback(log->callback_user, level, log->identity ? rope_data_const(log->identity) : nullptr,
                  log->prefix ? rope_data_const(log->prefix) : nullptr, file, function, lineno, message);
}

void stdout_sink(void*, const void* bytes, uint64_t length) { std::fwrite(bytes, 1, length, stdout); }
void stdout_flush(void*) { std::fflush(stdout); }

// Sets the level in the log and, recursively, in its descendants, overwriting what they had set
// themselves. Caller holds the mutex.
void apply_level(bv_log* log, uint32_t f, int level) {
  facility(log, f)->level = level;
  for (bv_log* c = log->first_child; c; c = c->next_sibling) apply_level(c, f, level);
}

// mask may name several facilities at once, unlike f in apply_level. Descendants are overwritten
// in the same way.
void apply_fields(bv_log* log, uint32_t mask, uint32_t fields) {
  if (mask & LOG_FACILITY_STREAM) log->stream_f.fields = static_cast<uint16_t>(fields);
  if (mask & LOG_FACILITY_SYSLOG) log->syslog_f.fields = static_cast<uint16_t>(fields);
  if (mask & LOG_FACILITY_FILE) log->file_f.fields = static_cast<uint16_t>(fields);
  for (bv_log* c = log->first_child; c; c = c->next_sibling) apply_fields(c, mask, fields);
}

struct BacktraceContext {
  uint32_t magic;
  bv_log* log;
  int level;
};

// Sends backtrace text through vprint with no file, function or line number. The magic catches a
// user pointer that is not a BacktraceContext.
void backtrace_line(void* user, const char* format, va_list args) {
  auto* ctx = static_cast<BacktraceContext*>(user);
  BV_ASSERT(ctx->magic == kBacktraceMagic, "Invalid context object.");
  vprint(ctx->log, ctx->level, nullptr, nullptr, 0, format, args);
}

}  // namespace

// All three facilities start at LOG_SILENCE, so nothing is written until a level is lowered. The
// stream stays the caller's, since owns_stream is zero.
bv_log* log_create(log_statistics* stats, const char* identity, o_stream* stream) {
  auto* log = static_cast<bv_log*>(mem_alloc(sizeof(bv_log)));
  std::memset(log, 0, sizeof *log);
  log->magic1 = kMagic1;
  log->stream_f = Facility{LOG_SILENCE, 0x21};
  log->syslog_f = Facility{LOG_SILENCE, 0x61};
  log->file_f = Facility{LOG_SILENCE, 0x61};
  log->mutex = bv_mutex_create("log mutex", false, kBvMutexRankNone);
  log->identity = identity ? rope_create_from_text(identity) : nullptr;
  log->stats = stats;
  log->stream = stream;
  // A record with no level cannot match a real message, so the first one is written even if its
  // text is empty.
  log->stream_r.level = LOG_NO_LEVEL;
  log->file_r.level = LOG_NO_LEVEL;
  log->repeat_limit = 1000000;
  log->magic2 = kMagic2;
  return log;
}

bv_log* log_create_stdout(const char* identity) {
  o_stream* os = os_create();
  os_att(os, stdout, stdout_sink, stdout_flush);
  bv_log* log = log_create(nullptr, identity, os);
  // The stream was made here and no one else holds it, so log_destroy has to destroy it.
  log->owns_stream = true;
  return log;
}

bv_log* log_create_child(bv_log* parent, const char* format, ...) {
  check(parent);
  char text[kLine];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  auto* child = static_cast<bv_log*>(mem_alloc(sizeof(bv_log)));
  // Locked before the copy, so the child gets a consistent state of the parent. What must not be
  // shared is then replaced: prefix, child list, repeat records and stream ownership.
  Locked lock(parent);
  *child = *parent;
  // Prefixes grow with depth: under a parent with prefix "db", a child made with "t1" gets "db
  // t1".
  child->prefix = parent->prefix ? rope_printf("%s %s", rope_data_const(parent->prefix), text)
                                 : rope_create_from_text(text);
  child->children = 0;
  child->first_child = nullptr;
  child->parent = parent;
  child->owns_stream = false;
  child->stream_r = Repeat{{0}, LOG_NO_LEVEL, 0};
  child->file_r = Repeat{{0}, LOG_NO_LEVEL, 0};
  child->next_sibling = parent->first_child;
  parent->first_child = child;
  ++parent->children;
  return child;
}

bv_log* log_root(bv_log* log) {
  check(log);
  return log->parent ? log->parent : log;
}

// Held-back repeats are written first, so that the flush carries them out as well.
void log_flush(bv_log* log) {
  check(log);
  Locked lock(log);
  stream_flush_repeats(log);
  file_flush_repeats(log);
  if (log->stream) os_flush(log->stream);
  if (log->file) {
    error_stack* es = file_flush(log->file);
    if (es) errstack_destroy(es);
  }
}

// For top-level logs without children. The order matters: repeats are flushed while stream and
// file are still open, and the mutex goes after log_detach_file, which locks it. The changed
// magics make later use fail check.
void log_destroy(bv_log* log) {
  check(log);
  BV_ASSERT(!log->parent, "Trying to destroy child log.");
  BV_ASSERT(log->children == 0, "Children of log exist.");
  log_flush(log);
  if (log->identity) rope_destroy(log->identity);
  log_detach_file(log);
  if (log->owns_stream && log->stream) os_destroy(log->stream);
  if (log->prefix) rope_destroy(log->prefix);
  bv_mutex_destroy_free(log->mutex);
  log->magic1 = 0x002F3A0C;
  log->magic2 = 0x3B074EF1;
  mem_free(log);
}

void log_destroy_child(bv_log* child) {
  check(child);
  BV_ASSERT(child->parent, "Trying to destroy top-level log as a child.");
  BV_ASSERT(child->children == 0, "Log still has children.");
  // The repeat records belong to the child and would be lost with it.
  log_flush(child);
  bv_log* parent = child->parent;
  {
    Locked lock(parent);
    // p points at the pointer that leads to each sibling, so removing the first child needs no
    // special case.
    for (bv_log** p = &parent->first_child; *p; p = &(*p)->next_sibling) {
      if (*p == child) {
        *p = child->next_sibling;
        break;
      }
    }
    --parent->children;
  }
  if (child->prefix) rope_destroy(child->prefix);
  child->magic1 = 0x002F3A0C;
  child->magic2 = 0x3B074EF1;
  mem_free(child);
}

void log_print(bv_log* log, int level, const char* file, const char* function, unsigned line, const char* format,
               ...) {
  va_list ap;
  va_start(ap, format);
  vprint(log, level, file, function, line, format, ap);
  va_end(ap);
}

void log_print_va(bv_log* log, int level, const char* file, const char* function, unsigned line,
                  const char* format, va_list args) {
  vprint(log, level, file, function, line, format, args);
}

// The caller's text is cut to 511 characters first, and the joined line is cut again in vprint, so
// a long text can push out the error. A NULL stack leaves nothing after "Error: ". The stack is
// not destroyed here.
void log_print_with_errstack(bv_log* log, int level, error_stack* stack, const char* file, const char* function,
                             unsigned line, const char* format, ...) {
  char text[kLine];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  log_print(log, level, file, function, line, "%s Error: %s", text, stack ? errstack_to_text(stack, 3) : "");
}

void log_print_error_stack(bv_log* log, int level, const char* file, const char* function, unsigned line,
                           error_stack* stack) {
  BV_ASSERT(log, "NULL log object passed.");
  BV_ASSERT(stack, "NULL error stack passed.");
  if (!log || !stack) return;
  // Passed as an argument to "%s", so percent signs in the error text are not taken as a format.
  log_print(log, level, file, function, line, "%s", errstack_to_text(stack, 3));
}

// Takes no lock itself, because vprint locks for each call of backtrace_line. Messages from other
// threads may therefore fall between the lines.
void log_backtrace(bv_log* log, int level) {
  check(log);
  if (level == LOG_SILENCE) return;
  stacktrace trace;
  stacktrace_get(&trace);
  BacktraceContext ctx{kBacktraceMagic, log, level};
  stacktrace_dmp_callback(&trace, backtrace_line, &ctx);
}

void log_set_identity(bv_log* log, const char* name) {
  check(log);
  BV_ASSERT(name, "NULL identifier passed!");
  Locked lock(log);
  // An existing rope is changed in place, so relatives that share it see the new name too.
  if (log->identity)
    rope_set_text(log->identity, name);
  else
    log->identity = rope_create_from_text(name);
}

void log_clear_identity(bv_log* log) {
  check(log);
  Locked lock(log);
  if (log->identity) rope_destroy(log->identity);
  log->identity = nullptr;
}

o_stream* log_set_stream(bv_log* log, o_stream* stream, bool owns) {
  check(log);
  Locked lock(log);
  // Repeats held back so far belong to the old stream and are written there before the switch. The
  // old stream is returned, not destroyed, even if the log owned it.
  stream_flush_repeats(log);
  o_stream* old = log->stream;
  log->stream = stream;
  log->owns_stream = owns;
  return old;
}

o_stream* log_take_stream(bv_log* log) { return log_set_stream(log, nullptr, false); }

// Replaces any attached file. An error goes back to the caller as a stack, and the log is then
// left with no file.
error_stack* log_attach_file(bv_log* log, const char* path) {
  check(log);
  BV_ASSERT(path, "filename cannot be NULL.");
  Locked lock(log);
  if (log->file) {
    file_flush_repeats(log);
    bv_file* old = log->file;
    // Cleared before the close, so a failed close does not leave the log pointing at the old file.
    log->file = nullptr;
    error_stack* es = file_close(old);
    if (es) return es;
  }
  bv_file* f = nullptr;
  error_stack* es = file_open(&f, path, kFileFlags);
  if (es) {
    errstack_add(es, "Error attaching log file.");
    return es;
  }
  log->file = f;
  // With a fresh record, a message equal to the last one in the old file is still written to the
  // new one.
  log->file_r.count = 0;
  log->file_r.level = LOG_NO_LEVEL;
  return nullptr;
}

// Keeps the same bv_file object, so logs that share it need no update. Without a file there is
// nothing to do and no error.
error_stack* log_reopen_file(bv_log* log) {
  check(log);
  Locked lock(log);
  if (!log->file) return nullptr;
  file_flush_repeats(log);
  return file_reopen(log->file, kFileFlags);
}

// Does nothing when no file is attached, which lets log_destroy call it in any case. A close error
// is discarded.
void log_detach_file(bv_log* log) {
  check(log);
  Locked lock(log);
  if (!log->file) return;
  file_flush_repeats(log);
  error_stack* es = file_close(log->file);
  if (es) errstack_destroy(es);
  log->file = nullptr;
}

void log_set_callback(bv_log* log, log_callback_fn fn, void* user) {
  check(log);
  Locked lock(log);
  log->callback = fn;
  log->callback_user = user;
}

void log_clear_callback(bv_log* log) { log_set_callback(log, nullptr, nullptr); }

// Takes exactly one facility; LOG_SILENCE as level turns it off. The change reaches all
// descendants.
void log_set_level(bv_log* log, uint32_t f, int level) {
  check(log);
  BV_ASSERT(f == LOG_FACILITY_STREAM || f == LOG_FACILITY_SYSLOG || f == LOG_FACILITY_FILE,
            "Unknown log facility specified.");
  BV_ASSERT(level >= 0 && level <= LOG_SILENCE, "Unknown log level specified.");
  Locked lock(log);
  apply_level(log, f, level);
}

// Does not lock, since log_set_level locks for each facility in turn. Another thread may see some
// of them changed and others not yet.
void log_set_level_for_facilities(bv_log* log, uint32_t mask, int level) {
  check(log);
  BV_ASSERT((mask & ~(LOG_FACILITY_STREAM | LOG_FACILITY_SYSLOG | LOG_FACILITY_FILE)) == 0,
            "Must only pass valid log facilities.");
  for (uint32_t f : {LOG_FACILITY_STREAM, LOG_FACILITY_SYSLOG, LOG_FACILITY_FILE})
    if (mask & f) log_set_level(log, f, level);
}

int log_get_level(bv_log* log, uint32_t f) {
  check(log);
  Locked lock(log);
  Facility* fac = facility(log, f);
  return fac ? fac->level : LOG_NO_LEVEL;
}

void log_set_fields(bv_log* log, uint32_t mask, uint32_t fields) {
  check(log);
  BV_ASSERT((mask & ~(LOG_FACILITY_STREAM | LOG_FACILITY_SYSLOG | LOG_FACILITY_FILE)) == 0,
            "Must only pass valid log facilities.");
  BV_ASSERT(fields <= 127, "Must only pass valid log fields.");
  Locked lock(log);
  apply_fields(log, mask, fields);
}

uint32_t log_get_fields(bv_log* log, uint32_t f) {
  check(log);
  Locked lock(log);
  Facility* fac = facility(log, f);
  return fac ? fac->fields : 0;
}

// Holds for this log and for children created later, which copy it; existing children keep theirs.
void log_set_repeat_limit(bv_log* log, uint32_t n) {
  check(log);
  Locked lock(log);
  log->repeat_limit = n;
}

const char* log_level_name(int level) {
  if (level < 0 || level > LOG_SILENCE) {
    BV_FAIL("Unknown log level.");
    return "";
  }
  return kLevelNames[level];
}

// Ignores case, so "warning" and "WARNING" both match. An unknown name gives LOG_NO_LEVEL.
int log_level_from_name(const char* name) {
  for (int i = 0; i <= LOG_SILENCE; ++i)
    if (strcasecmp(name, kLevelNames[i]) == 0) return i;
  return LOG_NO_LEVEL;
}

// The field is stored before the name is checked, so after an unknown name field is already set
// while *level is unchanged. The numbered debug names such as "Debug_3" are accepted too, though
// the message does not list them.
error_stack* parse_log_level_field(i_stream* is, rope** field, int* level, const rope* value) {
  if (error_stack* es = pa_set_string_field(is, true, field, value)) return es;
  int l = log_level_from_name(rope_data_const(value));
  if (l == LOG_NO_LEVEL)
    return errstack_create(-1,
                           "On line %lu, this field must have a value of \"Debug\", \"Information\", \"Notice\", "
                           "\"Warning\", \"Error\", \"Severe\", \"Fatal\", \"Assert\" or \"Silence\".",
                           static_cast<unsigned long>(is_line_number(is)));
  *level = l;
  return nullptr;
}
