/*
 * Puts one calling convention over the file, parallel file, thread and memory functions: most
 * calls here take three leading context arguments and return an error stack, null on success. The
 * file calls pass the work on and add what was done to the bv_io_stat given. Whether a failed call
 * is counted differs from function to function, so check each one before relying on the figures.
 * The creation calls near the end turn a null result into an error stack.
 */
#include "lib_brisvane_c/syswrap.h"

#include <cstring>

#include "lib_brisvane_c/bv_file_parallel.h"
#include "lib_brisvane_c/bv_file_path.h"
#include "lib_brisvane_c/dirpath.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/condition.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/filemisc.h"
#include "lib_brisvane_c/io_stat.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/miscsys.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/sf_md5.h"

namespace {

constexpr uint64_t kMiB = 1u << 20;

// Builds the error for calls that report failure only by returning null. The reference comes
// first, then the general cause, then the action that failed.
error_stack* creation_failed(const char* reference, const char* action) {
  error_stack* es = errstack_create(SYS_CREATION_CODE, "%s", reference);
  errstack_add(es, "Out of memory or other system resources.");
  errstack_add(es, "%s", action);
  return es;
}

}  // namespace

// Only an open that succeeded is counted, and out is null until file_open sets it.
error_stack* sys_file_open(bv_io_stat* st, void*, void*, const char* path, uint32_t flags, bv_file** out) {
  *out = nullptr;
  error_stack* es = file_open(out, path, flags);
  if (!es) iostat_add_opens(st, 1);
  return es;
}

error_stack* sys_file_close(bv_io_stat*, void*, void*, bv_file* file) { return file_close(file); }

// A failed read is counted too, with the bytes it got. bytes is cleared first, so a failure before
// any data adds one read of 0 bytes.
error_stack* sys_file_read(bv_io_stat* st, void*, void*, bv_file* file, void* buffer, size_t size, size_t* bytes) {
  *bytes = 0;
  error_stack* es = file_read(file, buffer, size, bytes);
  if (es) errstack_add(es, "Error reading from file \"%s\".", file_get_name(file));
  iostat_add_reads(st, 1, *bytes);
  return es;
}

error_stack* sys_file_write(bv_io_stat* st, void*, void*, bv_file* file, const void* data, size_t length) {
  int64_t written = 0;
  error_stack* es = file_write(file, data, length, &written);
  // The write is counted even when it failed. A negative count is taken as 0, since the cast to
  // unsigned would turn it into a huge number.
  iostat_add_writes(st, 1, written > 0 ? static_cast<uint64_t>(written) : 0);
  return es;
}

// Same work and same counting as sys_file_write, under a second name.
error_stack* sys_file_write_core(bv_io_stat* st, void* ctx, void* ign, bv_file* file, const void* data,
                                 size_t length) {
  return sys_file_write(st, ctx, ign, file, data, length);
}

// The seek is counted whether or not it succeeded.
error_stack* sys_file_seek(bv_io_stat* st, void*, void*, bv_file* file, int64_t offset, int origin) {
  error_stack* es = file_seek(file, offset, origin);
  iostat_add_seeks(st, 1);
  return es;
}

// The length, flush, sync, lock and unlock calls leave the statistics alone.
error_stack* sys_file_length(bv_io_stat*, void*, void*, bv_file* file, uint64_t* out) {
  return file_get_length(file, out);
}
error_stack* sys_file_flush(bv_io_stat*, void*, void*, bv_file* file) { return file_flush(file); }
error_stack* sys_file_sync(bv_io_stat*, void*, void*, bv_file* file) { return file_sync(file); }

// The result is 2 unless file_lock stores something else, so the caller never reads an unset
// value.
error_stack* sys_file_lock(bv_io_stat*, void*, void*, bv_file* file, int* result) {
  *result = 2;
  return file_lock(file, result);
}

error_stack* sys_file_unlock(bv_io_stat*, void*, void*, bv_file* file) { return file_unlock(file); }

error_stack* sys_file_set_length_and_close(bv_io_stat*, void*, void*, bv_file* file, uint64_t length) {
  return file_set_length_and_close(file, length);
}

error_stack* sys_file_save(bv_io_stat*, void*, void*, const char* path, uint32_t mode, const void* data,
                           size_t length, int64_t* bytes) {
  // The binary flag is added to whatever mode the caller gives, so text mode cannot be chosen by
  // leaving it out.
  return file_save(path, mode | FILE_BINARY, false, data, length, bytes);
}

error_stack* sys_file_load(bv_io_stat* st, void*, void*, const char* path, size_t size, void* buffer,
                           size_t* bytes) {
  *bytes = 0;
  // Unlike sys_file_read, a failed load adds nothing to the statistics; the early return skips
  // both counters.
  error_stack* es = file_load_buffer(path, size, 0, buffer, bytes);
  if (es) {
    errstack_add(es, "Error loading from file \"%s\".", path);
    return es;
  }
  iostat_add_opens(st, 1);
  // Counts one read for each full MiB plus one: an empty file gives 1, exactly 1 MiB gives 2 and
  // 2.5 MiB gives 3.
  iostat_add_reads(st, *bytes / kMiB + 1, *bytes);
  return nullptr;
}

