/*
 * Runs TLS over descriptors that the caller has already connected and still owns. Creating
 * credentials tests the PEM files and builds one OpenSSL context; connect and accept share a
 * single handshake routine that makes a connection from that context, and read, write and destroy
 * then work on it. The result of a TLS call is sorted into done, try again or an error stack,
 * which relies on errno being reset before the call and on the thread's OpenSSL error queue
 * holding nothing old. Initialise and finalise bracket all use and manage the version text.
 */
#include "lib_brisvane_c/bv_secure_socket.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>

#include "lib_brisvane_c/bv_net_i.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/low/os_clock.h"
#include "lib_brisvane_c/low/os_net.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/miscsys.h"
#include "lib_brisvane_c/rope.h"

namespace {

// Live marks of a credentials object, held before and after its pointer and compared by
// credentials_check. The dead marks are the bitwise complements (0x414D7C40 becomes 0xBEB283BF),
// so a destroyed object's marks differ from the live ones in every bit.
constexpr uint32_t kCredMagic1 = 0x414D7C40;
constexpr uint32_t kCredMagic2 = 0xC0C8D2A2;
constexpr uint32_t kCredDeadMagic1 = 0xBEB283BF;
constexpr uint32_t kCredDeadMagic2 = 0x3F372D5D;

constexpr uint32_t kSockMagic1 = 0xE58EE820;
constexpr uint32_t kSockMagic2 = 0x10D5993F;
constexpr uint32_t kSockDeadMagic1 = 0x1A7117DF;
constexpr uint32_t kSockDeadMagic2 = 0xEF2A66C0;

constexpr int kNetworkError = 50004;
constexpr int kVerifyFailed = 50017;
constexpr int kTerminated = 50013;

// Five attempts have four pauses between them, so on a non-blocking descriptor a peer that never
// answers holds up the close for about 4 * 250 = 1000 ms.
constexpr int kShutdownAttempts = 5;
constexpr uint64_t kShutdownPauseMs = 250;
// Longest single wait of a handshake, so termination requests are noticed.
constexpr long kHandshakeSliceMs = 200;

// Governs TLS 1.2 only: OpenSSL keeps the TLS 1.3 suites in a separate list that
// SSL_CTX_set_cipher_list leaves alone, and build_context shuts out anything older than 1.2.
const char kCipherList[] = "DH-RSA-AES256-SHA256:DHE-RSA-AES256-SHA256:AES256-SHA256";

// Present between initialise and finalise; touched only by the library's
// single-threaded start and end.
rope* g_version = nullptr;

enum class Op { kConnect, kAccept, kShutdown, kRead, kWrite };

const char* op_name(Op op) {
  switch (op) {
    case Op::kConnect: return "connect";
    case Op::kAccept: return "accept";
    case Op::kShutdown: return "shutdown";
    case Op::kRead: return "read";
    case Op::kWrite: return "write";
  }
  BV_FAIL("Invalid secure socket operation.");
  return "";
}

// Appends the oldest pending TLS error as one line.
void add_tls_error_line(error_stack* es) { bv_ssl_error_to_errstack(es); }

error_stack* cred_error(const char* format, const char* detail, bool with_tls_error) {
  error_stack* es = errstack_create(kNetworkError, format, detail);
  if (with_tls_error) add_tls_error_line(es);
  return es;
}

// Gives a stack of two lines, for example "Failed to accept the secure socket." and then the
// detail. The detail goes through "%s" because library text may contain percent signs.
error_stack* failed(Op op, int code, const char* detail) {
  error_stack* es = errstack_create(code, "Failed to %s the secure socket.", op_name(op));
  errstack_add(es, "%s", detail);
  return es;
}

// Classifies the result rc of a TLS call. *try_again tells whether it must
// be repeated; the error stack, if any, says why it failed.
error_stack* classify(SSL* ssl, int rc, Op op, bool* try_again) {
  *try_again = false;
  // Taken before anything else is called, since SSL_get_error or a later library call may
  // overwrite errno.
  const int saved_errno = errno;
  const int kind = SSL_get_error(ssl, rc);
  switch (kind) {
    // A close notice from the peer is no error here. Callers tell it from success themselves:
    // transfer_count by the value of rc, handshake by SSL_is_init_finished.
    case SSL_ERROR_NONE:
    case SSL_ERROR_ZERO_RETURN:
      return nullptr;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
    case SSL_ERROR_WANT_X509_LOOKUP:
      *try_again = true;
      return nullptr;
    // The socket call itself failed, so errno decides. Callers set errno to 0 first; otherwise an
    // old EAGAIN could make a dead connection look like one to retry.
    case SSL_ERROR_SYSCALL:
      if (saved_errno == EINTR || saved_errno == EAGAIN) {
        *try_again = true;
        return nullptr;
      }
      ERR_clear_error();
      // While closing, a connection that the peer has already dropped is as good as closed, so no
      // error is reported.
      if (op == Op::kShutdown) return nullptr;
      return failed(op, kNetworkError, bv_error_text(saved_errno));
    case SSL_ERROR_SSL: {
      // Takes the oldest entry, the first cause, and drops the rest: SSL_get_error looks at this
      // thread's queue, so leftovers would make a later, healthy call look failed.
      const unsigned long err = ERR_get_error();
      char text[256];
      ERR_error_string_n(err, text, sizeof text);
      ERR_clear_error();
      // Library and reason are compared together because reason numbers are unique only within one
      // library. A revoked peer certificate gives 50017; a peer that sent none has a different
      // reason and gives 50004.
      const bool verify_failed = ERR_GET_LIB(err) == ERR_LIB_SSL &&
                                 ERR_GET_REASON(err) == SSL_R_CERTIFICATE_VERIFY_FAILED;
      return failed(op, verify_failed ? kVerifyFailed : kNetworkError, text);
    }
    case SSL_ERROR_WANT_CONNECT:
      return failed(op, kNetworkError, "want connect");
    case SSL_ERROR_WANT_ACCEPT:
      return failed(op, kNetworkError, "want accept");
    default:
      return failed(op, kNetworkError, "unknown error");
  }
}

// Wall clock changes do not affect this clock, so a deadline keeps its length. With 12 s and
// 345678901 ns the result is 12 * 1000 + 345 = 12345.
long long monotonic_ms() {
  struct timespec now {};
  bv_os_clock.clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits until the descriptor is ready for what TLS asked, at most slice_ms.
void wait_as_asked(SSL* ssl, int descriptor, long slice_ms) {
  struct pollfd entry {};
  entry.fd = descriptor;
  entry.events = SSL_want_write(ssl) ? POLLOUT : POLLIN;
  // Neither direction is wanted, as after a certificate lookup request, so both are watched. The
  // result of poll is dropped because the caller repeats the TLS call and checks its deadline in
  // any case.
  if (!SSL_want_read(ssl) && !SSL_want_write(ssl)) entry.events = POLLIN | POLLOUT;
  (void)bv::net::retry_eintr([&] {
    return bv_os_net.poll(&entry, 1, static_cast<int>(slice_ms));
  });
}

// Sends the close notice: at most five attempts, 250 ms apart.
error_stack* shutdown_tls(SSL* ssl) {
  for (int attempt = 0; attempt < kShutdownAttempts; ++attempt) {
    errno = 0;
    const int rc = SSL_shutdown(ssl);
    // 0 means our notice is out but the peer's has not been seen, so the next attempt looks for
    // it. 1 means both have passed, and a negative result may still turn out to need another
    // attempt.
    if (rc != 0) {
      bool try_again = false;
      if (error_stack* es = classify(ssl, rc, Op::kShutdown, &try_again)) return es;
      if (!try_again) return nullptr;
    }
    if (attempt + 1 < kShutdownAttempts) ms_sleep_milliseconds(kShutdownPauseMs);
  }
  return nullptr;
}

void check_size(size_t size) {
  // SSL_read and SSL_write take an int length; a size of 2147483648 would turn negative in the
  // callers' casts.
  if (size > static_cast<size_t>(INT_MAX)) BV_FAIL("Overflow check.");
}

// The count of one SSL_read or SSL_write that returned rc: the bytes moved,
// -2 when it must be repeated, -1 with the error stack when it failed.
error_stack* transfer_count(SSL* ssl, int rc, Op op, long* count) {
  // With no error and no retry, rc is either a positive byte count or the result of a clean close,
  // which is reported as 0 even if rc was negative.
  bool try_again = false;
  if (error_stack* es = classify(ssl, rc, op, &try_again)) {
    *count = -1;
    return es;
  }
  *count = try_again ? -2 : (rc < 0 ? 0 : rc);
  return nullptr;
}

bool is_numeric_address(const char* host) {
  unsigned char scratch[16];
  return inet_pton(AF_INET, host, scratch) == 1 || inet_pton(AF_INET6, host, scratch) == 1;
}

}  // namespace

struct bv_security_credentials {
  uint32_t magic1;
  SSL_CTX* context;
  uint32_t magic2;
};

struct bv_secure_socket {
  uint32_t magic1;
  SSL* connection;
  uint32_t magic2;
};

namespace {

void credentials_check(const bv_security_credentials* c) {
  if (c == nullptr) BV_FAIL("NULL check.");
  else if (c->magic1 != kCredMagic1) BV_FAIL("Magic1 check.");
  else if (c->magic2 != kCredMagic2) BV_FAIL("Magic2 check.");
  else if (c->context == nullptr) BV_FAIL("SSL context check.");
}

void secure_check(const bv_secure_socket* s) {
  if (s == nullptr) BV_FAIL("NULL check.");
  else if (s->magic1 != kSockMagic1) BV_FAIL("Magic1 check.");
  else if (s->magic2 != kSockMagic2) BV_FAIL("Magic2 check.");
  else if (s->connection == nullptr) BV_FAIL("SSL handle check.");
}

// Adds first and every further CRL of the file to the store (a bundle of
// several CAs' lists, or an older and a newer list of one CA: taking only
// the first would leave revoked peers unchecked). Frees what it reads.
bool add_every_crl(X509_STORE* store, BIO* bio, X509_CRL* first) {
  bool ok = true;
  for (X509_CRL* crl = first; crl != nullptr; crl = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr)) {
    // After one failed add, ok stays false and the remaining lists are read and freed but not
    // added. The store keeps its own reference, so each list is freed here either way.
    ok = ok && X509_STORE_add_crl(store, crl) == 1;
    X509_CRL_free(crl);
  }
  ERR_clear_error();  // the read past the last list leaves "no start line"
  return ok;
}

// One chain that stops at the first failure, so the frees at the end serve every path; freeing a
// null param is allowed. The store is borrowed from the context and must not be freed, and the
// first list passes to add_every_crl, which frees it.
error_stack* add_crl(SSL_CTX* ctx, const char* crl_file) {
  BIO* bio = BIO_new(BIO_s_file());
  if (bio == nullptr) return cred_error("Error creating secure socket resource %s.", "BIO", false);
  X509_CRL* crl = nullptr;
  // Carries X509_V_FLAG_CRL_CHECK into the context, which copies it. The flag checks the peer's
  // own certificate, not the CAs above it, and makes a missing list an error: a peer whose issuer
  // has no list in the file is refused.
  X509_VERIFY_PARAM* param = nullptr;
  error_stack* es = nullptr;
  X509_STORE* store = nullptr;
  if (BIO_read_filename(bio, crl_file) <= 0) {
    es = cred_error("Error reading security credential %s.", crl_file, false);
  } else if ((store = SSL_CTX_get_cert_store(ctx)) == nullptr) {
    es = cred_error("Error retrieving secure socket resource %s.", "X509_STORE", false);
  } else if ((crl = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr)) == nullptr) {
    es = cred_error("Error retrieving secure socket resource %s.", "X509_CRL", false);
  } else if (!add_every_crl(store, bio, crl)) {
    es = cred_error("Unable to add CRL %s to the secure socket.", crl_file, false);
  } else if ((param = X509_VERIFY_PARAM_new()) == nullptr) {
    es = cred_error("Error creating secure socket resource %s.", "X509_VERIFY_PARAM", false);
  } else if (X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK) != 1) {
    es = errstack_create(kNetworkError, "Error setting X509 flag check CRL.");
  } else if (SSL_CTX_set1_param(ctx, param) != 1) {
    es = errstack_create(kNetworkError, "Error setting the secure socket's parameters.");
  }
  X509_VERIFY_PARAM_free(param);
  BIO_free(bio);
  return es;
}

