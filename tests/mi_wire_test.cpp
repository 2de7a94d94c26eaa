// The MI road end to end: the client transport and MI exchange against a
// real ombrind process, and against a scripted peer for the replies a
// correct server never sends. Each test uses its own loopback address.
#include <gtest/gtest.h>
#include <rpc/xdr.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "common/com_util.h"
#include "common/mi_comm.h"
#include "common/pgnauth.h"
#include "lib/ost_mi.h"
#include "tests/mi_test_support.h"
#include "tests/ombrind_fixture.h"

using namespace vvtest;

namespace {

struct ClientDeleter {
  void operator()(ost_mi_client_t* c) const {
    if (c) ost_mi_shutdown(c);
  }
};
using ClientPtr = std::unique_ptr<ost_mi_client_t, ClientDeleter>;

ClientPtr must_connect(const std::string& addr) {
  int err = 0;
  ClientPtr c(connect_client(addr, &err));
  EXPECT_TRUE(c) << "connect error " << err;
  return c;
}

int get_version(ost_mi_client_t* c, int32_t* word) {
  mi_get_version_req req{const_cast<char*>(""), 9, 11, 0xa000b};
  mi_get_version_reply rep{};
  int rc = miSendRequest(c, MI_GET_VERSION, &req, &rep);
  *word = rep.version;
  miFreeReply(MI_GET_VERSION, &rep);
  return rc != 0 ? rc : rep.status;
}

int stat_path(ost_mi_client_t* c, const char* path, int* status) {
  mi_object obj{0, const_cast<char*>(path), 0};
  mi_stat_reply rep{};
  int rc = miSendRequest(c, MI_STAT, &obj, &rep);
  *status = rep.status;
  miFreeReply(MI_STAT, &rep);
  return rc;
}

// The cases that only talk to a plain server share one on ip(13): a
// sanitized server takes seconds to start and stop. Cases that pause, kill
// or stop their server, or need an address of their own, start their own.
class MiWire : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared_ = std::make_unique<Server>(ip(13)); }
  static void TearDownTestSuite() { shared_.reset(); }
  void SetUp() override { ASSERT_TRUE(shared_) << "the shared ombrind did not start"; }
  static std::unique_ptr<Server> shared_;
};
std::unique_ptr<Server> MiWire::shared_;

}  // namespace

TEST_F(MiWire, NegotiationAndSequenceNumbersOnTheWire) {
  Server s(ip(11));
  int fd = raw_connect(ip(11));
  ASSERT_GE(fd, 0);
  xcomm_hdr_t ans;
  ASSERT_TRUE(raw_negotiate(fd, &ans));
  EXPECT_EQ(ans.type, 6);
  EXPECT_EQ(ans.sz_u, 1);
  EXPECT_EQ(ans.rpc_id, XCOMM_RPC_PLAIN);
  EXPECT_EQ(ans.seq_no, 0u);
  EXPECT_EQ(ans.gen_no, 1u);

  // Two requests from slots 7 and 9; each reply names its request's slot,
  // numbers 1 and 2 follow the negotiation, and the server acknowledges
  // nothing: the next message after a reply is the next reply.
  auto payload = xdr_payload(MI_DIR_REQUEST, MI_GET_VERSION, [](XDR* x) {
    mi_get_version_req r{const_cast<char*>(""), 9, 11, 0xa000b};
    xdr_mi_get_version_req(x, &r);
  });
  uint32_t my_seq = 1;
  uint32_t their_seq = 1;
  for (uint16_t slot : {7, 9}) {
    xcomm_hdr_t h{};
    h.type = XCOMM_MSG_REQUEST;
    h.rpc_id = slot;
    h.msg_id = slot;
    h.seq_no = my_seq++;
    h.tag = 0x1122334455667788ull;
    ASSERT_TRUE(raw_send_msg(fd, h, mi_body(1, 0, payload)));
    xcomm_hdr_t r;
    std::vector<uint8_t> body;
    ASSERT_TRUE(read_msg(fd, &r, &body));
    EXPECT_EQ(r.type, XCOMM_MSG_REPLY);
    EXPECT_EQ(r.rpc_id, slot);
    EXPECT_EQ(r.seq_no, their_seq++);
    EXPECT_EQ(r.gen_no, 0u);
    ASSERT_EQ(body.size(), 4108u);
    EXPECT_EQ(body[0], 1);                      // kind
    EXPECT_EQ(body[2] << 8 | body[3], 0);       // sub-header status
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(body.data() + 12), 4096, XDR_DECODE);
    mi_header mh{};
    mi_get_version_reply vr{};
    ASSERT_TRUE(xdr_mi_header(&x, &mh));
    ASSERT_TRUE(xdr_mi_get_version_reply(&x, &vr));
    EXPECT_EQ(mh.hdr_direction, MI_DIR_REPLY);
    EXPECT_EQ(static_cast<uint32_t>(mh.hdr_msg_id), MI_GET_VERSION);
    EXPECT_EQ(vr.status, 0);
    EXPECT_EQ(vr.version >> 16, 11);
    // Acknowledge the reply by its own slot.
    xcomm_hdr_t a{};
    a.type = XCOMM_MSG_ACK;
    a.msg_id = r.msg_id;
    a.tag = r.tag;
    a.seq_no = my_seq++;
    ASSERT_TRUE(raw_send_msg(fd, a, {}));
  }
  // Nothing more arrives: no acknowledgement of either request.
  uint8_t extra[24];
  EXPECT_FALSE(raw_recv(fd, extra, sizeof extra, 300));
  close(fd);
  EXPECT_EQ(s.proc.stop(), 0);
}

