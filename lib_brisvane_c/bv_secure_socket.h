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

// One-time start-up of the TLS library; records its version text. A second
// call without bv_secure_socket_finalise in between stops the process.
void bv_secure_socket_initialise();
// Releases the version text; nothing else.
void bv_secure_socket_finalise();
// The TLS library's version and build text; empty outside initialise/finalise.
const char* bv_secure_socket_version();
// Per-thread clean-up hook called just before a library thread ends.
void bv_secure_socket_thread_cleanup();
