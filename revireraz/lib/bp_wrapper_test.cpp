/*
 * Exercises the bp_wrapper functions, mostly on real files in a temporary directory, and checks
 * the code and lines of the returned error stack, the output values, and the counters moved in the
 * statistics object. A null return from a wrapper means success; a non-null error belongs to the
 * test, which destroys it. Each test gets a new directory, statistics object and log from the
 * fixture, so counter checks are totals since the start of that test. System failures are provoked
 * by replacing an entry of bv_os_file for one scope, which lets real set-up and clean-up surround
 * the failing call. Many wrappers take a flag for pool files that selects between two codes for
 * the same failure, so some tests run both values.
 */
#include "revireraz/lib/bp_wrapper.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_bitmap.h"
#include "lib_brisvane_c/bv_disk_bitmap.h"
#include "lib_brisvane_c/bv_shared_memory.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/condition.h"
#include "lib_brisvane_c/dirread.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/file_test_util.h"
#include "lib_brisvane_c/io_stat.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/os.h"
#include "lib_brisvane_c/low/os_file.h"
#include "lib_brisvane_c/mem_aligned.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/sf_md5.h"
#include "lib_brisvane_c/worker_threads.h"
#include "revireraz/lib/bp_statistics.h"

namespace {

using bv::low::ScopedOverride;

// Copies the text into std::string, so the result stays usable after errstack_destroy. Index 0 is
// the oldest line: front() is what was reported first and back() is what the outermost caller
// added.
std::vector<std::string> Lines(const error_stack* error) {
  std::vector<std::string> lines;
  for (uint64_t i = 0; i < errstack_line_count(error); ++i) lines.emplace_back(errstack_line(error, i));
  return lines;
}

// Matches a whole line at any depth of the stack; a line that merely contains the text does not
// count.
bool HasLine(const error_stack* error, const std::string& line) {
  for (const std::string& l : Lines(error))
    if (l == line) return true;
  return false;
}

// Log callback whose user pointer is the vector registered in SetUp. Messages of other levels are
// dropped, so a test can compare warnings_ exactly without being upset by other logging.
void Warnings(void* user, int level, const char*, const char*, const char*, const char*, unsigned,
              const char* message) {
  if (level == LOG_WARNING) static_cast<std::vector<std::string>*>(user)->emplace_back(message);
}

// Fixture owning the directory, statistics and log of a single test. googletest builds a new
// instance for each test, so neither counters nor warnings carry over.
class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bv_file_test_init();
    // A failure here leaves SetUp at once and skips the test body, but googletest still runs
    // TearDown, with stats_ and log_ at their null defaults.
    ASSERT_TRUE(temp_.ok());
    stats_ = bp_statistics_create();
    log_ = log_create(nullptr, "wrapper-test", nullptr);
    // The log keeps the address of warnings_, which stays valid because TearDown destroys the log
    // before the members go away.
    log_set_callback(log_, Warnings, &warnings_);
  }
  void TearDown() override {
    log_destroy(log_);
    bp_statistics_destroy(stats_);
  }

  // dir_ ends in a slash, so plain joining is enough. The result is a temporary: Path(x).c_str()
  // holds only until the end of the full expression, so a test that needs the pointer or text for
  // longer keeps a named string.
  std::string Path(const char* name) const { return dir_ + name; }
  void Write(const char* name, const std::string& bytes) const { write_text(Path(name), bytes); }
  int64_t Stat(uint32_t id) const { return bp_statistics_get(stats_, id); }

  TempDir temp_;
  // Initialised from temp_, so it must stay declared after it; members are built in declaration
  // order.
  std::string dir_ = temp_.path() + "/";
  bp_statistics_t* stats_ = nullptr;
  bv_log* log_ = nullptr;
  std::vector<std::string> warnings_;
};

// The code is rewritten in place and the lines are left alone. The flag matters for some
// foundation codes only: 50007 becomes 10014 for a pool file and 10015 otherwise, and 50000
// becomes 10007 or 11, while 50010 and 50014 give the same result either way. A code such as -1
// ends up as the general 11.
TEST_F(WrapperTest, ErrorMappingByFoundationCodeAndPoolFlag) {
  struct Case {
    int32_t foundation;
    bool pool_file;
    int32_t expected;
  };
  const Case cases[] = {
      {50007, true, 10014}, {50007, false, 10015}, {50010, true, 10009}, {50010, false, 10009},
      {50014, true, 6},     {50014, false, 6},     {50000, true, 10007}, {50000, false, 11},
      {50005, true, 10007}, {-1, false, 11},
  };
  for (const Case& c : cases) {
    error_stack* error = errstack_create(c.foundation, "foundation line");
    errstack_add(error, "caller line");
    bp_wrapper_set_error_code(error, c.pool_file);
    EXPECT_EQ(errstack_code(error), c.expected) << c.foundation << " pool " << c.pool_file;
    EXPECT_EQ(Lines(error), (std::vector<std::string>{"foundation line", "caller line"}));
    errstack_destroy(error);
  }
  bp_wrapper_set_error_code(nullptr, true);  // success stays success
}

