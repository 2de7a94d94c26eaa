// Fuzz targets of the blob-store wire readers (tests only): the client's
// greeting reader and the decoders of channel values a peer sends (error
// fields, session parameters, arrays, cluster lists, operation statistics,
// the Open reply). Each target takes arbitrary bytes and returns normally
// for every input; a stop of the process or a sanitizer report is a fault.
// Used by the libFuzzer driver (clang) and by the seed-corpus test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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
