/*
 * Runs a transport connection over TLS with OpenSSL. xcomm_ssl_initialize_config hangs a TlsState
 * on the endpoint and fills the table of hooks through which the transport gets here. Connect and
 * accept build the shared SSL_CTX from that state if it doesn't exist yet; each connection then
 * gets its own SSL in fd->tls, joined to the socket by a small custom BIO. Sends and receives walk
 * a list of segments over that session and return a byte count or a negative code. Closing frees
 * the session but not the socket, and the release hook frees the context and the state.
 */
#include "lib/xcomm_ssl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "lib/os_wrappers.h"
#include "lib/pthread_locks.h"
#include "lib/util.h"
#include "lib/xcomm_i.h"


namespace {

constexpr size_t kPathMax = 1024;

// What an endpoint knows about TLS; hung on endp->tls_ctx and freed by the
// endpoint's shutdown (the release hook).
struct TlsState {
  std::string ca_path;
  std::string cert_path;
  std::string key_path;
  std::string crl_path;  // no owner in this system sets one
  // The name the server's certificate must carry; while it is empty, connect checks the remote
  // IPv4 address instead.
  std::string peer_name;
  // Stays null until xcomm_ssl_initialize_ctx has loaded every file, so a non-null ctx is a
  // complete one.
  SSL_CTX* ctx = nullptr;
};

TlsState* state_of(const xcomm_endp_t* endp) { return static_cast<TlsState*>(endp->tls_ctx); }

// Null before a handshake starts and again after xcomm_ssl_shutdown, so its users test for that.
SSL* ssl_of(const xcomm_fd_t* fd) { return static_cast<SSL*>(fd->tls); }

// Monotonic time, so that setting the system clock can't stretch or cut a handshake deadline.
int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string path_in(const char* dir, const char* file) {
  char b[kPathMax];
  snprintf(b, sizeof b, "%s/%s", dir, file);
  return b;
}

// Moves every entry of the library's error queue into the log as
// "FUNCTION: (PATH) err=CODE:TEXT".
void drain_errors(const char* fn, const std::string& path) {
  unsigned long e;
  // Codes come out oldest first and 0 means the queue is empty. The queue belongs to the thread,
  // so entries left behind would turn up in the next, unrelated call.
  while ((e = ERR_get_error()) != 0) {
    char t[128];
    ERR_error_string_n(e, t, sizeof t);
    XERR("%s: (%s) err=%d:%s\n", fn, path.c_str(), static_cast<int>(e), t);
  }
}

// The library's text of the first queued error, for one-line messages.
std::string first_error_text(unsigned long* code) {
  // Peeks, so the entry stays in the queue for a later reader.
  unsigned long e = ERR_peek_error();
  if (code != nullptr) *code = e;
  char t[128];
  ERR_error_string_n(e, t, sizeof t);
  return t;
}

const char* class_text(int cls) {
  switch (cls) {
    case SSL_ERROR_NONE: return "SSL_ERROR_NONE";
    case SSL_ERROR_SSL: return "SSL_ERROR_SSL";
    case SSL_ERROR_WANT_READ: return "SSL_ERROR_WANT_READ";
    case SSL_ERROR_WANT_WRITE: return "SSL_ERROR_WANT_WRITE";
    case SSL_ERROR_WANT_X509_LOOKUP: return "SSL_ERROR_WANT_X509_LOOKUP";
    case SSL_ERROR_SYSCALL: return "SSL_ERROR_SYSCALL";
    case SSL_ERROR_ZERO_RETURN: return "SSL_ERROR_ZERO_RETURN";
    default: return "SSL_ERROR_UNKNOWN";
  }
}

std::string errno_text(int e) {
  char b[128];
  os_error_text(e, b, sizeof b);
  return b;
}

std::string asn1_time_text(const ASN1_TIME* t) {
  std::string out;
  BIO* b = BIO_new(BIO_s_mem());
  if (b == nullptr) return out;
  if (ASN1_TIME_print(b, t) == 1) {
    char buf[64];
    int n = BIO_read(b, buf, sizeof buf - 1);
    // BIO_read gives a byte count and no terminator, hence the explicit length. If printing fails,
    // the result stays empty.
    if (n > 0) out.assign(buf, static_cast<size_t>(n));
  }
  BIO_free(b);
  return out;
}

const char* version_name(int v, char* buf, size_t n) {
  switch (v) {
    case TLS1_VERSION: return "TLS 1.0";
    case TLS1_1_VERSION: return "TLS 1.1";
    case TLS1_2_VERSION: return "TLS 1.2";
    case TLS1_3_VERSION: return "TLS 1.3";
    // Only this case uses buf, and the result then points into it, so the caller's buffer must
    // outlive the returned pointer.
    default: snprintf(buf, n, "OpenSSL protocol version %d", v); return buf;
  }
}

// The server's certificate after a completed handshake: the library has
// checked the chain and the name already; this logs what was accepted and
// applies the optional self-signature check.
int verify_cert(xcomm_endp_t* endp, SSL* ssl) {
  static const char kFn[] = "verify_cert";
  // This call takes a reference of its own, so each way out below has to free the certificate.
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (cert == nullptr) {
    XERR("%s: unable to get peer certificate\n", kFn);
    return XCOMM_ERR_AUTH;
  }
  // The verify result is also X509_V_OK when the peer sent no certificate, so the null test has to
  // come first.
  long vr = SSL_get_verify_result(ssl);
  if (vr != X509_V_OK) {
    XERR("%s: Certificate doesn't verify: %ld:%s\n", kFn, vr, X509_verify_cert_error_string(vr));
    X509_free(cert);
    return XCOMM_ERR_AUTH;
  }
  if (endp->tls_verify == XCOMM_TLS_VERIFY_SELF_SIGNATURE) {
    EVP_PKEY* key = X509_get_pubkey(cert);
    // A certificate checks out against its own public key only if it is self-signed, so this mode
    // refuses one signed by a separate CA. r is 1 for a match, 0 for a mismatch and negative for
    // an error or an unreadable key.
    int r = key != nullptr ? X509_verify(cert, key) : -1;
    EVP_PKEY_free(key);
    if (r < 1) {
      XERR("%s: invalid signature on certificate, ret=%d\n", kFn, r);
      X509_free(cert);
      return XCOMM_ERR_AUTH;
    }
  }
  if (stdmsg_debug_enabled()) {
    char b[256];
    X509_NAME_oneline(X509_get_subject_name(cert), b, sizeof b);
    XDBG("%s: subject=%s\n", kFn, b);
    // The lookup leaves the buffer alone when there is no common name; without this reset the log
    // would show the subject line a second time.
    b[0] = '\0';
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, b, sizeof b);
    XDBG("%s: Certificate Common Name (%s)\n", kFn, b);
    X509_NAME_oneline(X509_get_issuer_name(cert), b, sizeof b);
    XDBG("%s: issuer=%s\n", kFn, b);
    XDBG("%s: startdate=\"%s\", enddate=\"%s\"\n", kFn, asn1_time_text(X509_get0_notBefore(cert)).c_str(),
         asn1_time_text(X509_get0_notAfter(cert)).c_str());
  }
  X509_free(cert);
  return 0;
}

