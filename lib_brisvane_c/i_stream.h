// Input stream: a character reader with one character of look-ahead over a
// reader function, counting lines and columns for parser messages.
//
// Reader contract: reader(context, action, argument):
//   'C' (argument = position): the next character 0-255, or 256 when no
//       further character can be had (end of input or failure);
//   'Y' (argument = message text): a message; the result is ignored;
//   'z': passed through by is_notify_reader; every reader answers 0.
// Ready-made readers exist for bytes in memory and for another stream.
// A stream has no lock and belongs to one reader thread.
#pragma once

#include <cstdint>

struct rope;
struct bv_file;
struct o_stream;
struct i_stream;

using is_reader_fn = int64_t (*)(void* context, int action, uint64_t argument);

constexpr int IS_END = 256;
constexpr uint64_t IS_MAXMS = 20;
constexpr uint64_t IS_NO_LENGTH = ~0ull;

struct is_message_record {
  uint64_t line;
  uint64_t column;
  uint64_t position;
  rope* text;
};

i_stream* is_create();
void is_destroy(i_stream* is);
void is_check(const i_stream* is);
// Attaches a reader; length IS_NO_LENGTH lets the reader decide the end.
void is_att(i_stream* is, void* context, is_reader_fn reader, uint64_t length);
// The bytes (or rope) must stay unchanged while the stream reads them.
void is_attach_bytes(i_stream* is, const void* bytes, uint64_t length);
void is_attach_text(i_stream* is, const char* text);
void is_attach_rope(i_stream* is, const rope* r);
void is_attach_stream(i_stream* is, i_stream* inner);
// Reads the open file from its current position; the file stays the caller's.
void is_attach_file(i_stream* is, bv_file* file);
void is_detach(i_stream* is);
bool is_attached(const i_stream* is);
// Echo stream: receives every character read, once.
void is_con(i_stream* is, o_stream* os);
void is_dis(i_stream* is, o_stream* os);
bool is_connected(const i_stream* is, const o_stream* os);

int is_current_char(i_stream* is);  // the end character at the end
int is_peek(i_stream* is);          // IS_END at the end
bool is_at_end(i_stream* is);
void is_next_char(i_stream* is);
int is_get_char(i_stream* is);
int is_advance_char(i_stream* is);
int is_advance_peek(i_stream* is);
bool is_at_space_or_newline(i_stream* is);
bool is_at_word_end(i_stream* is);
uint64_t is_line_number(const i_stream* is);
uint64_t is_column_number(const i_stream* is);
uint64_t is_position(const i_stream* is);
char is_end_char(const i_stream* is);
char is_set_end_char(i_stream* is, char c);

void is_message(i_stream* is, const char* text);
uint64_t is_message_count(const i_stream* is);
// Message n (1-based); the record stays owned by the stream.
const is_message_record* is_gms(const i_stream* is, uint64_t n);
// Disables messages (only before any was reported).
void is_drm(i_stream* is);
void is_notify_reader(i_stream* is, uint64_t argument);

// The library's readers.
int64_t is_fnb(void* bytes, int action, uint64_t argument);
int64_t is_fni(void* inner, int action, uint64_t argument);
int64_t is_file_reader(void* file, int action, uint64_t argument);
