// The transport between two endpoints of one process: large bodies that
// need several poll passes each way, the server's view of a client that
// goes away, and the client's connect attempts.
#include "lib/xcomm.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/os_wrappers.h"

namespace {

// A loopback address of this process alone (127.A.B.60 from the pid), so
// test programs running at the same time never share address and port.
std::string address() {
  unsigned pid = static_cast<unsigned>(getpid());
  return "127." + std::to_string(1 + (pid / 250) % 250) + "." + std::to_string(pid % 250) + ".60";
}

std::string name() { return "10002@" + address(); }

struct ServerThread {
  xcomm_ctx_t ctx;
  xcomm_endp_t endp;
  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::thread th;
  uint16_t port = 0;

  bool start() {
    if (xcomm_ctx_init(&ctx) != 0) return false;
    if (xcomm_endp_init(&ctx, &endp, name().c_str(), 4, 64, 0, 0) != 0) return false;
    if (xcomm_endp_listen(&ctx, &endp) != 0) return false;
    port = endp.listen_fd->local.port;
    th = std::thread([this] {
      while (!stop) {
        xcomm_msg_t* m = nullptr;
        timeval tv{0, 100000};
        if (xcomm_endp_wait(&ctx, &endp, &m, &tv, 0) != 0 || m == nullptr) continue;
        if (m->hdr.type != XCOMM_MSG_REQUEST || m->status != XCOMM_MSG_COMPLETED) {
          xcomm_release_msg(m);
          continue;
        }
        // Echo the body back, every byte complemented.
        size_t n = m->sgl[0].iov_len;
        xcomm_msg_t* r = xcomm_msg_new(n);
        const uint8_t* in = static_cast<const uint8_t*>(m->sgl[0].iov_base);
        uint8_t* out = static_cast<uint8_t*>(r->sgl[0].iov_base);
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(~in[i]);
        r->hdr.type = XCOMM_MSG_REPLY;
        r->hdr.rpc_id = m->hdr.rpc_id;
        r->fd = m->fd;
        if (xcomm_send_msg(&ctx, &endp, r, 0) != 0) xcomm_release_msg(r);
        xcomm_release_msg(m);
        served++;
      }
    });
    return true;
  }
  ~ServerThread() {
    stop = true;
    if (th.joinable()) th.join();
    xcomm_ctx_shutdown(&ctx);
  }
};

TEST(Xcomm, LargeBodiesCrossInSeveralPasses) {
  ServerThread srv;
  ASSERT_TRUE(srv.start());
  xcomm_ctx_t ctx;
  xcomm_endp_t endp;
  ASSERT_EQ(xcomm_ctx_init(&ctx), 0);
  ASSERT_EQ(xcomm_endp_init(&ctx, &endp, nullptr, 1, 8, 0, 0), 0);
  std::string remote = name();
  ASSERT_EQ(xcomm_endp_open(&ctx, &endp, remote.c_str()), 0);
  // Larger than the socket buffers: the send completes over poll passes.
  for (size_t size : {size_t{70000}, size_t{8} << 20}) {
    SCOPED_TRACE(size);
    xcomm_msg_t* m = xcomm_msg_new(size);
    uint8_t* p = static_cast<uint8_t*>(m->sgl[0].iov_base);
    for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(i * 31 + 7);
    m->hdr.type = XCOMM_MSG_REQUEST;
    ASSERT_EQ(xcomm_send_msg(&ctx, &endp, m, 0), 0);
    xcomm_msg_t* w = m;
    timeval tv{30, 0};
    ASSERT_EQ(xcomm_endp_wait(&ctx, &endp, &w, &tv, 1), 0);
    ASSERT_EQ(m->status, XCOMM_MSG_COMPLETED);
    ASSERT_NE(m->reply, nullptr);
    ASSERT_EQ(m->reply->sgl[0].iov_len, size);
    const uint8_t* q = static_cast<const uint8_t*>(m->reply->sgl[0].iov_base);
    size_t bad = 0;
    for (size_t i = 0; i < size; ++i) bad += q[i] != static_cast<uint8_t>(~static_cast<uint8_t>(i * 31 + 7));
    EXPECT_EQ(bad, 0u);
    xcomm_release_msg(m->reply);
    xcomm_release_msg(m);
  }
  EXPECT_EQ(srv.served, 2);
  // Closing the client frees the server's connection for the next one.
  xcomm_ctx_shutdown(&ctx);
  for (int i = 0; i < 50 && xcomm_endp_usable_conns(&srv.endp) != 0; ++i) usleep(20000);
  EXPECT_EQ(xcomm_endp_usable_conns(&srv.endp), 0);
}

// Connect attempts as the transport makes them: the first `failures` fail
// with `error`, the rest reach the real listener. Waits are recorded, not
// slept.
struct ConnectScript {
  static inline int failures = 0;
  static inline int error = 0;
  static inline int attempts = 0;
  static inline std::vector<unsigned> waits;

