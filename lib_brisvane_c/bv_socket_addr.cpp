/*
 * Turns a host and port, or a system socket address, into an owned resolver list with a cursor on
 * one candidate. Both routes end in make_addr, which stamps the object with two marks; the
 * accessors, the cursor step and the comparison verify them through bv_socket_addr_check before
 * touching the list. Text is resolved by lookup, while a binary address goes to numeric text and
 * back, so that its list comes from getaddrinfo too. Failed system calls come back as an
 * error_stack, whereas misuse goes to BV_FAIL.
 */
#include "lib_brisvane_c/bv_socket_addr.h"

#include <netinet/in.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib_brisvane_c/bv_net_i.h"
#include "lib_brisvane_c/bv_string.h"
#include "lib_brisvane_c/low/os_net.h"
#include "lib_brisvane_c/mem_thin.h"

namespace {

// The live pair marks a usable object and the dead pair a destroyed one. The values must stay
// distinct, because bv_socket_addr_check accepts only the live ones.
constexpr uint32_t kMagic1 = 0xB706E8F5;
constexpr uint32_t kMagic2 = 0xA2A0D12F;
constexpr uint32_t kDeadMagic1 = 0x48F9170A;
constexpr uint32_t kDeadMagic2 = 0x5D5F2ED0;

constexpr int kHostBuffer = 1025;
constexpr int kServiceBuffer = 32;

}  // namespace

// The marks enclose the pointers, so a write running over either end of the struct is likely to
// show up in the next check. The head and the cursor are kept apart because bv_socket_addr_next
// moves the cursor, while the release needs the head.
struct bv_socket_addr {
  uint32_t magic1;
  struct addrinfo* list;     // owned, released with freeaddrinfo
  struct addrinfo* current;  // entry of list in use
  uint32_t magic2;
};

namespace {

bv_socket_addr* make_addr(struct addrinfo* list, struct addrinfo* current) {
  auto* addr = static_cast<bv_socket_addr*>(mem_alloc(sizeof(bv_socket_addr)));
  addr->magic1 = kMagic1;
  addr->list = list;
  addr->current = current;
  addr->magic2 = kMagic2;
  return addr;
}

error_stack* lookup(const char* host, unsigned long port, bool listening, bv_socket_addr** out) {
  // A 64-bit unsigned long has at most 20 digits, which fit here with the terminator.
  char service[24];
  std::snprintf(service, sizeof service, "%lu", port);
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = 0;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_ADDRCONFIG | (listening ? AI_PASSIVE : 0);
  const char* node = host;
  // A null node together with AI_PASSIVE makes getaddrinfo return the wildcard addresses. When
  // connecting, "*" gets no such treatment and is looked up as it stands.
  if (listening && host != nullptr && strcasecmp(host, "*") == 0) node = nullptr;

  struct addrinfo* list = nullptr;
  int rc = bv_os_net.getaddrinfo(node, service, &hints, &list);
  if (rc != 0) {
    // A numeric host never costs a name lookup; a name gets the resolver.
    hints.ai_flags &= ~AI_NUMERICHOST;
    list = nullptr;
    // Cleared so that a nonzero errno after the second call cannot be a leftover from the first
    // attempt or from earlier code.
    errno = 0;
    rc = bv_os_net.getaddrinfo(node, service, &hints, &list);
  }
  if (rc != 0) {
    // Copied at once, since building the error stack may itself change errno. A nonzero value
    // describes the failure better than the resolver code, so it replaces both the code and the
    // text.
    int saved_errno = errno;
    error_stack* es = errstack_create(rc, "Internal reference #F537B4C2.");
    if (saved_errno != 0) {
      errstack_set_code(es, bv_error_code_from_errno(saved_errno));
      errstack_add(es, "%s.", bv_error_text(saved_errno));
    } else {
      errstack_add(es, "%s.", gai_strerror(rc));
    }
    errstack_add(es, "Error creating socket address \"%s\".", host != nullptr ? host : "");
    return es;
  }
  struct addrinfo* current = list;
  // Picks the first IPv6 entry wherever it stands in the list; without one the cursor stays on the
  // head. bv_socket_addr_next continues from the chosen entry.
  if (listening) {
    for (struct addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
      if (entry->ai_family == AF_INET6) {
        current = entry;
        break;
      }
    }
  }
  *out = make_addr(list, current);
  return nullptr;
}

// The address bytes of a candidate and their count (4 or 16).
const unsigned char* address_bytes(const struct addrinfo* entry, size_t* count) {
  // Anything other than AF_INET is read as IPv6, so the caller must have ruled out other families
  // first.
  if (entry->ai_family == AF_INET) {
    *count = 4;
    return reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const struct sockaddr_in*>(entry->ai_addr)->sin_addr);
  }
  *count = 16;
  return reinterpret_cast<const unsigned char*>(
      &reinterpret_cast<const struct sockaddr_in6*>(entry->ai_addr)->sin6_addr);
}

