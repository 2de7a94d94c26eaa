/*
 * Reads a secrets file whole through one descriptor, then splits its text into name and password
 * pairs, so a file that fails the checks is never parsed.
 */
#include "tools/ombrind/users.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace ombrind {

bool read_private_file(const std::string& path, std::string* out, std::string* err) {
  // A symbolic link as the last path component makes this open fail; the checks below use the
  // descriptor, so they cover the very file that is read.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *err = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *err = path + " is not a regular file";
    return false;
  }
  // The mask keeps the setuid, setgid and sticky bits, so 04600 is refused just as 0640 is.
  if ((st.st_mode & 07777) != 0600) {
    close(fd);
    char buf[64];
    snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *err = path + " has mode " + buf + "; it holds passwords and must be mode 0600";
    return false;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = "cannot read " + path + ": " + std::strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  *out = std::move(text);
  return true;
}

bool load_users(const std::string& path, Users* out, std::string* err) {
  std::string text;
  if (!read_private_file(path, &text, err)) return false;
  // A failed read leaves the old entries; a malformed line leaves those parsed before it.
  out->passwords.clear();
  size_t pos = 0;
  int lineno = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineno;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // The first colon splits, so "ann:x:y" gives "ann" the password "x:y"; a repeated name keeps
    // its last password.
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      *err = path + ":" + std::to_string(lineno) + ": expected name:password";
      return false;
    }
    out->passwords[line.substr(0, colon)] = line.substr(colon + 1);
  }
  return true;
}

}  // namespace ombrind
