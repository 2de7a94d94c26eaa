/*
 * Carries messages with a 24-byte header over TCP, for servers and clients alike. xcomm_endp_init
 * builds the connection and slot tables and one socket; xcomm_connect or xcomm_endp_listen then
 * settles the role. Sending puts a message into a slot and on the pending list and writes what the
 * socket takes; poll passes in select_locked write the rest, read input and move finished messages
 * to the completed list, where xcomm_endp_wait collects them. The endpoint mutex guards this state
 * and is released around polling, connecting and the message allocator, so connections can change
 * across those points.
 */
#include "lib/xcomm.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/dm.h"
#include "lib/os_wrappers.h"
#include "lib/pthread_locks.h"
#include "lib/util.h"
#include "lib/xcomm_i.h"
#include "lib/xcomm_ssl.h"

namespace {

// Process-wide: it applies to whichever endpoint binds next, not to one endpoint.
int g_bind_attempts = 5;

struct SockOpt {
  const char* name;
  int opt;
  int level;
  int value;
};

// The text lives inside the object, so a local ErrText keeps buf valid for the log call that
// follows. It takes the error number as a value because later calls may overwrite errno.
struct ErrText {
  char buf[128];
  explicit ErrText(int e) { os_error_text(e, buf, sizeof buf); }
};

// Wall-clock seconds, for the coarse age checks on last_change and last_poll; millisecond
// deadlines use now_ms instead.
time_t now_secs() { return time(nullptr); }

// Monotonic, so setting the system clock neither shortens nor stretches a wait in progress.
int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

const char* ep_name(const xcomm_endp_t* e) { return e->name[0] ? e->name : "xcomm"; }

// Removes the first match and keeps the order of the rest, which matters for pending: send_handler
// transmits in list order. A missing pointer is no error, so callers may remove something that is
// already gone.
template <typename T>
bool erase_one(std::vector<T*>& v, T* p) {
  auto it = std::find(v.begin(), v.end(), p);
  if (it == v.end()) return false;
  v.erase(it);
  return true;
}

// Stops at the first refusal with errno still set by setsockopt, which the callers log.
int set_sockopts(int sock, const std::vector<SockOpt>& opts) {
  for (const SockOpt& o : opts) {
    if (setsockopt(sock, o.level, o.opt, &o.value, sizeof o.value) < 0) return -1;
  }
  return 0;
}

// The settings table from the process-wide options of the data-mover
// option setter, in their fixed order.
std::vector<SockOpt> config_sockopts() {
  std::vector<SockOpt> t;
  int v = 0;
  // A buffer size of 0 leaves the system's own choice in place. TCP_NODELAY below accepts 0 as
  // well, since 0 is a real setting there, and the keep-alive values count only when positive.
  if (dm_get_option(DM_OPT_SO_RCVBUF, &v, 4) == 0 && v != 0) t.push_back({"SO_RCVBUF", SO_RCVBUF, SOL_SOCKET, v});
  if (dm_get_option(DM_OPT_SO_SNDBUF, &v, 4) == 0 && v != 0) t.push_back({"SO_SNDBUF", SO_SNDBUF, SOL_SOCKET, v});
  if (dm_get_option(DM_OPT_TCP_NODELAY, &v, 4) == 0 && v >= 0) t.push_back({"TCP_NODELAY", TCP_NODELAY, IPPROTO_TCP, v});
  if (dm_get_option(DM_OPT_TCP_KEEPIDLE, &v, 4) == 0 && v > 0) t.push_back({"TCP_KEEPIDLE", TCP_KEEPIDLE, IPPROTO_TCP, v});
  if (dm_get_option(DM_OPT_TCP_KEEPCNT, &v, 4) == 0 && v > 0) t.push_back({"TCP_KEEPCNT", TCP_KEEPCNT, IPPROTO_TCP, v});
  if (dm_get_option(DM_OPT_TCP_KEEPINTVL, &v, 4) == 0 && v > 0) t.push_back({"TCP_KEEPINTVL", TCP_KEEPINTVL, IPPROTO_TCP, v});
  return t;
}

// Puts a record into the state that get_free_fd asserts: no socket and no state bits. Version 1 is
// what this side offers in the negotiation.
void reset_fd(xcomm_endp_t* endp, xcomm_fd_t* fd) {
  *fd = xcomm_fd_t{};
  fd->sock = -1;
  fd->endp = endp;
  fd->version = 1;
}

// Takes the most recently freed record, so a pointer kept across an unlock may soon denote a
// different connection. select_locked therefore compares the socket as well before it trusts one.
xcomm_fd_t* get_free_fd(xcomm_endp_t* endp) {
  if (endp->free_fds.empty()) return nullptr;
  xcomm_fd_t* fd = endp->free_fds.back();
  endp->free_fds.pop_back();
  OST_ASSERT(fd->sock == -1 && fd->state == 0);
  return fd;
}

void put_free_fd(xcomm_endp_t* endp, xcomm_fd_t* fd) {
  reset_fd(endp, fd);
  endp->free_fds.push_back(fd);
}

// For messages that came from the endpoint's allocator, which the owner may have replaced.
// Messages the library made itself with xcomm_msg_new go to xcomm_release_msg directly.
void release(xcomm_endp_t* endp, xcomm_msg_t* m) {
  if (endp->release_msg) {
    endp->release_msg(m);
  } else {
    xcomm_release_msg(m);
  }
}

// Cuts both links, message to slot and slot to message, so a late reply or acknowledgement finds
// an empty slot. Without a slot it does nothing, which makes a second call harmless and covers
// acknowledgements, which have none.
void free_slot(xcomm_endp_t* endp, xcomm_msg_t* m) {
  if (m->pmsg != nullptr) {
    m->pmsg->msg = nullptr;
    endp->free_slots.push_back(m->pmsg->slot);
    m->pmsg = nullptr;
  }
}

// Removes m from the pending list and frees its slot.
void unpend(xcomm_endp_t* endp, xcomm_msg_t* m) {
  erase_one(endp->pending, m);
  free_slot(endp, m);
}

// With a name the socket is bound to that address, without one it stays unbound for an outgoing
// connection. Until the end the socket belongs to this function, so each failure after socket()
// closes it and gives the record back.
int create_socket(xcomm_endp_t* endp, const char* name) {
  xcomm_fd_t* fd = get_free_fd(endp);
  if (fd == nullptr) return XCOMM_ERR_NOCONN;
  if (name != nullptr && name[0] != '\0') {
    int rc = xcomm_name_to_svc(endp, &fd->local, name);
    if (rc < 0) {
      put_free_fd(endp, fd);
      return rc;
    }
  }
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    ErrText t(errno);
    XERR("%s: socket() - errno: %d, errmsg: %s\n", ep_name(endp), errno, t.buf);
    put_free_fd(endp, fd);
    return XCOMM_ERR_SOCKET;
  }
  std::vector<SockOpt> fixed;
  // Has to be set before bind to have an effect: it lets a restarted server take its port while
  // old connections linger in TIME_WAIT.
  if (name != nullptr && name[0] != '\0') fixed.push_back({"SO_REUSEADDR", SO_REUSEADDR, SOL_SOCKET, 1});
  fixed.push_back({"SO_KEEPALIVE", SO_KEEPALIVE, SOL_SOCKET, 1});
  if (set_sockopts(s, fixed) < 0 || set_sockopts(s, config_sockopts()) < 0) {
    // Saved first, because logging and close may change errno.
    int e = errno;
    ErrText t(e);
    XERR("%s: xcomm_set_config_sockopts() - errno: %d, errmsg: %s\n", ep_name(endp), e, t.buf);
    close(s);
    put_free_fd(endp, fd);
    return XCOMM_ERR_SOCKOPT;
  }
  if (name != nullptr && name[0] != '\0') {
    int attempt = 0;
    for (;;) {
      fd->local.len = sizeof fd->local.addr;
      if (bind(s, reinterpret_cast<sockaddr*>(&fd->local.addr), fd->local.len) == 0) break;
      int e = errno;
      ErrText t(e);
      XERR("%s: bind failed - errno: %d, errmsg: %s \n", ep_name(endp), e, t.buf);
      // With the default of 5 attempts the sleeps are 2, 4, 6 and 8, and the fifth failure returns
      // XCOMM_ERR_BIND. The wait is aimed at an address that is still in use for a while.
      if (++attempt >= g_bind_attempts) {
        close(s);
        put_free_fd(endp, fd);
        return XCOMM_ERR_BIND;
      }
      os_connect_calls.sleep(2 * attempt);
    }
    // Asks for the address actually bound: with port 0 the system picks one, and fd->local must
    // show it.
    fd->local.len = sizeof fd->local.addr;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&fd->local.addr), &fd->local.len) < 0) {
      close(s);
      put_free_fd(endp, fd);
      return XCOMM_ERR_NAME;
    }
    fd->local.port = ntohs(fd->local.addr.sin_port);
  }
  // From here the record owns the socket and xcomm_fd_shutdown is the way to close it.
  fd->sock = s;
  fd->state = XCOMM_FD_ACTIVE;
  fd->last_change = now_secs();
  endp->active_fds.push_back(fd);
  return 0;
}

// Writes all of buf on a connection during negotiation, within the time left.
ssize_t neg_write(xcomm_endp_t* endp, xcomm_fd_t* fd, const uint8_t* buf, size_t len) {
  if (fd->tls != nullptr && endp->tls_ops.writev != nullptr) {
    iovec v{const_cast<uint8_t*>(buf), len};
    return endp->tls_ops.writev(fd, &v, 1);
  }
  iovec v{const_cast<uint8_t*>(buf), len};
  msghdr mh{};
  mh.msg_iov = &v;
  mh.msg_iovlen = 1;
  // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
  // that would end the process.
  return sendmsg(fd->sock, &mh, MSG_NOSIGNAL);
}

int send_negotiate_connect(xcomm_endp_t* endp, xcomm_fd_t* fd) {
  xcomm_hdr_t h{};
  h.type = XCOMM_MSG_NEGOTIATE;
  h.sz_u = 1;
  // The flag says that TLS is possible on this side, while rpc_id below says whether it is
  // demanded. A server that requires TLS uses the flag to upgrade a client that asked for plain.
  h.sz_l = (endp->tls_flags & XCOMM_TLS_ENABLED) ? XCOMM_NEG_FLAG_TLS : 0;
  // An endpoint that requires TLS asks for it outright, on the loopback
  // address too: a local peer is no reason to run plain against the
  // owner's wish.
  h.rpc_id = (endp->tls_flags & XCOMM_TLS_REQUIRED) ? XCOMM_RPC_TLS : XCOMM_RPC_PLAIN;
  // This header is written directly and takes no table slot, so the id does not index ptable.
  h.msg_id = 0xFFFF;
  h.seq_no = fd->next_send;
  h.gen_no = fd->version;
  uint8_t b[24];
  xcomm_encode_hdr(endp, b, &h);
  ssize_t n = neg_write(endp, fd, b, sizeof b);
  // A short count is a failure too, as nothing here would send the remainder. It leaves errno
  // unset, hence the substitute EIO.
  if (n != static_cast<ssize_t>(sizeof b)) {
    int e = n < 0 ? errno : EIO;
    ErrText t(e);
    XERR("%s: xcomm_sendmsg - errno: %d, errmsg: %s\n", ep_name(endp), e, t.buf);
    return XCOMM_ERR_SEND;
  }
  // The negotiation uses up a sequence number; the server counts it in next_recv in the same way.
  fd->next_send++;
  return 0;
}

