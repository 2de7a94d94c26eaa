// "Authenticate": the third request of a connection. The server offers the
// virtual server's security methods; the client picks its credential's
// method when offered and both run that method's exchange on the open
// transaction. There is no status reply: failures are told by "Bye" and
// the end of the connection.
//
//   channel  client -> server                 server -> client
//   0        "Authenticate" (closed at once)
//   1        "OK" or "Bye"                    default method's name
//   5        chosen method's name             offered names joined by ", "
//   2        E_K(X || H(X))                   "OK" or "Bye"
//   3        "OK" or "Bye"                    E_K(Y || H(Y))
//   4        E_S(H(P), zero-padded to 32)     "OK" or "Bye"
//
// Password proof: H is SHA-1 (X and Y 28 bytes) for SHA-AES and SHA-None,
// SHA-256 (32 bytes) for SHA256-AES256 and SHA256-None; E is AES-CBC with a
// zero IV and no padding (128-bit keys for the SHA-1 methods, 256-bit for
// the others) over each buffer alone. K = H(H(P)) is the verifier the
// server holds instead of the password; S = H(K || X || Y) is the session
// key, with which the "-AES" methods encrypt every later parcel (AES-CBC
// gives secrecy but no integrity: prefer the TLS method where tampering
// matters). TLS-SHA256-AES256 turns the connection into TLS; None does
// nothing. Neither side ever sends the password.
//
// Secrets (P, H(P), K, S) and X and Y are wiped from memory after use;
// digests are compared in constant time.
#pragma once

#include <cstddef>
#include <cstdint>

struct bp_credential;
struct bv_array;
struct bv_log;
struct bv_transact;
struct bp_vserver_security_t;
struct error_stack;
struct rope;

// Client half: 10027 for a password problem, 10028 when the server does not
// offer the credential's method, 10021 for a server that does not behave.
[[nodiscard]] error_stack* bp_trans_authenticate(bv_transact* tr, const bp_credential* credential);
// Server half over the virtual server's security array (of
// bp_vserver_security_t; the first element is the default): 0 when the
// client proved itself, else 2.
int bp_trans_authenticate_serve(bv_transact* tr, bv_log* log, const bv_array* methods);
// Tests only: replaces the source of the random numbers X and Y (null
// restores the system's secure generator).
// The halves of one method, as the two above run them. The client halves
// fail with the method's own error lines; the server halves log why a
// client failed and return whether it proved it knows the password (the
// security entry holds the verifier). The encrypt flag switches the link's
// parcel encryption on after a proof (the -AES methods).
[[nodiscard]] error_stack* auth_client_none(bv_transact* tr, const bp_credential* credential);
[[nodiscard]] error_stack* auth_client_sha_aes(bv_transact* tr, const bp_credential* credential, bool encrypt_link);
[[nodiscard]] error_stack* auth_client_sha256(bv_transact* tr, const bp_credential* credential, bool encrypt_link);
bool auth_server_sha_aes(bv_transact* tr, bv_log* log, const bp_vserver_security_t* element, bool encrypt_link);
bool auth_server_sha256(bv_transact* tr, bv_log* log, const bp_vserver_security_t* element, bool encrypt_link);

using bp_auth_random_fn = void (*)(void* buffer, size_t length);
void bp_auth_set_random_source(bp_auth_random_fn source);
// Appends the names of the array's methods joined by ", " to the empty rope.
void bp_security_method_list_text(const bv_array* methods, rope* text);
