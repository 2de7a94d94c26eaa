// Fuzz target of strand systems (tests only): a small strand system whose
// heap file is replaced by arbitrary bytes (the heap header's digest
// re-sealed, so the checks behind it run too) beside a sound index. The
// target opens the system, reads every strand the index names, verifies,
// repairs and reads again. It returns normally for every input: no
// assertion, no over-read, no hang. Used by the libFuzzer driver (clang)
// and by the seed-corpus regression test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Library set-up and the scratch directory the target writes in.
void strand_fuzz_init();
// The first byte's low bit asks the repair to skip unreadable blocks.
void strand_fuzz_run(const uint8_t* data, size_t size);
// Sound inputs: the system's heap file as made, with and without the flag.
std::vector<std::vector<uint8_t>> strand_fuzz_seeds();
