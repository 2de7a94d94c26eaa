/*
 * Reads name and value lines from a configuration stream in two ways. parse_name_value_read_pair
 * takes the next pair after any comments and keeps no record of it; parse_name_value_read_tuple
 * uses a parse_name_value object, whose callback turns the name into a key and whose seen map
 * catches a key that comes twice. On success both leave the newline unread, so the caller must
 * step over it before the next tuple, for example with parse_name_value_skip_comments.
 */
#include "lib_brisvane_c/parse_name_value.h"

#include <unordered_map>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/i_stream.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/parse.h"
#include "lib_brisvane_c/rope.h"

namespace {
constexpr uint32_t kMagic1 = 0xE2C5AD1F;
constexpr uint32_t kMagic2 = 0xD18B6783;

bool at_space(i_stream* is) { return !is_at_end(is) && is_current_char(is) == ' '; }
bool at_newline_or_end(i_stream* is) { return is_at_end(is) || is_current_char(is) == '\n'; }

void skip_spaces(i_stream* is) {
  while (at_space(is)) is_next_char(is);
}

error_stack* too_long(i_stream* is) {
  return errstack_create(-1, "Line %lu is longer than %lu characters.", static_cast<unsigned long>(is_line_number(is)),
                         static_cast<unsigned long>(PNV_MAX_TEXT));
}

// Appends characters to r while more(); false when r would pass the limit.
template <typename More>
bool read_bounded(i_stream* is, rope* r, More more) {
  while (more()) {
    // Tested before the next character is taken, so a text of exactly PNV_MAX_TEXT passes, and one
    // more character fails while still unread.
    if (rope_length(r) >= PNV_MAX_TEXT) return false;
    rope_append_char(r, static_cast<char>(is_get_char(is)));
  }
  return true;
}

bool read_value(i_stream* is, rope* value) {
  // Trailing blanks count towards the limit, as they are removed only after the read. Blanks
  // between words stay in the value.
  if (!read_bounded(is, value, [&] { return !at_newline_or_end(is); })) return false;
  uint64_t n = rope_length(value);
  const char* v = rope_data_const(value);
  while (n > 0 && (v[n - 1] == ' ' || v[n - 1] == '\t')) --n;
  rope_truncate(value, n);
  return true;
}

error_stack* with_line(error_stack* es, i_stream* is, bool line_flag) {
  if (line_flag) errstack_add(es, "Error on line %lu.", static_cast<unsigned long>(is_line_number(is)));
  return es;
}
}  // namespace

struct parse_name_value {
  uint32_t magic1;
  i_stream* input;
  pnv_name_to_key_fn name_to_key;
  std::unordered_map<uint64_t, uint64_t>* seen;  // key -> line
  int separator;
  uint32_t magic2;
};

parse_name_value* parse_name_value_create(i_stream* input, pnv_name_to_key_fn name_to_key, uint64_t expected) {
  auto* p = static_cast<parse_name_value*>(mem_alloc(sizeof(parse_name_value)));
  p->magic1 = kMagic1;
  p->input = input;
  p->name_to_key = name_to_key;
  // mem_alloc gives raw memory and no constructor runs, so the map is held by pointer and made
  // with new; parse_name_value_destroy deletes it. The input is not released there and stays with
  // the caller.
  p->seen = new std::unordered_map<uint64_t, uint64_t>();
  p->seen->reserve(expected);
  p->separator = ' ';
  p->magic2 = kMagic2;
  return p;
}

void parse_name_value_check(const parse_name_value* p) {
  BV_ASSERT(p, "NULL parse name value object.");
  BV_ASSERT(p->magic1 == kMagic1, "Parse name value object magic1 failed.");
  BV_ASSERT(p->magic2 == kMagic2, "Parse name value object magic2 failed.");
}

void parse_name_value_destroy(parse_name_value* p) {
  parse_name_value_check(p);
  delete p->seen;
  // Other values replace the magic words before the free, so a check on a stale pointer trips as
  // long as the memory still holds them.
  p->magic1 = 0x1D3A52E0;
  p->magic2 = 0x2E74987C;
  mem_free(p);
}

i_stream* parse_name_value_input(const parse_name_value* p) {
  parse_name_value_check(p);
  return p->input;
}

