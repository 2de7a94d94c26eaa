/*
 * Drives the parallel file functions against real files in a scratch directory and checks both the
 * outputs they report and the bytes that end up on disk. Content is judged from outside the
 * object, through stat, pread or read_text, mostly after the close so that nothing is still
 * pending. Where the outcome depends on a system call, a test swaps an entry of bv_os_file through
 * ScopedOverride to count, park or fail that call. The replacements are plain function pointers
 * that capture nothing, so the state they share with the test body lives in static locals.
 */
#include "lib_brisvane_c/bv_file_parallel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/file_test_util.h"
#include "lib_brisvane_c/low/os_file.h"

namespace {

using bv::low::ScopedOverride;

class ParallelFileTest : public FileScratchTest {
 protected:
  // A failed open is recorded but does not stop the test, and the caller then gets NULL back.
  // Tests that go on to use the object therefore follow up with ASSERT_NE where that matters.
  bv_file_parallel* open_ok(const std::string& path, uint32_t flags) {
    bv_file_parallel* f = nullptr;
    EXPECT_EQ(take_error(bv_file_parallel_open(nullptr, &f, path.c_str(), flags)), "");
    return f;
  }
};

// FILE_CREATE is part of the set because several tests open a name that does not exist yet. The
// open that has to fail in the last part of the rename test leaves it out.
constexpr uint32_t kRdwr = FILE_RDWR | FILE_CREATE | FILE_BINARY;

TEST_F(ParallelFileTest, AGapOfMoreThan64MiBBecomesAHole) {
  // A stash block far past the end (a damaged block count once asked for
  // 1.1 PB) must not be preceded by its whole gap in zeros.
  struct Case {
    uint64_t gap;
    bool hole;
  };
  // The limit is inclusive: a gap of exactly 67108864 bytes is still written as zeros, and one
  // byte more already becomes a hole. The 1 TiB case could not finish in reasonable time or space
  // if it were filled.
  const Case cases[] = {{uint64_t{64} << 20, false}, {(uint64_t{64} << 20) + 1, true}, {uint64_t{1} << 40, true}};
  for (uint32_t hint : {FILE_UNBUFFERED, FILE_BUFFERED}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(hint == FILE_BUFFERED ? "buffered, gap " : "unbuffered, gap ") + std::to_string(c.gap));
      std::string path = dir / "h";
      write_text(path, "head");
      bv_file_parallel* f = open_ok(path, kRdwr | hint);
      ASSERT_NE(f, nullptr);
      // The file holds the 4 bytes of "head", so the gap starts at 4. For the 64 MiB case the data
      // lands at 67108868 and the file ends at 67108871.
      const uint64_t at = 4 + c.gap;
      uint64_t count = 0;
      EXPECT_EQ(take_error(bv_file_parallel_write_at(f, "end", 3, at, &count)), "");
      // The count includes the gap even when it was left as a hole, so a caller cannot tell the
      // two ways apart by it.
      EXPECT_EQ(count, c.gap + 3);
      EXPECT_EQ(take_error(bv_file_parallel_close(f)), "");
      struct stat st {};
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(static_cast<uint64_t>(st.st_size), at + 3);
      // On Linux st_blocks counts units of 512 bytes whatever the block size of the file system.
      // This is the figure that separates a hole from written zeros, as st_size is the same for
      // both.
      const uint64_t allocated = static_cast<uint64_t>(st.st_blocks) * 512;
      if (c.hole) {
        // Only the blocks around "head" and "end" are backed by storage here, so 1 MiB leaves
        // ample room for file system overhead.
        EXPECT_LT(allocated, uint64_t{1} << 20);
      } else {
        EXPECT_GE(allocated, c.gap);
      }
      int fd = open(path.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      // The middle buffer starts as ones so that a read which delivers nothing cannot pass for
      // zeros.
      char head[4] = {}, middle[4] = {1, 1, 1, 1}, end[3] = {};
      EXPECT_EQ(pread(fd, head, 4, 0), 4);
      // Half of the offset lies well inside the gap in the three cases, for example 33554434 for
      // the 64 MiB one.
      EXPECT_EQ(pread(fd, middle, 4, static_cast<off_t>(at / 2)), 4);
      EXPECT_EQ(pread(fd, end, 3, static_cast<off_t>(at)), 3);
      close(fd);
      EXPECT_EQ(std::string(head, 4), "head");
      EXPECT_EQ(std::string(middle, 4), std::string(4, '\0'));
      EXPECT_EQ(std::string(end, 3), "end");
      // Gives back the space, 64 MiB in the filled case, before the next round uses the same name.
      std::remove(path.c_str());
    }
  }
}

