/*
 * Turns MI status codes into errno values and text, and builds an authenticated MI connection. The
 * MISession constructor drives the second part: it connects, asks for the server's version,
 * answers the login challenge and, on protocols above 8, sends a description of this client. The
 * steps share one client pointer and each depends on the one before it. Most helpers report a
 * failure as a code, which the constructor turns into logged text and an exception through
 * pgn_strerror and fail; create_mi_session throws by itself.
 */
#include "common/pgn_mi.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/com_util.h"
#include "common/log.h"
#include "lib/util.h"

namespace {

// The subtraction is done in 64 bits so that a code far from MI_STS_BASE cannot overflow. Accepted
// offsets run from 0 to 1022; outside them *n stays unwritten, so it may be read only after a true
// result.
bool is_mi_status(int32_t code, int32_t* n) {
  int64_t d = static_cast<int64_t>(code) - MI_STS_BASE;
  if (d < 0 || d > 1022) return false;
  *n = static_cast<int32_t>(d);
  return true;
}

}  // namespace

int map_mi_error(int32_t code) {
  int32_t n;
  if (!is_mi_status(code, &n)) return code < 0 ? -static_cast<int64_t>(code) : code;
  switch (code) {
    case MI_STS_EINVAL: return EINVAL;
    case MI_STS_EMALLOC: return ENOMEM;
    case MI_STS_EBUSY: return EBUSY;
    case MI_STS_EEXIST: return EEXIST;
    case MI_STS_EAGAIN: return EAGAIN;
    case MI_STS_ENOENT: return ENOENT;
    case MI_STS_ENOTSUP: return ENOSYS;
    case MI_STS_EPROTO: return EPROTO;
    case MI_STS_EAUTH: return EACCES;
    case MI_STS_ENOSPC: return ENOSPC;
    case MI_STS_EACCESS: return EACCES;
    case MI_STS_EPERM: return EPERM;
    case MI_STS_ENXIO: return ENXIO;
    default: break;
  }
  if (n <= 62) return EIO;
  LogMessage(3, __FILE__, __LINE__, LogGetGlobal(), nullptr, "Unreachable.");
  return EINVAL;
}

std::string errno_text(int32_t err) {
  char buf[256];
  // The returned pointer is used, not buf: the GNU strerror_r may hand back a constant string and
  // leave buf untouched.
  return std::string(strerror_r(err, buf, sizeof buf));
}

const char* pgn_strerror(int32_t code) {
  if (code < 0) return file_error_string(code);
  int32_t n;
  if (is_mi_status(code, &n)) return mi_status_name(code);
  thread_local std::string text;
  // thread_local storage keeps the returned pointer alive after the return and stops threads from
  // overwriting each other's text.
  text = errno_text(code);
  return text.c_str();
}

// ---------------------------------------------------------------------------
// MI sessions.

#include <cstdarg>
#include <fstream>
#include <stdexcept>

#include "common/mi_comm.h"
#include "common/pgn_logger.h"
#include "common/pgnauth.h"

namespace {

[[noreturn]] void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Longer text is cut at 1023 characters. The throw unwinds the caller, which lets ClientGuard
// close a half-built session.
void fail(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  PGN_LOG(3, "%s", buf);
  throw std::runtime_error(buf);
}

// Owns the client while the MISession constructor runs. The destructor of an object whose
// constructor throws is not run, so without this guard a failed login would leave the connection
// open.
struct ClientGuard {
  ost_mi_client_t* c;
  ~ClientGuard() {
    if (c) ost_mi_shutdown(c);
  }
};

// One os-release style file: the description from ID and VERSION_ID, given
// at the second matching line.
bool os_release_description(const char* path, std::string& text) {
  std::ifstream f(path);
  if (!f) return false;
  std::string id, version, line;
  int matches = 0;
  while (std::getline(f, line)) {
    std::string key, value;
    split_key_value(line, key, value);
    if (key == "ID") {
      id = value;
    } else if (key == "VERSION_ID") {
      version = value;
    } else {
      continue;
    }
    // Nothing is appended before the second match, so a file with just an ID line returns false
    // with text unchanged and the caller can try the next one. An id of rhel and a version of 9.4
    // append " (rhel 9.4)".
    if (++matches == 2) {
      text += " (" + unquote(id) + " " + unquote(version) + ")";
      return true;
    }
  }
  return false;
}

std::string first_line(const char* path) {
  std::ifstream f(path);
  std::string line;
  if (f) std::getline(f, line);
  return line;
}

// One step of the login exchange: the code that failed (transport result
// first, else the reply's status), logged, reply freed.
template <typename Req, typename Rep>
int auth_step(ost_mi_client_t* client, uint32_t id, const char* name, Req* req, Rep* rep, Log_t* l) {
  int rc = miSendRequest(client, id, req, rep);
  // Freed before either check so that both error returns are covered. rep itself is the caller's
  // storage, and its status is still read below.
  miFreeReply(id, rep);
  if (rc != 0) {
    LogMessage(3, __FILE__, __LINE__, l, nullptr, "Message(%s) send failed: %d\n", name, rc);
    return rc;
  }
  if (rep->status != 0) {
    LogMessage(3, __FILE__, __LINE__, l, nullptr, "Received error(%d) from server\n", rep->status);
    return rep->status;
  }
  return 0;
}

}  // namespace

ost_mi_client_t* create_mi_session(const std::string& host, const std::string& tls_directory, bool use_tls) {
  constexpr int kPort = 10002;
  int err = 0;
  ost_mi_client_t* c =
      ost_mi_session(host.c_str(), kPort, nullptr, pgn_library_log, tls_directory.c_str(), use_tls, &err);
  // The transport's code alone names neither end; say where we tried.
  if (c == nullptr) {
    fail("Failed to create MI session: %s\n(connecting to the MI service at %s, port %d)\n", pgn_strerror(err),
         host.c_str(), kPort);
  }
  return c;
}

