// The Tunnel request: the client's bytes against a scripted server, and
// the server half between a link and a real Unix socket (an echo service
// that ends after one exchange), with an unlisted path refused before the
// socket is touched.
#include "revireraz/lib/wire/bp_trans_tunnel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "revireraz/lib/wire/bp_trans.h"
#include "revireraz/lib/wire/wire_test_util.h"

namespace {

using bpwire::be4;
using bpwire::channel_text;
using bpwire::Link;
using bpwire::script;
using bpwire::take_failure;

// The network set-up runs once, before the first test of the suite.
class TunnelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv::nettest::init(); }
};

// A counted field of eight bytes: the length 4, then the four-byte code 0.
const std::string kNoError = be4(4) + be4(0);

TEST_F(TunnelTest, ClientBytes) {
  Link link;
  std::string word, path, sent;
  link.serve([&](bv_transact* tr) {
    word = channel_text(tr, 0);
    path = channel_text(tr, 1);
    // Waits for all five bytes of "hello", so the single read below gets the whole word.
    EXPECT_TRUE(tr_wait_for_bytes(tr, 2, 5));
    sent.resize(5);
    tr_read(tr, 2, sent.data(), 5);
    const std::string reply = "world";
    EXPECT_EQ(tr_write_e(tr, 1, reply.data(), reply.size()), nullptr);
    EXPECT_EQ(tr_flush_e(tr, 1), nullptr);
    // The socket ended: the final field, then the end.
    script(tr, {{2, kNoError}}, false, false);
    // The client's end comes from bp_trans_tunnel_close, so the scripted server stays here until
    // the client has done all its reads.
    EXPECT_EQ(tr_wait_for_eot_e(tr), nullptr);
    EXPECT_EQ(tr_end_e(tr), nullptr);
  });
  bp_tunnel_client* t = nullptr;
  ASSERT_EQ(take_failure(bp_trans_tunnel_open(link.client, "/run/x.sock", nullptr, &t)).code, 0);
  ASSERT_EQ(take_failure(bp_trans_tunnel_write(t, "hello", 5)).code, 0);
  ASSERT_EQ(take_failure(bp_trans_tunnel_flush(t)).code, 0);
  char buffer[16];
  size_t got = 0;
  ASSERT_EQ(take_failure(bp_trans_tunnel_read(t, buffer, sizeof buffer, &got)).code, 0);
  EXPECT_EQ(std::string(buffer, got), "world");
  // The second read finds channel 1 empty and takes the final field: code 0, count 0, and the
  // tunnel is marked as closed by the remote end.
  ASSERT_EQ(take_failure(bp_trans_tunnel_read(t, buffer, sizeof buffer, &got)).code, 0);
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(bp_trans_tunnel_closed_by_remote(t));
  auto again = take_failure(bp_trans_tunnel_read(t, buffer, sizeof buffer, &got));
  EXPECT_EQ(again.code, 10007);
  EXPECT_EQ(again.lines, std::vector<std::string>{"Tunnelled Unix socket was closed by remote end."});
  // The final field was consumed by the second read, so close does not look for it again and
  // reports no error.
  EXPECT_EQ(take_failure(bp_trans_tunnel_close(t)).code, 0);
  // The server function fills word, path and sent, so they are compared only after the join.
  link.join();
  EXPECT_EQ(word, "Tunnel");
  EXPECT_EQ(path, be4(11) + "/run/x.sock");
  EXPECT_EQ(sent, "hello");
}

