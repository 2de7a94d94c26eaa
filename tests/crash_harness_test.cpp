// The harness's own points, drops and tears, on a plain file.
#include "tests/crash_harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib_brisvane_c/file_test_util.h"
#include "lib_brisvane_c/low/os_file.h"

namespace {

// Three writes through the seam (two positioned, one at the position), a
// sync and a truncate.
void operation(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  std::string a(1000, 'a'), b(1000, 'b'), c(100, 'c');
  EXPECT_EQ(bv_os_file.pwrite(fd, a.data(), a.size(), 0), 1000);
  EXPECT_EQ(bv_os_file.pwrite(fd, b.data(), b.size(), 1000), 1000);
  // pwrite leaves the position at 0, so without this seek the next write would land over the first
  // bytes of the file.
  bv_os_file.lseek(fd, 2000, SEEK_SET);
  EXPECT_EQ(bv_os_file.write(fd, c.data(), c.size()), 100);
  EXPECT_EQ(bv_os_file.fdatasync(fd), 0);
  // Cuts the 2100 bytes back to all of a and the first 500 of b.
  EXPECT_EQ(bv_os_file.ftruncate(fd, 1500), 0);
  close(fd);
}

TEST(CrashHarness, CutsAndTearsEveryPointInOrder) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string path = dir / "f";
  const std::string a(1000, 'a'), b(1000, 'b'), c(100, 'c');
  std::vector<std::string> seen;
  vvtest::CrashScenario s;
  // Runs outside the recorder and not through the table, so it uses up no point.
  s.prepare = [&] { unlink(path.c_str()); };
  s.operation = [&] { operation(path); };
  s.check = [&](const vvtest::CrashCut* cut) {
    seen.push_back(cut == nullptr ? "whole" : std::to_string(cut->point) + (cut->torn ? "t" : "d"));
    std::string bytes = read_text(path);
    if (cut == nullptr) {
      EXPECT_EQ(bytes, a + b.substr(0, 500));
      return;
    }
    // What each cut leaves, written out by hand.
    const std::string expected[5][2] = {
        {"", a.substr(0, 512)},
        {a, a + b.substr(0, 512)},
        {a + b, a + b + c},
        {a + b + c, a + b + c},
        {a + b + c, a + b + c},
    };
    // The flag picks the column, 0 for dropped and 1 for torn. For point 2 the torn write has only
    // 100 bytes, under the 512 kept, so it lands whole; points 3 and 4 are a sync and a
    // truncation, where both columns agree.
    EXPECT_EQ(bytes, expected[cut->point][cut->torn]) << seen.back();
  };
  // Two pwrites, one write, one sync and one truncation; the lseek is not counted.
  EXPECT_EQ(vvtest::crash_sweep(s), 5u);
  EXPECT_EQ(seen, (std::vector<std::string>{"whole", "0d", "0t", "1d", "1t", "2d", "2t", "3d", "3t", "4d", "4t"}));
}

TEST(CrashHarness, LeavesTheSeamAsItWas) {
  bv_os_file_ops before = bv_os_file;
  {
    vvtest::CrashRecorder recorder(vvtest::CrashCut{0, false});
    EXPECT_NE(bv_os_file.pwrite, before.pwrite);
  }
  EXPECT_EQ(bv_os_file.pwrite, before.pwrite);
  EXPECT_EQ(bv_os_file.fdatasync, before.fdatasync);
}

}  // namespace