TEST_F(ParallelFileTest, WriteAtZeroFillsTheGap) {
  for (uint32_t hint : {FILE_UNBUFFERED, FILE_BUFFERED}) {
    SCOPED_TRACE(hint == FILE_BUFFERED ? "buffered" : "unbuffered");
    std::string path = dir / "p";
    write_text(path, std::string(40, 'a'));
    bv_file_parallel* f = open_ok(path, kRdwr | hint);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::string(bv_file_parallel_lock_name(f)), "File Parallel Mutex - File " + path);
    uint64_t count = 0;
    // The file ends at 40, so 60 zeros and 10 data bytes make the count of 70. The next write
    // starts inside the file, needs no zeros and counts only its own 2 bytes.
    EXPECT_EQ(take_error(bv_file_parallel_write_at(f, "0123456789", 10, 100, &count)), "");
    EXPECT_EQ(count, 70u);
    EXPECT_EQ(take_error(bv_file_parallel_write_at(f, "XY", 2, 0, &count)), "");
    EXPECT_EQ(count, 2u);
    char buffer[16] = {};
    size_t got = 0;
    // The file is 110 bytes long at this point, so a request for 16 bytes at 105 comes back short
    // with 5 and no error.
    EXPECT_EQ(take_error(bv_file_parallel_read_at(f, buffer, 105, 16, &got)), "");
    EXPECT_EQ(std::string(buffer, got), "56789");
    // A gap that starts inside bytes written but not yet flushed: those
    // bytes stay, only the gap after them is zeroed.
    EXPECT_EQ(take_error(bv_file_parallel_write_at(f, "tail", 4, 120, &count)), "");
    // The write of "tail" moved the end to 124, so this one adds 6 zeros and 3 bytes. A length
    // that ignored bytes still in the buffer would start the gap too early and wipe "tail".
    EXPECT_EQ(take_error(bv_file_parallel_write_at(f, "end", 3, 130, &count)), "");
    EXPECT_EQ(count, 9u);
    // Clipping to the end counts those bytes too.
    uint64_t new_length = 0;
    // The end is now 133, so the range 131 to 151 is cut to 2 bytes. They hold "nd", which is why
    // only the "e" of "end" is left in the final content.
    EXPECT_EQ(take_error(bv_file_parallel_zero_range(f, 131, 20, false, &count, &new_length)), "");
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(new_length, 133u);
    EXPECT_EQ(take_error(bv_file_parallel_close(f)), "");
    std::string content = read_text(path);
    EXPECT_EQ(content, "XY" + std::string(38, 'a') + std::string(60, '\0') + "0123456789" + std::string(10, '\0') +
                           "tail" + std::string(6, '\0') + "e" + std::string(2, '\0'));
  }
}

TEST_F(ParallelFileTest, ZeroRangeClipsUnlessExtending) {
  struct Case {
    uint64_t offset;
    uint64_t length;
    bool extend;
    uint64_t count;
    uint64_t new_length;
  };
  // With 60 bytes in the file, 30 + 50 is cut at 60 and zeros 30 bytes, while a start at 70
  // touches nothing. With extend the same 30 + 50 zeros the full 50 bytes and the file grows to
  // 80.
  const Case cases[] = {{30, 50, false, 30, 60}, {70, 50, false, 0, 60}, {30, 50, true, 50, 80}};
  for (const Case& c : cases) {
    std::string path = dir / "z";
    write_text(path, std::string(60, 'a'));
    bv_file_parallel* f = open_ok(path, kRdwr);
    // Both outputs start at 99, a value no case expects, so an output that was never set shows up.
    uint64_t count = 99;
    uint64_t new_length = 99;
    EXPECT_EQ(take_error(bv_file_parallel_zero_range(f, c.offset, c.length, c.extend, &count, &new_length)), "");
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(new_length, c.new_length);
    uint64_t length = 0;
    EXPECT_EQ(take_error(bv_file_parallel_get_length(f, &length)), "");
    EXPECT_EQ(length, c.new_length);
    EXPECT_EQ(take_error(bv_file_parallel_close(f)), "");
  }
}

