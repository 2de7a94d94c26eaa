// Fuzz targets of the blob-store wire readers (tests only): the client's
// greeting reader and the decoders of channel values a peer sends (error
// fields, session parameters, arrays, cluster lists, operation statistics,
// the Open reply). Each target takes arbitrary bytes and returns normally
// for every input; a stop of the process or a sanitizer report is a fault.
// Used by the libFuzzer driver (clang) and by the seed-corpus test.
#pragma once

#include <cstddef>
#include <cstdint>

using wire_fuzz_fn = void (*)(const uint8_t* data, size_t size);

struct wire_fuzz_target {
  const char* name;
  wire_fuzz_fn run;
};

extern const wire_fuzz_target kWireFuzzTargets[];
extern const size_t kWireFuzzTargetCount;

// Library set-up the targets need; call once before the first target.
void wire_fuzz_init();
