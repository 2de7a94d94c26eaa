/*
 * Converts packed 32-bit versions to and from text and compares them. Parsing reads the text slot
 * by slot, looks up an optional kind word and packs the four values; printing unpacks them in the
 * same order. The variants without a separator argument fetch the program's separator and
 * delegate. Both comparisons walk the bytes from major down to third and look at the kind last.
 */
#include "lib_brisvane_c/version.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "lib_brisvane_c/bv_library_params.h"
#include "lib_brisvane_c/low/low_log.h"

namespace {

// The index is the packed kind number, used for parsing and printing alike, so reordering entries
// changes the meaning of stored versions: "Beta" at index 2 puts 0x02 in the top byte.
const char* const kKinds[15] = {"",        "Alpha",     "Beta",  "Unused1", "Unused2",
                                "Unused3", "Unused4",   "FTS",   "Expansion", "Trunk",
                                "DEBUG",   "NIGHTLY",   "Vault", "Harbour",   "Ledger"};

// A slot: "*", a lone "0", or decimal digits kept modulo 256. Returns false
// when there is no slot at *p.
bool read_slot(const char*& p, unsigned& out) {
  if (*p == '*') {
    ++p;
    out = VERSION_ANY;
    return true;
  }
  // Zero is taken alone, so "01" leaves the "1" unread and the caller reports a syntax error.
  if (*p == '0') {
    ++p;
    out = 0;
    return true;
  }
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  // Reducing after each digit keeps long input from overflowing: 300 goes 3, 30, 300 % 256 = 44.
  unsigned v = 0;
  while (std::isdigit(static_cast<unsigned char>(*p))) v = (v * 10 + static_cast<unsigned>(*p++ - '0')) % 256;
  out = v;
  return true;
}

bool kinds_equal(bv_version_t a, bv_version_t b) {
  unsigned ka = a >> 24, kb = b >> 24;
  return ka == kb || ka == 255 || kb == 255;
}

}  // namespace

const char* version_kind_name(unsigned kind) { return kind < 15 ? kKinds[kind] : "???"; }

bool version_is_valid(bv_version_t v) { return (v & 0x80000000u) == 0; }

const char* version_parse_with(const char* text, char separator, bv_version_t* out) {
  *out = 0;
  if (!*text) return "Version string is empty.";
  if (*text != 'V' && *text != 'v') return "Not a version string.";
  const char* p = text + 1;
  unsigned major, minor, third;
  if (!read_slot(p, major)) return "Syntax error in first slot.";
  if (*p == '.') {
    ++p;
    if (!read_slot(p, minor)) return "Syntax error in second slot.";
    if (separator == '.' && *p == '.') {
      ++p;
      if (!read_slot(p, third) || (*p != ' ' && *p != '\0')) return "Syntax error in third slot.";
    } else if (*p == ' ' || *p == '\0' || (separator && *p == separator)) {
      // A missing third number inherits "any" from the minor: V1.* packs to 0x1FFFF, V1.2 to
      // 0x10200.
      third = minor == VERSION_ANY ? VERSION_ANY : 0;
    } else {
      return "Syntax error in second slot.";
    }
  } else if (*p == ' ' || *p == '\0') {
    minor = third = major == VERSION_ANY ? VERSION_ANY : 0;
  } else {
    return "Syntax error in first slot.";
  }
  unsigned kind = 0;
  if (*p == ' ') {
    ++p;
    // Holds 22 characters and the terminator. Cutting a longer word cannot create a false match,
    // because the names in kKinds are all shorter than that.
    char word[23];
    size_t n = 0;
    while (p[n] && p[n] != ' ' && n < 22) ++n;
    std::memcpy(word, p, n);
    word[n] = '\0';
    kind = VERSION_KIND_UNKNOWN;
    for (unsigned k = 0; k < 15; ++k) {
      if (strcasecmp(word, kKinds[k]) == 0) {
        kind = k;
        break;
      }
    }
  }
  *out = version_make(kind, major, minor, third);
  return nullptr;
}

const char* version_parse(const char* text, bv_version_t* out) {
  return version_parse_with(text, bv_library_version_separator(), out);
}

char* version_to_text_with(bv_version_t v, char separator, char* buffer) {
  buffer[0] = '\0';
  if (!version_is_valid(v)) {
    BV_FAIL("Invalid argument.");
    return buffer;
  }
  char* p = buffer;
  auto slot = [&](unsigned n) {
    if (n == VERSION_ANY)
      *p++ = '*';
    else
      p += std::sprintf(p, "%u", n);
  };
  *p++ = 'V';
  slot(version_major(v));
  *p++ = '.';
  slot(version_minor(v));
  if (separator) *p++ = separator;
  slot(version_third(v));
  *p = '\0';
  if (version_kind(v)) std::sprintf(p, " %s", version_kind_name(version_kind(v)));
  return buffer;
}

char* version_to_text(bv_version_t v, char* buffer) {
  return version_to_text_with(v, bv_library_version_separator(), buffer);
}

bool version_at_least(bv_version_t a, bv_version_t b) {
  for (int shift = 16; shift >= 0; shift -= 8) {
    unsigned x = (a >> shift) & 0xFF, y = (b >> shift) & 0xFF;
    // Reached only while the higher slots are equal, so V9.* against V10.2.0 is already false at
    // the major.
    if (x == VERSION_ANY || y == VERSION_ANY) return true;
    if (x != y) return x > y;
  }
  return kinds_equal(a, b);
}

// A wildcard excuses only its own slot; the lower slots and the kind must still agree, whereas
// version_at_least stops with true there.
bool version_matches(bv_version_t a, bv_version_t b) {
  for (int shift = 16; shift >= 0; shift -= 8) {
    unsigned x = (a >> shift) & 0xFF, y = (b >> shift) & 0xFF;
    if (x != VERSION_ANY && y != VERSION_ANY && x != y) return false;
  }
  return kinds_equal(a, b);
}
