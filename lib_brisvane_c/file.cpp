/*
 * Wraps files, pipes, sockets and the standard streams in one heap record that holds either a raw
 * descriptor or a stdio stream, and reports failures as error_stack chains, where null means
 * success. file_open validates the flags, picks the stream or descriptor path and builds the
 * record; the other handle functions first run check on it, and file_close ends its life. The
 * functions that take a path open a record, work through those same calls and close it again,
 * chaining a close failure after any earlier one. Shared state is a zero-filled buffer, the
 * default buffering choice and three static console records; the zero buffer must be set up before
 * zeros are written.
 */
#include "lib_brisvane_c/file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file_i.h"
#include "lib_brisvane_c/filemisc.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/low/os_file.h"
#include "lib_brisvane_c/mem_aligned.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/pathname.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/simple_file.h"

namespace {

constexpr uint32_t kMagic1 = 0xD809AF12u;
constexpr uint32_t kMagic2 = 0xE2C58A96u;
// Each dead value is the bitwise complement of the live one, for example 0xD809AF12 becomes
// 0x27F650ED, so a released record cannot match what check expects.
constexpr uint32_t kDeadMagic1 = 0x27F650EDu;
constexpr uint32_t kDeadMagic2 = 0x1D3A7569u;

// Upper limit of one write in file_write_zeros as well as the size of the allocation, so a piece
// can be taken from the buffer without a bounds test.
constexpr size_t kZeroBufferSize = 16384;
// Zero fills above this much first check the file system's free space.
constexpr uint64_t kZeroSpaceCheck = uint64_t{64} << 20;
// Unit in which file_load and file_reconstruct read, which bounds their working memory whatever
// the size of the file.
constexpr size_t kLoadPiece = 1048576;

// Access and creation bits: FILE_RDWR through FILE_APPEND, and FILE_EXCL.
constexpr uint32_t kModeBits = FILE_RDWR | FILE_RDONLY | FILE_WRONLY | FILE_CREATE | FILE_TRUNC |
                               FILE_APPEND | FILE_EXCL;
// A caller may give at most one of these; check_flags counts the bits set under this mask.
constexpr uint32_t kHints = FILE_RANDOM | FILE_BUFFERED | FILE_UNBUFFERED | FILE_DIRECT;

// Null until file_package_initialise runs. Its contents must stay zero, because file_write_zeros
// writes straight from it.
char* g_zero_buffer = nullptr;
// Consulted by file_open only when the flags hold none of FILE_BUFFERED, FILE_UNBUFFERED and
// FILE_DIRECT.
bool g_default_buffered = false;

}  // namespace

// One open file. Exactly one of fd and stream is in use, chosen by buffered; the unused one is -1
// or null. The record owns name and buffer, except for a console record, whose name is a string
// literal.
struct bv_file {
  // The two magic words sit at the two ends of the record, so an overrun from either side is
  // likely to damage one of them before check next looks.
  uint32_t magic1;
  char* name;
  char* buffer;  // stream buffer chosen by file_set_buffering
  int fd;        // unbuffered
  FILE* stream;  // buffered
  bool buffered;
  // When set, the read functions drop each '\r' they meet. Writes pass bytes through unchanged.
  bool text;
  // Tracks the lock per record, not per file: two records for the same path each have their own
  // flag.
  bool locked;
  uint8_t kind;
  // Makes file_close return early, so the process's standard streams stay open and the static
  // record is not passed to mem_free.
  bool console;
  uint32_t magic2;
};

