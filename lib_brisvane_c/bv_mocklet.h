// Mocklets: substitute blocklets for playing back a recorded workload. A
// mocklet carries the hash of the blocklet it stands for and that blocklet's
// recorded compressed length, padded to the blocklet's full length with the
// pattern "MOCKPOOL". Layout (little-endian): signature 44 D4 47 E5, length
// (whole mocklet), compressed length (0 when none), flags (bit 0: compressed
// length recorded), hash length h (at most 32), hash, fill.
//
// Everything here works on caller-owned buffers and is reentrant; data that
// is not a mocklet is answered with false, never an assertion.
#pragma once

#include <cstdint>

inline constexpr uint32_t BV_MOCKLET_MAX_HASH = 32;

struct bv_mocklet_header {
    uint32_t length;
    uint32_t compressed_length;
    uint8_t flags;
    uint8_t hash_length;
    uint8_t hash[BV_MOCKLET_MAX_HASH];
};

// Header size for a hash length: 14 + h.
uint32_t bv_mocklet_header_size(uint32_t hash_length);

// Parses a header from `available` bytes; false when they do not begin with a
// whole, valid mocklet header.
[[nodiscard]] bool bv_mocklet_parse_header(const void* data, uint64_t available, bv_mocklet_header* out);
[[nodiscard]] bool bv_mocklet_is_header(const void* data, uint64_t available);

// For the playback parser: *matched tells whether the first min(n, 4) bytes
// match the signature; answers n when n < 8, else min(n, length field).
uint64_t bv_mocklet_probe(const void* data, uint64_t n, bool* matched);

// True when the n bytes are exactly one mocklet carrying a width-byte hash;
// the hash is then copied to destination.
[[nodiscard]] bool bv_mocklet_hash(const void* data, uint64_t n, uint8_t* destination, uint32_t width);

// Writes a whole mocklet of `length` bytes into destination (which holds at
// least that many). compressed_length 0xFFFFFFFF records none. Sizes below
// the header size stop the process.
void bv_mocklet_write(uint32_t length, uint32_t compressed_length, uint32_t hash_length, const uint8_t* hash,
                      void* destination);

// Playback compressed form of one record (a 32-bit little-endian length L and
// L bytes): compress shrinks a mocklet record to its recorded compressed
// length, expand restores it byte for byte. Any other record is copied. False
// when the input is not one well-formed record (or form) or the result does
// not fit in capacity; *out_length is then meaningless.
[[nodiscard]] bool bv_mocklet_compress(const void* source, uint64_t source_length, void* destination,
                                       uint64_t capacity, bool compress, uint64_t* out_length);

// Address 16 bytes into a compressed form, where its record's mocklet header
// begins.
const uint8_t* bv_mocklet_compressed_header_address(const void* compressed);

// Process-wide switch: whether playback components also do the real work.
// On from start-up; read without a lock.
[[nodiscard]] bool bv_mocklet_playback_switch();
void bv_mocklet_playback_switch_off();
