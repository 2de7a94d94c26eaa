// Seed-corpus regression for the strand system fuzz target: the sound heap
// file, then deterministic mutations of it. Runs under gcc in every CI
// build.
#include "lib_brisvane_c/strand_fuzz.h"

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file_test_util.h"
#include "lib_brisvane_c/fuzz_regression_test_util.h"

namespace {

TEST(StrandFuzzRegression, NoHeapFileStopsTheSystem) {
  strand_fuzz_init();
  std::mt19937 rng(20261213);
  std::vector<std::vector<uint8_t>> seeds = strand_fuzz_seeds();
  ASSERT_FALSE(seeds.empty());
  // With VV_STRAND_FUZZ_SEEDS set to a directory, the seeds are written
  // there as a corpus for the libFuzzer driver.
  if (const char* dir = std::getenv("VV_STRAND_FUZZ_SEEDS")) {
    for (size_t i = 0; i < seeds.size(); ++i) {
      write_text(std::string(dir) + "/strand-" + std::to_string(i), std::string(seeds[i].begin(), seeds[i].end()));
    }
  }
  uint64_t frames = errstack_frames_in_use();
  fuzz_regression_options options;
  options.rounds = 40;
  options.random_inputs = 20;
  options.hot = 1200;  // heap header and the first lists
  options.big_endian_words = true;
  fuzz_regression(strand_fuzz_run, seeds, rng, options);
  EXPECT_EQ(errstack_frames_in_use(), frames);
}

}  // namespace
