// Names of the operating-system platforms the library can name (a server's
// greeting names its own) and the reverse look-up. The numbers are shared
// with peers: never renumber.
#pragma once

enum : int {
  PL_ANY = 0,  // written "*"
  PL_OPENVMS_VAX = 1,
  PL_OPENVMS_ALPHA = 2,
  PL_SOLARIS = 3,
  PL_TRU64 = 4,
  PL_HPUX = 5,
  PL_ULTRIX = 6,
  PL_IRIX = 7,
  PL_WIN32 = 8,
  PL_BSDOS = 9,
  PL_LINUX = 10,
  PL_AIX = 11,
  PL_FREEBSD = 12,
  PL_NETBSD = 13,
  PL_OPENBSD = 14,
  PL_NONSTOP = 15,
  PL_DARWIN = 16,
  PL_UNKNOWN = 17,
};

// The name of platform 1 to 16; any other number is an assertion.
const char* pl_str(int platform);
// "*" gives PL_ANY; a name equal to one of the 16 (case included) its
// number; anything else PL_UNKNOWN.
int pl_number(const char* name);