void parse_name_value_set_separator(parse_name_value* p, int separator) {
  parse_name_value_check(p);
  p->separator = separator;
}

uint64_t parse_name_value_lookup(const parse_name_value* p, uint64_t key) {
  parse_name_value_check(p);
  auto it = p->seen->find(key);
  // 0 stands for a key not seen yet. After a repeat, the line is that of the latest tuple.
  return it == p->seen->end() ? 0 : it->second;
}

error_stack* parse_name_value_load_file(const char* path, rope* empty) { return file_load(path, FILE_TEXT, empty); }

void parse_name_value_attach_rope(i_stream* is, const rope* r) { is_attach_rope(is, r); }

// Stops at the end or on the first character that is not a space, a newline or part of a comment;
// a tab outside a comment stops it too. A '#' starts a comment only between items, since
// read_value takes one inside a value as text.
void parse_name_value_skip_comments(i_stream* is) {
  bool comment = false;
  while (!is_at_end(is)) {
    int c = is_current_char(is);
    if (c == '\n') {
      comment = false;
    } else if (c == '#' || comment) {
      comment = true;
    } else if (c != ' ') {
      return;
    }
    is_next_char(is);
  }
}

error_stack* parse_name_value_expect_text(i_stream* is, const char* text, bool line_flag) {
  parse_name_value_skip_comments(is);
  return pa_expect_text(is, text, line_flag);
}

error_stack* parse_name_value_expect_alt(i_stream* is, const char* first, const char* second, bool line_flag) {
  parse_name_value_skip_comments(is);
  int index = 0;
  return pa_alt2(is, first, second, line_flag, &index);
}

error_stack* parse_name_value_read_pair(i_stream* is, bool line_flag, rope* name, rope* value) {
  parse_name_value_skip_comments(is);
  rope_clear(name);
  rope_clear(value);
  pa_skip_white(is);
  // Spaces and newlines are already skipped, so this is true only at the end of the input.
  if (at_newline_or_end(is)) return with_line(errstack_create(-1, "Expecting a name and a value."), is, line_flag);
  if (!read_bounded(is, name, [&] { return !at_newline_or_end(is) && !at_space(is); })) return too_long(is);
  skip_spaces(is);
  if (at_newline_or_end(is))
    return with_line(errstack_create(-1, "Expecting a value after the name on this line."), is, line_flag);
  if (!read_value(is, value)) return too_long(is);
  return nullptr;
}

error_stack* parse_name_value_read_tuple(parse_name_value* p, rope* name, rope* value, uint64_t* key) {
  parse_name_value_check(p);
  i_stream* is = p->input;
  *key = PNV_UNKNOWN;
  rope_clear(name);
  rope_clear(value);
  auto line = [&] { return static_cast<unsigned long>(is_line_number(is)); };
  // Comments and leading spaces are not skipped here, so the stream must already stand on the
  // first character of the name.
  if (at_newline_or_end(is) || at_space(is)) return errstack_create(-1, "Expecting a name and a value on line %lu.", line());
  if (!read_bounded(is, name, [&] { return !at_newline_or_end(is) && !at_space(is) && is_current_char(is) != p->separator; }))
    return too_long(is);
  skip_spaces(is);
  // With the default ' ' the spaces just skipped were the separator. With '=', "port = 80" gives
  // "port" and "80", since spaces are skipped on both sides of it.
  if (p->separator != ' ') {
    if (is_at_end(is) || is_current_char(is) != p->separator)
      return errstack_create(-1, "Tuple separator not found on line %lu.", line());
    is_next_char(is);
    skip_spaces(is);
  }
  if (at_newline_or_end(is) || at_space(is))
    return errstack_create(-1, "Expecting a value after the name on line %lu.", line());
  if (!read_value(is, value)) return too_long(is);
  uint64_t k = p->name_to_key(rope_data_const(name));
  *key = k;
  // An unknown name is not an error: name and value stay filled and nothing is recorded, so it may
  // repeat.
  if (k == PNV_UNKNOWN) return nullptr;
  auto [it, inserted] = p->seen->insert({k, line()});
  if (!inserted) {
    it->second = line();
    return errstack_create(-1, "Field %s on line %lu has been specified twice.", rope_data_const(name), line());
  }
  return nullptr;
}
