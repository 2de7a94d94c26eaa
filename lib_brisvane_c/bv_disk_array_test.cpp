/*
 * Tests the striped disk array through its public calls and by looking at the member files on
 * disk. The fixture holds one array at a time: open() closes the previous one and creates or
 * reopens the same path, write() stores numbered patterns, and read() returns blocks for
 * comparison. Tests that reopen, or that lay files down beforehand, exercise the repair done at
 * open, which can change file lengths and the block count. The last test cuts a striped write at
 * many points and checks that whatever is left reopens as a consistent array.
 */
#include "lib_brisvane_c/bv_disk_array.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib_brisvane_c/bv_quarantine.h"
#include "lib_brisvane_c/file_test_util.h"
#include "lib_brisvane_c/log_capture_test_util.h"
#include "lib_brisvane_c/rope.h"
#include "tests/crash_harness.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::string;

// As the first base of the fixture it runs bv_file_test_init before FileScratchTest is
// constructed.
struct StartLibrary {
  StartLibrary() { bv_file_test_init(); }
};

// Block i of a test pattern: its own letter, its number in the first bytes.
Bytes pattern(uint64_t i, uint32_t B, char base = 'a') {
  // Letters repeat every 26 blocks, so the number tells blocks 0 and 26 apart. Block 8 of 100
  // bytes is "8:" followed by 98 times 'i'.
  Bytes b(B, static_cast<char>(base + i % 26));
  std::string tag = std::to_string(i) + ":";
  // The tag is cut to B so that a tiny block keeps its size.
  b.replace(0, std::min<size_t>(tag.size(), B), tag.substr(0, B));
  return b;
}

class DiskArrayTest : private StartLibrary, public FileScratchTest {
 protected:
  void TearDown() override { close(); }
  std::string path() const { return dir / "arr"; }
  // Holds for arrays of several member files, which live in a directory. A single member file is
  // path() plus the suffix instead.
  std::string member(uint32_t f) const {
    char n[8];
    std::snprintf(n, sizeof n, "%04u", f);
    return path() + "/" + n + ".dat";
  }
  // Closes any open array first, since the pointer is about to be overwritten. Returns the error
  // text, empty on success, and leaves in changed whether this open altered anything on disk.
  std::string open(uint32_t F, uint64_t R, uint32_t B, uint64_t growth = 0, const char* prefix = nullptr) {
    close();
    changed = false;
    std::string error = take_error(bv_disk_array_create(&array, prefix, path().c_str(), ".dat", F, 0, R, B, growth,
                                                        false, nullptr, &changed, log.log()));
    return error;
  }
  // Does nothing when no array is open, so tests may close early and teardown can still call it.
  void close() {
    if (array != nullptr) {
      EXPECT_EQ(take_error(bv_disk_array_close(array, nullptr, log.log())), "");
    }
    array = nullptr;
  }
  void write(uint64_t first, uint64_t count, char base = 'a') {
    uint32_t B = bv_disk_array_get_block_size(array);
    Bytes all;
    for (uint64_t i = first; i < first + count; ++i) all += pattern(i, B, base);
    ASSERT_EQ(take_error(bv_disk_array_write_blocks(array, nullptr, first, count, all.data())), "");
  }
  // The flag goes in false, so missing bytes are an error rather than zeros. The '?' filler would
  // show up in any byte the read left alone.
  Bytes read(uint64_t first, uint64_t count = 1) {
    Bytes b(count * bv_disk_array_get_block_size(array), '?');
    bool flag = false;
    uint64_t bytes = 0;
    EXPECT_EQ(take_error(bv_disk_array_read_blocks(array, nullptr, first, count, &flag, b.data(), &bytes)), "");
    EXPECT_EQ(bytes, b.size());
    return b;
  }
  bool logged(const std::string& text) const {
    for (const auto& m : log.messages())
      if (m.second.find(text) != std::string::npos) return true;
    return false;
  }

  LogCapture log;
  bv_disk_array* array = nullptr;
  bool changed = false;
};

// ---- Layout ----

