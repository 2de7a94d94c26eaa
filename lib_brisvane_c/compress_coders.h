// The block coders behind the compression front end. Every coder has the same
// shape: compress(source, n, destination, capacity, out length) and
// decompress(body, m, destination, capacity, out produced); both answer
// success and never write past capacity or read past the body, whatever the
// body holds. A decoder reports how many bytes it produced; the front end
// accepts a block only when that equals the header's uncompressed length.
#pragma once

#include <cstdint>

// RLC: a byte other than 0xFF stands for itself; 0xFF v n stands for n
// copies of v (n 1..255).
bool cf_rlc_compress(const void* source, uint64_t n, void* destination, uint64_t capacity, uint64_t* out_length);
bool cf_rlc_decompress(const void* body, uint64_t m, void* destination, uint64_t capacity, uint64_t* produced);
const char* cf_rlc_description();

// GZip and FastGZip: zlib streams at level -1 (default) or 1; one decoder.
bool cf_gzip_compress(int level, const void* source, uint64_t n, void* destination, uint64_t capacity,
                      uint64_t* out_length);
bool cf_gzip_decompress(const void* body, uint64_t m, void* destination, uint64_t capacity, uint64_t* produced);
const char* cf_gzip_name();
const char* cf_fast_gzip_name();
const char* cf_gzip_description(); // zlib's version text

// BZip2: libbz2 one-shot, block size 9, work factor 0.
bool cf_bzip2_compress(const void* source, uint64_t n, void* destination, uint64_t capacity,
                       uint64_t* out_length);
bool cf_bzip2_decompress(const void* body, uint64_t m, void* destination, uint64_t capacity, uint64_t* produced);
const char* cf_bzip2_name();
const char* cf_bzip2_description(); // libbz2's version text

// LZJB: groups of up to eight items led by a copy-mask byte (bit set: a
// two-byte match of length (b0 >> 2) + 3 at distance ((b0 & 3) << 8) | b1,
// bit clear: a literal byte).
// lzjb_compress answers the output length, or n when it gave up (output
// would come within 17 bytes of capacity); *gave_up tells which.
uint64_t lzjb_compress(const void* source, uint64_t n, void* destination, uint64_t capacity, bool* gave_up);
// Decodes at most capacity bytes; a body at least capacity long is stored
// data (its first capacity bytes). Answers the bytes produced.
uint64_t lzjb_decompress(const void* body, uint64_t m, void* destination, uint64_t capacity);
// The same decode with the first head_length bytes of the output in head
// and the rest in destination (capacity counts both): the bytes and the
// answer are lzjb_decompress's.
uint64_t lzjb_decompress_split(const void* body, uint64_t m, void* head, uint64_t head_length, void* destination,
                               uint64_t capacity);
bool cf_lzjb_compress(const void* source, uint64_t n, void* destination, uint64_t capacity, uint64_t* out_length);
bool cf_lzjb_decompress(const void* body, uint64_t m, void* destination, uint64_t capacity, uint64_t* produced);
const char* cf_lzjb_name();
const char* cf_lzjb_description();
// Sum with a one-bit right rotation before each byte, from 0.
uint32_t lzjb_checksum(const void* data, uint64_t length);

// Playback LZJB (type 10): mocklets pass in their recorded compressed form,
// everything else is LZJB. Types other than 10 (8 for names) assert.
bool cf_playback_compress(uint32_t type, const void* source, uint64_t n, void* destination, uint64_t capacity,
                          uint64_t* out_length);
bool cf_playback_decompress(uint32_t type, const void* body, uint64_t m, void* destination, uint64_t capacity,
                            uint64_t* produced);
const char* cf_playback_name(uint32_t type);
const char* cf_playback_description(uint32_t type);

// Null (algorithm 6): the source copied unchanged.
bool cf_null_compress(const void* source, uint64_t n, void* destination, uint64_t capacity, uint64_t* out_length);
bool cf_null_decompress(const void* body, uint64_t m, void* destination, uint64_t capacity, uint64_t* produced);

// The bitmap coders' common walk: on_gap(g) for each set bit of the n-byte
// bitmap in bit order, g the clear bits since the previous set bit (or the
// start). Stops, answering false, as soon as on_gap answers false; else
// stores the clear bits after the last set bit in *trailing.
template <typename OnGap>
bool cf_bitmap_gaps(const uint8_t* bitmap, uint64_t n, OnGap on_gap, uint64_t* trailing)
{
    uint64_t zeros = 0;
    for (uint64_t i = 0; i < n; ++i) {
        uint8_t b = bitmap[i];
        if (b == 0) {
            zeros += 8;
            continue;
        }
        for (int bit = 7; bit >= 0; --bit) {
            if (b & (1u << bit)) {
                if (!on_gap(zeros))
                    return false;
                zeros = 0;
            } else {
                ++zeros;
            }
        }
    }
    *trailing = zeros;
    return true;
}
