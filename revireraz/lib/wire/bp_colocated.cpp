/*
 * Decides whether the client at the other end of a connection runs on this host as the server's
 * user, and whether a path it names is acceptable. The peer check turns both ends of the
 * connection into endpoints, looks the client's own socket up through bp_socket_table_lookup and
 * compares the owner found with the process's user. By default that lookup reads the kernel's two
 * TCP tables and parses them line by line. IPv4 addresses are held in mapped IPv6 form throughout,
 * so one comparison serves both tables. The path check stands apart and uses no connection.
 */
#include "revireraz/lib/wire/bp_colocated.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "lib_brisvane_c/bv_net_addr.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/os_file.h"
#include "lib_brisvane_c/low/os_proc.h"
#include "lib_brisvane_c/rope.h"
#include "revireraz/lib/bp_error.h"

namespace {

// The table writes each 32-bit word of an address as the host reads it from
// memory, in hexadecimal.
bool parse_address(const std::string& text, uint8_t out[16]) {
  // Eight hexadecimal digits make one word: one word is an IPv4 address, four are an IPv6 address,
  // and any other length is refused.
  const size_t words = text.size() / 8;
  if ((words != 1 && words != 4) || text.size() % 8 != 0) return false;
  uint8_t bytes[16] = {};
  for (size_t w = 0; w < words; ++w) {
    char* end = nullptr;
    const std::string cell = text.substr(w * 8, 8);
    const unsigned long value = std::strtoul(cell.c_str(), &end, 16);
    // strtoul stops at the first character it cannot use, so a cell such as "0100007G" ends early
    // and the address is refused.
    if (end != cell.c_str() + 8) return false;
    const uint32_t word = static_cast<uint32_t>(value);
    // Storing the word in the host's own byte order undoes how the table printed it. On a
    // little-endian host "0100007F" becomes the bytes 7F 00 00 01, which is 127.0.0.1.
    std::memcpy(bytes + 4 * w, &word, 4);
  }
  if (words == 1) {
    // The prefix must be the one bp_tcp_endpoint_from_text writes, or IPv4 rows would never match.
    std::memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, bytes, 4);
  } else {
    std::memcpy(out, bytes, 16);
  }
  return true;
}

// The port, unlike the address, is printed as a plain number and needs no byte reordering: "9C40"
// is 40000. It must be exactly four digits.
bool parse_endpoint(const std::string& text, bp_tcp_endpoint* out) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || text.size() - colon - 1 != 4) return false;
  char* end = nullptr;
  const std::string port = text.substr(colon + 1);
  const unsigned long value = std::strtoul(port.c_str(), &end, 16);
  if (end != port.c_str() + 4) return false;
  out->port = static_cast<uint16_t>(value);
  return parse_address(text.substr(0, colon), out->address);
}

bool same(const bp_tcp_endpoint& a, const bp_tcp_endpoint& b) {
  return a.port == b.port && std::memcmp(a.address, b.address, 16) == 0;
}

