// Byte order: in-place conversions of 4- and 8-byte unsigned values between
// host order and big- or little-endian order. The library's disk and wire
// structures are big-endian. Cells may be unaligned. Nothing here allocates
// or takes a lock; every function is safe for concurrent use on distinct
// cells.
#pragma once

#include <cstdint>

// Whether the host stores the most significant byte first.
bool bv_host_is_big_endian();

// Single values, converted in place. The big-endian forms also return the
// converted value (the cell's new content read as a host number).
uint32_t en_nat4_to_be4(void* cell);
uint32_t en_be4_to_nat4(void* cell);
void en_nat4_to_le4(void* cell);
void en_le4_to_nat4(void* cell);
uint64_t en_nat8_to_be8(void* cell);
uint64_t en_be8_to_nat8(void* cell);
void en_nat8_to_le8(void* cell);
void en_le8_to_nat8(void* cell);

// Arrays, converted in place. length is in bytes and must be a multiple of
// the width, else the process stops by assertion. A length of 0 is accepted.
void en_array_nat4_to_be4(void* data, uint64_t length);
void en_array_be4_to_nat4(void* data, uint64_t length);
void en_array_nat8_to_be8(void* data, uint64_t length);
void en_array_be8_to_nat8(void* data, uint64_t length);

// A big-endian 4-byte value read from, or written to, possibly unaligned
// bytes (the cell itself is left as it is by the read).
inline uint32_t en_get_be4(const void* cell)
{
    auto p = static_cast<const uint8_t*>(cell);
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline void en_put_be4(void* cell, uint32_t v)
{
    auto p = static_cast<uint8_t*>(cell);
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
// A little-endian value of 1 to 8 bytes read from, or written to, possibly
// unaligned bytes (on-disk records of the engine are little-endian).
inline uint64_t en_get_le(const void* cell, unsigned width)
{
    auto p = static_cast<const uint8_t*>(cell);
    uint64_t v = 0;
    for (unsigned i = width; i-- > 0;)
        v = v << 8 | p[i];
    return v;
}
inline void en_put_le(void* cell, unsigned width, uint64_t v)
{
    auto p = static_cast<uint8_t*>(cell);
    for (unsigned i = 0; i < width; ++i, v >>= 8)
        p[i] = uint8_t(v);
}

// Big-endian 2-byte and 8-byte values.
inline uint16_t en_get_be2(const void* cell)
{
    auto p = static_cast<const uint8_t*>(cell);
    return uint16_t(uint16_t(p[0]) << 8 | p[1]);
}

inline void en_put_be2(void* cell, uint16_t v)
{
    auto p = static_cast<uint8_t*>(cell);
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

inline uint64_t en_get_be8(const void* cell)
{
    auto p = static_cast<const uint8_t*>(cell);
    return uint64_t(en_get_be4(p)) << 32 | en_get_be4(p + 4);
}

inline void en_put_be8(void* cell, uint64_t v)
{
    auto p = static_cast<uint8_t*>(cell);
    en_put_be4(p, uint32_t(v >> 32));
    en_put_be4(p + 4, uint32_t(v));
}