TEST_F(DiskArrayTest, BlocksGoRoundTheMemberFilesInRuns) {
  ASSERT_EQ(open(4, 2, 100), "");
  EXPECT_TRUE(changed);  // the directory and the files were made
  // Block: member file, byte offset in it.
  const std::pair<uint32_t, uint64_t> expected[] = {{0, 0},   {0, 100}, {1, 0},   {1, 100}, {2, 0},
                                                    {2, 100}, {3, 0},   {3, 100}, {0, 200}, {0, 300}};
  // Block 8 is in run 8 / 2 = 4, which wraps to file 0 in the second round, so it lies at file
  // block 2, offset 200.
  for (uint64_t n = 0; n < 10; ++n) {
    uint64_t offset = 0;
    EXPECT_EQ(bv_disk_array_locate_block(array, n, &offset), expected[n].first) << n;
    EXPECT_EQ(offset, expected[n].second) << n;
  }
  uint64_t offset = 0;
  // The caller owns the returned name and must destroy it.
  rope* name = bv_disk_array_get_file_for_block(array, 9, &offset);
  EXPECT_EQ(std::string(rope_data_const(name)), member(0));
  EXPECT_EQ(offset, 300u);
  rope_destroy(name);
  write(0, 10);
  EXPECT_EQ(bv_disk_array_get_block_count(array), 10u);
  // The first eight blocks give each file two, and blocks 8 and 9 go back to file 0. File sizes
  // show only the data written, not the reserve.
  const uint64_t blocks[] = {4, 2, 2, 2};
  for (uint32_t f = 0; f < 4; ++f) EXPECT_EQ(fs::file_size(member(f)), blocks[f] * 100) << f;
  EXPECT_EQ(read_text(member(0)).substr(200, 100), pattern(8, 100));
  for (uint64_t n = 0; n < 10; ++n) EXPECT_EQ(read(n), pattern(n, 100)) << n;
}

TEST_F(DiskArrayTest, OneMemberFileIsThePathWithTheSuffix) {
  close();
  ASSERT_EQ(take_error(bv_disk_array_create(&array, nullptr, path().c_str(), ".dat", 1, 0, 1, 64, 0, false, nullptr,
                                            &changed, log.log())),
            "");
  write(0, 3);
  close();
  EXPECT_EQ(fs::file_size(path() + ".dat"), 192u);
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_BV_ASSERT((void)bv_disk_array_create(&array, nullptr, path().c_str(), ".dat", 1, 0, 2, 64, 0, false, nullptr,
                                              &changed, log.log()),
                   "blocks_per_run can't be set if max_file_count is 1");
}

TEST_F(DiskArrayTest, ParameterRules) {
  struct Case {
    uint32_t files;
    uint64_t max_size;
    uint64_t run;
    const char* message;
  };
  // By the messages, 256 files means no limit on the count. Either the file count or the file size
  // has to be limited, but not both, and a size limit also rules out runs longer than one block.
  const Case cases[] = {
      {257, 0, 1, "Maximum files greater than allowed."},
      {4, 10, 1, "max_file_count can't be limited if max_file_size is."},
      {256, 10, 2, "blocks_per_run not ignored when it ought."},
      {256, 0, 1, "max_file_count can't be unlimited if max_file_size is not."},
  };
  for (const Case& c : cases) {
    EXPECT_BV_ASSERT((void)bv_disk_array_create(&array, nullptr, path().c_str(), ".dat", c.files, c.max_size, c.run,
                                                64, 0, false, nullptr, &changed, log.log()),
                     c.message);
  }
}

TEST_F(DiskArrayTest, AffinityKeys) {
  char key[8];
  bv_disk_array_affinity_key("AB", 12, log.log(), key);
  // The key is eight bytes without a terminator, a zero-filled prefix of four and four digits,
  // hence the explicit length. The literal is split because "\0" followed directly by digits would
  // be read as a longer octal escape.
  EXPECT_EQ(std::string(key, 8), std::string("AB\0\0" "0012", 8));
  bv_disk_array_affinity_key("BPIX", 10012, log.log(), key);
  // Only the last four digits fit: 10012 becomes 0012, the same key as file 12, which is why it is
  // logged.
  EXPECT_EQ(std::string(key, 8), "BPIX0012");
  EXPECT_TRUE(logged("Affinity with prefix BPIX for file number 10012 wrapped around."));
  EXPECT_BV_ASSERT(bv_disk_array_affinity_key("", 1, log.log(), key), "Invalid arguments.");
  EXPECT_BV_ASSERT(bv_disk_array_affinity_key("ABCDE", 1, log.log(), key), "Invalid arguments.");
  // Files made with a prefix open like any other.
  ASSERT_EQ(open(3, 1, 64, 0, "AB"), "");
  write(0, 4);
  EXPECT_EQ(read(3), pattern(3, 64));
}

