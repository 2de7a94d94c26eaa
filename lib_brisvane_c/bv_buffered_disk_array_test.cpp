/*
 * Tests a buffering layer over a block array kept in files, checking both the bytes that reach
 * disk and the write calls that carry them. The fixture opens an array, puts the buffered layer on
 * top and takes the two down in reverse order. Tests of write patterns swap the library's write
 * hook for a recorder that logs offsets and lengths in a shared list, cleared before recording
 * starts. Block contents are derived from the block number, so a misplaced or stale block shows up
 * in a comparison. The cache test uses a read counter to tell memory from disk.
 */
#include "lib_brisvane_c/bv_buffered_disk_array.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib_brisvane_c/bv_disk_array.h"
#include "lib_brisvane_c/file_test_util.h"
#include "lib_brisvane_c/io_stat.h"
#include "lib_brisvane_c/low/os_file.h"

namespace {

using bv::low::ScopedOverride;
using Bytes = std::string;
using Span = std::pair<uint64_t, uint64_t>;  // offset, length

// As the first base of the fixture, its constructor starts the library before FileScratchTest is
// constructed.
struct StartLibrary {
  StartLibrary() { bv_file_test_init(); }
};

// The byte ranges written to regular files while an override is active.
std::vector<Span>& written() {
  // A plain function pointer cannot carry captured state, so the recorder and the tests share this
  // one list. It outlives a test, which is why tests clear it before recording.
  static std::vector<Span> spans;
  return spans;
}

ssize_t recording_write(int fd, const void* bytes, size_t count) {
  struct stat st;
  // The offset has to be read before the write, because the write itself moves it.
  off_t at = ::lseek(fd, 0, SEEK_CUR);
  ssize_t done = ::write(fd, bytes, count);
  // Output to pipes and terminals is left out, so it cannot disturb the expected spans. The count
  // logged is the one requested, not the one the call returned.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) written().emplace_back(at, count);
  return done;
}

// The fill letter repeats every 26 blocks, so the first byte carries the number: with base 'a',
// blocks 1 and 27 are both filled with 'b' but begin with bytes 1 and 27.
Bytes block_of(uint64_t n, uint32_t B, char base = 'a') {
  Bytes b(B, static_cast<char>(base + n % 26));
  b[0] = static_cast<char>(n);
  return b;
}

class BufferedDiskArrayTest : private StartLibrary, public FileScratchTest {
 protected:
  void TearDown() override { close(); }
  void open(uint32_t F, uint64_t R, uint32_t B, uint32_t cache, uint32_t A) {
    // Closing first lets a test call open again to start over with a new buffered layer on the
    // same directory.
    close();
    bool changed = false;
    ASSERT_EQ(take_error(bv_disk_array_create(&array, nullptr, (dir / "arr").c_str(), ".dat", F, 0, R, B, 0, false,
                                              nullptr, &changed, nullptr)),
              "");
    buffered = bv_buffered_disk_array_create(array, cache, A);
  }
  void close() {
    // The layer goes before the array beneath it. Nulling both pointers makes a second close do
    // nothing, as when TearDown follows a test that closed by itself.
    if (buffered != nullptr) bv_buffered_disk_array_destroy(buffered);
    buffered = nullptr;
    if (array != nullptr) {
      EXPECT_EQ(take_error(bv_disk_array_close(array, nullptr, nullptr)), "");
    }
    array = nullptr;
  }
  // Writes block n wherever it lies, so tests also use it to rewrite earlier blocks. A different
  // base makes the rewrite distinguishable from the original.
  void append(uint64_t n, int flags = 0, char base = 'a') {
    Bytes b = block_of(n, bv_disk_array_get_block_size(array), base);
    ASSERT_EQ(take_error(bv_buffered_disk_array_write_blocks(buffered, nullptr, flags, n, 1, b.data())), "");
  }
  Bytes read(uint64_t first, uint64_t count, int flags, bv_io_stat* stat = nullptr) {
    // Prefilled so that bytes the read leaves untouched fail the comparison.
    Bytes b(count * bv_disk_array_get_block_size(array), '?');
    bool flag = false;
    EXPECT_EQ(take_error(bv_buffered_disk_array_read_blocks(buffered, stat, flags, first, count, &flag, b.data())), "");
    return b;
  }
  std::string file() const { return dir / "arr.dat"; }

