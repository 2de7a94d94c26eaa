// Client/server stream: one connected TCP socket (plain, or TLS between
// transactions) as a byte stream for the transaction layer and the
// blob-store greeting. It keeps a 64 KiB read-ahead buffer, sticky read and
// write errors (set by the first failure, then only added to), byte
// counters, a caller-assigned id, an expiry after which every transfer
// fails, and a "{CS}" child log whose tracing the network log level gates.
//
// Time limits. A write fails once it has made no progress for longer than
// the connection's time limit (checked after each wait of up to 10 s). A
// read normally waits without limit (in 10 s slices, so that the expiry and
// a termination request are noticed): idle clients are normal on a server.
// With the read deadline on, a read also fails once no byte has arrived for
// longer than the time limit; cs_connect switches it on, so that a silent
// server cannot pin a client thread, and cs_connect's own connect is bounded
// by the same limit. A time limit of 0 leaves reads and connect unbounded.
//
// After a termination request (soft or hard) a connection without an
// expiry gets one 30 s ahead; afterwards every transfer fails with
// "connection terminated".
//
// Every error here has code 50004 and names the peer ("%s:%u", or
// "[%s]:%u" for IPv6). A connection is used by one thread at a time; it
// takes no lock of its own (its output stream has one).
#pragma once

#include <cstdint>

#include "lib_brisvane_c/datetime.h"
#include "lib_brisvane_c/errstack.h"

struct bv_client_server;
struct bv_log;
struct bv_net_addr_t;
struct bv_security_credentials;
struct bv_socket;
struct bv_socket_poll_t;
struct hash_table;
struct i_stream;
struct o_stream;
struct rope;

inline constexpr int32_t kCsErrNetwork = 50004;
inline constexpr uint64_t kCsReadBufferSize = 65536;

// Wraps a connected socket. Takes ownership of socket and both addresses;
// parent_log may be null (nothing is logged then), else it must outlive the
// connection. Freed with cs_destroy.
bv_client_server* cs_create(bv_socket* socket, bv_net_addr_t* local_addr, uint16_t local_port,
                            bv_net_addr_t* remote_addr, uint16_t remote_port,
                            uint64_t time_limit_ms, bv_log* parent_log);
// Connects to host:port with TCP_NODELAY, keep-alive and a non-blocking
// socket, applying the caller's option table (may be null). The connect
// waits at most time_limit_ms per address tried; the read deadline is on.
// On success *out is the new connection; on failure nothing is left open.
[[nodiscard]] error_stack* cs_connect(const char* host, uint16_t port, uint64_t time_limit_ms,
                                      bv_log* parent_log, hash_table* options,
                                      bv_client_server** out);
// Accepts one connection of a listening socket (TCP_NODELAY, non-blocking,
// read deadline off). On success *out is the new connection.
[[nodiscard]] error_stack* cs_accept(bv_socket* listening, uint64_t time_limit_ms,
                                     bv_log* parent_log, bv_client_server** out);
// Closes the socket (shutting TLS down first when it is still on) and frees
// the connection with its streams, errors and log.
void cs_destroy(bv_client_server* cs);
void cs_check(const bv_client_server* cs);

// Reads n bytes (n >= 0): the count read, which is short only when the peer
// closed; -1 on error (the read error holds why).
int64_t cs_read(bv_client_server* cs, void* buffer, int64_t n);
// Reads n bytes within budget_us microseconds: 0 all read, -2 budget spent
// (*count holds what was read; a later call continues), -1 error, end of
// stream or expiry.
int cs_read_timeout(bv_client_server* cs, void* buffer, int64_t n, int64_t budget_us,
                    int64_t* count);
// Writes all n bytes (n > 0): true, or false with the write error set.
bool cs_write(bv_client_server* cs, const void* data, int64_t n);
// Writes are never held back: always true.
bool cs_flush(bv_client_server* cs);
// 1 when bytes wait (buffered, or the socket turns readable within wait_us),
// 0 when not, -1 on error or expiry (the read error is set).
int cs_input_ready(bv_client_server* cs, int64_t wait_us);
int cs_poll(bv_client_server* cs);

// The connection's streams (owned by it). The input stream answers end of
// input, and the output stream drops what it is given, once either sticky
// error is set.
i_stream* cs_get_input_stream(bv_client_server* cs);
o_stream* cs_get_output_stream(bv_client_server* cs);

void cs_set_timeout(bv_client_server* cs, uint64_t time_limit_ms);
uint64_t cs_get_timeout(const bv_client_server* cs);
// Switches the read deadline (see above) on or off.
void cs_set_read_deadline(bv_client_server* cs, bool on);
bool cs_read_deadline(const bv_client_server* cs);
// The connection expires seconds from now; clear removes the expiry.
void cs_set_expiry(bv_client_server* cs, uint32_t seconds);
void cs_clear_expiry(bv_client_server* cs);
bool cs_expired(bv_client_server* cs);
void cs_set_id(bv_client_server* cs, uint64_t id);
uint64_t cs_get_id(const bv_client_server* cs);
// Addresses stay owned by the connection.
const bv_net_addr_t* cs_get_local_addr(const bv_client_server* cs);
uint16_t cs_get_local_port(const bv_client_server* cs);
const bv_net_addr_t* cs_get_remote_addr(const bv_client_server* cs);
uint16_t cs_get_remote_port(const bv_client_server* cs);
bool cs_has_read_error(const bv_client_server* cs);
// Copies of the sticky errors (the caller destroys them), or null.
[[nodiscard]] error_stack* cs_get_read_error(const bv_client_server* cs);
[[nodiscard]] error_stack* cs_get_write_error(const bv_client_server* cs);
uint64_t cs_get_bytes_received(const bv_client_server* cs);
uint64_t cs_get_bytes_sent(const bv_client_server* cs);
// A new rope with the peer text (rope_destroy); "<error>:port" when the
// address cannot be shown.
rope* cs_peer_text(const bv_client_server* cs);

// TLS handshake as client or server; the read-ahead buffer must be empty
// (bytes read ahead would belong to the handshake). The client checks that
// the server's certificate names the host it dialled.
[[nodiscard]] error_stack* cs_secure_connect(bv_client_server* cs,
                                             bv_security_credentials* credentials);
[[nodiscard]] error_stack* cs_secure_accept(bv_client_server* cs,
                                            bv_security_credentials* credentials);
bool cs_is_secure(const bv_client_server* cs);
// Ends both directions of the socket now; a read waiting on another thread
// wakes and fails. The object stays until cs_destroy.
void cs_shut_down(bv_client_server* cs);
// Shuts TLS down (the plain socket stays open); returns the shutdown's error.
[[nodiscard]] error_stack* cs_unsecure(bv_client_server* cs);

// Adds the connection's socket to a poll set with the operations enabled,
// and removes it again. The connection must outlive its membership.
void cs_poll_add(bv_socket_poll_t* set, bv_client_server* cs, void* context, int operations);
void cs_poll_remove(bv_socket_poll_t* set, bv_client_server* cs);

// Context of the byte-count observation functions: the counts since base.
struct cs_observe_context {
  uint64_t base;
  bv_client_server* cs;
};
// Observation functions (bv_observe.h) writing the decimal bytes sent or
// received since context->base.
[[nodiscard]] error_stack* cs_observe_bytes_sent(void* context, char* value);
[[nodiscard]] error_stack* cs_observe_bytes_received(void* context, char* value);
