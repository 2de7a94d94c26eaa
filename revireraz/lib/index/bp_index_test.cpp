// The index object: keys and sampling, cycle locks, entry operations in
// every cache mode, stale entries, balancing by split and sift, scratch
// buckets, and the load over a data array (tree file trusted, or rebuilt
// from the cycle headers).
#include "revireraz/lib/index/bp_index.h"

#include <unistd.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <thread>

#include "lib_brisvane_c/bv_mutex.h"
#include "revireraz/lib/index/bp_index_i.h"
#include "revireraz/lib/index/bp_index_object_test_util.h"

namespace {

using namespace bp_index_test;

// The top key bit alone. In an index of two cycles a key with this bit belongs to cycle 0 and a
// key without it to cycle 1.
constexpr uint64_t kTop1 = 0x8000000000000000ull;
constexpr uint32_t kSmallCycle = 8192;  // 15 buckets: 630 entries, thresholds 315, 286, 361, 520

class IndexObjectCase : public IndexObjectTest {};

TEST_F(IndexObjectCase, TheKeyIsTheFirstEightHashBytesLittleEndian) {
  // Byte 7 (0x88) becomes the highest byte of the key, so it decides the cycle first. The 0xFF in
  // byte 8 lies outside the key and must not show up in it.
  const uint8_t hash[32] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88, 0xFF};
  EXPECT_EQ(bp_index_key(hash), 0x8807060504030201ull);
}

TEST_F(IndexObjectCase, FrequencySamplesOnBits32AndUp) {
  set(bp_index_setting::kFrequency, 4);
  open_index(1, BP_INDEX_CACHE_MEMORY);
  // Frequency 4 keeps a key when the two lowest bits of key >> 32 are zero. Upper halves 0, 4 and
  // 0xFFFFFFFC pass, while 1, 2 and 3 are skipped. The low 32 bits play no part, as
  // 0x00000000FFFFFFFF shows.
  struct Case {
    uint64_t key;
    bool skipped;
  } cases[] = {
      {0x0000000000000000ull, false}, {0x00000000FFFFFFFFull, false}, {0x0000000100000000ull, true},
      {0x0000000200000000ull, true},  {0x0000000300000000ull, true},  {0x0000000400000000ull, false},
      {0xFFFFFFFC12345678ull, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bp_index_skips_hash(index_, hash_with_key(c.key).data()), c.skipped) << std::hex << c.key;
  }
}

TEST_F(IndexObjectCase, CreationRefusesImpossibleFrequenciesAndModes) {
  // 512 is a power of 2 and is still refused with the same message, so the check also has an upper
  // bound; 256, used further down, is accepted.
  for (int64_t f : {3, 512, 0}) {
    set(bp_index_setting::kFrequency, f);
    bp_index* index = nullptr;
    EXPECT_BV_ASSERT(take_error(bp_index_create(&index, stats(), states_, directory().c_str(), settings(), 0)),
                     "Index frequency must be a power of 2.");
  }
  set(bp_index_setting::kFrequency, 1);
  // The frequency is valid again, so the refusals that follow come from the mode and from the
  // empty directory.
  bp_index* index = nullptr;
  EXPECT_BV_ASSERT(take_error(bp_index_create(&index, stats(), states_, directory().c_str(), settings(), 5)),
                   "Unknown mode.");
  EXPECT_BV_ASSERT(take_error(bp_index_create(&index, stats(), states_, "", settings(), 0)), "Directory is empty.");
}

TEST_F(IndexObjectCase, FrequencyStatesRememberTheExtremes) {
  // The last value, 4, lies between the other two and must move neither extreme. The three indexes
  // share states_, which outlives each of them.
  for (int64_t f : {1, 16, 4}) {
    set(bp_index_setting::kFrequency, f);
    bp_index* index = nullptr;
    ASSERT_EQ(take_error(bp_index_create(&index, stats(), states_, directory().c_str(), settings(), 2)), "");
    if (f != 16) {
      // Only frequency 1 enters every hash, so an index sampled at 4 does not count as complete.
      EXPECT_EQ(bp_index_is_complete(index), f == 1);
    }
    EXPECT_EQ(take_error(bp_index_close(index, log())), "");
  }
  EXPECT_EQ(bp_states_get(states_, BP_STATES_MIN_INDEX_FREQUENCY), 1u);
  EXPECT_EQ(bp_states_get(states_, BP_STATES_MAX_INDEX_FREQUENCY), 16u);
}

