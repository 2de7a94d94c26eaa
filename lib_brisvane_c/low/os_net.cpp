/*
 * Points the network table at the C library by position; connect and bind share a type, so the
 * compiler would not notice them swapped.
 */
#include "lib_brisvane_c/low/os_net.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

int fcntl_int(int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); }

}  // namespace

bv_os_net_ops bv_os_net = {
    ::socket,      ::connect,     ::bind,        ::listen,      ::accept,
    ::setsockopt,  ::getsockopt,  ::getsockname, ::read,        ::write,
    ::shutdown,    ::close,       fcntl_int,     ::poll,        ::getaddrinfo,
    ::freeaddrinfo, ::getnameinfo, ::gethostname,
};
