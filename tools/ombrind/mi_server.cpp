#include "tools/ombrind/mi_server.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <vector>

#include "common/com_util.h"
#include "common/mi_xdr.h"
#include "common/pgnauth.h"
#include "lib/pthread_locks.h"
#include "lib/util.h"
#include "lib/xcomm.h"
#include "lib/xcomm_ssl.h"

namespace ombrind {

namespace {

std::map<uint32_t, HandlerEntry>& handlers() {
  static std::map<uint32_t, HandlerEntry> h;
  return h;
}

constexpr size_t kBody = 12 + 4096;

// Requests must be one whole MI body of kind 1 or 2; acknowledgements are
// bare headers. Anything else shuts the connection down.
xcomm_msg_t* alloc_msg(xcomm_endp_t*, xcomm_fd_t* fd, const xcomm_hdr_t* hdr) {
  uint32_t body = xcomm_hdr_body_len(*hdr);
  if (hdr->type == XCOMM_MSG_ACK) return body == 0 ? xcomm_msg_new(0) : nullptr;
  if (body != kBody) {
    logf("refusing message type %d with a body of %u bytes\n", hdr->type, body);
    return nullptr;
  }
  uint8_t kind = fd->peek[24];
  if (kind != 1 && kind != 2) {
    logf("refusing message with MI kind %d\n", kind);
    return nullptr;
  }
  return xcomm_msg_new(body);
}

// What the loop's callbacks share; the endpoint's owner.
struct RunState {
  Admission admission;
  std::set<Conn*> conns;  // every accepted connection's state
};

// Every accepted connection gets its state here, before it negotiates, so
// the admission rules and the deadline cover silent sockets too.
int on_new_conn(xcomm_endp_t* endp, xcomm_fd_t* fd) {
  auto* st = static_cast<RunState*>(endp->owner);
  const Limits& lim = st->admission.limits();
  auto c = std::make_unique<Conn>();
  c->peer = xcomm_svc_to_name(&fd->remote);
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &fd->remote.addr.sin_addr, ip, sizeof ip);
  c->addr = ip;
  c->fd = fd;
  c->unauth_since = static_cast<long>(time(nullptr));
  switch (st->admission.accept(c->addr)) {
    case Admission::Verdict::kPeerCap:
      logf("refusing connection from %s: %d unauthenticated connections from %s already (%llu refused so far)\n",
           c->peer.c_str(), lim.max_unauth_per_peer, ip,
           static_cast<unsigned long long>(st->admission.peer_refusals()));
      return -1;
    case Admission::Verdict::kBusy:
      c->busy = true;
      logf("answering %s busy: all %d connection slots in use (%llu answered busy so far)\n", c->peer.c_str(),
           lim.max_connections, static_cast<unsigned long long>(st->admission.busy_refusals()));
      break;
    case Admission::Verdict::kAdmit:
      c->admitted = true;
      break;
  }
  fd->pause_unsent = kPreLoginUnsent;
  fd->held_limit = lim.max_reply_bytes;
  st->conns.insert(c.get());
  xcomm_fd_set_object(fd, c.release());
  return 0;
}

void on_closed(xcomm_endp_t* endp, xcomm_fd_t* fd, int) {
  auto* st = static_cast<RunState*>(endp->owner);
  auto* c = static_cast<Conn*>(xcomm_fd_get_object(fd));
  if (c != nullptr) {
    logf("connection from %s closed\n", c->peer.c_str());
    if (c->admitted) st->admission.closed(c->addr, c->authenticated);
    st->conns.erase(c);
    delete c;
  }
  xcomm_fd_set_object(fd, nullptr);
}

// A login gained or lost changes what the connection may hold. Caller
// holds the endpoint mutex.
void login_changed(RunState* st, Conn* c) {
  if (c->authenticated) {
    if (c->admitted) st->admission.authenticated(c->addr);
    c->fd->pause_unsent = st->admission.limits().max_reply_bytes / 2;
  } else {
    if (c->admitted) st->admission.login_lost(c->addr);
    c->unauth_since = static_cast<long>(time(nullptr));
    c->fd->pause_unsent = kPreLoginUnsent;
  }
}

// Closes the connections that stayed unauthenticated past the deadline.
void close_late_logins(RunState* st, xcomm_endp_t* endp) {
  const int timeout = st->admission.limits().auth_timeout_secs;
  long now = static_cast<long>(time(nullptr));
  std::vector<Conn*> late;
  for (Conn* c : st->conns) {
    if (!c->authenticated && now - c->unauth_since >= timeout) late.push_back(c);
  }
  if (late.empty()) return;
  OstLock g(&endp->mutex);
  for (Conn* c : late) {
    // Each shutdown frees only its own connection's state.
    logf("closing connection from %s: not authenticated within %d seconds\n", c->peer.c_str(), timeout);
    xcomm_fd_shutdown(endp, c->fd);
  }
}

void lib_log(int level, const char*, unsigned long, const char* fmt, va_list ap) {
  if (level > 5) return;
  char buf[1024];
  vsnprintf(buf, sizeof buf, fmt, ap);
  logf("%s%s", buf, (buf[0] && buf[strlen(buf) - 1] == '\n') ? "" : "\n");
}

}  // namespace