// ---- Growth and reads ----

TEST_F(DiskArrayTest, WritingFarAheadZeroFillsTheGap) {
  ASSERT_EQ(open(3, 2, 64, 4), "");
  // The array is still empty, so blocks 0 to 99 come into being as zeros.
  write(100, 1);
  EXPECT_EQ(bv_disk_array_get_block_count(array), 101u);
  EXPECT_GE(bv_disk_array_get_allocated_blocks(array), 101u);
  // The reserve grows by whole rounds: 3 files times 2 blocks per run.
  EXPECT_EQ(bv_disk_array_get_allocated_blocks(array) % (3 * 2), 0u);
  EXPECT_EQ(read(0, 100), Bytes(6400, '\0'));
  EXPECT_EQ(read(100), pattern(100, 64));
  // Past the count, below the capacity: zeros.
  uint64_t capacity = bv_disk_array_get_allocated_blocks(array);
  // Must hold before block 101 is read, because a read beyond the capacity asserts instead of
  // returning zeros, as shown below.
  ASSERT_GT(capacity, 101u);
  EXPECT_EQ(read(101), Bytes(64, '\0'));
  Bytes buffer(64, '?');
  bool flag = false;
  uint64_t bytes = 0;
  EXPECT_BV_ASSERT((void)bv_disk_array_read_blocks(array, nullptr, capacity + 50, 1, &flag, buffer.data(), &bytes),
                   "IO out of bounds.");
}

TEST_F(DiskArrayTest, BytesInsideABlock) {
  ASSERT_EQ(open(2, 1, 64), "");
  write(0, 2);
  ASSERT_EQ(take_error(bv_disk_array_write_in_block(array, nullptr, 1, 10, "xyz", 3)), "");
  Bytes b(5, '?');
  bool flag = false;
  // Reads one byte on either side of the three written at 10 to 12, to show that the neighbours
  // kept their pattern.
  ASSERT_EQ(take_error(bv_disk_array_read_in_block(array, nullptr, 1, 9, &flag, b.data(), 5)), "");
  EXPECT_EQ(b, pattern(1, 64).substr(9, 1) + "xyz" + pattern(1, 64).substr(13, 1));
  // Inside block 2 (the count): the partial block is no block yet.
  ASSERT_EQ(take_error(bv_disk_array_write_in_block(array, nullptr, 2, 0, "p", 1)), "");
  // Only whole blocks count. The byte went to file 0 behind block 0, making that file 64 + 1 bytes
  // long.
  EXPECT_EQ(bv_disk_array_get_block_count(array), 2u);
  EXPECT_EQ(fs::file_size(member(0)), 65u);
  // 62 + 3 = 65 would run one byte past the block.
  EXPECT_BV_ASSERT((void)bv_disk_array_write_in_block(array, nullptr, 1, 62, "xyz", 3),
                   "Attempt to write outside single block.");
  EXPECT_BV_ASSERT((void)bv_disk_array_read_in_block(array, nullptr, 1, 63, &flag, b.data(), 2),
                   "Attempt to read outside block.");
}