TEST_F(MiWire, AuthenticationAndVersion) {
  Server s(ip(12));
  ClientPtr c = must_connect(ip(12));
  ASSERT_TRUE(c);
  EXPECT_TRUE(ost_mi_client_is_connected(c.get()));
  EXPECT_EQ(ost_mi_client_remote_addr(c.get()), ip(12));
  EXPECT_STREQ(ost_mi_ssl_config_path(c.get()), "");

  int32_t word = 0;
  ASSERT_EQ(get_version(c.get(), &word), 0);
  EXPECT_EQ(word >> 16, 11);

  // Pings are answered before authentication.
  char pong[16] = {1};
  EXPECT_EQ(ost_mi_ping_req(c.get(), "ping", 4, pong, sizeof pong), 0);
  // Before authentication everything but the session messages is refused.
  int status = 0;
  ASSERT_EQ(stat_path(c.get(), "generic:/s//", &status), 0);
  EXPECT_EQ(status, MI_STS_EAUTH);

  static const std::string long_pw(40, 'b');
  struct Case {
    const char* user;
    const char* password;
    int32_t status;
  } cases[] = {
      {"alice", "wrong", MI_STS_EAUTH},
      {"nobody", "secret", MI_STS_EAUTH},
      {"alice", "secret", 0},
      // Only the first 32 characters of a password count.
      {"bob", long_pw.c_str(), 0},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(authenticate(c.get(), k.user, k.password), k.status) << k.user << ":" << k.password;
  }

  // An unknown message id is answered MI_STS_ENOTSUP.
  mi_status_reply srep{};
  ASSERT_EQ(miSendRequest(c.get(), 0x20000003, nullptr, &srep), 0);
  EXPECT_EQ(srep.status, MI_STS_ENOTSUP);
  // A message without a reply body still waits for the reply.
  mi_client_info_req info{const_cast<char*>("test client")};
  EXPECT_EQ(miSendRequest(c.get(), MI_CLIENT_INFO, &info, nullptr), 0);
  c.reset();
  EXPECT_EQ(s.proc.stop(), 0);
}

