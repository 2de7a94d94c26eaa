// The blocklet matcher against a real cluster cache and index: the order
// of the sources, candidates that do not exist or no longer hold the key,
// collisions by length and by data, copy rules, absent and corrupt data
// repaired from the new blocklet, and budgets.
#include "revireraz/lib/index/bp_blocklet_matcher.h"

#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/index/bp_blocklet_matcher_i.h"
#include "revireraz/lib/index/bp_blocklet_matcher_test_util.h"

namespace {

using namespace bp_index_test;

// All four sources, 0xF. The order in which they are searched is the matcher's own and does not
// follow the flag values.
constexpr uint32_t kAll = BP_MATCH_CURRENT_CLUSTER | BP_MATCH_INDEX_MEMORY | BP_MATCH_CLUSTER_CACHE |
                          BP_MATCH_INDEX_DISK;

// Cluster 1 holds A, clusters 2 and 3 hold B; cluster 2 is in the cluster
// cache, the index knows B only in cluster 3.
class MatcherSources : public MatcherTest {
 protected:
  // The content of the clusters is seeded before open(), and the index entries are added after it.
  // Cluster 2 also holds B but gets no index entry, so the cluster number in a result tells which
  // source produced the match: 2 means the cluster cache, 3 the index.
  void SetUp() override {
    MatcherTest::SetUp();
    a_ = letters(100, 1);
    b_ = letters(120, 2);
    seed(1, {{a_}});
    seed(2, {{letters(90, 3)}, {b_}});
    seed(3, {{b_}});
    open();
    check_in(check_out(2));  // cached, and so in the cluster cache index
    index_entry(sha256(a_), 1);
    index_entry(sha256(b_), 3);
    // Empties the view's record, so that checked_out() in a test lists only clusters asked for
    // after the setup.
    view_->forget();
  }
  Bytes a_;
  Bytes b_;
};

// Cluster 1 is handed in already checked out and holds A as its first blocklet. The search ends
// there, and the view is never asked for another cluster.
TEST_F(MatcherSources, TheClusterAtHandComesFirst) {
  Outcome o = find(sha256(a_), a_.size(), kAll, check_out(1));
  EXPECT_TRUE(o.matched);
  EXPECT_EQ(o.cluster, 1u);
  EXPECT_EQ(o.blocklet, 0);
  EXPECT_TRUE(view_->checked_out().empty());
}

// Cluster 1 is at hand but lacks B, so the search goes on to the cluster cache, which offers
// cluster 2. B is the second blocklet there, hence index 1. The search stops before the index
// could name cluster 3, which the record of check-outs proves.
TEST_F(MatcherSources, CachedClustersComeBeforeTheIndex) {
  Outcome o = find(sha256(b_), b_.size(), kAll, check_out(1));
  EXPECT_TRUE(o.matched);
  EXPECT_EQ(o.cluster, 2u);
  EXPECT_EQ(o.blocklet, 1);
  EXPECT_EQ(view_->checked_out(), std::vector<uint32_t>{2});
  // The index alone finds the other copy.
  o = find(sha256(b_), b_.size(), BP_MATCH_INDEX_MEMORY);
  EXPECT_EQ(o.cluster, 3u);
  // A parsed blocklet asks the index first.
  view_->forget();
  // The cluster cache is among the sources and could again give cluster 2. Getting 3, with no
  // other check-out recorded, shows that the index-first entry point uses the reverse order.
  o = find_data(b_, sha256(b_), false, BP_MATCH_CURRENT_CLUSTER | BP_MATCH_INDEX_MEMORY | BP_MATCH_CLUSTER_CACHE);
  EXPECT_TRUE(o.matched);
  EXPECT_EQ(o.cluster, 3u);
  EXPECT_EQ(view_->checked_out(), std::vector<uint32_t>{3});
}

// A search that fails must still give back a cluster it was handed, checked out, or the caller
// would lose it. The second search is handed none, and the outcome then shows cluster 0 and leaves
// nothing to check in.
TEST_F(MatcherSources, NothingMatchesAnUnknownHash) {
  Bytes c = letters(110, 9);
  Outcome o = find(sha256(c), c.size(), kAll, check_out(1));
  EXPECT_FALSE(o.matched);
  EXPECT_FALSE(o.collision);
  EXPECT_EQ(o.cluster, 1u);  // the caller's cluster comes back
  EXPECT_EQ(o.blocklet, -1);
  o = find_data(c, sha256(c), false, kAll);
  EXPECT_FALSE(o.matched);
  EXPECT_EQ(o.cluster, 0u);
}

// Cluster 99 lies above the highest allocated number, 3, so it cannot be searched for the key.
// That proves nothing about the entry: it must stay in the index and not be counted as stale, and
// the caller learns through unavailable that the search was incomplete.
TEST_F(MatcherSources, AnEntryForAClusterThatDoesNotExistIsUnavailableNotStale) {
  Bytes c = letters(110, 9);
  index_entry(sha256(c), 99);
  Outcome o = find(sha256(c), c.size(), BP_MATCH_INDEX_MEMORY);
  EXPECT_FALSE(o.matched);
  EXPECT_TRUE(o.unavailable);
  EXPECT_EQ(logged_at(LOG_WARNING, "Request for non-existent cluster 99. Ignored."), 1u);
  EXPECT_EQ(stat(BP_STAT_STALE_ENTRIES_FOLLOWED), 0);
  EXPECT_EQ(index_entries(sha256(c)), std::vector<uint32_t>{99});
  EXPECT_TRUE(view_->checked_out().empty());
}

// Clusters 1 and 3 both exist but neither holds C. A stale entry does not end the search, so both
// are followed and collected. They are deleted together when the find releases its own cycle lock,
// so the index is already empty for this hash when the outcome comes back.
TEST_F(MatcherSources, AnEntryForAClusterWithoutTheKeyIsStaleAndDropped) {
  Bytes c = letters(110, 9);
  index_entry(sha256(c), 1);
  index_entry(sha256(c), 3);
  Outcome o = find(sha256(c), c.size(), BP_MATCH_INDEX_MEMORY);
  EXPECT_FALSE(o.matched);
  EXPECT_FALSE(o.unavailable);
  EXPECT_EQ(stat(BP_STAT_STALE_ENTRIES_FOLLOWED), 2);
  EXPECT_EQ(stat(BP_STAT_STALE_ENTRIES_REMOVED), 2);
  EXPECT_TRUE(index_entries(sha256(c)).empty());
  EXPECT_EQ(logged_at(LOG_DEBUG, "Deleted 2 stale index entries referencing cluster 1 et. al."), 1u);
}

// Cluster 2 does hold B, but the index names only cluster 3, so the answer for 2 must be false.
// The caller locks the hash's cycle first, as the entry test does not lock it itself.
TEST_F(MatcherSources, IndexEntriesAreFoundWithoutTouchingClusters) {
  Bytes hash = sha256(b_);
  bp_cycle_lock lock{};
  EXPECT_EQ(bp_index_lock_cycle(index_, log(), hash.data(), &lock), nullptr);
  for (uint32_t cluster : {3u, 2u}) {
    bool found = false;
    ASSERT_EQ(take_error(bp_blocklet_matcher_find_index_entry(&env_, view_.get(), log(), cluster, hash.data(), &lock,
                                                              &found)),
              "");
    EXPECT_EQ(found, cluster == 3);
  }
  bp_index_unlock_cycle(index_, log(), &lock);
  EXPECT_TRUE(view_->checked_out().empty());
}

// ---- The match record of one call ----

TEST_F(MatcherTest, AMatchRecordChecksItsLockAndIsPoisonedWhenFinished) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the cluster cache's threads run
  Bytes data = letters(100, 5);
  Bytes hash = sha256(data);
  seed(1, {{data}});
  open();
  bp_cycle_lock unlocked{};
  // A zeroed lock object is neither NULL nor locked, which the init refuses. The statement runs in
  // a child process, so the record poisoned or left half built there does not reach the rest of
  // the test.
  EXPECT_DEATH(
      {
        bp_blocklet_match m;
        bp_blocklet_match_init(&m, &env_, view_.get(), nullptr, &unlocked, nullptr);
      },
      "Cycle lock object must be NULL or locked.");

