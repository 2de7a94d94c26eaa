// LZJB bodies of a benchmark's blocklets and the bare decoder over them: the
// baseline the checked reads are measured against.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "lib_brisvane_c/compress_coders.h"

namespace vvbench {

// Each blocklet compressed with LZJB, one body each.
inline std::vector<std::vector<uint8_t>> lzjb_bodies(const std::vector<std::vector<uint8_t>>& data) {
  std::vector<std::vector<uint8_t>> bodies;
  for (const auto& bytes : data) {
    std::vector<uint8_t> body(2 * bytes.size() + 64);
    uint64_t length = 0;
    if (!cf_lzjb_compress(bytes.data(), bytes.size(), body.data(), body.size(), &length)) std::abort();
    body.resize(length);
    bodies.push_back(std::move(body));
  }
  return bodies;
}

// Decodes every body into plain (one blocklet long) per iteration; the
// caller sets the bytes processed.
inline void run_lzjb_decompress(benchmark::State& state, const std::vector<std::vector<uint8_t>>& bodies,
                                std::vector<uint8_t>& plain) {
  for (auto _ : state) {
    for (const auto& body : bodies) {
      if (lzjb_decompress(body.data(), body.size(), plain.data(), plain.size()) != plain.size())
        state.SkipWithError("decompress failed");
      benchmark::DoNotOptimize(plain.data());
    }
  }
}

}  // namespace vvbench
