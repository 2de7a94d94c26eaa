// Toofast (compression algorithm 9): a one-pass predictor. A 32 KiB table
// remembers, for the context of the two previous bytes, the byte that
// followed last time; each byte costs one flag bit and only mispredicted
// bytes are stored.
//
// Body for n input bytes: ceil(n / 8) flag bytes (bit i, least significant
// first, is 1 when byte i is stored), then the stored bytes in order. The
// context of byte i is ((byte[i-2] & 0x7F) << 8) + byte[i-1] (absent bytes 0);
// the table starts zeroed for every block on both sides.
//
// Every entry point is reentrant: state lives on the caller's stack.
#pragma once

#include <cstdint>

struct bv_toofast_state {
    uint16_t context;
    uint8_t free_bits;        // free positions in the flag word
    uint8_t* flag_pointer;    // start of the flag area
    uint8_t* literal_pointer; // next literal position
    uint64_t expected;        // input bytes still expected
    uint8_t* start;
    uint8_t* end;
    uint8_t table[32768];
};

void bv_toofast_state_init(bv_toofast_state* s, void* area, uint64_t area_length, uint64_t n);
uint64_t bv_toofast_output_length(const bv_toofast_state* s);
// Decodes exactly the n bytes the state expects into destination; false when
// a stored byte would be read past the body.
bool bv_toofast_decode(bv_toofast_state* s, void* destination);

// The four encoders produce identical bodies; they differ in how they use
// the processor. Each codes at most the bytes the state still expects and
// answers false when the destination runs out.
bool bv_toofast_encode_generic(bv_toofast_state* s, const void* input, uint64_t length);
bool bv_toofast_encode_ssse3(bv_toofast_state* s, const void* input, uint64_t length);
bool bv_toofast_encode_sse41(bv_toofast_state* s, const void* input, uint64_t length);
bool bv_toofast_encode_sse41_popcnt(bv_toofast_state* s, const void* input, uint64_t length);

using bv_toofast_encoder = bool (*)(bv_toofast_state*, const void*, uint64_t);
// The encoder for a processor feature word (0x8 SSE3, 0x10 SSSE3,
// 0x20 SSE4.1, 0x80 POPCNT).
bv_toofast_encoder bv_toofast_choose_encoder(uint64_t features);

bool cf_toofast_compress(const void* source, uint64_t n, void* destination, uint64_t capacity,
                         uint64_t* out_length);
bool cf_toofast_decompress(const void* body, uint64_t m, void* destination, uint64_t capacity,
                           uint64_t* produced);
uint64_t cf_toofast_bound(uint64_t n);
const char* cf_toofast_name();
const char* cf_toofast_description();
