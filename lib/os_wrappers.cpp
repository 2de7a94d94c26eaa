/*
 * Forwards to system calls and a compiler builtin, with a replaceable table for connect and sleep
 * and an error-text helper that tolerates a missing buffer.
 */
#include "lib/os_wrappers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
bool g_host_big_endian = false;
}

os_connect_ops os_connect_calls = {::connect, ::sleep};

void os_noop_hook() {}

bool os_host_is_big_endian() { return g_host_big_endian; }

int os_set_nonblocking(int fd) { return fcntl(fd, F_SETFL, O_NONBLOCK); }

int os_get_errno() { return errno; }

int os_close(int fd) { return close(fd); }

int os_poll(struct pollfd* fds, nfds_t n, int timeout_ms) { return poll(fds, n, timeout_ms); }

uint64_t os_cas64(volatile uint64_t* addr, uint64_t expected, uint64_t desired) {
  return __sync_val_compare_and_swap(addr, expected, desired);
}

int os_error_text(int errnum, char* buf, size_t len) {
  // Read before strerror_r runs, which could itself change errno.
  if (errnum == 0) errnum = errno;
  if (buf != nullptr && len > 0) {
    char tmp[256];
    // GNU strerror_r may return a static string instead of filling tmp.
    const char* text = strerror_r(errnum, tmp, sizeof tmp);
    // strncpy adds no terminator when the text fills the buffer; the next line then gives up the
    // last character for it.
    std::strncpy(buf, text, len);
    buf[len - 1] = '\0';
  }
  return errnum;
}
