// Socket poll sets: wait on many sockets or bare descriptors (a pipe, say)
// at once with poll, then hand out the ready members one at a time.
//
// Each member carries a caller's context pointer and its own enabled
// operations (BV_POLL_READ, BV_POLL_WRITE); a new member has none. A
// descriptor is in a set at most once. A set belongs to one thread.
#pragma once

#include "lib_brisvane_c/bv_socket.h"
#include "lib_brisvane_c/errstack.h"

struct bv_socket_poll_t;

constexpr int BV_POLL_READ = 1;
constexpr int BV_POLL_WRITE = 2;
constexpr int BV_POLL_ERROR = 4;  // reported by bv_socket_poll_next only

bv_socket_poll_t* bv_socket_poll_create();
// Adds a member with nothing enabled; a descriptor already present is left
// unchanged. The socket must outlive its membership.
void bv_socket_poll_add(bv_socket_poll_t* set, bv_socket* socket, void* context);
void bv_socket_poll_add_os(bv_socket_poll_t* set, int descriptor, void* context);
// Removes a member; an absent member is no error.
void bv_socket_poll_remove(bv_socket_poll_t* set, bv_socket* socket);
void bv_socket_poll_remove_os(bv_socket_poll_t* set, int descriptor);
// Adds or takes away operations (bit set 0..3) of a member that is present.
void bv_socket_poll_enable(bv_socket_poll_t* set, bv_socket* socket, int operations);
void bv_socket_poll_enable_os(bv_socket_poll_t* set, int descriptor, int operations);
void bv_socket_poll_disable(bv_socket_poll_t* set, bv_socket* socket, int operations);
void bv_socket_poll_disable_os(bv_socket_poll_t* set, int descriptor, int operations);
// Waits up to timeout_ms (negative: no limit); *ready tells whether any
// member is ready. An empty set sleeps through a positive time-out.
[[nodiscard]] error_stack* bv_socket_poll_wait(bv_socket_poll_t* set, int timeout_ms,
                                               bool* ready);
// Hands out the next ready member of the last wait: a socket member as
// (*socket, -1), a bare descriptor as (null, *descriptor), with its ready
// operations (read, write, error) and context. False when none is left.
bool bv_socket_poll_next(bv_socket_poll_t* set, bv_socket** socket, int* descriptor,
                         int* operations, void** context);
void bv_socket_poll_destroy(bv_socket_poll_t* set);
