// Offline reference-count verification of a real pool: BLOBs A (blocklets
// 0..19) and B (10..29), each blocklet once per BLOB, so 0..9 and 20..29
// need 1 reference and 10..19 need 2. Counts are then damaged by hand (one
// too high, some too low, one at the tenure threshold) and blocklet 40,
// which no BLOB names, is stored with 3: a run fixes every count, compacts
// 40 away (or, skipping compaction, leaves it at 0) and clears the doubt
// states, in one batch or one cluster per batch, on one thread or two.
#include "revireraz/lib/verify/bp_verify_refcount.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "revireraz/lib/admin/bp_access.h"
#include "revireraz/lib/admin/bp_compact.h"
#include "revireraz/lib/verify/bp_rcvol.h"
#include "revireraz/lib/blob/bp_work_queue.h"
#include "revireraz/lib/admin/bp_blocklet_pool_test_util.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/blob/bp_blob_tree_store.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/pipeline/bp_blob_header.h"

namespace {

using parsedtest::Bytes;
using parsedtest::Piece;
using pooltest::Joined;
using vvtest::Failure;
using vvtest::Take;

constexpr uint32_t kTenure = 50;       // BlockletTenureThreshold_
constexpr uint32_t kThreadCount = 170;  // VerifyBlockletsThreadCount
constexpr uint32_t kHashFunction = 6;   // HashFunction: 0 md5, 11 sha256
constexpr uint32_t kQueueThrottle = 159;  // WorkQueueThrottlePercent
constexpr uint32_t kRcvolBatch = 169;   // VerifyReferencesOnlineBatchSize

struct Shape {
  uint64_t batch_limit;  // clusters per batch, 0: the budget's
  int64_t threads;
};

class RefcountPool : public pooltest::BlockletPoolFixture {
 protected:
  void tweak(bp_settings_t* s) override {
    bp_settings_set_int(s, kTenure, 5);
    bp_verify_references_set_batch_limit(shape_.batch_limit);
    bp_settings_set_int(s, kThreadCount, shape_.threads);
    bp_settings_set_int(s, kQueueThrottle, throttle_);
    bp_settings_set_int(s, kRcvolBatch, 1);
    bp_settings_set_int(s, kHashFunction, hash_function_);
  }
  void TearDown() override {
    bp_verify_set_blob_reader(nullptr);
    bp_verify_references_set_batch_limit(0);
    pooltest::BlockletPoolFixture::TearDown();
  }
  void StoreBlob(uint8_t tag, uint32_t first, uint32_t n, std::vector<Piece> extra = {}) {
    std::vector<Piece> pieces;
    for (uint32_t i = first; i < first + n; ++i) {
      if (!stored_.count(i)) stored_[i] = Put(Block(i));
      pieces.push_back({(i - first) * 60ull, stored_[i], 0, Hash(Block(i)), 60, 0, 60});
    }
    for (Piece& p : extra) {
      p.offset = pieces.size() * 60ull;
      pieces.push_back(p);
    }
    const parsedtest::ReferenceCounts counts{1, 1};
    parsedtest::StoreFinishedBlob(bp_revireraz_get_blob_tree(pool_), log_.log(), Tag(tag), pieces, 0, &counts,
                                  static_cast<uint32_t>(bp_revireraz_get_hash_width(pool_)));
  }
  // Sets blocklet i's count by hand, as a damaged header would hold it.
  void SetCount(uint32_t i, uint32_t count) {
    bp_cluster_cache* cache = bp_revireraz_get_cluster_cache(pool_);
    bp_cluster* c = nullptr;
    ASSERT_EQ(Joined(Take(bp_cluster_cache_check_out(cache, log_.log(), nullptr, stored_.at(i), 0, &c))), "");
    const Bytes hash = Hash(Block(i));
    const int64_t n = bp_cluster_find_blocklet(c, hash.data());
    ASSERT_GE(n, 0);
    bp_cluster_set_blocklet_reference_count(c, bp_revireraz_get_statistics(pool_), log_.log(),
                                            static_cast<uint32_t>(n), count, nullptr);
    bp_cluster_set_modified(c, BP_CLUSTER_HEADER_MODIFIED);
    ASSERT_EQ(Joined(Take(bp_cluster_cache_check_in(cache, c, 0))), "");
  }
  uint32_t Count(uint32_t i) {
    uint32_t references = 0xDEAD;
    EXPECT_TRUE(Present(i, &references)) << "blocklet " << i;
    return references;
  }
  // The two BLOBs with every count right, then damaged by hand.
  void Damaged() {
    StoreBlob(0xA, 0, 20);
    StoreBlob(0xB, 10, 20);
    for (uint32_t i = 0; i < 30; ++i) SetCount(i, (i >= 10 && i < 20) ? 2 : 1);
    stored_[40] = Put(Block(40), false, 0, 3);
    SetCount(5, 3);   // high
    SetCount(15, 1);  // low
    SetCount(25, 0);  // low (as if lost)
    SetCount(12, 5);  // at the tenure threshold
  }
  Failure Rcv(bool skip, bp_verify_references_totals_t* totals, const std::vector<uint32_t>* list = nullptr) {
    bp_transaction* tr = nullptr;
    EXPECT_EQ(Joined(Take(bp_transaction_create(pool_, log_.log(), &tr))), "");
    EXPECT_EQ(Joined(Take(bp_transaction_begin_operation(tr, log_.log(), BP_ACCESS_EXCLUSIVE_WRITE,
                                                         BP_OPERATION_VERIFY, true))),
              "");
    bv_array* clusters = nullptr;
    if (list != nullptr) {
      clusters = bv_array_create(sizeof(uint32_t));
      for (uint32_t n : *list) bv_array_append(clusters, &n);
    }
    bp_cluster_view* view = bp_transaction_get_cluster_view(tr);
    Failure f = Take(bp_verify_references(pool_, log_.log(), view, skip, nullptr, clusters, totals));
    if (clusters != nullptr) bv_array_destroy(clusters);
    EXPECT_EQ(Joined(Take(bp_cluster_view_flush(view, log_.log()))), "");
    bp_transaction_end_operation(tr);
    EXPECT_EQ(Joined(Take(bp_transaction_destroy(tr, log_.log()))), "");
    return f;
  }
  // Starts (or resumes) RCVOL and waits for its job; *job (optional) gets
  // its number.
  Failure Rcvol(const std::vector<uint32_t>* list = nullptr, uint64_t* job = nullptr, bool wait = true) {
    bp_transaction* tr = nullptr;
    EXPECT_EQ(Joined(Take(bp_transaction_create(pool_, log_.log(), &tr))), "");
    bv_array* clusters = nullptr;
    if (list != nullptr) {
      clusters = bv_array_create(sizeof(uint32_t));
      for (uint32_t n : *list) bv_array_append(clusters, &n);
    }
    uint64_t number = 0;
    Failure f = Take(bp_verify_references_online_start(tr, log_.log(), bp_revireraz_get_statistics(pool_), clusters,
                                                       true, &number));
    if (clusters != nullptr) bv_array_destroy(clusters);
    EXPECT_EQ(Joined(Take(bp_transaction_destroy(tr, log_.log()))), "");
    if (number != 0 && wait) bp_work_queue_wait_job(bp_revireraz_get_work_queue(pool_), number);
    if (job != nullptr) *job = number;
    return f;
  }
  uint64_t Phase() { return State(BP_STATES_RCVOL_PHASE); }
  bool BlobFlag(uint8_t tag, uint32_t flag) {
    bp_blob_found found;
    bp_transaction* tr = nullptr;
    EXPECT_EQ(Joined(Take(bp_transaction_create(pool_, log_.log(), &tr))), "");
    EXPECT_EQ(Joined(Take(bp_transaction_begin_operation(tr, log_.log(), BP_ACCESS_SHARED_READ,
                                                         BP_OPERATION_ORDINARY, true))),
              "");
    const Bytes t = Tag(tag);
    EXPECT_EQ(Joined(Take(bp_revireraz_find_blob(tr, t.data(), static_cast<uint32_t>(t.size()), &found))), "");
    bp_transaction_end_operation(tr);
    EXPECT_EQ(Joined(Take(bp_transaction_destroy(tr, log_.log()))), "");
    return (found.flags & flag) != 0;
  }
  bool Logged(const std::string& part) {
    for (const std::string& m : log_.messages())
      if (m.find(part) != std::string::npos) return true;
    return false;
  }
  uint64_t State(uint32_t n) { return bp_states_get(bp_revireraz_get_states(pool_), n); }
  void SetState(uint32_t n, uint64_t v) { bp_states_set(bp_revireraz_get_states(pool_), n, v); }