  bp_cycle_lock lock{};
  bp_blocklet_match m;
  // The hash is set before the init and read afterwards by the cycle lock step, so the init must
  // leave it as it is.
  m.hash = hash.data();
  bp_blocklet_match_init(&m, &env_, view_.get(), nullptr, nullptr, nullptr);
  ASSERT_EQ(take_error(bp_blocklet_matcher_lock_cycle(&m, log(), &lock)), "");
  EXPECT_TRUE(bp_cycle_lock_is_locked(&lock));
  EXPECT_EQ(m.lock, &lock);
  // A match works under one lock object only. A second one, even unlocked, is refused, since stale
  // entries are collected in the lock the match has recorded.
  bp_cycle_lock other{};
  EXPECT_DEATH(errstack_discard(bp_blocklet_matcher_lock_cycle(&m, log(), &other)), "Conflicting cycle locks.");
  // Locked already: the lock is only recorded again.
  ASSERT_EQ(take_error(bp_blocklet_matcher_lock_cycle(&m, log(), &lock)), "");

  bool matched = false;
  // Calls the match function as the index would for an entry naming cluster 1. With no parsed
  // blocklet the hash rules apply, and with length 0 the stored length is not checked.
  ASSERT_EQ(take_error(bp_blocklet_matcher_match_in_cluster(&m, log(), hash.data(), 1, &matched)), "");
  EXPECT_TRUE(matched);
  ASSERT_NE(m.cluster, nullptr);
  EXPECT_EQ(bp_cluster_get_number(m.cluster), 1u);
  EXPECT_EQ(m.blocklet, 0);
  bp_cluster* held = m.cluster;
  bp_blocklet_match_finish(&m);
  // The dead magics are the live ones with every bit inverted: 0x8606E513 becomes 0x79F91AEC, and
  // 0xD626DCFF becomes 0x29D92300. A record used after its finish therefore fails the check.
  EXPECT_EQ(m.magic1, 0x79F91AECu);
  EXPECT_EQ(m.magic2, 0x29D92300u);
  EXPECT_EQ(m.cluster, held) << "the matched cluster stays the caller's";
  EXPECT_DEATH(bp_blocklet_match_check(&m), "Mag1.");
  check_in(held);
  bp_index_unlock_cycle(index_, log(), &lock);
}

