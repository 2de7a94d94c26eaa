// Number conversions shared by the library and the blob-store code: sizes
// and times with unit suffixes in both directions, hexadecimal text,
// rounding and padding, primes near a number, small arithmetic, control
// character names.
//
// Units are powers of 1024 (K M G T P); time units s, m, h, d. Text results
// go into a caller buffer of MISC_TEXT_SIZE bytes, which is returned.
// Parsers return NULL on success (value stored) or an error text (value 0).
#pragma once

#include <cstddef>
#include <cstdint>

struct rope;
struct o_stream;

constexpr int MISC_TEXT_SIZE = 30;

// Sizes and times as text.
char* misc_bytes_to_text(uint64_t count, char* buffer);        // "10239 bytes", "10K"
char* misc_signed_bytes_to_text(int64_t count, char* buffer);  // negative: "%ld bytes"
rope* misc_bytes_to_rope(uint64_t count);                      // new rope; plain below 10240
char* misc_ulong_to_unit_text(uint64_t value, char* buffer);   // "3G", "1536"
char* misc_long_to_unit_text(int64_t value, char* buffer);     // "-1K"
char* misc_seconds_to_text(int64_t seconds, char* buffer);     // "90m", "61s"
char* misc_unsigned_seconds_to_text(uint64_t seconds, char* buffer);
const char* misc_text_to_size(const char* text, uint64_t default_multiplier, uint64_t* out);
const char* misc_text_to_signed_size(const char* text, int64_t* out);
const char* misc_text_to_unsigned_seconds(const char* text, uint64_t* out);
const char* misc_text_to_seconds(const char* text, int64_t* out);
// Removes a time suffix from r (a copy of the text) and gives its multiplier.
uint64_t misc_strip_time_suffix(rope* r);

// Hexadecimal.
void misc_bintohex(const void* bytes, size_t n, char* out, size_t out_size);  // no NUL
void misc_bintohex_rope(const void* bytes, size_t n, rope* r);
const char* misc_hextobin_buffer(const char* text, size_t length, void* out, size_t out_size);
const char* misc_hextobin(const char* text, size_t length, rope* empty);
void misc_hex_dump(o_stream* os, const char* prefix, uint64_t start_offset, const void* bytes, size_t length);
// All ones for a bad field.
uint64_t misc_octal_to_u64(const void* bytes, size_t length);

// Arithmetic.
uint64_t misc_div_round_up(uint64_t a, uint64_t b);
uint64_t misc_div_round_up2(uint64_t a, uint64_t b);
uint64_t misc_round_down(uint64_t a, uint64_t step);
uint64_t misc_round_down2(uint64_t a, uint64_t step);
uint64_t misc_round_up(uint64_t a, uint64_t step);
uint64_t misc_round_up2(uint64_t a, uint64_t step);
// Bytes to add to length to reach a multiple of block.
uint64_t calcpad(uint64_t length, uint64_t block);
uint64_t misc_calcpad(uint64_t length, uint64_t block);
bool misc_in_circular_range(uint64_t first, uint64_t limit, uint64_t value);
bool misc_in_circular_range2(uint64_t first, uint64_t limit, uint64_t value);
bool misc_is_doubling_of(uint64_t base, uint64_t limit, uint64_t value);
// True for 0..3; trial division otherwise.
bool misc_is_prime(uint64_t n);
uint64_t misc_find_nearest_prime(uint64_t n);
uint16_t misc_inverse_mod_65536(uint16_t value);
double misc_log2(double x);
int misc_sign(int64_t v);
int misc_decimal_digits(uint64_t v);
const char* misc_plural(uint64_t count, const char* singular, const char* plural);
const char* misc_control_char_name(int code);
