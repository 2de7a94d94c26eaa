// libFuzzer driver (clang, -DVV_FUZZ=ON): the first input byte picks the
// disk heap or disk bitmap reader, the rest is that target's input.
#include "lib_brisvane_c/heap_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  heap_fuzz_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  kHeapFuzzTargets[data[0] % kHeapFuzzTargetCount].run(data + 1, size - 1);
  return 0;
}
