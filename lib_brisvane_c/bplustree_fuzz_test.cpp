// The B+ tree fuzz targets over their seed corpus and mutations of it, so
// that every build runs them without libFuzzer.
#include "lib_brisvane_c/bplustree_fuzz.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// With VV_BPLUSTREE_FUZZ_SEEDS set to a directory, the seeds are written
// there (first byte: the target) as a corpus for the libFuzzer driver.
void write_seeds(size_t target, const std::vector<Bytes>& seeds) {
  const char* dir = std::getenv("VV_BPLUSTREE_FUZZ_SEEDS");
  if (dir == nullptr) return;
  for (size_t i = 0; i < seeds.size(); ++i) {
    std::string path = std::string(dir) + "/" + kBplustreeFuzzTargets[target].name + "-" + std::to_string(i);
    std::string bytes(1, static_cast<char>(target));
    bytes.append(seeds[i].begin(), seeds[i].end());
    write_text(path, bytes);
  }
}

TEST(BplustreeFuzzRegression, NoInputStopsOrHangsTheTree) {
  bplustree_fuzz_init();
  std::mt19937 rng(20260405);
  for (size_t t = 0; t < kBplustreeFuzzTargetCount; ++t) {
    const bplustree_fuzz_target& target = kBplustreeFuzzTargets[t];
    SCOPED_TRACE(target.name);
    std::vector<Bytes> seeds = bplustree_fuzz_seeds(target.name);
    ASSERT_FALSE(seeds.empty());
    write_seeds(t, seeds);
    uint64_t frames = errstack_frames_in_use();
    target.run(nullptr, 0);
    for (const Bytes& seed : seeds) {
      target.run(seed.data(), seed.size());
      for (int round = 0; round < 16; ++round) {
        Bytes m = seed;
        switch (round % 4) {
          case 0:  // flip a bit in the node or header fields
            m[rng() % std::min<size_t>(m.size(), 48)] ^= static_cast<uint8_t>(1u << (rng() % 8));
            break;
          case 1: {  // a small or huge value in one word
            size_t at = rng() % (m.size() - 3);
            uint32_t v = rng() % 2 ? rng() % 8 : 0xFFFFFFF0u + rng() % 16;
            for (int k = 0; k < 4; ++k) m[at + k] = static_cast<uint8_t>(v >> (8 * k));
            break;
          }
          case 2:  // truncate
            m.resize(rng() % m.size());
            break;
          default:  // several random bytes anywhere
            for (int k = 0; k < 4; ++k) m[rng() % m.size()] = static_cast<uint8_t>(rng());
            break;
        }
        target.run(m.data(), m.size());
      }
    }
    // Every error a reader makes is given back.
    EXPECT_EQ(errstack_frames_in_use(), frames);
  }
}

}  // namespace
