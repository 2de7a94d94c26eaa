#include "tools/ombrind/mi_server.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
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

class Dispatcher;

// What the loop's callbacks and the workers share; the endpoint's owner.
// Guarded by the endpoint mutex: the callbacks run under it, on the loop
// thread or on a worker whose reply failed to send.
struct RunState {
  Admission admission;
  std::set<Conn*> conns;  // every open connection's state
  Dispatcher* dispatcher = nullptr;
  std::vector<xcomm_msg_t*> dropped;  // requests of closed connections, to release
};

// A login gained or lost changes what the connection may hold. Caller
// holds the endpoint mutex; the connection is open.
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

// Sends the reply `rep` to request m of conn, if the connection is still
// open, and releases m. A request that ran alone may have changed the
// login (login_before: the state before it). The caller keeps conn alive
// (one of its requests still counts as running, or it is the loop thread,
// which alone frees connections that have none).
void answer(RunState* st, xcomm_endp_t* endp, Conn* conn, xcomm_msg_t* m, const uint8_t* rep, bool ran_alone,
            bool login_before) {
  // Built before the endpoint mutex is taken: other workers and the loop
  // wait for it.
  xcomm_msg_t* r = xcomm_msg_new(kBody);
  if (r != nullptr) {
    r->hdr.type = XCOMM_MSG_REPLY;
    r->hdr.rpc_id = m->hdr.rpc_id;
    r->hdr.tag = m->hdr.tag;
    uint8_t* out = static_cast<uint8_t*>(r->sgl[0].iov_base);
    out[0] = static_cast<const uint8_t*>(m->sgl[0].iov_base)[0];
    std::memcpy(out + 12, rep, 4096);
  }
  {
    OstLock g(&endp->mutex);
    // A connection that closed meanwhile has no one to answer; its record
    // may already serve another peer.
    if (conn->fd != nullptr) {
      if (ran_alone && conn->authenticated != login_before) login_changed(st, conn);
      if (r != nullptr) {
        // A failed send shuts the connection down: keep the name for the
        // log line.
        const std::string peer = conn->peer;
        r->fd = conn->fd;
        int rc = xcomm_send_msg_locked(endp, r);
        if (rc < 0) {
          logf("reply to %s not sent: %s\n", peer.c_str(), file_error_string(rc));
          xcomm_release_msg(r);
        }
        r = nullptr;
      }
    }
  }
  if (r != nullptr) xcomm_release_msg(r);
  xcomm_release_msg(m);
}

// A request on its way through the workers.
struct Job {
  xcomm_msg_t* msg;
  Conn* conn;
  OrderKeys keys;
  bool started = false;  // handed to the workers
  std::vector<uint8_t> rep = std::vector<uint8_t>(4096);
};

// Hands requests to the workers in the order must_follow asks for; each
// worker answers its own request. A connection's state lives until it is
// closed and none of its requests runs (Dispatcher::closed,
// Dispatcher::finish).
//
// Lock order: the endpoint mutex, then m_ (the connection callbacks call
// in here under the endpoint mutex); a worker holds neither while it runs
// a handler.
class Dispatcher {
 public:
  Dispatcher(Server& srv, RunState* st, xcomm_endp_t* endp, int threads) : srv_(srv), st_(st), endp_(endp) {
    for (int i = 0; i < std::max(threads, 1); ++i) workers_.emplace_back([this] { work(); });
  }
  ~Dispatcher() { stop(); }

  // Loop thread: a completed request of conn. With `here`, a request free
  // to start is not handed to the workers but returned, counted as
  // running: the caller then runs it (run_here). Otherwise null.
  Job* submit(Conn* conn, xcomm_msg_t* msg, OrderKeys keys, bool here) {
    auto job = std::make_unique<Job>(Job{msg, conn, std::move(keys)});
    std::lock_guard<std::mutex> g(m_);
    PerConn& pc = per_conn_[conn];
    bool free_to_run = true;
    for (const auto& earlier : pc.jobs) {
      if (must_follow(earlier->keys, job->keys)) {
        free_to_run = false;
        break;
      }
    }
    pc.jobs.push_back(std::move(job));
    Job* added = pc.jobs.back().get();
    if (!free_to_run) return nullptr;
    if (here) {
      added->started = true;
      return added;
    }
    start(added);
    return nullptr;
  }

  // Runs a request that submit returned, on the calling thread, and
  // finishes it. Called without the endpoint mutex.
  void run_here(Job* job) {
    serve(job);
    std::lock_guard<std::mutex> g(m_);
    finish(job);
  }

