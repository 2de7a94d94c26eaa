// An image's blob-store connection: built when the file is opened, torn down
// (or kept idle for the next file) when it is closed; its session is started
// and finished around each BLOB written and each run of reads.
//
// Idle connections: a connect costs a TCP handshake, the banner, the login
// and authentication exchange and the server's Open, several round trips
// per file. Between files only the session's start and finish (the server's
// transaction) must be redone, so a closed image's connection is kept in
// its created-but-not-started state, keyed by everything that chose it.
// It is handed on without a round trip to test it: the next image's first
// exchange, the session start, finds a connection the server has closed
// meanwhile (its failure leaves the handle network-failed, and nothing was
// started on the server), and start_bfst_session then drops every kept
// connection and starts once more on a new one, so no file fails for it.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/com_util.h"
#include "common/log.h"
#include "common/pgn_data_password.h"
#include "common/pgnbfst_i.h"
#include "common/pgnconfig.h"
#include "lib/ost_mi.h"

namespace {

constexpr int32_t kBlobStorePort = 1062;
constexpr uint64_t kUnusedHandleArgument = 60;
constexpr unsigned kBusyRetrySeconds = 10;
constexpr uint32_t kIoPathBlockletNegotiation = 16;
// Handshakes run this many at a time: a burst of opens (a tool opening
// hundreds of files together) would otherwise meet the server's bound on
// the connections one address holds before they authenticate, and wait
// out a busy retry; each handshake is short.
constexpr std::ptrdiff_t kConnectsAtOnce = 8;

std::counting_semaphore<kConnectsAtOnce>& connect_lanes() {
  static std::counting_semaphore<kConnectsAtOnce> lanes(kConnectsAtOnce);
  return lanes;
}

// Calls an untimed interface function and hands back its code and text.
template <typename Fn, typename... Args>
bfst_call_result direct_call(Fn fn, Args... args) {
  bfst_call_result r;
  char* text = nullptr;
  r.code = fn(args..., &text);
  if (text != nullptr) {
    r.text = text;
    bfst2_free(text);
  }
  return r;
}

const char* server_id_for(uint32_t method, uint32_t flags) {
  bool ost = (flags & PGNBFST_FLAG_OST_SERVER) != 0;
  if (method == BFST2_SECURITY_METHOD_SHA_NONE) return ost ? "ost-no-encrypt" : "hybrid-dedupe-no-encrypt";
  return ost ? "ost" : "hybrid-dedupe";
}

void log_call_failure(const char* fn, const bfst_call_result& r, const char* message) {
  if (r.code != 0) LOG_BFST_ERROR(fn, r.code, r.text, "%s", message);
}

// Tears down a connection that no image owns any more (an idle one).
void release_connection(_bfst2_session_t* session, _bfst2_handle_t* handle, _bfst2_credential_t* credential) {
  static const char kFn[] = "pgnbfst_disconnect_gp";
  if (session != nullptr)
    log_call_failure(kFn, direct_call(bfst2_session_destroy, session, bfst2_flags_t{0}),
                     "BFST session destroy failed.");
  if (handle != nullptr) {
    log_call_failure(kFn, direct_call(bfst2_disconnect, handle, bfst2_flags_t{0}),
                     "BFST connection disconnect failed.");
    log_call_failure(kFn, direct_call(bfst2_handle_destroy, handle, bfst2_flags_t{0}),
                     "BFST connection destroy failed.");
  }
  if (credential != nullptr)
    log_call_failure(kFn, direct_call(bfst2_credential_destroy, credential, bfst2_flags_t{0}),
                     "BFST credential object destroy failed.");
}

constexpr int32_t kHandleOpen = 2;
constexpr int32_t kHandleNetworkFailed = 3;

bool handle_in_state(_bfst2_handle_t* handle, int32_t wanted) {
  int32_t state = -1;
  bfst_call_result r = direct_call(bfst2_handle_get_state, handle, &state, bfst2_flags_t{0});
  return r.code == 0 && state == wanted;
}

bool handle_is_open(_bfst2_handle_t* handle) { return handle_in_state(handle, kHandleOpen); }

struct IdleConnection {
  std::string key;
  _bfst2_credential_t* credential = nullptr;
  _bfst2_handle_t* handle = nullptr;
  _bfst2_session_t* session = nullptr;
  uint32_t tag_length = 0;
  double idle_since = 0;
};

// The kept connections, oldest first. The mutex guards every member; no
// interface call is made while it is held (a ping is a round trip).
struct IdlePool {
  std::mutex mutex;
  size_t max_idle = 0;
  double max_idle_seconds = 60;
  std::deque<IdleConnection> idle;
  // Closing stale connections without waiting for the next file: each kept
  // connection holds one of the server's client places and a thread of it,
  // which an idle mount would otherwise hold for good.
  bool reap = false;
  bool reaper_started = false;
  int releasing = 0;  // connections the reaper is closing now
  std::condition_variable changed;

