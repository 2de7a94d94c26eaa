// Fuzz targets of the index's readers of disk content (tests only): a cycle
// image as read from the data array (header repair, then every bucket and
// entry operation on it), and index_cache.dat (open, then every record
// through loads, range reads and the record parser). Disk content must
// never stop the process: a failed assertion aborts, which libFuzzer and
// the seed-corpus test both report. Used by the libFuzzer driver (clang)
// and by the seed-corpus regression test.
#pragma once

#include <cstddef>
#include <cstdint>

using bp_index_fuzz_fn = void (*)(const uint8_t* data, size_t size);

struct bp_index_fuzz_target {
  const char* name;
  bp_index_fuzz_fn run;
};

extern const bp_index_fuzz_target kIndexFuzzTargets[];
extern const size_t kIndexFuzzTargetCount;

// Library set-up and a scratch directory for the file target.
void bp_index_fuzz_init();
