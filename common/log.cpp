/*
 * Writes messages to a log file and moves on to another numbered file when the current one is
 * full. Messages reach the file through LogMessageV alone: it calls the hook, drops levels that
 * are too high, then writes, flushes and calls LogCheckRotate under log_lock. That lock covers the
 * threads of one process, and the flock on INDEX, taken inside it during rotation, covers the
 * processes that share a directory. LogOpen and LogCheckRotate both hold INDEX while they choose a
 * file and move the link.
 */
#include "common/log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

std::atomic<Log_t*> g_log{nullptr};

struct LevelName {
  int32_t level;
  const char* name;
};

const LevelName dbLevels[] = {
    {0, "EMERGENCY"}, {1, "ALERT"}, {2, "CRITICAL"}, {3, "ERROR"}, {4, "WARNING"},
    {5, "NOTICE"},    {6, "INFO"},  {7, "DEBUG"},    {8, "TRACE"}, {9, "TRACE1"},
};

[[noreturn]] void fatal(const char* what, int rc) {
  std::fprintf(stderr, "log: %s failed: %s\n", what, std::strerror(rc));
  std::abort();
}

void lock(Log_t* log) {
  int rc = pthread_mutex_lock(&log->log_lock);
  if (rc != 0) fatal("pthread_mutex_lock(log_lock)", rc);
}

void unlock(Log_t* log) {
  int rc = pthread_mutex_unlock(&log->log_lock);
  if (rc != 0) fatal("pthread_mutex_unlock(log_lock)", rc);
}

// Returns false if the path does not fit, so a cut-off name is never opened. Directory "/d/", base
// name "app" and n = 3 give "/d/app3.log".
bool numbered_path(const Log_t* log, unsigned n, char (&out)[4096]) {
  int len = std::snprintf(out, sizeof out, "%s%s%u%s", log->directory, log->base_name, n, ".log");
  return len > 0 && static_cast<size_t>(len) < sizeof out;
}

bool link_path(const Log_t* log, char (&out)[4096]) {
  int len = std::snprintf(out, sizeof out, "%s%s%s", log->directory, log->base_name, ".log");
  return len > 0 && static_cast<size_t>(len) < sizeof out;
}

// Opens for appending; never through a symbolic link, created 0600.
FILE* open_append(const char* path) {
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "a");
  if (f == nullptr) {
    int saved = errno;
    close(fd);
    errno = saved;
  }
  return f;
}

bool file_size(FILE* f, uint64_t* size) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

// Points the current-log link at numbered file n. The new link is made
// under a temporary name and renamed over the old one, so readers never
// see the link missing and a planted file at the name is replaced, not
// followed.
bool relink(const Log_t* log, unsigned n) {
  char target[4096], link[4096], tmp[4096];
  if (!numbered_path(log, n, target) || !link_path(log, link)) return false;
  int len = std::snprintf(tmp, sizeof tmp, "%s.%ld.tmp", link, static_cast<long>(getpid()));
  if (len < 0 || static_cast<size_t>(len) >= sizeof tmp) return false;
  // symlink fails on an existing name, so a leftover from an interrupted run with the same process
  // id has to go first.
  unlink(tmp);
  if (symlink(target, tmp) != 0) return false;
  if (rename(tmp, link) != 0) {
    unlink(tmp);
    return false;
  }
  return true;
}

// Overwrites without truncating, so the space after the number matters: writing 1 over "12 "
// leaves "1  ", which reads as 1; without the space it would still read as 12. INDEX must be
// locked.
int LogIndexWrite(FILE* index, unsigned n) {
  if (std::fseek(index, 0, SEEK_SET) != 0) return -1;
  if (std::fprintf(index, "%u ", n) < 0) return -1;
  if (std::fflush(index) != 0) return -1;
  return 0;
}

// Flushes before unlocking so that the next holder reads the final number, and closes the stream
// even if the flush failed.
int LogIndexClose(FILE* index) {
  int fd = fileno(index);
  if (fd < 0) return -1;
  int rc = std::fflush(index) == 0 ? 0 : -1;
  flock(fd, LOCK_UN);
  if (std::fclose(index) != 0) rc = -1;
  return rc;
}

// Opens and locks INDEX and reads the current number; an unreadable number
// is rewritten as 0. Null with errno set on failure.
FILE* LogIndexOpen(const Log_t* log, unsigned* n) {
  char path[4096];
  int len = std::snprintf(path, sizeof path, "%s%s", log->directory, "INDEX");
  if (len < 0 || len > 4095) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE* index = fdopen(fd, "r+");
  if (index == nullptr) {
    int saved = errno;
    close(fd);
    errno = saved;
    return nullptr;
  }
  int rc;
  do {
    rc = flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int saved = errno;
    std::fclose(index);
    errno = saved;
    return nullptr;
  }
  unsigned value = 0;
  if (std::fseek(index, 0, SEEK_SET) != 0 || std::fscanf(index, "%u", &value) != 1) {
    value = 0;
    if (LogIndexWrite(index, 0) != 0) {
      int saved = errno;
      LogIndexClose(index);
      errno = saved;
      return nullptr;
    }
  }
  *n = value;
  return index;
}

