/*
 * Drives a poll set through its cycle: members are added, given operations to watch, waited on,
 * then drained one by one with the context they were added with. The fixture gives a test one
 * fresh set and three pipes, and wait_all does the wait and the drain in the order the set needs.
 * Pipes and a loopback connection supply real readiness. Where a test must see the poll array or
 * dictate its result, ScopedOverride replaces bv_os_net.poll for that scope.
 */
#include "lib_brisvane_c/bv_socket_poll.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "lib_brisvane_c/bv_net_test_util.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/low/os_net.h"

namespace {

using bv::nettest::take_text;

// One drained member. A member added by descriptor comes back with a null socket, and one added as
// a bv_socket comes back with descriptor -1.
struct Ready {
  bv_socket* socket;
  int descriptor;
  int operations;
  void* context;
};

class SocketPollTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv::nettest::init(); }

  void SetUp() override {
    set_ = bv_socket_poll_create();
    // p[0] is the read end and p[1] the write end. A fatal failure here keeps the test body from
    // running.
    for (int* p : {pipe_a_, pipe_b_, pipe_c_}) ASSERT_EQ(pipe(p), 0);
  }

  void TearDown() override {
    // The set goes first, so it no longer refers to the descriptors when they are closed.
    bv_socket_poll_destroy(set_);
    for (int* p : {pipe_a_, pipe_b_, pipe_c_}) {
      close(p[0]);
      close(p[1]);
    }
  }

  // Waits once, then drains the set until bv_socket_poll_next returns false. A timeout of 0 asks
  // for the state right now.
  std::vector<Ready> wait_all(int timeout_ms) {
    bool ready = false;
    error_stack* es = bv_socket_poll_wait(set_, timeout_ms, &ready);
    EXPECT_EQ(es, nullptr) << take_text(es);
    std::vector<Ready> out;
    Ready r{};
    while (bv_socket_poll_next(set_, &r.socket, &r.descriptor, &r.operations, &r.context))
      out.push_back(r);
    // The flag must be true exactly when at least one member was drained.
    EXPECT_EQ(ready, !out.empty());
    return out;
  }

  bv_socket_poll_t* set_ = nullptr;
  int pipe_a_[2];
  int pipe_b_[2];
  int pipe_c_[2];
  // Only the addresses matter: they are the contexts the tests compare.
  int ctx_a_ = 0, ctx_b_ = 0, ctx_c_ = 0;
};

TEST_F(SocketPollTest, HandsOutEachReadyMemberOnce) {
  bv_socket_poll_add_os(set_, pipe_a_[0], &ctx_a_);
  bv_socket_poll_add_os(set_, pipe_b_[0], &ctx_b_);
  // Both ends of pipe b share a context, so the descriptor has to tell them apart.
  bv_socket_poll_add_os(set_, pipe_b_[1], &ctx_b_);
  bv_socket_poll_enable_os(set_, pipe_a_[0], BV_POLL_READ);
  bv_socket_poll_enable_os(set_, pipe_b_[0], BV_POLL_READ);
  bv_socket_poll_enable_os(set_, pipe_b_[1], BV_POLL_WRITE);
  // Nothing written: only the write end is ready.
  std::vector<Ready> got = wait_all(0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].descriptor, pipe_b_[1]);
  EXPECT_EQ(got[0].socket, nullptr);
  EXPECT_EQ(got[0].operations, BV_POLL_WRITE);
  EXPECT_EQ(got[0].context, &ctx_b_);

  ASSERT_EQ(write(pipe_a_[1], "x", 1), 1);
  // An empty pipe stays writable, so without this the write end would be handed out again beside
  // pipe a.
  bv_socket_poll_disable_os(set_, pipe_b_[1], BV_POLL_WRITE);
  got = wait_all(1000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].descriptor, pipe_a_[0]);
  EXPECT_EQ(got[0].operations, BV_POLL_READ);
  EXPECT_EQ(got[0].context, &ctx_a_);
}

TEST_F(SocketPollTest, MemberAddedTwiceIsOneMemberAskingForBoth) {
  std::vector<struct pollfd> seen;
  // A lambda without captures is needed for conversion to a plain function pointer, so it reaches
  // the vector through a static.
  static std::vector<struct pollfd>* record;
  record = &seen;
  bv::low::ScopedOverride guard(bv_os_net.poll, +[](struct pollfd* fds, nfds_t n, int t) {
    // The array is copied before the real poll runs, which keeps what the set asked for.
    record->assign(fds, fds + n);
    return ::poll(fds, n, t);
  });
  bv_socket_poll_add_os(set_, pipe_a_[1], &ctx_a_);
  bv_socket_poll_add_os(set_, pipe_a_[1], &ctx_b_);  // left unchanged
  bv_socket_poll_enable_os(set_, pipe_a_[1], BV_POLL_READ);
  // Enabling adds to the earlier operation instead of replacing it, so the single entry asks for
  // POLLIN and POLLOUT.
  bv_socket_poll_enable_os(set_, pipe_a_[1], BV_POLL_WRITE);
  std::vector<Ready> got = wait_all(0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].events, POLLIN | POLLOUT);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].context, &ctx_a_);
}

