// Seed-corpus regression for the filter fuzz entry: hand-built headers of
// every format, then deterministic mutations of each (bit flips, truncations,
// length fields set to extremes). Runs under gcc in every CI build.
#include <gtest/gtest.h>

#include <random>

#include "lib_brisvane_c/bv_test_support.h"
#include "libfilter/bfst_filter_fuzz.h"
#include "libfilter/bfst_filter_test_util.h"

namespace {

// The seeds: for each filter (by registration index) a stream of its own
// headers with data between them.
std::vector<std::pair<uint8_t, Bytes>> seeds() {
  std::vector<std::pair<uint8_t, Bytes>> out;
  Bytes tar = tar_header("a", 1000);
  append(tar, Bytes(1024, 'a'));
  append(tar, tar_header("PaxHeaders/b", 30, 'x'));
  append(tar, Bytes(512, 'p'));
  out.push_back({0, tar});
  Bytes cv(96, 0);
  put_text(cv, 0, std::string("TAGHD01\0", 8));
  put_be32(cv, 32, 2);
  // Type 2 with length 100 makes the scan resume at 196, exactly where the second copy of the
  // header begins.
  put_be32(cv, 40, 100);
  append(cv, Bytes(100, 'c'));
  append(cv, cv);
  out.push_back({1, cv});
  Bytes nw(600, 0);
  put_text(nw, 10, "NETWORKER");
  put_be32(nw, 120, 6);
  put_be32(nw, 124, 400);
  put_be32(nw, 156, 300);
  put_be32(nw, 160, 2);
  put_be32(nw, 164, 6);
  put_be32(nw, 192, 100);
  put_be32(nw, 196, 1);
  put_be32(nw, 200, 20);
  put_be32(nw, 228, 1);
  put_be32(nw, 232, 60);
  out.push_back({2, nw});
  Bytes tsm(48, 0);
  put_text(tsm, 0, std::string("ZMNP\0\0\0\5", 8));
  // The sizes agree with each other: 200 equals the 32 + 31 + 137 bytes that follow the first 48,
  // and the 168 below equals 31 + 137.
  put_be32(tsm, 16, 200);
  Bytes seg(32, 0);
  put_text(seg, 0, std::string("SEFR\0\2\0\x20", 8));
  put_be32(seg, 12, 168);
  append(tsm, seg);
  Bytes verb(31, 0);
  put_be16(verb, 0, 20);
  verb[2] = 0xC5;
  verb[3] = 0xA5;
  verb[24] = 9;
  verb[30] = 4;
  append(tsm, verb);
  append(tsm, Bytes(137, 't'));
  append(tsm, tsm);
  out.push_back({3, tsm});
  Bytes hp(400, 0);
  put_text(hp, 0, "nNBSABCD");
  put_be32(hp, 32, 1000);
  // 8192 is the smallest block size the filter accepts. The record at 80 then makes the header 144
  // bytes long and leaves 50 - 10 = 40 bytes of metadata pending.
  put_be32(hp, 40, 8192);
  hp[80] = hp[81] = hp[82] = hp[83] = 0xBB;
  put_text(hp, 84, "ABCD");
  put_be32(hp, 108, 50);
  put_be32(hp, 112, 10);
  hp[144] = hp[145] = hp[146] = hp[147] = 0xAA;
  put_be32(hp, 156, 1002);
  // The record at 144 has length 60, which rounds up to 64, so this seed also reaches the branch
  // that reports 4 bytes of padding.
  put_be32(hp, 164, 60);
  out.push_back({4, hp});
  Bytes rman(8192, 0);
  rman[0] = 0x06;
  rman[1] = 0xA2;
  rman[8] = 1;
  rman[8190] = 1;
  rman[8189] = 0x06;
  rman[96] = rman[97] = 0xFF;
  put_be32(rman, 92, 0x10500);
  rman[15] = 0x04;
  // Index 7 is rman with k = 2, whose block size of 8192 matches the length of this seed.
  out.push_back({7, rman});
  Bytes cpio = cpio_header("name", 5);
  // Five data bytes and three of padding, so that the trailer header starts where the first scan
  // says to resume.
  append(cpio, Bytes(8, 'x'));
  append(cpio, cpio_header("TRAILER!!!", 0));
  out.push_back({10, cpio});
  Bytes dump(1024 * 3, 0);
  put_be32(dump, 0, 2);
  dump[26] = 0xEA;
  dump[27] = 0x6C;
  put_be32(dump, 160, 2);
  put_be64(dump, 40, 1500);
  out.push_back({11, dump});
  Bytes mtf(300, 0);
  put_text(mtf, 0, "STAN");
  put_le64(mtf, 8, 100);
  out.push_back({12, mtf});
  Bytes lx(24, 0);
  put_text(lx, 0, "1XENIMUL");
  put_text(lx, 12, "LUMINEX1");
  // The length 10 matches the 10 bytes appended next, after which the whole stream is repeated.
  put_be32(lx, 20, 10);
  append(lx, Bytes(10, 'l'));
  append(lx, lx);
  out.push_back({13, lx});
  return out;
}

// Puts the two selector bytes in front of the body. The fuzz entry takes pieces modulo 4 and adds
// 1, so 0 means one piece and 3 means four.
void run(uint8_t filter, uint8_t pieces, const Bytes& body) {
  Bytes in = {filter, pieces};
  append(in, body);
  bfst_filter_fuzz_one(in.data(), in.size());
}

// Nothing is asserted about the scan results: the test passes when every call returns, and bad
// memory accesses show up as a crash or a sanitizer report. The fixed random seed makes a failing
// mutation repeatable.
TEST(FilterFuzzSeeds, EveryFilterOverMutatedSeeds) {
  // The foundation has to be up before the descriptors are collected, and those before the first
  // run.
  bv_test_core_init();
  bfst_filter_fuzz_init();
  std::mt19937 rng(1234);
  for (const auto& [filter, seed] : seeds()) {
    for (uint8_t pieces = 0; pieces < 4; ++pieces) run(filter, pieces, seed);
    // The step yields at most about 40 prefixes whatever the seed's length, starting with an empty
    // body.
    for (size_t cut = 0; cut < seed.size(); cut += 1 + seed.size() / 40) run(filter, 0, Bytes(seed.begin(), seed.begin() + cut));
    for (int i = 0; i < 300; ++i) {
      Bytes m = seed;
      // One to four single-bit flips; two of them may hit the same bit and cancel out.
      for (int flips = 1 + int(rng() % 4); flips > 0; --flips) m[rng() % m.size()] ^= uint8_t(1u << (rng() % 8));
      if (rng() % 3 == 0) {
        // A length-like field set to an extreme.
        size_t at = rng() % (m.size() - 4);
        // All ones is the largest unsigned value, and the top bit alone is the most negative one
        // if read as signed. The position needs a seed longer than 4 bytes.
        uint32_t v = rng() % 2 ? 0xFFFFFFFFu : 0x80000000u;
        put_be32(m, at, v);
      }
      run(filter, uint8_t(rng()), m);
    }
    // Every filter over every other's seed.
    for (uint8_t other = 0; other < 14; ++other) run(other, 1, seed);
  }
}

}  // namespace
