// libFuzzer driver (clang, -DVV_FUZZ=ON): the first input byte picks the
// block-file reader, the rest is that target's input.
#include "lib_brisvane_c/storage_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  storage_fuzz_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  kStorageFuzzTargets[data[0] % kStorageFuzzTargetCount].run(data + 1, size - 1);
  return 0;
}
