// The few system calls of the client transport library, kept in one place.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

void os_noop_hook();
// Host byte-order flag; nothing sets it, so it answers false.
bool os_host_is_big_endian();
// F_SETFL with O_NONBLOCK alone (other status flags are cleared).
int os_set_nonblocking(int fd);
int os_get_errno();
int os_close(int fd);
int os_poll(struct pollfd* fds, nfds_t n, int timeout_ms);
// Atomic 64-bit compare-and-swap; returns the value found at addr.
uint64_t os_cas64(volatile uint64_t* addr, uint64_t expected, uint64_t desired);
// errnum 0 means the current errno. With a buffer, copies the system's text
// for errnum into it, always NUL-terminated (the last byte is set to 0).
// Returns errnum (the current errno when 0 was given).
int os_error_text(int errnum, char* buf, size_t len);

// Connect and sleep as the transport's connect and bind loops call them.
// Tests replace the entries to count attempts and the waits between them;
// they are the system calls otherwise. Replaced only while no other thread
// connects or binds.
struct os_connect_ops {
  int (*connect)(int fd, const struct sockaddr* addr, socklen_t len);
  unsigned (*sleep)(unsigned seconds);
};
extern os_connect_ops os_connect_calls;