void handle_request(Server& srv, Conn& conn, const uint8_t* req, uint8_t* rep) {
  XDR in;
  xdrmem_create(&in, reinterpret_cast<char*>(const_cast<uint8_t*>(req)), 4096, XDR_DECODE);
  XDR out;
  xdrmem_create(&out, reinterpret_cast<char*>(rep), 4096, XDR_ENCODE);
  mi_header h{};
  if (!xdr_mi_header(&in, &h) || h.hdr_direction != MI_DIR_REQUEST) {
    mi_header rh{0, static_cast<uint64_t>(time(nullptr)), MI_DIR_REPLY, h.hdr_msg_id, 0, 0};
    xdr_mi_header(&out, &rh);
    put_status(&out, MI_STS_EINVAL);
    return;
  }
  mi_header rh{0, static_cast<uint64_t>(time(nullptr)), MI_DIR_REPLY, h.hdr_msg_id, 0, 0};
  xdr_mi_header(&out, &rh);
  if (conn.busy) {
    put_status(&out, MI_STS_EBUSY);
    return;
  }
  u_int body_start = xdr_getpos(&out);
  auto it = handlers().find(static_cast<uint32_t>(h.hdr_msg_id));
  bool open_message = it != handlers().end() && !it->second.needs_auth;
  if (!conn.authenticated && !open_message) {
    put_status(&out, MI_STS_EAUTH);
    return;
  }
  if (it == handlers().end()) {
    put_status(&out, MI_STS_ENOTSUP);
    return;
  }
  if (!it->second.fn(srv, conn, &in, &out)) {
    std::memset(rep + body_start, 0, 4096 - body_start);
    xdr_setpos(&out, body_start);
    put_status(&out, MI_STS_EINVAL);
  }
}

