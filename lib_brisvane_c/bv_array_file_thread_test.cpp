// Array files and their queue used from several threads at once.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib_brisvane_c/bv_array_file.h"
#include "lib_brisvane_c/bv_array_file_queue.h"
#include "lib_brisvane_c/file_test_util.h"

namespace {

constexpr uint32_t kBlock = 64;

// The fill letter names the thread and the first byte the round, so no two blocks in a test match:
// thread 2, round 5 gives the byte 5 followed by 63 'C's. A block that lands at the wrong index
// therefore shows up on read-back.
std::string pattern(int thread, int round) {
  std::string block(kBlock, static_cast<char>('A' + thread));
  block[0] = static_cast<char>(round);
  return block;
}

// Consumes the error; after the discard the pointer is only compared with null, not followed.
bool failed(error_stack* error) {
  errstack_discard(error);
  return error != nullptr;
}

class ArrayFileThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    bv_file_test_init();
    ASSERT_TRUE(dir.ok());
  }
  // Returns a value, so it has to use EXPECT: gtest's ASSERT macros need a void function. After a
  // failure the test carries on with whatever f holds, which is null at the start.
  bv_array_file* open_file(const std::string& name, uint32_t blocks) {
    write_text(dir / name, "");
    bv_array_file* f = nullptr;
    EXPECT_EQ(take_error(bv_array_file_create((dir / name).c_str(), kBlock, false, true, nullptr, &f)), "");
    EXPECT_EQ(take_error(bv_array_file_set_reserved_blocks(f, nullptr, blocks)), "");
    return f;
  }
  TempDir dir;
};

TEST_F(ArrayFileThreads, ManyJobIdsOnOneQueue) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  bv_array_file* files[2] = {open_file("q0", kThreads * kRounds), open_file("q1", kThreads * kRounds)};
  bv_array_file_queue* queue = nullptr;
  ASSERT_EQ(take_error(bv_array_file_queue_create(nullptr, 3, "threads", &queue)), "");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it; the rest is captured by reference and
    // outlives the threads thanks to the joins below.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        std::string block = pattern(t, r);
        // Each thread has its own range of 40 blocks: thread 2, round 5 writes block 85.
        uint64_t at = static_cast<uint64_t>(t * kRounds + r);
        uint64_t id = bv_array_file_queue_next_job_id(queue);
        bv_array_file_queue_write(queue, id, files[0], nullptr, at, 0, block.data(), kBlock);
        bv_array_file_queue_write(queue, id, files[1], nullptr, at, 0, block.data(), kBlock);
        // One wait covers both writes. It must come before the reads, which run under a new id,
        // and before block goes out of scope.
        if (failed(bv_array_file_queue_wait(queue, id))) ++failures;
        // No pattern consists of '?', so a buffer that was not filled fails the comparison.
        std::string back[2] = {std::string(kBlock, '?'), std::string(kBlock, '?')};
        bool flags[2] = {false, false};
        id = bv_array_file_queue_next_job_id(queue);
        for (int f = 0; f < 2; ++f) {
          bv_array_file_queue_read(queue, id, files[f], nullptr, at, 0, &flags[f], back[f].data(), kBlock);
        }
        if (failed(bv_array_file_queue_wait(queue, id))) ++failures;
        if (back[0] != block || back[1] != block) ++failures;
      }
      uint64_t id = bv_array_file_queue_next_job_id(queue);
      // Even threads sync q0, odd ones q1.
      bv_array_file_queue_sync(queue, id, files[t % 2]);
      if (failed(bv_array_file_queue_wait(queue, id))) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  bv_array_file_queue_destroy(queue);
  for (bv_array_file* f : files) {
    EXPECT_EQ(bv_array_file_length(f), uint64_t{kThreads * kRounds * kBlock});
    EXPECT_EQ(take_error(bv_array_file_destroy(f, nullptr, nullptr)), "");
  }
  // Both files got the same block at each index, so they match however the threads interleaved.
  EXPECT_EQ(read_text(dir / "q0"), read_text(dir / "q1"));
}

TEST_F(ArrayFileThreads, ConcurrentWritesAndReadsOfOneHandle) {
  constexpr int kThreads = 4;
  constexpr int kBlocks = 100;
  bv_array_file* f = open_file("one", kThreads * kBlocks);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Thread t owns blocks t, t + kThreads, ...: the file grows from all
      // threads at once.
      for (int i = 0; i < kBlocks; ++i) {
        // Thread 1 at i = 2 uses block 9, so neighbouring blocks belong to different threads.
        uint64_t at = static_cast<uint64_t>(i * kThreads + t);
        std::string block = pattern(t, i);
        if (failed(bv_array_file_write_blocks(f, nullptr, at, 1, block.data()))) ++failures;
        std::string back(kBlock, '?');
        bool flag = false;
        if (failed(bv_array_file_read_blocks(f, nullptr, at, 1, &flag, back.data()))) ++failures;
        if (back != block) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(bv_array_file_length(f), uint64_t{kThreads * kBlocks * kBlock});
  EXPECT_EQ(take_error(bv_array_file_destroy(f, nullptr, nullptr)), "");
}

}  // namespace