// The lookup counts as one open, added before the call and so kept on failure. The two size
// queries by name below do the same.
error_stack* sys_file_exists(bv_io_stat* st, void*, void*, const char* path, bool* exists) {
  iostat_add_opens(st, 1);
  return file_exists(path, exists);
}

error_stack* sys_file_size(bv_io_stat* st, void*, void*, const char* path, uint64_t* size) {
  iostat_add_opens(st, 1);
  return file_get_size_by_name(path, std::strlen(path), true, size);
}

error_stack* sys_file_allocated_size(bv_io_stat* st, void*, void*, const char* path, uint64_t* size) {
  iostat_add_opens(st, 1);
  // The callee reports two sizes. Only the one stored through size is passed on; plain is dropped.
  uint64_t plain = 0;
  return file_get_allocated_size(path, size, &plain);
}

// The length goes to the deletion, but the error line prints path with %s, so path must be
// null-terminated as well.
error_stack* sys_file_delete(bv_io_stat*, void*, void*, const char* path, size_t length, ft_k kind) {
  error_stack* es = file_delete_object(path, length, kind);
  if (es) {
    errstack_add(es, "Internal reference #D41231BA.");
    errstack_add(es, "Error deleting file \"%s\".", path);
  }
  return es;
}

error_stack* sys_file_create_allocated(bv_io_stat* st, void*, void*, const char* path, uint64_t length, ft_k kind,
                                       bool expand, bool zero) {
  error_stack* es = file_create_allocated(path, length, kind, expand, zero);
  if (!es) {
    // On success the allocation is always counted, while the size change is counted only when
    // expand is set. A length of 4096 without expand adds 4096 to the allocations alone.
    if (expand) iostat_add_size_changes(st, 1, length);
    iostat_add_new_allocations(st, 1, length);
  }
  return es;
}

error_stack* sys_path_create(bv_io_stat*, void*, void*, const char* path, ft_k kind) {
  return file_create_object(path, std::strlen(path), kind);
}

// Both lengths are measured here, so both paths must be null-terminated.
error_stack* sys_path_rename(bv_io_stat*, void*, void*, const char* from, const char* to, ft_k kind) {
  return file_rename_object(from, std::strlen(from), to, std::strlen(to), kind);
}

error_stack* sys_directory_exists(bv_io_stat*, void*, void*, const char* path, bool* exists) {
  return file_directory_exists(path, exists);
}

// Makes the path absolute, gives it the directory form and sums the tree below it. bytes is 0
// unless file_tree_size stores a total.
error_stack* sys_directory_tree_size(bv_io_stat*, void*, void*, const char* path, uint64_t* bytes) {
  *bytes = 0;
  bv_file_path absolute;
  bv_file_path_init(&absolute, path);
  bv_file_path_make_absolute(&absolute);
  // The text goes into a rope before the path object is released, because a '/' may have to be
  // added to it.
  rope* text = rope_create_from_text(bv_file_path_text(&absolute));
  bv_file_path_deinit(&absolute);
  // The directory form ends in '/'.
  if (rope_length(text) == 0 || rope_data_const(text)[rope_length(text) - 1] != '/') rope_append_char(text, '/');
  bv_dirpath* dir = bv_dirpath_create();
  bv_dirpath_set_absolute(dir, rope_data_const(text), rope_length(text));
  error_stack* es = file_tree_size(dir, nullptr, bytes);
  // The error is held in es, so the directory path and the rope are released on success and
  // failure alike.
  bv_dirpath_destroy(dir);
  rope_destroy(text);
  return es;
}

error_stack* sys_directory_create(bv_io_stat*, void*, void*, const rope* path) {
  return file_create_directory_path(path);
}

error_stack* sys_parallel_file_open(bv_io_stat* st, void*, void*, const char* path, uint32_t flags,
                                    bv_file_parallel** out) {
  *out = nullptr;
  error_stack* es = bv_file_parallel_open(nullptr, out, path, flags);
  if (!es) iostat_add_opens(st, 1);
  return es;
}

error_stack* sys_parallel_file_close(bv_io_stat*, void*, void*, bv_file_parallel* file) {
  return bv_file_parallel_close(file);
}

// Reading at an offset counts as one read and one seek, on failure too. The write, zero and
// set-length calls below count only on success.
error_stack* sys_parallel_file_read_at(bv_io_stat* st, void*, void*, bv_file_parallel* file, void* buffer,
                                       uint64_t offset, size_t size, size_t* bytes) {
  *bytes = 0;
  error_stack* es = bv_file_parallel_read_at(file, buffer, offset, size, bytes);
  if (es) errstack_add(es, "Error reading from file \"%s\".", bv_file_parallel_get_name(file));
  iostat_add_reads(st, 1, *bytes);
  iostat_add_seeks(st, 1);
  return es;
}