TEST_F(ParallelFileTest, FlushAndSyncFollowTheWriteState) {
  // Static so that the replacement can reach it without a capture, which the conversion to a
  // function pointer does not allow. Being static it also outlives one run of the test, hence the
  // explicit reset.
  static int syncs;
  syncs = 0;
  ScopedOverride s(bv_os_file.fdatasync, +[](int fd) -> int {
    ++syncs;
    return ::fdatasync(fd);
  });
  for (uint32_t hint : {FILE_UNBUFFERED, FILE_BUFFERED}) {
    bv_file_parallel* f = open_ok(dir / "s", kRdwr | hint);
    // The second round opens the same file with a new object, which starts clean again, and its
    // count must start at zero too.
    syncs = 0;
    EXPECT_EQ(take_error(bv_file_parallel_flush(f)), "");
    EXPECT_EQ(take_error(bv_file_parallel_sync(f)), "");
    EXPECT_EQ(syncs, 0);
    uint64_t count = 0;
    EXPECT_EQ(take_error(bv_file_parallel_write_at(f, "x", 1, 0, &count)), "");
    EXPECT_EQ(bv_file_parallel_write_state(f), 2u);
    // A sync without a flush leaves the data marked as written.
    EXPECT_EQ(take_error(bv_file_parallel_sync(f)), "");
    EXPECT_EQ(bv_file_parallel_write_state(f), 2u);
    EXPECT_EQ(take_error(bv_file_parallel_flush(f)), "");
    EXPECT_EQ(bv_file_parallel_write_state(f), 1u);
    EXPECT_EQ(take_error(bv_file_parallel_sync(f)), "");
    EXPECT_EQ(bv_file_parallel_write_state(f), 0u);
    // One fdatasync for each of the two sync calls after the write. The first ran in state 2 and
    // reached the disk call without changing the state.
    EXPECT_EQ(syncs, 2);
    // No bytes are written here: the length change alone puts the state back from 0 to 2.
    EXPECT_EQ(take_error(bv_file_parallel_set_length(f, 10)), "");
    EXPECT_EQ(bv_file_parallel_write_state(f), 2u);
    error_stack* error = bv_file_parallel_extend_allocation(f, 100);
    // The code has its top bit set, so it is compared as unsigned. The error belongs to the test,
    // which destroys it once the code has been read.
    EXPECT_EQ(static_cast<uint32_t>(errstack_code(error)), 0xCE61991Bu);
    errstack_destroy(error);
    EXPECT_EQ(take_error(bv_file_parallel_release_allocation(f, 100)), "");
    EXPECT_EQ(take_error(bv_file_parallel_close(f)), "");
  }
}