TEST_F(DiskArrayTest, TolerantReadsReadEveryGroupAndZeroWhatIsMissing) {
  ASSERT_EQ(open(2, 1, 64), "");
  write(0, 80);
  close();
  // File 1 loses its last 20 blocks behind the array's back.
  ASSERT_EQ(open(2, 1, 64), "");
  // Done while the array is open, so that the repair at open does not see the short file. File 1
  // keeps 20 blocks and 10 bytes of the next.
  ASSERT_EQ(truncate(member(1).c_str(), 20 * 64 + 10), 0);
  Bytes b(80 * 64, '?');
  bool flag = false;
  uint64_t bytes = 0;
  EXPECT_EQ(take_code(bv_disk_array_read_blocks(array, nullptr, 0, 80, &flag, b.data(), &bytes)), -1);
  EXPECT_EQ(bytes, 0u);
  // The flag works both ways: true going in allows missing bytes, and true coming out says that
  // some were missing.
  flag = true;
  ASSERT_EQ(take_error(bv_disk_array_read_blocks(array, nullptr, 0, 80, &flag, b.data(), &bytes)), "");
  EXPECT_TRUE(flag);
  for (uint64_t n = 0; n < 80; ++n) {
    Bytes expected = pattern(n, 64);
    // Odd block n is file 1's block n / 2. Block 41 is file block 20, of which 10 bytes remain;
    // from block 43 on nothing is left.
    if (n % 2 == 1 && n / 2 > 20) expected = Bytes(64, '\0');
    if (n == 41) expected = pattern(n, 64).substr(0, 10) + Bytes(54, '\0');
    EXPECT_EQ(b.substr(n * 64, 64), expected) << n;
  }
  // Back in shape for the close.
  ASSERT_EQ(truncate(member(1).c_str(), 40 * 64), 0);
}

TEST_F(DiskArrayTest, TruncateReleasesBlocks) {
  ASSERT_EQ(open(4, 2, 64), "");
  write(0, 10);
  uint64_t released = 7;
  uint64_t capacity = bv_disk_array_get_allocated_blocks(array);
  // Cutting at the capacity, which is not below the count, releases nothing. The 7 set above shows
  // that the call stores the zero.
  ASSERT_EQ(take_error(bv_disk_array_truncate(array, nullptr, capacity, &released)), "");
  EXPECT_EQ(released, 0u);
  ASSERT_EQ(take_error(bv_disk_array_truncate(array, nullptr, 5, &released)), "");
  EXPECT_EQ(released, 5u);
  EXPECT_EQ(bv_disk_array_get_block_count(array), 5u);
  // Blocks 0 to 4 remain: two each in files 0 and 1, block 4 in file 2, none in file 3.
  const uint64_t blocks[] = {2, 2, 1, 0};
  for (uint32_t f = 0; f < 4; ++f) EXPECT_EQ(fs::file_size(member(f)), blocks[f] * 64) << f;
  // Block 5 was just released, so this checks that the array can grow again from its cut end.
  write(5, 1, 'Q');
  EXPECT_EQ(read(5), pattern(5, 64, 'Q'));
}

// ---- Repair at open ----

TEST_F(DiskArrayTest, OpenCompletesATornBlockAndFillsHoles) {
  fs::create_directories(path());
  write_text(member(0), Bytes(3 * 64, 'x'));
  // Four and a half blocks. Completed to five, the file's last block is number 9, so the count
  // becomes 10 and file 0 needs five blocks too: its missing blocks 6 and 8 are filled with zeros.
  write_text(member(1), Bytes(4 * 64 + 32, 'y'));
  ASSERT_EQ(open(2, 1, 64), "");
  EXPECT_TRUE(changed);
  EXPECT_EQ(bv_disk_array_get_block_count(array), 10u);
  EXPECT_EQ(read_text(member(1)), Bytes(4 * 64 + 32, 'y') + Bytes(32, '\0'));
  EXPECT_EQ(read_text(member(0)), Bytes(3 * 64, 'x') + Bytes(2 * 64, '\0'));
}

TEST_F(DiskArrayTest, OpenDropsTrailingZeroBlocksAndSaysSo) {
  ASSERT_EQ(open(2, 2, 64), "");
  write(0, 6);
  Bytes zeros(2 * 64, '\0');
  // Blocks 6 and 7 both lie in file 1, making it 256 bytes long. They count while the array stays
  // open, but zero blocks at the end do not survive a reopen.
  ASSERT_EQ(take_error(bv_disk_array_write_blocks(array, nullptr, 6, 2, zeros.data())), "");
  EXPECT_EQ(bv_disk_array_get_block_count(array), 8u);
  close();
  ASSERT_EQ(open(2, 2, 64), "");
  EXPECT_EQ(bv_disk_array_get_block_count(array), 6u);
  EXPECT_TRUE(changed);
  EXPECT_TRUE(logged("Disk array file " + member(1) + " cut back from 256 bytes to 2 blocks."));
  close();
  // A sound array reopens unchanged.
  ASSERT_EQ(open(2, 2, 64), "");
  EXPECT_FALSE(changed);
}

