/*
 * Turns directory calls on a share into server requests and their outcome into 0 or a negative
 * errno. mkdir, rmdir and rename each build the server path, make one exchange through the context
 * and pass both the transport result and the reply's status to finish. make_parent_directories
 * calls mkdir once for each leading part of a path. Requests hold raw pointers into local strings,
 * which must live until the exchange returns.
 */
#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "common/pgn_context.h"
#include "common/pgn_directory.h"
#include "common/pgn_file.h"

namespace pgn {

namespace {

// Result for FUSE of a directory change: a transport failure is EIO (a name
// too long for one request stays ENAMETOOLONG), a status its errno.
int finish(const char* op, int rc, int32_t status) {
  // Tested before the status: replies start zeroed, so after a failed exchange a status of 0 could
  // pass for success.
  if (rc != 0) {
    PGN_LOG(3, "Message(%s) send failed: %s\n", op, pgn_strerror(rc));
    return rc == ENAMETOOLONG ? -ENAMETOOLONG : -EIO;
  }
  if (status != 0) {
    PGN_LOG(3, "Received error from server: %s\n", pgn_strerror(status));
    return -map_mi_error(status);
  }
  return 0;
}

}  // namespace

// The request borrows sp's characters, so sp must outlive the exchange; a temporary would dangle.
// 0x4000 is S_IFDIR: mode 0755 goes out as 040755.
mi_mkdir_req mkdir_request(Context& ctx, const std::string& sp, mode_t mode) {
  return mi_mkdir_req{const_cast<char*>(sp.c_str()), static_cast<uint32_t>(mode) | 0x4000, ctx.getUid(), ctx.getGid()};
}

int mkdir(Context& ctx, const char* path, mode_t mode) {
  PGN_LOG(8, "ENTER %s: path '%s', mode %#o\n", "mkdir", path, static_cast<unsigned>(mode));
  std::string sp = pgn_server_path(ctx.share_path(), path);
  mi_mkdir_req req = mkdir_request(ctx, sp, mode);
  mi_status_reply rep{};
  int rc = ctx.exchangeWithRetry(true, MI_MKDIR, &req, &rep);
  int result = finish("MI_MKDIR", rc, rep.status);
  PGN_LOG(8, "EXIT %s: rc %d \n", "mkdir", result);
  miFreeReply(MI_MKDIR, &rep);
  return result;
}

int rmdir(Context& ctx, const char* path) {
  PGN_LOG(8, "ENTER %s: path '%s'\n", "rmdir", path);
  std::string sp = pgn_server_path(ctx.share_path(), path);
  mi_path_req req{const_cast<char*>(sp.c_str())};
  mi_status_reply rep{};
  int rc = ctx.exchangeWithRetry(true, MI_RMDIR, &req, &rep);
  int result = finish("MI_RMDIR", rc, rep.status);
  PGN_LOG(8, "EXIT %s: rc %d \n", "rmdir", result);
  miFreeReply(MI_RMDIR, &rep);
  return result;
}

int rename(Context& ctx, const char* path, const char* new_path) {
  std::string from = pgn_server_path(ctx.share_path(), path);
  std::string to = pgn_server_path(ctx.share_path(), new_path);
  mi_rename_req req{};
  req.old_path = from.data();
  req.new_path = to.data();
  mi_status_reply rep{};
  int rc = ctx.exchangeWithRetry(true, MI_RENAME, &req, &rep);
  int result = finish("MI_RENAME", rc, rep.status);
  miFreeReply(MI_RENAME, &rep);
  return result;
}

// For "/a/b/c" this makes "/a", then "/a/b"; the last part is made only when a slash follows it.
// Directories made before a failure stay.
int make_parent_directories(Context& ctx, const char* path, int32_t mode) {
  std::string rest = path;
  std::string accumulated;
  while (rest.size() > 1) {
    // Searching from 1 steps over the leading slash; from 0 it would find that one again and rest
    // would never shrink.
    size_t slash = rest.find('/', 1);
    if (slash == std::string::npos) break;
    accumulated += rest.substr(0, slash);
    rest = rest.substr(slash);
    int rc = mkdir(ctx, accumulated.c_str(), static_cast<mode_t>(mode));
    if (rc != 0 && rc != -EEXIST) return rc;
  }
  return 0;
}

}  // namespace pgn