TEST_F(ParallelFileTest, ReadersShareTheLockAndAWriterWaitsForThem) {
  std::string path = dir / "r";
  write_text(path, std::string(4096, 'r'));
  bv_file_parallel* f = open_ok(path, kRdwr);
  // Each reader parks inside pread until both readers are inside: that
  // only happens when they hold the shared lock together.
  static std::atomic<int> inside;
  static std::atomic<bool> release;
  static std::atomic<bool> writer_done;
  inside = 0;
  release = false;
  writer_done = false;
  // A reader stays in here, and so keeps the lock it took, until release is set. The counter is
  // raised before the wait so that the test body can see who has arrived.
  ScopedOverride p(bv_os_file.pread, +[](int fd, void* b, size_t n, off_t o) -> ssize_t {
    ++inside;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ::pread(fd, b, n, o);
  });
  auto reader = [f](uint64_t offset) {
    char buffer[8];
    size_t got = 0;
    EXPECT_EQ(take_error(bv_file_parallel_read_at(f, buffer, offset, 8, &got)), "");
    EXPECT_EQ(got, 8u);
  };
  std::thread r1(reader, 0);
  // If reads excluded one another, the second reader would never get into pread and the wait below
  // would hang instead of failing an expectation.
  std::thread r2(reader, 1000);
  while (inside < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Started only once both readers are parked, so the shared lock is certainly held when the
  // writer asks for the exclusive one.
  std::thread writer([f] {
    uint64_t count = 0;
    EXPECT_EQ(take_error(bv_file_parallel_write_at(f, "w", 1, 0, &count)), "");
    writer_done = true;
  });
  // Gives a writer that does not wait enough time to finish and set its flag before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(writer_done);
  // Has to come before the joins, since the readers do not return until they see it. The close in
  // turn comes after the joins, because no other thread may still use the object then.
  release = true;
  r1.join();
  r2.join();
  writer.join();
  EXPECT_TRUE(writer_done);
  EXPECT_EQ(take_error(bv_file_parallel_close(f)), "");
}

TEST_F(ParallelFileTest, RenameReconstructAndOpenFailure) {
  std::string path = dir / "orig";
  bv_file_parallel* f = open_ok(path, kRdwr);
  uint64_t count = 0;
  EXPECT_EQ(take_error(bv_file_parallel_write_at(f, "data", 4, 0, &count)), "");
  std::string moved = dir / "moved";
  EXPECT_EQ(take_error(bv_file_parallel_rename(f, moved.c_str())), "");
  EXPECT_EQ(std::string(bv_file_parallel_get_name(f)), moved);
  // The name goes away while the object still has the file open, so the bytes can now be reached
  // only through that object. Reconstruct has to bring them back under the renamed path, not the
  // one given at open.
  unlink(moved.c_str());
  bool rebuilt = false;
  EXPECT_EQ(take_error(bv_file_parallel_reconstruct(f, &rebuilt)), "");
  EXPECT_TRUE(rebuilt);
  EXPECT_EQ(bv_file_parallel_write_state(f), 0u);
  EXPECT_EQ(read_text(moved), "data");
  EXPECT_EQ(take_error(bv_file_parallel_close(f)), "");

  // A non-null start value shows that the failed open itself clears the output. The pointer is
  // only compared and never followed.
  bv_file_parallel* missing = reinterpret_cast<bv_file_parallel*>(1);
  EXPECT_EQ(take_code(bv_file_parallel_open(nullptr, &missing, (dir / "none").c_str(), FILE_RDWR | FILE_BINARY)),
            50005);
  EXPECT_EQ(missing, nullptr);
  EXPECT_BV_ASSERT(bv_file_parallel_get_name(nullptr), "NULL Parallel File!");
}

// ==== Error paths through the OS seam ====

// A new length holds against bytes written before it, buffered or not.
TEST_F(ParallelFileTest, SetLengthCutsBytesStillBuffered) {
  for (uint32_t hint : {FILE_UNBUFFERED, FILE_BUFFERED}) {
    SCOPED_TRACE(hint == FILE_BUFFERED ? "buffered" : "unbuffered");
    std::string path = dir / "t";
    write_text(path, "");
    bv_file_parallel* f = open_ok(path, kRdwr | hint);
    ASSERT_NE(f, nullptr);
    uint64_t count = 0;
    EXPECT_EQ(take_error(bv_file_parallel_write_at(f, "hello", 5, 0, &count)), "");
    // Cuts "hello" to "he" while the 5 bytes may still sit in the buffer. If they were written out
    // later, the file would be 5 bytes long again, so the content is read once more after the
    // close.
    EXPECT_EQ(take_error(bv_file_parallel_set_length(f, 2)), "");
    uint64_t length = 0;
    EXPECT_EQ(take_error(bv_file_parallel_get_length(f, &length)), "");
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(take_error(bv_file_parallel_close(f)), "");
    EXPECT_EQ(read_text(path), "he");
  }
}

TEST_F(ParallelFileTest, FailedWritesStillMarkTheFileWritten) {
  std::string path = dir / "e";
  bv_file_parallel* f = open_ok(path, kRdwr);
  {
    // The override ends with this block, so the later steps and the close use the real write
    // again.
    ScopedOverride w(bv_os_file.write, +[](int, const void*, size_t) -> ssize_t {
      errno = ENOSPC;
      return -1;
    });
    uint64_t count = 9;
    // The file is empty and the offset is 10, so the write fails while the gap is being zeroed and
    // "x" is never reached. That is why the count must drop from 9 to 0.
    EXPECT_EQ(take_code(bv_file_parallel_write_at(f, "x", 1, 10, &count)), 50007);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(bv_file_parallel_write_state(f), 2u);
  }
  {
    ScopedOverride r(bv_os_file.pread, +[](int, void*, size_t, off_t) -> ssize_t {
      errno = EIO;
      return -1;
    });
    char c;
    size_t got = 9;
    EXPECT_EQ(take_error(bv_file_parallel_read_at(f, &c, 0, 1, &got)),
              "Input/output error Error reading from file \"" + path + "\". Input/output error.");
    EXPECT_EQ(got, 0u);
  }
  EXPECT_EQ(take_error(bv_file_parallel_close(f)), "");
}

}  // namespace
