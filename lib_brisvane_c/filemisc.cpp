/*
 * Wraps POSIX file calls made through bv_os_file and builds larger operations on them: file-system
 * space queries, status lookups, and creating, deleting, copying and measuring files or whole
 * directory trees. Functions that return an error_stack give nullptr for success; otherwise the
 * caller owns the stack and must destroy it or pass it on. The cause of a failure travels between
 * the layers in errno, so it is often cleared before a call or saved across cleanup. Tree deletion
 * and tree copying descend through directory descriptors and use path text for messages, while the
 * size walk rebuilds full paths from one bv_dirpath that it pushes and pops as it goes.
 */
#include "lib_brisvane_c/filemisc.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "lib_brisvane_c/dirpath.h"
#include "lib_brisvane_c/dirread.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file_i.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/low/os_file.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/o_stream.h"
#include "lib_brisvane_c/pathname.h"
#include "lib_brisvane_c/rope.h"

namespace {

// The length is explicit because names arrive as pointer and count. A zero byte inside one would
// end the C string early, and the system call would then act on a shorter name than the caller
// gave.
bool has_nul(const char* bytes, size_t length) { return memchr(bytes, 0, length) != nullptr; }

// Lets unique_ptr release a rope with rope_destroy, so the early returns below need no cleanup of
// their own.
struct RopeDeleter {
  void operator()(rope* r) const { rope_destroy(r); }
};
using RopePtr = std::unique_ptr<rope, RopeDeleter>;

// Without an argument the rope serves below as an output buffer for the dirpath and dirread calls.
RopePtr new_rope(const char* text = nullptr) { return RopePtr(rope_create_from_text(text)); }

// The view borrows the rope's bytes: it must not outlive the rope or be used after the rope is
// changed. Callers that need the text for longer copy it into a std::string.
std::string_view view(const rope* r) { return {rope_data_const(r), rope_length(r)}; }

}  // namespace

// ---------------------------------------------------------------------------
// System-call wrappers

int bv_sys_open(const char* path, int flags, mode_t mode) {
  return bv_retry_eintr([&] { return bv_os_file.open(path, flags, mode); });
}

// Tries a plain open first and falls back to connecting only if the path turns out to be a Unix
// socket, which open() cannot open. *connected is true only when the returned descriptor is a
// connected stream socket. When the path is no socket, or cannot be examined, the caller sees the
// errno of the open, not that of the later probe.
int bv_sys_open_or_connect(const char* path, int flags, mode_t mode, bool* connected) {
  *connected = false;
  int fd = bv_sys_open(path, flags, mode);
  if (fd != -1) return fd;
  // The stat below may overwrite errno, and the reason the open failed is the one worth reporting.
  int saved = errno;
  struct stat status;
  int rc = bv_retry_eintr([&] { return bv_os_file.stat(path, &status); });
  if (rc != 0 || !S_ISSOCK(status.st_mode)) {
    errno = saved;
    return -1;
  }
  struct sockaddr_un address;
  size_t length = strlen(path);
  // One byte of sun_path is kept for the terminator. On Linux the array holds 108 bytes, so a path
  // of 107 characters passes and one of 108 is refused. The memcpy further down relies on this
  // bound, since it copies length + 1 bytes.
  if (length > sizeof(address.sun_path) - 1) {
    errno = saved;
    return -1;
  }
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path, length + 1);
  int sock = bv_retry_eintr([&] { return bv_os_file.socket(AF_UNIX, SOCK_STREAM, 0); });
  if (sock == -1) return -1;
  rc = bv_retry_eintr([&] {
    return bv_os_file.connect(sock, reinterpret_cast<const struct sockaddr*>(&address),
                              sizeof address);
  });
  if (rc != 0) {
    // Closing the socket may change errno, so the connect failure is put back afterwards for the
    // caller.
    int error = errno;
    bv_os_file.close(sock);
    errno = error;
    return -1;
  }
  *connected = true;
  return sock;
}

// Not repeated on EINTR, unlike the wrappers around it: Linux has released the descriptor even
// then, and a second close could hit a descriptor that another thread has just been given.
// Clearing errno first lets callers tell a failure that set a cause from one that did not.
int bv_sys_close(int fd) {
  errno = 0;
  return bv_os_file.close(fd);
}

// A kernel without preemption lets a write's copy into the page cache hold
// its processor until the call returns: a pool's 8 MiB cluster body held
// the threads queued there (a mount's requests among them) for 4-7 ms.
// Pieces of 1 MiB keep such waits short and cost nothing measurable.
constexpr size_t kWritePiece = size_t{1} << 20;

// Returns the number of bytes written, which is short if an error came after some progress, or -1
// if the very first write failed. Callers must therefore compare the result with length instead of
// testing for -1. A length of 0 returns 0 without calling write.
ssize_t bv_sys_write_all(int fd, const void* bytes, size_t length) {
  const char* at = static_cast<const char*>(bytes);
  size_t total = 0;
  ssize_t last = 0;
  while (total < length) {
    errno = 0;
    // With 2.5 MiB to write, full writes give pieces of 1, 1 and 0.5 MiB. A shorter write simply
    // moves the start of the next piece, as total grows by what was really taken.
    last = bv_os_file.write(fd, at + total, std::min(length - total, kWritePiece));
    if (last == -1) {
      // Nothing was written in this round, so the same piece is offered again and total stays as
      // it is.
      if (errno == EINTR) continue;
      break;
    }
    total += static_cast<size_t>(last);
  }
  // Progress wins over the error: if 1 MiB went out and the next piece failed, the result is
  // 1048576 and errno still holds the cause of the failure.
  if (total > 0 || length == 0) return static_cast<ssize_t>(total);
  return last < 0 ? -1 : 0;
}

