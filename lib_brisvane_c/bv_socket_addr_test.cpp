/*
 * Checks address creation, the accessors, prefix matching and the handling of misuse, mostly
 * against the system's real resolver. The fixture builds addresses in two ways: host resolves
 * text, while concrete goes through a binary sockaddr, and the two treat IPv4-mapped addresses
 * differently. A counting wrapper in the bv_os_net table shows how many resolver calls a lookup
 * makes. Expectations that need IPv6 depend on whether the machine's IPv6 loopback works.
 */
#include "lib_brisvane_c/bv_socket_addr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "lib_brisvane_c/bv_net_test_util.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/low/os_net.h"

namespace {

using bv::nettest::take_text;

class SocketAddrTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv::nettest::init(); }

  // The expectation does not end the test, so a failed lookup is reported here and the caller
  // receives null. The error text is taken only on failure, because a passing expectation does not
  // evaluate its streamed message.
  static bv_socket_addr* host(const char* text, unsigned long port = 80) {
    bv_socket_addr* addr = nullptr;
    error_stack* es = bv_socket_addr_create_host(text, port, &addr);
    EXPECT_EQ(es, nullptr) << take_text(es);
    return addr;
  }

  // An address of one concrete end from a numeric text.
  static bv_socket_addr* concrete(const char* text, uint16_t port) {
    // Large enough and suitably aligned for either family; zeroing it also clears the IPv6 flow
    // and scope fields that are not set below.
    struct sockaddr_storage storage {};
    socklen_t length = 0;
    // A colon appears in every IPv6 text and in no dotted IPv4 text, so it decides the family.
    if (std::strchr(text, ':') != nullptr) {
      auto* a6 = reinterpret_cast<struct sockaddr_in6*>(&storage);
      a6->sin6_family = AF_INET6;
      a6->sin6_port = htons(port);
      EXPECT_EQ(inet_pton(AF_INET6, text, &a6->sin6_addr), 1);
      // Must be the full IPv6 size, since bv_socket_addr_create looks for a mapped address only
      // when the length covers sockaddr_in6.
      length = sizeof *a6;
    } else {
      auto* a4 = reinterpret_cast<struct sockaddr_in*>(&storage);
      a4->sin_family = AF_INET;
      a4->sin_port = htons(port);
      EXPECT_EQ(inet_pton(AF_INET, text, &a4->sin_addr), 1);
      length = sizeof *a4;
    }
    bv_socket_addr* addr = nullptr;
    error_stack* es =
        bv_socket_addr_create(reinterpret_cast<struct sockaddr*>(&storage), length, &addr);
    EXPECT_EQ(es, nullptr) << take_text(es);
    return addr;
  }

  static std::string host_text(const bv_socket_addr* addr) {
    // The rope starts with other text to prove that bv_socket_addr_host replaces the content and
    // does not append to it.
    rope* text = rope_create_from_text("stale");
    error_stack* es = bv_socket_addr_host(addr, text);
    EXPECT_EQ(es, nullptr) << take_text(es);
    std::string out = rope_data(text);
    rope_destroy(text);
    return out;
  }
};

// Counts resolver calls and records their flags.
int g_lookups = 0;
// Overwritten by each call, so after a lookup with two attempts it shows the flags of the second.
int g_last_flags = 0;
int counting_getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                         struct addrinfo** result) {
  ++g_lookups;
  g_last_flags = hints->ai_flags;
  return ::getaddrinfo(node, service, hints, result);
}

TEST_F(SocketAddrTest, NumericHostResolvesWithoutNameLookupAndNameOnSecondAttempt) {
  // The address code calls getaddrinfo through this table entry, so replacing it is enough to
  // observe each attempt.
  bv::low::ScopedOverride guard(bv_os_net.getaddrinfo, &counting_getaddrinfo);
  g_lookups = 0;
  bv_socket_addr* addr = host("127.0.0.1", 8080);
  EXPECT_EQ(g_lookups, 1);
  // Equality, not a bit test, also proves that AI_PASSIVE is absent when connecting.
  EXPECT_EQ(g_last_flags, AI_NUMERICHOST | AI_NUMERICSERV | AI_ADDRCONFIG);
  EXPECT_EQ(bv_socket_addr_family(addr), AF_INET);
  EXPECT_EQ(host_text(addr), "127.0.0.1");
  uint16_t port = 0;
  EXPECT_EQ(bv_socket_addr_port(addr, &port), nullptr);
  EXPECT_EQ(port, 8080);
  EXPECT_EQ(bv_socket_addr_socktype(addr), SOCK_STREAM);
  // A single candidate: next leaves the cursor where it was.
  EXPECT_FALSE(bv_socket_addr_next(addr));
  EXPECT_EQ(host_text(addr), "127.0.0.1");
  bv_socket_addr_destroy(addr);

  g_lookups = 0;
  addr = host("localhost", 81);
  // The numeric attempt fails for a name and the second call resolves it, this time without
  // AI_NUMERICHOST.
  EXPECT_EQ(g_lookups, 2);
  EXPECT_EQ(g_last_flags, AI_NUMERICSERV | AI_ADDRCONFIG);
  bv_socket_addr_destroy(addr);
}

