/*
 * Tests the status-record parser on made-up lines, the reader on a replaced read_setting, and both
 * on the real file of the running process. StatLine builds the text and ExpectStatLineFields
 * checks the values around the name and the size, so a shift by one field shows up. The real-file
 * tests compare against Field23, which finds the size by another route than the parser. The last
 * test feeds mutated lines to the parser and checks only its bounds.
 */
#include "lib_brisvane_c/low/proc_stat.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib_brisvane_c/fuzz_regression_test_util.h"
#include "lib_brisvane_c/low/low_misc.h"
#include "lib_brisvane_c/low/os.h"
#include "lib_brisvane_c/low/os_mem.h"

namespace {

using bv::low::ScopedOverride;

// A stat line as a 6.x kernel writes it (52 fields), with the command
// name and the fields 23 and 24 to fill in.
std::string StatLine(const std::string& name, const std::string& vsize = "8445952", const std::string& rss = "200") {
  // Most neighbouring fields that are checked differ in value, for example 1, 2 and 20 for user
  // time, system time and priority, so that a misplaced field is noticed.
  return "1234 (" + name +
         ") R 1 1234 1234 34816 1234 4194304 100 0 0 0 1 2 0 0 20 0 1 0 5000 " + vsize + " " + rss +
         " 18446744073709551615 94000000000000 94000000020000 140000000000000 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0 "
         "94000000030000 94000000031000 94000001000000 140000000001000 140000000001100 140000000001100 "
         "140000000004000 0\n";
}

// Fields 1 to 41 of the line as a reader must see them.
void ExpectStatLineFields(const bv_proc_stat& s) {
  EXPECT_EQ(s.pid, 1234);
  EXPECT_EQ(s.state, 'R');
  EXPECT_EQ(s.parent_pid, 1);
  EXPECT_EQ(s.terminal, 34816);
  EXPECT_EQ(s.flags, 4194304ul);
  EXPECT_EQ(s.minor_faults, 100ul);
  EXPECT_EQ(s.system_time, 2ul);
  EXPECT_EQ(s.priority, 20);
  EXPECT_EQ(s.thread_count, 1);
  EXPECT_EQ(s.start_time, 5000ull);
  // The largest 64-bit value fits only an unsigned conversion; a signed one would report ERANGE
  // and stop the parse at field 25.
  EXPECT_EQ(s.resident_limit, 18446744073709551615ul);
  EXPECT_EQ(s.code_start, 94000000000000ul);
  EXPECT_EQ(s.stack_start, 140000000000000ul);
  EXPECT_EQ(s.exit_signal, 17);
  EXPECT_EQ(s.processor, 3);
  EXPECT_EQ(s.policy, 0ul);
}

TEST(ProcStatParse, FieldsAfterAnyCommandName) {
  // Twenty characters more than the record can hold.
  const std::string long_name(120, 'n');
  const struct {
    const char* what;
    std::string text;
    int fields;
    const char* command;
    unsigned long vsize;
  } kCases[] = {
      {"plain name", StatLine("cat"), 41, "cat", 8445952},
      {"blank in the name", StatLine("a b"), 41, "a b", 8445952},
      {"parentheses in the name", StatLine("x) y (z"), 41, "x) y (z", 8445952},
      {"name of digits and blanks", StatLine("1 2 3 4"), 41, "1 2 3 4", 8445952},
      {"empty name", StatLine(""), 41, "", 8445952},
      {"newline in the name", StatLine("a\nb"), 41, "a\nb", 8445952},
      {"name beyond 100 characters", StatLine(long_name), 41, nullptr, 8445952},
      {"largest size", StatLine("cat", "18446744073709551615"), 41, "cat", 18446744073709551615ul},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    bv_proc_stat s;
    // The parser leaves unconverted fields untouched and relies on the caller to zero them.
    std::memset(&s, 0, sizeof s);
    EXPECT_EQ(bv_proc_stat_parse(c.text.c_str(), &s), c.fields);
    // A null command stands for the overlong name, of which the first 100 characters must remain.
    EXPECT_EQ(std::string(s.command), c.command ? c.command : std::string(100, 'n'));
    EXPECT_EQ(s.virtual_size, c.vsize);
    ExpectStatLineFields(s);
  }
}

TEST(ProcStatParse, ConversionStopsAtTheFirstBadField) {
  // The expected count is that of the fields before the bad one. In "12 (cat) R 1 1 one" the pid,
  // name, state and two numbers convert, which gives 5. The size 18446744073709551616 is one more
  // than 64 bits hold, so field 23 fails and 22 remain. The cut records end just before the size
  // or just before the resident pages, on either side of the limit that bv_proc_stat_get tests.
  const struct {
    const char* what;
    std::string text;
    int fields;
  } kCases[] = {
      {"empty", "", 0},
      {"blanks only", "  \n", 0},
      {"no number first", "abc (cat) R", 0},
      {"pid too large for an int", "2147483648 (cat) R", 0},
      {"pid only", "12", 1},
      {"no opening parenthesis", "12 cat) R 1", 1},
      {"no closing parenthesis", "12 (cat R 1 2 3", 1},
      {"nothing after the name", "12 (cat)", 2},
      {"state only", "12 (cat) R", 3},
      {"parent id beyond an int", "12 (cat) R 2147483648 1", 3},
      {"word where a number belongs", "12 (cat) R 1 1 one", 5},
      {"size beyond 64 bits", StatLine("cat", "18446744073709551616"), 22},
      {"record cut after field 22", StatLine("cat").substr(0, StatLine("cat").find(" 8445952")), 22},
      {"record cut after field 23", StatLine("cat").substr(0, StatLine("cat").find(" 200 ")), 23},
  };
  for (const auto& c : kCases) {
    bv_proc_stat s;
    std::memset(&s, 0, sizeof s);
    EXPECT_EQ(bv_proc_stat_parse(c.text.c_str(), &s), c.fields) << c.what;
  }
}

// ---- The file read through the seam ---------------------------------------

struct FakeFile {
  std::string text;
  int fail_stage = -1;  // 0 open, 1 read, 2 close; -1 none
  std::string path;
  size_t capacity = 0;
};
// Global because the table holds plain function pointers, which cannot carry state of their own.
FakeFile g_fake;

// Records what the reader asked for, then either fails at the chosen stage or delivers the
// prepared text.
long FakeReadSetting(const char* path, char* buffer, size_t capacity, int* stage) {
  g_fake.path = path;
  g_fake.capacity = capacity;
  if (g_fake.fail_stage >= 0) {
    *stage = g_fake.fail_stage;
    errno = EIO;
    return -1;
  }
  // Keeps to the contract of the real entry: at most capacity - 1 bytes, then a NUL.
  size_t n = std::min(g_fake.text.size(), capacity - 1);
  std::memcpy(buffer, g_fake.text.data(), n);
  buffer[n] = '\0';
  return static_cast<long>(n);
}

TEST(ProcStatRead, ResultsAndTheSizeFromTheFile) {
  // The override covers the whole test, so the direct read and both size queries below get the
  // fake text.
  ScopedOverride<decltype(bv_os_mem.read_setting)> fake(bv_os_mem.read_setting, FakeReadSetting);
  const struct {
    const char* what;
    std::string text;
    int fail_stage;
    int result;
    uint64_t size;
  } kCases[] = {
      {"whole record", StatLine("a b"), -1, 41, 8445952},
      {"cut after field 23", StatLine("cat").substr(0, StatLine("cat").find(" 200 ")), -1, 23, 8445952},
      {"cut after field 22", StatLine("cat").substr(0, StatLine("cat").find(" 8445952")), -1, 22, 0},
      {"nothing converts", "garbage", -1, -5, 0},
      {"empty file", "", -1, -5, 0},
      {"open fails", "", 0, -2, 0},
      {"read fails", "", 1, -4, 0},
      {"close fails", "", 2, -4, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Starts each case afresh, so a path or capacity recorded by the previous one cannot satisfy
    // the checks.
    g_fake = FakeFile{};
    g_fake.text = c.text;
    g_fake.fail_stage = c.fail_stage;
    bv_proc_stat s;
    // A non-zero pattern, so that a zero size after a failure can only come from the reader's own
    // clearing.
    std::memset(&s, 0x5A, sizeof s);
    EXPECT_EQ(bv_proc_stat_read(&s), c.result);
    EXPECT_EQ(g_fake.path, "/proc/" + std::to_string(getpid()) + "/stat");
    EXPECT_EQ(g_fake.capacity, 1024u);  // at most 1,023 bytes and the NUL
    if (c.result < 0) {
      EXPECT_EQ(s.virtual_size, 0u) << "the record is zeroed first";
    }
    // The size needs field 23: a record of 22 fields is a valid read with result 22, yet its size
    // is 0.
    EXPECT_EQ(bv_proc_stat_get(), c.size);
    EXPECT_EQ(low_process_size(), c.size);
  }
  EXPECT_EQ(bv_proc_stat_read(nullptr), -1);
}

// ---- The real file ---------------------------------------------------------

// Field 23 of the own stat file, found after this process's kernel name
// (PR_GET_NAME) instead of by the reader's rule.
uint64_t Field23() {
  // The kernel writes at most 16 bytes including the NUL, so the zeroed array always ends in one.
  char comm[17] = {};
  // This is the calling thread's name, while /proc/self/stat shows the main thread's; the search
  // works only when the two are the same.
  prctl(PR_GET_NAME, comm, 0, 0, 0);
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = text.find("(" + std::string(comm) + ") ");
  // No match gives the largest value, which no real size equals, so the comparison fails instead
  // of passing by chance.
  if (at == std::string::npos) return ~0ull;
  // The 3 covers the parentheses and the blank: for "cat" the text "(cat) " is 6 characters long,
  // and the rest starts at the state.
  std::istringstream rest(text.substr(at + std::strlen(comm) + 3));
  std::string field;
  // Starts at 3 because the state is field 3; after 21 extractions the string holds field 23.
  for (int i = 3; i <= 23; ++i) rest >> field;
  return std::stoull(field);
}

// Whether bv_proc_stat_get agrees with field 23; the size may move between
// two reads (an allocation), so a few tries are allowed.
bool SizeMatchesField23() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    uint64_t before = Field23();
    uint64_t got = bv_proc_stat_get();
    uint64_t after = Field23();
    // Only a reading between two equal ones is judged, as the size was then most likely steady.
    // Zero is refused because it is the failure result.
    if (before == after) return got == before && got != 0;
  }
  return false;
}

