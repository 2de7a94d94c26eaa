/*
 * Supplies the network tests with start-up, sockets, error text and certificates. Listeners let
 * the kernel pick a port and read it back, and a connection made elsewhere in the process can be
 * found again by its ports. The certificates come from a chain of openssl commands run on first
 * use in a temporary directory, and later callers share that one result.
 */
#include "lib_brisvane_c/bv_net_test_util.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "lib_brisvane_c/bv_secure_socket.h"
#include "lib_brisvane_c/bv_test_support.h"

namespace bv::nettest {

void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    bv_test_core_init();
    // With the default action, writing to a connection closed by its peer would end the test
    // program; ignored, the write fails with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
    // The library's own start-up may have done it already.
    if (bv_secure_socket_version()[0] == '\0') bv_secure_socket_initialise();
  });
}

// Asks for port 0 so that the kernel chooses a free one, then stores it in host byte order. On
// failure the result is null and *port is left unset.
bv_socket* listen_on(const char* host, uint16_t* port, int flags) {
  bv_socket* socket = nullptr;
  error_stack* es = bv_socket_listen(host, 0, 8, flags, &socket);
  if (es != nullptr) {
    ADD_FAILURE() << take_text(es);
    return nullptr;
  }
  // The socket keeps the address it was asked for (port 0 here).
  struct sockaddr_storage bound {};
  socklen_t length = sizeof bound;
  EXPECT_EQ(getsockname(bv_socket_handle(socket), reinterpret_cast<struct sockaddr*>(&bound),
                        &length), 0);
  *port = ntohs(bound.ss_family == AF_INET6
                    ? reinterpret_cast<struct sockaddr_in6*>(&bound)->sin6_port
                    : reinterpret_cast<struct sockaddr_in*>(&bound)->sin_port);
  return socket;
}

int find_socket(uint16_t local_port, uint16_t peer_port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (struct dirent* entry = readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    // Skips "." and "..", which atoi would turn into descriptor 0, and the descriptor that this
    // scan itself holds open.
    if (entry->d_name[0] == '.' || fd == dirfd(dir)) continue;
    struct sockaddr_in local {}, peer {};
    socklen_t n = sizeof local;
    // An IPv6 address is longer than this buffer, but getsockname truncates to the given length
    // and the family still fits, so such sockets are rejected here.
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &n) != 0 || local.sin_family != AF_INET)
      continue;
    // The previous call overwrote n with the length it found, so the buffer size is set again.
    n = sizeof peer;
    if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &n) != 0) continue;
    if (local_port != 0 && ntohs(local.sin_port) != local_port) continue;
    if (peer_port != 0 && ntohs(peer.sin_port) != peer_port) continue;
    found = fd;
    break;
  }
  closedir(dir);
  return found;
}

// Binds ::1 with the port left at zero, so the answer does not depend on a particular port being
// free.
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

namespace {

// The parentheses make the redirection cover a whole "cd ... && openssl ..." chain instead of its
// last command only.
bool run(const std::string& command) {
  return std::system(("( " + command + " ) >/dev/null 2>&1").c_str()) == 0;
}

// The temporary stream closes at the end of the statement, so the file is complete before an
// openssl command reads it.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

Pki make_pki() {
  Pki p;
  char pattern[] = "/tmp/bv_net_pki_XXXXXX";
  if (mkdtemp(pattern) == nullptr) return p;
  const std::string d = pattern;
  write_file(d + "/ca.cnf",
             "[ca]\ndefault_ca = test\n[test]\ndir = " + d +
                 "\ndatabase = $dir/index.txt\nserial = $dir/serial\ncrlnumber = $dir/crlnumber\n"
                 "default_md = sha256\ndefault_crl_days = 2\npolicy = any\n"
                 "[any]\ncommonName = supplied\n");
  // The CA database has to exist, even if empty, before "openssl ca" can record a revocation.
  write_file(d + "/index.txt", "");
  write_file(d + "/crlnumber", "01\n");
  write_file(d + "/server.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:127.0.0.4,IP:::1\n");
  write_file(d + "/other.ext", "subjectAltName=DNS:elsewhere.example,IP:10.9.9.9\n");
  write_file(d + "/plain.ext", "basicConstraints=CA:FALSE\n");
  const std::string ca_args =
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign";
  bool ok = run("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=TestCA"
                " -keyout ca.key -out ca.pem" + ca_args) &&
            run("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=Foreign"
                " -keyout foreign.key -out foreign.pem" + ca_args);
  struct Leaf { const char* name; const char* cn; const char* ext; };
  const Leaf leaves[] = {{"server", "localhost", "server.ext"},
                         {"client", "client", "plain.ext"},
                         {"revoked", "revoked", "plain.ext"},
                         {"other", "elsewhere.example", "other.ext"}};
  for (const Leaf& leaf : leaves) {
    const std::string n = leaf.name;
    ok = ok &&
         run("cd " + d + " && openssl req -newkey rsa:2048 -nodes -subj /CN=" + leaf.cn +
             " -keyout " + n + ".key -out " + n + ".csr") &&
         run("cd " + d + " && openssl x509 -req -in " + n + ".csr -CA ca.pem -CAkey ca.key"
             " -CAcreateserial -days 2 -sha256 -extfile " + leaf.ext + " -out " + n + ".pem");
  }
  // Order matters: the revocation is written to index.txt, from which crl1.pem is then generated.
  // For the foreign CA the index is emptied first and restored afterwards, so crl2.pem lists no
  // certificate. The two joined files differ only in which CRL comes first.
  ok = ok &&
       run("cd " + d + " && openssl ca -config ca.cnf -keyfile ca.key -cert ca.pem"
           " -revoke revoked.pem") &&
       run("cd " + d + " && openssl ca -config ca.cnf -keyfile ca.key -cert ca.pem"
           " -gencrl -out crl1.pem") &&
       // A second CRL of the foreign CA after the first: only the first counts.
       run("cd " + d + " && cp index.txt index.keep && : > index.txt && openssl ca -config ca.cnf"
           " -keyfile foreign.key -cert foreign.pem -gencrl -out crl2.pem && cp index.keep index.txt") &&
       run("cd " + d + " && cat crl1.pem crl2.pem > crl.pem && cat crl2.pem crl1.pem > crl21.pem");
  // Paths are filled in only after every command succeeded, so a non-empty dir means that all the
  // files were made.
  if (!ok) return p;
  p.dir = d;
  p.ca = d + "/ca.pem";
  p.server_cert = d + "/server.pem";
  p.server_key = d + "/server.key";
  p.client_cert = d + "/client.pem";
  p.client_key = d + "/client.key";
  p.revoked_cert = d + "/revoked.pem";
  p.revoked_key = d + "/revoked.key";
  p.other_cert = d + "/other.pem";
  p.other_key = d + "/other.key";
  p.foreign_ca = d + "/foreign.pem";
  p.crl = d + "/crl.pem";
  p.crl_own_second = d + "/crl21.pem";
  return p;
}

}  // namespace

const Pki& pki() {
  static const Pki made = [] {
    Pki p = make_pki();
    if (!p.dir.empty()) {
      // Removed when the test program ends.
      static std::string cleanup = "rm -rf " + p.dir;
      // atexit takes a plain function, so the lambda cannot capture and the command is static.
      // Because the string is constructed before the handler is registered, the handler runs
      // before the string is destroyed.
      std::atexit([] { (void)std::system(cleanup.c_str()); });
    }
    return p;
  }();
  return made;
}

}  // namespace bv::nettest
