// I/O-counting wrappers: the engine's only road to the foundation's file,
// directory, thread, lock and memory routines.
//
// Around each foundation call a wrapper (1) counts the operation in the
// pool's statistics, so reports show the opens, reads, writes and bytes a
// pool caused; (2) gives a failure the engine's error code; (3) adds the
// engine's own lines to some failures. A wrapper never replaces the
// foundation's error stack: it re-codes it and may add lines below them.
//
// Common leading arguments, in this order: the statistics object to count
// in (NULL: nothing is counted), the log handed on to the statistics for
// warnings (may be NULL) and, where failures are mapped, the pool-file
// flag: true for the pool's own structures, false for outside files. The
// flag only changes which code a failure gets (bp_wrapper_set_error_code).
//
// Every function returning error_stack* returns NULL on success; the caller
// owns and destroys a returned stack. Wrappers never log failures (the two
// warnings of bp_wrapper_file_read_range excepted).
//
// Thread rule: no locking of their own. Statistics counters are atomic and
// the foundation objects lock themselves, so wrappers are safe for
// concurrent use on different file objects.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "lib_brisvane_c/filetype.h"

struct bp_statistics_t;
struct bv_array;
struct bv_bitmap;
struct bv_disk_bitmap;
struct bv_io_stat;
struct bv_dirread;
struct bv_file;
struct bv_file_allocation;
struct bv_log;
struct bv_mutex;
struct bv_shared_memory;
struct bv_thread;
struct condition;
struct error_stack;
struct hash_thread;
struct mutex_shared;
struct mutex_space;
struct mutex_variable;
struct read_thread;
struct rope;
struct write_thread;

// ---- Error codes ----

// Re-codes a foundation failure: no space 10014 for pool files, 10015 for
// outside files; out of system resources 10009; corrupt data 6; anything
// else 10007 for pool files, 11 for outside files. Lines are kept.
void bp_wrapper_set_error_code(error_stack* stack, bool pool_file);

// Code 10008: "Internal reference #SITE." (site "NULL" when none), the
// requested, allocated and available byte counts, the memory banks' text of
// their last out-of-memory event when they have one, and "Out of memory.".
[[nodiscard]] error_stack* bp_error_create_out_of_memory(const char* site, uint64_t requested);

// ---- Statistics of a foundation I/O statistics object ----

// Adds the counters of io to the statistics object (which must exist):
// opens, reads, bytes read, seeks, writes, bytes written, new and existing
// allocations, allocated bytes, unallocations, unallocated bytes and unused
// allocated bytes, in that order.
void bp_statistics_add_file_stats(bp_statistics_t* stats, bv_log* log, const bv_io_stat* io);

// ---- Files ----

// *out is cleared first and set only on success (close it with
// bp_wrapper_file_close). A success counts one open; a failed open with
// FILE_CREATE adds "Error creating file "PATH"." before mapping.
//
// Wrappers that take `bool* missing` (optional) set it to whether the
// failure was a missing file or directory on the way, which the mapped code
// no longer tells.
[[nodiscard]] error_stack* bp_wrapper_file_open(bp_statistics_t* stats, bv_log* log, bool pool_file,
                                                const char* path, uint32_t flags, bv_file** out,
                                                bool* missing = nullptr);
// Forces a directory's entries to disk; counts one open.
[[nodiscard]] error_stack* bp_wrapper_sync_directory(bp_statistics_t* stats, bv_log* log, bool pool_file,
                                                     const char* path);
// The shared console object for the foundation's console code (never
// closed). Failure: code 11, the system text, a reference line and
// "Error opening console.".
[[nodiscard]] error_stack* bp_wrapper_open_console(int which, bv_file** out);
// One read of up to length bytes; *got is the count (0 on failure). Counts
// one read and the bytes, whatever the outcome.
[[nodiscard]] error_stack* bp_wrapper_file_read(bp_statistics_t* stats, bv_log* log, bool pool_file, bv_file* file,
                                                void* buffer, size_t length, size_t* got);