// The whole of a small system file (the socket tables), read through the
// file seam; empty when it cannot be read.
std::string read_table(const char* path) {
  std::string text;
  const int fd = bv_os_file.open(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return text;
  char chunk[65536];
  for (;;) {
    // A read may return only part of the table, so the loop runs until 0. An interrupted read is
    // repeated; another error ends the loop and keeps the text read so far.
    const ssize_t n = bv_os_file.read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  bv_os_file.close(fd);
  return text;
}

// Both tables are needed because an IPv4 connection on an IPv6 socket is listed in the second one,
// in mapped form. The second is read only when the first has no match.
bool lookup_system(const bp_tcp_endpoint& local, const bp_tcp_endpoint& remote, uid_t* owner) {
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"})
    if (bp_socket_table_find(read_table(path), local, remote, owner)) return true;
  return false;
}

bool endpoint_of(const bv_net_addr_t* address, uint16_t port, bp_tcp_endpoint* out) {
  rope* text = rope_create_from_text(nullptr);
  error_stack* es = bv_net_addr_to_text(address, 0, text);
  const bool ok = es == nullptr && bp_tcp_endpoint_from_text(rope_data_const(text), port, out);
  errstack_discard(es);
  rope_destroy(text);
  return ok;
}

}  // namespace

bool (*bp_socket_table_lookup)(const bp_tcp_endpoint& local, const bp_tcp_endpoint& remote,
                               uid_t* owner) = lookup_system;

bool bp_tcp_endpoint_from_text(const char* address, uint16_t port, bp_tcp_endpoint* out) {
  *out = bp_tcp_endpoint{};
  out->port = port;
  in_addr v4{};
  if (inet_pton(AF_INET, address, &v4) == 1) {
    out->address[10] = out->address[11] = 0xff;
    std::memcpy(out->address + 12, &v4, 4);
    return true;
  }
  return inet_pton(AF_INET6, address, out->address) == 1;
}

// Returns the first row that matches both endpoints in the given direction. *owner is written only
// on success.
bool bp_socket_table_find(const std::string& table, const bp_tcp_endpoint& local, const bp_tcp_endpoint& remote,
                          uid_t* owner) {
  std::istringstream lines(table);
  std::string line;
  while (std::getline(lines, line)) {
    // sl local rem st tx:rx tr:when retrnsmt uid ...
    std::istringstream fields(line);
    // The queue pair and the timer pair are each joined by a colon and read as one field, which
    // makes uid the eighth. A heading line drops out too, since its words are no endpoints or are
    // too few.
    std::string slot, near, far, state, queues, timer, retransmits, uid;
    if (!(fields >> slot >> near >> far >> state >> queues >> timer >> retransmits >> uid)) continue;
    bp_tcp_endpoint a, b;
    if (!parse_endpoint(near, &a) || !parse_endpoint(far, &b)) continue;
    if (!same(a, local) || !same(b, remote)) continue;
    char* end = nullptr;
    const unsigned long value = std::strtoul(uid.c_str(), &end, 10);
    if (end == uid.c_str() || *end != '\0') continue;
    *owner = static_cast<uid_t>(value);
    return true;
  }
  return false;
}

error_stack* bp_colocated_check_peer(bv_client_server* cs, const char* what) {
  bp_tcp_endpoint client, server;
  // The ends are swapped on purpose: the client's socket has our remote address as its local one.
  // Looking it up the other way round would find the server's own socket and its owner.
  const bool known = endpoint_of(cs_get_remote_addr(cs), cs_get_remote_port(cs), &client) &&
                     endpoint_of(cs_get_local_addr(cs), cs_get_local_port(cs), &server);
  rope* peer = cs_peer_text(cs);
  error_stack* es = nullptr;
  uid_t owner = 0;
  // An address that cannot be turned into an endpoint counts as not being on this host, so the
  // check fails closed.
  if (!known || !bp_socket_table_lookup(client, server, &owner)) {
    es = errstack_create(BP_ERR_ADDRESS_REFUSED, "%s is served only to clients on the server's host; %s is not one.",
                         what, rope_data_const(peer));
  } else if (owner != bv_os_proc.getuid()) {
    es = errstack_create(BP_ERR_ADDRESS_REFUSED,
                         "%s is served only to clients of the server's own user; %s runs as user %u.", what,
                         rope_data_const(peer), static_cast<unsigned>(owner));
  }
  rope_destroy(peer);
  return es;
}

error_stack* bp_colocated_check_path(const char* path) {
  if (path == nullptr || path[0] != '/')
    return errstack_create(BP_ERR_INVALID_ARGUMENT, "The path \"%s\" is not absolute.", path ? path : "");
  const std::string text = path;
  size_t start = 1;
  // Components are compared whole, so "/a/..x" passes and "/a/.." is refused at its second
  // component. With a trailing slash the last component is empty, and start then moves past the
  // size and ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, end - start, "..") == 0)
      return errstack_create(BP_ERR_INVALID_ARGUMENT, "The path \"%s\" may not hold \"..\".", path);
    start = end + 1;
  }
  struct stat st{};
  // lstat describes the link itself, where stat would describe its target. A failing lstat lets
  // the path pass, which is how a file yet to be created is accepted.
  if (bv_os_file.lstat(path, &st) == 0 && S_ISLNK(st.st_mode))
    return errstack_create(BP_ERR_INVALID_ARGUMENT, "The path \"%s\" is a symbolic link, which is not followed.",
                           path);
  return nullptr;
}
