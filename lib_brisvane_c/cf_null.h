// Plain coders: Null (compression algorithm 6 and bitmap compression function
// 3, the bytes unchanged) and the names of algorithm 0 ("None").
#pragma once

#include "lib_brisvane_c/compress_coders.h"

#include <cstdint>

struct rope;

// Copies n bytes when they fit in capacity; false (out length 0) otherwise.
bool cf_null_bitmap_compress(const void* source, uint64_t n, void* destination, uint64_t capacity,
                             uint64_t* out_length);
// Bit operations on a plain bitmap held in a rope; a bit whose byte lies
// beyond the rope asserts ("Bit out of range.").
int cf_null_bitmap_set_bit(rope* bitmap, uint64_t bit);   // answers 1
int cf_null_bitmap_clear_bit(rope* bitmap, uint64_t bit); // answers 1
bool cf_null_bitmap_get_bit(const rope* bitmap, uint64_t bit);
// Sets the bit and answers its previous value.
bool cf_null_bitmap_test_and_set_bit(rope* bitmap, uint64_t bit);

const char* cf_null_name();        // "Null"
const char* cf_null_description(); // "Null compression algorithm"
const char* cf_none_name();        // "None"
const char* cf_none_description(); // "No compression algorithm"
