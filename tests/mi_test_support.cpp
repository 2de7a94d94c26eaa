/*
 * Frames, sends and reads messages by hand over plain blocking sockets, so that tests can check
 * and forge what the client library hides. A frame is a 24-byte header plus the body length it
 * announces; an MI body is a 12-byte sub-header and 4096 bytes of XDR. As a client, a test calls
 * raw_connect, raw_negotiate, then raw_send_msg and read_msg. As a server, it gives FakePeer a
 * script, which runs on the peer's thread and may pass the socket to serve_mi, with
 * session_handler answering the log-in messages.
 */
#include "tests/mi_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/xdr.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/mi_comm.h"
#include "common/pgnauth.h"
#include "lib/util.h"

namespace vvtest {

namespace {

bool verbose() { return std::getenv("VV_TEST_VERBOSE") != nullptr; }

void lib_log(int level, const char* file, unsigned long line, const char* fmt, va_list ap) {
  if (!verbose()) return;
  fprintf(stderr, "[lib %d %s:%lu] ", level, file, line);
  vfprintf(stderr, fmt, ap);
}

sockaddr_in addr_of(const std::string& addr) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(10002);
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  return sa;
}

}  // namespace

void test_log(void*, int level, const char* file, unsigned long line, const char* fmt, ...) {
  if (!verbose()) return;
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "[%d %s:%lu] ", level, file, line);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
}

void install_test_logging() {
  // The first call decides whether the client log is opened; lib_log and test_log look at the
  // environment again for each message.
  static bool done = false;
  if (done) return;
  done = true;
  stdmsg_init(nullptr, nullptr, lib_log);
  if (verbose()) {
    Log_t* log = LogOpenFile("/dev/stderr", nullptr);
    if (log != nullptr) {
      LogSetDebugLevel(log, 9);
      LogSetGlobal(log);
    }
  }
}

