/*
 * Exercises the counters through their public functions on a record embedded in the fixture. SetUp
 * initialises it afresh for each test, so the totals start at 0. The tests cover the arithmetic,
 * the treatment of NULL and finalised records, and adds from two threads.
 */
#include "lib_brisvane_c/io_stat.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib_brisvane_c/file_test_util.h"

namespace {

class IoStatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bv_file_test_init();
    iostat_init(&stat);
  }
  bv_io_stat stat;
};

TEST_F(IoStatTest, AddsByKind) {
  iostat_add_opens(&stat, 2);
  iostat_add_seeks(&stat, 3);
  iostat_add_reads(&stat, 1, 100);
  iostat_add_writes(&stat, 1, 200);
  // With 0 bytes the count is dropped too, so size_changes ends at 1 after the next call. The
  // releases below behave the same way.
  iostat_add_size_changes(&stat, 1, 0);
  iostat_add_size_changes(&stat, 1, 50);
  iostat_add_new_allocations(&stat, 1, 4096);
  iostat_add_extended_allocations(&stat, 1, 1024);
  iostat_add_releases(&stat, 1, 0);
  iostat_add_releases(&stat, 1, 4096);
  iostat_add_unused_allocation(&stat, 1000);
  iostat_add_unused_allocation(&stat, -400);
  EXPECT_EQ(iostat_get_opens(&stat), 2u);
  EXPECT_EQ(iostat_get_seeks(&stat), 3u);
  EXPECT_EQ(iostat_get_reads(&stat), 1u);
  EXPECT_EQ(iostat_get_read_bytes(&stat), 100u);
  EXPECT_EQ(iostat_get_writes(&stat), 1u);
  EXPECT_EQ(iostat_get_written_bytes(&stat), 200u);
  EXPECT_EQ(iostat_get_size_changes(&stat), 1u);
  EXPECT_EQ(iostat_get_size_change_bytes(&stat), 50u);
  // New and extended allocations add to one byte total: 4096 + 1024.
  EXPECT_EQ(iostat_get_allocated_bytes(&stat), 5120u);
  EXPECT_EQ(iostat_get_new_allocations(&stat), 1u);
  EXPECT_EQ(iostat_get_extended_allocations(&stat), 1u);
  EXPECT_EQ(iostat_get_releases(&stat), 1u);
  EXPECT_EQ(iostat_get_released_bytes(&stat), 4096u);
  EXPECT_EQ(iostat_get_unused_allocation_bytes(&stat), 600u);

  // Adding the record to itself doubles each counter.
  iostat_accumulate(&stat, &stat);
  EXPECT_EQ(iostat_get_opens(&stat), 4u);
  EXPECT_EQ(iostat_get_unused_allocation_bytes(&stat), 1200u);
  bv_io_stat* other = iostat_create();
  iostat_add_writes(other, 5, 5);
  iostat_accumulate(other, &stat);
  // Its own 5 writes plus the 2 that stat holds after doubling.
  EXPECT_EQ(iostat_get_writes(other), 7u);
  iostat_accumulate(other, nullptr);
  iostat_reset(&stat);
  EXPECT_EQ(iostat_get_allocated_bytes(&stat), 0u);
  iostat_destroy(other);
}

TEST_F(IoStatTest, NullIsAcceptedAndDeadObjectsAreNot) {
  iostat_init(nullptr);
  iostat_add_opens(nullptr, 1);
  iostat_add_reads(nullptr, 1, 1);
  iostat_add_releases(nullptr, 1, 1);
  iostat_add_unused_allocation(nullptr, -1);
  iostat_reset(nullptr);
  iostat_finalise(nullptr);
  // Readers have no value to give for NULL, so they stop where the adds above return quietly.
  EXPECT_BV_ASSERT(iostat_get_opens(nullptr), "iostat_check: NULL.");
  iostat_finalise(&stat);
  // Finalising changes both magics; the first is compared first, hence MAG1.
  EXPECT_BV_ASSERT(iostat_add_opens(&stat, 1), "iostat_check: MAG1");
}

TEST_F(IoStatTest, ConcurrentAddsAreNotLost) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([this] {
      // Both threads hit the same two counters without a lock. A separate load and store would let
      // one thread overwrite the other's add and end below 2000000.
      for (int i = 0; i < 1000000; ++i) iostat_add_writes(&stat, 1, 1);
    });
  // Joining makes the threads' relaxed adds visible to the reads below.
  for (auto& t : threads) t.join();
  EXPECT_EQ(iostat_get_writes(&stat), 2000000u);
  EXPECT_EQ(iostat_get_written_bytes(&stat), 2000000u);
}

}  // namespace
