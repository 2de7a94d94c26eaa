/*
 * Reads words, numbers and record fields from an input stream one character at a time, without
 * backing up. The expecting and number readers move on only once a character is accepted, so after
 * an error the stream stands where matching failed and the characters accepted before it are gone.
 * The pa_set functions work on a value already read: they store a copy through
 * pa_set_string_field, then convert or check it, and use the stream just for the line number.
 */
#include "lib_brisvane_c/parse.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "lib_brisvane_c/bv_string.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/i_stream.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/rope.h"

namespace {

// Holds the line text for an error message, or an empty string when omit is true. Callers pass
// line_flag as omit, the reverse of add_line, where true adds a line.
struct Suffix {
  char text[32];
  Suffix(i_stream* is, bool omit) {
    if (omit)
      text[0] = '\0';
    else
      pa_line_suffix(is, text);
  }
};

bool is_hex(int c, uint32_t option) {
  bool digit = c >= '0' && c <= '9';
  bool lower = c >= 'a' && c <= 'f';
  bool upper = c >= 'A' && c <= 'F';
  if (option == PA_HEX_LOWER) return digit || lower;
  if (option == PA_HEX_UPPER) return digit || upper;
  return digit || lower || upper;
}

// Needs a character that is_hex accepted. OR with 0x20 folds upper case to lower: 'B' (0x42)
// becomes 'b' (0x62), and 'b' - 'a' + 10 gives 11.
uint32_t hex_value(int c) {
  if (c <= '9') return static_cast<uint32_t>(c - '0');
  return static_cast<uint32_t>((c | 0x20) - 'a' + 10);
}

error_stack* add_line(error_stack* es, i_stream* is, bool line_flag) {
  if (es && line_flag) errstack_add(es, "Parsing error on line %lu.", static_cast<unsigned long>(is_line_number(is)));
  return es;
}

}  // namespace

char* pa_line_suffix(i_stream* is, char* area) {
  // 32 bytes hold even the largest 64-bit line number: 9 characters, up to 20 digits and the
  // terminator make 30.
  std::snprintf(area, 32, " on line %lu", static_cast<unsigned long>(is_line_number(is)));
  return area;
}

error_stack* pa_expect_text(i_stream* is, const char* text, bool line_flag) {
  for (const char* p = text; *p; ++p) {
    if (is_at_end(is) || is_current_char(is) != static_cast<unsigned char>(*p)) {
      Suffix s(is, line_flag);
      // p points at the part still missing: for "Server" against the input "Serial" the message
      // asks for "ver" to complete "Server", and "Ser" is already consumed.
      return errstack_create(-1, "Expecting \"%s\" (to complete \"%s\")%s.", p, text, s.text);
    }
    is_next_char(is);
  }
  return nullptr;
}

error_stack* pa_expect_char(i_stream* is, char c, bool line_flag) {
  if (!is_at_end(is) && is_current_char(is) == static_cast<unsigned char>(c)) {
    is_next_char(is);
    return nullptr;
  }
  Suffix s(is, line_flag);
  return errstack_create(-1, "Expecting \"%c\"%s.", c, s.text);
}

error_stack* pa_expect_newline(i_stream* is) { return pa_expect_char(is, '\n', true); }

error_stack* pa_alt(i_stream* is, int count, const char* const* words, bool line_flag, int* index) {
  *index = 0;
  BV_ASSERT(count >= 2, "pa_alt: Too few alternatives.");
  BV_ASSERT(count <= 10, "pa_alt: Too many alternatives.");
  bool live[10];
  for (int k = 0; k < count && k < 10; ++k) live[k] = true;
  // i is the number of characters matched so far, and the live words all start with them. A live
  // word of length i is complete and wins at once, so a word that begins another hides it: with
  // "no" and "none", the input "none" selects "no" and leaves "ne" unread.
  for (size_t i = 0;; ++i) {
    for (int k = 0; k < count && k < 10; ++k) {
      if (live[k] && std::strlen(words[k]) == i) {
        *index = k + 1;
        return nullptr;
      }
    }
    bool any = false;
    if (!is_at_end(is)) {
      int c = is_current_char(is);
      for (int k = 0; k < count && k < 10; ++k) {
        // A live word is longer than i here, since a complete one has returned above, so
        // words[k][i] is inside it. Testing live[k] first keeps the index off shorter words
        // already ruled out.
        if (live[k] && static_cast<unsigned char>(words[k][i]) != c) live[k] = false;
        any = any || live[k];
      }
    }
    if (!any) break;
    is_next_char(is);
  }
  std::string message = "Expecting one of ";
  for (int k = 0; k < count && k < 10; ++k) {
    if (k) message += ", ";
    message += "\"" + std::string(words[k]) + "\"";
  }
  Suffix s(is, line_flag);
  return errstack_create(-1, "%s%s.", message.c_str(), s.text);
}

error_stack* pa_alt2(i_stream* is, const char* first, const char* second, bool line_flag, int* index) {
  const char* words[2] = {first, second};
  return pa_alt(is, 2, words, line_flag, index);
}

