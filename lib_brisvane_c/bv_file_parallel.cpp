/*
 * Lets several threads read and write one file at given offsets, by pairing a bv_file with a
 * shared mutex. Reads of an unbuffered file share the lock; operations that move the file position
 * or change the contents or length hold it exclusively. A write state records how far changes have
 * got: writing marks the file written, a flush moves it to flushed, and a sync after that moves it
 * to clean. Flush and sync use the state to return early when they have nothing to do.
 */
#include "lib_brisvane_c/bv_file_parallel.h"

#include <atomic>
#include <cerrno>
#include <new>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/file_i.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/low/os_file.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/rope.h"

namespace {

// The first pair marks a live record; close overwrites it with the second pair before freeing, so
// the two differ in a dump.
constexpr uint32_t kMagic1 = 0xC6A15084u;
constexpr uint32_t kMagic2 = 0xD634FA10u;
constexpr uint32_t kDeadMagic1 = 0x395EAF7Bu;
constexpr uint32_t kDeadMagic2 = 0x29CB05EFu;

// Writes, zeroing and length changes set kWritten from any state; flush goes from kWritten to
// kFlushed, and sync from kFlushed to kClean.
constexpr uint32_t kClean = 0;
constexpr uint32_t kFlushed = 1;
constexpr uint32_t kWritten = 2;

}  // namespace

// Owns the file, the lock and the lock's name; bv_file_parallel_close releases all three.
struct bv_file_parallel {
  uint32_t magic1;
  bv_file* file;
  rope* lock_name;
  mutex_shared* lock;
  std::atomic<uint32_t> write_state;  // changed under the exclusive lock
  uint32_t magic2;
};