int bv_sys_mkdir(const char* path, mode_t mode) {
  return bv_retry_eintr([&] { return bv_os_file.mkdir(path, mode); });
}

int bv_sys_rename(const char* from, const char* to) {
  return bv_retry_eintr([&] { return bv_os_file.rename(from, to); });
}

// ---------------------------------------------------------------------------
// File-system information

namespace {

// Free space is counted in units of f_frsize, not f_bsize. The superuser gets f_bfree, which
// includes the blocks reserved for it; other users get f_bavail, which leaves them out. With a
// fragment size of 4096 and 1000 blocks, free_bytes becomes 4096000. Setting valid last marks the
// other three fields as usable.
void fill_from(bv_fs_info* info, const struct statvfs& vfs) {
  info->block_size = vfs.f_bsize;
  uint64_t blocks = bv_os_file.geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail;
  info->free_bytes = static_cast<uint64_t>(vfs.f_frsize) * blocks;
  info->fsid = vfs.f_fsid;
  info->valid = true;
}

}  // namespace

// Has to run before the functions that test valid, because they would otherwise read an
// uninitialised flag.
bool bv_fs_info_init(bv_fs_info* info) {
  if (info == nullptr) return false;
  *info = bv_fs_info{false, 0, 0, 0};
  return true;
}

// Queries the system whether or not info is already valid, so it also serves to refresh old
// figures. On failure info is left as it was.
bool bv_fs_info_fill_from_path(bv_fs_info* info, const char* path) {
  struct statvfs vfs;
  if (bv_retry_eintr([&] { return bv_os_file.statvfs(path, &vfs); }) != 0) return false;
  fill_from(info, vfs);
  return true;
}

// A valid info is returned unchanged without looking at fd, so the figures may describe an earlier
// moment or another file system. Reset it with bv_fs_info_init, or use bv_fs_info_fill_from_path,
// to get new ones.
bool bv_fs_info_fill_from_descriptor(bv_fs_info* info, int fd) {
  if (info->valid) return true;
  struct statvfs vfs;
  if (bv_retry_eintr([&] { return bv_os_file.fstatvfs(fd, &vfs); }) != 0) return false;
  fill_from(info, vfs);
  return true;
}

// Cached like the descriptor variant: path matters only while info is not yet valid.
bool bv_fs_info_get(bv_fs_info* info, const char* path) {
  if (info->valid) return true;
  return bv_fs_info_fill_from_path(info, path);
}

// Two infos that were never filled both hold fsid 0, so the valid flags are tested first to keep
// them from comparing as equal.
bool bv_fs_info_same_fs(const bv_fs_info* a, const bv_fs_info* b) {
  return a->valid && b->valid && a->fsid == b->fsid;
}

// A false result means either a different file system or that one side could not be determined;
// the two cases are not told apart.
bool bv_fs_info_path_on_same_fs(const bv_fs_info* info, const char* path) {
  if (!info->valid) return false;
  bv_fs_info other;
  bv_fs_info_init(&other);
  return bv_fs_info_fill_from_path(&other, path) && other.fsid == info->fsid;
}

error_stack* file_system_block_size(const char* path, uint64_t* size) {
  bv_fs_info info;
  bv_fs_info_init(&info);
  if (bv_fs_info_fill_from_path(&info, path)) {
    *size = info.block_size;
    return nullptr;
  }
  *size = 0;
  error_stack* error = errstack_internal_reference("#27A96FB0");
  errstack_add(error, "Unable to determine the file system block size.");
  return error;
}

// Opens the directory before asking for its space, because statvfs also succeeds on an ordinary
// file and would report the file system holding it. *bytes stays 0 on failure, and the closing
// message naming the directory is added to whichever error came first.
error_stack* file_system_free_space(const char* directory, uint64_t* bytes) {
  *bytes = 0;
  error_stack* error = nullptr;
  errno = 0;
  DIR* dir = bv_os_file.opendir(directory);
  if (dir == nullptr) {
    error = errstack_create(-1, "No such directory %s.", directory);
  } else {
    bv_os_file.closedir(dir);
    bv_fs_info info;
    bv_fs_info_init(&info);
    if (bv_fs_info_fill_from_path(&info, directory))
      *bytes = info.free_bytes;
    else
      error = errstack_create(-1, "%s", bv_error_text(errno));
  }
  if (error != nullptr)
    errstack_add(error, "Unable to determine space available on file system at %s.", directory);
  return error;
}

// ---------------------------------------------------------------------------
// Queries on named objects

error_stack* file_directory_exists(const char* path, bool* exists) {
  *exists = false;
  // Tests by opening, so a directory that is there but cannot be opened may come back as an error
  // instead of as existing. A link to a directory counts as existing, since opendir follows links.
  errno = 0;
  DIR* dir = bv_os_file.opendir(path);
  if (dir != nullptr) {
    *exists = true;
    if (bv_os_file.closedir(dir) != 0) BV_FAIL("closedir failed.");
    return nullptr;
  }
  int error = errno;
  // Code 50005 is the one used in this module for a path that does not exist. That is an ordinary
  // answer here: *exists stays false and no error is returned. Other codes are passed on as
  // failures.
  if (bv_error_code_from_errno(error) == 50005) return nullptr;
  return errstack_from_errno_value(error, "Error identifying presence of \"%s\".", path);
}

