// ASCII character classes, case folding and digit conversions. No locale is
// consulted: only 'a'..'z' and 'A'..'Z' fold. All functions are pure and safe
// for concurrent use.
#pragma once

#include <cstdint>

// Letter-case options of bv_char_is_hex_digit.
constexpr uint32_t BV_CHAR_HEX_LOWER = 45;   // a-f
constexpr uint32_t BV_CHAR_HEX_UPPER = 23;   // A-F
constexpr uint32_t BV_CHAR_HEX_EITHER = 109; // a-f or A-F

bool bv_char_is_digit(char c);
bool bv_char_is_letter(char c);
bool bv_char_is_upper(char c);
bool bv_char_is_lower(char c);
bool bv_char_is_printable(char c);  // 32..126
bool bv_char_is_blank(char c);      // space or tab
char bv_char_to_upper(char c);
char bv_char_to_lower(char c);

// value + '0' and c - '0'; neither checks its argument.
char bv_char_from_digit(unsigned value);
int bv_char_digit_value(char c);

// Digits always pass; letters as the option allows. Another option value
// stops the process ("Bad case options argument.").
bool bv_char_is_hex_digit(char c, uint32_t case_option);
// value 0..15 to its digit; not checked.
char bv_char_hex_digit(unsigned value, bool upper);
// A hex digit of either case to 0..15; anything else stops the process.
unsigned bv_char_hex_value(char c);

// The standard base64 alphabet (RFC 4648).
bool bv_char_is_base64_digit(char c);
char bv_char_base64_digit(unsigned value);  // value must be 0..63
unsigned bv_char_base64_value(char c);      // c must be a base64 digit
