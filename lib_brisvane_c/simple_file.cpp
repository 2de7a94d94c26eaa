/*
 * Wraps one POSIX descriptor in a small record and reaches the system through the bv_os_file
 * table, whose entries a test can replace. Opening, closing, seeking, writing and flushing first
 * run simple_file_check, so a record has to be initialised before use and is refused again once
 * finalised. An fd of -1 is the only mark of the closed state. System failures come back as false,
 * while misuse goes to BV_FAIL. Calls interrupted by a signal are repeated, except close and
 * remove, which are tried once.
 */
#include "lib_brisvane_c/simple_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/low/os_file.h"
#include "lib_brisvane_c/mem_thin.h"

namespace {

// The live pair sits on either side of fd, so an overrun from either neighbour is likely to damage
// one of them. Finalising swaps in the dead pair, which makes later use of the record fail
// simple_file_check.
constexpr uint32_t kMagic1 = 0xD7E0F751u;
constexpr uint32_t kMagic2 = 0xEC81EFEFu;
constexpr uint32_t kDeadMagic1 = 0x281F08AEu;
constexpr uint32_t kDeadMagic2 = 0x137E1010u;

constexpr char kRubbish[] = "This constitutes rubbish bytes.\n";
constexpr size_t kRubbishBuffer = 65536;

// errno is cleared before each try, so it describes that try alone. Any failure gives false, which
// means a missing file and an unreachable one look the same to the existence and size helpers.
bool stat_path(const char* path, struct stat* st) {
  int rc;
  do {
    errno = 0;
    rc = bv_os_file.stat(path, st);
  } while (rc == -1 && errno == EINTR);
  return rc == 0;
}

}  // namespace

void simple_file_check(const bv_simple_file* file) {
  if (file == nullptr) BV_FAIL("simple_file_check: simple_file is NULL.");
  if (file->magic1 != kMagic1) BV_FAIL("simple_file_check: simple_file MAG1.");
  if (file->magic2 != kMagic2) BV_FAIL("simple_file_check: simple_file MAG2.");
}

void simple_file_initialize(bv_simple_file* file) {
  if (file == nullptr) BV_FAIL("simple_file_initialize: simple_file is NULL.");
  file->magic1 = kMagic1;
  file->fd = -1;
  file->magic2 = kMagic2;
}

void simple_file_finalize(bv_simple_file* file) {
  if (file == nullptr) BV_FAIL("simple_file_finalize: simple_file is NULL.");
  file->magic1 = kDeadMagic1;
  file->fd = -1;
  file->magic2 = kDeadMagic2;
}

bv_simple_file* simple_file_create() {
  auto* file = static_cast<bv_simple_file*>(mem_alloc(sizeof(bv_simple_file)));
  simple_file_initialize(file);
  return file;
}

void simple_file_destroy(bv_simple_file* file) {
  simple_file_finalize(file);
  mem_free(file);
}

bool simple_file_is_open(const bv_simple_file* file) {
  simple_file_check(file);
  return file->fd != -1;
}

bool simple_file_open(bv_simple_file* file, const char* path, bool truncate, bool append) {
  simple_file_check(file);
  if (path == nullptr) BV_FAIL("simple_file_open: File name is a NULL pointer.");
  // This test comes before the system call, so a refused second open cannot truncate or create
  // anything on disk.
  if (file->fd != -1) return false;
  int flags = O_RDWR | O_CREAT | (truncate ? O_TRUNC : 0) | (append ? O_APPEND : 0);
  int fd;
  do {
    errno = 0;
    fd = bv_os_file.open(path, flags, 0666);
  } while (fd == -1 && errno == EINTR);
  if (fd == -1) return false;
  file->fd = fd;
  return true;
}

bool simple_file_close(bv_simple_file* file) {
  simple_file_check(file);
  if (file->fd == -1) BV_FAIL("simple_file_close: File context is not open.");
  // Close is not repeated on EINTR: on Linux the descriptor is already released by then, and its
  // number may belong to a file another thread has just opened. fd is reset whatever the result,
  // so the record can be opened again.
  int rc = bv_os_file.close(file->fd);
  file->fd = -1;
  return rc == 0;
}