// The connection's socket as the TLS session's stream. Writes never raise
// SIGPIPE (the plain transport sends with MSG_NOSIGNAL too), and closing the
// stream leaves the socket to the transport.
int bio_sock(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

int bio_write(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = send(bio_sock(b), data, static_cast<size_t>(len), MSG_NOSIGNAL);
  // The retry flag is what lets SSL_get_error answer SSL_ERROR_WANT_WRITE for a full socket or an
  // interrupted call. Without it the result would be SSL_ERROR_SYSCALL, which the callers treat as
  // a lost connection.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bio_read(BIO* b, char* data, int len) {
  // Clears the flag of the previous call; otherwise an end of stream that follows an EAGAIN would
  // still look like a reason to retry.
  BIO_clear_retry_flags(b);
  ssize_t n = recv(bio_sock(b), data, static_cast<size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

// OpenSSL flushes its stream during the handshake and needs success there, though a socket has
// nothing to flush. The 0 tells it that other requests are not supported.
long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* b) {
  // OpenSSL refuses to read or write through a BIO whose init flag is not set.
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* socket_method() {
  // Built on first use and kept for the life of the process; C++ makes the initialisation of a
  // local static thread-safe. If BIO_meth_new fails, the null is kept too, and each later
  // socket_bio call returns null.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "xcomm socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, bio_write);
      BIO_meth_set_read(m, bio_read);
      BIO_meth_set_ctrl(m, bio_ctrl);
      BIO_meth_set_create(m, bio_create);
    }
    return m;
  }();
  return method;
}

BIO* socket_bio(int sock) {
  BIO_METHOD* m = socket_method();
  BIO* b = m != nullptr ? BIO_new(m) : nullptr;
  // The socket number itself is stored in the data pointer, not the address of a variable;
  // bio_sock casts it back.
  if (b != nullptr) BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(sock)));
  return b;
}

