// Several MI requests in flight on one connection: replies that come back
// in another order still reach the thread that asked, the limit of requests
// in flight holds, a real ombrind answers many threads at once, and a
// directory read ahead in rounds of batches yields every entry once.
#include <gtest/gtest.h>
#include <poll.h>
#include <rpc/xdr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/com_util.h"
#include "common/mi_comm.h"
#include "common/pgn_directory.h"
#include "inc/common/pgn_context.h"
#include "lib/ost_mi.h"
#include "tests/mi_test_support.h"
#include "tests/ombrind_fixture.h"

using namespace vvtest;

namespace {

// The size the server reports for a path, or -1.
int64_t size_of(ost_mi_client_t* c, const std::string& path) {
  mi_object obj{0, const_cast<char*>(path.c_str()), 0};
  mi_stat_reply rep{};
  int rc = miSendRequest(c, MI_STAT, &obj, &rep);
  int64_t size = rc == 0 && rep.status == 0 ? static_cast<int64_t>(rep.attr.size) : -1;
  miFreeReply(MI_STAT, &rep);
  return size;
}

struct Request {
  xcomm_hdr_t hdr;
  std::string path;
};

// Reads the next request (passing over acknowledgements); false at the end
// or after timeout_ms without one.
bool next_request(int fd, Request* r, int timeout_ms) {
  for (;;) {
    std::vector<uint8_t> body;
    if (!read_msg(fd, &r->hdr, &body, timeout_ms)) return false;
    if (r->hdr.type != XCOMM_MSG_REQUEST) continue;
    XDR in;
    xdrmem_create(&in, reinterpret_cast<char*>(body.data() + 12), 4096, XDR_DECODE);
    mi_header mh{};
    mi_object obj{};
    bool ok = xdr_mi_header(&in, &mh) && xdr_mi_object(&in, &obj);
    r->path = ok && obj.path ? obj.path : "";
    XDR fr{};
    fr.x_op = XDR_FREE;
    xdr_mi_object(&fr, &obj);
    return ok;
  }
}

// Answers a stat of "p<n>" with the size 1000 + n.
bool answer(int fd, const Request& r, uint32_t* seq) {
  std::vector<uint8_t> payload = xdr_payload(MI_DIR_REPLY, MI_STAT, [&](XDR* x) {
    mi_stat_reply rep{};
    rep.attr.size = 1000 + std::stoul(r.path.substr(1));
    xdr_mi_stat_reply(x, &rep);
  });
  xcomm_hdr_t h{};
  h.type = XCOMM_MSG_REPLY;
  h.rpc_id = r.hdr.rpc_id;
  h.msg_id = static_cast<uint16_t>(*seq);
  h.seq_no = (*seq)++;
  return raw_send_msg(fd, h, mi_body(1, 0, payload));
}

// Four threads stat p0..p3 at once through one client.
std::vector<int64_t> four_at_once(ost_mi_client_t* c) {
  std::vector<int64_t> got(4, -2);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&, i] { got[i] = size_of(c, "p" + std::to_string(i)); });
  for (auto& t : ts) t.join();
  return got;
}

class InFlightTest : public ::testing::Test {
 protected:
  void TearDown() override { ost_mi_set_default_max_in_flight(OST_MI_DEFAULT_IN_FLIGHT); }
};

TEST_F(InFlightTest, RepliesInAnotherOrderReachTheirAskers) {
  std::atomic<int> seen{0};
  FakePeer peer(ip(70), [&](int fd) {
    // All four requests arrive before any reply goes out; the replies go
    // back newest first.
    std::vector<Request> reqs(4);
    for (Request& r : reqs) {
      if (!next_request(fd, &r, 5000)) return;
      ++seen;
    }
    uint32_t seq = 1;
    for (auto it = reqs.rbegin(); it != reqs.rend(); ++it) answer(fd, *it, &seq);
    Request extra;
    next_request(fd, &extra, 1000);  // the acknowledgements, until the client closes
  });
  ASSERT_TRUE(peer.listening());
  int err = 0;
  MiClient c(connect_client(ip(70), &err));
  ASSERT_TRUE(c) << err;
  EXPECT_EQ(four_at_once(c.get()), (std::vector<int64_t>{1000, 1001, 1002, 1003}));
  EXPECT_EQ(seen, 4);
}

