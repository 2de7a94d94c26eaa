/*
 * Exercises the simple-file calls on real files in a scratch directory, and once with the write
 * entry of bv_os_file replaced to produce short writes. The fixture hands each test an
 * initialised, closed record and cleans it up afterwards. File contents are read back by path, so
 * the checks cover what reached the file and not just the return values.
 */
#include "lib_brisvane_c/simple_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "lib_brisvane_c/file_test_util.h"
#include "lib_brisvane_c/low/os_file.h"

namespace {

using bv::low::ScopedOverride;

class SimpleFileTest : public FileScratchTest {
 protected:
  void SetUp() override {
    FileScratchTest::SetUp();
    simple_file_initialize(&file);
  }
  void TearDown() override {
    // Finalising does not close the descriptor, so a test that stopped early at a failed ASSERT
    // would otherwise leak it.
    if (simple_file_is_open(&file)) simple_file_close(&file);
    simple_file_finalize(&file);
  }
  bv_simple_file file;
};

TEST_F(SimpleFileTest, OpenWriteSeekClose) {
  std::string path = dir / "s";
  ASSERT_TRUE(simple_file_open(&file, path.c_str(), false, false));
  int fd = file.fd;
  // Asking for truncation here must still be refused, with the first descriptor kept.
  EXPECT_FALSE(simple_file_open(&file, path.c_str(), true, false));
  EXPECT_EQ(file.fd, fd);
  EXPECT_TRUE(simple_file_write(&file, "hello", 5));
  EXPECT_TRUE(simple_file_write(&file, "", 0));
  // "hello" leaves the position at 5. Seeking to 1 and writing "E" gives "hEllo" with the position
  // at 2, and the seek to the end then puts "!" at offset 5.
  EXPECT_TRUE(simple_file_seek(&file, 1, -1));
  EXPECT_TRUE(simple_file_write(&file, "E", 1));
  EXPECT_TRUE(simple_file_seek(&file, 0, 1));
  EXPECT_TRUE(simple_file_write(&file, "!", 1));
  EXPECT_TRUE(simple_file_flush(&file));
  EXPECT_TRUE(simple_file_close(&file));
  EXPECT_FALSE(simple_file_is_open(&file));
  EXPECT_EQ(read_text(path), "hEllo!");
  // Truncate and append flags.
  ASSERT_TRUE(simple_file_open(&file, path.c_str(), true, true));
  EXPECT_TRUE(simple_file_write(&file, "ab", 2));
  // In append mode each write goes to the end of the file, so "c" lands after "ab" despite the
  // seek to the start.
  EXPECT_TRUE(simple_file_seek(&file, 0, -1));
  EXPECT_TRUE(simple_file_write(&file, "c", 1));
  EXPECT_TRUE(simple_file_close(&file));
  EXPECT_EQ(read_text(path), "abc");
  EXPECT_FALSE(simple_file_open(&file, (dir / "no/such").c_str(), false, false));
  // The open just above failed, so the record is still closed and these calls count as misuse.
  EXPECT_BV_ASSERT(simple_file_write(&file, "x", 1), "simple_file_write: File context is not open.");
  EXPECT_BV_ASSERT(simple_file_close(&file), "simple_file_close: File context is not open.");
  EXPECT_BV_ASSERT(simple_file_open(&file, nullptr, false, false), "simple_file_open: File name is a NULL pointer.");
}

TEST_F(SimpleFileTest, PathHelpers) {
  std::string path = dir / "p";
  EXPECT_FALSE(simple_file_exists(path.c_str()));
  EXPECT_EQ(simple_file_size(path.c_str()), 0u);
  // No filler asked for: nothing is created.
  EXPECT_TRUE(simple_file_append_rubbish(path.c_str(), 0, true));
  EXPECT_FALSE(simple_file_exists(path.c_str()));
  // 70000 is more than the 65536-byte filler buffer, so this needs two writes and checks the seam
  // between them.
  EXPECT_TRUE(simple_file_append_rubbish(path.c_str(), 70000, true));
  std::string content = read_text(path);
  ASSERT_EQ(content.size(), 70000u);
  const std::string pattern = "This constitutes rubbish bytes.\n";
  for (size_t at = 0; at < content.size(); at += pattern.size())
    ASSERT_EQ(content.compare(at, pattern.size(), pattern, 0, content.size() - at < 32 ? content.size() - at : 32), 0);
  // 69984 is 2187 whole patterns of 32 bytes, which leaves the first 16 bytes of the next one.
  EXPECT_EQ(content.substr(69984), pattern.substr(0, 16));
  EXPECT_TRUE(simple_file_append_rubbish(path.c_str(), 10, false));
  EXPECT_EQ(simple_file_size(path.c_str()), 70010u);

  write_text(path, std::string(50, 'x'));
  EXPECT_TRUE(simple_file_truncate(path.c_str(), 100));
  EXPECT_EQ(simple_file_size(path.c_str()), 50u);
  EXPECT_TRUE(simple_file_truncate(path.c_str(), -5));
  EXPECT_EQ(simple_file_size(path.c_str()), 0u);
  EXPECT_TRUE(simple_file_remove(path.c_str()));
  EXPECT_FALSE(simple_file_remove(path.c_str()));
}

TEST_F(SimpleFileTest, FinalizeLeavesTheDescriptorOpen) {
  bv_simple_file* heap = simple_file_create();
  ASSERT_TRUE(simple_file_open(heap, (dir / "h").c_str(), false, false));
  // The number is copied out first because destroying the record frees it. F_GETFD succeeds only
  // on an open descriptor, and the test then has to close it itself.
  int fd = heap->fd;
  simple_file_destroy(heap);
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(close(fd), 0);
}

// ==== Error paths through the OS seam ====

TEST_F(SimpleFileTest, ShortWritesFailAndAreNotContinued) {
  // The counter is static because a lambda that converts to a plain function pointer cannot
  // capture a local. It is reset by hand so that a repeated run in the same process starts from 0.
  static int writes;
  writes = 0;
  ScopedOverride w(bv_os_file.write, +[](int fd, const void* b, size_t n) -> ssize_t {
    ++writes;
    return ::write(fd, b, n / 2);
  });
  std::string path = dir / "w";
  ASSERT_TRUE(simple_file_open(&file, path.c_str(), false, false));
  // Two of the four bytes go out, so the call must fail, and a count of one shows that no second
  // write followed.
  EXPECT_FALSE(simple_file_write(&file, "abcd", 4));
  EXPECT_EQ(writes, 1);
  // The filler helper opens its own record on the path, so it does not matter that file is still
  // open.
  EXPECT_FALSE(simple_file_append_rubbish(path.c_str(), 100, false));
}

}  // namespace