  // Under the endpoint mutex (a connection callback): the transport closed
  // conn. Its requests not started are dropped; true when nothing of it
  // runs and the caller frees it now.
  bool closed(Conn* conn, std::vector<xcomm_msg_t*>* dropped) {
    std::lock_guard<std::mutex> g(m_);
    released_.erase(std::remove(released_.begin(), released_.end(), conn), released_.end());
    auto it = per_conn_.find(conn);
    if (it == per_conn_.end()) return true;
    PerConn& pc = it->second;
    for (auto j = pc.jobs.begin(); j != pc.jobs.end();) {
      if ((*j)->started) {
        ++j;
        continue;
      }
      dropped->push_back((*j)->msg);
      j = pc.jobs.erase(j);
    }
    pc.closed = true;
    if (!pc.jobs.empty()) return false;
    per_conn_.erase(it);
    return true;
  }

  // The requests of conn not yet finished.
  size_t outstanding(Conn* conn) {
    std::lock_guard<std::mutex> g(m_);
    auto it = per_conn_.find(conn);
    return it == per_conn_.end() ? 0 : it->second.jobs.size();
  }

  // Under the endpoint mutex, loop thread: true when conn has so many
  // requests unfinished that the caller stops reading it (hold_reads);
  // it is handed back by take_released once they are down to half.
  bool hold_if_full(Conn* conn) {
    std::lock_guard<std::mutex> g(m_);
    auto it = per_conn_.find(conn);
    if (it == per_conn_.end() || it->second.jobs.size() < kQueuedPerConn) return false;
    it->second.reads_held = true;
    return true;
  }

  // Under the endpoint mutex, loop thread: the open connections held by
  // hold_if_full that may be read again.
  std::vector<Conn*> take_released() {
    std::vector<Conn*> out;
    if (!any_released_.exchange(false)) return out;
    std::lock_guard<std::mutex> g(m_);
    out.swap(released_);
    return out;
  }

  // Joins the workers; requests not run are released.
  void stop() {
    {
      std::lock_guard<std::mutex> g(m_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
    ready_.clear();
    for (auto& [conn, pc] : per_conn_) {
      for (auto& job : pc.jobs) {
        if (job->msg != nullptr) xcomm_release_msg(job->msg);
      }
      // Nobody else frees a closed connection's state now.
      if (pc.closed) delete conn;
    }
    per_conn_.clear();
  }

 private:
  struct PerConn {
    std::list<std::unique_ptr<Job>> jobs;  // not finished, in arrival order
    bool closed = false;
    bool reads_held = false;  // see hold_if_full
  };

  // Caller holds m_.
  void start(Job* job) {
    job->started = true;
    ready_.push_back(job);
    cv_.notify_one();
  }

  // A worker is done with job: it leaves its connection's list, and the
  // requests that waited only for it start. Caller holds m_.
  void finish(Job* job) {
    Conn* conn = job->conn;
    auto it = per_conn_.find(conn);
    PerConn& pc = it->second;
    for (auto j = pc.jobs.begin(); j != pc.jobs.end(); ++j) {
      if (j->get() == job) {
        pc.jobs.erase(j);
        break;
      }
    }
    if (pc.closed) {
      if (pc.jobs.empty()) {
        delete conn;
        per_conn_.erase(it);
      }
      return;
    }
    for (auto j = pc.jobs.begin(); j != pc.jobs.end(); ++j) {
      if ((*j)->started) continue;
      bool free_to_run = true;
      for (auto e = pc.jobs.begin(); e != j && free_to_run; ++e) free_to_run = !must_follow((*e)->keys, (*j)->keys);
      if (free_to_run) start(j->get());
    }
    if (pc.reads_held && pc.jobs.size() <= kQueuedPerConn / 2) {
      pc.reads_held = false;
      released_.push_back(conn);
      any_released_ = true;
      xcomm_endp_wake(endp_);
    }
    if (pc.jobs.empty() && !pc.reads_held) per_conn_.erase(it);
  }

  void work() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
      cv_.wait(lk, [this] { return stopping_ || !ready_.empty(); });
      if (stopping_) return;
      Job* job = ready_.front();
      ready_.pop_front();
      lk.unlock();
      serve(job);
      lk.lock();
      finish(job);
    }
  }

  // Runs job's handler and sends its reply; holds neither lock.
  void serve(Job* job) {
    const uint8_t* body = static_cast<const uint8_t*>(job->msg->sgl[0].iov_base);
    const bool login_before = job->conn->authenticated;
    if (body[0] == 1) handle_request(srv_, *job->conn, body + 12, job->rep.data());
    answer(st_, endp_, job->conn, job->msg, job->rep.data(), job->keys.alone, login_before);
    job->msg = nullptr;
  }

