// The plug-in library's context: connection parameters, the process-wide
// blob-store interface, the current MI session and its replacement after a
// transport failure, and the ids that requests carry.
//
// Lock notes.
// - mutex_ (the context mutex) serialises reconnect(): the check that the
//   failed session is still current, onReconnect(), the build of the new
//   session and the swap.
// - session_ is guarded by session_mutex_, a leaf lock: it is held only to
//   copy or replace the pointer and nothing else is ever taken under it.
//   currentSession() therefore never waits for mutex_. This breaks the cycle
//   between mutex_ and the open-file table's mutex: reconnect() holds mutex_
//   while onReconnect() takes the file table's mutex, and the file table
//   creates handles (which read the current session) while holding its own
//   mutex - that read takes only the leaf lock.
// - A reader during a reconnection sees the old session until the swap; a
//   request on it fails and comes back through reconnect(), which finds the
//   session already replaced and goes on with the new one.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "common/mi_comm.h"
#include "common/pgn_mi.h"

namespace pgn {

// Initialises the blob-store interface for the life of its owner.
class BfstApi {
 public:
  BfstApi();  // throws std::runtime_error "Failed to initialize BFST API: ..."
  ~BfstApi();
  BfstApi(const BfstApi&) = delete;
  BfstApi& operator=(const BfstApi&) = delete;
};

class Context {
 public:
  // Initialises the interface and builds the first session; throws
  // std::runtime_error when either fails.
  Context(const std::string& host, const std::string& share, const std::string& username,
          const std::string& password, bool use_tls, const std::string& tls_directory,
          const std::string& client_name);
  virtual ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Runs under mutex_ before a new session is built (whether or not the
  // build succeeds). The base only logs.
  virtual void onReconnect();
  // Ids that requests carry; the base sends -1 (all bits).
  virtual uint32_t getUid();
  virtual uint32_t getGid();

  // The current session (never null). Safe for concurrent use; takes only
  // the leaf lock, never the context mutex.
  std::shared_ptr<MISession> currentSession() const {
    std::lock_guard<std::mutex> g(session_mutex_);
    return session_;
  }

  // After a transport failure on `used`: true when the caller may go on with
  // the current session (already replaced by another thread, or rebuilt
  // now), false when a new session could not be built (the old one stays).
  bool reconnect(const std::shared_ptr<MISession>& used);

  // The reconnect-and-retry rule: sends on the current session; on EIO (and
  // retry_allowed) reconnects once and sends once more, on the new session
  // or, when the rebuild failed, on the same one. Returns the transport
  // result of the last attempt (0 or a positive errno); the reply (zeroed
  // by the caller) is decoded in rep, which the caller frees with
  // miFreeReply. `used`, when given, is set to the session of the last
  // attempt (a handle in the reply belongs to it).
  int exchangeWithRetry(bool retry_allowed, uint32_t id, void* req, void* rep,
                        std::shared_ptr<MISession>* used = nullptr);

  // exchangeWithRetry, then the reply's status when the transport result is
  // 0. Rep's first field is the status.
  template <typename Req, typename Rep>
  int sendWithRetry(bool retry_allowed, uint32_t id, Req* req, Rep* rep) {
    int rc = exchangeWithRetry(retry_allowed, id, req, rep);
    return rc != 0 ? rc : rep->status;
  }

  const std::string& host() const { return host_; }
  const std::string& share() const { return share_; }
  const char* share_path() const { return share_.c_str(); }
  uint64_t segment_size() const { return segment_size_; }
  bool use_tls() const { return use_tls_; }
  const std::string& tls_directory() const { return tls_directory_; }

 private:
  BfstApi bfst_api_;  // first: built before and destroyed after the rest
  std::string host_;
  std::string share_;
  std::string username_;
  std::string password_;
  bool use_tls_;
  std::string tls_directory_;
  std::string client_name_;
  std::mutex mutex_;
  mutable std::mutex session_mutex_;  // leaf lock: guards session_ only
  std::shared_ptr<MISession> session_;
  uint64_t segment_size_ = 0x10000000;
};

}  // namespace pgn
