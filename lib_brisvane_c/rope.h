// rope: the library's growable byte string.
//
// A rope holds any bytes (NULs included) and always keeps exactly one NUL
// after its last byte, so rope_data() can be passed where a C text is
// expected. The buffer has no spare capacity: every length change resizes it
// to exactly length + 1 bytes through the memory facade. Bytes that an
// operation adds without giving them a value are not set.
//
// Text operations (rope_find_text, rope_find_text_last, rope_remove_char)
// treat the content as ending at its first NUL; all others work on all
// length bytes. Misuse (indices out of range) stops the process by assertion.
//
// Heap ropes come from the rope_create* forms and end with rope_destroy (or
// rope_transfer as source). A rope record embedded in another record is
// filled by rope_init* and released by rope_destroy_in_place.
//
// Ropes take no lock: one thread at a time, or under the owner's lock.
#pragma once

#include <cstdarg>
#include <cstdint>

constexpr uint32_t ROPE_MAGIC1 = 0xA2B59D1F;
constexpr uint32_t ROPE_MAGIC2 = 0xBB8B1783;
constexpr uint32_t ROPE_DEAD_MAGIC1 = 0x5D4A62E0;
constexpr uint32_t ROPE_DEAD_MAGIC2 = 0x4474E87C;

struct rope {
  uint32_t magic1;
  char* data;       // length + 1 bytes, data[length] == 0
  uint64_t length;  // bytes held, without the trailing NUL
  uint32_t magic2;
};

// Creation. Each returns a new heap rope owned by the caller.
rope* rope_create(uint64_t length);  // bytes not set
rope* rope_create_from_bytes(const void* bytes, uint64_t length);
rope* rope_create_from_text(const char* text);  // NULL gives an empty rope
rope* rope_duplicate(const rope* r);
rope* rope_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
rope* rope_vprintf(const char* format, va_list args);

// Embedded records: fill r in place.
void rope_init(rope* r, uint64_t length);
void rope_init_from_bytes(rope* r, const void* bytes, uint64_t length);
void rope_init_from_text(rope* r, const char* text);
void rope_init_from_rope(rope* r, const rope* source);

void rope_destroy(rope* r);
void rope_destroy_in_place(rope* r);
// dest takes over source's bytes (its own are freed); source is destroyed.
void rope_transfer(rope* source, rope* dest);

// Access.
char* rope_data(rope* r);
const char* rope_data_const(const rope* r);
char* rope_data_end(rope* r);
uint64_t rope_length(const rope* r);
bool rope_is_empty(const rope* r);
char rope_byte_at(const rope* r, uint64_t index);  // caller keeps index < length

// Replacing content.
void rope_set_bytes(rope* r, const void* bytes, uint64_t length);
void rope_set_char(rope* r, char c);
void rope_set_text(rope* r, const char* text);
void rope_set_rope(rope* r, const rope* other);
// Content becomes the formatted text, cut at its first NUL.
void rope_printf_into(rope* r, const char* format, ...) __attribute__((format(printf, 2, 3)));
void rope_clear(rope* r);
void rope_set_length(rope* r, uint64_t length);
void rope_truncate(rope* r, uint64_t length);
void rope_extend(rope* r, uint64_t n);
// As rope_extend, but false (rope unchanged) when memory is not at hand.
bool rope_try_extend(rope* r, uint64_t n);
// After writing a C text into the buffer in place: length = strlen(data).
void rope_recompute_length(rope* r);
void rope_zero(rope* r);
// Grows the rope to offset + count when that passes the end.
void rope_write_at(rope* r, uint64_t offset, const void* bytes, uint64_t count);
// No check, no resize: the caller keeps offset + count <= length.
void rope_overwrite_at(rope* r, uint64_t offset, const void* bytes, uint64_t count);

// Adding bytes.
void rope_append_bytes(rope* r, const void* bytes, uint64_t length);
void rope_append_char(rope* r, char c);
void rope_append_text(rope* r, const char* text);
void rope_append_rope(rope* r, const rope* other);
void rope_append_printf(rope* r, const char* format, ...) __attribute__((format(printf, 2, 3)));
void rope_append_vprintf(rope* r, const char* format, va_list args);
void rope_prepend_bytes(rope* r, const void* bytes, uint64_t length);
void rope_prepend_char(rope* r, char c);
void rope_prepend_text(rope* r, const char* text);
void rope_prepend_rope(rope* r, const rope* other);
void rope_insert_text(rope* r, uint64_t offset, const char* text);
void rope_insert_zeros(rope* r, uint64_t index, uint64_t n);

// Removing bytes.
void rope_remove_front(rope* r, uint64_t n);
void rope_remove_range(rope* r, uint64_t index, uint64_t count);
void rope_remove_char(rope* r, char c);
void rope_strip_trailing_char(rope* r, char c);
void rope_trim_leading_space(rope* r);   // spaces and tabs
void rope_trim_trailing_space(rope* r);  // spaces and tabs

// Comparing and searching. Searches give an index or -1.
bool rope_equal(const rope* a, const rope* b, bool ignore_case);
bool rope_equal_bytes(const rope* r, const void* bytes, uint64_t length);
bool rope_equal_text(const rope* r, const char* text);
int rope_compare(const rope* a, const rope* b);  // -1, 0, 1; unsigned bytes
int64_t rope_find_char(const rope* r, char c);
int64_t rope_find_char_from(const rope* r, uint64_t position, char c);
int64_t rope_find_char_last(const rope* r, char c);
int64_t rope_find_text(const rope* r, const char* text);
int64_t rope_find_text_last(const rope* r, const char* text);
bool rope_contains_text(const rope* r, const char* text);
bool rope_has_nul(const rope* r);
// New rope of count bytes from start; start must be < length.
rope* rope_substring(const rope* r, uint64_t start, uint64_t count);
bool rope_replace_first(rope* r, const char* old_text, const char* new_text);
void rope_xml_escape(rope* r);

// Describes the rope for an assertion report: appends to a 16,384-byte
// report text through bv_assert_text_append.
void rope_dump(const rope* r, char* report_text);