// Tests for ten zero bytes followed by two 0xFF bytes; the remaining four bytes of such an address
// are the IPv4 address. The argument must point to at least 12 readable bytes.
bool is_v4_mapped(const unsigned char* bytes16) {
  static const unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(bytes16, kPrefix, sizeof kPrefix) == 0;
}

}  // namespace

void bv_socket_addr_check(const bv_socket_addr* addr) {
  if (addr == nullptr) BV_FAIL("NULL socket address object!");
  else if (addr->magic1 != kMagic1) BV_FAIL("Invalid header magic");
  else if (addr->magic2 != kMagic2) BV_FAIL("Invalid footer magic");
}

error_stack* bv_socket_addr_create_host(const char* host, unsigned long port,
                                        bv_socket_addr** out) {
  *out = nullptr;
  return lookup(host, port, false, out);
}

error_stack* bv_socket_addr_create_listen(const char* host, unsigned long port,
                                          bv_socket_addr** out) {
  *out = nullptr;
  return lookup(host, port, true, out);
}

error_stack* bv_socket_addr_create(const struct sockaddr* addr, socklen_t length,
                                   bv_socket_addr** out) {
  *out = nullptr;
  char host[kHostBuffer];
  char service[kServiceBuffer];
  // The numeric flags keep both directions free of name lookups: the address becomes digits here
  // and is parsed back below.
  int rc = bv_os_net.getnameinfo(addr, length, host, sizeof host, service, sizeof service,
                                 NI_NUMERICHOST | NI_NUMERICSERV);
  if (rc == 0) {
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    // A dual-stack peer speaking IPv4 is seen as the plain IPv4 address.
    if (length >= static_cast<socklen_t>(sizeof(struct sockaddr_in6)) &&
        addr->sa_family == AF_INET6 &&
        is_v4_mapped(reinterpret_cast<const unsigned char*>(
            &reinterpret_cast<const struct sockaddr_in6*>(addr)->sin6_addr))) {
      hints.ai_family = AF_INET;
      hints.ai_flags |= AI_V4MAPPED;
      // getnameinfo wrote "::ffff:a.b.c.d"; the IPv4 resolver wants the tail.
      const char* tail = std::strrchr(host, ':');
      if (tail != nullptr) std::memmove(host, tail + 1, std::strlen(tail + 1) + 1);
    }
    struct addrinfo* list = nullptr;
    rc = bv_os_net.getaddrinfo(host, service, &hints, &list);
    if (rc == 0) {
      *out = make_addr(list, list);
      return nullptr;
    }
  }
  // Reached when either call failed; rc holds the result of whichever call ran last.
  error_stack* es = errstack_create(rc, "Internal reference #FB4A9173.");
  errstack_add(es, "%s.", gai_strerror(rc));
  errstack_add(es, "Error creating socket address.");
  return es;
}

int bv_socket_addr_family(const bv_socket_addr* addr) {
  bv_socket_addr_check(addr);
  int family = addr->current->ai_family;
  if (family != AF_INET && family != AF_INET6) BV_FAIL("Invalid socket address family.");
  return family;
}

int bv_socket_addr_socktype(const bv_socket_addr* addr) {
  bv_socket_addr_check(addr);
  return addr->current->ai_socktype;
}

int bv_socket_addr_protocol(const bv_socket_addr* addr) {
  bv_socket_addr_check(addr);
  return addr->current->ai_protocol;
}

// The pointer leads into the list owned by addr. It stays valid when the cursor moves on, but not
// after bv_socket_addr_destroy.
const struct sockaddr* bv_socket_addr_sockaddr(const bv_socket_addr* addr) {
  bv_socket_addr_check(addr);
  return addr->current->ai_addr;
}

socklen_t bv_socket_addr_length(const bv_socket_addr* addr) {
  bv_socket_addr_check(addr);
  return addr->current->ai_addrlen;
}

