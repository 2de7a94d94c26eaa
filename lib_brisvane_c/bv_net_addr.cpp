/*
 * Keeps a resolved network address in a checked heap record, turns it into text, compares it and
 * matches it against comma-separated filter patterns. Records come from bv_net_addr_resolve,
 * belong to the caller and end in bv_net_addr_destroy. For matching and comparing, an address is
 * first split into numeric fields, so IPv4 and IPv6 share one masking routine. Functions that can
 * fail at run time return an error stack, with NULL for success, while broken records and wrong
 * arguments go to BV_FAIL. System calls go through the bv_os_net table.
 */
#include "lib_brisvane_c/bv_net_addr.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_net_i.h"
#include "lib_brisvane_c/i_stream.h"
#include "lib_brisvane_c/low/os_net.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/parse.h"

namespace {

constexpr uint32_t kMagic1 = 0x9A9BB875;
constexpr uint32_t kMagic2 = 0x9210C0FD;
// Written over the live pair just before the record is freed, so that a record already destroyed
// does not pass for a live one.
constexpr uint32_t kDeadMagic1 = 0x6564478A;
constexpr uint32_t kDeadMagic2 = 0x6DEF3F02;

// Includes the terminating zero: local_host_name offers the system one byte less.
constexpr int kHostBuffer = 1025;
constexpr int kConversionError = 50011;
constexpr int kUnsupported = 50008;
constexpr int kIpv6ShorthandError = 50002;

}  // namespace

struct bv_net_addr_t {
  uint32_t magic1;
  int family;
  struct sockaddr_storage address;
  // Bytes of address really in use, as reported by getaddrinfo; getnameinfo needs this and not the
  // size of the storage.
  uint32_t length;
  uint32_t magic2;
};

namespace {

// Address fields for matching: IPv4 4 x 8 bits, IPv6 8 x 16 bits.
struct Fields {
  unsigned count = 0;
  unsigned bits = 0;
  // IPv4 fills only the first four; the rest must stay zero because bv_net_addr_equal compares all
  // eight.
  uint32_t value[8] = {};
};

// Every family other than AF_INET is read as IPv6, so callers must rule out further families
// first.
Fields fields_of(const bv_net_addr_t* addr) {
  Fields f;
  if (addr->family == AF_INET) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const struct sockaddr_in*>(&addr->address)->sin_addr);
    f.count = 4;
    f.bits = 8;
    for (unsigned i = 0; i < 4; ++i) f.value[i] = bytes[i];
  } else {
    const auto* bytes = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const struct sockaddr_in6*>(&addr->address)->sin6_addr);
    f.count = 8;
    f.bits = 16;
    // The bytes are in network order and are joined by hand, so the host's byte order does not
    // matter: 0x20 and 0x01 give 0x2001.
    for (unsigned i = 0; i < 8; ++i) f.value[i] = (uint32_t{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  }
  return f;
}

// Compares the leading width bits, field by field. For IPv4 and width 20, fields 0 and 1 get mask
// 255, field 2 has top = 4 and gets (255 << 4) & 255 = 240, and field 3 gets 0. Width 0 matches
// any address.
bool masked_equal(const Fields& address, const Fields& pattern, unsigned width) {
  if (width > address.count * address.bits) BV_FAIL("Mask exceeds field width!");
  const uint32_t full = (1u << address.bits) - 1;
  for (unsigned i = 0; i < address.count; ++i) {
    uint32_t mask = 0;
    if (width >= (i + 1) * address.bits) {
      mask = full;
    } else if (width > i * address.bits) {
      const unsigned top = width - i * address.bits;
      mask = (full << (address.bits - top)) & full;
    }
    if (((address.value[i] ^ pattern.value[i]) & mask) != 0) return false;
  }
  return true;
}

// The search resumes behind the inserted text, so a replacement is not scanned again. from must
// not be empty, or the loop would never end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Keeps empty pieces, and n separators give n + 1 of them. Callers depend on this: an empty piece
// reveals a double comma in a filter list and the gap of "::" in a pattern.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    pieces.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return pieces;
    start = at + 1;
  }
}

