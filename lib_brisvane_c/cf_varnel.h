// Varnel sparse-bitmap coder (bitmap compression function 2): a Golomb-Rice
// code of the gaps between set bits.
//
// Code: four 32-bit big-endian numbers (coded length in bits, header
// included; bitmap length N in bits; set-bit count K; Rice parameter k),
// then for each set bit its gap g as g >> k zero bits, a one bit and the low
// k bits of g, least significant first. Bits are packed most significant bit
// of each byte first. The parameter suits sparse bitmaps only.
#pragma once

#include <cstdint>

struct rope;

// Rice parameter for K set bits among N (N > 0, else assertion); -1 when the
// bitmap is too dense for the code (density of about 0.618 or more).
int cf_varnel_parameter(uint64_t set_bits, uint64_t total_bits);

// Codes a bitmap of n bytes (n <= 0x1FFFFF7F, else assertion). False for
// n = 0, a capacity below 16 bytes, a code that does not fit, or a bitmap
// too dense for the code.
bool cf_varnel_bitmap_compress(const void* bitmap, uint64_t n, void* destination, uint64_t capacity,
                               uint64_t* out_length);
// Decodes into destination (zero-filled up to capacity). False for a code
// that is short, inconsistent with its header or runs past its bitmap, and
// for a capacity below the bitmap's N / 8 bytes.
bool cf_varnel_bitmap_decompress(const void* code, uint64_t m, void* destination, uint64_t capacity);
// Reads bit `bit` of a code held in a rope (a short or damaged code, or a bit
// beyond N, asserts).
bool cf_varnel_bitmap_get_bit(const rope* code, uint64_t bit);
// Sets bit `bit`; answers 1 when it was set. Afterwards the rope holds
// exactly the code that compressing the changed bitmap gives.
int cf_varnel_bitmap_set_bit(rope* code, uint64_t bit);

const char* cf_varnel_name();        // "Varnel"
const char* cf_varnel_description(); // "Sparse Bitmap Varnel"
