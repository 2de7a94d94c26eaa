// Many threads checking overlapping clusters in and out of a cache that is
// far too small for them (three headers, two bodies), so that every check-out
// competes for locks, evicts, waits for room and writes back; and large
// bodies made and let go on many threads. Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_cache.h"
#include "tests/fakes/cluster_fakes.h"
#include "tests/fakes/cluster_test_util.h"

namespace {

using vvtest::Bytes;

constexpr uint32_t kClusters = 8;
constexpr int kThreads = 6;
constexpr int kRounds = 150;

Bytes Data(uint32_t length, uint32_t seed) {
  Bytes d(length);
  for (uint32_t i = 0; i < length; ++i) d[i] = static_cast<uint8_t>((seed >> (8 * (i % 4))) + i * 3);
  return d;
}

// A cache over the fakes with room for `headers` headers and `body_bytes`
// of bodies (bodies here are 1 KiB).
class CacheThreadTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (cache_ != nullptr) {
      EXPECT_EQ(bp_cluster_cache_destroy(cache_, nullptr), nullptr);
    }
    if (store_ != nullptr) {
      EXPECT_EQ(store_->pool.outstanding(), 0);
    }
    store_.reset();
    if (stats_ != nullptr) bp_statistics_destroy(stats_);
    if (states_ != nullptr) bp_states_destroy(states_);
    if (settings_ != nullptr) bp_settings_destroy(settings_);
  }
  void Make(uint64_t headers, int64_t body_bytes) {
    vvtest::ClusterTestInit();
    settings_ = vvtest::TinySettings();
    states_ = bp_states_create();
    stats_ = bp_statistics_create();
    store_ = std::make_unique<vvtest::FakeClusterStore>(settings_, states_);
    uint64_t per_header =
        bp_settings_get_int(settings_, 25) / bp_cluster_cache_header_capacity(settings_, states_, &store_->map_maker);
    bp_settings_set_int(settings_, 25, static_cast<int64_t>(headers * per_header + per_header / 2));
    bp_settings_set_int(settings_, 26, body_bytes);
  }
  void Open() {
    ASSERT_EQ(bp_cluster_cache_create(&cache_, nullptr, stats_, states_, settings_, store_->ports(), true), nullptr);
  }
  // Clusters 1 .. count on "disk", each with one 40-byte blocklet.
  void Seed(uint32_t count) {
    for (uint32_t number = 1; number <= count; ++number) {
      bp_cluster* c = bp_cluster_create(number, true, settings_, states_);
      Bytes data = Data(40, number);
      EXPECT_TRUE(bp_cluster_add_blocklet(c, nullptr, 0, data.data(), 40, 40, vvtest::Md5(data).data(), 0, 1, nullptr));
      store_->Put(c);
      bp_cluster_destroy(c);
    }
    store_->SetStored(count);
  }

  bp_settings_t* settings_ = nullptr;
  bp_states* states_ = nullptr;
  bp_statistics_t* stats_ = nullptr;
  std::unique_ptr<vvtest::FakeClusterStore> store_;
  bp_cluster_cache* cache_ = nullptr;
};

