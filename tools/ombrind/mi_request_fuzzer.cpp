// libFuzzer driver (clang, -DVV_FUZZ=ON) of the server's MI request
// handling; the input's form is mi_request_fuzz_one's.
#include "tools/ombrind/mi_request_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ombrind::mi_request_fuzz_one(data, size);
  return 0;
}