// Builds the context; on failure the context is freed and *out left null.
error_stack* build_context(const char* ca_file, const char* certificate_file,
                           const char* key_file, const char* crl_file, SSL_CTX** out) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) return cred_error("Error creating secure socket resource %s.", "SSL CTX", true);
  error_stack* es = nullptr;
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    es = errstack_create(kNetworkError, "Could not set minimum TLS version.");
    add_tls_error_line(es);
  } else if (SSL_CTX_set_cipher_list(ctx, kCipherList) != 1) {
    es = errstack_create(kNetworkError, "Error setting the secure socket cipher list.");
    add_tls_error_line(es);
  } else {
    // Set on the shared context, so it holds for both roles. A server without the second flag
    // would let in a client that sends no certificate; a client ignores that flag.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    if (SSL_CTX_use_certificate_file(ctx, certificate_file, SSL_FILETYPE_PEM) != 1) {
      es = cred_error("Error reading security credential %s.", certificate_file, true);
    } else if (SSL_CTX_use_PrivateKey_file(ctx, key_file, SSL_FILETYPE_PEM) != 1) {
      // Loading already compares the key with the certificate; report a
      // mismatch as such, not as an unreadable file.
      const unsigned long err = ERR_peek_last_error();
      if (ERR_GET_LIB(err) == ERR_LIB_X509 && ERR_GET_REASON(err) == X509_R_KEY_VALUES_MISMATCH) {
        es = errstack_create(kNetworkError, "Private key does not match the certificate public key.");
        add_tls_error_line(es);
      } else {
        es = cred_error("Error reading security credential %s.", key_file, true);
      }
    } else if (SSL_CTX_check_private_key(ctx) != 1) {
      es = errstack_create(kNetworkError, "Private key does not match the certificate public key.");
      add_tls_error_line(es);
    } else if (crl_file != nullptr && (es = add_crl(ctx, crl_file)) != nullptr) {
      // reported by add_crl
    } else if (SSL_CTX_load_verify_locations(ctx, ca_file, nullptr) != 1) {
      es = cred_error("Error reading security credential %s.", ca_file, true);
    }
  }
  if (es != nullptr) {
    SSL_CTX_free(ctx);
    // Comes after the error stack has taken its TLS line, and leaves the queue empty for the next
    // TLS call on this thread.
    ERR_clear_error();
    return es;
  }
  *out = ctx;
  return nullptr;
}