// One script of adds, look-ups and deletions in each cache mode.
TEST_F(IndexObjectCase, EntriesBehaveAlikeInEveryMode) {
  // Each pass starts from empty cycles, so the entry counts below hold for each mode by itself.
  for (size_t m = 0; m < 5; ++m) {
    SCOPED_TRACE(kModeNames[m]);
    // The index goes first, because it was loaded over the array that is opened anew next.
    close_index();
    open_array();
    open_index(2, kModes[m]);
    // Two clusters under one key in cycle 0 and a single one in cycle 1. A look-up has to offer
    // both clusters of the shared key, in the order they were added.
    add(kTop1 | 0x10, 5);
    add(kTop1 | 0x10, 6);
    add(0x20, 7);
    EXPECT_EQ(offered(kTop1 | 0x10), (std::vector<uint32_t>{5, 6}));
    EXPECT_EQ(offered(0x20), (std::vector<uint32_t>{7}));
    EXPECT_EQ(bp_index_get_entry_count(index_), 3u);

    // The memory-only look-up: disk cycles are not searched at all.
    std::vector<uint8_t> h = hash_with_key(0x20);
    bp_cycle_lock lock{};
    EXPECT_EQ(bp_index_lock_cycle(index_, log(), h.data(), &lock), nullptr);
    EXPECT_EQ(bp_cycle_lock_get_cycle_number(&lock), 1u);
    Recorder r;
    // 9 is a preset that none of the expected results uses, so a status left unwritten would fail
    // the checks.
    uint32_t status = 9;
    uint32_t cluster = 9;
    ASSERT_EQ(take_error(bp_index_find_in_memory(index_, log(), &lock, h.data(), Recorder::call, &r, &status,
                                                 &cluster)),
              "");
    if (kModes[m] == BP_INDEX_CACHE_DISK) {
      // Unknown is not absent: the entry for 0x20 exists, but a memory-only look-up cannot tell,
      // and it must not call the match function.
      EXPECT_EQ(status, BP_PROBE_UNKNOWN);
      EXPECT_TRUE(r.seen.empty());
    } else if (kModes[m] != BP_INDEX_CACHE_HYBRID) {
      EXPECT_EQ(status, BP_PROBE_ABSENT);  // the recorder matches nothing
      EXPECT_EQ(r.seen, std::vector<uint32_t>{7});
    }
    // Starts as true, so the check for false shows that the look-up itself wrote the result.
    bool matched = true;
    Recorder disk;
    ASSERT_EQ(take_error(bp_index_find_on_disk(index_, log(), nullptr, &lock, h.data(), Recorder::call, &disk,
                                               &matched, &cluster)),
              "");
    EXPECT_FALSE(matched);
    // Hybrid keeps the new entry in its write cache, which the probe read.
    if (kModes[m] != BP_INDEX_CACHE_HYBRID) {
      // The look-up on disk searches only what the memory look-up left open. A cycle held in
      // memory has been searched already and offers nothing a second time.
      bool searched = kModes[m] == BP_INDEX_CACHE_DISK;
      EXPECT_EQ(disk.seen, searched ? std::vector<uint32_t>{7} : std::vector<uint32_t>{});
    }
    bp_index_unlock_cycle(index_, log(), &lock);

    // Deletion needs both the key and the cluster: cluster 6 under the same key stays, and the
    // count falls from 3 to 2.
    remove(kTop1 | 0x10, 5);
    EXPECT_EQ(offered(kTop1 | 0x10), (std::vector<uint32_t>{6}));
    EXPECT_EQ(bp_index_get_entry_count(index_), 2u);
    // Saved and loaded again, the entries are still there.
    close_index();
    // reopen takes the files as closing left them. open_index would write empty cycles over them.
    reopen(2, kModes[m]);
    EXPECT_EQ(offered(kTop1 | 0x10), (std::vector<uint32_t>{6}));
    EXPECT_EQ(offered(0x20), (std::vector<uint32_t>{7}));
  }
}

TEST_F(IndexObjectCase, UpdateAddsOnlyAMissingPair) {
  open_index(1, BP_INDEX_CACHE_MEMORY);
  add(0x30, 4);
  std::vector<uint8_t> h = hash_with_key(0x30);
  // Cluster 4 is already there and adds nothing, the first 8 is added, and the second 8 finds the
  // pair just written. The result is {4, 8}, not {4, 8, 8}.
  for (uint32_t cluster : {4u, 8u, 8u}) {
    bp_cycle_lock lock{};
    EXPECT_EQ(bp_index_lock_cycle(index_, log(), h.data(), &lock), nullptr);
    EXPECT_EQ(take_error(bp_index_update_entry(index_, log(), &lock, cluster, h.data())), "");
    bp_index_unlock_cycle(index_, log(), &lock);
  }
  EXPECT_EQ(offered(0x30), (std::vector<uint32_t>{4, 8}));
}

