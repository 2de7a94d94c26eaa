// ombrind against careless and hostile clients: sockets that never log in,
// a full connection pool, and clients that pipeline requests without
// reading the replies. Each test has its own loopback addresses; hostile
// sockets come from an address of their own (bound as the source), the
// well-behaved clients from the default one.
#include <gtest/gtest.h>
#include <poll.h>
#include <rpc/xdr.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/com_util.h"
#include "common/mi_comm.h"
#include "common/pgnauth.h"
#include "lib/ost_mi.h"
#include "tests/mi_test_support.h"
#include "tests/ombrind_fixture.h"

using namespace vvtest;
using Clock = std::chrono::steady_clock;

namespace {

int get_version(ost_mi_client_t* c) {
  mi_get_version_req req{const_cast<char*>(""), 9, 11, 0xa000b};
  mi_get_version_reply rep{};
  int rc = miSendRequest(c, MI_GET_VERSION, &req, &rep);
  miFreeReply(MI_GET_VERSION, &rep);
  return rc != 0 ? rc : rep.status;
}

// A client from the default source address that logs in; 0 or why not.
int log_in(const std::string& addr, MiClient* out = nullptr) {
  int err = 0;
  MiClient c(connect_client(addr, &err));
  if (!c) return err;
  int rc = authenticate(c.get(), "alice", "secret");
  if (rc == 0 && out != nullptr) *out = std::move(c);
  return rc;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// True once the peer has closed fd (EOF or reset) within timeout_ms.
bool closed_by_peer(int fd, int timeout_ms) {
  auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char b[4096];
    ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
  return false;
}

// Negotiated sockets from `from`; the ones the server answered.
std::vector<int> negotiated_sockets(const std::string& to, const std::string& from, int n) {
  std::vector<int> held;
  for (int i = 0; i < n; ++i) {
    int fd = raw_connect(to, from);
    if (fd < 0) continue;
    xcomm_hdr_t ans;
    if (raw_negotiate(fd, &ans)) {
      held.push_back(fd);
    } else {
      close(fd);
    }
  }
  return held;
}

void close_all(std::vector<int>& fds) {
  for (int fd : fds) close(fd);
  fds.clear();
}

long vm_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// One request on a raw connection; the reply's payload (after the MI
// header) decoded by `parse`, and the reply acknowledged.
bool raw_exchange(int fd, uint32_t* seq, uint32_t id, const std::function<void(XDR*)>& body,
                  const std::function<bool(XDR*)>& parse) {
  xcomm_hdr_t h{};
  h.type = XCOMM_MSG_REQUEST;
  h.seq_no = (*seq)++;
  if (!raw_send_msg(fd, h, mi_body(1, 0, xdr_payload(MI_DIR_REQUEST, id, body)))) return false;
  xcomm_hdr_t r;
  std::vector<uint8_t> b;
  if (!read_msg(fd, &r, &b) || b.size() != 4108) return false;
  xcomm_hdr_t a{};
  a.type = XCOMM_MSG_ACK;
  a.msg_id = r.msg_id;
  a.tag = r.tag;
  a.seq_no = (*seq)++;
  if (!raw_send_msg(fd, a, {})) return false;
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(b.data() + 12), 4096, XDR_DECODE);
  mi_header mh{};
  return xdr_mi_header(&x, &mh) && parse(&x);
}

bool raw_login(int fd, uint32_t* seq) {
  mi_get_auth_attr_reply attr{};
  if (!raw_exchange(
          fd, seq, MI_CONFIG_GET_AUTH_ATTR,
          [](XDR* x) {
            mi_get_auth_attr_req r{MI_AUTH_KIND_DIGEST};
            xdr_mi_get_auth_attr_req(x, &r);
          },
          [&](XDR* x) { return xdr_mi_get_auth_attr_reply(x, &attr) && attr.status == 0; }))
    return false;
  mi_auth_credential cred{};
  cred.kind = MI_AUTH_KIND_DIGEST;
  cred.user = const_cast<char*>("alice");
  pgn_auth_digest("secret", attr.attr.challenge, cred.digest);
  mi_status_reply st{};
  return raw_exchange(
             fd, seq, MI_AUTHENTICATE_CLIENT, [&](XDR* x) { xdr_mi_auth_credential(x, &cred); },
             [&](XDR* x) { return xdr_mi_status_reply(x, &st); }) &&
         st.status == 0;
}

// The environment of processes started while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_;
  std::string old_;
};

}  // namespace

TEST(OmbrindLimits, SilentSocketsFromOnePeerLockNobodyOut) {
  Server s(ip(30), "--auth-timeout 3");
  // Far more than one address may hold unauthenticated: the rest are closed
  // at once.
  std::vector<int> held = negotiated_sockets(ip(30), ip(31), 40);
  EXPECT_EQ(held.size(), 16u);
  int extra = raw_connect(ip(30), ip(31));
  EXPECT_TRUE(closed_by_peer(extra, 2000)) << "a 17th socket from the same address stays";
  close(extra);

  MiClient c;
  ASSERT_EQ(log_in(ip(30), &c), 0);
  // The held sockets go at the deadline, each with a log line; the
  // authenticated client, idle meanwhile, stays.
  auto t0 = Clock::now();
  for (int fd : held) EXPECT_TRUE(closed_by_peer(fd, 8000));
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(1500));
  close_all(held);
  EXPECT_EQ(get_version(c.get()), 0);
  std::string log = s.proc.output();
  EXPECT_EQ(count(log, "not authenticated within 3 seconds"), 16u) << log;
  EXPECT_EQ(count(log, "refusing connection from"), 25u) << log;
  EXPECT_NE(log.find("(25 refused so far)"), std::string::npos) << log;
  // Sockets that never negotiate fall under the same deadline.
  int quiet = raw_connect(ip(30), ip(31));
  ASSERT_GE(quiet, 0);
  EXPECT_TRUE(closed_by_peer(quiet, 8000));
  close(quiet);
  c.reset();
  EXPECT_EQ(s.proc.stop(), 0);
}

