/*
 * Fills the memory table with the C library's allocators and mapping calls, plus helpers for
 * reading a kernel setting and running a program to its end. The helpers call the system directly,
 * not through the table.
 */
#include "lib_brisvane_c/low/os_mem.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace {

void* sys_mremap(void* old_address, size_t old_length, size_t new_length, int flags) {
  return ::mremap(old_address, old_length, new_length, flags);
}

long read_setting(const char* path, char* buffer, size_t capacity, int* stage) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *stage = 0;
    return -1;
  }
  ssize_t n;
  do {
    // One successful read is all that is taken, so longer text is cut. The byte held back is for
    // the NUL, hence capacity must be at least 1.
    n = ::read(fd, buffer, capacity - 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // close may overwrite errno, and the caller needs the reason the read failed.
    int saved = errno;
    ::close(fd);
    errno = saved;
    *stage = 1;
    return -1;
  }
  buffer[n] = '\0';
  if (::close(fd) != 0) {
    *stage = 2;
    return -1;
  }
  return n;
}

long avphys_pages() { return ::sysconf(_SC_AVPHYS_PAGES); }

int run_program(char* const argv[]) {
  pid_t pid;
  int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ);
  if (rc != 0) {
    // posix_spawnp returns its error number instead of setting errno.
    errno = rc;
    return -1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

bv_os_mem_ops bv_os_mem = {
    ::malloc, ::realloc, ::free, ::calloc, ::mmap, ::munmap, sys_mremap, ::shmget, ::shmat, ::shmdt, ::shmctl,
    read_setting, avphys_pages, run_program, ::posix_memalign,
};
