// Fuzz targets of the pool administration's readers of outside input
// (tests only): settings data files, complete settings arrays and
// SetSettings bodies. Each target takes arbitrary bytes and returns
// normally for every input; a stop of the process or a sanitizer report is
// a fault. Used by the libFuzzer driver (clang) and by the seed-corpus test.
#pragma once

#include <cstddef>
#include <cstdint>

using admin_fuzz_fn = void (*)(const uint8_t* data, size_t size);

struct admin_fuzz_target {
  const char* name;
  admin_fuzz_fn run;
};

extern const admin_fuzz_target kAdminFuzzTargets[];
extern const size_t kAdminFuzzTargetCount;

// Library set-up the targets need; call once before the first target.
void admin_fuzz_init();