TEST_F(WrapperTest, OpenFailingForLackOfSpaceGetsDiskOrFileFullAndIsNotCounted) {
  // The unary plus turns the captureless lambda into a plain function pointer, the form the table
  // entry has. The replacement covers both rounds of the loop.
  ScopedOverride open(bv_os_file.open, +[](const char*, int, mode_t) -> int {
    errno = ENOSPC;
    return -1;
  });
  for (bool pool_file : {true, false}) {
    // Starts as a non-null dummy, so the null check below proves that the failed open cleared the
    // output.
    bv_file* file = reinterpret_cast<bv_file*>(1);
    error_stack* error =
        bp_wrapper_file_open(stats_, log_, pool_file, Path("f").c_str(), FILE_RDWR | FILE_BINARY, &file);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(errstack_code(error), pool_file ? 10014 : 10015);
    // The flags lack FILE_CREATE, so the line about creating must be absent; the next test passes
    // that flag and expects it.
    EXPECT_FALSE(HasLine(error, "Error creating file \"" + Path("f") + "\"."));
    errstack_destroy(error);
  }
  // Only an open that succeeds is counted here, so two failed attempts leave zero.
  EXPECT_EQ(Stat(BP_STAT_OPEN_COUNT), 0);
}

TEST_F(WrapperTest, CreatingInMissingDirectoryAddsCreateLineBelowFoundationLines) {
  std::string path = Path("missing/f");
  bv_file* file = nullptr;
  error_stack* error =
      bp_wrapper_file_open(stats_, log_, false, path.c_str(), FILE_RDWR | FILE_CREATE | FILE_BINARY, &file);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(errstack_code(error), 11);
  std::vector<std::string> lines = Lines(error);
  // Demands at least one foundation line under the wrapper's own line, and stops before back()
  // could be used on an empty vector.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "Error creating file \"" + path + "\".");
  errstack_destroy(error);
}

TEST_F(WrapperTest, WriteSeekReadAndCloseAreCounted) {
  bv_file* file = nullptr;
  ASSERT_EQ(bp_wrapper_file_open(stats_, log_, true, Path("f").c_str(), FILE_RDWR | FILE_CREATE | FILE_BINARY,
                                 &file),
            nullptr);
  ASSERT_EQ(bp_wrapper_file_write(stats_, log_, true, file, "0123456789", 10), nullptr);
  ASSERT_EQ(bp_wrapper_file_write_line(stats_, log_, true, file, "abc"), nullptr);
  // Moves back to offset 2, because the writes left the position at the end. Four bytes from there
  // are "2345".
  ASSERT_EQ(bp_wrapper_file_seek(stats_, log_, true, file, 2, 0), nullptr);
  char buffer[4] = {};
  size_t got = 0;
  ASSERT_EQ(bp_wrapper_file_read(stats_, log_, true, file, buffer, sizeof buffer, &got), nullptr);
  EXPECT_EQ(std::string(buffer, got), "2345");
  ASSERT_EQ(bp_wrapper_file_close_named(true, file), nullptr);

  EXPECT_EQ(Stat(BP_STAT_OPEN_COUNT), 1);
  EXPECT_EQ(Stat(BP_STAT_WRITE_COUNT), 2);
  // 10 bytes from the plain write and 3 from "abc" make 13, so write_line counts its text with no
  // line terminator.
  EXPECT_EQ(Stat(BP_STAT_WRITE_BYTES), 13);
  EXPECT_EQ(Stat(BP_STAT_SEEK_COUNT), 1);
  EXPECT_EQ(Stat(BP_STAT_READ_COUNT), 1);
  EXPECT_EQ(Stat(BP_STAT_READ_BYTES), 4);
}

TEST_F(WrapperTest, FailedReadIsCountedWithNoBytes) {
  Write("f", "data");
  bv_file* file = nullptr;
  ASSERT_EQ(bp_wrapper_file_open(stats_, log_, false, Path("f").c_str(), FILE_RDONLY | FILE_BINARY | FILE_UNBUFFERED,
                                 &file),
            nullptr);
  {
    // The inner block limits the failing read to this one call, so the override has ended before
    // the file is closed.
    ScopedOverride read(bv_os_file.read, +[](int, void*, size_t) -> ssize_t {
      errno = EIO;
      return -1;
    });
    char buffer[4];
    // A value that no 4-byte read could return, so the zero check shows that the output was really
    // reset.
    size_t got = 99;
    error_stack* error = bp_wrapper_file_read(stats_, log_, true, file, buffer, sizeof buffer, &got);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(errstack_code(error), 10007);
    EXPECT_EQ(got, 0u);
    errstack_destroy(error);
  }
  ASSERT_EQ(bp_wrapper_file_close(false, file), nullptr);
  // A failed direct read still counts as one read, with zero bytes. Waiting on a read thread
  // differs: there a failure counts nothing.
  EXPECT_EQ(Stat(BP_STAT_READ_COUNT), 1);
  EXPECT_EQ(Stat(BP_STAT_READ_BYTES), 0);
}

TEST_F(WrapperTest, ReadLineBeyondMaximumNamesTheLineAndFile) {
  Write("lines", "short\nmuch too long\n");
  bv_file* file = nullptr;
  ASSERT_EQ(bp_wrapper_file_open(stats_, log_, false, Path("lines").c_str(), FILE_RDONLY | FILE_TEXT, &file), nullptr);
  rope* line = rope_create_from_text(nullptr);
  // "short\n" is 6 bytes and fits the maximum of 8; the line end stays in the result. The 1 is the
  // caller's line number, which the wrapper uses in its message, as the 2 below shows.
  ASSERT_EQ(bp_wrapper_file_read_line(stats_, log_, false, file, 1, line, 8), nullptr);
  EXPECT_STREQ(rope_data_const(line), "short\n");
  rope_clear(line);
  error_stack* error = bp_wrapper_file_read_line(stats_, log_, false, file, 2, line, 8);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(errstack_code(error), 11);
  EXPECT_TRUE(HasLine(error, "Maximum line length reached (8) on line 2."));
  EXPECT_EQ(Lines(error).back(), "Error reading from file \"" + Path("lines") + "\".");
  errstack_destroy(error);
  rope_destroy(line);
  ASSERT_EQ(bp_wrapper_file_close(false, file), nullptr);
  EXPECT_EQ(Stat(BP_STAT_READ_COUNT), 2);
  // The first line adds 6 bytes. The second is given up at the maximum of 8, and those 8 bytes
  // count although the call fails, making 14.
  EXPECT_EQ(Stat(BP_STAT_READ_BYTES), 6 + 8);
}

