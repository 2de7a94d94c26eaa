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
#include "lib_brisvane_c/fuzz_regression_test_util.h"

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
    // Every error a reader makes is given back.
    uint64_t frames = errstack_frames_in_use();
    for (const Bytes& seed : seeds) ASSERT_FALSE(seed.empty());
    fuzz_regression_options options;
    options.rounds = 60;
    options.random_inputs = 40;
    options.hot = 600;  // headers and span heads
    options.big_endian_words = true;
    fuzz_regression(target.run, seeds, rng, options);
    EXPECT_EQ(errstack_frames_in_use(), frames);
  }
}

}  // namespace
