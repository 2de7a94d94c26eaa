// Sockets: one TCP socket (a connected client socket, a listening socket or
// an accepted connection) with its two addresses and, once secured, its TLS
// layer. Every system call but close and fcntl is repeated on EINTR.
//
// Ownership: connect, listen and accept hand the caller a new socket through
// the out-parameter (cleared first, left empty on failure); the socket owns
// both addresses; bv_socket_close frees everything but the TLS layer, which
// owners remove with bv_socket_unsecure first. A socket is used by one
// thread at a time; nothing here locks.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "lib_brisvane_c/bv_secure_socket.h"
#include "lib_brisvane_c/bv_socket_addr.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/hash_table.h"

struct bv_socket;

// Option flags given to connect, listen and accept; applied in the order
// NODELAY, REUSEADDR, KEEPALIVE, SNDBUF, RCVBUF and, last, NONBLOCK.
constexpr int BV_SOCKET_NODELAY = 0x01;
constexpr int BV_SOCKET_REUSEADDR = 0x02;  // listening sockets only
constexpr int BV_SOCKET_KEEPALIVE = 0x04;
constexpr int BV_SOCKET_NONBLOCK = 0x08;  // connected and accepted sockets only
constexpr int BV_SOCKET_SNDBUF = 0x10;
constexpr int BV_SOCKET_RCVBUF = 0x20;

// Kinds of the socket option table: a hash table of u32 kind -> u32 value.
// Each entry is set on the socket before it connects, read back and
// verified; kind 0 is skipped, any kind above 9 stops the process.
using bv_socket_option_kind = uint32_t;
constexpr bv_socket_option_kind BV_SOCKET_OPTION_NONE = 0;
constexpr bv_socket_option_kind BV_SOCKET_OPTION_NODELAY = 1;
constexpr bv_socket_option_kind BV_SOCKET_OPTION_REUSEADDR = 2;
constexpr bv_socket_option_kind BV_SOCKET_OPTION_KEEPALIVE = 3;
constexpr bv_socket_option_kind BV_SOCKET_OPTION_NONBLOCK = 4;
constexpr bv_socket_option_kind BV_SOCKET_OPTION_SNDBUF = 5;
constexpr bv_socket_option_kind BV_SOCKET_OPTION_RCVBUF = 6;
constexpr bv_socket_option_kind BV_SOCKET_OPTION_KEEPCNT = 7;
constexpr bv_socket_option_kind BV_SOCKET_OPTION_KEEPIDLE = 8;
constexpr bv_socket_option_kind BV_SOCKET_OPTION_KEEPINTVL = 9;

// Connects to host:port, trying each resolved candidate in turn; when all
// fail, the first candidate's error is returned. With BV_SOCKET_NONBLOCK the
// socket turns non-blocking once connected; if that fails, so does connect.
// options may be null. connect_timeout_ms >= 0 bounds the wait for each
// candidate (the connect itself runs non-blocking; ETIMEDOUT when the peer
// does not answer in time); negative waits as long as the system does.
[[nodiscard]] error_stack* bv_socket_connect(const char* host, unsigned long port, int flags,
                                             hash_table* options, bv_socket** out,
                                             long connect_timeout_ms = -1);
// Listens on host (or "*") and port (0..65535) with backlog > 0.
[[nodiscard]] error_stack* bv_socket_listen(const char* host, unsigned long port,
                                            unsigned long backlog, int flags, bv_socket** out);
// Accepts one connection of a listening socket. With BV_SOCKET_NONBLOCK, a
// socket that cannot be made non-blocking is closed and the accept fails.
[[nodiscard]] error_stack* bv_socket_accept(bv_socket* listening, int flags, bv_socket** out);
// Applies those of NODELAY, KEEPALIVE, SNDBUF, RCVBUF and NONBLOCK that are
// set; other failures are ignored, but false when NONBLOCK was asked for
// and could not be set.
bool bv_socket_apply_options(bv_socket* socket, int flags);

int bv_socket_handle(const bv_socket* socket);
const bv_socket_addr* bv_socket_local_addr(const bv_socket* socket);
// The peer's address; null for a listening socket.
const bv_socket_addr* bv_socket_remote_addr(const bv_socket* socket);

// Polls the descriptor (not TLS-buffered bytes) for up to timeout_us,
// converted to whole milliseconds. *ready tells whether it turned ready; a
// time-out is success with *ready false.
[[nodiscard]] error_stack* bv_socket_wait_readable(bv_socket* socket, long long timeout_us,
                                                   bool* ready);
[[nodiscard]] error_stack* bv_socket_wait_writable(bv_socket* socket, long long timeout_us,
                                                   bool* ready);

// Bytes read (> 0), 0 when the peer closed, -1 on error (errno set for a
// plain socket), -2 when it would block.
ssize_t bv_socket_read(bv_socket* socket, void* buffer, ssize_t size);
// Bytes written, -1 on error, -2 when it would block.
ssize_t bv_socket_write(bv_socket* socket, const void* data, ssize_t length);
// mode 0 read side, 1 write side, 2 both; true on success.
bool bv_socket_shutdown(bv_socket* socket, int mode);

// TLS handshake as client; the server's certificate must name the host that
// was dialled. timeout_ms bounds a handshake on a non-blocking socket.
[[nodiscard]] error_stack* bv_socket_secure_connect(
    bv_socket* socket, bv_security_credentials* credentials,
    long timeout_ms = kBvSecureHandshakeTimeoutMs);
// TLS handshake as server.
[[nodiscard]] error_stack* bv_socket_secure_accept(bv_socket* socket,
                                                   bv_security_credentials* credentials,
                                                   long timeout_ms = kBvSecureHandshakeTimeoutMs);
// Shuts TLS down; the layer is gone either way. Returns the shutdown's error.
[[nodiscard]] error_stack* bv_socket_unsecure(bv_socket* socket);
bool bv_socket_is_secure(const bv_socket* socket);

void bv_socket_check(const bv_socket* socket);
// Closes and frees the socket and its addresses (not its TLS layer).
void bv_socket_close(bv_socket* socket);
