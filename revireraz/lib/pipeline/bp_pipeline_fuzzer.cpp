// libFuzzer driver (clang, -DVV_FUZZ=ON) for the pipeline's readers: the
// first input byte picks the target, the rest is its input.
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/usebanks.h"
#include "revireraz/lib/pipeline/bp_pipeline_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  usebanks_init(0, kMemNoLimit);
  bv_mutex_package_init();
  errstack_package_init();
  bp_pipeline_fuzz_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  kPipelineFuzzTargets[data[0] % kPipelineFuzzTargetCount].run(data + 1, size - 1);
  return 0;
}
