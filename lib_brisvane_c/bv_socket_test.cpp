#include "lib_brisvane_c/bv_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "lib_brisvane_c/bv_net_test_util.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/low/os_net.h"

namespace {

using bv::nettest::listen_on;
using bv::nettest::take_text;

class SocketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv::nettest::init(); }

  void TearDown() override {
    // A null pointer is skipped, so a failed call leaves nothing to close. A test that closes one
    // of these itself must set it to null.
    for (bv_socket* s : {client_, server_, listener_}) {
      if (s != nullptr) bv_socket_close(s);
    }
  }

  // A connected pair over host; the client gets client_flags.
  void connect_pair(const char* host, int client_flags, int accept_flags = 0) {
    uint16_t port = 0;
    listener_ = listen_on(host, &port, BV_SOCKET_REUSEADDR);
    ASSERT_NE(listener_, nullptr);
    // The connect completes before anyone accepts, because the kernel queues the connection on the
    // listener. That is why one thread is enough. The assertions leave only this helper, so
    // callers wrap it in ASSERT_NO_FATAL_FAILURE.
    error_stack* es = bv_socket_connect(host, port, client_flags, nullptr, &client_);
    ASSERT_EQ(es, nullptr) << take_text(es);
    es = bv_socket_accept(listener_, accept_flags, &server_);
    ASSERT_EQ(es, nullptr) << take_text(es);
  }

  static std::string host_of(const bv_socket_addr* addr) {
    rope* text = rope_create_from_text("");
    error_stack* es = bv_socket_addr_host(addr, text);
    EXPECT_EQ(es, nullptr) << take_text(es);
    // The text is copied out before the rope that holds it is destroyed.
    std::string out = rope_data(text);
    rope_destroy(text);
    return out;
  }

  static uint16_t port_of(const bv_socket_addr* addr) {
    uint16_t port = 0;
    error_stack* es = bv_socket_addr_port(addr, &port);
    EXPECT_EQ(es, nullptr) << take_text(es);
    return port;
  }

  static int int_option(bv_socket* s, int level, int name) {
    // Starts at -1 so that a failed getsockopt cannot pass for an option that is 0 or 1.
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(getsockopt(bv_socket_handle(s), level, name, &value, &length), 0);
    return value;
  }

  // Asks the descriptor itself, so it shows what reached the kernel and not what the socket object
  // remembers.
  static bool is_nonblocking(bv_socket* s) {
    return (fcntl(bv_socket_handle(s), F_GETFL) & O_NONBLOCK) != 0;
  }

  bv_socket* listener_ = nullptr;
  bv_socket* client_ = nullptr;
  bv_socket* server_ = nullptr;
};

