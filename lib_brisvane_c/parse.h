// Small readers over an input stream for the library's line-based text
// configuration files: expected words, one of several alternatives, decimal
// and hexadecimal numbers, and typed record fields. Errors are error
// stacks with code -1 that leave the stream where the error was found.
//
// The line flag: for the expecting operations and the string, yes/no and
// IP setters it leaves " on line N" out of the message; for the number,
// limit and address setters it adds a "Parsing error on line N." line.
#pragma once

#include <cstdint>

struct error_stack;
struct i_stream;
struct rope;

constexpr uint32_t PA_HEX_LOWER = 45;
constexpr uint32_t PA_HEX_MIXED = 109;
constexpr uint32_t PA_HEX_UPPER = 23;

// Writes " on line %lu" with the stream's line into a 32-byte area.
char* pa_line_suffix(i_stream* is, char* area32);
error_stack* pa_expect_text(i_stream* is, const char* text, bool line_flag);
error_stack* pa_expect_char(i_stream* is, char c, bool line_flag);
error_stack* pa_expect_newline(i_stream* is);
// Reads one of 2-10 words; *index is 1-based (0 on failure).
error_stack* pa_alt(i_stream* is, int count, const char* const* words, bool line_flag, int* index);
error_stack* pa_alt2(i_stream* is, const char* first, const char* second, bool line_flag, int* index);
// digits 0 means any number of digits.
error_stack* pa_decimal_number(i_stream* is, uint32_t digits, bool line_flag, uint32_t* out);
error_stack* pa_hex_number(i_stream* is, uint32_t digits, uint32_t case_option, bool line_flag, uint32_t* out);
void pa_skip_white(i_stream* is);
bool pa_skip_past_text(i_stream* is, const char* text);

// Record fields: *field is NULL until the field appears; it then owns a
// copy of the value (destroy with rope_destroy).
error_stack* pa_set_string_field(i_stream* is, bool line_flag, rope** field, const rope* value);
error_stack* pa_set_yes_no_field(i_stream* is, bool line_flag, rope** field, const rope* value, uint8_t* out);
error_stack* pa_set_number_field(i_stream* is, bool line_flag, rope** field, const rope* value, uint32_t* out);
error_stack* pa_set_limit_field(i_stream* is, bool line_flag, rope** field, const rope* value, uint32_t* out);
error_stack* pa_set_ip_field(i_stream* is, bool line_flag, rope** field, const rope* value);
error_stack* pa_set_address_field(i_stream* is, bool line_flag, rope** field, const rope* value);
