// Compaction of a real pool: BLOBs stored and deleted with compaction
// deferred leave clusters flagged "compact"; a compaction takes their
// unreferenced blocklets, inline or on compact threads, and leaves every
// blocklet a remaining BLOB names.
#include "revireraz/lib/admin/bp_compact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib_brisvane_c/bv_observe.h"
#include "revireraz/lib/admin/bp_blocklet_pool_test_util.h"
#include "revireraz/lib/blob/bp_blob_tree.h"
#include "revireraz/lib/blob/bp_delete.h"
#include "revireraz/lib/bp_progress.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster_iterator.h"
#include "revireraz/lib/pipeline/bp_retrieve_parsed_test_util.h"

namespace {

using parsedtest::Bytes;
using parsedtest::Piece;
using pooltest::Joined;
using vvtest::Failure;
using vvtest::Take;

constexpr uint32_t kBatchCount = 142;   // CompactClustersBatchCount_
constexpr uint32_t kThreadCount = 150;  // CompactThreadCount
constexpr uint32_t kPoolType = 51;      // PoolType_

// Blocklets are known by number here. The map stored_ remembers each one's cluster, so a number
// used by two BLOBs is put in the pool once and named by both.
class Compact : public pooltest::BlockletPoolFixture {
 protected:
  // Copies the members into the settings, so a derived fixture has to change threads_ or batch_
  // before it calls this one. A later change would not reach the settings passed here.
  void tweak(bp_settings_t* s) override {
    bp_settings_set_int(s, kThreadCount, threads_);
    bp_settings_set_int(s, kBatchCount, batch_);
  }

  // Blocklets first .. first+n-1, each stored with the references given
  // by shared (2 for those of [shared_from, shared_to)).
  std::vector<Piece> Pieces(uint32_t first, uint32_t n) {
    std::vector<Piece> pieces;
    for (uint32_t i = first; i < first + n; ++i) {
      auto found = stored_.find(i);
      const Bytes data = Block(i);
      uint32_t cluster = 0;
      if (found == stored_.end()) {
        // The count must be right at the first store, because a second BLOB that names the
        // blocklet takes the branch below and adds no reference. With the default range, blocklet
        // 19 gets 1 and blocklets 20 to 39 get 2, one for each BLOB that will name them.
        const uint32_t refs = i >= shared_from_ && i < shared_to_ ? 2 : 1;
        cluster = Put(data, false, 0, refs);
        stored_[i] = cluster;
      } else {
        cluster = found->second;
      }
      // The offset is counted from the BLOB's own first blocklet: in a BLOB that starts at
      // blocklet 20, blocklet 25 lies at 5 * 60 = 300.
      pieces.push_back({(i - first) * 60ull, cluster, 0, vvtest::Md5(data), 60, 0, 60});
    }
    return pieces;
  }
  void StoreBlob(uint8_t tag, uint32_t first, uint32_t n) {
    const std::vector<Piece> pieces = Pieces(first, n);
    const parsedtest::ReferenceCounts counts{1, 1};
    parsedtest::StoreFinishedBlob(bp_revireraz_get_blob_tree(pool_), log_.log(), Tag(tag), pieces, 0, &counts);
  }
  // The clusters the table flags for compaction.
  std::vector<uint32_t> Flagged() {
    bp_transaction* tr = nullptr;
    EXPECT_EQ(Joined(Take(bp_transaction_create(pool_, log_.log(), &tr))), "");
    bp_cluster_iterator* it = bp_cluster_iterator_create_table(bp_transaction_get_cluster_view(tr), 0x2);
    std::vector<uint32_t> out;
    for (;;) {
      uint32_t n = 0;
      EXPECT_EQ(Joined(Take(bp_cluster_iterator_next(it, &n))), "");
      // Number 0 ends the walk; n is set back to 0 before each call.
      if (n == 0) break;
      out.push_back(n);
    }
    bp_cluster_iterator_destroy(it);
    EXPECT_EQ(Joined(Take(bp_transaction_destroy(tr, log_.log()))), "");
    return out;
  }
  // Runs one whole compaction on a transaction of its own. The failure is returned rather than
  // checked here, so that the caller can look at it after the transaction is gone.
  Failure All(bool* cancelled, bv_observe_t* observe = nullptr) {
    bp_transaction* tr = nullptr;
    EXPECT_EQ(Joined(Take(bp_transaction_create(pool_, log_.log(), &tr))), "");
    // Attached before the compaction starts, since the check for a cancellation between batches
    // goes through the transaction's observe object.
    bp_transaction_set_observe(tr, observe);
    Failure f = Take(bp_compact_all(tr, cancelled, log_.log()));
    EXPECT_EQ(Joined(Take(bp_transaction_destroy(tr, log_.log()))), "");
    return f;
  }
  // Counts the log messages that begin with the given text. Searching from position 0 backwards
  // can only match at the very start, so a message may go on after it.
  size_t Summaries(const std::string& start) {
    size_t n = 0;
    for (const std::string& m : log_.messages())
      if (m.rfind(start, 0) == 0) ++n;
    return n;
  }

