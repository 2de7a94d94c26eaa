/*
 * Works on NUL-terminated byte texts: compares them, edits them in place, parses numbers and
 * splits lists. The unsigned parsers share one digit loop that takes a length and an upper limit,
 * while signed decimals go through strtoll and floats through a loop of their own. The scanning
 * and array functions cut out pieces of text and hand them to those parsers. Edits never lengthen
 * the text, apart from the bounded append. Temporary and returned pieces come from mem_alloc and
 * go back through mem_free.
 */
#include "lib_brisvane_c/bv_string.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_char.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/rope.h"

namespace {

constexpr const char* kSrc = "lib_brisvane_c/bv_string";
#define STR_FAIL(...) bv_assert_failed(kSrc, "", __LINE__, __VA_ARGS__)

constexpr const char* kEmptyDec = "Empty decimal constant.";
constexpr const char* kBadDec = "Bad decimal constant.";
constexpr const char* kLargeDec = "Decimal constant is too large.";
constexpr const char* kEmptyHex = "Empty hexadecimal constant.";
constexpr const char* kBadHex = "Bad hexadecimal constant.";
constexpr const char* kLargeHex = "Hexadecimal constant is too large.";

// Returns whether case is ignored; stops the process on an unknown value.
bool ignore_case(uint32_t case_arg) {
  if (case_arg == BV_STRING_IGNORE_CASE) return true;
  if (case_arg != BV_STRING_EXACT_CASE) STR_FAIL("Invalid case sensitivity argument.");
  return false;
}

// Reads up to n bytes of both texts and does not look for a NUL, so callers pass a length that
// both have. With exact case the byte 0x80 counts as -128 and sorts before 'A' (65).
int compare_n(const char* a, const char* b, uint64_t n, bool fold) {
  for (uint64_t i = 0; i < n; ++i) {
    int x, y;
    if (fold) {
      x = static_cast<unsigned char>(bv_char_to_upper(a[i]));
      y = static_cast<unsigned char>(bv_char_to_upper(b[i]));
    } else {
      x = static_cast<signed char>(a[i]);
      y = static_cast<signed char>(b[i]);
    }
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Decimal or hexadecimal digits over [p, p + n), refusing a value above max.
const char* parse_unsigned(const char* p, uint64_t n, uint64_t max, unsigned base, uint64_t* out) {
  bool hex = base == 16;
  if (n == 0) return hex ? kEmptyHex : kEmptyDec;
  uint64_t v = 0;
  for (uint64_t i = 0; i < n; ++i) {
    char c = p[i];
    unsigned d;
    if (bv_char_is_digit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (hex && bv_char_is_hex_digit(c, BV_CHAR_HEX_EITHER)) {
      d = bv_char_hex_value(c);
    } else {
      return hex ? kBadHex : kBadDec;
    }
    // Tests v * base + d > max without computing it, as that could overflow. With max 65535 and v
    // 6553, digit 5 passes (65530 / 10 is 6553) while digit 6 fails (65529 / 10 is 6552). max must
    // be at least the largest digit, or max - d would wrap.
    if (v > (max - d) / base) return hex ? kLargeHex : kLargeDec;
    v = v * base + d;
  }
  *out = v;
  return nullptr;
}

// max must fit T, since the cast narrows without a check. Signs and spaces are refused, as the
// digit loop takes nothing but digits.
template <typename T>
const char* parse_decimal(const char* text, T* out, uint64_t max) {
  uint64_t v;
  const char* err = parse_unsigned(text, std::strlen(text), max, 10, &v);
  if (err == nullptr) *out = static_cast<T>(v);
  return err;
}

// text[1] is read only after text[0] matched '0', so an empty text is not read past its NUL.
bool has_hex_prefix(const char* text) { return text[0] == '0' && (text[1] == 'x' || text[1] == 'X'); }

}  // namespace

bool bv_string_equal(const char* a, const char* b, uint32_t case_arg) {
  return bv_string_compare(a, b, case_arg) == 0;
}

int bv_string_compare(const char* a, const char* b, uint32_t case_arg) {
  bool fold = ignore_case(case_arg);
  uint64_t la = std::strlen(a);
  uint64_t lb = std::strlen(b);
  // The shared length decides first; on a tie the shorter text sorts lower, so "abc" against
  // "abcd" gives -1.
  int c = compare_n(a, b, la < lb ? la : lb, fold);
  if (c != 0) return c;
  if (la == lb) return 0;
  return la < lb ? -1 : 1;
}

bool bv_string_starts_with(const char* prefix, const char* text, uint32_t case_arg) {
  bool fold = ignore_case(case_arg);
  uint64_t lp = std::strlen(prefix);
  if (lp > std::strlen(text)) return false;
  return compare_n(prefix, text, lp, fold) == 0;
}

bool bv_string_ends_with(const char* suffix, const char* text, uint32_t case_arg) {
  bool fold = ignore_case(case_arg);
  uint64_t ls = std::strlen(suffix);
  uint64_t lt = std::strlen(text);
  if (ls > lt) return false;
  return compare_n(suffix, text + lt - ls, ls, fold) == 0;
}

bool bv_string_list_contains(const rope* list, const char* text, uint32_t case_arg) {
  // The result is dropped: this call checks the argument even when the list has no items to
  // compare.
  ignore_case(case_arg);
  const char* p = rope_data_const(list);
  const char* end = p + std::strlen(p);
  char* item = static_cast<char*>(mem_alloc(static_cast<uint64_t>(end - p) + 1));
  bool found = false;
  while (p < end && !found) {
    const char* comma = std::strchr(p, ',');
    const char* stop = comma ? comma : end;
    if (stop > p) {
      uint64_t n = 0;
      for (const char* q = p; q < stop; ++q) {
        // Spaces go from inside an item too, so "a b" matches "ab". text keeps its spaces, so a
        // text with a space in it cannot match.
        if (*q != ' ') item[n++] = *q;
      }
      item[n] = 0;
      found = bv_string_compare(item, text, case_arg) == 0;
    }
    p = comma ? comma + 1 : end;
  }
  mem_free(item);
  return found;
}

// strchr finds the terminator when asked for 0, so 0 is excluded here; bv_string_find_char has no
// such test and returns a pointer to the terminator.
bool bv_string_contains_char(const char* text, char c) { return c != 0 && std::strchr(text, c) != nullptr; }
const char* bv_string_find_char(const char* text, char c) { return std::strchr(text, c); }
const char* bv_string_find_text(const char* text, const char* needle) { return std::strstr(text, needle); }

uint64_t bv_string_count_char(const char* text, char c) {
  uint64_t n = 0;
  for (; *text; ++text) n += *text == c;
  return n;
}

bool bv_string_consists_of(const char* text, const char* set) {
  for (; *text; ++text) {
    if (std::strchr(set, *text) == nullptr) return false;
  }
  return true;
}

bool bv_string_starts_with_vowel(const char* text) {
  // An empty text has to be caught first: strchr would match its NUL against the end of the set.
  // The set is lower case, and 'h' counts as well.
  if (text == nullptr || text[0] == 0) {
    STR_FAIL("String too small!");
    return false;
  }
  return std::strchr("aeiouh", text[0]) != nullptr;
}

bool bv_string_is_printable(const char* text) {
  for (; *text; ++text) {
    if (!bv_char_is_printable(*text)) return false;
  }
  return true;
}

uint64_t bv_string_length(const char* text) {
  if (text == nullptr) {
    STR_FAIL("NULL string!");
    return 0;
  }
  return std::strlen(text);
}

uint64_t bv_string_count_leading_space(const char* text) {
  uint64_t n = 0;
  while (text[n] && std::isspace(static_cast<unsigned char>(text[n]))) ++n;
  return n;
}

uint64_t bv_string_token_length(const char* text, char delimiter) {
  uint64_t n = 0;
  while (text[n] && text[n] != delimiter && !std::isspace(static_cast<unsigned char>(text[n]))) ++n;
  return n;
}

void bv_string_to_upper(char* text) {
  for (; *text; ++text) *text = bv_char_to_upper(*text);
}
void bv_string_to_lower(char* text) {
  for (; *text; ++text) *text = bv_char_to_lower(*text);
}

void bv_string_replace_char(char* text, char old_c, char new_c) {
  for (; *text; ++text) {
    if (*text == old_c) *text = new_c;
  }
}

bool bv_string_replace_first_char(char* text, char old_c, char new_c) {
  // An old_c of 0 is refused, as strchr would return the terminator and overwriting it would leave
  // the text without an end.
  char* p = old_c ? std::strchr(text, old_c) : nullptr;
  if (p == nullptr) return false;
  *p = new_c;
  return true;
}

void bv_string_remove_char(char* text, char c) {
  char* w = text;
  for (const char* p = text; *p; ++p) {
    if (*p != c) *w++ = *p;
  }
  *w = 0;
}

// A whole run of CR and LF becomes one c, so two blank lines between words still give a single
// character. The result is no longer than the input, which is why it can be written in place.
void bv_string_replace_line_breaks(char* text, char c) {
  char* w = text;
  const char* p = text;
  while (*p) {
    if (*p == '\r' || *p == '\n') {
      while (*p == '\r' || *p == '\n') ++p;
      *w++ = c;
    } else {
      *w++ = *p++;
    }
  }
  *w = 0;
}

void bv_string_trim_leading_space(char* text) {
  uint64_t n = 0;
  while (bv_char_is_blank(text[n])) ++n;
  if (n) std::memmove(text, text + n, std::strlen(text + n) + 1);
}

void bv_string_trim_trailing_space(char* text) {
  uint64_t n = std::strlen(text);
  while (n > 0 && bv_char_is_blank(text[n - 1])) --n;
  text[n] = 0;
}

bool bv_string_append_printf(char* buffer, uint64_t size, const char* format, ...) {
  // strnlen stops at size, so a buffer without a NUL gives used == size and is caught, and size -
  // used below cannot wrap.
  uint64_t used = strnlen(buffer, size);
  if (used >= size) {
    STR_FAIL("String is not correctly terminated or incorrectly sized.");
    return false;
  }
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buffer + used, size - used, format, ap);
  va_end(ap);
  // vsnprintf returns the length it wanted without the NUL. With "abc" in 8 bytes 5 are left: 4
  // characters fit, 5 do not, and the cut text stays in the buffer.
  return n >= 0 && static_cast<uint64_t>(n) < size - used;
}

const char* bv_string_to_u32(const char* text, uint32_t* out) { return parse_decimal(text, out, UINT32_MAX); }
const char* bv_string_to_u16(const char* text, uint16_t* out) { return parse_decimal(text, out, UINT16_MAX); }
const char* bv_string_to_u64(const char* text, uint64_t* out) { return parse_decimal(text, out, UINT64_MAX); }

// The range needs no NUL after it; offset and length must lie within data, as nothing here checks
// them.
const char* bv_string_range_to_u32(const char* data, uint64_t offset, uint64_t length, uint32_t* out) {
  uint64_t v;
  const char* err = parse_unsigned(data + offset, length, UINT32_MAX, 10, &v);
  if (err == nullptr) *out = static_cast<uint32_t>(v);
  return err;
}

const char* bv_string_to_i64(const char* text, int64_t* out) {
  if (text[0] == 0) return kEmptyDec;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it, so an old ERANGE would be taken for a
  // failure. Unlike the unsigned parsers, strtoll accepts leading white space and a '+' or '-'.
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  if (errno == ERANGE) return kLargeDec;
  if (end == text || *end != 0) return kBadDec;
  *out = v;
  return nullptr;
}

// Takes bare digits: "1F" gives 31, while "0x1F" is refused at the 'x'.
const char* bv_string_hex_to_u64(const char* text, uint64_t* out) {
  return parse_unsigned(text, std::strlen(text), UINT64_MAX, 16, out);
}

const char* bv_string_number_to_u64(const char* text, uint64_t* out) {
  if (text[0] == 0) return "Empty numeric constant.";
  // A bare "0x" passes an empty text on and gets the empty hexadecimal error. A leading 0 alone
  // does not mean octal: "010" is 10.
  if (has_hex_prefix(text)) return bv_string_hex_to_u64(text + 2, out);
  return bv_string_to_u64(text, out);
}

const char* bv_string_number_to_i64(const char* text, int64_t* out) {
  if (text[0] == 0) return "Empty numeric constant.";
  if (has_hex_prefix(text)) {
    uint64_t v;
    const char* err = bv_string_hex_to_u64(text + 2, &v);
    // The hex digits are taken as a bit pattern, so sixteen F digits give -1.
    if (err == nullptr) *out = static_cast<int64_t>(v);
    return err;
  }
  return bv_string_to_i64(text, out);
}

const char* bv_string_to_double(const char* text, double* out) {
  if (text[0] == 0) return "Empty float constant.";
  constexpr long double kMax = 18446744073709551615.0L;
  const char* p = text;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  long double sum = 0;
  long double scale = 1;
  bool point = false;
  for (; *p; ++p) {
    if (*p == '.') {
      if (point) return "Multiple decimals in float constant.";
      point = true;
      continue;
    }
    if (!bv_char_is_digit(*p)) return "Float constant contained invalid character.";
    int d = *p - '0';
    if (!point) {
      if (sum > kMax / 10 || sum * 10 + d > kMax) return "Float constant too large.";
      sum = sum * 10 + d;
    } else {
      // scale is the weight of the current digit: for "2.25" it is 0.1 and then 0.01. The sum
      // stays in long double and is rounded to double once, at the end.
      scale /= 10;
      if (sum + d * scale > kMax) return "Float constant too large.";
      sum += d * scale;
    }
  }
  *out = static_cast<double>(negative ? -sum : sum);
  return nullptr;
}

namespace {

// First run of digits (with a directly preceding '-' when allowed), copied
// into a new allocation; NULL when there is none.
char* first_digit_run(const char* text, bool allow_minus) {
  const char* p = text;
  while (*p) {
    if (bv_char_is_digit(*p)) break;
    // A '-' counts when a digit follows it: "ab-12c" gives "-12" here and "12" without
    // allow_minus.
    if (allow_minus && *p == '-' && bv_char_is_digit(p[1])) break;
    ++p;
  }
  if (*p == 0) return nullptr;
  const char* q = *p == '-' ? p + 1 : p;
  while (bv_char_is_digit(*q)) ++q;
  auto n = static_cast<uint64_t>(q - p);
  char* run = static_cast<char*>(mem_alloc(n + 1));
  std::memcpy(run, p, n);
  run[n] = 0;
  return run;
}

// False means no digits or a run the parser refused, and *out is then unchanged. Just the first
// run is tried, so a first number that is too large is not skipped.
template <typename T, typename Parse>
bool scan(const char* text, T* out, bool allow_minus, Parse parse) {
  char* run = first_digit_run(text, allow_minus);
  if (run == nullptr) return false;
  bool ok = parse(run, out) == nullptr;
  mem_free(run);
  return ok;
}

}  // namespace

bool bv_string_scan_u32(const char* text, uint32_t* out) { return scan(text, out, false, bv_string_to_u32); }
bool bv_string_scan_u64(const char* text, uint64_t* out) { return scan(text, out, false, bv_string_to_u64); }
bool bv_string_scan_i64(const char* text, int64_t* out) { return scan(text, out, true, bv_string_to_i64); }

bv_array* bv_string_split(const char* text, char separator) {
  bv_array* pieces = bv_array_create(sizeof(char*));
  const char* p = text;
  for (;;) {
    const char* q = p;
    while (*q && *q != separator) ++q;
    // Empty pieces are dropped: "a,,b," split at ',' gives "a" and "b", and an empty text gives an
    // empty array.
    if (q > p) {
      auto n = static_cast<uint64_t>(q - p);
      char* piece = static_cast<char*>(mem_alloc(n + 1));
      std::memcpy(piece, p, n);
      piece[n] = 0;
      bv_array_append(pieces, &piece);
    }
    if (*q == 0) break;
    p = q + 1;
  }
  return pieces;
}

error_stack* bv_string_to_u32_array(const char* text, char separator, bv_array** out) {
  if (out == nullptr) {
    STR_FAIL("pp_array is NULL.");
    return nullptr;
  }
  *out = nullptr;
  bv_array* pieces = bv_string_split(text, separator);
  bv_array* values = bv_array_create(sizeof(uint32_t));
  error_stack* es = nullptr;
  uint64_t n = array_get_length(pieces);
  for (uint64_t i = 0; i < n; ++i) {
    const char* piece = *static_cast<char**>(bv_array_element(pieces, i));
    // After the first error the loop goes on just to free the remaining pieces. The free comes
    // last in the body because the error text still prints piece.
    if (es == nullptr) {
      uint32_t v;
      const char* err = bv_string_to_u32(piece, &v);
      if (err) {
        es = errstack_create(50003, "%s", err);
        errstack_add(es, "Error parsing \"%s\".", piece);
      } else {
        bv_array_append(values, &v);
      }
    }
    mem_free(*static_cast<char**>(bv_array_element(pieces, i)));
  }
  bv_array_destroy(pieces);
  if (es) {
    bv_array_destroy(values);
    return es;
  }
  *out = values;
  return nullptr;
}

char* bv_string_from_i64(int64_t value, char buffer[30]) {
  // The longest value, -9223372036854775808, takes 20 characters and a NUL, well inside 30. The
  // cast to long keeps the value where long has 64 bits.
  std::snprintf(buffer, 30, "%ld", static_cast<long>(value));
  return buffer;
}
char* bv_string_from_u64(uint64_t value, char buffer[30]) {
  std::snprintf(buffer, 30, "%lu", static_cast<unsigned long>(value));
  return buffer;
}
char* bv_string_from_unsigned(unsigned value, char buffer[30]) {
  std::snprintf(buffer, 30, "%u", value);
  return buffer;
}
