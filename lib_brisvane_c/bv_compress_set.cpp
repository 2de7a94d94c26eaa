/*
 * Builds a method mask by probing numbers 1 to 10; method 3 sets bit 2.
 */
#include "lib_brisvane_c/bv_compress_set.h"

#include "lib_brisvane_c/compress.h"

uint64_t bv_compress_set_supported_mask() {
  uint64_t set = 0;
  for (uint32_t n = 1; n <= 10; ++n)
    if (bv_compress_algorithm_is_usable(n)) set |= 1ull << (n - 1);
  return set;
}

uint64_t bv_compress_set_union(uint64_t a, uint64_t b) { return a | b; }