  // Moves out the connections kept too long, or beyond max_idle.
  void take_stale(double now, std::vector<IdleConnection>* out) {
    while (!idle.empty() && (idle.size() > max_idle || now - idle.front().idle_since > max_idle_seconds)) {
      out->push_back(idle.front());
      idle.pop_front();
    }
  }
  void start_reaper_locked();
};

IdlePool& idle_pool() {
  static auto* pool = new IdlePool;  // never destroyed: its reaper outlives exit's destructors
  return *pool;
}

void release_all(const std::vector<IdleConnection>& gone) {
  for (const IdleConnection& c : gone) release_connection(c.session, c.handle, c.credential);
}

// Wakes at least once a second while connections are kept (the data path's
// clock may be replaced, so its time is asked, not waited for).
void reaper_main(IdlePool* pool) {
  std::unique_lock<std::mutex> l(pool->mutex);
  for (;;) {
    pool->changed.wait(l, [pool] { return pool->reap && !pool->idle.empty(); });
    std::vector<IdleConnection> stale;
    pool->take_stale(pgnbfst_time().now(), &stale);
    if (stale.empty()) {
      const double left = pool->idle.front().idle_since + pool->max_idle_seconds - pgnbfst_time().now();
      pool->changed.wait_for(l, std::chrono::duration<double>(std::clamp(left, 0.01, 1.0)));
      continue;
    }
    ++pool->releasing;
    l.unlock();
    PGN_LOG(LOG_DEBUG, "Closing %zu BFST connection(s) kept idle too long.\n", stale.size());
    release_all(stale);
    l.lock();
    --pool->releasing;
    pool->changed.notify_all();
  }
}

void IdlePool::start_reaper_locked() {
  if (reaper_started || !reap) return;
  std::thread t = pgnbfst_start_worker([this] { reaper_main(this); });
  reaper_started = t.joinable();
  if (reaper_started) t.detach();
}

// The newest kept connection made for key that still answers, or false.
bool take_idle(const std::string& key, IdleConnection* out) {
  IdlePool& pool = idle_pool();
  for (;;) {
    std::vector<IdleConnection> stale;
    bool found = false;
    {
      std::lock_guard<std::mutex> hold(pool.mutex);
      pool.take_stale(pgnbfst_time().now(), &stale);
      for (auto it = pool.idle.rbegin(); it != pool.idle.rend(); ++it) {
        if (it->key != key) continue;
        *out = std::move(*it);
        pool.idle.erase(std::next(it).base());
        found = true;
        break;
      }
    }
    release_all(stale);
    if (!found) return false;
    if (handle_is_open(out->handle)) return true;
    PGN_LOG(LOG_DEBUG, "Dropping an idle BFST connection that is no longer open.\n");
    release_connection(out->session, out->handle, out->credential);
  }
}

// Keeps the image's connection for the next image; false when it is not
// kept (reuse off, or the handle is not open), the image still owning it.
bool keep_idle(pgnbfst_info_t* s) {
  IdlePool& pool = idle_pool();
  {
    std::lock_guard<std::mutex> hold(pool.mutex);
    if (pool.max_idle == 0 || s->connection_key.empty()) return false;
  }
  if (!handle_is_open(s->handle)) return false;
  std::vector<IdleConnection> stale;
  {
    std::lock_guard<std::mutex> hold(pool.mutex);
    if (pool.max_idle == 0) return false;
    const double now = pgnbfst_time().now();
    pool.idle.push_back(IdleConnection{s->connection_key, s->credential, s->handle, s->session, s->tag_length, now});
    pool.take_stale(now, &stale);
    pool.start_reaper_locked();
    pool.changed.notify_all();
  }
  release_all(stale);
  s->credential = nullptr;
  s->handle = nullptr;
  s->session = nullptr;
  return true;
}

std::string hex_sha256(const void* data, size_t length) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int width = 0;
  if (EVP_Digest(data, length, digest, &width, EVP_sha256(), nullptr) != 1) return std::string();
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < width; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xf];
  }
  return text;
}