// A missing or short file is not an error for this call. The caller learns of it from the byte
// count and from a warning in the log, so code using it must check the count.
TEST_F(WrapperTest, ReadRangeOfMissingOrShortFileWarnsAndSucceeds) {
  char buffer[20];
  uint64_t bytes = 99;
  ASSERT_EQ(bp_wrapper_file_read_range(stats_, log_, true, Path("none").c_str(), 0, 20, 0, buffer, &bytes), nullptr);
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(warnings_, (std::vector<std::string>{"File \"" + Path("none") + "\" is missing."}));

  warnings_.clear();
  Write("ten", "0123456789");
  // 20 bytes are wanted and the file has 10, so the count is 10 and only that part of the buffer
  // is compared.
  ASSERT_EQ(bp_wrapper_file_read_range(stats_, log_, true, Path("ten").c_str(), 0, 20, 0, buffer, &bytes), nullptr);
  EXPECT_EQ(bytes, 10u);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  EXPECT_EQ(warnings_, (std::vector<std::string>{"File \"" + Path("ten") + "\" is truncated."}));

  // warnings_ collects over the whole test, so it is emptied before each step that checks it.
  warnings_.clear();
  ASSERT_EQ(bp_wrapper_file_read_range(stats_, log_, true, Path("ten").c_str(), 4, 3, 0, buffer, &bytes), nullptr);
  EXPECT_EQ(std::string(buffer, bytes), "456");
  EXPECT_TRUE(warnings_.empty());
  // The missing file adds no open, which leaves the two reads of "ten". Of those only the one at
  // offset 4 needs a seek; a range starting at 0 is read straight after the open.
  EXPECT_EQ(Stat(BP_STAT_OPEN_COUNT), 2);
  EXPECT_EQ(Stat(BP_STAT_SEEK_COUNT), 1);
}

// Only a missing file is softened to a warning; any other failure to open stays an error. The same
// ENOSPC that bp_wrapper_file_open reports as 10014 or 10015 comes back here as 10007 or 11.
TEST_F(WrapperTest, ReadRangeOtherOpenFailureGetsPoolOrFileCode) {
  ScopedOverride open(bv_os_file.open, +[](const char*, int, mode_t) -> int {
    errno = ENOSPC;
    return -1;
  });
  for (bool pool_file : {true, false}) {
    char buffer[4];
    uint64_t bytes = 0;
    error_stack* error =
        bp_wrapper_file_read_range(stats_, log_, pool_file, Path("f").c_str(), 0, 4, 0, buffer, &bytes);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(errstack_code(error), pool_file ? 10007 : 11);
    errstack_destroy(error);
  }
}

TEST_F(WrapperTest, LoadRopeCountsOneReadPerStartedMebibyte) {
  Write("big", std::string(3 << 20, 'x'));
  rope* r = rope_create_from_text(nullptr);
  ASSERT_EQ(bp_wrapper_file_load_rope(stats_, log_, true, Path("big").c_str(), 0, r), nullptr);
  EXPECT_EQ(rope_length(r), 3u << 20);
  // The count goes by size: exactly 3 MiB gives 4, one more than its number of whole mebibytes.
  EXPECT_EQ(Stat(BP_STAT_READ_COUNT), 4);
  EXPECT_EQ(Stat(BP_STAT_READ_BYTES), 3 << 20);
  EXPECT_EQ(Stat(BP_STAT_OPEN_COUNT), 1);

  rope_clear(r);
  // The limit of 100 cuts the load short, whereas 0 above loaded the whole file. Null statistics
  // are accepted and simply not counted.
  ASSERT_EQ(bp_wrapper_file_load_rope(nullptr, log_, true, Path("big").c_str(), 100, r), nullptr);
  EXPECT_EQ(rope_length(r), 100u);
  rope_destroy(r);
}

TEST_F(WrapperTest, LoadPartOfFileCountsOnSuccessAndReportsMissing) {
  Write("f", "0123456789");
  char buffer[8];
  // Starts as true, so the check after the call proves that the wrapper wrote false.
  bool missing = true;
  uint64_t bytes = 0;
  // From offset 3 a 10-byte file has 7 bytes left, fewer than the 8 the buffer can take. The short
  // result is a success, and 7 is also what the byte counter gets.
  ASSERT_EQ(bp_wrapper_file_load(stats_, log_, true, Path("f").c_str(), 3, 8, buffer, &missing, &bytes), nullptr);
  EXPECT_FALSE(missing);
  EXPECT_EQ(std::string(buffer, bytes), "3456789");
  EXPECT_EQ(Stat(BP_STAT_OPEN_COUNT), 1);
  EXPECT_EQ(Stat(BP_STAT_SEEK_COUNT), 1);
  EXPECT_EQ(Stat(BP_STAT_READ_BYTES), 7);

  // Unlike the range read, this call does return an error for a missing file; the flag lets the
  // caller tell that case from other failures. Nothing is counted, so the open count stays at 1.
  error_stack* error =
      bp_wrapper_file_load(stats_, log_, false, Path("none").c_str(), 0, 8, buffer, &missing, &bytes);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(missing);
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(errstack_code(error), 11);
  errstack_destroy(error);
  EXPECT_EQ(Stat(BP_STAT_OPEN_COUNT), 1);
}