bool simple_file_seek(bv_simple_file* file, off_t offset, int origin) {
  simple_file_check(file);
  if (file->fd == -1) BV_FAIL("simple_file_seek: File context is not open.");
  int whence = origin < 0 ? SEEK_SET : origin == 0 ? SEEK_CUR : SEEK_END;
  off_t rc;
  do {
    errno = 0;
    rc = bv_os_file.lseek(file->fd, offset, whence);
  } while (rc == -1 && errno == EINTR);
  return rc != -1;
}

bool simple_file_write(bv_simple_file* file, const void* bytes, size_t length) {
  simple_file_check(file);
  if (file->fd == -1) BV_FAIL("simple_file_write: File context is not open.");
  if (bytes == nullptr) BV_FAIL("simple_file_write: Buffer argument is a NULL pointer.");
  // An empty write succeeds without a system call, but only after the checks above, so it still
  // needs an open file and a non-null pointer.
  if (length == 0) return true;
  ssize_t rc;
  do {
    errno = 0;
    rc = bv_os_file.write(file->fd, bytes, length);
  } while (rc == -1 && errno == EINTR);
  // The sign is tested before the cast because -1 would turn into a huge size_t. After a short
  // write the bytes that did go out stay in the file and the position has moved past them.
  return rc >= 0 && static_cast<size_t>(rc) == length;
}

bool simple_file_flush(bv_simple_file* file) {
  simple_file_check(file);
  if (file->fd == -1) BV_FAIL("simple_file_flush: File context is not open.");
  // Writes go straight to the descriptor with no buffer in between, so there is nothing to push
  // out. This does not ask the system to sync the data to disk.
  return true;
}

bool simple_file_exists(const char* path) {
  struct stat st;
  return stat_path(path, &st);
}

uint64_t simple_file_size(const char* path) {
  struct stat st;
  if (!stat_path(path, &st)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

bool simple_file_truncate(const char* path, int64_t length) {
  if (path == nullptr) BV_FAIL("simple_file_truncate: File name is a NULL pointer.");
  if (length < 0) length = 0;
  // A missing file counts as size 0, so any length is enough and the answer is true without
  // creating it. For a 50-byte file, 100 returns here, while -5 becomes 0 and goes on to truncate.
  if (static_cast<uint64_t>(length) >= simple_file_size(path)) return true;
  int rc;
  do {
    errno = 0;
    rc = bv_os_file.truncate(path, static_cast<off_t>(length));
  } while (rc == -1 && errno == EINTR);
  return rc == 0;
}

bool simple_file_append_rubbish(const char* path, int64_t count, bool truncate) {
  if (path == nullptr) BV_FAIL("simple_file_append_rubbish: file name argument is NULL.");
  if (count < 1) return true;
  // Owning the buffer with mem_free as deleter releases it on the failed open as well as at the
  // end.
  std::unique_ptr<char, void (*)(void*)> buffer(static_cast<char*>(mem_alloc(kRubbishBuffer)),
                                               mem_free);
  constexpr size_t pattern = sizeof(kRubbish) - 1;
  // The pattern is 32 bytes without its terminator and fits 65536 exactly 2048 times, so the last
  // copy ends at the end of the buffer. A new text must keep a length that divides kRubbishBuffer.
  for (size_t at = 0; at < kRubbishBuffer; at += pattern) memcpy(buffer.get() + at, kRubbish, pattern);

  bv_simple_file file;
  simple_file_initialize(&file);
  if (!simple_file_open(&file, path, truncate, true)) {
    simple_file_finalize(&file);
    return false;
  }
  bool ok = true;
  uint64_t left = static_cast<uint64_t>(count);
  while (left > 0) {
    // A count of 70000 goes out as 65536 and then 4464 bytes. Full pieces end on a pattern
    // boundary, so the text runs on unbroken into the next piece.
    size_t piece = left < kRubbishBuffer ? static_cast<size_t>(left) : kRubbishBuffer;
    if (!simple_file_write(&file, buffer.get(), piece)) {
      ok = false;
      break;
    }
    left -= piece;
  }
  // The file is closed even after a failed write, and a failed close also makes the result false.
  // Pieces already written are not taken back.
  if (!simple_file_close(&file)) ok = false;
  simple_file_finalize(&file);
  return ok;
}

bool simple_file_remove(const char* path) { return bv_os_file.remove(path) == 0; }