// Folds absence and failure into false. The error stack belongs to this function once returned, so
// it is destroyed here.
bool file_directory_can_open(const char* path) {
  bool exists = false;
  error_stack* error = file_directory_exists(path, &exists);
  if (error != nullptr) {
    errstack_destroy(error);
    return false;
  }
  return exists;
}

bool file_path_status(const char* path, bool follow, struct stat* status) {
  if (status == nullptr) BV_FAIL("buffer is NULL.");
  if (path == nullptr) BV_FAIL("file name is NULL.");
  return bv_path_status(path, follow, status);
}

// The name need not be terminated; the std::string supplies the terminator. The contents of
// *status count only when nullptr is returned. With follow false, a link is described itself
// instead of its target.
error_stack* file_stat(const char* name, size_t length, bool follow, struct stat* status) {
  std::string path(name, length);
  if (has_nul(name, length))
    return errstack_create(50003, "Nul found in file name \"%s\".", path.c_str());
  errno = 0;
  if (file_path_status(path.c_str(), follow, status)) return nullptr;
  int error = errno;
  // errno was cleared before the call, so a zero here means a failure without a cause, which is
  // reported as a programming error.
  if (error == 0) BV_FAIL("file_stat() failed with no error.");
  return errstack_from_errno_value(error, "Can't stat file \"%s\".", path.c_str());
}

// Gives the times in nanoseconds since the epoch: 2 seconds and 5 nanoseconds become 2000000005.
// The cast widens the seconds before the multiplication. Each output pointer may be null if that
// time is not wanted, and on failure none of them is written.
bool file_get_times(const char* path, bool follow, int64_t* change, int64_t* modification,
                    int64_t* access) {
  struct stat status;
  if (!file_path_status(path, follow, &status)) return false;
  auto ns = [](const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  if (change != nullptr) *change = ns(status.st_ctim);
  if (modification != nullptr) *modification = ns(status.st_mtim);
  if (access != nullptr) *access = ns(status.st_atim);
  return true;
}

error_stack* file_get_size_by_name(const char* name, size_t length, bool follow, uint64_t* size) {
  *size = 0;
  struct stat status;
  error_stack* error = file_stat(name, length, follow, &status);
  if (error == nullptr) *size = static_cast<uint64_t>(status.st_size);
  return error;
}

// The count is st_blocks, which Linux keeps in units of 512 bytes whatever the file system's block
// size; tree_walk multiplies by that. A link is measured itself, not its target.
error_stack* file_get_blocks_by_name(const char* name, size_t length, uint64_t* blocks) {
  *blocks = 0;
  struct stat status;
  error_stack* error = file_stat(name, length, false, &status);
  if (error == nullptr) *blocks = static_cast<uint64_t>(status.st_blocks);
  return error;
}

// Uses stat, so links are followed and a link is the same object as its target. The inode number
// alone would not do, because it is unique only within one device. Hard links to one file also
// compare as the same.
error_stack* file_same_object(const char* first, const char* second, bool* same) {
  if (first == nullptr) BV_FAIL("First file is NULL.");
  if (second == nullptr) BV_FAIL("Second file is NULL.");
  if (same == nullptr) BV_FAIL("p_same is NULL.");
  *same = false;
  struct stat a;
  struct stat b;
  const char* failed = nullptr;
  // The second path is examined only if the first succeeded, so errno still belongs to the path
  // kept in failed when the message is built.
  if (bv_retry_eintr([&] { return bv_os_file.stat(first, &a); }) != 0)
    failed = first;
  else if (bv_retry_eintr([&] { return bv_os_file.stat(second, &b); }) != 0)
    failed = second;
  if (failed == nullptr) {
    *same = a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    return nullptr;
  }
  int error = errno;
  if (error == 0) return nullptr;
  error_stack* result = errstack_create(bv_error_code_from_errno(error), "Internal reference #2C29BADE.");
  errstack_add(result, "Error processing status of \"%s\": %s", failed, bv_error_text(error));
  return result;
}

void file_strip_trailing_delimiters(rope* path) { rope_strip_trailing_char(path, '/'); }

// The link itself is examined, so a link whose target is gone is still recognised as a link.
error_stack* file_is_symbolic_link(const char* path, bool* is_link) {
  *is_link = false;
  struct stat status;
  if (!bv_path_status(path, false, &status))
    return errstack_from_errno("Error calling stat() on file \"%s\".", path);
  *is_link = S_ISLNK(status.st_mode);
  return nullptr;
}

// The target is stored as text and need not exist; a relative target is later resolved from the
// directory that holds the link.
error_stack* file_create_symbolic_link(const char* target, const char* link_path) {
  errno = 0;
  if (bv_os_file.symlink(target, link_path) == 0) return nullptr;
  return errstack_from_errno("Error creating symbolic link from \"%s\" to \"%s\".", link_path,
                             target);
}

// Judges by the last extension alone, ignoring case: "a.tar.GZ" yields "GZ" and matches. ".zip"
// does not, because its only dot is the first character, and "name." does not, because nothing
// follows the dot. An empty name is treated as a programming error.
bool file_name_has_compressed_extension(const rope* name) {
  static const char* const kExtensions[] = {
      "ace", "arc", "arj", "avi", "bz",  "bz2",  "bzip2", "cab", "dd",  "gif", "gz",  "hpk", "hqx",
      "jar", "jfif", "jpe", "jpeg", "jpg", "lha", "lzh",  "lzw", "m1v", "m3u", "mov", "mpa", "mp2",
      "mp3", "mpe", "mpeg", "mpg", "mpv2", "ogg", "pak",  "pcx", "png", "qt",  "qti", "qt3", "ra",
      "ram", "rar", "rm",  "rpm", "sea", "sit",  "tgz",  "war", "z",   "zip", "zoo"};
  std::string_view text = view(name);
  if (text.empty()) BV_FAIL("filename.");
  size_t dot = text.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view extension = text.substr(dot + 1);
  if (extension.empty()) return false;
  for (const char* candidate : kExtensions) {
    // The lengths must agree first. strncasecmp limited to the extension's length would otherwise
    // take "j" for "jar", and the view has no terminator of its own to stop at.
    if (strlen(candidate) == extension.size() &&
        strncasecmp(candidate, extension.data(), extension.size()) == 0)
      return true;
  }
  return false;
}

// The answer is constant, so callers never take their branch for a triggered point, and the reset
// below has no state to clear.
bool bv_failure_point_triggered(const char*) { return false; }

void bv_failure_points_reset() {}

// ---------------------------------------------------------------------------
// Whole objects and trees

error_stack* file_create_object(const char* name, size_t length, ft_k kind) {
  if (!ft_is_valid(kind)) BV_FAIL("ft_k.");
  if (has_nul(name, length)) return errstack_create(-1, "File specification contains a NUL (0) byte.");
  std::string path(name, length);
  switch (kind) {
    case FT_DIRECTORY:
      if (bv_sys_mkdir(path.c_str(), 0777) != 0)
        return errstack_from_errno("Error creating directory \"%s\".", path.c_str());
      return nullptr;
    case FT_FILE: {
      int fd = bv_sys_open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd == -1) {
        if (errno == 0) return errstack_create(-1, "Unspecified error creating file.");
        return errstack_create(-1, "Could not create file. Error was \"%s\".", bv_error_text(errno));
      }
      if (bv_sys_close(fd) != 0) {
        if (errno == 0) return errstack_create(-1, "Unspecified error closing created file.");
        return errstack_create(-1, "Could not close created file. Error was \"%s\".",
                               bv_error_text(errno));
      }
      return nullptr;
    }
    case FT_SYMLINK:
      return errstack_create(-1, "The creation of symbolic links is not yet supported.");
    case FT_VOLATILE:
      return errstack_create(-1, "The creation of volatile files is not supported.");
    case FT_SOCKET:
      return errstack_create(-1, "The creation of sockets is not supported.");
    default:
      BV_FAIL("ft_k (case).");
      return nullptr;
  }
}