// Reads the server's 24-byte negotiation answer. The wait is bounded: a
// server that accepts the TCP connection and never answers must not hold
// the caller forever.
int get_negotiate(xcomm_endp_t* endp, xcomm_fd_t* fd) {
  uint8_t b[24];
  size_t got = 0;
  // One deadline for the whole answer: a peer that delivers its bytes singly does not gain time
  // with each of them.
  int64_t deadline = now_ms() + endp->negotiate_wait_ms;
  while (got < sizeof b) {
    pollfd p{fd->sock, POLLIN, 0};
    int64_t left = deadline - now_ms();
    if (left <= 0) return XCOMM_ERR_TIMEOUT;
    int n = os_poll(&p, 1, static_cast<int>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return XCOMM_ERR_NOCONN;
    }
    if (n == 0) return XCOMM_ERR_TIMEOUT;
    // Hang-up and error are let through so that recv reports the actual cause or the end of the
    // stream.
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) return XCOMM_ERR_RCV;
    // Asks for no more than what is missing from the 24 bytes, since whatever follows belongs to
    // the TLS handshake or the next message. The socket is still blocking at this point, so
    // MSG_DONTWAIT keeps the read within the deadline.
    ssize_t r = recv(fd->sock, b + got, sizeof b - got, MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      int e = errno;
      ErrText t(e);
      XERR("%s: xcomm_recvmsg failed: %d:%s\n", ep_name(endp), e, t.buf);
      return XCOMM_ERR_RCV;
    }
    if (r == 0) {
      // A close before the first byte is reported apart from one in the middle of the header.
      if (got == 0) return XCOMM_ERR_CLOSED;
      XERR("%s: invalid hdr size received: %d\n", ep_name(endp), static_cast<int>(got));
      return XCOMM_ERR_RCV;
    }
    got += static_cast<size_t>(r);
  }
  xcomm_hdr_t h;
  xcomm_decode_hdr(endp, b, &h);
  if (h.type != XCOMM_MSG_NEGOTIATE) return XCOMM_ERR_NEGOTIATE;
  // The lower of the two versions is used; a higher one from the server changes nothing.
  if (h.gen_no < fd->version) fd->version = h.gen_no;
  if (h.sz_u != 1) return XCOMM_ERR_NEGOTIATE;
  XDBG("remote flags=%u, seq_no=%d, gen_no=%d, rpc_id=%d\n", h.sz_l, static_cast<int>(h.seq_no),
       static_cast<int>(h.gen_no), h.rpc_id);
  fd->next_recv++;
  fd->rpc_id = h.rpc_id;
  // The server's answer decides: a client that asked for plain still starts TLS when told to, and
  // fails with XCOMM_ERR_NOSUP if no connect operation is installed.
  if (h.rpc_id == XCOMM_RPC_TLS) {
    XINFO("SSL TLS requested by server to complete connection\n");
    int rc = endp->tls_ops.connect ? endp->tls_ops.connect(endp, fd) : XCOMM_ERR_NOSUP;
    if (rc < 0) XERR("%s: xcomm_ssl_connect failed: rc=%d\n", ep_name(endp), rc);
    return rc;
  }
  if (h.rpc_id == XCOMM_RPC_PLAIN) {
    // The counterpart to the demand sent earlier: an endpoint that requires TLS gives up here
    // rather than go on in plain text.
    if (endp->tls_flags & XCOMM_TLS_REQUIRED) {
      XERR("SSL not supported by server\n");
      return XCOMM_ERR_NEGOTIATE;
    }
    return 0;
  }
  XERR("unexpected rpc_id recevied: %d\n", h.rpc_id);
  return XCOMM_ERR_NEGOTIATE;
}

// Server side: a header arrived on a connection that has not negotiated, or
// a negotiation message arrived. Caller holds the endpoint mutex.
int negotiate_server(xcomm_endp_t* endp, xcomm_fd_t* fd, const xcomm_hdr_t& h) {
  std::string local = xcomm_svc_to_name(&fd->local);
  std::string remote = xcomm_svc_to_name(&fd->remote);
  if (h.type != XCOMM_MSG_NEGOTIATE || h.sz_u != 1 || h.gen_no != 1) return XCOMM_ERR_NEGOTIATE;
  if (!(fd->state & XCOMM_FD_ACCEPTED)) return XCOMM_ERR_NEGOTIATE;  // negotiates once
  XINFO("%s: client requesting to connect, local: %s remote: %s, flags=0x%x\n", ep_name(endp),
        local.c_str(), remote.c_str(), h.sz_l);
  // The outcome by request: TLS asked needs TLS enabled here; plain asked stays plain unless this
  // server requires TLS, and then the client's flag decides between an upgrade and a refusal.
  bool tls = false;
  if (h.rpc_id == XCOMM_RPC_TLS) {
    if (!(endp->tls_flags & XCOMM_TLS_ENABLED)) {
      XERR("Client %s requires SSL but it is not enabled on this server.\n", remote.c_str());
      return XCOMM_ERR_NEGOTIATE;
    }
    tls = true;
  } else if (h.rpc_id == XCOMM_RPC_PLAIN) {
    if (endp->tls_flags & XCOMM_TLS_REQUIRED) {
      if (h.sz_l & XCOMM_NEG_FLAG_TLS) {
        XINFO("Upgrading security on connection from %s to use TLS as required by this server.\n",
              remote.c_str());
        tls = true;
      } else {
        XERR("Client %s does not support TLS but this server requires it.\n", remote.c_str());
        return XCOMM_ERR_NEGOTIATE;
      }
    }
  } else {
    XERR("Unknown RPC ID %#x received from client %s.\n", h.rpc_id, remote.c_str());
    return XCOMM_ERR_NEGOTIATE;
  }
  // Set before the callback runs, so that accept_cb can take the choice into account when it
  // accepts or rejects the client.
  fd->tls_marked = tls;
  if (endp->accept_cb != nullptr) {
    int rc = endp->accept_cb(endp, fd);
    if (rc < 0) {
      XERR("%s: endp->xcomm_accept_cb failed - [%d], local:%s remote:%s\n", ep_name(endp), rc,
           local.c_str(), remote.c_str());
      return XCOMM_ERR_NEGOTIATE;
    }
  }
  // The answer is queued here, not written; a later send_handler call puts it on the wire.
  xcomm_msg_t* ans = xcomm_msg_new(0);
  int rc = ans ? 0 : XCOMM_ERR_NOMEM;
  if (rc == 0) {
    ans->hdr.type = XCOMM_MSG_NEGOTIATE;
    ans->fd = fd;
    // TLS asked for or required is TLS, also from the loopback address.
    bool answer_tls = tls;
    ans->hdr.rpc_id = answer_tls ? XCOMM_RPC_TLS : XCOMM_RPC_PLAIN;
    ans->hdr.gen_no = 1;
    ans->hdr.sz_u = 1;
    ans->hdr.sz_l = (endp->tls_flags & XCOMM_TLS_ENABLED) ? XCOMM_NEG_FLAG_TLS : 0;
    // Negotiation state is cleared first so the send path treats the
    // connection as usable.
    fd->state &= ~XCOMM_FD_ACCEPTED;
    fd->state |= XCOMM_FD_NEGOTIATED;
    // The answer needs a slot like an ordinary message. With the table full the negotiation fails
    // instead of waiting for one.
    if (endp->free_slots.empty()) {
      rc = XCOMM_ERR_BUSY;
    } else {
      uint16_t slot = endp->free_slots.back();
      endp->free_slots.pop_back();
      endp->ptable[slot].msg = ans;
      ans->pmsg = &endp->ptable[slot];
      ans->hdr.msg_id = slot;
      ans->status = XCOMM_MSG_PENDING;
      ans->total_len = 24;
      endp->pending.push_back(ans);
      // State 2 makes recv_handler run the TLS accept instead of reading headers, and makes
      // send_handler write this answer in plain. The client starts its handshake after it has read
      // the answer.
      if (answer_tls) fd->recv_state = 2;
    }
  }
  if (rc < 0) {
    if (ans) xcomm_release_msg(ans);
    XERR("%s: accept negotiation failed - [%d], local:%s remote:%s\n", ep_name(endp), rc, local.c_str(),
         remote.c_str());
    if (endp->closed_cb) endp->closed_cb(endp, fd, XCOMM_ERR_DROPPED);
    return XCOMM_ERR_NEGOTIATE;
  }
  return 0;
}

int send_handler(xcomm_endp_t* endp, xcomm_fd_t* fd);

// The callback runs with the endpoint mutex held and after the message has joined the completed
// list. The list keeps the message until find_completed or a shutdown takes it off.
void complete_locked(xcomm_endp_t* endp, xcomm_msg_t* m, int status) {
  m->status = status;
  endp->completed.push_back(m);
  if (m->complete_cb) m->complete_cb(m);
}

// moved and total_len both include the 24 header bytes, so a message with an empty body is done at
// 24.
bool fully_sent(const xcomm_msg_t* m) { return m->moved >= m->total_len; }

// Appends to iov the parts of m's body from byte off on, until iov holds max
// entries; returns the new entry count.
int add_body_iov(const xcomm_msg_t* m, size_t off, iovec* iov, int cnt, int max) {
  // With pieces of 100 and 50 bytes and off = 120, the first is skipped, off becomes 20, and the
  // second contributes its last 30 bytes. Empty pieces are skipped by the same test, so a message
  // without a body adds no entry.
  for (int s = 0; s < m->sgl_cnt && cnt < max; ++s) {
    if (off >= m->sgl[s].iov_len) {
      off -= m->sgl[s].iov_len;
      continue;
    }
    iov[cnt].iov_base = static_cast<uint8_t*>(m->sgl[s].iov_base) + off;
    iov[cnt].iov_len = m->sgl[s].iov_len - off;
    off = 0;
    ++cnt;
  }
  return cnt;
}