// A Unix socket service in a scratch directory: each connection gets back
// what it sends, upper-cased, until a newline; then it is closed.
class Service {
 public:
  Service() {
    char dir[] = "/tmp/bp_tunnel_XXXXXX";
    // mkdtemp writes the final name into the array, which is why it is a local copy and not a
    // pointer to a literal.
    EXPECT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path = dir_ + "/svc.sock";
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    // Started last, when the descriptor is already listening, because run() uses it at once.
    thread_ = std::thread([this] { run(); });
  }
  // The thread is joined before the descriptor it polls is closed. The socket file goes before the
  // directory, since rmdir needs it empty.
  ~Service() {
    stop_ = true;
    thread_.join();
    close(fd_);
    unlink(path.c_str());
    rmdir(dir_.c_str());
  }
  std::string path;
  std::atomic<int> accepted{0};

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit lets the loop see stop_ soon even when no one connects.
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++accepted;
      char ch = 0;
      while (read(c, &ch, 1) == 1) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
        // The newline is echoed before the loop ends, so "ping\n" comes back as the full "PING\n"
        // and only then does the connection close.
        if (write(c, &ch, 1) != 1 || ch == '\n') break;
      }
      close(c);
    }
  }
  std::string dir_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(TunnelTest, ServerCopiesBothWaysAndRefusesUnlistedSockets) {
  Service service;
  bpwire::CapturedLog log;
  Link link;
  std::vector<int> results;
  link.serve([&](bv_transact* tr) {
    // Three requests on one connection: one that is served and two that are refused. The later
    // ones show that a refusal leaves the connection usable.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(channel_text(tr, 0), "Tunnel");
      results.push_back(bp_trans_tunnel_serve(tr, log.get(), {service.path}));
    }
  });
  // Data both ways until the service ends the exchange.
  bp_tunnel_client* t = nullptr;
  ASSERT_EQ(take_failure(bp_trans_tunnel_open(link.client, service.path, nullptr, &t)).code, 0);
  ASSERT_EQ(take_failure(bp_trans_tunnel_write(t, "ping\n", 5)).code, 0);
  ASSERT_EQ(take_failure(bp_trans_tunnel_flush(t)).code, 0);
  std::string echoed;
  // The 8-byte buffer holds the whole reply, but the service writes single bytes, so it may arrive
  // in several reads. Count 0 marks the end.
  for (;;) {
    char buffer[8];
    size_t got = 0;
    ASSERT_EQ(take_failure(bp_trans_tunnel_read(t, buffer, sizeof buffer, &got)).code, 0);
    if (got == 0) break;
    echoed.append(buffer, got);
  }
  EXPECT_EQ(echoed, "PING\n");
  EXPECT_EQ(take_failure(bp_trans_tunnel_close(t)).code, 0);

  // A path not on the list, and one that names the allowed socket by
  // another spelling: refused with code 8, the socket never reached.
  for (const std::string& other : {std::string("/tmp/./") + service.path.substr(5), std::string("/etc/passwd")}) {
    // Opening succeeds even for a refused path, because the refusal travels in the final error
    // field and is returned by close.
    ASSERT_EQ(take_failure(bp_trans_tunnel_open(link.client, other, nullptr, &t)).code, 0);
    auto refused = take_failure(bp_trans_tunnel_close(t));
    EXPECT_EQ(refused.code, 8) << other;
    ASSERT_EQ(refused.lines.size(), 1u);
    EXPECT_EQ(refused.lines[0], "The Unix socket \"" + other + "\" is not open to the tunnel.");
  }
  link.join();
  EXPECT_EQ(results, (std::vector<int>{0, 0, 0}));
  // Only the first request reached the service; a connection for the respelled path would make
  // this 2.
  EXPECT_EQ(service.accepted.load(), 1);
}

TEST_F(TunnelTest, PathCheck) {
  const std::vector<std::string> allowed = {"/run/a.sock"};
  struct Case {
    std::string path;
    int32_t code;
  };
  // The refused paths are a relative one, one with a trailing slash, one with a NUL after the 11
  // allowed bytes, and an empty one.
  const Case cases[] = {
      {"/run/a.sock", 0},
      {"run/a.sock", 8},
      {"/run/a.sock/", 8},
      {std::string("/run/a.sock\0x", 13), 8},
      {"", 8},
  };
  for (const Case& c : cases) EXPECT_EQ(take_failure(bp_trans_tunnel_check_path(c.path, allowed)).code, c.code);
  // With an empty list even a well-formed path is refused.
  EXPECT_EQ(take_failure(bp_trans_tunnel_check_path("/run/a.sock", {})).code, 8);
}

}  // namespace
