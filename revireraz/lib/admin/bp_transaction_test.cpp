/*
 * Tests transactions against pools on disk: how operations are admitted, what a commit writes, and
 * how errors travel through flushes and destruction. The first fixture opens a plain pool and
 * compares its memory with freshly loaded state and statistics files. The second adds a fake
 * cluster store and a master journal that records its calls as text, so the order of journal steps
 * can be compared. Commits mostly happen through destroy, and errors are checked by code and by
 * their joined lines.
 */
#include "revireraz/lib/admin/bp_transaction.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/log.h"
#include "revireraz/lib/admin/bp_access.h"
#include "revireraz/lib/admin/bp_flush.h"
#include "revireraz/lib/admin/bp_journal_test_util.h"
#include "revireraz/lib/admin/bp_pool_test_util.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_view.h"
#include "tests/fakes/cluster_test_util.h"

namespace {

using pooltest::Joined;
using vvtest::Take;

// Opens one pool per test. New and Begin shorten the usual calls, and the two readers below look
// at the files rather than at the pool's memory.
class Transactions : public pooltest::PoolFixture {
 protected:
  void SetUp() override {
    PoolFixture::SetUp();
    pool_ = OpenedPool();
  }
  bp_transaction* New() {
    bp_transaction* t = nullptr;
    EXPECT_EQ(Joined(Take(bp_transaction_create(pool_, log_.log(), &t))), "");
    return t;
  }
  // Returns the failure instead of expecting success, because several tests check a refusal.
  vvtest::Failure Begin(bp_transaction* t, uint32_t mode, bool no_wait = false) {
    return Take(bp_transaction_begin_operation(t, log_.log(), mode, BP_OPERATION_ORDINARY, no_wait));
  }
  // Loads the file into a new statistics object, so the value is what a commit really wrote and
  // not what the open pool holds in memory.
  int64_t StatisticOnDisk(uint32_t id) {
    bp_statistics_t* on_disk = bp_statistics_create();
    EXPECT_EQ(Take(bp_statistics_load(on_disk, nullptr, Path("admin/statistics.dat").c_str())).code, 0);
    int64_t value = bp_statistics_get(on_disk, id);
    bp_statistics_destroy(on_disk);
    return value;
  }
  // Does for the states file what StatisticOnDisk does for the statistics.
  uint64_t StateOnDisk(uint32_t id) {
    bp_states* on_disk = bp_states_create();
    EXPECT_EQ(Take(bp_states_load(on_disk, nullptr, nullptr, Path("admin/states.dat").c_str(), true)).code, 0);
    uint64_t value = bp_states_get(on_disk, id);
    bp_states_destroy(on_disk);
    return value;
  }