// Dispatches one completely received message. Caller holds the mutex.
int dispatch(xcomm_endp_t* endp, xcomm_fd_t* fd, xcomm_msg_t* m) {
  // A copy, because several branches release m and still need the header afterwards.
  const xcomm_hdr_t h = m->hdr;
  if (h.type <= 6) endp->stats.recv_by_type[h.type]++;
  switch (h.type) {
    case XCOMM_MSG_REQUEST:
    case XCOMM_MSG_ONEWAY:
      complete_locked(endp, m, XCOMM_MSG_COMPLETED);
      return 0;
    case XCOMM_MSG_ACKED: {
      // Acknowledged before the owner sees it, so the status can tell whether the acknowledgement
      // went out.
      int rc = xcomm_send_ack(endp, m);
      complete_locked(endp, m, rc == 0 ? XCOMM_MSG_COMPLETED : XCOMM_MSG_FAILED);
      return 0;
    }
    case XCOMM_MSG_REPLY: {
      xcomm_msg_t* req = nullptr;
      // rpc_id is the slot that xcomm_send_msg_locked gave the request, echoed by the peer. It
      // comes from the network, so it is checked against the table before use.
      if (h.rpc_id < endp->ptable.size()) req = endp->ptable[h.rpc_id].msg;
      // The slot may be empty or reused by now. Comparing the connection keeps one peer from
      // completing a request sent to another, and a request not yet fully written cannot have been
      // answered.
      if (req == nullptr || req->hdr.type != XCOMM_MSG_REQUEST || req->fd != fd ||
          req->status != XCOMM_MSG_PENDING || !fully_sent(req)) {
        // A late, duplicate or misaddressed reply: nothing waits for it.
        endp->stats.bad_replies++;
        XERR("%s: reply for no pending request: msg_id[%d] rpc_id[%d] seq_no[%d]\n", ep_name(endp),
             h.msg_id, h.rpc_id, static_cast<int>(h.seq_no));
        release(endp, m);
        return 0;
      }
      // What completes is the request, with the reply attached: a waiter asks for its request and
      // finds the answer in it. A reply never joins the completed list itself.
      req->reply = m;
      int rc = xcomm_send_ack(endp, m);
      unpend(endp, req);
      complete_locked(endp, req, rc == 0 ? XCOMM_MSG_COMPLETED : XCOMM_MSG_FAILED);
      return 0;
    }
    case XCOMM_MSG_ACK: {
      xcomm_msg_t* target = nullptr;
      // An acknowledgement repeats the msg_id of the message it confirms, which is that message's
      // slot in this table.
      if (h.msg_id < endp->ptable.size()) target = endp->ptable[h.msg_id].msg;
      if (h.msg_id >= endp->ptable.size()) {
        endp->stats.bad_replies++;
        XERR("%s: ACK for slot %d beyond table of %d\n", ep_name(endp), h.msg_id, endp->oreqs);
        release(endp, m);
        return 0;
      }
      // Typically the message was cancelled or its slot given away in the meantime. This is
      // counted and ignored, and the connection stays up.
      if (target == nullptr || target->fd != fd) {
        endp->stats.stale_acks++;
        XERR("%s: stale ACK:  msg_id[%d] rpc_id[%d] seq_no[%d]\n", ep_name(endp), h.msg_id, h.rpc_id,
             static_cast<int>(h.seq_no));
        release(endp, m);
        return 0;
      }
      // Done with the acknowledgement itself; the lines below use target and the copied header.
      release(endp, m);
      if (target->hdr.type == XCOMM_MSG_REQUEST || !fully_sent(target)) {
        // A request is answered only by its reply; an acknowledgement for it
        // would complete it without one.
        XERR("%s: ACK names request slot %d, protocol violation\n", ep_name(endp), h.msg_id);
        return XCOMM_ERR_BADMSG;
      }
      unpend(endp, target);
      complete_locked(endp, target, XCOMM_MSG_COMPLETED);
      return 0;
    }
    default:
      release(endp, m);
      return 0;
  }
}

// Receive buffer: one read takes in as much as the connection holds (often
// a whole message with the next header, or several messages), so a message
// costs one system call instead of one per header, peek and body.
constexpr size_t kRxBuffer = 16384;

// One non-blocking read from a connection: through its TLS session when it
// has one. As recv: bytes, 0 when the peer closed, -1 with errno.
ssize_t raw_read(xcomm_endp_t* endp, xcomm_fd_t* fd, void* dst, size_t len) {
  // Both ways return without waiting for more input, so the mutex is not held over a sleep.
  if (fd->tls != nullptr && endp->tls_ops.read != nullptr) return endp->tls_ops.read(fd, dst, len);
  return recv(fd->sock, dst, len, MSG_DONTWAIT);
}

// Moves up to len bytes into dst: first what the buffer holds, then from
// the connection (large pieces straight into dst). Bytes moved, 0 when the
// peer closed, -1 with errno.
ssize_t rx_take(xcomm_endp_t* endp, xcomm_fd_t* fd, void* dst, size_t len) {
  if (fd->rx_pos == fd->rx_len) {
    // A large piece goes straight to its destination and saves a copy. This is allowed only with
    // an empty buffer, as otherwise bytes would overtake those already read.
    if (len >= kRxBuffer) {
      ssize_t n = raw_read(endp, fd, dst, len);
      if (n > 0) {
        endp->stats.bytes_recv += static_cast<uint64_t>(n);
        fd->rx_drained = static_cast<size_t>(n) < len;
      }
      return n;
    }
    if (fd->rx.empty()) fd->rx.resize(kRxBuffer);
    ssize_t n = raw_read(endp, fd, fd->rx.data(), fd->rx.size());
    if (n <= 0) return n;
    endp->stats.bytes_recv += static_cast<uint64_t>(n);
    // A read that did not fill the buffer emptied the socket. recv_handler uses this to skip a
    // call that would just return EAGAIN.
    fd->rx_drained = static_cast<size_t>(n) < fd->rx.size();
    fd->rx_pos = 0;
    fd->rx_len = static_cast<size_t>(n);
  }
  // May deliver less than asked: with 10 bytes left of a wanted 24 it returns 10, and the caller's
  // next call refills the buffer.
  size_t c = std::min(len, fd->rx_len - fd->rx_pos);
  std::memcpy(dst, fd->rx.data() + fd->rx_pos, c);
  fd->rx_pos += c;
  return static_cast<ssize_t>(c);
}

bool rx_buffered(const xcomm_fd_t* fd) { return fd->rx_pos < fd->rx_len; }

// True when a connection's TLS session holds bytes that its socket no
// longer shows: they must be read without waiting for the socket.
bool tls_buffered(xcomm_endp_t* endp, const xcomm_fd_t* fd) {
  return fd->tls != nullptr && endp->tls_ops.pending != nullptr && endp->tls_ops.pending(fd);
}

// Receive handler for one readable connection. Caller holds the mutex.
int recv_handler(xcomm_endp_t* endp, xcomm_fd_t* fd) {
  if (fd == nullptr || !(fd->state & XCOMM_FD_ACTIVE)) return 0;
  // The budget, 16 by default, keeps one busy connection from holding up the others. Complete
  // messages left in the buffer are not forgotten: select_locked sees them and polls without
  // waiting.
  for (int i = 0; i < endp->msg_budget; ++i) {
    if (fd->recv_state == 2) {
      int rc = endp->tls_ops.accept ? endp->tls_ops.accept(endp, fd) : XCOMM_ERR_NOSUP;
      // The handshake needs more bytes; the state stays 2 and the next readable pass continues it.
      if (rc == XCOMM_ERR_NOMSG) return rc;
      if (rc < 0) {
        XERR("xcomm_ssl_accept failed for (%s), rc=%d\n", xcomm_svc_to_name(&fd->remote).c_str(), rc);
        return rc;
      }
      fd->recv_state = 0;
    }
    if (fd->recv_state == 0) {
      xcomm_hdr_t h{};
      for (;;) {
        // Reads the header first and then, if peek_sz is larger than 24, some of the body for the
        // allocator to look at. With peek_sz 64 and a 100-byte body want becomes 64; with a
        // 10-byte body it becomes 34. A negotiation header stops at 24, because its size fields
        // carry flags instead of a length.
        size_t want = 24;
        if (fd->peek_len >= 24) {
          xcomm_decode_hdr(endp, fd->peek, &h);
          want = (h.type == XCOMM_MSG_ACK || h.type == XCOMM_MSG_NEGOTIATE)
                     ? 24
                     : std::min<size_t>(endp->peek_sz, 24 + xcomm_hdr_body_len(h));
        }
        if (fd->peek_len >= want) break;
        // Nothing buffered and the last read emptied the socket: do not ask
        // again just to hear EAGAIN.
        if (fd->peek_len == 0 && fd->rx_pos == fd->rx_len && fd->rx_drained &&
            !tls_buffered(endp, fd))
          return XCOMM_ERR_NOMSG;
        ssize_t n = rx_take(endp, fd, fd->peek + fd->peek_len, want - fd->peek_len);
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return XCOMM_ERR_NOMSG;
          int e = errno;
          ErrText t(e);
          XERR("%s: xcomm_recvmsg (local %s, remote %s) - errno: %d, errmsg: %s.\n", ep_name(endp),
               xcomm_svc_to_name(&fd->local).c_str(), xcomm_svc_to_name(&fd->remote).c_str(), e, t.buf);
          return XCOMM_ERR_RCV;
        }
        if (n == 0) return XCOMM_ERR_CLOSED;
        fd->peek_len += static_cast<size_t>(n);
      }
      XTRACE("%s: hdr type[%d] sz_u[%d] sz_l[%d] tag[%llx] msg_id[%d] rpc_id[%d] seq_no[%d]\n",
             ep_name(endp), h.type, h.sz_u, h.sz_l, static_cast<unsigned long long>(h.tag), h.msg_id,
             h.rpc_id, static_cast<int>(h.seq_no));
      // Checked before anything is allocated. An unknown type means that the stream cannot be
      // followed further, and the error closes the connection.
      if (h.type < 1 || h.type > 6) {
        XERR("%s: bad msg hdr type=%d\n", ep_name(endp), h.type);
        return XCOMM_ERR_NOSUP;
      }
      // On a connection that has not negotiated, whatever arrives first goes this way, and
      // negotiate_server refuses anything but a negotiation. A client ends up here when a second
      // negotiation message arrives, which is an error.
      if ((fd->state & XCOMM_FD_ACCEPTED) || h.type == XCOMM_MSG_NEGOTIATE) {
        fd->peek_len = 0;
        int rc = (endp->state & XCOMM_ENDP_LISTEN) ? negotiate_server(endp, fd, h) : XCOMM_ERR_NEGOTIATE;
        if (rc < 0) {
          XERR("%s: negotiate failed local:%s remote:%s\n", ep_name(endp),
               xcomm_svc_to_name(&fd->local).c_str(), xcomm_svc_to_name(&fd->remote).c_str());
          return XCOMM_ERR_NEGOTIATE;
        }
        if (h.seq_no != fd->next_recv) return XCOMM_ERR_RCV;
        fd->next_recv++;
        fd->last_change = now_secs();
        continue;
      }
      bool discard = false;
      // A lower number is a message sent again: it is read to its end to keep the stream aligned,
      // then dropped. A higher one means that something is missing, and the connection is given
      // up.
      if (h.seq_no < fd->next_recv) {
        XERR("seq_no(%d) < next_recv(%d), discard it\n", static_cast<int>(h.seq_no),
             static_cast<int>(fd->next_recv));
        discard = true;
      } else if (h.seq_no > fd->next_recv) {
        XERR("seq_no(%d) > next_recv(%d), bad sequence!\n", static_cast<int>(h.seq_no),
             static_cast<int>(fd->next_recv));
        return XCOMM_ERR_RCV;
      }
      uint32_t body = xcomm_hdr_body_len(h);
      xcomm_msg_t* m = nullptr;
      if (discard) {
        // Duplicates bypass the owner's allocator, so the owner never learns of them; they are
        // freed with xcomm_release_msg to match.
        m = xcomm_msg_new(body);
      } else {
        // The allocator may take its time (or lock); it runs without ours.
        xcomm_alloc_fn alloc = endp->alloc_msg ? endp->alloc_msg : xcomm_alloc_msg;
        // Tells xcomm_fd_shutdown that the record is in use while the mutex is free: it then
        // leaves the record to this thread instead of putting it back on the free list.
        fd->allocating = true;
        ost_mutex_unlock(&endp->mutex);
        m = alloc(endp, fd, &h);
        ost_mutex_lock(&endp->mutex);
        fd->allocating = false;
        if (fd->free_after_alloc) {
          // Another thread shut the connection down meanwhile (a server
          // thread whose reply failed, a client's reply deadline): what
          // was read goes with it.
          if (m != nullptr) release(endp, m);
          put_free_fd(endp, fd);
          return XCOMM_ERR_NOMSG;
        }
      }
      if (m == nullptr) {
        // The allocator marks the connection when it wants to be asked later. peek_len is left as
        // it is, so the next pass finds the header complete and calls the allocator again with it.
        // select_locked does not close the connection for this code.
        if (fd->state & XCOMM_FD_THROTTLED) {
          fd->state &= ~XCOMM_FD_THROTTLED;
          return XCOMM_ERR_THROTTLE;
        }
        return XCOMM_ERR_NOMEM;
      }
      // The allocator must supply room for exactly the body length. Less would leave bytes in the
      // stream, and more would leave the message waiting for bytes that never come.
      size_t cap = 0;
      for (int s = 0; s < m->sgl_cnt; ++s) cap += m->sgl[s].iov_len;
      if (cap != body) {
        release(endp, m);
        return XCOMM_ERR_NOMEM;
      }
      m->hdr = h;
      m->fd = fd;
      m->total_len = 24 + body;
      m->moved = 24;
      // Body bytes read along with the header move into the message. As peek starts with the
      // header, moved serves as the offset into peek and as the progress of the message at once.
      size_t extra = fd->peek_len - 24;
      for (int s = 0; s < m->sgl_cnt && extra > 0; ++s) {
        size_t c = std::min(extra, m->sgl[s].iov_len);
        std::memcpy(m->sgl[s].iov_base, fd->peek + m->moved, c);
        m->moved += c;
        extra -= c;
      }
      fd->peek_len = 0;
      fd->recv_msg = m;
      fd->discard = discard;
      fd->recv_state = 1;
    }
    // Body: non-blocking on both sides; the rest comes in later passes.
    xcomm_msg_t* m = fd->recv_msg;
    while (m->moved < m->total_len) {
      iovec iov[1] = {};
      // Fills one piece at a time. Finding none although bytes are outstanding means that list and
      // length disagree.
      if (add_body_iov(m, m->moved - 24, iov, 0, 1) != 1) return XCOMM_ERR_NOMEM;
      ssize_t n = rx_take(endp, fd, iov[0].iov_base, iov[0].iov_len);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return XCOMM_ERR_NOMSG;
        int e = errno;
        ErrText t(e);
        XERR("%s: xcomm_recvmsg - errno: %d, errmsg: %s\n", ep_name(endp), e, t.buf);
        return XCOMM_ERR_RCV;
      }
      // The peer closed in the middle of a body, hence a different code from a close while a
      // header is awaited.
      if (n == 0) return XCOMM_ERR_CONN;
      m->moved += static_cast<size_t>(n);
    }
    // Cleared before dispatch because ownership passes on there; a shutdown that still saw
    // recv_msg would release the message a second time.
    fd->recv_msg = nullptr;
    fd->recv_state = 0;
    if (fd->discard) {
      // A duplicate was already counted when it first arrived; counting it
      // again would make every later message look like a duplicate too.
      fd->discard = false;
      endp->stats.discarded++;
      xcomm_release_msg(m);
      continue;
    }
    fd->next_recv++;
    int rc = dispatch(endp, fd, m);
    if (rc < 0) return rc;
  }
  return 0;
}

