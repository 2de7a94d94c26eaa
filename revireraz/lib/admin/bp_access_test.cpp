/*
 * Exercises the admission rules, the bookkeeping behind them, the invariant checks and the
 * waiter's countdown. The fixture gives each test a fresh access control and keeps the admitted
 * locks in a list, which is released before the access control is destroyed. All acquiring is done
 * without waiting, so a refusal comes back at once as a code and text to compare. Waiter records
 * are also driven directly, with made-up sequence numbers, so no second thread is needed.
 */
#include "revireraz/lib/admin/bp_access.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "tests/fakes/cluster_fakes.h"

namespace {

struct Result {
  int32_t code = 0;
  std::string text;
};
// Consumes the error. NULL becomes code 0 with empty text, which is why success is written as a
// comparison with "".
Result Take(error_stack* e) {
  Result r;
  if (e == nullptr) return r;
  r.code = errstack_code(e);
  r.text = errstack_to_text(e, kErrstackSingleLine);
  errstack_destroy(e);
  return r;
}

class Access : public ::testing::Test {
 protected:
  void SetUp() override {
    vvtest::ClusterTestInit();
    ASSERT_EQ(Take(bp_access_create(&access_, nullptr)).text, "");
  }
  void TearDown() override {
    // Must come first, as destroying an access control with admitted operations stops the process.
    for (bp_access_lock_t* l : held_) bp_access_release(access_, l);
    bp_access_destroy(access_);
  }
  // Admits without waiting; the lock is released at the end of the test.
  Result Try(uint32_t mode, uint32_t kind = BP_OPERATION_ORDINARY) {
    bp_access_lock_t* lock = nullptr;
    Result r = Take(bp_access_acquire(access_, mode, kind, true, &lock));
    if (lock != nullptr) held_.push_back(lock);
    // A lock must be handed out exactly when the call succeeds.
    EXPECT_EQ(lock == nullptr, r.code != 0);
    return r;
  }