TEST_F(IndexObjectCase, StaleEntriesAreDeletedWhenTheLockIsReleased) {
  open_index(2, BP_INDEX_CACHE_MEMORY);
  add(0x40, 7);
  add(kTop1 | 0x41, 8);
  add(0x42, 9);
  std::vector<uint8_t> h = hash_with_key(0x40);
  bp_cycle_lock lock{};
  EXPECT_EQ(bp_index_lock_cycle(index_, log(), h.data(), &lock), nullptr);
  // Marking an entry only records the pair on the lock. The deletion happens in the unlock call
  // below, which also has to reach the second pair in a cycle this lock does not hold.
  bp_cycle_lock_add_stale_entry(&lock, 0x40, 7);
  bp_cycle_lock_add_stale_entry(&lock, kTop1 | 0x41, 8);  // in the other cycle
  bp_index_unlock_cycle(index_, log(), &lock);
  EXPECT_TRUE(offered(0x40).empty());
  EXPECT_TRUE(offered(kTop1 | 0x41).empty());
  EXPECT_EQ(offered(0x42), std::vector<uint32_t>{9});
  // The message gives the number of deleted pairs and the cluster of the first one marked, here 7.
  EXPECT_EQ(logged_at(LOG_DEBUG, "Deleted 2 stale index entries referencing cluster 7 et. al."), 1u);
  // Three entries were added and two of them were stale.
  EXPECT_EQ(bp_index_get_entry_count(index_), 1u);
}

TEST_F(IndexObjectCase, AnAddAfterALookupRevivesAStaleEntry) {
  open_index(1, BP_INDEX_CACHE_MEMORY);
  add(0x50, 3);
  std::vector<uint8_t> h = hash_with_key(0x50);
  bp_cycle_lock lock{};
  EXPECT_EQ(bp_index_lock_cycle(index_, log(), h.data(), &lock), nullptr);
  Recorder r;
  bool matched = false;
  uint32_t cluster = 0;
  // The look-up comes first, under the same lock, because the add below builds on it. The recorder
  // matches nothing, so the entry counts as not matched although it was offered.
  ASSERT_EQ(take_error(bp_index_find(index_, log(), nullptr, &lock, h.data(), Recorder::call, &r, &matched, &cluster)),
            "");
  bp_cycle_lock_add_stale_entry(&lock, 0x50, 3);
  ASSERT_EQ(take_error(bp_index_add_entry_at(index_, log(), &lock, 3, h.data())), "");
  // The add takes the mark back. With the mark still set, the unlock would delete the entry that
  // was just confirmed.
  EXPECT_FALSE(bp_cycle_lock_has_stale_entry(&lock, 0x50, 3));
  bp_index_unlock_cycle(index_, log(), &lock);
  EXPECT_EQ(offered(0x50), std::vector<uint32_t>{3});  // neither deleted nor written twice
  EXPECT_EQ(logged("stale index entries"), 0u);
}

TEST_F(IndexObjectCase, StaleEntriesOfBusyCyclesStayAndNothingIsLogged) {
  open_index(4, BP_INDEX_CACHE_MEMORY);
  // The two top bits choose among four cycles: 11 is cycle 0, 01 is cycle 1 and 10 is cycle 2.
  // Cycle 3, with 00, is left for the main thread to lock.
  const uint64_t keys[] = {0xC000000000000001ull, 0x4000000000000001ull, 0x8000000000000001ull};  // cycles 0, 1, 2
  for (uint64_t k : keys) add(k, 6);
  std::atomic<int> stage{0};
  // A second thread holds the three cycles, so they are busy from the view of the main thread.
  // Stage 1 says that the locks are held, stage 2 that they may go.
  std::thread holder([&] {
    bp_cycle_lock held[3] = {};
    for (uint32_t c = 0; c < 3; ++c) bp_index_lock_cycle_number(index_, c, &held[c]);
    stage = 1;
    while (stage != 2) std::this_thread::yield();
    for (auto& l : held) bp_index_unlock_cycle(index_, nullptr, &l);
  });
  while (stage != 1) std::this_thread::yield();
  bp_cycle_lock lock{};
  bp_index_lock_cycle_number(index_, 3, &lock);
  for (uint64_t k : keys) bp_cycle_lock_add_stale_entry(&lock, k, 6);
  // This unlock must not wait for the busy cycles. The holder lets go only at stage 2, which is
  // set after the call, so waiting here would hang the test.
  bp_index_unlock_cycle(index_, log(), &lock);
  stage = 2;
  // The look-ups below lock the same three cycles and need the holder to be done with them.
  holder.join();
  for (uint64_t k : keys) EXPECT_EQ(offered(k), std::vector<uint32_t>{6});
  // Nothing was deleted, so there must not be a message about zero entries either.
  EXPECT_EQ(logged("stale index entries"), 0u);
}