int send_handler(xcomm_endp_t* endp, xcomm_fd_t* fd) {
  // A connection shut down by an earlier step may still be handed in; it counts as nothing to do.
  if (!(fd->state & XCOMM_FD_ACTIVE) || fd->sock < 0) return 0;
  for (int i = 0; i < endp->msg_budget; ++i) {
    if (fd->send_state == 0) {
      xcomm_msg_t* next = nullptr;
      // The first unsent message of this connection goes next, so messages leave in the order in
      // which they were queued.
      for (xcomm_msg_t* m : endp->pending) {
        if (m->fd == fd && !fully_sent(m)) {
          next = m;
          break;
        }
      }
      if (next == nullptr) return 0;
      if (next->retries > 0) {
        XDBG("resending msg_p(%p), seq_no=%d\n", static_cast<void*>(next), static_cast<int>(next->hdr.seq_no));
      } else {
        // Numbered when writing starts, not when queued: a message cancelled while it waited
        // leaves no gap, which the receiver would treat as an error.
        next->hdr.seq_no = fd->next_send;
      }
      // The encoded header is kept in the connection, because a partial write may stop inside it
      // and a later call continues from there.
      xcomm_encode_hdr(endp, fd->send_hdr, &next->hdr);
      fd->send_msg = next;
      fd->send_state = 1;
    }
    xcomm_msg_t* m = fd->send_msg;
    // Room for the header and up to eight body pieces. What a longer list leaves over is handled
    // like a partial write and continues on a later call.
    iovec iov[9];
    int cnt = 0;
    if (m->moved < 24) {
      iov[cnt].iov_base = fd->send_hdr + m->moved;
      iov[cnt].iov_len = 24 - m->moved;
      ++cnt;
    }
    // With moved = 30 the header is done and the body resumes at byte 6; with moved = 10 the body
    // starts at 0 behind the remaining 14 header bytes.
    cnt = add_body_iov(m, m->moved > 24 ? m->moved - 24 : 0, iov, cnt, 9);
    XTRACE("%s: calling xcomm_sendmsg, type=%d, msg_id=%d, rpc_id=%d, seq_no=%d\n", ep_name(endp),
           m->hdr.type, m->hdr.msg_id, m->hdr.rpc_id, static_cast<int>(m->hdr.seq_no));
    ssize_t n;
    // While the server's handshake is pending (receive state 2) the session
    // is not usable yet: the negotiation answer that precedes it goes plain.
    if (fd->tls != nullptr && fd->recv_state != 2 && endp->tls_ops.writev != nullptr) {
      n = endp->tls_ops.writev(fd, iov, cnt);
    } else {
      msghdr mh{};
      mh.msg_iov = iov;
      mh.msg_iovlen = static_cast<size_t>(cnt);
      n = sendmsg(fd->sock, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (n < 0) {
      int e = errno;
      // Not a failure: send_state stays 1, wants_output reports the connection, and the poll asks
      // for writability.
      if (e == EAGAIN || e == EWOULDBLOCK) {
        endp->stats.partial_writes++;
        return XCOMM_ERR_PARTIAL_WRITE;
      }
      ErrText t(e);
      // Also worth another try, but logged. The callers treat this code like a full socket and
      // keep the connection.
      if (e == EINTR || e == ENOBUFS) {
        XERR("xcomm_sendmsg failed: errno: %d, errmsg: %s\n", e, t.buf);
        return XCOMM_ERR_PARTIAL_WRITE;
      }
      endp->stats.send_errors++;
      XERR("xcomm_sendmsg failed - errno: %d, errmsg: %s\n", e, t.buf);
      XERR("%s: exiting: sock=%d rc=%d\n", ep_name(endp), fd->sock, XCOMM_ERR_SEND);
      return XCOMM_ERR_SEND;
    }
    endp->stats.bytes_sent += static_cast<uint64_t>(n);
    m->moved += static_cast<size_t>(n);
    if (!fully_sent(m)) {
      endp->stats.partial_writes++;
      return XCOMM_ERR_PARTIAL_WRITE;
    }
    fd->send_state = 0;
    fd->send_msg = nullptr;
    fd->next_send++;
    if (m->hdr.type <= 6) endp->stats.sent_by_type[m->hdr.type]++;
    // Being written is the end for some types only. One-way messages complete here,
    // acknowledgements and negotiation answers are freed, while requests stay pending until the
    // reply and replies and acknowledged messages until the peer's acknowledgement.
    switch (m->hdr.type) {
      case XCOMM_MSG_REPLY:
        if (m->notify_cb) m->notify_cb(m);
        break;
      case XCOMM_MSG_ACK:
        // An acknowledgement holds no slot, so leaving the pending list is all there is to undo.
        erase_one(endp->pending, m);
        xcomm_release_msg(m);
        break;
      case XCOMM_MSG_NEGOTIATE:
        unpend(endp, m);
        xcomm_release_msg(m);
        break;
      case XCOMM_MSG_ONEWAY:
        unpend(endp, m);
        complete_locked(endp, m, XCOMM_MSG_COMPLETED);
        break;
      default:
        break;
    }
  }
  return 0;
}

// A half-written message needs the socket even if nothing else waits; otherwise a message in the
// queue that is not fully written is enough.
bool wants_output(xcomm_endp_t* endp, xcomm_fd_t* fd) {
  if (fd->send_state == 1) return true;
  for (xcomm_msg_t* m : endp->pending) {
    if (m->fd == fd && !fully_sent(m)) return true;
  }
  return false;
}

// Shuts down connections past their held limit and marks those whose
// unsent bytes say they must not be read now (fd->paused). Held: bytes of
// a connection's messages waiting to be written or acknowledged; unsent:
// those not yet written.
void apply_backpressure(xcomm_endp_t* endp) {
  // When no connection has a limit or a hold, the walk over the pending messages is skipped; the
  // paused flags are cleared first all the same.
  bool any = false;
  for (xcomm_fd_t* fd : endp->active_fds) {
    fd->paused = false;
    fd->held = fd->unsent = 0;
    any = any || fd->held_limit != 0 || fd->pause_unsent != 0 || fd->hold_reads;
  }
  if (!any) return;
  for (xcomm_msg_t* m : endp->pending) {
    if (m->fd == nullptr || m->hdr.type == XCOMM_MSG_ACK || m->hdr.type == XCOMM_MSG_NEGOTIATE) continue;
    // A message of 1024 bytes with 400 written adds 1024 to held and 624 to unsent. Once fully
    // written it still counts as held until its acknowledgement or reply arrives.
    m->fd->held += m->total_len;
    if (!fully_sent(m)) m->fd->unsent += m->total_len - m->moved;
  }
  // Walks a copy, because xcomm_fd_shutdown takes the connection out of active_fds.
  for (xcomm_fd_t* fd : std::vector<xcomm_fd_t*>(endp->active_fds)) {
    if (fd->held_limit != 0 && fd->held > fd->held_limit) {
      XERR("%s: closing connection from %s: %zu bytes of messages not yet sent or acknowledged, limit %zu\n",
           ep_name(endp), xcomm_svc_to_name(&fd->remote).c_str(), fd->held, fd->held_limit);
      xcomm_fd_shutdown(endp, fd);
      continue;
    }
    fd->paused = fd->hold_reads || (fd->pause_unsent != 0 && fd->unsent > fd->pause_unsent);
  }
}

// One poll pass; caller holds the mutex, which is released while polling.
// timeout_ms < 0 means no time-out.
int select_locked(xcomm_ctx_t* ctx, xcomm_endp_t* endp, int timeout_ms) {
  if (!(endp->state & XCOMM_ENDP_INIT)) return XCOMM_ERR_ENDP;
  // An endpoint that is neither listening nor connected becomes a server on its first pass. The
  // mutex is released because xcomm_endp_listen takes it itself.
  if (!(endp->state & (XCOMM_ENDP_LISTEN | XCOMM_ENDP_CONNECTED))) {
    ost_mutex_unlock(&endp->mutex);
    int rc = xcomm_endp_listen(ctx, endp);
    ost_mutex_lock(&endp->mutex);
    if (rc < 0) return rc;
  }
  time_t now = now_secs();
  for (xcomm_fd_t* fd : std::vector<xcomm_fd_t*>(endp->active_fds)) {
    // Drops clients that connect and then do not negotiate, which would otherwise hold connection
    // records indefinitely.
    if ((fd->state & XCOMM_FD_ACCEPTED) && now - fd->last_change > XCOMM_ACCEPT_NEGOTIATE_SECS) {
      XERR("%s: negotiate timeout local: %s remote:%s\n", ep_name(endp), xcomm_svc_to_name(&fd->local).c_str(),
           xcomm_svc_to_name(&fd->remote).c_str());
      xcomm_fd_shutdown(endp, fd);
    }
  }
  // An error on one connection does not stop the others from being served; the first one is kept
  // and returned at the end.
  int first_err = 0;
  for (xcomm_fd_t* fd : std::vector<xcomm_fd_t*>(endp->active_fds)) {
    if (fd == endp->listen_fd) continue;
    int rc = send_handler(endp, fd);
    if (rc < 0 && rc != XCOMM_ERR_NOMSG && rc != XCOMM_ERR_PARTIAL_WRITE) {
      xcomm_fd_shutdown(endp, fd);
      if (first_err == 0) first_err = rc;
    }
  }
  if (first_err < 0) return first_err;
  apply_backpressure(endp);
  // A snapshot that matches pfds index by index, even if connections come or go while the mutex is
  // free.
  std::vector<xcomm_fd_t*> polled(endp->active_fds);
  if (polled.empty()) {
    XERR("%s: fds_in_set is empty\n", ep_name(endp));
    return XCOMM_ERR_NOCONN;
  }
  // The wake descriptor takes the last entry, if there is one, so the indices of the connections
  // stay aligned.
  std::vector<pollfd> pfds(polled.size() + (endp->wake_fd >= 0 ? 1 : 0));
  for (size_t i = 0; i < polled.size(); ++i) {
    pfds[i].fd = polled[i]->sock;
    // A paused connection is still polled, so that a peer that hangs up is
    // noticed (poll reports that whatever was asked).
    pfds[i].events = polled[i]->paused ? 0 : POLLIN;
    if (polled[i] != endp->listen_fd && wants_output(endp, polled[i])) pfds[i].events |= POLLOUT;
    pfds[i].revents = 0;
  }
  if (endp->wake_fd >= 0) pfds.back() = pollfd{endp->wake_fd, POLLIN, 0};
  // Messages already in a receive buffer or a TLS session are handled in this pass whatever
  // the socket says: the poll must not wait for more.
  bool buffered = false;
  for (size_t i = 0; i < polled.size(); ++i) buffered = buffered || ((pfds[i].events & POLLIN) && (rx_buffered(polled[i]) || tls_buffered(endp, polled[i])));
  if (buffered) timeout_ms = 0;
  int64_t deadline = timeout_ms >= 0 ? now_ms() + timeout_ms : -1;
  int n;
  for (;;) {
    int wait = -1;
    // Worked out again after each interruption, so signals do not lengthen the wait. A deadline of
    // -1 keeps wait at -1, which polls without limit.
    if (deadline >= 0) wait = static_cast<int>(std::max<int64_t>(0, deadline - now_ms()));
    endp->stats.polls++;
    // Set before the mutex is released, so a thread that takes the mutex next and queues output
    // knows it has to wake the poll.
    endp->in_poll = true;
    ost_mutex_unlock(&endp->mutex);
    n = os_poll(pfds.data(), pfds.size(), wait);
    // Saved because taking the mutex may overwrite errno.
    int e = errno;
    ost_mutex_lock(&endp->mutex);
    endp->in_poll = false;
    if (n >= 0) break;
    if (e == EINTR) {
      // A signal ends the wait only if the context asks for it or the endpoint is being shut down;
      // otherwise the poll resumes.
      if (ctx != nullptr && ctx->interrupt) return XCOMM_ERR_INTR;
      if (endp->state & XCOMM_ENDP_SHUTDOWN) return XCOMM_ERR_NOCONN;
      continue;
    }
    ErrText t(e);
    XERR("%s: select - errno: %d, errmsg: %s\n", ep_name(endp), e, t.buf);
    return XCOMM_ERR_BADSEL;
  }
  endp->last_poll = now_secs();
  // Nothing became ready in time. With buffered input a result of 0 is expected, as the poll did
  // not wait, and the pass goes on.
  if (n == 0 && !buffered) return XCOMM_ERR_TIMEOUT;
  if (endp->wake_fd >= 0 && pfds.back().revents != 0) {
    // Reading sets the event counter back to 0; left alone, it would make every following poll
    // return at once.
    uint64_t count;
    (void)!read(endp->wake_fd, &count, sizeof count);
  }
  for (size_t i = 0; i < polled.size(); ++i) {
    xcomm_fd_t* fd = polled[i];
    if (pfds[i].revents == 0 && !((pfds[i].events & POLLIN) && (rx_buffered(fd) || tls_buffered(endp, fd)))) continue;
    // The connection may have been shut down (and reused) earlier in this
    // pass, or by another thread while this one polled.
    if (!(fd->state & XCOMM_FD_ACTIVE) || fd->sock != pfds[i].fd) continue;
    if (fd == endp->listen_fd) {
      xcomm_accept(endp, fd);
      continue;
    }
    if (!(pfds[i].events & POLLIN) && (pfds[i].revents & (POLLHUP | POLLERR))) {
      // Paused and the peer is gone: nobody will read what waits for it.
      xcomm_fd_shutdown(endp, fd);
      continue;
    }
    if ((pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) || ((pfds[i].events & POLLIN) && (rx_buffered(fd) || tls_buffered(endp, fd)))) {
      // Readable again: the socket may hold more than the last read left.
      if (pfds[i].revents != 0) fd->rx_drained = false;
      int rc = recv_handler(endp, fd);
      if (rc < 0 && rc != XCOMM_ERR_NOMSG && rc != XCOMM_ERR_THROTTLE) {
        xcomm_fd_shutdown(endp, fd);
        if (first_err == 0) first_err = rc;
        continue;
      }
    }
    // The state is tested again because the connection may have been shut down while recv_handler
    // had released the mutex for the allocator.
    if ((pfds[i].revents & POLLOUT) && (fd->state & XCOMM_FD_ACTIVE)) {
      int rc = send_handler(endp, fd);
      if (rc < 0 && rc != XCOMM_ERR_NOMSG && rc != XCOMM_ERR_PARTIAL_WRITE) {
        xcomm_fd_shutdown(endp, fd);
        if (first_err == 0) first_err = rc;
      }
    }
  }
  return first_err;
}

// A null want takes the oldest message. On a server it passes over requests whose connection still
// has a half-written message; those stay listed and are offered again later. Erasing the entry
// hands the message to the caller.
xcomm_msg_t* find_completed(xcomm_endp_t* endp, xcomm_msg_t* want) {
  for (auto it = endp->completed.begin(); it != endp->completed.end(); ++it) {
    xcomm_msg_t* m = *it;
    if (want != nullptr && m != want) continue;
    if (want == nullptr && (endp->state & XCOMM_ENDP_LISTEN) && m->hdr.type == XCOMM_MSG_REQUEST &&
        m->fd != nullptr && m->fd->send_state == 1 && m->status == XCOMM_MSG_COMPLETED) {
      continue;
    }
    endp->completed.erase(it);
    return m;
  }
  return nullptr;
}

}  // namespace

void xcomm_set_bind_attempts(int n) { g_bind_attempts = n < 1 ? 1 : n; }

int xcomm_ctx_init(xcomm_ctx_t* ctx) {
  ctx->endps.clear();
  ctx->interrupt = 0;
  std::memset(ctx->hostname, 0, sizeof ctx->hostname);
  ost_mutex_init(&ctx->mutex);
  os_noop_hook();
  int rc = gethostname(ctx->hostname, XCOMM_NAME_MAX);
  if (rc < 0) return rc;
  return 0;
}

int xcomm_endp_init(xcomm_ctx_t* ctx, xcomm_endp_t* endp, const char* name, int conns, int oreqs,
                    uint16_t default_port, int) {
  // A zero count would leave no connection or no slot to work with, and the header size must agree
  // with the 24 written out throughout.
  OST_ASSERT(conns);
  OST_ASSERT(oreqs);
  OST_ASSERT(24 == xcomm_get_hdr_size(endp));
  endp->state = 0;
  endp->ctx = ctx;
  endp->owner = nullptr;
  std::memset(endp->name, 0, sizeof endp->name);
  endp->default_port = default_port;
  endp->conns = conns;
  endp->listen_fd = nullptr;
  endp->rr_next = 0;
  endp->oreqs = oreqs;
  endp->pending.clear();
  endp->completed.clear();
  endp->msg_budget = 16;
  endp->connect_attempts = 4;
  // Equal to the header size, so by default no body bytes are read before the allocator runs.
  endp->peek_sz = 24;
  endp->negotiate_wait_ms = XCOMM_NEGOTIATE_WAIT_MS;
  endp->alloc_msg = xcomm_alloc_msg;
  endp->release_msg = xcomm_release_msg;
  endp->accept_cb = nullptr;
  endp->closed_cb = nullptr;
  endp->new_conn_cb = nullptr;
  endp->poller_active = false;
  endp->in_poll = false;
  endp->tls_flags = 0;
  endp->tls_verify = 0;
  endp->tls_ctx = nullptr;
  endp->tls_ops = xcomm_tls_ops_t{};
  endp->stats = xcomm_stats_t{};
  endp->last_poll = now_secs();
  ost_mutex_init(&endp->mutex);
  endp->sleepers = nullptr;
  endp->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // One record more than conns, because the socket created below, which becomes the listening one
  // on a server, takes a record too. The free and active lists point into this vector, so it must
  // not be resized while the endpoint lives; the same goes for ptable and the pmsg pointers.
  endp->fds.assign(static_cast<size_t>(conns) + 1, xcomm_fd_t{});
  endp->free_fds.clear();
  endp->active_fds.clear();
  // Filled backwards, so that taking from the back hands out index 0 first.
  for (size_t i = endp->fds.size(); i-- > 0;) {
    reset_fd(endp, &endp->fds[i]);
    endp->free_fds.push_back(&endp->fds[i]);
  }
  endp->ptable.assign(static_cast<size_t>(oreqs), xcomm_pmsg_t{});
  endp->free_slots.clear();
  // A slot number travels as the 16-bit msg_id, which limits how many outstanding messages can be
  // told apart.
  for (int i = oreqs; i-- > 0;) {
    endp->ptable[static_cast<size_t>(i)].slot = static_cast<uint16_t>(i);
    endp->free_slots.push_back(static_cast<uint16_t>(i));
  }
  if (name != nullptr) {
    std::strncpy(endp->name, name, XCOMM_NAME_MAX);
  }
  int rc = create_socket(endp, name);
  if (rc < 0) {
    // Undoes what was set up outside the tables. The state is still 0, so a later
    // xcomm_endp_shutdown returns without touching the destroyed mutex.
    if (endp->wake_fd >= 0) close(endp->wake_fd);
    endp->wake_fd = -1;
    ost_mutex_destroy(&endp->mutex);
    return rc;
  }
  {
    OstLock g(&ctx->mutex);
    ctx->endps.push_back(endp);
  }
  // Set last: without this bit connect, listen and the poll pass refuse the endpoint.
  endp->state |= XCOMM_ENDP_INIT;
  return 0;
}

// Reads "port@host", where the port may be a service name. "5000@" leaves the host as any address,
// a plain host name leaves the port 0, and a name starting with '@' leaves both unset. A port that
// is 0 or no valid number is looked up as a service, and then the endpoint's default port is the
// last resort.
int xcomm_name_to_svc(xcomm_endp_t* endp, xcomm_svc_t* svc, const char* name) {
  *svc = xcomm_svc_t{};
  svc->addr.sin_family = AF_INET;
  svc->len = sizeof svc->addr;
  const char* at = std::strchr(name, '@');
  std::string host;
  if (at != nullptr) {
    if (at == name) return 0;  // "@..." leaves the address and port unset
    std::string service(name, static_cast<size_t>(at - name));
    host = at + 1;
    char* end = nullptr;
    unsigned long port = std::strtoul(service.c_str(), &end, 10);
    bool numeric = end != service.c_str() && *end == '\0' && port <= 65535;
    if (!numeric || port == 0) {
      port = 0;
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      if (getaddrinfo(nullptr, service.c_str(), &hints, &res) == 0 && res != nullptr) {
        port = ntohs(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_port);
      }
      if (res) freeaddrinfo(res);
      if (port == 0) {
        if (endp == nullptr || endp->default_port == 0) return XCOMM_ERR_NAME;
        port = endp->default_port;
        XINFO("%s: using default port %d since we could not find the specified port in '/etc/services'",
              ep_name(endp), static_cast<int>(port));
      }
    }
    svc->port = static_cast<uint16_t>(port);
    svc->addr.sin_port = htons(svc->port);
    if (host.empty()) return 0;
  } else {
    host = name;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string port_text = std::to_string(svc->port);
  if (getaddrinfo(host.c_str(), port_text.c_str(), &hints, &res) != 0 || res == nullptr) {
    if (res) freeaddrinfo(res);
    return XCOMM_ERR_NAME;
  }
  // Only the address is taken from the result; the port was settled above.
  svc->addr.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return 0;
}

// Writes the "port@address" form that xcomm_name_to_svc reads. A failed conversion puts the error
// text into the buffer instead, so the result can be logged in either case.
char* xcomm_svc_to_name(const xcomm_svc_t* svc, char* buf, size_t size) {
  char ip[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &svc->addr.sin_addr, ip, sizeof ip) == nullptr) {
    int e = errno;
    ErrText t(e);
    snprintf(buf, size, "inet_ntop failed: errno: %d, errmsg: %s", e, t.buf);
  } else {
    snprintf(buf, size, "%d@%s", ntohs(svc->addr.sin_port), ip);
  }
  return buf;
}

std::string xcomm_svc_to_name(const xcomm_svc_t* svc) {
  char b[160];
  return xcomm_svc_to_name(svc, b, sizeof b);
}

// Compares with one loopback address: other addresses of the same machine count as remote, and so
// does one that cannot be converted.
bool xcomm_is_remote(const xcomm_svc_t* svc) {
  char ip[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &svc->addr.sin_addr, ip, sizeof ip) == nullptr) {
    int e = errno;
    ErrText t(e);
    XERR("inet_ntop failed: errno: %d, errmsg: %s\n", e, t.buf);
    return true;
  }
  return std::strcmp(ip, "127.0.0.1") != 0;
}

