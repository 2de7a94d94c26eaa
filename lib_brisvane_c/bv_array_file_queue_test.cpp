/*
 * Runs the queue against real scratch files with a block size of 16 and checks file contents,
 * short-read flags and returned errors. The fixture opens the files and owns them together with
 * the queue. The tests queue jobs under an id and wait for it before they look at results. The
 * error test makes a read and a write fail on purpose, one by shortening a file and one by
 * replacing the write call.
 */
#include "lib_brisvane_c/bv_array_file_queue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "lib_brisvane_c/bv_array_file.h"
#include "lib_brisvane_c/file_test_util.h"
#include "lib_brisvane_c/low/os_file.h"

namespace {

using bv::low::ScopedOverride;

// Listed as the first base of the fixture, so the library is initialised before FileScratchTest is
// constructed.
struct StartLibrary {
  StartLibrary() { bv_file_test_init(); }
};

class ArrayFileQueueTest : private StartLibrary, public FileScratchTest {
 protected:
  // The files go before the queue, which requires that each test has waited for its jobs by then.
  void TearDown() override {
    for (bv_array_file* f : files_) EXPECT_EQ(take_error(bv_array_file_destroy(f, nullptr, nullptr)), "");
    if (queue != nullptr) bv_array_file_queue_destroy(queue);
  }
  // The reservation is set explicitly because jobs address bytes beyond the initial contents: 4
  // blocks allow accesses up to byte 64.
  bv_array_file* file(const std::string& name, const std::string& bytes, uint32_t blocks) {
    write_text(dir / name, bytes);
    bv_array_file* f = nullptr;
    EXPECT_EQ(take_error(bv_array_file_create((dir / name).c_str(), 16, false, true, nullptr, &f)), "");
    EXPECT_EQ(take_error(bv_array_file_set_reserved_blocks(f, nullptr, blocks)), "");
    files_.push_back(f);
    return f;
  }
  void make(uint32_t threads) {
    ASSERT_EQ(take_error(bv_array_file_queue_create(nullptr, threads, "test", &queue)), "");
  }

  bv_array_file_queue* queue = nullptr;
  std::vector<bv_array_file*> files_;
};

TEST_F(ArrayFileQueueTest, IdsStartAtOneAndEmptyWaitsReturnAtOnce) {
  make(2);
  EXPECT_EQ(bv_array_file_queue_next_job_id(queue), 1u);
  EXPECT_EQ(bv_array_file_queue_next_job_id(queue), 2u);
  EXPECT_EQ(take_error(bv_array_file_queue_wait(queue, 1)), "");
  // An id that was never handed out has no jobs, so the wait has nothing to wait for.
  EXPECT_EQ(take_error(bv_array_file_queue_wait(queue, 77)), "");
  EXPECT_EQ(bv_array_file_queue_next_job_id(queue), 3u);
}

TEST_F(ArrayFileQueueTest, JobsOfOneIdRunOnTheWorkers) {
  make(3);
  bv_array_file* a = file("a", std::string(32, 'a'), 4);
  bv_array_file* b = file("b", std::string(32, 'b'), 4);
  uint64_t id = bv_array_file_queue_next_job_id(queue);
  // Block 2 plus offset 4 is byte 36, while the file ends at 32. The write leaves a gap of 4 zeros
  // and a length of 39.
  bv_array_file_queue_write(queue, id, a, nullptr, 2, 4, "new", 3);
  bv_array_file_queue_write(queue, id, b, nullptr, 0, 0, "BBBB", 4);
  bv_array_file_queue_sync(queue, id, a);
  ASSERT_EQ(take_error(bv_array_file_queue_wait(queue, id)), "");
  EXPECT_EQ(read_text(dir / "a"), std::string(32, 'a') + std::string(4, '\0') + "new");
  EXPECT_EQ(read_text(dir / "b").substr(0, 6), "BBBBbb");
  char first[8] = {};
  char second[8] = {};
  bool short_first = false;
  bool short_second = true;
  id = bv_array_file_queue_next_job_id(queue);
  bv_array_file_queue_read(queue, id, a, nullptr, 2, 4, &short_first, first, 8);
  // Starts at byte 28, so 4 bytes of data and 4 zeros come back. The flag goes in set and comes
  // out clear, because running past the data length is not a short read.
  bv_array_file_queue_read(queue, id, b, nullptr, 1, 12, &short_second, second, 8);
  ASSERT_EQ(take_error(bv_array_file_queue_wait(queue, id)), "");
  EXPECT_EQ(std::string(first, 8), std::string("new\0\0\0\0\0", 8));
  EXPECT_EQ(std::string(second, 8), std::string("bbbb\0\0\0\0", 8));
  EXPECT_FALSE(short_first);
  EXPECT_FALSE(short_second);
}

// Writes fail with ENOSPC on one descriptor.
int g_full_fd = -1;
ssize_t write_full(int fd, const void* bytes, size_t count) {
  if (fd == g_full_fd) {
    errno = ENOSPC;
    return -1;
  }
  return ::write(fd, bytes, count);
}

TEST_F(ArrayFileQueueTest, WaitReturnsTheFirstQueuedErrorAndFreesTheRest) {
  make(2);
  bv_array_file* shortened = file("short", std::string(64, 's'), 4);
  bv_array_file* full = file("full", "", 4);
  // The handle still believes in 64 bytes, so reading block 1 (bytes 16 to 32) ends inside the
  // data length and fails with -1.
  ASSERT_EQ(truncate((dir / "short").c_str(), 8), 0);
  // The descriptor the array file holds, found by its inode.
  struct stat target = {};
  ASSERT_EQ(stat((dir / "full").c_str(), &target), 0);
  for (int fd = 3; fd < 1024; ++fd) {
    struct stat st = {};
    if (fstat(fd, &st) == 0 && st.st_ino == target.st_ino && st.st_dev == target.st_dev) g_full_fd = fd;
  }
  ScopedOverride w(bv_os_file.write, &write_full);
  char buffer[16];
  // Two workers may finish in either order. Queuing the jobs both ways round shows that the
  // returned error follows the queuing order.
  for (bool read_first : {true, false}) {
    bool flag = false;
    uint64_t id = bv_array_file_queue_next_job_id(queue);
    if (read_first) bv_array_file_queue_read(queue, id, shortened, nullptr, 1, 0, &flag, buffer, 16);
    bv_array_file_queue_write(queue, id, full, nullptr, 0, 0, "x", 1);
    if (!read_first) bv_array_file_queue_read(queue, id, shortened, nullptr, 1, 0, &flag, buffer, 16);
    EXPECT_EQ(take_code(bv_array_file_queue_wait(queue, id)), read_first ? -1 : 50007);
    // The first wait took both failed jobs off the list, so nothing is left to report.
    EXPECT_EQ(take_error(bv_array_file_queue_wait(queue, id)), "");
  }
}

TEST_F(ArrayFileQueueTest, ZeroThreadsIsAnAssertion) {
  EXPECT_BV_ASSERT((void)bv_array_file_queue_create(nullptr, 0, "none", &queue), "Thread count is 0.");
  EXPECT_EQ(queue, nullptr);
}

}  // namespace