  bp_revireraz* pool_ = nullptr;
};

TEST_F(Transactions, OperationsAreAdmittedOneAtATime) {
  bp_transaction* t = New();
  ASSERT_EQ(Joined(Begin(t, BP_ACCESS_SHARED_READ)), "");
  // The second begin is refused by the transaction itself, before the access control is asked, so
  // the active count below stays at 1.
  vvtest::Failure again = Begin(t, BP_ACCESS_SHARED_WRITE);
  EXPECT_EQ(again.code, 10010);
  EXPECT_EQ(Joined(again), "Already in operation.");
  EXPECT_TRUE(bp_transaction_is_in_operation(t));
  EXPECT_EQ(bp_access_get_figures(bp_revireraz_get_access(pool_)).active, 1u) << "the first stays admitted";
  bp_transaction_end_operation(t);
  EXPECT_FALSE(bp_transaction_is_in_operation(t));
  EXPECT_BV_ASSERT(bp_transaction_end_operation(t), "Not in operation.");

  // Refused without waiting: the transaction is as it was.
  bp_transaction* other = New();
  // The exclusive operation of another transaction blocks t. With no_wait set, t gets code 10019
  // at once; a waiting begin would hang this single-threaded test.
  ASSERT_EQ(Joined(Begin(other, BP_ACCESS_EXCLUSIVE)), "");
  vvtest::Failure busy = Begin(t, BP_ACCESS_SHARED_WRITE, true);
  EXPECT_EQ(busy.code, 10019);
  EXPECT_FALSE(bp_transaction_is_in_operation(t));
  // The refused mode was a writing one, so this shows that a transaction becomes a writer on
  // admission and not on the attempt.
  EXPECT_TRUE(bp_transaction_is_read_only(t));
  bp_transaction_end_operation(other);
  EXPECT_EQ(Joined(Take(bp_transaction_destroy(other, log_.log()))), "");
  EXPECT_EQ(Joined(Take(bp_transaction_destroy(t, log_.log()))), "");
}

TEST_F(Transactions, TheFirstWriterStaysAWriter) {
  bp_transaction* t = New();
  EXPECT_TRUE(bp_transaction_is_read_only(t));
  // These are access modes. Going back to 0 after 1 checks that a later operation does not turn a
  // writer into a reader again.
  for (uint32_t mode : {0u, 1u, 0u}) {
    ASSERT_EQ(Joined(Begin(t, mode)), "");
    bp_transaction_end_operation(t);
  }
  EXPECT_FALSE(bp_transaction_is_read_only(t));
  EXPECT_EQ(Joined(Take(bp_transaction_destroy(t, log_.log()))), "");
}

// Every commit writes the states and the statistics, a reader's too.
TEST_F(Transactions, ACommitMakesStatesAndStatisticsDurable) {
  bp_transaction* t = New();
  ASSERT_EQ(Joined(Begin(t, BP_ACCESS_SHARED_READ)), "");
  bp_statistics_add(bp_revireraz_get_statistics(pool_), nullptr, BP_STAT_OP_STORE_BLOB_COUNT, 5);
  bp_states_set(bp_revireraz_get_states(pool_), BP_STATES_LAST_BLOB_SEQUENCE_NUMBER, 77);
  bp_transaction_end_operation(t);
  // Ending the operation writes nothing: the file still says 0 until the commit below makes it 5.
  EXPECT_EQ(StatisticOnDisk(BP_STAT_OP_STORE_BLOB_COUNT), 0);
  EXPECT_EQ(Joined(Take(bp_transaction_commit(t, log_.log()))), "");
  EXPECT_EQ(StatisticOnDisk(BP_STAT_OP_STORE_BLOB_COUNT), 5);
  EXPECT_EQ(StateOnDisk(BP_STATES_LAST_BLOB_SEQUENCE_NUMBER), 77u);
  EXPECT_EQ(Joined(Take(bp_transaction_destroy(t, log_.log()))), "");
}

// A commit with nothing new to record leaves the files alone (each write
// replaces the file, so its inode tells); a change is written at the next
// commit, a reader's too.
TEST_F(Transactions, ACommitRewritesOnlyWhatChanged) {
  // Returns the file's inode number, by which the checks below tell a rewritten file from an
  // untouched one.
  auto inode = [&](const char* rel) {
    struct stat st {};
    EXPECT_EQ(::stat(Path(rel).c_str(), &st), 0) << rel;
    return st.st_ino;
  };
  // Runs one whole transaction around the change. The commit comes from the destroy, so each call
  // is exactly one commit.
  auto commit = [&](uint32_t mode, const std::function<void()>& change) {
    bp_transaction* t = New();
    ASSERT_EQ(Joined(Begin(t, mode)), "");
    change();
    bp_transaction_end_operation(t);
    EXPECT_EQ(Joined(Take(bp_transaction_destroy(t, log_.log()))), "");
  };
  bp_statistics_t* stats = bp_revireraz_get_statistics(pool_);
  commit(BP_ACCESS_SHARED_READ, [&] { bp_statistics_add(stats, nullptr, BP_STAT_OP_STORE_BLOB_COUNT, 4); });
  ASSERT_EQ(StatisticOnDisk(BP_STAT_OP_STORE_BLOB_COUNT), 4);
  // The count of writes is itself a statistic in the file. If an empty commit raised it, each
  // commit would make a new change and the file would be rewritten without end.
  const int64_t writes = StatisticOnDisk(BP_STAT_WRITE_COUNT);
  const auto statistics = inode("admin/statistics.dat"), states = inode("admin/states.dat");

  // Nothing changed since the last commit, so both inodes and the write count must stay as they
  // were.
  commit(BP_ACCESS_SHARED_READ, [] {});
  EXPECT_EQ(inode("admin/statistics.dat"), statistics);
  EXPECT_EQ(inode("admin/states.dat"), states);
  EXPECT_EQ(StatisticOnDisk(BP_STAT_WRITE_COUNT), writes);

  // Only a statistic changes, from 4 to 5, so one file is replaced and the other keeps its inode:
  // the two are tracked separately.
  commit(BP_ACCESS_SHARED_READ, [&] { bp_statistics_add(stats, nullptr, BP_STAT_OP_STORE_BLOB_COUNT, 1); });
  EXPECT_NE(inode("admin/statistics.dat"), statistics);
  EXPECT_EQ(StatisticOnDisk(BP_STAT_OP_STORE_BLOB_COUNT), 5);
  EXPECT_EQ(inode("admin/states.dat"), states) << "the states did not change";

  commit(BP_ACCESS_SHARED_READ,
         [&] { bp_states_set(bp_revireraz_get_states(pool_), BP_STATES_LAST_BLOB_SEQUENCE_NUMBER, 78); });
  EXPECT_EQ(StateOnDisk(BP_STATES_LAST_BLOB_SEQUENCE_NUMBER), 78u);

  // A reset counts as a change: the file must not keep the old values.
  bp_statistics_reset(stats);
  // The reset was made outside any transaction, so this empty one shows that a commit writes
  // whatever changed in the pool, not just what its own operation did.
  commit(BP_ACCESS_SHARED_READ, [] {});
  EXPECT_EQ(StatisticOnDisk(BP_STAT_OP_STORE_BLOB_COUNT), 0);
}

TEST_F(Transactions, DestroyingAnOpenOperationEndsItAndStillCommits) {
  bp_transaction* t = New();
  ASSERT_EQ(Joined(Begin(t, BP_ACCESS_SHARED_WRITE)), "");
  bp_statistics_add(bp_revireraz_get_statistics(pool_), nullptr, BP_STAT_OP_STORE_BLOB_COUNT, 2);
  // Destroy is called without ending the operation first. It succeeds, and the slip shows up only
  // as a log message at level Assert.
  EXPECT_EQ(Joined(Take(bp_transaction_destroy(t, log_.log()))), "");
  EXPECT_EQ(log_.messages(LOG_ASSERT), std::vector<std::string>{"Transaction destroyed while still in operation."});
  // No operation is active any more, so the lock went back to the pool and did not stay behind
  // with the freed transaction.
  EXPECT_EQ(bp_access_get_figures(bp_revireraz_get_access(pool_)).active, 0u);
  EXPECT_EQ(StatisticOnDisk(BP_STAT_OP_STORE_BLOB_COUNT), 2);
}

TEST_F(Transactions, NoTransactionOnAClosedPool) {
  // The pool object still exists after the close, so creation can ask it for its state and fail
  // with an error. The output pointer must stay null.
  ASSERT_EQ(Joined(Close(pool_)), "");
  bp_transaction* t = nullptr;
  vvtest::Failure f = Take(bp_transaction_create(pool_, log_.log(), &t));
  EXPECT_EQ(f.code, 10010);
  EXPECT_EQ(Joined(f), "The Revireraz is not open.\nError starting new transaction.");
  EXPECT_EQ(t, nullptr);
}

// The type is a mask with one bit for each flush step, and its text lists the set bits from the
// lowest up: 0x3 has bits 0 and 1, which gives "Blob Tree, Index".
TEST(FlushTypes, NamesAndTexts) {
  pooltest::Init();
  struct Case {
    uint32_t type;
    const char* text;
  };
  // 0x75E has its own name although it is not the full mask: against 0x7FF it lacks 0x001, 0x020
  // and 0x080, which are Blob Tree, Secondary Cluster Cache and Reference Count Journal.
  const Case cases[] = {{0x75E, "All"},
                        {0x3, "Blob Tree, Index"},
                        {0x401, "Blob Tree, Blob Tree All"},
                        {0, ""},
                        {0x7FF,
                         "Blob Tree, Index, States, Statistics, Cluster Table, Secondary Cluster Cache, Cluster Header "
                         "Index, Reference Count Journal, Cluster Cache, Cluster Queue, Blob Tree All"}};
  for (const Case& c : cases) EXPECT_EQ(bp_flush_type_text(c.type), c.text) << c.type;
  // 2047 is 0x7FF, all eleven known bits, and so the largest valid type; 2048 is the first unknown
  // bit. The check reports it as an error, while the text function asserts.
  EXPECT_EQ(Take(bp_flush_check_type(2047)).code, 0);
  vvtest::Failure f = Take(bp_flush_check_type(2048));
  EXPECT_EQ(f.code, 8);
  EXPECT_EQ(Joined(f), "Unknown flush type: 2048.");
  EXPECT_BV_ASSERT(bp_flush_type_text(2048), "Unknown flush type: 2048.");
  // A name belongs to a single bit, and 3 has two set, so it is invalid here although
  // bp_flush_type_text accepts it.
  EXPECT_BV_ASSERT(bp_flush_type_name(3), "Invalid flush type  3.");
}

TEST_F(Transactions, FlushStepsRunOnAfterAnError) {
  bp_statistics_add(bp_revireraz_get_statistics(pool_), nullptr, BP_STAT_OP_STORE_BLOB_COUNT, 3);
  log_.clear();
  // 0x0A8 is 0x008 + 0x020 + 0x080: Statistics, Secondary Cluster Cache and Reference Count
  // Journal. The journal's error is returned although the cache step also logs a failure, so the
  // journal step failed earlier and the cache step still ran.
  vvtest::Failure f = Take(bp_flush(pool_, 0x0A8, false, log_.log(), true));
  EXPECT_EQ(f.code, 7);
  EXPECT_EQ(Joined(f), "Reference count journal is unsupported.") << "the first error; the second is dropped";
  EXPECT_EQ(StatisticOnDisk(BP_STAT_OP_STORE_BLOB_COUNT), 3) << "the statistics step ran";
  EXPECT_EQ(log_.messages(LOG_INFORMATION),
            (std::vector<std::string>{"Flushing \"Statistics\" ...", "Flushed.",
                                      "Flushing \"Secondary Cluster Cache\" ...", "Flush failed."}));
}

// A client's flush type above 2047 is refused, and the server goes on.
TEST_F(Transactions, TheFlushRequestRefusesUnknownTypes) {
  bp_transaction* t = New();
  // The type is refused with an error, not an assertion, because the number can come from outside
  // the process. The refusal also leaves no operation open on the transaction.
  vvtest::Failure f = Take(bp_flush_revireraz(t, 4096, false, log_.log()));
  EXPECT_EQ(f.code, 8);
  EXPECT_EQ(Joined(f), "Unknown flush type: 4096.\nError flushing the Revireraz.");
  EXPECT_FALSE(bp_transaction_is_in_operation(t));
  bp_states_set(bp_revireraz_get_states(pool_), BP_STATES_LAST_BLOB_SEQUENCE_NUMBER, 9);
  EXPECT_EQ(Joined(Take(bp_flush_revireraz(t, BP_FLUSH_STATES, false, log_.log()))), "");
  // The transaction has not been committed yet, so the value 9 reached the file through the flush
  // request itself.
  EXPECT_EQ(StateOnDisk(BP_STATES_LAST_BLOB_SEQUENCE_NUMBER), 9u);
  EXPECT_FALSE(bp_transaction_is_in_operation(t));
  // A flush request does not turn the transaction into a writer, so its later commit still skips
  // the cluster view and the tables.
  EXPECT_TRUE(bp_transaction_is_read_only(t));
  EXPECT_EQ(Joined(Take(bp_transaction_destroy(t, log_.log()))), "");
}

// A pool with a cluster cache and a master journal: each transaction
// records its clusters in a session journal of its own and works through a
// cluster view of its own.
class JournalledTransactions : public pooltest::PoolFixture {
 protected:
  // The cluster ports and the master journal are attached before the pool is opened. A transaction
  // gets its journal and view only when the pool has both the journal port and a cluster cache.
  void SetUp() override {
    PoolFixture::SetUp();
    tiny_.reset(vvtest::TinySettings());
    ASSERT_EQ(Joined(Create(tiny_.get())), "");
    store_states_ = bp_states_create();
    store_ = std::make_unique<vvtest::FakeClusterStore>(tiny_.get(), store_states_);
    pool_ = NewPool();
    bp_revireraz_set_cluster_ports(pool_, store_->ports());
    bp_revireraz_set_master_journal_port(pool_, &master_);
    ASSERT_EQ(Joined(Open(pool_)), "");
  }
  // The pool is closed while the fake store behind its ports still exists. The states go last,
  // because the store was built with a pointer to them.
  void TearDown() override {
    // A test may have failed before the pool was opened, or closed it itself.
    if (bp_revireraz_is_open(pool_)) {
      EXPECT_EQ(Joined(Close(pool_)), "");
    }
    PoolFixture::TearDown();
    store_.reset();
    bp_states_destroy(store_states_);
  }
  uint32_t Store(bp_transaction* t, const std::vector<uint8_t>& data) { return StoreBlocklet(t, data); }
  // Hands over the recorded events and clears them, so each call returns what happened since the
  // one before.
  journaltest::Events Events() {
    journaltest::Events e = master_.events;
    master_.events.clear();
    return e;
  }

