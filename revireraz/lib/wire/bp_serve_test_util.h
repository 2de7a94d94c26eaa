// The fixture of the server-half tests of the administrative requests
// (tests only): a real, new pool opened through a local handle with a
// session on it, and a handler run on a loopback link's server side as the
// server loop runs it (the request word already read).
#pragma once

#include <string>

#include "revireraz/lib/admin/bp_pool_test_util.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/wire_test_util.h"

namespace bpwire {

class SessionFixture : public pooltest::PoolFixture {
 protected:
  void SetUp() override {
    PoolFixture::SetUp();
    using pooltest::Joined;
    using vvtest::Take;
    ASSERT_EQ(Joined(Create()), "");
    handle_ = bp_handle_create_local();
    ASSERT_EQ(Joined(Take(bp_handle_establish_local(handle_, root_.c_str()))), "");
    ASSERT_EQ(Joined(Take(bp_handle_open(handle_, BP_OPEN_RECOVER_FOREGROUND, 0, log_.log()))), "");
    ASSERT_EQ(Joined(Take(bp_session_handle_create(handle_, log_.log(), &session_))), "");
  }
  void TearDown() override {
    using pooltest::Joined;
    using vvtest::Take;
    if (session_) {
      EXPECT_EQ(Joined(Take(bp_session_handle_destroy(session_, nullptr))), "");
    }
    if (handle_) {
      EXPECT_EQ(Joined(Take(bp_handle_close(handle_, true, false, log_.log()))), "");
      bp_handle_destroy(handle_);
    }
    PoolFixture::TearDown();
  }
  // Runs the handler on the link's server side; its result lands in *result.
  void Serve(Link& link, int (*handler)(bv_transact*, bv_log*, bp_session_handle*), int* result) {
    link.serve([this, handler, result](bv_transact* tr) {
      std::string word(channel_text(tr, 0));  // as the server loop does: the word first
      *result = handler(tr, log_.log(), session_);
    });
  }

  bp_handle* handle_ = nullptr;
  bp_session_handle* session_ = nullptr;
};

}  // namespace bpwire
