/*
 * Checks array files against real files, comparing what the handle reports with what is on disk.
 * Most tests write a file, open it through the fixture, set a reservation large enough for the
 * accesses to come, and then read, write or resize. Some change the file behind the handle's back
 * by path, or replace a system call, to reach the error paths. The fixture destroys a handle that
 * is still set, so tests that destroy it themselves reset it to NULL.
 */
#include "lib_brisvane_c/bv_array_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib_brisvane_c/file_test_util.h"
#include "lib_brisvane_c/io_stat.h"
#include "lib_brisvane_c/log_capture_test_util.h"
#include "lib_brisvane_c/low/os_file.h"
#include "lib_brisvane_c/mem_aligned.h"
#include "lib_brisvane_c/rope.h"

namespace {

namespace fs = std::filesystem;
using bv::low::ScopedOverride;

// As the first base of the fixture it initialises the library before the scratch directory base is
// constructed.
struct StartLibrary {
  StartLibrary() { bv_file_test_init(); }
};

class ArrayFileTest : private StartLibrary, public FileScratchTest {
 protected:
  void TearDown() override {
    if (handle != nullptr) {
      EXPECT_EQ(take_error(bv_array_file_destroy(handle, nullptr, nullptr)), "");
    }
  }
  // A file of the given bytes, opened with block size B.
  void open_over(const std::string& bytes, uint32_t B, bv_io_stat* ctx = nullptr) {
    // Opening does not create a file, so the contents have to be on disk first.
    write_text(path(), bytes);
    ASSERT_EQ(take_error(bv_array_file_create(path().c_str(), B, false, true, ctx, &handle)), "");
  }
  std::string path() const { return dir / "a.dat"; }