  Shape shape_{0, 2};
  int64_t throttle_ = 100;
  int64_t hash_function_ = 0;
  // Tags at the pool's own tag length, which follows its hash.
  Bytes Tag(uint8_t fill) const {
    return Bytes(bp_settings_get_blob_tag_length(bp_revireraz_get_settings(pool_)), fill);
  }
};

// Reads every BLOB but B, whose list fails as a damaged one does.
error_stack* FailBlobB(bp_blob* blob, bv_log* log, std::vector<bp_verify_blob_reference>* out) {
  std::vector<uint8_t> tag(bp_blob_get_tag_length(blob));
  bp_blob_get_tag(blob, tag.data());
  if (tag[0] == 0xB) return errstack_create(6, "BLOB or blocklet data is missing or corrupt.");
  return bp_verify_read_blob_references(blob, log, out);
}

class Refcount : public RefcountPool, public ::testing::WithParamInterface<Shape> {
 protected:
  void SetUp() override {
    shape_ = GetParam();
    RefcountPool::SetUp();
  }
};

TEST_P(Refcount, HandMadeHighLowOrphanAndTenureCountsAreFixed) {
  Damaged();
  SetState(BP_STATES_REFERENCE_COUNTS_SUSPECT, 1);
  SetState(BP_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT, 1);
  bp_verify_references_totals_t totals;
  ASSERT_EQ(Joined(Rcv(false, &totals)), "");
  EXPECT_EQ(totals.orphans, 1u);
  EXPECT_EQ(totals.high, 1u);
  EXPECT_EQ(totals.low, 2u);
  EXPECT_EQ(totals.tenure, 1u);
  EXPECT_EQ(totals.missing, 0u);
  for (uint32_t i = 0; i < 30; ++i) EXPECT_EQ(Count(i), (i >= 10 && i < 20) ? 2u : 1u) << "blocklet " << i;
  EXPECT_FALSE(Present(40)) << "the orphan was compacted away";
  EXPECT_EQ(State(BP_STATES_REFERENCE_COUNTS_SUSPECT), 0u);
  EXPECT_EQ(State(BP_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT), 0u);
  EXPECT_EQ(parsedtest::ReadStoredBlob(pool_, log_.log(), Tag(0xA)), Content(0, 20));
  EXPECT_EQ(parsedtest::ReadStoredBlob(pool_, log_.log(), Tag(0xB)), Content(10, 20));
  EXPECT_TRUE(Logged("with high reference count 3, should be 1. Fixed."));
  EXPECT_TRUE(Logged("with low reference count 1, should be 2. Fixed."));

  // A second run finds nothing left to fix.
  ASSERT_EQ(Joined(Rcv(false, &totals)), "");
  EXPECT_EQ(totals.orphans + totals.high + totals.low + totals.tenure + totals.missing, 0u);
}

INSTANTIATE_TEST_SUITE_P(Shapes, Refcount,
                         ::testing::Values(Shape{0, 1}, Shape{0, 2},
                                           // one cluster per batch: every batch reads all BLOBs
                                           Shape{1, 2}));

// The same damage is fixed alike offline and online (the orphan kept at 0:
// offline with compaction skipped, online as a rebuild never compacts).
class FixedAlike : public RefcountPool, public ::testing::WithParamInterface<bool> {};

TEST_P(FixedAlike, HighLowOrphanAndTenureCounts) {
  const bool online = GetParam();
  Damaged();
  if (online) {
    ASSERT_EQ(Joined(Rcvol()), "");
    EXPECT_EQ(Phase(), BP_RCVOL_PHASE_IDLE);
    EXPECT_FALSE(BlobFlag(0xA, BP_BLOB_FLAG_REFERENCES_REQUIRED));
    EXPECT_TRUE(Logged("RCVOL has been completed by a cluster table verify."));
  } else {
    bp_verify_references_totals_t totals;
    ASSERT_EQ(Joined(Rcv(true, &totals)), "");
  }
  for (uint32_t i = 0; i < 30; ++i) EXPECT_EQ(Count(i), (i >= 10 && i < 20) ? 2u : 1u) << "blocklet " << i;
  EXPECT_EQ(Count(40), 0u);
  EXPECT_EQ(parsedtest::ReadStoredBlob(pool_, log_.log(), Tag(0xB)), Content(10, 20));
}

INSTANTIATE_TEST_SUITE_P(OfflineAndOnline, FixedAlike, ::testing::Bool());

TEST_F(RefcountPool, RcvolOfAnEmptyPoolEndsIdle) {
  ASSERT_EQ(Joined(Rcvol()), "");
  EXPECT_EQ(Phase(), BP_RCVOL_PHASE_IDLE);
}

TEST_F(RefcountPool, RcvolRefusesBadClusterNumbersAndLeavesThePhase) {
  Damaged();
  const std::vector<uint32_t> zero{0};
  const Failure f = Rcvol(&zero);
  EXPECT_EQ(f.code, 8);
  EXPECT_EQ(Joined(f), "0 is not a valid cluster number. Cluster numbers start at 1.");
  EXPECT_EQ(Phase(), BP_RCVOL_PHASE_IDLE);
  EXPECT_FALSE(BlobFlag(0xA, BP_BLOB_FLAG_REFERENCES_REQUIRED));
}

// B cannot be read whole: it keeps "References required", the rebuild ends
// incomplete and its blocklets (counted 0 so far) stay protected from
// compaction; a resume once it reads finishes the run with the right counts.
TEST_F(RefcountPool, RcvolKeepsAnUnreadableBlobFlaggedAndEndsIncomplete) {
  Damaged();
  bp_verify_set_blob_reader(FailBlobB);
  ASSERT_EQ(Joined(Rcvol()), "");
  EXPECT_EQ(Phase(), BP_RCVOL_PHASE_REBUILDING);
  EXPECT_TRUE(BlobFlag(0xB, BP_BLOB_FLAG_REFERENCES_REQUIRED));
  EXPECT_FALSE(BlobFlag(0xA, BP_BLOB_FLAG_REFERENCES_REQUIRED));
  EXPECT_TRUE(Logged("RCVOL has not completed rebuilding reference counts."));
  bp_transaction* tr = nullptr;
  ASSERT_EQ(Joined(Take(bp_transaction_create(pool_, log_.log(), &tr))), "");
  bool cancelled = false;
  const Failure compacted = Take(bp_compact_all(tr, &cancelled, log_.log()));
  EXPECT_EQ(Joined(Take(bp_transaction_destroy(tr, log_.log()))), "");
  (void)compacted;
  for (uint32_t i = 20; i < 30; ++i) EXPECT_EQ(Count(i), 0u) << "blocklet " << i << " is kept";
  bp_verify_set_blob_reader(nullptr);
  ASSERT_EQ(Joined(Rcvol()), "");
  EXPECT_EQ(Phase(), BP_RCVOL_PHASE_IDLE);
  for (uint32_t i = 0; i < 30; ++i) EXPECT_EQ(Count(i), (i >= 10 && i < 20) ? 2u : 1u) << "blocklet " << i;
  EXPECT_EQ(parsedtest::ReadStoredBlob(pool_, log_.log(), Tag(0xB)), Content(10, 20));
}

// With the work queue throttled to nothing the job stays queued: a second start is merged
// into it and moves nothing, and the close that cancels it leaves the run
// in Rebuilding for a resume.
class RcvolQueued : public RefcountPool {
 protected:
  void SetUp() override {
    throttle_ = 0;
    RefcountPool::SetUp();
  }
};

TEST_F(RcvolQueued, ADuplicateStartAndACancelledJobMoveNoPhase) {
  Damaged();
  SetState(BP_STATES_COMPACT_DISABLED, 1);
  uint64_t first = 0, second = 0;
  ASSERT_EQ(Joined(Rcvol(nullptr, &first, false)), "");
  EXPECT_NE(first, 0u);
  EXPECT_EQ(Phase(), BP_RCVOL_PHASE_REBUILDING);
  EXPECT_TRUE(BlobFlag(0xA, BP_BLOB_FLAG_REFERENCES_REQUIRED));
  ASSERT_EQ(Joined(Rcvol(nullptr, &second, false)), "");
  EXPECT_EQ(second, first) << "merged into the queued job";
  EXPECT_EQ(Phase(), BP_RCVOL_PHASE_REBUILDING);
  EXPECT_EQ(State(BP_STATES_COMPACT_DISABLED), 1u) << "compaction stays disabled mid-rebuild";
  bp_rcvol_progress progress;
  EXPECT_TRUE(bp_verify_references_online_get_progress(pool_, &progress));
  EXPECT_EQ(progress.done, 0u);
  EXPECT_EQ(progress.total, 2u);
  ASSERT_EQ(Joined(Close(pool_)), "");
  ASSERT_EQ(Joined(Open(pool_)), "");
  EXPECT_EQ(Phase(), BP_RCVOL_PHASE_REBUILDING);
  EXPECT_TRUE(BlobFlag(0xA, BP_BLOB_FLAG_REFERENCES_REQUIRED));
  EXPECT_FALSE(bp_verify_references_online_get_progress(pool_, &progress));
}

// A process holding the pool is killed (-9) in each phase of a run; the
// pool opens again, the run is started again (after Preparing) or resumed,
// and ends with the counts of an uninterrupted run and every BLOB whole.
struct CrashPoint {
  const char* phase;
  uint64_t item;
  uint64_t persisted;  // the phase the restart finds
};

class RcvolCrash : public RefcountPool, public ::testing::WithParamInterface<CrashPoint> {};

TEST_P(RcvolCrash, ARestartEndsWithTheCountsOfAnUninterruptedRun) {
  const CrashPoint point = GetParam();
  Damaged();
  ASSERT_EQ(Joined(Close(pool_)), "");
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    const std::string item = std::to_string(point.item);
    execl(VV_RCVOL_CRASHER, VV_RCVOL_CRASHER, root_.c_str(), point.phase, item.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  FILE* from = fdopen(out[0], "r");
  char line[4096] = {0};
  const bool said = fgets(line, sizeof line, from) != nullptr;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  fclose(from);
  ASSERT_TRUE(said);
  ASSERT_STREQ(line, "ready\n");

  ASSERT_EQ(Joined(Open(pool_)), "");
  EXPECT_TRUE(bp_revireraz_opened_after_unclean_end(pool_));
  EXPECT_EQ(Phase(), point.persisted);
  ASSERT_EQ(Joined(Rcvol()), "");
  EXPECT_EQ(Phase(), BP_RCVOL_PHASE_IDLE);
  for (uint32_t i = 0; i < 30; ++i) EXPECT_EQ(Count(i), (i >= 10 && i < 20) ? 2u : 1u) << "blocklet " << i;
  EXPECT_EQ(Count(40), 0u);
  EXPECT_FALSE(BlobFlag(0xA, BP_BLOB_FLAG_REFERENCES_REQUIRED));
  EXPECT_FALSE(BlobFlag(0xB, BP_BLOB_FLAG_REFERENCES_REQUIRED));
  EXPECT_EQ(parsedtest::ReadStoredBlob(pool_, log_.log(), Tag(0xA)), Content(0, 20));
  EXPECT_EQ(parsedtest::ReadStoredBlob(pool_, log_.log(), Tag(0xB)), Content(10, 20));
}

INSTANTIATE_TEST_SUITE_P(Phases, RcvolCrash,
                         ::testing::Values(CrashPoint{"preparing", 1, BP_RCVOL_PHASE_PREPARING},
                                           CrashPoint{"rebuilding", 1, BP_RCVOL_PHASE_REBUILDING},
                                           CrashPoint{"verifying", 0, BP_RCVOL_PHASE_VERIFYING}),
                         [](const auto& info) { return std::string(info.param.phase); });

TEST_F(RefcountPool, SkippingCompactionLeavesTheOrphanAtZero) {
  Damaged();
  bp_verify_references_totals_t totals;
  ASSERT_EQ(Joined(Rcv(true, &totals)), "");
  EXPECT_EQ(totals.orphans, 1u);
  EXPECT_EQ(Count(40), 0u);
}

TEST_F(RefcountPool, AClusterListNarrowsTheRunAndBadNumbersFailBeforeAnyWork) {
  Damaged();
  const uint32_t highest = [&] {
    uint32_t h = 0;
    for (const auto& [i, c] : stored_) h = std::max(h, c);
    return h;
  }();
  struct Case {
    std::vector<uint32_t> list;
    std::string error;
  };
  const Case cases[] = {
      {{stored_[0], 0}, "0 is not a valid cluster number. Cluster numbers start at 1."},
      {{highest + 1},
       std::to_string(highest + 1) + " is not a valid cluster number. The highest cluster number in the revireraz is " +
           std::to_string(highest) + "."},
  };
  for (const Case& c : cases) {
    bp_verify_references_totals_t totals;
    const Failure f = Rcv(false, &totals, &c.list);
    EXPECT_EQ(f.code, 8);
    EXPECT_EQ(Joined(f), c.error);
    EXPECT_EQ(Count(5), 3u) << "nothing was changed";
  }
  // Only blocklet 5's cluster is verified.
  const std::vector<uint32_t> only{stored_[5]};
  bp_verify_references_totals_t totals;
  ASSERT_EQ(Joined(Rcv(false, &totals, &only)), "");
  EXPECT_EQ(Count(5), 1u);
  if (stored_[25] != stored_[5]) {
    EXPECT_EQ(Count(25), 0u);
  }
}

// The placeholder is filed under the BLOB entry's whole hash, at the
// pool's width: MD5's 16 bytes and SHA-256's 32 (ombrind's pools).
class Placeholder : public RefcountPool, public ::testing::WithParamInterface<int64_t> {
 protected:
  void SetUp() override {
    hash_function_ = GetParam();
    RefcountPool::SetUp();
  }
};

TEST_P(Placeholder, ABlobNamingABlockletItsClusterLacksGetsOneAndIsFlagged) {
  ASSERT_EQ(bp_revireraz_get_hash_width(pool_), GetParam() == 11 ? 32u : 16u);
  StoreBlob(0xA, 0, 4);
  // C names blocklet 50 in blocklet 0's cluster, which never held it.
  const Bytes ghost = Hash(Block(50));
  StoreBlob(0xC, 0, 2, {Piece{0, stored_[0], 0, ghost, 60, 0, 60}});
  ASSERT_FALSE(BlobFlag(0xC, BP_BLOB_FLAG_POSSIBLY_CORRUPT));
  bp_verify_references_totals_t totals;
  ASSERT_EQ(Joined(Rcv(false, &totals)), "");
  EXPECT_TRUE(BlobFlag(0xC, BP_BLOB_FLAG_POSSIBLY_CORRUPT));
  EXPECT_FALSE(BlobFlag(0xA, BP_BLOB_FLAG_POSSIBLY_CORRUPT));
  bp_cluster_cache* cache = bp_revireraz_get_cluster_cache(pool_);
  bp_cluster* c = nullptr;
  ASSERT_EQ(Joined(Take(bp_cluster_cache_check_out(cache, log_.log(), nullptr, stored_[0], 0, &c))), "");
  const int64_t n = bp_cluster_find_blocklet(c, ghost.data());
  ASSERT_GE(n, 0) << "a placeholder stands in for the missing blocklet";
  EXPECT_TRUE(bp_cluster_blocklets_has_no_data(bp_cluster_get_blocklets(c), static_cast<uint32_t>(n)));
  EXPECT_EQ(bp_cluster_get_reference_count(c, static_cast<uint32_t>(n)), 1u);
  ASSERT_EQ(Joined(Take(bp_cluster_cache_check_in(cache, c, 0))), "");
  EXPECT_EQ(Count(0), 2u);
}

INSTANTIATE_TEST_SUITE_P(HashWidths, Placeholder, ::testing::Values(0, 11));

// B's list cannot be read whole. Its own blocklets 20..29 would look
// unreferenced; the run must neither zero nor compact them, only raise the
// low counts, and must leave the counts in doubt.
TEST_F(RefcountPool, ABlobThatCannotBeReadWholeLowersNoCountAndLeavesThemInDoubt) {
  Damaged();
  SetCount(3, 0);  // low, and only A names it
  bp_verify_set_blob_reader(FailBlobB);
  bp_verify_references_totals_t totals;
  const Failure f = Rcv(false, &totals);
  EXPECT_EQ(f.code, 6);
  EXPECT_EQ(Joined(f), "1 BLOBs could not be read whole: reference counts were only raised and stay in doubt.");
  for (uint32_t i = 20; i < 30; ++i)
    if (i != 25) {
      EXPECT_EQ(Count(i), 1u) << "blocklet " << i << " only B names";
    }
  EXPECT_EQ(Count(3), 1u) << "a low count is still raised";
  EXPECT_EQ(Count(5), 3u) << "a high count stays";
  EXPECT_TRUE(Present(40)) << "nothing is compacted";
  EXPECT_EQ(State(BP_STATES_REFERENCE_COUNTS_SUSPECT), 1u);
  bp_verify_set_blob_reader(nullptr);
  EXPECT_EQ(parsedtest::ReadStoredBlob(pool_, log_.log(), Tag(0xB)), Content(10, 20));
}

TEST_F(RefcountPool, APoolWithoutClustersRunsNoBatchAndClearsTheDoubtStates) {
  SetState(BP_STATES_REFERENCE_COUNTS_SUSPECT, 1);
  SetState(BP_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT, 1);
  SetState(BP_STATES_COMPACT_DISABLED, 1);
  bp_verify_references_totals_t totals;
  ASSERT_EQ(Joined(Rcv(false, &totals)), "");
  EXPECT_EQ(State(BP_STATES_REFERENCE_COUNTS_SUSPECT), 0u);
  EXPECT_EQ(State(BP_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT), 0u);
  EXPECT_EQ(State(BP_STATES_COMPACT_DISABLED), 0u);
}

// Batch sizes: cache / (E + 105), E = 12 bytes per entry at full capacity
// plus the 56-byte array record (magic, data pointer, element size, count,
// capacity, step, magic, padded to 8); at least 1, at most 2^32 - 1.
TEST(RefcountBatchSize, Table) {
  pooltest::Init();
  struct Case {
    uint64_t cache;
    uint32_t capacity;
    uint64_t batch;
  };
  const Case cases[] = {
      {0, 100, 1},    {1360, 100, 1},         {2722, 100, 2},           {2721, 100, 1},
      {1361 * 1000, 100, 1000}, {1073741824, 1, 6206600}, {~0ull, 1, 0xFFFFFFFFull},
  };
  for (const Case& c : cases)
    EXPECT_EQ(bp_verify_references_batch_size(c.cache, c.capacity), c.batch) << c.cache << " / " << c.capacity;
}

}  // namespace
