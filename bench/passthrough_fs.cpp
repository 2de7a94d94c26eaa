// passthrough_fs: the baseline of the mount benchmarks. A FUSE 2 file
// system that mirrors a local directory, built from the same libfuse and
// mounted with the same options as the daemon, so that the difference the
// benchmarks show is the cost of the daemon's own work alone.
//
//   passthrough_fs [-f] [--null-data] SOURCE_DIR MOUNTPOINT
//
// Only what the benchmarks and everyday inspection need: attributes,
// directories, renames, removals, links, times and file data. With
// --null-data the file data goes nowhere (the null file system): a write
// only extends the file's length and a read gives zeros up to it without
// touching the local file's pages (how fast a sparse local file reads back
// depends on that file system's page cache, which made the baseline swing
// fourfold between runs).
#define FUSE_USE_VERSION 26

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string g_source;
bool g_null_data = false;

std::string real(const char* path) { return g_source + path; }

int err(int rc) { return rc < 0 ? -errno : 0; }

int pt_getattr(const char* path, struct stat* st) { return err(lstat(real(path).c_str(), st)); }

int pt_readlink(const char* path, char* buf, size_t size) {
  if (size == 0) return -EINVAL;
  ssize_t n = readlink(real(path).c_str(), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int pt_mkdir(const char* path, mode_t mode) { return err(mkdir(real(path).c_str(), mode)); }
int pt_unlink(const char* path) { return err(unlink(real(path).c_str())); }
int pt_rmdir(const char* path) { return err(rmdir(real(path).c_str())); }
int pt_symlink(const char* target, const char* path) { return err(symlink(target, real(path).c_str())); }
int pt_rename(const char* from, const char* to) { return err(rename(real(from).c_str(), real(to).c_str())); }
int pt_chmod(const char* path, mode_t mode) { return err(chmod(real(path).c_str(), mode)); }
int pt_chown(const char* path, uid_t uid, gid_t gid) { return err(lchown(real(path).c_str(), uid, gid)); }
int pt_truncate(const char* path, off_t size) { return err(truncate(real(path).c_str(), size)); }

int pt_utimens(const char* path, const struct timespec tv[2]) {
  return err(utimensat(AT_FDCWD, real(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
}

int pt_statfs(const char* path, struct statvfs* st) { return err(statvfs(real(path).c_str(), st)); }

int pt_open(const char* path, fuse_file_info* fi) {
  int fd = open(real(path).c_str(), fi->flags & ~O_CREAT);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int pt_create(const char* path, mode_t mode, fuse_file_info* fi) {
  int fd = open(real(path).c_str(), fi->flags | O_CREAT, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int pt_read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  if (g_null_data) {
    struct stat st {};
    if (fstat(static_cast<int>(fi->fh), &st) < 0) return -errno;
    if (offset >= st.st_size) return 0;
    const size_t n = std::min<size_t>(size, static_cast<size_t>(st.st_size - offset));
    std::memset(buf, 0, n);
    return static_cast<int>(n);
  }
  ssize_t n = pread(static_cast<int>(fi->fh), buf, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int pt_write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  if (g_null_data) {
    struct stat st {};
    if (fstat(fd, &st) < 0) return -errno;
    const off_t end = offset + static_cast<off_t>(size);
    if (end > st.st_size && ftruncate(fd, end) < 0) return -errno;
    return static_cast<int>(size);
  }
  ssize_t n = pwrite(fd, buf, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int pt_ftruncate(const char*, off_t size, fuse_file_info* fi) {
  return err(ftruncate(static_cast<int>(fi->fh), size));
}

int pt_flush(const char*, fuse_file_info*) { return 0; }

int pt_fsync(const char*, int datasync, fuse_file_info* fi) {
  const int fd = static_cast<int>(fi->fh);
  return err(datasync ? fdatasync(fd) : fsync(fd));
}

int pt_release(const char*, fuse_file_info* fi) {
  close(static_cast<int>(fi->fh));
  return 0;
}

int pt_opendir(const char* path, fuse_file_info* fi) {
  DIR* d = opendir(real(path).c_str());
  if (d == nullptr) return -errno;
  fi->fh = reinterpret_cast<uint64_t>(d);
  return 0;
}

// Offsets are the directory stream's own positions, as the daemon passes
// its entries' offsets, so that both list through the same filler mode.
int pt_readdir(const char*, void* buf, fuse_fill_dir_t filler, off_t offset, fuse_file_info* fi) {
  DIR* d = reinterpret_cast<DIR*>(fi->fh);
  if (offset != 0) {
    seekdir(d, offset);
  } else {
    rewinddir(d);
  }
  for (;;) {
    errno = 0;
    dirent* e = readdir(d);
    if (e == nullptr) return errno != 0 ? -errno : 0;
    struct stat st {};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(e->d_type) << 12;
    if (filler(buf, e->d_name, &st, telldir(d)) != 0) return 0;
  }
}

int pt_releasedir(const char*, fuse_file_info* fi) {
  closedir(reinterpret_cast<DIR*>(fi->fh));
  return 0;
}

fuse_operations make_operations() {
  fuse_operations ops;
  std::memset(&ops, 0, sizeof ops);
  ops.getattr = pt_getattr;
  ops.readlink = pt_readlink;
  ops.mkdir = pt_mkdir;
  ops.unlink = pt_unlink;
  ops.rmdir = pt_rmdir;
  ops.symlink = pt_symlink;
  ops.rename = pt_rename;
  ops.chmod = pt_chmod;
  ops.chown = pt_chown;
  ops.truncate = pt_truncate;
  ops.utimens = pt_utimens;
  ops.statfs = pt_statfs;
  ops.open = pt_open;
  ops.create = pt_create;
  ops.read = pt_read;
  ops.write = pt_write;
  ops.ftruncate = pt_ftruncate;
  ops.flush = pt_flush;
  ops.fsync = pt_fsync;
  ops.release = pt_release;
  ops.opendir = pt_opendir;
  ops.readdir = pt_readdir;
  ops.releasedir = pt_releasedir;
  ops.flag_utime_omit_ok = 1;
  return ops;
}

}  // namespace

int main(int argc, char** argv) {
  bool foreground = false;
  int first = 1;
  for (; first < argc; ++first) {
    if (std::strcmp(argv[first], "-f") == 0)
      foreground = true;
    else if (std::strcmp(argv[first], "--null-data") == 0)
      g_null_data = true;
    else
      break;
  }
  if (argc - first != 2) {
    std::fprintf(stderr, "usage: passthrough_fs [-f] [--null-data] SOURCE_DIR MOUNTPOINT\n");
    return 2;
  }
  char resolved[PATH_MAX];
  if (realpath(argv[first], resolved) == nullptr) {
    std::fprintf(stderr, "passthrough_fs: %s: %s\n", argv[first], std::strerror(errno));
    return 1;
  }
  g_source = resolved;
  if (g_source == "/") g_source.clear();
  umask(0);
  // The daemon's own mount options.
  std::string fsname = "-ofsname=passthrough:" + g_source;
  std::string args[] = {"passthrough_fs", argv[first + 1], "-odefault_permissions", "-obig_writes",
                        fsname, "-osubtype=passthrough"};
  char* fargv[8];
  int fargc = 0;
  for (std::string& a : args) fargv[fargc++] = a.data();
  char fg[] = "-f";
  if (foreground) fargv[fargc++] = fg;
  fargv[fargc] = nullptr;
  static const fuse_operations ops = make_operations();
  return fuse_main(fargc, fargv, &ops, nullptr);
}
