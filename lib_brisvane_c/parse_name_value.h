// Line-based name/value files over an input stream: comment-aware pairs
// ("name value") and tuples ("name SEP value") with detection of names
// given twice. Blanks are spaces only; '#' starts a comment where a line or
// an item would start. No quoting, continuation or escapes.
//
// Errors are error stacks (code -1) that leave the stream where the error
// was found; the ropes hold what was read so far.
#pragma once

#include <cstdint>

struct error_stack;
struct i_stream;
struct rope;
struct parse_name_value;

// Maps a name to the caller's key; PNV_UNKNOWN for names it does not know.
// Longest name or value read; longer lines are refused with their number
// instead of growing a rope without bound.
constexpr uint64_t PNV_MAX_TEXT = 65536;

using pnv_name_to_key_fn = uint64_t (*)(const char* name);
constexpr uint64_t PNV_UNKNOWN = ~0ull;

// The stream stays the caller's and must outlive the state.
parse_name_value* parse_name_value_create(i_stream* input, pnv_name_to_key_fn name_to_key, uint64_t expected_names);
void parse_name_value_destroy(parse_name_value* p);
void parse_name_value_check(const parse_name_value* p);
i_stream* parse_name_value_input(const parse_name_value* p);
void parse_name_value_set_separator(parse_name_value* p, int separator);
// Line on which key's name was given, 0 when it was not seen.
uint64_t parse_name_value_lookup(const parse_name_value* p, uint64_t key);
// Reads the whole file in text mode into the empty rope.
error_stack* parse_name_value_load_file(const char* path, rope* empty);
void parse_name_value_attach_rope(i_stream* is, const rope* r);
void parse_name_value_skip_comments(i_stream* is);
error_stack* parse_name_value_expect_text(i_stream* is, const char* text, bool line_flag);
error_stack* parse_name_value_expect_alt(i_stream* is, const char* first, const char* second, bool line_flag);
error_stack* parse_name_value_read_pair(i_stream* is, bool line_flag, rope* name, rope* value);
// Reads one tuple at the current position (skip comments first); *key is
// the name's key (PNV_UNKNOWN for an unknown name, not an error here).
error_stack* parse_name_value_read_tuple(parse_name_value* p, rope* name, rope* value, uint64_t* key);
