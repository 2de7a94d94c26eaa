// Colocated clients: requests that make the server read or write a file
// on its own host, or map a client's shared memory segment, are served only
// to a client that runs on this host as the server's own user. The file is
// then one the client could reach itself, and the segment one it made.
//
// A peer counts as colocated when its socket is in this host's TCP socket
// table (the client end: local endpoint the peer's address and port,
// remote endpoint ours) and that socket's owner is the server's user. The
// address alone says nothing: every loopback client reaches a server on
// 127.0.0.x from 127.0.0.1, and a host's other users connect from the
// same addresses.
//
// The socket table is read through bp_socket_table_lookup, a seam tests
// replace (ScopedOverride) while no other thread uses it. Parsing the
// table's text never trusts it: a line that does not parse is skipped.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

struct bv_client_server;
struct error_stack;

// One TCP endpoint: an IPv6 address (IPv4 as ::ffff:a.b.c.d) and a port.
struct bp_tcp_endpoint {
  uint8_t address[16] = {};
  uint16_t port = 0;
};

// The endpoint of numeric address text (IPv4 or IPv6) and port; false when
// the text is no address.
bool bp_tcp_endpoint_from_text(const char* address, uint16_t port, bp_tcp_endpoint* out);

// Finds the socket of local and remote endpoints in the text of a socket
// table ("/proc/net/tcp" or "/proc/net/tcp6" layout); *owner is its user.
bool bp_socket_table_find(const std::string& table, const bp_tcp_endpoint& local, const bp_tcp_endpoint& remote,
                          uid_t* owner);

// The seam: whether this host holds the socket, and its owner. The default
// reads /proc/net/tcp and /proc/net/tcp6.
extern bool (*bp_socket_table_lookup)(const bp_tcp_endpoint& local, const bp_tcp_endpoint& remote, uid_t* owner);

// Null when the connection's client is colocated; else code 10024 naming
// the request (what) and the reason.
[[nodiscard]] error_stack* bp_colocated_check_peer(bv_client_server* connection, const char* what);

// A path a colocated request may name: absolute, without a ".." component,
// and not a symbolic link itself (the server does not follow one to where
// the client pointed it). A path that does not exist yet passes. Code 8
// otherwise.
[[nodiscard]] error_stack* bp_colocated_check_path(const char* path);