// An index whose cycle record disagrees with its tree: the record locked
// for cycle 1 says it is cycle 0. Locking a key of cycle 1 must end with an
// error naming the cycle and the key, not loop for ever or keep a lock on a
// cycle that does not own the key.
TEST_F(IndexObjectCase, LockingByKeyGivesUpOnAnInconsistentIndex) {
  set(kSettingMutexCount, 1);  // one cycle mutex: a misnumbered record still unlocks what it locked
  open_index(2, BP_INDEX_CACHE_MEMORY);
  const uint64_t key = 0x20;  // top bit clear: cycle 1
  std::vector<uint8_t> h = hash_with_key(key);
  bp_cycle_lock probe{};
  bp_index_lock_cycle_number(index_, 1, &probe);
  bp_cycle_cache* record = bp_cycle_lock_get_cache(&probe);
  // The probe is released while the record still has its right number; the number is changed after
  // that.
  bp_index_unlock_cycle(index_, log(), &probe);
  record->number = 0;
  bp_cycle_lock lock{};
  // The tree sends key 0x20 to cycle 1, but the locked record says 0, and cycle 0 does not own the
  // key. Each attempt ends the same way until the limit is reached.
  error_stack* e = bp_index_lock_cycle(index_, log(), h.data(), &lock);
  // Mended before the assertions: ASSERT_NE leaves the test when it fails, and TearDown would then
  // close an index with a wrong cycle number.
  record->number = 1;
  ASSERT_NE(e, nullptr);
  // The code equals the number of attempts named in the message. It is read before take_error
  // receives the stack.
  EXPECT_EQ(errstack_code(e), 10001);
  EXPECT_EQ(take_error(e),
            "Cycle 1 (locked as cycle 0) does not own index key 0x0000000000000020 after 10001 attempts. "
            "The index tree cycle map is causing problems.");
  EXPECT_FALSE(bp_cycle_lock_is_locked(&lock));
  // The record mended, the same key locks its own cycle.
  EXPECT_EQ(bp_index_lock_cycle(index_, log(), h.data(), &lock), nullptr);
  EXPECT_EQ(bp_cycle_lock_get_cycle_number(&lock), 1u);
  bp_index_unlock_cycle(index_, log(), &lock);
}

TEST_F(IndexObjectCase, LockObjectsMisusedStopTheProcess) {
  open_index(1, BP_INDEX_CACHE_MEMORY);
  std::vector<uint8_t> h = hash_with_key(1);
  // A lock object filled with zeros counts as not locked. The first checks use it in that state,
  // the later ones after a real lock.
  bp_cycle_lock lock{};
  EXPECT_BV_ASSERT(bp_index_unlock_cycle(index_, log(), &lock), "Cycle lock object must be locked.");
  EXPECT_BV_ASSERT(bp_cycle_lock_init(&lock, nullptr), "Cycle cache must not be NULL.");
  bool matched = false;
  uint32_t cluster = 0;
  EXPECT_BV_ASSERT(take_error(bp_index_find(index_, log(), nullptr, &lock, h.data(), Recorder::call, nullptr,
                                            &matched, &cluster)),
                   "Cycle lock object must be locked.");
  EXPECT_EQ(bp_index_lock_cycle(index_, log(), h.data(), &lock), nullptr);
  EXPECT_BV_ASSERT(bp_index_lock_cycle_number(index_, 0, &lock), "Cycle lock object must not be locked.");
  EXPECT_BV_ASSERT(take_error(bp_index_find(index_, log(), nullptr, &lock, h.data(), nullptr, nullptr, &matched,
                                            &cluster)),
                   "Missing match function.");
  // The image stays checked out over the next two checks, because an unlock has to be refused for
  // as long as the check-in is outstanding.
  bp_cycle* image = nullptr;
  ASSERT_EQ(take_error(bp_index_check_out_cycle(index_, log(), &lock, &image)), "");
  EXPECT_BV_ASSERT(bp_index_unlock_cycle(index_, log(), &lock), "Cycle is still checked out.");
  // An image numbered 1 against a lock on cycle 0, the only cycle of this index.
  CyclePtr other = new_cycle(1);
  EXPECT_BV_ASSERT(bp_index_recount_cycle(index_, log(), &lock, other.get()), "Lock/cycle mismatch.");
  ASSERT_EQ(take_error(bp_index_check_in_cycle(index_, log(), &lock, image)), "");
  EXPECT_BV_ASSERT(bp_cycle_lock_remove_stale_entry(&lock, 1, 1), "Cycle lock contains no stale entries.");
  // The key agrees and the cluster differs: the pair (1, 2) must not be removed when (1, 3) is
  // asked for.
  bp_cycle_lock_add_stale_entry(&lock, 1, 2);
  EXPECT_BV_ASSERT(bp_cycle_lock_remove_stale_entry(&lock, 1, 3), "Cycle lock does not contain stale entry.");
  // Takes the mark off again, so that the final unlock has no stale entry to delete.
  bp_cycle_lock_remove_stale_entry(&lock, 1, 2);
  bp_index_unlock_cycle(index_, log(), &lock);
}