// A certificate file as the key sees it: its path and, when it exists, its
// identity and change time, so a replaced certificate is never reused.
std::string file_identity(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return path + " absent";
  return path + " " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec);
}

// Releases what a failed connect built and gives its mapped code.
pgn_error_t fail_connect(pgnbfst_image* ih, bfst2_error_t code) {
  pgnbfst_disconnect_gp(ih);
  return map_bfst_error(code);
}

}  // namespace

namespace {

pgn_error_t connect_session(pgnbfst_image* ih, bool wait_when_busy, bool reuse);

// Whether a failed call left the handle network-failed: the connection is
// gone (closed by the server, or reset) rather than the request refused.
bool connection_lost(_bfst2_handle_t* handle) { return handle_in_state(handle, kHandleNetworkFailed); }

}  // namespace

bfst2_error_t start_bfst_session(pgnbfst_image* ih) {
  pgnbfst_info_t* s = ih->bfst_state;
  PGNBFST_ASSERT(!s->session_started, "start_bfst_session");
  bfst_call_result r = TIMED_BFST(ih, "start_bfst_session", METRIC_SESSION_START, bfst2_session_start, s->session,
                                  bfst2_flags_t{0});
  const bool untested = s->connection_untested;
  s->connection_untested = false;
  if (r.code != 0 && untested && connection_lost(s->handle)) {
    // A kept connection the server closed (it restarted, or reaped it): a
    // session start stores nothing, so it is made again on a new
    // connection. The other kept connections date from the same server
    // and go too.
    PGN_LOG(LOG_INFO, "A kept BFST connection was closed by the server (0x%x); starting on a new one.\n", r.code);
    release_connection(s->session, s->handle, s->credential);
    s->session = nullptr;
    s->handle = nullptr;
    s->credential = nullptr;
    s->connection_key.clear();
    pgnbfst_drain_idle_connections();
    if (connect_session(ih, true, false) == 0) {
      r = TIMED_BFST(ih, "start_bfst_session", METRIC_SESSION_START, bfst2_session_start, s->session,
                     bfst2_flags_t{0});
    }
  }
  if (r.code == 0) {
    s->session_started = 1;
  } else {
    LOG_BFST_ERROR("start_bfst_session", r.code, r.text, "BFST session start failed.");
  }
  return r.code;
}

bfst2_error_t finish_bfst_session(pgnbfst_image* ih) {
  pgnbfst_info_t* s = ih->bfst_state;
  PGNBFST_ASSERT(s->store == nullptr && s->retrieve == nullptr && s->session != nullptr && s->session_started,
                 "finish_bfst_session");
  bfst_call_result r = TIMED_BFST(ih, "finish_bfst_session", METRIC_SESSION_FINISH, bfst2_session_finish,
                                  s->session, bfst2_flags_t{0});
  if (r.code != 0) LOG_BFST_ERROR("finish_bfst_session", r.code, r.text, "BFST session finish failed.");
  s->session_started = 0;
  return r.code;
}

