// libFuzzer driver (clang, -DVV_FUZZ=ON) of the client half of the
// asynchronous range requests.
#include "revireraz/lib/wire/bp_stream_request_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  bp_stream_request_fuzz_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)bp_stream_request_fuzz_run(data, size);
  return 0;
}
