#include "lib_brisvane_c/low/low_misc.h"

#include <cpuid.h>
#include <nmmintrin.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib_brisvane_c/low/os_mem.h"

uint32_t bv_cached_tid() {
  thread_local uint32_t tid = 0;
  if (tid == 0) tid = static_cast<uint32_t>(syscall(SYS_gettid));
  return tid;
}

__attribute__((target("sse4.2"))) uint32_t bv_crc32c_hw(const void* data, size_t length, uint32_t seed) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t crc = ~seed;
  while (length >= 8) {
    uint64_t word;
    memcpy(&word, p, 8);
    crc = _mm_crc32_u64(crc, word);
    p += 8;
    length -= 8;
  }
  auto c32 = static_cast<uint32_t>(crc);
  while (length-- > 0) c32 = _mm_crc32_u8(c32, *p++);
  return ~c32;
}

uint32_t low_cpu_features() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  uint32_t f = 0;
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
    if (c & (1u << 28)) f |= BV_CPU_AVX;
    if (c & (1u << 1)) f |= BV_CPU_PCLMULQDQ;
  }
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    if (b & (1u << 5)) f |= BV_CPU_AVX2;
  }
  return f;
}

namespace {

inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

}  // namespace

void md5_block_transform(uint32_t state[4], const void* blocks, size_t count) {
  const auto* p = static_cast<const unsigned char*>(blocks);
  for (size_t b = 0; b < count; ++b, p += 64) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) {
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
        g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = bb ^ c ^ d;
        g = (3 * i + 5) % 16;
      } else {
        f = c ^ (bb | ~d);
        g = (7 * i) % 16;
      }
      uint32_t next = d;
      d = c;
      c = bb;
      bb = bb + rotl(a + f + kSine[i] + m[g], kShift[i]);
      a = next;
    }
    state[0] += a;
    state[1] += bb;
    state[2] += c;
    state[3] += d;
  }
}

uint64_t low_process_size() {
  char text[4096];
  int stage = 0;
  if (bv_os_mem.read_setting("/proc/self/stat", text, sizeof text, &stage) < 0) return 0;
  // The command name (field 2) is in parentheses and may hold blanks: count
  // fields from the last ')'.
  char* p = strrchr(text, ')');
  if (p == nullptr) return 0;
  ++p;
  int field = 2;
  char* save = nullptr;
  for (char* tok = strtok_r(p, " \n", &save); tok != nullptr; tok = strtok_r(nullptr, " \n", &save)) {
    if (++field == 23) return strtoull(tok, nullptr, 10);
  }
  return 0;
}

int32_t bv_int_power(int32_t base, uint32_t exponent) {
  uint32_t result = 1;
  for (uint32_t i = 0; i < exponent; ++i) result *= static_cast<uint32_t>(base);
  return static_cast<int32_t>(result);
}
