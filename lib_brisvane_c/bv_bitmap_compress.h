// The bitmap-compression switch: runs the bitmap coder named by a small
// function number on a buffer or on the storage rope of a bitmap.
//   1 run-length ("RLC"), 2 sparse ("Varnel"), 3 plain ("Null").
// Plain storage keeps bit i in byte i / 8 under mask 0x80 >> (i % 8).
// Unknown function numbers, NULL buffers and overlapping buffers stop the
// process by assertion.
#pragma once

#include <cstdint>

struct rope;

constexpr uint32_t BITMAP_COMPRESS_RLC = 1;
constexpr uint32_t BITMAP_COMPRESS_VARNEL = 2;
constexpr uint32_t BITMAP_COMPRESS_NULL = 3;

// "RLC", "Varnel", "Null"; "None" for any other number.
const char* bitmap_compression_name(uint32_t function);

// Codes input into output; false when the code does not fit.
bool compress_bitmap_compress(uint32_t function, const void* input, uint64_t input_length, void* output,
                              uint64_t capacity, uint64_t* output_length);
// Decodes into a plain buffer of exactly output_length bytes; false on a bad
// code. Plain storage (function 3) is never decoded: false.
bool compress_block(uint32_t function, const void* input, uint64_t input_length, void* output,
                    uint64_t output_length);

// Bit accessors on a storage rope in the function's form.
bool bv_bitmap_compress_get_bit(uint32_t function, const rope* storage, uint64_t i);
bool bv_bitmap_compress_put_bit(uint32_t function, rope* storage, uint64_t i);  // true
// Sets the bit; returns whether it was already set.
bool bv_bitmap_compress_set_bit(uint32_t function, rope* storage, uint64_t i);
// Plain storage only.
void bv_bitmap_compress_clear_bit(uint32_t function, rope* storage, uint64_t i);