  // One thread means the calling thread does the work.
  int64_t threads_ = 1;
  int64_t batch_ = 100;
  // Half-open range of the blocklets stored with two references: 20 to 39.
  uint32_t shared_from_ = 20;
  uint32_t shared_to_ = 40;
};

// A and B share blocklets 20..39; A alone holds 0..19, B alone 40..59.
class CompactThreads : public Compact, public ::testing::WithParamInterface<int64_t> {
 protected:
  // The parameter has to be in threads_ before the base function copies it into the settings.
  void tweak(bp_settings_t* s) override {
    threads_ = GetParam();
    Compact::tweak(s);
  }
};

TEST_P(CompactThreads, DeletedBlocksGoAndSharedOnesStay) {
  StoreBlob(1, 0, 40);
  StoreBlob(2, 20, 40);
  EXPECT_TRUE(Flagged().empty());
  DeleteAll(1, true);
  // Taken before the compaction, as the number of flagged clusters is part of the log lines
  // expected below and the flags are gone afterwards.
  const std::vector<uint32_t> flagged = Flagged();
  ASSERT_FALSE(flagged.empty());

  // Starts as true, so the check below also proves that a finished compaction sets it to false.
  bool cancelled = true;
  EXPECT_EQ(Joined(All(&cancelled)), "");
  EXPECT_FALSE(cancelled);
  // Blocklets 0 to 19 lost their only reference with the first BLOB. Blocklets 20 to 39 went from
  // two references to one, and 40 to 59 belong to the second BLOB alone.
  for (uint32_t i = 0; i < 60; ++i) EXPECT_EQ(Present(i), i >= 20) << "blocklet " << i;
  EXPECT_EQ(parsedtest::ReadStoredBlob(pool_, log_.log(), Tag(2)), Content(20, 40));
  EXPECT_TRUE(Flagged().empty());
  EXPECT_EQ(bp_statistics_get(bp_revireraz_get_statistics(pool_), BP_STAT_OP_COMPACT_COUNT), 1);
  EXPECT_EQ(Summaries("Compaction performed for " + std::to_string(flagged.size()) + " clusters."), 1u);
  // The text compared stops at " of ", so the number that follows it in the message is left open.
  EXPECT_EQ(Summaries("Compact started using " + std::to_string(GetParam()) + " threads. Expecting to compact " +
                      std::to_string(flagged.size()) + " of "),
            1u);

  // Nothing is left to take: a second run compacts nothing.
  EXPECT_EQ(Joined(All(&cancelled)), "");
  EXPECT_EQ(Summaries("Compaction performed for 0 clusters."), 1u);
  EXPECT_EQ(parsedtest::ReadStoredBlob(pool_, log_.log(), Tag(2)), Content(20, 40));
}

INSTANTIATE_TEST_SUITE_P(InlineAndOnThreads, CompactThreads, ::testing::Values(1, 4));

TEST_F(Compact, BatchesReportTheirProgressAndTheBytesReclaimed) {
  StoreBlob(1, 0, 40);
  StoreBlob(2, 20, 40);
  DeleteAll(1, true);
  const size_t flagged = Flagged().size();
  // With fewer than two flagged clusters, batches of one could not show a state between start and
  // end.
  ASSERT_GE(flagged, 2u);

  bp_transaction* tr = nullptr;
  ASSERT_EQ(Joined(Take(bp_transaction_create(pool_, log_.log(), &tr))), "");
  bp_compact_context_t* c = nullptr;
  ASSERT_EQ(Joined(Take(bp_compact_start(tr, 0, &c, log_.log()))), "");
  bp_compact_stat stat;
  ASSERT_EQ(Joined(Take(bp_compact_get_cluster_stat(c, &stat))), "");
  EXPECT_EQ(stat.clusters_compacted, 0u);
  EXPECT_EQ(stat.bytes_reclaimed, 0u);
  EXPECT_EQ(stat.clusters_remaining, flagged);

  bool finished = false;
  uint32_t runs = 0;
  // The bound of 100 turns a compaction that does not report its end into a failed test instead of
  // an endless loop.
  while (!finished && runs < 100) {
    ASSERT_EQ(Joined(Take(bp_compact_run(c, 1, &finished))), "");
    ++runs;
    ASSERT_EQ(Joined(Take(bp_compact_get_cluster_stat(c, &stat))), "");
    // The last run finds nothing, so the count stops at flagged. With 3 flagged clusters, four
    // runs report 1, 2, 3 and 3 compacted, and 2, 1, 0 and 0 remaining.
    EXPECT_EQ(stat.clusters_compacted, std::min<uint32_t>(runs, flagged));
    EXPECT_EQ(stat.clusters_remaining, flagged - stat.clusters_compacted);
  }
  // One batch per cluster, and the one that finds the end.
  EXPECT_EQ(runs, flagged + 1);
  // Twenty 60-byte blocklets left the bodies, at least their data.
  EXPECT_GE(stat.bytes_reclaimed, 20u * 60u);
  EXPECT_EQ(Joined(Take(bp_compact_destroy(c))), "");
  EXPECT_EQ(Joined(Take(bp_transaction_destroy(tr, log_.log()))), "");
  EXPECT_EQ(parsedtest::ReadStoredBlob(pool_, log_.log(), Tag(2)), Content(20, 40));
}

// Unknown flags and a second compaction are errors of the request: the
// process goes on, and nothing is left admitted.
TEST_F(Compact, RefusedStartsLeaveNoOperationBehind) {
  struct Case {
    uint32_t flags;
    int32_t code;
    const char* text;
  };
  // The second value includes the known bit 0, which shows that one known flag does not excuse the
  // unknown ones beside it.
  const Case cases[] = {{2, 8, "Unknown compact flags."}, {0xFFFFFFFF, 8, "Unknown compact flags."}};
  bp_transaction* tr = nullptr;
  ASSERT_EQ(Joined(Take(bp_transaction_create(pool_, log_.log(), &tr))), "");
  for (const Case& k : cases) {
    bp_compact_context_t* c = nullptr;
    Failure f = Take(bp_compact_start(tr, k.flags, &c, log_.log()));
    EXPECT_EQ(f.code, k.code) << k.flags;
    EXPECT_EQ(f.lines, std::vector<std::string>{k.text}) << k.flags;
    EXPECT_EQ(c, nullptr);
    // The same transaction is used for the next case and for the real start below, so a refusal
    // must leave it without an operation.
    EXPECT_FALSE(bp_transaction_is_in_operation(tr));
  }
  bp_compact_context_t* first = nullptr;
  ASSERT_EQ(Joined(Take(bp_compact_start(tr, 1, &first, log_.log()))), "");
  bp_transaction* other = nullptr;
  ASSERT_EQ(Joined(Take(bp_transaction_create(pool_, log_.log(), &other))), "");
  bp_compact_context_t* second = nullptr;
  // A second transaction on the same pool meets the compaction that the first still holds. The
  // same transaction starts one without error once the first is destroyed, so the refusal leaves
  // nothing behind on it.
  EXPECT_EQ(Take(bp_compact_start(other, 1, &second, log_.log())).code, 10019);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(Joined(Take(bp_compact_destroy(first))), "");
  EXPECT_FALSE(bp_transaction_is_in_operation(tr));
  ASSERT_EQ(Joined(Take(bp_compact_start(other, 0, &second, log_.log()))), "");
  EXPECT_EQ(Joined(Take(bp_compact_destroy(second))), "");
  EXPECT_EQ(Joined(Take(bp_transaction_destroy(other, log_.log()))), "");
  EXPECT_EQ(Joined(Take(bp_transaction_destroy(tr, log_.log()))), "");
}

// A cancelled transaction stops a whole compaction after the batch at
// hand; what it did not reach stays flagged for the next one.
class CompactCancel : public Compact {
 protected:
  void tweak(bp_settings_t* s) override {
    // One cluster per batch brings the cancellation check after the first cluster. It has to be
    // set before the base function reads it.
    batch_ = 1;
    Compact::tweak(s);
  }
};

TEST_F(CompactCancel, StopsBetweenBatchesAndLeavesTheRestFlagged) {
  StoreBlob(1, 0, 40);
  StoreBlob(2, 20, 40);
  DeleteAll(1, true);
  const size_t flagged = Flagged().size();
  // Cancellation is looked at only after a batch that leaves work, so a single flagged cluster
  // would be finished without being cancelled.
  ASSERT_GE(flagged, 2u);
  bv_observe_t* observe = nullptr;
  ASSERT_EQ(Joined(Take(bv_observe_create(&observe))), "");
  // The request is there before the compaction starts, yet one batch is still done. That is why
  // exactly one cluster fewer is flagged below.
  bv_observe_add(observe, BP_CANCEL_OBSERVATION, "TRUE", 0);
  bool cancelled = false;
  EXPECT_EQ(Joined(All(&cancelled, observe)), "");
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(Flagged().size(), flagged - 1);
  bv_observe_destroy(observe);

  EXPECT_EQ(Joined(All(&cancelled)), "");
  EXPECT_FALSE(cancelled);
  EXPECT_TRUE(Flagged().empty());
  EXPECT_EQ(parsedtest::ReadStoredBlob(pool_, log_.log(), Tag(2)), Content(20, 40));
}

class CompactAnalysis : public Compact {
 protected:
  void tweak(bp_settings_t* s) override {
    Compact::tweak(s);
    bp_settings_set_int(s, kPoolType, 1);
  }
};

TEST_F(CompactAnalysis, IsUnsupportedAndTakesNoAccess) {
  bp_transaction* tr = nullptr;
  ASSERT_EQ(Joined(Take(bp_transaction_create(pool_, log_.log(), &tr))), "");
  bp_compact_context_t* c = nullptr;
  // Flag 1 is a known flag, so the refusal can only come from the type of the pool.
  Failure f = Take(bp_compact_start(tr, 1, &c, log_.log()));
  EXPECT_EQ(f.code, 7);
  EXPECT_EQ(f.lines, std::vector<std::string>{"Compact is unsupported on an analysis Revireraz."});
  EXPECT_FALSE(bp_transaction_is_in_operation(tr));
  EXPECT_EQ(Joined(Take(bp_transaction_destroy(tr, log_.log()))), "");
}

}  // namespace
