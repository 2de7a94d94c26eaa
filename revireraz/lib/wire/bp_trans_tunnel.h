// The Tunnel request: a byte stream between a client of the blob-store
// server and a Unix-domain socket on the server's host, inside one
// transaction of an existing connection.
//
//   0  "Tunnel" (client)
//   1  client: the socket path as a block (u32 length, the bytes), closed;
//      server: the bytes read from the socket, in pieces of at most 65536
//   2  client: the bytes to write to the socket;
//      server: the final error field, once, when the tunnel ends
//
// The tunnel ends when the socket reaches its end or the client ends its
// side; the server then writes the error field and completes the
// transaction, and the connection goes on. A server reaches only the
// sockets it was told to allow (exactly those absolute paths); any other
// path gets the error field with code 8 and the socket is never touched.
// The server serves Tunnel only to peers on its own host.
//
// A tunnel client is used by one thread, which owns the connection while
// the tunnel is open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct bp_client;
struct bv_log;
struct bv_transact;
struct error_stack;

inline constexpr size_t BP_TUNNEL_PIECE = 65536;
inline constexpr size_t BP_TUNNEL_PATH_LIMIT = 4096;

struct bp_tunnel_client;

// Sends the request and the path; *out on success (close it with
// bp_trans_tunnel_close).
[[nodiscard]] error_stack* bp_trans_tunnel_open(bv_transact* tr, const std::string& path, bv_log* log,
                                                bp_tunnel_client** out);
// Waits up to timeout_us (-1: no limit; below -1 is misuse) until socket
// bytes or the server's end have arrived.
[[nodiscard]] error_stack* bp_trans_tunnel_wait(bp_tunnel_client* tunnel, int64_t timeout_us, bool* ready);
// Up to size socket bytes into buffer, waiting for them; *count 0 and no
// error once the socket has ended (the server's final error otherwise).
// After that, code 10007 "Tunnelled Unix socket was closed by remote end.".
[[nodiscard]] error_stack* bp_trans_tunnel_read(bp_tunnel_client* tunnel, void* buffer, size_t size,
                                                size_t* count);
[[nodiscard]] error_stack* bp_trans_tunnel_write(bp_tunnel_client* tunnel, const void* data, size_t length);
[[nodiscard]] error_stack* bp_trans_tunnel_flush(bp_tunnel_client* tunnel);
bool bp_trans_tunnel_closed_by_remote(const bp_tunnel_client* tunnel);
// Ends the client's side, waits for the server's end and frees the tunnel;
// returns the first error, which may be the server's final error.
[[nodiscard]] error_stack* bp_trans_tunnel_close(bp_tunnel_client* tunnel);

// The server half: allowed are the socket paths it may reach. 0, or 2
// when the connection must end.
int bp_trans_tunnel_serve(bv_transact* tr, bv_log* log, const std::vector<std::string>& allowed);
// The path check of the server half (code 8 when refused).
[[nodiscard]] error_stack* bp_trans_tunnel_check_path(const std::string& path, const std::vector<std::string>& allowed);
