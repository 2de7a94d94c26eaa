#include "lib_brisvane_c/bv_secure_socket.h"

#include <openssl/ssl.h>

#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/rope.h"

namespace {

// Present between initialise and finalise; touched only by the library's
// single-threaded start and end.
rope* g_version = nullptr;

}  // namespace

void bv_secure_socket_initialise() {
  if (g_version != nullptr)
    BV_FAIL("bv_secure_socket_initialise() called twice without finalising.");
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  OPENSSL_init_ssl(0, nullptr);
  // BIO error strings are part of the crypto strings loaded above.
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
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