std::string join(const std::vector<std::string>& pieces) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += ',';
    out += pieces[i];
  }
  return out;
}

// Expands the "::" shorthand of every IPv6 pattern to eight groups.
error_stack* normalise_ipv6(std::string list, std::string* out) {
  // These edits give each pattern a group at both ends, so that "::" is the only gap left: "::1"
  // becomes "0::1", and "fe80::/10" becomes "fe80::0/10".
  if (!list.empty() && list.front() == ':') list.insert(0, "0");
  if (!list.empty() && list.back() == ':') list.push_back('0');
  list = replace_all(list, ":/", ":0/");
  list = replace_all(list, ",:", ",0:");
  list = replace_all(list, ":,", ":0,");
  std::vector<std::string> patterns = split(list, ',');
  for (std::string& pattern : patterns) {
    unsigned groups = 0;
    for (const std::string& piece : split(pattern, ':')) {
      if (!piece.empty()) ++groups;
    }
    // Patterns with too many groups also pass through here; the parser rejects them when something
    // other than a comma follows the eighth group.
    if (groups >= 8) continue;
    const size_t at = pattern.find("::");
    if (at == std::string::npos)
      return errstack_create(kIpv6ShorthandError,
                             "Error Parsing address: Missing :: from shorthand IPv6 address");
    // For "fe80::0/10" two groups are present, so the fill is a colon and six times "0:", giving
    // "fe80:0:0:0:0:0:0:0/10" with eight groups.
    std::string fill = ":";
    for (unsigned i = groups; i < 8; ++i) fill += "0:";
    pattern.replace(at, 2, fill);
  }
  *out = join(patterns);
  return nullptr;
}

struct StreamDeleter {
  void operator()(i_stream* in) const { is_destroy(in); }
};
struct RopeDeleter {
  void operator()(rope* r) const { rope_destroy(r); }
};

// Reads one pattern of the address's family and compares it.
error_stack* read_pattern(i_stream* in, const Fields& address, bool* matched) {
  const bool v4 = address.bits == 8;
  const uint32_t limit = v4 ? 255 : 0xFFFF;
  Fields pattern;
  pattern.count = address.count;
  pattern.bits = address.bits;
  for (unsigned i = 0; i < address.count; ++i) {
    if (i > 0) {
      if (error_stack* es = pa_expect_text(in, v4 ? "." : ":", true)) return es;
    }
    if (is_peek(in) == '*') {
      is_next_char(in);
      // Copying the address's own value makes this field equal under whatever mask applies.
      pattern.value[i] = address.value[i];
      continue;
    }
    uint32_t value = 0;
    error_stack* es = v4 ? pa_decimal_number(in, 0, true, &value)
                         : pa_hex_number(in, 0, PA_HEX_MIXED, true, &value);
    if (es != nullptr) return es;
    if (value > limit)
      return errstack_create(-1, v4 ? "IPv4 field value is greater than 255."
                                    : "IPv6 field value is greater than 0xFFFF.");
    pattern.value[i] = value;
  }
  // Without a /width every bit counts.
  uint32_t width = address.count * address.bits;
  if (is_peek(in) == '/') {
    is_next_char(in);
    if (error_stack* es = pa_decimal_number(in, 0, true, &width)) return es;
    // Reported as an error here because the width comes from the filter text; masked_equal would
    // treat it as a BV_FAIL.
    if (width > address.count * address.bits)
      return errstack_create(-1, v4 ? "Mask /width value is greater than 32."
                                    : "Mask /width value is greater than 128.");
  }
  // Only ever set to true, so a later pattern that does not match cannot undo an earlier hit.
  if (masked_equal(address, pattern, width)) *matched = true;
  return nullptr;
}