// ---- Balancing ----

TEST_F(IndexObjectCase, PassingTheThresholdSplitsTheCycle) {
  set(bp_index_setting::kCycleSize, kSmallCycle);
  open_index(1, BP_INDEX_CACHE_MEMORY);
  uint64_t length_before = array()->length();
  // The largest i, 314 (0x13A), leaves the top bit clear, so all these keys lie in the half that a
  // split gives to cycle 1. 315 entries equal the threshold, and only a count above it splits.
  for (uint32_t i = 0; i < 315; ++i) add((static_cast<uint64_t>(i) << 48) | i, 1 + i % 7);
  EXPECT_EQ(bp_index_get_cycle_count(index_), 1u);
  add(0xFFFF000000000000ull, 3);  // the 316th entry: one over cycle 0's threshold
  ASSERT_EQ(bp_index_get_cycle_count(index_), 2u);
  EXPECT_EQ(bp_index_get_entry_count(index_), 316u);
  // A split appends exactly one cycle to the array.
  EXPECT_EQ(array()->length(), length_before + kSmallCycle);
  // Every entry is found in the cycle that now owns it.
  for (uint32_t i = 0; i < 315; i += 17) {
    // For i = 17 the cluster is 1 + 17 % 7 = 4. Keys and clusters have to stay paired while
    // entries move to the new cycle.
    EXPECT_EQ(offered((static_cast<uint64_t>(i) << 48) | i), std::vector<uint32_t>{1 + i % 7}) << i;
  }
  bp_index_tree* tree = bp_index_get_tree(index_);
  EXPECT_EQ(bp_index_tree_get_cycle_entries(tree, 0) + bp_index_tree_get_cycle_entries(tree, 1), 316u);
  // The new cycle's image is on disk with its header.
  CyclePtr image = load(1);
  // One mask bit with the value 0: cycle 1 owns the keys whose top bit is clear. Its header has to
  // agree with the tree, since a lost tree file is rebuilt from such headers.
  EXPECT_EQ(bp_cycle_get_mask_bits(image.get()), 1u);
  EXPECT_EQ(bp_cycle_get_mask(image.get()), 0u);
  EXPECT_EQ(bp_cycle_get_entry_count(image.get()), bp_index_tree_get_cycle_entries(tree, 1));
}

TEST_F(IndexObjectCase, AtTheMaximumSizeTheCycleIsSiftedInstead) {
  set(bp_index_setting::kCycleSize, kSmallCycle);
  set(kSettingIndexMaxSize, kSmallCycle);  // one cycle
  open_index(1, BP_INDEX_CACHE_MEMORY);
  // The limit is 8192 bytes and the single cycle already takes 8192, so there is no room for a
  // split from the start.
  EXPECT_TRUE(bp_index_is_at_max_size(index_));
  // The last add brings the count to 316, above the threshold of 315. Sifting has to drop at least
  // one entry to get back to it.
  for (uint32_t i = 0; i < 316; ++i) add((static_cast<uint64_t>(i) << 48) | i, 1);
  EXPECT_EQ(bp_index_get_cycle_count(index_), 1u);
  EXPECT_LE(bp_index_get_entry_count(index_), 315u);
  // Sifting is also recorded in the states. From then on the index is not complete, although its
  // frequency is 1.
  EXPECT_EQ(bp_states_get(states_, BP_STATES_HAS_SIFTED_INDEX), 1u);
  EXPECT_FALSE(bp_index_is_complete(index_));
  EXPECT_EQ(logged_at(LOG_NOTICE, "Maximum index size reached. Index cycles will now be sifted."), 1u);
  set(kSettingIndexMaxSize, 0);
  // A maximum of 0 sets no limit. The answer changes on the open index, so the setting is read at
  // the call and not kept from creation.
  EXPECT_FALSE(bp_index_is_at_max_size(index_));
}

