// Dynamic loader seam: open a shared library, look a symbol up, close it,
// and the loader's text for the last failure (dlerror: NULL when none,
// cleared by the call).
#pragma once

#include "lib_brisvane_c/low/os.h"

struct bv_os_dll_ops {
  void* (*open)(const char* path, int flags);
  void* (*symbol)(void* handle, const char* name);
  int (*close)(void* handle);
  char* (*error)();
};

// Initialised to the system calls.
extern bv_os_dll_ops bv_os_dll;
