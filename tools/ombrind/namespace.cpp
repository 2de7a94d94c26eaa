#include "tools/ombrind/namespace.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <memory>
#include <vector>

#include "common/com_util.h"
#include "common/mi_xdr.h"
#include "tools/ombrind/space_release.h"
#include "tools/ombrind/data_path.h"

namespace ombrind {

namespace {

// Reply room: a reply holds the 36-byte MI header and its body in 4096 bytes.
constexpr size_t kReplyRoom = 4096 - 36;
constexpr uint32_t kMaxReadDir = 64;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) close(fd_);
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

int openat2_beneath(int dirfd, const char* path, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long r = syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    if (r >= 0) return static_cast<int>(r);
    if (errno == EAGAIN || errno == EINTR) continue;
    // EXDEV: the walk would have left the share.
    return errno == EXDEV ? -EACCES : -errno;
  }
}

bool valid_share(const std::string& s) { return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos; }

// The share's directory, or -errno.
int open_share(Server& srv, const std::string& share) {
  std::string p = srv.root + "/shares/" + share;
  int fd = open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  return fd >= 0 ? fd : -errno;
}

// Where a name-level operation acts: the parent directory (inside the
// share) and the last component, or the share root itself (name empty).
struct Target {
  Fd share;
  Fd parent;
  std::string name;
  int err = 0;  // errno of a failed resolution
};

Target resolve(Server& srv, const std::string& server_path) {
  Target t;
  ServerPath sp;
  if (!parse_server_path(server_path, &sp, &t.err)) return t;
  int s = open_share(srv, sp.share);
  if (s < 0) {
    t.err = -s;
    return t;
  }
  t.share = Fd(s);
  if (sp.rel.empty()) return t;
  size_t slash = sp.rel.rfind('/');
  std::string dir = slash == std::string::npos ? "." : sp.rel.substr(0, slash);
  t.name = slash == std::string::npos ? sp.rel : sp.rel.substr(slash + 1);
  if (t.name.size() > NAME_MAX) {
    t.err = ENAMETOOLONG;
    return t;
  }
  int p = openat2_beneath(t.share.get(), dir.c_str(), O_PATH | O_DIRECTORY, 0);
  if (p < 0) {
    t.err = -p;
    return t;
  }
  t.parent = Fd(p);
  return t;
}

void fill_attr(const struct stat& st, mi_file_attr* a) {
  a->dev = st.st_dev;
  a->ino = st.st_ino;
  a->mode = st.st_mode;
  a->nlink = static_cast<uint32_t>(st.st_nlink);
  a->uid = st.st_uid;
  a->gid = st.st_gid;
  a->rdev = st.st_rdev;
  // With an extent's growth that waits for its commit.
  a->size = size_with_pending(st);
  a->atime = {st.st_atim.tv_sec, st.st_atim.tv_nsec};
  a->mtime = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  const struct timespec ctime = ctime_for_clients(st);
  a->ctime = {ctime.tv_sec, ctime.tv_nsec};
  a->blksize = static_cast<uint32_t>(st.st_blksize);
  a->blocks = static_cast<uint64_t>(st.st_blocks);
  // A share file's data lives in the pool, so on disk it is all hole. Told
  // so, archivers that skip holes by the block count (tar --sparse) would
  // store zeros for its data: a regular file counts as wholly allocated.
  if (S_ISREG(st.st_mode) && a->size > 0) a->blocks = std::max(a->blocks, (a->size + 511) / 512);
}

// lstat of the target.
int stat_target(const Target& t, struct stat* st) {
  int r = t.name.empty() ? fstatat(t.share.get(), "", st, AT_EMPTY_PATH)
                         : fstatat(t.parent.get(), t.name.c_str(), st, AT_SYMLINK_NOFOLLOW);
  return r < 0 ? errno : 0;
}

// The object itself (a final symlink followed only within the share), as
// an O_PATH descriptor for attribute changes.
int open_object(Server& srv, const std::string& server_path, Fd* out) {
  int fd = share_open(srv, server_path, O_PATH, 0);
  if (fd < 0) return -fd;
  *out = Fd(fd);
  return 0;
}

