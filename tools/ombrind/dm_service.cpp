/*
 * Serves remote file operations (open, read, write, sync, delete, extended attributes) on the tree
 * ROOT/dm over an xcomm endpoint. run_dm_service polls for messages, and each connection has a
 * DmSession, made when it opens and deleted when it closes, that holds its table of open files. A
 * request body goes to DmSession::handle, which decodes the 16-byte header, does the work and
 * fills one reply, its status an errno value or 0. One loop handles the requests in turn, so the
 * session code takes no locks, and a slow fsync holds up other clients too.
 */
#include "tools/ombrind/dm_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <netdb.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/util.h"
#include "lib/xcomm.h"
#include "lib/xcomm_marshal.h"
#include "lib/xcomm_ssl.h"

namespace ombrind {

namespace {

constexpr uint8_t kConfig = 0, kOpen = 1, kClose = 2, kRead = 3, kWrite = 4, kDelete = 7, kSyncRelease = 8,
                  kSync = 9, kSetXattr = 10, kGetXattr = 11;
// Told to the client in the answer to kConfig; reads and writes here are bounded by kMaxBody
// instead.
constexpr uint32_t kPageSize = 262144;
// Counts characters without the closing NUL.
constexpr size_t kPathMax = 254;
// Limit per session. It keeps handles far below 0xFFFF, which the attribute commands take to mean
// "named by path"; a raised limit must stay below that value.
constexpr size_t kMaxFiles = 4096;
// Largest request body taken in: a write of 8 MiB (the client sends pages).
constexpr uint32_t kMaxBody = 16 + (8u << 20);
constexpr size_t kMaxXattr = 65536;

// Big-endian. The casts come before the shifts because a byte of 0x80 or more, shifted by 24 as an
// int, would reach the sign bit.
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void put32(std::vector<uint8_t>* v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v->push_back(static_cast<uint8_t>(x >> s));
}
void put64(std::vector<uint8_t>* v, uint64_t x) {
  for (int s = 56; s >= 0; s -= 8) v->push_back(static_cast<uint8_t>(x >> s));
}

// Opens path beneath dir_fd; an escape is EACCES.
int open_beneath(int dir_fd, const std::string& path, int flags, mode_t mode) {
  // Starts zeroed because openat2 refuses unknown non-zero fields; it also refuses a mode without
  // O_CREAT, hence the choice below.
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  // The kernel checks the whole walk, so neither ".." nor a symbolic link can lead out of dir_fd;
  // such a path fails with EXDEV, turned into EACCES below.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
  if (fd < 0 && errno == EXDEV) errno = EACCES;
  return static_cast<int>(fd);
}

// A NUL-terminated text of at most max characters at *pos in [p, end);
// false when there is none.
bool take_text(const uint8_t* p, size_t len, size_t* pos, size_t max, std::string* out) {
  // Needs *pos <= len, or the subtraction wraps; callers check the fixed part's length first. With
  // *pos equal to len nothing is searched and the result is false.
  const void* nul = std::memchr(p + *pos, 0, len - *pos);
  if (nul == nullptr) return false;
  size_t n = static_cast<const uint8_t*>(nul) - (p + *pos);
  if (n > max) return false;
  out->assign(reinterpret_cast<const char*>(p + *pos), n);
  *pos += n + 1;
  // *pos now stands behind the NUL, ready for the next field: "/a" read at 32 leaves 35. On
  // failure it is unchanged.
  return true;
}

// A client path as a path beneath the root: leading slashes dropped.
bool relative(const std::string& path, std::string* out) {
  // "//a/b" becomes "a/b"; an empty path or one of slashes alone is refused. A ".." passes here
  // and is left to open_beneath.
  size_t i = path.find_first_not_of('/');
  if (i == std::string::npos) return false;
  *out = path.substr(i);
  return true;
}

}  // namespace

// One slot of a session's file table. It owns fd, so emptying the slot or deleting the session
// closes the file. reserve_left counts bytes preallocated by kWrite and not yet used up by writes.
struct DmSession::Open {
  int fd = -1;
  uint64_t reserve_left = 0;
  ~Open() {
    if (fd >= 0) close(fd);
  }
};

// dir_fd is borrowed: the session never closes it, so it must stay open as long as the session
// lives.
DmSession::DmSession(int dir_fd, uint16_t reserve_mb) : dir_fd_(dir_fd), reserve_mb_(reserve_mb) {}
// Defined here, where Open is a complete type, as destroying the table's entries requires.
DmSession::~DmSession() = default;

// Carries out one request and overwrites *reply with a header and payload. False, with *reply
// untouched, only for a body shorter than the header; other errors, an unknown command included,
// still give a reply with a status.
bool DmSession::handle(const uint8_t* body, size_t len, std::vector<uint8_t>* reply) {
  if (len < 16) return false;
  dm_msg_hdr_t h{};
  dm_decode_hdr(nullptr, body, &h);
  // The length comes in two halves: len_u 2 and a low half of 0 make 131072. In replies the low
  // half carries the status instead.
  const uint32_t dlen = static_cast<uint32_t>(h.len_u) << 16 | h.len_l_or_status;
  const uint8_t* rest = body + 16;
  const size_t rest_len = len - 16;
  std::vector<uint8_t> payload;
  size_t data_len = 0;  // a read's data, already behind the reply's header
  int status = 0;
  // Replies repeat the request's handle; only a successful kOpen puts a new one here.
  uint16_t fh = h.server_fh;
  // Null for a handle beyond the table and for a closed slot; need_file turns that into EBADF for
  // the commands that need a file.
  Open* file = h.server_fh < files_.size() ? files_[h.server_fh].get() : nullptr;
  auto need_file = [&]() {
    if (file == nullptr) status = EBADF;
    return file != nullptr;
  };
  switch (h.cmd) {
    case kConfig: {
      if (len != 32) {
        status = EINVAL;
        break;
      }
      // The payload is 16 bytes: page size, two zero words, two zero bytes and the reserve in MiB,
      // high byte first.
      put32(&payload, kPageSize);
      put32(&payload, 0);
      put32(&payload, 0);
      payload.push_back(0);
      payload.push_back(0);
      payload.push_back(static_cast<uint8_t>(reserve_mb_ >> 8));
      payload.push_back(static_cast<uint8_t>(reserve_mb_));
      break;
    }
    case kOpen: {
      std::string path, rel;
      // The path follows 32 fixed bytes, of which only the mode word at 24 is read.
      size_t pos = 32;
      if (rest_len < 32 || !take_text(rest, rest_len, &pos, kPathMax, &path) || !relative(path, &rel)) {
        status = EINVAL;
        break;
      }
      const uint32_t mode = get32(rest + 24);
      // Bit 8 (read only) wins over bit 1 (read and write); with neither the file is write only.
      // Mode 3 thus gives O_RDWR with O_CREAT, and mode 7 adds O_TRUNC.
      int flags = (mode & 8) ? O_RDONLY : (mode & 1) ? O_RDWR : O_WRONLY;
      if (mode & 2) flags |= O_CREAT;
      if (mode & 4) flags |= O_TRUNC;
      size_t slot = 0;
      while (slot < files_.size() && files_[slot]) ++slot;
      // Checked before the open, so that a full table neither creates nor truncates a file.
      if (slot >= kMaxFiles) {
        status = EMFILE;
        break;
      }
      int fd = open_beneath(dir_fd_, rel, flags, 0644);
      struct stat st {};
      if (fd < 0) {
        status = errno;
        break;
      }
      if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        status = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        close(fd);
        break;
      }
      // The lowest free slot is reused; the table grows only when there is none, and only after
      // the open succeeded.
      if (slot == files_.size()) files_.emplace_back();
      files_[slot] = std::make_unique<Open>();
      files_[slot]->fd = fd;
      fh = static_cast<uint16_t>(slot);
      // 32 bytes in all: owner, group, mode, a zero word, the 64-bit size and two zero words.
      put32(&payload, st.st_uid);
      put32(&payload, st.st_gid);
      put32(&payload, st.st_mode);
      put32(&payload, 0);
      put64(&payload, static_cast<uint64_t>(st.st_size));
      put32(&payload, 0);
      put32(&payload, 0);
      break;
    }
    case kClose:
      // The slot stays in the table, empty, so the other handles keep their numbers.
      if (need_file()) files_[h.server_fh].reset();
      break;
    case kSync:
    case kSyncRelease:
      // Both commands do the same: the file stays open after kSyncRelease too, until kClose or the
      // end of the session.
      if (need_file() && fsync(file->fd) != 0) status = errno;
      break;
    case kRead: {
      if (!need_file()) break;
      // dlen is the client's number, so it is limited to 8 MiB before the buffer is sized by it.
      if (dlen > kMaxBody - 16) {
        status = EINVAL;
        break;
      }
      // Read straight behind the reply's header.
      reply->resize(16 + dlen);
      ssize_t n = pread(file->fd, reply->data() + 16, dlen, static_cast<off_t>(h.offset));
      // At or beyond the end of the file pread gives fewer bytes or 0; that is no error, and the
      // reply is cut to what was read.
      data_len = n < 0 ? 0 : static_cast<size_t>(n);
      if (n < 0) status = errno;
      break;
    }
    case kWrite: {
      if (!need_file()) break;
      if (dlen != rest_len) {
        status = EINVAL;
        break;
      }
      if (reserve_mb_ != 0 && file->reserve_left < dlen) {
        const uint64_t step = static_cast<uint64_t>(reserve_mb_) << 20;
        // FALLOC_FL_KEEP_SIZE takes blocks without moving the end of the file, so clients do not
        // see the reserve as file size. A failure ends the request before any data is written.
        if (fallocate(file->fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(h.offset), static_cast<off_t>(step)) != 0) {
          status = errno == ENOSPC ? ENOSPC : errno;
          break;
        }
        file->reserve_left += step;
      }
      if (reserve_mb_ != 0) file->reserve_left -= dlen;
      size_t done = 0;
      // pwrite may take only part of the data, so it goes on from done. After an error the part
      // already written stays in the file, and the reply does not say how much that was.
      while (done < rest_len) {
        ssize_t n = pwrite(file->fd, rest + done, rest_len - done, static_cast<off_t>(h.offset + done));
        if (n <= 0) {
          status = n < 0 ? errno : ENOSPC;
          break;
        }
        done += static_cast<size_t>(n);
      }
      break;
    }
    case kDelete: {
      std::string path, rel;
      size_t pos = 0;
      if (!take_text(rest, rest_len, &pos, kPathMax, &path) || !relative(path, &rel)) {
        status = EINVAL;
        break;
      }
      // unlinkat has no resolve flags, so the parent is opened beneath the root and only the last
      // name is removed in it: "a/b/c" splits into "a/b" and "c", plain "c" into "." and "c". A
      // link as last name is itself removed, not followed.
      size_t slash = rel.rfind('/');
      std::string dir = slash == std::string::npos ? "." : rel.substr(0, slash);
      std::string base = slash == std::string::npos ? rel : rel.substr(slash + 1);
      // A trailing slash, as in "a/b/", leaves an empty base and is EINVAL.
      if (base.empty() || base == "." || base == "..") {
        status = base == ".." ? EACCES : EINVAL;
        break;
      }
      int pfd = open_beneath(dir_fd_, dir, O_PATH | O_DIRECTORY, 0);
      if (pfd < 0) {
        status = errno;
        break;
      }
      // Without AT_REMOVEDIR this removes no directories.
      if (unlinkat(pfd, base.c_str(), 0) != 0) status = errno;
      close(pfd);
      break;
    }
    case kSetXattr:
    case kGetXattr: {
      std::string path, rel, name;
      size_t pos = 4;
      if (rest_len < 4) {
        status = EINVAL;
        break;
      }
      // For kSetXattr the exact size of the value that follows; for kGetXattr the most the client
      // will take.
      const uint32_t vlen = get32(rest);
      int fd = -1;
      bool own = false;
      // Handle 0xFFFF means that a path stands before the attribute's name; any other handle must
      // be an open file.
      if (h.server_fh == 0xFFFF) {
        if (!take_text(rest, rest_len, &pos, kPathMax, &path) || !relative(path, &rel)) {
          status = EINVAL;
          break;
        }
      } else if (!need_file()) {
        break;
      }
      // 250 characters and the prefix "user." make 255, the longest attribute name Linux takes.
      if (!take_text(rest, rest_len, &pos, 250, &name) || name.empty()) {
        status = EINVAL;
        break;
      }
      if (h.server_fh == 0xFFFF) {
        // O_NONBLOCK keeps the open of a FIFO without a writer from blocking the service loop.
        fd = open_beneath(dir_fd_, rel, O_RDONLY | O_NONBLOCK, 0);
        if (fd < 0) {
          status = errno;
          break;
        }
        // Only a descriptor opened here is closed below; one from the table belongs to its slot.
        own = true;
      } else {
        fd = file->fd;
      }
      const std::string key = "user." + name;
      if (h.cmd == kSetXattr) {
        if (rest_len - pos != vlen || vlen > kMaxXattr) {
          status = EINVAL;
        } else if (fsetxattr(fd, key.c_str(), rest + pos, vlen, 0) != 0) {
          status = errno;
        }
      } else {
        // Capped so that the client's number cannot ask for more than 64 KiB of memory.
        std::vector<uint8_t> value(std::min<size_t>(vlen, kMaxXattr));
        ssize_t n = fgetxattr(fd, key.c_str(), value.data(), value.size());
        if (n < 0 && errno == ERANGE) {
          // Too small: the length it needs.
          ssize_t need = fgetxattr(fd, key.c_str(), nullptr, 0);
          status = ERANGE;
          // A value of 300 bytes asked for with vlen 10 gives ERANGE and the number 300, so the
          // client can ask again with enough room.
          put32(&payload, need > 0 ? static_cast<uint32_t>(need) : 0);
        } else if (n < 0) {
          status = errno;
          put32(&payload, 0);
        } else {
          // The value's length, then the value (shrunk in place).
          value.resize(static_cast<size_t>(n));
          // The length goes in front in big-endian order, as put32 writes it: a 5-byte value is
          // sent as 0, 0, 0, 5 and then its bytes.
          value.insert(value.begin(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                       static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
          payload.swap(value);
        }
      }
      if (own) close(fd);
      break;
    }
    default:
      status = ENOSYS;
      break;
  }
  if (h.cmd == kRead) {
    // Cuts the buffer to the bytes read, which already lie in place; a read refused earlier leaves
    // the header alone.
    reply->resize(16 + data_len);
  } else {
    reply->assign(16 + payload.size(), 0);
  }
  dm_msg_hdr_t r{};
  r.cmd = h.cmd;
  // The status takes the low length field and the high one stays 0, so a client learns the amount
  // of data read from the size of the message.
  r.len_l_or_status = static_cast<uint16_t>(status);
  r.server_fh = fh;
  r.client_slot = h.client_slot;
  r.offset = h.offset;
  dm_encode_hdr(nullptr, reply->data(), &r);
  // Reads leave payload empty, so their data is not overwritten here.
  if (!payload.empty()) std::memcpy(reply->data() + 16, payload.data(), payload.size());
  return true;
}

namespace {

// What the connection callbacks need, reached through endp->owner. It lives on run_dm_service's
// stack.
struct Service {
  int dir_fd = -1;
  uint16_t reserve_mb = 0;
};

// Picks the buffer for an incoming message from its header alone, before handle sees it. Null for
// bodies outside 16 to kMaxBody bytes, for an ACK with a body and for other message types.
xcomm_msg_t* alloc_msg(xcomm_endp_t*, xcomm_fd_t*, const xcomm_hdr_t* hdr) {
  uint32_t body = xcomm_hdr_body_len(*hdr);
  if (hdr->type == XCOMM_MSG_ACK) return body == 0 ? xcomm_msg_new(0) : nullptr;
  if (hdr->type != XCOMM_MSG_REQUEST || body < 16 || body > kMaxBody) return nullptr;
  return xcomm_msg_new(body);
}

// Each connection gets its own session, so a handle means nothing on another connection. The
// connection's object pointer owns it until on_closed.
int on_new_conn(xcomm_endp_t* endp, xcomm_fd_t* fd) {
  auto* svc = static_cast<Service*>(endp->owner);
  xcomm_fd_set_object(fd, new DmSession(svc->dir_fd, svc->reserve_mb));
  return 0;
}

// Deleting the session closes the files the client left open. The pointer is cleared because the
// service loop tests it before using a session.
void on_closed(xcomm_endp_t*, xcomm_fd_t* fd, int) {
  delete static_cast<DmSession*>(xcomm_fd_get_object(fd));
  xcomm_fd_set_object(fd, nullptr);
}

bool loopback(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  bool ok = true;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) != 127) ok = false;
  }
  freeaddrinfo(found);
  return ok;
}

