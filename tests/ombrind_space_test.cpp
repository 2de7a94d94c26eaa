// End-to-end: space given back. Files written through a real mount of a
// real ombrind are deleted or overwritten; the server deletes the BLOBs no
// file names and compacts in the background, and the pool's disk use (as
// du counts it) comes back, while every remaining file reads back as
// written, also across kill -9 of the server.
//
// VV_SPACE_TEST_MIB sets the bytes of the large cases (default 96 MiB, so
// that a sanitizer build on two cores finishes in minutes; the full-size
// figures are the benchmark's).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/mount_file_util.h"
#include "tests/mount_fixture.h"
#include "tests/ombrind_fixture.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

uint64_t test_mib() {
  const char* v = std::getenv("VV_SPACE_TEST_MIB");
  const long n = v != nullptr ? std::strtol(v, nullptr, 10) : 0;
  return n > 0 ? static_cast<uint64_t>(n) : 96;
}

using vvtest::content;
using vvtest::du;
using vvtest::eventually;
using vvtest::same;
using vvtest::write_file;

class SpaceTest : public ::testing::Test {
 protected:
  void start(int n, const std::string& extra = "--compact-above 1 --release-grace-ms 300") {
    addr_ = vvtest::ip(n);
    extra_ = extra;
    server_ = std::make_unique<vvtest::Server>(addr_, extra);
    root_ = server_->dir.path();
    fs::create_directories(root_ + "/shares/s1");
    mnt_ = home_.path() + "/mnt";
    fs::create_directories(mnt_);
    const std::string creds = home_.path() + "/c.creds";
    std::ofstream(creds) << "username=alice\npassword=secret\n";
    chmod(creds.c_str(), 0600);
    ASSERT_TRUE(m_.start({"-o", "credentials=" + creds, addr_ + ":s1", mnt_}, mnt_, home_.path())) << m_.err();
  }
  void TearDown() override {
    if (m_.mounted()) m_.unmount();
  }
  void restart_after_kill() {
    server_->proc.kill_hard();
    ASSERT_TRUE(server_->proc.start(addr_, root_, extra_)) << server_->proc.output();
  }
  void KillRounds(const std::vector<char>& kept, uint64_t* base);
  std::string m(const std::string& rel) const { return mnt_ + "/" + rel; }
  uint64_t pool() const { return du(root_ + "/pool"); }
  // The pool's disk use has come back to within 10% and 8 MiB of base.
  bool back_to(uint64_t base) const { return pool() <= base + base / 10 + 8 * kMiB; }

  vvtest::TempDir home_;
  std::unique_ptr<vvtest::Server> server_;
  vvtest::Mount m_;
  std::string addr_, root_, mnt_, extra_;
};

// The last files go while the server still holds their descriptors for
// the commit that grows them (every commit interval): their BLOBs must go
// once the commit lets the descriptors go, with no further change to tell
// of it.
TEST_F(SpaceTest, DeletedFilesGiveTheirSpaceBackWithoutACommand) {
  start(170);
  // A file that stays, and must read back after every step.
  const std::vector<char> kept = content(1000, 3 * kMiB + 17);
  ASSERT_TRUE(write_file(m("kept"), kept));
  const uint64_t base = pool();
  const uint64_t total = test_mib() * kMiB;
  const size_t file = 8 * kMiB;
  std::vector<std::string> names;
  for (uint64_t i = 0; i * file < total; ++i) {
    names.push_back("f" + std::to_string(i));
    ASSERT_TRUE(write_file(m(names.back()), content(i, file))) << names.back();
  }
  ASSERT_GT(pool(), base + total / 2) << "the files' data went to the pool";
  for (const std::string& n : names) ASSERT_EQ(unlink(m(n).c_str()), 0) << n;
  EXPECT_TRUE(eventually([&] { return back_to(base); }, std::chrono::seconds(180)))
      << "pool " << pool() << " bytes, before the files " << base;
  EXPECT_TRUE(same(m("kept"), kept));
}

// The cases below need the release of BLOBs, and compaction only to show
// the space back.
TEST_F(SpaceTest, ACopyKeepsItsDataWhenTheOriginalGoes) {
  start(171);
  const std::vector<char> a = content(7, 5 * kMiB + 3);
  ASSERT_TRUE(write_file(m("a"), a));
  const std::vector<char> other = content(8, 2 * kMiB);
  ASSERT_TRUE(write_file(m("other"), other));
  // Read through the mount and written again: the copy is a file of its
  // own with the same content (the same BLOB, shared).
  ASSERT_TRUE(write_file(m("b"), vvtest::read_all(m("a"))));
  const uint64_t with_both = pool();
  ASSERT_EQ(unlink(m("a").c_str()), 0);
  ASSERT_EQ(unlink(m("other").c_str()), 0);
  // The other file's space comes back; the copy's stays and reads back.
  EXPECT_TRUE(eventually([&] { return pool() + kMiB < with_both; }, std::chrono::seconds(120)));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(same(m("b"), a));
  // Through a fresh mount too, so no cache of the kernel answers.
  ASSERT_EQ(m_.unmount(), 0);
  const std::string creds = home_.path() + "/c.creds";
  ASSERT_TRUE(m_.start({"-o", "credentials=" + creds, addr_ + ":s1", mnt_}, mnt_, home_.path())) << m_.err();
  EXPECT_TRUE(same(m("b"), a));
}