namespace {

// Gives the image a kept connection made for key; false when there is none.
bool reuse_idle(pgnbfst_image* ih, const std::string& key) {
  IdleConnection c;
  if (!take_idle(key, &c)) return false;
  pgnbfst_info_t* s = ih->bfst_state;
  s->credential = c.credential;
  s->handle = c.handle;
  s->session = c.session;
  s->tag_length = c.tag_length;
  s->connection_key.assign(key.data(), key.size());
  s->connection_untested = true;
  PGN_LOG(LOG_DEBUG, "Reusing a BFST connection to %s\n", ost_mi_client_remote_addr(ih->mi_client).c_str());
  return true;
}

// After a busy answer: a connection kept meanwhile for the same (another
// file of ours closed) replaces the half-built one.
bool adopt_idle_after_busy(pgnbfst_image* ih, const std::string& key) {
  pgnbfst_info_t* s = ih->bfst_state;
  _bfst2_handle_t* handle = s->handle;
  _bfst2_credential_t* credential = s->credential;
  if (!reuse_idle(ih, key)) return false;
  // Never connected: nothing to disconnect.
  log_call_failure("handle_bfst_connect_retry", direct_call(bfst2_handle_destroy, handle, bfst2_flags_t{0}),
                   "BFST connection destroy failed.");
  log_call_failure("handle_bfst_connect_retry", direct_call(bfst2_credential_destroy, credential, bfst2_flags_t{0}),
                   "BFST credential object destroy failed.");
  PGN_LOG(LOG_INFO, "BFST connect used a connection that became free while the server was busy.\n");
  return true;
}

}  // namespace

void pgnbfst_set_connection_reuse(size_t max_idle, double max_idle_seconds, bool close_when_stale) {
  IdlePool& pool = idle_pool();
  std::vector<IdleConnection> gone;
  {
    std::lock_guard<std::mutex> hold(pool.mutex);
    pool.max_idle = max_idle;
    pool.max_idle_seconds = max_idle_seconds;
    pool.reap = close_when_stale;
    pool.take_stale(pgnbfst_time().now(), &gone);
    pool.changed.notify_all();
  }
  release_all(gone);
}

void pgnbfst_drain_idle_connections() {
  IdlePool& pool = idle_pool();
  std::vector<IdleConnection> gone;
  {
    std::unique_lock<std::mutex> hold(pool.mutex);
    gone.assign(pool.idle.begin(), pool.idle.end());
    pool.idle.clear();
    // Closed once this returns, also those the reaper holds (finalisation
    // follows).
    pool.changed.wait(hold, [&pool] { return pool.releasing == 0; });
  }
  release_all(gone);
}

size_t pgnbfst_idle_connections() {
  IdlePool& pool = idle_pool();
  std::lock_guard<std::mutex> hold(pool.mutex);
  return pool.idle.size();
}

pgn_error_t pgnbfst_connect_new_session_gp(pgnbfst_image* ih, bool wait_when_busy) {
  return connect_session(ih, wait_when_busy, true);
}