int raw_connect(const std::string& addr, const std::string& from) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!from.empty()) {
    sockaddr_in src = addr_of(from);
    // Port 0 lets the kernel pick a free source port; 10002 could clash with a server on that
    // address.
    src.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) < 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in sa = addr_of(addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool raw_send(int fd, const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    // MSG_NOSIGNAL turns a vanished peer into a false result instead of a SIGPIPE that would end
    // the test process.
    ssize_t w = send(fd, b, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    b += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool raw_recv(int fd, void* p, size_t n, int timeout_ms) {
  uint8_t* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    pollfd pf{fd, POLLIN, 0};
    // The time-out starts afresh for each piece, so a slow sender can stretch the whole read
    // beyond timeout_ms.
    if (poll(&pf, 1, timeout_ms) <= 0) return false;
    ssize_t r = recv(fd, b, n, 0);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

std::vector<uint8_t> hdr_bytes(const xcomm_hdr_t& h) {
  std::vector<uint8_t> b(24);
  xcomm_encode_hdr(nullptr, b.data(), &h);
  return b;
}

xcomm_hdr_t parse_hdr(const uint8_t* b) {
  xcomm_hdr_t h;
  xcomm_decode_hdr(nullptr, b, &h);
  return h;
}

std::vector<uint8_t> mi_body(uint8_t kind, uint16_t status, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> b(12 + 4096, 0);
  b[0] = kind;
  // The status goes high byte first: 0xFFF0 is stored as 0xFF, 0xF0. A payload over 4096 bytes is
  // cut, a shorter one stays zero-padded.
  b[2] = static_cast<uint8_t>(status >> 8);
  b[3] = static_cast<uint8_t>(status);
  std::memcpy(b.data() + 12, payload.data(), std::min<size_t>(payload.size(), 4096));
  return b;
}

bool raw_send_msg(int fd, xcomm_hdr_t h, const std::vector<uint8_t>& body) {
  // The length always comes from the body, whatever the caller set; h is a copy, so the caller's
  // header keeps its old value.
  xcomm_hdr_set_body_len(h, static_cast<uint32_t>(body.size()));
  std::vector<uint8_t> all = hdr_bytes(h);
  all.insert(all.end(), body.begin(), body.end());
  return raw_send(fd, all.data(), all.size());
}

bool raw_negotiate(int fd, xcomm_hdr_t* answer) {
  xcomm_hdr_t h{};
  h.type = 6;
  h.sz_u = 1;
  h.rpc_id = XCOMM_RPC_PLAIN;
  h.msg_id = 0xFFFF;
  h.gen_no = 1;
  auto b = hdr_bytes(h);
  if (!raw_send(fd, b.data(), b.size())) return false;
  uint8_t r[24];
  // True means only that 24 bytes came back; the caller must check the answer's type and rpc_id.
  if (!raw_recv(fd, r, 24)) return false;
  *answer = parse_hdr(r);
  return true;
}

std::vector<uint8_t> xdr_payload(int32_t direction, uint32_t id, const std::function<void(XDR*)>& body) {
  std::vector<uint8_t> p(4096, 0);
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(p.data()), 4096, XDR_ENCODE);
  mi_header h{0, 0, direction, static_cast<int32_t>(id), 0, 0};
  xdr_mi_header(&x, &h);
  // The stream now stands just past the MI header, where the body belongs. A null body leaves the
  // rest zero.
  if (body) body(&x);
  xdr_destroy(&x);
  return p;
}

int authenticate(ost_mi_client_t* c, const char* user, const char* password) {
  mi_get_auth_attr_req areq{MI_AUTH_KIND_DIGEST};
  mi_get_auth_attr_reply arep{};
  int rc = miSendRequest(c, MI_CONFIG_GET_AUTH_ATTR, &areq, &arep);
  if (rc != 0) return rc;
  // Without a granted challenge there is nothing to digest, so the server's status ends the
  // exchange here.
  if (arep.status != 0) return arep.status;
  mi_auth_credential cred{};
  cred.kind = MI_AUTH_KIND_DIGEST;
  cred.user = const_cast<char*>(user);
  pgn_auth_digest(password, arep.attr.challenge, cred.digest);
  mi_status_reply srep{};
  rc = miSendRequest(c, MI_AUTHENTICATE_CLIENT, &cred, &srep);
  if (rc != 0) return rc;
  return srep.status;
}

ost_mi_client_t* connect_client(const std::string& addr, int* err) {
  install_test_logging();
  return ost_mi_session(addr.c_str(), 10002, nullptr, test_log, "", false, err);
}

bool read_msg(int fd, xcomm_hdr_t* h, std::vector<uint8_t>* body, int timeout_ms) {
  uint8_t b[24];
  if (!raw_recv(fd, b, 24, timeout_ms)) return false;
  *h = parse_hdr(b);
  body->assign(xcomm_hdr_body_len(*h), 0);
  return body->empty() || raw_recv(fd, body->data(), body->size(), timeout_ms);
}

void serve_mi(int fd, const MiHandler& handler) {
  uint32_t seq = 1;
  for (;;) {
    xcomm_hdr_t h;
    std::vector<uint8_t> body;
    if (!read_msg(fd, &h, &body, 10000)) return;
    // The size check keeps the decoder below within the body: 12 + 4096 = 4108.
    if (h.type != XCOMM_MSG_REQUEST || body.size() != 4108) continue;
    XDR in;
    xdrmem_create(&in, reinterpret_cast<char*>(body.data() + 12), 4096, XDR_DECODE);
    mi_header mh{};
    xdr_mi_header(&in, &mh);
    std::vector<uint8_t> payload(4096, 0);
    XDR out;
    xdrmem_create(&out, reinterpret_cast<char*>(payload.data()), 4096, XDR_ENCODE);
    mi_header rh{0, 0, MI_DIR_REPLY, mh.hdr_msg_id, 0, 0};
    // Both headers are handled before the handler runs, so its streams stand at the request body
    // and the reply body.
    xdr_mi_header(&out, &rh);
    bool answer = handler(static_cast<uint32_t>(mh.hdr_msg_id), &in, &out);
    xdr_destroy(&in);
    xdr_destroy(&out);
    // An unanswered request uses up no sequence number, as the client fails the exchange on a gap:
    // if the second of three requests is refused, the replies still carry 1 and 2.
    if (!answer) continue;
    xcomm_hdr_t r{};
    r.type = XCOMM_MSG_REPLY;
    r.rpc_id = h.rpc_id;
    // Must precede the increment below; reply 99 gets id 99 and reply 100 gets id 0.
    r.msg_id = static_cast<uint16_t>(seq % 100);
    r.seq_no = seq++;
    if (!raw_send_msg(fd, r, mi_body(1, 0, payload))) return;
  }
}

bool session_handler(uint32_t id, XDR* in, XDR* out, int32_t challenge_kind) {
  int32_t zero = 0;
  switch (id) {
    case MI_GET_VERSION: {
      // The major version sits in the upper 16 bits, so word >> 16 gives 11.
      mi_get_version_reply r{0, 11 << 16};
      return xdr_mi_get_version_reply(out, &r);
    }
    case MI_CONFIG_GET_AUTH_ATTR: {
      mi_get_auth_attr_reply r{};
      r.attr.kind = challenge_kind;
      std::memset(r.attr.challenge, 0x5A, sizeof r.attr.challenge);
      return xdr_mi_get_auth_attr_reply(out, &r);
    }
    case MI_AUTHENTICATE_CLIENT:
    case MI_CLIENT_INFO:
      (void)in;
      return xdr_int(out, &zero);
    default:
      // serve_mi then stays silent, and the client waits until its reply deadline.
      return false;
  }
}

FakePeer::FakePeer(const std::string& addr, Script script, bool negotiate) {
  lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = addr_of(addr);
  if (bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || listen(lfd_, 4) < 0) {
    close(lfd_);
    // No thread is started, so listening() is false and the destructor has nothing to join or
    // close.
    lfd_ = -1;
    return;
  }
  th_ = std::thread([this, script, negotiate] {
    // Generous: under ThreadSanitizer on a loaded machine the client took
    // up to eight seconds from its start to its connect.
    pollfd p{lfd_, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) return;
    int fd = accept(lfd_, nullptr, nullptr);
    if (fd < 0) return;
    if (!negotiate) {
      script(fd);
      close(fd);
      return;
    }
    uint8_t b[24];
    // The client's negotiation is read but not checked. The answer keeps seq_no 0, so a script
    // numbers its first message 1.
    if (raw_recv(fd, b, 24)) {
      xcomm_hdr_t ans{};
      ans.type = 6;
      ans.sz_u = 1;
      ans.rpc_id = XCOMM_RPC_PLAIN;
      ans.gen_no = 1;
      auto hb = hdr_bytes(ans);
      raw_send(fd, hb.data(), hb.size());
      script(fd);
    }
    close(fd);
  });
}

FakePeer::~FakePeer() {
  // Join first, since the thread still uses lfd_. This blocks until the script returns, so declare
  // the peer before the client: the client is then destroyed first and the script's reads end.
  if (th_.joinable()) th_.join();
  if (lfd_ >= 0) close(lfd_);
}

}  // namespace vvtest