TEST_F(SocketPollTest, RemovingTheFirstKeepsTheOthersPaired) {
  bv_socket_poll_add_os(set_, pipe_a_[0], &ctx_a_);
  bv_socket_poll_add_os(set_, pipe_b_[0], &ctx_b_);
  bv_socket_poll_add_os(set_, pipe_c_[0], &ctx_c_);
  for (int fd : {pipe_a_[0], pipe_b_[0], pipe_c_[0]}) bv_socket_poll_enable_os(set_, fd, BV_POLL_READ);
  bv_socket_poll_remove_os(set_, pipe_a_[0]);
  bv_socket_poll_remove_os(set_, pipe_a_[0]);  // absent: no error
  ASSERT_EQ(write(pipe_c_[1], "x", 1), 1);
  // Pipe a is readable too, but it was removed and must not show up.
  ASSERT_EQ(write(pipe_a_[1], "x", 1), 1);
  std::vector<Ready> got = wait_all(1000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].descriptor, pipe_c_[0]);
  EXPECT_EQ(got[0].context, &ctx_c_);
  ASSERT_EQ(write(pipe_b_[1], "x", 1), 1);
  got = wait_all(1000);
  // The byte in pipe c was not read, so c is still ready and follows b in the order of adding.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].context, &ctx_b_);
  EXPECT_EQ(got[1].context, &ctx_c_);
}

TEST_F(SocketPollTest, ClosedPeerIsReadableAndErrorsComeWithIt) {
  uint16_t port = 0;
  bv_socket* listener = bv::nettest::listen_on("127.0.0.2", &port);
  ASSERT_NE(listener, nullptr);
  bv_socket* client = nullptr;
  bv_socket* server = nullptr;
  ASSERT_EQ(bv_socket_connect("127.0.0.2", port, 0, nullptr, &client), nullptr);
  ASSERT_EQ(bv_socket_accept(listener, 0, &server), nullptr);
  bv_socket_poll_add(set_, server, &ctx_a_);
  bv_socket_poll_enable(set_, server, BV_POLL_READ);
  EXPECT_TRUE(wait_all(0).empty());
  bv_socket_close(client);
  std::vector<Ready> got = wait_all(1000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].socket, server);
  EXPECT_EQ(got[0].descriptor, -1);
  // Masked, because a closed peer may bring further bits along with the read bit.
  EXPECT_EQ(got[0].operations & BV_POLL_READ, BV_POLL_READ);
  char byte;
  EXPECT_EQ(bv_socket_read(server, &byte, 1), 0);

  // Read and error together are handed out once, with both.
  static int fd_seen;
  fd_seen = bv_socket_handle(server);
  bv::low::ScopedOverride guard(bv_os_net.poll, +[](struct pollfd* fds, nfds_t n, int) {
    for (nfds_t i = 0; i < n; ++i)
      fds[i].revents = fds[i].fd == fd_seen ? (POLLIN | POLLERR) : 0;
    return 1;
  });
  got = wait_all(0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].operations, BV_POLL_READ | BV_POLL_ERROR);
  bv_socket_poll_remove(set_, server);
  bv_socket_close(server);
  bv_socket_close(listener);
}

TEST_F(SocketPollTest, EmptySetSleepsThroughItsTimeOut) {
  // Starts true, so the false below proves that the wait wrote it.
  bool ready = true;
  ASSERT_EQ(bv_socket_poll_wait(set_, 50, &ready), nullptr);
  EXPECT_FALSE(ready);
  Ready r{};
  EXPECT_FALSE(bv_socket_poll_next(set_, &r.socket, &r.descriptor, &r.operations, &r.context));
}

TEST_F(SocketPollTest, PollFailureIsReported) {
  bv_socket_poll_add_os(set_, pipe_a_[0], nullptr);
  bv::low::ScopedOverride guard(bv_os_net.poll, +[](struct pollfd*, nfds_t, int) {
    errno = ENOMEM;
    return -1;
  });
  bool ready = true;
  error_stack* es = bv_socket_poll_wait(set_, 0, &ready);
  ASSERT_NE(es, nullptr);
  EXPECT_FALSE(ready);
  EXPECT_EQ(errstack_code(es), 50010);
  EXPECT_NE(take_text(es).find("poll() or select() failed."), std::string::npos);
}

TEST_F(SocketPollTest, MisuseStopsTheProcess) {
  EXPECT_BV_ASSERT(bv_socket_poll_add_os(set_, -1, nullptr), "os_socket contains invalid handle: -1.");
  EXPECT_BV_ASSERT(bv_socket_poll_add(set_, nullptr, nullptr),
                   "Must supply exactly one of p_socket and os_socket.");
  // Pipe a has not been added yet. It is added afterwards so that the next call gets as far as the
  // check of the operation bits.
  EXPECT_BV_ASSERT(bv_socket_poll_enable_os(set_, pipe_a_[0], BV_POLL_READ),
                   "Attempt to enable non-existent socket in bv_socket_poll_t.");
  bv_socket_poll_add_os(set_, pipe_a_[0], nullptr);
  EXPECT_BV_ASSERT(bv_socket_poll_enable_os(set_, pipe_a_[0], 4), "Illegal poll operation(s)");
  EXPECT_BV_ASSERT((void)bv_socket_poll_wait(set_, 0, nullptr), "p_available cannot be NULL.");
}

}  // namespace
