#include "tools/ombrind/mi_server.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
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

// Requests of one connection received but not yet answered before the
// server stops reading it: what a client that never waits for its replies
// can make it hold.
constexpr size_t kQueuedPerConn = 64;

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

// A request on its way through the workers.
struct Job {
  xcomm_msg_t* msg;
  Conn* conn;
  bool exclusive;
  bool login_before = false;  // exclusive jobs: the login state before the request
  std::vector<uint8_t> rep = std::vector<uint8_t>(4096);
};

// Hands requests to the workers in the order exclusive_message asks for and
// collects their replies for the loop thread, which alone talks to the
// transport. A connection's state lives until it is closed and none of its
// requests runs (Dispatcher::closed, Dispatcher::take_done).
class Dispatcher {
 public:
  Dispatcher(Server& srv, xcomm_endp_t* endp, int threads) : srv_(srv), endp_(endp) {
    for (int i = 0; i < std::max(threads, 1); ++i) workers_.emplace_back([this] { work(); });
  }
  ~Dispatcher() { stop(); }

  // Loop thread: a completed request of conn.
  void submit(Conn* conn, xcomm_msg_t* msg, bool exclusive) {
    auto job = std::make_unique<Job>(Job{msg, conn, exclusive});
    std::lock_guard<std::mutex> g(m_);
    PerConn& pc = per_conn_[conn];
    pc.waiting.push_back(std::move(job));
    start_ready(pc);
  }

  // Loop thread: the transport closed conn. Its waiting requests are
  // dropped; true when nothing of it runs and the caller frees it now.
  bool closed(Conn* conn, std::vector<xcomm_msg_t*>* dropped) {
    std::lock_guard<std::mutex> g(m_);
    auto it = per_conn_.find(conn);
    if (it == per_conn_.end()) return true;
    for (auto& job : it->second.waiting) dropped->push_back(job->msg);
    it->second.waiting.clear();
    it->second.closed = true;
    if (it->second.running > 0) return false;
    per_conn_.erase(it);
    return true;
  }

  // Loop thread: the finished requests; each is the caller's to answer. A
  // job whose connection closed meanwhile comes back with conn null (the
  // connection freed when it was its last one).
  std::vector<std::unique_ptr<Job>> take_done() {
    std::vector<std::unique_ptr<Job>> done;
    std::lock_guard<std::mutex> g(m_);
    done.swap(done_);
    for (auto& job : done) {
      auto it = per_conn_.find(job->conn);
      PerConn& pc = it->second;
      --pc.running;
      if (job->exclusive) pc.exclusive_running = false;
      if (pc.closed) {
        if (pc.running == 0) {
          delete job->conn;
          per_conn_.erase(it);
        }
        job->conn = nullptr;
        continue;
      }
      start_ready(pc);
      if (pc.running == 0 && pc.waiting.empty()) per_conn_.erase(it);
    }
    return done;
  }

  // Loop thread: the requests of conn not yet taken back by take_done.
  size_t outstanding(Conn* conn) {
    std::lock_guard<std::mutex> g(m_);
    auto it = per_conn_.find(conn);
    return it == per_conn_.end() ? 0 : it->second.waiting.size() + static_cast<size_t>(it->second.running);
  }

  // Joins the workers; requests not started are released.
  void stop() {
    {
      std::lock_guard<std::mutex> g(m_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
    for (auto& job : ready_) xcomm_release_msg(job->msg);
    ready_.clear();
    for (auto& [conn, pc] : per_conn_) {
      for (auto& job : pc.waiting) xcomm_release_msg(job->msg);
      pc.waiting.clear();
    }
  }

 private:
  struct PerConn {
    std::deque<std::unique_ptr<Job>> waiting;  // in arrival order
    int running = 0;                           // handed to the workers
    bool exclusive_running = false;
    bool closed = false;
  };

  // Starts the connection's waiting requests that may run now. Caller holds m_.
  void start_ready(PerConn& pc) {
    while (!pc.waiting.empty() && !pc.exclusive_running) {
      Job& next = *pc.waiting.front();
      if (next.exclusive && pc.running > 0) break;
      ++pc.running;
      pc.exclusive_running = next.exclusive;
      ready_.push_back(std::move(pc.waiting.front()));
      pc.waiting.pop_front();
      cv_.notify_one();
    }
  }

  void work() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
      cv_.wait(lk, [this] { return stopping_ || !ready_.empty(); });
      if (stopping_) return;
      std::unique_ptr<Job> job = std::move(ready_.front());
      ready_.pop_front();
      lk.unlock();
      const uint8_t* body = static_cast<const uint8_t*>(job->msg->sgl[0].iov_base);
      if (job->exclusive) job->login_before = job->conn->authenticated;
      if (body[0] == 1) handle_request(srv_, *job->conn, body + 12, job->rep.data());
      lk.lock();
      done_.push_back(std::move(job));
      xcomm_endp_wake(endp_);
    }
  }

  Server& srv_;
  xcomm_endp_t* endp_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stopping_ = false;                          // guarded by m_
  std::map<Conn*, PerConn> per_conn_;              // guarded by m_
  std::deque<std::unique_ptr<Job>> ready_;         // guarded by m_
  std::vector<std::unique_ptr<Job>> done_;         // guarded by m_
  std::vector<std::thread> workers_;
};