TEST_F(InFlightTest, LimitOfOneSendsOneAtATime) {
  ost_mi_set_default_max_in_flight(1);
  std::atomic<int> overlapped{0};
  FakePeer peer(ip(71), [&](int fd) {
    uint32_t seq = 1;
    for (int i = 0; i < 4; ++i) {
      Request r;
      if (!next_request(fd, &r, 5000)) return;
      // Nothing else may arrive while this one is unanswered.
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 200) > 0) ++overlapped;
      answer(fd, r, &seq);
    }
  });
  ASSERT_TRUE(peer.listening());
  int err = 0;
  MiClient c(connect_client(ip(71), &err));
  ASSERT_TRUE(c) << err;
  EXPECT_EQ(four_at_once(c.get()), (std::vector<int64_t>{1000, 1001, 1002, 1003}));
  EXPECT_EQ(overlapped, 0);
}

TEST_F(InFlightTest, ManyThreadsAgainstOmbrind) {
  Server s(ip(72));
  const std::string share = s.dir.path() + "/shares/s1";
  std::filesystem::create_directories(share);
  for (int i = 0; i < 16; ++i) std::ofstream(share + "/f" + std::to_string(i)) << std::string(i * 10, 'x');
  int err = 0;
  MiClient c(connect_client(ip(72), &err));
  ASSERT_TRUE(c) << err;
  ASSERT_EQ(authenticate(c.get(), "alice", "secret"), 0);
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        int f = (t + i) % 16;
        if (size_of(c.get(), "generic:/s1//f" + std::to_string(f)) != f * 10) ++wrong;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong, 0);
  c.reset();
  EXPECT_EQ(s.proc.stop(), 0);
}

// A directory of 45 entries from a server that cuts the batch at offset 10
// short (5 entries): the batch asked for at 44 in the same round does not
// follow it and must not be used, or entries 15 to 43 would be skipped.
TEST_F(InFlightTest, DirectoryReadAheadYieldsEveryEntryOnce) {
  constexpr uint64_t kEntries = 45;
  std::mutex m;
  std::vector<uint64_t> asked;
  FakePeer peer(ip(73), [&](int fd) {
    serve_mi(fd, [&](uint32_t id, XDR* in, XDR* out) {
      int32_t ok = 0;
      switch (id) {
        case MI_OPEN_DIR: {
          mi_open_dir_reply r{0, 7};
          return static_cast<bool>(xdr_mi_open_dir_reply(out, &r));
        }
        case MI_CLOSE_DIR:
          return static_cast<bool>(xdr_int(out, &ok));
        case MI_READ_DIR: {
          mi_read_dir_req q{};
          if (!xdr_mi_read_dir_req(in, &q)) return false;
          {
            std::lock_guard<std::mutex> g(m);
            asked.push_back(q.offset);
          }
          if (q.offset > kEntries) {
            int32_t beyond = 6;
            return static_cast<bool>(xdr_int(out, &beyond));
          }
          uint64_t n = std::min<uint64_t>(q.count, kEntries - q.offset);
          if (q.offset == 10) n = 5;
          std::vector<std::string> names;
          std::vector<mi_dir_entry> es(n);
          for (uint64_t i = 0; i < n; ++i) names.push_back("n" + std::to_string(100 + q.offset + i));
          for (uint64_t i = 0; i < n; ++i) {
            es[i].name = names[i].data();
            es[i].attr.mode = S_IFREG | 0644;
          }
          mi_read_dir_reply r{};
          r.next_offset = q.offset + n < kEntries ? q.offset + n : 0;
          r.entries.entries_len = static_cast<uint32_t>(n);
          r.entries.entries_val = es.data();
          return static_cast<bool>(xdr_mi_read_dir_reply(out, &r));
        }
        default:
          return session_handler(id, in, out);
      }
    });
  });
  ASSERT_TRUE(peer.listening());
  std::vector<std::string> seen;
  {
    pgn::Context ctx(ip(73), "s1", "alice", "secret", false, "", "test");
    pgn::Directory d(ctx, "/d");
    ASSERT_EQ(d.open(), 0);
    const char* name = nullptr;
    off_t next = 0;
    while (d.read(&name, nullptr, &next) == 0 && name != nullptr) seen.push_back(name);
    EXPECT_EQ(next, 0);
    EXPECT_EQ(d.close(), 0);
  }
  std::vector<std::string> want;
  for (uint64_t i = 0; i < kEntries; ++i) want.push_back("n" + std::to_string(100 + i));
  EXPECT_EQ(seen, want);
  // Rounds of one, two and four batches: 10 entries first, then 34 (names
  // of 4 bytes: 4 + 4 + 108 bytes an entry, 4044 bytes for entries in a
  // reply). The one at 44 was asked for but not used, and 15 was asked for
  // after it.
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(asked, (std::vector<uint64_t>{0, 10, 44, 15, 49, 83, 117}));
}

}  // namespace