  bp_access_t* access_ = nullptr;
  // Locks still to be released. A test that releases one itself must also remove it here, or
  // TearDown would release it again.
  std::vector<bp_access_lock_t*> held_;
};

TEST_F(Access, AdmissionFollowsTheModes) {
  struct Case {
    const char* name;
    std::vector<uint32_t> held;
    uint32_t mode;
    uint32_t kind;
    std::string refusal;  // "" when admitted
  };
  const char* kExclusiveWrite = "Existing operation has exclusive write access.";
  const char* kExclusiveRead = "Existing operation has exclusive read access.";
  const char* kRequiresWrite = "Operation requires exclusive write access.";
  // Each held entry packs the mode in the low byte and the kind above it. The expected texts also
  // pin the order of the tests: mode 3 beside a held mode 2 passes the exclusive-read test and is
  // refused for the exclusive write.
  const Case cases[] = {
      {"exclusive write beside a shared read", {0}, 2, 0, ""},
      {"shared write beside an exclusive write", {0, 2}, 1, 0, kExclusiveWrite},
      {"second exclusive write", {0, 2}, 2, 0, kExclusiveWrite},
      {"shared read beside an exclusive write", {2}, 0, 0, ""},
      {"exclusive write beside a shared write", {1}, 2, 0, kRequiresWrite},
      {"shared reads and writes together", {1, 0, 1}, 0, 0, ""},
      {"exclusive beside a shared read", {0}, 3, 0, kRequiresWrite},
      {"exclusive beside a shared write", {1}, 3, 0, kRequiresWrite},
      {"shared read beside an exclusive", {3}, 0, 0, kExclusiveRead},
      {"shared write beside an exclusive", {3}, 1, 0, kExclusiveRead},
      {"exclusive beside an exclusive write", {2}, 3, 0, kExclusiveWrite},
      {"exclusive on an idle pool", {}, 3, 0, ""},
      {"second verification even in mode 0", {0 | 0x200}, 0, 2, "Repository verify operation is already running."},
      {"second compaction", {1 | 0x100}, 0, 1, "Compact operation is already running."},
      {"verification beside a compaction", {1 | 0x100}, 0, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 0x101 splits into mode 1 and kind 1, a compaction as shared write; 0x200 gives mode 0 and
    // kind 2, a verification as shared read.
    for (uint32_t h : c.held) ASSERT_EQ(Try(h & 0xFF, h >> 8).text, "");
    Result r = Try(c.mode, c.kind);
    EXPECT_EQ(r.text, c.refusal);
    EXPECT_EQ(r.code, c.refusal.empty() ? 0 : 10019);
    // Also releases the operation under test if it was admitted, so the next case starts from an
    // idle pool.
    for (bp_access_lock_t* l : held_) bp_access_release(access_, l);
    held_.clear();
  }
}

TEST_F(Access, SequenceActiveCountsAndMarks) {
  ASSERT_EQ(Try(1).text, "");
  ASSERT_EQ(Try(0, BP_OPERATION_VERIFY).text, "");
  bp_access_figures f = bp_access_get_figures(access_);
  EXPECT_EQ(f.sequence, 2u);
  EXPECT_EQ(f.active, 2u);
  // The shared write counts as a read too, so one mode-1 and one mode-0 operation give 2 reads and
  // 1 write.
  EXPECT_EQ(f.shared_reads, 2u);
  EXPECT_EQ(f.shared_writes, 1u);
  EXPECT_TRUE(f.verifying);
  EXPECT_EQ(bp_access_lock_get_sequence(held_[1]), 2u);
  EXPECT_EQ(bp_access_lock_get_kind(held_[1]), 2u);
  bp_access_release(access_, held_[1]);
  held_.pop_back();
  f = bp_access_get_figures(access_);
  EXPECT_EQ(f.active, 1u);
  EXPECT_FALSE(f.verifying);
  EXPECT_TRUE(bp_access_mode_is_read_only(0));
  EXPECT_FALSE(bp_access_mode_is_read_only(1));
  EXPECT_FALSE(bp_access_mode_is_read_only(3));
}

TEST_F(Access, WaitingForNothingActiveReturnsAtOnce) {
  EXPECT_EQ(Take(bp_access_wait_for_active(access_, nullptr)).text, "");
}

TEST_F(Access, MisuseStopsTheProcess) {
  EXPECT_BV_ASSERT(bp_access_mode_is_read_only(4), "Unknown access mode.");
  // Locks that were never admitted: every count stays as it was.
  struct Case {
    uint32_t mode;
    uint32_t kind;
    const char* text;
  };
  const Case cases[] = {{0, 0, "No shared read operation running."},
                        {2, 0, "No exclusive write operation running."},
                        {3, 0, "No exclusive read operation running."},
                        {0, 2, "Verify is not running."},
                        {1, 1, "Compact is not running."}};
  // With a real mode-1 lock held, both shared counts are 1. The false verify and compact locks
  // therefore pass the count checks and reach the check of their own mark.
  ASSERT_EQ(Try(1).text, "");
  for (const Case& c : cases) {
    // A false mode-0 lock would be released without complaint while shared_reads is 1, so this
    // case runs below, after the real lock is gone.
    if (c.mode == 0 && c.kind == 0) continue;
    bp_access_lock_t* lock = bp_access_lock_create(c.mode, c.kind, 9);
    EXPECT_BV_ASSERT(bp_access_release(access_, lock), c.text);
    bp_access_lock_destroy(lock);
  }
  bp_access_release(access_, held_.back());
  held_.pop_back();
  bp_access_lock_t* lock = bp_access_lock_create(0, 0, 9);
  EXPECT_BV_ASSERT(bp_access_release(access_, lock), cases[0].text);
  bp_access_lock_destroy(lock);
  // Keeps one operation admitted so that destroying must fail; TearDown releases it afterwards.
  ASSERT_EQ(Try(0).text, "");
  EXPECT_BV_ASSERT(bp_access_destroy(access_), "Access still locked.");
  EXPECT_BV_ASSERT(bp_access_check(nullptr), "NULL.");
  bp_access_waiter_t* waiter = nullptr;
  ASSERT_EQ(Take(bp_access_waiter_create(1, 1, nullptr, &waiter)).text, "");
  // The waiter pointer is still set from the call above, which is the misuse being tested.
  EXPECT_BV_ASSERT((void)bp_access_waiter_create(1, 1, nullptr, &waiter), "Null access waiter check.");
  bp_access_waiter_destroy(waiter);
}

TEST(AccessWaiter, CountsDownOnlyForOperationsAdmittedBeforeIt) {
  vvtest::ClusterTestInit();
  bp_access_waiter_t* w = nullptr;
  ASSERT_EQ(Take(bp_access_waiter_create(5, 2, nullptr, &w)).text, "");
  // The waiter covers numbers up to 5, so 6 leaves the count at 2, while 5 and 1 bring it to 0.
  bp_access_waiter_notify(w, 6);
  EXPECT_EQ(bp_access_waiter_get_count(w), 2u) << "operation 6 was admitted after the waiter";
  bp_access_waiter_notify(w, 5);
  bp_access_waiter_notify(w, 1);
  EXPECT_EQ(bp_access_waiter_get_count(w), 0u);
  // Number 2 is within range but the count is already 0, and it must stay there instead of
  // wrapping.
  bp_access_waiter_notify(w, 2);
  EXPECT_EQ(bp_access_waiter_get_count(w), 0u);
  bp_access_waiter_wait(w);  // returns at once
  bp_access_waiter_destroy(w);
}

}  // namespace