error_stack* sys_parallel_file_write_at(bv_io_stat* st, void*, void*, bv_file_parallel* file, const void* data,
                                        uint64_t offset, size_t length) {
  uint64_t count = 0;
  // The callee takes the length before the offset, the reverse of this function's own order. Both
  // are integers, so the compiler would accept a swap silently.
  error_stack* es = bv_file_parallel_write_at(file, data, length, offset, &count);
  if (!es) {
    iostat_add_writes(st, 1, count);
    iostat_add_seeks(st, 1);
  }
  return es;
}

error_stack* sys_parallel_file_zero_range(bv_io_stat* st, void*, void*, bv_file_parallel* file, uint64_t offset,
                                         uint64_t length, bool extend, uint64_t* new_length) {
  uint64_t count = 0;
  // The statistics get the count the callee reports, which is kept apart from the length asked
  // for; the file's length comes back through new_length.
  error_stack* es = bv_file_parallel_zero_range(file, offset, length, extend, &count, new_length);
  if (!es) {
    iostat_add_writes(st, 1, count);
    iostat_add_seeks(st, 1);
  }
  return es;
}

// The change serves the statistics only; the file is set to length whatever change says.
error_stack* sys_parallel_file_set_length(bv_io_stat* st, void*, void*, bv_file_parallel* file, uint64_t length,
                                          uint64_t change) {
  error_stack* es = bv_file_parallel_set_length(file, length);
  if (!es) {
    iostat_add_size_changes(st, 1, change);
    iostat_add_seeks(st, 1);
  }
  return es;
}

error_stack* sys_parallel_file_rename(bv_io_stat*, void*, void*, bv_file_parallel* file, const char* path) {
  return bv_file_parallel_rename(file, path);
}

error_stack* sys_parallel_file_length(bv_io_stat*, void*, void*, bv_file_parallel* file, uint64_t* out) {
  return bv_file_parallel_get_length(file, out);
}
error_stack* sys_parallel_file_flush(bv_io_stat*, void*, void*, bv_file_parallel* file) {
  return bv_file_parallel_flush(file);
}
error_stack* sys_parallel_file_sync(bv_io_stat*, void*, void*, bv_file_parallel* file) {
  return bv_file_parallel_sync(file);
}

error_stack* sys_parallel_file_extend_allocation(bv_io_stat* st, void*, void*, bv_file_parallel* file,
                                                 uint64_t new_size, uint64_t old_size) {
  error_stack* es = bv_file_parallel_extend_allocation(file, new_size);
  // The growth is counted even when the call failed. new_size must not be below old_size, as the
  // unsigned difference would wrap: from 4096 to 12288 adds 8192.
  iostat_add_extended_allocations(st, 1, new_size - old_size);
  return es;
}

error_stack* sys_parallel_file_release_allocation(bv_io_stat* st, void*, void*, bv_file_parallel* file,
                                                  uint64_t new_size, uint64_t old_size) {
  error_stack* es = bv_file_parallel_release_allocation(file, new_size);
  // The mirror case: here old_size must be the larger one, and the difference is again counted
  // whatever the outcome.
  iostat_add_releases(st, 1, old_size - new_size);
  return es;
}

// The name goes in as an argument of "%s", so a percent sign in it is not read as a format.
error_stack* sys_thread_launch(void*, void*, void*, bv_thread_fn fn, void* arg, const char* name, bv_thread** out) {
  *out = bv_thread_create(fn, arg, "%s", name);
  if (!*out) return creation_failed("Internal reference #A417BACD.", "Error launching thread.");
  return nullptr;
}

// On failure out is left null beside the returned error, as in the other creation calls here.
error_stack* sys_condition_create(void*, void*, void*, bv_mutex* mutex, condition** out) {
  *out = condition_create(mutex);
  if (!*out) return creation_failed("Internal reference #AB5CD5BE", "Error creating conditional variable.");
  return nullptr;
}

error_stack* sys_shared_mutex_create(void*, void*, void*, const char* name, mutex_shared** out) {
  *out = mutex_shared_create(name, 0x7FFFFFFF);
  if (!*out) return creation_failed("Internal reference #AB5CD5AE", "Error creating shared mutex.");
  return nullptr;
}

error_stack* sys_mutex_variable_create(void*, void*, void*, uint64_t value, const char* name, mutex_variable** out) {
  *out = mutex_variable_create(value, name);
  if (!*out) return creation_failed("Internal reference #2B5CD5A1.", "Error creating mutex variable.");
  return nullptr;
}

// Returns a plain yes or no, so a digest that does not match yields false and no error stack.
bool sys_md5_verify(const void* data, size_t length, const uint8_t digest[16]) {
  return sf_md5_buffer_matches(data, length, digest);
}

// Memory from sys_mem_alloc is given back through sys_mem_free, which keeps mem_alloc and mem_free
// paired.
void* sys_mem_alloc(size_t n) { return mem_alloc(n); }
void sys_mem_free(void* p) { mem_free(p); }
error_stack* sys_check_termination() { return ms_check_termination(); }
