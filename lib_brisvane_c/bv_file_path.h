// File path objects: a mutable path text built piece by piece. The text
// lives in an inline buffer of 1024 bytes and moves to a heap buffer (grown
// in 512-byte steps, never shrunk, never moved back) once it needs more
// than 1023 characters, so ordinary paths cost no allocation.
//
// No operation returns an error: misuse stops the process. An object is
// used between init and deinit (or create and destroy) and is not shared
// between threads without outside locking.
#pragma once

#include <cstdarg>
#include <cstdint>

inline constexpr uint32_t BV_FILE_PATH_INLINE = 1024;
inline constexpr uint32_t BV_FILE_PATH_GROWTH = 512;

struct bv_file_path {
  uint32_t magic1;
  uint32_t length;
  char inline_text[BV_FILE_PATH_INLINE];
  char* heap;          // owned; holds the text once it outgrew the inline buffer
  uint32_t heap_size;  // 0 without a heap buffer, else a multiple of 512
  uint32_t magic2;
};

void bv_file_path_check(const bv_file_path* path);

// Set up an embedded object with the text (NULL: empty).
void bv_file_path_init(bv_file_path* path, const char* text);
// Frees a heap buffer and poisons the object.
void bv_file_path_deinit(bv_file_path* path);
void bv_file_path_reset(bv_file_path* path, const char* text);
// Heap forms.
bv_file_path* bv_file_path_create(const char* text);
void bv_file_path_destroy(bv_file_path* path);

// Valid until the next change.
const char* bv_file_path_text(const bv_file_path* path);
uint32_t bv_file_path_length(const bv_file_path* path);
void bv_file_path_clear(bv_file_path* path);

// The text as it is.
void bv_file_path_append_text(bv_file_path* path, const char* text);
// A component: one '/' in between unless either side already has one;
// NULL or empty adds nothing.
void bv_file_path_append(bv_file_path* path, const char* component);
// A component, then a trailing '/'.
void bv_file_path_append_directory(bv_file_path* path, const char* component);
// Formatted text as a component; returns the formatter's character count.
int bv_file_path_append_format(bv_file_path* path, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int bv_file_path_append_vformat(bv_file_path* path, const char* format, va_list args);
void bv_file_path_ensure_trailing_delimiter(bv_file_path* path);
// Removes the last component (with its trailing '/'), copying it into
// last when given.
void bv_file_path_remove_last(bv_file_path* path, bv_file_path* last);
// directory + '/' + name + '.' extension; all NULL or empty stops the
// process.
void bv_file_path_set_parts(bv_file_path* path, const char* directory, const char* name,
                            const char* extension);
// From the last '.' to the end, into extension (emptied first).
void bv_file_path_get_extension(const bv_file_path* path, bv_file_path* extension);
void bv_file_path_set_cwd(bv_file_path* path);
void bv_file_path_make_absolute(bv_file_path* path);
// Drops empty steps, "." steps and ".." steps with their parent; a leading
// "/../" and a trailing "/." or "/.." stay.
void bv_file_path_normalise(bv_file_path* path);
void bv_file_path_convert_delimiters(bv_file_path* path);

bool bv_file_path_is_absolute(const bv_file_path* path);
bool bv_file_path_ends_with_delimiter(const bv_file_path* path);
// Number of '/' of an absolute text; 0 for empty or relative.
uint32_t bv_file_path_depth(const bv_file_path* path);
bool bv_file_path_equal(const bv_file_path* a, const bv_file_path* b);
// Non-empty, not starting with ' ' or '-', not ending with '.', printable
// ASCII (0x20..0x7F) only.
bool bv_file_path_text_is_valid_name(const char* text);
bool bv_file_path_is_valid_name(const bv_file_path* path);