  Server& srv_;
  RunState* st_;
  xcomm_endp_t* endp_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stopping_ = false;              // guarded by m_
  std::map<Conn*, PerConn> per_conn_;  // guarded by m_
  std::deque<Job*> ready_;             // started, not yet taken by a worker; guarded by m_
  std::vector<Conn*> released_;        // see take_released; guarded by m_
  std::atomic<bool> any_released_{false};
  std::vector<std::thread> workers_;
};

// Whether a request of another connection than fd's has been received and
// not yet collected (the loop then has others to serve). Caller holds the
// endpoint mutex.
bool other_request_waiting(xcomm_endp_t* endp, const xcomm_fd_t* fd) {
  for (const xcomm_msg_t* m : endp->completed) {
    if (m->hdr.type == XCOMM_MSG_REQUEST && m->status == XCOMM_MSG_COMPLETED && m->fd != fd) return true;
  }
  return false;
}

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
    c->fd = nullptr;
    // A connection whose requests still run is freed with the last one.
    if (st->dispatcher == nullptr || st->dispatcher->closed(c, &st->dropped)) delete c;
  }
  xcomm_fd_set_object(fd, nullptr);
}

// Closes the connections that stayed unauthenticated past the deadline.
void close_late_logins(RunState* st, xcomm_endp_t* endp) {
  const int timeout = st->admission.limits().auth_timeout_secs;
  long now = static_cast<long>(time(nullptr));
  OstLock g(&endp->mutex);
  std::vector<Conn*> late;
  for (Conn* c : st->conns) {
    if (!c->authenticated && now - c->unauth_since >= timeout) late.push_back(c);
  }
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
      return true;
    default:
      return false;
  }
}

namespace {

// "p" and the path's share and components, so that the forms a client may
// send of one path ("generic:/s//a", "generic:3:/s/./a/") give one key.
std::string path_key(const char* text) {
  const std::string t = text != nullptr ? text : "";
  const std::string prefix = "generic:";
  size_t pos = 0;
  if (t.compare(0, prefix.size(), prefix) == 0) {
    pos = prefix.size();
    size_t digits = pos;
    while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
    if (digits > pos && digits < t.size() && t[digits] == ':') pos = digits + 1;
  }
  std::string key = "p";
  while (pos < t.size()) {
    while (pos < t.size() && t[pos] == '/') ++pos;
    size_t end = t.find('/', pos);
    if (end == std::string::npos) end = t.size();
    if (end > pos && t.compare(pos, end - pos, ".") != 0) {
      if (key.size() > 1) key += '/';
      key.append(t, pos, end - pos);
    }
    pos = end;
  }
  return key;
}

std::string handle_key(char kind, uint64_t handle) { return kind + std::to_string(handle); }

// Whether two keys name the same thing: equal, or paths of which one lies
// below the other ("p" alone, a path that names nothing, meets every path).
bool keys_meet(const std::string& a, const std::string& b) {
  if (a[0] != b[0]) return false;
  if (a[0] != 'p') return a == b;
  const std::string& shorter = a.size() <= b.size() ? a : b;
  const std::string& longer = a.size() <= b.size() ? b : a;
  return longer.compare(0, shorter.size(), shorter) == 0 &&
         (longer.size() == shorter.size() || shorter.size() == 1 || longer[shorter.size()] == '/');
}

// Decodes a request of type T and adds what name() says it names; false
// when it does not decode.
template <typename T, typename Name>
bool keys_of(XDR* in, bool_t (*filter)(XDR*, T*), OrderKeys* k, Name name) {
  Decoded<T> req(filter);
  if (!req.decode(in)) return false;
  name(req.rec, &k->names);
  return true;
}

void object_key(const mi_object& o, std::vector<std::string>* names) {
  names->push_back(o.by_handle ? handle_key('f', o.handle) : path_key(o.path));
}

}  // namespace

