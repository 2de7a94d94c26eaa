// Fuzz targets of the blob-store wire readers (tests only): the client's
// greeting reader and the decoders of channel values a peer sends (error
// fields, session parameters, arrays, cluster lists, operation statistics,
// the Open reply). Each target takes arbitrary bytes and returns normally
// for every input; a stop of the process or a sanitizer report is a fault.
// Used by the libFuzzer driver (clang) and by the seed-corpus test.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using wire_fuzz_fn = void (*)(const uint8_t* data, size_t size);

struct wire_fuzz_target {
  const char* name;
  wire_fuzz_fn run;
};

extern const wire_fuzz_target kWireFuzzTargets[];
extern const size_t kWireFuzzTargetCount;

// Library set-up the targets need; call once before the first target.
void wire_fuzz_init();

// The seed-corpus runs: the seed, then deterministic mutations of it
// (every truncation, the lowest and highest bit flipped at every byte,
// the seed stretched with 0xff bytes, and behind zeros).
inline void wire_fuzz_run_mutations(const wire_fuzz_target& t, const std::string& seed) {
  auto run = [&](const std::string& input) { t.run(reinterpret_cast<const uint8_t*>(input.data()), input.size()); };
  run(seed);
  for (size_t n = 0; n < seed.size(); ++n) run(seed.substr(0, n));
  for (size_t i = 0; i < seed.size(); ++i) {
    for (int bit : {0, 7}) {
      std::string flipped = seed;
      flipped[i] = static_cast<char>(flipped[i] ^ (1 << bit));
      run(flipped);
    }
  }
  run(seed + std::string(64, '\xff'));
  run(std::string(seed.size() / 2, '\0') + seed);
}

// Inputs of several parts: each part as a u16 big-endian length and its
// bytes; wire_fuzz_split takes n parts back (missing ones empty, a length
// past the input cut short).
inline std::string wire_fuzz_parts(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    out += static_cast<char>(p.size() >> 8);
    out += static_cast<char>(p.size() & 0xff);
    out += p;
  }
  return out;
}
inline std::vector<std::string> wire_fuzz_split(const uint8_t* data, size_t size, size_t n) {
  std::vector<std::string> parts(n);
  size_t at = 0;
  for (size_t i = 0; i < n && at + 2 <= size; ++i) {
    const size_t length = std::min<size_t>(static_cast<size_t>(data[at]) << 8 | data[at + 1], size - at - 2);
    parts[i].assign(reinterpret_cast<const char*>(data + at + 2), length);
    at += 2 + length;
  }
  return parts;
}
