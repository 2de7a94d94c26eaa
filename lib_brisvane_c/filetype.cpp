/*
 * Translates object kind codes to names and letters through two tables indexed by the code itself,
 * and letters back by searching the same table.
 */
#include "lib_brisvane_c/filetype.h"

#include "lib_brisvane_c/low/low_log.h"

namespace {

// Slot 0 is a filler, so codes 1 to 7 index both tables directly; a new code needs an entry in
// each.
const char* const kNames[8] = {"",         "directory",    "file",           "symbolic link",
                               "volatile file", "registry key", "registry value", "socket"};
const char kLetters[] = "?DFSVKAT";

}  // namespace

bool ft_is_valid(ft_k code) { return code >= 1 && code <= 7; }

bool ft_is_directory(void*, ft_k code) { return code == FT_DIRECTORY; }

const char* ft_name(ft_k code) {
  if (!ft_is_valid(code)) {
    BV_FAIL("Bad argument.");
    return "";
  }
  return kNames[code];
}

char ft_ktc(ft_k code) {
  if (!ft_is_valid(code)) {
    BV_FAIL("ft_ktc: Bad argument.");
    return '?';
  }
  return kLetters[code];
}

ft_k ft_ctk(char letter) {
  for (ft_k k = 1; k <= 7; ++k)
    if (kLetters[k] == letter) return k;
  BV_FAIL("ft_ctk: Bad argument.");
  return 0;
}