  pooltest::SettingsPtr tiny_;
  // Owned by the fixture and lent to the fake store.
  bp_states* store_states_ = nullptr;
  std::unique_ptr<vvtest::FakeClusterStore> store_;
  journaltest::RecordingMaster master_;
  bp_revireraz* pool_ = nullptr;
};

TEST_F(JournalledTransactions, AWriterRecordsItsClustersAndClosesThemOnceWritten) {
  bp_transaction* t = nullptr;
  ASSERT_EQ(Joined(Take(bp_transaction_create(pool_, log_.log(), &t))), "");
  ASSERT_NE(bp_transaction_get_session_journal(t), nullptr);
  ASSERT_EQ(Joined(Take(bp_transaction_begin_operation(t, log_.log(), BP_ACCESS_SHARED_WRITE,
                                                       BP_OPERATION_ORDINARY, false))),
            "");
  // Storing 100 bytes makes the view check out clusters, which is what causes the journal to take
  // an entry; the number returned is the cluster that received the blocklet.
  const uint32_t number = Store(t, std::vector<uint8_t>(100, 'q'));
  ASSERT_NE(number, 0u);
  bp_transaction_end_operation(t);
  // Every cluster the allocator handed the view is recorded as open, the
  // one stored in among them.
  journaltest::Events opened = Events();
  // One entry and one line for all clusters together: the view takes several at once, and they are
  // recorded in a single step.
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], "add entry");
  std::vector<std::string> closes;
  // Turns the opening event into the closing events to expect. An event "open clusters 4 5" would
  // give "close cluster 4" and "close cluster 5".
  std::istringstream numbers(opened[1].substr(std::string("open clusters").size()));
  for (std::string k; numbers >> k;) closes.push_back("close cluster " + k);
  EXPECT_NE(std::find(closes.begin(), closes.end(), "close cluster " + std::to_string(number)), closes.end());
  // The cluster is recorded as open before anything of it is in the queue, so a crash in between
  // would still leave a trace of it in the journal.
  EXPECT_FALSE(store_->queue.HasRecord(number));

  ASSERT_EQ(Joined(Take(bp_transaction_destroy(t, log_.log()))), "");
  EXPECT_TRUE(store_->queue.HasRecord(number));
  // The exact order counts: each opened cluster is closed, in the order of opening, then the
  // journal is committed, and its entry is removed last.
  journaltest::Events expected = closes;
  expected.push_back("commit");
  expected.push_back("remove entry");
  EXPECT_EQ(Events(), expected);
}