enum class Role { kClient, kServer };

// The connection gets its descriptor and expected host before the first attempt, because the
// certificate is checked during the handshake. Each failure frees the connection, and *out is set
// only once the handshake is finished and the peer verified.
error_stack* handshake(int descriptor, bv_security_credentials* credentials, Role role,
                       const char* expected_host, long timeout_ms, bv_secure_socket** out) {
  credentials_check(credentials);
  *out = nullptr;
  const Op op = role == Role::kClient ? Op::kConnect : Op::kAccept;
  SSL* ssl = SSL_new(credentials->context);
  if (ssl == nullptr) {
    ERR_clear_error();
    return errstack_create(kNetworkError, "Error creating secure socket resource %s.", "SSL");
  }
  if (SSL_set_fd(ssl, descriptor) != 1) {
    SSL_free(ssl);
    ERR_clear_error();
    return errstack_create(kNetworkError, "Error setting the secure socket's parameters.");
  }
  if (role == Role::kClient && expected_host != nullptr && expected_host[0] != '\0') {
    // The server's certificate must name the host that was dialled.
    const int ok = is_numeric_address(expected_host)
                       ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), expected_host)
                       : SSL_set1_host(ssl, expected_host);
    if (ok != 1) {
      SSL_free(ssl);
      ERR_clear_error();
      return errstack_create(kNetworkError, "Error setting the secure socket's parameters.");
    }
  }

  // -1 stands for no limit. The first attempt comes before any look at the deadline, so a
  // timeout_ms of 0 still gives one attempt and fails only if that is not enough.
  const long long deadline = timeout_ms < 0 ? -1 : monotonic_ms() + timeout_ms;
  for (;;) {
    errno = 0;
    const int rc = role == Role::kClient ? SSL_connect(ssl) : SSL_accept(ssl);
    bool try_again = false;
    if (error_stack* es = classify(ssl, rc, op, &try_again)) {
      SSL_free(ssl);
      return es;
    }
    if (!try_again) break;
    // Stopped short of a finished handshake: never hand it back as secure.
    if (ms_termination_requested()) {
      SSL_free(ssl);
      return failed(op, kTerminated, "Operation has been terminated.");
    }
    long slice = kHandshakeSliceMs;
    if (deadline >= 0) {
      // With timeout_ms 300 and a silent peer, the first wait is 200 ms, the second about 100 ms,
      // and the next pass finds nothing left and fails.
      const long long left = deadline - monotonic_ms();
      if (left <= 0) {
        SSL_free(ssl);
        error_stack* es = failed(op, kNetworkError, "Handshake timed out.");
        return es;
      }
      if (left < slice) slice = static_cast<long>(left);
    }
    wait_as_asked(ssl, descriptor, slice);
  }
  // A close notice from the peer ends the loop without an error, yet no
  // handshake (and no certificate check) has taken place.
  if (!SSL_is_init_finished(ssl)) {
    SSL_free(ssl);
    ERR_clear_error();
    return failed(op, kNetworkError, "The peer closed the connection during the handshake.");
  }

  // SSL_VERIFY_PEER already makes a bad certificate fail the handshake; this also asks for the
  // recorded verdict. A shutdown error is dropped so that the caller sees the verification
  // failure.
  if (SSL_get_verify_result(ssl) != X509_V_OK) {
    error_stack* shut = shutdown_tls(ssl);
    if (shut != nullptr) errstack_destroy(shut);
    SSL_free(ssl);
    ERR_clear_error();
    return errstack_create(kNetworkError, "Certificate failed verification.");
  }
  auto* secure = static_cast<bv_secure_socket*>(mem_alloc(sizeof(bv_secure_socket)));
  secure->magic1 = kSockMagic1;
  secure->connection = ssl;
  secure->magic2 = kSockMagic2;
  *out = secure;
  return nullptr;
}