// Looks only for the directory; whether its certificates can be used shows when run_dm_service
// loads them.
bool has_tls(const std::string& root) {
  struct stat st {};
  return stat((root + "/tls").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Returns the reason not to start, or an empty text when the options will do.
std::string dm_service_check(const DmOptions& opt) {
  if (!has_tls(opt.root) && !loopback(opt.host))
    return "--dm serves only a loopback address unless " + opt.root +
           "/tls holds certificates (the data mover has no login)";
  return "";
}

// Blocks its thread until *stop is non-zero. *state becomes 1 once the endpoint listens and 2
// after a failure or the end; the result is 1 for a failed start, 0 after a stop.
int run_dm_service(const DmOptions& opt, const std::atomic<int>* stop, std::atomic<int>* state) {
  auto fail = [&](const std::string& why) {
    fprintf(stderr, "ombrind: data mover: %s\n", why.c_str());
    *state = 2;
    return 1;
  };
  std::string why = dm_service_check(opt);
  if (!why.empty()) return fail(why);
  const std::string dir = opt.root + "/dm";
  // A directory left by an earlier run is used again, files included.
  if (mkdir(dir.c_str(), 0755) < 0 && errno != EEXIST) return fail("cannot create " + dir + ": " + strerror(errno));
  Service svc;
  svc.reserve_mb = opt.reserve_mb;
  svc.dir_fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (svc.dir_fd < 0) return fail("cannot open " + dir + ": " + strerror(errno));
  xcomm_ctx_t ctx;
  if (xcomm_ctx_init(&ctx) < 0) {
    close(svc.dir_fd);
    return fail("cannot initialise the transport");
  }
  ctx.interrupt = 1;
  xcomm_endp_t endp;
  const std::string name = "5900@" + opt.host;
  int rc = xcomm_endp_init(&ctx, &endp, name.c_str(), 64, 65535, 5900, 0);
  if (rc < 0) {
    xcomm_ctx_shutdown(&ctx);
    close(svc.dir_fd);
    return fail("cannot listen on " + name + ": " + file_error_string(rc));
  }
  // Owner and callbacks are set before the endpoint listens, since on_new_conn reads the owner for
  // the first connection.
  endp.owner = &svc;
  endp.alloc_msg = alloc_msg;
  endp.new_conn_cb = on_new_conn;
  endp.closed_cb = on_closed;
  // With a tls directory present, a failure to load it ends the start; there is no falling back to
  // a plain connection.
  if (has_tls(opt.root)) {
    rc = xcomm_ssl_initialize_config((opt.root + "/tls").c_str(), &endp);
    if (rc == 0) rc = xcomm_ssl_initialize_ctx(&endp);
    if (rc < 0) {
      xcomm_ctx_shutdown(&ctx);
      close(svc.dir_fd);
      return fail("cannot use the TLS certificates in " + opt.root + "/tls");
    }
    endp.tls_flags |= XCOMM_TLS_REQUIRED;
  }
  rc = xcomm_endp_listen(&ctx, &endp);
  if (rc < 0) {
    xcomm_ctx_shutdown(&ctx);
    close(svc.dir_fd);
    return fail("cannot listen on " + name + ": " + file_error_string(rc));
  }
  printf("ombrind: data mover listening on %s\n", name.c_str());
  fflush(stdout);
  *state = 1;
  std::vector<uint8_t> reply;
  while (stop->load() == 0) {
    xcomm_msg_t* m = nullptr;
    rc = xcomm_endp_wait(&ctx, &endp, &m, XCOMM_QUEUE_POLL, 0);
    if (rc < 0 || m == nullptr) {
      // With nothing queued, waits up to 0.2 seconds without taking a message; the next round
      // polls for it. The limit lets *stop be noticed on an idle service.
      timeval tv{0, 200000};
      (void)xcomm_endp_wait(&ctx, &endp, nullptr, &tv, 0);
      continue;
    }
    if (m->hdr.type != XCOMM_MSG_REQUEST || m->status != XCOMM_MSG_COMPLETED) {
      xcomm_release_msg(m);
      continue;
    }
    auto* session = static_cast<DmSession*>(xcomm_fd_get_object(m->fd));
    const uint8_t* body = static_cast<const uint8_t*>(m->sgl[0].iov_base);
    // A request without a session, or one handle rejects, is dropped without a reply.
    if (session == nullptr || !session->handle(body, m->sgl[0].iov_len, &reply)) {
      xcomm_release_msg(m);
      continue;
    }
    xcomm_msg_t* r = xcomm_msg_new(reply.size());
    if (r != nullptr) {
      std::memcpy(r->sgl[0].iov_base, reply.data(), reply.size());
      r->hdr.type = XCOMM_MSG_REPLY;
      // The request's rpc_id and tag are copied so that the reply can be matched to it.
      r->hdr.rpc_id = m->hdr.rpc_id;
      r->hdr.tag = m->hdr.tag;
      r->fd = m->fd;
      // The reply is released here only if sending failed; after a successful send it is not
      // touched again.
      if (xcomm_send_msg(&ctx, &endp, r, 0) < 0) xcomm_release_msg(r);
    }
    xcomm_release_msg(m);
  }
  // The transport goes down before dir_fd is closed, because the sessions use that descriptor.
  xcomm_ctx_shutdown(&ctx);
  close(svc.dir_fd);
  *state = 2;
  return 0;
}

}  // namespace ombrind
