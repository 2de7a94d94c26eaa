/*
 * Turns a reader function into a stream with one character of look-ahead. The accessors go through
 * load, which fetches the character at the current position once and caches it; is_next_char moves
 * the position and drops the cache, so the next access fetches again. Streams can be stacked:
 * is_fni lets one stream read from another and passes messages down to it. A stream must be
 * attached before it is read, and detaching releases the messages it recorded.
 */
#include "lib_brisvane_c/i_stream.h"

#include <cstring>

#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"

namespace {
constexpr uint32_t kMagic1 = 0xE9B6B060;
constexpr uint32_t kMagic2 = 0x8A0014FA;
}  // namespace

struct i_stream {
  uint32_t magic1;
  uint32_t attached;
  is_reader_fn reader;
  void* context;
  char end_char;
  uint64_t length;
  // Zero-based offset of the current character, counted from the attach; it is also the argument
  // handed to the reader.
  uint64_t position;
  uint64_t line;
  uint64_t column;
  bool loaded;
  // Holds the end character when at_end is set, so a real byte of the same value can be told apart
  // only through at_end.
  unsigned char current;
  bool at_end;
  // Counts every message reported, including those for which no record is kept, so it can exceed
  // IS_MAXMS.
  uint64_t message_count;
  bool messages_disabled;
  is_message_record* messages[IS_MAXMS];
  o_stream* echo;
  uint32_t magic2;
};

namespace {

void load(i_stream* is) {
  if (is->loaded) return;
  // Set before the fetch and left set at the end too, so repeated peeks neither call the reader
  // again nor echo a character twice.
  is->loaded = true;
  // With a known length the reader is not asked past the last character, which matters for is_fnb
  // because it does no bounds check. Length 0 is at the end at once.
  if (is->position == is->length) {
    is->at_end = true;
    is->current = static_cast<unsigned char>(is->end_char);
    return;
  }
  int64_t c = is->reader(is->context, 'C', is->position);
  // A value outside 0-255 counts as the end, so IS_END and negative failure codes are treated
  // alike.
  if (c < 0 || c > 255) {
    is->at_end = true;
    is->current = static_cast<unsigned char>(is->end_char);
    return;
  }
  is->at_end = false;
  is->current = static_cast<unsigned char>(c);
  // Echo happens on loading, not on consuming: a character that was only peeked at has already
  // been written. The end character is not echoed.
  if (is->echo) os_printf(is->echo, "%c", is->current);
}

void free_messages(i_stream* is) {
  // is_drm demands a count of 0, so a stream with messages disabled holds no records.
  if (is->messages_disabled) return;
  uint64_t held = is->message_count < IS_MAXMS ? is->message_count : IS_MAXMS;
  for (uint64_t i = 0; i < held; ++i) {
    if (!is->messages[i]) continue;
    rope_destroy(is->messages[i]->text);
    mem_free(is->messages[i]);
    is->messages[i] = nullptr;
  }
}

}  // namespace

int64_t is_fnb(void* bytes, int action, uint64_t argument) {
  switch (action) {
    case 'C':
      return static_cast<const unsigned char*>(bytes)[argument];
    case 'Y':
    case 'z':
      return 0;
    default:
      BV_FAIL("is_fnb: Bad action.");
      return IS_END;
  }
}

int64_t is_fni(void* inner, int action, uint64_t argument) {
  auto* in = static_cast<i_stream*>(inner);
  switch (action) {
    case 'C':
      // Position 0 takes the inner stream's current character without moving it; each later
      // position first steps the inner stream once. Reading "ab" gives peek 'a', then step and
      // peek 'b'. This relies on load asking once per position, in order.
      if (argument != 0) is_next_char(in);
      return is_peek(in);
    case 'Y':
      is_message(in, reinterpret_cast<const char*>(argument));
      return 0;
    case 'z':
      return 0;
    default:
      BV_FAIL("is_fni: Bad action.");
      return IS_END;
  }
}

i_stream* is_create() {
  auto* is = static_cast<i_stream*>(mem_alloc(sizeof(i_stream)));
  std::memset(is, 0, sizeof *is);
  is->magic1 = kMagic1;
  is->magic2 = kMagic2;
  return is;
}

void is_check(const i_stream* is) {
  BV_ASSERT(is, "i_stream: NULL stream.");
  BV_ASSERT(is->magic1 == kMagic1, "i_stream: Magic1.");
  BV_ASSERT(is->magic2 == kMagic2, "i_stream: Magic2.");
}

void is_destroy(i_stream* is) {
  is_check(is);
  if (is->attached) is_detach(is);
  is->magic1 = is->magic2 = 0;
  mem_free(is);
}

// Resets all reading state but clears the message slots without freeing them, so a stream that is
// already attached must go through is_detach first.
void is_att(i_stream* is, void* context, is_reader_fn reader, uint64_t length) {
  is_check(is);
  BV_ASSERT(reader, "is_att: Function pointer is NULL!");
  is->attached = 1;
  is->reader = reader;
  is->context = context;
  is->end_char = 0;
  is->length = length;
  is->position = 0;
  is->line = 1;
  is->column = 1;
  is->loaded = false;
  is->at_end = false;
  is->message_count = 0;
  is->messages_disabled = false;
  std::memset(is->messages, 0, sizeof is->messages);
  is->echo = nullptr;
}

