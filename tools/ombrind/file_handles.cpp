#include "tools/ombrind/file_handles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/com_util.h"
#include "common/mi_xdr.h"
#include "tools/ombrind/data_path.h"
#include "tools/ombrind/namespace.h"

namespace ombrind {

namespace {

constexpr const char kArea[] = "files";

// Access bits of MI_OPEN_FILE_V2.
constexpr uint32_t kRead = 1, kWrite = 2, kExclusive = 4, kCreate = 8, kReadWrite = 16;

// A descriptor stays open while a request uses it: the close of its handle
// runs alone on the connection.
struct OpenFiles {
  std::mutex m;
  std::map<uint64_t, int> fds;  // guarded by m
  ~OpenFiles() {
    for (auto& [id, fd] : fds) close(fd);
  }
};

std::atomic<uint64_t> g_next_id{1};

OpenFiles& files_of(Conn& conn) { return conn.area<OpenFiles>(kArea); }

bool h_open_file(Server& srv, Conn& conn, XDR* in, XDR* out) {
  Decoded<mi_open_file_req> req(xdr_mi_open_file_req);
  if (!req.decode(in)) return false;
  const mi_open_file_req& r = req.rec;
  uint32_t mode_bits = r.flags & (kRead | kWrite | kReadWrite);
  if (mode_bits != kRead && mode_bits != kWrite && mode_bits != kReadWrite) {
    return put_status(out, MI_STS_EINVAL);
  }
  const char* path = r.path != nullptr ? r.path : "";
  const mode_t mode = r.mode & 07777;
  // The server holds every file read-write so that the by-handle forms
  // (truncate, times) work whatever the caller's access mode.
  bool created = false;
  int fd;
  if (r.flags & kCreate) {
    fd = share_open(srv, path, O_RDWR | O_CREAT | O_EXCL, mode);
    created = fd >= 0;
    if (fd == -EEXIST && !(r.flags & kExclusive)) fd = share_open(srv, path, O_RDWR, 0);
  } else {
    fd = share_open(srv, path, O_RDWR, 0);
  }
  if ((fd == -EACCES || fd == -EROFS || fd == -ETXTBSY) && mode_bits == kRead)
    fd = share_open(srv, path, O_RDONLY, 0);
  if (fd < 0) return put_status(out, errno_to_mi(-fd));
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    close(fd);
    return put_status(out, errno_to_mi(err));
  }
  if (created) {
    // A new file has no extents. Without birth times a map is known by
    // device and inode alone, and a deleted file's map would pass to the
    // next file given its inode: its holes would read the old file's data.
    if (srv.on_truncate) srv.on_truncate(srv, fd, 0);
    // A new file belongs to the caller and has exactly the requested mode.
    const gid_t gid = r.gid != UINT32_MAX ? group_for_new(srv, path, r.gid) : r.gid;
    if ((r.uid != UINT32_MAX || gid != UINT32_MAX) && fchown(fd, r.uid, gid) != 0)
      logf("open: fchown %s: %s\n", log_text(path).c_str(), strerror(errno));
    if (fchmod(fd, mode) != 0) logf("open: fchmod %s: %s\n", log_text(path).c_str(), strerror(errno));
  }
  uint64_t id = g_next_id.fetch_add(1);
  {
    OpenFiles& f = files_of(conn);
    std::lock_guard<std::mutex> g(f.m);
    f.fds[id] = fd;
  }
  mi_open_file_reply rep{};
  rep.status = 0;
  rep.image_flags = data_path_config().open_flags;
  rep.handle = id;
  return xdr_mi_open_file_reply(out, &rep);
}

bool h_close_file(Server&, Conn& conn, XDR* in, XDR* out) {
  Decoded<mi_close_file_req> req(xdr_mi_close_file_req);
  if (!req.decode(in)) return false;
  OpenFiles& f = files_of(conn);
  mi_status_u32_reply rep{};
  int fd = -1;
  {
    std::lock_guard<std::mutex> g(f.m);
    auto it = f.fds.find(req.rec.handle);
    if (it != f.fds.end()) {
      fd = it->second;
      f.fds.erase(it);
    }
  }
  rep.status = fd < 0 ? errno_to_mi(EBADF) : close(fd) == 0 ? 0 : errno_to_mi(errno);
  return xdr_mi_status_u32_reply(out, &rep);
}

bool h_fsync(Server&, Conn& conn, XDR* in, XDR* out) {
  Decoded<mi_fsync_req> req(xdr_mi_fsync_req);
  if (!req.decode(in)) return false;
  int fd = file_handle_fd(conn, req.rec.handle);
  if (fd < 0) return put_status(out, errno_to_mi(-fd));
  // The file's data is its extents (the pool has them on disk already):
  // their journal and the holds are committed, with whatever else waits
  // (one commit for every fsync meanwhile), then the file itself.
  if (!commit_data_path()) return put_status(out, errno_to_mi(errno));
  int rc = req.rec.datasync ? fdatasync(fd) : fsync(fd);
  return put_status(out, rc == 0 ? 0 : errno_to_mi(errno));
}

}  // namespace

int file_handle_fd(Conn& conn, uint64_t id) {
  OpenFiles& f = files_of(conn);
  std::lock_guard<std::mutex> g(f.m);
  auto it = f.fds.find(id);
  return it == f.fds.end() ? -EBADF : it->second;
}

void register_file_handlers(Server& srv) {
  static const HandlerEntry kFiles[] = {
      {MI_OPEN_FILE_V2, h_open_file, true},
      {MI_CLOSE_FILE, h_close_file, true},
      {MI_FSYNC, h_fsync, true},
  };
  register_handlers(kFiles, sizeof kFiles / sizeof kFiles[0]);
  srv.file_handle_fd = file_handle_fd;
}

}  // namespace ombrind
