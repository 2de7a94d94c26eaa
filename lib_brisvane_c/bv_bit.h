// Helpers on single 64-bit words. Pure functions.
#pragma once

#include <cstdint>

// Keeps the bits above b, moves bits 0 .. b - 1 up by one, clears bit 0 and
// drops the old bit b (b <= 63).
uint64_t bv_bit_shift_up_below(uint64_t word, unsigned b);
unsigned bv_bit_count(uint64_t word);
// Index of the highest set bit, -1 for 0.
int bv_bit_highest(uint64_t word);
