/*
 * Wraps calls of the foundation library, so that failures reach the engine with its own BP_ERR
 * codes and I/O is added to the statistics counters. A typical wrapper makes the foundation call,
 * counts it, and passes the error to Mapped, which rewrites the code in place; a null error stack
 * means success, and a returned one belongs to the caller. Since mapping overwrites the foundation
 * code, tests such as "was the entry missing" must come first. Small groups of calls have their
 * own mapping: threads, shared memory, memory and disk bitmaps. The file type, decompression and
 * block check calls pass foundation errors on unmapped.
 */
#include "revireraz/lib/bp_wrapper.h"

#include "revireraz/lib/bp_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_bitmap.h"
#include "lib_brisvane_c/bv_disk_bitmap.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_shared_memory.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/compress.h"
#include "lib_brisvane_c/condition.h"
#include "lib_brisvane_c/dirread.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/filemisc.h"
#include "lib_brisvane_c/huge_pool.h"
#include "lib_brisvane_c/io_stat.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_aligned.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/pid_file.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/sf_md5.h"
#include "lib_brisvane_c/usebanks.h"
#include "lib_brisvane_c/worker_threads.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_statistics.h"

namespace {

// Foundation codes the mapping distinguishes.
constexpr int32_t kFoundationNoEntry = 50005;
// The general mapping has no case for this code, so it would become a plain I/O error there;
// bp_wrapper_create_file_object tests for it before mapping.
constexpr int32_t kFoundationExists = 50006;
constexpr int32_t kFoundationNoSpace = 50007;
constexpr int32_t kFoundationNoResources = 50010;
constexpr int32_t kFoundationCorrupt = 50014;

constexpr const char* kNoResources = "Out of memory or other system resources.";

// A null statistics object switches counting off. The test is needed here because the statistics
// functions treat a null object as misuse and stop the process.
void Count(bp_statistics_t* stats, bv_log* log, uint32_t id, int64_t value) {
  if (stats != nullptr) bp_statistics_add(stats, log, id, value);
}

void CountIo(bp_statistics_t* stats, bv_log* log, const bv_io_stat* io) {
  if (stats != nullptr) bp_statistics_add_file_stats(stats, log, io);
}

// Hands back the same stack it was given, so wrappers can return the result of a foundation call
// directly. The foundation code is gone afterwards, while the text lines stay.
error_stack* Mapped(error_stack* error, bool pool_file) {
  if (error != nullptr) bp_wrapper_set_error_code(error, pool_file);
  return error;
}

// As Mapped, first noting whether the failure was a missing entry.
error_stack* MappedMissing(error_stack* error, bool pool_file, bool* missing) {
  // Has to run before Mapped, which replaces 50005 by an I/O code. It also writes false on
  // success, so the flag is set on every path where the caller passed one.
  if (missing != nullptr) *missing = error != nullptr && errstack_code(error) == kFoundationNoEntry;
  return Mapped(error, pool_file);
}

// The stack already carries its BP_ERR code, so callers return it as it is. Sending it through
// Mapped would drop into the default case and turn it into an I/O error.
error_stack* NoResources(const char* what) {
  error_stack* error = errstack_create(BP_ERR_OUT_OF_SYSTEM_RESOURCES, "%s", kNoResources);
  errstack_add(error, "%s", what);
  return error;
}

// Reads until length bytes arrived or the file ends; every read is counted.
// A direct read stops at a short read that leaves an unaligned position (the
// end of the file): going on from there would be refused.
error_stack* ReadFully(bp_statistics_t* stats, bv_log* log, bool pool_file, bv_file* file, void* buffer,
                       uint64_t length, uint64_t* total, bool direct = false) {
  *total = 0;
  auto* bytes = static_cast<uint8_t*>(buffer);
  while (*total < length) {
    size_t got = 0;
    // Each round asks only for the rest: with 1000 bytes wanted and 300 delivered, the next read
    // goes to offset 300 for 700. The wrapper called here has mapped the error already, so it is
    // returned unchanged, with total still holding what earlier rounds read.
    error_stack* error = bp_wrapper_file_read(stats, log, pool_file, file, bytes + *total, length - *total, &got);
    if (error != nullptr) return error;
    // A read of zero bytes is the end of the file and not a failure. Callers have to compare total
    // with length to notice a short file.
    if (got == 0) break;
    *total += got;
    // For a 1300 byte file read into 4096 bytes, the first read gives 1300, and 1300 % 512 is 276,
    // so the loop ends without the extra read that would confirm the end.
    if (direct && *total % 512 != 0) break;
  }
  return nullptr;
}

}  // namespace

// Pass a stack through once only: on a second pass the foundation code is no longer there to
// switch on, and a more exact code would be replaced by the general I/O one.
void bp_wrapper_set_error_code(error_stack* stack, bool pool_file) {
  if (stack == nullptr) return;
  int32_t code;
  switch (errstack_code(stack)) {
    case kFoundationNoSpace:
      // The flag tells the engine's own files from a client's. A full disk, 50007, becomes
      // BP_ERR_DISK_FULL for a pool file and BP_ERR_FILE_FULL otherwise, so the caller can say
      // which side ran out of space. Codes without a case of their own, a missing entry among
      // them, become the I/O error of the same side.
      code = pool_file ? BP_ERR_DISK_FULL : BP_ERR_FILE_FULL;
      break;
    case kFoundationNoResources:
      code = BP_ERR_OUT_OF_SYSTEM_RESOURCES;
      break;
    case kFoundationCorrupt:
      code = BP_ERR_CORRUPT;
      break;
    default:
      code = pool_file ? BP_ERR_POOL_IO : BP_ERR_FILE_IO;
      break;
  }
  errstack_set_code(stack, code);
}