// A maximum of exactly two cycles leaves room for one split: the first
// cycle over its threshold splits, and only then is the index at its size.
TEST_F(IndexObjectCase, OneCycleBelowTheMaximumSizeTheCycleStillSplits) {
  set(bp_index_setting::kCycleSize, kSmallCycle);
  set(kSettingIndexMaxSize, 2 * kSmallCycle);
  open_index(1, BP_INDEX_CACHE_MEMORY);
  // One cycle takes 8192 of 16384 bytes, which leaves room for exactly one more.
  EXPECT_FALSE(bp_index_is_at_max_size(index_));
  for (uint32_t i = 0; i < 316; ++i) add((static_cast<uint64_t>(i) << 48) | i, 1);
  EXPECT_EQ(bp_index_get_cycle_count(index_), 2u);
  EXPECT_EQ(bp_index_get_entry_count(index_), 316u) << "nothing sifted away";
  // The counterpart of the sifting case: a split moves entries and loses none, so the index stays
  // complete.
  EXPECT_TRUE(bp_index_is_complete(index_));
  EXPECT_TRUE(bp_index_is_at_max_size(index_));
  set(kSettingIndexMaxSize, 0);
}

TEST_F(IndexObjectCase, ALeafThatCannotSplitIsSiftedWithAWarning) {
  set(bp_index_setting::kCycleSize, kSmallCycle);
  set(bp_index_setting::kFrequency, 256);  // a leaf of 23 mask bits may not split
  // The tree is shaped by hand, since a balanced one would need millions of cycles to reach this
  // depth.
  bp_index_tree* tree = bp_index_tree_create(stats(), settings(), directory().c_str());
  bp_index_tree_build(tree, 1);
  CyclePtr image = new_cycle();
  // Each round splits cycle 0 again, which keeps the half with the 1 bit. After 23 rounds cycle 0
  // has 23 mask bits, all ones, and the tree has 1 + 23 = 24 cycles.
  for (int d = 0; d < 23; ++d) {
    // The split works from the image, so its header is first brought up to the present depth of
    // cycle 0.
    bp_index_tree_init_cycle(tree, image.get(), 0);
    bp_index_tree_split_cycle(tree, image.get());
  }
  open_with_tree(tree, BP_INDEX_CACHE_MEMORY);
  bp_index_tree_destroy(tree);
  // The key starts with 23 one bits, which is the mask of cycle 0. Its upper half, 0xFFFFFE00, is
  // a multiple of 256, so the sampling keeps it; i changes only low bits that neither test looks
  // at.
  for (uint32_t i = 0; i < 316; ++i) add(0xFFFFFE0000000000ull | i, 1);  // sampled, all in cycle 0
  // Still the 24 cycles built above: passing the threshold added none.
  EXPECT_EQ(bp_index_get_cycle_count(index_), 24u);
  EXPECT_GE(logged_at(LOG_WARNING, "Index cycle too deep. Index is either unbalanced or nearly full."), 1u);
  EXPECT_LE(bp_index_tree_get_cycle_entries(bp_index_get_tree(index_), 0), 315u);
}

// ---- Scratch buckets and locks ----

TEST_F(IndexObjectCase, MoreLocksThanSlabFramesTakeBucketsFromTheHeap) {
  set(bp_index_setting::kCycleSize, 1024);  // one bucket a cycle
  open_index(1600, BP_INDEX_CACHE_DISK);
  // All 1600 locks are held at the same time, so no bucket comes back for reuse before the loop
  // has ended.
  std::vector<bp_cycle_lock> locks(1600);
  for (uint32_t c = 0; c < 1600; ++c) {
    bp_index_lock_cycle_number(index_, c, &locks[c]);
    // The mask of a cycle, with its remaining bits zero, is itself a key that the cycle owns. The
    // look-up therefore fits the lock just taken.
    std::vector<uint8_t> h = hash_with_key(bp_index_tree_get_cycle_mask(bp_index_get_tree(index_), c));
    Recorder r;
    bool matched = false;
    uint32_t cluster = 0;
    ASSERT_EQ(take_error(bp_index_find(index_, log(), nullptr, &locks[c], h.data(), Recorder::call, &r, &matched,
                                       &cluster)),
              "");
  }
  // Each lock took its own bucket, once.
  ASSERT_NE(bp_cycle_lock_get_bucket(&locks[0]), nullptr);
  // The first and the last lock must not share a bucket, or one look-up would overwrite what the
  // other had read.
  EXPECT_NE(bp_cycle_lock_get_bucket(&locks[0]), bp_cycle_lock_get_bucket(&locks[1599]));
  EXPECT_BV_ASSERT(bp_cycle_lock_set_bucket(&locks[0], bp_cycle_lock_get_bucket(&locks[1599])),
                   "Cycle lock bucket can only be set once.");
  // Every lock has to be released before TearDown closes the index.
  for (auto& lock : locks) bp_index_unlock_cycle(index_, log(), &lock);
}