std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool reply_status(XDR* out, int err) { return put_status(out, err == 0 ? 0 : errno_to_mi(err)); }

// Handlers. Each decodes its request, works beneath the share and encodes
// the status (and the reply's fields).

bool h_stat(Server& srv, Conn& conn, XDR* in, XDR* out) {
  Decoded<mi_object> req(xdr_mi_object);
  if (!req.decode(in)) return false;
  struct stat st {};
  int err;
  if (req.rec.by_handle) {
    int fd = srv.file_handle_fd ? srv.file_handle_fd(conn, req.rec.handle) : -EBADF;
    err = fd < 0 ? -fd : (fstat(fd, &st) < 0 ? errno : 0);
  } else {
    Target t = resolve(srv, req.rec.path ? req.rec.path : "");
    err = t.err ? t.err : stat_target(t, &st);
  }
  mi_stat_reply r{};
  if (err != 0) return reply_status(out, err);
  fill_attr(st, &r.attr);
  return xdr_mi_stat_reply(out, &r);
}

// The times a request sets; the others are left alone.
void requested_times(const mi_set_attr_req& r, timespec ts[2]) {
  ts[0].tv_sec = r.atime.tv_sec;
  ts[0].tv_nsec = r.set_atime ? r.atime.tv_nsec : UTIME_OMIT;
  ts[1].tv_sec = r.mtime.tv_sec;
  ts[1].tv_nsec = r.set_mtime ? r.mtime.tv_nsec : UTIME_OMIT;
}

// Attribute changes of a link itself; a link has no mode of its own to set.
int set_link_attr(const Target& t, const mi_set_attr_req& r) {
  if (r.set_mode && fchmodat(t.parent.get(), t.name.c_str(), r.mode & 07777, AT_SYMLINK_NOFOLLOW) < 0)
    return errno;
  if (r.set_uid || r.set_gid) {
    uid_t uid = r.set_uid ? r.uid : static_cast<uid_t>(-1);
    gid_t gid = r.set_gid ? r.gid : static_cast<gid_t>(-1);
    if (fchownat(t.parent.get(), t.name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) < 0) return errno;
  }
  if (r.set_atime || r.set_mtime) {
    timespec ts[2];
    requested_times(r, ts);
    if (utimensat(t.parent.get(), t.name.c_str(), ts, AT_SYMLINK_NOFOLLOW) < 0) return errno;
  }
  return 0;
}

bool h_set_attr(Server& srv, Conn& conn, XDR* in, XDR* out) {
  Decoded<mi_set_attr_req> req(xdr_mi_set_attr_req);
  if (!req.decode(in)) return false;
  const mi_set_attr_req& r = req.rec;
  Fd obj;
  int err = 0;
  int fd = -1;
  if (r.obj.by_handle) {
    fd = srv.file_handle_fd ? srv.file_handle_fd(conn, r.obj.handle) : -EBADF;
    if (fd < 0) err = -fd;
  } else {
    // Clients resolve links before asking, so a path that ends in a link
    // names the link itself (chown -h, touch -h): change it, never its
    // target.
    Target t = resolve(srv, r.obj.path ? r.obj.path : "");
    struct stat st {};
    if (t.err == 0 && !t.name.empty() && stat_target(t, &st) == 0 && S_ISLNK(st.st_mode)) {
      return reply_status(out, set_link_attr(t, r));
    }
    err = open_object(srv, r.obj.path ? r.obj.path : "", &obj);
    fd = obj.get();
  }
  if (err == 0 && r.set_mode && chmod(proc_path(fd).c_str(), r.mode & 07777) < 0) err = errno;
  if (err == 0 && (r.set_uid || r.set_gid)) {
    uid_t uid = r.set_uid ? r.uid : static_cast<uid_t>(-1);
    gid_t gid = r.set_gid ? r.gid : static_cast<gid_t>(-1);
    if (fchownat(fd, "", uid, gid, AT_EMPTY_PATH) < 0) err = errno;
  }
  if (err == 0 && (r.set_atime || r.set_mtime)) {
    timespec ts[2];
    requested_times(r, ts);
    if (utimensat(AT_FDCWD, proc_path(fd).c_str(), ts, 0) < 0) err = errno;
  }
  return reply_status(out, err);
}