// ---- Files by name ----

TEST_F(DiskArrayTest, ExistsDeleteAndRename) {
  bool exists = true;
  ASSERT_EQ(take_error(bv_disk_array_exists(path().c_str(), ".dat", 3, nullptr, log.log(), &exists)), "");
  EXPECT_FALSE(exists);
  ASSERT_EQ(open(3, 1, 64), "");
  write(0, 3);
  close();
  ASSERT_EQ(take_error(bv_disk_array_exists(path().c_str(), ".dat", 3, nullptr, log.log(), &exists)), "");
  EXPECT_TRUE(exists);
  // One missing member is enough for the array not to exist, yet the rename and the deletion below
  // still succeed without it.
  unlink(member(1).c_str());
  ASSERT_EQ(take_error(bv_disk_array_exists(path().c_str(), ".dat", 3, nullptr, log.log(), &exists)), "");
  EXPECT_FALSE(exists);
  std::string moved = dir / "moved";
  ASSERT_EQ(take_error(bv_disk_array_rename(path().c_str(), moved.c_str(), ".dat", 3)), "");
  EXPECT_TRUE(fs::exists(moved + "/0002.dat"));
  // A directory reached through a link: the link goes, the target stays.
  ASSERT_EQ(symlink(moved.c_str(), path().c_str()), 0);
  ASSERT_EQ(take_error(bv_disk_array_delete(path().c_str(), ".dat", 3, nullptr, log.log())), "");
  // symlink_status looks at the link itself, so even a dangling link left behind would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path())));
  EXPECT_TRUE(fs::exists(moved + "/0002.dat"));
  EXPECT_TRUE(logged("Deleting symbolic link rather than the directory: " + path() + "."));
  ASSERT_EQ(take_error(bv_disk_array_delete(moved.c_str(), ".dat", 3, nullptr, log.log())), "");
  EXPECT_FALSE(fs::exists(moved));
  // Deleting an array that is already gone is no error.
  ASSERT_EQ(take_error(bv_disk_array_delete(moved.c_str(), ".dat", 3, nullptr, log.log())), "");
  uint64_t bytes = 9;
  ASSERT_EQ(take_error(bv_disk_array_create_files(nullptr, path().c_str(), ".dat", nullptr, 3, 2, 64, 7, &bytes,
                                                  log.log())),
            "");
  EXPECT_EQ(bytes, 0u);
  EXPECT_TRUE(fs::exists(member(2)));
}

// ---- Quarantine ----

TEST_F(DiskArrayTest, QuarantineCopiesTheRunAroundABlock) {
  ASSERT_EQ(open(2, 3, 64), "");
  write(0, 30);
  bv_quarantine* q = nullptr;
  ASSERT_EQ(take_error(bv_quarantine_create(log.log(), (dir / "q").c_str(), 1 << 20, -1, &q)), "");
  bv_quarantine_event* e = nullptr;
  ASSERT_EQ(take_error(bv_quarantine_event_create(q, log.log(), "bad block", &e)), "");
  // Block 10: file 1 (blocks 3-5, 9-11, ...), file block 4, run from 3.
  ASSERT_EQ(take_error(bv_disk_array_quarantine_block(array, e, 10, "Slice from CHL.", log.log())), "");
  // The directory name already ends in a separator, so file names are appended directly.
  std::string d = bv_quarantine_event_get_directory(e);
  Bytes data = read_text(d + "00-attach.dat");
  EXPECT_EQ(data, read_text(member(1)).substr(2 * 64, 5 * 64));  // file blocks 2 to 6
  EXPECT_EQ(read_text(d + "00-attach.txt"),
            "Attaching \"Slice from CHL.\nBlocks 2 through 6 of size 64 from file " + member(1) +
                "\nCommand to extract original block:\n  dd if=XX-attach.dat of=entry.dat bs=64 count=1 skip=2\" "
                "for event \"bad block\".\n");
  // Block 10 is file block 4, and the copy starts two blocks earlier, so it sits at index 2,
  // matching skip=2 in the text.
  EXPECT_EQ(data.substr(2 * 64, 64), pattern(10, 64));
  // The event goes before the quarantine it was created in.
  bv_quarantine_event_destroy(e, log.log(), nullptr);
  bv_quarantine_destroy(q);
}

