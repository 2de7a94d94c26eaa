// libFuzzer driver (clang, -DVV_FUZZ=ON) of the parcel receiver.
#include "lib_brisvane_c/transact_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  transact_fuzz_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)transact_fuzz_run(data, size);
  return 0;
}