error_stack* pa_decimal_number(i_stream* is, uint32_t digits, bool line_flag, uint32_t* out) {
  *out = 0;
  Suffix s(is, line_flag);
  auto is_digit = [&] { return !is_at_end(is) && is_current_char(is) >= '0' && is_current_char(is) <= '9'; };
  if (!is_digit()) return errstack_create(-1, "Expecting a decimal digit%s.", s.text);
  uint64_t v = 0;
  uint32_t n = 0;
  // A nonzero digits also caps the count: with digits 2, "1234" gives 12 and leaves "34" unread.
  while ((digits == 0 || n < digits) && is_digit()) {
    v = v * 10 + static_cast<uint64_t>(is_current_char(is) - '0');
    // Tested after each digit, so v is below 2^32 before the next multiplication and can't
    // overflow 64 bits. 4294967295 passes; for 4294967296 the error comes with the final 6 still
    // unread.
    if (v >= (1ull << 32)) return errstack_create(-1, "Decimal number is too large (>=2^32)%s.", s.text);
    is_next_char(is);
    ++n;
  }
  if (digits && n < digits)
    return errstack_create(-1, "Not enough decimal digits (expecting %lu digits)%s.", static_cast<unsigned long>(digits),
                           s.text);
  *out = static_cast<uint32_t>(v);
  return nullptr;
}

error_stack* pa_hex_number(i_stream* is, uint32_t digits, uint32_t option, bool line_flag, uint32_t* out) {
  *out = 0;
  const char* article;
  const char* bracket;
  switch (option) {
    case PA_HEX_LOWER: article = "a lower case"; bracket = "(lower case)"; break;
    case PA_HEX_MIXED: article = "a mixed case"; bracket = "(mixed case)"; break;
    case PA_HEX_UPPER: article = "an upper case"; bracket = "(upper case)"; break;
    default:
      BV_FAIL("Bad case argument.");
      return errstack_create(-1, "Bad case argument.");
  }
  Suffix s(is, line_flag);
  auto at_hex = [&] { return !is_at_end(is) && is_hex(is_current_char(is), option); };
  if (!at_hex()) return errstack_create(-1, "Expecting %s hexadecimal digit%s.", article, s.text);
  uint64_t v = 0;
  uint32_t n = 0;
  while ((digits == 0 || n < digits) && at_hex()) {
    v = v * 16 + hex_value(is_current_char(is));
    if (v >= (1ull << 32)) return errstack_create(-1, "Hexadecimal number is too large (>=2^32)%s.", s.text);
    is_next_char(is);
    ++n;
  }
  if (digits && n < digits)
    return errstack_create(-1, "Too few hexadecimal digits. Expecting %s hexadecimal digits)%s.", bracket, s.text);
  *out = static_cast<uint32_t>(v);
  return nullptr;
}

void pa_skip_white(i_stream* is) {
  while (!is_at_end(is) && (is_current_char(is) == ' ' || is_current_char(is) == '\n')) is_next_char(is);
}

bool pa_skip_past_text(i_stream* is, const char* text) {
  size_t n = std::strlen(text);
  if (n == 0) return true;
  // Holds the last n characters read, so overlapping starts are found: for "aab" in "aaab" it goes
  // a, aa, aaa, aab. On a match the stream stands just past the text; without one the input is
  // used up.
  std::string window;
  while (!is_at_end(is)) {
    window.push_back(static_cast<char>(is_get_char(is)));
    if (window.size() > n) window.erase(0, 1);
    if (window == text) return true;
  }
  return false;
}

error_stack* pa_set_string_field(i_stream* is, bool line_flag, rope** field, const rope* value) {
  if (*field) {
    Suffix s(is, line_flag);
    return errstack_create(-1, "Error%s, field has already appeared in this record.", s.text);
  }
  *field = rope_duplicate(value);
  return nullptr;
}

error_stack* pa_set_yes_no_field(i_stream* is, bool line_flag, rope** field, const rope* value, uint8_t* out) {
  // The copy is stored before the value is checked, so a rejected value still leaves *field set,
  // with a copy for the caller to destroy.
  if (error_stack* es = pa_set_string_field(is, line_flag, field, value)) return es;
  if (strcasecmp(rope_data_const(value), "Yes") == 0) {
    *out = 1;
  } else if (strcasecmp(rope_data_const(value), "No") == 0) {
    *out = 0;
  } else {
    Suffix s(is, line_flag);
    return errstack_create(-1, "Error%s, field must have a value of either \"Yes\" or \"No\".", s.text);
  }
  return nullptr;
}

error_stack* pa_set_number_field(i_stream* is, bool line_flag, rope** field, const rope* value, uint32_t* out) {
  if (error_stack* es = pa_set_string_field(is, line_flag, field, value)) return es;
  const char* err = bv_string_to_u32(rope_data_const(value), out);
  return add_line(err ? errstack_create(-1, "%s", err) : nullptr, is, line_flag);
}

error_stack* pa_set_limit_field(i_stream* is, bool line_flag, rope** field, const rope* value, uint32_t* out) {
  if (strcasecmp(rope_data_const(value), "Unlimited") == 0) {
    if (error_stack* es = pa_set_string_field(is, line_flag, field, value)) return es;
    *out = 0xFFFFFFFFu;
    return nullptr;
  }
  return pa_set_number_field(is, line_flag, field, value, out);
}

error_stack* pa_set_ip_field(i_stream* is, bool line_flag, rope** field, const rope* value) {
  if (error_stack* es = pa_set_string_field(is, line_flag, field, value)) return es;
  const char* v = rope_data_const(value);
  if (std::strcmp(v, "*") == 0) return nullptr;
  // The length test is needed because an empty value would also satisfy the comparison, as 0 == 0.
  // This looks at which characters occur, not at how they are arranged.
  if (rope_length(value) > 0 && std::strspn(v, "0123456789abcdefABCDEF:./") == rope_length(value)) return nullptr;
  Suffix s(is, line_flag);
  return errstack_create(-1, "Invalid IP address specification%s.", s.text);
}