error_stack* bv_socket_addr_host(const bv_socket_addr* addr, rope* host) {
  bv_socket_addr_check(addr);
  if (host == nullptr) BV_FAIL("NULL host rope.");
  // Cleared before the system call, so a failure leaves an empty rope and not the previous text.
  rope_clear(host);
  char text[kHostBuffer];
  int rc = bv_os_net.getnameinfo(addr->current->ai_addr, addr->current->ai_addrlen, text,
                                 sizeof text, nullptr, 0, NI_NUMERICHOST);
  if (rc != 0) {
    error_stack* es = errstack_create(rc, "%s.", gai_strerror(rc));
    errstack_add(es, "Error getting socket address host.");
    return es;
  }
  rope_set_text(host, text);
  return nullptr;
}

error_stack* bv_socket_addr_port(const bv_socket_addr* addr, uint16_t* port) {
  bv_socket_addr_check(addr);
  if (port == nullptr) BV_FAIL("NULL port argument.");
  char text[kServiceBuffer];
  // Passing no host buffer asks for the service alone, and NI_NUMERICSERV yields digits instead of
  // a service name, which the conversion below relies on.
  int rc = bv_os_net.getnameinfo(addr->current->ai_addr, addr->current->ai_addrlen, nullptr, 0,
                                 text, sizeof text, NI_NUMERICSERV);
  if (rc != 0) {
    error_stack* es = errstack_create(rc, "%s.", gai_strerror(rc));
    errstack_add(es, "Error determining socket address port.");
    return es;
  }
  const char* problem = bv_string_to_u16(text, port);
  if (problem != nullptr) return errstack_create(50003, "%s", problem);
  return nullptr;
}

bool bv_socket_addr_next(bv_socket_addr* addr) {
  bv_socket_addr_check(addr);
  if (addr->current->ai_next == nullptr) return false;
  addr->current = addr->current->ai_next;
  return true;
}

// Compares address bytes only; ports and socket types play no part. Differing bits are found by
// XOR, first over whole bytes and then over the leading bits of the next byte.
bool bv_socket_addr_match(const bv_socket_addr* a, const bv_socket_addr* b, uint8_t width) {
  bv_socket_addr_check(a);
  bv_socket_addr_check(b);
  const struct addrinfo* ea = a->current;
  const struct addrinfo* eb = b->current;
  for (const struct addrinfo* e : {ea, eb}) {
    if (e->ai_family != AF_INET && e->ai_family != AF_INET6) BV_FAIL("Invalid protocol");
  }
  size_t na = 0;
  size_t nb = 0;
  const unsigned char* pa = address_bytes(ea, &na);
  const unsigned char* pb = address_bytes(eb, &nb);
  // This test comes before the width test, so an IPv4 and an unmapped IPv6 address do not match
  // even at width 0. Skipping 12 bytes leaves the 4 IPv4 bytes, and count below becomes 4.
  if (na != nb) {
    // Mixed families: only an IPv4-mapped IPv6 address can match.
    if (na == 16) {
      if (!is_v4_mapped(pa)) return false;
      pa += 12;
    } else {
      if (!is_v4_mapped(pb)) return false;
      pb += 12;
    }
  }
  const size_t count = na < nb ? na : nb;
  if (width == 0) return true;
  // A width beyond the address means all of it, so 255 compares 32 bits for IPv4 and 128 for IPv6.
  // Below this line width / 8 is less than count, which keeps diff[whole] within the filled part.
  if (width >= 8 * count) return std::memcmp(pa, pb, count) == 0;
  unsigned char diff[16];
  for (size_t i = 0; i < count; ++i) diff[i] = pa[i] ^ pb[i];
  const size_t whole = width / 8;
  for (size_t i = 0; i < whole; ++i) {
    if (diff[i] != 0) return false;
  }
  const unsigned bits = width % 8;
  if (bits != 0) {
    const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - bits));
    if ((diff[whole] & mask) != 0) return false;
  }
  return true;
}

bool bv_socket_addr_equal(const bv_socket_addr* a, const bv_socket_addr* b) {
  return bv_socket_addr_match(a, b, 255);
}

// Releases the list from its head, wherever the cursor stands, and overwrites the marks before the
// memory goes back.
void bv_socket_addr_destroy(bv_socket_addr* addr) {
  bv_socket_addr_check(addr);
  if (addr->list != nullptr) bv_os_net.freeaddrinfo(addr->list);
  addr->list = nullptr;
  addr->current = nullptr;
  addr->magic1 = kDeadMagic1;
  addr->magic2 = kDeadMagic2;
  mem_free(addr);
}
