/*
 * Binds the account table to reentrant lookups that fill caller-supplied buffers.
 */
#include "lib_brisvane_c/low/os_user.h"

#include <crypt.h>

bv_os_user_ops bv_os_user = {
    ::getpwnam_r, ::getpwuid_r, ::getspnam_r, ::getgrgid_r, ::crypt_r,
};