namespace {

// O_NOFOLLOW together with O_DIRECTORY makes the open fail if the last component is a link or
// anything else but a directory. An entry swapped for a link after it was classified is thus
// refused instead of entered.
constexpr int kDirOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens name under dir_fd as a directory stream without following a link.
error_stack* open_dir_at(int dir_fd, const char* name, DIR** out) {
  *out = nullptr;
  int fd = bv_retry_eintr([&] { return bv_os_file.openat(dir_fd, name, kDirOpen, 0); });
  if (fd == -1) return errstack_from_errno("Error opening directory file.");
  errno = 0;
  // On success the stream takes over fd, and closedir will close it. On failure fd still belongs
  // to this function, which closes it after saving errno.
  DIR* dir = bv_os_file.fdopendir(fd);
  if (dir == nullptr) {
    int error = errno;
    bv_os_file.close(fd);
    return errstack_from_errno_value(error, "Error opening directory file.");
  }
  *out = dir;
  return nullptr;
}

// The next entry other than "." and ".."; *name is NULL at the end.
error_stack* next_entry(DIR* dir, const char** name) {
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // has to be zero before each call. The returned name lies in the stream's storage and must be
    // used before the next read from, or the closing of, the same stream.
    errno = 0;
    struct dirent* entry = bv_os_file.readdir(dir);
    if (entry == nullptr) {
      *name = nullptr;
      if (errno != 0) return errstack_create(-1, "Error obtaining next filename within directory.");
      return nullptr;
    }
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      *name = entry->d_name;
      return nullptr;
    }
  }
}

// The kind of name under dir_fd, not following a link; 4 when unreadable.
ft_k kind_at(int dir_fd, const char* name) {
  struct stat status;
  int rc = bv_retry_eintr(
      [&] { return bv_os_file.fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW); });
  return rc == 0 ? bv_kind_of_mode(status.st_mode) : FT_VOLATILE;
}

