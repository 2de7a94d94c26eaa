// Who may hold one of the stand-in server's MI connections, and for how long.
//
// Every accepted connection is first unauthenticated. Three rules keep
// careless or hostile clients from locking others out:
//   - the pool: at most max_connections connections are admitted; beyond
//     that a connection is kept only to be answered "busy" (a few reserve
//     records exist for this) and closed;
//   - per peer: at most max_unauth_per_peer unauthenticated connections
//     from one address; more are closed at once;
//   - the deadline: a connection that is not authenticated auth_timeout_secs
//     after it was accepted (or after a later login failed) is closed.
// Authenticated connections stay as long as their client wants: an idle
// mount is normal.
//
// Admission only counts; the server applies its verdicts. Not thread-safe:
// the server's one thread owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace ombrind {

struct Limits {
  int max_connections = 1024;
  int max_unauth_per_peer = 16;
  int auth_timeout_secs = 20;
  // Bytes of replies one connection may have waiting to be sent or
  // acknowledged; past it the connection is closed. Reading stops while
  // half of it (before login: a little more than the login exchange needs)
  // waits to be sent.
  size_t max_reply_bytes = 2 * 1024 * 1024;
};

// Records beyond the pool for connections that are only answered "busy".
constexpr int kBusyReserve = 16;
// Unsent reply bytes before login at which reading stops: the login
// exchange has at most one reply out at a time.
constexpr size_t kPreLoginUnsent = 16 * 1024;

class Admission {
 public:
  enum class Verdict {
    kAdmit,    // counted in the pool and as unauthenticated for its peer
    kBusy,     // the pool is full: answer busy, then close
    kPeerCap,  // too many unauthenticated connections from the peer: close now
  };

  explicit Admission(const Limits& limits) : limits_(limits) {}

  Verdict accept(const std::string& peer);
  // An admitted connection logged in, or lost its login (a later attempt
  // failed).
  void authenticated(const std::string& peer);
  void login_lost(const std::string& peer);
  // An admitted connection closed, in the state it had.
  void closed(const std::string& peer, bool authenticated);

  int admitted() const { return admitted_; }
  int unauthenticated(const std::string& peer) const;
  uint64_t busy_refusals() const { return busy_refusals_; }
  uint64_t peer_refusals() const { return peer_refusals_; }
  const Limits& limits() const { return limits_; }

 private:
  Limits limits_;
  int admitted_ = 0;
  std::map<std::string, int> unauth_;  // by peer address; no zero entries
  uint64_t busy_refusals_ = 0;
  uint64_t peer_refusals_ = 0;
};

}  // namespace ombrind