TEST_F(MiWire, ChallengeIsSingleUse) {
  ClientPtr c = must_connect(ip(13));
  ASSERT_TRUE(c);
  mi_get_auth_attr_req areq{MI_AUTH_KIND_DIGEST};
  mi_get_auth_attr_reply a1{}, a2{};
  ASSERT_EQ(miSendRequest(c.get(), MI_CONFIG_GET_AUTH_ATTR, &areq, &a1), 0);
  ASSERT_EQ(miSendRequest(c.get(), MI_CONFIG_GET_AUTH_ATTR, &areq, &a2), 0);
  EXPECT_EQ(a1.attr.kind, 1);
  EXPECT_NE(std::memcmp(a1.attr.challenge, a2.attr.challenge, 64), 0);
  // The digest of an earlier challenge does not answer a later one, and a
  // replayed digest fails once its challenge has been used.
  mi_auth_credential cred{};
  cred.kind = MI_AUTH_KIND_DIGEST;
  cred.user = const_cast<char*>("alice");
  pgn_auth_digest("secret", a1.attr.challenge, cred.digest);
  mi_status_reply r{};
  ASSERT_EQ(miSendRequest(c.get(), MI_AUTHENTICATE_CLIENT, &cred, &r), 0);
  EXPECT_EQ(r.status, MI_STS_EAUTH);
  pgn_auth_digest("secret", a2.attr.challenge, cred.digest);
  ASSERT_EQ(miSendRequest(c.get(), MI_AUTHENTICATE_CLIENT, &cred, &r), 0);
  EXPECT_EQ(r.status, MI_STS_EAUTH);
}

TEST_F(MiWire, PendingSlotsFillAt256) {
  Server s(ip(14));
  ClientPtr c = must_connect(ip(14));
  ASSERT_TRUE(c);
  // Stop the server so no slot is freed while the table fills.
  s.proc.pause();
  std::vector<xcomm_msg_t*> msgs;
  auto payload = xdr_payload(MI_DIR_REQUEST, MI_GET_VERSION, [](XDR* x) {
    mi_get_version_req r{const_cast<char*>(""), 9, 11, 0xa000b};
    xdr_mi_get_version_req(x, &r);
  });
  auto body = mi_body(1, 0, payload);
  for (int i = 0; i < 257; ++i) {
    xcomm_msg_t* m = xcomm_msg_new(body.size());
    std::memcpy(m->sgl[0].iov_base, body.data(), body.size());
    m->hdr.type = XCOMM_MSG_REQUEST;
    int rc = xcomm_send_msg(&c->ctx, &c->endp, m, 0);
    if (i < 256) {
      ASSERT_EQ(rc, 0) << i;
      msgs.push_back(m);
    } else {
      EXPECT_EQ(rc, XCOMM_ERR_BUSY);
      xcomm_release_msg(m);
    }
  }
  s.proc.resume();
  std::set<int> slots;
  for (xcomm_msg_t* m : msgs) {
    xcomm_msg_t* w = m;
    timeval tv{10, 0};
    ASSERT_EQ(xcomm_endp_wait(&c->ctx, &c->endp, &w, &tv, 1), 0);
    EXPECT_EQ(m->status, XCOMM_MSG_COMPLETED);
    ASSERT_NE(m->reply, nullptr);
    EXPECT_EQ(m->reply->hdr.rpc_id, m->hdr.rpc_id);
    slots.insert(m->hdr.rpc_id);
    xcomm_release_msg(m->reply);
    xcomm_release_msg(m);
  }
  EXPECT_EQ(slots.size(), 256u);
  // Every slot is free again.
  int32_t word;
  EXPECT_EQ(get_version(c.get(), &word), 0);
}

TEST_F(MiWire, RefusedConnection) {
  install_test_logging();
  int err = 0;
  ost_mi_client_t* c = connect_client(ip(15), &err);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(err, XCOMM_ERR_CONN_REFUSED);
}

// A host name too long for the transport's name is refused whole: cut
// short it could name another machine (here the cut text still resolves, to
// a listening server, while the whole name resolves to nothing).
TEST_F(MiWire, OverlongHostNameIsRefusedNotCut) {
  Server s(ip(64));
  std::string octets = ip(64);
  std::string cut = "0177" + octets.substr(octets.find('.'));
  cut.insert(0, 74 - cut.size(), '0');
  const std::string host = cut + "1";
  int err = 0;
  ClientPtr c(connect_client(host, &err));
  EXPECT_FALSE(c);
  EXPECT_EQ(err, XCOMM_ERR_NAME);
  // The text that fits still works.
  ClientPtr ok(connect_client(cut, &err));
  EXPECT_TRUE(ok) << err;
}