// ---- Hash and data rules ----

TEST_F(MatcherTest, ALengthCollisionFlagsTheStoredBlocklet) {
  Bytes data = letters(100, 4);
  Bytes hash = sha256(data);
  Bytes other = letters(140, 5);  // stored under data's hash
  // The index leads to a blocklet of 140 bytes while the parsed one has 100, so the lengths alone
  // prove the collision and no data needs comparing.
  seed(1, {{other, hash}});
  open();
  index_entry(hash, 1);
  Outcome o = find_data(data, hash, false, kAll);
  EXPECT_FALSE(o.matched);
  EXPECT_TRUE(o.collision);
  EXPECT_EQ(stat(BP_STAT_BLOCKLET_HASH_COLLISION_COUNT), 1);
  EXPECT_EQ(logged_at(LOG_WARNING, "Blocklet hash collision detected by blocklet length check."), 1u);
  EXPECT_EQ(flags_of(1, hash) & BLOCKLET_COLLIDED, BLOCKLET_COLLIDED);
  // A later match by hash alone matches, and reports the collision.
  o = find(hash, 0, BP_MATCH_INDEX_MEMORY);
  // Length 0 switches the length check off, so the hash decides. The collision reported here comes
  // from the flag the first search left on the stored blocklet.
  EXPECT_TRUE(o.matched);
  EXPECT_TRUE(o.collision);
}

TEST_F(MatcherTest, ALengthCollisionByHashAloneIsReportedButNotFlagged) {
  Bytes data = letters(100, 4);
  seed(1, {{data}});
  open();
  index_entry(sha256(data), 1);
  // Asks for 101 bytes where 100 are stored. The hash rules count and report the collision, but
  // marking the stored blocklet is left to the data rules, which need a parsed blocklet.
  Outcome o = find(sha256(data), data.size() + 1, BP_MATCH_INDEX_MEMORY);
  EXPECT_FALSE(o.matched);
  EXPECT_TRUE(o.collision);
  EXPECT_EQ(stat(BP_STAT_BLOCKLET_HASH_COLLISION_COUNT), 1);
  EXPECT_EQ(flags_of(1, sha256(data)) & BLOCKLET_COLLIDED, 0u);
}

