/*
 * Tests the low-level helpers against published check values, small hand-computed results and the
 * kernel's own view of the processor. The checksum test skips itself when the probe finds no
 * SSE4.2, and the probe is in turn compared with the flags in /proc/cpuinfo.
 */
#include "lib_brisvane_c/low/low_misc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

TEST(LowMisc, Crc32cMatchesCheckValueAndContinues) {
  if ((low_cpu_features() & BV_CPU_SSE42) == 0) GTEST_SKIP() << "no SSE4.2";
  const char* check = "123456789";
  // Nine bytes take both paths of the checksum: one 8-byte word and one tail byte.
  EXPECT_EQ(bv_crc32c_hw(check, 9, 0), 0xE3069283u);
  char data[100];
  for (int i = 0; i < 100; ++i) data[i] = static_cast<char>(i * 13);
  uint32_t whole = bv_crc32c_hw(data, 100, 0);
  // The splits leave first parts shorter than, equal to and longer than one 8-byte word, and 99
  // leaves a single byte for the second call.
  for (size_t split : {1u, 7u, 8u, 63u, 99u}) {
    EXPECT_EQ(bv_crc32c_hw(data + split, 100 - split, bv_crc32c_hw(data, split, 0)), whole) << split;
  }
}

TEST(LowMisc, Md5BlockGivesTheKnownDigestOfTheEmptyMessage) {
  uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  // The message length in the last 8 bytes is zero too, so the remaining zero bytes complete the
  // padding.
  unsigned char block[64] = {0x80};  // padding of the empty message, length 0
  md5_block_transform(state, block, 1);
  unsigned char digest[16];
  memcpy(digest, state, 16);  // little-endian words
  const unsigned char expected[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                      0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
  EXPECT_EQ(memcmp(digest, expected, 16), 0);
}

TEST(LowMisc, SmallHelpers) {
  EXPECT_EQ(bv_int_power(2, 0), 1);
  EXPECT_EQ(bv_int_power(3, 4), 81);
  EXPECT_EQ(bv_int_power(-2, 3), -8);
  EXPECT_GT(low_process_size(), 0u);
  uint32_t mine = bv_cached_tid();
  EXPECT_EQ(mine, bv_cached_tid());
  uint32_t other = 0;
  std::thread([&] { other = bv_cached_tid(); }).join();
  // The calling thread is still alive while the other one runs, so the kernel cannot give both the
  // same id.
  EXPECT_NE(other, mine);
  // SSE2 belongs to the x86-64 baseline, so the probe must report it.
  EXPECT_NE(low_cpu_features() & BV_CPU_SSE2, 0u);
}

// The kernel lists a processor's AVX and AVX-512 flags only when it saves
// the wide registers: the probe must agree with it on AVX, AVX2 and
// AVX-512BW (which comes with AVX-512F), in both directions.
TEST(LowMisc, FeatureProbeAgreesWithTheKernel) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line, flags;
  while (std::getline(cpuinfo, line))
    if (line.rfind("flags", 0) == 0) {
      // The text after the colon begins with a space and one is added at the end, so the first and
      // last flags also have a space on both sides. The first processor's line is enough.
      flags = line.substr(line.find(':') + 1) + " ";
      break;
    }
  if (flags.empty()) GTEST_SKIP() << "no flags in /proc/cpuinfo";
  // Matching the surrounding spaces keeps "avx" from being found inside "avx2".
  auto has = [&](const char* f) { return flags.find(std::string(" ") + f + " ") != std::string::npos; };
  const uint32_t features = low_cpu_features();
  EXPECT_EQ((features & BV_CPU_AVX) != 0, has("avx")) << flags;
  EXPECT_EQ((features & BV_CPU_AVX2) != 0, has("avx2")) << flags;
  EXPECT_EQ((features & BV_CPU_AVX512BW) != 0, has("avx512f") && has("avx512bw")) << flags;
  EXPECT_EQ((features & BV_CPU_SHA) != 0, has("sha_ni")) << flags;
}

}  // namespace
