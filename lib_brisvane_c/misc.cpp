/*
 * Turns byte counts, durations and binary data into text and back, and adds small integer helpers
 * for rounding, padding, ranges and primes. The size and time parsers follow one path: strip a
 * suffix from a private copy, parse the remaining number, and multiply it after an overflow check.
 * They return nullptr on success or an error text, with the result left at 0. The number
 * formatters that take a buffer write at most MISC_TEXT_SIZE characters into it and return the
 * same pointer.
 */
#include "lib_brisvane_c/misc.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib_brisvane_c/bv_string.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/rope.h"

namespace {

constexpr uint64_t kK = 1ull << 10, kM = 1ull << 20, kG = 1ull << 30, kT = 1ull << 40, kP = 1ull << 50;

bool ends_with_ci(const char* text, size_t len, const char* suffix) {
  size_t n = std::strlen(suffix);
  return len >= n && strncasecmp(text + len - n, suffix, n) == 0;
}

// Size suffix: multiplier and the number of characters to remove.
uint64_t size_suffix(const char* text, size_t len, uint64_t fallback, size_t* strip) {
  *strip = 0;
  if (len < 2) return fallback;
  static const struct {
    char letter;
    uint64_t mult;
  } kUnits[] = {{'K', kK}, {'M', kM}, {'G', kG}, {'T', kT}, {'P', kP}};
  for (const auto& u : kUnits) {
    char one[2] = {u.letter, 0};
    char two[3] = {u.letter, 'B', 0};
    if (ends_with_ci(text, len, two)) {
      *strip = 2;
      return u.mult;
    }
    if (ends_with_ci(text, len, one)) {
      *strip = 1;
      return u.mult;
    }
  }
  // Tested after the units, or 10KB would lose only its B. An explicit B also overrides the
  // fallback: with a fallback of 1024, 10 means 10240 and 10B means 10.
  if (ends_with_ci(text, len, "B")) {
    *strip = 1;
    return 1;
  }
  return fallback;
}

struct Rope {
  rope* r;
  explicit Rope(const char* text) : r(rope_create_from_text(text)) {}
  ~Rope() { rope_destroy(r); }
};

// A unit is used from ten of it upwards, and the rest is dropped: 10239 gives "10239 bytes", 10240
// gives "10K" and 20000 gives "19K". The entries of units must stand in the order of kMults.
char* unit_text(uint64_t mag, bool negative, char* buffer, const char* const* units) {
  static const uint64_t kMults[] = {kP, kT, kG, kM, kK};
  for (int i = 0; i < 5; ++i) {
    if (mag >= 10 * kMults[i]) {
      std::snprintf(buffer, MISC_TEXT_SIZE, "%s%" PRIu64 "%s", negative ? "-" : "", mag / kMults[i], units[i]);
      return buffer;
    }
  }
  std::snprintf(buffer, MISC_TEXT_SIZE, "%s%" PRIu64 " bytes", negative ? "-" : "", mag);
  return buffer;
}

char* exact_unit_text(uint64_t mag, bool negative, char* buffer, const uint64_t* mults, const char* const* units,
                      int count, const char* plain) {
  // Zero is divisible by every multiplier and would otherwise come out in the largest unit.
  if (mag != 0) {
    // Multipliers run from large to small, so the first exact divisor gives the shortest number
    // without loss: 3145728 becomes 3M, while 1536 has no exact unit and stays 1536.
    for (int i = 0; i < count; ++i) {
      if (mag % mults[i] == 0) {
        std::snprintf(buffer, MISC_TEXT_SIZE, "%s%" PRIu64 "%s", negative ? "-" : "", mag / mults[i], units[i]);
        return buffer;
      }
    }
  }
  std::snprintf(buffer, MISC_TEXT_SIZE, "%s%" PRIu64 "%s", negative ? "-" : "", mag, plain);
  return buffer;
}

const char* const kSizeUnits[] = {"P", "T", "G", "M", "K"};
const uint64_t kSizeMults[] = {kP, kT, kG, kM, kK};
const char* const kTimeUnits[] = {"d", "h", "m"};
const uint64_t kTimeMults[] = {86400, 3600, 60};

// Negating INT64_MIN as a signed value would overflow; the unsigned subtraction gives 2^63.
uint64_t magnitude(int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

// Compares by division, since the product itself could wrap: with 1024 the largest value accepted
// is 2^54 - 1. mult must not be 0.
const char* scale_unsigned(const char* err, uint64_t value, uint64_t mult, const char* too_large, uint64_t* out) {
  if (err) return err;
  if (value > UINT64_MAX / mult) return too_large;
  *out = value * mult;
  return nullptr;
}

const char* scale_signed(const char* err, int64_t value, uint64_t mult, const char* too_small, const char* too_large,
                         int64_t* out) {
  if (err) return err;
  auto m = static_cast<int64_t>(mult);
  // Division rounds towards zero, so both bounds are the last values whose product fits. With
  // days, 106751991167300 passes and one more is too large.
  if (value < INT64_MIN / m) return too_small;
  if (value > INT64_MAX / m) return too_large;
  *out = value * m;
  return nullptr;
}

bool is_odd_prime(uint64_t n) { return (n & 1) && misc_is_prime(n); }

}  // namespace

char* misc_bytes_to_text(uint64_t count, char* buffer) { return unit_text(count, false, buffer, kSizeUnits); }

// Negative counts are never scaled: -20480 gives "-20480 bytes" where 20480 gives "20K".
char* misc_signed_bytes_to_text(int64_t count, char* buffer) {
  if (count < 0) {
    std::snprintf(buffer, MISC_TEXT_SIZE, "%" PRId64 " bytes", count);
    return buffer;
  }
  return unit_text(static_cast<uint64_t>(count), false, buffer, kSizeUnits);
}

rope* misc_bytes_to_rope(uint64_t count) {
  char buf[MISC_TEXT_SIZE];
  if (count >= 10240) return rope_create_from_text(misc_bytes_to_text(count, buf));
  std::snprintf(buf, sizeof buf, "%" PRIu64, count);
  return rope_create_from_text(buf);
}

char* misc_ulong_to_unit_text(uint64_t value, char* buffer) {
  return exact_unit_text(value, false, buffer, kSizeMults, kSizeUnits, 5, "");
}

char* misc_long_to_unit_text(int64_t value, char* buffer) {
  return exact_unit_text(magnitude(value), value < 0, buffer, kSizeMults, kSizeUnits, 5, "");
}

char* misc_seconds_to_text(int64_t seconds, char* buffer) {
  return exact_unit_text(magnitude(seconds), seconds < 0, buffer, kTimeMults, kTimeUnits, 3, "s");
}

char* misc_unsigned_seconds_to_text(uint64_t seconds, char* buffer) {
  return exact_unit_text(seconds, false, buffer, kTimeMults, kTimeUnits, 3, "s");
}

// With "12MB" two characters are cut, 12 is parsed and the result is 12582912. default_multiplier
// applies only to a text without a suffix.
const char* misc_text_to_size(const char* text, uint64_t default_multiplier, uint64_t* out) {
  *out = 0;
  size_t len = std::strlen(text), strip;
  uint64_t mult = size_suffix(text, len, default_multiplier, &strip);
  Rope r(text);
  rope_truncate(r.r, len - strip);
  uint64_t v;
  const char* err = bv_string_to_u64(rope_data_const(r.r), &v);
  return scale_unsigned(err, v, mult, "Size is too large after applying suffix.", out);
}

const char* misc_text_to_signed_size(const char* text, int64_t* out) {
  *out = 0;
  size_t len = std::strlen(text), strip;
  uint64_t mult = size_suffix(text, len, 1, &strip);
  Rope r(text);
  rope_truncate(r.r, len - strip);
  int64_t v;
  const char* err = bv_string_to_i64(rope_data_const(r.r), &v);
  return scale_signed(err, v, mult, "Size is too small after applying suffix.",
                      "Size is too large after applying suffix.", out);
}

// Shortens r in place and returns the factor to seconds: "90min" leaves 90 and returns 60. No
// suffix in the table is the ending of another, so their order does not matter.
uint64_t misc_strip_time_suffix(rope* r) {
  size_t len = rope_length(r);
  if (len < 2) return 1;
  static const struct {
    const char* suffix;
    size_t remove;
    uint64_t mult;
  } kSuffixes[] = {{"s", 1, 1},       {"sec", 3, 1},  {"m", 1, 60},    {"min", 3, 60},
                   {"h", 1, 3600},    {"hr", 2, 3600}, {"d", 1, 86400}, {"day", 3, 86400}};
  for (const auto& s : kSuffixes) {
    if (ends_with_ci(rope_data_const(r), len, s.suffix)) {
      rope_truncate(r, len - s.remove);
      return s.mult;
    }
  }
  return 1;
}

const char* misc_text_to_unsigned_seconds(const char* text, uint64_t* out) {
  *out = 0;
  Rope r(text);
  uint64_t mult = misc_strip_time_suffix(r.r);
  uint64_t v;
  const char* err = bv_string_to_u64(rope_data_const(r.r), &v);
  return scale_unsigned(err, v, mult, "Time is too large after applying suffix.", out);
}

const char* misc_text_to_seconds(const char* text, int64_t* out) {
  *out = 0;
  Rope r(text);
  uint64_t mult = misc_strip_time_suffix(r.r);
  int64_t v;
  const char* err = bv_string_to_i64(rope_data_const(r.r), &v);
  return scale_signed(err, v, mult, "Time is too small after applying suffix.",
                      "Time is too large after applying suffix.", out);
}

// Writes exactly 2 * n characters, the high half of each byte first, and no terminating zero.
void misc_bintohex(const void* bytes, size_t n, char* out, size_t out_size) {
  BV_ASSERT(out_size >= 2 * n, "Output buffer too short.");
  if (out_size < 2 * n) return;
  static const char kDigits[] = "0123456789ABCDEF";
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 0xF];
  }
}

