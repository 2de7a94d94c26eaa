#include "tools/ombrind/conn_limits.h"

#include <gtest/gtest.h>

#include <string>

namespace ombrind {
namespace {

using V = Admission::Verdict;

// One event and the state it must leave: the verdict of an accept, the
// admitted count and the peer's unauthenticated count.
struct Step {
  enum Op { kAccept, kAuth, kLost, kClosedAuth, kClosedUnauth } op;
  const char* peer;
  V verdict;  // accepts only
  int admitted;
  int unauth_of_peer;
};

TEST(Admission, PoolPeerShareAndLogins) {
  Limits lim;
  lim.max_connections = 3;
  lim.max_unauth_per_peer = 2;
  Admission a(lim);
  const Step steps[] = {
      {Step::kAccept, "10.0.0.1", V::kAdmit, 1, 1},
      {Step::kAccept, "10.0.0.1", V::kAdmit, 2, 2},
      // A third silent socket from the same address is refused outright.
      {Step::kAccept, "10.0.0.1", V::kPeerCap, 2, 2},
      {Step::kAccept, "10.0.0.2", V::kAdmit, 3, 1},
      // The pool is full: another address is answered busy, not counted.
      {Step::kAccept, "10.0.0.3", V::kBusy, 3, 0},
      // A login frees the peer's share but not the pool slot.
      {Step::kAuth, "10.0.0.1", V::kAdmit, 3, 1},
      {Step::kAccept, "10.0.0.1", V::kBusy, 3, 1},
      {Step::kClosedAuth, "10.0.0.1", V::kAdmit, 2, 1},
      {Step::kAccept, "10.0.0.3", V::kAdmit, 3, 1},
      // A later failed login counts against the peer again.
      {Step::kAuth, "10.0.0.2", V::kAdmit, 3, 0},
      {Step::kLost, "10.0.0.2", V::kAdmit, 3, 1},
      {Step::kClosedUnauth, "10.0.0.2", V::kAdmit, 2, 0},
      {Step::kClosedUnauth, "10.0.0.1", V::kAdmit, 1, 0},
      {Step::kAccept, "10.0.0.1", V::kAdmit, 2, 1},
  };
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "step " << n++ << " peer " << s.peer);
    switch (s.op) {
      case Step::kAccept: EXPECT_EQ(a.accept(s.peer), s.verdict); break;
      case Step::kAuth: a.authenticated(s.peer); break;
      case Step::kLost: a.login_lost(s.peer); break;
      case Step::kClosedAuth: a.closed(s.peer, true); break;
      case Step::kClosedUnauth: a.closed(s.peer, false); break;
    }
    EXPECT_EQ(a.admitted(), s.admitted);
    EXPECT_EQ(a.unauthenticated(s.peer), s.unauth_of_peer);
  }
  EXPECT_EQ(a.peer_refusals(), 1u);
  EXPECT_EQ(a.busy_refusals(), 2u);
}

}  // namespace
}  // namespace ombrind