TEST_F(CacheThreadTest, OverlappingCheckOutsWithEvictionStayConsistent) {
  Make(3, 2 * 1024);
  Open();
  bp_cluster_cache* cache = cache_;

  std::mutex added_mutex;
  std::vector<std::pair<uint32_t, uint32_t>> added;  // (cluster, seed)
  std::atomic<int> failures{0};
  auto work = [&](int thread) {
    std::mt19937 rng(1234 + thread);
    const uint32_t flag_choices[] = {0, BP_CHECK_OUT_COMPLETE, BP_CHECK_OUT_NO_WAIT | BP_CHECK_OUT_COMPLETE,
                                     BP_CHECK_OUT_NO_AGING, BP_CHECK_OUT_COMPLETE | BP_CHECK_OUT_NO_AGING};
    bp_cluster_context* context = bp_cluster_context_create(settings_);
    Bytes out(200);
    for (int round = 0; round < kRounds; ++round) {
      uint32_t number = 1 + rng() % kClusters;
      uint32_t flags = flag_choices[rng() % 5];
      bp_cluster* c = nullptr;
      if (error_stack* e = bp_cluster_cache_check_out(cache, nullptr, nullptr, number, flags, &c)) {
        errstack_destroy(e);
        ++failures;
        continue;
      }
      if (c == nullptr) continue;  // busy with 0x20
      if (bp_cluster_is_complete(c)) {
        for (uint32_t i = 0; i < bp_cluster_get_blocklet_count(c); ++i) {
          if (error_stack* e = bp_cluster_read_blocklet(c, nullptr, context, i, out.data(), out.size())) {
            errstack_destroy(e);
            ++failures;
          }
        }
        uint32_t seed = static_cast<uint32_t>(thread) << 16 | static_cast<uint32_t>(round);
        uint32_t length = 16 + rng() % 100;
        Bytes data = Data(length, seed);
        Bytes hash = vvtest::Md5(data);
        if (bp_cluster_add_blocklet(c, stats_, 0, data.data(), length, length, hash.data(), 0, 1, nullptr)) {
          std::lock_guard<std::mutex> hold(added_mutex);
          added.emplace_back(number, seed | length << 24);
        }
      }
      // A quarter written at once, some of those handing their body over.
      const uint32_t in_flags[] = {BP_CHECK_IN_WRITE_NOW, BP_CHECK_IN_WRITE_NOW | BP_CHECK_IN_HAND_OVER_BODY, 0, 0,
                                   0, 0, 0, 0};
      if (error_stack* e = bp_cluster_cache_check_in(cache, c, in_flags[rng() % 8])) {
        errstack_destroy(e);
        ++failures;
      }
    }
    bp_cluster_context_destroy(context);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(bp_cluster_cache_get_cached_count(cache), 3u);
  EXPECT_LE(bp_cluster_cache_get_body_bytes(cache), 2048u);
  cache_ = nullptr;
  ASSERT_EQ(bp_cluster_cache_destroy(cache, nullptr), nullptr);
  EXPECT_EQ(store_->pool.outstanding(), 0);

  // Everything added is on "disk" and reads back.
  store_->SetStored(kClusters);
  Open();
  cache = cache_;
  size_t found = 0;
  for (uint32_t number = 1; number <= kClusters; ++number) {
    bp_cluster* c = nullptr;
    ASSERT_EQ(bp_cluster_cache_check_out(cache, nullptr, nullptr, number, BP_CHECK_OUT_COMPLETE, &c), nullptr);
    for (const auto& [cluster, code] : added) {
      if (cluster != number) continue;
      uint32_t length = code >> 24;
      Bytes data = Data(length, code & 0xFFFFFF);
      int64_t n = bp_cluster_find_blocklet(c, vvtest::Md5(data).data());
      ASSERT_GE(n, 0) << number;
      Bytes out(200);
      ASSERT_EQ(bp_cluster_read_blocklet(c, nullptr, nullptr, static_cast<uint32_t>(n), out.data(), out.size()),
                nullptr);
      EXPECT_EQ(Bytes(out.begin(), out.begin() + length), data);
      ++found;
    }
    EXPECT_EQ(bp_cluster_cache_check_in(cache, c, 0), nullptr);
  }
  EXPECT_EQ(found, added.size());
  EXPECT_GT(added.size(), 10u);
}

// A new cluster's check-out needs room for a header and for a body; a
// check-out of a cached cluster holds its header while it waits for room
// for a body. With one header and one body of room, a thread making new
// clusters beside threads loading stored ones must never leave them waiting
// on each other until the body wait gives up.
TEST_F(CacheThreadTest, NewClustersBesideBodyLoadsNeverWaitOnEachOther) {
  constexpr uint32_t kStored = 4;
  Make(1, 1024);
  Seed(kStored);
  Open();
  bp_cluster_cache* cache = cache_;
  ASSERT_EQ(bp_cluster_cache_get_header_capacity(cache), 1u);
  // Well above any real wait here, far below the default.
  bp_cluster_cache_set_body_wait_limit(cache, 5000);

  std::atomic<int> failures{0};
  std::atomic<uint32_t> next_new{kStored + 1};
  auto take = [&](uint32_t number, uint32_t flags) {
    bp_cluster* c = nullptr;
    if (error_stack* e = bp_cluster_cache_check_out(cache, nullptr, nullptr, number, flags, &c)) {
      errstack_destroy(e);
      ++failures;
      return;
    }
    if (c == nullptr || bp_cluster_cache_check_in(cache, c, 0) != nullptr) ++failures;
  };
  auto maker = [&] {
    for (int round = 0; round < 60; ++round) take(next_new++, BP_CHECK_OUT_COMPLETE);
  };
  auto loader = [&](int thread) {
    for (int round = 0; round < 60; ++round) take(1 + (thread + round) % kStored, BP_CHECK_OUT_COMPLETE);
  };
  std::vector<std::thread> threads;
  threads.emplace_back(maker);
  for (int t = 0; t < 2; ++t) threads.emplace_back(loader, t);
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(bp_cluster_cache_get_body_bytes(cache), 1024u);
}

// Large bodies made and let go on several threads at once: the buffers
// kept for later bodies pass between threads, and no body sees another's
// bytes while it lives.
TEST_F(CacheThreadTest, LargeBodiesOnManyThreadsKeepTheirOwnBytes) {
  vvtest::ClusterTestInit();
  std::atomic<int> failures{0};
  auto work = [&](int thread) {
    std::mt19937 rng(99 + thread);
    for (int round = 0; round < 40; ++round) {
      uint64_t size = (1u << 20) + (rng() % 4) * (256u << 10);
      bp_cluster_body* body = nullptr;
      if (error_stack* e = bp_cluster_body_create(nullptr, nullptr, "00000004", size, &body)) {
        errstack_destroy(e);
        ++failures;
        continue;
      }
      uint8_t mark = static_cast<uint8_t>(thread * 40 + round);
      std::memset(bp_cluster_body_get_data(body), mark, size);
      std::this_thread::yield();
      const uint8_t* data = bp_cluster_body_get_data(body);
      for (uint64_t at = 0; at < size; at += 4093) {
        if (data[at] != mark) {
          ++failures;
          break;
        }
      }
      bp_cluster_body_destroy(body);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  bp_cluster_body_release_spares();
}

}  // namespace
