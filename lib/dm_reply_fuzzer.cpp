// libFuzzer driver: arbitrary server messages to the data-mover client.
#include "lib/dm_reply_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)dm_reply_fuzz_one(data, size);
  return 0;
}
