/*
 * Fills the table of file calls with the C library's own functions and adds one open that is
 * confined to a directory. Small wrappers give the variadic calls a fixed signature, since a table
 * entry needs one exact type. Callers go through bv_os_file, while bv_os_open_beneath issues its
 * system call itself.
 */
#include "lib_brisvane_c/low/os_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

int sys_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int sys_openat(int dir_fd, const char* path, int flags, mode_t mode) {
  return ::openat(dir_fd, path, flags, mode);
}
int sys_fcntl_lock(int fd, int command, struct flock* lock) { return ::fcntl(fd, command, lock); }
int sys_mkstemp(char* name_template) { return ::mkstemp(name_template); }
int sys_sync_file_range(int fd, off_t offset, off_t count, unsigned int flags) {
  return ::sync_file_range(fd, offset, count, flags);
}

}  // namespace

// The values are matched to the members by position alone. Swapping two of the same type, such as
// fsync and fdatasync, would still compile.
bv_os_file_ops bv_os_file = {
    sys_open,    sys_openat,  ::close,    ::read,     ::write,     ::pread,   ::pwrite,
    ::lseek,     ::fsync,     ::fdatasync, sys_sync_file_range, ::ftruncate, ::fstat, ::fstatvfs,
    sys_fcntl_lock, ::poll,   sys_mkstemp, ::mmap,    ::munmap,

    ::stat,      ::lstat,     ::fstatat,  ::statvfs,  ::truncate,  ::mkdir,   ::mkdirat,
    ::rmdir,     ::rename,    ::unlink,   ::unlinkat, ::remove,    ::symlink, ::getcwd,

    ::opendir,   ::fdopendir, ::readdir,  ::closedir,

    ::fopen,     ::fdopen,    ::fclose,   ::fread,    ::fwrite,    ::fflush,  ::fseeko,
    ::ftello,    ::fgetc,     ::fputs,    ::setvbuf,

    ::socket,    ::connect,

    ::geteuid,
};

int bv_os_open_beneath(int dir_fd, const char* path, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    // This does not pass through bv_os_file, so replacing the table's openat has no effect here.
    const long r = syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
    if (r >= 0) return static_cast<int>(r);
    // The kernel answers EAGAIN when a rename or mount during the walk kept it from proving that
    // ".." stayed inside.
    if (errno == EAGAIN || errno == EINTR) continue;
    // RESOLVE_BENEATH reports an escape as EXDEV; other errors keep their own number, so a missing
    // file gives -ENOENT.
    return errno == EXDEV ? -EACCES : -errno;
  }
}
