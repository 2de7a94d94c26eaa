// TLS over a connected TCP socket (OpenSSL), and the security credentials
// (one TLS context) that both ends build from PEM files: a CA certificate,
// a certificate, its private key and an optional revocation list. The same
// credentials serve client and server; both ends must present a certificate
// that the other end's CA verifies.
//
// Thread rules: bv_secure_socket_initialise/finalise run once, single
// threaded, inside the library's start and end. Credentials may be shared
// by several connections once created. A secure socket is used by one
// thread at a time.
#pragma once

#include <cstddef>

#include "lib_brisvane_c/errstack.h"

struct bv_security_credentials;
struct bv_secure_socket;

// One-time start-up of the TLS library; records its version text. A second
// call without bv_secure_socket_finalise in between stops the process.
void bv_secure_socket_initialise();
// Releases the version text; nothing else.
void bv_secure_socket_finalise();
// The TLS library's version and build text; empty outside initialise/finalise.
const char* bv_secure_socket_version();
// Per-thread clean-up hook called just before a library thread ends.
void bv_secure_socket_thread_cleanup();

// Builds a TLS context from the files (crl may be null). Every failure has
// code 50004 unless the file test itself failed; *out is left null then.
// Freed by bv_security_credentials_destroy.
[[nodiscard]] error_stack* bv_security_credentials_create(const char* ca_file,
                                                          const char* certificate_file,
                                                          const char* key_file,
                                                          const char* crl_file,
                                                          bv_security_credentials** out);
void bv_security_credentials_destroy(bv_security_credentials* credentials);

// TLS handshake as client over a connected descriptor. When expected_host
// is not null, the server's certificate must name it (a DNS name, or an IP
// address in numeric form). On a non-blocking descriptor the handshake
// waits for the peer as TLS asks, for at most timeout_ms in all (negative:
// no limit); running out of time, or a termination request of the process
// before the handshake finished, fails it. On success *out owns the TLS
// connection (not the descriptor); freed by bv_secure_socket_destroy.
[[nodiscard]] error_stack* bv_secure_socket_connect(int descriptor,
                                                    bv_security_credentials* credentials,
                                                    const char* expected_host, long timeout_ms,
                                                    bv_secure_socket** out);
// TLS handshake as server over an accepted descriptor, with the same time
// rules; the client must present a certificate that the credentials' CA
// verifies.
[[nodiscard]] error_stack* bv_secure_socket_accept(int descriptor,
                                                   bv_security_credentials* credentials,
                                                   long timeout_ms, bv_secure_socket** out);

// Default handshake time limit for callers without one of their own.
constexpr long kBvSecureHandshakeTimeoutMs = 60 * 1000;

// One TLS read: *count is the bytes read (0 on a clean close), -1 with an
// error stack on error, -2 when it must be tried again.
[[nodiscard]] error_stack* bv_secure_socket_read(bv_secure_socket* secure, void* buffer,
                                                 size_t size, long* count);
// One TLS write, counted like a read.
[[nodiscard]] error_stack* bv_secure_socket_write(bv_secure_socket* secure, const void* data,
                                                  size_t length, long* count);

// Sends the close notice (at most five attempts, 250 ms apart), frees the
// connection and the object, and returns the shutdown's error, if any.
[[nodiscard]] error_stack* bv_secure_socket_destroy(bv_secure_socket* secure);