void xcomm_fd_set_object(xcomm_fd_t* fd, void* object) { fd->object = object; }
void* xcomm_fd_get_object(xcomm_fd_t* fd) { return fd->object; }

int xcomm_endp_open(xcomm_ctx_t* ctx, xcomm_endp_t* endp, const char* remote) {
  int rc = xcomm_connect(ctx, endp, remote);
  // The endpoint takes the peer's name after success, so messages logged during the attempt still
  // carry the earlier name.
  if (rc == 0) {
    OstLock g(&endp->mutex);
    std::memset(endp->name, 0, sizeof endp->name);
    std::strncpy(endp->name, remote, XCOMM_NAME_MAX);
  }
  return rc;
}

int xcomm_connect(xcomm_ctx_t*, xcomm_endp_t* endp, const char* remote) {
  ost_mutex_lock(&endp->mutex);
  // Connecting works once and only on an initialized endpoint that has not become a server.
  if (!(endp->state & XCOMM_ENDP_INIT) || (endp->state & (XCOMM_ENDP_LISTEN | XCOMM_ENDP_CONNECTED))) {
    ost_mutex_unlock(&endp->mutex);
    return XCOMM_ERR_ENDP;
  }
  xcomm_svc_t svc;
  int rc = xcomm_name_to_svc(endp, &svc, remote);
  if (rc < 0) {
    ost_mutex_unlock(&endp->mutex);
    return rc;
  }
  std::vector<xcomm_fd_t*> fds(endp->active_fds);
  for (xcomm_fd_t* fd : fds) {
    fd->remote = svc;
    std::string rname = xcomm_svc_to_name(&fd->remote);
    XDBG("%s: connect to: %s\n", ep_name(endp), rname.c_str());
    // Socket and attempt count are read while the mutex is held. It is then released, because
    // connecting, sleeping and negotiating can take seconds.
    int sock = fd->sock;
    int attempts = endp->connect_attempts;
    ost_mutex_unlock(&endp->mutex);
    rc = XCOMM_ERR_CONN;
    // With the default of 4 attempts there are up to three sleeps between them. A refused
    // connection ends the loop at once, as the host has answered.
    for (int i = 0; i < attempts; ++i) {
      if (os_connect_calls.connect(sock, reinterpret_cast<const sockaddr*>(&svc.addr), svc.len) == 0) {
        rc = 0;
        break;
      }
      int e = errno;
      if (e == ECONNREFUSED) {
        ErrText t(e);
        XERR("connect to: %s failed: errno: %d, errmsg: %s\n", rname.c_str(), e, t.buf);
        rc = XCOMM_ERR_CONN_REFUSED;
        break;
      }
      if (i + 1 == attempts) {
        ErrText t(e);
        XERR("connect to: %s failed: errno: %d, errmsg: %s\n", rname.c_str(), e, t.buf);
      } else {
        os_connect_calls.sleep(1);
      }
    }
    if (rc == 0) {
      rc = send_negotiate_connect(endp, fd);
      if (rc < 0) {
        XERR("%s: send_negotiate_cmd_connect failed for (%s) rc=%d\n", ep_name(endp), rname.c_str(), rc);
        rc = XCOMM_ERR_NEGOTIATE;
      } else {
        rc = get_negotiate(endp, fd);
        if (rc < 0) {
          XERR("%s: get_negotiate failed for (%s) rc=%d\n", ep_name(endp), rname.c_str(), rc);
          // A failed TLS set-up keeps its own code: the owner reports a bad
          // certificate, key or peer differently from a refused negotiation.
          if (rc != XCOMM_ERR_AUTH) rc = XCOMM_ERR_NEGOTIATE;
        }
      }
    }
    ost_mutex_lock(&endp->mutex);
    if (rc < 0) {
      ost_mutex_unlock(&endp->mutex);
      return rc;
    }
    fd->local.len = sizeof fd->local.addr;
    if (getsockname(fd->sock, reinterpret_cast<sockaddr*>(&fd->local.addr), &fd->local.len) < 0) {
      ost_mutex_unlock(&endp->mutex);
      return XCOMM_ERR_NAME;
    }
    fd->local.port = ntohs(fd->local.addr.sin_port);
    // Switched only now: the negotiation write relies on a blocking socket to take the whole
    // header in one call. From here on the poll loop drives the connection.
    os_set_nonblocking(fd->sock);
    XINFO("%s: successfully connected local: %s remote: %s\n", ep_name(endp),
          xcomm_svc_to_name(&fd->local).c_str(), rname.c_str());
    fd->state |= XCOMM_FD_CONNECTED;
    fd->last_change = now_secs();
  }
  endp->state |= XCOMM_ENDP_CONNECTED;
  ost_mutex_unlock(&endp->mutex);
  return 0;
}

