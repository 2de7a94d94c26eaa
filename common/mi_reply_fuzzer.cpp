// libFuzzer driver (clang, -DVV_FUZZ=ON): the first input byte picks the
// decoder, the rest is that target's input.
#include "common/mi_reply_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  kMiReplyFuzzTargets[data[0] % kMiReplyFuzzTargetCount].run(data + 1, size - 1);
  return 0;
}