OrderKeys order_keys(const uint8_t* req) {
  OrderKeys k;
  XDR in;
  xdrmem_create(&in, reinterpret_cast<char*>(const_cast<uint8_t*>(req)), 4096, XDR_DECODE);
  mi_header h{};
  // A header that does not decode is answered EINVAL without a handler.
  if (!xdr_mi_header(&in, &h) || h.hdr_direction != MI_DIR_REQUEST) return k;
  const uint32_t id = static_cast<uint32_t>(h.hdr_msg_id);
  if (exclusive_message(id)) {
    k.alone = true;
    return k;
  }
  using Names = std::vector<std::string>;
  bool ok = true;
  switch (id) {
    case MI_STAT:
      ok = keys_of<mi_object>(&in, xdr_mi_object, &k, [&k](const mi_object& r, Names* n) {
        // By handle it asks an open image, which a long store may hold.
        k.quick = !r.by_handle;
        object_key(r, n);
      });
      break;
    case MI_SET_ATTR:
      k.change = true;
      ok = keys_of<mi_set_attr_req>(&in, xdr_mi_set_attr_req, &k,
                                    [](const mi_set_attr_req& r, Names* n) { object_key(r.obj, n); });
      break;
    case MI_TRUNCATE:
      k.change = true;
      ok = keys_of<mi_truncate_req>(&in, xdr_mi_truncate_req, &k,
                                    [](const mi_truncate_req& r, Names* n) { object_key(r.obj, n); });
      break;
    case MI_UNLINK:
    case MI_RMDIR:
    case MI_READLINK:
    case MI_STATFS:
    case MI_OPEN_DIR:
      k.change = id == MI_UNLINK || id == MI_RMDIR;
      k.quick = id == MI_UNLINK || id == MI_RMDIR || id == MI_READLINK;
      ok = keys_of<mi_path_req>(&in, xdr_mi_path_req, &k,
                                [](const mi_path_req& r, Names* n) { n->push_back(path_key(r.path)); });
      break;
    case MI_MKDIR:
      k.change = true;
      k.quick = true;
      ok = keys_of<mi_mkdir_req>(&in, xdr_mi_mkdir_req, &k,
                                 [](const mi_mkdir_req& r, Names* n) { n->push_back(path_key(r.path)); });
      break;
    case MI_RENAME:
      k.change = true;
      k.quick = true;
      ok = keys_of<mi_rename_req>(&in, xdr_mi_rename_req, &k, [](const mi_rename_req& r, Names* n) {
        n->push_back(path_key(r.old_path));
        n->push_back(path_key(r.new_path));
      });
      break;
    case MI_SYMLINK:
      k.change = true;
      ok = keys_of<mi_symlink_req>(&in, xdr_mi_symlink_req, &k,
                                   [](const mi_symlink_req& r, Names* n) { n->push_back(path_key(r.path)); });
      break;
    case MI_OPEN_FILE_V2:
      ok = keys_of<mi_open_file_req>(&in, xdr_mi_open_file_req, &k, [&k](const mi_open_file_req& r, Names* n) {
        // Access bit 8 creates the file when it is missing.
        k.change = (r.flags & 8) != 0;
        n->push_back(path_key(r.path));
      });
      break;
    case MI_READ_DIR:
      ok = keys_of<mi_read_dir_req>(&in, xdr_mi_read_dir_req, &k, [](const mi_read_dir_req& r, Names* n) {
        n->push_back(handle_key('d', r.handle));
      });
      break;
    case MI_CLOSE_DIR:
      k.change = true;
      ok = keys_of<mi_handle_req>(&in, xdr_mi_handle_req, &k,
                                  [](const mi_handle_req& r, Names* n) { n->push_back(handle_key('d', r.handle)); });
      break;
    case MI_CLOSE_FILE:
    case MI_CHECK_SPACE:
      k.change = id == MI_CLOSE_FILE;
      ok = keys_of<mi_close_file_req>(&in, xdr_mi_close_file_req, &k, [](const mi_close_file_req& r, Names* n) {
        n->push_back(handle_key('f', r.handle));
      });
      break;
    case MI_FSYNC:
      k.change = true;
      ok = keys_of<mi_fsync_req>(&in, xdr_mi_fsync_req, &k,
                                 [](const mi_fsync_req& r, Names* n) { n->push_back(handle_key('f', r.handle)); });
      break;
    case MI_BFST_GET_EXTENT:
      ok = keys_of<mi_get_extent_req>(&in, xdr_mi_get_extent_req, &k, [](const mi_get_extent_req& r, Names* n) {
        n->push_back(handle_key('f', r.handle));
      });
      break;
    case MI_BFST_SET_EXTENT:
    case MI_BFST_SET_EXTENT_V2:
    case MI_BFST_SET_EXTENT_V3:
      // Every version starts with the first one's fields.
      k.change = true;
      ok = keys_of<mi_set_extent_req>(&in, xdr_mi_set_extent_v1_req, &k, [](const mi_set_extent_req& r, Names* n) {
        n->push_back(handle_key('f', r.handle));
        n->push_back(std::string("t") + (r.tag != nullptr ? r.tag : ""));
      });
      break;
    case MI_BFST_HOLD_TAG:
    case MI_BFST_DROP_TAG:
      k.change = true;
      ok = keys_of<mi_tag_req>(&in, xdr_mi_tag_req, &k, [](const mi_tag_req& r, Names* n) {
        n->push_back(handle_key('f', r.handle));
        n->push_back(std::string("t") + (r.tag != nullptr ? r.tag : ""));
      });
      break;
    default:
      // The rest touch no state of the connection's files (alerts, the
      // server's addresses and identity) or are not served.
      break;
  }
  if (!ok) {
    // Its handler answers EINVAL; what it would have touched is unknown.
    k.names.clear();
    k.alone = true;
    k.quick = false;
  }
  return k;
}

