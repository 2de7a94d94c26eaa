// Seed-corpus regression of a fuzz target (tests only): the target runs on
// no input, on every seed, on deterministic mutations of each seed and on
// random inputs, so that CI under gcc exercises what libFuzzer explores
// under clang.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

struct fuzz_regression_options {
  int rounds = 120;             // mutations per seed
  int random_inputs = 100;      // inputs of random bytes, shorter than 2,000
  size_t hot = 700;             // most mutations fall in the first hot bytes
  bool big_endian_words = false;  // how a mutated header word is written
};

inline std::vector<uint8_t> fuzz_mutate(const std::vector<uint8_t>& seed, std::mt19937& rng, int round,
                                        const fuzz_regression_options& options) {
  std::vector<uint8_t> m = seed;
  const size_t hot = std::min(seed.size(), options.hot);
  switch (round % 6) {
    case 0:  // flip a bit in the headers
      m[rng() % hot] ^= static_cast<uint8_t>(1u << (rng() % 8));
      break;
    case 1:  // truncate
      m.resize(rng() % m.size());
      break;
    case 2:  // extend with junk
      for (int k = static_cast<int>(rng() % 600); k >= 0; --k) m.push_back(static_cast<uint8_t>(rng()));
      break;
    case 3: {  // a small or huge value in one header word
      size_t at = (rng() % std::max<size_t>(hot / 4, 1)) * 4;
      uint32_t v = rng() % 2 ? rng() % 8 : 0xFFFFFFF0u + rng() % 16;
      for (int k = 0; k < 4 && at + k < m.size(); ++k) {
        int shift = options.big_endian_words ? 24 - 8 * k : 8 * k;
        m[at + k] = static_cast<uint8_t>(v >> shift);
      }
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
  return m;
}

// Seeds must not be empty.
template <typename Run>
void fuzz_regression(Run run, const std::vector<std::vector<uint8_t>>& seeds, std::mt19937& rng,
                     const fuzz_regression_options& options) {
  run(nullptr, 0);
  for (const std::vector<uint8_t>& seed : seeds) {
    run(seed.data(), seed.size());
    for (int round = 0; round < options.rounds; ++round) {
      std::vector<uint8_t> m = fuzz_mutate(seed, rng, round, options);
      run(m.data(), m.size());
    }
  }
  for (int i = 0; i < options.random_inputs; ++i) {
    std::vector<uint8_t> r(rng() % 2000);
    for (auto& b : r) b = static_cast<uint8_t>(rng());
    run(r.data(), r.size());
  }
}
