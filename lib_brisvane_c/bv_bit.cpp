/*
 * Computes on one 64-bit word with masks and compiler builtins, keeping no state.
 */
#include "lib_brisvane_c/bv_bit.h"

#include "lib_brisvane_c/low/low_log.h"

uint64_t bv_bit_shift_up_below(uint64_t word, unsigned b) {
  if (b > 63) {
    bv_assert_failed("lib_brisvane_c/bv_bit", "", __LINE__, "Bit is out of range.");
    return word;
  }
  uint64_t below = (uint64_t{1} << b) - 1;
  // For b = 63 nothing lies above, and a shift by 64 would be undefined.
  uint64_t above = b == 63 ? 0 : ~((uint64_t{1} << (b + 1)) - 1);
  return (word & above) | ((word & below) << 1);
}

unsigned bv_bit_count(uint64_t word) { return static_cast<unsigned>(__builtin_popcountll(word)); }

int bv_bit_highest(uint64_t word) { return word ? 63 - __builtin_clzll(word) : -1; }
