// User and group database seam: password, shadow and group entries and the
// password hash function, all in their reentrant forms. Tests replace an
// entry to supply users, groups and hashes of their own (a group id without
// a group, a shadow entry, a locked account) without touching the host's
// databases.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/types.h>

#include "lib_brisvane_c/low/os.h"

struct crypt_data;

struct bv_os_user_ops {
  int (*getpwnam_r)(const char* name, struct passwd* entry, char* buffer, size_t size, struct passwd** found);
  int (*getpwuid_r)(uid_t uid, struct passwd* entry, char* buffer, size_t size, struct passwd** found);
  int (*getspnam_r)(const char* name, struct spwd* entry, char* buffer, size_t size, struct spwd** found);
  int (*getgrgid_r)(gid_t gid, struct group* entry, char* buffer, size_t size, struct group** found);
  // The hash of phrase with the method and salt that setting names, in
  // data's own storage; NULL or a text beginning with '*' on failure.
  char* (*crypt_r)(const char* phrase, const char* setting, struct crypt_data* data);
};

// Initialised to the system calls.
extern bv_os_user_ops bv_os_user;
