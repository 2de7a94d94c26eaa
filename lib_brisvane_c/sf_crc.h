// CRC-32 (ISO 3309 / zlib) and CRC-32C (Castagnoli) entry points that bypass
// the computation object. All are pure and safe for concurrent use.
#pragma once

#include <cstdint>

// Continues a standard CRC (zlib convention: 0 for no bytes). A null data
// pointer gives 0 whatever the previous CRC and length.
[[nodiscard]] uint32_t crc32_update(uint32_t crc, const void* data, uint64_t length);
[[nodiscard]] uint32_t crc32c_update(uint32_t crc, const void* data, uint64_t length);

// CRC-32 of a buffer (the crc32 signature value; "123456789" → 0xCBF43926).
[[nodiscard]] uint32_t sf_crc32_buffer(const void* data, uint64_t length);
// Complemented CRC-32C of a buffer (the crc32c signature value;
// "123456789" → 0x1CF96D7C).
[[nodiscard]] uint32_t sf_crc32c_buffer(const void* data, uint64_t length);