// Needs log_lock held and the message already flushed. The counter starts at 0, so messages 1, 11,
// 21 and so on check the size and the nine in between only count. If a step fails before the
// switch, current_file stays in use until a later check.
void LogCheckRotate(Log_t* log) {
  if (log->single_file) return;
  if (log->message_count % 10 != 0) {
    log->message_count++;
    return;
  }
  log->message_count = 1;
  if (log->current_file == nullptr || log->current_file == stderr) return;
  uint64_t size;
  if (!file_size(log->current_file, &size) || size < log->max_size) return;
  // Without a usable file count there is nothing to rotate through.
  if (log->max_files < 1) return;
  // Numbers run from 0 to max_files, so max_files 10 gives 11 files and 10 is followed by 0.
  const unsigned modulus = static_cast<unsigned>(log->max_files) + 1;

  unsigned n;
  FILE* index = LogIndexOpen(log, &n);
  if (index == nullptr) return;
  if (n >= modulus) n %= modulus;
  bool rotated = false;
  // Begins with the file INDEX names, not its successor: if another process has already moved on,
  // that file has room and is joined, leaving the link and the other files alone. Each full file
  // advances n, and INDEX is updated before the next try.
  for (int32_t i = 0;; ++i) {
    char path[4096];
    if (!numbered_path(log, n, path)) break;
    FILE* f = open_append(path);
    if (f == nullptr) break;
    uint64_t fsize;
    if (!file_size(f, &fsize)) {
      std::fclose(f);
      break;
    }
    if (fsize < log->max_size) {
      if (log->previous_file != nullptr) std::fclose(log->previous_file);
      log->previous_file = log->current_file;
      log->current_file = f;
      if (rotated) {
        // After a real move the file following the new one is deleted, so it is empty when its
        // turn comes: moving from 3 to 4 deletes 5.
        char next[4096];
        if (numbered_path(log, (n + 1) % modulus, next)) unlink(next);
        relink(log, n);
      }
      break;
    }
    std::fclose(f);
    n = (n + 1) % modulus;
    if (LogIndexWrite(index, n) != 0) break;
    // Ends the search when every file is full by deleting the one tried next. With max_files 2 and
    // a start at 0, the passes i = 0 to 2 find files 0, 1 and 2 full, i = 3 finds 0 full again and
    // moves n to 1, and file 1 is deleted and then reopened empty.
    if (i > log->max_files) {
      char full[4096];
      if (numbered_path(log, n, full)) unlink(full);
    }
    rotated = true;
  }
  LogIndexClose(index);
}

