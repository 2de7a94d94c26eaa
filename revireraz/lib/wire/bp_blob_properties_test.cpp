// A stored BLOB's properties through a local session: on the stand-in pool,
// whose lookup line holds BLOBs in memory, and on a real pool, which has no
// BLOB lookup yet and says so.
#include <gtest/gtest.h>

#include <string>

#include "revireraz/lib/admin/bp_access.h"
#include "revireraz/lib/admin/bp_pool_test_util.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/wire/bp_bnp.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "tests/fakes/pool_double.h"

namespace {

using pooltest::Joined;
using vvtest::Failure;
using vvtest::Take;

class BlobProperties : public pooltest::PoolFixture {
 protected:
  void TearDown() override {
    if (session_ != nullptr) {
      EXPECT_EQ(Joined(Take(bp_session_handle_destroy(session_, nullptr))), "");
    }
    if (handle_ != nullptr) {
      EXPECT_EQ(Joined(Take(bp_handle_close(handle_, true, false, log_.log()))), "");
      bp_handle_destroy(handle_);
    }
    vvtest::pool_double_uninstall();
    PoolFixture::TearDown();
  }
  void OpenSession(const std::string& root) {
    handle_ = bp_handle_create_local();
    ASSERT_EQ(Joined(Take(bp_handle_establish_local(handle_, root.c_str()))), "");
    ASSERT_EQ(Joined(Take(bp_handle_open(handle_, BP_OPEN_RECOVER_FOREGROUND, 0, log_.log()))), "");
    ASSERT_EQ(Joined(Take(bp_session_handle_create(handle_, log_.log(), &session_))), "");
  }
  Failure Get(const std::string& tag, bp_blob_properties* out) {
    return Take(bp_blob_properties_get(session_, log_.log(), reinterpret_cast<const uint8_t*>(tag.data()),
                                       static_cast<uint32_t>(tag.size()), out));
  }

  bp_handle* handle_ = nullptr;
  bp_session_handle* session_ = nullptr;
};

TEST_F(BlobProperties, FromTheStandInPool) {
  vvtest::pool_double_reset();
  vvtest::pool_double_install();
  const std::string found("\x00\xa1\xff\x3c", 4), unfiltered("\x10\x20\x30\x40", 4), empty("\x7e\x7e\x7e\x7e", 4);
  vvtest::pool_double_add_blob("/pool-p/", found, 3, 12345, 0x1);
  vvtest::pool_double_add_blob("/pool-p/", unfiltered, 1, 0, 0x20);
  vvtest::pool_double_add_blob("/pool-p/", empty, 0, 99, 0);
  OpenSession("/pool-p/");
  struct Case {
    std::string tag;
    int32_t code;
    std::string text;  // the record's tag, or the error's last line
    uint32_t references;
    uint64_t length;
    uint32_t flags;
  };
  const Case cases[] = {
      {found, 0, "00A1FF3C", 3, 12345, 0x1},
      {unfiltered, 0, "10203040", 1, 0, 0x20},
      {std::string("\x01\x02\x03\x04", 4), 5, "BLOB is not in the revireraz.", 0, 0, 0},
      // A pool that answers with no references must not pass for a find.
      {empty, 10001, "BLOB 7E7E7E7E was found with no references.", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    bp_blob_properties p;
    p.references = 77;
    Failure f = Get(c.tag, &p);
    EXPECT_EQ(f.code, c.code);
    if (c.code == 0) {
      EXPECT_EQ(p.tag, c.text);
    } else {
      ASSERT_FALSE(f.lines.empty());
      EXPECT_EQ(f.lines.back(), c.text);
      EXPECT_EQ(p.tag, "");
    }
    EXPECT_EQ(p.references, c.references);
    EXPECT_EQ(p.length, c.length);
    EXPECT_EQ(p.flags, c.flags);
    EXPECT_FALSE(p.transient);
    EXPECT_FALSE(bp_session_handle_is_in_operation(session_)) << "the operation is ended";
  }

  // An operation already open is refused and left as it was.
  ASSERT_EQ(Joined(Take(bp_session_handle_start_operation(session_, log_.log(), 0, 0, false))), "");
  bp_blob_properties p;
  Failure busy = Get(found, &p);
  EXPECT_EQ(busy.code, 10010);
  EXPECT_EQ(Joined(busy), "Already in operation.");
  EXPECT_TRUE(bp_session_handle_is_in_operation(session_));
  bp_session_handle_finish_operation(session_);
}

// A real pool looks the tag up in its BLOB tree; an empty pool has none.
TEST_F(BlobProperties, ARealPoolLooksTheTagUpInItsBlobTree) {
  ASSERT_EQ(Joined(Create()), "");
  OpenSession(root_);
  bp_blob_properties p;
  Failure f = Get(std::string(16, '\x5a'), &p);
  EXPECT_EQ(f.code, 5);
  EXPECT_EQ(Joined(f), "BLOB is not in the revireraz.");
  EXPECT_EQ(p.tag, "");
  EXPECT_FALSE(p.transient);
  EXPECT_FALSE(bp_session_handle_is_in_operation(session_));
  EXPECT_EQ(bp_access_get_figures(bp_revireraz_get_access(bp_handle_get_revireraz(handle_))).active, 0u)
      << "the shared read was admitted and given back";
}

}  // namespace