bool h_truncate(Server& srv, Conn& conn, XDR* in, XDR* out) {
  Decoded<mi_truncate_req> req(xdr_mi_truncate_req);
  if (!req.decode(in)) return false;
  int err = 0;
  if (req.rec.size > static_cast<uint64_t>(INT64_MAX)) return reply_status(out, EFBIG);
  if (req.rec.obj.by_handle) {
    int fd = srv.file_handle_fd ? srv.file_handle_fd(conn, req.rec.obj.handle) : -EBADF;
    err = fd < 0 ? -fd : (ftruncate(fd, static_cast<off_t>(req.rec.size)) < 0 ? errno : 0);
    if (err == 0 && srv.on_truncate) srv.on_truncate(srv, fd, req.rec.size);
  } else {
    int fd = share_open(srv, req.rec.obj.path ? req.rec.obj.path : "", O_WRONLY, 0);
    if (fd < 0) {
      err = -fd;
    } else {
      Fd f(fd);
      if (ftruncate(fd, static_cast<off_t>(req.rec.size)) < 0) err = errno;
      if (err == 0 && srv.on_truncate) srv.on_truncate(srv, fd, req.rec.size);
    }
  }
  return reply_status(out, err);
}

// Operations on a name inside a parent directory.
template <typename Fn>
bool on_name(Server& srv, const char* path, XDR* out, Fn fn) {
  Target t = resolve(srv, path ? path : "");
  if (t.err != 0) return reply_status(out, t.err);
  if (t.name.empty()) return reply_status(out, EBUSY);  // the share root itself
  return reply_status(out, fn(t.parent.get(), t.name.c_str()));
}

bool h_unlink(Server& srv, Conn&, XDR* in, XDR* out) {
  Decoded<mi_path_req> req(xdr_mi_path_req);
  if (!req.decode(in)) return false;
  const bool ok =
      on_name(srv, req.rec.path, out, [](int d, const char* n) { return unlinkat(d, n, 0) < 0 ? errno : 0; });
  space_names_changed();
  return ok;
}

bool h_rmdir(Server& srv, Conn&, XDR* in, XDR* out) {
  Decoded<mi_path_req> req(xdr_mi_path_req);
  if (!req.decode(in)) return false;
  return on_name(srv, req.rec.path, out,
                 [](int d, const char* n) { return unlinkat(d, n, AT_REMOVEDIR) < 0 ? errno : 0; });
}

gid_t group_below(int dir, gid_t gid) {
  struct stat st {};
  return fstat(dir, &st) == 0 && (st.st_mode & S_ISGID) ? static_cast<gid_t>(-1) : gid;
}

void give_owner(int d, const char* n, uint32_t uid, uint32_t gid) {
  // Only a server running as root can give files away; others keep theirs.
  if (geteuid() == 0) (void)fchownat(d, n, uid, group_below(d, gid), AT_SYMLINK_NOFOLLOW);
}