error_stack* bp_error_create_out_of_memory(const char* site, uint64_t requested) {
  long pages = sysconf(_SC_AVPHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  // sysconf returns -1 when it can't tell, and that would become a huge number once unsigned. The
  // tests for positive values report 0 available instead; 1000 pages of 4096 bytes give 4096000.
  uint64_t available = pages > 0 && page_size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size) : 0;
  error_stack* error =
      errstack_create(BP_ERR_OUT_OF_MEMORY, "Internal reference #%s.", site != nullptr ? site : "NULL");
  // Lines go from the internal detail to the plain message, which is added last. The allocator's
  // figures are asked for only once it is initialised, so this also works for a failure very early
  // in the process.
  errstack_add(error, "Requested %lu Allocated %lu Available %lu (bytes).", static_cast<unsigned long>(requested),
               static_cast<unsigned long>(usebanks_is_initialised() ? usebanks_bytes_allocated() : 0),
               static_cast<unsigned long>(available));
  // The allocator's own text is optional: before initialisation, or when it is null or empty, no
  // line is added for it.
  const char* last = usebanks_is_initialised() ? usebanks_last_oom_text() : nullptr;
  if (last != nullptr && last[0] != '\0') errstack_add(error, "%s", last);
  errstack_add(error, "Out of memory.");
  return error;
}

void bp_statistics_add_file_stats(bp_statistics_t* stats, bv_log* log, const bv_io_stat* io) {
  // The closing BP_STAT_END entry is what stops bp_statistics_add_list, so it must stay last when
  // a counter is added. Each value is added to what the counter holds, so passing the same I/O
  // object twice counts its work twice.
  const bp_statistics_value values[] = {
      {BP_STAT_OPEN_COUNT, static_cast<int64_t>(iostat_get_opens(io))},
      {BP_STAT_READ_COUNT, static_cast<int64_t>(iostat_get_reads(io))},
      {BP_STAT_READ_BYTES, static_cast<int64_t>(iostat_get_read_bytes(io))},
      {BP_STAT_SEEK_COUNT, static_cast<int64_t>(iostat_get_seeks(io))},
      {BP_STAT_WRITE_COUNT, static_cast<int64_t>(iostat_get_writes(io))},
      {BP_STAT_WRITE_BYTES, static_cast<int64_t>(iostat_get_written_bytes(io))},
      {BP_STAT_ALLOC_NEW_COUNT, static_cast<int64_t>(iostat_get_new_allocations(io))},
      {BP_STAT_ALLOC_EXISTING_COUNT, static_cast<int64_t>(iostat_get_extended_allocations(io))},
      {BP_STAT_ALLOC_BYTES, static_cast<int64_t>(iostat_get_allocated_bytes(io))},
      {BP_STAT_UNALLOC_COUNT, static_cast<int64_t>(iostat_get_releases(io))},
      {BP_STAT_UNALLOC_BYTES, static_cast<int64_t>(iostat_get_released_bytes(io))},
      {BP_STAT_UNUSED_ALLOC_BYTES, static_cast<int64_t>(iostat_get_unused_allocation_bytes(io))},
      {BP_STAT_END, 0},
  };
  bp_statistics_add_list(stats, log, values);
}

// ---- Files ----

error_stack* bp_wrapper_file_open(bp_statistics_t* stats, bv_log* log, bool pool_file, const char* path,
                                  uint32_t flags, bv_file** out, bool* missing) {
  *out = nullptr;
  error_stack* error = file_open(out, path, flags);
  if (error == nullptr) {
    // Only an open that worked is counted here, while several wrappers below count the attempt
    // before they know the outcome. Passing a null error on to MappedMissing is what sets missing
    // to false.
    Count(stats, log, BP_STAT_OPEN_COUNT, 1);
    return MappedMissing(nullptr, pool_file, missing);
  }
  // The path is added only for a create; for other opens the foundation's own lines stand alone.
  // Adding it leaves the code alone, so the missing entry test that follows still sees the
  // original.
  if ((flags & FILE_CREATE) != 0) errstack_add(error, "Error creating file \"%s\".", path);
  return MappedMissing(error, pool_file, missing);
}

error_stack* bp_wrapper_sync_directory(bp_statistics_t* stats, bv_log* log, bool pool_file, const char* path) {
  Count(stats, log, BP_STAT_OPEN_COUNT, 1);
  return Mapped(file_sync_directory(path), pool_file);
}

error_stack* bp_wrapper_open_console(int which, bv_file** out) {
  *out = file_get_console(which);
  if (*out != nullptr) return nullptr;
  // errno is saved at once, before building the error can change it. Zero is replaced by EBADF, so
  // that the text names an actual error when the console lookup left errno unset.
  int e = errno;
  error_stack* error = errstack_create(BP_ERR_FILE_IO, "%s", bv_error_text(e != 0 ? e : EBADF));
  errstack_add(error, "Internal reference #E2144136.");
  errstack_add(error, "Error opening console.");
  return error;
}

error_stack* bp_wrapper_file_read(bp_statistics_t* stats, bv_log* log, bool pool_file, bv_file* file, void* buffer,
                                  size_t length, size_t* got) {
  *got = 0;
  error_stack* error = file_read(file, buffer, length, got);
  // After a failure the count is forced to 0, whatever file_read left in it, so the caller and the
  // byte counter both see nothing read. The attempt itself still raises the read count.
  if (error != nullptr) *got = 0;
  Count(stats, log, BP_STAT_READ_COUNT, 1);
  Count(stats, log, BP_STAT_READ_BYTES, static_cast<int64_t>(*got));
  return Mapped(error, pool_file);
}

