// End-to-end: many files written and read at once through one mount
// against the stand-in server's test build (see
// tests/file_data_support.h); also run under ThreadSanitizer.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/file_data_support.h"

namespace {

using vvtest::FileDataTest;
using vvtest::random_bytes;
using vvtest::read_file;
using vvtest::write_file;

// Many files written and read at once through one mount.
TEST_F(FileDataTest, ManyFilesInParallel) {
  start_server(vvtest::ip(5));
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  constexpr int kThreads = 8, kFiles = 6;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int f = 0; f < kFiles; ++f) {
        const std::string name = "p" + std::to_string(t) + "-" + std::to_string(f);
        const std::string bytes = random_bytes(static_cast<size_t>(f * 120000 + t * 17), t * 100 + f + 1);
        if (write_file(m(name), bytes, 65536) != 0) ++failures;
        int err = 0;
        if (read_file(m(name), &err) != bytes || err != 0) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
  ASSERT_TRUE(mount()) << m_.out() << m_.err();
  for (int t = 0; t < kThreads; ++t) {
    for (int f = 0; f < kFiles; ++f) {
      const std::string name = "p" + std::to_string(t) + "-" + std::to_string(f);
      int err = 0;
      EXPECT_EQ(read_file(m(name), &err), random_bytes(static_cast<size_t>(f * 120000 + t * 17), t * 100 + f + 1))
          << name;
      EXPECT_EQ(err, 0) << name;
    }
  }
  EXPECT_EQ(m_.unmount(), 0) << m_.err();
}

}  // namespace