bool h_mkdir(Server& srv, Conn&, XDR* in, XDR* out) {
  Decoded<mi_mkdir_req> req(xdr_mi_mkdir_req);
  if (!req.decode(in)) return false;
  const mi_mkdir_req& r = req.rec;
  return on_name(srv, r.path, out, [&r](int d, const char* n) {
    if (mkdirat(d, n, r.mode & 07777) < 0) return errno;
    // The caller's umask is already in the mode; undo what this process's
    // took away, keeping a set-group-id inherited from the parent.
    struct stat st {};
    if (fstatat(d, n, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      mode_t want = (st.st_mode & 06000) | (r.mode & 01777);
      if ((st.st_mode & 07777) != want) (void)fchmodat(d, n, want, AT_SYMLINK_NOFOLLOW);
    }
    give_owner(d, n, r.uid, r.gid);
    return 0;
  });
}

bool h_symlink(Server& srv, Conn&, XDR* in, XDR* out) {
  Decoded<mi_symlink_req> req(xdr_mi_symlink_req);
  if (!req.decode(in)) return false;
  const mi_symlink_req& r = req.rec;
  // The link's content is data; lookups through it stay beneath the share.
  return on_name(srv, r.path, out, [&r](int d, const char* n) {
    if (symlinkat(r.target ? r.target : "", d, n) < 0) return errno;
    give_owner(d, n, r.uid, r.gid);
    return 0;
  });
}

bool h_rename(Server& srv, Conn&, XDR* in, XDR* out) {
  Decoded<mi_rename_req> req(xdr_mi_rename_req);
  if (!req.decode(in)) return false;
  ServerPath a, b;
  if (!parse_server_path(req.rec.old_path ? req.rec.old_path : "", &a) ||
      !parse_server_path(req.rec.new_path ? req.rec.new_path : "", &b)) {
    return reply_status(out, EINVAL);
  }
  if (a.share != b.share) return reply_status(out, EXDEV);
  Target from = resolve(srv, req.rec.old_path);
  if (from.err != 0) return reply_status(out, from.err);
  Target to = resolve(srv, req.rec.new_path);
  if (to.err != 0) return reply_status(out, to.err);
  if (from.name.empty() || to.name.empty()) return reply_status(out, EBUSY);
  // Before and after: a walk for the release of space that overlaps the
  // move may have missed the name.
  space_names_moved();
  int err = renameat(from.parent.get(), from.name.c_str(), to.parent.get(), to.name.c_str()) < 0 ? errno : 0;
  space_names_moved();
  return reply_status(out, err);
}

bool h_readlink(Server& srv, Conn&, XDR* in, XDR* out) {
  Decoded<mi_path_req> req(xdr_mi_path_req);
  if (!req.decode(in)) return false;
  Target t = resolve(srv, req.rec.path ? req.rec.path : "");
  if (t.err != 0) return reply_status(out, t.err);
  if (t.name.empty()) return reply_status(out, EINVAL);
  char buf[4096];
  ssize_t n = readlinkat(t.parent.get(), t.name.c_str(), buf, sizeof buf);
  if (n < 0) return reply_status(out, errno);
  // status, length word and the padded text must fit in the reply
  if (static_cast<size_t>(n) + 8 + 3 > kReplyRoom) return reply_status(out, ENAMETOOLONG);
  std::string target(buf, static_cast<size_t>(n));
  mi_readlink_reply r{0, target.data()};
  return xdr_mi_readlink_reply(out, &r);
}

bool h_statfs(Server& srv, Conn&, XDR* in, XDR* out) {
  Decoded<mi_path_req> req(xdr_mi_path_req);
  if (!req.decode(in)) return false;
  Target t = resolve(srv, req.rec.path ? req.rec.path : "");
  if (t.err != 0) return reply_status(out, t.err);
  struct statvfs v {};
  if (fstatvfs(t.share.get(), &v) < 0) return reply_status(out, errno);
  mi_statfs_reply r{0, v.f_bsize, v.f_frsize, v.f_blocks, v.f_bfree, v.f_bavail, v.f_files,
                    v.f_ffree, v.f_favail, v.f_fsid, v.f_flag, v.f_namemax};
  return xdr_mi_statfs_reply(out, &r);
}

// Open directories of one connection.
struct OpenDir {
  Fd fd;
  bool share_root = false;
  std::vector<std::string> names;  // "." and ".." first, then the entries sorted
};

// An open directory stays while a request reads it: the close of its
// handle runs alone on the connection.
struct DirTable {
  std::mutex m;
  uint64_t next = 1;                                   // guarded by m
  std::map<uint64_t, std::unique_ptr<OpenDir>> dirs;  // guarded by m
};

DirTable& dir_table(Conn& conn) { return conn.area<DirTable>("directories"); }

bool h_open_dir(Server& srv, Conn& conn, XDR* in, XDR* out) {
  Decoded<mi_path_req> req(xdr_mi_path_req);
  if (!req.decode(in)) return false;
  int fd = share_open(srv, req.rec.path ? req.rec.path : "", O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return reply_status(out, -fd);
  auto d = std::make_unique<OpenDir>();
  d->fd = Fd(fd);
  // The listing is taken once, at open, so offsets stay stable while read.
  int dup_fd = dup(fd);
  DIR* dir = dup_fd >= 0 ? fdopendir(dup_fd) : nullptr;
  if (dir == nullptr) {
    if (dup_fd >= 0) close(dup_fd);
    return reply_status(out, errno);
  }
  while (dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    d->names.emplace_back(e->d_name);
  }
  closedir(dir);
  std::sort(d->names.begin(), d->names.end());
  // Listed like on any local file system.
  d->names.insert(d->names.begin(), {".", ".."});
  ServerPath where;
  d->share_root = parse_server_path(req.rec.path ? req.rec.path : "", &where) && where.rel.empty();
  DirTable& tab = dir_table(conn);
  uint64_t h = 0;
  {
    std::lock_guard<std::mutex> g(tab.m);
    h = tab.next++;
    tab.dirs[h] = std::move(d);
  }
  mi_open_dir_reply r{0, h};
  return xdr_mi_open_dir_reply(out, &r);
}

bool h_close_dir(Server&, Conn& conn, XDR* in, XDR* out) {
  Decoded<mi_handle_req> req(xdr_mi_handle_req);
  if (!req.decode(in)) return false;
  DirTable& tab = dir_table(conn);
  std::unique_ptr<OpenDir> gone;  // closed outside the lock
  {
    std::lock_guard<std::mutex> g(tab.m);
    auto it = tab.dirs.find(req.rec.handle);
    if (it != tab.dirs.end()) {
      gone = std::move(it->second);
      tab.dirs.erase(it);
    }
  }
  return reply_status(out, gone ? 0 : EBADF);
}

bool h_read_dir(Server&, Conn& conn, XDR* in, XDR* out) {
  Decoded<mi_read_dir_req> req(xdr_mi_read_dir_req);
  if (!req.decode(in)) return false;
  DirTable& tab = dir_table(conn);
  OpenDir* found = nullptr;
  {
    std::lock_guard<std::mutex> g(tab.m);
    auto it = tab.dirs.find(req.rec.handle);
    if (it != tab.dirs.end()) found = it->second.get();
  }
  if (found == nullptr) return reply_status(out, EBADF);
  const OpenDir& d = *found;
  uint64_t total = d.names.size();
  if (req.rec.offset > total) return put_status(out, 6);  // beyond the end of the listing
  uint32_t want = std::min(req.rec.count, kMaxReadDir);
  // The share root's parent lies outside the share: ".." there is the root
  // itself, as at the root of a file system.
  auto look = [&](uint64_t at, struct stat* st) {
    const std::string& n = d.names[static_cast<size_t>(at)];
    const char* stat_name = d.share_root && n == ".." ? "." : n.c_str();
    return fstatat(d.fd.get(), stat_name, st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  };
  // A name removed since the listing was taken has no attributes to send
  // and is left out. Clients count an entry's offset as the request's
  // offset plus its place in the reply, so a left-out name ends the batch
  // (with those right after it) and the next offset goes on behind them;
  // only at a batch's start, after a name went between two requests, is
  // one skipped in front of the entries.
  std::vector<mi_dir_entry> entries;
  size_t room = kReplyRoom - 4 - 8 - 4;
  uint64_t i = req.rec.offset;
  while (i < total && entries.size() < want) {
    struct stat st {};
    const int err = look(i, &st);
    if (err == ENOENT) {
      ++i;
      if (entries.empty()) continue;
      for (struct stat more {}; i < total && look(i, &more) == ENOENT;) ++i;
      break;
    }
    mi_dir_entry e{};
    e.name = const_cast<char*>(d.names[static_cast<size_t>(i)].c_str());
    if (err == 0) fill_attr(st, &e.attr);
    // Measured, not estimated: an entry that does not fit would fail the
    // whole reply.
    size_t need = xdr_sizeof(reinterpret_cast<xdrproc_t>(xdr_mi_dir_entry), &e);
    if (need > room) break;  // the rest comes in the next request
    room -= need;
    entries.push_back(e);
    ++i;
  }
  mi_read_dir_reply r{};
  r.status = 0;
  r.next_offset = i < total ? i : 0;
  r.entries.entries_len = static_cast<uint32_t>(entries.size());
  r.entries.entries_val = entries.data();
  return xdr_mi_read_dir_reply(out, &r);
}

}  // namespace

bool parse_server_path(const std::string& text, ServerPath* out, int* err) {
  int dummy;
  if (err == nullptr) err = &dummy;
  *err = EINVAL;
  const std::string prefix = "generic:";
  if (text.compare(0, prefix.size(), prefix) != 0) return false;
  size_t pos = prefix.size();
  // "generic:N:/..." names an open image; the path part is the same.
  size_t digits = pos;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits > pos && digits < text.size() && text[digits] == ':') pos = digits + 1;
  if (pos >= text.size() || text[pos] != '/') return false;
  std::vector<std::string> parts;
  size_t i = pos;
  while (i < text.size()) {
    while (i < text.size() && text[i] == '/') ++i;
    size_t j = text.find('/', i);
    if (j == std::string::npos) j = text.size();
    if (j > i) parts.push_back(text.substr(i, j - i));
    i = j;
  }
  if (parts.empty() || !valid_share(parts[0])) return false;
  out->share = parts[0];
  out->rel.clear();
  for (size_t k = 1; k < parts.size(); ++k) {
    if (parts[k] == ".") continue;
    if (parts[k] == "..") {
      *err = EACCES;  // never walk out of a directory by name
      return false;
    }
    if (!out->rel.empty()) out->rel += '/';
    out->rel += parts[k];
  }
  *err = 0;
  return true;
}

int share_open(Server& srv, const std::string& server_path, int flags, mode_t mode) {
  ServerPath sp;
  int perr = 0;
  if (!parse_server_path(server_path, &sp, &perr)) return -perr;
  int s = open_share(srv, sp.share);
  if (s < 0) return s;
  Fd share(s);
  return openat2_beneath(share.get(), sp.rel.empty() ? "." : sp.rel.c_str(), flags, mode);
}

gid_t group_for_new(Server& srv, const std::string& server_path, gid_t gid) {
  Target t = resolve(srv, server_path);
  return t.err == 0 && t.parent.get() >= 0 ? group_below(t.parent.get(), gid) : gid;
}

int32_t errno_to_mi(int err) {
  switch (err) {
    case 0: return 0;
    case EINVAL: return MI_STS_EINVAL;
    case ENOMEM: return MI_STS_EMALLOC;
    case EBUSY: return MI_STS_EBUSY;
    case EEXIST: return MI_STS_EEXIST;
    case EAGAIN: return MI_STS_EAGAIN;
    case ENOENT: return MI_STS_ENOENT;
    case ENOSYS: return MI_STS_ENOTSUP;
    case EPROTO: return MI_STS_EPROTO;
    case ENOSPC: return MI_STS_ENOSPC;
    case EACCES: return MI_STS_EACCESS;
    case EPERM: return MI_STS_EPERM;
    case ENXIO: return MI_STS_ENXIO;
    default: return err;
  }
}

void register_namespace_handlers() {
  static const HandlerEntry kNamespace[] = {
      {MI_STAT, h_stat, true},         {MI_SET_ATTR, h_set_attr, true},   {MI_TRUNCATE, h_truncate, true},
      {MI_UNLINK, h_unlink, true},     {MI_MKDIR, h_mkdir, true},         {MI_RMDIR, h_rmdir, true},
      {MI_RENAME, h_rename, true},     {MI_SYMLINK, h_symlink, true},     {MI_READLINK, h_readlink, true},
      {MI_STATFS, h_statfs, true},     {MI_OPEN_DIR, h_open_dir, true},   {MI_READ_DIR, h_read_dir, true},
      {MI_CLOSE_DIR, h_close_dir, true},
  };
  register_handlers(kNamespace, sizeof kNamespace / sizeof kNamespace[0]);
}

}  // namespace ombrind