error_stack* bp_wrapper_file_read_line(bp_statistics_t* stats, bv_log* log, bool pool_file, bv_file* file,
                                       uint64_t line_number, rope* line, size_t maximum) {
  error_stack* error = file_read_line(file, line, maximum);
  Count(stats, log, BP_STAT_READ_COUNT, 1);
  Count(stats, log, BP_STAT_READ_BYTES, static_cast<int64_t>(rope_length(line)));
  if (error == nullptr) return nullptr;
  // Tests the foundation's code, so it must stand before Mapped. A line that fills the maximum and
  // fails with the unspecified code gets an extra line with the limit and the caller's line
  // number, to tell a too long line from a device error.
  if (errstack_code(error) == kErrUnspecified && rope_length(line) >= maximum)
    errstack_add(error, "Maximum line length reached (%lu) on line %lu.", static_cast<unsigned long>(maximum),
                 static_cast<unsigned long>(line_number));
  errstack_add(error, "Error reading from file \"%s\".", file_get_name(file));
  return Mapped(error, pool_file);
}

error_stack* bp_wrapper_file_load_rope(bp_statistics_t* stats, bv_log* log, bool pool_file, const char* path,
                                       uint64_t maximum, rope* out) {
  error_stack* error = file_load(path, FILE_BINARY, out);
  // The whole file is loaded first and cut afterwards, so maximum limits the result and not the
  // memory needed on the way. A maximum of 0 means no limit.
  if (error == nullptr && maximum != 0 && rope_length(out) > maximum) rope_truncate(out, maximum);
  uint64_t length = error == nullptr ? rope_length(out) : 0;
  Count(stats, log, BP_STAT_OPEN_COUNT, 1);
  Count(stats, log, BP_STAT_READ_BYTES, static_cast<int64_t>(length));
  // The number of reads is derived from the length, one per started MiB: 2.5 MiB gives 2 + 1 = 3.
  // An empty file or a failed load counts as one read.
  Count(stats, log, BP_STAT_READ_COUNT, static_cast<int64_t>((length >> 20) + 1));
  return Mapped(error, pool_file);
}

error_stack* bp_wrapper_file_load(bp_statistics_t* stats, bv_log* log, bool pool_file, const char* path,
                                  uint64_t offset, uint64_t length, void* buffer, bool* missing, uint64_t* bytes) {
  *missing = false;
  *bytes = 0;
  // I/O is collected in a local object and added to the statistics in one step at the end, and
  // only when open, seek, reads and close all worked.
  bv_io_stat io;
  iostat_init(&io);
  bv_file* file = nullptr;
  error_stack* error = file_open(&file, path, FILE_RDONLY | FILE_BINARY);
  if (error == nullptr) {
    iostat_add_opens(&io, 1);
    if (offset != 0) {
      iostat_add_seeks(&io, 1);
      error = file_seek(file, static_cast<int64_t>(offset), 0);
    }
    auto* target = static_cast<uint8_t*>(buffer);
    while (error == nullptr && *bytes < length) {
      size_t got = 0;
      error = file_read(file, target + *bytes, length - *bytes, &got);
      if (error != nullptr) break;
      iostat_add_reads(&io, 1, got);
      // Reaching the end early is a success with fewer bytes than asked for. Loading 4096 bytes
      // from a 1000 byte file takes two reads, the second of them empty, and leaves 1000 in bytes.
      if (got == 0) break;
      *bytes += got;
    }
    // The close runs even after a failed seek or read, so the handle isn't left open, and chaining
    // keeps an earlier error together with one from the close.
    error = errstack_chain(error, file_close(file));
  }
  if (error == nullptr) {
    CountIo(stats, log, &io);
  } else {
    *bytes = 0;
    *missing = errstack_code(error) == kFoundationNoEntry;
  }
  // Reached on success and on failure alike, after the counters have been copied out. On failure
  // the buffer may hold part of the data although bytes says 0.
  iostat_finalise(&io);
  return Mapped(error, pool_file);
}

error_stack* bp_wrapper_file_seek(bp_statistics_t* stats, bv_log* log, bool pool_file, bv_file* file, int64_t offset,
                                  int origin) {
  Count(stats, log, BP_STAT_SEEK_COUNT, 1);
  return Mapped(file_seek(file, offset, origin), pool_file);
}

error_stack* bp_wrapper_file_read_range(bp_statistics_t* stats, bv_log* log, bool pool_file, const char* path,
                                        uint64_t offset, uint64_t length, uint32_t extra_flags, void* buffer,
                                        uint64_t* bytes) {
  *bytes = 0;
  bv_file* file = nullptr;
  // The open's own code tells a missing file from others; map it here.
  error_stack* error = file_open(&file, path, FILE_RDONLY | FILE_BINARY | extra_flags);
  if (error != nullptr) {
    if (errstack_code(error) == kFoundationNoEntry) {
      // A missing file is not a failure here: the error is released, a warning is logged and null
      // is returned with bytes at 0. Callers must look at bytes, since a null result alone doesn't
      // mean that data arrived.
      errstack_destroy(error);
      BP_LOG(log, LOG_WARNING, "File \"%s\" is missing.", path);
      return nullptr;
    }
    // Sets the I/O code directly instead of using the general mapping, so other open failures look
    // the same to the caller, even a shortage of system resources.
    errstack_set_code(error, pool_file ? BP_ERR_POOL_IO : BP_ERR_FILE_IO);
    return error;
  }
  Count(stats, log, BP_STAT_OPEN_COUNT, 1);
  if (offset != 0) error = bp_wrapper_file_seek(stats, log, pool_file, file, static_cast<int64_t>(offset), 0);
  if (error == nullptr) {
    // The direct flag must match how the file was opened, as it makes ReadFully stop at an
    // unaligned end. A short result is logged as truncated and still returned as success.
    error = ReadFully(stats, log, pool_file, file, buffer, length, bytes, (extra_flags & FILE_DIRECT) != 0);
    if (error == nullptr && *bytes < length) BP_LOG(log, LOG_WARNING, "File \"%s\" is truncated.", path);
  }
  // Closes on every path after the open. The first failure wins: a close error is returned only
  // when seek and read worked, and is otherwise destroyed so that it doesn't leak.
  error_stack* close_error = bp_wrapper_file_close(pool_file, file);
  if (error == nullptr) return close_error;
  if (close_error != nullptr) errstack_destroy(close_error);
  return error;
}