void is_attach_bytes(i_stream* is, const void* bytes, uint64_t length) {
  is_att(is, const_cast<void*>(bytes), is_fnb, length);
}

void is_attach_text(i_stream* is, const char* text) { is_attach_bytes(is, text, std::strlen(text)); }

void is_attach_rope(i_stream* is, const rope* r) { is_attach_bytes(is, rope_data_const(r), rope_length(r)); }

// Without a length, the end comes from the inner stream's peek returning IS_END.
void is_attach_stream(i_stream* is, i_stream* inner) { is_att(is, inner, is_fni, IS_NO_LENGTH); }

void is_detach(i_stream* is) {
  is_check(is);
  free_messages(is);
  is->attached = 0;
}

bool is_attached(const i_stream* is) { return is->attached != 0; }

void is_con(i_stream* is, o_stream* os) {
  is_check(is);
  BV_ASSERT(!is->echo, "is_con: An output stream is already connected.");
  is->echo = os;
}

void is_dis(i_stream* is, o_stream* os) {
  is_check(is);
  BV_ASSERT(is->echo == os, "is_dis: Output stream is not connected.");
  is->echo = nullptr;
}

bool is_connected(const i_stream* is, const o_stream* os) { return is->echo == os; }

int is_current_char(i_stream* is) {
  load(is);
  return is->current;
}

int is_peek(i_stream* is) {
  load(is);
  return is->at_end ? IS_END : is->current;
}

bool is_at_end(i_stream* is) {
  load(is);
  return is->at_end;
}

void is_next_char(i_stream* is) {
  load(is);
  if (is->at_end) return;
  ++is->position;
  if (is->current == '\n') {
    ++is->line;
    is->column = 1;
  } else {
    ++is->column;
  }
  is->loaded = false;
}

// At the end this returns the end character on every call, so a loop needs is_at_end or is_peek to
// stop.
int is_get_char(i_stream* is) {
  int c = is_current_char(is);
  is_next_char(is);
  return c;
}

int is_advance_char(i_stream* is) {
  is_next_char(is);
  return is_current_char(is);
}

int is_advance_peek(i_stream* is) {
  is_next_char(is);
  return is_peek(is);
}

bool is_at_space_or_newline(i_stream* is) {
  int c = is_current_char(is);
  return c == ' ' || c == '\n';
}

// The end is tested separately because the end character need not be a space or newline; after
// attaching it is 0.
bool is_at_word_end(i_stream* is) { return is_at_end(is) || is_at_space_or_newline(is); }

uint64_t is_line_number(const i_stream* is) { return is->line; }
uint64_t is_column_number(const i_stream* is) { return is->column; }
uint64_t is_position(const i_stream* is) { return is->position; }
char is_end_char(const i_stream* is) { return is->end_char; }

char is_set_end_char(i_stream* is, char c) {
  char old = is->end_char;
  is->end_char = c;
  // When the end is already loaded, the cached character is the old end character and has to be
  // replaced.
  if (is->loaded && is->at_end) is->current = static_cast<unsigned char>(c);
  return old;
}

void is_message(i_stream* is, const char* text) {
  is_check(is);
  // Loading before forwarding brings a stacked inner stream to the same character, so the position
  // it records for the message belongs to this one.
  load(is);
  is->reader(is->context, 'Y', reinterpret_cast<uint64_t>(text));
  ++is->message_count;
  // The first 20 messages get records; the 21st still reaches the reader and raises the count.
  if (is->messages_disabled || is->message_count > IS_MAXMS) return;
  auto* m = static_cast<is_message_record*>(mem_alloc(sizeof(is_message_record)));
  m->line = is->line;
  m->column = is->column;
  m->position = is->position;
  m->text = rope_create_from_text(text);
  is->messages[is->message_count - 1] = m;
}

uint64_t is_message_count(const i_stream* is) { return is->message_count; }

const is_message_record* is_gms(const i_stream* is, uint64_t n) {
  is_check(is);
  BV_ASSERT(!is->messages_disabled, "is_gms: Messages are disabled.");
  BV_ASSERT(n >= 1 && n <= is->message_count, "is_gms: Message number is not in [1,n].");
  BV_ASSERT(n <= IS_MAXMS, "is_gms: Message number is not in [1,IS_MAXMS].");
  // Repeats the asserted conditions so the array index stays in range even if an assertion lets
  // the call go on.
  if (is->messages_disabled || n < 1 || n > is->message_count || n > IS_MAXMS) return nullptr;
  return is->messages[n - 1];
}

void is_drm(i_stream* is) {
  BV_ASSERT(is->message_count == 0, "is_drm: At least one message present.");
  is->messages_disabled = true;
}

void is_notify_reader(i_stream* is, uint64_t argument) { is->reader(is->context, 'z', argument); }
