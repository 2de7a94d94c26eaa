// libFuzzer driver (clang, -DVV_FUZZ=ON) of one BNP4 reader, chosen at
// build time by BNP4_FUZZ_READER.
#include "revireraz/lib/wire/bp_bnp4_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  bp_bnp4_fuzz_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)bp_bnp4_fuzz_run(BNP4_FUZZ_READER, data, size);
  return 0;
}