// Removes the directory name under parent_fd with everything below it.
// display is its full path, ending with '/'.
error_stack* delete_tree_at(int parent_fd, const char* name, const std::string& display) {
  DIR* dir = nullptr;
  error_stack* error = open_dir_at(parent_fd, name, &dir);
  if (error != nullptr) return error;
  // Borrowed from the stream: closedir releases it, so it must not be closed separately or used
  // after that.
  int fd = dirfd(dir);
  for (;;) {
    const char* entry = nullptr;
    error = next_entry(dir, &entry);
    if (error != nullptr || entry == nullptr) break;
    std::string child = display + entry;
    // Links are classified as links, so they are unlinked and their targets are left alone.
    if (kind_at(fd, entry) == FT_DIRECTORY) {
      error = delete_tree_at(fd, entry, child + "/");
    } else if (bv_retry_eintr([&] { return bv_os_file.unlinkat(fd, entry, 0); }) != 0) {
      error = errstack_from_errno("Error deleting file \"%s\".", child.c_str());
    }
    if (error != nullptr) break;
  }
  bv_os_file.closedir(dir);
  if (error != nullptr) return error;
  // Drops the trailing slash for the messages, but keeps "/" whole.
  std::string shown = display.size() > 1 ? display.substr(0, display.size() - 1) : display;
  if (bv_retry_eintr([&] { return bv_os_file.unlinkat(parent_fd, name, AT_REMOVEDIR); }) != 0) {
    if (errno == 0) return errstack_create(-1, "Error removing directory \"%s\".", shown.c_str());
    error = errstack_create(-1, "%s", bv_error_text(errno));
    errstack_add(error, "Error removing directory \"%s\".", shown.c_str());
    return error;
  }
  return nullptr;
}

// Splits "/a/b/" into the parent "/a/" and the name "b".
void split_directory(std::string_view directory, std::string* parent, std::string* name) {
  std::string_view trimmed = directory.substr(0, directory.size() - 1);
  size_t slash = trimmed.rfind('/');
  *parent = std::string(trimmed.substr(0, slash + 1));
  *name = std::string(trimmed.substr(slash + 1));
}

}  // namespace

// Directories are removed with everything below them; other kinds go through a single remove call.
// Trailing slashes are dropped first, but a lone "/" is kept.
error_stack* file_delete_object(const char* name, size_t length, ft_k kind) {
  while (length > 1 && name[length - 1] == '/') --length;
  if (!ft_is_valid(kind)) BV_FAIL("ft_k.");
  if (has_nul(name, length)) return errstack_create(-1, "File specification contains a NUL (0) byte.");
  std::string path(name, length);
  if (kind != FT_DIRECTORY) {
    errno = 0;
    if (bv_os_file.remove(path.c_str()) != 0)
      return errstack_from_errno("Error deleting file \"%s\".", path.c_str());
    return nullptr;
  }
  // Made absolute so that the split below finds a parent directory to open, even for a plain name
  // like "b".
  RopePtr absolute(pathname_absolute(path.c_str()));
  RopePtr directory = new_rope();
  const char* complaint =
      bv_dirpath_directory_form(rope_data_const(absolute.get()), rope_length(absolute.get()),
                                directory.get());
  if (complaint != nullptr) return errstack_create(-1, "%s", complaint);
  std::string parent;
  std::string base;
  split_directory(view(directory.get()), &parent, &base);
  // Links in the parent's path are followed here, whereas the directory to be deleted is opened
  // without following one. Naming a link as the directory therefore fails and leaves the link's
  // target untouched.
  int parent_fd = bv_retry_eintr([&] {
    return bv_os_file.open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  });
  if (parent_fd == -1) return errstack_from_errno("Error opening directory file.");
  error_stack* error = delete_tree_at(parent_fd, base.c_str(), std::string(view(directory.get())));
  bv_os_file.close(parent_fd);
  return error;
}

namespace {

constexpr size_t kCopyBuffer = 524288;

// Copies src_fd to dst_fd, forces the copy to disk and closes both; every
// failure, the closes included, is reported.
error_stack* copy_descriptors(int src_fd, int dst_fd, const char* source, const char* destination) {
  std::unique_ptr<char, void (*)(void*)> buffer(static_cast<char*>(mem_alloc(kCopyBuffer)),
                                               mem_free);
  error_stack* error = nullptr;
  for (;;) {
    ssize_t got = bv_retry_eintr([&] { return bv_os_file.read(src_fd, buffer.get(), kCopyBuffer); });
    if (got == 0) break;
    if (got < 0) {
      error = errstack_from_errno("Error reading copy source file \"%s\".", source);
      break;
    }
    ssize_t put = bv_sys_write_all(dst_fd, buffer.get(), static_cast<size_t>(got));
    // A short count is a failure too, since bv_sys_write_all returns one when an error follows
    // some progress. It clears errno before each write, so a value other than zero here comes from
    // the write that failed.
    if (put != got) {
      error = errno != 0 ? errstack_from_errno("Error writing copy destination file \"%s\".", destination)
                         : errstack_create(-1, "Error writing copy destination file \"%s\".", destination);
      break;
    }
  }
  // Skipped once the copy has failed, as there is no complete file to secure.
  if (error == nullptr && bv_retry_eintr([&] { return bv_os_file.fsync(dst_fd); }) != 0)
    error = errstack_from_errno("Error synchronizing file \"%s\".", destination);
  if (bv_sys_close(src_fd) != 0 && error == nullptr)
    error = errstack_from_errno("Error closing file \"%s\".", source);
  // Checked because some file systems report a delayed write error only when the file is closed.
  if (bv_sys_close(dst_fd) != 0 && error == nullptr)
    error = errstack_from_errno("Error closing file \"%s\".", destination);
  return error;
}

}  // namespace

