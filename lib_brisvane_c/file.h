// File objects: the foundation's handle on one open file, socket or
// console stream, and the operations on whole files named by a path.
//
// A file object is unbuffered (a descriptor used with read/write/lseek) or
// buffered (a stdio stream); the caller picks one with a buffer hint at
// open time, or the library's default applies. Text mode drops carriage
// returns on input.
//
// Operations return an error stack (NULL on success; the caller destroys
// it); results travel through output arguments. Broken preconditions (NULL
// object, bad magic, contradictory flags) stop the process. A failed
// operation leaves the object open and usable.
//
// Thread rule: a file object has no lock; one object is used by one thread
// at a time (see bv_file_parallel.h for shared positioned access). The
// console objects are shared static records.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "lib_brisvane_c/filetype.h"

struct error_stack;
struct rope;
struct bv_file;

// Open flags.
inline constexpr uint32_t FILE_RDWR = 0x1;
inline constexpr uint32_t FILE_RDONLY = 0x2;
inline constexpr uint32_t FILE_WRONLY = 0x4;
inline constexpr uint32_t FILE_CREATE = 0x8;
inline constexpr uint32_t FILE_TRUNC = 0x10;
inline constexpr uint32_t FILE_APPEND = 0x20;
inline constexpr uint32_t FILE_TEXT = 0x40;
inline constexpr uint32_t FILE_BINARY = 0x80;
inline constexpr uint32_t FILE_RANDOM = 0x100;
inline constexpr uint32_t FILE_BUFFERED = 0x200;
inline constexpr uint32_t FILE_UNBUFFERED = 0x400;
inline constexpr uint32_t FILE_DIRECT = 0x800;
inline constexpr uint32_t FILE_NONBLOCK = 0x1000;
inline constexpr uint32_t FILE_SOCKET_ALLOWED = 0x2000;
inline constexpr uint32_t FILE_EXCL = 0x4000;

// Console codes of file_get_console.
inline constexpr int FILE_CONSOLE_STDOUT = 0;
inline constexpr int FILE_CONSOLE_STDIN = 1;
inline constexpr int FILE_CONSOLE_STDERR = 2;

// ---- Package ----

// Allocates the 16 KiB zero buffer (512-byte aligned, so it can be written
// to a FILE_DIRECT file) from which zeros are written. Library start-up.
void file_package_initialise();
void file_package_finalise();
// Second start-up / shut-down hooks; nothing to do.
void file_package_initialise_late();
void file_package_finalise_late();
// Whether an open without a buffer hint makes a buffered object (from the
// library's start-up parameters; false by default). Set before any thread
// uses files.
void file_set_default_buffering(bool buffered);

// ---- File objects ----

// On success *out is the new object (close with file_close); on failure
// *out is NULL.
[[nodiscard]] error_stack* file_open(bv_file** out, const char* path, uint32_t flags);
// Reopens the same name with new flags into the same record; on failure the
// object is unchanged.
[[nodiscard]] error_stack* file_reopen(bv_file* file, uint32_t flags);
// mkstemp of the template (ending in six X, receives the name); an
// unbuffered binary object.
[[nodiscard]] error_stack* file_open_temporary(char* name_template, bv_file** out);
// FILE_CONSOLE_*; never freed, file_close leaves it open.
bv_file* file_get_console(int code);
// Closes and frees (console objects are left alone). Reports a failing
// close, which is where a deferred write error surfaces.
[[nodiscard]] error_stack* file_close(bv_file* file);

const char* file_get_name(const bv_file* file);
int file_get_descriptor(const bv_file* file);  // unbuffered objects only
bool file_is_buffered(const bv_file* file);
ft_k file_get_kind(const bv_file* file);
// fstat of the descriptor: 2 file, 7 socket, 3 link, 1 directory, 4 other,
// 99 when fstat fails.
int file_kind_of_descriptor(int fd);

// Reads up to count bytes; one read per round (short counts are normal, 0
// is end of file); text mode drops carriage returns and reads again for
// the room they leave. Reads of sockets, pipes and devices wait without a
// time limit.
[[nodiscard]] error_stack* file_read(bv_file* file, void* buffer, size_t count, size_t* got);
// One character 0..255, -2 at end of file, -1 with an error.
[[nodiscard]] error_stack* file_read_char(bv_file* file, int* character);
// One line into the empty rope, newline kept; code -1 when max characters
// were read without a newline (they stay in the rope).
[[nodiscard]] error_stack* file_read_line(bv_file* file, rope* line, size_t max);
// Writes all bytes; *written is the count, -1 on error. A short count is an
// error except on a socket.
[[nodiscard]] error_stack* file_write(bv_file* file, const void* bytes, size_t count,
                                      int64_t* written);