TEST_F(SocketTest, LoopbackPairCarriesBytesAndKnowsBothEnds) {
  ASSERT_NO_FATAL_FAILURE(connect_pair(
      "127.0.0.2", BV_SOCKET_NODELAY | BV_SOCKET_KEEPALIVE | BV_SOCKET_NONBLOCK,
      BV_SOCKET_NONBLOCK));
  // A listener has no peer, hence no remote address.
  EXPECT_EQ(bv_socket_remote_addr(listener_), nullptr);
  EXPECT_EQ(host_of(bv_socket_remote_addr(client_)), "127.0.0.2");
  EXPECT_EQ(host_of(bv_socket_local_addr(server_)), "127.0.0.2");
  // The client's port was picked by the system, so the two ends can only be compared with each
  // other.
  EXPECT_EQ(port_of(bv_socket_remote_addr(server_)), port_of(bv_socket_local_addr(client_)));
  EXPECT_TRUE(bv_socket_addr_equal(bv_socket_remote_addr(server_), bv_socket_local_addr(client_)));

  // Flags reach the descriptors.
  EXPECT_EQ(int_option(client_, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(int_option(client_, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_TRUE(is_nonblocking(client_));
  EXPECT_TRUE(is_nonblocking(server_));
  // The server was accepted with the non-blocking flag alone; the client's options do not carry
  // over to it.
  EXPECT_EQ(int_option(server_, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_FALSE(bv_socket_is_secure(client_));

  const char message[] = "hello";
  // Five bytes leave out the terminating zero. The zero-filled buffer supplies it for the string
  // comparison below.
  EXPECT_EQ(bv_socket_write(client_, message, 5), 5);
  bool ready = false;
  // Waits are given in microseconds, so this is up to five seconds. The server does not block, and
  // a read made before the bytes arrive would return -2.
  ASSERT_EQ(bv_socket_wait_readable(server_, 5'000'000, &ready), nullptr);
  EXPECT_TRUE(ready);
  char buffer[16] = {};
  EXPECT_EQ(bv_socket_read(server_, buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "hello");

  // Nothing more to read: would block; then the peer closes: end of stream.
  EXPECT_EQ(bv_socket_read(server_, buffer, sizeof buffer), -2);
  // Mode 1 ends the client's sending direction while its socket stays open, and the server sees
  // that as end of stream.
  EXPECT_TRUE(bv_socket_shutdown(client_, 1));
  ASSERT_EQ(bv_socket_wait_readable(server_, 5'000'000, &ready), nullptr);
  EXPECT_TRUE(ready);
  EXPECT_EQ(bv_socket_read(server_, buffer, sizeof buffer), 0);
}

TEST_F(SocketTest, WaitTimesOutWithoutError) {
  ASSERT_NO_FATAL_FAILURE(connect_pair("127.0.0.2", 0));
  // Starts true, so the timed-out wait has to clear it. The writable wait then has to set it
  // again, which it can do at once because nothing fills the send buffer.
  bool ready = true;
  ASSERT_EQ(bv_socket_wait_readable(server_, 20'000, &ready), nullptr);
  EXPECT_FALSE(ready);
  ASSERT_EQ(bv_socket_wait_writable(server_, 20'000, &ready), nullptr);
  EXPECT_TRUE(ready);
}

// Differs from the expected 0, so the check also fails if poll was not reached.
int g_last_poll_timeout = -7;
int recording_poll(struct pollfd* fds, nfds_t count, int timeout_ms) {
  g_last_poll_timeout = timeout_ms;
  return ::poll(fds, count, timeout_ms);
}

TEST_F(SocketTest, SubMillisecondWaitPollsWithoutWaiting) {
  ASSERT_NO_FATAL_FAILURE(connect_pair("127.0.0.2", 0));
  bv::low::ScopedOverride guard(bv_os_net.poll, &recording_poll);
  bool ready = true;
  // 999 microseconds is less than one millisecond and becomes 0 for poll, not 1, so the wait only
  // looks at the current state.
  ASSERT_EQ(bv_socket_wait_readable(server_, 999, &ready), nullptr);
  EXPECT_EQ(g_last_poll_timeout, 0);
  EXPECT_FALSE(ready);
}

// Resolves "two.candidates" to 127.0.0.3 then 127.0.0.2 (same port).
int two_candidates(const char* node, const char* service, const struct addrinfo* hints,
                   struct addrinfo** result) {
  // Other names go to the real resolver, so listen_on keeps working while the override is in
  // place.
  if (node == nullptr || std::strcmp(node, "two.candidates") != 0)
    return ::getaddrinfo(node, service, hints, result);
  struct addrinfo numeric = *hints;
  // The substitutes are numeric addresses, and this flag keeps the resolver from looking up names.
  numeric.ai_flags |= AI_NUMERICHOST;
  struct addrinfo* first = nullptr;
  struct addrinfo* second = nullptr;
  if (::getaddrinfo("127.0.0.3", service, &numeric, &first) != 0) return EAI_FAIL;
  if (::getaddrinfo("127.0.0.2", service, &numeric, &second) != 0) return EAI_FAIL;
  first->ai_next = second;  // each entry is its own allocation
  *result = first;
  return 0;
}

TEST_F(SocketTest, ConnectFallsThroughToTheNextCandidate) {
  bv::low::ScopedOverride guard(bv_os_net.getaddrinfo, &two_candidates);
  uint16_t port = 0;
  listener_ = listen_on("127.0.0.2", &port);
  ASSERT_NE(listener_, nullptr);
  error_stack* es = bv_socket_connect("two.candidates", port, 0, nullptr, &client_);
  ASSERT_EQ(es, nullptr) << take_text(es);
  EXPECT_EQ(host_of(bv_socket_remote_addr(client_)), "127.0.0.2");
}

int g_connects = 0;
int failing_connect(int, const struct sockaddr*, socklen_t) {
  // The first call fails differently from later ones, so the message tells which error was kept.
  errno = ++g_connects == 1 ? ENETUNREACH : ECONNREFUSED;
  return -1;
}
int g_closes = 0;
int counting_close(int fd) {
  ++g_closes;
  // Still closes the descriptor, so counting does not leak it.
  return ::close(fd);
}

TEST_F(SocketTest, WhenEveryCandidateFailsTheFirstErrorIsReported) {
  bv::low::ScopedOverride resolver(bv_os_net.getaddrinfo, &two_candidates);
  bv::low::ScopedOverride connector(bv_os_net.connect, &failing_connect);
  bv::low::ScopedOverride closer(bv_os_net.close, &counting_close);
  // The counters are globals and outlive a test, so they are reset before use.
  g_connects = 0;
  g_closes = 0;
  error_stack* es = bv_socket_connect("two.candidates", 9, 0, nullptr, &client_);
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(client_, nullptr);
  // Two candidates give two connect attempts and two closed descriptors: a failed candidate's
  // socket is not left open.
  EXPECT_EQ(g_connects, 2);
  EXPECT_EQ(g_closes, 2);
  EXPECT_EQ(errstack_code(es), 50000);
  const std::string text = take_text(es);
  EXPECT_NE(text.find("Error connecting socket: Network is unreachable."), std::string::npos)
      << text;
}

TEST_F(SocketTest, OptionTableIsSetAndVerified) {
  uint16_t port = 0;
  listener_ = listen_on("127.0.0.2", &port);
  ASSERT_NE(listener_, nullptr);
  // One option with its value and the outcome expected when a socket is connected with it.
  struct Case {
    uint32_t kind;
    uint32_t value;
    const char* error;  // null when the connect succeeds
  };
  // The last row asks for 0x10000000, which is 268435456 bytes. The message expects 536870912,
  // twice that, because Linux doubles a requested buffer size.
  const Case cases[] = {
      {1, 0, nullptr},
      {1, 1, nullptr},
      {0, 12345, nullptr},
      {3, 1, nullptr},
      {5, 65536, nullptr},
      {6, 65536, nullptr},
      {7, 4, nullptr},
      {8, 30, nullptr},
      {9, 10, nullptr},
      // Beyond the system maximum the kernel caps the buffer.
      {5, 0x10000000, "Failed to verify buffer socket option: 7, expected 536870912, got"},
  };
  for (const Case& c : cases) {
    // A new table for each row, so an option is tested alone.
    hash_table* options = hash_table_create(HASH_TABLE_LINEAR, 4, 4, 4);
    hash_table_insert(options, &c.kind, &c.value);
    bv_socket* s = nullptr;
    error_stack* es = bv_socket_connect("127.0.0.2", port, 0, options, &s);
    hash_table_destroy(options);
    if (c.error == nullptr) {
      EXPECT_EQ(es, nullptr) << c.kind << ": " << take_text(es);
      ASSERT_NE(s, nullptr);
      bv_socket* accepted = nullptr;
      // Taking the connection off the listener keeps its queue from filling up over the rows.
      ASSERT_EQ(bv_socket_accept(listener_, 0, &accepted), nullptr);
      bv_socket_close(accepted);
      bv_socket_close(s);
    } else {
      ASSERT_NE(es, nullptr) << c.kind;
      EXPECT_EQ(s, nullptr);
      EXPECT_EQ(errstack_code(es), 50004);
      const std::string text = take_text(es);
      EXPECT_NE(text.find(c.error), std::string::npos) << text;
    }
  }
}

TEST_F(SocketTest, ListenRefusals) {
  bv_socket* s = nullptr;
  EXPECT_EQ(take_text(bv_socket_listen("127.0.0.2", 70000, 4, 0, &s)),
            "[-1] Port (70000) not in [0,65535]");
  // The port is valid here, so the refusal comes from the queue length of 0.
  EXPECT_EQ(take_text(bv_socket_listen("127.0.0.2", 0, 0, 0, &s)), "[-1] Queuelen == 0.");
  uint16_t port = 0;
  listener_ = listen_on("127.0.0.2", &port);
  ASSERT_NE(listener_, nullptr);
  // listener_ still holds this address and port, so the second bind fails.
  const std::string text = take_text(bv_socket_listen("127.0.0.2", port, 4, 0, &s));
  EXPECT_NE(text.find("Error binding socket: Address already in use."), std::string::npos)
      << text;
  EXPECT_EQ(s, nullptr);
}

int g_setfl_calls = 0;
int refusing_fcntl(int fd, int cmd, int arg) {
  // Only setting the flags is refused. Reading them still works, which limits the failure to the
  // step under test.
  if (cmd == F_SETFL) {
    ++g_setfl_calls;
    errno = EBADF;
    return -1;
  }
  return ::fcntl(fd, cmd, arg);
}

// A socket left blocking would escape every time limit of its users.
TEST_F(SocketTest, NonBlockingFlagThatCannotBeSetFailsConnectAndAccept) {
  uint16_t port = 0;
  listener_ = listen_on("127.0.0.2", &port);
  ASSERT_NE(listener_, nullptr);
  // Installed after the listener exists, so the listener itself is not affected.
  bv::low::ScopedOverride guard(bv_os_net.fcntl, &refusing_fcntl);
  g_setfl_calls = 0;
  error_stack* es = bv_socket_connect("127.0.0.2", port, BV_SOCKET_NONBLOCK, nullptr, &client_);
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(client_, nullptr);
  EXPECT_EQ(g_setfl_calls, 1);
  EXPECT_NE(take_text(es).find("Error making socket non-blocking"), std::string::npos);

  // The connect above reached the listener; its accept must fail the same way.
  es = bv_socket_accept(listener_, BV_SOCKET_NONBLOCK, &server_);
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(server_, nullptr);
  EXPECT_NE(take_text(es).find("Error making socket non-blocking"), std::string::npos);
}

TEST_F(SocketTest, DualStackListenerSeesIpv4PeersAsIpv4) {
  if (!bv::nettest::ipv6_loopback_works()) GTEST_SKIP() << "::1 does not work here";
  uint16_t port = 0;
  listener_ = listen_on("*", &port);
  ASSERT_NE(listener_, nullptr);
  // An IPv4 listener would make the checks below pass without proving anything, so the test stops
  // here if the family is wrong.
  ASSERT_EQ(bv_socket_addr_family(bv_socket_local_addr(listener_)), AF_INET6);
  ASSERT_EQ(bv_socket_connect("127.0.0.1", port, 0, nullptr, &client_), nullptr);
  ASSERT_EQ(bv_socket_accept(listener_, 0, &server_), nullptr);
  // An IPv6 socket receives this peer as a mapped address, ::ffff:127.0.0.1. It must be reported
  // as plain IPv4.
  EXPECT_EQ(bv_socket_addr_family(bv_socket_remote_addr(server_)), AF_INET);
  EXPECT_EQ(host_of(bv_socket_remote_addr(server_)), "127.0.0.1");
}

TEST_F(SocketTest, Ipv6LoopbackPair) {
  if (!bv::nettest::ipv6_loopback_works()) GTEST_SKIP() << "::1 does not work here";
  ASSERT_NO_FATAL_FAILURE(connect_pair("::1", 0));
  EXPECT_EQ(host_of(bv_socket_remote_addr(client_)), "::1");
  EXPECT_EQ(bv_socket_write(client_, "x", 1), 1);
  char c = 0;
  EXPECT_EQ(bv_socket_read(server_, &c, 1), 1);
  EXPECT_EQ(c, 'x');
}

TEST_F(SocketTest, CloseFailureIsLoggedAsWarning) {
  ASSERT_NO_FATAL_FAILURE(connect_pair("127.0.0.2", 0));
  SyslogCapture syslog;
  {
    // The replacement closes the descriptor for real and only then claims to have failed.
    bv::low::ScopedOverride guard(bv_os_net.close, +[](int fd) {
      ::close(fd);
      errno = EIO;
      return -1;
    });
    bv_socket_close(client_);
    // The socket object is gone although closing reported an error, so the pointer is cleared to
    // keep TearDown from closing it again.
    client_ = nullptr;
  }
  EXPECT_EQ(syslog.count_containing("Failed to close socket. Input/output error"), 1u);
  ASSERT_EQ(syslog.priorities().size(), 1u);
  EXPECT_EQ(syslog.priorities()[0], LOG_WARNING);
}

TEST_F(SocketTest, MisuseStopsTheProcess) {
  ASSERT_NO_FATAL_FAILURE(connect_pair("127.0.0.2", 0));
  char buffer[4];
  EXPECT_BV_ASSERT(bv_socket_read(client_, buffer, -1), "Length is negative.");
  EXPECT_BV_ASSERT(bv_socket_write(client_, buffer, -1), "Length is negative.");
  EXPECT_BV_ASSERT(bv_socket_shutdown(client_, 3), "Unknown shutdown mode.");
  EXPECT_BV_ASSERT((void)bv_socket_wait_readable(client_, 0, nullptr),
                   "p_available cannot be NULL.");
  EXPECT_BV_ASSERT(bv_socket_check(nullptr), "Socket object is NULL");
  hash_table* options = hash_table_create(HASH_TABLE_LINEAR, 4, 4, 4);
  // Kind 10 is not a known option. That is misuse, so it asserts instead of coming back as an
  // error stack, and no listener on the port is needed.
  const uint32_t kind = 10;
  const uint32_t value = 1;
  hash_table_insert(options, &kind, &value);
  bv_socket* s = nullptr;
  EXPECT_BV_ASSERT((void)bv_socket_connect("127.0.0.2", 9, 0, options, &s),
                   "Invalid socket option");
  hash_table_destroy(options);
}

}  // namespace