TEST_F(MiWire, ServerKilledWhileRequestWaits) {
  Server s(ip(16));
  ClientPtr c = must_connect(ip(16));
  ASSERT_TRUE(c);
  s.proc.pause();
  auto pending = std::async(std::launch::async, [&] {
    int32_t w;
    return get_version(c.get(), &w);
  });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  s.proc.kill_hard();
  EXPECT_EQ(pending.get(), EIO);
  EXPECT_FALSE(ost_mi_client_is_connected(c.get()));
  // Later exchanges fail at once without a connection.
  int32_t w;
  EXPECT_EQ(get_version(c.get(), &w), EIO);
}

TEST_F(MiWire, SilentServerHitsTheReplyDeadline) {
  Server s(ip(17));
  ClientPtr c = must_connect(ip(17));
  ASSERT_TRUE(c);
  ost_mi_set_reply_timeout(c.get(), 1);
  s.proc.pause();
  auto t0 = std::chrono::steady_clock::now();
  int32_t w;
  EXPECT_EQ(get_version(c.get(), &w), EIO);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  EXPECT_FALSE(ost_mi_client_is_connected(c.get()));
  s.proc.resume();
}

TEST_F(MiWire, SilentServerBoundsTheNegotiation) {
  Server s(ip(18));
  s.proc.pause();  // the kernel still completes the TCP handshake
  install_test_logging();
  xcomm_ctx_t ctx;
  xcomm_endp_t endp;
  ASSERT_EQ(xcomm_ctx_init(&ctx), 0);
  ASSERT_EQ(xcomm_endp_init(&ctx, &endp, nullptr, 1, 256, 4647, 0), 0);
  endp.negotiate_wait_ms = 300;
  EXPECT_EQ(xcomm_endp_open(&ctx, &endp, (std::string("10002@") + ip(18)).c_str()), XCOMM_ERR_NEGOTIATE);
  xcomm_ctx_shutdown(&ctx);
  s.proc.resume();
}

TEST_F(MiWire, OversizedRequestsFailBeforeSending) {
  ClientPtr c = must_connect(ip(13));
  ASSERT_TRUE(c);
  std::vector<uint8_t> big(4097, 0);
  EXPECT_EQ(ost_mi_xdr_req(c.get(), big.data(), 4097, nullptr, 0), DM_ERR_BADMSG);
  // A path that cannot fit in one request is a name too long.
  std::string path = "generic:/s//" + std::string(5000, 'p');
  mi_object obj{0, path.data(), 0};
  mi_stat_reply rep{};
  EXPECT_EQ(miSendRequest(c.get(), MI_STAT, &obj, &rep), ENAMETOOLONG);
  // Record checks against the table.
  EXPECT_EQ(miSendRequest(nullptr, MI_STAT, &obj, &rep), EINVAL);
  EXPECT_EQ(miSendRequest(c.get(), 0x20000005, &obj, &rep), EBADMSG);
  EXPECT_EQ(miSendRequest(c.get(), MI_STAT, nullptr, &rep), EINVAL);
  EXPECT_EQ(miSendRequest(c.get(), MI_STAT, &obj, nullptr), EINVAL);
  EXPECT_EQ(miSendRequest(c.get(), MI_GET_IP_ADDRESSES, &obj, &rep), EINVAL);
  // The connection was never disturbed.
  EXPECT_TRUE(ost_mi_client_is_connected(c.get()));
  int32_t w;
  EXPECT_EQ(get_version(c.get(), &w), 0);
}

TEST_F(MiWire, ServerSurvivesAbruptClientsAndSigpipe) {
  Server s(ip(20));
  auto payload = xdr_payload(MI_DIR_REQUEST, MI_GET_VERSION, [](XDR* x) {
    mi_get_version_req r{const_cast<char*>(""), 9, 11, 0xa000b};
    xdr_mi_get_version_req(x, &r);
  });
  for (int i = 0; i < 3; ++i) {
    int fd = raw_connect(ip(20));
    ASSERT_GE(fd, 0);
    xcomm_hdr_t ans;
    ASSERT_TRUE(raw_negotiate(fd, &ans));
    xcomm_hdr_t h{};
    h.type = XCOMM_MSG_REQUEST;
    h.seq_no = 1;
    ASSERT_TRUE(raw_send_msg(fd, h, mi_body(1, 0, payload)));
    // Reset instead of a clean close, so the reply meets a dead socket.
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
  }
  // Malformed input closes only its own connection.
  int fd = raw_connect(ip(20));
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> junk(24, 0xEE);
  raw_send(fd, junk.data(), junk.size());
  close(fd);
  ClientPtr c = must_connect(ip(20));
  ASSERT_TRUE(c);
  int32_t w;
  EXPECT_EQ(get_version(c.get(), &w), 0);
  c.reset();
  EXPECT_EQ(s.proc.stop(), 0);
}

