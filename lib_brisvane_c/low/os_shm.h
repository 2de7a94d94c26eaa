// Shared-memory seam: every call of the shared-memory package into the
// operating system goes through this table (POSIX objects and XSI
// segments), so tests can make a step fail. Replace an entry only with
// bv::low::ScopedOverride while no other thread uses the table.
#pragma once

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "lib_brisvane_c/low/os.h"

struct bv_os_shm_ops {
  int (*shm_open)(const char* name, int flags, mode_t mode);
  int (*shm_unlink)(const char* name);
  int (*ftruncate)(int fd, off_t length);
  int (*fstat)(int fd, struct stat* out);
  int (*close)(int fd);
  void* (*mmap)(void* address, size_t length, int protection, int flags, int fd, off_t offset);
  int (*munmap)(void* address, size_t length);
  int (*shmget)(key_t key, size_t size, int flags);
  void* (*shmat)(int id, const void* address, int flags);
  int (*shmdt)(const void* address);
  int (*shmctl)(int id, int command, struct shmid_ds* buffer);
};

// Initialised to the system calls.
extern bv_os_shm_ops bv_os_shm;