TEST_F(IndexObjectCase, LockingByKeyNeverKeepsACycleThatLostTheKey) {
  open_index(1, BP_INDEX_CACHE_MEMORY);
  std::vector<uint8_t> h = hash_with_key(0x1234);  // bit 63 clear: cycle 1 after a split
  bp_cycle_lock holder{};
  bp_index_lock_cycle_number(index_, 0, &holder);
  std::atomic<bool> started{false};
  // No cycle has the number 99, so a waiter that never got its lock would show.
  uint32_t got = 99;
  std::thread waiter([&] {
    bp_cycle_lock lock{};
    started = true;
    EXPECT_EQ(bp_index_lock_cycle(index_, nullptr, h.data(), &lock), nullptr);  // finds cycle 0 and waits for it
    got = bp_cycle_lock_get_cycle_number(&lock);
    bp_index_unlock_cycle(index_, nullptr, &lock);
  });
  while (!started) std::this_thread::yield();
  // started is set before the lock call, so the pause gives the waiter time to block on cycle 0.
  // If it comes later it finds cycle 1 directly, and the result is the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  bp_cycle* image = nullptr;
  ASSERT_EQ(take_error(bp_index_check_out_cycle(index_, log(), &holder, &image)), "");
  // The split changes the tree that other threads use to find their cycle, so it runs under the
  // index mutex as well as the cycle lock.
  bv_mutex_lock(index_->mutex);
  EXPECT_EQ(take_error(bp_index_split_cycle(index_, log(), &holder, image)), "");
  bv_mutex_unlock(index_->mutex);
  // No check-in comes before this. The split has ended the check-out, or the unlock would stop
  // with "Cycle is still checked out."
  bp_index_unlock_cycle(index_, log(), &holder);
  // got is a plain variable, and the join makes the waiter's write visible before it is read.
  waiter.join();
  EXPECT_EQ(got, 1u);
}

// ---- Whole cycles ----

TEST_F(IndexObjectCase, FixingACycleDropsClustersAboveTheHighest) {
  open_index(1, BP_INDEX_CACHE_MEMORY);
  for (uint32_t cluster : {50u, 100u, 101u, 200u}) add(0x60 + cluster, cluster);
  std::vector<uint8_t> h = hash_with_key(0x60);
  bp_cycle_lock lock{};
  EXPECT_EQ(bp_index_lock_cycle(index_, log(), h.data(), &lock), nullptr);
  bool changed = false;
  // 100 is the highest valid cluster and is itself kept, so 101 and 200 go while 50 and 100 stay.
  ASSERT_EQ(take_error(bp_index_fix_cycle(index_, log(), &lock, 100, &changed)), "");
  EXPECT_TRUE(changed);
  bp_index_unlock_cycle(index_, log(), &lock);
  EXPECT_EQ(logged_at(LOG_WARNING, "Cycle 0 body corrupt. Fixed."), 1u);
  EXPECT_EQ(offered(0x60 + 101), std::vector<uint32_t>{});
  EXPECT_EQ(offered(0x60 + 100), std::vector<uint32_t>{100});
  // The repair also corrects the entry count: 4 - 2 = 2.
  EXPECT_EQ(bp_index_get_entry_count(index_), 2u);
}

// ---- Loading over an array ----

