// Run-length coders: the byte-run block coder (compression algorithm 1) and
// the run-length bitmap coder (bitmap compression function 1).
//
// Bitmap code: for each set bit, the number of clear bits since the previous
// set bit (or the start); then the clear bits up to the end. A number is one
// byte (0..253), 0xFE and 16 bits big-endian (254..65535), or 0xFF and 32
// bits big-endian (65536 and up); longer forms of smaller numbers are
// invalid. Bit n is bit 7 - (n % 8) of byte n / 8.
#pragma once

#include "lib_brisvane_c/compress_coders.h"

#include <cstdint>

struct rope;

const char* cf_rlc_name(); // "RLC"

// Codes a bitmap of n bytes (n <= 0x1FFFFFFF, else assertion). Fails (false,
// *out_length 0) for n = 0 or when the code would reach the last byte of
// capacity.
bool cf_rlc_bitmap_compress(const void* bitmap, uint64_t n, void* destination, uint64_t capacity,
                            uint64_t* out_length);
// Decodes into destination: false for an empty, malformed or truncated code,
// a bit length that is not whole bytes, or one that does not fit capacity.
// On success the decoded bytes are followed by zeros up to capacity.
bool cf_rlc_bitmap_decompress(const void* code, uint64_t m, void* destination, uint64_t capacity);
// Reads bit `bit` from a code held in a rope; a bit past the coded bitmap or a
// damaged code asserts ("Error accessing bit.").
bool cf_rlc_bitmap_get_bit(const rope* code, uint64_t bit);
// Sets bit `bit`, re-coding the rope in place; answers 1 when it was set.
int cf_rlc_bitmap_set_bit(rope* code, uint64_t bit);
