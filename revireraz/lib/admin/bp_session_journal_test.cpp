// Session journals over a recording master journal: what reaches the
// transaction's entry and when, BLOBs held back by older clusters, clusters
// held back until the cache has written them, commits in batches, and the
// entry handed back.
#include "revireraz/lib/admin/bp_session_journal.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_cache.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/admin/bp_journal_test_util.h"
#include "tests/fakes/cluster_fixture.h"

namespace vvtest {
namespace {

using journaltest::Events;
using journaltest::RecordingMaster;

// Runs each test on a journal without a cache, where a closed cluster counts as written at once;
// WithCache swaps in one that must wait for the cache. Expectations compare the calls that reached
// the recording master journal, in order. A test that destroys the journal itself sets journal_ to
// null so that TearDown does not do it again.
class SessionJournal : public ClusterFixture {
 protected:
  void SetUp() override {
    ClusterFixture::SetUp();
    ASSERT_EQ(bp_session_journal_create(settings_, log_.log(), nullptr, &master_, &journal_), nullptr);
    master_.events.clear();
  }
  void TearDown() override {
    // The journal goes first because it holds a pointer to the cache, and the cache goes before
    // the store whose ports it was built on. The journal must have nothing open by now, or
    // destroying it stops the process.
    if (journal_ != nullptr) {
      EXPECT_EQ(bp_session_journal_destroy(journal_, log_.log()), nullptr);
    }
    if (cache_ != nullptr) {
      EXPECT_EQ(bp_cluster_cache_destroy(cache_, nullptr), nullptr);
    }
    store_.reset();
    ClusterFixture::TearDown();
  }
  // A journal over a cluster cache of in-memory parts.
  void WithCache() {
    // The cache is fixed when a journal is created, so the one from SetUp has to be replaced. Call
    // this before opening anything.
    ASSERT_EQ(bp_session_journal_destroy(journal_, log_.log()), nullptr);
    store_ = std::make_unique<FakeClusterStore>(settings_, states_);
    ASSERT_EQ(bp_cluster_cache_create(&cache_, log_.log(), stats_, states_, settings_, store_->ports(), true),
              nullptr);
    ASSERT_EQ(bp_session_journal_create(settings_, log_.log(), cache_, &master_, &journal_), nullptr);
    master_.events.clear();
  }
  // A tag of the pool's width whose bytes are all the letter.
  bp_blob_tag Tag(char letter) {
    // The journal stops the process on a tag of any other width, so the length comes from the
    // settings.
    std::vector<uint8_t> bytes(bp_settings_get_blob_tag_length(settings_), static_cast<uint8_t>(letter));
    bp_blob_tag t{};
    bp_blob_tag_init(&t, bytes.data(), bytes.size());
    return t;
  }
  void OpenBlob(char letter) {
    bp_blob_tag t = Tag(letter);
    EXPECT_EQ(bp_session_journal_open_blob(journal_, log_.log(), &t), nullptr);
  }
  void CloseBlob(char letter) {
    bp_blob_tag t = Tag(letter);
    EXPECT_EQ(bp_session_journal_close_blob(journal_, log_.log(), &t), nullptr);
  }
  // The caller destroys the array.
  static bv_array* Numbers(const std::vector<uint32_t>& numbers) {
    bv_array* a = bv_array_create(sizeof(uint32_t));
    for (uint32_t n : numbers) bv_array_append(a, &n);
    return a;
  }
  void OpenClusters(const std::vector<uint32_t>& numbers) {
    bv_array* a = Numbers(numbers);
    EXPECT_EQ(bp_session_journal_open_clusters(journal_, log_.log(), a), nullptr);
    bv_array_destroy(a);
  }
  void CloseCluster(uint32_t n) { EXPECT_EQ(bp_session_journal_close_cluster(journal_, log_.log(), n), nullptr); }
  // Empties the record as well, so each expectation covers only what happened since the one
  // before.
  Events Take() {
    Events e = master_.events;
    master_.events.clear();
    return e;
  }

