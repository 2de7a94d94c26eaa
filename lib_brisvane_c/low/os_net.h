// Network seam: every socket, resolver and poll call of the foundation goes
// through this table, so tests can refuse a connect, cut or stall a stream,
// make a read report EAGAIN or a resolver fail, and restore the real call
// with bv::low::ScopedOverride.
#pragma once

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "lib_brisvane_c/low/os.h"

struct bv_os_net_ops {
  int (*socket)(int domain, int type, int protocol);
  int (*connect)(int fd, const struct sockaddr* addr, socklen_t len);
  int (*bind)(int fd, const struct sockaddr* addr, socklen_t len);
  int (*listen)(int fd, int backlog);
  int (*accept)(int fd, struct sockaddr* addr, socklen_t* len);
  int (*setsockopt)(int fd, int level, int name, const void* value, socklen_t len);
  int (*getsockopt)(int fd, int level, int name, void* value, socklen_t* len);
  int (*getsockname)(int fd, struct sockaddr* addr, socklen_t* len);
  ssize_t (*read)(int fd, void* buf, size_t count);
  ssize_t (*write)(int fd, const void* buf, size_t count);
  int (*shutdown)(int fd, int how);
  int (*close)(int fd);
  // fcntl with one int argument (F_GETFL/F_SETFL are all the foundation uses).
  int (*fcntl)(int fd, int cmd, int arg);
  int (*poll)(struct pollfd* fds, nfds_t count, int timeout_ms);
  int (*getaddrinfo)(const char* node, const char* service, const struct addrinfo* hints,
                     struct addrinfo** result);
  void (*freeaddrinfo)(struct addrinfo* list);
  int (*getnameinfo)(const struct sockaddr* addr, socklen_t len, char* host, socklen_t hostlen,
                     char* serv, socklen_t servlen, int flags);
  int (*gethostname)(char* name, size_t len);
};

// Initialised to the system calls.
extern bv_os_net_ops bv_os_net;