namespace {

// Session handlers.

bool h_get_version(Server& srv, Conn&, XDR* in, XDR* out) {
  Decoded<mi_get_version_req> req(xdr_mi_get_version_req);
  if (!req.decode(in)) return false;
  mi_get_version_reply r{0, static_cast<int32_t>((static_cast<uint32_t>(srv.mi_protocol) << 16) |
                                                 (static_cast<uint32_t>(srv.ost_version) & 0xFFFF))};
  return xdr_mi_get_version_reply(out, &r);
}

bool h_get_auth_attr(Server&, Conn& conn, XDR* in, XDR* out) {
  Decoded<mi_get_auth_attr_req> req(xdr_mi_get_auth_attr_req);
  if (!req.decode(in)) return false;
  mi_get_auth_attr_reply r{};
  if (req.rec.kind != MI_AUTH_KIND_DIGEST) return put_status(out, MI_STS_EINVAL);
  if (RAND_bytes(conn.challenge, sizeof conn.challenge) != 1) {
    conn.challenge_valid = false;
    r.status = MI_STS_EINTERNAL;
    return put_status(out, r.status);
  }
  conn.challenge_valid = true;
  r.status = 0;
  r.attr.kind = 1;
  std::memcpy(r.attr.challenge, conn.challenge, sizeof r.attr.challenge);
  return xdr_mi_get_auth_attr_reply(out, &r);
}

bool h_authenticate(Server& srv, Conn& conn, XDR* in, XDR* out) {
  Decoded<mi_auth_credential> req(xdr_mi_auth_credential);
  if (!req.decode(in)) return false;
  bool had_challenge = conn.challenge_valid;
  // A challenge answers one attempt only.
  conn.challenge_valid = false;
  conn.authenticated = false;
  const char* user = req.rec.user ? req.rec.user : "";
  auto it = srv.users.passwords.find(user);
  // Unknown users cost the same work as known ones.
  const std::string& pw = it != srv.users.passwords.end() ? it->second : std::string();
  uint8_t expect[16];
  pgn_auth_digest(pw.c_str(), conn.challenge, expect);
  bool ok = req.rec.kind == MI_AUTH_KIND_DIGEST && had_challenge && it != srv.users.passwords.end() &&
            CRYPTO_memcmp(expect, req.rec.digest, sizeof expect) == 0;
  OPENSSL_cleanse(conn.challenge, sizeof conn.challenge);
  if (ok) {
    conn.authenticated = true;
    conn.user = user;
    logf("%s authenticated as %s\n", conn.peer.c_str(), log_text(user).c_str());
    return put_status(out, 0);
  }
  logf("%s failed to authenticate as %s\n", conn.peer.c_str(), log_text(user).c_str());
  return put_status(out, MI_STS_EAUTH);
}

bool h_client_info(Server&, Conn& conn, XDR* in, XDR*) {
  Decoded<mi_client_info_req> req(xdr_mi_client_info_req);
  if (!req.decode(in)) return false;
  logf("%s (%s) is %s\n", conn.peer.c_str(), log_text(conn.user).c_str(), log_text(req.rec.description).c_str());
  return true;
}

}  // namespace

void logf(const char* fmt, ...) {
  char ts[32];
  time_t t = time(nullptr);
  struct tm tmv;
  gmtime_r(&t, &tmv);
  strftime(ts, sizeof ts, "%Y-%m-%d %H:%M:%S", &tmv);
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  fprintf(stderr, "%s ombrind: %s", ts, buf);
}

std::string log_text(const char* text) {
  std::string shown = text != nullptr ? text : "";
  for (char& ch : shown)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
  return shown;
}

bool put_status(XDR* out, int32_t status) { return xdr_int(out, &status); }

void register_handlers(const HandlerEntry* entries, size_t n) {
  for (size_t i = 0; i < n; ++i) handlers()[entries[i].id] = entries[i];
}

void register_session_handlers() {
  static const HandlerEntry kSession[] = {
      {MI_GET_VERSION, h_get_version, false},
      {MI_CONFIG_GET_AUTH_ATTR, h_get_auth_attr, false},
      {MI_AUTHENTICATE_CLIENT, h_authenticate, false},
      {MI_CLIENT_INFO, h_client_info, true},
  };
  register_handlers(kSession, sizeof kSession / sizeof kSession[0]);
}

