/*
 * Fills the loader table with the system's dl functions, matched to its members by position.
 */
#include "lib_brisvane_c/low/os_dll.h"

#include <dlfcn.h>

bv_os_dll_ops bv_os_dll = {::dlopen, ::dlsym, ::dlclose, ::dlerror};