// One text line into the empty rope (at most maximum characters);
// line_number only names the line in the message. Counts one read and the
// line's length.
[[nodiscard]] error_stack* bp_wrapper_file_read_line(bp_statistics_t* stats, bv_log* log, bool pool_file,
                                                     bv_file* file, uint64_t line_number, rope* line,
                                                     size_t maximum);
// The whole file (binary) appended to the empty rope, at most maximum bytes
// of it (0: no limit). Counts one open, the bytes, and one read per started
// MiB.
[[nodiscard]] error_stack* bp_wrapper_file_load_rope(bp_statistics_t* stats, bv_log* log, bool pool_file,
                                                     const char* path, uint64_t maximum, rope* out);
// Up to length bytes from offset into buffer; *bytes is the count. *missing
// tells whether the failure was a missing file. Counts only on success.
[[nodiscard]] error_stack* bp_wrapper_file_load(bp_statistics_t* stats, bv_log* log, bool pool_file,
                                                const char* path, uint64_t offset, uint64_t length, void* buffer,
                                                bool* missing, uint64_t* bytes);
// origin 0 start, 1 current, 2 end. Counts one seek.
[[nodiscard]] error_stack* bp_wrapper_file_seek(bp_statistics_t* stats, bv_log* log, bool pool_file, bv_file* file,
                                                int64_t offset, int origin);
// Opens path for binary reading (plus extra_flags), reads up to length
// bytes from offset and closes it. A missing file is no failure (0 bytes,
// warning "File "PATH" is missing."); a short file neither (warning "File
// "PATH" is truncated."). Any other open failure gets 10007 (pool file) or
// 11. The first of seek, read and close errors is returned.
[[nodiscard]] error_stack* bp_wrapper_file_read_range(bp_statistics_t* stats, bv_log* log, bool pool_file,
                                                      const char* path, uint64_t offset, uint64_t length,
                                                      uint32_t extra_flags, void* buffer, uint64_t* bytes);
// Counts one truncate.
[[nodiscard]] error_stack* bp_wrapper_file_truncate(bp_statistics_t* stats, bv_log* log, bool pool_file,
                                                    const char* path, uint64_t length, bool* missing = nullptr);
// Writes all bytes. Counts one write and the bytes written.
[[nodiscard]] error_stack* bp_wrapper_file_write(bp_statistics_t* stats, bv_log* log, bool pool_file, bv_file* file,
                                                 const void* buffer, size_t length);
// The text and a line end. Counts one write and the text's length.
[[nodiscard]] error_stack* bp_wrapper_file_write_line(bp_statistics_t* stats, bv_log* log, bool pool_file,
                                                      bv_file* file, const char* text);
// *exists false without error for a missing path. Counts one open.
[[nodiscard]] error_stack* bp_wrapper_file_exists(bp_statistics_t* stats, bv_log* log, bool pool_file,
                                                  const char* path, bool* exists);
// Closes and frees the object in every case.
[[nodiscard]] error_stack* bp_wrapper_file_close(bool pool_file, bv_file* file);
// As bp_wrapper_file_close, adding "Error closing file "NAME"." on failure.
[[nodiscard]] error_stack* bp_wrapper_file_close_named(bool pool_file, bv_file* file);
// The kind of object a path names; the error keeps the foundation's code.
// Counts two opens.
[[nodiscard]] error_stack* bp_wrapper_file_get_type(bp_statistics_t* stats, bv_log* log, const char* path,
                                                    bool follow, ft_k* kind);
// A directory (FT_DIRECTORY) or an empty file (FT_FILE). An existing
// object gives code 2. Counts one open.
[[nodiscard]] error_stack* bp_wrapper_create_file_object(bp_statistics_t* stats, bv_log* log, bool pool_file,
                                                         const char* path, ft_k kind, bool* missing = nullptr);
// Deletes a file. Directory trees are not deleted here (their deletes could
// not be counted): FT_DIRECTORY stops the process. Counts one delete.
[[nodiscard]] error_stack* bp_wrapper_delete(bp_statistics_t* stats, bv_log* log, bool pool_file, const char* path,
                                             ft_k kind, bool* missing = nullptr);