namespace {

// Static storage indexed by the console code. file_get_console refills the entry on each call, so
// callers asking for the same code share one record.
bv_file g_consoles[3];

// Tests the leading magic before the handle fields, so a stale or foreign pointer is reported as
// such and not as a bad handle. The handle test depends on buffered, since only one of stream and
// fd is filled in.
void check(const bv_file* f) {
  if (f == nullptr) BV_FAIL("File is NULL.");
  if (f->magic1 != kMagic1) BV_FAIL("File Mag1.");
  if (f->buffered && f->stream == nullptr) BV_FAIL("File handle is invalid.");
  if (!f->buffered && f->fd < 0) BV_FAIL("File descriptor is invalid.");
  if (f->magic2 != kMagic2) BV_FAIL("File Mag2.");
}

// Gives system calls such as fstat a descriptor for either sort of file. They bypass the stream,
// so bytes still waiting in a stdio buffer are unknown to them.
int descriptor_of(const bv_file* f) { return f->buffered ? fileno(f->stream) : f->fd; }

char* copy_text(const char* text) {
  size_t length = strlen(text);
  auto* copy = static_cast<char*>(mem_alloc(length + 1));
  memcpy(copy, text, length + 1);
  return copy;
}

// Builds the record from fd or stream; a non-null stream wins and fd is then stored as -1. Each
// field is assigned here, so a field added to bv_file needs its starting value here too. The name
// is copied, so the caller keeps its own string.
bv_file* new_record(const char* name, int fd, FILE* stream, bool text, uint8_t kind) {
  auto* f = static_cast<bv_file*>(mem_alloc(sizeof(bv_file)));
  f->magic1 = kMagic1;
  f->name = copy_text(name);
  f->buffer = nullptr;
  f->fd = stream == nullptr ? fd : -1;
  f->stream = stream;
  f->buffered = stream != nullptr;
  f->text = text;
  f->locked = false;
  f->kind = kind;
  f->console = false;
  f->magic2 = kMagic2;
  check(f);
  return f;
}

// Call it only after the handle is closed: fclose may still flush through f->buffer. The dead
// magics are written before the memory is released, so that check can recognise a stale pointer
// while the memory has not been reused.
void free_record(bv_file* f) {
  mem_free(f->name);
  if (f->buffer != nullptr) mem_free(f->buffer);
  f->magic1 = kDeadMagic1;
  f->magic2 = kDeadMagic2;
  mem_free(f);
}

// Rejects contradictory flags before anything touches the file system. The early tests give
// specific messages for known mistakes; the table at the end then accepts only the listed
// combinations of access and creation bits.
void check_flags(uint32_t flags) {
  bool create = flags & FILE_CREATE;
  if (create && (flags & FILE_TRUNC) && (flags & FILE_EXCL)) BV_FAIL("Don't use FILE_TRUNC with FILE_EXCL.");
  if ((flags & FILE_DIRECT) && (flags & FILE_APPEND)) BV_FAIL("Don't use FILE_DIRECT with FILE_APPEND.");
  if ((flags & FILE_EXCL) && !create) BV_FAIL("Don't use FILE_EXCL without FILE_CREATE.");
  // Both sides are true when both bits are set and false when neither is, so equality catches both
  // mistakes in one test.
  if (((flags & FILE_TEXT) != 0) == ((flags & FILE_BINARY) != 0))
    BV_FAIL("Must specify either FILE_TEXT or FILE_BINARY.");
  if (__builtin_popcount(flags & kHints) > 1) BV_FAIL("Must specify only 0 or 1 buffer hints.");
  // The text and binary bits are removed because the next test compares whole flag words. Any
  // other extra bit makes it miss: FILE_BUFFERED | FILE_WRONLY | FILE_CREATE | FILE_TRUNC passes
  // here.
  uint32_t plain = flags & ~(FILE_TEXT | FILE_BINARY);
  const uint32_t bw = FILE_BUFFERED | FILE_WRONLY;
  if (plain == bw || plain == (bw | FILE_CREATE) || plain == (bw | FILE_TRUNC) || plain == (bw | FILE_APPEND))
    BV_FAIL("Unexpected flags: buffered and write only.");
  static constexpr uint32_t kLegal[] = {
      FILE_RDWR,
      FILE_RDONLY,
      FILE_WRONLY,
      FILE_RDWR | FILE_CREATE,
      FILE_WRONLY | FILE_CREATE,
      FILE_RDWR | FILE_CREATE | FILE_TRUNC,
      FILE_WRONLY | FILE_CREATE | FILE_TRUNC,
      FILE_WRONLY | FILE_CREATE | FILE_APPEND,
      FILE_RDWR | FILE_CREATE | FILE_EXCL,
      FILE_WRONLY | FILE_CREATE | FILE_EXCL,
  };
  // Hints, FILE_NONBLOCK, FILE_SOCKET_ALLOWED and the text and binary bits are masked off, so the
  // table needs one row per mode and not one per combination.
  uint32_t mode = flags & kModeBits;
  for (uint32_t legal : kLegal)
    if (mode == legal) return;
  BV_FAIL("Unexpected permission/creation mode flags.");
}

// Takes the error number as an argument so that callers can save errno before a clean-up close
// overwrites it.
error_stack* open_error(int error, const char* path) {
  return errstack_from_errno_value(error, "Error opening file \"%s\".", path);
}

// Translates the flags to open(2) flags, opens the path and wraps the descriptor. On each error
// path *out is left untouched, which is null as set by file_open.
error_stack* open_unbuffered(bv_file** out, const char* path, uint32_t flags) {
  int oflags;
  switch (flags & (FILE_RDONLY | FILE_WRONLY | FILE_RDWR)) {
    case FILE_RDONLY: oflags = O_RDONLY; break;
    case FILE_WRONLY: oflags = O_WRONLY; break;
    case FILE_RDWR: oflags = O_RDWR; break;
    default: BV_FAIL("Invalid access mode combination."); return nullptr;
  }
  if (flags & FILE_CREATE) oflags |= O_CREAT | ((flags & FILE_EXCL) ? O_EXCL : 0);
  if (flags & FILE_DIRECT) oflags |= O_DIRECT;
  if (flags & FILE_TRUNC) oflags |= O_TRUNC;
  if (flags & FILE_APPEND) oflags |= O_APPEND;
  if (flags & FILE_NONBLOCK) oflags |= O_NONBLOCK;
  // Keeps the descriptor from leaking into programs started with exec.
  oflags |= O_CLOEXEC;
  int fd;
  if (flags & FILE_SOCKET_ALLOWED) {
    bool connected = false;
    fd = bv_sys_open_or_connect(path, oflags, 0666, &connected);
  } else {
    fd = bv_sys_open(path, oflags, 0666);
  }
  if (fd == -1) return open_error(errno, path);
  // 99 means fstat failed. errno is saved first because closing the descriptor may change it, and
  // the caller should see the fstat error.
  int kind = file_kind_of_descriptor(fd);
  if (kind == 99) {
    int error = errno;
    bv_sys_close(fd);
    return open_error(error, path);
  }
  bv_file* f = new_record(path, fd, nullptr, flags & FILE_TEXT, static_cast<uint8_t>(kind));
  // O_APPEND moves the position only when a write happens, so without this seek file_tell would
  // report 0 on a freshly opened, non-empty file. If the seek fails the record is closed here,
  // because the caller does not receive it.
  if (flags & FILE_APPEND) {
    error_stack* error = file_seek(f, 0, 2);
    if (error != nullptr) return errstack_chain(error, file_close(f));
  }
  *out = f;
  return nullptr;
}

// Opens through stdio. The table gives the mode string and, where fopen has no mode with the
// needed effect, the open(2) flags to use first.
error_stack* open_buffered(bv_file** out, const char* path, uint32_t flags) {
  if (flags & (FILE_DIRECT | FILE_NONBLOCK)) BV_FAIL("Call open_unbuffered_file() instead.");
  if ((flags & FILE_EXCL) && !(flags & FILE_CREATE)) BV_FAIL("Don't use FILE_EXCL without FILE_CREATE.");
  if (flags & FILE_SOCKET_ALLOWED) BV_FAIL("Socket file must be unbuffered.");
  bool text = flags & FILE_TEXT;
  struct Mapping {
    uint32_t mode;
    const char* text_mode;
    const char* binary_mode;
    int open_flags;  // 0: fopen, else open + fdopen
  };
  // fopen with "w+" would empty an existing file, so FILE_RDWR | FILE_CREATE goes through open and
  // fdopen, where "w+" does not truncate. The FILE_EXCL rows go the same way so that O_EXCL makes
  // the existence test and the creation one atomic step.
  static constexpr Mapping kMappings[] = {
      {FILE_RDWR, "r+", "rb+", 0},
      {FILE_RDONLY, "r", "rb", 0},
      {FILE_RDWR | FILE_CREATE, "w+", "wb+", O_RDWR | O_CREAT},
      {FILE_RDWR | FILE_CREATE | FILE_TRUNC, "w+", "wb+", 0},
      {FILE_WRONLY | FILE_CREATE | FILE_TRUNC, "w", "wb", 0},
      {FILE_WRONLY | FILE_CREATE | FILE_APPEND, "a", "ab", 0},
      {FILE_RDWR | FILE_CREATE | FILE_EXCL, "r+", "rb+", O_RDWR | O_CREAT | O_EXCL},
      {FILE_WRONLY | FILE_CREATE | FILE_EXCL, "w", "wb", O_WRONLY | O_CREAT | O_EXCL},
  };
  const Mapping* mapping = nullptr;
  // Compares the full mode, so extra creation bits are not ignored. A mode without a row, such as
  // plain FILE_WRONLY, leaves mapping null.
  for (const Mapping& m : kMappings)
    if (m.mode == (flags & kModeBits)) mapping = &m;
  if (mapping == nullptr) {
    BV_FAIL("Doubly unexpected file flags.");
    return nullptr;
  }
  const char* mode = text ? mapping->text_mode : mapping->binary_mode;
  FILE* stream;
  if (mapping->open_flags == 0) {
    stream = bv_retry_eintr([&] { return bv_os_file.fopen(path, mode); });
    if (stream == nullptr) return open_error(errno, path);
  } else {
    int fd = bv_sys_open(path, mapping->open_flags | O_CLOEXEC, 0666);
    if (fd == -1) return open_error(errno, path);
    stream = bv_retry_eintr([&] { return bv_os_file.fdopen(fd, mode); });
    // Until fdopen succeeds the descriptor belongs to this function and must be closed here.
    // Afterwards the stream owns it, which is why the later failure path calls only fclose.
    if (stream == nullptr) {
      int error = errno;
      bv_sys_close(fd);
      return open_error(error, path);
    }
  }
  int kind = file_kind_of_descriptor(fileno(stream));
  if (kind == 99) {
    int error = errno;
    bv_os_file.fclose(stream);
    return open_error(error, path);
  }
  *out = new_record(path, -1, stream, text, static_cast<uint8_t>(kind));
  return nullptr;
}

error_stack* read_error(const bv_file* f) {
  return errstack_from_errno("Error reading from file \"%s\".", f->name);
}

// Waits until a socket, pipe or device has data, end of file or an error.
error_stack* wait_readable(const bv_file* f) {
  for (;;) {
    // poll wakes at least once a second, but a timeout only starts another round, so this waits as
    // long as it takes. It reads f->fd directly and is therefore meant for unbuffered files only.
    struct pollfd p = {f->fd, POLLIN | POLLERR | POLLHUP, 0};
    errno = 0;
    int rc = bv_os_file.poll(&p, 1, 1000);
    if (rc > 0) return nullptr;
    if (rc == 0 || errno == EINTR) continue;
    return read_error(f);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Package

void file_package_initialise() {
  // A repeated call keeps the existing buffer, so it neither leaks memory nor moves the buffer.
  if (g_zero_buffer != nullptr) return;
  // The alignment matters for files opened with FILE_DIRECT, because O_DIRECT can place alignment
  // demands on the memory a write comes from.
  g_zero_buffer = static_cast<char*>(mem_aligned_alloc(kZeroBufferSize, 512));
  memset(g_zero_buffer, 0, kZeroBufferSize);
}

void file_package_finalise() {
  if (g_zero_buffer == nullptr) return;
  mem_aligned_free(g_zero_buffer);
  // Resetting the pointer lets the package be initialised again and makes a second finalise a
  // no-op.
  g_zero_buffer = nullptr;
}

void file_package_initialise_late() {}

void file_package_finalise_late() {}

void file_set_default_buffering(bool buffered) { g_default_buffered = buffered; }

// ---------------------------------------------------------------------------
// File objects

int file_kind_of_descriptor(int fd) {
  struct stat status;
  if (bv_retry_eintr([&] { return bv_os_file.fstat(fd, &status); }) != 0) return 99;
  if (S_ISREG(status.st_mode)) return FT_FILE;
  if (S_ISSOCK(status.st_mode)) return FT_SOCKET;
  if (S_ISLNK(status.st_mode)) return FT_SYMLINK;
  if (S_ISDIR(status.st_mode)) return FT_DIRECTORY;
  return FT_VOLATILE;
}

// On return exactly one of the result and *out is non-null, and the check at the end enforces this
// for both open paths. A successful caller must release the record with file_close.
error_stack* file_open(bv_file** out, const char* path, uint32_t flags) {
  *out = nullptr;
  check_flags(flags);
  // An explicit hint beats the default. FILE_RANDOM alone does not count as a choice, so
  // g_default_buffered still decides then.
  bool buffered = (flags & FILE_BUFFERED) ||
                  (!(flags & (FILE_UNBUFFERED | FILE_DIRECT)) && g_default_buffered);
  error_stack* error =
      buffered ? open_buffered(out, path, flags) : open_unbuffered(out, path, flags);
  if ((error == nullptr) == (*out == nullptr)) BV_FAIL("Inconsistent return values.");
  return error;
}

// Opens the same path again and moves the new handle into the existing record, so pointers held by
// callers stay valid. The new file is opened before the old one is closed: if opening fails, the
// old handle remains usable. The position starts afresh and locked becomes false.
error_stack* file_reopen(bv_file* file, uint32_t flags) {
  check(file);
  bv_file* fresh = nullptr;
  error_stack* error = file_open(&fresh, file->name, flags);
  if (error != nullptr) return error;
  int rc = file->buffered ? bv_os_file.fclose(file->stream) : bv_sys_close(file->fd);
  // The error is captured at once, while errno and the old name are still there. A failed close
  // does not stop the swap, so a non-null result can come with a record that already holds the new
  // handle.
  error_stack* close_error =
      rc != 0 ? errstack_from_errno("Error closing file \"%s\".", file->name) : nullptr;
  mem_free(file->name);
  if (file->buffer != nullptr) mem_free(file->buffer);
  *file = *fresh;
  // The name and buffer now belong to file, so only the empty shell is released here. Calling
  // free_record instead would free a name still in use.
  fresh->name = nullptr;
  fresh->buffer = nullptr;
  fresh->magic1 = kDeadMagic1;
  fresh->magic2 = kDeadMagic2;
  mem_free(fresh);
  return close_error;
}

// mkstemp replaces the trailing XXXXXX of name_template in place, so the array must be writable,
// and the caller finds the real name there. The record copies the name after that change. Nothing
// here removes the file on close.
error_stack* file_open_temporary(char* name_template, bv_file** out) {
  *out = nullptr;
  int fd = bv_retry_eintr([&] { return bv_os_file.mkstemp(name_template); });
  if (fd == -1) return errstack_from_errno("Error opening temporary file.");
  *out = new_record(name_template, fd, nullptr, false, FT_FILE);
  return nullptr;
}

// Codes are 0 for stdout, 1 for stdin and 2 for stderr, which differs from the usual descriptor
// numbers for the first two. The returned record is not owned by the caller.
bv_file* file_get_console(int code) {
  static const char* const kNames[] = {"<stdout>", "<stdin>", "<stderr>"};
  if (code < 0 || code > 2) {
    BV_FAIL("Unknown console.");
    code = 0;
  }
  FILE* streams[] = {stdout, stdin, stderr};
  bv_file* f = &g_consoles[code];
  f->magic1 = kMagic1;
  f->name = const_cast<char*>(kNames[code]);
  f->buffer = nullptr;
  f->fd = -1;
  f->stream = streams[code];
  f->buffered = true;
  f->text = false;
  f->locked = false;
  f->kind = FT_VOLATILE;
  f->console = true;
  f->magic2 = kMagic2;
  return f;
}

// The record is gone after this call even when an error is returned, so the pointer must not be
// used again or closed twice. A console is the exception and remains valid.
error_stack* file_close(bv_file* file) {
  check(file);
  if (file->console) return nullptr;
  int rc = file->buffered ? bv_os_file.fclose(file->stream) : bv_sys_close(file->fd);
  // Must come before free_record, since it needs file->name and an errno that later calls have not
  // changed.
  error_stack* error = rc != 0 ? errstack_from_errno("Error closing file \"%s\".", file->name) : nullptr;
  free_record(file);
  return error;
}

const char* file_get_name(const bv_file* file) {
  check(file);
  return file->name;
}

// For unbuffered files only: reading or writing the descriptor behind a stream would get out of
// step with the stdio buffer.
int file_get_descriptor(const bv_file* file) {
  check(file);
  if (file->buffered) BV_FAIL("file_get_descriptor() on buffered file.");
  return file->fd;
}

bool file_is_buffered(const bv_file* file) {
  check(file);
  return file->buffered;
}

ft_k file_get_kind(const bv_file* file) {
  check(file);
  return static_cast<ft_k>(file->kind);
}

// Reads at most count bytes. A binary file gets a single read, so *got may be short before the end
// of the file; 0 for a non-zero count means end of file. A text file may take several passes, and
// after an error in a later one *got still holds what earlier passes delivered.
error_stack* file_read(bv_file* file, void* buffer, size_t count, size_t* got) {
  check(file);
  *got = 0;
  char* into = static_cast<char*>(buffer);
  size_t total = 0;
  for (;;) {
    size_t want = count - total;
    size_t n;
    if (!file->buffered) {
      // Sockets, pipes and devices may have nothing to give yet, and on a non-blocking descriptor
      // the read would then fail with EAGAIN.
      if (file->kind != FT_FILE) {
        error_stack* error = wait_readable(file);
        if (error != nullptr) return error;
      }
      ssize_t rc = bv_retry_eintr([&] { return bv_os_file.read(file->fd, into + total, want); });
      if (rc < 0) return read_error(file);
      n = static_cast<size_t>(rc);
    } else {
      // fread can stop early without setting errno, so it is cleared to keep an older error out of
      // the message. ferror then separates a failure from a plain end of file.
      errno = 0;
      n = bv_os_file.fread(into + total, 1, want, file->stream);
      if (n < want && ferror(file->stream)) return read_error(file);
    }
    if (file->text && n > 0) {
      size_t kept = 0;
      // Compacts in place: kept never passes i, so no unread byte is overwritten. For "a\r\nb" the
      // kept bytes are "a\nb", with n = 4 and kept = 3.
      for (size_t i = 0; i < n; ++i)
        if (into[total + i] != '\r') into[total + kept++] = into[total + i];
      total += kept;
      *got = total;
      // Goes round again only if bytes were dropped and there is room. Otherwise a one-byte read
      // that met just '\r' would return 0 bytes and look like the end of the file.
      if (kept < n && total < count) continue;
      return nullptr;
    }
    total += n;
    *got = total;
    return nullptr;
  }
}

// Delivers 0 to 255 for a byte, -2 at end of file and -1 together with an error. The end of the
// file is not an error, so callers must test the value as well as the result.
error_stack* file_read_char(bv_file* file, int* character) {
  check(file);
  for (;;) {
    int c;
    if (file->buffered) {
      errno = 0;
      c = bv_os_file.fgetc(file->stream);
      if (c == EOF) {
        // fgetc returns EOF in both cases; only the stream's error flag tells them apart.
        if (ferror(file->stream)) {
          *character = -1;
          return errstack_from_errno("Error reading character from file \"%s\".", file->name);
        }
        *character = -2;
        return nullptr;
      }
    } else {
      unsigned char byte;
      size_t got = 0;
      error_stack* error = file_read(file, &byte, 1, &got);
      if (error != nullptr) {
        *character = -1;
        errstack_add(error, "Error reading character from file \"%s\".", file->name);
        return error;
      }
      if (got == 0) {
        *character = -2;
        return nullptr;
      }
      c = byte;
    }
    // Needed for the fgetc path, where the text filter in file_read has not been applied.
    if (file->text && c == '\r') continue;
    *character = c;
    return nullptr;
  }
}

// Appends up to and including '\n'. An empty line therefore gives a rope of length 1, while an
// empty rope with no error means end of file; a last line without '\n' is returned without one.
error_stack* file_read_line(bv_file* file, rope* line, size_t max) {
  check(file);
  if (rope_length(line) != 0) BV_FAIL("Rope is not empty.");
  if (max < 1) BV_FAIL("Maximum line length must be at least 1.");
  for (size_t n = 0; n < max; ++n) {
    int c = 0;
    error_stack* error = file_read_char(file, &c);
    if (error != nullptr) return error;
    if (c == -2) return nullptr;
    rope_append_char(line, static_cast<char>(c));
    if (c == '\n') return nullptr;
  }
  // Reached after max characters without a newline, and the rope keeps them. With max 3, "ab\n"
  // succeeds on its third character, while "abc\n" returns this error with "abc" in the rope.
  return errstack_create(-1, "Maximum line length (%lu) reached.", static_cast<unsigned long>(max));
}

// *written is -1 when the write fails outright, and the partial count when a descriptor write
// stops early. For a buffered file success means the stream took the bytes; an error from the
// system may only appear in file_flush or file_close.
error_stack* file_write(bv_file* file, const void* bytes, size_t count, int64_t* written) {
  check(file);
  *written = 0;
  ssize_t done;
  if (file->buffered) {
    errno = 0;
    size_t n = bv_os_file.fwrite(bytes, 1, count, file->stream);
    if (n < count) {
      *written = -1;
      return errstack_from_errno("Error writing to file \"%s\".", file->name);
    }
    done = static_cast<ssize_t>(n);
  } else {
    done = bv_sys_write_all(file->fd, bytes, count);
    if (done < 0) {
      *written = -1;
      return errstack_from_errno("Error writing to file \"%s\".", file->name);
    }
  }
  *written = done;
  // A short write to a socket is not an error, so callers writing to sockets must compare *written
  // with count. For other kinds it is reported, with the partial count left in *written.
  if (static_cast<size_t>(done) < count && file->kind != FT_SOCKET) {
    // The late failure (ENOSPC, EIO) that stopped the write says why.
    int error = errno;
    const char* format =
        "Error writing file - intended to write %lu bytes but wrote %li bytes to file \"%s\".";
    if (error != 0)
      return errstack_from_errno_value(error, format, static_cast<unsigned long>(count),
                                       static_cast<long>(done), file->name);
    return errstack_create(-1, format, static_cast<unsigned long>(count), static_cast<long>(done),
                           file->name);
  }
  return nullptr;
}

error_stack* file_write_line(bv_file* file, bool newline, const char* text) {
  check(file);
  if (file->buffered) {
    errno = 0;
    if (bv_os_file.fputs(text, file->stream) == EOF ||
        (newline && bv_os_file.fputs("\n", file->stream) == EOF))
      return errstack_from_errno("Error writing line to file \"%s\".", file->name);
    return nullptr;
  }
  // Without a stream the text and the newline are two separate writes, so another writer to the
  // same file can get in between them.
  int64_t written = 0;
  error_stack* error = file_write(file, text, strlen(text), &written);
  if (error == nullptr && newline) error = file_write(file, "\n", 1, &written);
  return error;
}

// origin 0 counts from the start, 1 from the current position and 2 from the end. Moving past the
// end is allowed for a regular file; its length changes only once something is written there.
error_stack* file_seek(bv_file* file, int64_t offset, int origin) {
  check(file);
  int whence;
  switch (origin) {
    case 0: whence = SEEK_SET; break;
    case 1: whence = SEEK_CUR; break;
    case 2: whence = SEEK_END; break;
    default: BV_FAIL("Unknown seek position."); return nullptr;
  }
  int rc;
  if (file->buffered)
    rc = bv_retry_eintr([&] { return bv_os_file.fseeko(file->stream, offset, whence); });
  else
    rc = bv_retry_eintr([&] { return bv_os_file.lseek(file->fd, offset, whence); }) == -1 ? -1 : 0;
  if (rc != 0)
    return errstack_from_errno("Error seeking to byte %lu within file \"%s\".",
                               static_cast<unsigned long>(offset), file->name);
  return nullptr;
}

error_stack* file_tell(bv_file* file, int64_t* offset) {
  check(file);
  *offset = 0;
  // ftello accounts for bytes held in the stream buffer; asking the descriptor of a buffered file
  // would give a different position.
  off_t at = file->buffered ? bv_retry_eintr([&] { return bv_os_file.ftello(file->stream); })
                            : bv_retry_eintr([&] { return bv_os_file.lseek(file->fd, 0, SEEK_CUR); });
  if (at == -1) return errstack_from_errno("Error determining offset in file \"%s\".", file->name);
  *offset = at;
  return nullptr;
}

// The length comes from fstat, so data written to a stream but not yet flushed is not counted.
// Call file_flush first when that matters.
error_stack* file_get_length(bv_file* file, uint64_t* length) {
  check(file);
  *length = 0;
  struct stat status;
  int fd = descriptor_of(file);
  if (bv_retry_eintr([&] { return bv_os_file.fstat(fd, &status); }) != 0)
    return errstack_from_errno("Error determining length of file \"%s\".", file->name);
  *length = static_cast<uint64_t>(status.st_size);
  return nullptr;
}

error_stack* file_get_mode(bv_file* file, uint32_t* mode) {
  check(file);
  *mode = 0;
  struct stat status;
  int fd = descriptor_of(file);
  if (bv_retry_eintr([&] { return bv_os_file.fstat(fd, &status); }) != 0)
    return errstack_from_errno("Error reading the permissions of file \"%s\".", file->name);
  *mode = static_cast<uint32_t>(status.st_mode & 07777);
  return nullptr;
}

// Cuts or extends the file without moving the current position; an extended part reads as zeros.
// On a buffered file flush first, or bytes still in the stream can be written after the change.
error_stack* file_set_length(bv_file* file, uint64_t length) {
  check(file);
  int fd = descriptor_of(file);
  if (bv_retry_eintr([&] { return bv_os_file.ftruncate(fd, static_cast<off_t>(length)); }) != 0)
    return errstack_from_errno("Error truncating file \"%s\".", file->name);
  return nullptr;
}

// The record is closed whether or not the earlier steps worked, so the caller must not use file
// afterwards.
error_stack* file_set_length_and_close(bv_file* file, uint64_t length) {
  // The close would otherwise write a stream's buffered bytes after the cut.
  error_stack* error = file_is_buffered(file) ? file_flush(file) : nullptr;
  if (error == nullptr) error = file_set_length(file, length);
  return errstack_chain(error, file_close(file));
}

// Writes at the current position in pieces of at most kZeroBufferSize: 40000 bytes go out as
// 16384, 16384 and 7232. On failure *written is -1, even if earlier pieces reached the file.
error_stack* file_write_zeros(bv_file* file, uint64_t count, int64_t* written) {
  check(file);
  if (g_zero_buffer == nullptr) BV_FAIL("File package is not initialised.");
  *written = 0;
  // A gap larger than the file system's free space (a damaged length read
  // from a file asks for petabytes) would only be written until the disk is
  // full: refused before the first byte.
  bv_fs_info space;
  // The space check is a best effort: if either query fails the condition is false and writing
  // goes ahead. Exactly 64 MiB (67108864 bytes) is not checked, one byte more is.
  if (count > kZeroSpaceCheck && bv_fs_info_init(&space) &&
      bv_fs_info_fill_from_descriptor(&space, descriptor_of(file)) && count > space.free_bytes) {
    *written = -1;
    return errstack_from_errno_value(ENOSPC, "Not enough space to write %lu zero bytes to file \"%s\" (%lu bytes free).",
                                     static_cast<unsigned long>(count), file->name,
                                     static_cast<unsigned long>(space.free_bytes));
  }
  uint64_t total = 0;
  while (total < count) {
    size_t piece = count - total < kZeroBufferSize ? static_cast<size_t>(count - total) : kZeroBufferSize;
    int64_t done = 0;
    error_stack* error = file_write(file, g_zero_buffer, piece, &done);
    if (error != nullptr) {
      *written = -1;
      return error;
    }
    total += static_cast<uint64_t>(done);
  }
  *written = static_cast<int64_t>(total);
  return nullptr;
}

// Hands stream data to the kernel, which is not the same as having it on disk; file_sync does
// that. Unbuffered files have nothing to hand over and succeed at once.
error_stack* file_flush(bv_file* file) {
  check(file);
  if (!file->buffered) return nullptr;
  if (bv_retry_eintr([&] { return bv_os_file.fflush(file->stream); }) != 0)
    return errstack_from_errno("Error flushing file \"%s\".", file->name);
  return nullptr;
}

// Covers only what the kernel already holds, so buffered files need file_flush first, as file_save
// does. fdatasync may skip metadata that is not needed to read the data back, such as timestamps.
error_stack* file_sync(bv_file* file) {
  check(file);
  int fd = descriptor_of(file);
  if (bv_retry_eintr([&] { return bv_os_file.fdatasync(fd); }) != 0)
    return errstack_from_errno("Error synchronizing file \"%s\".", file->name);
  return nullptr;
}

void file_start_writeback(bv_file* file) {
  check(file);
  (void)bv_os_file.sync_file_range(descriptor_of(file), 0, 0, SYNC_FILE_RANGE_WRITE);
}

// Type 0 is line buffering and 1 is full buffering. Use it straight after opening: C allows
// setvbuf only before other operations on the stream. Unbuffered files return before type is
// looked at.
error_stack* file_set_buffering(bv_file* file, int type, size_t size) {
  check(file);
  if (!file->buffered) return nullptr;
  int mode = _IOFBF;
  if (type == 0)
    mode = _IOLBF;
  else if (type != 1)
    BV_FAIL("Unknown file buffering type.");
  char* fresh = size > 0 ? static_cast<char*>(mem_alloc(size)) : nullptr;
  errno = 0;
  // The new buffer is installed before the old one is freed. If setvbuf fails, the stream keeps
  // its present buffer and only the new one is released.
  if (bv_os_file.setvbuf(file->stream, fresh, mode, size) != 0) {
    if (fresh != nullptr) mem_free(fresh);
    return errstack_from_errno("Error setting buffer mode for file \"%s\".", file->name);
  }
  // The stream no longer uses the old buffer.
  if (file->buffer != nullptr) mem_free(file->buffer);
  // The record owns the buffer from here on, because stdio does not free a buffer given to
  // setvbuf; it must outlive the stream.
  file->buffer = fresh;
  return nullptr;
}

// Tries once for a write lock and does not wait. *status is 0 when the lock was taken, 1 when
// another process holds a conflicting one and 2 on failure. Case 1 returns null, so the caller
// must look at *status.
error_stack* file_lock(bv_file* file, int* status) {
  check(file);
  if (file->locked) BV_FAIL("This file handle is already locked.");
  struct flock lock;
  // Zero for both start and length covers the whole file, including parts added later.
  memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  int fd = descriptor_of(file);
  // These locks belong to the process, and closing any descriptor for the same file drops them.
  // Opening and closing the locked path elsewhere in this process, for example through file_load,
  // therefore loses the lock. A write lock also needs a descriptor open for writing.
  if (bv_retry_eintr([&] { return bv_os_file.fcntl_lock(fd, F_SETLK, &lock); }) == 0) {
    *status = 0;
    file->locked = true;
    return nullptr;
  }
  if (errno == EACCES || errno == EAGAIN) {
    *status = 1;
    return nullptr;
  }
  *status = 2;
  return errstack_from_errno("Error locking file \"%s\".", file->name);
}

error_stack* file_unlock(bv_file* file) {
  check(file);
  if (!file->locked) BV_FAIL("This file handle is not locked.");
  // Cleared before the system call, so after a failed unlock the record still counts as unlocked
  // and file_unlock cannot be repeated on it.
  file->locked = false;
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  int fd = descriptor_of(file);
  if (bv_retry_eintr([&] { return bv_os_file.fcntl_lock(fd, F_SETLK, &lock); }) != 0)
    return errstack_from_errno("Error unlocking file \"%s\".", file->name);
  return nullptr;
}

error_stack* file_set_affinity(bv_file* file, const char tag[8]) {
  check(file);
  error_stack* error = errstack_create(50008, "Setting file affinity is not supported.");
  // The precision in %.8s limits the read to eight bytes, so tag needs no terminating NUL.
  errstack_add(error, "Error setting affinity %.8s for file \"%s\".", tag, file->name);
  return error;
}

// Bit 0 of mode asks for write access as well as read. The mapping is shared, so stores reach the
// file, and it stays valid after file_close until file_unmap. offset must be a multiple of the
// page size and length must not be 0, or mmap refuses.
error_stack* file_map(bv_file* file, int mode, uint64_t offset, size_t length, void** address) {
  check(file);
  *address = nullptr;
  int protection = (mode & 1) ? PROT_READ | PROT_WRITE : PROT_READ;
  errno = 0;
  void* at = bv_os_file.mmap(nullptr, length, protection, MAP_SHARED, descriptor_of(file),
                             static_cast<off_t>(offset));
  if (at == MAP_FAILED)
    return errstack_from_errno("Error memory mapping from byte %lu within file \"%s\".",
                               static_cast<unsigned long>(offset), file->name);
  *address = at;
  return nullptr;
}

void file_unmap(void* address, size_t length) {
  if (bv_os_file.munmap(address, length) != 0) BV_FAIL("Memory unmap failed: %s", strerror(errno));
}

rope* file_flags_text(uint32_t flags) {
  // The position in this table is the bit number, so the order must follow the flag values: 0x9
  // has bits 0 and 3 and gives "FILE_RDWR | FILE_CREATE". Bits beyond the last name are left out
  // of the text.
  static const char* const kNames[] = {
      "FILE_RDWR",     "FILE_RDONLY",   "FILE_WRONLY",     "FILE_CREATE",
      "FILE_TRUNC",    "FILE_APPEND",   "FILE_TEXT",       "FILE_BINARY",
      "FILE_RANDOM",   "FILE_BUFFERED", "FILE_UNBUFFERED", "FILE_DIRECT",
      "FILE_NONBLOCK", "FILE_SOCKET_ALLOWED", "FILE_EXCL"};
  rope* text = rope_create_from_text(nullptr);
  for (unsigned bit = 0; bit < sizeof kNames / sizeof kNames[0]; ++bit) {
    if (!(flags & (1u << bit))) continue;
    if (rope_length(text) != 0) rope_append_text(text, " | ");
    rope_append_text(text, kNames[bit]);
  }
  return text;
}

// ---------------------------------------------------------------------------
// Existence and kind by name

error_stack* file_exists(const char* path, bool* exists) {
  if (path == nullptr) {
    if (exists != nullptr) *exists = false;
    return errstack_create(-1, "file_exists(): Please use a non-NULL file name string address.");
  }
  size_t length = strlen(path);
  if (length > 0 && path[length - 1] == '/') BV_FAIL("File name must not end with path delimiter.");
  errno = 0;
  bool found = simple_file_exists(path);
  // Copied at once, since errno is the only thing that separates a missing file from a failed
  // lookup.
  int error = errno;
  if (exists != nullptr) *exists = found;
  if (!found && error != ENOENT)
    return errstack_from_errno_value(error, "Error identifying presence of \"%s\".", path);
  return nullptr;
}

// Tests by really opening the file for reading, so a file that exists but may not be read gives
// false, and the reason is discarded.
bool file_can_open(const char* path) {
  errno = 0;
  bv_file* f = nullptr;
  error_stack* error = file_open(&f, path, FILE_BINARY | FILE_RDONLY);
  if (error != nullptr) {
    errstack_destroy(error);
    return false;
  }
  error = file_close(f);
  if (error != nullptr) {
    BV_FAIL("Error closing file \"%s\" whose existence is being tested!\n%s", path,
            errstack_to_text(error, 3));
    errstack_destroy(error);
  }
  return true;
}

// With follow false a symbolic link is reported as itself; with follow true the kind is that of
// its target, and a dangling link is an error. name is given by length and needs no terminating
// NUL.
error_stack* file_get_type(const char* name, size_t length, bool follow, ft_k* kind) {
  if (memchr(name, 0, length) != nullptr) BV_FAIL("NUL in pathname!");
  // A trailing slash would make lstat resolve a link to a directory, so one is removed: "a/b/"
  // with length 4 becomes "a/b". The length test keeps the root "/" whole.
  if (length > 1 && name[length - 1] == '/') --length;
  std::string path(name, length);
  struct stat status;
  int rc = bv_retry_eintr([&] {
    return follow ? bv_os_file.stat(path.c_str(), &status) : bv_os_file.lstat(path.c_str(), &status);
  });
  if (rc != 0) return errstack_from_errno("Cannot query file.");
  if (S_ISLNK(status.st_mode)) {
    if (follow) BV_FAIL("Symlink not followed!");
    *kind = FT_SYMLINK;
  } else if (S_ISDIR(status.st_mode)) {
    *kind = FT_DIRECTORY;
  } else if (S_ISREG(status.st_mode)) {
    *kind = FT_FILE;
  } else if (S_ISSOCK(status.st_mode)) {
    *kind = FT_SOCKET;
  } else {
    *kind = FT_VOLATILE;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Whole files by name

error_stack* file_rename_object(const char* from, size_t from_length, const char* to,
                                size_t to_length, ft_k kind) {
  if (!ft_is_valid(kind)) BV_FAIL("ft_k.");
  // Identical names count as success without touching the disk, so the old file need not even
  // exist.
  if (from_length == to_length && memcmp(from, to, from_length) == 0) return nullptr;
  std::string old_name(from, from_length);
  std::string new_name(to, to_length);
  error_stack* error = nullptr;
  // The system calls stop at the first NUL, so a name containing one would act on a different,
  // shorter path.
  if (memchr(from, 0, from_length) != nullptr || memchr(to, 0, to_length) != nullptr) {
    error = errstack_create(-1, "%s file specification contains a NUL (0) byte.",
                            memchr(from, 0, from_length) != nullptr ? "Old" : "New");
  } else {
    switch (kind) {
      case FT_DIRECTORY:
      case FT_FILE:
        errno = 0;
        if (bv_sys_rename(old_name.c_str(), new_name.c_str()) == 0) return nullptr;
        // rename cannot cross file systems, so a regular file is copied and the original is then
        // deleted. Deleting only after a successful copy means a failed copy does not cost the old
        // file; if the deletion fails, both files remain and an error is returned.
        if (errno == EXDEV && kind == FT_FILE) {
          error = file_copy_contents(old_name.data(), old_name.size(), new_name.data(), new_name.size());
          if (error == nullptr) error = file_delete_object(old_name.data(), old_name.size(), FT_FILE);
        } else if (errno == EXDEV) {
          // A directory cannot be moved by copying one file's bytes.
          error = errstack_from_errno("Rename %s system call failed.", ft_name(kind));
        } else if (errno != 0) {
          error = errstack_from_errno("Rename %s system call failed.", ft_name(kind));
        } else {
          error = errstack_create(-1, "Rename %s system call failed.", ft_name(kind));
        }
        break;
      case FT_SYMLINK:
        error = errstack_create(-1, "The renaming of symbolic links is not yet supported.");
        break;
      case FT_VOLATILE:
        error = errstack_create(-1, "The renaming of volatile files is not supported.");
        break;
      case FT_SOCKET:
        error = errstack_create(-1, "The renaming of sockets is not supported.");
        break;
      default:
        BV_FAIL("Invalid file type for ft_k (case).");
        return nullptr;
    }
  }
  if (error != nullptr)
    errstack_add(error, "Error renaming %s \"%s\" to \"%s\".", ft_name(kind), old_name.c_str(),
                 new_name.c_str());
  return error;
}

// Renames on disk and then updates the stored name, which later messages, file_reopen and
// file_reconstruct use. Pointers obtained earlier from file_get_name become invalid.
error_stack* file_rename(bv_file* file, const char* new_name) {
  check(file);
  if (file->kind != FT_FILE) return errstack_create(50008, "Cannot rename non-file.");
  error_stack* error =
      file_rename_object(file->name, strlen(file->name), new_name, strlen(new_name), FT_FILE);
  if (error != nullptr) return error;
  mem_free(file->name);
  file->name = copy_text(new_name);
  return nullptr;
}

namespace {

// Opens path, moves to offset and runs io on the file; a failure to close it
// again is chained after io's error, naming the access ("reading").
template <typename Io>
error_stack* span_access(const char* path, uint32_t flags, uint64_t offset, const char* access, Io io) {
  bv_file* f = nullptr;
  error_stack* error = file_open(&f, path, flags);
  if (error != nullptr) return error;
  // Skipping the seek for offset 0 lets the span start at the beginning of something that cannot
  // seek.
  if (offset != 0) error = file_seek(f, static_cast<int64_t>(offset), 0);
  if (error == nullptr) error = io(f);
  error_stack* close_error = file_close(f);
  if (close_error != nullptr) errstack_add(close_error, "Error after %s span.", access);
  return errstack_chain(error, close_error);
}

}  // namespace

// Either fills the whole buffer or returns an error. Data that ends early, for example 100 bytes
// asked for at offset 950 of a 1000-byte file, fails although 50 bytes were copied.
error_stack* file_read_span(const char* path, uint64_t offset, size_t size, void* buffer) {
  return span_access(path, FILE_BINARY | FILE_RDONLY, offset, "reading", [&](bv_file* f) {
    size_t got = 0;
    error_stack* error = file_read(f, buffer, size, &got);
    if (error == nullptr && got < size)
      error = errstack_create(-1, "Error reading %lu bytes at offset %lu within file \"%s\".",
                              static_cast<unsigned long>(size), static_cast<unsigned long>(offset), path);
    return error;
  });
}

error_stack* file_write_span(const char* path, uint64_t offset, size_t length, const void* bytes) {
  // The file must already exist, as FILE_CREATE is not given, and bytes outside the span keep
  // their values. A span that runs past the end makes the file longer.
  return span_access(path, FILE_BINARY | FILE_RDWR, offset, "writing", [&](bv_file* f) {
    int64_t written = 0;
    return file_write(f, bytes, length, &written);
  });
}

// Unlike file_read_span, a short result is not an error: *count says how much arrived. extra_flags
// is for hints; FILE_TEXT would conflict with the FILE_BINARY added here.
error_stack* file_load_buffer(const char* path, size_t size, uint32_t extra_flags, void* buffer,
                              size_t* count) {
  if (path == nullptr) BV_FAIL("file_name is NULL string");
  *count = 0;
  bv_file* f = nullptr;
  error_stack* error = file_open(&f, path, extra_flags | FILE_BINARY | FILE_RDONLY);
  if (error != nullptr) return error;
  error = file_read(f, buffer, size, count);
  return errstack_chain(error, file_close(f));
}

error_stack* file_load(const char* path, uint32_t type, rope* out) {
  if (rope_length(out) != 0) BV_FAIL("Data rope should be empty.");
  if (type != FILE_TEXT && type != FILE_BINARY)
    BV_FAIL("File type must be either FILE_TEXT or FILE_BINARY.");
  bv_file* f = nullptr;
  error_stack* error = file_open(&f, path, type | FILE_RDONLY);
  if (error != nullptr) return error;
  // One piece is reused for each read, and only its first got bytes are appended. After an error
  // out keeps the data read so far.
  rope* piece = rope_create(kLoadPiece);
  for (;;) {
    size_t got = 0;
    error = file_read(f, rope_data(piece), kLoadPiece, &got);
    if (error != nullptr) break;
    rope_append_bytes(out, rope_data_const(piece), got);
    // A piece that is not full is taken as the last. 2500000 bytes arrive as 1048576, 1048576 and
    // 402848; a length that is an exact multiple of the piece needs one more read, which returns
    // 0.
    if (got < kLoadPiece) break;
  }
  rope_destroy(piece);
  return errstack_chain(error, file_close(f));
}

// Writes from the start of the file, creating it if needed. FILE_CREATE | FILE_RDWR is added to
// flags, so callers may add FILE_TRUNC or FILE_EXCL, but FILE_APPEND or another access bit gives a
// mode check_flags rejects. written may be null.
error_stack* file_save(const char* path, uint32_t flags, bool sync, const void* bytes,
                       size_t length, int64_t* written) {
  if (!(flags & (FILE_TEXT | FILE_BINARY))) BV_FAIL("Must pass one of FILE_BINARY or FILE_TEXT.");
  if (length != 0 && bytes == nullptr) BV_FAIL("Pointer is NULL!");
  if (written != nullptr) *written = 0;
  bv_file* f = nullptr;
  error_stack* error = file_open(&f, path, flags | FILE_CREATE | FILE_RDWR);
  if (error != nullptr) return error;
  int64_t count = 0;
  if (length != 0) error = file_write(f, bytes, length, &count);
  if (written != nullptr) *written = count;
  // A save replaces the contents: a longer old file must not keep its tail.
  // Cut after writing so the old bytes stay until the new ones are in.
  if (error == nullptr && !(flags & FILE_TRUNC)) {
    // If 40 bytes replace 100, bytes 40 to 99 are still old data until the cut to 40. The flush
    // comes first so that the cut acts on a file that already holds the new bytes.
    error = file_flush(f);
    if (error == nullptr) error = file_set_length(f, length);
  }
  // Runs even when the write failed; a failure here is chained to the earlier error and does not
  // replace it. The flush must precede the sync, which cannot see stream data.
  if (sync) {
    error_stack* sync_error = file_flush(f);
    if (sync_error == nullptr) sync_error = file_sync(f);
    error = errstack_chain(error, sync_error);
  }
  return errstack_chain(error, file_close(f));
}

// FILE_APPEND places each write at the end as it is at that moment, so other appenders are not
// overwritten.
error_stack* file_append_data(const char* path, const void* bytes, size_t length) {
  bv_file* f = nullptr;
  error_stack* error = file_open(&f, path, FILE_BINARY | FILE_WRONLY | FILE_CREATE | FILE_APPEND);
  if (error != nullptr) {
    errstack_add(error, "Error appending to file.");
    return error;
  }
  int64_t written = 0;
  error = file_write(f, bytes, length, &written);
  // With buffered files the bytes may only leave the stream during the close, so this error can be
  // the first sign that the append failed.
  error_stack* close_error = file_close(f);
  if (close_error != nullptr) errstack_add(close_error, "Error after appending to file.");
  return errstack_chain(error, close_error);
}

// The length is taken once, before writing, and that many zeros are written from offset 0 without
// truncating, so the file keeps its size. There is no sync here.
error_stack* file_overwrite_with_zeros(const char* path, int64_t* written) {
  *written = 0;
  bv_file* f = nullptr;
  error_stack* error = file_open(&f, path, FILE_BINARY | FILE_WRONLY);
  if (error != nullptr) return error;
  uint64_t length = 0;
  error = file_get_length(f, &length);
  if (error == nullptr) error = file_write_zeros(f, length, written);
  return errstack_chain(error, file_close(f));
}

// Works on the path without opening a record, and lengthens the file with zeros if length is
// greater than its present size.
error_stack* file_truncate_by_name(const char* path, uint64_t length) {
  if (bv_retry_eintr([&] { return bv_os_file.truncate(path, static_cast<off_t>(length)); }) != 0)
    return errstack_from_errno("Error truncating file \"%s\".", path);
  return nullptr;
}

error_stack* file_create_sized(const char* path, uint64_t length, bool set_length, bool) {
  bv_file* f = nullptr;
  // Existing contents are discarded at once, so extending the file afterwards yields only zeros.
  // That sets the size but does not reserve disk blocks, and a full disk can still show up at a
  // later write.
  error_stack* error = file_open(&f, path, FILE_BINARY | FILE_WRONLY | FILE_CREATE | FILE_TRUNC);
  if (error != nullptr) return error;
  if (set_length) error = file_set_length(f, length);
  return errstack_chain(error, file_close(f));
}

error_stack* file_create_allocated(const char* path, uint64_t length, ft_k kind, bool expand,
                                   bool zero_data) {
  if (kind != FT_DIRECTORY && kind != FT_FILE) BV_FAIL("Invalid file type found.");
  // Zeroed data makes sense only if the file gets its length; without expand the file stays empty.
  if (zero_data && !expand) BV_FAIL("zero_data TRUE but expand_file FALSE.");
  error_stack* error = file_create_sized(path, length, expand, zero_data);
  if (error != nullptr) errstack_add(error, "Creation and Allocation of file \"%s\" failed.", path);
  return error;
}

// Creates the entries in order, and a failure undoes the ones already made. *total, if wanted, is
// the sum of the requested lengths; after a failure it still counts the files that were removed
// again.
error_stack* file_bulk_allocate(bv_file_allocation* entries, size_t count, bool expand,
                                uint64_t* total) {
  if (total != nullptr) *total = 0;
  if (count == 0) return nullptr;
  rope* directory = rope_create_from_text(nullptr);
  // Only the first entry is tested for a directory part; the others are taken as given.
  pathname_directory(rope_data_const(entries[0].name), rope_length(entries[0].name), directory);
  bool empty = rope_length(directory) == 0;
  rope_destroy(directory);
  if (empty) BV_FAIL("Empty pathname found.");
  uint64_t sum = 0;
  for (size_t i = 0; i < count; ++i) {
    if (entries[i].kind != FT_DIRECTORY && entries[i].kind != FT_FILE) BV_FAIL("Invalid file type found.");
    error_stack* error = file_create_allocated(rope_data_const(entries[i].name), entries[i].length,
                                               entries[i].kind, expand, false);
    if (error != nullptr) {
      // Testing before decrementing lets the unsigned index stop at 0 without wrapping. If entry 2
      // fails, entries 1 and 0 are deleted in that order; if entry 0 fails, nothing is.
      for (size_t j = i; j-- > 0;) {
        // Errors from the clean-up are destroyed so that the caller sees the cause of the failure.
        error_stack* ignored = file_delete_object(rope_data_const(entries[j].name),
                                                  rope_length(entries[j].name), FT_FILE);
        if (ignored != nullptr) errstack_destroy(ignored);
      }
      errstack_add(error, "Bulk file allocation failed.");
      if (total != nullptr) *total = sum;
      return error;
    }
    sum += entries[i].length;
  }
  if (total != nullptr) *total = sum;
  return nullptr;
}

error_stack* file_extend_allocation(const char* path) {
  error_stack* error = errstack_create(static_cast<int32_t>(0xCE61991Bu), "Operation unsupported.");
  errstack_add(error, "Error extending allocation for file \"%s\".", path);
  return error;
}

error_stack* file_release_allocation(const char*) { return nullptr; }

error_stack* file_get_allocated_size(const char* path, uint64_t* allocated, uint64_t* size) {
  *allocated = 0;
  *size = 0;
  struct stat status;
  if (bv_retry_eintr([&] { return bv_os_file.stat(path, &status); }) != 0)
    return errstack_internal_reference("#EBB61AC2");
  *size = static_cast<uint64_t>(status.st_size);
  // st_blocks counts units of 512 bytes whatever the block size of the file system. A 5000-byte
  // file with 16 units gives 8192; a sparse file can occupy less than its size, and the size is
  // then reported instead.
  uint64_t on_disk = static_cast<uint64_t>(status.st_blocks) * 512;
  *allocated = on_disk > *size ? on_disk : *size;
  return nullptr;
}

error_stack* file_shrink(const char* path, uint64_t* freed) {
  *freed = 0;
  uint64_t allocated = 0;
  uint64_t size = 0;
  error_stack* error = file_get_allocated_size(path, &allocated, &size);
  if (error == nullptr && allocated > size) {
    uint64_t after = 0;
    error = file_get_allocated_size(path, &after, &size);
    if (error == nullptr && after < allocated) *freed = allocated - after;
  }
  if (error != nullptr) errstack_add(error, "Error shrinking file \"%s\".", path);
  return error;
}

// Makes names created, renamed or removed in a directory durable, which syncing the file itself
// need not do. FILE_UNBUFFERED keeps stdio out of it whatever the default is.
error_stack* file_sync_directory(const char* path) {
  bv_file* f = nullptr;
  error_stack* error = file_open(&f, path, FILE_UNBUFFERED | FILE_BINARY | FILE_RDONLY);
  if (error == nullptr) {
    error = file_sync(f);
    error = errstack_chain(error, file_close(f));
  }
  if (error != nullptr) errstack_add(error, "Error syncing directory \"%s\".", path);
  return error;
}

// Restores a file whose name was removed while it was open: the kernel keeps the data as long as a
// descriptor exists, so it can be copied to a new file under the old name. If the name still
// exists, the result is null with *reconstructed false. file must be readable and keeps referring
// to the unlinked data, not to the new copy.
error_stack* file_reconstruct(bv_file* file, bool* reconstructed) {
  check(file);
  *reconstructed = false;
  bool exists = false;
  error_stack* error = file_exists(file->name, &exists);
  if (error != nullptr || exists) return error;
  rope* directory = rope_create_from_text(nullptr);
  pathname_directory(file->name, strlen(file->name), directory);
  // The directory may have been removed along with the file, so its path is created first. A bare
  // file name has no directory part and skips this.
  if (rope_length(directory) != 0) error = file_create_directory_path(directory);
  rope_destroy(directory);
  bv_file* fresh = nullptr;
  if (error == nullptr) {
    error = file_open(&fresh, file->name, FILE_BINARY | FILE_WRONLY | FILE_CREATE | FILE_APPEND);
    if (error != nullptr) errstack_add(error, "Failed to open reconstructed file.");
  }
  if (error == nullptr) {
    // The caller may have left the position anywhere, and the copy has to begin at byte 0.
    // Afterwards the position is wherever the copy stopped; it is not restored.
    error = file_seek(file, 0, 0);
    rope* piece = error == nullptr ? rope_create(kLoadPiece) : nullptr;
    while (error == nullptr) {
      size_t got = 0;
      error = file_read(file, rope_data(piece), kLoadPiece, &got);
      // Only an empty read ends the copy, so short reads in the middle do no harm.
      if (error != nullptr || got == 0) break;
      int64_t written = 0;
      error = file_write(fresh, rope_data_const(piece), got, &written);
    }
    if (piece != nullptr) rope_destroy(piece);
    if (error == nullptr) error = file_flush(fresh);
    // The copy is forced to disk before success is reported, since the unlinked original
    // disappears once its last descriptor is closed.
    if (error == nullptr) error = file_sync(fresh);
    error = errstack_chain(error, file_close(fresh));
  }
  if (error != nullptr) {
    errstack_add(error, "Failed to reconstruct file.");
    return error;
  }
  *reconstructed = true;
  return nullptr;
}
