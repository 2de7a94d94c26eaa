// TLS under the transport, one connection at a time over socket pairs: the
// context build and its failures, a handshake resumed as the client's bytes
// trickle in, receives that fill their segments whatever the peer's record
// sizes, bytes kept inside the session, and a clean close.
#include "lib/xcomm_ssl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/stdmsg_capture_test_util.h"
#include "lib/tls_test_util.h"
#include "lib/util.h"

namespace {

using stdmsgtest::logged;
using stdmsgtest::lines;

class XcommSsl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    pki_ = new tlstest::Pki();
    pki_->make_ca("ca");
    pki_->make_ca("other-ca");
    pki_->make_cert("server", "ca", {"127.0.0.1"});
    pki_->make_cert("client", "ca", {"127.0.0.2"});
    pki_->make_dir(pki_->p("server-dir"), "ca", "server");
    pki_->make_dir(pki_->p("client-dir"), "ca", "client");
    pki_->make_dir(pki_->p("mismatch-dir"), "ca", "client", "server");
    pki_->make_dir(pki_->p("distrust-dir"), "other-ca", "client");
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    stdmsgtest::start();
  }
  void TearDown() override {
    for (xcomm_endp_t* e : {&client_, &server_}) {
      for (xcomm_fd_t* f : {&cfd_, &sfd_}) {
        if (f->endp == e && f->tls != nullptr) xcomm_ssl_shutdown(f, true);
      }
      if (e->tls_ops.release != nullptr) e->tls_ops.release(e);
    }
    for (int s : socks_) close(s);
    socks_.clear();
  }

  // Client and server endpoints on the two ends of a socket pair; the
  // server's end is non-blocking, as the transport keeps accepted sockets.
  void pair(const std::string& client_dir = "client-dir", const std::string& server_dir = "server-dir") {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    socks_ = {sv[0], sv[1]};
    ASSERT_EQ(xcomm_ssl_initialize_config(pki_->p(client_dir).c_str(), &client_), 0);
    xcomm_ssl_set_peer_name(&client_, "127.0.0.1");
    ASSERT_EQ(xcomm_ssl_initialize_config(pki_->p(server_dir).c_str(), &server_), 0);
    server_.state = XCOMM_ENDP_LISTEN;
    client_.negotiate_wait_ms = 5000;
    cfd_.sock = sv[0];
    cfd_.endp = &client_;
    sfd_.sock = sv[1];
    sfd_.endp = &server_;
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
  }

  // Both handshakes, the server's resumed until done. The client's result.
  int handshake() {
    int client_rc = 1;
    std::thread t([&] { client_rc = xcomm_ssl_connect(&client_, &cfd_); });
    int rc = XCOMM_ERR_NOMSG;
    for (int i = 0; i < 500 && rc == XCOMM_ERR_NOMSG; ++i) {
      pollfd p{sfd_.sock, POLLIN, 0};
      poll(&p, 1, 20);
      rc = xcomm_ssl_accept(&server_, &sfd_);
    }
    server_rc_ = rc;
    t.join();
    return client_rc;
  }

  ssize_t recv_into(xcomm_endp_t* e, xcomm_fd_t* f, std::vector<iovec> iov, int flags, int* err) {
    msghdr mh{};
    mh.msg_iov = iov.data();
    mh.msg_iovlen = iov.size();
    return xcomm_ssl_recvmsg(e, f, &mh, flags, err);
  }

  static tlstest::Pki* pki_;
  xcomm_endp_t client_{};
  xcomm_endp_t server_{};
  xcomm_fd_t cfd_{};
  xcomm_fd_t sfd_{};
  int server_rc_ = 0;
  std::vector<int> socks_;
};

tlstest::Pki* XcommSsl::pki_ = nullptr;

TEST_F(XcommSsl, ConfigurationSetsPathsAndFlags) {
  xcomm_endp_t e{};
  ASSERT_EQ(xcomm_ssl_initialize_config("/etc/vv", &e), 0);
  EXPECT_EQ(e.tls_flags, 1u);
  EXPECT_EQ(e.tls_verify, 1);
  EXPECT_EQ(xcomm_ssl_key_path(&e), "/etc/vv/key.pem");
  e.tls_ops.release(&e);
  EXPECT_EQ(e.tls_ctx, nullptr);
}

