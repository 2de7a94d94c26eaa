// Operations on NUL-terminated ASCII texts: comparisons with an explicit case
// argument, in-place edits, strict number parsers and splitting.
//
// Case arguments must be BV_STRING_IGNORE_CASE or BV_STRING_EXACT_CASE; any
// other value stops the process ("Invalid case sensitivity argument.").
//
// Number parsers return NULL on success, with the value stored through the
// out pointer, or one of a fixed set of error texts (static storage, never
// freed); the out value is written only on success.
//
// All functions are safe for concurrent use on distinct texts.
#pragma once

#include <cstdarg>
#include <cstdint>

struct rope;
struct bv_array;
struct error_stack;

constexpr uint32_t BV_STRING_IGNORE_CASE = 0x7A79488A;
constexpr uint32_t BV_STRING_EXACT_CASE = 0x727E2EDC;

// Comparing and testing.
bool bv_string_equal(const char* a, const char* b, uint32_t case_arg);
// -1, 0 or 1. Exact: bytes compare as signed 8-bit values. Ignoring case:
// folded to upper case and compared unsigned.
int bv_string_compare(const char* a, const char* b, uint32_t case_arg);
bool bv_string_starts_with(const char* prefix, const char* text, uint32_t case_arg);
bool bv_string_ends_with(const char* suffix, const char* text, uint32_t case_arg);
// Whether one comma-separated item of the list (spaces removed) equals text.
bool bv_string_list_contains(const rope* list, const char* text, uint32_t case_arg);
bool bv_string_contains_char(const char* text, char c);
const char* bv_string_find_char(const char* text, char c);
const char* bv_string_find_text(const char* text, const char* needle);
uint64_t bv_string_count_char(const char* text, char c);
bool bv_string_consists_of(const char* text, const char* set);
bool bv_string_starts_with_vowel(const char* text);
bool bv_string_is_printable(const char* text);
uint64_t bv_string_length(const char* text);
uint64_t bv_string_count_leading_space(const char* text);
uint64_t bv_string_token_length(const char* text, char delimiter);

// Editing in place.
void bv_string_to_upper(char* text);
void bv_string_to_lower(char* text);
void bv_string_replace_char(char* text, char old_c, char new_c);
bool bv_string_replace_first_char(char* text, char old_c, char new_c);
void bv_string_remove_char(char* text, char c);
void bv_string_replace_line_breaks(char* text, char c);
void bv_string_trim_leading_space(char* text);
void bv_string_trim_trailing_space(char* text);
// Appends after the text already in buffer, never writing past size bytes.
// Returns whether everything fit.
bool bv_string_append_printf(char* buffer, uint64_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Parsing numbers (whole text).
const char* bv_string_to_u32(const char* text, uint32_t* out);
const char* bv_string_range_to_u32(const char* data, uint64_t offset, uint64_t length, uint32_t* out);
const char* bv_string_to_u16(const char* text, uint16_t* out);
const char* bv_string_to_u64(const char* text, uint64_t* out);
const char* bv_string_to_i64(const char* text, int64_t* out);
const char* bv_string_hex_to_u64(const char* text, uint64_t* out);
const char* bv_string_number_to_u64(const char* text, uint64_t* out);
const char* bv_string_number_to_i64(const char* text, int64_t* out);
const char* bv_string_to_double(const char* text, double* out);

// Scanning and splitting.
bool bv_string_scan_u32(const char* text, uint32_t* out);
bool bv_string_scan_u64(const char* text, uint64_t* out);
bool bv_string_scan_i64(const char* text, int64_t* out);
// New bv_array of char* pieces (each from mem_alloc), non-empty pieces only.
// The caller frees every piece with mem_free and the array with
// bv_array_destroy.
bv_array* bv_string_split(const char* text, char separator);
// Splits and parses every piece into a new bv_array of uint32_t stored in
// *out. On the first bad piece: an error stack (code 50003) and *out NULL.
[[nodiscard]] error_stack* bv_string_to_u32_array(const char* text, char separator, bv_array** out);
char* bv_string_from_i64(int64_t value, char buffer[30]);
char* bv_string_from_u64(uint64_t value, char buffer[30]);
char* bv_string_from_unsigned(unsigned value, char buffer[30]);
