/*
 * Carries out operations on share paths by building a request on the stack, sending it through the
 * context and mapping the outcome to an errno value. Most go through send, and attribute changes
 * go through set_attr, where a filler marks the fields to change. pgn_path_stats instead puts a
 * whole batch on one session, and pgn_unlink uses exchangeWithRetry to tell a transport failure
 * from a server status. pgn_unlink returns negative errno values, the other operations that return
 * a code positive ones. Requests borrow pointers from local strings, which must live until the
 * send returns. The attribute converters also serve the open-file code.
 */
#include "common/pgn_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/pgn_context.h"
#include "lib/util.h"

namespace {

// Sends one request under the retry rule and gives the code that failed
// (transport result first, else the reply's status), reply freed.
template <typename Req, typename Rep>
int send(pgn::Context& ctx, uint32_t id, Req* req, Rep* rep, bool free_reply = true) {
  int rc = ctx.sendWithRetry(true, id, req, rep);
  // A caller that passes false, as pgn_readlink does to copy the target out, has to call
  // miFreeReply itself on success and failure alike.
  if (free_reply) miFreeReply(id, rep);
  return rc;
}

// Sends one attribute change of path, filled in by fill; what names the
// change in the failure log.
template <typename Fill>
int set_attr(pgn::Context& ctx, const char* path, const char* what, Fill fill) {
  std::string sp = pgn_server_path(ctx.share_path(), path);
  // Zeroed so that each set_ flag starts off; fill turns on only those for the fields being
  // changed.
  mi_set_attr_req req{};
  req.obj.by_handle = 0;
  req.obj.path = const_cast<char*>(sp.c_str());
  // Runs before set_attr returns, which is why the callers' lambdas may capture their arguments by
  // reference.
  fill(&req);
  mi_status_reply rep{};
  int code = send(ctx, MI_SET_ATTR, &req, &rep);
  if (code != 0) PGN_LOG(3, "Failed to set %s for path '%s': %s\n", what, path, pgn_strerror(code));
  return map_mi_error(code);
}

}  // namespace

