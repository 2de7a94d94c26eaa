/*
 * Checks how disk array buffers lay out, pad and transfer a range of blocks, using real member
 * files in a scratch directory. Apart from the last test, which writes and reads blocks over three
 * member files, the tests do no block I/O: they build a buffer and compare region offsets, lengths
 * and pointers with worked numbers. Each test opens an array into the fixture, then creates a
 * buffer for it, and teardown releases both. A test that destroys its buffer early must therefore
 * clear or replace the pointer.
 */
#include "lib_brisvane_c/bv_disk_array_buffer.h"

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "lib_brisvane_c/bitmap.h"
#include "lib_brisvane_c/bv_disk_array.h"
#include "lib_brisvane_c/file_test_util.h"
#include "lib_brisvane_c/io_stat.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::string;

// Listed first among the fixture's bases, so bv_file_test_init runs before FileScratchTest is
// constructed.
struct StartLibrary {
  StartLibrary() { bv_file_test_init(); }
};

class DiskArrayBufferTest : private StartLibrary, public FileScratchTest {
 protected:
  // The buffer goes first, while the array it was created from is still open. The null checks
  // cover a test that stopped before creating either.
  void TearDown() override {
    if (buffer != nullptr) bv_disk_array_buffer_destroy(buffer);
    if (array != nullptr) {
      EXPECT_EQ(take_error(bv_disk_array_close(array, nullptr, nullptr)), "");
    }
  }
  // F is the number of member files, R the blocks per run and B the block size. A failed assertion
  // here returns from open() only, not from the calling test.
  void open(uint32_t F, uint64_t R, uint32_t B) {
    bool changed = false;
    ASSERT_EQ(take_error(bv_disk_array_create(&array, nullptr, (dir / "arr").c_str(), ".dat", F, 0, R, B, 0, false,
                                              nullptr, &changed, nullptr)),
              "");
  }
  bv_disk_array* array = nullptr;
  bv_disk_array_buffer* buffer = nullptr;
};

TEST_F(DiskArrayBufferTest, RegionOfOneBlockWidenedToTheFixupAlignment) {
  open(1, 1, 64);
  buffer = bv_disk_array_buffer_create(array, 5, 1, 4096, 4096);
  uint64_t o = 0, l = 0;
  uint8_t* p = bv_disk_array_buffer_get_file_region(buffer, 0, &o, &l);
  EXPECT_EQ(o, 320u);  // head padding 320 left out
  EXPECT_EQ(l, 64u);   // tail padding 3712 left out
  EXPECT_EQ(p, bv_disk_array_buffer_block(buffer, 5));
  // Remembered bytes of the unit fill the head.
  Bytes remembered(320, 'r');
  // The head reaches from 0 to block 5 at 5 * 64 = 320, so 320 bytes just cover it. Without a
  // pattern the tail stays out, which leaves 320 + 64 = 384 bytes.
  bv_disk_array_buffer_fixup(buffer, 0, 0, reinterpret_cast<const uint8_t*>(remembered.data()), 320, nullptr, 0);
  uint8_t* q = bv_disk_array_buffer_get_file_region(buffer, 0, &o, &l);
  EXPECT_EQ(o, 0u);
  EXPECT_EQ(l, 384u);
  EXPECT_EQ(q + 320, p);
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(q), 320), remembered);
  EXPECT_GE(bv_disk_array_buffer_memory_size(buffer), 4096u);
}

TEST_F(DiskArrayBufferTest, FixupWithoutMatchingBytesOrPatternChangesNothing) {
  open(1, 1, 64);
  buffer = bv_disk_array_buffer_create(array, 5, 1, 4096, 4096);
  Bytes remembered(4096, 'r');
  const auto* bytes = reinterpret_cast<const uint8_t*>(remembered.data());
  // The region starts in the unit at offset 0, so bytes remembered for offset 4096 don't apply,
  // although there are enough of them.
  bv_disk_array_buffer_fixup(buffer, 0, 4096, bytes, 4096, nullptr, 0);  // another unit
  bv_disk_array_buffer_fixup(buffer, 0, 0, bytes, 319, nullptr, 0);      // too few bytes
  uint64_t o = 0, l = 0;
  bv_disk_array_buffer_get_file_region(buffer, 0, &o, &l);
  EXPECT_EQ(o, 320u);
  EXPECT_EQ(l, 64u);
  EXPECT_BV_ASSERT(bv_disk_array_buffer_fixup(buffer, 0, 0, bytes, 320, bytes, 0),
                   "Sequence length must be non-zero if using padding.");
  EXPECT_BV_ASSERT(bv_disk_array_buffer_fixup(buffer, 1, 0, bytes, 320, nullptr, 0), "File number is out of bounds.");
}

TEST_F(DiskArrayBufferTest, RangeOverTwoFilesHasOneRegionEach) {
  open(2, 1, 512);
  // Runs of one block put even blocks in file 0 and odd ones in file 1. Block 3 is thus file 1's
  // second block, at 512, and block 4 is file 0's third, at 1024.
  buffer = bv_disk_array_buffer_create(array, 3, 4, 512, 0);
  uint64_t o = 0, l = 0;
  uint8_t* one = bv_disk_array_buffer_get_file_region(buffer, 1, &o, &l);
  EXPECT_EQ(o, 512u);  // blocks 3 and 5
  EXPECT_EQ(l, 1024u);
  EXPECT_EQ(bv_disk_array_buffer_block(buffer, 3), one);
  EXPECT_EQ(bv_disk_array_buffer_block(buffer, 5), one + 512);
  uint8_t* zero = bv_disk_array_buffer_get_file_region(buffer, 0, &o, &l);
  EXPECT_EQ(o, 1024u);  // blocks 4 and 6
  EXPECT_EQ(l, 1024u);
  EXPECT_EQ(bv_disk_array_buffer_block(buffer, 6), zero + 512);
  EXPECT_TRUE(bv_disk_array_buffer_contains(buffer, 6));
  EXPECT_FALSE(bv_disk_array_buffer_contains(buffer, 7));
  EXPECT_BV_ASSERT(bv_disk_array_buffer_block(buffer, 2), "Block number must be within the buffer.");
}

