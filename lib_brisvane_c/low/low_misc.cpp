/*
 * Supplies processor and kernel helpers that work independently of each other: thread id, CRC-32C,
 * CPU probe, MD5 blocks, process size and integer power. The only state kept between calls is the
 * thread id, held per thread. The checksum runs SSE4.2 instructions without testing for them, so
 * the caller must consult the probe first. The probe itself caches nothing and queries CPUID again
 * on each call.
 */
#include "lib_brisvane_c/low/low_misc.h"

#include <cpuid.h>
#include <nmmintrin.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "lib_brisvane_c/low/md5_tables_i.h"
#include "lib_brisvane_c/low/proc_stat.h"

uint32_t bv_cached_tid() {
  thread_local uint32_t tid = 0;
  // Zero can mark an unfilled cache because Linux gives no user thread the id 0.
  if (tid == 0) tid = static_cast<uint32_t>(syscall(SYS_gettid));
  return tid;
}

__attribute__((target("sse4.2"))) uint32_t bv_crc32c_hw(const void* data, size_t length, uint32_t seed) {
  const auto* p = static_cast<const unsigned char*>(data);
  // Complementing the seed undoes the final complement of an earlier result, so the register
  // resumes where that call stopped.
  uint64_t crc = ~seed;
  while (length >= 8) {
    uint64_t word;
    // Copying through memcpy allows p to have any alignment.
    memcpy(&word, p, 8);
    crc = _mm_crc32_u64(crc, word);
    p += 8;
    length -= 8;
  }
  // The upper 32 bits are zero here, so narrowing loses nothing; up to 7 tail bytes remain.
  auto c32 = static_cast<uint32_t>(crc);
  while (length-- > 0) c32 = _mm_crc32_u8(c32, *p++);
  return ~c32;
}

uint32_t low_cpu_features() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  uint32_t f = 0;
  // The wide registers are usable only when the kernel saves them (XCR0):
  // SSE and AVX state for the 256-bit ones, with opmask and both upper ZMM
  // parts for the 512-bit ones. A processor that has AVX under a kernel or
  // hypervisor that leaves it off would fault on the first AVX instruction.
  bool ymm_saved = false, zmm_saved = false;
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    if (d & (1u << 23)) f |= BV_CPU_MMX;
    if (d & (1u << 25)) f |= BV_CPU_SSE;
    if (d & (1u << 26)) f |= BV_CPU_SSE2;
    if (c & (1u << 0)) f |= BV_CPU_SSE3;
    if (c & (1u << 9)) f |= BV_CPU_SSSE3;
    if (c & (1u << 19)) f |= BV_CPU_SSE41;
    if (c & (1u << 20)) f |= BV_CPU_SSE42;
    if (c & (1u << 23)) f |= BV_CPU_POPCNT;
    if (c & (1u << 22)) f |= BV_CPU_MOVBE;
    if (c & (1u << 1)) f |= BV_CPU_PCLMULQDQ;
    // Bit 27 says that the kernel has enabled XGETBV; without it the instruction would fault.
    if (c & (1u << 27)) {
      uint32_t lo = 0, hi = 0;
      __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
      ymm_saved = (lo & 0x06u) == 0x06u;
      zmm_saved = (lo & 0xE6u) == 0xE6u;
    }
    if (ymm_saved && (c & (1u << 28)) != 0) f |= BV_CPU_AVX;
  }
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    if (ymm_saved && (b & (1u << 5)) != 0) f |= BV_CPU_AVX2;
    if (zmm_saved && (b & (1u << 16)) != 0 && (b & (1u << 30)) != 0) f |= BV_CPU_AVX512BW;
    if ((b & (1u << 29)) != 0) f |= BV_CPU_SHA;
  }
  return f;
}

namespace {

// s must be 1 to 31, because shifting a 32-bit value by 32 is undefined.
inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

}  // namespace

void md5_block_transform(uint32_t state[4], const void* blocks, size_t count) {
  const auto* p = static_cast<const unsigned char*>(blocks);
  for (size_t b = 0; b < count; ++b, p += 64) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) {
      // Building each word from bytes gives the little-endian value MD5 requires, whatever the
      // alignment of the input.
      m[i] = static_cast<uint32_t>(p[i * 4]) | static_cast<uint32_t>(p[i * 4 + 1]) << 8 |
             static_cast<uint32_t>(p[i * 4 + 2]) << 16 | static_cast<uint32_t>(p[i * 4 + 3]) << 24;
    }
    uint32_t a = state[0], bb = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
      uint32_t f;
      int g;
      if (i < 16) {
        f = (bb & c) | (~bb & d);
        g = i;
      } else if (i < 32) {
        f = (d & bb) | (~d & c);
        // The message words are taken in a new order in each round: here i = 16, 17, 18 picks
        // words 1, 6, 11.
        g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = bb ^ c ^ d;
        g = (3 * i + 5) % 16;
      } else {
        f = c ^ (bb | ~d);
        g = (7 * i) % 16;
      }
      // The old d is set aside because a must keep its own old value until the sum below has used
      // it.
      uint32_t next = d;
      d = c;
      c = bb;
      bb = bb + rotl(a + f + kMd5K[i] + m[g], kMd5Shift[i >> 4][i & 3]);
      a = next;
    }
    state[0] += a;
    state[1] += bb;
    state[2] += c;
    state[3] += d;
  }
}

uint64_t low_process_size() { return bv_proc_stat_get(); }

int32_t bv_int_power(int32_t base, uint32_t exponent) {
  // Unsigned arithmetic wraps modulo 2^32 where signed overflow would be undefined: -2 cubed gives
  // 0xFFFFFFF8, which converts back to -8.
  uint32_t result = 1;
  for (uint32_t i = 0; i < exponent; ++i) result *= static_cast<uint32_t>(base);
  return static_cast<int32_t>(result);
}