error_stack* match_list(const std::string& list, const Fields& address, bool* matched) {
  // Declared before the stream so that it is destroyed after it; the stream is attached to this
  // rope.
  std::unique_ptr<rope, RopeDeleter> text(rope_create_from_text(list.c_str()));
  std::unique_ptr<i_stream, StreamDeleter> in(is_create());
  is_attach_rope(in.get(), text.get());
  // Reading goes on after a match, so a malformed later pattern still yields an error, possibly
  // with matched already true.
  for (;;) {
    if (error_stack* es = read_pattern(in.get(), address, matched)) return es;
    const int next = is_peek(in.get());
    if (next == IS_END) return nullptr;
    if (next != ',') return errstack_create(-1, "Expecting EOS or comma.");
    is_next_char(in.get());
  }
}

error_stack* resolve_error(int rc, int saved_errno, const char* host) {
  error_stack* es = nullptr;
  // A system error takes precedence over the resolver's code, so the caller must clear errno
  // before the lookup and hand over the value it left.
  if (saved_errno != 0)
    es = errstack_create(bv_error_code_from_errno(saved_errno), "%s.", bv_error_text(saved_errno));
  else
    es = errstack_create(rc, "%s.", gai_strerror(rc));
  errstack_add(es, "Error resolving address \"%s\".", host != nullptr ? host : "");
  return es;
}

// Taking the array by reference keeps sizeof at the full buffer size. gethostname may leave a
// truncated name unterminated, so the buffer is zeroed and its last byte withheld.
void local_host_name(char (&name)[kHostBuffer]) {
  std::memset(name, 0, sizeof name);
  if (bv_os_net.gethostname(name, sizeof name - 1) != 0)
    BV_FAIL("gethostname() failed (errno=%d).", errno);
}

}  // namespace

void bv_net_addr_check(const bv_net_addr_t* addr) {
  if (addr == nullptr) BV_FAIL("NULL network address object!");
  else if (addr->magic1 != kMagic1) BV_FAIL("Invalid header magic");
  else if (addr->magic2 != kMagic2) BV_FAIL("Invalid footer magic");
}

// Only the first result of the lookup is kept. Family 0 is AF_UNSPEC and accepts any family. On
// failure *out stays NULL.
error_stack* bv_net_addr_resolve(const char* host, int family, bool names_allowed,
                                 bv_net_addr_t** out) {
  *out = nullptr;
  struct addrinfo hints {};
  hints.ai_family = family;
  hints.ai_socktype = 0;
  // AI_NUMERICHOST restricts host to numeric addresses, so no name service is asked.
  hints.ai_flags = names_allowed ? AI_CANONNAME : AI_NUMERICHOST;
  struct addrinfo* list = nullptr;
  errno = 0;
  const int rc = bv_os_net.getaddrinfo(host, nullptr, &hints, &list);
  if (rc != 0) return resolve_error(rc, errno, host);
  // The copy below goes into a fixed-size storage. Passing 0 for errno makes the error text come
  // from EAI_FAMILY.
  if (list->ai_addrlen > sizeof(struct sockaddr_storage)) {
    bv_os_net.freeaddrinfo(list);
    return resolve_error(EAI_FAMILY, 0, host);
  }
  auto* addr = static_cast<bv_net_addr_t*>(mem_alloc(sizeof(bv_net_addr_t)));
  std::memset(addr, 0, sizeof *addr);
  addr->magic1 = kMagic1;
  addr->family = list->ai_family;
  std::memcpy(&addr->address, list->ai_addr, list->ai_addrlen);
  addr->length = list->ai_addrlen;
  addr->magic2 = kMagic2;
  bv_os_net.freeaddrinfo(list);
  *out = addr;
  return nullptr;
}

int bv_net_addr_family(const bv_net_addr_t* addr) {
  bv_net_addr_check(addr);
  return addr->family;
}

// Kind 0 gives the numeric form; kind 1 looks up a name, and getnameinfo falls back to the numeric
// form when there is none. text is changed only on success.
error_stack* bv_net_addr_to_text(const bv_net_addr_t* addr, int kind, rope* text) {
  bv_net_addr_check(addr);
  int flags = 0;
  if (kind == 0) flags = NI_NUMERICHOST;
  else if (kind != 1) BV_FAIL("Invalid resolve type requested.");
  char host[kHostBuffer];
  const int rc = bv_os_net.getnameinfo(reinterpret_cast<const struct sockaddr*>(&addr->address),
                                       addr->length, host, sizeof host, nullptr, 0, flags);
  if (rc != 0) {
    error_stack* es = errstack_create(kConversionError, "%s.", gai_strerror(rc));
    errstack_add(es, "Error converting network address.");
    return es;
  }
  rope_set_text(text, host);
  return nullptr;
}

