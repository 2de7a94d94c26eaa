// Directory-path object: an absolute directory ("/.../") and a stack of
// relative components below it, so a recursive walk can push and pop
// names without rebuilding strings. At most 999 components. Lives for one
// walk or tree operation; not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>

struct rope;
struct bv_dirpath;

inline constexpr int64_t BV_DIRPATH_MAX_DEPTH = 999;

bv_dirpath* bv_dirpath_create();
void bv_dirpath_destroy(bv_dirpath* path);

// NULL when the text is a usable absolute directory, else the complaint
// ("Path must be non-empty.", "Path must start with '/'.", "Path must end
// with '/'."). Complaints are static texts.
const char* bv_dirpath_check_absolute(const char* bytes, size_t length);
// The path must start and end with '/' (else the process stops).
void bv_dirpath_set_absolute(bv_dirpath* path, const char* bytes, size_t length);
void bv_dirpath_get_absolute(const bv_dirpath* path, const char** bytes, size_t* length);

// Appends a component (not checked; a 1000th stops the process).
void bv_dirpath_push(bv_dirpath* path, const char* bytes, size_t length);
// Removes the last component; none left stops the process.
void bv_dirpath_pop(bv_dirpath* path);
void bv_dirpath_clear_relative(bv_dirpath* path);
int64_t bv_dirpath_depth(const bv_dirpath* path);
// Number of '/' in the absolute part less 1 (0 when empty).
int64_t bv_dirpath_absolute_depth(const bv_dirpath* path);
// The n-th component (from 1); points into the object until it changes.
void bv_dirpath_component(const bv_dirpath* path, int64_t n, const char** bytes, size_t* length);

// Into an empty rope: components each followed by '/'.
void bv_dirpath_get_relative(const bv_dirpath* path, rope* out);
// Absolute part, then each component followed by '/'.
void bv_dirpath_get_full(const bv_dirpath* path, rope* out);
// The full path without its final '/' ("/." when that leaves nothing).
void bv_dirpath_get_full_no_delimiter(const bv_dirpath* path, rope* out);
// The full path followed by the file name.
void bv_dirpath_get_file(const bv_dirpath* path, const char* bytes, size_t length, rope* out);
// "#/" (or the absolute part when absolute is set and it is non-empty),
// then each component and '/'.
void bv_dirpath_get_display(const bv_dirpath* path, bool absolute, rope* out);

// NULL or the complaint about a directory / file name (static texts).
const char* bv_dirpath_check_directory_name(const char* bytes, size_t length);
const char* bv_dirpath_check_file_name(const char* bytes, size_t length);
// Whether the first absolute directory is the second or one of its
// ancestors.
bool bv_dirpath_is_prefix(const char* first, size_t first_length, const char* second,
                          size_t second_length);
// NULL and "/a/b/" for "/a/b" in the empty rope, or the complaint.
const char* bv_dirpath_directory_form(const char* bytes, size_t length, rope* out);
