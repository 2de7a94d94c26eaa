// Seed-corpus regression for the disk heap and disk bitmap fuzz targets:
// sound inputs of each reader, then deterministic mutations of them. Runs
// under gcc in every CI build.
#include "lib_brisvane_c/heap_fuzz.h"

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

// With VV_HEAP_FUZZ_SEEDS set to a directory, the seeds are written there
// (first byte: the target) as a corpus for the libFuzzer driver.
void write_seeds(size_t target, const std::vector<Bytes>& seeds) {
  const char* dir = std::getenv("VV_HEAP_FUZZ_SEEDS");
  if (dir == nullptr) return;
  for (size_t i = 0; i < seeds.size(); ++i) {
    std::string path = std::string(dir) + "/" + kHeapFuzzTargets[target].name + "-" + std::to_string(i);
    std::string bytes(1, static_cast<char>(target));
    bytes.append(seeds[i].begin(), seeds[i].end());
    write_text(path, bytes);
  }
}

TEST(HeapFuzzRegression, NoInputCrashesAnyReader) {
  heap_fuzz_init();
  std::mt19937 rng(20250525);
  for (size_t t = 0; t < kHeapFuzzTargetCount; ++t) {
    const heap_fuzz_target& target = kHeapFuzzTargets[t];
    SCOPED_TRACE(target.name);
    std::vector<Bytes> seeds = heap_fuzz_seeds(target.name);
    ASSERT_FALSE(seeds.empty());
    write_seeds(t, seeds);
    target.run(nullptr, 0);
    // Every error a reader makes is given back.
    uint64_t frames = errstack_frames_in_use();
    for (const Bytes& seed : seeds) {
      ASSERT_FALSE(seed.empty());
      target.run(seed.data(), seed.size());
      // Headers and span heads sit in the first few hundred bytes.
      size_t hot = std::min<size_t>(seed.size(), 600);
      for (int round = 0; round < 60; ++round) {
        Bytes m = seed;
        switch (round % 6) {
          case 0:  // flip a bit near the front
            m[rng() % hot] ^= static_cast<uint8_t>(1u << (rng() % 8));
            break;
          case 1:  // truncate
            m.resize(rng() % m.size());
            break;
          case 2:  // extend with junk
            for (int k = static_cast<int>(rng() % 600); k >= 0; --k) m.push_back(static_cast<uint8_t>(rng()));
            break;
          case 3: {  // a small or huge big-endian value in one word
            size_t at = (rng() % (hot / 4)) * 4;
            uint32_t v = rng() % 2 ? rng() % 8 : 0xFFFFFFF0u + rng() % 16;
            for (int k = 0; k < 4 && at + k < m.size(); ++k) m[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
            break;
          }
          case 4: {  // overwrite a run with one value
            size_t at = rng() % m.size();
            size_t len = std::min<size_t>(m.size() - at, rng() % 64);
            std::memset(m.data() + at, rng() % 2 ? 0xFF : 0x00, len);
            break;
          }
          default:  // several random bytes anywhere
            for (int k = 0; k < 6; ++k) m[rng() % m.size()] = static_cast<uint8_t>(rng());
            break;
        }
        target.run(m.data(), m.size());
      }
    }
    for (int i = 0; i < 40; ++i) {
      Bytes r(rng() % 2000);
      for (auto& b : r) b = static_cast<uint8_t>(rng());
      target.run(r.data(), r.size());
    }
    EXPECT_EQ(errstack_frames_in_use(), frames);
  }
}

}  // namespace
