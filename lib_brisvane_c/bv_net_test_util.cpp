#include "lib_brisvane_c/bv_net_test_util.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "lib_brisvane_c/bv_secure_socket.h"
#include "lib_brisvane_c/bv_test_support.h"

namespace bv::nettest {

void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    bv_test_core_init();
    signal(SIGPIPE, SIG_IGN);
    bv_secure_socket_initialise();
  });
}

bool ipv6_loopback_works() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  struct sockaddr_in6 addr {};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string take_text(error_stack* es) {
  if (es == nullptr) return "";
  std::string text = "[" + std::to_string(errstack_code(es)) + "] " + errstack_to_text(es, 2);
  errstack_destroy(es);
  return text;
}

}  // namespace bv::nettest