TEST_F(SpaceTest, AFileRewrittenInPlaceKeepsLessThanThreeTimesItsSize) {
  start(172);
  const uint64_t base = pool();
  // A sixth of the large cases' size, at most 64 MiB, rewritten twenty times:
  // the versions kept whole would take twenty times the size.
  const size_t size = static_cast<size_t>(std::max<uint64_t>(4, std::min<uint64_t>(64, test_mib() / 6)) * kMiB);
  std::vector<char> now;
  for (int round = 0; round < 20; ++round) {
    now = content(500 + round, size);
    ASSERT_TRUE(write_file(m("db"), now, false)) << round;
    ASSERT_TRUE(same(m("db"), now)) << round;
  }
  EXPECT_TRUE(eventually([&] { return pool() < base + 3 * size; }, std::chrono::seconds(180)))
      << "pool " << pool() - base << " bytes above the empty pool for a file of " << size;
  EXPECT_TRUE(same(m("db"), now));
}

// A file still open when its last name goes keeps its data until it is
// closed (the kernel keeps it under a hidden name meanwhile); a file
// renamed over another ends the other's name.
TEST_F(SpaceTest, AnOpenFileKeepsItsDataAndARenameOverEndsAName) {
  start(174);
  const std::vector<char> a = content(11, 3 * kMiB);
  const std::vector<char> b = content(12, 3 * kMiB);
  const std::vector<char> c = content(13, 3 * kMiB + 1);
  ASSERT_TRUE(write_file(m("a"), a));
  ASSERT_TRUE(write_file(m("b"), b));
  ASSERT_TRUE(write_file(m("c"), c));
  const int fd = open(m("a").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(unlink(m("a").c_str()), 0);
  // Several graces and sweeps later, with its only name a hidden one.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::vector<char> got(a.size());
  EXPECT_EQ(pread(fd, got.data(), got.size(), 0), static_cast<ssize_t>(got.size()));
  EXPECT_TRUE(got == a);
  const uint64_t before = pool();
  ASSERT_EQ(rename(m("c").c_str(), m("b").c_str()), 0);
  ASSERT_EQ(close(fd), 0);
  // a's and the old b's data go; the new b stays.
  EXPECT_TRUE(eventually([&] { return pool() + 4 * kMiB < before; }, std::chrono::seconds(120)))
      << "pool " << pool() << " bytes, before " << before;
  EXPECT_TRUE(same(m("b"), c));
}

// kill -9 of the server while it deletes BLOBs and while it compacts, ten
// rounds of four deleted files, with a file that stays; its pool's size
// before the rounds in *base.
void SpaceTest::KillRounds(const std::vector<char>& kept, uint64_t* base) {
  start(173);
  ASSERT_TRUE(write_file(m("kept"), kept));
  *base = pool();
  const size_t file = 4 * kMiB;
  for (int round = 0; round < 10; ++round) {
    std::vector<std::string> names;
    for (int i = 0; i < 4; ++i) {
      names.push_back("r" + std::to_string(round) + "-" + std::to_string(i));
      ASSERT_TRUE(write_file(m(names.back()), content(3000 + round * 10 + i, file))) << names.back();
    }
    for (const std::string& n : names) ASSERT_EQ(unlink(m(n).c_str()), 0) << n;
    // The kills spread over the release (it starts just past its grace)
    // and the compaction that follows it, wherever a slow machine puts
    // them.
    std::this_thread::sleep_for(std::chrono::milliseconds(350 + 130 * round));
    restart_after_kill();
    EXPECT_TRUE(eventually([&] { return same(m("kept"), kept); }, std::chrono::seconds(60))) << round;
  }
}

// What remains reads back after every kill, and nothing leaks: a kill
// between a delete's lowered counts and their cluster headers' write keeps
// blocks counted by no BLOB (about one run in six here without the
// recount the server runs after an unclean stop).
TEST_F(SpaceTest, KillNineWhileReleasingAndCompactingLosesAndLeaksNothing) {
  const std::vector<char> kept = content(2000, 4 * kMiB + 5);
  uint64_t base = 0;
  KillRounds(kept, &base);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(eventually([&] { return back_to(base); }, std::chrono::seconds(180)))
      << "pool " << pool() << " bytes, before the rounds " << base;
  EXPECT_TRUE(same(m("kept"), kept));
}

}  // namespace