TEST_F(JournalledTransactions, AFailedClusterWriteLeavesTheJournalUncommitted) {
  bp_transaction* t = nullptr;
  ASSERT_EQ(Joined(Take(bp_transaction_create(pool_, log_.log(), &t))), "");
  ASSERT_EQ(Joined(Take(bp_transaction_begin_operation(t, log_.log(), BP_ACCESS_SHARED_WRITE,
                                                       BP_OPERATION_ORDINARY, false))),
            "");
  const uint32_t number = Store(t, std::vector<uint8_t>(100, 'r'));
  bp_transaction_end_operation(t);
  // Drops the events of the opening, so the checks below see what the destroy adds.
  Events();
  // Makes the fake queue refuse writes, so the commit inside the destroy fails at its first step,
  // the flush of the view.
  store_->queue.RefuseWrites(100);
  vvtest::Failure f = Take(bp_transaction_destroy(t, log_.log()));
  EXPECT_NE(f.code, 0);
  EXPECT_EQ(f.lines.back(), "Error finishing transaction.");
  const journaltest::Events events = Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "commit"), 0) << ::testing::PrintToString(events);
  EXPECT_EQ(std::count(events.begin(), events.end(), "close cluster " + std::to_string(number)), 0);
  // With no commit and no close for the cluster, the entry goes away in its keeping form.
  EXPECT_EQ(events.back(), "remove entry keep") << "the recovery must still see the cluster";
  // TearDown closes the pool and expects no error, so writes are allowed again first.
  store_->queue.RefuseWrites(0);
}