error_stack* bp_wrapper_file_truncate(bp_statistics_t* stats, bv_log* log, bool pool_file, const char* path,
                                      uint64_t length, bool* missing) {
  Count(stats, log, BP_STAT_TRUNCATE_COUNT, 1);
  return MappedMissing(file_truncate_by_name(path, length), pool_file, missing);
}

error_stack* bp_wrapper_file_write(bp_statistics_t* stats, bv_log* log, bool pool_file, bv_file* file,
                                   const void* buffer, size_t length) {
  int64_t written = 0;
  error_stack* error = file_write(file, buffer, length, &written);
  Count(stats, log, BP_STAT_WRITE_COUNT, 1);
  // Bytes that reached the file before a failure are counted too. A negative result is taken as 0,
  // because adding it would lower the counter.
  Count(stats, log, BP_STAT_WRITE_BYTES, written > 0 ? written : 0);
  return Mapped(error, pool_file);
}

error_stack* bp_wrapper_file_write_line(bp_statistics_t* stats, bv_log* log, bool pool_file, bv_file* file,
                                        const char* text) {
  error_stack* error = file_write_line(file, true, text);
  Count(stats, log, BP_STAT_WRITE_COUNT, 1);
  // Counts the length of the text alone, whether or not the write worked.
  Count(stats, log, BP_STAT_WRITE_BYTES, static_cast<int64_t>(strlen(text)));
  return Mapped(error, pool_file);
}

error_stack* bp_wrapper_file_exists(bp_statistics_t* stats, bv_log* log, bool pool_file, const char* path,
                                    bool* exists) {
  Count(stats, log, BP_STAT_OPEN_COUNT, 1);
  return Mapped(file_exists(path, exists), pool_file);
}

error_stack* bp_wrapper_file_close(bool pool_file, bv_file* file) { return Mapped(file_close(file), pool_file); }

// Adds the file name to a close failure, which the plain close above doesn't do. The copied name
// is released on both paths.
error_stack* bp_wrapper_file_close_named(bool pool_file, bv_file* file) {
  // The object is gone after the close, so keep its name first.
  rope* name = rope_create_from_text(file_get_name(file));
  error_stack* error = file_close(file);
  if (error != nullptr) {
    bp_wrapper_set_error_code(error, pool_file);
    errstack_add(error, "Error closing file \"%s\".", rope_data_const(name));
  }
  rope_destroy(name);
  return error;
}

error_stack* bp_wrapper_file_get_type(bp_statistics_t* stats, bv_log* log, const char* path, bool follow,
                                      ft_k* kind) {
  Count(stats, log, BP_STAT_OPEN_COUNT, 2);
  // Returned without mapping: the caller gets the foundation's code here, and must compare with
  // that and not with a BP_ERR value.
  return file_get_type(path, strlen(path), follow, kind);
}

error_stack* bp_wrapper_create_file_object(bp_statistics_t* stats, bv_log* log, bool pool_file, const char* path,
                                           ft_k kind, bool* missing) {
  Count(stats, log, BP_STAT_OPEN_COUNT, 1);
  error_stack* error = file_create_object(path, strlen(path), kind);
  if (error != nullptr && errstack_code(error) == kFoundationExists) {
    // This path goes around MappedMissing, so the flag has to be cleared by hand. The existing
    // entry gets its own code, which lets a caller treat "already there" differently from an I/O
    // error.
    if (missing != nullptr) *missing = false;
    errstack_set_code(error, BP_ERR_EXISTS);
    return error;
  }
  return MappedMissing(error, pool_file, missing);
}

error_stack* bp_wrapper_delete(bp_statistics_t* stats, bv_log* log, bool pool_file, const char* path, ft_k kind,
                               bool* missing) {
  // Only single entries may be deleted through here, as exactly one delete is counted per call. A
  // directory is a caller's bug and stops the process.
  if (kind == FT_DIRECTORY) BV_FAIL("Wrapper does not capture dir delete stats.");
  Count(stats, log, BP_STAT_DELETE_COUNT, 1);
  return MappedMissing(file_delete_object(path, strlen(path), kind), pool_file, missing);
}

error_stack* bp_wrapper_file_copy(bp_statistics_t* stats, bv_log* log, bool pool_file, const char* source,
                                  const char* target) {
  Count(stats, log, BP_STAT_OPEN_COUNT, 2);
  // Has to be asked before the copy, since afterwards the target would exist in any case. A target
  // that is replaced counts as one delete, besides the two opens for source and target.
  if (file_can_open(target)) Count(stats, log, BP_STAT_DELETE_COUNT, 1);
  return Mapped(file_copy_contents(source, strlen(source), target, strlen(target)), pool_file);
}

error_stack* bp_wrapper_directory_exists(bp_statistics_t* stats, bv_log* log, const char* path, bool* exists) {
  Count(stats, log, BP_STAT_OPEN_COUNT, 1);
  error_stack* error = file_directory_exists(path, exists);
  // There is no pool flag here: whatever the cause, a failure is reported as a pool I/O error.
  if (error != nullptr) errstack_set_code(error, BP_ERR_POOL_IO);
  return error;
}