// Two blocklets of equal length whose collision-prone hashes are equal.
std::pair<Bytes, Bytes> colliding_pair() {
  Bytes first = letters(100, 0);
  Bytes want = collision_hash(first);
  // The loop has no upper bound. It ends because the collision-prone hash takes few enough values
  // for a second blocklet with the same one to turn up.
  for (uint32_t seed = 1;; ++seed) {
    Bytes other = letters(100, seed);
    // Spreads the seed over the first four bytes so that the candidates differ. Seed 33 gives 33 %
    // 26 = 7, 'h', then 33 >> 5 = 1, 'b', then 'a' twice.
    for (uint32_t i = 0; i < 4; ++i) other[i] = static_cast<uint8_t>('a' + (seed >> (5 * i)) % 26);
    if (other != first && collision_hash(other) == want) return {first, other};
  }
}

TEST_F(MatcherTest, ComparingDataTellsEqualFromColliding) {
  set(6, 7);  // the collision-prone hash
  auto [stored, colliding] = colliding_pair();
  Bytes hash = collision_hash(stored);
  ASSERT_EQ(hash, collision_hash(colliding));
  seed(1, {{stored, hash}});
  open();
  // The setting also changes the hash width: 16 bytes are compared here, against 32 for SHA-256.
  ASSERT_EQ(env_.hash_width, 16u);
  index_entry(hash, 1);
  Outcome o = find_data(stored, hash, true, BP_MATCH_INDEX_MEMORY);
  EXPECT_TRUE(o.matched);
  EXPECT_EQ(o.cluster, 1u);
  EXPECT_FALSE(o.collision);
  // Without comparison, hash and length alone decide.
  o = find_data(colliding, hash, false, BP_MATCH_INDEX_MEMORY);
  EXPECT_TRUE(o.matched);
  o = find_data(colliding, hash, true, BP_MATCH_INDEX_MEMORY);
  EXPECT_FALSE(o.matched);
  EXPECT_TRUE(o.collision);
  EXPECT_EQ(logged_at(LOG_WARNING, "Blocklet hash collision detected by blocklet length check or data comparison."),
            1u);
  EXPECT_EQ(stat(BP_STAT_BLOCKLET_HASH_COLLISION_COUNT), 1);
  EXPECT_EQ(flags_of(1, hash) & BLOCKLET_COLLIDED, BLOCKLET_COLLIDED);
  // A collided blocklet is compared even when comparison is not asked for.
  o = find_data(colliding, hash, false, BP_MATCH_INDEX_MEMORY);
  EXPECT_FALSE(o.matched);
  EXPECT_TRUE(o.collision);
  // The flag forces a comparison but does not bar the blocklet. Equal data still matches, with the
  // collision reported alongside.
  o = find_data(stored, hash, false, BP_MATCH_INDEX_MEMORY);
  EXPECT_TRUE(o.matched);
  EXPECT_TRUE(o.collision);
}

// A client sends blocklets compressed; a store that finds the hash already
// in the cluster it adds to (its index entry lost with an unclean end)
// compares data, which for these is their plain data, as for the rest.
TEST_F(MatcherTest, ACompressedBlockletIsComparedByItsPlainData) {
  set(6, 7);  // the collision-prone hash
  auto [stored, colliding] = colliding_pair();
  Bytes hash = collision_hash(stored);
  seed(1, {{stored, hash}});
  open();
  index_entry(hash, 1);
  Outcome o = find_data(stored, hash, true, BP_MATCH_INDEX_MEMORY, nullptr, true);
  EXPECT_TRUE(o.matched);
  EXPECT_EQ(o.cluster, 1u);
  EXPECT_FALSE(o.collision);
  o = find_data(colliding, hash, true, BP_MATCH_INDEX_MEMORY, nullptr, true);
  EXPECT_FALSE(o.matched);
  EXPECT_TRUE(o.collision);
  EXPECT_EQ(flags_of(1, hash) & BLOCKLET_COLLIDED, BLOCKLET_COLLIDED);
  // The stored data agrees with its own hash, so a difference is a collision and not corruption.
  // Repairing here would overwrite a sound blocklet with another one's data.
  EXPECT_EQ(stored_data(1, hash, stored.size()), stored);
}

