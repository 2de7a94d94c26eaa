// Several stores and deletes in one pool at once, with content they share
// and content of their own: every one of them ends, and the blocklet counts
// are exactly what the finished BLOBs use.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "revireraz/lib/blob/bp_store_test_util.h"

namespace {

using storetest::Bytes;

class StoreThreads : public storetest::StoreFixture {};

TEST_F(StoreThreads, StoresOfSharedAndDistinctContentAndDeletesRunTogether) {
  MakePool();
  OpenPool();
  constexpr uint32_t kThreads = 4;
  constexpr uint32_t kBlobs = 3;
  // Each BLOB: 10 blocklets every thread stores, 10 of its own.
  const auto pieces = [](uint32_t thread, uint32_t blob) {
    std::vector<Bytes> p;
    for (uint32_t i = 0; i < 10; ++i) p.push_back(storetest::Piece(1, i));
    for (uint32_t i = 0; i < 10; ++i) p.push_back(storetest::Piece(100 + thread * kBlobs + blob, i));
    return p;
  };
  const auto tag = [&](uint32_t thread, uint32_t blob) {
    return Tag(static_cast<uint8_t>(1 + thread * kBlobs + blob));
  };
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      vvtest::LogCapture log;
      for (uint32_t b = 0; b < kBlobs && errors[t].empty(); ++b) errors[t] = Store(tag(t, b), pieces(t, b), log.log());
      // Odd threads take their first BLOB back while the others store.
      if (errors[t].empty() && t % 2 == 1) errors[t] = Delete(tag(t, 0), log.log());
    });
  }
  for (std::thread& th : threads) th.join();
  for (uint32_t t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], "") << "thread " << t;

  std::vector<uint8_t> expected;
  for (uint32_t t = 0; t < kThreads; ++t)
    for (uint32_t b = 0; b < kBlobs; ++b)
      if (!(t % 2 == 1 && b == 0)) expected.push_back(static_cast<uint8_t>(1 + t * kBlobs + b));
  EXPECT_EQ(VisibleTags(), expected);
  for (uint32_t t = 0; t < kThreads; ++t)
    for (uint32_t b = 0; b < kBlobs; ++b)
      if (!(t % 2 == 1 && b == 0)) {
        EXPECT_EQ(Read(tag(t, b)), storetest::Join(pieces(t, b))) << t << "/" << b;
      }
  EXPECT_EQ(Mismatches(/*exact=*/true), std::vector<std::string>{});
}

}  // namespace
