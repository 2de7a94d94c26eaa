// Threads on one index and matcher (run under ThreadSanitizer too): adds,
// look-ups and deletions that split cycles at their thresholds, sift them
// at IndexMaxSize and drop stale entries on unlock; and the lock order of
// the matcher, which checks its cluster in before it waits for a cycle.
#include <atomic>
#include <random>
#include <thread>

#include "revireraz/lib/index/bp_blocklet_matcher_test_util.h"
#include "revireraz/lib/index/bp_cycle.h"
#include "revireraz/lib/index/bp_index_tree.h"

namespace {

using namespace bp_index_test;

class IndexThreadTest : public IndexObjectTest {};

// Each thread works on keys of its own and on keys every thread shares.
void worker(bp_index* index, uint32_t id, uint32_t operations, std::atomic<uint64_t>* added) {
  std::mt19937_64 rng(id * 7919 + 1);
  for (uint32_t i = 0; i < operations; ++i) {
    uint64_t key = rng() & ~0x000000FF00000000ull;  // sampled at any frequency
    if (i % 5 == 0) key = (key & 0xFFFF0000FFFFFFFFull) | (uint64_t{i % 64} << 16);
    std::vector<uint8_t> h = hash_with_key(key);
    bp_cycle_lock lock{};
    EXPECT_EQ(bp_index_lock_cycle(index, nullptr, h.data(), &lock), nullptr);
    Recorder seen;
    bool matched = false;
    uint32_t cluster = 0;
    error_stack* error = bp_index_find(index, nullptr, nullptr, &lock, h.data(), Recorder::call,
                                       &seen, &matched, &cluster);
    uint32_t mine = 1 + id;
    bool have = std::find(seen.seen.begin(), seen.seen.end(), mine) != seen.seen.end();
    if (error == nullptr && !have) {
      error = bp_index_add_entry_at(index, nullptr, &lock, mine, h.data());
      if (error == nullptr) added->fetch_add(1);
    } else if (error == nullptr && i % 3 == 0) {
      error = bp_index_delete_entry(index, nullptr, &lock, h.data(), mine);
    }
    // Now and then an entry of another cycle turns out stale.
    if (i % 7 == 0) bp_cycle_lock_add_stale_entry(&lock, rng(), mine);
    bp_index_unlock_cycle(index, nullptr, &lock);
    if (error != nullptr) {
      ADD_FAILURE() << take_error(error);
      return;
    }
  }
}

TEST_F(IndexThreadTest, ManyThreadsSplitSiftAndDropStaleEntries) {
  struct Case {
    uint32_t mode;
    int64_t max_cycles;
  } cases[] = {{BP_INDEX_CACHE_MEMORY, 4}, {BP_INDEX_CACHE_HYBRID, 0}, {BP_INDEX_CACHE_COMPACT, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    close_index();
    set(bp_index_setting::kCycleSize, 8192);
    set(kSettingIndexMaxSize, c.max_cycles * 8192);
    open_index(1, c.mode);
    std::atomic<uint64_t> added{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t) threads.emplace_back(worker, index_, t, 1500, &added);
    for (auto& t : threads) t.join();
    uint32_t cycles = bp_index_get_cycle_count(index_);
    EXPECT_GT(cycles, 1u);
    if (c.max_cycles != 0) {
      EXPECT_EQ(cycles, static_cast<uint32_t>(c.max_cycles));
      EXPECT_EQ(bp_states_get(states_, BP_STATES_HAS_SIFTED_INDEX), 1u);
    }
    // Every cycle holds only keys it owns, and as many as the tree says.
    for (uint32_t n = 0; n < cycles; ++n) {
      bp_cycle_lock lock{};
      bp_index_lock_cycle_number(index_, n, &lock);
      bp_cycle* image = nullptr;
      ASSERT_EQ(take_error(bp_index_check_out_cycle(index_, log(), &lock, &image)), "");
      EXPECT_FALSE(bp_index_tree_fix_cycle(bp_index_get_tree(index_), log(), image, true, 0xFFFFFFFFu)) << n;
      ASSERT_EQ(take_error(bp_index_check_in_cycle(index_, log(), &lock, image)), "");
      bp_index_unlock_cycle(index_, log(), &lock);
    }
    set(kSettingIndexMaxSize, 0);
  }
}

// ---- The matcher's lock order ----

class MatcherThreadTest : public MatcherTest {};

TEST_F(MatcherThreadTest, TheMatcherNeverWaitsForACycleWhileHoldingACluster) {
  Bytes data = letters(100, 4);
  Bytes hash = sha256(data);
  seed(1, {{letters(90, 1)}});
  seed(2, {{data}});
  open();
  index_entry(hash, 2);
  std::atomic<int> stage{0};
  std::thread other([&] {
    bp_cycle_lock lock{};
    EXPECT_EQ(bp_index_lock_cycle(index_, nullptr, hash.data(), &lock), nullptr);
    stage = 1;
    while (stage != 2) std::this_thread::yield();
    // Waits for cluster 1, which the matcher holds until it gives it up.
    bp_cluster* c = nullptr;
    EXPECT_EQ(take_error(bp_cluster_cache_check_out(cache_, nullptr, nullptr, 1, 0, &c)), "");
    EXPECT_EQ(take_error(bp_cluster_cache_check_in(cache_, c, 0)), "");
    bp_index_unlock_cycle(index_, nullptr, &lock);
  });
  bp_cluster* at_hand = check_out(1);
  while (stage != 1) std::this_thread::yield();
  stage = 2;
  Outcome o = find(hash, data.size(), BP_MATCH_CURRENT_CLUSTER | BP_MATCH_INDEX_MEMORY, at_hand);
  other.join();
  EXPECT_TRUE(o.matched);
  EXPECT_EQ(o.cluster, 2u);
}

TEST_F(MatcherThreadTest, ThreadsMatchAndFindStaleEntriesTogether) {
  std::vector<Bytes> blocklets;
  for (uint32_t i = 0; i < 24; ++i) blocklets.push_back(letters(80 + i, 100 + i));
  for (uint32_t cluster = 1; cluster <= 6; ++cluster) {
    std::vector<Seeded> held;
    for (uint32_t i = cluster - 1; i < 24; i += 6) held.emplace_back(blocklets[i]);
    seed(cluster, held);
  }
  open(BP_INDEX_CACHE_MEMORY, 2);
  // Each blocklet indexed, stale, in the next cluster and then in its own:
  // a look-up meets the stale entry first.
  for (uint32_t i = 0; i < 24; ++i) {
    index_entry(sha256(blocklets[i]), 1 + (i + 1) % 6);
    index_entry(sha256(blocklets[i]), 1 + i % 6);
  }
  std::atomic<int> matches{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      vvtest::CacheMatchView view(cache_, settings(), stats(), states_);
      bv_array* candidates = bv_array_create(4);
      bp_cluster* held = nullptr;
      for (uint32_t round = 0; round < 60; ++round) {
        const Bytes& data = blocklets[(round * 5 + t * 7) % 24];
        Bytes hash = sha256(data);
        int32_t blocklet = -1;
        bool matched = false;
        error_stack* error = bp_blocklet_matcher_find_match(
            &env_, &view, nullptr, nullptr, candidates, hash.data(), data.size(),
            BP_MATCH_CURRENT_CLUSTER | BP_MATCH_INDEX_MEMORY | BP_MATCH_CLUSTER_CACHE | BP_MATCH_INDEX_DISK, false,
            &held, &blocklet, &matched, nullptr, nullptr);
        if (error != nullptr) {
          ADD_FAILURE() << take_error(error);
          break;
        }
        matches += matched;
      }
      if (held != nullptr) {
        EXPECT_EQ(take_error(view.check_in(held)), "");
      }
      bv_array_destroy(candidates);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(matches, 240);
  // Stale entries were dropped where their cycles were free; none remains
  // once every blocklet was matched once more alone.
  for (const Bytes& data : blocklets) find(sha256(data), data.size(), BP_MATCH_INDEX_MEMORY | BP_MATCH_INDEX_DISK);
  for (uint32_t i = 0; i < 24; ++i) EXPECT_EQ(index_entries(sha256(blocklets[i])), std::vector<uint32_t>{1 + i % 6});
}

}  // namespace