TEST_F(MatcherTest, ACompressedBlockletRepairsCorruptStoredData) {
  Bytes data = letters(130, 4);
  Bytes hash = sha256(data);
  // Both are 130 bytes long, so the length check passes and only the comparison finds the damage.
  // Corrupt stored data leads to a repair and a match, not to a collision.
  seed(1, {{letters(130, 5), hash}});  // data that does not match its hash
  open();
  index_entry(hash, 1);
  Outcome o = find_data(data, hash, true, BP_MATCH_INDEX_MEMORY, nullptr, true);
  EXPECT_TRUE(o.matched);
  EXPECT_FALSE(o.collision);
  EXPECT_EQ(stored_data(1, hash, data.size()), data);
}

TEST_F(MatcherTest, CopyRulesDecideWhichFlaggedCopiesMatch) {
  Bytes data = letters(100, 4);
  Bytes hash = sha256(data);
  seed(1, {{data, {}, BLOCKLET_DUPLICATE}});
  open();
  index_entry(hash, 1);
  // An ordinary store match refuses a stored blocklet that carries the copy flag, although hash
  // and length agree.
  EXPECT_FALSE(find(hash, data.size(), BP_MATCH_INDEX_MEMORY).matched);

  // Cluster 1 is the only holder, so excluding 7 excludes nothing and excluding 1 leaves no
  // candidate. Both searches accept the flagged copy that the plain find above refused.
  struct Case {
    const char* name;
    bool duplicate;  // find_duplicate, else find_other_copy
    uint32_t other;
    bool matched;
  } cases[] = {
      {"a duplicate in another cluster", true, 7, true},
      {"a duplicate only in the excluded cluster", true, 1, false},
      {"another copy", false, 7, true},
      {"another copy only in the excluded cluster", false, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bp_cycle_lock lock{};
    EXPECT_EQ(bp_index_lock_cycle(index_, log(), hash.data(), &lock), nullptr);
    bp_cluster* cluster = nullptr;
    int32_t blocklet = -1;
    bool collision = false;
    error_stack* error =
        c.duplicate ? bp_blocklet_matcher_find_duplicate(&env_, view_.get(), log(), nullptr, c.other, hash.data(), &lock,
                                                         &cluster, &blocklet, &collision)
                    : bp_blocklet_matcher_find_other_copy(&env_, view_.get(), log(), nullptr, c.other, hash.data(),
                                                          &lock, &cluster, &blocklet, &collision);
    bp_index_unlock_cycle(index_, log(), &lock);
    // These entry points have no matched result, so a blocklet index of 0 or more stands for a
    // match and -1 for none.
    Outcome o = finish(cluster, blocklet, blocklet >= 0, collision, false, error);
    EXPECT_EQ(o.matched, c.matched);
    EXPECT_EQ(o.cluster, c.matched ? 1u : 0u);
  }
  bp_cluster* cluster = check_out(1);
  bool collision = false;
  // Copy rule 3 lies outside the defined range of 0 to 2 and must assert, not pass silently as a
  // match or a mismatch.
  EXPECT_BV_ASSERT(bp_blocklet_matcher_match_hash(log(), stats(), cluster, 0, hash.data(), 0, 32, 3, false, &collision),
                   "Unknown match blocklet copy flag.");
  check_in(cluster);
}

TEST_F(MatcherTest, AbsentDataIsRepairedFromTheNewBlocklet) {
  Bytes data = letters(100, 4);
  Bytes hash = sha256(data);
  seed(1, {{letters(80, 2)}, {data, {}, 0, true}});
  open();
  index_entry(hash, 1);
  // By hash alone, absent data matches only when accepted.
  EXPECT_FALSE(find(hash, 0, BP_MATCH_INDEX_MEMORY).matched);
  EXPECT_TRUE(find(hash, 0, BP_MATCH_INDEX_MEMORY, nullptr, nullptr, true).matched);
  // Absent data is repaired even though no comparison is asked for, unlike corrupt data, which
  // only reading the stored blocklet can reveal.
  Outcome o = find_data(data, hash, false, BP_MATCH_INDEX_MEMORY);
  EXPECT_TRUE(o.matched);
  EXPECT_EQ(o.cluster, 1u);
  EXPECT_EQ(flags_of(1, hash) & BLOCKLET_CORRUPT, 0u);
  // The stored data is the new blocklet's now.
  EXPECT_EQ(stored_data(1, hash, data.size()), data);
}

TEST_F(MatcherTest, CorruptStoredDataIsRepairedWhenComparing) {
  Bytes data = letters(100, 4);
  Bytes hash = sha256(data);
  seed(1, {{data}});
  // Damages the stored body before the store is opened, so the matcher reads the bad byte. Offset
  // 14 is the eleventh data byte after the 4-byte length word. Lengths and the stored hash stay as
  // they were.
  Bytes body = store_->queue.Body(1);
  body[4 + 10] ^= 0x20;  // a byte of the data, past the element's length word
  store_->queue.PutBody(1, body);
  open();
  index_entry(hash, 1);
  Outcome o = find_data(data, hash, true, BP_MATCH_INDEX_MEMORY);
  EXPECT_TRUE(o.matched);
  EXPECT_FALSE(o.collision);
  o = find_data(data, hash, true, BP_MATCH_INDEX_MEMORY);  // sound now
  EXPECT_TRUE(o.matched);
}

// ---- Budgets ----

TEST_F(MatcherTest, ExhaustedBudgetsEndTheSearchUnavailable) {
  Bytes data = letters(100, 4);
  Bytes hash = sha256(data);
  seed(1, {{data}});
  open(BP_INDEX_CACHE_DISK);
  index_entry(hash, 1);
  // Taken after the index entry is added, so the reads of the setup do not count. The refused
  // searches below are measured against it.
  uint64_t reads = array()->reads();

  TestBudget no_bucket_reads;
  no_bucket_reads.allow[2] = false;
  Outcome o = find(hash, data.size(), BP_MATCH_INDEX_MEMORY | BP_MATCH_INDEX_DISK, nullptr, &no_bucket_reads);
  EXPECT_FALSE(o.matched);
  EXPECT_TRUE(o.unavailable);
  EXPECT_EQ(array()->reads(), reads);

  TestBudget no_header_reads;
  no_header_reads.allow[0] = false;
  o = find_data(data, hash, false, BP_MATCH_INDEX_MEMORY | BP_MATCH_INDEX_DISK, &no_header_reads);
  EXPECT_FALSE(o.matched);
  EXPECT_TRUE(o.unavailable);
  // The counter runs on across searches, so 1 is the total after both refusals so far.
  EXPECT_EQ(stat(BP_STAT_BUDGET_DENIED_INDEX_LOOKUP), 1);
  EXPECT_EQ(array()->reads(), reads);

  TestBudget no_clusters;
  // The index may be read this time, but the cluster itself is refused. The check-out then gives
  // no cluster and no error, and the finish of the match counts the refusal, so the search is
  // unavailable and not failed.
  no_clusters.clusters = false;
  o = find(hash, data.size(), BP_MATCH_INDEX_MEMORY | BP_MATCH_INDEX_DISK, nullptr, &no_clusters);
  EXPECT_FALSE(o.matched);
  EXPECT_TRUE(o.unavailable);
  EXPECT_EQ(stat(BP_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE), 1);

  // The same search without a budget is the control: it matches and reads from disk, so the
  // earlier misses came from the budgets alone.
  o = find(hash, data.size(), BP_MATCH_INDEX_MEMORY | BP_MATCH_INDEX_DISK, nullptr, nullptr);
  EXPECT_TRUE(o.matched);
  EXPECT_GT(array()->reads(), reads);
}

}  // namespace
