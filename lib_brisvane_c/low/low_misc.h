// Processor- and kernel-near helpers of the lowest layer.
#pragma once

#include <cstddef>
#include <cstdint>

// The calling thread's kernel thread id, cached per thread after the first call.
uint32_t bv_cached_tid();

// CRC-32C (Castagnoli) with the SSE4.2 crc32 instruction. The running value
// starts as ~seed and the result is complemented, so passing a previous
// result as seed continues a computation. length must be at least 1; the
// caller checks low_cpu_features() for SSE4.2 first.
uint32_t bv_crc32c_hw(const void* data, size_t length, uint32_t seed);

// CPU feature bits from CPUID; callers probe once and cache.
enum : uint32_t {
  BV_CPU_MMX = 1u << 0,
  BV_CPU_SSE = 1u << 1,
  BV_CPU_SSE2 = 1u << 2,
  BV_CPU_SSE3 = 1u << 3,
  BV_CPU_SSSE3 = 1u << 4,
  BV_CPU_SSE41 = 1u << 5,
  BV_CPU_SSE42 = 1u << 6,
  BV_CPU_POPCNT = 1u << 7,
  BV_CPU_MOVBE = 1u << 8,
  BV_CPU_AVX = 1u << 9,
  BV_CPU_AVX2 = 1u << 10,
  BV_CPU_PCLMULQDQ = 1u << 11,
  BV_CPU_AVX512BW = 1u << 12,  // with AVX-512F, and the kernel saves the wide registers
  BV_CPU_SHA = 1u << 13,       // the SHA-256 instructions
};
uint32_t low_cpu_features();

// MD5 compression function (RFC 1321) over count consecutive 64-byte blocks,
// updating the four state words in place.
void md5_block_transform(uint32_t state[4], const void* blocks, size_t count);

// Virtual size of the own process from its /proc stat record (field 23), or
// 0 when the record has fewer than 23 fields or cannot be read
// (bv_proc_stat_get).
uint64_t low_process_size();

// base to the power exponent in 32-bit signed arithmetic (1 for exponent 0).
int32_t bv_int_power(int32_t base, uint32_t exponent);
