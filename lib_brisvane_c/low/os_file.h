// File seam: every call of the file package into the operating system goes
// through this table, so tests can inject short reads and writes, EINTR,
// ENOSPC, EIO or a failing stat without touching the disk.
//
// The entries have the signatures of the POSIX and stdio calls they stand
// for; variadic calls (open, openat, fcntl) take their optional argument
// explicitly. Replace an entry only with bv::low::ScopedOverride while no
// other thread uses the table.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstdio>

#include "lib_brisvane_c/low/os.h"

struct flock;

struct bv_os_file_ops {
  // Descriptors.
  int (*open)(const char* path, int flags, mode_t mode);
  int (*openat)(int dir_fd, const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buffer, size_t count);
  ssize_t (*write)(int fd, const void* bytes, size_t count);
  ssize_t (*pread)(int fd, void* buffer, size_t count, off_t offset);
  ssize_t (*pwrite)(int fd, const void* bytes, size_t count, off_t offset);
  off_t (*lseek)(int fd, off_t offset, int origin);
  int (*fsync)(int fd);
  int (*fdatasync)(int fd);
  int (*sync_file_range)(int fd, off_t offset, off_t count, unsigned int flags);
  int (*ftruncate)(int fd, off_t length);
  int (*fstat)(int fd, struct stat* out);
  int (*fstatvfs)(int fd, struct statvfs* out);
  int (*fcntl_lock)(int fd, int command, struct flock* lock);
  int (*poll)(struct pollfd* fds, nfds_t count, int timeout_ms);
  int (*mkstemp)(char* name_template);
  void* (*mmap)(void* address, size_t length, int protection, int flags, int fd, off_t offset);
  int (*munmap)(void* address, size_t length);

  // Names.
  int (*stat)(const char* path, struct stat* out);
  int (*lstat)(const char* path, struct stat* out);
  int (*fstatat)(int dir_fd, const char* path, struct stat* out, int flags);
  int (*statvfs)(const char* path, struct statvfs* out);
  int (*truncate)(const char* path, off_t length);
  int (*mkdir)(const char* path, mode_t mode);
  int (*mkdirat)(int dir_fd, const char* path, mode_t mode);
  int (*rmdir)(const char* path);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
  int (*unlinkat)(int dir_fd, const char* path, int flags);
  int (*remove)(const char* path);
  int (*symlink)(const char* target, const char* link_path);
  char* (*getcwd)(char* buffer, size_t size);

  // Directory streams.
  DIR* (*opendir)(const char* path);
  DIR* (*fdopendir)(int fd);
  struct dirent* (*readdir)(DIR* dir);
  int (*closedir)(DIR* dir);

  // stdio streams.
  FILE* (*fopen)(const char* path, const char* mode);
  FILE* (*fdopen)(int fd, const char* mode);
  int (*fclose)(FILE* stream);
  size_t (*fread)(void* buffer, size_t size, size_t count, FILE* stream);
  size_t (*fwrite)(const void* bytes, size_t size, size_t count, FILE* stream);
  int (*fflush)(FILE* stream);
  int (*fseeko)(FILE* stream, off_t offset, int origin);
  off_t (*ftello)(FILE* stream);
  int (*fgetc)(FILE* stream);
  int (*fputs)(const char* text, FILE* stream);
  int (*setvbuf)(FILE* stream, char* buffer, int mode, size_t size);

  // UNIX-domain sockets named by a path.
  int (*socket)(int domain, int type, int protocol);
  int (*connect)(int fd, const struct sockaddr* address, socklen_t length);

  // The effective user decides which free-space figure applies.
  uid_t (*geteuid)();
};

// Initialised to the system calls.
extern bv_os_file_ops bv_os_file;

// Opens path relative to the directory dir_fd without ever leaving it
// (openat2 with RESOLVE_BENEATH and no magic links): "..", absolute paths
// and symbolic links that lead outside fail. The descriptor (close on
// exec), or -errno; a walk that would leave the directory is -EACCES.
int bv_os_open_beneath(int dir_fd, const char* path, int flags, mode_t mode);