// More requests than the server reads in one pass, then a reset: the
// connection dies while the server is still answering the ones it read.
TEST_F(MiWire, ServerSurvivesAClientThatVanishesWithRequestsQueued) {
  Server s(ip(63));
  auto payload = xdr_payload(MI_DIR_REQUEST, MI_GET_VERSION, [](XDR* x) {
    mi_get_version_req r{const_cast<char*>(""), 9, 11, 0xa000b};
    xdr_mi_get_version_req(x, &r);
  });
  for (int round = 0; round < 3; ++round) {
    int fd = raw_connect(ip(63));
    ASSERT_GE(fd, 0);
    xcomm_hdr_t ans;
    ASSERT_TRUE(raw_negotiate(fd, &ans)) << s.proc.output();
    std::vector<uint8_t> burst;
    const std::vector<uint8_t> body = mi_body(1, 0, payload);
    for (uint32_t seq = 1; seq <= 40; ++seq) {
      xcomm_hdr_t h{};
      h.type = XCOMM_MSG_REQUEST;
      h.seq_no = seq;
      h.rpc_id = static_cast<uint16_t>(seq);
      xcomm_hdr_set_body_len(h, static_cast<uint32_t>(body.size()));
      std::vector<uint8_t> hb = hdr_bytes(h);
      burst.insert(burst.end(), hb.begin(), hb.end());
      burst.insert(burst.end(), body.begin(), body.end());
    }
    ASSERT_TRUE(raw_send(fd, burst.data(), burst.size()));
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
  }
  ClientPtr c = must_connect(ip(63));
  ASSERT_TRUE(c);
  int32_t w;
  EXPECT_EQ(get_version(c.get(), &w), 0);
  c.reset();
  EXPECT_EQ(s.proc.stop(), 0) << s.proc.output();
}

TEST_F(MiWire, StartupErrors) {
  Server s(ip(21));
  // The ports are taken (the data port is taken first, before MI).
  TempDir d2;
  write_users(d2.path(), "alice:secret\n");
  Ombrind second;
  EXPECT_FALSE(second.start(ip(21), d2.path()));
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_NE(second.output().find("Address already in use"), std::string::npos) << second.output();
  // A users file others can read is refused.
  TempDir d3;
  write_users(d3.path(), "alice:secret\n", 0644);
  Ombrind third;
  EXPECT_FALSE(third.start(ip(22), d3.path()));
  EXPECT_EQ(third.wait_exit(), 1);
  EXPECT_NE(third.output().find("must be mode 0600"), std::string::npos) << third.output();
}

// Replies a correct server never sends, from a scripted peer. Each row
// answers the client's first request in its own way; the exchange must give
// the listed result and never crash, hang or read past a body.
struct BadReply {
  const char* name;
  const char* addr;
  std::function<void(int fd, const xcomm_hdr_t& req)> answer;
  int expect;
};

void reply_with(int fd, const xcomm_hdr_t& req, uint32_t seq, const std::vector<uint8_t>& body) {
  xcomm_hdr_t h{};
  h.type = XCOMM_MSG_REPLY;
  h.rpc_id = req.rpc_id;
  h.msg_id = 3;
  h.seq_no = seq;
  raw_send_msg(fd, h, body);
}

std::vector<uint8_t> stat_ok_payload() {
  return xdr_payload(MI_DIR_REPLY, MI_STAT, [](XDR* x) {
    mi_stat_reply r{};
    xdr_mi_stat_reply(x, &r);
  });
}