int xcomm_endp_listen(xcomm_ctx_t*, xcomm_endp_t* endp) {
  OstLock g(&endp->mutex);
  if (!(endp->state & XCOMM_ENDP_INIT) || (endp->state & XCOMM_ENDP_CONNECTED)) return XCOMM_ERR_ENDP;
  // A second call is harmless, which matters because the first poll pass calls this on its own.
  if (endp->state & XCOMM_ENDP_LISTEN) return 0;
  if (endp->active_fds.empty()) return XCOMM_ERR_ENDP;
  // A TLS endpoint loads its certificates now, so that a bad file shows at
  // the start rather than at the first client.
  if ((endp->tls_flags & XCOMM_TLS_ENABLED) && endp->tls_ctx != nullptr) {
    int rc = xcomm_ssl_initialize_ctx(endp);
    if (rc < 0) {
      XERR("%s: xcomm_ssl_initialize_ctx failed, key_file=%s rc=%d\n", ep_name(endp),
           xcomm_ssl_key_path(endp).c_str(), rc);
    }
  }
  // At this point the active list starts with the socket that xcomm_endp_init created.
  xcomm_fd_t* lfd = endp->active_fds.front();
  if (listen(lfd->sock, endp->conns + 1) < 0) {
    int e = errno;
    ErrText t(e);
    XERR("%s: listen - errno: %d, errmsg: %s\n", ep_name(endp), e, t.buf);
    return XCOMM_ERR_LISTEN;
  }
  // A client may vanish between the poll and accept4; on a blocking socket the accept would then
  // wait with the mutex held.
  os_set_nonblocking(lfd->sock);
  endp->listen_fd = lfd;
  endp->state |= XCOMM_ENDP_LISTEN;
  return 0;
}

// Returns 0 on failure too, so that a problem with one client does not end the poll pass for the
// others. The caller holds the mutex, which is given up during the one-second pause below.
int xcomm_accept(xcomm_endp_t* endp, xcomm_fd_t* lfd) {
  xcomm_svc_t remote{};
  remote.len = sizeof remote.addr;
  int s = accept4(lfd->sock, reinterpret_cast<sockaddr*>(&remote.addr), &remote.len, SOCK_CLOEXEC);
  if (s < 0) {
    int e = errno;
    // Nothing to accept after all, or the client has already gone; the next poll tells when to try
    // again.
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED) return 0;
    ErrText t(e);
    XERR("%s: accept failed - error %d:%s", ep_name(endp), e, t.buf);
    // These errors mean a bad descriptor or argument on this side, which waiting would not cure.
    OST_ASSERT(e != EFAULT && e != EINVAL && e != EBADF && e != ENOTSOCK);
    // Out of descriptors or memory: back off instead of spinning.
    ost_mutex_unlock(&endp->mutex);
    sleep(1);
    ost_mutex_lock(&endp->mutex);
    return 0;
  }
  remote.port = ntohs(remote.addr.sin_port);
  xcomm_svc_t local{};
  local.len = sizeof local.addr;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&local.addr), &local.len) < 0) {
    int e = errno;
    ErrText t(e);
    XERR("%s: getsockname failed - error %d:%s", ep_name(endp), e, t.buf);
    close(s);
    return 0;
  }
  local.port = ntohs(local.addr.sin_port);
  xcomm_fd_t* fd = get_free_fd(endp);
  // The connection limit is reached: the client is accepted and closed at once, so it notices the
  // refusal instead of sitting in the listen queue.
  if (fd == nullptr) {
    endp->stats.accept_refusals++;
    XERR("%s: xcomm_get_fd failed - free_fds[%d]\n", ep_name(endp), static_cast<int>(endp->free_fds.size()));
    close(s);
    return 0;
  }
  os_set_nonblocking(s);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  // The same settings as the connections this side makes: above all
  // TCP_NODELAY, without which every reply after the peer's small
  // acknowledgement waits for a delayed ACK.
  if (set_sockopts(s, config_sockopts()) < 0) {
    int e = errno;
    ErrText t(e);
    XERR("%s: xcomm_set_config_sockopts() - errno: %d, errmsg: %s\n", ep_name(endp), e, t.buf);
  }
  fd->sock = s;
  fd->local = local;
  fd->remote = remote;
  // ACCEPTED marks a connection that still has to negotiate. Together with last_change it starts
  // the time limit checked by select_locked.
  fd->state = XCOMM_FD_ACTIVE | XCOMM_FD_ACCEPTED;
  fd->last_change = now_secs();
  endp->active_fds.push_back(fd);
  endp->stats.accepts++;
  XINFO("%s: accepted connection local: %s remote: %s\n", ep_name(endp), xcomm_svc_to_name(&local).c_str(),
        xcomm_svc_to_name(&remote).c_str());
  // The callback can turn the client away with a negative result; the record is complete by then,
  // so an ordinary shutdown is possible.
  if (endp->new_conn_cb != nullptr && endp->new_conn_cb(endp, fd) < 0) xcomm_fd_shutdown(endp, fd);
  return 0;
}

