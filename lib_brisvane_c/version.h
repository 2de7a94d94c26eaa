// Packed version numbers: bit 31 clear, release kind in bits 24-30, then
// major, minor and third number of 8 bits each. A slot of 255 means "any"
// (written "*"). Text form: "V10.2.0", optionally followed by a blank and
// the release kind's name ("V10.2.0 Beta"); the character between minor and
// third number is the program's version separator (none when 0).
#pragma once

#include <cstdint>

using bv_version_t = uint32_t;

constexpr unsigned VERSION_ANY = 255;
constexpr unsigned VERSION_KIND_UNKNOWN = 15;
// Room for the longest printed version.
constexpr int VERSION_TEXT_SIZE = 48;

inline bv_version_t version_make(unsigned kind, unsigned major, unsigned minor, unsigned third) {
  return (kind << 24) | (major << 16) | (minor << 8) | third;
}
inline unsigned version_kind(bv_version_t v) { return (v >> 24) & 0x7F; }
inline unsigned version_major(bv_version_t v) { return (v >> 16) & 0xFF; }
inline unsigned version_minor(bv_version_t v) { return (v >> 8) & 0xFF; }
inline unsigned version_third(bv_version_t v) { return v & 0xFF; }

// Parses with the given separator character (0: none). NULL on success,
// else an error text.
const char* version_parse_with(const char* text, char separator, bv_version_t* out);
// Parses with the program's separator (bv_library_params_apply).
const char* version_parse(const char* text, bv_version_t* out);
// Prints into buffer (VERSION_TEXT_SIZE bytes); an invalid version asserts.
char* version_to_text_with(bv_version_t v, char separator, char* buffer);
char* version_to_text(bv_version_t v, char* buffer);
// a is at least b; any slot (255) on either side decides true.
bool version_at_least(bv_version_t a, bv_version_t b);
// a matches pattern b slot by slot, 255 matching everything.
bool version_matches(bv_version_t a, bv_version_t b);
bool version_is_valid(bv_version_t v);
const char* version_kind_name(unsigned kind);