TEST_F(WrapperTest, SaveWritesSyncedFileAndCounts) {
  int64_t written = 0;
  ASSERT_EQ(bp_wrapper_file_save(stats_, log_, true, Path("s").c_str(), FILE_BINARY, "hello", 5, &written), nullptr);
  EXPECT_EQ(written, 5);
  // The pointer for the written length may be null. Reading back exactly "hi" afterwards proves
  // that no tail of the longer "hello" is left, and the byte counter reaches 5 + 2 = 7.
  ASSERT_EQ(bp_wrapper_file_save(stats_, log_, true, Path("s").c_str(), FILE_BINARY | FILE_TRUNC, "hi", 2, nullptr),
            nullptr);
  EXPECT_EQ(read_text(Path("s")), "hi");
  EXPECT_EQ(Stat(BP_STAT_OPEN_COUNT), 2);
  EXPECT_EQ(Stat(BP_STAT_WRITE_COUNT), 2);
  EXPECT_EQ(Stat(BP_STAT_WRITE_BYTES), 7);
}

TEST_F(WrapperTest, CreateFileObjectOnExistingDirectoryGivesCodeTwo) {
  std::string sub = Path("sub/");
  ASSERT_EQ(bp_wrapper_create_file_object(stats_, log_, true, sub.c_str(), FT_DIRECTORY), nullptr);
  error_stack* error = bp_wrapper_create_file_object(stats_, log_, true, sub.c_str(), FT_DIRECTORY);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(errstack_code(error), 2);
  errstack_destroy(error);
  // Both calls count as an open, including the one that failed because the directory was there.
  EXPECT_EQ(Stat(BP_STAT_OPEN_COUNT), 2);

  bool exists = false;
  ASSERT_EQ(bp_wrapper_directory_exists(stats_, log_, sub.c_str(), &exists), nullptr);
  EXPECT_TRUE(exists);
  // An absent directory is an answer, not an error: the call succeeds and sets exists, still true
  // from the call before, to false.
  ASSERT_EQ(bp_wrapper_directory_exists(stats_, log_, Path("nothing/").c_str(), &exists), nullptr);
  EXPECT_FALSE(exists);
}

TEST_F(WrapperTest, DeleteCopyRenameAndTruncateCountAndMap) {
  Write("a", "abcdef");
  ASSERT_EQ(bp_wrapper_file_copy(stats_, log_, true, Path("a").c_str(), Path("b").c_str()), nullptr);
  EXPECT_EQ(Stat(BP_STAT_DELETE_COUNT), 0);
  // Each copy counts two opens, giving 4 after both. The second also counts a delete, because "b"
  // exists by then.
  ASSERT_EQ(bp_wrapper_file_copy(stats_, log_, true, Path("a").c_str(), Path("b").c_str()), nullptr);
  EXPECT_EQ(Stat(BP_STAT_DELETE_COUNT), 1);  // the target was replaced
  EXPECT_EQ(Stat(BP_STAT_OPEN_COUNT), 4);

  ASSERT_EQ(bp_wrapper_file_truncate(stats_, log_, true, Path("b").c_str(), 2), nullptr);
  EXPECT_EQ(std::filesystem::file_size(Path("b")), 2u);
  EXPECT_EQ(Stat(BP_STAT_TRUNCATE_COUNT), 1);

  ASSERT_EQ(bp_wrapper_rename(stats_, log_, true, Path("b").c_str(), Path("c").c_str()), nullptr);
  // The previous rename moved "b" away, so this one fails for want of a source. The stack then
  // holds the foundation line, the internal reference and the line naming both paths, in that
  // order.
  error_stack* error = bp_wrapper_rename(stats_, log_, false, Path("b").c_str(), Path("d").c_str());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(errstack_code(error), 11);
  std::vector<std::string> lines = Lines(error);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "Internal reference #5BD2D47A.");
  EXPECT_EQ(lines[2], "Error renaming file from \"" + Path("b") + "\" to \"" + Path("d") + "\".");
  errstack_destroy(error);
  EXPECT_EQ(Stat(BP_STAT_RENAME_COUNT), 2);  // counted before each attempt

  ASSERT_EQ(bp_wrapper_delete(stats_, log_, true, Path("c").c_str(), FT_FILE), nullptr);
  EXPECT_FALSE(std::filesystem::exists(Path("c")));
  // One delete comes from the copy that replaced its target and one from the call above.
  EXPECT_EQ(Stat(BP_STAT_DELETE_COUNT), 2);
  // Passing a directory breaks the wrapper's precondition, so it is caught by an assertion instead
  // of coming back as an error stack.
  EXPECT_BV_ASSERT((void)bp_wrapper_delete(stats_, log_, true, dir_.c_str(), FT_DIRECTORY),
                   "Wrapper does not capture dir delete stats.");
}