error_stack* bp_wrapper_file_save(bp_statistics_t* stats, bv_log* log, bool pool_file, const char* path,
                                  uint32_t flags, const void* buffer, size_t length, int64_t* written, bool sync) {
  int64_t count = 0;
  error_stack* error = file_save(path, flags, sync, buffer, length, &count);
  Count(stats, log, BP_STAT_OPEN_COUNT, 1);
  Count(stats, log, BP_STAT_WRITE_COUNT, 1);
  Count(stats, log, BP_STAT_WRITE_BYTES, count > 0 ? count : 0);
  // The caller gets the raw count from file_save, while the counter above takes a negative one as
  // 0. A null pointer means that the caller doesn't want it.
  if (written != nullptr) *written = count;
  return Mapped(error, pool_file);
}

error_stack* bp_wrapper_file_overwrite(bp_statistics_t* stats, bv_log* log, bool pool_file, const char* path,
                                       const void* buffer, size_t length, bool sync) {
  bv_file* f = nullptr;
  // FILE_CREATE is not among the flags, which sets this apart from a save: it is meant for a file
  // that is already there.
  error_stack* error = file_open(&f, path, FILE_BINARY | FILE_WRONLY | FILE_UNBUFFERED);
  int64_t count = 0;
  if (error == nullptr) {
    // An empty buffer skips the write, and a failed write skips the sync, but the close runs
    // either way. One open and one write are counted whatever happened, even when the open itself
    // failed.
    if (length != 0) error = file_write(f, buffer, length, &count);
    if (error == nullptr && sync) error = file_sync(f);
    error = errstack_chain(error, file_close(f));
  }
  Count(stats, log, BP_STAT_OPEN_COUNT, 1);
  Count(stats, log, BP_STAT_WRITE_COUNT, 1);
  Count(stats, log, BP_STAT_WRITE_BYTES, count > 0 ? count : 0);
  return Mapped(error, pool_file);
}

// ---- Directories ----

error_stack* bp_wrapper_dirread_open(bool pool_file, const char* path, bv_dirread** out) {
  *out = nullptr;
  // The reader is created first and opened second, so a failed open has to destroy it here, and
  // out stays null. On success the caller owns it and gives it back through
  // bp_wrapper_dirread_close.
  bv_dirread* reader = bv_dirread_create();
  error_stack* error = bv_dirread_open(reader, path, strlen(path));
  if (error != nullptr) {
    bv_dirread_destroy(reader);
    return Mapped(error, pool_file);
  }
  *out = reader;
  return nullptr;
}

error_stack* bp_wrapper_dirread_next(bool pool_file, bv_dirread* reader, rope* name, bool* end, bool* is_file,
                                     ft_k* kind_out) {
  *end = false;
  *is_file = false;
  ft_k kind = 0;
  error_stack* error = bv_dirread_next(reader, name, end, true, &kind);
  // The kind is meaningful only when an entry was delivered. At the end of the directory or on an
  // error, is_file stays false and the optional kind is set to 0, so a value from an earlier entry
  // can't be taken for a new one.
  if (error == nullptr && !*end) *is_file = kind == FT_FILE;
  if (kind_out != nullptr) *kind_out = error == nullptr && !*end ? kind : 0;
  return Mapped(error, pool_file);
}

error_stack* bp_wrapper_dirread_close(bool pool_file, bv_dirread* reader) {
  error_stack* error = bv_dirread_close(reader);
  // Destroys the reader even when the close failed, so the pointer must not be used again after
  // either outcome.
  bv_dirread_destroy(reader);
  return Mapped(error, pool_file);
}

// ---- The pool's lock file ----

error_stack* bp_wrapper_lock_file(bp_statistics_t* stats, bv_log* log, const char* path, bv_file** handle) {
  *handle = nullptr;
  // Unlike the wrappers above, which accept null and then don't count, taking the lock demands a
  // statistics object.
  if (stats == nullptr) BV_FAIL("bp_wrapper_lock_file: Statistics object is NULL.");
  // Starting as failed sends the switch to its default case if the lock call returns before it has
  // set a status.
  pid_file_status status = PID_FILE_FAILED;
  uint32_t pid = 0;
  bv_file* file = nullptr;
  error_stack* error = pid_file_lock(path, nullptr, &status, &pid, &file);
  Count(stats, log, BP_STAT_OPEN_COUNT, 1);
  Count(stats, log, BP_STAT_READ_COUNT, 1);
  // The 50 bytes are a flat amount booked for reading the lock file, and again for writing it when
  // the lock is taken; they are not measured.
  Count(stats, log, BP_STAT_READ_BYTES, 50);
  switch (status) {
    case PID_FILE_TAKEN:
      Count(stats, log, BP_STAT_WRITE_COUNT, 1);
      Count(stats, log, BP_STAT_WRITE_BYTES, 50);
      *handle = file;
      return nullptr;
    // A live owner and a stale lock both yield BP_ERR_CONCURRENT_ACCESS and differ only in the
    // text, which names the process in one case and the lock file's path in the other. Callers
    // can't tell them apart by code.
    case PID_FILE_RUNNING:
      return errstack_create(BP_ERR_CONCURRENT_ACCESS,
                             "It appears that the Revireraz is currently opened by a process with a\n"
                             "process ID of %lu. Please wait until that process has closed the\nRevireraz.",
                             static_cast<unsigned long>(pid));
    case PID_FILE_STALE:
      return errstack_create(BP_ERR_CONCURRENT_ACCESS,
                             "The Revireraz lock file is currently still locked, but it appears\n"
                             "that the Revireraz is no longer open. Either wait for the\n"
                             "operating system to free the lock or delete the lock file\n\"%s\".",
                             path);
    default:
      return Mapped(error, true);
  }
}

error_stack* bp_wrapper_unlock_file(bp_statistics_t* stats, bv_log* log, bv_file* handle) {
  error_stack* error = pid_file_unlock(handle, nullptr);
  // A delete is counted only when the unlock worked. The variant below, which keeps the file,
  // counts nothing.
  if (error == nullptr) Count(stats, log, BP_STAT_DELETE_COUNT, 1);
  return Mapped(error, true);
}