// Each broken directory fails the context build with -722 and names the
// step; a failed build leaves no context behind.
TEST_F(XcommSsl, BrokenCertificateDirectories) {
  struct Case {
    const char* name;
    std::string dir;
    const char* message;
  } cases[] = {
      {"missing files", "/nonexistent", "Can't read SSL certificate file /nonexistent/cert.pem"},
      {"key of another certificate", pki_->p("mismatch-dir"), "SSL Key and Certificate don't match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines().clear();
    xcomm_endp_t e{};
    ASSERT_EQ(xcomm_ssl_initialize_config(c.dir.c_str(), &e), 0);
    EXPECT_EQ(xcomm_ssl_initialize_ctx(&e), XCOMM_ERR_AUTH);
    EXPECT_TRUE(logged(c.message));
    e.tls_ops.release(&e);
  }
}

TEST_F(XcommSsl, MutualHandshakeAndBytesBothWays) {
  pair();
  ASSERT_EQ(handshake(), 0);
  ASSERT_EQ(server_rc_, 0);
  const std::string ping = "ping over TLS";
  iovec out{const_cast<char*>(ping.data()), ping.size()};
  msghdr mh{};
  mh.msg_iov = &out;
  mh.msg_iovlen = 1;
  int err = 0;
  ASSERT_EQ(xcomm_ssl_sendmsg(&client_, &cfd_, &mh, 0, &err), static_cast<ssize_t>(ping.size()));
  char in[64] = {};
  pollfd p{sfd_.sock, POLLIN, 0};
  poll(&p, 1, 2000);
  EXPECT_EQ(recv_into(&server_, &sfd_, {{in, ping.size()}}, 0, &err), static_cast<ssize_t>(ping.size()));
  EXPECT_EQ(std::string(in), ping);
}

TEST_F(XcommSsl, EachSideRefusesAPeerFromAnotherCa) {
  struct Case {
    const char* name;
    const char* client_dir;
    const char* server_dir;
  } cases[] = {
      {"the client does not trust the server", "distrust-dir", "server-dir"},
      {"the server does not trust the client", "client-dir", "distrust-dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    client_ = {};
    server_ = {};
    cfd_ = {};
    sfd_ = {};
    pair(c.client_dir, c.server_dir);
    int client_rc = handshake();
    // A client that distrusts the server stops in its handshake; a server
    // that distrusts the client refuses it in its own.
    EXPECT_TRUE(client_rc == XCOMM_ERR_AUTH || server_rc_ == XCOMM_ERR_AUTH);
    EXPECT_NE(server_rc_, 0);
  }
}

// A server that answers the negotiation and then never speaks TLS holds the
// client no longer than the negotiation wait.
TEST_F(XcommSsl, ClientHandshakeIsBounded) {
  pair();
  client_.negotiate_wait_ms = 300;
  EXPECT_EQ(xcomm_ssl_connect(&client_, &cfd_), XCOMM_ERR_AUTH);
  EXPECT_TRUE(logged("handshake not completed in time"));
}

// The server's handshake is resumed as the client's bytes arrive: a
// partial hello gives -718, and the same session completes later.
TEST_F(XcommSsl, AcceptResumesWithTheSameSession) {
  pair();
  // A plain library client on its own socket pair; the test relays between
  // it and the server's socket by hand.
  int cv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, cv), 0);
  socks_.push_back(cv[0]);
  socks_.push_back(cv[1]);
  fcntl(cv[0], F_SETFL, O_NONBLOCK);
  fcntl(cv[1], F_SETFL, O_NONBLOCK);
  fcntl(socks_[0], F_SETFL, O_NONBLOCK);
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  ASSERT_EQ(SSL_CTX_use_certificate_file(cctx, pki_->p("client.pem").c_str(), SSL_FILETYPE_PEM), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(cctx, pki_->p("client.key").c_str(), SSL_FILETYPE_PEM), 1);
  ASSERT_EQ(SSL_CTX_load_verify_locations(cctx, pki_->p("ca.pem").c_str(), nullptr), 1);
  SSL* c = SSL_new(cctx);
  SSL_set_fd(c, cv[0]);
  auto relay = [](int from, int to, size_t at_most) {
    char b[65536];
    ssize_t n = read(from, b, std::min(sizeof b, at_most));
    if (n > 0) {
      EXPECT_EQ(write(to, b, static_cast<size_t>(n)), n);
    }
    return n > 0 ? static_cast<size_t>(n) : 0u;
  };
  ASSERT_EQ(SSL_connect(c), -1);  // the hello is out; it waits for the answer
  ASSERT_GT(relay(cv[1], socks_[0], 10), 0u);  // ten bytes of the hello
  EXPECT_EQ(xcomm_ssl_accept(&server_, &sfd_), XCOMM_ERR_NOMSG);
  void* session = sfd_.tls;
  ASSERT_NE(session, nullptr);
  int rc = XCOMM_ERR_NOMSG;
  bool client_done = false;
  for (int i = 0; i < 200 && !(rc == 0 && client_done); ++i) {
    relay(cv[1], socks_[0], 65536);
    if (rc != 0) rc = xcomm_ssl_accept(&server_, &sfd_);
    relay(socks_[0], cv[1], 65536);
    if (!client_done) client_done = SSL_connect(c) == 1;
    usleep(1000);
  }
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(client_done);
  EXPECT_EQ(sfd_.tls, session) << "the handshake went on in the session it began in";
  SSL_free(c);
  SSL_CTX_free(cctx);
}