TEST_F(WrapperTest, DirectoryReadingTellsFilesFromOthers) {
  Write("file", "x");
  std::filesystem::create_directory(Path("sub"));
  bv_dirread* reader = nullptr;
  ASSERT_EQ(bp_wrapper_dirread_open(true, dir_.c_str(), &reader), nullptr);
  // A map, because directory entries come in no fixed order. Comparing it whole also proves that
  // no further entries, such as "." and "..", are reported.
  std::map<std::string, bool> seen;
  rope* name = rope_create_from_text(nullptr);
  for (;;) {
    bool end = false;
    bool is_file = false;
    ASSERT_EQ(bp_wrapper_dirread_next(true, reader, name, &end, &is_file), nullptr);
    // The end flag has to be looked at before name and is_file, since the call that reports the
    // end delivers no entry.
    if (end) break;
    seen[rope_data_const(name)] = is_file;
    rope_clear(name);
  }
  rope_destroy(name);
  ASSERT_EQ(bp_wrapper_dirread_close(true, reader), nullptr);
  EXPECT_EQ(seen, (std::map<std::string, bool>{{"file", true}, {"sub", false}}));

  error_stack* error = bp_wrapper_dirread_open(false, Path("none/").c_str(), &reader);
  ASSERT_NE(error, nullptr);
  // reader was last set by the successful open, so null here means that the failed open cleared
  // it.
  EXPECT_EQ(reader, nullptr);
  EXPECT_EQ(errstack_code(error), 11);
  errstack_destroy(error);
}

TEST_F(WrapperTest, SizeAndShrinkReportMissingFiles) {
  Write("f", std::string(1000, 'z'));
  uint64_t size = 0, allocated = 0, freed = 0;
  bool existed = false;
  ASSERT_EQ(bp_wrapper_file_size(true, Path("f").c_str(), &size, &allocated, &existed), nullptr);
  EXPECT_TRUE(existed);
  EXPECT_EQ(size, 1000u);
  // How much space the file system reserves for 1000 bytes varies, so only a lower bound is
  // checked.
  EXPECT_GE(allocated, size);

  // A missing file yields an error as well as existed == false, so a caller that tolerates absence
  // must test the flag and still destroy the error.
  error_stack* error = bp_wrapper_file_size(true, Path("none").c_str(), &size, &allocated, &existed);
  ASSERT_NE(error, nullptr);
  EXPECT_FALSE(existed);
  EXPECT_EQ(errstack_code(error), 10007);
  errstack_destroy(error);

  error = bp_wrapper_file_shrink(stats_, log_, true, Path("none").c_str(), &freed, &existed);
  ASSERT_NE(error, nullptr);
  EXPECT_FALSE(existed);
  errstack_destroy(error);
  // The shrink is counted even though its file was missing.
  EXPECT_EQ(Stat(BP_STAT_UNALLOC_COUNT), 1);
}

TEST_F(WrapperTest, AllocationCountsNewFilesAndBytes) {
  ASSERT_EQ(bp_wrapper_file_allocate(stats_, log_, true, Path("alloc").c_str(), 8192, true), nullptr);
  EXPECT_EQ(std::filesystem::file_size(Path("alloc")), 8192u);
  EXPECT_EQ(Stat(BP_STAT_ALLOC_NEW_COUNT), 1);
  EXPECT_EQ(Stat(BP_STAT_ALLOC_BYTES), 8192);

  // The names are ropes owned by the test; the bulk call leaves them alone, so they are destroyed
  // after it.
  bv_file_allocation list[2] = {{rope_create_from_text(Path("b1").c_str()), 100, FT_FILE},
                                {rope_create_from_text(Path("b2").c_str()), 200, FT_FILE}};
  ASSERT_EQ(bp_wrapper_file_bulk_allocate(stats_, log_, true, list, 2, true), nullptr);
  for (auto& entry : list) rope_destroy(entry.name);
  EXPECT_EQ(Stat(BP_STAT_BULK_ALLOC_COUNT), 1);
  EXPECT_EQ(Stat(BP_STAT_BULK_ALLOC_FILES_COUNT), 2);
  // Bulk bytes go into the same statistic as single allocations: 8192 + 100 + 200 = 8492. The call
  // and file counters are kept apart, at 1 and 2.
  EXPECT_EQ(Stat(BP_STAT_ALLOC_BYTES), 8192 + 300);
}

TEST_F(WrapperTest, NullStatisticsCountNothing) {
  Write("f", "abc");
  bool exists = false;
  ASSERT_EQ(bp_wrapper_file_exists(nullptr, nullptr, true, Path("f").c_str(), &exists), nullptr);
  EXPECT_TRUE(exists);
  ft_k kind = 0;
  ASSERT_EQ(bp_wrapper_file_get_type(nullptr, nullptr, Path("f").c_str(), true, &kind), nullptr);
  EXPECT_EQ(kind, FT_FILE);
  ASSERT_EQ(bp_wrapper_sync_directory(nullptr, nullptr, true, dir_.c_str()), nullptr);
  // The fixture's own statistics were not passed to any call above, so they must still be
  // untouched.
  EXPECT_EQ(Stat(BP_STAT_OPEN_COUNT), 0);
}

