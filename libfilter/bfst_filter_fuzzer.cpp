// libFuzzer driver (clang, -DVV_FUZZ=ON) for the backup-format filters.
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/usebanks.h"
#include "libfilter/bfst_filter_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // libFuzzer calls this once before any input. Memory comes up first, and the filters are
  // collected last because that step needs the foundation's memory.
  usebanks_init(0, kMemNoLimit);
  bv_mutex_package_init();
  errstack_package_init();
  bfst_filter_fuzz_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bfst_filter_fuzz_one(data, size);
  return 0;
}