TEST_F(DiskArrayBufferTest, UntouchedFilesStayOutOfTheIo) {
  open(4, 2, 64);
  // Runs of two put blocks 0 and 1 in file 0 and block 2 in file 1.
  buffer = bv_disk_array_buffer_create(array, 0, 3, 64, 0);
  const bitmap* files = bv_disk_array_buffer_get_io_files(buffer);
  EXPECT_TRUE(bitmap_test(files, 0));
  EXPECT_TRUE(bitmap_test(files, 1));
  EXPECT_FALSE(bitmap_test(files, 2));
  EXPECT_FALSE(bitmap_test(files, 3));
  // The length starts at 9 so that the zero below must come from the call.
  uint64_t o = 0, l = 9;
  bv_disk_array_buffer_get_file_region(buffer, 3, &o, &l);
  EXPECT_EQ(l, 0u);
}

TEST_F(DiskArrayBufferTest, PaddingIsWrittenOnlyPastTheDataEnd) {
  open(1, 1, 64);
  // Block 1 in units of 256: head 64 (block 0), data to 128, tail 128.
  struct Case {
    uint64_t data_length;
    bool padded;
  };
  // 128 is the last length that keeps the padding. At 129 the file already holds a byte where the
  // tail would go.
  const Case cases[] = {{0, true}, {64, true}, {128, true}, {129, false}, {200, false}, {256, false}, {1000, false}};
  const uint8_t pattern[] = {'P', 'Q'};
  for (const Case& c : cases) {
    buffer = bv_disk_array_buffer_create(array, 1, 1, 64, 256);
    // No remembered bytes, so the head stays out and the region starts at 64: 64 data bytes plus
    // 128 of tail make 192.
    bv_disk_array_buffer_fixup(buffer, 0, 0, nullptr, 0, pattern, 2);
    uint64_t o = 0, l = 0;
    uint8_t* p = bv_disk_array_buffer_get_file_region(buffer, 0, &o, &l);
    EXPECT_EQ(o, 64u);
    EXPECT_EQ(l, 192u);
    EXPECT_EQ(Bytes(reinterpret_cast<char*>(p) + 64, 4), "PQPQ");
    bv_disk_array_buffer_clip_tail(buffer, 0, c.data_length);
    bv_disk_array_buffer_get_file_region(buffer, 0, &o, &l);
    EXPECT_EQ(l, c.padded ? 192u : 64u) << c.data_length;
    bv_disk_array_buffer_destroy(buffer);
    // Keeps teardown from destroying the last buffer a second time.
    buffer = nullptr;
  }
}

TEST_F(DiskArrayBufferTest, ReadAndWriteOverTheQueue) {
  open(3, 2, 64);
  // Blocks 4 to 12 in runs of two touch all three files: 4, 5, 10 and 11 in file 2, 6, 7 and 12 in
  // file 0, 8 and 9 in file 1.
  buffer = bv_disk_array_buffer_create(array, 4, 9, 4096, 0);
  for (uint64_t n = 4; n < 13; ++n) std::memset(bv_disk_array_buffer_block(buffer, n), static_cast<int>('a' + n), 64);
  bv_io_stat* stat = iostat_create();
  ASSERT_EQ(take_error(bv_disk_array_write_buffer(array, stat, buffer)), "");
  EXPECT_EQ(iostat_get_writes(stat), 3u);  // one request per member file
  EXPECT_EQ(bv_disk_array_get_block_count(array), 13u);
  bv_disk_array_buffer_destroy(buffer);
  buffer = bv_disk_array_buffer_create_for_read(array, 0, 20, 4096, 0);
  bool flag = false;
  ASSERT_EQ(take_error(bv_disk_array_read_buffer(array, stat, buffer, &flag)), "");
  EXPECT_FALSE(flag);
  EXPECT_EQ(iostat_get_reads(stat), 3u);
  for (uint64_t n = 0; n < 20; ++n) {
    char expected = n >= 4 && n < 13 ? static_cast<char>('a' + n) : '\0';
    EXPECT_EQ(Bytes(reinterpret_cast<char*>(bv_disk_array_buffer_block(buffer, n)), 64), Bytes(64, expected)) << n;
  }
  iostat_destroy(stat);
  // Past every member file's reservation: zeros without an error.
  bv_disk_array_buffer_destroy(buffer);
  // Capacity comes in whole rounds of 3 * 2 = 6 blocks, so this starts two rounds beyond it, and
  // six blocks reach every member file.
  uint64_t far = bv_disk_array_get_allocated_blocks(array) + 12;
  buffer = bv_disk_array_buffer_create_for_read(array, far, 6, 4096, 0);
  // A new buffer's memory is not cleared, so the marker proves that the read itself stored the
  // zeros.
  std::memset(bv_disk_array_buffer_block(buffer, far), '?', 64);
  ASSERT_EQ(take_error(bv_disk_array_read_buffer(array, nullptr, buffer, &flag)), "");
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(bv_disk_array_buffer_block(buffer, far)), 64), Bytes(64, '\0'));
}

}  // namespace