TEST_F(MiWire, MalformedRepliesFailTheExchange) {
  const BadReply rows[] = {
      {"ack naming the request", ip(30),
       [](int fd, const xcomm_hdr_t& req) {
         xcomm_hdr_t a{};
         a.type = XCOMM_MSG_ACK;
         a.msg_id = req.msg_id;
         a.seq_no = 1;
         raw_send_msg(fd, a, {});
       },
       EIO},
      {"short body", ip(31),
       [](int fd, const xcomm_hdr_t& req) { reply_with(fd, req, 1, std::vector<uint8_t>(100, 1)); }, EIO},
      {"long body", ip(32),
       [](int fd, const xcomm_hdr_t& req) { reply_with(fd, req, 1, std::vector<uint8_t>(5000, 1)); }, EIO},
      {"sub-header kind 3", ip(33),
       [](int fd, const xcomm_hdr_t& req) { reply_with(fd, req, 1, mi_body(3, 0, stat_ok_payload())); }, EIO},
      {"sub-header status", ip(34),
       [](int fd, const xcomm_hdr_t& req) { reply_with(fd, req, 1, mi_body(1, 0xFFF0, stat_ok_payload())); },
       EIO},
      {"sequence gap", ip(35),
       [](int fd, const xcomm_hdr_t& req) { reply_with(fd, req, 5, mi_body(1, 0, stat_ok_payload())); }, EIO},
      {"duplicate then the reply", ip(36),
       [](int fd, const xcomm_hdr_t& req) {
         reply_with(fd, req, 0, mi_body(1, 0, stat_ok_payload()));
         reply_with(fd, req, 1, mi_body(1, 0, stat_ok_payload()));
         xcomm_hdr_t ack;
         std::vector<uint8_t> b;
         read_msg(fd, &ack, &b);  // the client acknowledges the real reply
       },
       0},
      {"reply direction 0", ip(37),
       [](int fd, const xcomm_hdr_t& req) {
         reply_with(fd, req, 1, mi_body(1, 0, xdr_payload(MI_DIR_REQUEST, MI_STAT, nullptr)));
       },
       EBADMSG},
      {"reply to another message", ip(38),
       [](int fd, const xcomm_hdr_t& req) {
         reply_with(fd, req, 1, mi_body(1, 0, xdr_payload(MI_DIR_REPLY, MI_UNLINK, nullptr)));
       },
       EBADMSG},
      {"bad header type", ip(39),
       [](int fd, const xcomm_hdr_t&) {
         xcomm_hdr_t h{};
         h.type = 7;
         h.seq_no = 1;
         raw_send_msg(fd, h, {});
       },
       EIO},
      {"peer closes", ip(40), [](int fd, const xcomm_hdr_t&) { shutdown(fd, SHUT_RDWR); }, EIO},
  };
  for (const BadReply& row : rows) {
    SCOPED_TRACE(row.name);
    FakePeer peer(row.addr, [&row](int fd) {
      xcomm_hdr_t req;
      std::vector<uint8_t> body;
      if (read_msg(fd, &req, &body)) row.answer(fd, req);
      // Hold the connection until the client is done with it.
      uint8_t b[64];
      while (raw_recv(fd, b, 1, 2000)) {
      }
    });
    ASSERT_TRUE(peer.listening());
    ClientPtr c = must_connect(row.addr);
    ASSERT_TRUE(c);
    ost_mi_set_reply_timeout(c.get(), 2);
    int status = 0;
    EXPECT_EQ(stat_path(c.get(), "generic:/s//x", &status), row.expect);
    c.reset();
  }
}

TEST_F(MiWire, ReplyForNoPendingRequestIsDropped) {
  FakePeer peer(ip(41), [](int fd) {
    xcomm_hdr_t req;
    std::vector<uint8_t> body;
    if (!read_msg(fd, &req, &body)) return;
    xcomm_hdr_t bad = req;
    bad.rpc_id = 300;  // beyond the 256-slot table
    reply_with(fd, bad, 1, mi_body(1, 0, stat_ok_payload()));
    uint8_t b[64];
    while (raw_recv(fd, b, 1, 3000)) {
    }
  });
  ClientPtr c = must_connect(ip(41));
  ASSERT_TRUE(c);
  ost_mi_set_reply_timeout(c.get(), 1);
  int status;
  EXPECT_EQ(stat_path(c.get(), "generic:/s//x", &status), EIO);  // kept waiting until the deadline
  EXPECT_EQ(c->endp.stats.bad_replies, 1u);
}