int xcomm_close(xcomm_endp_t* endp, xcomm_fd_t* fd) {
  XDBG("%s: closing connection local: %s remote: %s\n", ep_name(endp), xcomm_svc_to_name(&fd->local).c_str(),
       xcomm_svc_to_name(&fd->remote).c_str());
  // The TLS session is closed while its socket is still open. Clearing tls and sock makes a
  // repeated call do nothing more.
  if (fd->tls != nullptr && endp->tls_ops.close != nullptr) endp->tls_ops.close(fd);
  fd->tls = nullptr;
  if (fd->sock >= 0) os_close(fd->sock);
  fd->sock = -1;
  return 0;
}

// Ends a connection: its unfinished messages are cancelled, the owner is told and the record is
// freed. Callers hold the mutex, and a second call returns at the state test.
void xcomm_fd_shutdown(xcomm_endp_t* endp, xcomm_fd_t* fd) {
  if (!(fd->state & XCOMM_FD_ACTIVE)) return;
  OST_ASSERT(fd->state & 0x01);
  // Another thread may be polling this socket: it must not sleep on it.
  xcomm_wake_poller(endp);
  erase_one(endp->active_fds, fd);
  if (endp->listen_fd == fd) endp->listen_fd = nullptr;
  xcomm_close(endp, fd);
  // Walks a copy, since unpend removes entries from pending.
  for (xcomm_msg_t* m : std::vector<xcomm_msg_t*>(endp->pending)) {
    if (m->fd != fd) continue;
    unpend(endp, m);
    // Acknowledgements and negotiation answers belong to the library and nobody waits for them, so
    // they are freed instead of reported as cancelled.
    if (m->out_of_table || m->hdr.type == XCOMM_MSG_NEGOTIATE) {
      xcomm_release_msg(m);
      continue;
    }
    if (m->notify_cb) m->notify_cb(m);
    char b[256];
    XDBG("%s: cancelled %s\n", ep_name(endp), xcomm_format_msg(m, b, sizeof b));
    complete_locked(endp, m, XCOMM_MSG_CANCELLED);
  }
  for (xcomm_msg_t* m : endp->completed) {
    if (m->fd != fd) continue;
    if (m->complete_cb) m->complete_cb(m);
    if (m->notify_cb) m->notify_cb(m);
    // Messages not yet collected stay in the list with this status, so a waiter still receives
    // them and sees that the connection is gone.
    if (m->status != XCOMM_MSG_CANCELLED) m->status = XCOMM_MSG_CANCELLED;
  }
  if (fd->recv_msg != nullptr) {
    if (fd->recv_msg->notify_cb) fd->recv_msg->notify_cb(fd->recv_msg);
    // Mirrors the allocation in recv_handler: duplicates came from xcomm_msg_new, the others from
    // the endpoint's allocator.
    if (fd->discard) {
      xcomm_release_msg(fd->recv_msg);
    } else {
      release(endp, fd->recv_msg);
    }
    fd->recv_msg = nullptr;
  }
  if (endp->closed_cb) endp->closed_cb(endp, fd, XCOMM_ERR_CLOSED);
  if (fd->allocating) {
    // The poller's allocator still reads the record: the poller frees it.
    fd->state = 0;
    // recv_handler sees this flag once its allocator returns, releases the message and puts the
    // record on the free list itself.
    fd->free_after_alloc = true;
    return;
  }
  put_free_fd(endp, fd);
}

// Closes the peers but keeps the listening socket, so a server goes on accepting new clients.
void xcomm_endp_drop_conns(xcomm_endp_t* endp) {
  OstLock g(&endp->mutex);
  for (xcomm_fd_t* fd : std::vector<xcomm_fd_t*>(endp->active_fds)) {
    if (fd != endp->listen_fd) xcomm_fd_shutdown(endp, fd);
  }
}

int xcomm_endp_usable_conns(xcomm_endp_t* endp) {
  OstLock g(&endp->mutex);
  int n = 0;
  for (xcomm_fd_t* fd : endp->active_fds) {
    // Counts connections past their negotiation; listening sockets and clients still negotiating
    // are left out.
    if (fd->state & (XCOMM_FD_CONNECTED | XCOMM_FD_NEGOTIATED)) ++n;
  }
  return n;
}

int xcomm_endp_shutdown(xcomm_ctx_t*, xcomm_endp_t* endp) {
  // Tested without the mutex because state 0 may mean that the mutex has been destroyed already;
  // this makes a second shutdown harmless.
  if (!(endp->state & XCOMM_ENDP_INIT)) return 0;
  ost_mutex_lock(&endp->mutex);
  // Lets a poll that is interrupted by a signal return instead of resuming. No thread may still
  // use the endpoint when the mutex is destroyed below.
  endp->state |= XCOMM_ENDP_SHUTDOWN;
  // Moves the pending messages to the completed list as cancelled, so the loop below frees them
  // along with those nobody collected.
  for (xcomm_fd_t* fd : std::vector<xcomm_fd_t*>(endp->active_fds)) xcomm_fd_shutdown(endp, fd);
  OST_ASSERT(endp->active_fds.empty());
  // Nobody can collect these any more.
  for (xcomm_msg_t* m : endp->completed) {
    // The reply hangs on its request and has no list entry of its own, so it is released here,
    // before the request that points to it.
    if (m->hdr.type == XCOMM_MSG_REQUEST && m->reply != nullptr) release(endp, m->reply);
    release(endp, m);
  }
  endp->completed.clear();
  if (endp->tls_ops.release != nullptr) endp->tls_ops.release(endp);
  endp->state = 0;
  endp->fds.clear();
  endp->free_fds.clear();
  endp->ptable.clear();
  endp->free_slots.clear();
  endp->pending.clear();
  if (endp->wake_fd >= 0) close(endp->wake_fd);
  endp->wake_fd = -1;
  ost_mutex_unlock(&endp->mutex);
  ost_mutex_destroy(&endp->mutex);
  return 0;
}

// Takes an endpoint off the context's list after its shutdown, and asserts both that it was shut
// down and that it was listed. After xcomm_ctx_shutdown, which empties the list, the second
// assertion would fail.
int xcomm_endp_release(xcomm_ctx_t* ctx, xcomm_endp_t* endp) {
  OST_ASSERT(endp->state == 0);
  OstLock g(&ctx->mutex);
  bool found = erase_one(ctx->endps, endp);
  OST_ASSERT(found);
  return 0;
}

int xcomm_ctx_shutdown(xcomm_ctx_t* ctx) {
  std::vector<xcomm_endp_t*> endps;
  {
    OstLock g(&ctx->mutex);
    // The list is taken out under the context mutex, and the endpoints are then shut down without
    // holding it.
    endps.swap(ctx->endps);
  }
  for (xcomm_endp_t* e : endps) xcomm_endp_shutdown(ctx, e);
  OST_ASSERT(ctx->endps.empty());
  ost_mutex_destroy(&ctx->mutex);
  return 0;
}

// Message and body share one zeroed block, with the body right behind the structure, so a single
// free releases both. No constructor runs, so the message type must stay usable as zeroed memory.
xcomm_msg_t* xcomm_msg_new(size_t body_len) {
  void* p = std::calloc(1, sizeof(xcomm_msg_t) + body_len);
  if (p == nullptr) return nullptr;
  xcomm_msg_t* m = static_cast<xcomm_msg_t*>(p);
  xcomm_hdr_set_body_len(m->hdr, static_cast<uint32_t>(body_len));
  m->sgl_cnt = 1;
  m->sgl[0].iov_base = static_cast<uint8_t*>(p) + sizeof(xcomm_msg_t);
  m->sgl[0].iov_len = body_len;
  m->total_len = 24 + body_len;
  m->magic = XCOMM_MSG_MAGIC;
  return m;
}

int xcomm_release_msg(xcomm_msg_t* msg) {
  // Guards against pointers that are not live messages; clearing the mark before the free helps a
  // second release to trip the assertion.
  OST_ASSERT(msg->magic == 0xfeedface);
  msg->magic = 0;
  std::free(msg);
  return 0;
}

xcomm_msg_t* xcomm_alloc_msg(xcomm_endp_t*, xcomm_fd_t*, const xcomm_hdr_t* hdr) {
  return xcomm_msg_new(xcomm_hdr_body_len(*hdr));
}

char* xcomm_format_msg(const xcomm_msg_t* m, char* buf, size_t len) {
  snprintf(buf, len,
           "msg[%p] type[%d] sz[%d] tag[%llx] msg_id[%d] rpc_id[%d] seq_no[%d] fd[%p] sgl_ents[%d], "
           "status[%d] retries[%d], flag[%d]",
           static_cast<const void*>(m), m->hdr.type, static_cast<int>(xcomm_hdr_body_len(m->hdr)),
           static_cast<unsigned long long>(m->hdr.tag), m->hdr.msg_id, m->hdr.rpc_id,
           static_cast<int>(m->hdr.seq_no), static_cast<void*>(m->fd), m->sgl_cnt, m->status, m->retries,
           m->flag);
  return buf;
}

int xcomm_send_msg(xcomm_ctx_t*, xcomm_endp_t* endp, xcomm_msg_t* msg, unsigned) {
  OstLock g(&endp->mutex);
  return xcomm_send_msg_locked(endp, msg);
}