int run(Server& srv, const std::string& listen_name, const std::atomic<int>* stop) {
  stdmsg_init(nullptr, nullptr, lib_log);
  xcomm_set_bind_attempts(1);
  xcomm_ctx_t ctx;
  if (xcomm_ctx_init(&ctx) < 0) {
    fprintf(stderr, "ombrind: cannot initialise the transport\n");
    return 1;
  }
  ctx.interrupt = 1;  // a signal ends the current poll so *stop is seen
  xcomm_endp_t endp;
  // Pending slots: every reply holds one until it is acknowledged; the
  // largest table the 16-bit slot numbers allow, since each connection's
  // share is bounded by its reply limit.
  int rc = xcomm_endp_init(&ctx, &endp, listen_name.c_str(), srv.limits.max_connections + kBusyReserve, 65535,
                           10002, 0);
  if (rc < 0) {
    const char* why = rc == XCOMM_ERR_BIND   ? "the address is in use or not available here"
                      : rc == XCOMM_ERR_NAME ? "the address cannot be resolved"
                                             : file_error_string(rc);
    fprintf(stderr, "ombrind: cannot listen on %s: %s\n", listen_name.c_str(), why);
    xcomm_ctx_shutdown(&ctx);
    return 1;
  }
  RunState state{Admission(srv.limits), {}};
  endp.owner = &state;
  endp.alloc_msg = alloc_msg;
  endp.new_conn_cb = on_new_conn;
  endp.closed_cb = on_closed;
  endp.peek_sz = 36;
  if (!srv.tls_dir.empty()) {
    rc = xcomm_ssl_initialize_config(srv.tls_dir.c_str(), &endp);
    if (rc == 0) rc = xcomm_ssl_initialize_ctx(&endp);
    if (rc < 0) {
      fprintf(stderr, "ombrind: cannot use the TLS certificates in %s (see the lines above)\n", srv.tls_dir.c_str());
      xcomm_ctx_shutdown(&ctx);
      return 1;
    }
    if (srv.tls_required) endp.tls_flags |= XCOMM_TLS_REQUIRED;
  }
  rc = xcomm_endp_listen(&ctx, &endp);
  if (rc < 0) {
    fprintf(stderr, "ombrind: cannot listen on %s: %s\n", listen_name.c_str(), file_error_string(rc));
    xcomm_ctx_shutdown(&ctx);
    return 1;
  }
  printf("ombrind: listening on %s\n", listen_name.c_str());
  fflush(stdout);
  std::vector<uint8_t> rep(4096);
  time_t last_sweep = 0;
  while (stop->load() == 0) {
    if (time(nullptr) != last_sweep) {
      last_sweep = time(nullptr);
      close_late_logins(&state, &endp);
    }
    xcomm_msg_t* m = nullptr;
    timeval tv{0, 500000};
    rc = xcomm_endp_wait(&ctx, &endp, &m, &tv, 0);
    if (rc < 0 || m == nullptr) continue;
    if (m->hdr.type != XCOMM_MSG_REQUEST || m->status != XCOMM_MSG_COMPLETED) {
      xcomm_release_msg(m);  // an acknowledged reply, or a cancelled request
      continue;
    }
    auto* conn = static_cast<Conn*>(xcomm_fd_get_object(m->fd));
    const uint8_t* body = static_cast<const uint8_t*>(m->sgl[0].iov_base);
    uint8_t kind = body[0];
    std::fill(rep.begin(), rep.end(), 0);
    if (kind == 1 && conn != nullptr) {
      bool was = conn->authenticated;
      handle_request(srv, *conn, body + 12, rep.data());
      if (conn->authenticated != was) {
        OstLock g(&endp.mutex);
        login_changed(&state, conn);
      }
    }
    // A failed send shuts the connection down and frees its state: keep the
    // name for the log line.
    const std::string peer = conn != nullptr ? conn->peer : "?";
    xcomm_msg_t* r = xcomm_msg_new(kBody);
    if (r != nullptr) {
      r->hdr.type = XCOMM_MSG_REPLY;
      r->hdr.rpc_id = m->hdr.rpc_id;
      r->hdr.tag = m->hdr.tag;
      r->fd = m->fd;
      uint8_t* out = static_cast<uint8_t*>(r->sgl[0].iov_base);
      out[0] = kind;
      std::memcpy(out + 12, rep.data(), rep.size());
      rc = xcomm_send_msg(&ctx, &endp, r, 0);
      if (rc < 0) {
        logf("reply to %s not sent: %s\n", peer.c_str(), file_error_string(rc));
        xcomm_release_msg(r);
      }
    }
    xcomm_release_msg(m);
  }
  logf("stopping\n");
  xcomm_ctx_shutdown(&ctx);
  return 0;
}

}  // namespace ombrind