// OpenSSL loads its provider, fills its algorithm tables and seeds its
// random generator on first use: several milliseconds that would otherwise
// fall on the first data connection (a file's first open after a mount).
void warm_up_algorithms() {
  for (const char* name : {"SHA256", "SHA1", "MD5"}) EVP_MD_free(EVP_MD_fetch(nullptr, name, nullptr));
  for (const char* name : {"AES-128-CBC", "AES-256-CBC"}) EVP_CIPHER_free(EVP_CIPHER_fetch(nullptr, name, nullptr));
  unsigned char byte = 0;
  (void)RAND_bytes(&byte, 1);
}

}  // namespace

void bv_secure_socket_initialise() {
  if (g_version != nullptr)
    BV_FAIL("bv_secure_socket_initialise() called twice without finalising.");
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  OPENSSL_init_ssl(0, nullptr);
  // BIO error strings are part of the crypto strings loaded above.
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  warm_up_algorithms();
  g_version = rope_printf("%s %s", OpenSSL_version(OPENSSL_VERSION),
                          OpenSSL_version(OPENSSL_BUILT_ON));
}

void bv_secure_socket_finalise() {
  if (g_version != nullptr) rope_destroy(g_version);
  g_version = nullptr;
}

const char* bv_secure_socket_version() {
  return g_version != nullptr ? rope_data(g_version) : "";
}

