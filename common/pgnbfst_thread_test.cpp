// What open files share across FUSE threads: the cache budget, the
// once-per-process warning and the data connection password.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/pgn_data_password.h"
#include "common/pgnbfst.h"
#include "common/pgnbfst_i.h"

namespace {

TEST(DataPathThreads, CacheBudgetStaysExact) {
  constexpr uint64_t MiB = 1 << 20;
  data_cache_set_limit(64 * MiB);
  std::vector<std::thread> threads;
  std::atomic<uint64_t> peak{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        uint64_t got = data_cache_take(16 * MiB, MiB);
        uint64_t now = data_cache_in_use();
        uint64_t seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        data_cache_give(got);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(data_cache_in_use(), 0u);
  // Eight takers at 1 MiB past the limit at most each.
  EXPECT_LE(peak.load(), 64 * MiB + 8 * MiB);
  data_cache_set_limit(data_cache_default_limit());
}

TEST(DataPathThreads, SharedSettingsReadWhileOpening) {
  pgnbfst_reset_sha_none_warning();
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        EXPECT_EQ(pgnbfst_security_method(0xe40), 225485161u);
        char pw[256];
        size_t n = pgn_data_connection_password_for(t % 2 ? 8 : 32, pw, sizeof pw);
        EXPECT_EQ(n, t % 2 ? 8u : 32u);
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
