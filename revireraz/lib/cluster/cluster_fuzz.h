// Fuzz targets of the cluster engine's readers of disk input (tests only):
// serialised cluster header records, cluster bodies rebuilt into headers,
// and states files. Each target takes arbitrary bytes and returns normally
// for every input; a stop of the process or a sanitizer report is a fault.
// Used by the libFuzzer driver (clang) and by the seed-corpus test.
#pragma once

#include <cstddef>
#include <cstdint>

using cluster_fuzz_fn = void (*)(const uint8_t* data, size_t size);

struct cluster_fuzz_target {
  const char* name;
  cluster_fuzz_fn run;
};

extern const cluster_fuzz_target kClusterFuzzTargets[];
extern const size_t kClusterFuzzTargetCount;

// Library set-up the targets need; call once before the first target.
void cluster_fuzz_init();
