/*
 * Reads the entries of a directory through the bv_os_file function table and gives each a
 * file-type code. Opening stores the stream and the path; each read joins that path to the entry
 * name to query its status, and closing releases both. The open flag guards this order: a call in
 * the wrong state stops the process, while a failing opendir, readdir or closedir comes back as an
 * error stack.
 */
#include "lib_brisvane_c/dirread.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/low/os_file.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/rope.h"

namespace {

constexpr uint32_t kMagic1 = 9873;
constexpr uint32_t kMagic2 = 23608;

}  // namespace

struct bv_dirread {
  uint32_t magic1;
  bool open;
  DIR* stream;
  rope* path;
  uint32_t magic2;
};

namespace {

void bv_dirread_check(const bv_dirread* r, bool open) {
  if (r == nullptr) BV_FAIL("Argument is NULL!");
  if (r->magic1 != kMagic1) BV_FAIL("Bad header magic number.");
  if (r->magic2 != kMagic2) BV_FAIL("Bad trailer magic number.");
  if (r->open != open) BV_FAIL("Incorrect open status.");
}

}  // namespace

bool bv_path_status(const char* path, bool follow, struct stat* status) {
  if (status == nullptr) BV_FAIL("Buffer is NULL.");
  if (path == nullptr) BV_FAIL("File name is NULL.");
  int rc;
  do {
    errno = 0;
    rc = follow ? bv_os_file.stat(path, status) : bv_os_file.lstat(path, status);
  } while (rc == -1 && errno == EINTR);
  return rc == 0;
}

// FT_SYMLINK can only result from an lstat mode, since stat looks through links. Pipes and devices
// end up as FT_VOLATILE.
ft_k bv_kind_of_mode(mode_t mode) {
  if (S_ISLNK(mode)) return FT_SYMLINK;
  if (S_ISDIR(mode)) return FT_DIRECTORY;
  if (S_ISREG(mode)) return FT_FILE;
  if (S_ISSOCK(mode)) return FT_SOCKET;
  return FT_VOLATILE;
}

bv_dirread* bv_dirread_create() {
  auto* r = static_cast<bv_dirread*>(mem_alloc(sizeof(bv_dirread)));
  r->magic1 = kMagic1;
  r->open = false;
  r->stream = nullptr;
  r->path = nullptr;
  r->magic2 = kMagic2;
  return r;
}

// The fields change only after opendir has succeeded, so a refused open leaves the reader closed
// and ready for another try.
error_stack* bv_dirread_open(bv_dirread* r, const char* path, size_t length) {
  bv_dirread_check(r, false);
  if (memchr(path, 0, length) != nullptr)
    return errstack_create(-1, "Directory specification contains a NUL (0) byte.");
  if (length == 0 || path[length - 1] != '/')
    return errstack_create(-1, "Directory path specification invalid (does not end with a /).");
  // Only the name for opendir loses its slash, and "/" would become empty, hence "/.". The stored
  // path keeps the slash for joining entry names.
  std::string name(path, length - 1);
  if (name.empty()) name = "/.";
  errno = 0;
  DIR* stream = bv_os_file.opendir(name.c_str());
  if (stream == nullptr) return errstack_from_errno("Error opening directory file.");
  r->stream = stream;
  r->path = rope_create_from_bytes(path, length);
  r->open = true;
  return nullptr;
}

error_stack* bv_dirread_next(bv_dirread* r, rope* name, bool* end, bool no_follow, ft_k* kind) {
  bv_dirread_check(r, true);
  if (rope_length(name) != 0) BV_FAIL(" Argument rope is non-empty.");
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be zero beforehand.
    errno = 0;
    struct dirent* entry = bv_os_file.readdir(r->stream);
    if (entry == nullptr) {
      if (errno != 0) return errstack_create(-1, "Error obtaining next filename within directory.");
      *end = true;
      return nullptr;
    }
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    std::string full(rope_data_const(r->path), rope_length(r->path));
    full += entry->d_name;
    // An entry whose status cannot be read, such as a dangling link being followed, is reported as
    // FT_VOLATILE and not as an error.
    struct stat status;
    *kind = bv_path_status(full.c_str(), !no_follow, &status) ? bv_kind_of_mode(status.st_mode)
                                                                : FT_VOLATILE;
    rope_set_text(name, entry->d_name);
    *end = false;
    return nullptr;
  }
}

error_stack* bv_dirread_close(bv_dirread* r) {
  bv_dirread_check(r, true);
  // State is cleared before closedir runs, so after a failed close the reader counts as closed and
  // can still be destroyed.
  r->open = false;
  rope_destroy(r->path);
  r->path = nullptr;
  DIR* stream = r->stream;
  r->stream = nullptr;
  if (bv_os_file.closedir(stream) != 0) return errstack_create(-1, "Error closing directory.");
  return nullptr;
}

void bv_dirread_destroy(bv_dirread* r) {
  if (r == nullptr) BV_FAIL("Argument is NULL!");
  // Passing the reader's own flag accepts either state and leaves only the magic numbers to test.
  // The null test must come first, because r->open is read here.
  bv_dirread_check(r, r->open);
  if (r->open) {
    error_stack* error = bv_dirread_close(r);
    if (error != nullptr) {
      errstack_destroy(error);
      BV_FAIL("Attempt to close, failed.");
    }
  }
  r->magic1 = 0;
  r->magic2 = 0;
  mem_free(r);
}

// The text belongs to the reader and goes away with bv_dirread_close.
const char* bv_dirread_path(const bv_dirread* r) {
  bv_dirread_check(r, true);
  return rope_data_const(r->path);
}