// Creates `dir` and its missing parents with mode 0700.
bool make_directories(const char* dir) {
  std::string path(dir);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Starts at 1 so that a leading slash is not taken for a directory of its own; "/a/b" creates
  // "/a", then "/a/b".
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // mkdir reports EEXIST for a plain file too, so the result still has to be checked.
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Rotation is off in a new record: max_files is -1, and LogCheckRotate needs at least 1 before it
// switches files.
Log_t* LogNew() {
  Log_t* log = static_cast<Log_t*>(std::calloc(1, sizeof(Log_t)));
  if (log == nullptr) return nullptr;
  log->debug_level = -1;
  log->max_size = INT64_MAX;
  log->max_files = -1;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // With this type a second lock by the same thread returns an error, which lock() turns into an
  // abort instead of a hang.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  int rc = pthread_mutex_init(&log->log_lock, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) fatal("pthread_mutex_init(log_lock)", rc);
  return log;
}

// INDEX stays locked from reading the number until the link is in place, so no other process
// rotates in between. The file is opened whatever its size; moving off a full one is left to
// LogCheckRotate.
Log_t* LogOpen(const char* directory, const char* base_name, LogHookFuncPtr_t hook) {
  Log_t* log = LogNew();
  if (log == nullptr) return nullptr;
  log->hook = hook;
  size_t dlen = std::strlen(directory);
  const char* slash = (dlen > 0 && directory[dlen - 1] == '/') ? "" : "/";
  int len = std::snprintf(log->directory, sizeof log->directory, "%s%s", directory, slash);
  int blen = std::snprintf(log->base_name, sizeof log->base_name, "%s", base_name);
  unsigned n = 0;
  FILE* index = nullptr;
  char path[4096];
  if (len < 0 || static_cast<size_t>(len) >= sizeof log->directory || blen < 0 ||
      static_cast<size_t>(blen) >= sizeof log->base_name)
    goto fail;
  if (!make_directories(log->directory)) goto fail;
  index = LogIndexOpen(log, &n);
  if (index == nullptr) goto fail;
  if (!numbered_path(log, n, path)) goto fail_index;
  log->current_file = open_append(path);
  if (log->current_file == nullptr) goto fail_index;
  if (!relink(log, n)) goto fail_index;
  // LogIndexClose has closed the stream even when it reports failure, so this exit must bypass
  // fail_index.
  if (LogIndexClose(index) != 0) goto fail;
  return log;

fail_index:
  LogIndexClose(index);
fail:
  LogClose(&log);
  return nullptr;
}

Log_t* LogOpenFile(const char* path, LogHookFuncPtr_t hook) {
  Log_t* log = LogNew();
  if (log == nullptr) return nullptr;
  log->hook = hook;
  log->single_file = 1;
  log->current_file = open_append(path);
  if (log->current_file == nullptr) {
    LogClose(&log);
    return nullptr;
  }
  return log;
}

// No other thread may still be using the log, because the record is freed here.
void LogClose(Log_t** plog) {
  if (plog == nullptr || *plog == nullptr) return;
  Log_t* log = *plog;
  if (log->current_file != nullptr) std::fclose(log->current_file);
  if (log->previous_file != nullptr) std::fclose(log->previous_file);
  int rc = pthread_mutex_destroy(&log->log_lock);
  if (rc != 0) fatal("pthread_mutex_destroy(log_lock)", rc);
  // A failed exchange overwrites expected, hence the separate variable.
  Log_t* expected = log;
  g_log.compare_exchange_strong(expected, nullptr);
  std::free(log);
  *plog = nullptr;
}

Log_t* LogGetGlobal() { return g_log.load(); }

Log_t* LogSetGlobal(Log_t* log) { return g_log.exchange(log); }

void LogCloseGlobal() {
  Log_t* log = g_log.load();
  LogClose(&log);
}

void LogSetMaxFiles(Log_t* log, int32_t max_files) {
  if (log != nullptr) log->max_files = max_files;
}

void LogSetMaxSize(Log_t* log, uint64_t max_size) {
  if (log != nullptr) log->max_size = max_size;
}

int32_t LogSetDebugLevel(Log_t* log, int32_t level) {
  if (log == nullptr) return -1;
  int32_t old = log->debug_level;
  log->debug_level = level;
  return old;
}

int32_t LogGetDebugLevel(const Log_t* log) {
  if (log == nullptr || log->debug_level < 0) return 3;
  return log->debug_level;
}

const char* LogGetDebugLevelString(int32_t level) {
  if (level < 0 || level > 9) return "UNKNOWN";
  if (dbLevels[level].level != level) {
    std::fprintf(stderr, "Assertion failed: dbLevels[debugLevel].level == debugLevel\n");
    std::abort();
  }
  return dbLevels[level].name;
}

int32_t LogGetDebugLevelFromString(const char* text) {
  if (text == nullptr) return -1;
  for (const LevelName& l : dbLevels) {
    if (strcasecmp(text, l.name) == 0) return l.level;
  }
  return -1;
}

void LogMessageV(int32_t level, const char* file, uint64_t line, Log_t* log, void* ctx,
                 const char* fmt, va_list ap) {
  if (log == nullptr) return;
  const char* name = "???";
  if (file != nullptr) {
    const char* slash = std::strrchr(file, '/');
    name = slash != nullptr ? slash + 1 : file;
  }
  if (log->hook != nullptr) {
    // The hook uses up its argument list and the file output needs the arguments again, so each
    // gets a copy.
    va_list copy;
    va_copy(copy, ap);
    log->hook(level, name, line, log, ctx, fmt, copy);
    va_end(copy);
  }
  // Higher numbers are less urgent: at the default level 3 an ERROR is written and a WARNING (4)
  // is dropped. A record straight from LogNew has no file, so its messages go to the hook alone.
  if (level > LogGetDebugLevel(log) || log->current_file == nullptr) return;

  const char* level_name = LogGetDebugLevelString(level);
  char ids[32];
  std::snprintf(ids, sizeof ids, "%lu:%lu", static_cast<unsigned long>(getpid()),
                static_cast<unsigned long>(syscall(SYS_gettid)));

  lock(log);
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  char stamp[40];
  size_t used = std::strftime(stamp, sizeof stamp, "%Y%m%d %H:%M:%S.", &tm);
  std::snprintf(stamp + used, sizeof stamp - used, "%03d", static_cast<int>(tv.tv_usec / 1000));
  std::fprintf(log->current_file, "%s\t - %s %s %s:%lu ", level_name, stamp, ids, name,
               static_cast<unsigned long>(line));
  va_list copy;
  va_copy(copy, ap);
  std::vfprintf(log->current_file, fmt, copy);
  va_end(copy);
  // Hands prefix and text to the append-mode file in one go while they fit the stdio buffer, which
  // keeps lines of different processes apart. It also brings the size that LogCheckRotate reads up
  // to date.
  std::fflush(log->current_file);
  LogCheckRotate(log);
  unlock(log);
}

void LogMessage(int32_t level, const char* file, uint64_t line, Log_t* log, void* ctx,
                const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  LogMessageV(level, file, line, log, ctx, fmt, ap);
  va_end(ap);
}