// Hostile counts and lengths in a well-framed reply are refused by the
// decoder without allocating what they announce.
TEST_F(MiWire, HostileXdrCountsAreBounded) {
  struct Row {
    const char* addr;
    uint32_t id;
    std::vector<uint8_t> payload;
  };
  auto readdir_huge = xdr_payload(MI_DIR_REPLY, MI_READ_DIR, [](XDR* x) {
    int32_t st = 0;
    uint64_t next = 0;
    uint32_t count = 0x7fffffff;
    xdr_int(x, &st);
    xdr_uint64_t(x, &next);
    xdr_u_int(x, &count);
  });
  auto readlink_huge = xdr_payload(MI_DIR_REPLY, MI_READLINK, [](XDR* x) {
    int32_t st = 0;
    uint32_t len = 0xFFFFFF00u;
    xdr_int(x, &st);
    xdr_u_int(x, &len);
  });
  const Row rows[] = {{ip(42), MI_READ_DIR, readdir_huge}, {ip(43), MI_READLINK, readlink_huge}};
  for (const Row& row : rows) {
    FakePeer peer(row.addr, [&row](int fd) {
      xcomm_hdr_t req;
      std::vector<uint8_t> body;
      if (!read_msg(fd, &req, &body)) return;
      reply_with(fd, req, 1, mi_body(1, 0, row.payload));
      uint8_t b[64];
      while (raw_recv(fd, b, 1, 2000)) {
      }
    });
    ClientPtr c = must_connect(row.addr);
    ASSERT_TRUE(c);
    if (row.id == MI_READ_DIR) {
      mi_read_dir_req req{1, 0, 10};
      mi_read_dir_reply rep{};
      EXPECT_EQ(miSendRequest(c.get(), MI_READ_DIR, &req, &rep), ERANGE);
      miFreeReply(MI_READ_DIR, &rep);
    } else {
      mi_path_req req{const_cast<char*>("generic:/s//l")};
      mi_readlink_reply rep{};
      EXPECT_EQ(miSendRequest(c.get(), MI_READLINK, &req, &rep), ERANGE);
      miFreeReply(MI_READLINK, &rep);
    }
  }
}