pgn_server_version_t get_server_version(ost_mi_client_t* client, int highest_version) {
  int operating = 0xa0000 | highest_version;
  PGN_LOG(7, "Requesting pgn_min_version = %d, pgn_max_version = %d, pgn_operating_version = 0x%x.\n",
          pgn_min_version, highest_version, operating);
  mi_get_version_req req{const_cast<char*>(""), pgn_min_version, highest_version, operating};
  mi_get_version_reply rep{};
  int rc = miSendRequest(client, MI_GET_VERSION, &req, &rep);
  miFreeReply(MI_GET_VERSION, &rep);
  if (rc != 0) {
    PGN_LOG(3, "Error %d attempting to execute MI_GET_VERSION request.\n", rc);
    return {0, 0, rc};
  }
  if (rep.status != 0) {
    PGN_LOG(3, "MI_GET_VERSION request returned error %d.\n", rep.status);
    return {0, 0, rep.status};
  }
  // The reply packs two numbers: 0x000a000b splits into protocol 10 from the upper half and
  // ost_version 11 from the lower. The unsigned cast keeps the shift from dragging in sign bits.
  uint32_t word = static_cast<uint32_t>(rep.version);
  int ost = static_cast<int>(word & 0xFFFF);
  int proto = static_cast<int>(word >> 16);
  PGN_LOG(7, "Received pgn_operating_version = 0x%x, ost_version = %d, mi_protocol = %d.\n", operating, ost, proto);
  return {proto, ost, 0};
}

int authenticate_client(ost_mi_client_t* client, const std::string& username, const std::string& password,
                        Log_t* log) {
  Log_t* l = log != nullptr ? log : LogGetGlobal();
  mi_get_auth_attr_req areq{MI_AUTH_KIND_DIGEST};
  mi_get_auth_attr_reply arep{};
  int rc = auth_step(client, MI_CONFIG_GET_AUTH_ATTR, "MI_CONFIG_GET_AUTH_ATTR", &areq, &arep, l);
  if (rc != 0) return rc;
  if (arep.attr.kind != 1) {
    // Without a challenge the response would be a digest of zeros: refuse.
    LogMessage(3, __FILE__, __LINE__, l, nullptr, "Server sent no authentication challenge (kind %d)\n",
               arep.attr.kind);
    return MI_STS_EPROTO;
  }
  mi_auth_credential cred{};
  cred.kind = MI_AUTH_KIND_DIGEST;
  cred.user = const_cast<char*>(username.c_str());
  // The password goes into the digest over the server's challenge; the request carries the user
  // name and that digest. cred.user points into username, which outlives the call.
  pgn_auth_digest(password.c_str(), arep.attr.challenge, cred.digest);
  mi_status_reply srep{};
  return auth_step(client, MI_AUTHENTICATE_CLIENT, "MI_AUTHENTICATE_CLIENT", &cred, &srep, l);
}

void client_os_description_from(std::string& text, const char* const files[4]) {
  // The second file is opened only if the first gave no description. The release files are the
  // fallback; if they are empty or absent too, text stays as it was.
  if (os_release_description(files[0], text) || os_release_description(files[1], text)) return;
  std::string line = first_line(files[2]);
  if (line.empty()) line = first_line(files[3]);
  if (!line.empty()) text += " (" + line + ")";
}

void client_os_description(std::string& text) {
  static const char* const kFiles[4] = {"/etc/os-release", "/usr/lib/os-release", "/etc/redhat-release",
                                        "/etc/SuSE-release"};
  client_os_description_from(text, kFiles);
}

int identify_client(ost_mi_client_t* client, const std::string& client_name, bool via) {
  std::string text = client_name;
  if (via) text += std::string(" (via ") + program_invocation_short_name + ")";
  text += ", Redhat";
  client_os_description(text);
  mi_client_info_req req{const_cast<char*>(text.c_str())};
  // req borrows text's buffer, so text must live until the send returns. With a null reply there
  // is no server status to look at here.
  return miSendRequest(client, MI_CLIENT_INFO, &req, nullptr);
}

namespace pgn {

MISession::MISession(const std::string& host, const std::string&, const std::string& username,
                     const std::string& password, bool use_tls, const std::string& tls_directory,
                     const std::string& client_name) {
  ClientGuard g{create_mi_session(host, tls_directory, use_tls)};
  pgn_server_version_t v = get_server_version(g.c, pgn_max_version);
  // Checked before mi_protocol, because a failed request returns protocol 0 and would otherwise be
  // reported as an old server. Both checks come before the login, so a server refused here is sent
  // no credentials.
  if (v.status != 0) fail("Failed to get the server's protocol version: %s\n", pgn_strerror(v.status));
  if (v.mi_protocol < 8) fail("Server %s (proto %d) doesn't support VevereZU plugin.\n", host.c_str(), v.mi_protocol);
  int rc = authenticate_client(g.c, username, password, nullptr);
  if (rc != 0) {
    fail("Authentication to server %s, username %s failed: %s\n", host.c_str(), username.c_str(), pgn_strerror(rc));
  }
  if (v.mi_protocol != 8) {
    rc = identify_client(g.c, client_name, false);
    if (rc != 0) fail("Error identifying client to server %s: %s\n", host.c_str(), pgn_strerror(rc));
  }
  client_ = g.c;
  // Without this the guard would shut down the client that the session now owns.
  g.c = nullptr;
}

MISession::~MISession() {
  if (client_ != nullptr) ost_mi_shutdown(client_);
}

bool MISession::isConnected() const { return client_ != nullptr && ost_mi_client_is_connected(client_); }

}  // namespace pgn