error_stack* bp_wrapper_unlock_file_keep(bv_file* handle) { return Mapped(pid_file_unlock_keep(handle, nullptr), true); }

// ---- Renames ----

error_stack* bp_wrapper_rename(bp_statistics_t* stats, bv_log* log, bool pool_file, const char* from,
                               const char* to, bool* missing) {
  Count(stats, log, BP_STAT_RENAME_COUNT, 1);
  if (bv_sys_rename(from, to) == 0) return MappedMissing(nullptr, pool_file, missing);
  // errno must be read before any other call can change it. Turning it into a foundation code
  // first lets MappedMissing recognise a missing entry, which for a rename can be the source or
  // the directory of the target.
  int e = errno;
  error_stack* error = errstack_create(bv_error_code_from_errno(e), "%s", bv_error_text(e));
  errstack_add(error, "Internal reference #5BD2D47A.");
  errstack_add(error, "Error renaming file from \"%s\" to \"%s\".", from, to);
  return MappedMissing(error, pool_file, missing);
}

// ---- Threads and synchronisation ----

error_stack* bp_wrapper_thread_start(void (*function)(void*), void* argument, const char* name, bv_thread** out) {
  *out = bv_thread_create(function, argument, "%s", name);
  // When no thread could be started, the function doesn't run, so whatever argument points to is
  // still the caller's to release. The name is passed through "%s", so a percent sign in it is
  // printed and not interpreted.
  if (*out != nullptr) return nullptr;
  error_stack* error = errstack_create(BP_ERR_OUT_OF_SYSTEM_RESOURCES, "%s", kNoResources);
  errstack_add(error, "Error starting thread \"%s\".", name);
  return error;
}

error_stack* bp_wrapper_create_condition(bv_mutex* mutex, condition** out) {
  *out = condition_create(mutex);
  // The create wrappers from here on share one pattern: out receives the new object or null, and
  // null is turned into the out of resources error with a line naming the kind of object.
  return *out != nullptr ? nullptr : NoResources("Error creating condition.");
}

error_stack* bp_wrapper_create_mutex(bv_mutex** out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  *out = bv_mutex_create_vprintf(kBvMutexRankNone, format, args);
  // Ends the argument list before the result is tested, so that both return paths leave it closed.
  va_end(args);
  return *out != nullptr ? nullptr : NoResources("Error creating mutex.");
}

error_stack* bp_wrapper_create_shared_mutex(const char* name, mutex_shared** out) {
  *out = mutex_shared_create(name, kBvMutexRankNone);
  return *out != nullptr ? nullptr : NoResources("Error creating shared mutex.");
}

error_stack* bp_wrapper_create_mutex_space(const char* name, uint32_t key_size, uint32_t count, uint32_t kind,
                                           mutex_space** out) {
  *out = mutex_space_create(name, key_size, count, kBvMutexRankNone, kind);
  return *out != nullptr ? nullptr : NoResources("Error creating mutex space.");
}

error_stack* bp_wrapper_create_mutex_variable(const char* name, mutex_variable** out) {
  *out = mutex_variable_create(0, name);
  return *out != nullptr ? nullptr : NoResources("Error creating mutex variable.");
}

// ---- Worker threads ----

namespace {

// Any failure to create a worker becomes an out of resources error, whatever code the foundation
// gave. The three wrappers below use it instead of Mapped, which could report an I/O error
// although no file was touched.
error_stack* Resources(error_stack* error) {
  if (error != nullptr) errstack_set_code(error, BP_ERR_OUT_OF_SYSTEM_RESOURCES);
  return error;
}

}  // namespace

error_stack* bp_wrapper_write_thread_create(void* context, bv_file* file, write_thread** out) {
  return Resources(write_thread_create(out, context, file));
}

error_stack* bp_wrapper_read_thread_create(void* context, bv_file* file, read_thread** out) {
  return Resources(read_thread_create(out, context, file));
}

error_stack* bp_wrapper_hash_thread_create(void* context, uint32_t signature_function, hash_thread** out) {
  return Resources(hash_thread_create(out, context, signature_function));
}

error_stack* bp_wrapper_read_thread_wait(bp_statistics_t* stats, bv_log* log, read_thread* thread, size_t* length,
                                         bool* end_of_file) {
  *length = 0;
  *end_of_file = false;
  error_stack* error = read_thread_wait(thread, length, end_of_file);
  // A failed read isn't counted here, unlike in bp_wrapper_file_read. The code is set to
  // BP_ERR_FILE_IO directly, as this wrapper has no pool flag, and length is zeroed so that a
  // partial block isn't used.
  if (error != nullptr) {
    *length = 0;
    errstack_set_code(error, BP_ERR_FILE_IO);
    return error;
  }
  Count(stats, log, BP_STAT_READ_COUNT, 1);
  Count(stats, log, BP_STAT_READ_BYTES, static_cast<int64_t>(*length));
  return nullptr;
}

error_stack* bp_wrapper_write_thread_wait(bp_statistics_t* stats, bv_log* log, bool pool_file,
                                          write_thread* thread) {
  error_stack* error = write_thread_wait(thread);
  if (error != nullptr) return Mapped(error, pool_file);
  Count(stats, log, BP_STAT_WRITE_COUNT, 1);
  // The length is asked from the thread after the wait, once the write is known to have worked; a
  // failed write leaves both counters alone.
  Count(stats, log, BP_STAT_WRITE_BYTES, static_cast<int64_t>(write_thread_length(thread)));
  return nullptr;
}

// ---- Shared memory ----

error_stack* bp_wrapper_shared_memory_attach(int32_t code, const rope* key, uint32_t kind, int mode,
                                             bv_shared_memory** out) {
  error_stack* error = bv_shared_memory_attach(key, kind, mode, out);
  // The caller supplies the code, because the same shared memory calls serve parts of the engine
  // that report different errors.
  if (error != nullptr) errstack_set_code(error, code);
  return error;
}