// The aligned calls report the size plus the alignment: 4096 + 512 = 4608 and 100 + 4096 = 4196.
// The trailing space in each expected text ends the number, so 4096 cannot match 40960.
TEST_F(WrapperTest, OutOfMemoryErrorsNameSiteAndRequest) {
  struct Case {
    const char* name;
    error_stack* (*call)(void** out);
    const char* requested;
  };
  const Case cases[] = {
      {"try_alloc", [](void** out) { return bp_wrapper_try_alloc("0A0B0C0D", 4096, out); }, "Requested 4096 "},
      {"try_alloc_aligned",
       [](void** out) { return bp_wrapper_try_alloc_aligned("0A0B0C0D", 4096, 512, out); }, "Requested 4608 "},
      {"alloc_aligned", [](void** out) { return bp_wrapper_alloc_aligned("0A0B0C0D", 100, 4096, out); },
       "Requested 4196 "},
  };
  for (const Case& c : cases) {
    void* out = reinterpret_cast<void*>(1);
    // The forced failure is armed just before the call and switched off right after it, so the
    // checks that follow run with normal allocation.
    mem_test_fail_allocation(1);
    error_stack* error = c.call(&out);
    mem_test_fail_allocation(0);
    ASSERT_NE(error, nullptr) << c.name;
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(errstack_code(error), 10008);
    std::vector<std::string> lines = Lines(error);
    EXPECT_EQ(lines.front(), "Internal reference #0A0B0C0D.");
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
    EXPECT_EQ(lines[1].rfind(c.requested, 0), 0u) << lines[1];
    EXPECT_EQ(lines.back(), "Out of memory.");
    errstack_destroy(error);
  }

  bv_array* array = nullptr;
  // The item size times 4 does not fit in 64 bits, so the call has to fail without any forced
  // failure. A null reference is printed as "NULL".
  error_stack* error = bp_wrapper_array_create(nullptr, UINT64_MAX / 2, 4, &array);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(array, nullptr);
  EXPECT_EQ(Lines(error).front(), "Internal reference #NULL.");
  errstack_destroy(error);

  ASSERT_EQ(bp_wrapper_array_create("0A0B0C0D", 4, 10, &array), nullptr);
  EXPECT_EQ(array_get_length(array), 10u);
  bv_array_destroy(array);
  void* block = nullptr;
  ASSERT_EQ(bp_wrapper_try_alloc_aligned("0A0B0C0D", 100, 64, &block), nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
  // No alignment is passed, yet the result must keep the 64 bytes of the original request. The
  // pointer goes in by address because the block may move.
  ASSERT_EQ(bp_wrapper_try_realloc_aligned("0A0B0C0D", &block, 5000), nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
  mem_aligned_free(block);
}

TEST_F(WrapperTest, Md5CheckComparesStoredDigest) {
  const char data[] = "revireraz";
  uint8_t digest[16];
  // 9 is the length without the terminating zero of the array; the later checks must use the same
  // length.
  sf_md5_buffer(data, 9, digest);
  EXPECT_TRUE(bp_wrapper_md5_check(data, 9, digest));
  // Flipping a single bit in the last byte proves that the comparison covers all 16 bytes.
  digest[15] ^= 1;
  EXPECT_FALSE(bp_wrapper_md5_check(data, 9, digest));
}

TEST_F(WrapperTest, SynchronisationObjectsAreCreated) {
  bv_mutex* mutex = nullptr;
  // The name is a printf-style format followed by its arguments.
  ASSERT_EQ(bp_wrapper_create_mutex(&mutex, "wrapper %s %d", "mutex", 7), nullptr);
  condition* cond = nullptr;
  ASSERT_EQ(bp_wrapper_create_condition(mutex, &cond), nullptr);
  // The condition was made with this mutex, so it goes first.
  condition_destroy_free(cond);
  bv_mutex_destroy_free(mutex);

  bv_thread* thread = nullptr;
  // Static, so that the captureless lambda can reach it and still convert to a plain function
  // pointer. The join below orders the thread's write before the read.
  static int ran = 0;
  ASSERT_EQ(bp_wrapper_thread_start([](void*) { ran = 1; }, nullptr, "wrap_test", &thread), nullptr);
  bv_thread_join(thread);
  EXPECT_EQ(ran, 1);
}

}  // namespace

namespace {

// The input numbers all differ, so a counter added to the wrong statistic shows up. New and
// extended allocations have separate counts but share one byte total: 800 + 1000 = 1800.
TEST_F(WrapperTest, FileStatsAddEveryCounterToItsStatistic) {
  bv_io_stat io;
  iostat_init(&io);
  iostat_add_opens(&io, 1);
  iostat_add_reads(&io, 2, 30);
  iostat_add_seeks(&io, 4);
  iostat_add_writes(&io, 5, 60);
  iostat_add_new_allocations(&io, 7, 800);
  iostat_add_extended_allocations(&io, 9, 1000);
  iostat_add_releases(&io, 11, 1200);
  iostat_add_unused_allocation(&io, 13);
  bp_statistics_add_file_stats(stats_, log_, &io);
  iostat_finalise(&io);
  const std::pair<uint32_t, int64_t> expected[] = {
      {BP_STAT_OPEN_COUNT, 1},        {BP_STAT_READ_COUNT, 2},        {BP_STAT_READ_BYTES, 30},
      {BP_STAT_SEEK_COUNT, 4},        {BP_STAT_WRITE_COUNT, 5},       {BP_STAT_WRITE_BYTES, 60},
      {BP_STAT_ALLOC_NEW_COUNT, 7},   {BP_STAT_ALLOC_EXISTING_COUNT, 9}, {BP_STAT_ALLOC_BYTES, 1800},
      {BP_STAT_UNALLOC_COUNT, 11},    {BP_STAT_UNALLOC_BYTES, 1200},  {BP_STAT_UNUSED_ALLOC_BYTES, 13},
  };
  for (const auto& [id, value] : expected) EXPECT_EQ(Stat(id), value) << id;
}

}  // namespace

namespace {

TEST_F(WrapperTest, WorkerThreadWaitsCountOnSuccessAndMapFailures) {
  bv_file* file = nullptr;
  ASSERT_EQ(bp_wrapper_file_open(stats_, log_, true, Path("w").c_str(),
                                 FILE_RDWR | FILE_CREATE | FILE_BINARY | FILE_UNBUFFERED, &file),
            nullptr);
  write_thread* writer = nullptr;
  ASSERT_EQ(bp_wrapper_write_thread_create(nullptr, file, &writer), nullptr);
  // Only starts the write. Its result, the counting and the mapping of a failure all come with the
  // matching wait.
  write_thread_write(writer, "abcdef", 6);
  ASSERT_EQ(bp_wrapper_write_thread_wait(stats_, log_, true, writer), nullptr);
  EXPECT_EQ(Stat(BP_STAT_WRITE_COUNT), 1);
  EXPECT_EQ(Stat(BP_STAT_WRITE_BYTES), 6);
  {
    // Must stay in force until the wait has returned, because the worker thread makes the system
    // call at some point in between.
    ScopedOverride write(bv_os_file.write, +[](int, const void*, size_t) -> ssize_t {
      errno = ENOSPC;
      return -1;
    });
    write_thread_write(writer, "gh", 2);
    error_stack* error = bp_wrapper_write_thread_wait(stats_, log_, true, writer);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(errstack_code(error), 10014);
    errstack_destroy(error);
  }
  // The failed write adds nothing, so the count is still the 1 from before.
  EXPECT_EQ(Stat(BP_STAT_WRITE_COUNT), 1);
  write_thread_destroy(writer);

  // The writes left the file position at the end, and the read thread continues from the current
  // position. Without going back to 0 it would find no data.
  ASSERT_EQ(bp_wrapper_file_seek(stats_, log_, true, file, 0, 0), nullptr);
  read_thread* reader = nullptr;
  ASSERT_EQ(bp_wrapper_read_thread_create(nullptr, file, &reader), nullptr);
  char buffer[16];
  size_t length = 0;
  bool end = false;
  read_thread_load(reader, buffer, sizeof buffer);
  ASSERT_EQ(bp_wrapper_read_thread_wait(stats_, log_, reader, &length, &end), nullptr);
  // The buffer may be looked at only after the wait, and only up to length: 6 of the 16 bytes
  // asked for.
  EXPECT_EQ(std::string(buffer, length), "abcdef");
  EXPECT_EQ(Stat(BP_STAT_READ_COUNT), 1);
  EXPECT_EQ(Stat(BP_STAT_READ_BYTES), 6);
  read_thread_destroy(reader);

  ASSERT_EQ(bp_wrapper_read_thread_create(nullptr, file, &reader), nullptr);
  {
    ScopedOverride read(bv_os_file.read, +[](int, void*, size_t) -> ssize_t {
      errno = EIO;
      return -1;
    });
    read_thread_load(reader, buffer, sizeof buffer);
    error_stack* error = bp_wrapper_read_thread_wait(stats_, log_, reader, &length, &end);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(errstack_code(error), 11);
    // length still held 6 from the successful wait, so zero shows that a failure resets it.
    EXPECT_EQ(length, 0u);
    errstack_destroy(error);
  }
  EXPECT_EQ(Stat(BP_STAT_READ_COUNT), 1);
  read_thread_destroy(reader);
  ASSERT_EQ(bp_wrapper_file_close(true, file), nullptr);

  hash_thread* hasher = nullptr;
  ASSERT_EQ(bp_wrapper_hash_thread_create(nullptr, 9, &hasher), nullptr);
  hash_thread_destroy(hasher);
}

}  // namespace

namespace {

TEST_F(WrapperTest, LockFileIsTakenOnceAndNamesAnotherHolder) {
  std::string path = Path("file_lock.txt");
  bv_file* handle = nullptr;
  ASSERT_EQ(bp_wrapper_lock_file(stats_, log_, path.c_str(), &handle), nullptr);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Stat(BP_STAT_OPEN_COUNT), 1);
  EXPECT_EQ(Stat(BP_STAT_READ_BYTES), 50);
  EXPECT_EQ(Stat(BP_STAT_WRITE_COUNT), 1);
  EXPECT_EQ(Stat(BP_STAT_WRITE_BYTES), 50);
  // Unlocking also removes the lock file, which counts as a delete.
  ASSERT_EQ(bp_wrapper_unlock_file(stats_, log_, handle), nullptr);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(Stat(BP_STAT_DELETE_COUNT), 1);

  // Another process holds the lock: the system refuses it to us.
  ScopedOverride lock(bv_os_file.fcntl_lock, +[](int, int, struct flock*) -> int {
    errno = EAGAIN;
    return -1;
  });
  // Yields a process ID that was valid but has ended. The waitpid is needed because an unreaped
  // child still counts as an existing process, and _exit keeps the child from running the test
  // program's exit handlers.
  pid_t ended = fork();
  if (ended == 0) _exit(0);
  waitpid(ended, nullptr, 0);
  struct Case {
    std::string recorded;
    std::string message;
  };
  // The test's own ID stands for a holder that is alive, and the ended child's ID for one that is
  // gone. The file says who held the lock; whether that process exists decides the message.
  const Case cases[] = {
      {std::to_string(getpid()), "It appears that the Revireraz is currently opened by a process with a process ID of " +
                                     std::to_string(getpid()) +
                                     ". Please wait until that process has closed the Revireraz."},
      {std::to_string(ended),
       "The Revireraz lock file is currently still locked, but it appears that the Revireraz is no longer open. "
       "Either wait for the operating system to free the lock or delete the lock file \"" +
           path + "\"."},
  };
  for (const Case& c : cases) {
    Write("file_lock.txt", c.recorded);
    error_stack* error = bp_wrapper_lock_file(stats_, log_, path.c_str(), &handle);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(errstack_code(error), 10002);
    // The message must be the only line, with no foundation text below it.
    EXPECT_EQ(Lines(error), (std::vector<std::string>{c.message}));
    errstack_destroy(error);
  }
  // A refused attempt must not write to the file, or it would overwrite the recorded ID of the
  // real holder. The count is still the 1 from the successful lock.
  EXPECT_EQ(Stat(BP_STAT_WRITE_COUNT), 1);
  // Statistics are required here, unlike in the wrappers that accept null.
  EXPECT_BV_ASSERT((void)bp_wrapper_lock_file(nullptr, log_, path.c_str(), &handle),
                   "bp_wrapper_lock_file: Statistics object is NULL.");
}

}  // namespace

