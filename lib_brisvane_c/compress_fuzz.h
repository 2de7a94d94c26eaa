// Decoder fuzz targets (tests only). Each feeds arbitrary bytes to one
// decoder with exactly sized heap buffers, so AddressSanitizer sees any
// over-read or over-write; a target returns normally for every input. Used
// by the libFuzzer driver (clang) and by the seed-corpus regression test.
#pragma once

#include <cstddef>
#include <cstdint>

using compress_fuzz_fn = void (*)(const uint8_t* data, size_t size);

struct compress_fuzz_target {
    const char* name;
    compress_fuzz_fn run;
};

extern const compress_fuzz_target kCompressFuzzTargets[];
extern const size_t kCompressFuzzTargetCount;

// Library set-up the targets need (memory banks, error stacks).
void compress_fuzz_init();
