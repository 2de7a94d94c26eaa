// TLS under the transport's connections, for both ends.
//
// An owner makes an endpoint TLS-capable with xcomm_ssl_initialize_config
// (a certificate directory holding cacert.pem, cert.pem and key.pem); that
// installs this module's functions as the endpoint's TLS hooks. From then on
// a connection that the negotiation switches to TLS runs its bytes through
// an OpenSSL session: the client side handshakes inside xcomm_connect
// (xcomm_ssl_connect), the server side on the connection's next readable
// events (xcomm_ssl_accept, resumable).
//
// Both ends verify their peer: the certificate must chain to cacert.pem, and
// a client also checks that the server's certificate names the host it
// connected to (xcomm_ssl_set_peer_name; without one, the address). TLS 1.2
// is the lowest version; at 1.2 the only suite is AES256-SHA256.
//
// State: the endpoint's TLS context is built once, on first use, and kept
// for the endpoint's life (a failed build leaves none, so the next use tries
// again). Each TLS connection owns its SSL object, freed by xcomm_close.
//
// Results are 0 or a byte count on success and a negative transport code
// (lib/xcomm.h) on failure. No function takes a lock: a connection's SSL
// object is used under the endpoint mutex by the transport, and an endpoint
// shared between threads has its context built before they use it.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>

#include "lib/xcomm.h"

// Endpoint TLS verification levels: the library's chain check, or that plus
// the certificate's signature checked against its own key.
enum { XCOMM_TLS_VERIFY_CHAIN = 1, XCOMM_TLS_VERIFY_SELF_SIGNATURE = 2 };

// Sets the endpoint's file paths ("DIR/cacert.pem", "DIR/cert.pem",
// "DIR/key.pem", each cut at 1023 characters), TLS flags exactly
// XCOMM_TLS_ENABLED and verification level 1, and installs the hooks. Files
// are not opened here. 0, or -701 without memory. The owner sets
// XCOMM_TLS_REQUIRED itself when it must not run plain.
int xcomm_ssl_initialize_config(const char* directory, xcomm_endp_t* endp);

// The name a client checks the server's certificate against: a dotted
// address must be one of its IP names, anything else one of its DNS names
// (or its common name when it has none). Call after initialize_config.
void xcomm_ssl_set_peer_name(xcomm_endp_t* endp, const char* name);

// Builds the endpoint's TLS context from its files. 0, or -722 (logged with
// the failing step) and no context.
int xcomm_ssl_initialize_ctx(xcomm_endp_t* endp);

// Client handshake on a connected socket, bounded by the endpoint's
// negotiation wait. 0, or -722 (the connection keeps its SSL object; closing
// the connection frees it), or the context's failure.
int xcomm_ssl_connect(xcomm_endp_t* endp, xcomm_fd_t* fd);

// Server handshake step on a non-blocking socket: 0 when complete, -718 when
// it must be resumed on a later readable event, -722 on failure.
int xcomm_ssl_accept(xcomm_endp_t* endp, xcomm_fd_t* fd);

// Receives into the scatter list, filling each segment in turn across TLS
// record boundaries. Bytes received; 0 when the peer closed before any byte;
// -721 with *err 11 when nothing is there yet (with MSG_DONTWAIT on a client
// endpoint this is decided without blocking, bytes buffered inside the TLS
// session counting as there); -721 with *err set on failure; -712 when the
// readiness poll fails.
ssize_t xcomm_ssl_recvmsg(xcomm_endp_t* endp, xcomm_fd_t* fd, msghdr* msg, int flags, int* err);

// Sends the gather list, each segment as its own TLS write. Bytes sent (a
// short count when the socket is full); -720 with *err 11 when nothing could
// be sent yet, or with *err set on failure.
ssize_t xcomm_ssl_sendmsg(xcomm_endp_t* endp, xcomm_fd_t* fd, const msghdr* msg, int flags, int* err);

// Sends the close notification (unless abortive) and frees the connection's
// SSL object. Always 0.
int xcomm_ssl_shutdown(xcomm_fd_t* fd, bool abortive);

// True when the connection's TLS session holds received bytes not yet read.
bool xcomm_ssl_pending(const xcomm_fd_t* fd);

// The endpoint's configured paths ("" when unset); for messages and tests.
std::string xcomm_ssl_key_path(const xcomm_endp_t* endp);