error_stack* file_copy_contents(const char* source, size_t source_length, const char* destination,
                                size_t destination_length) {
  if (has_nul(source, source_length)) return errstack_create(-1, "Source filename contains a nul.");
  if (has_nul(destination, destination_length))
    return errstack_create(-1, "Destination filename contains a nul.");
  std::string from(source, source_length);
  std::string to(destination, destination_length);
  // The source is opened before the destination, so a missing or unreadable source does not cost
  // the destination its contents through O_TRUNC.
  int src_fd = bv_sys_open(from.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (src_fd == -1) return errstack_from_errno("Error opening file \"%s\".", from.c_str());
  // Never write through a link planted at the destination.
  int dst_fd =
      bv_sys_open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (dst_fd == -1) {
    int error = errno;
    bv_sys_close(src_fd);
    return errstack_from_errno_value(error, "Error opening file \"%s\".", to.c_str());
  }
  return copy_descriptors(src_fd, dst_fd, from.c_str(), to.c_str());
}

namespace {

// Carried through the whole recursion of one tree copy. The roots stay fixed, while relative is
// pushed and popped to name the level being copied. It is a plain pointer, created and destroyed
// by file_copy_directory_tree.
struct TreeCopy {
  std::string source_root;       // ends with '/'
  std::string destination_root;  // ends with '/'
  bv_dirpath* relative;
};

std::string relative_text(const bv_dirpath* relative) {
  RopePtr text = new_rope();
  bv_dirpath_get_relative(relative, text.get());
  return std::string(view(text.get()));
}

// Copies the directory src_name under src_parent into a new directory
// dst_name under dst_parent.
error_stack* copy_tree_level(TreeCopy& copy, int src_parent, const char* src_name, int dst_parent,
                             const char* dst_name) {
  std::string rel = relative_text(copy.relative);
  DIR* dir = nullptr;
  error_stack* error = open_dir_at(src_parent, src_name, &dir);
  if (error != nullptr) return error;
  std::string dst_path = copy.destination_root + rel;
  if (bv_retry_eintr([&] { return bv_os_file.mkdirat(dst_parent, dst_name, 0777); }) != 0) {
    bv_os_file.closedir(dir);
    return errstack_from_errno("Error creating directory \"%s\".", dst_path.c_str());
  }
  int dst_fd = bv_retry_eintr([&] { return bv_os_file.openat(dst_parent, dst_name, kDirOpen, 0); });
  if (dst_fd == -1) {
    error = errstack_from_errno("Error opening directory file.");
    bv_os_file.closedir(dir);
    return error;
  }
  int src_fd = dirfd(dir);
  for (;;) {
    const char* entry = nullptr;
    error = next_entry(dir, &entry);
    if (error != nullptr || entry == nullptr) break;
    ft_k kind = kind_at(src_fd, entry);
    if (kind == FT_DIRECTORY) {
      // Push and pop enclose the recursion whatever it returns, so relative names this level again
      // for the next entry.
      bv_dirpath_push(copy.relative, entry, strlen(entry));
      error = copy_tree_level(copy, src_fd, entry, dst_fd, entry);
      bv_dirpath_pop(copy.relative);
    } else if (kind == FT_FILE) {
      std::string from = copy.source_root + rel + entry;
      std::string to = copy.destination_root + rel + entry;
      // The entry was classified in an earlier call; O_NOFOLLOW makes the open fail if it has
      // become a link since.
      int in = bv_retry_eintr(
          [&] { return bv_os_file.openat(src_fd, entry, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0); });
      if (in == -1) {
        error = errstack_from_errno("Error opening file \"%s\".", from.c_str());
      } else {
        // O_EXCL demands a new file. The directory was just created by this copy, so a name
        // already present was put there by someone else and is not overwritten.
        int out = bv_retry_eintr([&] {
          return bv_os_file.openat(dst_fd, entry,
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        });
        if (out == -1) {
          error = errstack_from_errno("Error opening file \"%s\".", to.c_str());
          bv_sys_close(in);
        } else {
          error = copy_descriptors(in, out, from.c_str(), to.c_str());
        }
      }
      if (error != nullptr) errstack_add(error, "%s.", from.c_str());
    } else if (ft_is_valid(kind)) {
      // Links and other special entries are not skipped: one of them fails the whole copy with
      // code 50008.
      error = errstack_create(50008, "\"%s\" is a %s.", entry, ft_name(kind));
    } else {
      BV_FAIL("Unknown type %u in \"%s\".", static_cast<unsigned>(kind), entry);
    }
    if (error != nullptr) break;
  }
  bv_os_file.closedir(dir);
  bv_os_file.close(dst_fd);
  return error;
}

}  // namespace

// Requires an existing source directory and a destination that does not exist yet; the parent of
// the destination must be there already, as only the last component is created. If the copy fails,
// the part made so far is removed again.
error_stack* file_copy_directory_tree(const char* source, size_t source_length,
                                      const char* destination, size_t destination_length) {
  while (source_length > 1 && source[source_length - 1] == '/') --source_length;
  while (destination_length > 1 && destination[destination_length - 1] == '/') --destination_length;
  std::string from(source, source_length);
  std::string to(destination, destination_length);
  // Compares the text only, ignoring case. Another spelling of the same directory, such as "./a"
  // for "a", is stopped further down, because the destination then already exists.
  if (from.size() == to.size() && strncasecmp(from.c_str(), to.c_str(), from.size()) == 0)
    return errstack_create(-1, "Can't copy %s to itself", from.c_str());
  bool exists = false;
  error_stack* error = file_directory_exists(from.c_str(), &exists);
  if (error != nullptr) return error;
  if (!exists) return errstack_create(50005, "Source path %s does not exist.", from.c_str());
  error = file_directory_exists(to.c_str(), &exists);
  if (error != nullptr) return error;
  if (exists) return errstack_create(50006, "Destination path %s already exists.", to.c_str());

  // Both tops are opened through their parents so that the walk below them
  // runs on descriptors only.
  std::string src_parent;
  std::string src_name;
  std::string dst_parent;
  std::string dst_name;
  split_directory(from + "/", &src_parent, &src_name);
  split_directory(to + "/", &dst_parent, &dst_name);
  // A name without a slash, such as "src", splits into an empty parent and "src"; its parent is
  // the current directory.
  if (src_parent.empty()) src_parent = ".";
  if (dst_parent.empty()) dst_parent = ".";
  constexpr int kParentOpen = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  int src_fd = bv_retry_eintr([&] { return bv_os_file.open(src_parent.c_str(), kParentOpen, 0); });
  if (src_fd == -1) return errstack_from_errno("Error opening directory file.");
  int dst_fd = bv_retry_eintr([&] { return bv_os_file.open(dst_parent.c_str(), kParentOpen, 0); });
  if (dst_fd == -1) {
    error = errstack_from_errno("Error opening directory file.");
    bv_os_file.close(src_fd);
    return error;
  }
  TreeCopy copy{from + "/", to + "/", bv_dirpath_create()};
  // The top destination directory is made first thing; only a copy that
  // made it may remove it again.
  struct stat before;
  // The earlier test saw only directories that can be opened. A file or a dangling link at the
  // destination passes it and then makes mkdirat fail; this check records that something was
  // there, so that the cleanup leaves it alone.
  bool existed = bv_retry_eintr([&] {
                   return bv_os_file.fstatat(dst_fd, dst_name.c_str(), &before, AT_SYMLINK_NOFOLLOW);
                 }) == 0;
  error = copy_tree_level(copy, src_fd, src_name.c_str(), dst_fd, dst_name.c_str());
  bv_dirpath_destroy(copy.relative);
  if (error != nullptr && !existed) {
    struct stat after;
    // The copy may have failed before it made the directory, in which case there is nothing to
    // clean up.
    bool made = bv_retry_eintr([&] {
                  return bv_os_file.fstatat(dst_fd, dst_name.c_str(), &after, AT_SYMLINK_NOFOLLOW);
                }) == 0 && S_ISDIR(after.st_mode);
    if (made) {
      error_stack* cleanup = delete_tree_at(dst_fd, dst_name.c_str(), to + "/");
      // The caller gets the error that stopped the copy; a failure while cleaning up is dropped so
      // as not to hide it.
      if (cleanup != nullptr) errstack_destroy(cleanup);
    }
  }
  bv_os_file.close(src_fd);
  bv_os_file.close(dst_fd);
  return error;
}

// Creates missing directories from the top down. For "/a/b/c/" the loop stops at each slash after
// the first and handles "/a/", "/a/b/" and "/a/b/c/" in turn. Directories made before a failure
// are left in place.
error_stack* file_create_directory_path(const rope* path) {
  std::string text(view(path));
  RopePtr absolute(pathname_absolute(text.c_str()));
  std::string full(view(absolute.get()));
  const char* complaint = bv_dirpath_check_absolute(full.data(), full.size());
  if (complaint != nullptr)
    return errstack_create(-1, "Invalid directory specification \"%s\". %s", full.c_str(), complaint);
  bool exists = false;
  error_stack* error = file_directory_exists(full.c_str(), &exists);
  if (error != nullptr || exists) return error;
  size_t first = full.find('/');
  size_t second = full.find('/', first + 1);
  // A path such as "/a" has no slash after the first, so there is no prefix for the loop to work
  // on.
  if (second == std::string::npos) return errstack_create(-1, "Missing root directory \"%s\".", full.c_str());
  for (size_t at = second; at != std::string::npos; at = full.find('/', at + 1)) {
    std::string prefix = full.substr(0, at + 1);
    error = file_directory_exists(prefix.c_str(), &exists);
    if (error != nullptr) {
      errstack_add(error, "Unable to create directory \"%s\".", prefix.c_str());
      return error;
    }
    if (exists) continue;
    error = file_create_object(prefix.data(), prefix.size(), FT_DIRECTORY);
    // Code 50006 says only that the name is taken. Opening it confirms that a directory holds the
    // name, since the next level could not be created below anything else.
    if (error != nullptr && errstack_code(error) == 50006 && file_directory_can_open(prefix.c_str())) {
      // Made by someone else in the meantime: just as good.
      errstack_destroy(error);
      error = nullptr;
    }
    if (error != nullptr) {
      errstack_add(error, "Unable to create directory \"%s\".", prefix.c_str());
      return error;
    }
  }
  return nullptr;
}

// Joins the root "/r/", the components "a" and "b" and the entry "f" into "/r/a/b/f". The root is
// used as it stands and must bring its own final slash. With a null entry the result is the
// directory itself, ending in '/'. out is cleared first, so it must not be the same rope as root
// or entry.
void filemisc_compose_path(const rope* root, const bv_dirpath* directory, const rope* entry,
                           rope* out) {
  rope_clear(out);
  rope_append_bytes(out, rope_data_const(root), rope_length(root));
  // Components are numbered from 1 up to and including the depth.
  for (int64_t n = 1; n <= bv_dirpath_depth(directory); ++n) {
    const char* bytes = nullptr;
    size_t length = 0;
    bv_dirpath_component(directory, n, &bytes, &length);
    rope_append_bytes(out, bytes, length);
    rope_append_char(out, '/');
  }
  if (entry != nullptr) rope_append_bytes(out, rope_data_const(entry), rope_length(entry));
}

namespace {

// Pushes a component unless the walk is already as deep as a directory
// path can hold: links followed by a size walk can form loops.
error_stack* push_or_refuse(bv_dirpath* directory, const char* name, const std::string& where) {
  if (bv_dirpath_depth(directory) == BV_DIRPATH_MAX_DEPTH)
    return errstack_create(-1, "Directory tree too deep below \"%s\".", where.c_str());
  bv_dirpath_push(directory, name, strlen(name));
  return nullptr;
}

// follow: classify entries through links (tree size) or not (disk usage).
error_stack* tree_walk(bv_dirpath* directory, bv_log* log, bool usage, uint64_t* total) {
  RopePtr full = new_rope();
  bv_dirpath_get_full(directory, full.get());
  std::string base(view(full.get()));
  if (usage) {
    uint64_t blocks = 0;
    // The status lookup gets the path without its trailing slash, except for "/" itself.
    std::string self = base.size() > 1 ? base.substr(0, base.size() - 1) : base;
    error_stack* error = file_get_blocks_by_name(self.data(), self.size(), &blocks);
    if (error != nullptr) return error;
    *total += blocks * 512;
  }
  bv_dirread* reader = bv_dirread_create();
  error_stack* error = bv_dirread_open(reader, base.data(), base.size());
  if (error != nullptr) {
    bv_dirread_destroy(reader);
    return error;
  }
  // One rope is reused for all entries of this level, so it is cleared before each read and its
  // text is copied out before the recursion.
  RopePtr name = new_rope();
  for (;;) {
    bool end = false;
    ft_k kind = 0;
    rope_clear(name.get());
    error = bv_dirread_next(reader, name.get(), &end, usage, &kind);
    if (error != nullptr || end) break;
    std::string entry(view(name.get()));
    std::string path = base + entry;
    if (kind == FT_DIRECTORY) {
      error = push_or_refuse(directory, entry.c_str(), base);
      if (error == nullptr) {
        error = tree_walk(directory, log, usage, total);
        bv_dirpath_pop(directory);
      }
    } else if (kind == FT_FILE) {
      uint64_t size = 0;
      error = file_get_size_by_name(path.data(), path.size(), false, &size);
      if (error == nullptr) *total += size;
    } else if (usage && kind == FT_SYMLINK) {
      // Only logged: skipping a link leaves error null, and the walk carries on with the next
      // entry.
      log_print(log, LOG_WARNING, __FILE__, "", __LINE__, "Ignoring symbolic link.");
    } else {
      log_print(log, LOG_ERROR, __FILE__, "", __LINE__, "File type not dealt with.");
    }
    if (error != nullptr) break;
  }
  // The reader is closed even after an error, and a failure to close is chained to the earlier
  // error so that neither is lost.
  error_stack* close_error = bv_dirread_close(reader);
  bv_dirread_destroy(reader);
  return errstack_chain(error, close_error);
}

}  // namespace

// Resets the counter and walks without the usage flag, so the space taken by the directories
// themselves is not counted.
error_stack* file_tree_size(bv_dirpath* directory, bv_log* log, uint64_t* total) {
  *total = 0;
  return tree_walk(directory, log, false, total);
}

// Unlike file_tree_size, this adds the blocks of each directory visited, the starting one
// included: a directory with 8 blocks adds 4096 bytes.
error_stack* file_tree_disk_usage(bv_dirpath* directory, bv_log* log, uint64_t* total) {
  *total = 0;
  return tree_walk(directory, log, true, total);
}

// Describes a link itself, not its target. Nothing is printed if the status cannot be read.
error_stack* file_print_status(const char* path, o_stream* out) {
  if (path == nullptr) BV_FAIL("File name must not be NULL.");
  struct stat st;
  if (!bv_path_status(path, false, &st)) {
    error_stack* error = errstack_from_errno("Error calling stat() on file \"%s\".", path);
    errstack_add(error, "Error printing status for \"%s\".", path);
    return error;
  }
  os_printf(out, "File \"%s\":\n", path);
  // The device is shown in hexadecimal and then decimal, so 16 appears as "10h/16d".
  os_printf(out, "  st_dev:   %lxh/%ldd\n", static_cast<unsigned long>(st.st_dev), static_cast<long>(st.st_dev));
  os_printf(out, "  st_ino:   %ld\n", static_cast<long>(st.st_ino));
  // Octal shows the type and permission bits together: on Linux a regular file with permissions
  // 0644 prints as 100644.
  os_printf(out, "  st_mode:  %lo\n", static_cast<unsigned long>(st.st_mode));
  os_printf(out, "  st_nlink: %ld\n", static_cast<long>(st.st_nlink));
  os_printf(out, "  st_uid:   %ld\n", static_cast<long>(st.st_uid));
  os_printf(out, "  st_gid:   %ld\n", static_cast<long>(st.st_gid));
  os_printf(out, "  st_rdev:  %ld\n", static_cast<long>(st.st_rdev));
  os_printf(out, "  st_size:  %ld\n", static_cast<long>(st.st_size));
  os_printf(out, "  st_atime: %ld\n", static_cast<long>(st.st_atime));
  os_printf(out, "  st_mtime: %ld\n", static_cast<long>(st.st_mtime));
  os_printf(out, "  st_ctime: %ld\n", static_cast<long>(st.st_ctime));
  return nullptr;
}