void misc_bintohex_rope(const void* bytes, size_t n, rope* r) {
  rope_set_length(r, 2 * n);
  misc_bintohex(bytes, n, rope_data(r), 2 * n);
}

const char* misc_hextobin_buffer(const char* text, size_t length, void* out, size_t out_size) {
  if (out_size < length / 2) return "Output buffer too small.";
  if (length % 2) return "Expecting an even number of hexadecimal digits.";
  // All digits are checked before the first byte is written, so out is untouched on error, and
  // nibble may assume valid input.
  for (size_t i = 0; i < length; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return "Value must consist only of hexadecimal digits.";
  auto nibble = [](char c) {
    return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  };
  auto* o = static_cast<uint8_t*>(out);
  for (size_t i = 0; i < length / 2; ++i) o[i] = static_cast<uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
  return nullptr;
}

const char* misc_hextobin(const char* text, size_t length, rope* empty) {
  BV_ASSERT(rope_is_empty(empty), "misc_hextobin: Argument rope is not empty.");
  // Sized before the text is checked, so after an error the rope has length / 2 bytes, none of
  // them decoded.
  rope_set_length(empty, length / 2);
  return misc_hextobin_buffer(text, length, rope_data(empty), length / 2);
}

void misc_hex_dump(o_stream* os, const char* prefix, uint64_t start_offset, const void* bytes, size_t length) {
  rope* digits = rope_create_from_text(nullptr);
  const auto* p = static_cast<const uint8_t*>(bytes);
  for (size_t done = 0; done < length; done += 32) {
    size_t n = length - done < 32 ? length - done : 32;
    // Resets the length of digits on each round, so a short last line carries nothing over: 40
    // bytes give rows of 32 and 8.
    misc_bintohex_rope(p + done, n, digits);
    os_printf(os, "%s  %08lx  %s\n", prefix, static_cast<unsigned long>(start_offset + done), rope_data_const(digits));
  }
  os_write_text(os, "\n");
  rope_destroy(digits);
}

uint64_t misc_octal_to_u64(const void* bytes, size_t length) {
  if (length < 1 || length > 23) return UINT64_MAX;
  char field[24] = {0};
  std::memcpy(field, bytes, length);
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(field, &end, 8);
  // strtoull must stop exactly at the given length: "644" gives 420, but a zero byte or blank
  // counted in length after the digits gives UINT64_MAX.
  if (errno || end != field + length) return UINT64_MAX;
  return v;
}

// Adding b - 1 first could overflow; the remainder test does not. 7 by 4 gives 2.
uint64_t misc_div_round_up(uint64_t a, uint64_t b) { return a / b + (a % b ? 1 : 0); }
uint64_t misc_div_round_up2(uint64_t a, uint64_t b) { return misc_div_round_up(a, b); }
uint64_t misc_round_down(uint64_t a, uint64_t step) { return a - a % step; }
uint64_t misc_round_down2(uint64_t a, uint64_t step) { return misc_round_down(a, step); }

uint64_t misc_round_up(uint64_t a, uint64_t step) {
  uint64_t r = a % step;
  if (r == 0) return a;
  uint64_t up = a + (step - r);
  // Near UINT64_MAX the sum wraps to a small number, which this catches.
  BV_ASSERT(up > a, "Number smaller than expected.");
  return up;
}
uint64_t misc_round_up2(uint64_t a, uint64_t step) { return misc_round_up(a, step); }

uint64_t calcpad(uint64_t length, uint64_t block) {
  if (block == 0) {
    BV_FAIL("misc.calcpad: Arg.");
    return 0;
  }
  uint64_t c = (length % block + (block - 1) % block) % block;  // (length + block - 1) mod block, no overflow
  // For length 13 and block 8, c is 4 and pad is 3; for length 16, c is 7 and pad is 0, so a full
  // block is never added.
  uint64_t pad = block - c - 1;
  BV_ASSERT(pad < block, "misc.calcpad: Pad.");
  BV_ASSERT((length % block + pad) % block == 0, "misc.calcpad: Result.");
  return pad;
}
uint64_t misc_calcpad(uint64_t length, uint64_t block) { return calcpad(length, block); }

bool misc_in_circular_range(uint64_t first, uint64_t limit, uint64_t value) {
  if (first < limit) return first <= value && value < limit;
  // The range wraps past the top: from 250 to 5 it holds 252 and 3 but not 100. When first equals
  // limit, every value is inside.
  return value >= first || value < limit;
}
bool misc_in_circular_range2(uint64_t first, uint64_t limit, uint64_t value) {
  return misc_in_circular_range(first, limit, value);
}

bool misc_is_doubling_of(uint64_t base, uint64_t limit, uint64_t value) {
  // Doubling 0 would never leave the loop.
  if (base == 0) return value == 0;
  for (uint64_t v = base; v <= limit; v *= 2) {
    if (v == value) return true;
    // Stops before v would wrap and fall back below limit.
    if (v > UINT64_MAX / 2) break;
  }
  return false;
}

bool misc_is_prime(uint64_t n) {
  if (n < 4) return true;
  if (n % 2 == 0) return false;
  auto root = static_cast<uint64_t>(std::sqrt(static_cast<double>(n)));
  while (root * root > n) --root;
  while ((root + 1) * (root + 1) <= n) ++root;
  for (uint64_t d = 3; d <= root; d += 2)
    if (n % d == 0) return false;
  return true;
}

uint64_t misc_find_nearest_prime(uint64_t n) {
  if (n < 4 || is_odd_prime(n)) return n;
  for (uint64_t i = 1; i < n; ++i) {
    uint64_t up = n + i;
    // Above is tried before below, so a tie goes up: 9 gives 11, not 7. The test up > n drops sums
    // that wrapped.
    if (up > n && (up <= 3 || is_odd_prime(up))) return up;
    uint64_t down = n - i;
    if (down == 3 || is_odd_prime(down)) return down;
  }
  BV_FAIL("misc_find_nearest_prime: Can't find nearest prime.");
  return n;
}

uint16_t misc_inverse_mod_65536(uint16_t value) {
  if (value == 0) {
    BV_FAIL("Divide by zero.");
    return 0;
  }
  // Extended Euclid: each r equals its t times value, modulo 65536, so when r1 reaches 0, t0 holds
  // the inverse. For 3 it is -21845, returned as 43691, and 3 * 43691 = 131073 = 2 * 65536 + 1.
  // Only odd values have an inverse.
  int64_t r0 = 65536, r1 = value, t0 = 0, t1 = 1;
  while (r1 != 0) {
    int64_t q = r0 / r1;
    int64_t r2 = r0 - q * r1;
    r0 = r1;
    r1 = r2;
    int64_t t2 = t0 - q * t1;
    t0 = t1;
    t1 = t2;
  }
  return static_cast<uint16_t>(((t0 % 65536) + 65536) % 65536);
}

double misc_log2(double x) { return std::log(x) / 0.6931471805599453; }

int misc_sign(int64_t v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

int misc_decimal_digits(uint64_t v) {
  int n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

const char* misc_plural(uint64_t count, const char* singular, const char* plural) {
  return count == 1 ? singular : plural;
}

const char* misc_control_char_name(int code) {
  static const char* const kNames[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
                                         "BS",  "HT",  "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
                                         "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                                         "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
  if (code >= 0 && code < 32) return kNames[code];
  // DEL lies outside the table; codes without a name give an empty text, never NULL.
  if (code == 127) return "DEL";
  return "";
}
