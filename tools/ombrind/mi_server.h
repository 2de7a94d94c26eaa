// The stand-in server's MI endpoint.
//
// The loop thread polls the transport's listening side and hands every
// completed request to a pool of worker threads (Server::mi_threads); the
// worker runs the message's handler and sends the reply on the request's
// connection itself (4108-byte body, sub-header kind as asked, status 0;
// the MI status travels in the payload). A quick request (OrderKeys::quick)
// that arrived alone, with no other request received and not collected, is
// run by the loop thread itself: one client asking one thing at a time then
// costs no hand-off to a worker and back. Replies leave in the order their
// requests finish: the transport matches each to its request by slot. Each
// connection has its own authentication state and per-area state (directory
// handles, open files), released when the connection closes and none of its
// requests runs any more.
//
// Order: requests of one connection run at once unless they touch the same
// thing (order_keys): then the later one starts only when the earlier one
// has finished, so a client may send a file's or a name's requests without
// waiting for each reply and still have them done in the order sent. Two
// requests touch the same thing when they name the same open file or
// directory handle, the same BLOB tag, or paths of which one is the other
// or lies below it, and at least one of them changes it; reads of one thing
// run side by side. The close of a handle is such a change, so no request
// uses a descriptor that the close has given back to the system. The login
// messages run alone on their connection, after everything it sent before
// and before anything it sends after (exclusive_message). A connection
// beyond the pool, and one not logged in, is served one request at a time.
//
// Before authentication only the version, challenge and authentication
// messages and pings are answered; anything else gets MI_STS_EAUTH. An
// unknown message id gets MI_STS_ENOTSUP.
//
// Connections are admitted by the rules of conn_limits.h: a connection
// beyond the pool is answered MI_STS_EBUSY whatever it asks, one beyond
// its peer's share of unauthenticated connections is closed at once, and
// one that stays unauthenticated past the deadline is closed; each with a
// log line. Replies a client does not read or acknowledge are bounded per
// connection (Limits::max_reply_bytes).
#pragma once

#include <rpc/xdr.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/ombrind/conn_limits.h"
#include "tools/ombrind/users.h"

struct xcomm_fd_t;

namespace ombrind {

struct Conn {
  std::string peer;  // "PORT@ADDRESS", for log lines
  std::string addr;  // the address alone, for the per-peer rule
  // The transport's connection; null once it closed (the record is then
  // another connection's or free). Guarded by the endpoint mutex.
  xcomm_fd_t* fd = nullptr;
  bool admitted = false;  // counted by the admission rules
  bool busy = false;      // beyond the pool: every request is answered busy
  long unauth_since = 0;  // accepted, or lost its login, at (seconds)
  // Written only by the login messages (which run alone on the connection);
  // read by the loop's deadline sweep while they run.
  std::atomic<bool> authenticated{false};
  std::string user;
  uint8_t challenge[64] = {};
  bool challenge_valid = false;

  // The state of area NAME, made (default-constructed) the first time.
  // Safe for concurrent use; what T holds guards itself.
  template <typename T>
  T& area(const std::string& name) {
    std::lock_guard<std::mutex> g(areas_mutex_);
    std::shared_ptr<void>& slot = areas_[name];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

 private:
  std::mutex areas_mutex_;
  // State of other areas keyed by area name; dropped with the connection.
  std::map<std::string, std::shared_ptr<void>> areas_;  // guarded by areas_mutex_
};

struct Server {
  std::string root;
  Users users;
  int mi_protocol = 11;
  int ost_version = 1;
  Limits limits;
  // Threads that run requests (at least 1).
  int mi_threads = 8;
  // Descriptor of an open image of the connection for by-handle requests,
  // or -errno; null: no images (-EBADF).
  int (*file_handle_fd)(Conn& conn, uint64_t handle) = nullptr;
  // MI over TLS: the certificate directory (ROOT/tls when it exists; empty:
  // plain only) and whether clients that cannot do TLS are refused.
  std::string tls_dir;
  bool tls_required = false;
  // Runs after a file was truncated to size, with a descriptor of it; also
  // with size 0 for a file just created.
  void (*on_truncate)(Server& srv, int fd, uint64_t size) = nullptr;
};

// Decodes the request body from `in` and encodes the whole reply body
// (status first) into `out`. Returns false when the request does not
// decode; the server then answers MI_STS_EINVAL.
using Handler = bool (*)(Server& srv, Conn& conn, XDR* in, XDR* out);

struct HandlerEntry {
  uint32_t id;
  Handler fn;
  bool needs_auth;
};

// Adds handlers; called from main before run. Not thread-safe. The
// handlers run on several threads at once: what they share beyond their
// connection's areas they guard themselves.
void register_handlers(const HandlerEntry* entries, size_t n);

// Whether a message runs alone on its connection (see the order above).
bool exclusive_message(uint32_t id);

// What one request touches, for the order of its connection's requests.
struct OrderKeys {
  bool alone = false;   // runs alone on the connection (exclusive_message,
                        // or a request whose names do not decode)
  bool change = false;  // changes what it names
  // A name's attributes, link or entry on the share alone (no open file,
  // no pool): a few system calls, short enough for the loop thread to run
  // itself when nothing else waits (see run).
  bool quick = false;
  // "f<handle>" an open file, "d<handle>" an open directory, "t<tag>" a
  // BLOB tag, "p<share>/<path>" a path (slashes collapsed, "." dropped).
  std::vector<std::string> names;
};
// The keys of a request buffer of 4096 bytes (MI header, then the body).
OrderKeys order_keys(const uint8_t* req);
// Whether `later` must wait for `earlier` of the same connection to finish.
bool must_follow(const OrderKeys& earlier, const OrderKeys& later);
// The session handlers: version, challenge, authentication, client info.
void register_session_handlers();

// Answers one request: `req` is a request buffer of 4096 bytes (the MI
// header, then the request body), `rep` a zeroed reply buffer of as many
// bytes that receives the reply header and body. Every request gets a
// reply; one that does not decode is answered MI_STS_EINVAL.
void handle_request(Server& srv, Conn& conn, const uint8_t* req, uint8_t* rep);

// Serves on listen_name ("PORT@ADDR") until *stop is set, under TLS when
// srv.tls_dir is set (its certificate, key and CA are loaded before the
// first connection: a bad one stops the start). 0 on a clean stop;
// otherwise prints the reason to stderr and returns 1.
int run(Server& srv, const std::string& listen_name, const std::atomic<int>* stop);

// Writes a status word (the reply body of most messages).
bool put_status(XDR* out, int32_t status);

// Runs an XDR filter's free pass over a decoded record on scope exit.
template <typename T>
class Decoded {
 public:
  using Filter = bool_t (*)(XDR*, T*);
  explicit Decoded(Filter f) : f_(f) {}
  ~Decoded() {
    XDR x{};
    x.x_op = XDR_FREE;
    f_(&x, &rec);
  }
  bool decode(XDR* in) { return f_(in, &rec); }
  T rec{};

 private:
  Filter f_;
};

// Log line to stderr with a timestamp.
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Text a peer sent (a user or file name, a message) as the log shows
// it: bytes below 0x20 and 0x7f become '?', so that it can neither start a
// log line of its own nor steer a terminal. Null gives "".
std::string log_text(const char* text);
inline std::string log_text(const std::string& text) { return log_text(text.c_str()); }

}  // namespace ombrind
