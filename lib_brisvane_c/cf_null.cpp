/*
 * Copies blocks unchanged behind a capacity check, and reads or changes single bits of a bitmap
 * held in a rope's bytes. Compression goes through one shared copy routine, and decompression
 * applies the same rule in the other direction. The bit functions share one bit order, so what one
 * sets another finds.
 */
#include "lib_brisvane_c/cf_null.h"

#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/rope.h"

#include <cstring>

bool cf_null_bitmap_compress(const void* source, uint64_t n, void* destination, uint64_t capacity,
                             uint64_t* out_length)
{
    *out_length = 0;
    // Checked before the copy, so a failure leaves destination untouched; n equal to capacity
    // still fits.
    if (n > capacity)
        return false;
    std::memcpy(destination, source, n);
    *out_length = n;
    return true;
}

bool cf_null_compress(const void* source, uint64_t n, void* destination, uint64_t capacity, uint64_t* out_length)
{
    return cf_null_bitmap_compress(source, n, destination, capacity, out_length);
}

bool cf_null_decompress(const void* body, uint64_t m, void* destination, uint64_t capacity, uint64_t* produced)
{
    *produced = 0;
    if (m > capacity)
        return false;
    std::memcpy(destination, body, m);
    *produced = m;
    return true;
}

namespace {

uint8_t* bit_byte(rope* r, uint64_t bit)
{
    BV_ASSERT(bit / 8 < rope_length(r), "Bit out of range.");
    return reinterpret_cast<uint8_t*>(rope_data(r)) + bit / 8;
}

// Bits count from the top of each byte: bit 10 lies in byte 1 with mask 0x80 >> 2 = 0x20.
uint8_t bit_mask(uint64_t bit) { return uint8_t(0x80u >> (bit % 8)); }

} // namespace

int cf_null_bitmap_set_bit(rope* bitmap, uint64_t bit)
{
    *bit_byte(bitmap, bit) |= bit_mask(bit);
    return 1;
}

int cf_null_bitmap_clear_bit(rope* bitmap, uint64_t bit)
{
    *bit_byte(bitmap, bit) &= uint8_t(~bit_mask(bit));
    return 1;
}

bool cf_null_bitmap_get_bit(const rope* bitmap, uint64_t bit)
{
    // Repeats the range check because bit_byte takes a non-const rope.
    BV_ASSERT(bit / 8 < rope_length(bitmap), "Bit out of range.");
    return (reinterpret_cast<const uint8_t*>(rope_data_const(bitmap))[bit / 8] & bit_mask(bit)) != 0;
}

bool cf_null_bitmap_test_and_set_bit(rope* bitmap, uint64_t bit)
{
    uint8_t* b = bit_byte(bitmap, bit);
    // Read before the OR below, which would otherwise make the answer true every time.
    bool was = (*b & bit_mask(bit)) != 0;
    *b |= bit_mask(bit);
    return was;
}

const char* cf_null_name() { return "Null"; }
const char* cf_null_description() { return "Null compression algorithm"; }
const char* cf_none_name() { return "None"; }
const char* cf_none_description() { return "No compression algorithm"; }
