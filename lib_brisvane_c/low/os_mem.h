// Memory seam: heap, anonymous mappings, System V shared memory and the
// reads of kernel settings that the memory facade checks at start-up. Tests
// replace an entry to make the heap, mmap or shmget fail.
#pragma once

#include <spawn.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/types.h>

#include <cstddef>

#include "lib_brisvane_c/low/os.h"

struct bv_os_mem_ops {
  void* (*malloc)(size_t size);
  void* (*realloc)(void* block, size_t size);
  void (*free)(void* block);
  void* (*calloc)(size_t count, size_t size);
  void* (*mmap)(void* address, size_t length, int protection, int flags, int fd, off_t offset);
  int (*munmap)(void* address, size_t length);
  void* (*mremap)(void* old_address, size_t old_length, size_t new_length, int flags);
  int (*shmget)(key_t key, size_t size, int flags);
  void* (*shmat)(int id, const void* address, int flags);
  int (*shmdt)(const void* address);
  int (*shmctl)(int id, int command, struct shmid_ds* buffer);
  // Reads a small text file (a kernel setting) into buffer, NUL-terminated.
  // Returns the bytes read, or -1 with errno set; *stage says which call
  // failed (0 open, 1 read, 2 close). Retries on EINTR.
  long (*read_setting)(const char* path, char* buffer, size_t capacity, int* stage);
  long (*avphys_pages)();
  // Starts a helper program (the out-of-memory hook) and waits for it.
  // Returns the wait status, or -1 with errno set when it cannot start.
  int (*run_program)(char* const argv[]);
  // Heap memory aligned as asked (posix_memalign); freed and resized like
  // malloc's.
  int (*posix_memalign)(void** block, size_t alignment, size_t size);
};

// Initialised to the system calls.
extern bv_os_mem_ops bv_os_mem;