// The peer's records need not match the receiver's segments: each segment
// is filled across records, and bytes left inside the session count as
// ready even when the socket has nothing.
class XcommSslPeer : public XcommSsl {
 protected:
  // The client side is ours; the server is a plain library session that
  // writes records of the sizes a test chooses.
  void connect_to_peer() {
    pair();
    sctx_ = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(SSL_CTX_use_certificate_file(sctx_, pki_->p("server.pem").c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(sctx_, pki_->p("server.key").c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(SSL_CTX_load_verify_locations(sctx_, pki_->p("ca.pem").c_str(), nullptr), 1);
    SSL_CTX_set_verify(sctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    peer_ = SSL_new(sctx_);
    fcntl(sfd_.sock, F_SETFL, 0);
    SSL_set_fd(peer_, sfd_.sock);
    int prc = 0;
    std::thread t([&] { prc = SSL_accept(peer_); });
    ASSERT_EQ(xcomm_ssl_connect(&client_, &cfd_), 0);
    t.join();
    ASSERT_EQ(prc, 1);
    fcntl(cfd_.sock, F_SETFL, O_NONBLOCK);  // as the transport keeps it
  }
  void records(const std::string& data, const std::vector<size_t>& sizes) {
    size_t at = 0;
    for (size_t n : sizes) {
      ASSERT_EQ(SSL_write(peer_, data.data() + at, static_cast<int>(n)), static_cast<int>(n));
      at += n;
    }
    // Let everything reach the client's socket.
    usleep(20000);
  }
  void TearDown() override {
    if (peer_ != nullptr) SSL_free(peer_);
    if (sctx_ != nullptr) SSL_CTX_free(sctx_);
    XcommSsl::TearDown();
  }
  SSL_CTX* sctx_ = nullptr;
  SSL* peer_ = nullptr;
};

TEST_F(XcommSslPeer, SegmentsFillAcrossRecords) {
  connect_to_peer();
  std::string data(136, ' ');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  records(data, {5, 50, 81});  // boundaries inside every segment
  std::string a(24, '?'), b(12, '?'), c(100, '?');
  int err = 0;
  EXPECT_EQ(recv_into(&client_, &cfd_, {{a.data(), 24}, {b.data(), 12}, {c.data(), 100}}, 0, &err), 136);
  EXPECT_EQ(a + b + c, data);
  // Nothing more: the would-block answer.
  EXPECT_EQ(recv_into(&client_, &cfd_, {{a.data(), 24}}, 0, &err), XCOMM_ERR_RCV);
  EXPECT_EQ(err, EAGAIN);
}

TEST_F(XcommSslPeer, BytesInsideTheSessionAreReadyWithoutTheSocket) {
  connect_to_peer();
  char b[100];
  int err = 0;
  EXPECT_EQ(recv_into(&client_, &cfd_, {{b, 10}}, MSG_DONTWAIT, &err), XCOMM_ERR_RCV);
  EXPECT_EQ(err, EAGAIN);
  records(std::string(100, 'x'), {100});  // one record
  EXPECT_EQ(recv_into(&client_, &cfd_, {{b, 10}}, 0, &err), 10);
  // The other 90 bytes are inside the session; the socket is empty.
  pollfd p{cfd_.sock, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  EXPECT_TRUE(xcomm_ssl_pending(&cfd_));
  EXPECT_EQ(recv_into(&client_, &cfd_, {{b, 90}}, MSG_DONTWAIT, &err), 90);
  EXPECT_FALSE(xcomm_ssl_pending(&cfd_));
}

TEST_F(XcommSslPeer, CleanCloseAndEmptyLists) {
  connect_to_peer();
  int err = 0;
  EXPECT_EQ(recv_into(&client_, &cfd_, {}, 0, &err), 0);
  msghdr mh{};
  EXPECT_EQ(xcomm_ssl_sendmsg(&client_, &cfd_, &mh, 0, &err), 0);
  records("tail", {4});
  SSL_shutdown(peer_);
  usleep(20000);
  char b[16];
  EXPECT_EQ(recv_into(&client_, &cfd_, {{b, 16}}, 0, &err), 4);  // what came before the close
  EXPECT_EQ(recv_into(&client_, &cfd_, {{b, 16}}, 0, &err), 0);  // then the close
}

}  // namespace