// Negotiation answers the client refuses, a client that insists on TLS
// against a plain server, and one that only offers TLS.
TEST_F(MiWire, NegotiationRefusals) {
  install_test_logging();
  struct Row {
    const char* name;
    const char* addr;
    xcomm_hdr_t answer;
    uint32_t tls_flags;
    int rc;
    uint16_t rpc_asked;     // 0x55AA plain, 0x55AD TLS
    uint32_t flags_offered; // 0x2: the client can do TLS
  } rows[] = {
      {"unknown rpc id", ip(44), {6, 1, 0, 0x1234, 0, 0, 1, 0}, 0, XCOMM_ERR_NEGOTIATE, 0x55AA, 0},
      {"not a negotiation", ip(45), {1, 1, 0, XCOMM_RPC_PLAIN, 0, 0, 1, 0}, 0, XCOMM_ERR_NEGOTIATE,
       0x55AA, 0},
      {"second byte not 1", ip(46), {6, 2, 0, XCOMM_RPC_PLAIN, 0, 0, 1, 0}, 0, XCOMM_ERR_NEGOTIATE,
       0x55AA, 0},
      {"plain answer to a client requiring TLS", ip(47), {6, 1, 0, XCOMM_RPC_PLAIN, 0, 0, 1, 0},
       XCOMM_TLS_ENABLED | XCOMM_TLS_REQUIRED, XCOMM_ERR_NEGOTIATE, 0x55AD, 0x2},
      // TLS enabled but not required: the client asks for plain, offers TLS
      // in its flags, and takes a plain answer.
      {"plain answer to a client offering TLS", ip(140), {6, 1, 0, XCOMM_RPC_PLAIN, 0, 0, 1, 0},
       XCOMM_TLS_ENABLED, 0, 0x55AA, 0x2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    xcomm_hdr_t sent{};
    FakePeer peer(
        row.addr,
        [&](int fd) {
          uint8_t b[24];
          if (!raw_recv(fd, b, 24)) return;
          sent = parse_hdr(b);
          auto a = hdr_bytes(row.answer);
          raw_send(fd, a.data(), a.size());
          raw_recv(fd, b, 1, 1000);
        },
        false);
    xcomm_ctx_t ctx;
    xcomm_endp_t endp;
    ASSERT_EQ(xcomm_ctx_init(&ctx), 0);
    ASSERT_EQ(xcomm_endp_init(&ctx, &endp, nullptr, 1, 256, 4647, 0), 0);
    endp.tls_flags = row.tls_flags;
    EXPECT_EQ(xcomm_endp_open(&ctx, &endp, (std::string("10002@") + row.addr).c_str()), row.rc);
    xcomm_ctx_shutdown(&ctx);
    // What the client asked for: type 6, sz_u 1, msg_id 0xFFFF, version 1.
    EXPECT_EQ(sent.type, 6);
    EXPECT_EQ(sent.sz_u, 1);
    EXPECT_EQ(sent.msg_id, 0xFFFF);
    EXPECT_EQ(sent.gen_no, 1u);
    EXPECT_EQ(sent.seq_no, 0u);
    EXPECT_EQ(sent.rpc_id, row.rpc_asked);
    EXPECT_EQ(sent.sz_l, row.flags_offered);
  }
}

// The server refuses a negotiation it cannot honour by closing the
// connection, and keeps serving others.
TEST_F(MiWire, ServerRefusesBadNegotiations) {
  struct Row {
    const char* name;
    xcomm_hdr_t hello;
  } rows[] = {
      {"TLS asked of a plain server", {6, 1, XCOMM_NEG_FLAG_TLS, XCOMM_RPC_TLS, 0xFFFF, 0, 1, 0}},
      {"unknown rpc id", {6, 1, 0, 0x1234, 0xFFFF, 0, 1, 0}},
      {"version 2", {6, 1, 0, XCOMM_RPC_PLAIN, 0xFFFF, 0, 2, 0}},
      {"data before negotiation", {1, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int fd = raw_connect(ip(13));
    ASSERT_GE(fd, 0);
    auto b = hdr_bytes(row.hello);
    ASSERT_TRUE(raw_send(fd, b.data(), b.size()));
    uint8_t r[24];
    EXPECT_FALSE(raw_recv(fd, r, 24, 3000)) << "the server must close, not answer";
    close(fd);
  }
  ClientPtr c = must_connect(ip(13));
  ASSERT_TRUE(c);
  int32_t w;
  EXPECT_EQ(get_version(c.get(), &w), 0);
}

TEST_F(MiWire, RemoteNames) {
  xcomm_endp_t endp;
  endp.default_port = 4647;
  endp.name[0] = '\0';
  struct Case {
    const char* name;
    int rc;
    uint16_t port;
    const char* addr;
  } cases[] = {
      {"10002@127.0.0.9", 0, 10002, "127.0.0.9"},
      {"ost_mi_client@127.0.0.9", 0, 4647, "127.0.0.9"},  // no such service here
      {ip(9), 0, 0, ip(9)},
      {"@127.0.0.9", 0, 0, "0.0.0.0"},
      {"10002@", 0, 10002, "0.0.0.0"},
      {"10002@no.such.host.invalid", XCOMM_ERR_NAME, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xcomm_svc_t svc;
    EXPECT_EQ(xcomm_name_to_svc(&endp, &svc, c.name), c.rc);
    if (c.rc != 0) continue;
    EXPECT_EQ(svc.port, c.port);
    char ip[32];
    inet_ntop(AF_INET, &svc.addr.sin_addr, ip, sizeof ip);
    EXPECT_STREQ(ip, c.addr);
  }
  endp.default_port = 0;
  xcomm_svc_t svc;
  EXPECT_EQ(xcomm_name_to_svc(&endp, &svc, "ost_mi_client@127.0.0.9"), XCOMM_ERR_NAME);
  svc.addr.sin_port = htons(10002);
  inet_pton(AF_INET, "127.0.0.9", &svc.addr.sin_addr);
  EXPECT_EQ(xcomm_svc_to_name(&svc), "10002@127.0.0.9");
  EXPECT_TRUE(xcomm_is_remote(&svc));
  inet_pton(AF_INET, "127.0.0.1", &svc.addr.sin_addr);
  EXPECT_FALSE(xcomm_is_remote(&svc));
}
