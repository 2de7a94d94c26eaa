// Socket addresses: one TCP endpoint (host and port) held as the whole list
// of candidate system addresses the resolver returned, with a cursor on the
// candidate in use. Only IPv4 and IPv6 are supported.
//
// Ownership: every create operation hands the caller a new address through
// its out-parameter (cleared first, left empty on failure); the caller frees
// it with bv_socket_addr_destroy. An address is used by one thread at a time.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/rope.h"

struct bv_socket_addr;

// Resolves host and port for connecting; the cursor is on the first
// candidate. A numeric host never costs a name lookup.
[[nodiscard]] error_stack* bv_socket_addr_create_host(const char* host, unsigned long port,
                                                      bv_socket_addr** out);

// Resolves host (or "*", any case, for the wildcard) and port for listening;
// the cursor is on the first IPv6 candidate, else the first.
[[nodiscard]] error_stack* bv_socket_addr_create_listen(const char* host, unsigned long port,
                                                        bv_socket_addr** out);

// An address for one concrete end from a system socket address. An
// IPv4-mapped IPv6 address becomes the plain IPv4 address.
[[nodiscard]] error_stack* bv_socket_addr_create(const struct sockaddr* addr, socklen_t length,
                                                 bv_socket_addr** out);

// Accessors of the current candidate. The family is 2 or 10; anything else
// stops the process.
int bv_socket_addr_family(const bv_socket_addr* addr);
int bv_socket_addr_socktype(const bv_socket_addr* addr);
int bv_socket_addr_protocol(const bv_socket_addr* addr);
const struct sockaddr* bv_socket_addr_sockaddr(const bv_socket_addr* addr);
socklen_t bv_socket_addr_length(const bv_socket_addr* addr);

// Sets host (not null) to the numeric host text of the current candidate.
[[nodiscard]] error_stack* bv_socket_addr_host(const bv_socket_addr* addr, rope* host);
// Stores the port of the current candidate in *port (not null).
[[nodiscard]] error_stack* bv_socket_addr_port(const bv_socket_addr* addr, uint16_t* port);

// Moves the cursor to the next candidate; false (cursor unchanged) at the end.
bool bv_socket_addr_next(bv_socket_addr* addr);

// Whether the first width bits of the two current candidates agree; an IPv4
// address is compared with the low 32 bits of an IPv4-mapped IPv6 address.
bool bv_socket_addr_match(const bv_socket_addr* a, const bv_socket_addr* b, uint8_t width);
// bv_socket_addr_match over the whole address.
bool bv_socket_addr_equal(const bv_socket_addr* a, const bv_socket_addr* b);

void bv_socket_addr_check(const bv_socket_addr* addr);
void bv_socket_addr_destroy(bv_socket_addr* addr);