// Copies a file's bytes over target. Counts two opens, and one delete when
// the target existed.
[[nodiscard]] error_stack* bp_wrapper_file_copy(bp_statistics_t* stats, bv_log* log, bool pool_file,
                                                const char* source, const char* target);
// *exists false without error for a missing path; failures get 10007.
// Counts one open.
[[nodiscard]] error_stack* bp_wrapper_directory_exists(bp_statistics_t* stats, bv_log* log, const char* path,
                                                       bool* exists);
// Creates or truncates the file, writes the buffer and (unless !sync)
// syncs it before closing. flags carry FILE_TEXT or FILE_BINARY. *written (optional) is the
// count written. Counts one open, one write and the bytes.
[[nodiscard]] error_stack* bp_wrapper_file_save(bp_statistics_t* stats, bv_log* log, bool pool_file,
                                                const char* path, uint32_t flags, const void* buffer, size_t length,
                                                int64_t* written, bool sync = true);

// Writes the buffer over the start of the existing file at path (its
// length and the bytes past the buffer stay), in one unbuffered write,
// synced (fdatasync) before the close only when sync. Counts one open, one
// write and the bytes.
[[nodiscard]] error_stack* bp_wrapper_file_overwrite(bp_statistics_t* stats, bv_log* log, bool pool_file,
                                                     const char* path, const void* buffer, size_t length,
                                                     bool sync = false);

// ---- Directories ----

// A reader open on path (which must end with '/'); *out set only on
// success. Read it with bp_wrapper_dirread_next, free it with
// bp_wrapper_dirread_close.
[[nodiscard]] error_stack* bp_wrapper_dirread_open(bool pool_file, const char* path, bv_dirread** out);
// The next entry's name into the empty rope and whether it is a regular
// file (kind, optional: its kind; a link is reported as a link); at the end
// *end is set and the rope stays empty.
[[nodiscard]] error_stack* bp_wrapper_dirread_next(bool pool_file, bv_dirread* reader, rope* name, bool* end,
                                                   bool* is_file, ft_k* kind = nullptr);
// Closes and frees the reader in every case.
[[nodiscard]] error_stack* bp_wrapper_dirread_close(bool pool_file, bv_dirread* reader);

// ---- The pool's lock file ----

// Takes the process-id lock file at path; *handle is set only on success
// (release it with bp_wrapper_unlock_file). A file held by another process
// gives code 10002 naming the running holder, or the path when the
// recorded holder no longer runs. stats is required. Counts one open, one
// read of 50 bytes and, when taken, one write of 50 bytes.
[[nodiscard]] error_stack* bp_wrapper_lock_file(bp_statistics_t* stats, bv_log* log, const char* path,
                                                bv_file** handle);
// Releases the lock and deletes the file; the handle is gone in every case.
// Counts one delete on success.
[[nodiscard]] error_stack* bp_wrapper_unlock_file(bp_statistics_t* stats, bv_log* log, bv_file* handle);
// Releases the lock and leaves the file in place, so that the next taker
// still finds it; the handle is gone in every case.
[[nodiscard]] error_stack* bp_wrapper_unlock_file_keep(bv_file* handle);

// ---- Renames ----

// Counts one rename before the attempt. Failure: a new stack with the
// system text, "Internal reference #5BD2D47A." and "Error renaming file
// from "FROM" to "TO".", its code mapped.
[[nodiscard]] error_stack* bp_wrapper_rename(bp_statistics_t* stats, bv_log* log, bool pool_file, const char* from,
                                             const char* to, bool* missing = nullptr);

// ---- Threads and synchronisation (failures: code 10009) ----

[[nodiscard]] error_stack* bp_wrapper_thread_start(void (*function)(void*), void* argument, const char* name,
                                                   bv_thread** out);