TEST_F(SocketAddrTest, ListenOnWildcardPrefersIpv6) {
  bv_socket_addr* addr = nullptr;
  ASSERT_EQ(bv_socket_addr_create_listen("*", 0, &addr), nullptr);
  // AI_ADDRCONFIG leaves IPv6 out when no interface has it.
  const int expected = bv::nettest::ipv6_loopback_works() ? AF_INET6 : AF_INET;
  EXPECT_EQ(bv_socket_addr_family(addr), expected);
  EXPECT_EQ(host_text(addr), expected == AF_INET6 ? "::" : "0.0.0.0");
  bv_socket_addr_destroy(addr);
}

TEST_F(SocketAddrTest, LookupFailureNamesTheHost) {
  // A non-null start value proves that the create call clears the out-parameter even when it
  // fails. The pointer is never dereferenced.
  bv_socket_addr* addr = reinterpret_cast<bv_socket_addr*>(0x1);
  error_stack* es = bv_socket_addr_create_host("no-such-host.invalid", 80, &addr);
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(addr, nullptr);
  const std::string text = take_text(es);
  EXPECT_NE(text.find("Internal reference #F537B4C2."), std::string::npos) << text;
  EXPECT_NE(text.find("Error creating socket address \"no-such-host.invalid\"."), std::string::npos)
      << text;
}

TEST_F(SocketAddrTest, MappedPeerIsSeenAsIpv4) {
  bv_socket_addr* addr = concrete("::ffff:10.1.2.3", 4000);
  EXPECT_EQ(bv_socket_addr_family(addr), AF_INET);
  EXPECT_EQ(host_text(addr), "10.1.2.3");
  uint16_t port = 0;
  EXPECT_EQ(bv_socket_addr_port(addr, &port), nullptr);
  EXPECT_EQ(port, 4000);
  bv_socket_addr_destroy(addr);

  // An IPv6 address without the mapped prefix must keep its family and its text.
  addr = concrete("2001:db8::1", 4001);
  EXPECT_EQ(bv_socket_addr_family(addr), AF_INET6);
  EXPECT_EQ(host_text(addr), "2001:db8::1");
  bv_socket_addr_destroy(addr);
}

TEST_F(SocketAddrTest, MatchByWidth) {
  struct Case {
    const char* a;
    const char* b;
    int width;
    bool match;
  };
  // The widths sit on both sides of the first differing bit. 2001:db8::1 and ::2 end in 01 and 10
  // in binary, so 126 bits agree and the 127th differs; db8 and db9 differ in bit 32 only, so
  // width 31 matches and width 32 does not.
  const Case cases[] = {
      {"10.1.2.3", "10.1.200.4", 0, true},       {"10.1.2.3", "10.1.200.4", 16, true},
      {"10.1.2.3", "10.1.200.4", 17, false},     {"10.1.2.3", "10.1.200.4", 255, false},
      {"10.1.2.3", "10.1.2.3", 255, true},       {"10.1.2.3", "::ffff:10.1.2.3", 0, true},
      {"10.1.2.3", "::ffff:10.1.2.3", 31, true}, {"10.1.2.3", "::ffff:10.1.2.3", 255, true},
      {"10.1.2.3", "2001:db8::1", 8, false},     {"2001:db8::1", "2001:db8::2", 126, true},
      {"2001:db8::1", "2001:db8::2", 127, false}, {"2001:db8::1", "2001:db8::2", 255, false},
      {"2001:db8::1", "2001:db9::1", 31, true},  {"2001:db8::1", "2001:db9::1", 32, false},
  };
  const bool v6 = bv::nettest::ipv6_loopback_works();
  for (const Case& c : cases) {
    // IPv6 cases need an IPv6 stack (the resolver asks for a configured one).
    if (!v6 && (std::strchr(c.a, ':') || std::strchr(c.b, ':'))) continue;
    // Resolved (not concrete) addresses keep the IPv6 form of a mapped one.
    bv_socket_addr* a = std::strchr(c.a, ':') ? host(c.a) : concrete(c.a, 1);
    bv_socket_addr* b = std::strchr(c.b, ':') ? host(c.b) : concrete(c.b, 1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(bv_socket_addr_match(a, b, static_cast<uint8_t>(c.width)), c.match)
        << c.a << " " << c.b << " /" << c.width;
    // Swapping the arguments covers both mixed-family branches and shows that the result does not
    // depend on the order.
    EXPECT_EQ(bv_socket_addr_match(b, a, static_cast<uint8_t>(c.width)), c.match)
        << c.b << " " << c.a << " /" << c.width;
    bv_socket_addr_destroy(a);
    bv_socket_addr_destroy(b);
  }
}

TEST_F(SocketAddrTest, MisuseStopsTheProcess) {
  EXPECT_BV_ASSERT(bv_socket_addr_check(nullptr), "NULL socket address object!");
  // A valid address is needed here, because the object check runs before the test of the other
  // argument and would otherwise give a different message.
  bv_socket_addr* addr = host("127.0.0.1");
  EXPECT_BV_ASSERT((void)bv_socket_addr_host(addr, nullptr), "NULL host rope.");
  EXPECT_BV_ASSERT((void)bv_socket_addr_port(addr, nullptr), "NULL port argument.");
  bv_socket_addr_destroy(addr);
}

}  // namespace
