// The lowest layer of the file package and the operations on whole
// file-system objects named by a path.
//
// System-call wrappers clear errno before every attempt and repeat a call
// interrupted by a signal (close is never repeated); they return what the
// system call returns and leave errno as the last attempt set it.
//
// Every other operation reports failure as an error stack (NULL on
// success); the caller destroys it. Names given as bytes (pointer and
// length) may hold no NUL byte. No locks: operations on the same paths race
// as the underlying system calls do.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "lib_brisvane_c/filetype.h"

struct error_stack;
struct rope;
struct bv_dirpath;
struct bv_log;
struct o_stream;

// ---- System-call wrappers ----

int bv_sys_open(const char* path, int flags, mode_t mode);
// bv_sys_open; when that fails and the path names a UNIX-domain socket,
// connects a stream socket to it instead and sets *connected. On failure
// errno is the open's.
int bv_sys_open_or_connect(const char* path, int flags, mode_t mode, bool* connected);
int bv_sys_close(int fd);
// Writes the whole buffer, continuing after short writes and EINTR.
// Returns the total written when above 0 (short after a late failure, with
// errno set), 0 for a length of 0, or -1 when nothing could be written.
ssize_t bv_sys_write_all(int fd, const void* bytes, size_t length);
int bv_sys_mkdir(const char* path, mode_t mode);
int bv_sys_rename(const char* from, const char* to);

// ---- File-system information ----

struct bv_fs_info {
  bool valid;
  uint64_t block_size;
  uint64_t free_bytes;  // available to non-root users; all free blocks for root
  uint64_t fsid;
};

bool bv_fs_info_init(bv_fs_info* info);
bool bv_fs_info_fill_from_path(bv_fs_info* info, const char* path);
// True at once when already valid.
bool bv_fs_info_fill_from_descriptor(bv_fs_info* info, int fd);
bool bv_fs_info_get(bv_fs_info* info, const char* path);
bool bv_fs_info_same_fs(const bv_fs_info* a, const bv_fs_info* b);
bool bv_fs_info_path_on_same_fs(const bv_fs_info* info, const char* path);

[[nodiscard]] error_stack* file_system_block_size(const char* path, uint64_t* size);
[[nodiscard]] error_stack* file_system_free_space(const char* directory, uint64_t* bytes);

// ---- Queries on named objects ----

// *exists is false without error when the path is missing; other failures
// (a file, no permission) are errors.
[[nodiscard]] error_stack* file_directory_exists(const char* path, bool* exists);
bool file_directory_can_open(const char* path);
bool file_path_status(const char* path, bool follow, struct stat* status);
[[nodiscard]] error_stack* file_stat(const char* name, size_t length, bool follow,
                                     struct stat* status);
// Nanoseconds since the epoch; each output optional; false when the status
// cannot be read.
bool file_get_times(const char* path, bool follow, int64_t* change, int64_t* modification,
                    int64_t* access);
[[nodiscard]] error_stack* file_get_size_by_name(const char* name, size_t length, bool follow,
                                                 uint64_t* size);
// st_blocks (512-byte units) of the object itself.
[[nodiscard]] error_stack* file_get_blocks_by_name(const char* name, size_t length,
                                                   uint64_t* blocks);
// The status of the object itself (not following a link) as text.
[[nodiscard]] error_stack* file_print_status(const char* path, o_stream* out);
[[nodiscard]] error_stack* file_same_object(const char* first, const char* second, bool* same);
void file_strip_trailing_delimiters(rope* path);
[[nodiscard]] error_stack* file_is_symbolic_link(const char* path, bool* is_link);
[[nodiscard]] error_stack* file_create_symbolic_link(const char* target, const char* link_path);
// True for a known archive, image or media extension (case ignored).
bool file_name_has_compressed_extension(const rope* name);

// Failure injection: never fires in this library.
bool bv_failure_point_triggered(const char* name);
void bv_failure_points_reset();

// ---- Whole objects and trees ----

// A directory (mode 0777 less umask) or an empty file (an existing file is
// left as it is).
[[nodiscard]] error_stack* file_create_object(const char* name, size_t length, ft_k kind);
// Deletes an object; a directory with everything below it, depth first.
// Nothing below the named directory is followed: entries are opened and
// removed relative to their parent's descriptor without following symbolic
// links, so a link planted during the walk is removed as a link. The
// directory itself is not followed either.
[[nodiscard]] error_stack* file_delete_object(const char* name, size_t length, ft_k kind);
// Copies one file's bytes; the destination is created or truncated (a
// symbolic link in its place is refused, not written through), forced to
// disk and closed, and a failure of either is reported.
[[nodiscard]] error_stack* file_copy_contents(const char* source, size_t source_length,
                                              const char* destination, size_t destination_length);
// Copies a directory tree to a destination that must not exist. Symbolic
// links are never followed; anything but files and directories fails the
// copy with code 50008. A failed copy removes the destination tree it made.
[[nodiscard]] error_stack* file_copy_directory_tree(const char* source, size_t source_length,
                                                    const char* destination,
                                                    size_t destination_length);
// Creates the directory (which must end with '/') and every missing parent;
// an existing directory is fine.
[[nodiscard]] error_stack* file_create_directory_path(const rope* path);
// Sum of the sizes of the files below the directory, links followed (a link
// to a file adds the length of its target text); other kinds are logged
// and skipped.
[[nodiscard]] error_stack* file_tree_size(bv_dirpath* directory, bv_log* log, uint64_t* total);
// Space taken by the directory and the tree below it, links not followed.
[[nodiscard]] error_stack* file_tree_disk_usage(bv_dirpath* directory, bv_log* log, uint64_t* total);
// out = root + the relative components (each followed by '/') + entry.
void filemisc_compose_path(const rope* root, const bv_dirpath* directory, const rope* entry,
                           rope* out);