// A free-standing condition bound to mutex (condition_destroy_free).
[[nodiscard]] error_stack* bp_wrapper_create_condition(bv_mutex* mutex, condition** out);
// A named mutex, its name made from format (bv_mutex_destroy_free).
[[nodiscard]] error_stack* bp_wrapper_create_mutex(bv_mutex** out, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
[[nodiscard]] error_stack* bp_wrapper_create_shared_mutex(const char* name, mutex_shared** out);
[[nodiscard]] error_stack* bp_wrapper_create_mutex_space(const char* name, uint32_t key_size, uint32_t count,
                                                         uint32_t kind, mutex_space** out);
[[nodiscard]] error_stack* bp_wrapper_create_mutex_variable(const char* name, mutex_variable** out);

// ---- Worker threads ----

// The foundation's write-behind, read-ahead and hash threads; creation
// failures get code 10009. context is handed to the thread as is.
[[nodiscard]] error_stack* bp_wrapper_write_thread_create(void* context, bv_file* file, write_thread** out);
[[nodiscard]] error_stack* bp_wrapper_read_thread_create(void* context, bv_file* file, read_thread** out);
[[nodiscard]] error_stack* bp_wrapper_hash_thread_create(void* context, uint32_t signature_function,
                                                         hash_thread** out);
// The next loaded buffer: *length bytes, *end_of_file at the file's end.
// Failure: code 11. Counts one read and the bytes on success.
[[nodiscard]] error_stack* bp_wrapper_read_thread_wait(bp_statistics_t* stats, bv_log* log, read_thread* thread,
                                                       size_t* length, bool* end_of_file);
// The outcome of the last write handed over. Counts one write and its
// length on success.
[[nodiscard]] error_stack* bp_wrapper_write_thread_wait(bp_statistics_t* stats, bv_log* log, bool pool_file,
                                                        write_thread* thread);

// ---- Shared memory (failures: the caller's code) ----

// Attaches to the segment the key text names (kind BV_SHM_POSIX or
// BV_SHM_XSI, mode BV_SHM_READ_ONLY or BV_SHM_READ_WRITE); *out is set only
// on success. Release it with bp_wrapper_shared_memory_detach.
[[nodiscard]] error_stack* bp_wrapper_shared_memory_attach(int32_t code, const rope* key, uint32_t kind, int mode,
                                                           bv_shared_memory** out);
// Detaches and frees the record in every case (the segment stays).
[[nodiscard]] error_stack* bp_wrapper_shared_memory_detach(int32_t code, bv_shared_memory* segment);

// ---- Checks and blocks ----

// Whether the MD5 of the buffer equals the stored 16-byte digest.
bool bp_wrapper_md5_check(const void* buffer, uint64_t length, const uint8_t digest[16]);
// Restores a compressed block by the algorithm its header names;
// *length_out is set on success. Foundation codes are kept.
[[nodiscard]] error_stack* bp_wrapper_decompress_block(const void* source, uint64_t length, void* target,
                                                       uint64_t capacity, uint64_t* length_out);
// Checks a compressed block's header, both lengths and its checksum without
// decompressing it. Foundation codes are kept.
[[nodiscard]] error_stack* bp_wrapper_verify_compressed_block(bv_log* log, const void* block,
                                                              uint64_t compressed_length,
                                                              uint64_t uncompressed_length);

// ---- File allocation ----

// A new file whose full length is allocated (expand: written out, so the
// space is really taken). Counts one new allocation and the length.
[[nodiscard]] error_stack* bp_wrapper_file_allocate(bp_statistics_t* stats, bv_log* log, bool pool_file,
                                                    const char* path, uint64_t length, bool expand,
                                                    bool* missing = nullptr);
// Every entry or none. Counts one bulk allocation, the files and the bytes.
[[nodiscard]] error_stack* bp_wrapper_file_bulk_allocate(bp_statistics_t* stats, bv_log* log, bool pool_file,
                                                         bv_file_allocation* list, size_t count, bool expand,
                                                         bool* missing = nullptr);
// Gives back the space a file holds beyond its length; *freed is the bytes
// given back. *existed is false when the file is missing. Counts one
// unallocation and the bytes.
[[nodiscard]] error_stack* bp_wrapper_file_shrink(bp_statistics_t* stats, bv_log* log, bool pool_file,
                                                  const char* path, uint64_t* freed, bool* existed);
// Length and allocated size (the larger of the length and its 512-byte
// blocks); *existed false when the file is missing.
[[nodiscard]] error_stack* bp_wrapper_file_size(bool pool_file, const char* path, uint64_t* size,
                                                uint64_t* allocated, bool* existed);

// ---- Memory without waiting for reclaim (failure: out of memory, 10008) ----

// site is the failing site's reference tag (eight hexadecimal digits).
[[nodiscard]] error_stack* bp_wrapper_try_alloc(const char* site, size_t size, void** out);
// Aligned blocks are freed with mem_aligned_free.
[[nodiscard]] error_stack* bp_wrapper_try_alloc_aligned(const char* site, size_t size, size_t alignment,
                                                        void** out);
[[nodiscard]] error_stack* bp_wrapper_alloc_aligned(const char* site, size_t size, size_t alignment, void** out);
// Resizes an aligned block in place of *block; unchanged on failure.
[[nodiscard]] error_stack* bp_wrapper_try_realloc_aligned(const char* site, void** block, size_t size);
// From the huge-page pool (huge_pool_free).
[[nodiscard]] error_stack* bp_wrapper_huge_alloc(const char* site, size_t size, void** out);
// A zeroed array of count elements (bv_array_destroy).
[[nodiscard]] error_stack* bp_wrapper_array_create(const char* site, uint64_t element_size, uint64_t count,
                                                   bv_array** out);

// ---- Disk bitmaps (files NAME.dat and NAME_counts.dat) ----
// Each call counts what it did through a private I/O statistics object,
// whether it succeeded or not (delete counts nothing); failures are mapped
// as pool files. Outputs are cleared on failure; a failed open leaves
// nothing open.

[[nodiscard]] error_stack* bp_wrapper_disk_bitmap_open(bp_statistics_t* stats, bv_log* log, const char* name,
                                                       uint64_t run_bits, bool default_value, bool direct_io,
                                                       bv_disk_bitmap** out, bool* created, bool* repaired,
                                                       uint64_t* bytes_added);
[[nodiscard]] error_stack* bp_wrapper_disk_bitmap_create(bp_statistics_t* stats, bv_log* log, const char* name,
                                                         uint64_t* bytes_added);
// Reads run `run` into bits (cleared on failure).
[[nodiscard]] error_stack* bp_wrapper_disk_bitmap_load(bp_statistics_t* stats, bv_log* log, bv_disk_bitmap* bitmap,
                                                       bv_bitmap* bits, uint64_t run, uint64_t* bytes_added);
[[nodiscard]] error_stack* bp_wrapper_disk_bitmap_write_run(bp_statistics_t* stats, bv_log* log,
                                                            bv_disk_bitmap* bitmap, const bv_bitmap* bits,
                                                            uint64_t run, uint64_t* bytes_added);
[[nodiscard]] error_stack* bp_wrapper_disk_bitmap_flush(bp_statistics_t* stats, bv_log* log, bv_disk_bitmap* bitmap);
[[nodiscard]] error_stack* bp_wrapper_disk_bitmap_sync(bp_statistics_t* stats, bv_log* log, bv_disk_bitmap* bitmap);
// Shrinks the data file's reserve to runs; *size_change is the change of
// the bitmap's size on disk in bytes (negative when it shrank).
[[nodiscard]] error_stack* bp_wrapper_disk_bitmap_truncate(bp_statistics_t* stats, bv_log* log,
                                                           bv_disk_bitmap* bitmap, uint64_t runs,
                                                           int64_t* size_change);
// Closes and frees the bitmap in every case.
[[nodiscard]] error_stack* bp_wrapper_disk_bitmap_close(bp_statistics_t* stats, bv_log* log, bv_disk_bitmap* bitmap);
[[nodiscard]] error_stack* bp_wrapper_disk_bitmap_delete(const char* name);