namespace {

pgn_error_t connect_session(pgnbfst_image* ih, bool wait_when_busy, bool reuse) {
  static const char kFn[] = "pgnbfst_connect_new_session_gp";
  PGNBFST_ASSERT(ih != nullptr && ih->bfst_state != nullptr, kFn);
  pgnbfst_info_t* s = ih->bfst_state;
  const std::string server = ost_mi_client_remote_addr(ih->mi_client);
  const char* server_id = server_id_for(s->security_method, ih->flags);
  const bfst2_flags_t connect_flags = ih->io_path == kIoPathBlockletNegotiation ? BFST2_FLAG_CONNECT_RESERVED : 0;
  std::string key = server + "\n" + server_id + "\n" + std::to_string(s->security_method) + "\n" +
                    std::to_string(connect_flags) + "\n";

  // Credential.
  bfst_call_result r;
  if (s->security_method == BFST2_SECURITY_METHOD_TLS_SHA256_AES256) {
    const std::string dir = ost_mi_ssl_config_path(ih->mi_client);
    const std::string ca = dir + "/cacert.pem", cert = dir + "/cert.pem", key_file = dir + "/key.pem";
    const std::string crl = dir + "/crl.pem";
    struct stat st {};
    const bool have_crl = stat(crl.c_str(), &st) == 0;
    key += file_identity(ca) + "\n" + file_identity(cert) + "\n" + file_identity(key_file) + "\n" +
           (have_crl ? file_identity(crl) : std::string("no crl"));
    if (reuse && reuse_idle(ih, key)) return 0;
    r = direct_call(bfst2_credential_create_certificate_files, s->security_method, BFST2_CERTIFICATE_FORMAT_FILES,
                    ca.c_str(), cert.c_str(), key_file.c_str(), have_crl ? crl.c_str() : nullptr, bfst2_flags_t{0},
                    &s->credential);
    if (r.code != 0) LOG_BFST_ERROR(kFn, r.code, r.text, "BFST Invalid certificate material is provided.");
  } else {
    // The password exists only for the call, in a buffer that is wiped; the
    // key holds only its digest.
    char password[256];
    size_t max = s->security_method == BFST2_SECURITY_METHOD_SHA256_AES256 ? 32 : 8;
    const size_t length = pgn_data_connection_password_for(max, password, sizeof password);
    key += hex_sha256(password, length);
    if (reuse && reuse_idle(ih, key)) {
      OPENSSL_cleanse(password, sizeof password);
      return 0;
    }
    r = direct_call(bfst2_credential_create_password, s->security_method, static_cast<const char*>(password),
                    bfst2_flags_t{0}, &s->credential);
    OPENSSL_cleanse(password, sizeof password);
    if (r.code != 0) LOG_BFST_ERROR(kFn, r.code, r.text, "BFST credential object creation failed.");
  }
  if (r.code != 0) {
    s->credential = nullptr;
    LOG_BFST_ERROR(kFn, r.code, std::string(), "BFST connection create failed.");
    return fail_connect(ih, r.code);
  }

  // Remote handle.
  r = direct_call(bfst2_handle_create_remote_with_credential, server.c_str(), kBlobStorePort, kUnusedHandleArgument,
                  server_id, s->credential, bfst2_flags_t{0}, &s->handle);
  if (r.code != 0) {
    s->handle = nullptr;
    LOG_BFST_ERROR(kFn, r.code, r.text, "BFST connection create failed.");
    return fail_connect(ih, r.code);
  }

  // Connect, waiting out a full server.
  const pgnbfst_time_hooks& clock = pgnbfst_time();
  const double start = clock.now();
  int attempts = 0;
  for (;;) {
    connect_lanes().acquire();
    r = direct_call(bfst2_connect, s->handle, connect_flags);
    connect_lanes().release();
    if ((r.code == BFST2_ERROR_NETWORK_BUSY || r.code == BFST2_ERROR_BUSY) && !wait_when_busy) {
      if (reuse && adopt_idle_after_busy(ih, key)) return 0;
      PGN_LOG(LOG_DEBUG, "BFST connect: the server is busy, going on without this connection.\n");
      return fail_connect(ih, r.code);
    }
    if (r.code == BFST2_ERROR_NETWORK_BUSY || r.code == BFST2_ERROR_BUSY) {
      LOG_BFST_ERROR("handle_bfst_connect_retry", r.code, r.text,
                     r.code == BFST2_ERROR_NETWORK_BUSY
                         ? "BFST connect exceeded the server's maximum client connections - retrying."
                         : "BFST connect exceeded the virtual server's maximum client connections - retrying.");
      // Our own idle connections may hold the places the server is out
      // of: one made for the same is used instead, the others are closed.
      if (reuse && adopt_idle_after_busy(ih, key)) return 0;
      pgnbfst_drain_idle_connections();
      clock.sleep(kBusyRetrySeconds);
      ++attempts;
      const double elapsed = clock.now() - start;
      const int timeout = pgn_config().data_connection_busy_timeout;
      if (elapsed <= static_cast<double>(timeout)) {
        if (reuse && adopt_idle_after_busy(ih, key)) return 0;
        continue;
      }
      LOG_BFST_ERROR("handle_bfst_connect_retry", r.code, std::string(),
                     "BFST connect timeout of %d seconds reached after %d attempts; giving up.", timeout, attempts);
      return fail_connect(ih, r.code);
    }
    if (r.code != 0) {
      LOG_BFST_ERROR("handle_bfst_connect_retry", r.code, r.text, "BFST connect failed.");
      return fail_connect(ih, r.code);
    }
    if (attempts > 0) PGN_LOG(LOG_INFO, "BFST connect success after %d retries.\n", attempts);
    break;
  }

  r = direct_call(bfst2_open, s->handle, bfst2_flags_t{0});
  if (r.code != 0) {
    LOG_BFST_ERROR(kFn, r.code, r.text, "BFST open failed.");
    return fail_connect(ih, r.code);
  }

  r = TIMED_BFST(ih, kFn, METRIC_SESSION_CREATE, bfst2_session_create, s->handle, bfst2_flags_t{0}, &s->session);
  if (r.code != 0) {
    s->session = nullptr;
    LOG_BFST_ERROR(kFn, r.code, r.text, "BFST session create failed.");
    return fail_connect(ih, r.code);
  }

  uint32_t width = 0;
  r = direct_call(bfst2_get_tag_length, s->handle, &width);
  // A tag must fit its one-byte width; a server that names anything else
  // cannot have its BLOBs recorded.
  if (r.code == 0 && (width == 0 || width > 255)) {
    LOG_BFST_ERROR(kFn, r.code, r.text, "BFST get tag length failed: the server's tag width %u is not usable.",
                   width);
    pgnbfst_disconnect_gp(ih);
    return MI_STS_EPROTO;
  }
  if (r.code != 0) {
    LOG_BFST_ERROR(kFn, r.code, r.text, "BFST get tag length failed.");
    return fail_connect(ih, r.code);
  }
  s->tag_length = width;
  s->connection_key.assign(key.data(), key.size());
  s->connection_untested = false;
  PGN_LOG(LOG_DEBUG, "Connected to BFST %s\n", server.c_str());
  return 0;
}

}  // namespace