TEST_F(IndexObjectCase, ATreeFileOutOfStepIsRebuiltFromTheCycleHeaders) {
  open_index(4, BP_INDEX_CACHE_MEMORY);
  // One entry in cycle 0 (top bits 11) and one in cycle 3 (top bits 00), so that a rebuild which
  // mixed up the cycles would lose at least one of them.
  add(0xC000000000000010ull, 11);
  add(0x0000000000000010ull, 33);
  close_index();
  struct Case {
    const char* name;
    // Runs while no index is open, so nothing writes the tree file again before the next load
    // reads it.
    std::function<void()> damage;
    const char* warning;
  } cases[] = {
      {"deleted", [&] { unlink((directory() + "index_tree.dat").c_str()); }, "The index tree was missing."},
      {"one cycle short",
       [&] {
         bp_index_tree* t = bp_index_tree_create(stats(), settings(), directory().c_str());
         bp_index_tree_build(t, 3);
         EXPECT_EQ(take_error(bp_index_tree_save(t, log(), false)), "");
         bp_index_tree_destroy(t);
       },
       "Index data array (4 cycles) and index tree (3 cycles) are out of sync."},
      {"another shape",
       [&] {
         // This tree also has four cycles, so comparing the counts finds nothing. Only the masks
         // differ: three splits of cycle 0 give cycle 3 the mask 0xC000000000000000, while its
         // header in the array says 0.
         bp_index_tree* t = bp_index_tree_create(stats(), settings(), directory().c_str());
         bp_index_tree_build(t, 1);
         CyclePtr image = new_cycle();
         for (int i = 0; i < 3; ++i) {
           bp_index_tree_init_cycle(t, image.get(), 0);
           bp_index_tree_split_cycle(t, image.get());  // a comb: cycle 3 is 001
         }
         EXPECT_EQ(take_error(bp_index_tree_save(t, log(), false)), "");
         bp_index_tree_destroy(t);
       },
       "Index tree entry for cycle 3 is not consistent. Index tree cycle has hash mask 0xc000000000000000, index "
       "has 0x0."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    reopen(4, BP_INDEX_CACHE_MEMORY);
    EXPECT_EQ(logged_at(LOG_WARNING, c.warning), 1u);
    // The log gathers the lines of all cases, so this count grows with each one and only a lower
    // bound can be checked.
    EXPECT_GE(logged_at(LOG_WARNING, "Rebuilding index tree..."), 1u);
    // The rebuild leaves the index loaded. With a trusted tree file it is not loaded yet, as the
    // last check of this test shows.
    EXPECT_TRUE(bp_index_is_loaded(index_));
    EXPECT_EQ(offered(0xC000000000000010ull), std::vector<uint32_t>{11});
    EXPECT_EQ(offered(0x0000000000000010ull), std::vector<uint32_t>{33});
    close_index();
  }
  // The rebuilt tree was saved: the next load trusts it.
  size_t rebuilds = logged("Rebuilding index tree...");
  reopen(4, BP_INDEX_CACHE_MEMORY);
  EXPECT_EQ(logged("Rebuilding index tree..."), rebuilds);
  EXPECT_FALSE(bp_index_is_loaded(index_));
}

TEST_F(IndexObjectCase, ACycleThatLostItsPlaceGetsANewHeaderAndKeepsOnlyItsKeys) {
  open_index(2, BP_INDEX_CACHE_MEMORY);
  add(0x10, 1);          // cycle 1
  add(kTop1 | 0x10, 2);  // cycle 0
  close_index();
  // Cycle 1's header claims cycle 0's place; the tree file is gone.
  CyclePtr image = load(1);
  bp_cycle_set_mask_bits(image.get(), 1);
  bp_cycle_set_mask(image.get(), kTop1);
  store(image.get());
  // Without the tree file the load can place the cycles only by their headers, and now both claim
  // the half with the top bit set.
  unlink((directory() + "index_tree.dat").c_str());
  reopen(2, BP_INDEX_CACHE_MEMORY);
  EXPECT_EQ(logged_at(LOG_WARNING, "Index tree rebuilt. Unfortunately 1 out of 2 cycles were lost."), 1u);
  // Cycle 1 took cycle 0's place; cycle 0 takes the free half and drops
  // the entry it can no longer own.
  EXPECT_EQ(offered(kTop1 | 0x10), std::vector<uint32_t>{});
  // Key 0x10 now leads to cycle 0, but its entry was written to cycle 1, which after the rebuild
  // stands for the other half.
  EXPECT_EQ(offered(0x10), std::vector<uint32_t>{});
  EXPECT_EQ(logged_at(LOG_WARNING, "Cycle 0 header corrupt. Fixed."), 0u);
  // The repair of cycle 0 is reported for its body only, because the entry there no longer fits
  // its new place.
  EXPECT_EQ(logged_at(LOG_WARNING, "Cycle 0 body corrupt. Fixed."), 1u);
}

}  // namespace
