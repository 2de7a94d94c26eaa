// libFuzzer driver (clang, -DVV_FUZZ=ON) of the strand system target.
#include "lib_brisvane_c/strand_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  strand_fuzz_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  strand_fuzz_run(data, size);
  return 0;
}