// True for a complete dotted-quad address only; connect uses this to choose between an address
// check and a host name check.
bool is_ipv4_text(const std::string& s) {
  in_addr a;
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// Waits for the socket to become readable or writable as the handshake
// wants, until deadline (monotonic ms). False on time-out or poll failure.
bool wait_for(int sock, int cls, int64_t deadline) {
  for (;;) {
    // Worked out again on each turn, so signals don't extend the wait: with 500 ms left and an
    // interruption after 200, the next poll gets 300.
    int64_t left = deadline - now_ms();
    if (left <= 0) return false;
    pollfd p{sock, static_cast<short>(cls == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    int n = os_poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    // An error or hang-up on the socket also makes n positive; the next SSL_connect then finds the
    // cause.
    return n > 0;
  }
}

// Hooks the transport calls.
int hook_connect(xcomm_endp_t* endp, xcomm_fd_t* fd) { return xcomm_ssl_connect(endp, fd); }
int hook_accept(xcomm_endp_t* endp, xcomm_fd_t* fd) { return xcomm_ssl_accept(endp, fd); }

// Fits xcomm_ssl_sendmsg to the convention of writev: a negative transport code becomes -1 with
// the reason in errno. The flags are 0, so the poll for MSG_DONTWAIT is not made.
ssize_t hook_writev(xcomm_fd_t* fd, const iovec* iov, int cnt) {
  msghdr mh{};
  mh.msg_iov = const_cast<iovec*>(iov);
  mh.msg_iovlen = static_cast<size_t>(cnt);
  int err = 0;
  ssize_t n = xcomm_ssl_sendmsg(fd->endp, fd, &mh, 0, &err);
  if (n >= 0) return n;
  errno = err != 0 ? err : EIO;
  return -1;
}

// Fits xcomm_ssl_recvmsg to the convention of read. A result of 0 means the connection is over, so
// len must not be 0: the segment loop would do nothing and return 0 as well.
ssize_t hook_read(xcomm_fd_t* fd, void* buf, size_t len) {
  iovec v{buf, len};
  msghdr mh{};
  mh.msg_iov = &v;
  mh.msg_iovlen = 1;
  int err = 0;
  ssize_t n = xcomm_ssl_recvmsg(fd->endp, fd, &mh, 0, &err);
  if (n >= 0) return n;
  errno = err != 0 ? err : EIO;
  return -1;
}

// An orderly close: false lets xcomm_ssl_shutdown tell the peer before it frees the session.
void hook_close(xcomm_fd_t* fd) { xcomm_ssl_shutdown(fd, false); }

bool hook_pending(const xcomm_fd_t* fd) { return xcomm_ssl_pending(fd); }

void hook_release(xcomm_endp_t* endp) {
  TlsState* st = state_of(endp);
  if (st == nullptr) return;
  // Drops the endpoint's reference only; SSL_new takes one for each session, so the context lives
  // until the last open session is freed.
  if (st->ctx != nullptr) SSL_CTX_free(st->ctx);
  delete st;
  endp->tls_ctx = nullptr;
}

}  // namespace

// Records paths and hooks but opens no file; that waits for xcomm_ssl_initialize_ctx. A second
// call reuses the state and replaces its paths, while a context that is already built stays in
// use.
int xcomm_ssl_initialize_config(const char* directory, xcomm_endp_t* endp) {
  TlsState* st = state_of(endp);
  if (st == nullptr) {
    st = new (std::nothrow) TlsState();
    if (st == nullptr) return XCOMM_ERR_NOMEM;
    endp->tls_ctx = st;
  }
  st->ca_path = path_in(directory, "cacert.pem");
  st->cert_path = path_in(directory, "cert.pem");
  st->key_path = path_in(directory, "key.pem");
  endp->tls_flags = XCOMM_TLS_ENABLED;
  endp->tls_verify = XCOMM_TLS_VERIFY_CHAIN;
  endp->tls_ops.connect = hook_connect;
  endp->tls_ops.accept = hook_accept;
  endp->tls_ops.writev = hook_writev;
  endp->tls_ops.read = hook_read;
  endp->tls_ops.close = hook_close;
  endp->tls_ops.pending = hook_pending;
  endp->tls_ops.release = hook_release;
  return 0;
}

void xcomm_ssl_set_peer_name(xcomm_endp_t* endp, const char* name) {
  TlsState* st = state_of(endp);
  // Without a state the name is dropped, so this call belongs after xcomm_ssl_initialize_config. A
  // null name brings back the check by address.
  if (st != nullptr) st->peer_name = name != nullptr ? name : "";
}

std::string xcomm_ssl_key_path(const xcomm_endp_t* endp) {
  const TlsState* st = state_of(endp);
  return st != nullptr ? st->key_path : std::string();
}

// Builds the endpoint's context in a local variable and stores it in the state only after the last
// step. A failure on the way frees it through fail() and leaves st->ctx null, so the next call
// starts from the beginning.
int xcomm_ssl_initialize_ctx(xcomm_endp_t* endp) {
  static const char kFn[] = "xcomm_ssl_initialize_ctx";
  static std::once_flag version_once;
  std::call_once(version_once, [] {
    if (stdmsg_debug_enabled()) XDBG("%s %s\n", OpenSSL_version(OPENSSL_VERSION), OpenSSL_version(OPENSSL_BUILT_ON));
  });
  TlsState* st = state_of(endp);
  if (st == nullptr) {
    XERR("%s: SSL certificate file not specified\n", kFn);
    return XCOMM_ERR_AUTH;
  }
  if (st->ctx != nullptr) return 0;
  // Old entries of this thread would otherwise be logged by drain_errors as if they belonged to
  // the files loaded below.
  ERR_clear_error();
  // TLS_method covers both roles, so one context serves SSL_connect and SSL_accept.
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) {
    XERR("SSL_CTX_new TLS_method failed\n");
    return XCOMM_ERR_AUTH;
  }
  auto fail = [&] {
    SSL_CTX_free(ctx);
    return XCOMM_ERR_AUTH;
  };
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    XERR("SSL_CTX_set_min_proto_version failed\n");
    return fail();
  }
  // This list governs TLS 1.2; the TLS 1.3 suites are set through a separate call and keep the
  // library's defaults.
  if (SSL_CTX_set_cipher_list(ctx, "AES256-SHA256") != 1) {
    XERR("SSL_CTX_set_cipher_list failed\n");
    return fail();
  }
  // Works for both roles: a client checks the server's chain, and a server asks for a client
  // certificate and ends the handshake if none comes. The second flag has no effect on a client.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // The transport retries a write that met a full socket with the same
  // bytes, possibly from a rebuilt gather list.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (st->cert_path.empty()) {
    XERR("%s: SSL certificate file not specified\n", kFn);
    return fail();
  }
  if (SSL_CTX_use_certificate_file(ctx, st->cert_path.c_str(), SSL_FILETYPE_PEM) != 1) {
    drain_errors(kFn, st->cert_path);
    XERR("%s: Can't read SSL certificate file %s\n", kFn, st->cert_path.c_str());
    return fail();
  }
  if (st->key_path.empty()) {
    XERR("%s: SSL key file not specified\n", kFn);
    return fail();
  }
  // The certificate has to be loaded before this, or there would be nothing to compare the key
  // with.
  if (SSL_CTX_use_PrivateKey_file(ctx, st->key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
    // The library checks the key against the certificate while loading it:
    // a key of another certificate is reported as what it is.
    const bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
    // Empties the error queue, so the reason for the failure had to be read before this line.
    drain_errors(kFn, st->key_path);
    if (mismatch) {
      XERR("%s: SSL Key and Certificate don't match\n", kFn);
    } else {
      XERR("%s: Can't read SSL keyfile %s\n", kFn, st->key_path.c_str());
    }
    return fail();
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    drain_errors(kFn, st->key_path);
    XERR("%s: SSL Key and Certificate don't match\n", kFn);
    return fail();
  }
  // With a list loaded, X509_V_FLAG_CRL_CHECK makes the library look up the peer's own
  // certificate, not the CAs above it. A peer whose issuer has no list in the store then fails
  // verification.
  if (!st->crl_path.empty()) {
    const char* crl = st->crl_path.c_str();
    BIO* b = BIO_new(BIO_s_file());
    if (b == nullptr) {
      XERR("%s: BIO_new failed\n", kFn);
      return fail();
    }
    X509_CRL* c = nullptr;
    X509_VERIFY_PARAM* p = nullptr;
    const char* failed = nullptr;
    X509_STORE* store = nullptr;
    // The chain stops at the first step that fails and keeps its message format in failed, so the
    // cleanup below is written once for success and failure. Each format takes the function name
    // and the path, in that order.
    if (BIO_read_filename(b, crl) != 1) failed = "%s: BIO_read_filename %s failed\n";
    else if ((store = SSL_CTX_get_cert_store(ctx)) == nullptr) failed = "%s: SSL_CTX_get_cert_store %s failed\n";
    else if ((c = PEM_read_bio_X509_CRL(b, nullptr, nullptr, nullptr)) == nullptr)
      failed = "%s: PEM_read_bio_X509_CRL %s failed\n";
    else if (X509_STORE_add_crl(store, c) != 1) failed = "%s: X509_STORE_add_crl %s failed\n";
    else if ((p = X509_VERIFY_PARAM_new()) == nullptr) failed = "%s: X509_VERIFY_PARAM_new %s failed\n";
    else if (X509_VERIFY_PARAM_set_flags(p, X509_V_FLAG_CRL_CHECK) != 1)
      failed = "%s: X509_VERIFY_PARAM_set_flags %s failed\n";
    else if (SSL_CTX_set1_param(ctx, p) != 1) failed = "%s: SSL_CTX_set1_param %s failed\n";
    // These functions accept null, so steps that were not reached need no test. The store holds
    // its own reference to the list and the context has copied the parameters, so both can go.
    X509_VERIFY_PARAM_free(p);
    X509_CRL_free(c);
    BIO_free(b);
    if (failed != nullptr) {
      XERR(failed, kFn, crl);
      return fail();
    }
  }
  if (st->ca_path.empty()) {
    XERR("%s: SSL CA certificate not specified\n", kFn);
    return fail();
  }
  // Only the certificates in this file are loaded as trust anchors; the system's default locations
  // are not added.
  if (SSL_CTX_load_verify_locations(ctx, st->ca_path.c_str(), nullptr) != 1) {
    drain_errors(kFn, st->ca_path);
    XERR("%s: Can't read SSL CA certificate %s\n", kFn, st->ca_path.c_str());
    return fail();
  }
  // From here on the state owns the context, and hook_release frees it.
  st->ctx = ctx;
  XDBG("SSL TLS ctx initialized OK\n");
  return 0;
}