  static int connect(int fd, const struct sockaddr* addr, socklen_t len) {
    if (attempts++ < failures) {
      errno = error;
      return -1;
    }
    return ::connect(fd, addr, len);
  }
  static unsigned sleep(unsigned seconds) {
    waits.push_back(seconds);
    return 0;
  }
};

TEST(Xcomm, ConnectAttemptsAndTheirSpacing) {
  ServerThread srv;
  ASSERT_TRUE(srv.start());
  struct Case {
    const char* name;
    int failures;
    int error;
    int rc;
    int attempts;
    std::vector<unsigned> waits;  // seconds, between attempts
  } cases[] = {
      {"refused: no second attempt", 100, ECONNREFUSED, XCOMM_ERR_CONN_REFUSED, 1, {}},
      {"never answered: four attempts a second apart", 100, ETIMEDOUT, XCOMM_ERR_CONN, 4, {1, 1, 1}},
      {"answered at the third attempt", 2, ETIMEDOUT, 0, 3, {1, 1}},
      {"answered at the fourth attempt", 3, ETIMEDOUT, 0, 4, {1, 1, 1}},
  };
  const os_connect_ops real = os_connect_calls;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectScript::failures = c.failures;
    ConnectScript::error = c.error;
    ConnectScript::attempts = 0;
    ConnectScript::waits.clear();
    os_connect_calls = {&ConnectScript::connect, &ConnectScript::sleep};
    xcomm_ctx_t ctx;
    xcomm_endp_t endp;
    ASSERT_EQ(xcomm_ctx_init(&ctx), 0);
    ASSERT_EQ(xcomm_endp_init(&ctx, &endp, nullptr, 1, 8, 0, 0), 0);
    EXPECT_EQ(xcomm_endp_open(&ctx, &endp, name().c_str()), c.rc);
    os_connect_calls = real;
    xcomm_ctx_shutdown(&ctx);
    EXPECT_EQ(ConnectScript::attempts, c.attempts);
    EXPECT_EQ(ConnectScript::waits, c.waits);
  }
}

// A named endpoint whose address is taken binds five times, waiting 2, 4, 6
// and 8 seconds between the attempts, then gives up.
TEST(Xcomm, BindAttemptsAndTheirSpacing) {
  xcomm_ctx_t holder_ctx;
  xcomm_endp_t holder;
  ASSERT_EQ(xcomm_ctx_init(&holder_ctx), 0);
  ASSERT_EQ(xcomm_endp_init(&holder_ctx, &holder, name().c_str(), 1, 8, 0, 0), 0);
  ASSERT_EQ(xcomm_endp_listen(&holder_ctx, &holder), 0);

  ConnectScript::waits.clear();
  const os_connect_ops real = os_connect_calls;
  os_connect_calls.sleep = &ConnectScript::sleep;
  xcomm_ctx_t ctx;
  xcomm_endp_t endp;
  ASSERT_EQ(xcomm_ctx_init(&ctx), 0);
  EXPECT_EQ(xcomm_endp_init(&ctx, &endp, name().c_str(), 1, 8, 0, 0), XCOMM_ERR_BIND);
  os_connect_calls = real;
  EXPECT_EQ(ConnectScript::waits, (std::vector<unsigned>{2, 4, 6, 8}));
  xcomm_ctx_shutdown(&ctx);
  xcomm_ctx_shutdown(&holder_ctx);
}

}  // namespace
