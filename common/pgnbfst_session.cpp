// An image's blob-store connection: built when the file is opened, torn down
// when it is closed; its session is started and finished around each BLOB
// written and each run of reads.
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <string>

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

// Releases what a failed connect built and gives its mapped code.
pgn_error_t fail_connect(pgnbfst_image* ih, bfst2_error_t code) {
  pgnbfst_disconnect_gp(ih);
  return map_bfst_error(code);
}

}  // namespace

bfst2_error_t start_bfst_session(pgnbfst_image* ih) {
  pgnbfst_info_t* s = ih->bfst_state;
  PGNBFST_ASSERT(!s->session_started, "start_bfst_session");
  bfst_call_result r = TIMED_BFST(ih, "start_bfst_session", METRIC_SESSION_START, bfst2_session_start, s->session,
                                  bfst2_flags_t{0});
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

pgn_error_t pgnbfst_connect_new_session_gp(pgnbfst_image* ih) {
  static const char kFn[] = "pgnbfst_connect_new_session_gp";
  PGNBFST_ASSERT(ih != nullptr && ih->bfst_state != nullptr, kFn);
  pgnbfst_info_t* s = ih->bfst_state;
  const std::string server = ost_mi_client_remote_addr(ih->mi_client);
  const char* server_id = server_id_for(s->security_method, ih->flags);

  // Credential.
  bfst_call_result r;
  if (s->security_method == BFST2_SECURITY_METHOD_TLS_SHA256_AES256) {
    const std::string dir = ost_mi_ssl_config_path(ih->mi_client);
    const std::string ca = dir + "/cacert.pem", cert = dir + "/cert.pem", key = dir + "/key.pem";
    const std::string crl = dir + "/crl.pem";
    struct stat st {};
    const bool have_crl = stat(crl.c_str(), &st) == 0;
    r = direct_call(bfst2_credential_create_certificate_files, s->security_method, BFST2_CERTIFICATE_FORMAT_FILES,
                    ca.c_str(), cert.c_str(), key.c_str(), have_crl ? crl.c_str() : nullptr, bfst2_flags_t{0},
                    &s->credential);
    if (r.code != 0) LOG_BFST_ERROR(kFn, r.code, r.text, "BFST Invalid certificate material is provided.");
  } else {
    // The password exists only for the call, in a buffer that is wiped.
    char password[256];
    size_t max = s->security_method == BFST2_SECURITY_METHOD_SHA256_AES256 ? 32 : 8;
    pgn_data_connection_password_for(max, password, sizeof password);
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
  const bfst2_flags_t connect_flags = ih->io_path == kIoPathBlockletNegotiation ? BFST2_FLAG_CONNECT_RESERVED : 0;
  const pgnbfst_time_hooks& clock = pgnbfst_time();
  const double start = clock.now();
  int attempts = 0;
  for (;;) {
    r = direct_call(bfst2_connect, s->handle, connect_flags);
    if (r.code == BFST2_ERROR_NETWORK_BUSY || r.code == BFST2_ERROR_BUSY) {
      LOG_BFST_ERROR("handle_bfst_connect_retry", r.code, r.text,
                     r.code == BFST2_ERROR_NETWORK_BUSY
                         ? "BFST connect exceeded the server's maximum client connections - retrying."
                         : "BFST connect exceeded the virtual server's maximum client connections - retrying.");
      clock.sleep(kBusyRetrySeconds);
      ++attempts;
      const double elapsed = clock.now() - start;
      const int timeout = pgn_config().data_connection_busy_timeout;
      if (elapsed <= static_cast<double>(timeout)) continue;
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
  PGN_LOG(LOG_DEBUG, "Connected to BFST %s\n", server.c_str());
  return 0;
}

pgn_error_t pgnbfst_disconnect_gp(pgnbfst_image* ih) {
  static const char kFn[] = "pgnbfst_disconnect_gp";
  PGNBFST_ASSERT(ih != nullptr && ih->bfst_state != nullptr, kFn);
  pgnbfst_info_t* s = ih->bfst_state;
  pgn_error_t result = 0;
  if (s->store != nullptr) result = finish_blob_in_image_gp(ih);
  if (s->retrieve != nullptr) finish_bfst_retrieve(ih);
  if (s->session != nullptr) {
    if (s->session_started) finish_bfst_session(ih);
    bfst_call_result r =
        TIMED_BFST(ih, kFn, METRIC_SESSION_DESTROY, bfst2_session_destroy, s->session, bfst2_flags_t{0});
    if (r.code != 0) LOG_BFST_ERROR(kFn, r.code, r.text, "BFST session destroy failed.");
    s->session = nullptr;
  }
  if (s->handle != nullptr) {
    bfst_call_result r = direct_call(bfst2_disconnect, s->handle, bfst2_flags_t{0});
    if (r.code != 0) LOG_BFST_ERROR(kFn, r.code, r.text, "BFST connection disconnect failed.");
    r = direct_call(bfst2_handle_destroy, s->handle, bfst2_flags_t{0});
    if (r.code != 0) LOG_BFST_ERROR(kFn, r.code, r.text, "BFST connection destroy failed.");
    s->handle = nullptr;
  }
  if (s->credential != nullptr) {
    bfst_call_result r = direct_call(bfst2_credential_destroy, s->credential, bfst2_flags_t{0});
    if (r.code != 0) LOG_BFST_ERROR(kFn, r.code, r.text, "BFST credential object destroy failed.");
    s->credential = nullptr;
  }
  PGN_LOG(LOG_DEBUG, "Disconnected from BFST\n");
  return result;
}