void bv_secure_socket_thread_cleanup() {}

error_stack* bv_security_credentials_create(const char* ca_file, const char* certificate_file,
                                            const char* key_file, const char* crl_file,
                                            bv_security_credentials** out) {
  *out = nullptr;
  const char* files[] = {ca_file, certificate_file, key_file, crl_file};
  // Testing the files first gives a missing one a message with its path before any TLS work. The
  // optional list comes last, and a null crl_file ends the loop before it is tested.
  for (const char* file : files) {
    if (file == crl_file && crl_file == nullptr) break;
    bool exists = false;
    if (error_stack* es = file_exists(file, &exists)) return es;
    if (!exists) return errstack_create(kNetworkError, "Error reading security credential %s.", file);
  }
  SSL_CTX* ctx = nullptr;
  if (error_stack* es = build_context(ca_file, certificate_file, key_file, crl_file, &ctx))
    return es;
  auto* credentials =
      static_cast<bv_security_credentials*>(mem_alloc(sizeof(bv_security_credentials)));
  credentials->magic1 = kCredMagic1;
  credentials->context = ctx;
  credentials->magic2 = kCredMagic2;
  *out = credentials;
  return nullptr;
}

void bv_security_credentials_destroy(bv_security_credentials* credentials) {
  credentials_check(credentials);
  SSL_CTX_free(credentials->context);
  credentials->context = nullptr;
  credentials->magic1 = kCredDeadMagic1;
  credentials->magic2 = kCredDeadMagic2;
  mem_free(credentials);
}