// A reader records nothing, so it takes no entry and writes no journal:
// a new entry may need a new journal file, which a full disk refuses.
TEST_F(JournalledTransactions, AReaderLeavesTheMasterJournalAlone) {
  // From here on a request for an entry would be refused. The reader's success and its empty event
  // list show that it made none.
  master_.refuse = true;
  bp_transaction* t = nullptr;
  ASSERT_EQ(Joined(Take(bp_transaction_create(pool_, log_.log(), &t))), "");
  ASSERT_EQ(Joined(Take(bp_transaction_begin_operation(t, log_.log(), BP_ACCESS_SHARED_READ,
                                                       BP_OPERATION_ORDINARY, false))),
            "");
  bp_transaction_end_operation(t);
  ASSERT_EQ(Joined(Take(bp_transaction_destroy(t, log_.log()))), "");
  EXPECT_EQ(Events(), journaltest::Events{});
}

// Without an entry in the master journal nothing is stored: the first
// cluster a writer would take is refused, and none is left recorded.
TEST_F(JournalledTransactions, NoStoreWithoutAnEntryInTheMasterJournal) {
  master_.refuse = true;
  bp_transaction* t = nullptr;
  ASSERT_EQ(Joined(Take(bp_transaction_create(pool_, log_.log(), &t))), "");
  ASSERT_EQ(Joined(Take(bp_transaction_begin_operation(t, log_.log(), BP_ACCESS_SHARED_WRITE,
                                                       BP_OPERATION_ORDINARY, false))),
            "");
  std::vector<uint8_t> data(100, 's');
  std::vector<uint8_t> hash = vvtest::Md5(data);
  bp_cluster* c = nullptr;
  bool duplicate = false;
  // The view is asked directly, without the Store helper, so that the code, the lines and the
  // returned cluster pointer of the refusal can be checked.
  vvtest::Failure f = Take(bp_cluster_view_check_out_for_store(bp_transaction_get_cluster_view(t), log_.log(),
                                                               hash.data(), false, &c, &duplicate));
  EXPECT_EQ(f.code, BP_ERR_OUT_OF_SYSTEM_RESOURCES);
  ASSERT_FALSE(f.lines.empty());
  EXPECT_EQ(f.lines[0], "No journal left.");
  EXPECT_EQ(c, nullptr);
  bp_transaction_end_operation(t);
  // The transaction is a writer, yet it ends without an error: no cluster was recorded, so there
  // is no entry to commit or remove.
  ASSERT_EQ(Joined(Take(bp_transaction_destroy(t, log_.log()))), "");
  EXPECT_EQ(Events(), journaltest::Events{});
}

}  // namespace
