/*
 * Classifies single ASCII characters and converts between characters and their decimal,
 * hexadecimal and base64 values. The work is plain range comparison and arithmetic on the
 * character code, with the letter test built from the two case tests. Both base64 directions
 * depend on one order: capitals, small letters, digits, plus, slash. Where a converter checks its
 * argument, a bad one goes to bv_assert_failed.
 */
#include "lib_brisvane_c/bv_char.h"

#include "lib_brisvane_c/low/low_log.h"

namespace {
constexpr const char* kSrc = "lib_brisvane_c/bv_char";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

bool bv_char_is_digit(char c) { return c >= '0' && c <= '9'; }
bool bv_char_is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool bv_char_is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool bv_char_is_letter(char c) { return bv_char_is_upper(c) || bv_char_is_lower(c); }
bool bv_char_is_printable(char c) {
  // Compared as unsigned, so bytes from 128 up exceed 126 and fail whether or not char is signed.
  auto u = static_cast<unsigned char>(c);
  return u >= 32 && u <= 126;
}
bool bv_char_is_blank(char c) { return c == ' ' || c == '\t'; }
// Shifts by the distance between the two cases: 'c' is 'a' + 2 and becomes 'A' + 2, 'C'.
char bv_char_to_upper(char c) { return bv_char_is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }
char bv_char_to_lower(char c) { return bv_char_is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

char bv_char_from_digit(unsigned value) { return static_cast<char>(value + '0'); }
int bv_char_digit_value(char c) { return c - '0'; }

bool bv_char_is_hex_digit(char c, uint32_t case_option) {
  bool lower = false;
  bool upper = false;
  switch (case_option) {
    case BV_CHAR_HEX_LOWER: lower = true; break;
    case BV_CHAR_HEX_UPPER: upper = true; break;
    case BV_CHAR_HEX_EITHER: lower = upper = true; break;
    default:
      bv_assert_failed(kSrc, "", __LINE__, "Bad case options argument.");
      return false;
  }
  if (bv_char_is_digit(c)) return true;
  if (lower && c >= 'a' && c <= 'f') return true;
  return upper && c >= 'A' && c <= 'F';
}

char bv_char_hex_digit(unsigned value, bool upper) {
  if (value < 10) return static_cast<char>('0' + value);
  // For 11 in upper case this is 'A' + 11 - 10, 'B'; 16 would run on to 'G'.
  return static_cast<char>((upper ? 'A' : 'a') + value - 10);
}

unsigned bv_char_hex_value(char c) {
  if (bv_char_is_digit(c)) return static_cast<unsigned>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  bv_assert_failed(kSrc, "", __LINE__, "Bad argument.");
  return 0;
}

bool bv_char_is_base64_digit(char c) {
  return bv_char_is_letter(c) || bv_char_is_digit(c) || c == '+' || c == '/';
}

char bv_char_base64_digit(unsigned value) {
  if (value > 63) {
    bv_assert_failed(kSrc, "", __LINE__, "Argument not in [0,63].");
    return 'A';
  }
  return kBase64[value];
}

unsigned bv_char_base64_value(char c) {
  if (bv_char_is_upper(c)) return static_cast<unsigned>(c - 'A');
  // Small letters follow 26 capitals and digits follow both, so 'b' gives 27 and '1' gives 53, the
  // inverse of indexing kBase64.
  if (bv_char_is_lower(c)) return static_cast<unsigned>(c - 'a' + 26);
  if (bv_char_is_digit(c)) return static_cast<unsigned>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  bv_assert_failed(kSrc, "", __LINE__, "Argument is not a base64 digit.");
  return 0;
}