TEST(ProcStatRead, TheOwnProcess) {
  bv_proc_stat s;
  EXPECT_EQ(bv_proc_stat_read(&s), 41);
  EXPECT_EQ(s.pid, getpid());
  EXPECT_EQ(s.parent_pid, getppid());
  EXPECT_TRUE(SizeMatchesField23());
}

// A thread name with a blank once left the size at 0: the fields after the
// name were counted from the blank.
TEST(ProcStatRead, AChildRenamedWithABlank) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The rename happens in a child so that the test process keeps its own name for the other tests.
  if (child == 0) {
    prctl(PR_SET_NAME, "a b", 0, 0, 0);
    bv_proc_stat s;
    bool ok = bv_proc_stat_read(&s) == 41 && std::strcmp(s.command, "a b") == 0 && SizeMatchesField23();
    // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent, so
    // the child neither prints the parent's output again nor runs on into the test framework.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  pid_t done = 0;
  // 3000 tries with a pause of 10 ms give the limit of about 30 s; waitpid with WNOHANG returns 0
  // while the child still runs.
  for (int i = 0; i < 3000 && done == 0; ++i) {
    done = waitpid(child, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    kill(child, SIGKILL);
    // After SIGKILL the wait may block, since the child is bound to end; it also keeps a zombie
    // from staying behind.
    waitpid(child, &status, 0);
    FAIL() << "the child did not end within 30 s";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The fuzz target's seed corpus, so that every build runs what libFuzzer
// explores under clang.
TEST(ProcStatParse, SeedCorpusAndMutations) {
  std::vector<std::vector<uint8_t>> seeds;
  for (const std::string& t : {StatLine("cat"), StatLine("a b"), StatLine("x) y (z"), StatLine(std::string(120, 'n'))})
    seeds.emplace_back(t.begin(), t.end());
  // A fixed seed gives the same random sequence in every run, so a failure can be repeated.
  std::mt19937 rng(101);
  fuzz_regression(
      [](const uint8_t* data, size_t size) {
        // Mutated data may hold a NUL, in which case the parser sees only the text before it.
        std::string text(reinterpret_cast<const char*>(data), size);
        bv_proc_stat s;
        std::memset(&s, 0, sizeof s);
        int n = bv_proc_stat_parse(text.c_str(), &s);
        ASSERT_GE(n, 0);
        ASSERT_LE(n, 41);
        // The last byte of the name must stay NUL whatever the input, because at most 100
        // characters are copied.
        ASSERT_EQ(s.command[100], '\0');
      },
      seeds, rng, fuzz_regression_options{});
}

}  // namespace
