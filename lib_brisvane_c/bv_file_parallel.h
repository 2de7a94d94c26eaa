// Parallel-access files: one file object shared by several threads at
// explicit offsets. Positioned reads of an unbuffered file run side by side
// under the shared lock; everything that moves the file position or
// changes the file runs alone under the exclusive lock.
//
// Write state: 0 clean (synced), 1 flushed but not synced, 2 written since
// the last flush. Any write, zero fill or length change sets 2 (also when it
// fails, so a later flush and sync are not skipped); a flush from 2 sets 1;
// a sync from 1 sets 0; flush and sync do nothing when nothing changed.
//
// Thread rule: every operation is safe for concurrent use, except that the
// object must not be closed while another thread uses it. Getting the name
// or the length and renaming take no lock.
#pragma once

#include <cstddef>
#include <cstdint>

struct error_stack;
struct bv_log;
struct bv_file;
struct bv_file_parallel;

// On success *out is the new object (close with bv_file_parallel_close); on
// failure nothing is left and *out is NULL.
[[nodiscard]] error_stack* bv_file_parallel_open(bv_log* log, bv_file_parallel** out, const char* path,
                                                 uint32_t flags);
// Closes and frees the file (no flush or sync), returning the close's error.
[[nodiscard]] error_stack* bv_file_parallel_close(bv_file_parallel* file);
const char* bv_file_parallel_get_name(const bv_file_parallel* file);
// "File Parallel Mutex - File <path>".
const char* bv_file_parallel_lock_name(const bv_file_parallel* file);
uint32_t bv_file_parallel_write_state(const bv_file_parallel* file);
[[nodiscard]] error_stack* bv_file_parallel_get_length(bv_file_parallel* file, uint64_t* length);
// Regular files only (code 50008 otherwise); keeps the new name.
[[nodiscard]] error_stack* bv_file_parallel_rename(bv_file_parallel* file, const char* new_name);
// One read at the offset; *count may be short at end of file.
[[nodiscard]] error_stack* bv_file_parallel_read_at(bv_file_parallel* file, void* buffer,
                                                    uint64_t offset, size_t size, size_t* count);
// Writes at the offset, zero-filling a gap past the end first; *count
// covers zeros and data (0 when the seek or the zero fill failed).
[[nodiscard]] error_stack* bv_file_parallel_write_at(bv_file_parallel* file, const void* bytes,
                                                     size_t length, uint64_t offset,
                                                     uint64_t* count);
// Zeros over [offset, offset + length); without extend the range is cut at
// the end of the file (nothing when it starts at or past it). *new_length
// is the larger of the current length (0 with extend) and the range's end.
[[nodiscard]] error_stack* bv_file_parallel_zero_range(bv_file_parallel* file, uint64_t offset,
                                                       uint64_t length, bool extend,
                                                       uint64_t* count, uint64_t* new_length);
[[nodiscard]] error_stack* bv_file_parallel_set_length(bv_file_parallel* file, uint64_t length);
[[nodiscard]] error_stack* bv_file_parallel_flush(bv_file_parallel* file);
[[nodiscard]] error_stack* bv_file_parallel_sync(bv_file_parallel* file);
[[nodiscard]] error_stack* bv_file_parallel_reconstruct(bv_file_parallel* file, bool* reconstructed);
// Always "Operation unsupported.".
[[nodiscard]] error_stack* bv_file_parallel_extend_allocation(bv_file_parallel* file, uint64_t length);
// No effect.
[[nodiscard]] error_stack* bv_file_parallel_release_allocation(bv_file_parallel* file, uint64_t length);
