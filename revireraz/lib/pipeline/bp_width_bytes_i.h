// Private to the BLOB tag and the blocklet hash, which share one shape: up
// to 32 bytes and a width, serialised as a width byte and the bytes.
#pragma once

#include <cstdint>
#include <cstring>

#include "lib_brisvane_c/errstack.h"

namespace bp_width_bytes {

inline constexpr uint64_t kMax = 32;

// Writes width + 1 bytes: the width, then the bytes.
inline void serialise(const uint8_t* bytes, uint64_t width, uint8_t* out) {
  out[0] = static_cast<uint8_t>(width);
  std::memcpy(out + 1, bytes, width);
}

// Reads a serialised form of at most `length` bytes. On success the width
// and a pointer to the bytes; otherwise an error stack (the caller's record
// stays untouched): code -1 with the caller's site and text when the buffer
// is short, code 8 for a width above 32 (no record could hold it).
inline error_stack* read(const uint8_t* in, uint64_t length, const char* site, const char* short_text,
                         uint64_t* width, const uint8_t** bytes) {
  if (length < 1 || length < uint64_t{in[0]} + 1) {
    error_stack* es = errstack_create(-1, "Internal reference #%s.", site);
    errstack_add(es, "%s", short_text);
    return es;
  }
  if (in[0] > kMax) return errstack_create(8, "Serialised width %u is above the maximum of 32.", in[0]);
  *width = in[0];
  *bytes = in + 1;
  return nullptr;
}

}  // namespace bp_width_bytes