// Needs the endpoint mutex held. After XCOMM_ERR_BUSY, XCOMM_ERR_BADMSG or XCOMM_ERR_FD the
// message is unchanged; after a failed write it is marked failed. In all these cases it stays with
// the caller and does not appear in the completed list.
int xcomm_send_msg_locked(xcomm_endp_t* endp, xcomm_msg_t* msg) {
  if (endp->free_slots.empty()) return XCOMM_ERR_BUSY;
  size_t body = 0;
  for (int s = 0; s < msg->sgl_cnt; ++s) body += msg->sgl[s].iov_len;
  if (body > XCOMM_MAX_BODY) return XCOMM_ERR_BADMSG;
  xcomm_fd_t* fd = nullptr;
  if (endp->state & XCOMM_ENDP_LISTEN) {
    // A server answers on the connection stored in the message and does not pick another; that
    // connection must still be active and past its negotiation.
    if (msg->fd != nullptr && (msg->fd->state & XCOMM_FD_ACTIVE) &&
        (msg->fd->state & (XCOMM_FD_NEGOTIATED | XCOMM_FD_CONNECTED))) {
      fd = msg->fd;
    }
  } else {
    size_t n = endp->active_fds.size();
    // Takes turns among the connected sockets. With three of them, rr_next = 2 and index 2 not
    // connected, index 0 is chosen and rr_next becomes 1. An empty list skips the loop and with it
    // the modulo by 0.
    for (size_t i = 0; i < n && fd == nullptr; ++i) {
      xcomm_fd_t* c = endp->active_fds[(endp->rr_next + i) % n];
      if (c->state & XCOMM_FD_CONNECTED) {
        fd = c;
        endp->rr_next = (endp->rr_next + i + 1) % n;
      }
    }
  }
  if (fd == nullptr) return XCOMM_ERR_FD;
  uint16_t slot = endp->free_slots.back();
  endp->free_slots.pop_back();
  endp->ptable[slot].msg = msg;
  msg->pmsg = &endp->ptable[slot];
  msg->hdr.msg_id = slot;
  // The peer copies this number into its reply, and dispatch uses it to find the request. For
  // other types rpc_id stays as the caller set it.
  if (msg->hdr.type == XCOMM_MSG_REQUEST) msg->hdr.rpc_id = slot;
  msg->status = XCOMM_MSG_PENDING;
  msg->reply = nullptr;
  xcomm_hdr_set_body_len(msg->hdr, static_cast<uint32_t>(body));
  msg->total_len = 24 + body;
  msg->moved = 0;
  msg->fd = fd;
  endp->pending.push_back(msg);
  // Tries to write at once, so a small message usually leaves without waiting for a poll pass.
  // Messages queued earlier for this connection go first.
  int rc = send_handler(endp, fd);
  if (rc != 0 && rc != XCOMM_ERR_PARTIAL_WRITE) {
    XERR("%s: send message error = %d\n", ep_name(endp), rc);
    // The connection must not keep a pointer to a message that goes back to the caller.
    if (fd->send_msg == msg) {
      fd->send_msg = nullptr;
      fd->send_state = 0;
    }
    // Taken off the list before the shutdown, which would otherwise cancel it and put it on the
    // completed list although the caller already learns of the failure from the result.
    unpend(endp, msg);
    msg->status = XCOMM_MSG_FAILED;
    xcomm_fd_shutdown(endp, fd);
    return rc;
  }
  // The rest goes out when the socket is writable: a thread polling right
  // now must add that to its poll set.
  if (!fully_sent(msg)) xcomm_wake_poller(endp);
  return 0;
}

// For callers that hold the mutex: without a poll in progress there is nothing to wake, because
// the next pass builds its poll set from the current lists.
void xcomm_wake_poller(xcomm_endp_t* endp) {
  if (!endp->in_poll || endp->wake_fd < 0) return;
  uint64_t one = 1;
  (void)!write(endp->wake_fd, &one, sizeof one);
}

// Needs no mutex and does not look at in_poll, so it can be called from outside the endpoint's own
// paths.
void xcomm_endp_wake(xcomm_endp_t* endp) {
  // The counter stays readable until a poll pass drains it, so a wake just
  // before the poll starts is not lost.
  if (endp->wake_fd < 0) return;
  uint64_t one = 1;
  (void)!write(endp->wake_fd, &one, sizeof one);
}

int xcomm_send_ack(xcomm_endp_t* endp, xcomm_msg_t* received) {
  xcomm_fd_t* fd = received->fd;
  if (fd == nullptr) {
    XERR("%s: msg->fd is NULL!\n", ep_name(endp));
    return XCOMM_ERR_SEND;
  }
  xcomm_msg_t* ack = xcomm_msg_new(0);
  if (ack == nullptr) {
    XERR("%s: xcomm_insert_pending_ack failed\n", ep_name(endp));
    return XCOMM_ERR_SEND;
  }
  ack->hdr.type = XCOMM_MSG_ACK;
  // The id is the peer's slot number, copied back so that the peer finds its message. The
  // acknowledgement takes no slot here and therefore still goes out when the table is full.
  ack->hdr.msg_id = received->hdr.msg_id;
  ack->hdr.tag = received->hdr.tag;
  ack->out_of_table = true;
  ack->fd = fd;
  ack->status = XCOMM_MSG_PENDING;
  // Sent behind messages already queued for this connection; what the socket does not take now
  // goes out in a later pass.
  endp->pending.push_back(ack);
  int rc = send_handler(endp, fd);
  if (rc != 0 && rc != XCOMM_ERR_PARTIAL_WRITE) {
    int e = errno;
    ErrText t(e);
    XERR("%s: sendmsg - errno: %d, errmsg: %s\n", ep_name(endp), e, t.buf);
    return XCOMM_ERR_SEND;
  }
  return 0;
}

void xcomm_complete_msg(xcomm_endp_t* endp, xcomm_msg_t* msg, int status) {
  complete_locked(endp, msg, status);
}

bool xcomm_has_queued(xcomm_endp_t* endp) {
  OstLock g(&endp->mutex);
  return !endp->pending.empty() || !endp->completed.empty();
}

// Removes every reference to a message its owner is about to free. If part of it is on the wire,
// the connection is closed as well, because the peer would read whatever follows as the missing
// rest.
void xcomm_msg_forget(xcomm_endp_t* endp, xcomm_msg_t* msg) {
  OstLock g(&endp->mutex);
  for (xcomm_fd_t* fd : endp->active_fds) {
    if (fd->send_msg == msg) {
      // Half-sent: the stream can no longer be resynchronised.
      fd->send_msg = nullptr;
      fd->send_state = 0;
      // Before the shutdown, so that the message is not reported as cancelled through its
      // callbacks.
      unpend(endp, msg);
      xcomm_fd_shutdown(endp, fd);
      break;
    }
  }
  unpend(endp, msg);
  // Covers a message that has finished but has not been collected yet.
  erase_one(endp->completed, msg);
}

int xcomm_select(xcomm_ctx_t* ctx, xcomm_endp_t* endp, struct timeval* timeout) {
  OstLock g(&endp->mutex);
  // One second and 500000 microseconds give 1500 ms, and less than a millisecond becomes 0, a pass
  // without waiting. A null timeout waits without limit.
  int ms = timeout ? static_cast<int>(timeout->tv_sec * 1000 + timeout->tv_usec / 1000) : -1;
  return select_locked(ctx, endp, ms);
}

// A thread that sleeps in xcomm_endp_wait while another polls. The poller
// wakes exactly the sleepers whose message it completed, and one sleeper to
// take over the polling when it leaves; waking them all after every pass
// would make them fight over the endpoint mutex.
struct xcomm_sleeper_t {
  xcomm_msg_t* want;  // null: any completed message
  pthread_cond_t cond;
  // The nodes live on the stacks of the waiting threads. They are linked and unlinked under the
  // endpoint mutex, and a thread removes its own node before it goes on.
  xcomm_sleeper_t* next;
};

namespace {

bool has_completed(xcomm_endp_t* endp, xcomm_msg_t* want) {
  if (want == nullptr) return !endp->completed.empty();
  return std::find(endp->completed.begin(), endp->completed.end(), want) != endp->completed.end();
}

// After a pass: wakes the sleepers whose message is there. When nobody
// polls any more, also the first other sleeper, which then polls.
void wake_sleepers(xcomm_endp_t* endp) {
  // Starts out true while someone polls, so only sleepers with a finished message wake. If the
  // poller has left and A has its message but B and C do not, A and B are signalled, B takes over
  // and C sleeps on.
  bool handed_over = endp->poller_active;
  for (xcomm_sleeper_t* s = endp->sleepers; s != nullptr; s = s->next) {
    if (has_completed(endp, s->want) || !handed_over) {
      ost_cond_signal(&s->cond);
      if (!has_completed(endp, s->want)) handed_over = true;
    }
  }
}

}  // namespace

// Waits until the message in *msgp, or any message if that is null, is complete. One waiting
// thread polls for all of them while the others sleep on their own condition. With a null msgp it
// returns after one pass or one wake-up.
int xcomm_endp_wait(xcomm_ctx_t* ctx, xcomm_endp_t* endp, xcomm_msg_t** msgp, struct timeval* timeout,
                    int mode) {
  int64_t deadline = -1;
  // XCOMM_QUEUE_POLL is a marker recognised by its address, so it must not be read as a time
  // value.
  if (timeout != nullptr && timeout != XCOMM_QUEUE_POLL) {
    deadline = now_ms() + timeout->tv_sec * 1000 + timeout->tv_usec / 1000;
  }
  OstLock g(&endp->mutex);
  // Whoever leaves while others sleep hands the polling on.
  struct HandOver {
    xcomm_endp_t* e;
    // The object is declared after the lock guard and thus destroyed before it, so the hand-over
    // happens with the mutex still held on every return.
    ~HandOver() {
      if (e->sleepers != nullptr && !e->poller_active) wake_sleepers(e);
    }
  } hand_over{endp};
  for (;;) {
    // A server whose completed list is never empty would be served from the list and not reach the
    // poll below. After two minutes without a pass, one is made without waiting.
    if ((endp->state & XCOMM_ENDP_LISTEN) && !endp->completed.empty() && now_secs() - endp->last_poll > 119) {
      XERR("%s: server failed to select for new msgs within %d seconds\n", ep_name(endp), 120);
      select_locked(ctx, endp, 0);
    }
    if (msgp != nullptr) {
      xcomm_msg_t* m = find_completed(endp, *msgp);
      if (m != nullptr) {
        *msgp = m;
        return 0;
      }
    }
    // In this mode the call gives up when nothing is finished and nothing is pending, since no
    // completion is then to be expected from messages sent.
    if (mode == 1 && endp->pending.empty()) {
      XDBG("%s: exited with msg: %p with no msg\n", ep_name(endp), msgp ? static_cast<void*>(*msgp) : nullptr);
      return XCOMM_ERR_NOMSG;
    }
    // Also 0 when nothing was found, with *msgp as the caller passed it: a caller that passed null
    // has to look at the pointer, not just the result.
    if (timeout == XCOMM_QUEUE_POLL) return 0;
    int ms = -1;
    if (deadline >= 0) {
      int64_t left = deadline - now_ms();
      // A remainder of exactly 0 still gets one pass without waiting.
      if (left < 0) return XCOMM_ERR_TIMEOUT;
      ms = static_cast<int>(left);
    }
    if (endp->poller_active) {
      // Another waiter polls for everyone; it wakes this one when its
      // message is there or when it stops polling.
      xcomm_sleeper_t me{msgp != nullptr ? *msgp : nullptr, {}, endp->sleepers};
      ost_cond_init(&me.cond);
      endp->sleepers = &me;
      if (deadline >= 0) {
        // Waiting releases the mutex and takes it again. The reason for waking is not examined:
        // the loop starts over and checks the list, the deadline and the poller afresh.
        ost_cond_wait_until(&me.cond, &endp->mutex, deadline);
      } else {
        ost_cond_wait(&me.cond, &endp->mutex);
      }
      xcomm_sleeper_t** p = &endp->sleepers;
      while (*p != &me) p = &(*p)->next;
      *p = me.next;
      ost_cond_destroy(&me.cond);
      if (msgp == nullptr) return 0;
      continue;
    }
    // Changed under the mutex. During the poll the mutex is free, and this flag is what sends
    // other waiters to sleep instead of into a second poll on the same sockets.
    endp->poller_active = true;
    int rc = select_locked(ctx, endp, ms);
    endp->poller_active = false;
    if (rc < 0) {
      // The failure may have completed (cancelled) the message waited for.
      if (msgp != nullptr) {
        xcomm_msg_t* m = find_completed(endp, *msgp);
        if (m != nullptr) {
          *msgp = m;
          return 0;
        }
      }
      // Time-outs arrive here too. Leaving runs the hand-over, so a sleeper takes up the polling.
      return rc;
    }
    if (msgp == nullptr) return 0;
    // Still this thread's turn to poll; only the sleepers whose message
    // came need to wake.
    endp->poller_active = true;
    wake_sleepers(endp);
    endp->poller_active = false;
  }
}