pgn_error_t pgnbfst_disconnect_gp(pgnbfst_image* ih) {
  static const char kFn[] = "pgnbfst_disconnect_gp";
  PGNBFST_ASSERT(ih != nullptr && ih->bfst_state != nullptr, kFn);
  pgnbfst_info_t* s = ih->bfst_state;
  end_stripes(s);
  pgn_error_t result = 0;
  if (s->store != nullptr) result = finish_blob_in_image_gp(ih);
  if (pgn_error_t recorded = pgnbfst_wait_completions(s); result == 0) result = recorded;
  if (s->retrieve != nullptr) finish_bfst_retrieve(ih);
  bool healthy = result == 0 && s->write_error == 0;
  if (s->session != nullptr && s->session_started && finish_bfst_session(ih) != 0) healthy = false;
  if (healthy && s->session != nullptr && s->handle != nullptr && s->credential != nullptr && keep_idle(s)) {
    s->connection_key.clear();
    PGN_LOG(LOG_DEBUG, "Kept the BFST connection idle\n");
    return result;
  }
  s->connection_key.clear();
  if (s->session != nullptr) {
    bfst_call_result r =
        TIMED_BFST(ih, kFn, METRIC_SESSION_DESTROY, bfst2_session_destroy, s->session, bfst2_flags_t{0});
    if (r.code != 0) LOG_BFST_ERROR(kFn, r.code, r.text, "BFST session destroy failed.");
    s->session = nullptr;
  }
  release_connection(nullptr, s->handle, s->credential);
  s->handle = nullptr;
  s->credential = nullptr;
  PGN_LOG(LOG_DEBUG, "Disconnected from BFST\n");
  return result;
}