// Runs the client handshake until it succeeds, fails or reaches the deadline, and returns 0 or a
// negative code. Once fd->tls is set, a failure leaves the session there, and xcomm_ssl_shutdown
// has to free it.
int xcomm_ssl_connect(xcomm_endp_t* endp, xcomm_fd_t* fd) {
  static const char kFn[] = "xcomm_ssl_connect";
  TlsState* st = state_of(endp);
  if (st == nullptr || st->ctx == nullptr) {
    int rc = xcomm_ssl_initialize_ctx(endp);
    if (rc < 0) {
      std::string key = st != nullptr ? st->key_path : "NULL";
      XERR("%s: xcomm_ssl_initialize_ctx failed, keyfile=%s rc=%d\n", kFn, key.c_str(), rc);
      return rc;
    }
  }
  std::string peer = xcomm_svc_to_name(&fd->remote);
  XDBG("%s: attempt SSL connection to %s\n", kFn, peer.c_str());
  ERR_clear_error();
  SSL* ssl = SSL_new(st->ctx);
  if (ssl == nullptr) {
    unsigned long e;
    std::string t = first_error_text(&e);
    XERR("SSL_new failed, err=%d:%s\n", static_cast<int>(e), t.c_str());
    return XCOMM_ERR_AUTH;
  }
  BIO* bio = socket_bio(fd->sock);
  if (bio == nullptr) {
    SSL_free(ssl);
    XERR("SSL_new failed, err=%d:%s\n", 0, "no socket stream");
    return XCOMM_ERR_AUTH;
  }
  // Giving the same BIO for both directions hands over its single reference, so SSL_free releases
  // it from now on.
  SSL_set_bio(ssl, bio, bio);
  fd->tls = ssl;

  // The server must prove it is the host this side asked for, not merely
  // some holder of a certificate from the same CA.
  std::string expected = st->peer_name;
  if (expected.empty()) {
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &fd->remote.addr.sin_addr, ip, sizeof ip);
    expected = ip;
  }
  X509_VERIFY_PARAM* vp = SSL_get0_param(ssl);
  bool name_ok;
  // An address is matched against the IP address entries of the certificate, which a host name
  // check does not look at, so the two cases need different calls.
  if (is_ipv4_text(expected)) {
    name_ok = X509_VERIFY_PARAM_set1_ip_asc(vp, expected.c_str()) == 1;
  } else {
    // Rejects a wildcard that covers part of a label, such as w*.example.com, while *.example.com
    // still matches.
    X509_VERIFY_PARAM_set_hostflags(vp, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    name_ok = SSL_set1_host(ssl, expected.c_str()) == 1;
    // Lets a server with several names pick the right certificate. The extension does not allow
    // literal addresses, so the other branch leaves it out.
    SSL_set_tlsext_host_name(ssl, expected.c_str());
  }
  if (!name_ok) {
    XERR("SSL_connect to %s failed: cannot check the certificate against '%s'\n", peer.c_str(), expected.c_str());
    return XCOMM_ERR_AUTH;
  }

  // The handshake gets the negotiation's wait: a server that answers the
  // negotiation and then stalls must not hold the caller.
  int flags = fcntl(fd->sock, F_GETFL);
  // On a blocking socket SSL_connect could sit in recv and the deadline would not be looked at.
  // The old flags come back after the loop.
  if (flags >= 0) fcntl(fd->sock, F_SETFL, flags | O_NONBLOCK);
  // Set once for the whole handshake, not for each round trip. A setting of 0 or less falls back
  // to XCOMM_NEGOTIATE_WAIT_MS.
  int64_t deadline = now_ms() + (endp->negotiate_wait_ms > 0 ? endp->negotiate_wait_ms : XCOMM_NEGOTIATE_WAIT_MS);
  int ret;
  int cls = SSL_ERROR_NONE;
  std::string text;
  for (;;) {
    ERR_clear_error();
    // SSL_get_error also looks at the error queue, so that must be empty before each attempt. An
    // errno still 0 afterwards tells a closed connection from a system error.
    errno = 0;
    ret = SSL_connect(ssl);
    if (ret == 1) break;
    cls = SSL_get_error(ssl, ret);
    if ((cls == SSL_ERROR_WANT_READ || cls == SSL_ERROR_WANT_WRITE)) {
      // Once the socket is ready, the same call is repeated and goes on where the handshake
      // stopped.
      if (wait_for(fd->sock, cls, deadline)) continue;
      text = "handshake not completed in time";
      break;
    }
    int e = errno;
    if (cls == SSL_ERROR_SSL) {
      unsigned long q;
      while ((q = ERR_get_error()) != 0) {
        char t[128];
        ERR_error_string_n(q, t, sizeof t);
        XERR("SSL_connect failed, ret=%d, err=%d:%s\n", ret, static_cast<int>(q), t);
      }
      // A refused certificate arrives as a general SSL error; the verify result names the cause,
      // for example an expired certificate or a wrong host name.
      long vr = SSL_get_verify_result(ssl);
      text = vr != X509_V_OK ? X509_verify_cert_error_string(vr) : class_text(cls);
    } else if (cls == SSL_ERROR_SYSCALL) {
      text = e != 0 ? "SSL_ERROR_SYSCALL: " + errno_text(e) : "SSL_ERROR_SYSCALL remote connection closed";
    } else {
      text = class_text(cls);
    }
    break;
  }
  // Reached on success and failure alike, because the loop is left only by break.
  if (flags >= 0) fcntl(fd->sock, F_SETFL, flags);
  if (ret != 1) {
    XERR("SSL_connect to %s failed, ret=%d, err=%d:%s\n", peer.c_str(), ret, cls, text.c_str());
    return XCOMM_ERR_AUTH;
  }
  int rc = verify_cert(endp, ssl);
  if (rc < 0) return rc;
  if (stdmsg_debug_enabled()) {
    char vb[48];
    XDBG("%s: %s %s OK\n", kFn, peer.c_str(), version_name(SSL_version(ssl), vb, sizeof vb));
  }
  return 0;
}

