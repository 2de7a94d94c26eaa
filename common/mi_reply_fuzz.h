// Fuzz targets of the MI reply decoders that the data path and path
// optimisation read (tests only): each decodes arbitrary bytes, given in an
// exactly sized heap buffer, as one reply body and frees what decoding
// allocated, so AddressSanitizer sees any over-read. A target returns
// normally for every input. Used by the libFuzzer driver (clang) and by the
// seed-corpus regression test.
#pragma once

#include <cstddef>
#include <cstdint>

using mi_reply_fuzz_fn = void (*)(const uint8_t* data, size_t size);

struct mi_reply_fuzz_target {
  const char* name;
  mi_reply_fuzz_fn run;
};

extern const mi_reply_fuzz_target kMiReplyFuzzTargets[];
extern const size_t kMiReplyFuzzTargetCount;
