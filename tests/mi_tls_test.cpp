// MI over TLS between the client and real ombrind processes, with
// certificates made by the openssl command: the mutual handshake, each
// certificate fault, TLS required against a plain server, the loopback
// address, and a TLS peer whose records are cut unlike the client's reads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/mi_comm.h"
#include "common/mi_xdr.h"
#include "lib/ost_mi.h"
#include "lib/stdmsg_capture_test_util.h"
#include "lib/tls_test_util.h"
#include "lib/util.h"
#include "lib/xcomm_ssl.h"
#include "tests/mi_test_support.h"
#include "tests/ombrind_fixture.h"

namespace {

using vvtest::ip;
namespace fs = std::filesystem;

using stdmsgtest::logged;
using stdmsgtest::lines;

int get_version(ost_mi_client_t* c) {
  mi_get_version_req req{const_cast<char*>(""), 9, 11, 0xa000b};
  mi_get_version_reply rep{};
  int rc = miSendRequest(c, MI_GET_VERSION, &req, &rep);
  miFreeReply(MI_GET_VERSION, &rep);
  return rc != 0 ? rc : rep.status;
}

bool runs_tls(ost_mi_client_t* c) { return !c->endp.active_fds.empty() && c->endp.active_fds.front()->tls != nullptr; }

using Client = vvtest::MiClient;

class MiTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    pki_ = new tlstest::Pki();
    pki_->make_ca("ca");
    pki_->make_ca("other-ca");
    std::vector<std::string> mine;
    for (int n = 1; n <= 20; ++n) mine.push_back(ip(n));
    mine.push_back("127.0.0.1");
    pki_->make_cert("server", "ca", mine);
    pki_->make_cert("elsewhere", "ca", {"127.0.0.250"});
    pki_->make_cert("client", "ca", {"127.0.0.2"});
    pki_->make_dir(pki_->p("client"), "ca", "client");
    pki_->make_dir(pki_->p("client-distrusts"), "other-ca", "client");
    pki_->make_dir(pki_->p("client-mismatch"), "ca", "client", "server");
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    vvtest::install_test_logging();
    stdmsgtest::start();
  }

  // An ombrind with ROOT/tls holding `cert` (none: plain only).
  bool start(vvtest::Ombrind& proc, vvtest::TempDir& dir, const std::string& addr, const std::string& cert,
             const std::string& extra = "") {
    vvtest::write_users(dir.path(), "alice:secret\n");
    if (!cert.empty()) pki_->make_dir(dir.path() + "/tls", "ca", cert);
    return proc.start(addr, dir.path(), extra);
  }

  Client connect(const std::string& addr, const std::string& dir, bool required, int* err) {
    *err = 0;
    return Client(ost_mi_session(addr.c_str(), 10002, nullptr, vvtest::test_log, dir.c_str(), required, err));
  }

  static tlstest::Pki* pki_;
};

tlstest::Pki* MiTls::pki_ = nullptr;

TEST_F(MiTls, MutualHandshakeWithOmbrind) {
  vvtest::TempDir dir;
  vvtest::Ombrind proc;
  ASSERT_TRUE(start(proc, dir, ip(1), "server")) << proc.output();
  for (bool required : {false, true}) {
    int err = 0;
    Client c = connect(ip(1), pki_->p("client"), required, &err);
    ASSERT_TRUE(c) << err;
    // A client that only offers TLS runs plain with a server that only
    // offers it; one that requires it gets it.
    EXPECT_EQ(runs_tls(c.get()), required);
    EXPECT_EQ(vvtest::authenticate(c.get(), "alice", "secret"), 0);
    EXPECT_EQ(get_version(c.get()), 0);
  }
  // Without a directory the client stays plain, which a server that merely
  // offers TLS accepts.
  int err = 0;
  Client plain = connect(ip(1), "", false, &err);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(runs_tls(plain.get()));
  EXPECT_EQ(get_version(plain.get()), 0);
}