bool must_follow(const OrderKeys& earlier, const OrderKeys& later) {
  if (earlier.alone || later.alone) return true;
  if (!earlier.change && !later.change) return false;
  for (const std::string& a : earlier.names) {
    for (const std::string& b : later.names) {
      if (keys_meet(a, b)) return true;
    }
  }
  return false;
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
  Dispatcher dispatcher(srv, &state, &endp, srv.mi_threads);
  {
    OstLock g(&endp.mutex);
    state.dispatcher = &dispatcher;
  }
  time_t last_sweep = 0;
  while (stop->load() == 0) {
    if (time(nullptr) != last_sweep) {
      last_sweep = time(nullptr);
      close_late_logins(&state, &endp);
    }
    std::vector<xcomm_msg_t*> dropped;
    {
      OstLock g(&endp.mutex);
      for (Conn* conn : dispatcher.take_released()) conn->fd->hold_reads = false;
      dropped.swap(state.dropped);
    }
    for (xcomm_msg_t* m : dropped) xcomm_release_msg(m);
    xcomm_msg_t* m = nullptr;
    rc = xcomm_endp_wait(&ctx, &endp, &m, XCOMM_QUEUE_POLL, 0);
    if (rc < 0 || m == nullptr) {
      // Nothing collected: one poll pass, which a worker that frees a
      // held connection ends early.
      timeval tv{0, 500000};
      (void)xcomm_endp_wait(&ctx, &endp, nullptr, &tv, 0);
      continue;
    }
    if (m->hdr.type != XCOMM_MSG_REQUEST || m->status != XCOMM_MSG_COMPLETED) {
      xcomm_release_msg(m);  // an acknowledged reply, or a cancelled request
      continue;
    }
    const uint8_t* body = static_cast<const uint8_t*>(m->sgl[0].iov_base);
    OrderKeys keys;  // a ping touches nothing
    if (body[0] == 1) keys = order_keys(body + 12);
    Conn* inline_conn = nullptr;
    Job* here = nullptr;
    {
      // A worker whose reply fails closes its connection (and may free it)
      // at any time: the connection is looked up, and its request queued,
      // under the endpoint mutex that the close takes.
      OstLock g(&endp.mutex);
      auto* conn = static_cast<Conn*>(xcomm_fd_get_object(m->fd));
      if (conn == nullptr) {
        xcomm_release_msg(m);
        continue;
      }
      if (conn->busy || !conn->authenticated) {
        // Answered here, at once and in order, when nothing of it runs: only
        // a login can be asked yet, and a flood of it holds no worker. No
        // worker can close such a connection, and only this thread else.
        if (dispatcher.outstanding(conn) == 0) inline_conn = conn;
        keys.alone = true;
      }
      if (inline_conn == nullptr) {
        // A quick request is answered sooner from here than by waking a
        // worker (and being woken by its reply), while no other connection
        // waits: a change sent with the stats that follow it is served in
        // one go.
        const bool lone = keys.quick && !other_request_waiting(&endp, m->fd);
        here = dispatcher.submit(conn, m, std::move(keys), lone);
        if (dispatcher.hold_if_full(conn)) conn->fd->hold_reads = true;
      }
    }
    if (here != nullptr) dispatcher.run_here(here);
    if (inline_conn != nullptr) {
      std::vector<uint8_t> rep(4096);
      const bool login_before = inline_conn->authenticated;
      if (body[0] == 1) handle_request(srv, *inline_conn, body + 12, rep.data());
      answer(&state, &endp, inline_conn, m, rep.data(), true, login_before);
    }
  }
  dispatcher.stop();
  {
    OstLock g(&endp.mutex);
    state.dispatcher = nullptr;
    for (xcomm_msg_t* m : state.dropped) xcomm_release_msg(m);
    state.dropped.clear();
  }
  logf("stopping\n");
  xcomm_ctx_shutdown(&ctx);
  return 0;
}

}  // namespace ombrind
