// The tar and cpio filters over archives made by the real tools: walking an
// archive from header to header finds every file's data exactly between a
// header and its boundary, and the padding after it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "lib_brisvane_c/bv_test_support.h"
#include "libfilter/bfst_filter_test_util.h"

namespace {

// Each test gets its own scratch directory with input files of chosen sizes. make archives them
// with a real tool, walk turns the scan results into data ranges, and expect_files compares those
// ranges with the contents remembered in files_.
class ArchiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bv_test_core_init(); }

  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char dir[] = "/tmp/bfst_archiveXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    ASSERT_EQ(mkdir((dir_ + "/in").c_str(), 0755), 0);
    // The fixed seed gives the files the same contents on every run.
    std::mt19937 rng(5);
    // The sizes sit around the padding edges: in 512-byte tar blocks 511 needs 1 byte of padding,
    // 512 none and 513 needs 511. In cpio's units of 4, sizes 511 and 513 need 1 and 3.
    for (size_t size : {0u, 1u, 511u, 512u, 513u, 1000u, 70000u}) {
      std::string name = "f" + std::to_string(size);
      std::string content(size, '\0');
      for (auto& c : content) c = char(rng());
      std::ofstream(dir_ + "/in/" + name, std::ios::binary).write(content.data(), std::streamsize(size));
      files_["in/" + name] = content;
    }
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf " + dir_).c_str()), 0); }

  Bytes make(const std::string& command) {
    std::string out = dir_ + "/archive";
    // The command runs inside dir_, so member names stay relative ("in/f511") and the tool must
    // write its output to a file called "archive" there.
    std::string cmd = "cd " + dir_ + " && " + command + " > /dev/null 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    std::ifstream in(out, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  struct Entry {
    uint64_t data_start;
    uint64_t data_end;
    uint64_t padding;
  };

  // Follows the archive from offset 0 while the filter finds headers.
  static std::vector<Entry> walk(Filter& f, const Bytes& archive, uint64_t unit) {
    std::vector<Entry> entries;
    int64_t at = 0;
    for (;;) {
      bfst_filter_result r = f.scan(archive, size_t(at));
      if (r.status != BFST_FILTER_HEADER) break;
      // Without a boundary, data_end falls back to the end of the header and the entry holds no
      // data. marker_type is read even when the scan reported no region, so this relies on the
      // result having started out cleared.
      Entry e{uint64_t(at) + r.header_length, uint64_t(r.boundary ? r.boundary_offset : at + r.header_length),
              r.marker_type == BFST_FILTER_MARK_PADDING ? r.marker_length : 0};
      if (r.marker_type == BFST_FILTER_MARK_PADDING) {
        EXPECT_EQ(uint64_t(r.marker_offset), e.data_end);
      }
      // Nothing may lie between the padding and the next header. With cpio, 513 data bytes are
      // followed by 3 of padding, and scanning resumes on a multiple of 4.
      EXPECT_EQ(uint64_t(r.next_offset), e.data_end + e.padding);
      EXPECT_EQ((e.data_end + e.padding) % unit, 0u);
      entries.push_back(e);
      at = r.next_offset;
    }
    return entries;
  }

  // Every file's bytes appear as the data of one entry.
  void expect_files(const Bytes& archive, const std::vector<Entry>& entries) {
    // Empty files are left out because any entry without data would match them. The others must
    // match exactly once, so data that is missed and data reported twice both fail.
    std::map<std::string, int> found;
    for (const auto& [name, content] : files_)
      for (const Entry& e : entries)
        if (e.data_end - e.data_start == content.size() && !content.empty() &&
            std::memcmp(content.data(), &archive[e.data_start], content.size()) == 0)
          ++found[name];
    for (const auto& [name, content] : files_)
      if (!content.empty()) {
        EXPECT_EQ(found[name], 1) << name;
      }
  }

  std::string dir_;
  std::map<std::string, std::string> files_;
};

TEST_F(ArchiveTest, TarFormats) {
  for (const char* format : {"ustar", "pax", "gnu"}) {
    SCOPED_TRACE(format);
    Bytes archive = make(std::string("tar --format=") + format + " -cf archive in");
    ASSERT_GT(archive.size(), 70000u);
    Filter tar("tar");
    auto entries = walk(tar, archive, 512);
    // This is a lower bound, since a pax archive can also carry extended headers, which walk
    // counts as entries of their own.
    EXPECT_GE(entries.size(), files_.size() + 1);  // the directory too
    expect_files(archive, entries);
  }
}

TEST_F(ArchiveTest, CpioNewc) {
  // sort fixes the member order, and the exit status that make checks is that of cpio, the last
  // command of the pipeline.
  Bytes archive = make("find in | sort | cpio -o -H newc -O archive");
  ASSERT_GT(archive.size(), 70000u);
  Filter cpio("cpio_newc");
  auto entries = walk(cpio, archive, 4);
  // Seven files, the directory and the trailer make 9 entries; the count is exact because newc
  // writes one header per member.
  EXPECT_EQ(entries.size(), files_.size() + 2);  // the directory and the trailer
  expect_files(archive, entries);
}

}  // namespace