// ---- Writes cut by a crash ----

TEST_F(DiskArrayTest, StripedWriteCutAnywhereReopensAsAValidArray) {
  // Twice the 512 bytes at which the check expects a torn block to be split.
  constexpr uint32_t B = 1024;
  constexpr uint64_t kOld = 7;
  vvtest::CrashScenario s;
  s.prepare = [&] {
    close();
    // Every run has to start from the same seven blocks, so leftovers of the previous one are
    // removed. The directory may not exist yet, hence the ignored error.
    std::error_code ignored;
    fs::remove_all(path(), ignored);
    ASSERT_EQ(open(3, 2, B), "");
    write(0, kOld);
    close();
  };
  s.operation = [&] {
    ASSERT_EQ(open(3, 2, B), "");
    uint32_t size = B;
    Bytes all;
    // Blocks 5 and 6 overwrite old data and 7 to 12 are new. The later write of block 20 leaves 13
    // to 19 as a gap of zeros.
    for (uint64_t i = 5; i < 13; ++i) all += pattern(i, size, 'A');
    // Errors are dropped because the check judges the operation by the files it leaves.
    errstack_discard(bv_disk_array_write_blocks(array, nullptr, 5, 8, all.data()));
    Bytes far = pattern(20, size, 'A');
    errstack_discard(bv_disk_array_write_blocks(array, nullptr, 20, 1, far.data()));
    errstack_discard(bv_disk_array_close(array, nullptr, log.log()));
    // This close bypasses the fixture's own, so the pointer is cleared by hand; otherwise the next
    // open() would close the array again.
    array = nullptr;
  };
  int torn_seen = 0;
  s.check = [&](const vvtest::CrashCut* cut) {
    std::string at = cut == nullptr ? "whole" : std::to_string(cut->point) + (cut->torn ? " torn" : "");
    // Opening repairs what the cut left, so the checks below see the repaired array.
    ASSERT_EQ(open(3, 2, B), "") << at;
    uint64_t count = bv_disk_array_get_block_count(array);
    for (uint32_t f = 0; f < 3; ++f) {
      // Each file must hold exactly its share of the count, which rules out partial blocks and
      // holes between the files.
      EXPECT_EQ(fs::file_size(member(f)), bv_disk_array_file_share(array, f, count) * B) << at << " file " << f;
    }
    if (cut == nullptr) {
      EXPECT_EQ(count, 21u);
    }
    uint64_t capacity = bv_disk_array_get_allocated_blocks(array);
    // 24 blocks are four full rounds, so the range also covers blocks after the last one written.
    for (uint64_t i = 0; i < 24; ++i) {
      // A cut can leave a small capacity, and reading beyond it would assert. Such blocks count as
      // zeros.
      Bytes now = i < capacity ? read(i) : Bytes(B, '\0');
      Bytes before = i < kOld ? pattern(i, B) : Bytes(B, '\0');
      // For a block the operation doesn't touch, the written state equals the old one, so only its
      // old content passes.
      Bytes written = (i >= 5 && i < 13) || i == 20 ? pattern(i, B, 'A') : before;
      Bytes torn = written.substr(0, 512) + before.substr(512);
      bool ok = now == before || now == written || (cut != nullptr && cut->torn && now == torn);
      // Counts blocks that are truly mixed, new in the first half and old in the second, and equal
      // to neither whole state.
      torn_seen += now == torn && now != before && now != written;
      EXPECT_TRUE(ok) << at << " block " << i;
      if (cut == nullptr) {
        EXPECT_EQ(now, written) << i;
      }
    }
    close();
  };
  EXPECT_GT(vvtest::crash_sweep(s), 10u);
  // Without a single mixed block the sweep would never have tried the torn case, and its tolerance
  // above would be untested.
  EXPECT_GT(torn_seen, 0);
}

}  // namespace