std::string pgn_server_path(const char* share, const char* path) {
  char buf[4096];
  int n = snprintf(buf, sizeof buf, "generic:/%s/%s", share, path);
  if (n < 0) return std::string();
  // snprintf returns the length the whole text would have had, not what it stored. With n = 5000
  // the buffer holds 4095 characters and a NUL, so the length is capped there to keep the copy
  // inside buf.
  return std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

// Only the fields assigned here change; anything else in st keeps what the caller had there.
void pgn_attr_to_stat(const mi_file_attr& a, struct stat* st) {
  st->st_dev = a.dev;
  st->st_ino = a.ino;
  st->st_nlink = a.nlink;
  st->st_mode = a.mode;
  st->st_uid = a.uid;
  st->st_gid = a.gid;
  st->st_rdev = a.rdev;
  st->st_size = static_cast<off_t>(a.size);
  st->st_atim.tv_sec = a.atime.tv_sec;
  st->st_atim.tv_nsec = a.atime.tv_nsec;
  st->st_mtim.tv_sec = a.mtime.tv_sec;
  st->st_mtim.tv_nsec = a.mtime.tv_nsec;
  st->st_ctim.tv_sec = a.ctime.tv_sec;
  st->st_ctim.tv_nsec = a.ctime.tv_nsec;
  st->st_blksize = a.blksize;
  st->st_blocks = static_cast<blkcnt_t>(a.blocks);
}

// tv follows the utimensat order, access time first and modification time second. Flags are only
// ever set, never cleared, so r must come in zeroed.
void pgn_set_attr_times(mi_set_attr_req* r, const struct timespec tv[2]) {
  if (tv[0].tv_nsec != UTIME_OMIT) {
    r->set_atime = 1;
    r->atime = {tv[0].tv_sec, tv[0].tv_nsec};
  }
  if (tv[1].tv_nsec != UTIME_OMIT) {
    r->set_mtime = 1;
    r->mtime = {tv[1].tv_sec, tv[1].tv_nsec};
  }
}

void pgn_set_attr_owner(mi_set_attr_req* r, uid_t uid, gid_t gid) {
  // uid_t is unsigned, so the "leave alone" value of chown is its largest number and has to be
  // compared through the cast. An owner of 1000 with a group of -1 sets set_uid only.
  if (uid != static_cast<uid_t>(-1)) {
    r->set_uid = 1;
    r->uid = uid;
  }
  if (gid != static_cast<gid_t>(-1)) {
    r->set_gid = 1;
    r->gid = gid;
  }
}

int pgn_path_stat(pgn::Context& ctx, const char* path, struct stat* st) {
  std::string sp = pgn_server_path(ctx.share_path(), path);
  mi_object obj{0, const_cast<char*>(sp.c_str()), 0};
  mi_stat_reply rep{};
  int code = send(ctx, MI_STAT, &obj, &rep, false);
  // The attributes are read before the reply is freed below; on failure st is left untouched.
  if (code == 0) pgn_attr_to_stat(rep.attr, st);
  miFreeReply(MI_STAT, &rep);
  int err = map_mi_error(code);
  // A missing path is an ordinary answer to a stat, so it is returned without an error in the log.
  if (err != 0 && err != ENOENT) PGN_LOG(3, "Failed to stat path '%s': %s\n", path, pgn_strerror(code));
  return err;
}

void pgn_path_stats(pgn::Context& ctx, const std::vector<std::string>& paths, std::vector<struct stat>* sts,
                    std::vector<int>* errs) {
  const size_t n = paths.size();
  // Every entry starts zeroed, and a path that fails keeps its zeroed record. Results stay in the
  // order of paths, and a path listed twice gets two entries.
  sts->assign(n, {});
  errs->assign(n, EIO);
  // These vectors get their full size here and must not grow later: the requests and rq and rp
  // hold addresses of their elements and of the strings' characters.
  std::vector<std::string> sp(n);
  std::vector<mi_object> objs(n);
  std::vector<mi_stat_reply> reps(n);
  std::vector<void*> rq(n), rp(n);
  std::vector<int> results(n, 0);
  for (size_t i = 0; i < n; ++i) {
    sp[i] = pgn_server_path(ctx.share_path(), paths[i].c_str());
    objs[i] = mi_object{0, const_cast<char*>(sp[i].c_str()), 0};
    rq[i] = &objs[i];
    rp[i] = &reps[i];
  }
  // The local shared_ptr keeps the session, and with it the client in use, alive until the batch
  // is done, even if the context moves to another one.
  std::shared_ptr<pgn::MISession> session = ctx.currentSession();
  miSendRequests(session->client(), MI_STAT, n, rq.data(), rp.data(), results.data());
  for (size_t i = 0; i < n; ++i) {
    // A request's own send result comes first; the reply's status counts only when that result is
    // 0. One failed path does not affect the others.
    const int code = results[i] != 0 ? results[i] : reps[i].status;
    if (code == 0) pgn_attr_to_stat(reps[i].attr, &(*sts)[i]);
    (*errs)[i] = map_mi_error(code);
    // Done for failed entries too, after the attributes have been copied out.
    miFreeReply(MI_STAT, &reps[i]);
  }
}

int pgn_path_set_times(pgn::Context& ctx, const char* path, const struct timespec tv[2]) {
  return set_attr(ctx, path, "times", [&](mi_set_attr_req* req) { pgn_set_attr_times(req, tv); });
}

int pgn_path_set_mode(pgn::Context& ctx, const char* path, mode_t mode) {
  return set_attr(ctx, path, "mode", [&](mi_set_attr_req* req) {
    req->set_mode = 1;
    req->mode = mode;
  });
}

int pgn_path_set_owner(pgn::Context& ctx, const char* path, uid_t uid, gid_t gid) {
  return set_attr(ctx, path, "owner", [&](mi_set_attr_req* req) { pgn_set_attr_owner(req, uid, gid); });
}

int pgn_path_truncate(pgn::Context& ctx, const char* path, uint64_t size) {
  std::string sp = pgn_server_path(ctx.share_path(), path);
  mi_truncate_req req{{0, const_cast<char*>(sp.c_str()), 0}, size};
  mi_status_reply rep{};
  int code = send(ctx, MI_TRUNCATE, &req, &rep);
  if (code != 0) {
    PGN_LOG(3, "Failed to truncate path '%s' to %lu: %s\n", path, static_cast<unsigned long>(size),
            pgn_strerror(code));
  }
  return map_mi_error(code);
}

// Only link_path is turned into a server path. The target is sent exactly as given, since a link's
// content is text to be resolved by whoever follows it.
int pgn_symlink(pgn::Context& ctx, const char* target, const char* link_path) {
  std::string sp = pgn_server_path(ctx.share_path(), link_path);
  mi_symlink_req req{const_cast<char*>(target), const_cast<char*>(sp.c_str()), ctx.getUid(), ctx.getGid()};
  mi_status_reply rep{};
  int code = send(ctx, MI_SYMLINK, &req, &rep);
  if (code != 0) {
    PGN_LOG(3, "Failed to create symlink '%s' with content %s: %s\n", link_path, target, pgn_strerror(code));
  }
  return map_mi_error(code);
}

int pgn_readlink(pgn::Context& ctx, const char* path, char* buf, size_t size) {
  std::string sp = pgn_server_path(ctx.share_path(), path);
  mi_path_req req{const_cast<char*>(sp.c_str())};
  mi_readlink_reply rep{};
  int code = send(ctx, MI_READLINK, &req, &rep, false);
  if (code == 0) {
    // With no room even for the NUL nothing can be copied, so this becomes EINVAL although the
    // server answered; the reply is still freed below.
    if (size == 0) {
      PGN_LOG(3, "Failed to read symlink '%s' with buffer size %zu: %s\n", path, size, pgn_strerror(EINVAL));
      code = EINVAL;
    } else {
      // A target that does not fit is cut without an error: "abcdef" with size 4 gives "abc" and a
      // result of 0. Unlike readlink(2), the length is not returned.
      util_strlcpy(buf, rep.target ? rep.target : "", size);
    }
  }
  miFreeReply(MI_READLINK, &rep);
  return map_mi_error(code);
}

int pgn_statfs(pgn::Context& ctx, const char* path, struct statvfs* st) {
  std::string sp = pgn_server_path(ctx.share_path(), path);
  mi_path_req req{const_cast<char*>(sp.c_str())};
  mi_statfs_reply rep{};
  int code = send(ctx, MI_STATFS, &req, &rep);
  if (code != 0) {
    PGN_LOG(3, "Failed to get filesystem info for path '%s': %s\n", path, pgn_strerror(code));
    return map_mi_error(code);
  }
  // Block counts are copied unscaled; in statvfs they are in units of f_frsize, not f_bsize.
  st->f_bsize = rep.bsize;
  st->f_frsize = rep.frsize;
  st->f_blocks = rep.blocks;
  st->f_bfree = rep.bfree;
  st->f_bavail = rep.bavail;
  st->f_files = rep.files;
  st->f_ffree = rep.ffree;
  st->f_favail = rep.favail;
  st->f_fsid = rep.fsid;
  st->f_flag = rep.flag;
  st->f_namemax = rep.namemax;
  return 0;
}

int pgn_unlink(pgn::Context& ctx, const char* path) {
  PGN_LOG(8, "ENTER %s: path '%s'\n", "unlink", path);
  std::string sp = pgn_server_path(ctx.share_path(), path);
  mi_path_req req{const_cast<char*>(sp.c_str())};
  mi_status_reply rep{};
  // The transport result and the server's status stay separate here, so a failed exchange can
  // become -EIO whatever its code, while a refusal by the server keeps its own errno.
  int rc = ctx.exchangeWithRetry(true, MI_UNLINK, &req, &rep);
  int result = 0;
  if (rc != 0) {
    PGN_LOG(3, "Message(MI_UNLINK) send failed: %s\n", pgn_strerror(rc));
    // A name too long for one request is the caller's, not the link's.
    result = rc == ENAMETOOLONG ? -ENAMETOOLONG : -EIO;
  } else if (rep.status != 0) {
    PGN_LOG(3, "Received error from server: %s\n", pgn_strerror(rep.status));
    result = -map_mi_error(rep.status);
  }
  miFreeReply(MI_UNLINK, &rep);
  PGN_LOG(8, "EXIT %s: rc %d \n", "unlink", result);
  return result;
}