error_stack* bp_wrapper_shared_memory_detach(int32_t code, bv_shared_memory* segment) {
  error_stack* error = bv_shared_memory_detach(segment);
  // The segment object is destroyed even when detaching failed, so the caller must drop its
  // pointer in both cases.
  bv_shared_memory_destroy(segment);
  if (error != nullptr) errstack_set_code(error, code);
  return error;
}

// ---- Checks and blocks ----

bool bp_wrapper_md5_check(const void* buffer, uint64_t length, const uint8_t digest[16]) {
  return sf_md5_buffer_matches(buffer, length, digest);
}

error_stack* bp_wrapper_decompress_block(const void* source, uint64_t length, void* target, uint64_t capacity,
                                         uint64_t* length_out) {
  // A failure keeps the foundation's code, as does the block check below, so a caller that needs a
  // BP_ERR code has to map it itself.
  return bv_decompress(source, length, target, capacity, length_out);
}

error_stack* bp_wrapper_verify_compressed_block(bv_log*, const void* block, uint64_t compressed_length,
                                                uint64_t uncompressed_length) {
  return bv_compress_verify_block(block, compressed_length, uncompressed_length);
}

// ---- File allocation ----

error_stack* bp_wrapper_file_allocate(bp_statistics_t* stats, bv_log* log, bool pool_file, const char* path,
                                      uint64_t length, bool expand, bool* missing) {
  Count(stats, log, BP_STAT_ALLOC_NEW_COUNT, 1);
  // The requested length is booked before the call, so this counter records what was asked for.
  // The bulk variant below books its bytes afterwards, and only on success.
  Count(stats, log, BP_STAT_ALLOC_BYTES, static_cast<int64_t>(length));
  return MappedMissing(file_create_allocated(path, length, FT_FILE, expand, false), pool_file, missing);
}

error_stack* bp_wrapper_file_bulk_allocate(bp_statistics_t* stats, bv_log* log, bool pool_file,
                                           bv_file_allocation* list, size_t count, bool expand, bool* missing) {
  uint64_t total = 0;
  error_stack* error = file_bulk_allocate(list, count, expand, &total);
  Count(stats, log, BP_STAT_BULK_ALLOC_COUNT, 1);
  // The number of files counted is the size of the list, even when the allocation fails; only the
  // byte total depends on the outcome.
  Count(stats, log, BP_STAT_BULK_ALLOC_FILES_COUNT, static_cast<int64_t>(count));
  // A failed bulk allocation removes what it made: nothing stays allocated.
  Count(stats, log, BP_STAT_ALLOC_BYTES, error == nullptr ? static_cast<int64_t>(total) : 0);
  return MappedMissing(error, pool_file, missing);
}

error_stack* bp_wrapper_file_shrink(bp_statistics_t* stats, bv_log* log, bool pool_file, const char* path,
                                    uint64_t* freed, bool* existed) {
  *existed = true;
  error_stack* error = file_shrink(path, freed);
  Count(stats, log, BP_STAT_UNALLOC_COUNT, 1);
  Count(stats, log, BP_STAT_UNALLOC_BYTES, static_cast<int64_t>(*freed));
  // existed turns false only for a missing entry. With any other failure it stays true, so it must
  // be read together with the returned error.
  if (error != nullptr && errstack_code(error) == kFoundationNoEntry) *existed = false;
  return Mapped(error, pool_file);
}

error_stack* bp_wrapper_file_size(bool pool_file, const char* path, uint64_t* size, uint64_t* allocated,
                                  bool* existed) {
  *existed = true;
  // The foundation takes the allocated size before the file size, the reverse of this wrapper's
  // parameters. Both are pointers of the same type, so the compiler wouldn't notice a swap.
  error_stack* error = file_get_allocated_size(path, allocated, size);
  if (error != nullptr && errstack_code(error) == kFoundationNoEntry) *existed = false;
  return Mapped(error, pool_file);
}

// ---- Memory ----

namespace {

// size + extra, held at the top on overflow so the message stays truthful.
uint64_t Sum(uint64_t size, uint64_t extra) { return size + extra < size ? UINT64_MAX : size + extra; }

}  // namespace

error_stack* bp_wrapper_try_alloc(const char* site, size_t size, void** out) {
  *out = mem_try_alloc(size);
  // On failure out is null and the error names the caller's site and the size it wanted. The
  // result comes from a try function, so running out of memory is reported and doesn't end the
  // process here.
  return *out != nullptr ? nullptr : bp_error_create_out_of_memory(site, size);
}

error_stack* bp_wrapper_try_alloc_aligned(const char* site, size_t size, size_t alignment, void** out) {
  *out = mem_aligned_try_alloc(size, alignment);
  // The message counts the alignment as part of the request: 4096 bytes aligned to 512 are
  // reported as 4608.
  return *out != nullptr ? nullptr : bp_error_create_out_of_memory(site, Sum(size, alignment));
}

error_stack* bp_wrapper_alloc_aligned(const char* site, size_t size, size_t alignment, void** out) {
  *out = mem_aligned_try_alloc_large(size, alignment);
  return *out != nullptr ? nullptr : bp_error_create_out_of_memory(site, Sum(size, alignment));
}

error_stack* bp_wrapper_try_realloc_aligned(const char* site, void** block, size_t size) {
  // The block pointer is updated in place by the foundation; the caller should go on using what it
  // holds and not a copy taken before the call.
  if (mem_aligned_try_realloc(block, size)) return nullptr;
  return bp_error_create_out_of_memory(site, size);
}

error_stack* bp_wrapper_huge_alloc(const char* site, size_t size, void** out) {
  *out = huge_pool_alloc_aligned(size);
  return *out != nullptr ? nullptr : bp_error_create_out_of_memory(site, size);
}

