#include "common/pgn_context.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <stdexcept>

#include "common/log.h"
#include "common/pgnbfst.h"

namespace pgn {

namespace {
// Idle data connections the daemon keeps between files: enough for a few
// files opened at once; each holds one server connection.
constexpr size_t kIdleDataConnections = 8;
}  // namespace

BfstApi::BfstApi() {
  pgn_error_t rc = pgnbfst_api_initialize_gp("BFST_DLV");
  if (rc != 0) {
    char buf[1024];
    snprintf(buf, sizeof buf, "Failed to initialize BFST API: %s\n", pgn_strerror(rc));
    PGN_LOG(3, "%s", buf);
    throw std::runtime_error(buf);
  }
  PGN_LOG(6, "BFST API Initialized: %s.\n", pgnbfst_api_version());
  pgnbfst_set_connection_reuse(kIdleDataConnections, 60, true);
}

BfstApi::~BfstApi() {
  (void)pgnbfst_api_finalize_gp();
  PGN_LOG(6, "BFST API Finalized.\n");
}

Context::Context(const std::string& host, const std::string& share, const std::string& username,
                 const std::string& password, bool use_tls, const std::string& tls_directory,
                 const std::string& client_name)
    : host_(host),
      share_(share),
      username_(username),
      password_(password),
      use_tls_(use_tls),
      tls_directory_(tls_directory),
      client_name_(client_name) {
  session_ = std::make_shared<MISession>(host_, share_, username_, password_, use_tls_, tls_directory_,
                                         client_name_);
}

Context::~Context() {
  session_.reset();
  OPENSSL_cleanse(password_.data(), password_.size());
}

void Context::onReconnect() { PGN_LOG(7, "Reconnecting without doing anything.\n"); }

uint32_t Context::getUid() {
  PGN_LOG(7, "Returning uid as -1\n");
  return static_cast<uint32_t>(-1);
}

uint32_t Context::getGid() {
  PGN_LOG(7, "Returning gid as -1\n");
  return static_cast<uint32_t>(-1);
}

bool Context::reconnect(const std::shared_ptr<MISession>& used) {
  std::lock_guard<std::mutex> g(mutex_);
  if (currentSession() != used) return true;
  onReconnect();
  std::shared_ptr<MISession> fresh;
  try {
    fresh = std::make_shared<MISession>(host_, share_, username_, password_, use_tls_, tls_directory_,
                                        client_name_);
  } catch (const std::runtime_error&) {
    return false;  // the build logged why; the old session stays current
  }
  std::shared_ptr<MISession> old;
  {
    std::lock_guard<std::mutex> s(session_mutex_);
    old = std::move(session_);
    session_ = std::move(fresh);
  }
  // The old session is released outside the leaf lock (its transport
  // shutdown may take a while when this was the last reference).
  old.reset();
  return true;
}

int Context::exchangeWithRetry(bool retry_allowed, uint32_t id, void* req, void* rep,
                               std::shared_ptr<MISession>* used) {
  std::shared_ptr<MISession> s = currentSession();
  int rc = miSendRequest(s->client(), id, req, rep);
  if (rc == EIO && retry_allowed) {
    PGN_LOG(7, "Received EIO from message exec. Reconnecting.\n");
    if (reconnect(s)) s = currentSession();
    // The failed attempt decoded nothing, but start the reply clean.
    if (rep != nullptr) {
      miFreeReply(id, rep);
      const mi_message_desc* d = mi_find_message(id);
      if (d != nullptr) std::memset(rep, 0, d->reply_size);
    }
    rc = miSendRequest(s->client(), id, req, rep);
  }
  if (used != nullptr) *used = std::move(s);
  return rc;
}

}  // namespace pgn
