// Captures into several events of one manager from several threads.
#include "lib_brisvane_c/bv_quarantine.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib_brisvane_c/file_test_util.h"

namespace {

namespace fs = std::filesystem;

// Six threads each offer thirty blocks of 1000 to 1485 bytes, 223650 bytes in all against a quota
// of 65536, so captures must be refused while others are under way.
TEST(QuarantineThreads, CapturesNearTheQuotaNeverKeepMoreDataThanIt) {
  bv_file_test_init();
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  constexpr int64_t kQuota = 64 * 1024;
  bv_quarantine* q = nullptr;
  ASSERT_EQ(take_error(bv_quarantine_create(nullptr, (dir / "q").c_str(), kQuota, -1, &q)), "");
  // Sums only the blocks whose capture reported success; the threads add to it concurrently, hence
  // atomic.
  std::atomic<int64_t> kept{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      bv_quarantine_event* e = nullptr;
      error_stack* error = bv_quarantine_event_create(q, nullptr, "race", &e);
      if (error != nullptr) {
        errstack_destroy(error);
        return;
      }
      std::string block(1000 + 97 * t, static_cast<char>('a' + t));
      for (int i = 0; i < 30; ++i) {
        error = bv_quarantine_attach(e, nullptr, "block", block.data(), block.size());
        if (error == nullptr) kept += static_cast<int64_t>(block.size());
        else errstack_destroy(error);
      }
      // Each thread ends its own event, and the join below makes sure that this happens before the
      // manager is destroyed.
      bv_quarantine_event_destroy(e, nullptr, nullptr);
    });
  }
  for (auto& t : threads) t.join();
  int64_t data = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir / "q")) {
    if (entry.path().extension() == ".dat") data += static_cast<int64_t>(entry.file_size());
  }
  EXPECT_EQ(data, kept.load());
  EXPECT_LE(data, kQuota);
  // Not equal, because usage also includes the captions, which are not held to the quota.
  EXPECT_GE(bv_quarantine_get_disk_usage(q), data);
  bv_quarantine_destroy(q);
}

}  // namespace