[[nodiscard]] error_stack* file_write_line(bv_file* file, bool newline, const char* text);
// origin 0 start, 1 current, 2 end.
[[nodiscard]] error_stack* file_seek(bv_file* file, int64_t offset, int origin);
[[nodiscard]] error_stack* file_tell(bv_file* file, int64_t* offset);
// From fstat; bytes still in a stream buffer are not counted.
[[nodiscard]] error_stack* file_get_length(bv_file* file, uint64_t* length);
// Permission bits (st_mode & 07777) of the open file, from fstat.
[[nodiscard]] error_stack* file_get_mode(bv_file* file, uint32_t* mode);
[[nodiscard]] error_stack* file_set_length(bv_file* file, uint64_t length);
// Set length, then close; both errors chained (the first wins). The object
// is gone in every case.
[[nodiscard]] error_stack* file_set_length_and_close(bv_file* file, uint64_t length);
// count zeros at the current position, in pieces of at most 16 KiB.
[[nodiscard]] error_stack* file_write_zeros(bv_file* file, uint64_t count, int64_t* written);
[[nodiscard]] error_stack* file_flush(bv_file* file);
// fdatasync; does not flush a stream first (callers flush, then sync).
[[nodiscard]] error_stack* file_sync(bv_file* file);
// Starts writing the file's dirty pages to the disk without waiting for
// them (a later file_sync then waits for less). Only a hint: failures are
// left to that sync.
void file_start_writeback(bv_file* file);
// type 0 line, 1 full buffering; size 0 lets the stream choose.
[[nodiscard]] error_stack* file_set_buffering(bv_file* file, int type, size_t size);
// Non-blocking whole-file write lock (a POSIX record lock: against other
// processes only). *status 0 locked, 1 held elsewhere (no error), 2 error.
[[nodiscard]] error_stack* file_lock(bv_file* file, int* status);
[[nodiscard]] error_stack* file_unlock(bv_file* file);
// Always code 50008.
[[nodiscard]] error_stack* file_set_affinity(bv_file* file, const char tag[8]);
// Shared mapping; bit 0 of mode: writable. Unmap with file_unmap.
[[nodiscard]] error_stack* file_map(bv_file* file, int mode, uint64_t offset, size_t length,
                                    void** address);
void file_unmap(void* address, size_t length);
// New rope (rope_destroy) with the names of the set flags joined by " | ".
rope* file_flags_text(uint32_t flags);

// ---- Existence and kind by name ----

// *exists false without error for a missing path; other failures (a path
// through a file) are errors. NULL path: code -1.
[[nodiscard]] error_stack* file_exists(const char* path, bool* exists);
bool file_can_open(const char* path);
[[nodiscard]] error_stack* file_get_type(const char* name, size_t length, bool follow, ft_k* kind);

// ---- Whole files by name ----

// Renames an object of the given kind; a file on another file system is
// copied (forced to disk) and the old name then removed.
[[nodiscard]] error_stack* file_rename_object(const char* from, size_t from_length, const char* to,
                                              size_t to_length, ft_k kind);
// Renames a regular file and keeps the object on it.
[[nodiscard]] error_stack* file_rename(bv_file* file, const char* new_name);
// Exactly size bytes at the offset, else code -1.
[[nodiscard]] error_stack* file_read_span(const char* path, uint64_t offset, size_t size,
                                          void* buffer);
// At the offset of an existing file.
[[nodiscard]] error_stack* file_write_span(const char* path, uint64_t offset, size_t length,
                                           const void* bytes);
// Up to size bytes from the start (extra flags: e.g. a buffer hint).
[[nodiscard]] error_stack* file_load_buffer(const char* path, size_t size, uint32_t extra_flags,
                                            void* buffer, size_t* count);
// The whole file appended to the empty rope; type FILE_TEXT or FILE_BINARY.
[[nodiscard]] error_stack* file_load(const char* path, uint32_t type, rope* out);
// Creates or replaces the contents: afterwards the file holds exactly the
// saved bytes. flags carry FILE_TEXT or FILE_BINARY (and may add FILE_EXCL
// or a buffer hint); sync forces the data to disk. *written (optional) is
// the count written.
[[nodiscard]] error_stack* file_save(const char* path, uint32_t flags, bool sync,
                                     const void* bytes, size_t length, int64_t* written);
[[nodiscard]] error_stack* file_append_data(const char* path, const void* bytes, size_t length);
[[nodiscard]] error_stack* file_overwrite_with_zeros(const char* path, int64_t* written);
[[nodiscard]] error_stack* file_truncate_by_name(const char* path, uint64_t length);
// Creates or empties the file, then optionally gives it the length (no
// blocks written); zero has no effect.
[[nodiscard]] error_stack* file_create_sized(const char* path, uint64_t length, bool set_length,
                                             bool zero);
[[nodiscard]] error_stack* file_create_allocated(const char* path, uint64_t length, ft_k kind,
                                                 bool expand, bool zero_data);

struct bv_file_allocation {
  rope* name;
  uint64_t length;
  ft_k kind;  // 1 or 2
};

// Creates every entry or none; *total (optional) sums the lengths created.
[[nodiscard]] error_stack* file_bulk_allocate(bv_file_allocation* entries, size_t count,
                                              bool expand, uint64_t* total);
// Always "Operation unsupported.".
[[nodiscard]] error_stack* file_extend_allocation(const char* path);
// Nothing to do.
[[nodiscard]] error_stack* file_release_allocation(const char* path);
// allocated = max(size, blocks * 512).
[[nodiscard]] error_stack* file_get_allocated_size(const char* path, uint64_t* allocated,
                                                   uint64_t* size);
[[nodiscard]] error_stack* file_shrink(const char* path, uint64_t* freed);
[[nodiscard]] error_stack* file_sync_directory(const char* path);
// Re-creates a file whose name vanished while open, from the open object;
// *reconstructed tells whether it did. The caller then reopens the name.
[[nodiscard]] error_stack* file_reconstruct(bv_file* file, bool* reconstructed);
