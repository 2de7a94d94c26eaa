// Test helper (tests only): random data and the Flex5 cut written straight
// from its definition, independent of the parsers' own code.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// The 16-bit hash of the 16 bytes before q: sum of byte[q - j] * 2^(j - 1).
inline uint32_t ref_hash(const uint8_t* q) {
  uint32_t h = 0;
  for (int j = 1; j <= 16; ++j) h += static_cast<uint32_t>(q[-j]) << (j - 1);
  return h & 0xFFFF;
}

// Length of the Flex5 blocklet at d (n bytes there): the first position from
// the minimum whose hash leaves 1 modulo p1 (and, with d2 >= 2, whose last 16
// bytes have a CRC-32 leaving 1 modulo d2), else the lesser of n and max.
inline uint64_t ref_flex5(const uint8_t* d, uint64_t n, uint64_t min, uint64_t max, uint32_t p1, uint32_t d2) {
  if (min >= n) return n;
  uint64_t limit = std::min(n, max), pos = min;
  while (pos < limit) {
    while (pos < limit && ref_hash(d + pos) % p1 != 1) ++pos;
    if (d2 < 2) break;
    if (crc32(0, d + pos - 16, 16) % d2 == 1) break;
    if (pos >= limit) break;
    ++pos;
  }
  return pos;
}