TEST(OmbrindLimits, FullPoolAnswersBusyUntilSlotsFree) {
  Server s(ip(32), "--max-connections 4 --max-unauth-per-peer 2 --auth-timeout 3");
  std::vector<int> a = negotiated_sockets(ip(32), ip(33), 2);
  std::vector<int> b = negotiated_sockets(ip(32), ip(34), 2);
  ASSERT_EQ(a.size() + b.size(), 4u);
  {
    int err = 0;
    MiClient c(connect_client(ip(32), &err));
    ASSERT_TRUE(c) << err;
    EXPECT_EQ(get_version(c.get()), MI_STS_EBUSY);
    EXPECT_EQ(authenticate(c.get(), "alice", "secret"), MI_STS_EBUSY);
  }
  std::string log = s.proc.output();
  EXPECT_NE(log.find("busy: all 4 connection slots in use (1 answered busy so far)"), std::string::npos) << log;
  // The deadline frees the pool.
  for (int fd : a) EXPECT_TRUE(closed_by_peer(fd, 8000));
  for (int fd : b) EXPECT_TRUE(closed_by_peer(fd, 8000));
  close_all(a);
  close_all(b);
  EXPECT_EQ(log_in(ip(32)), 0);
  EXPECT_EQ(s.proc.stop(), 0);
}

// A client that pipelines requests and never reads the replies, before and
// after its login: the server stops reading it (or closes it, logged)
// while its resident memory grows by about the reply limit at most, and
// others are served meanwhile.
TEST(OmbrindLimits, ClientThatNeverReadsIsBounded) {
  constexpr long kLimit = 4 << 20;
  // The sanitizer's quarantine would keep freed replies resident.
  ScopedEnv asan("ASAN_OPTIONS", std::string(std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "") +
                                     ":quarantine_size_mb=1");
  for (bool login : {false, true}) {
    SCOPED_TRACE(login ? "after login" : "before login");
    const std::string addr = ip(login ? 36 : 35);
    // No pool: its open at start would grow the server beside what is measured.
    Server s(addr, "--no-pool --auth-timeout 3 --max-reply-bytes " + std::to_string(kLimit));
    std::filesystem::create_directories(s.dir.path() + "/shares/s1");
    ASSERT_EQ(log_in(addr), 0);  // warm the server up before measuring
    const pid_t pid = s.proc.pid();
    const long base = vm_rss_kib(pid);

    int fd = raw_connect(addr);
    ASSERT_GE(fd, 0);
    xcomm_hdr_t ans;
    ASSERT_TRUE(raw_negotiate(fd, &ans));
    uint32_t seq = 1;
    if (login) {
      ASSERT_TRUE(raw_login(fd, &seq));
    }
    const std::vector<uint8_t> body = mi_body(1, 0, xdr_payload(MI_DIR_REQUEST, MI_STAT, [](XDR* x) {
      mi_object o{0, const_cast<char*>("generic:/s1//"), 0};
      xdr_mi_object(x, &o);
    }));
    // 40,000 requests (165 MB of replies) unless the server stops reading
    // or closes the connection first.
    long peak = base;
    auto last_progress = Clock::now();
    int sent = 0;
    bool cut_off = false;
    std::vector<uint8_t> msg;
    while (sent < 40000 && Clock::now() - last_progress < std::chrono::seconds(2)) {
      if (msg.empty()) {
        xcomm_hdr_t h{};
        h.type = XCOMM_MSG_REQUEST;
        h.seq_no = seq;
        h.rpc_id = static_cast<uint16_t>(seq);
        xcomm_hdr_set_body_len(h, static_cast<uint32_t>(body.size()));
        msg = hdr_bytes(h);
        msg.insert(msg.end(), body.begin(), body.end());
      }
      ssize_t w = send(fd, msg.data(), msg.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 50);
        continue;
      }
      if (w <= 0) {
        cut_off = true;
        break;
      }
      msg.erase(msg.begin(), msg.begin() + w);
      last_progress = Clock::now();
      if (msg.empty()) {
        ++seq;
        if (++sent % 1000 == 0) peak = std::max(peak, vm_rss_kib(pid));
      }
    }
    peak = std::max(peak, vm_rss_kib(pid));
    EXPECT_LT(sent, 40000);
    EXPECT_LT((peak - base) * 1024, kLimit + (12 << 20)) << "resident " << base << " -> " << peak << " KiB";
    // Others are served while it sits there.
    EXPECT_EQ(log_in(addr), 0);
    std::string log = s.proc.output();
    if (cut_off) {
      EXPECT_NE(log.find("bytes of messages not yet sent or acknowledged, limit " + std::to_string(kLimit)),
                std::string::npos)
          << log;
    } else if (!login) {
      // Stalled, not closed: the login deadline ends it.
      EXPECT_TRUE(closed_by_peer(fd, 8000));
    }
    close(fd);
    EXPECT_EQ(s.proc.stop(), 0);
  }
}