  RecordingMaster master_;
  bp_session_journal* journal_ = nullptr;
  std::unique_ptr<FakeClusterStore> store_;
  // Stays null unless WithCache ran, which is how TearDown knows whether there is a cache to
  // destroy.
  bp_cluster_cache* cache_ = nullptr;
};

// The shared counter gives A's open 0, cluster 9 1, B's open 2 and B's close 3. Cluster 9 is still
// listed at 1, and 3 is not below 1, so B stays although it is closed.
TEST_F(SessionJournal, ABlobWaitsForTheClustersOpenedBeforeItClosed) {
  OpenBlob('A');
  OpenClusters({9});
  OpenBlob('B');
  CloseBlob('B');
  EXPECT_EQ(Take(), (Events{"add entry", "open blob A", "open clusters 9", "open blob B"}))
      << "B closed after cluster 9 was opened: it waits for it";
  // A and cluster 9 count; B is closed and does not, even though the entry still names it.
  EXPECT_EQ(bp_session_journal_open_count(journal_), 2u);

  // Closing the cluster reports nothing by itself. A's close then sweeps out cluster 9, and with
  // no cluster left both BLOBs go in key order, so A comes before B although B closed first.
  CloseCluster(9);
  CloseBlob('A');
  EXPECT_EQ(Take(), (Events{"close cluster 9", "close blob A", "close blob B"}));
  EXPECT_EQ(bp_session_journal_open_count(journal_), 0u);
}

// Trimming a BLOB that is still open would lose its record and make its
// own close stop the process.
TEST_F(SessionJournal, AnOpenBlobIsNeverTrimmed) {
  OpenBlob('A');
  OpenBlob('B');
  // No cluster is listed, so the limit is at its maximum and A's sequence 0 is below it; only its
  // open state keeps A in the table.
  CloseBlob('B');
  EXPECT_EQ(Take(), (Events{"add entry", "open blob A", "open blob B", "close blob B"}));
  CloseBlob('A');
  EXPECT_EQ(Take(), (Events{"close blob A"}));
}

TEST_F(SessionJournal, OnlyClustersNewToTheJournalAreRecordedAgain) {
  OpenClusters({1, 2});
  CloseCluster(1);
  CloseCluster(2);
  // 1 and 2 are closed but still listed, so they reopen without a record and only 3 is new. All
  // three count as open again.
  OpenClusters({2, 3, 1});
  EXPECT_EQ(Take(), (Events{"add entry", "open clusters 1 2", "open clusters 3"}));
  EXPECT_EQ(bp_session_journal_open_count(journal_), 3u);
  bv_array* all = Numbers({1, 2, 3});
  EXPECT_EQ(bp_session_journal_close_clusters(journal_, log_.log(), all), nullptr);
  bv_array_destroy(all);

  // Forgetting removes closed clusters only, and only those named.
  OpenClusters({4});
  // 2 is closed and goes, 4 is open and stays, and 77 is unknown and ignored. 1 and 3 are closed
  // too but not named, so they stay.
  bv_array* some = Numbers({2, 4, 77});
  bp_session_journal_port(journal_)->release_closed(some);
  bv_array_destroy(some);
  EXPECT_EQ(Take(), (Events{"open clusters 4", "close cluster 2"}));
  // Closed only so that TearDown can destroy the journal.
  CloseCluster(4);
}

TEST_F(SessionJournal, AFullEntryIsCommittedOnceNothingIsOpen) {
  master_.entry->full = true;
  OpenBlob('A');
  OpenClusters({5});
  CloseCluster(5);
  EXPECT_EQ(Take(), (Events{"add entry", "open blob A", "open clusters 5"})) << "A is still open";
  // This brings the open count from 1 to 0. The cluster and then the BLOB are reported before the
  // commit, so that the commit covers both.
  CloseBlob('A');
  EXPECT_EQ(Take(), (Events{"close cluster 5", "close blob A", "commit"}));
}

TEST_F(SessionJournal, AFailedRecordLeavesNothingOpen) {
  master_.entry->fail_next = true;
  bp_blob_tag t = Tag('A');
  error_stack* e = bp_session_journal_open_blob(journal_, log_.log(), &t);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(errstack_code(e), BP_ERR_POOL_IO);
  errstack_destroy(e);
  EXPECT_EQ(bp_session_journal_open_count(journal_), 0u);
  // The failed try added nothing to the table, so the same tag opens as new. The entry taken by
  // that try is kept, which is why "add entry" appears only once.
  OpenBlob('A');
  CloseBlob('A');
  EXPECT_EQ(Take(), (Events{"add entry", "open blob A", "close blob A"}));
}

TEST_F(SessionJournal, TheEntryIsKeptWhenItStillNamesWork) {
  // No BLOB close or commit follows to sweep out cluster 6, so it is still in the table at the
  // destroy and the entry is handed back with keep.
  OpenClusters({6});
  CloseCluster(6);
  ASSERT_EQ(bp_session_journal_destroy(journal_, log_.log()), nullptr);
  journal_ = nullptr;
  EXPECT_EQ(Take(), (Events{"add entry", "open clusters 6", "remove entry keep"}));

  ASSERT_EQ(bp_session_journal_create(settings_, log_.log(), nullptr, &master_, &journal_), nullptr);
  // C's own close trims it, as no cluster holds it back. Both tables are empty at the destroy, so
  // the entry goes back without keep.
  OpenBlob('C');
  CloseBlob('C');
  ASSERT_EQ(bp_session_journal_destroy(journal_, log_.log()), nullptr);
  journal_ = nullptr;
  EXPECT_EQ(Take(), (Events{"add entry", "open blob C", "close blob C", "remove entry"}));
}

// A transaction that only reads never takes an entry (it may need a new
// journal file, refused on a full disk); the first record takes it, and a
// refusal there leaves nothing open.
TEST_F(SessionJournal, TheEntryIsTakenAtTheFirstRecord) {
  ASSERT_EQ(bp_session_journal_destroy(journal_, log_.log()), nullptr);
  journal_ = nullptr;
  master_.refuse = true;
  ASSERT_EQ(bp_session_journal_create(settings_, log_.log(), nullptr, &master_, &journal_), nullptr);
  // With no entry taken, a commit succeeds without asking the master journal, even while that
  // refuses entries.
  EXPECT_EQ(bp_session_journal_commit_now(journal_, log_.log()), nullptr);
  bp_blob_tag t = Tag('A');
  error_stack* e = bp_session_journal_open_blob(journal_, log_.log(), &t);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(errstack_code(e), BP_ERR_OUT_OF_SYSTEM_RESOURCES);
  errstack_destroy(e);
  EXPECT_EQ(bp_session_journal_open_count(journal_), 0u);
  // The refused add left no entry, so there is none to hand back and no "remove entry" is
  // expected.
  ASSERT_EQ(bp_session_journal_destroy(journal_, log_.log()), nullptr);
  journal_ = nullptr;
  EXPECT_EQ(Take(), Events{}) << "nothing reached the master journal";

  master_.refuse = false;
  ASSERT_EQ(bp_session_journal_create(settings_, log_.log(), nullptr, &master_, &journal_), nullptr);
  EXPECT_EQ(Take(), Events{});
  OpenClusters({4});
  CloseCluster(4);
  EXPECT_EQ(Take(), (Events{"add entry", "open clusters 4"}));
}

// A cluster whose change the cache has not written stays recorded (and
// holds its BLOB back) until a commit writes it.
TEST_F(SessionJournal, AClusterStaysUntilTheCacheHasWrittenIt) {
  WithCache();
  OpenBlob('A');
  OpenClusters({1});
  bp_cluster* c = nullptr;
  ASSERT_EQ(bp_cluster_cache_check_out(cache_, log_.log(), nullptr, 1, BP_CHECK_OUT_COMPLETE, &c), nullptr);
  // The changed cluster is checked in without being written, so the cache does not report it idle
  // and the journal has to keep it.
  AddData(c, Letters(100, 3), 1);
  ASSERT_EQ(bp_cluster_cache_check_in(cache_, c, 0), nullptr);
  CloseCluster(1);
  // A opened at 0, cluster 1 entered at 1 and A closes at 2. The sweep skips the unwritten
  // cluster, and 2 is not below 1, so A stays as well.
  CloseBlob('A');
  EXPECT_EQ(Take(), (Events{"add entry", "open blob A", "open clusters 1"}));
  EXPECT_FALSE(store_->queue.HasRecord(1));

  // The flush writes the cluster, which lets it leave the table; the trim then releases A, and the
  // commit comes last.
  ASSERT_EQ(bp_session_journal_commit_now(journal_, log_.log()), nullptr);
  EXPECT_TRUE(store_->queue.HasRecord(1)) << "written before its close is recorded";
  EXPECT_EQ(Take(), (Events{"close cluster 1", "close blob A", "commit"}));
}

}  // namespace
}  // namespace vvtest