namespace {

TEST_F(WrapperTest, SharedMemoryFailuresCarryTheCallersCode) {
  // Filled in by the create call and needed for both attaches, so it is destroyed last.
  rope* key = rope_create_from_text(nullptr);
  ASSERT_EQ(bv_shared_memory_create("bpwrap", 4096, 0600, BV_SHM_POSIX, key), nullptr);
  bv_shared_memory* segment = nullptr;
  ASSERT_EQ(bp_wrapper_shared_memory_attach(16, key, BV_SHM_POSIX, BV_SHM_READ_WRITE, &segment), nullptr);
  EXPECT_EQ(bv_shared_memory_length(segment), 4096u);
  // Removing a POSIX segment takes away its name while existing mappings stay valid, so the detach
  // after it still succeeds but a new attach with the same key fails.
  ASSERT_EQ(bv_shared_memory_remove(segment), nullptr);
  ASSERT_EQ(bp_wrapper_shared_memory_detach(16, segment), nullptr);

  // The segment is gone now.
  error_stack* error = bp_wrapper_shared_memory_attach(16, key, BV_SHM_POSIX, BV_SHM_READ_ONLY, &segment);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(segment, nullptr);
  // 16 is the code passed as the first argument, handed back unchanged; no mapping by pool flag
  // takes place.
  EXPECT_EQ(errstack_code(error), 16);
  errstack_destroy(error);
  rope_destroy(key);
}

TEST_F(WrapperTest, DiskBitmapCallsAreCountedAndMappedAsPoolFiles) {
  const std::string name = Path("bits");
  bv_disk_bitmap* bitmap = nullptr;
  bool created = false, repaired = false;
  uint64_t added = 0;
  ASSERT_EQ(bp_wrapper_disk_bitmap_open(stats_, log_, name.c_str(), 64, false, false, &bitmap, &created, &repaired,
                                        &added),
            nullptr);
  EXPECT_TRUE(created);
  EXPECT_EQ(added, 16u);
  const int64_t opens = Stat(BP_STAT_OPEN_COUNT);
  EXPECT_GE(opens, 2);  // data and counts files
  bv_bitmap* bits = bv_bitmap_create(64);
  bv_bitmap_set(bits, 1);
  // Writing run 2 of an empty bitmap also brings runs 0 and 1 into being. The write statistic
  // therefore shows three runs of 24 bytes, 72 in all.
  ASSERT_EQ(bp_wrapper_disk_bitmap_write_run(stats_, log_, bitmap, bits, 2, &added), nullptr);
  EXPECT_EQ(added, 2u * 32);  // runs 0 and 1 made with the default
  EXPECT_EQ(Stat(BP_STAT_WRITE_BYTES), 3 * 24);
  ASSERT_EQ(bp_wrapper_disk_bitmap_sync(stats_, log_, bitmap), nullptr);
  int64_t change = 0;
  ASSERT_EQ(bp_wrapper_disk_bitmap_truncate(stats_, log_, bitmap, 1, &change), nullptr);
  // Cutting back to one run drops runs 1 and 2, so the change is negative: 2 times 24 bytes, or
  // -48.
  EXPECT_EQ(change, -2 * 24);
  ASSERT_EQ(bp_wrapper_disk_bitmap_close(stats_, log_, bitmap), nullptr);

  // A damaged run: the caller's bits are cleared; damage is the engine's
  // corrupt-data code.
  std::fstream data(name + ".dat", std::ios::in | std::ios::out | std::ios::binary);
  data.put('\x7f');
  // Flushes the changed byte to the file before the bitmap is opened again.
  data.close();
  ASSERT_EQ(bp_wrapper_disk_bitmap_open(stats_, log_, name.c_str(), 64, false, false, &bitmap, &created, &repaired,
                                        &added),
            nullptr);
  bv_bitmap_set(bits, 5);
  error_stack* error = bp_wrapper_disk_bitmap_load(stats_, log_, bitmap, bits, 0, &added);
  ASSERT_NE(error, nullptr);
  // The open above still succeeds; the damage is found only when run 0 is loaded.
  EXPECT_EQ(errstack_code(error), 6);
  errstack_destroy(error);
  // Bits 1 and 5 were set before the load, so zero proves that a failed load clears the caller's
  // bitmap and leaves no stale bits to be taken for data.
  EXPECT_EQ(bv_bitmap_count(bits), 0u);
  EXPECT_EQ(added, 0u);
  ASSERT_EQ(bp_wrapper_disk_bitmap_close(stats_, log_, bitmap), nullptr);
  bv_bitmap_destroy(bits);

  ASSERT_EQ(bp_wrapper_disk_bitmap_delete(name.c_str()), nullptr);
  // Nothing is left to delete, which is an error here. No flag is passed, and the code is the one
  // for pool files.
  error = bp_wrapper_disk_bitmap_delete(name.c_str());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(errstack_code(error), 10007);
  errstack_destroy(error);
}

}  // namespace
