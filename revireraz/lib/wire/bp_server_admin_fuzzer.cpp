// libFuzzer driver (clang, -DVV_FUZZ=ON): the first input byte picks the
// target, the rest is that target's input.
#include "revireraz/lib/wire/bp_server_admin_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  server_admin_fuzz_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  kServerAdminFuzzTargets[data[0] % kServerAdminFuzzTargetCount].run(data + 1, size - 1);
  return 0;
}