// Accepts numeric addresses only and swallows the error details. family is written as soon as the
// text resolves, even if converting it back then fails.
bool bv_net_addr_lookup_text(const char* text, rope* out, int* family) {
  rope_clear(out);
  bv_net_addr_t* addr = nullptr;
  if (error_stack* es = bv_net_addr_resolve(text, 0, false, &addr)) {
    errstack_destroy(es);
    return false;
  }
  *family = addr->family;
  error_stack* es = bv_net_addr_to_text(addr, 0, out);
  bv_net_addr_destroy(addr);
  if (es != nullptr) {
    errstack_destroy(es);
    return false;
  }
  return true;
}

error_stack* bv_net_addr_local(int family, bv_net_addr_t** out) {
  char name[kHostBuffer];
  local_host_name(name);
  return bv_net_addr_resolve(name, family, true, out);
}

error_stack* bv_net_addr_local_name(rope* name) {
  char host[kHostBuffer];
  local_host_name(host);
  bv_net_addr_t* addr = nullptr;
  if (error_stack* es = bv_net_addr_resolve(host, 0, true, &addr)) {
    // The plain host name serves as fallback, so name is filled in even when an error is returned.
    rope_set_text(name, host);
    return es;
  }
  error_stack* es = bv_net_addr_to_text(addr, 1, name);
  bv_net_addr_destroy(addr);
  if (es != nullptr) {
    rope_set_text(name, host);
    errstack_add(es, "Error converting local network address.");
  }
  return es;
}

error_stack* bv_net_addr_match_filters(const bv_net_addr_t* addr, const char* filters,
                                       bool* matched) {
  bv_net_addr_check(addr);
  *matched = false;
  // Only a filter consisting of nothing but "*" matches every family; inside a list, a lone "*"
  // has no marker and is dropped below.
  if (std::strcmp(filters, "*") == 0) {
    *matched = true;
    return nullptr;
  }
  if (addr->family != AF_INET && addr->family != AF_INET6)
    return errstack_create(kUnsupported, "Unsupported matching for address family");
  const char marker = addr->family == AF_INET ? '.' : ':';
  std::vector<std::string> retained;
  for (const std::string& piece : split(filters, ',')) {
    if (piece.empty())
      return errstack_create(kUnsupported, "Error parsing filters. \nCheck for double commas");
    // The marker picks out the patterns of the address's own family, so one list can serve both.
    if (piece.find(marker) != std::string::npos) retained.push_back(piece);
  }
  // Having no pattern for this family is a plain non-match, not an error.
  if (retained.empty()) return nullptr;
  std::string list = join(retained);
  if (addr->family == AF_INET6) {
    // list can be both input and output because it is passed by value and out is written last.
    if (error_stack* es = normalise_ipv6(list, &list)) return es;
  }
  return match_list(list, fields_of(addr), matched);
}

// Compares family and address bits only; ports and IPv6 scope play no part. Addresses of other
// families are never equal, not even to themselves.
bool bv_net_addr_equal(const bv_net_addr_t* a, const bv_net_addr_t* b) {
  bv_net_addr_check(a);
  bv_net_addr_check(b);
  if (a->family != b->family) return false;
  if (a->family != AF_INET && a->family != AF_INET6) return false;
  const Fields fa = fields_of(a);
  const Fields fb = fields_of(b);
  return std::memcmp(fa.value, fb.value, sizeof fa.value) == 0;
}

void bv_net_addr_destroy(bv_net_addr_t* addr) {
  // Rejects NULL and damaged records before anything is overwritten or freed.
  bv_net_addr_check(addr);
  addr->family = 0;
  addr->length = 0;
  addr->magic1 = kDeadMagic1;
  addr->magic2 = kDeadMagic2;
  mem_free(addr);
}