error_stack* bp_wrapper_array_create(const char* site, uint64_t element_size, uint64_t count, bv_array** out) {
  *out = nullptr;
  // Filled by the overflow check and used only for the message: 100 elements of 16 bytes report
  // 1600, while 1 << 33 elements of 1 << 32 bytes don't fit in 64 bits and report the largest
  // value.
  uint64_t bytes = 0;
  // A product that does not fit can never be allocated.
  if (__builtin_mul_overflow(element_size, count, &bytes)) return bp_error_create_out_of_memory(site, UINT64_MAX);
  *out = bv_array_try_create_zeroed(element_size, count);
  return *out != nullptr ? nullptr : bp_error_create_out_of_memory(site, bytes);
}

// ---- Disk bitmaps ----

namespace {

// Runs one disk bitmap call with a private I/O statistics object, counts
// it whatever the outcome and maps a failure as a pool file's.
template <typename Call>
error_stack* CountedBitmapCall(bp_statistics_t* stats, bv_log* log, Call call) {
  // This object lives only as long as the call, so the bitmap code may fill it but must not keep a
  // pointer to it.
  bv_io_stat io;
  iostat_init(&io);
  // The call must return the foundation's own error, as the mapping happens once, below. The
  // wrappers that follow therefore only adjust their outputs in the lambda and leave the code
  // alone.
  error_stack* error = call(&io);
  CountIo(stats, log, &io);
  return Mapped(error, true);
}

}  // namespace

error_stack* bp_wrapper_disk_bitmap_open(bp_statistics_t* stats, bv_log* log, const char* name, uint64_t run_bits,
                                         bool default_value, bool direct_io, bv_disk_bitmap** out, bool* created,
                                         bool* repaired, uint64_t* bytes_added) {
  return CountedBitmapCall(stats, log, [&](bv_io_stat* io) {
    return bv_disk_bitmap_open(name, run_bits, default_value, direct_io, io, log, out, created, repaired,
                               bytes_added);
  });
}

error_stack* bp_wrapper_disk_bitmap_create(bp_statistics_t* stats, bv_log* log, const char* name,
                                           uint64_t* bytes_added) {
  return CountedBitmapCall(stats, log, [&](bv_io_stat* io) {
    error_stack* error = bv_disk_bitmap_create_files(name, io, log, bytes_added);
    // Zeroing the size on failure lets a caller add it to its disk usage without testing the error
    // first. Loading and writing a run do the same.
    if (error != nullptr) *bytes_added = 0;
    return error;
  });
}

error_stack* bp_wrapper_disk_bitmap_load(bp_statistics_t* stats, bv_log* log, bv_disk_bitmap* bitmap,
                                         bv_bitmap* bits, uint64_t run, uint64_t* bytes_added) {
  return CountedBitmapCall(stats, log, [&](bv_io_stat* io) {
    error_stack* error = bv_disk_bitmap_read_run(bitmap, bits, run, io, log, bytes_added);
    if (error != nullptr) {
      // Clears the bits after a failed read, so that a partly filled run can't be mistaken for the
      // stored one.
      bv_bitmap_clear_all(bits);
      *bytes_added = 0;
    }
    return error;
  });
}

error_stack* bp_wrapper_disk_bitmap_write_run(bp_statistics_t* stats, bv_log* log, bv_disk_bitmap* bitmap,
                                              const bv_bitmap* bits, uint64_t run, uint64_t* bytes_added) {
  return CountedBitmapCall(stats, log, [&](bv_io_stat* io) {
    error_stack* error = bv_disk_bitmap_write_run(bitmap, bits, run, io, bytes_added);
    if (error != nullptr) *bytes_added = 0;
    return error;
  });
}

error_stack* bp_wrapper_disk_bitmap_flush(bp_statistics_t* stats, bv_log* log, bv_disk_bitmap* bitmap) {
  return CountedBitmapCall(stats, log, [&](bv_io_stat* io) { return bv_disk_bitmap_flush(bitmap, io, log); });
}

error_stack* bp_wrapper_disk_bitmap_sync(bp_statistics_t* stats, bv_log* log, bv_disk_bitmap* bitmap) {
  return CountedBitmapCall(stats, log, [&](bv_io_stat* io) { return bv_disk_bitmap_sync(bitmap, io, log); });
}

error_stack* bp_wrapper_disk_bitmap_truncate(bp_statistics_t* stats, bv_log* log, bv_disk_bitmap* bitmap,
                                             uint64_t runs, int64_t* size_change) {
  return CountedBitmapCall(stats, log, [&](bv_io_stat* io) {
    // The size is taken before the truncation and the change is new minus old. Going from 12288 to
    // 8192 bytes wraps in unsigned arithmetic, and the cast brings it back to -4096.
    const uint64_t before = bv_disk_bitmap_disk_size(bitmap);
    error_stack* error = bv_disk_bitmap_truncate_reserve(bitmap, runs, io);
    *size_change = error != nullptr ? 0 : static_cast<int64_t>(bv_disk_bitmap_disk_size(bitmap) - before);
    return error;
  });
}

error_stack* bp_wrapper_disk_bitmap_close(bp_statistics_t* stats, bv_log* log, bv_disk_bitmap* bitmap) {
  // Closing can still do I/O, so it is counted like the other bitmap calls; the statistics object
  // has to outlive the bitmap.
  return CountedBitmapCall(stats, log, [&](bv_io_stat* io) { return bv_disk_bitmap_close(bitmap, io, log); });
}

// Takes no statistics object, so deleting a bitmap's files leaves no trace in the counters.
error_stack* bp_wrapper_disk_bitmap_delete(const char* name) { return Mapped(bv_disk_bitmap_delete(name), true); }
