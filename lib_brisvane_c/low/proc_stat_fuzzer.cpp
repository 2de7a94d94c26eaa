// libFuzzer driver (clang, -DVV_FUZZ=ON): the status-record parser over
// arbitrary text, as a kernel or a damaged file could give it.
#include <cstdint>
#include <cstring>
#include <string>

#include "lib_brisvane_c/low/proc_stat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
  bv_proc_stat stat;
  std::memset(&stat, 0, sizeof stat);
  int n = bv_proc_stat_parse(text.c_str(), &stat);
  if (n < 0 || n > kProcStatFields || stat.command[sizeof stat.command - 1] != '\0') __builtin_trap();
  return 0;
}