namespace {

void bv_file_parallel_check(const bv_file_parallel* f) {
  if (f == nullptr) BV_FAIL("NULL Parallel File!");
  if (f->magic1 != kMagic1) BV_FAIL("Corrupt magic1!");
  if (f->magic2 != kMagic2) BV_FAIL("Corrupt magic2!");
}

// Holds the file's lock in one mode for a scope.
class Locked {
 public:
  // The mode is kept so that the destructor unlocks in the same mode, on early returns too.
  Locked(bv_file_parallel* f, bool exclusive)
      : lock_(f->lock), mode_(exclusive ? kMutexLockExclusive : kMutexLockShared) {
    mutex_shared_lock(lock_, mode_);
  }
  ~Locked() { mutex_shared_unlock(lock_, mode_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  mutex_shared* lock_;
  int mode_;
};

// Gaps before a write past the end longer than this are left as holes.
constexpr uint64_t kHoleAbove = uint64_t{64} << 20;

// The file's length including bytes a buffered stream still holds: those
// lie at the end, and a gap or clip computed without them would zero or
// skip them.
error_stack* length_with_buffered(bv_file* file, uint64_t* length) {
  *length = 0;
  if (file_is_buffered(file)) {
    // If the flush fails, the length stays 0 and the caller must not use it.
    if (error_stack* error = file_flush(file)) return error;
  }
  return file_get_length(file, length);
}

}  // namespace

error_stack* bv_file_parallel_open(bv_log*, bv_file_parallel** out, const char* path, uint32_t flags) {
  *out = nullptr;
  rope* name = rope_printf("File Parallel Mutex - File %s", path);
  // The lock is made before the file is opened, so a failure here leaves no file to close.
  mutex_shared* lock = mutex_shared_create(rope_data_const(name), 0);
  if (lock == nullptr) {
    rope_destroy(name);
    error_stack* error = errstack_create(50010, "Internal reference #AB5CD5AE");
    errstack_add(error, "Out of memory or other system resources.");
    errstack_add(error, "Error creating shared mutex.");
    return error;
  }
  bv_file* file = nullptr;
  error_stack* error = file_open(&file, path, flags);
  if (error != nullptr) {
    // Undoes the earlier steps in reverse order; *out is still NULL.
    mutex_shared_destroy_free(lock);
    rope_destroy(name);
    return error;
  }
  void* memory = mem_alloc(sizeof(bv_file_parallel));
  // mem_alloc gives raw memory, and the atomic member needs construction; close calls the
  // destructor by hand to match.
  auto* f = new (memory) bv_file_parallel;
  f->magic1 = kMagic1;
  f->file = file;
  f->lock_name = name;
  f->lock = lock;
  f->write_state.store(kClean);
  f->magic2 = kMagic2;
  *out = f;
  return nullptr;
}

// Takes no lock, since it destroys it: no other thread may still be using the record. The record
// is gone even when an error is returned, so the call can't be repeated.
error_stack* bv_file_parallel_close(bv_file_parallel* f) {
  bv_file_parallel_check(f);
  error_stack* error = file_close(f->file);
  mutex_shared_destroy_free(f->lock);
  rope_destroy(f->lock_name);
  f->magic1 = kDeadMagic1;
  f->magic2 = kDeadMagic2;
  f->~bv_file_parallel();
  mem_free(f);
  return error;
}

const char* bv_file_parallel_get_name(const bv_file_parallel* f) {
  bv_file_parallel_check(f);
  return file_get_name(f->file);
}

const char* bv_file_parallel_lock_name(const bv_file_parallel* f) {
  bv_file_parallel_check(f);
  return rope_data_const(f->lock_name);
}

uint32_t bv_file_parallel_write_state(const bv_file_parallel* f) {
  bv_file_parallel_check(f);
  // Read without the lock, so the value may be out of date as soon as it is returned.
  return f->write_state.load();
}

error_stack* bv_file_parallel_get_length(bv_file_parallel* f, uint64_t* length) {
  bv_file_parallel_check(f);
  return file_get_length(f->file, length);
}

error_stack* bv_file_parallel_rename(bv_file_parallel* f, const char* new_name) {
  bv_file_parallel_check(f);
  return file_rename(f->file, new_name);
}

// Uses two paths. An unbuffered file is read with pread, which takes its own offset and leaves the
// file position alone, so readers can run side by side. A buffered file needs a seek followed by a
// read, and the exclusive lock keeps another thread from moving the position between them.
error_stack* bv_file_parallel_read_at(bv_file_parallel* f, void* buffer, uint64_t offset,
                                      size_t size, size_t* count) {
  bv_file_parallel_check(f);
  *count = 0;
  if (!file_is_buffered(f->file)) {
    Locked held(f, false);
    int fd = file_get_descriptor(f->file);
    ssize_t got = bv_retry_eintr(
        [&] { return bv_os_file.pread(fd, buffer, size, static_cast<off_t>(offset)); });
    if (got < 0) {
      // Saved at once, because later calls may change errno.
      int error = errno;
      error_stack* result =
          errstack_from_errno_value(error, "Error reading from file \"%s\".", file_get_name(f->file));
      errstack_add(result, "%s", bv_error_text(error));
      return result;
    }
    *count = static_cast<size_t>(got);
    // A short read is no error: *count may be less than size, and is 0 at the end of the file.
    return nullptr;
  }
  Locked held(f, true);
  error_stack* error = file_seek(f->file, static_cast<int64_t>(offset), 0);
  if (error == nullptr) error = file_read(f->file, buffer, size, count);
  return error;
}

// The gap between the old end and offset reads as zeros and is included in *count. With a file of
// 100 bytes, writing 20 bytes at offset 150 adds 50 zeros and reports 70. If filling the gap or
// seeking fails, *count stays 0.
error_stack* bv_file_parallel_write_at(bv_file_parallel* f, const void* bytes, size_t length,
                                       uint64_t offset, uint64_t* count) {
  bv_file_parallel_check(f);
  *count = 0;
  Locked held(f, true);
  // Set before any work, so a write that fails halfway still leaves the file due for a flush.
  f->write_state.store(kWritten);
  uint64_t current = 0;
  error_stack* error = length_with_buffered(f->file, &current);
  if (error != nullptr) return error;
  int64_t zeros = 0;
  // The first test keeps the unsigned subtraction from wrapping. A gap of exactly 64 MiB is still
  // filled by writing.
  if (offset > current && offset - current > kHoleAbove) {
    // A long gap (a block far past the end, as a stash's block count
    // allows, or a damaged count claiming petabytes) becomes a hole that
    // reads as zeros: writing it would cost its whole length in time and
    // disk, and a length the file system cannot hold fails at once.
    error = file_set_length(f->file, offset);
    if (error == nullptr) error = file_seek(f->file, static_cast<int64_t>(offset), 0);
    // The hole counts as zeros written, so *count means the same for both kinds of gap.
    if (error == nullptr) zeros = static_cast<int64_t>(offset - current);
  } else if (offset > current) {
    error = file_seek(f->file, static_cast<int64_t>(current), 0);
    // Starts at the old end and finishes at offset, so the data can follow without another seek.
    if (error == nullptr) error = file_write_zeros(f->file, offset - current, &zeros);
  } else {
    // An offset equal to the current length lands here too and simply appends.
    error = file_seek(f->file, static_cast<int64_t>(offset), 0);
  }
  if (error != nullptr) return error;
  int64_t written = 0;
  error = file_write(f->file, bytes, length, &written);
  *count = static_cast<uint64_t>(zeros) + (written > 0 ? static_cast<uint64_t>(written) : 0);
  return error;
}

// Without extend, the range is cut at the end of the file: with a length of 100, zeroing 50 bytes
// from offset 80 writes 20 and gives a new length of 100.
error_stack* bv_file_parallel_zero_range(bv_file_parallel* f, uint64_t offset, uint64_t length,
                                         bool extend, uint64_t* count, uint64_t* new_length) {
  bv_file_parallel_check(f);
  *count = 0;
  *new_length = 0;
  Locked held(f, true);
  uint64_t end = offset + length;
  uint64_t current = 0;
  if (!extend) {
    error_stack* error = length_with_buffered(f->file, &current);
    if (error != nullptr) return error;
    // The range lies wholly past the end; nothing is written and the write state is left alone.
    if (offset >= current) {
      *new_length = current;
      return nullptr;
    }
    if (end > current) {
      end = current;
      length = end - offset;
    }
  }
  f->write_state.store(kWritten);
  int64_t written = 0;
  error_stack* error = file_seek(f->file, static_cast<int64_t>(offset), 0);
  if (error == nullptr) error = file_write_zeros(f->file, length, &written);
  *new_length = current > end ? current : end;
  // Unlike bv_file_parallel_write_at, a failure reports a count of 0 even if some zeros were
  // written.
  if (error == nullptr) *count = static_cast<uint64_t>(written);
  return error;
}

error_stack* bv_file_parallel_set_length(bv_file_parallel* f, uint64_t length) {
  bv_file_parallel_check(f);
  Locked held(f, true);
  // Bytes still in a stream buffer would land after the cut when flushed.
  error_stack* error = file_is_buffered(f->file) ? file_flush(f->file) : nullptr;
  if (error == nullptr) error = file_set_length(f->file, length);
  // Set even after a failure, so a later flush and sync are not skipped.
  f->write_state.store(kWritten);
  return error;
}

error_stack* bv_file_parallel_flush(bv_file_parallel* f) {
  bv_file_parallel_check(f);
  // A cheap look without the lock; the state is tested again below because another thread may have
  // flushed while this one waited.
  if (f->write_state.load() != kWritten) return nullptr;
  Locked held(f, true);
  if (f->write_state.load() != kWritten) return nullptr;
  error_stack* error = file_flush(f->file);
  // After a failure the state stays kWritten, so the next call tries again.
  if (error == nullptr) f->write_state.store(kFlushed);
  return error;
}

error_stack* bv_file_parallel_sync(bv_file_parallel* f) {
  bv_file_parallel_check(f);
  if (f->write_state.load() == kClean) return nullptr;
  Locked held(f, true);
  if (f->write_state.load() == kClean) return nullptr;
  error_stack* error = file_sync(f->file);
  // Only a flushed file becomes clean. One still marked kWritten is synced but keeps its state, so
  // reaching kClean takes a flush and then a sync.
  if (error == nullptr && f->write_state.load() == kFlushed) f->write_state.store(kClean);
  return error;
}

error_stack* bv_file_parallel_reconstruct(bv_file_parallel* f, bool* reconstructed) {
  bv_file_parallel_check(f);
  Locked held(f, true);
  error_stack* error = file_reconstruct(f->file, reconstructed);
  // The flag is read only on success; a file that was not reconstructed keeps its state.
  if (error == nullptr && *reconstructed) f->write_state.store(kClean);
  return error;
}

// The size argument is ignored. The work goes by file name, not through the open file, while the
// exclusive lock holds off reads and writes made through this record.
error_stack* bv_file_parallel_extend_allocation(bv_file_parallel* f, uint64_t) {
  bv_file_parallel_check(f);
  Locked held(f, true);
  return file_extend_allocation(file_get_name(f->file));
}

error_stack* bv_file_parallel_release_allocation(bv_file_parallel* f, uint64_t) {
  bv_file_parallel_check(f);
  Locked held(f, true);
  return file_release_allocation(file_get_name(f->file));
}
