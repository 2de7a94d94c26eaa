// Striped disk arrays, their buffers and buffered arrays used from several
// threads at once.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib_brisvane_c/bv_buffered_disk_array.h"
#include "lib_brisvane_c/bv_disk_array.h"
#include "lib_brisvane_c/bv_disk_array_buffer.h"
#include "lib_brisvane_c/file_test_util.h"

namespace {

// A block must hold the longest tag block_of can write, 20 digits and a separator, with fill
// letters left over; 128 bytes leave plenty.
constexpr uint32_t kBlock = 128;

// The fill letter repeats every 26 blocks, so the number written over the front is what makes each
// block unique: block 27 is filled with 'b' like block 1 but starts with "27|". A block that lands
// in the wrong place therefore never compares equal.
std::string block_of(uint64_t n) {
  std::string b(kBlock, static_cast<char>('a' + n % 26));
  std::string tag = std::to_string(n) + "|";
  b.replace(0, tag.size(), tag);
  return b;
}

// The error is given up first; afterwards only the pointer is compared with null, and nothing is
// read through it.
bool failed(error_stack* error) {
  errstack_discard(error);
  return error != nullptr;
}

class DiskArrayThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    bv_file_test_init();
    ASSERT_TRUE(dir.ok());
    bool changed = false;
    ASSERT_EQ(take_error(bv_disk_array_create(&array, nullptr, (dir / "arr").c_str(), ".dat", 4, 0, 2, kBlock, 8, false,
                                              nullptr, &changed, nullptr)),
              "");
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at a failed assertion, and array may then still be
    // null.
    if (array != nullptr) {
      EXPECT_EQ(take_error(bv_disk_array_close(array, nullptr, nullptr)), "");
    }
  }
  // Reads the whole array in one call, so it must run after all writers have been joined; a block
  // still being written would not match.
  void expect_all(uint64_t count) {
    ASSERT_EQ(bv_disk_array_get_block_count(array), count);
    std::string all(count * kBlock, '?');
    bool flag = false;
    uint64_t bytes = 0;
    ASSERT_EQ(take_error(bv_disk_array_read_blocks(array, nullptr, 0, count, &flag, all.data(), &bytes)), "");
    for (uint64_t n = 0; n < count; ++n) EXPECT_EQ(all.substr(n * kBlock, kBlock), block_of(n)) << n;
  }
  TempDir dir;
  bv_disk_array* array = nullptr;
};

TEST_F(DiskArrayThreads, WritersGrowTheArrayWhileAReaderReads) {
  constexpr int kWriters = 4;
  constexpr uint64_t kPerWriter = 60;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      // Writer t owns blocks t, t + 4, ...: each write may run ahead of the
      // others and zero-fill up to itself.
      for (uint64_t i = 0; i < kPerWriter; ++i) {
        // With four writers, writer 2 at i = 5 writes block 22. Together they cover 0 to 239 once
        // each, which is the count expect_all asks for at the end.
        uint64_t n = i * kWriters + t;
        std::string b = block_of(n);
        if (failed(bv_disk_array_write_blocks(array, nullptr, n, 1, b.data()))) ++failures;
      }
    });
  }
  std::thread reader([&] {
    std::string b(kBlock, '?');
    while (!done.load()) {
      uint64_t count = bv_disk_array_get_block_count(array);
      // An empty array has no last block, and count - 1 would wrap around.
      if (count == 0) continue;
      bool flag = false;
      uint64_t bytes = 0;
      // The last block is the growing edge of the array, where a read is most likely to meet a
      // write or its zero fill.
      uint64_t n = count - 1;
      if (failed(bv_disk_array_read_blocks(array, nullptr, n, 1, &flag, b.data(), &bytes))) ++failures;
      // A block inside the count is written or still zero.
      if (b != block_of(n) && b != std::string(kBlock, '\0')) ++failures;
    }
  });
  // The writers are joined before done is set, so the reader overlaps all of their work; joining
  // the reader first would wait forever.
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  expect_all(kWriters * kPerWriter);
}

TEST_F(DiskArrayThreads, BufferTransfersOverTheQueueFromSeveralThreads) {
  constexpr int kThreads = 4;
  constexpr uint32_t kRange = 11;  // touches every member file
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        // Each thread and round gets a range of its own: round 2 of thread 1 starts at (2 * 4 + 1)
        // * 11 = 99 and ends at 109. No other thread touches those blocks, so the read back must
        // match exactly.
        uint64_t first = (static_cast<uint64_t>(round) * kThreads + t) * kRange;
        bv_disk_array_buffer* out = bv_disk_array_buffer_create(array, first, kRange, 4096, 0);
        for (uint64_t n = first; n < first + kRange; ++n) {
          std::string b = block_of(n);
          std::copy(b.begin(), b.end(), bv_disk_array_buffer_block(out, n));
        }
        if (failed(bv_disk_array_write_buffer(array, nullptr, out))) ++failures;
        bv_disk_array_buffer_destroy(out);
        bv_disk_array_buffer* in = bv_disk_array_buffer_create_for_read(array, first, kRange, 4096, 0);
        bool flag = false;
        if (failed(bv_disk_array_read_buffer(array, nullptr, in, &flag))) ++failures;
        for (uint64_t n = first; n < first + kRange; ++n) {
          if (std::string(reinterpret_cast<char*>(bv_disk_array_buffer_block(in, n)), kBlock) != block_of(n)) {
            ++failures;
          }
        }
        bv_disk_array_buffer_destroy(in);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  expect_all(kThreads * 10 * kRange);
}

TEST_F(DiskArrayThreads, PlainReadsBesideBufferedAppends) {
  bv_buffered_disk_array* buffered = bv_buffered_disk_array_create(array, 8, 4096);
  constexpr uint64_t kBlocks = 300;
  // Counts the blocks whose write has returned. It is raised only after the write, so a block
  // below it must be readable with its full contents.
  std::atomic<uint64_t> published{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      std::string b(kBlock, '?');
      uint64_t seen = 0;
      while (seen < kBlocks) {
        seen = published.load();
        if (seen == 0) continue;
        // The remainder keeps n below seen, so only published blocks are requested.
        uint64_t n = (seen * 7 + r) % seen;
        bool flag = false;
        int flags = r == 0 ? 2 : 0;  // one reader through the cache
        if (failed(bv_buffered_disk_array_read_blocks(buffered, nullptr, flags, n, 1, &flag, b.data()))) ++failures;
        if (b != block_of(n)) ++failures;
      }
    });
  }
  for (uint64_t n = 0; n < kBlocks; ++n) {
    std::string b = block_of(n);
    if (failed(bv_buffered_disk_array_write_blocks(buffered, nullptr, 0, n, 1, b.data()))) ++failures;
    published = n + 1;
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The readers use this object until they are joined. expect_all then reads through the array
  // itself, so each append must have reached it by now.
  bv_buffered_disk_array_destroy(buffered);
  expect_all(kBlocks);
}

}  // namespace