error_stack* bv_secure_socket_connect(int descriptor, bv_security_credentials* credentials,
                                      const char* expected_host, long timeout_ms,
                                      bv_secure_socket** out) {
  return handshake(descriptor, credentials, Role::kClient, expected_host, timeout_ms, out);
}

error_stack* bv_secure_socket_accept(int descriptor, bv_security_credentials* credentials,
                                     long timeout_ms, bv_secure_socket** out) {
  return handshake(descriptor, credentials, Role::kServer, nullptr, timeout_ms, out);
}

error_stack* bv_secure_socket_read(bv_secure_socket* secure, void* buffer, size_t size,
                                   long* count) {
  secure_check(secure);
  check_size(size);
  errno = 0;
  const int rc = SSL_read(secure->connection, buffer, static_cast<int>(size));
  return transfer_count(secure->connection, rc, Op::kRead, count);
}

error_stack* bv_secure_socket_write(bv_secure_socket* secure, const void* data, size_t length,
                                    long* count) {
  secure_check(secure);
  check_size(length);
  errno = 0;
  // After -2 the write must be repeated with the same data and length, as the context does not
  // enable moving write buffers. Partial writes are not enabled either, so a positive count is the
  // whole length.
  const int rc = SSL_write(secure->connection, data, static_cast<int>(length));
  return transfer_count(secure->connection, rc, Op::kWrite, count);
}

error_stack* bv_secure_socket_destroy(bv_secure_socket* secure) {
  secure_check(secure);
  // The error is kept and the object freed regardless, so secure must not be used again even when
  // a stack comes back. The descriptor stays open.
  error_stack* es = shutdown_tls(secure->connection);
  SSL_free(secure->connection);
  ERR_clear_error();
  secure->connection = nullptr;
  secure->magic1 = kSockDeadMagic1;
  secure->magic2 = kSockDeadMagic2;
  mem_free(secure);
  return es;
}
