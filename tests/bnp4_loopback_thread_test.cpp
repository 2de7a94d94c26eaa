// Concurrent BNP4 stores over loopback against one pool (also under
// ThreadSanitizer): each connection is served on its own thread, and the
// files, some of which share content, all read back.
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "lib_brisvane_c/bv_test_support.h"
#include "tests/bnp4_loopback_support.h"

namespace {

using vvtest::Bytes;

TEST(Bnp4LoopbackThreads, ConcurrentStoresReadBack) {
  bv_test_core_init();
  vvtest::FakeBnp4Pool pool(vvtest::Bnp4PoolSettings());
  std::vector<Bytes> files;
  std::mt19937 rng(9);
  Bytes shared(1 << 20);
  for (auto& c : shared) c = uint8_t(rng());
  for (int i = 0; i < 8; ++i) {
    Bytes own(300000 + 50000 * i);
    for (auto& c : own) c = uint8_t(rng());
    Bytes file = own;
    if (i % 2 == 0) file.insert(file.begin(), shared.begin(), shared.end());
    files.push_back(file);
  }
  std::vector<vvtest::StoreResult> results(files.size());
  {
    vvtest::Bnp4LoopbackServer server(&pool);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < files.size(); ++i)
      clients.emplace_back([&, i] {
        results[i] = vvtest::Bnp4Store(server.port(), pool.settings(), files[i], 1, 256 << 10);
      });
    for (auto& t : clients) t.join();
    EXPECT_EQ(server.failures(), 0);
  }
  for (size_t i = 0; i < files.size(); ++i) {
    ASSERT_EQ(results[i].error, "") << i;
    Bytes back;
    ASSERT_TRUE(pool.read_blob(results[i].tag, &back)) << i;
    EXPECT_EQ(back, files[i]) << i;
  }
}

}  // namespace