  bv_disk_array* array = nullptr;
  bv_buffered_disk_array* buffered = nullptr;
};

// ---- Remembered tails ----

TEST_F(BufferedDiskArrayTest, AppendsRewriteTheirUnitFromItsStart) {
  open(1, 1, 64, 0, 4096);
  written().clear();
  {
    ScopedOverride w(bv_os_file.write, &recording_write);
    append(0);
    append(1);
    append(2);
    append(64);  // the first block of the next unit
  }
  // Blocks 3 to 63 were zero-filled on the way to block 64.
  EXPECT_EQ(written().size(), 5u);
  // Each append within the first 4096 bytes starts again at offset 0 and grows by one block: 64,
  // 128, then 192 bytes. Block 64 starts at 64 * 64 = 4096. Entry 3 belongs to the zero fill, and
  // its span is not checked.
  EXPECT_EQ(written()[0], Span(0, 64));
  EXPECT_EQ(written()[1], Span(0, 128));
  EXPECT_EQ(written()[2], Span(0, 192));
  EXPECT_EQ(written()[4], Span(4096, 64));
  EXPECT_EQ(read_text(file()).substr(0, 192), block_of(0, 64) + block_of(1, 64) + block_of(2, 64));
  // Reopened over five blocks, nothing is remembered: each write alone.
  close();
  std::filesystem::remove(file());
  open(1, 1, 64, 0, 4096);
  Bytes five;
  for (uint64_t n = 0; n < 5; ++n) five += block_of(n, 64);
  // These five blocks go through the array itself, and the reopening below gives the test a
  // buffered layer that has handled no writes.
  ASSERT_EQ(take_error(bv_disk_array_write_blocks(array, nullptr, 0, 5, five.data())), "");
  close();
  open(1, 1, 64, 0, 4096);
  written().clear();
  {
    ScopedOverride w(bv_os_file.write, &recording_write);
    append(5);
    append(6);
  }
  // Blocks 5 and 6 start at 5 * 64 = 320 and 6 * 64 = 384, so neither write reaches back to the
  // start of the unit.
  EXPECT_EQ(written(), (std::vector<Span>{{320, 64}, {384, 64}}));
}

// With 0 as the last argument of open, the second append starts at its own offset 64 instead of
// going back to 0.
TEST_F(BufferedDiskArrayTest, WithoutAlignmentEveryWriteCoversItsBlocks) {
  open(1, 1, 64, 0, 0);
  written().clear();
  {
    ScopedOverride w(bv_os_file.write, &recording_write);
    append(0);
    append(1);
  }
  EXPECT_EQ(written(), (std::vector<Span>{{0, 64}, {64, 64}}));
}

TEST_F(BufferedDiskArrayTest, TailWrittenPastAnotherWayIsNotUsed) {
  open(1, 1, 64, 0, 4096);
  append(0);
  append(1);
  append(2);
  // Blocks 2 and 3 rewritten straight through the disk array.
  Bytes direct = block_of(2, 64, 'X') + block_of(3, 64, 'X');
  ASSERT_EQ(take_error(bv_disk_array_write_blocks(array, nullptr, 2, 2, direct.data())), "");
  // A buffered rewrite of block 3 must not bring back the old block 2.
  append(3, 0, 'N');
  // Bytes 128 to 255 are blocks 2 and 3. Block 2 must show the direct write, and block 3 the later
  // buffered one.
  EXPECT_EQ(read_text(file()).substr(128, 128), block_of(2, 64, 'X') + block_of(3, 64, 'N'));
}

// ---- Padding ----

TEST_F(BufferedDiskArrayTest, PaddingFillsOnlyWhatTheFileDoesNotHoldYet) {
  static const uint8_t kPattern[] = {'P', 'Q'};
  // A unit of 256 bytes holds four blocks of 64, so blocks 0 to 3 and 4 to 7 fill two units.
  open(1, 1, 64, 0, 256);
  bv_buffered_disk_array_set_padding(buffered, kPattern, 2);
  // Eight blocks written plain, then block 1 rewritten padded: blocks 2 and
  // 3 (the rest of its unit) keep their bytes.
  for (uint64_t n = 0; n < 8; ++n) append(n);
  append(1, 1, 'Z');
  Bytes now = read_text(file());
  EXPECT_EQ(now.substr(64, 64), block_of(1, 64, 'Z'));
  EXPECT_EQ(now.substr(128, 128), block_of(2, 64) + block_of(3, 64));
  // Still 8 * 64 = 512 bytes: the padded rewrite in the middle did not lengthen the file.
  EXPECT_EQ(now.size(), 512u);
  // An append past the end pads its unit.
  append(8, 1);
  now = read_text(file());
  EXPECT_EQ(now.size(), 768u);
  EXPECT_EQ(now.substr(512, 64), block_of(8, 64));
  Bytes pattern;
  // Block 8 takes bytes 512 to 575 of the unit that ends at 768, which leaves 192 bytes, or 96
  // copies of the two-byte pattern.
  for (int i = 0; i < 96; ++i) pattern += "PQ";
  EXPECT_EQ(now.substr(576), pattern);
}

// ---- Read cache ----

TEST_F(BufferedDiskArrayTest, CachedReadsServeFromMemoryAndRefill) {
  open(2, 2, 64, 4, 0);
  for (uint64_t n = 0; n < 12; ++n) append(n);
  bv_io_stat* stat = iostat_create();
  // An unchanged count across a read shows that it was served from memory.
  auto reads = [&] { return iostat_get_reads(stat); };
  Bytes expected;
  for (uint64_t n = 0; n < 12; ++n) expected += block_of(n, 64);
  EXPECT_EQ(read(0, 2, 2, stat), expected.substr(0, 128));  // caches 0-3
  uint64_t before = reads();
  EXPECT_EQ(read(1, 3, 2, stat), expected.substr(64, 192));
  EXPECT_EQ(reads(), before);
  // 2 and 3 from memory, 4 and 5 from disk; the cache moves to 4-7.
  EXPECT_EQ(read(2, 4, 2, stat), expected.substr(128, 256));
  EXPECT_GT(reads(), before);
  before = reads();
  EXPECT_EQ(read(5, 3, 2, stat), expected.substr(320, 192));
  EXPECT_EQ(reads(), before);
  // Longer than the cache: a one-off read; the cache stays at 4-7.
  EXPECT_EQ(read(0, 10, 2, stat), expected.substr(0, 640));
  before = reads();
  EXPECT_EQ(read(6, 2, 2, stat), expected.substr(384, 128));
  EXPECT_EQ(reads(), before);
  // A write over cached blocks updates the copies.
  Bytes fresh = block_of(6, 64, 'F');
  ASSERT_EQ(take_error(bv_buffered_disk_array_write_blocks(buffered, nullptr, 0, 6, 1, fresh.data())), "");
  EXPECT_EQ(read(6, 1, 2, stat), fresh);
  EXPECT_EQ(reads(), before);
  // Flag-0 reads go to disk.
  EXPECT_EQ(read(6, 1, 0, stat), fresh);
  EXPECT_GT(reads(), before);
  EXPECT_GT(bv_buffered_disk_array_memory_size(buffered), 4u * 64);
  bv_buffered_disk_array_drop_cache(buffered);
  iostat_destroy(stat);
}

TEST_F(BufferedDiskArrayTest, VectorWritesGatherTheirBlocks) {
  open(3, 1, 64, 0, 4096);
  Bytes a = block_of(0, 64) + block_of(1, 64);
  Bytes b = block_of(2, 64);
  bv_buffered_disk_array_run runs[] = {{a.data(), 2}, {b.data(), 1}};
  ASSERT_EQ(take_error(bv_buffered_disk_array_write_vector(buffered, nullptr, 0, 0, runs, 2)), "");
  EXPECT_EQ(read(0, 3, 0), a + b);
  EXPECT_EQ(bv_buffered_disk_array_get_disk_array(buffered), array);
  // A lower bound, since the array may allocate more blocks than were written.
  EXPECT_GE(bv_buffered_disk_array_get_allocated_blocks(buffered), 3u);
  EXPECT_EQ(take_error(bv_buffered_disk_array_sync(buffered)), "");
}

// Reads refuse flag 1 and writes refuse flag 2. Flag 1 on a write is valid only after a padding
// sequence has been set, which this test has not done.
TEST_F(BufferedDiskArrayTest, BrokenContractsStopTheProcess) {
  open(1, 1, 64, 0, 0);
  Bytes b(64, 'x');
  bool flag = false;
  EXPECT_BV_ASSERT((void)bv_buffered_disk_array_read_blocks(buffered, nullptr, 1, 0, 1, &flag, b.data()),
                   "Invalid flags value (1).");
  EXPECT_BV_ASSERT((void)bv_buffered_disk_array_write_blocks(buffered, nullptr, 2, 0, 1, b.data()),
                   "Invalid flags value (2).");
  EXPECT_BV_ASSERT((void)bv_buffered_disk_array_write_blocks(buffered, nullptr, 1, 0, 1, b.data()),
                   "If padding, pad sequence must be non-NULL.");
  EXPECT_BV_ASSERT(bv_buffered_disk_array_set_padding(buffered, nullptr, 1), "Padding sequence must not be NULL.");
}

}  // namespace