// Takes the server handshake as far as it will go. XCOMM_ERR_NOMSG means it is not finished and
// the caller should call again with the same fd; the session waits in fd->tls, so the repeat
// continues it instead of starting a new one.
int xcomm_ssl_accept(xcomm_endp_t* endp, xcomm_fd_t* fd) {
  static const char kFn[] = "xcomm_ssl_accept";
  OST_ASSERT(endp && fd);
  XDBG("%s: process SSL_accept, fd=%p, ssl=%p\n", kFn, static_cast<void*>(fd), fd->tls);
  TlsState* st = state_of(endp);
  if (st == nullptr || st->ctx == nullptr) {
    int rc = xcomm_ssl_initialize_ctx(endp);
    if (rc < 0) {
      std::string key = st != nullptr ? st->key_path : "NULL";
      XERR("%s: xcomm_ssl_initialize_ctx failed, key_file=%s rc=%d\n", kFn, key.c_str(), rc);
      return rc;
    }
  }
  ERR_clear_error();
  SSL* ssl = ssl_of(fd);
  if (ssl == nullptr) {
    ssl = SSL_new(st->ctx);
    if (ssl == nullptr) {
      unsigned long e;
      std::string t = first_error_text(&e);
      XERR("SSL_new fd=%p, failed, err=%d:%s\n", static_cast<void*>(fd), static_cast<int>(e), t.c_str());
      return XCOMM_ERR_AUTH;
    }
    BIO* bio = socket_bio(fd->sock);
    if (bio == nullptr) {
      SSL_free(ssl);
      return XCOMM_ERR_AUTH;
    }
    SSL_set_bio(ssl, bio, bio);
    fd->tls = ssl;
  }
  errno = 0;
  int ret = SSL_accept(ssl);
  if (ret > 0) {
    XDBG("%s: SSL_accept fd=%p, complete\n", kFn, static_cast<void*>(fd));
    return 0;
  }
  int cls = SSL_get_error(ssl, ret);
  int e = errno;
  switch (cls) {
    case SSL_ERROR_SSL: {
      unsigned long q;
      while ((q = ERR_get_error()) != 0) {
        char t[128];
        ERR_error_string_n(q, t, sizeof t);
        XWARN("SSL_accept fd=%p, failed, ret=%d, err=%d:%s\n", static_cast<void*>(fd), ret, static_cast<int>(q), t);
      }
      XWARN("SSL_accept fd=%p, failed, ret=%d, err=%d:%s\n", static_cast<void*>(fd), ret, cls, class_text(cls));
      return XCOMM_ERR_AUTH;
    }
    case SSL_ERROR_SYSCALL: {
      std::string t = e != 0 ? "SSL_ERROR_SYSCALL " + std::to_string(e) + ":" + errno_text(e)
                             : std::string("SSL_ERROR_SYSCALL remote connection closed");
      XWARN("SSL_accept fd=%p, failed, ret=%d, err=%d:%s\n", static_cast<void*>(fd), ret, cls, t.c_str());
      return XCOMM_ERR_AUTH;
    }
    case SSL_ERROR_ZERO_RETURN:
      XWARN("SSL_accept fd=%p, failed, ret=%d, err=%d:%s\n", static_cast<void*>(fd), ret, cls, class_text(cls));
      return XCOMM_ERR_AUTH;
    default:
      // SSL_ERROR_WANT_READ and SSL_ERROR_WANT_WRITE end up here; the session is kept for the next
      // call.
      XDBG("%s: SSL_accept fp=%p, not complete, retry later\n", kFn, static_cast<void*>(fd));
      return XCOMM_ERR_NOMSG;
  }
}