// Every certificate fault ends the connection set-up with -722 before any
// MI request.
TEST_F(MiTls, CertificateFaults) {
  struct Case {
    const char* name;
    const char* server_cert;
    const char* client_dir;
    const char* message;
  } cases[] = {
      {"server signed by a CA the client does not trust", "server", "client-distrusts", "SSL_connect to "},
      {"client key of another certificate", "server", "client-mismatch", "SSL Key and Certificate don't match"},
      {"server certificate for another host", "elsewhere", "client", "SSL_connect to "},
  };
  int n = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines().clear();
    vvtest::TempDir dir;
    vvtest::Ombrind proc;
    ASSERT_TRUE(start(proc, dir, ip(n), c.server_cert)) << proc.output();
    int err = 0;
    Client cl = connect(ip(n), pki_->p(c.client_dir), true, &err);
    EXPECT_FALSE(cl);
    EXPECT_EQ(err, XCOMM_ERR_AUTH);
    EXPECT_TRUE(logged(c.message));
    ++n;
  }
}

TEST_F(MiTls, ServerRefusesAClientItDoesNotTrust) {
  vvtest::TempDir dir;
  vvtest::Ombrind proc;
  ASSERT_TRUE(start(proc, dir, ip(6), "server")) << proc.output();
  int err = 0;
  // The client's certificate is checked after its side of the handshake:
  // the server closes, and the session cannot be used.
  pki_->make_cert("stranger", "other-ca", {"127.0.0.2"});
  pki_->make_dir(pki_->p("client-stranger"), "ca", "stranger");
  Client c = connect(ip(6), pki_->p("client-stranger"), true, &err);
  if (c) {
    EXPECT_NE(get_version(c.get()), 0);
  } else {
    EXPECT_NE(err, 0);
  }
  // The server logs the refusal on its own time: wait for the line.
  for (int i = 0; i < 100 && proc.output().find("SSL_accept") == std::string::npos; ++i) usleep(50'000);
  EXPECT_NE(proc.output().find("SSL_accept"), std::string::npos) << proc.output();
}

TEST_F(MiTls, RequiredTlsAgainstAPlainServer) {
  vvtest::TempDir dir;
  vvtest::Ombrind proc;
  ASSERT_TRUE(start(proc, dir, ip(7), "")) << proc.output();
  int err = 0;
  Client c = connect(ip(7), pki_->p("client"), true, &err);
  EXPECT_FALSE(c);
  EXPECT_EQ(err, XCOMM_ERR_NEGOTIATE);
  // Offered but not required: the plain server's answer is accepted.
  Client offered = connect(ip(7), pki_->p("client"), false, &err);
  ASSERT_TRUE(offered);
  EXPECT_FALSE(runs_tls(offered.get()));
}

TEST_F(MiTls, ServerRequiringTlsUpgradesOrRefuses) {
  vvtest::TempDir dir;
  vvtest::Ombrind proc;
  ASSERT_TRUE(start(proc, dir, ip(8), "server", "--tls-required")) << proc.output();
  int err = 0;
  Client offered = connect(ip(8), pki_->p("client"), false, &err);
  ASSERT_TRUE(offered) << err;
  EXPECT_TRUE(runs_tls(offered.get()));
  EXPECT_EQ(get_version(offered.get()), 0);
  Client plain = connect(ip(8), "", false, &err);
  EXPECT_FALSE(plain);
  EXPECT_EQ(err, XCOMM_ERR_NEGOTIATE);
}

// Required TLS is TLS on the loopback address too.
TEST_F(MiTls, LoopbackAddressRunsTlsWhenRequired) {
  vvtest::TempDir dir;
  vvtest::Ombrind proc;
  if (!start(proc, dir, "127.0.0.1", "server")) GTEST_SKIP() << "127.0.0.1:10002 is in use here";
  int err = 0;
  Client c = connect("127.0.0.1", pki_->p("client"), true, &err);
  ASSERT_TRUE(c) << err;
  EXPECT_TRUE(runs_tls(c.get()));
  EXPECT_EQ(get_version(c.get()), 0);
}

// A TLS peer that cuts its records unlike the client's reads: a reply in
// small pieces, and a reply that shares one record with the message before
// it (so that it waits inside the TLS session, not in the socket).
class TlsPeer {
 public:
  TlsPeer(const std::string& addr, tlstest::Pki& pki) {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(10002);
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    if (bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(lfd_, 1) != 0) return;
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, pki.p("server.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, pki.p("server.key").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_load_verify_locations(ctx_, pki.p("ca.pem").c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    th_ = std::thread([this] { serve(); });
  }
  ~TlsPeer() {
    if (th_.joinable()) th_.join();
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (lfd_ >= 0) close(lfd_);
  }

 private:
  static bool read_exact(SSL* s, uint8_t* p, size_t n) {
    while (n > 0) {
      int r = SSL_read(s, p, static_cast<int>(n));
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  static bool read_request(SSL* s, xcomm_hdr_t* h) {
    for (;;) {
      uint8_t b[24];
      if (!read_exact(s, b, 24)) return false;
      *h = vvtest::parse_hdr(b);
      std::vector<uint8_t> body(xcomm_hdr_body_len(*h));
      if (!body.empty() && !read_exact(s, body.data(), body.size())) return false;
      if (h->type == XCOMM_MSG_REQUEST) return true;  // acknowledgements are passed over
    }
  }
  static std::vector<uint8_t> version_reply(const xcomm_hdr_t& req, uint32_t seq) {
    auto payload = vvtest::xdr_payload(MI_DIR_REPLY, MI_GET_VERSION, [](XDR* x) {
      mi_get_version_reply r{0, static_cast<int32_t>((11u << 16) | 1u)};
      xdr_mi_get_version_reply(x, &r);
    });
    std::vector<uint8_t> body = vvtest::mi_body(1, 0, payload);
    xcomm_hdr_t h{};
    h.type = XCOMM_MSG_REPLY;
    h.rpc_id = req.msg_id;
    h.msg_id = 3;
    h.seq_no = seq;
    h.sz_u = static_cast<uint8_t>(body.size() >> 16);
    h.sz_l = static_cast<uint16_t>(body.size() & 0xFFFF);
    std::vector<uint8_t> out = vvtest::hdr_bytes(h);
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
  void serve() {
    int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    xcomm_hdr_t hello{};
    uint8_t b[24];
    if (vvtest::raw_recv(fd, b, 24)) {
      hello = vvtest::parse_hdr(b);
      xcomm_hdr_t a{6, 1, 0, XCOMM_RPC_TLS, 0, 0, 1, 0};
      auto ab = vvtest::hdr_bytes(a);
      vvtest::raw_send(fd, ab.data(), ab.size());
      SSL* s = SSL_new(ctx_);
      SSL_set_fd(s, fd);
      xcomm_hdr_t req{};
      if (SSL_accept(s) == 1 && read_request(s, &req)) {
        // First reply: records of 7, 30, 4000 bytes and the rest.
        std::vector<uint8_t> r1 = version_reply(req, 1);
        size_t at = 0;
        for (size_t n : {size_t{7}, size_t{30}, size_t{4000}, r1.size() - 4037}) {
          SSL_write(s, r1.data() + at, static_cast<int>(n));
          at += n;
        }
        if (read_request(s, &req)) {
          // A stray acknowledgement and the reply in one record.
          xcomm_hdr_t stray{};
          stray.type = XCOMM_MSG_ACK;
          stray.msg_id = 200;
          stray.seq_no = 2;
          std::vector<uint8_t> both = vvtest::hdr_bytes(stray);
          std::vector<uint8_t> r2 = version_reply(req, 3);
          both.insert(both.end(), r2.begin(), r2.end());
          SSL_write(s, both.data(), static_cast<int>(both.size()));
          uint8_t rest[64];
          while (SSL_read(s, rest, sizeof rest) > 0) {
          }
        }
      }
      SSL_free(s);
    }
    (void)hello;
    close(fd);
  }

  int lfd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  std::thread th_;
};

TEST_F(MiTls, RecordsCutUnlikeTheReads) {
  TlsPeer peer(ip(9), *pki_);
  int err = 0;
  Client c = connect(ip(9), pki_->p("client"), true, &err);
  ASSERT_TRUE(c) << err;
  // A reply stuck inside the session would wait for this deadline.
  ost_mi_set_reply_timeout(c.get(), 5);
  EXPECT_EQ(get_version(c.get()), 0);
  EXPECT_EQ(get_version(c.get()), 0);
}

}  // namespace
