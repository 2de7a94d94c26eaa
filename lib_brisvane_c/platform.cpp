/*
 * Turns platform numbers into names and back through one array, so both directions agree by
 * construction.
 */
#include "lib_brisvane_c/platform.h"

#include <cstring>

#include "lib_brisvane_c/low/low_log.h"

namespace {

// Index = platform number - 1.
constexpr const char* kNames[] = {
    "OpenVMS VAX", "OpenVMS Alpha", "Solaris", "Tru64 Unix", "HP-UX",   "Ultrix",          "IRIX",   "Win32",
    "BSD/OS",      "Linux",         "AIX",     "FreeBSD",    "NetBSD",  "OpenBSD",         "Non-Stop Kernel", "Darwin",
};
constexpr int kCount = sizeof kNames / sizeof kNames[0];
// Stops the build when a name is added or dropped without the enum's last number following; the
// order of the names is not checked.
static_assert(kCount == PL_DARWIN);

}  // namespace

const char* pl_str(int platform) {
  if (platform < 1 || platform > kCount) {
    BV_FAIL("pl_str: Argument.");
    return "";
  }
  return kNames[platform - 1];
}

int pl_number(const char* name) {
  if (std::strcmp(name, "*") == 0) return PL_ANY;
  for (int i = 0; i < kCount; ++i)
    if (std::strcmp(name, kNames[i]) == 0) return i + 1;
  return PL_UNKNOWN;
}
