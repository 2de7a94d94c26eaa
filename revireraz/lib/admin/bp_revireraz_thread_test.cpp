// Pools across threads (also under ThreadSanitizer): readers of the live
// settings while a remote change publishes new ones, and transactions of
// one pool on several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "revireraz/lib/admin/bp_access.h"
#include "revireraz/lib/admin/bp_pool_test_util.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_settings_array.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/bp_library.h"
#include "revireraz/lib/bp_statistics.h"

namespace {

using pooltest::Joined;
using vvtest::Take;

class PoolThreads : public pooltest::PoolFixture {};

// Readers see whole settings: MaxDisk and INIFilePath change together, and
// a reader that holds a snapshot never sees one without the other.
TEST_F(PoolThreads, RemoteChangesArePublishedUnderReaders) {
  bp_revireraz* pool = OpenedPool();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        auto snapshot = bp_revireraz_acquire_settings(pool);
        const int64_t max_disk = bp_settings_get_int(snapshot.get(), 41);
        char text[4096];
        bp_settings_get_string(snapshot.get(), 186, text);
        const std::string expected = max_disk == 0 ? "" : Path("p" + std::to_string(max_disk) + ".ini");
        if (text != expected) ++torn;
      }
    });
  for (int64_t round = 1; round <= 40; ++round) {
    bp_settings_array_t* array = bp_settings_array_create();
    bp_settings_array_set_int(array, 41, round << 30);
    std::string name = Path("p" + std::to_string(round << 30) + ".ini");
    EXPECT_EQ(Joined(Take(bp_settings_array_set_text(array, 186, name.c_str()))), "");
    EXPECT_EQ(Joined(Take(bp_revireraz_update_settings(pool, array, log_.log()))), "");
    bp_settings_array_destroy(array);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn, 0u);
  EXPECT_EQ(bp_revireraz_get_setting(pool, 41), 40LL << 30);
}

TEST_F(PoolThreads, TransactionsOfOnePoolRunTogether) {
  bp_revireraz* pool = OpenedPool();
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i)
    workers.emplace_back([&, i] {
      for (int round = 0; round < 25; ++round) {
        bp_transaction* t = nullptr;
        if (bp_transaction_create(pool, nullptr, &t) != nullptr) {
          ++failures;
          return;
        }
        const uint32_t mode = (i + round) % 7 == 0 ? BP_ACCESS_EXCLUSIVE : (i % 2 ? BP_ACCESS_SHARED_WRITE : 0u);
        if (bp_transaction_begin_operation(t, nullptr, mode, BP_OPERATION_ORDINARY, false) != nullptr) ++failures;
        bp_transaction_end_operation(t);
        if (error_stack* e = bp_transaction_destroy(t, nullptr)) {
          errstack_destroy(e);
          ++failures;
        }
      }
    });
  for (auto& t : workers) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(bp_access_get_figures(bp_revireraz_get_access(pool)).active, 0u);
}

// Transactions ending together share statistics writes, and no change is
// lost: each one's count is on disk once all have ended.
TEST_F(PoolThreads, ConcurrentCommitsKeepEveryStatisticsChange) {
  bp_revireraz* pool = OpenedPool();
  bp_statistics_t* stats = bp_revireraz_get_statistics(pool);
  const int64_t before = bp_statistics_get(stats, BP_STAT_OP_STORE_BLOB_COUNT);
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  constexpr int kThreads = 6, kRounds = 20;
  for (int i = 0; i < kThreads; ++i)
    workers.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        bp_transaction* t = nullptr;
        if (bp_transaction_create(pool, nullptr, &t) != nullptr) {
          ++failures;
          return;
        }
        bp_statistics_add(stats, nullptr, BP_STAT_OP_STORE_BLOB_COUNT, 1);
        if (error_stack* e = bp_transaction_destroy(t, nullptr)) {
          errstack_destroy(e);
          ++failures;
        }
      }
    });
  for (auto& t : workers) t.join();
  EXPECT_EQ(failures, 0);
  bp_statistics_t* on_disk = bp_statistics_create();
  ASSERT_EQ(Take(bp_statistics_load(on_disk, nullptr, Path("admin/statistics.dat").c_str())).code, 0);
  EXPECT_EQ(bp_statistics_get(on_disk, BP_STAT_OP_STORE_BLOB_COUNT), before + kThreads * kRounds);
  bp_statistics_destroy(on_disk);
}

// A reclaim on another thread meets the pool whole or not at all while it
// opens and closes: the close tears the index and the cluster cache down
// before the pool leaves the registry.
TEST_F(PoolThreads, ReclaimRunsWhileThePoolOpensAndCloses) {
  ASSERT_EQ(Joined(Create()), "");
  bp_revireraz* pool = NewPool();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> asked{0};
  std::thread reclaimer([&] {
    while (!stop) {
      bp_revireraz_registry_reclaim_callback();
      ++asked;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Joined(Open(pool)), "");
    EXPECT_EQ(Joined(Close(pool)), "");
  }
  stop = true;
  reclaimer.join();
  EXPECT_GT(asked.load(), 0u);
}

}  // namespace