  LogCapture log;
  bv_array_file* handle = nullptr;
};

// Builds the expected contents from runs of a repeated character: {{2, 'x'}, {1, 'k'}} gives
// "xxk".
std::string bytes_of(std::initializer_list<std::pair<size_t, char>> runs) {
  std::string s;
  for (auto [n, c] : runs) s.append(n, c);
  return s;
}

// ---- Lengths, reads and writes ----

TEST_F(ArrayFileTest, OpenTakesTheLengthsFromTheFile) {
  open_over(std::string(2500, 'a'), 1000);
  EXPECT_EQ(bv_array_file_length(handle), 2500u);
  uint64_t remainder = 0;
  // 2500 bytes are 2 whole blocks of 1000 and a partial block of 500.
  EXPECT_EQ(bv_array_file_length_blocks(handle, &remainder), 2u);
  EXPECT_EQ(remainder, 500u);
  // At least the size; the file system may have allocated more.
  EXPECT_GE(bv_array_file_reserved_bytes(handle), 2500u);
  EXPECT_TRUE(bv_array_file_is_open(handle));
}

TEST_F(ArrayFileTest, OpenOfAMissingFileFailsAndLeavesNoHandle) {
  error_stack* error = bv_array_file_create((dir / "none").c_str(), 512, false, true, nullptr, &handle);
  // The error carries the code for a missing file. The handle made before the failed open is
  // already destroyed, so TearDown has nothing to do.
  EXPECT_EQ(take_code(error), 50005);
  EXPECT_EQ(handle, nullptr);
}

TEST_F(ArrayFileTest, WritingPastTheEndZeroFillsTheGap) {
  open_over(std::string(200, 'x'), 100);
  // Eleven blocks of 100 reserve 1100 bytes, exactly the end of block 10. With less the write
  // would stop the process.
  ASSERT_EQ(take_error(bv_array_file_set_reserved_blocks(handle, nullptr, 11)), "");
  std::string block(100, 'k');
  ASSERT_EQ(take_error(bv_array_file_write_blocks(handle, nullptr, 10, 1, block.data())), "");
  // The data starts at byte 1000 and the file ended at 200, so 800 zeros fill the gap.
  EXPECT_EQ(bv_array_file_length(handle), 1100u);
  EXPECT_EQ(read_text(path()), bytes_of({{200, 'x'}, {800, '\0'}, {100, 'k'}}));
  // Bytes inside a block.
  ASSERT_EQ(take_error(bv_array_file_write_bytes(handle, nullptr, 3, 7, "AB", 2)), "");
  // "AB" went to bytes 307 and 308. Reading 4 bytes from 306 shows that the zeros on both sides
  // were left alone.
  std::string back(4, '?');
  bool short_read = false;
  ASSERT_EQ(take_error(bv_array_file_read_bytes(handle, nullptr, 3, 6, &short_read, back.data(), 4)), "");
  EXPECT_EQ(back, std::string("\0AB\0", 4));
}

TEST_F(ArrayFileTest, ReadsPastTheDataGiveZerosInBothPolicies) {
  open_over(std::string(100, 'x'), 100);
  ASSERT_EQ(take_error(bv_array_file_set_reserved_blocks(handle, nullptr, 4)), "");
  for (bool tolerant : {false, true}) {
    // Filled with a visible character, so zeros in the result must come from the read.
    std::string buffer(200, '?');
    bool flag = tolerant;
    // Blocks 2 and 3 begin at byte 200, past the data length of 100 but inside the reservation of
    // 400. No data is missing there, so even a tolerant read clears the flag.
    ASSERT_EQ(take_error(bv_array_file_read_blocks(handle, nullptr, 2, 2, &flag, buffer.data())), "");
    EXPECT_EQ(buffer, std::string(200, '\0'));
    EXPECT_FALSE(flag);
    // Straddling the end: data, then zeros.
    flag = tolerant;
    ASSERT_EQ(take_error(bv_array_file_read_blocks(handle, nullptr, 0, 2, &flag, buffer.data())), "");
    EXPECT_EQ(buffer, bytes_of({{100, 'x'}, {100, '\0'}}));
    EXPECT_FALSE(flag);
  }
}

TEST_F(ArrayFileTest, FileShortenedBehindTheHandleIsAShortRead) {
  open_over(std::string(300, 'x'), 100);
  // Cutting the file by path leaves the handle's data length at 300, which turns the missing bytes
  // into a short read.
  ASSERT_EQ(truncate(path().c_str(), 150), 0);
  std::string buffer(200, '?');
  bool flag = false;
  error_stack* error = bv_array_file_read_blocks(handle, nullptr, 1, 2, &flag, buffer.data());
  ASSERT_NE(error, nullptr);
  // The code is read first because take_error consumes the error.
  EXPECT_EQ(errstack_code(error), -1);
  EXPECT_EQ(take_error(error), "Short read. Internal reference #3DBF924F.");
  // The flag reports the short read even when the strict read fails.
  EXPECT_TRUE(flag);
  flag = true;
  buffer.assign(200, '?');
  ASSERT_EQ(take_error(bv_array_file_read_blocks(handle, nullptr, 1, 2, &flag, buffer.data())), "");
  EXPECT_TRUE(flag);
  // The read covers bytes 100 to 300 and the disk holds data up to 150, so 50 bytes arrive and 150
  // are zero-filled.
  EXPECT_EQ(buffer, bytes_of({{50, 'x'}, {150, '\0'}}));
}

TEST_F(ArrayFileTest, VectorsAddressConsecutiveRuns) {
  open_over("", 4);
  ASSERT_EQ(take_error(bv_array_file_set_reserved_blocks(handle, nullptr, 8)), "");
  char a[8] = {'a', 'a', 'a', 'a', 'b', 'b', 'b', 'b'};
  char c[4] = {'c', 'c', 'c', 'c'};
  // Runs of 2 and 1 blocks starting at block 1 cover bytes 4 to 16. Block 0 is skipped and reads
  // as zeros.
  bv_array_file_run runs[] = {{a, 2}, {c, 1}};
  ASSERT_EQ(take_error(bv_array_file_write_blocks_vector(handle, nullptr, 1, runs, 2)), "");
  EXPECT_EQ(read_text(path()), bytes_of({{4, '\0'}, {4, 'a'}, {4, 'b'}, {4, 'c'}}));
  char x[4] = {};
  char y[8] = {};
  char z[4] = {'?', '?', '?', '?'};
  // These runs are divided differently from the written ones: the second takes blocks 1 and 2, the
  // third block 3.
  bv_array_file_run back[] = {{x, 1}, {y, 2}, {z, 1}};
  bool flag = false;
  ASSERT_EQ(take_error(bv_array_file_read_blocks_vector(handle, nullptr, 0, back, 3, &flag)), "");
  EXPECT_EQ(std::string(y, 8), "aaaabbbb");
  EXPECT_EQ(std::string(z, 4), "cccc");
  // A tolerated short read ends the vector.
  ASSERT_EQ(truncate(path().c_str(), 10), 0);
  // The disk now ends at byte 10 while the handle expects 16. The first run is complete and the
  // second, bytes 4 to 12, gets 6 bytes and 2 zeros. The third must keep its question marks, which
  // shows that it was not touched.
  std::fill(z, z + 4, '?');
  flag = true;
  ASSERT_EQ(take_error(bv_array_file_read_blocks_vector(handle, nullptr, 0, back, 3, &flag)), "");
  EXPECT_TRUE(flag);
  EXPECT_EQ(std::string(y, 8), std::string("aaaabb\0\0", 8));
  EXPECT_EQ(std::string(z, 4), "????");
}

TEST_F(ArrayFileTest, ZerosAreClippedAtTheEndUnlessExtendingAndNeverShortenTheFile) {
  open_over(std::string(300, 'x'), 100);
  ASSERT_EQ(take_error(bv_array_file_set_reserved_blocks(handle, nullptr, 6)), "");
  // Asks for bytes 200 to 500, but without extend the range is cut at byte 300.
  ASSERT_EQ(take_error(bv_array_file_zero_blocks(handle, nullptr, 2, 3, false)), "");
  EXPECT_EQ(read_text(path()), bytes_of({{200, 'x'}, {100, '\0'}}));
  // Extending permits growth but does not force the file to end with the range: zeroing block 0
  // keeps all 300 bytes.
  ASSERT_EQ(take_error(bv_array_file_zero_blocks(handle, nullptr, 0, 1, true)), "");
  EXPECT_EQ(read_text(path()), bytes_of({{100, '\0'}, {100, 'x'}, {100, '\0'}}));
  EXPECT_EQ(bv_array_file_length(handle), 300u);
  // The range starts at byte 400, beyond the end at 300, so the file grows to 600 with the gap
  // included.
  ASSERT_EQ(take_error(bv_array_file_zero_blocks(handle, nullptr, 4, 2, true)), "");
  EXPECT_EQ(bv_array_file_length(handle), 600u);
  EXPECT_EQ(fs::file_size(path()), 600u);
}

TEST_F(ArrayFileTest, WritesAreCountedInTheStatistics) {
  bv_io_stat* stat = iostat_create();
  open_over("", 512, stat);
  EXPECT_EQ(iostat_get_opens(stat), 1u);
  ASSERT_EQ(take_error(bv_array_file_set_reserved_blocks(handle, stat, 4)), "");
  std::string block(1024, 'w');
  // Writing 1024 bytes at block 1 of an empty file also fills the 512 bytes before it. That makes
  // 1536 bytes, counted as one write and one size change.
  ASSERT_EQ(take_error(bv_array_file_write_blocks(handle, stat, 1, 2, block.data())), "");
  EXPECT_EQ(iostat_get_writes(stat), 1u);
  EXPECT_EQ(iostat_get_written_bytes(stat), 1536u);  // the zero gap and the data
  EXPECT_EQ(iostat_get_size_changes(stat), 1u);
  EXPECT_EQ(iostat_get_size_change_bytes(stat), 1536u);
  // Destroyed here instead of in TearDown, because the close has to report to the statistics
  // before the last counter is read and the object is freed.
  EXPECT_EQ(take_error(bv_array_file_destroy(handle, stat, nullptr)), "");
  handle = nullptr;
  EXPECT_EQ(iostat_get_unused_allocation_bytes(stat), 0u);
  iostat_destroy(stat);
}

// ---- Reservations, trims and truncation ----

TEST_F(ArrayFileTest, ReservationChanges) {
  open_over(std::string(500, 'x'), 100);
  // The file system may have given the file more space at open, so the reservation is first
  // brought to a known 5 blocks.
  ASSERT_EQ(take_error(bv_array_file_set_reserved_blocks(handle, nullptr, 5)), "");
  // Below the data: stays at the data length.
  ASSERT_EQ(take_error(bv_array_file_set_reserved_blocks(handle, nullptr, 2)), "");
  EXPECT_EQ(bv_array_file_reserved_bytes(handle), 500u);
  EXPECT_EQ(bv_array_file_length(handle), 500u);
  // A positive delta is added to the current reservation, 5 + 3 blocks, and does not change the
  // data length.
  ASSERT_EQ(take_error(bv_array_file_adjust_reserved_blocks(handle, nullptr, 3, true)), "");
  EXPECT_EQ(bv_array_file_reserved_blocks(handle, nullptr), 8u);
  // Going from 8 to 3 blocks falls below the 500 bytes of data, so the file is cut to 300 as well.
  ASSERT_EQ(take_error(bv_array_file_adjust_reserved_blocks(handle, nullptr, -5, false)), "");
  EXPECT_EQ(bv_array_file_reserved_blocks(handle, nullptr), 3u);
  EXPECT_EQ(bv_array_file_length(handle), 300u);
  EXPECT_EQ(fs::file_size(path()), 300u);
  // A decrease larger than the reservation stops at 0 and does not wrap around.
  ASSERT_EQ(take_error(bv_array_file_adjust_reserved_blocks(handle, nullptr, -1000, false)), "");
  EXPECT_EQ(bv_array_file_reserved_bytes(handle), 0u);
  EXPECT_EQ(fs::file_size(path()), 0u);
}

TEST_F(ArrayFileTest, TrimAndTruncate) {
  open_over(std::string(4096, 't'), 1000);
  bool trimmed = false;
  uint64_t dropped = 0;
  ASSERT_EQ(take_error(bv_array_file_trim_partial_block(handle, nullptr, &trimmed, &dropped)), "");
  EXPECT_TRUE(trimmed);
  // 4096 is 4 blocks of 1000 and 96 bytes more.
  EXPECT_EQ(dropped, 96u);
  EXPECT_EQ(fs::file_size(path()), 4000u);
  // The file is now a whole number of blocks, so a second trim finds nothing to cut.
  ASSERT_EQ(take_error(bv_array_file_trim_partial_block(handle, nullptr, &trimmed, &dropped)), "");
  EXPECT_FALSE(trimmed);
  // Truncating to more blocks than the file holds changes nothing.
  ASSERT_EQ(take_error(bv_array_file_truncate_blocks(handle, nullptr, 5)), "");
  EXPECT_EQ(fs::file_size(path()), 4000u);
  ASSERT_EQ(take_error(bv_array_file_truncate_blocks(handle, nullptr, 2)), "");
  EXPECT_EQ(fs::file_size(path()), 2000u);
  // Truncation takes the reservation down along with the data.
  EXPECT_EQ(bv_array_file_reserved_bytes(handle), 2000u);
  uint64_t count = 0;
  bool complete = false;
  // Here truncate lengthens the file, from 2000 to 2500 bytes. The handle learns of it through the
  // refresh, which finds 2 whole blocks and a partial one.
  ASSERT_EQ(truncate(path().c_str(), 2500), 0);
  ASSERT_EQ(take_error(bv_array_file_refresh_length(handle, &count, &complete)), "");
  EXPECT_EQ(count, 2u);
  EXPECT_FALSE(complete);
}

TEST_F(ArrayFileTest, LastNonZeroBlock) {
  open_over(std::string(400, '\0'), 100);
  // Starts at a value that is not a valid answer, so the -1 must have been stored by the call.
  int64_t index = 7;
  ASSERT_EQ(take_error(bv_array_file_last_nonzero_block(handle, nullptr, 3, &index)), "");
  EXPECT_EQ(index, -1);
  // Sets the last byte of block 1, which a scan that stopped short of the block's end would miss.
  ASSERT_EQ(take_error(bv_array_file_write_bytes(handle, nullptr, 1, 99, "\x01", 1)), "");
  ASSERT_EQ(take_error(bv_array_file_last_nonzero_block(handle, nullptr, 3, &index)), "");
  EXPECT_EQ(index, 1);
  // The search runs downwards from start, so from block 0 the byte in block 1 is out of its reach.
  ASSERT_EQ(take_error(bv_array_file_last_nonzero_block(handle, nullptr, 0, &index)), "");
  EXPECT_EQ(index, -1);
  ASSERT_EQ(take_error(bv_array_file_last_nonzero_block(handle, nullptr, -1, &index)), "");
  EXPECT_EQ(index, -1);
}

// ---- Files: creation, rename, reconstruction, direct I/O ----

TEST_F(ArrayFileTest, CreateFileEmptiesTheFileWithOrWithoutAffinity) {
  write_text(path(), "old");
  bv_io_stat* stat = iostat_create();
  ASSERT_EQ(take_error(bv_array_file_create_file(stat, path().c_str(), 512, 4, nullptr, log.log())), "");
  // The requested 4 blocks do not show in the file's size, which is 0. The statistics count them
  // as 4 x 512 = 2048 allocated bytes.
  EXPECT_EQ(fs::file_size(path()), 0u);
  EXPECT_EQ(iostat_get_new_allocations(stat), 1u);
  EXPECT_EQ(iostat_get_allocated_bytes(stat), 2048u);
  // The file layer knows no placement; the file is still made.
  write_text(path(), "old");
  // The literal is split so that the digits after the second \0 are not read as part of the octal
  // escape. Together the pieces give the 8 bytes an affinity needs.
  ASSERT_EQ(take_error(bv_array_file_create_file(stat, path().c_str(), 512, 4, "AB\0\0" "0012", log.log())), "");
  EXPECT_EQ(fs::file_size(path()), 0u);
  bool noticed = false;
  for (const auto& m : log.messages()) noticed |= m.first == LOG_NOTICE && m.second.find("affinity") != std::string::npos;
  EXPECT_TRUE(noticed);
  iostat_destroy(stat);
}

TEST_F(ArrayFileTest, RenameOpenAndClosed) {
  open_over("abc", 1);
  std::string second = dir / "b.dat";
  ASSERT_EQ(take_error(bv_array_file_rename(handle, second.c_str())), "");
  EXPECT_FALSE(fs::exists(path()));
  // Writes through the handle after the rename, which must reach the file under its new name.
  ASSERT_EQ(take_error(bv_array_file_write_bytes(handle, nullptr, 3, 0, "d", 1)), "");
  ASSERT_EQ(take_error(bv_array_file_close(handle, nullptr, nullptr)), "");
  EXPECT_EQ(read_text(second), "abcd");
  // The closed handle uses the path it kept from the first rename, so this moves b.dat back.
  ASSERT_EQ(take_error(bv_array_file_rename(handle, path().c_str())), "");
  EXPECT_EQ(read_text(path()), "abcd");
  // The rope is a new object that the caller has to destroy.
  rope* name = bv_array_file_path(handle);
  EXPECT_EQ(std::string(rope_data_const(name)), path());
  rope_destroy(name);
  bool exists = false;
  ASSERT_EQ(take_error(bv_array_file_exists(handle, nullptr, &exists)), "");
  EXPECT_TRUE(exists);
  // Deleting needs a closed handle, which the close above provides.
  ASSERT_EQ(take_error(bv_array_file_delete(handle)), "");
  EXPECT_FALSE(fs::exists(path()));
}

TEST_F(ArrayFileTest, CloseRecreatesAFileDeletedWhileOpen) {
  open_over(std::string(300, 'r'), 100);
  // Unlinking removes the name while the open descriptor keeps the data, and close can rebuild the
  // file from it.
  ASSERT_EQ(unlink(path().c_str()), 0);
  ASSERT_EQ(take_error(bv_array_file_close(handle, nullptr, log.log())), "");
  EXPECT_EQ(read_text(path()), std::string(300, 'r'));
  ASSERT_FALSE(log.messages().empty());
  EXPECT_EQ(log.messages().back(), std::make_pair(static_cast<int>(LOG_WARNING),
                                                  "Successfully reconstructed \"" + path() + "\"."));
}

TEST_F(ArrayFileTest, CloseReportsASyncThatFailed) {
  open_over("", 100);
  ASSERT_EQ(take_error(bv_array_file_set_reserved_blocks(handle, nullptr, 1)), "");
  ASSERT_EQ(take_error(bv_array_file_write_bytes(handle, nullptr, 0, 0, "unsynced", 8)), "");
  {
    // The inner scope restores the real call before TearDown. The plus sign turns the lambda into
    // the plain function pointer that the override stores.
    ScopedOverride sync(bv_os_file.fdatasync, +[](int) -> int {
      errno = EIO;
      return -1;
    });
    EXPECT_EQ(take_code(bv_array_file_close(handle, nullptr, nullptr)), 50000);
  }
  // A failed sync is returned as an error but does not keep the handle open.
  EXPECT_FALSE(bv_array_file_is_open(handle));
}

TEST_F(ArrayFileTest, DirectIoNeedsWholeSectors) {
  std::string where = direct_io_directory();
  if (where.empty()) GTEST_SKIP() << "no file system here takes O_DIRECT";
  TempDir direct(where.c_str());
  std::string name = direct / "d.dat";
  write_text(name, "");
  bv_array_file* odd = nullptr;
  // Created closed, because a block size of 1000 is not a multiple of 512 and the refusal is
  // expected from the explicit open below.
  ASSERT_EQ(take_error(bv_array_file_create(name.c_str(), 1000, false, false, nullptr, &odd)), "");
  EXPECT_BV_ASSERT((void)bv_array_file_open(odd, nullptr, true), "Direct IO unsupported.");
  EXPECT_EQ(take_error(bv_array_file_destroy(odd, nullptr, nullptr)), "");
  ASSERT_EQ(take_error(bv_array_file_create(name.c_str(), 4096, true, true, nullptr, &handle)), "");
  ASSERT_EQ(take_error(bv_array_file_set_reserved_blocks(handle, nullptr, 2)), "");
  // Direct I/O needs an aligned buffer, which ordinary memory does not guarantee.
  void* block = mem_aligned_alloc(4096, 4096);
  std::memset(block, 'd', 4096);
  ASSERT_EQ(take_error(bv_array_file_write_blocks(handle, nullptr, 1, 1, block)), "");
  // Cleared so that the 'd' found afterwards can come from nowhere but the file.
  std::memset(block, 0, 4096);
  bool flag = false;
  ASSERT_EQ(take_error(bv_array_file_read_blocks(handle, nullptr, 1, 1, &flag, block)), "");
  EXPECT_EQ(static_cast<char*>(block)[4095], 'd');
  mem_aligned_free(block);
  // The local directory object is gone before TearDown runs, so the handle is destroyed while the
  // directory is still in scope.
  EXPECT_EQ(take_error(bv_array_file_destroy(handle, nullptr, nullptr)), "");
  handle = nullptr;
  EXPECT_EQ(read_text(name), bytes_of({{4096, '\0'}, {4096, 'd'}}));
}

// ---- Broken contracts ----

TEST_F(ArrayFileTest, BrokenContractsStopTheProcess) {
  open_over(std::string(100, 'x'), 100);
  // Reserves exactly 100 bytes, so the limit checked below does not depend on what the file system
  // allocated.
  ASSERT_EQ(take_error(bv_array_file_set_reserved_blocks(handle, nullptr, 1)), "");
  char buffer[200];
  bool flag = false;
  EXPECT_BV_ASSERT((void)bv_array_file_read_blocks(handle, nullptr, 1, 2, &flag, buffer), "IO out of bounds.");
  // Bytes 99 and 100 are addressed, one past the reservation.
  EXPECT_BV_ASSERT((void)bv_array_file_write_bytes(handle, nullptr, 0, 99, buffer, 2), "IO out of bounds.");
  // This count times 100 does not fit in 64 bits. The separate message shows that the size is
  // refused before the bounds check could work with a wrapped product.
  EXPECT_BV_ASSERT((void)bv_array_file_read_blocks(handle, nullptr, 0, UINT64_MAX / 2, &flag, buffer),
                   "Read too large.");
  EXPECT_BV_ASSERT((void)bv_array_file_zero_blocks(handle, nullptr, 0, UINT64_MAX / 2, true), "IO too long.");
  EXPECT_BV_ASSERT((void)bv_array_file_open(handle, nullptr, false), "Already open.");
  EXPECT_BV_ASSERT((void)bv_array_file_delete(handle), "Array file open.");
  // The remaining contracts concern a closed handle. TearDown can still destroy it in that state.
  ASSERT_EQ(take_error(bv_array_file_close(handle, nullptr, nullptr)), "");
  EXPECT_BV_ASSERT((void)bv_array_file_read_blocks(handle, nullptr, 0, 1, &flag, buffer), "Array file not open.");
  EXPECT_BV_ASSERT((void)bv_array_file_close(handle, nullptr, nullptr), "Array file is not open.");
  EXPECT_BV_ASSERT(bv_array_file_check(nullptr), "NULL.");
}

}  // namespace