bool xcomm_ssl_pending(const xcomm_fd_t* fd) {
  SSL* ssl = ssl_of(fd);
  // Decrypted bytes wait inside the session, where a poll on the socket can't see them: after
  // reading 24 bytes of a 4132-byte record, 4108 are left here though the socket may be empty.
  return ssl != nullptr && SSL_pending(ssl) > 0;
}

// Fills the segments in order and returns the byte count, 0 at the peer's close, or a negative
// code. *err can be EAGAIN next to a positive count, so callers must look at the result first.
ssize_t xcomm_ssl_recvmsg(xcomm_endp_t* endp, xcomm_fd_t* fd, msghdr* msg, int flags, int* err) {
  static const char kFn[] = "xcomm_ssl_recvmsg";
  XTRACE("Entering %s\n", kFn);
  *err = 0;
  SSL* ssl = ssl_of(fd);
  if (ssl == nullptr) {
    *err = EINVAL;
    return XCOMM_ERR_RCV;
  }
  bool buffered = SSL_pending(ssl) > 0;
  // SSL_read could block, so a caller that doesn't want to wait gets a poll first. Bytes already
  // in the session skip it, since the socket may be idle while they are there.
  if (!(endp->state & XCOMM_ENDP_LISTEN) && (flags & MSG_DONTWAIT) && !buffered) {
    pollfd p{fd->sock, POLLIN, 0};
    int n;
    while ((n = os_poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    if (n < 0) return XCOMM_ERR_NOCONN;
    if (n == 0) {
      *err = EAGAIN;
      return XCOMM_ERR_RCV;
    }
  }
  ssize_t total = 0;
  int reads = 0;
  for (size_t s = 0; s < msg->msg_iovlen; ++s) {
    auto* base = static_cast<uint8_t*>(msg->msg_iov[s].iov_base);
    size_t len = msg->msg_iov[s].iov_len;
    size_t got = 0;
    // A segment is filled whatever the peer's record sizes: a record may
    // end inside it, or hold the end of this segment and the next ones.
    while (got < len) {
      ERR_clear_error();
      errno = 0;
      // SSL_read takes an int, so a long segment goes in steps of at most 1 GiB; one of 3 GiB
      // needs at least three.
      int want = static_cast<int>(std::min<size_t>(len - got, 1u << 30));
      int r = SSL_read(ssl, base + got, want);
      ++reads;
      if (r > 0) {
        got += static_cast<size_t>(r);
        total += r;
        continue;
      }
      int cls = SSL_get_error(ssl, r);
      int e = errno;
      if (cls == SSL_ERROR_NONE || cls == SSL_ERROR_WANT_READ || cls == SSL_ERROR_WANT_WRITE) {
        // Goes on while decrypted bytes are at hand. Otherwise what has arrived is handed over: if
        // 10 of 24 bytes were read, the result is 10 and the caller must come back for the other
        // 14.
        if (SSL_pending(ssl) > 0) continue;
        *err = EAGAIN;
        XTRACE("Exiting %s, reads=%d, rc=%d\n", kFn, reads, static_cast<int>(total));
        return total > 0 ? total : static_cast<ssize_t>(XCOMM_ERR_RCV);
      }
      std::string text;
      if (cls == SSL_ERROR_SSL) {
        unsigned long q;
        while ((q = ERR_get_error()) != 0) {
          char t[128];
          ERR_error_string_n(q, t, sizeof t);
          if (r < 0) XERR("SSL_ERROR_SSL, ret=%d, err=%d:%s\n", r, static_cast<int>(q), t);
        }
        *err = e;
        text = "SSL_ERROR_SSL: " + std::to_string(e) + ":" + (e != 0 ? errno_text(e) : "remote connection closed by peer");
      } else if (cls == SSL_ERROR_SYSCALL) {
        *err = e;
        text = "SSL_ERROR_SYSCALL: " + std::to_string(e) + ":" + (e != 0 ? errno_text(e) : "remote connection closed by peer");
      } else if (cls == SSL_ERROR_ZERO_RETURN) {
        *err = e;
        text = "SSL_ERROR_ZERO_RETURN: " + std::to_string(e) + ":" + errno_text(e);
      } else {
        text = class_text(cls);
      }
      if (r < 0) {
        XERR("%s: SSL_read failed, fd=%p, sock=%d, ret=%d, err=%d:%s\n", kFn, static_cast<void*>(fd), fd->sock, r,
             cls, text.c_str());
      } else {
        XDBG("%s: SSL_read failed, fd=%p, sock=%d, ret=%d, err=%d:%s\n", kFn, static_cast<void*>(fd), fd->sock, r,
             cls, text.c_str());
      }
      XTRACE("Exiting %s, reads=%d, rc=%d\n", kFn, reads, static_cast<int>(total));
      // A result of 0 is the peer's close: what came before it still counts,
      // and 0 alone tells the transport that the connection is over.
      if (r == 0) return total;
      // Gives the caller a reason even when the library left errno at 0.
      if (*err == 0) *err = EINVAL;
      return XCOMM_ERR_RCV;
    }
  }
  XTRACE("Exiting %s, reads=%d, rc=%d\n", kFn, reads, static_cast<int>(total));
  return total;
}

// Sends the segments in order and returns the bytes accepted, which may be fewer than the list
// holds. The caller must go on from the first byte not counted, with unchanged content, since
// OpenSSL may already have encrypted part of it.
ssize_t xcomm_ssl_sendmsg(xcomm_endp_t* endp, xcomm_fd_t* fd, const msghdr* msg, int flags, int* err) {
  static const char kFn[] = "xcomm_ssl_sendmsg";
  XTRACE("Entering %s\n", kFn);
  *err = 0;
  SSL* ssl = ssl_of(fd);
  if (ssl == nullptr) {
    *err = EINVAL;
    return XCOMM_ERR_SEND;
  }
  if (!(endp->state & XCOMM_ENDP_LISTEN) && (flags & MSG_DONTWAIT)) {
    pollfd p{fd->sock, POLLOUT, 0};
    int n;
    while ((n = os_poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    if (n < 0) {
      *err = errno;
      XERR("%s: select failed: %d:%s\n", kFn, *err, errno_text(*err).c_str());
      return XCOMM_ERR_SEND;
    }
    if (n == 0) {
      *err = EAGAIN;
      return XCOMM_ERR_SEND;
    }
  }
  ssize_t total = 0;
  int writes = 0;
  // Each segment has its own SSL_write and so at least one record of its own: a 24-byte header and
  // a 4108-byte body in two segments make two records. Empty segments are skipped.
  for (size_t s = 0; s < msg->msg_iovlen; ++s) {
    const auto* base = static_cast<const uint8_t*>(msg->msg_iov[s].iov_base);
    size_t len = msg->msg_iov[s].iov_len;
    size_t put = 0;
    while (put < len) {
      ERR_clear_error();
      errno = 0;
      int want = static_cast<int>(std::min<size_t>(len - put, 1u << 30));
      int r = SSL_write(ssl, base + put, want);
      ++writes;
      if (r > 0) {
        put += static_cast<size_t>(r);
        total += r;
        continue;
      }
      int cls = SSL_get_error(ssl, r);
      int e = errno;
      // A write can also stop for SSL_ERROR_WANT_READ, when the protocol has to hear from the peer
      // first; the caller retries in both cases.
      if (cls == SSL_ERROR_NONE || cls == SSL_ERROR_WANT_WRITE || cls == SSL_ERROR_WANT_READ) {
        *err = EAGAIN;
        XTRACE("%s: SSL_write failed, fd=%p, sock=%d, ret=%d, err=%d:%s\n", kFn, static_cast<void*>(fd), fd->sock, r,
               cls, class_text(cls));
        XTRACE("Exiting %s, writes=%d, rc=%d\n", kFn, writes, static_cast<int>(total));
        return total > 0 ? total : static_cast<ssize_t>(XCOMM_ERR_SEND);
      }
      std::string text = class_text(cls);
      if (cls == SSL_ERROR_SSL) {
        unsigned long q;
        while ((q = ERR_get_error()) != 0) {
          char t[128];
          ERR_error_string_n(q, t, sizeof t);
          XERR("SSL_write failed, ret=%d, err=%d:%s\n", r, static_cast<int>(q), t);
        }
      } else if (cls == SSL_ERROR_SYSCALL) {
        *err = e;
        text = "SSL_ERROR_SYSCALL: " + std::to_string(e) + ":" + errno_text(e);
      } else if (cls == SSL_ERROR_ZERO_RETURN) {
        *err = e;
        text = "SSL_ERROR_ZERO_RETURN: " + errno_text(e);
      }
      XERR("%s: SSL_write failed, fd=%p, sock=%d, ret=%d, err=%d:%s\n", kFn, static_cast<void*>(fd), fd->sock, r, cls,
           text.c_str());
      // A session that failed a write cannot be written again.
      if (*err == 0 || *err == EAGAIN) *err = e != 0 && e != EAGAIN ? e : EPIPE;
      XTRACE("Exiting %s, writes=%d, rc=%d\n", kFn, writes, XCOMM_ERR_SEND);
      // *err is neither 0 nor EAGAIN by now, so the caller can't take a dead session for a full
      // socket and try again.
      return XCOMM_ERR_SEND;
    }
  }
  XTRACE("Exiting %s, writes=%d, rc=%d\n", kFn, writes, static_cast<int>(total));
  return total;
}

// Ends the session and clears fd->tls, so a second call returns 0 at once. With abortive set, the
// peer gets no closing message.
int xcomm_ssl_shutdown(xcomm_fd_t* fd, bool abortive) {
  SSL* ssl = ssl_of(fd);
  if (ssl == nullptr) return 0;
  if (!abortive) {
    ERR_clear_error();
    // Called once: a result of 0 means this side's closing message went out and the peer's has not
    // arrived, which is not waited for.
    int r = SSL_shutdown(ssl);
    if (r < 0) {
      int cls = SSL_get_error(ssl, r);
      // A peer that is already gone is the usual case at close: not an error
      // worth a line.
      if (cls != SSL_ERROR_SYSCALL && cls != SSL_ERROR_WANT_WRITE && cls != SSL_ERROR_WANT_READ) {
        unsigned long q;
        while ((q = ERR_get_error()) != 0) {
          char t[128];
          ERR_error_string_n(q, t, sizeof t);
          XERR("SSL_shutdown failed, ret=%d, err=%d:%s\n", r, static_cast<int>(q), t);
        }
        XERR("SSL_shutdown failed, ret=%d, err=%d:%s\n", r, cls, class_text(cls));
      }
      // Leftover entries could be blamed on the next connection this thread handles.
      ERR_clear_error();
    }
  }
  // Releases the BIO as well; the socket stays open for the transport to close.
  SSL_free(ssl);
  fd->tls = nullptr;
  return 0;
}