// What the loop's callbacks share; the endpoint's owner.
struct RunState {
  Admission admission;
  std::set<Conn*> conns;  // every accepted connection's state
  Dispatcher* dispatcher = nullptr;
  std::vector<xcomm_msg_t*> dropped;  // requests of closed connections, to release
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
    // A connection whose requests still run is freed with the last one.
    if (st->dispatcher == nullptr || st->dispatcher->closed(c, &st->dropped)) delete c;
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

bool exclusive_message(uint32_t id) {
  switch (id) {
    case MI_GET_VERSION:
    case MI_CONFIG_GET_AUTH_ATTR:
    case MI_AUTHENTICATE_CLIENT:
    case MI_CLIENT_INFO:
    case MI_CLOSE_FILE:
    case MI_CLOSE_DIR:
      return true;
    default:
      return false;
  }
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
  RunState state{Admission(srv.limits), {}, nullptr, {}};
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
  Dispatcher dispatcher(srv, &endp, srv.mi_threads);
  state.dispatcher = &dispatcher;
  // Sends a finished request's reply (an exclusive one may have changed the
  // login) and releases the request.
  auto answer = [&](Job& job) {
    Conn* conn = job.conn;
    if (conn != nullptr && job.exclusive && conn->authenticated != job.login_before) {
      OstLock g(&endp.mutex);
      login_changed(&state, conn);
    }
    xcomm_msg_t* m = job.msg;
    xcomm_msg_t* r = conn != nullptr ? xcomm_msg_new(kBody) : nullptr;
    if (r != nullptr) {
      // A failed send shuts the connection down and frees its state: keep
      // the name for the log line.
      const std::string peer = conn->peer;
      r->hdr.type = XCOMM_MSG_REPLY;
      r->hdr.rpc_id = m->hdr.rpc_id;
      r->hdr.tag = m->hdr.tag;
      r->fd = conn->fd;
      uint8_t* out = static_cast<uint8_t*>(r->sgl[0].iov_base);
      out[0] = static_cast<const uint8_t*>(m->sgl[0].iov_base)[0];
      std::memcpy(out + 12, job.rep.data(), job.rep.size());
      rc = xcomm_send_msg(&ctx, &endp, r, 0);
      if (rc < 0) {
        logf("reply to %s not sent: %s\n", peer.c_str(), file_error_string(rc));
        xcomm_release_msg(r);
      }
    }
    xcomm_release_msg(m);
  };
  time_t last_sweep = 0;
  while (stop->load() == 0) {
    if (time(nullptr) != last_sweep) {
      last_sweep = time(nullptr);
      close_late_logins(&state, &endp);
    }
    for (auto& job : dispatcher.take_done()) {
      // Before the answer: a failed send frees the connection.
      Conn* conn = job->conn;
      if (conn != nullptr && conn->fd->hold_reads && dispatcher.outstanding(conn) <= kQueuedPerConn / 2) {
        OstLock g(&endp.mutex);
        conn->fd->hold_reads = false;
      }
      answer(*job);
    }
    for (xcomm_msg_t* m : state.dropped) xcomm_release_msg(m);
    state.dropped.clear();
    xcomm_msg_t* m = nullptr;
    rc = xcomm_endp_wait(&ctx, &endp, &m, XCOMM_QUEUE_POLL, 0);
    if (rc < 0 || m == nullptr) {
      // Nothing collected: one poll pass, which a worker's finished
      // request ends early.
      timeval tv{0, 500000};
      (void)xcomm_endp_wait(&ctx, &endp, nullptr, &tv, 0);
      continue;
    }
    if (m->hdr.type != XCOMM_MSG_REQUEST || m->status != XCOMM_MSG_COMPLETED) {
      xcomm_release_msg(m);  // an acknowledged reply, or a cancelled request
      continue;
    }
    auto* conn = static_cast<Conn*>(xcomm_fd_get_object(m->fd));
    if (conn == nullptr) {
      xcomm_release_msg(m);
      continue;
    }
    const uint8_t* body = static_cast<const uint8_t*>(m->sgl[0].iov_base);
    uint32_t id = 0;
    if (body[0] == 1) {
      XDR in;
      xdrmem_create(&in, reinterpret_cast<char*>(const_cast<uint8_t*>(body + 12)), 4096, XDR_DECODE);
      mi_header h{};
      if (xdr_mi_header(&in, &h)) id = static_cast<uint32_t>(h.hdr_msg_id);
    }
    if ((conn->busy || !conn->authenticated) && dispatcher.outstanding(conn) == 0) {
      // Answered here, at once and in order: nothing but a login can be
      // asked yet, and a flood of it holds no worker.
      Job job{m, conn, true, false};
      if (body[0] == 1) handle_request(srv, *conn, body + 12, job.rep.data());
      answer(job);
      continue;
    }
    dispatcher.submit(conn, m, conn->busy || !conn->authenticated || exclusive_message(id));
    if (dispatcher.outstanding(conn) >= kQueuedPerConn) {
      OstLock g(&endp.mutex);
      conn->fd->hold_reads = true;
    }
  }
  dispatcher.stop();
  for (auto& job : dispatcher.take_done()) answer(*job);
  state.dispatcher = nullptr;
  logf("stopping\n");
  xcomm_ctx_shutdown(&ctx);
  return 0;
}

}  // namespace ombrind
