// First: it must come before any other use of <functional>.
#include "tests/std_regex.h"

#include "common/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Gives each test its own temporary root. dir_ lies three levels below it and is not created by
// SetUp, so LogOpen has to make the parents unless the test calls open_dir first to place files
// there. TearDown closes log_ before removing the tree; a null log_ is fine, so tests that expect
// a failed open need no cleanup.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vvlogtestXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/a/b/log";
  }
  void TearDown() override {
    LogClose(&log_);
    fs::remove_all(root_);
  }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  // A missing file reads as empty text, so use fs::exists to tell the two apart.
  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next step runs.
  static void put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
  }
  void open_dir() {
    fs::create_directories(dir_);
  }

  std::string root_, dir_;
  Log_t* log_ = nullptr;
};

// Keeps the arguments of the latest hook call only, while count adds up until a test resets
// g_hook.
struct HookSeen {
  int count = 0;
  int32_t level = -1;
  std::string file, text;
};
HookSeen g_hook;

void hook(int32_t level, const char* file, uint64_t, Log_t*, void*, const char* fmt, va_list ap) {
  char buf[256];
  vsnprintf(buf, sizeof buf, fmt, ap);
  g_hook.count++;
  g_hook.level = level;
  g_hook.file = file;
  g_hook.text = buf;
}

// Names match in any case, but a number given as text, such as "7", is not a level name and yields
// -1. A null log reports the default level 3.
TEST(LogLevels, NamesAndLookup) {
  struct Case {
    int32_t level;
    const char* name;
  } cases[] = {{0, "EMERGENCY"}, {3, "ERROR"}, {6, "INFO"}, {8, "TRACE"}, {9, "TRACE1"},
               {10, "UNKNOWN"},  {-1, "UNKNOWN"}};
  for (const Case& c : cases) EXPECT_STREQ(LogGetDebugLevelString(c.level), c.name);
  EXPECT_EQ(LogGetDebugLevelFromString("trace1"), 9);
  EXPECT_EQ(LogGetDebugLevelFromString("Debug"), 7);
  EXPECT_EQ(LogGetDebugLevelFromString("emergency"), 0);
  EXPECT_EQ(LogGetDebugLevelFromString("verbose"), -1);
  EXPECT_EQ(LogGetDebugLevelFromString("7"), -1);
  EXPECT_EQ(LogGetDebugLevelFromString(nullptr), -1);
  EXPECT_EQ(LogGetDebugLevel(nullptr), 3);
  EXPECT_EQ(LogSetDebugLevel(nullptr, 5), -1);
}

TEST_F(LogTest, OpensWithSafeModesAndWritesFormattedLines) {
  // With the umask cleared, the permissions checked below come from the modes that the log code
  // itself passes. The old mask is restored right after the open.
  mode_t old = umask(0);
  log_ = LogOpen(dir_.c_str(), "veverezu", hook);
  umask(old);
  ASSERT_NE(log_, nullptr);
  EXPECT_EQ(fs::status(dir_).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::read_symlink(file("veverezu.log")), file("veverezu0.log"));
  EXPECT_EQ(slurp(file("INDEX")), "0 ");

  g_hook = {};
  LogMessage(3, "/x/y/pgn_directory.cpp", 80, log_, nullptr, "failed %d\n", 7);
  LogMessage(4, "/x/y/pgn_directory.cpp", 81, log_, nullptr, "above level\n");
  EXPECT_EQ(g_hook.count, 2);  // the hook also sees the dropped message
  EXPECT_EQ(g_hook.level, 4);
  EXPECT_EQ(g_hook.file, "pgn_directory.cpp");
  EXPECT_EQ(g_hook.text, "above level\n");
  LogMessage(2, nullptr, 5, log_, nullptr, "no file\n");

  std::string text = slurp(file("veverezu0.log"));
  // Has to match the whole file, so it also proves that the level 4 message, above the default
  // level 3, was not written.
  std::regex line(
      "ERROR\t - \\d{8} \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\d+:\\d+ pgn_directory\\.cpp:80 failed 7\n"
      "CRITICAL\t - \\d{8} \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\d+:\\d+ \\?\\?\\?:5 no file\n");
  EXPECT_TRUE(std::regex_match(text, line)) << text;

  for (const char* name : {"INDEX", "veverezu0.log"}) {
    EXPECT_EQ(fs::status(file(name)).permissions(), fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }

  LogSetDebugLevel(log_, 8);
  LogMessage(8, "f.cpp", 1, log_, nullptr, "trace\n");
  EXPECT_NE(slurp(file("veverezu0.log")).find("TRACE\t"), std::string::npos);
}

TEST_F(LogTest, TrailingSlashGivesSameNamesAndEmptyIndexRestartsAtZero) {
  open_dir();
  put(file("INDEX"), "garbage");
  log_ = LogOpen((dir_ + "/").c_str(), "veverezu", nullptr);
  ASSERT_NE(log_, nullptr);
  EXPECT_STREQ(log_->directory, (dir_ + "/").c_str());
  // INDEX is overwritten in place and keeps its old tail, "0 rbage", so only the number and its
  // space are compared.
  EXPECT_EQ(slurp(file("INDEX")).substr(0, 2), "0 ");
  EXPECT_TRUE(fs::exists(file("veverezu0.log")));
}

// The plain file stands where the first parent belongs: mkdir accepts "a" as existing, then fails
// on "a/b" because "a" is not a directory.
TEST_F(LogTest, DirectoryThatCannotBeCreatedFails) {
  put(root_ + "/a", "a file in the way");
  EXPECT_EQ(LogOpen(dir_.c_str(), "veverezu", nullptr), nullptr);
}

TEST_F(LogTest, PlantedSymlinksAreNeverFollowed) {
  open_dir();
  std::string victim = root_ + "/victim";
  put(victim, "precious");
  // A link at the current-log name is replaced, not written through.
  fs::create_symlink(victim, file("veverezu.log"));
  log_ = LogOpen(dir_.c_str(), "veverezu", nullptr);
  ASSERT_NE(log_, nullptr);
  EXPECT_EQ(fs::read_symlink(file("veverezu.log")), file("veverezu0.log"));
  LogClose(&log_);
  // A link at a numbered file name makes the open fail.
  fs::remove(file("veverezu0.log"));
  fs::create_symlink(victim, file("veverezu0.log"));
  EXPECT_EQ(LogOpen(dir_.c_str(), "veverezu", nullptr), nullptr);
  EXPECT_EQ(slurp(victim), "precious");
  // So does a link at INDEX.
  fs::remove(file("veverezu0.log"));
  // With the link at the numbered file gone as well, INDEX is the only name left that can make the
  // open fail.
  fs::remove(file("INDEX"));
  fs::create_symlink(victim, file("INDEX"));
  EXPECT_EQ(LogOpen(dir_.c_str(), "veverezu", nullptr), nullptr);
  EXPECT_EQ(slurp(victim), "precious");
}

// Rotation scenarios: the INDEX and file sizes before the first message,
// and which file is current after it.
TEST_F(LogTest, RotationTable) {
  // 200 bytes is over the limit of 100 set below, so such a file counts as full, while the two
  // bytes of a small file leave room.
  const std::string full(200, 'x');
  // index is both the number in INDEX and the file the log opens first. In "next file", file 3 is
  // full, so the log moves to 4 and deletes 5; in "wraps to zero", 10 is followed by 0 and file 1
  // goes. want_kept lists files that the rotation must leave alone.
  struct Case {
    const char* what;
    int max_files;
    unsigned index;
    std::vector<unsigned> full_files;
    std::vector<unsigned> small_files;
    unsigned want_current;
    std::vector<unsigned> want_deleted;
    std::vector<unsigned> want_kept;
  } cases[] = {
      {"next file", 10, 3, {3}, {5}, 4, {5}, {3}},
      {"wraps to zero", 10, 10, {10}, {1}, 0, {1}, {10}},
      {"joins the file another process chose", 10, 3, {}, {4, 5}, 4, {}, {5}},
      {"all full: first reached after max_files attempts is emptied", 2, 0, {0, 1, 2}, {}, 1, {2},
       {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    open_dir();
    // The process's own file is full; INDEX may name another one.
    put(file("veverezu" + std::to_string(c.index) + ".log"), full);
    for (unsigned n : c.full_files) put(file("veverezu" + std::to_string(n) + ".log"), full);
    for (unsigned n : c.small_files) put(file("veverezu" + std::to_string(n) + ".log"), "s\n");
    put(file("INDEX"), std::to_string(c.index) + " ");
    log_ = LogOpen(dir_.c_str(), "veverezu", nullptr);
    ASSERT_NE(log_, nullptr);
    LogSetMaxFiles(log_, c.max_files);
    LogSetMaxSize(log_, 100);
    if (std::string(c.what).rfind("joins", 0) == 0) {
      // Another process has already moved INDEX on to file 4.
      put(file("INDEX"), "4 ");
    }
    // The size check follows the write, so "marker" still lands in the old file and triggers the
    // switch; "after" shows which file was chosen.
    LogMessage(3, "t.cpp", 1, log_, nullptr, "marker\n");
    LogMessage(3, "t.cpp", 2, log_, nullptr, "after\n");
    std::string cur = file("veverezu" + std::to_string(c.want_current) + ".log");
    EXPECT_NE(slurp(cur).find("after\n"), std::string::npos);
    EXPECT_EQ(std::stoul(slurp(file("INDEX"))), c.want_current);
    for (unsigned n : c.want_deleted)
      EXPECT_FALSE(fs::exists(file("veverezu" + std::to_string(n) + ".log"))) << n;
    for (unsigned n : c.want_kept)
      EXPECT_TRUE(fs::exists(file("veverezu" + std::to_string(n) + ".log"))) << n;
    if (std::string(c.what).rfind("joins", 0) == 0) {
      // Joining changes neither the link nor any file.
      EXPECT_EQ(fs::read_symlink(file("veverezu.log")), file("veverezu3.log"));
    } else {
      EXPECT_EQ(fs::read_symlink(file("veverezu.log")), cur);
    }
    // Closes the files before the next row wipes the directory, and leaves log_ null for the next
    // open.
    LogClose(&log_);
  }
}

// With a limit of one byte any written file is full, so only the message counter holds rotation
// back. Messages 2 to 10 all stay in file 1; message 11 is written there too, and its check then
// moves INDEX to 2.
TEST_F(LogTest, ChecksOnlyEveryTenthMessage) {
  open_dir();
  log_ = LogOpen(dir_.c_str(), "veverezu", nullptr);
  ASSERT_NE(log_, nullptr);
  LogSetMaxFiles(log_, 3);
  LogSetMaxSize(log_, 1);
  LogMessage(3, "t.cpp", 1, log_, nullptr, "m1\n");  // check 1: file 0 is full -> 1
  for (int i = 2; i <= 10; ++i) LogMessage(3, "t.cpp", 1, log_, nullptr, "m%d\n", i);
  EXPECT_EQ(std::stoul(slurp(file("INDEX"))), 1u);
  LogMessage(3, "t.cpp", 1, log_, nullptr, "m11\n");  // check 2
  EXPECT_EQ(std::stoul(slurp(file("INDEX"))), 2u);
}

TEST_F(LogTest, TwoProcessesShareOneDirectory) {
  open_dir();
  const int kMaxFiles = 4;
  pid_t kids[2];
  for (pid_t& kid : kids) {
    kid = fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
      // Each child opens its own log after the fork, so the two share nothing but the directory.
      // They leave through _exit, which skips the fixture's TearDown and so keeps the directory
      // for the parent to inspect.
      Log_t* log = LogOpen(dir_.c_str(), "veverezu", nullptr);
      if (log == nullptr) _exit(2);
      LogSetMaxFiles(log, kMaxFiles);
      LogSetMaxSize(log, 3000);
      for (int i = 0; i < 400; ++i) LogMessage(3, "t.cpp", 1, log, nullptr, "message %d\n", i);
      LogClose(&log);
      _exit(0);
    }
  }
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(kid, &status, 0), kid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  unsigned index = std::stoul(slurp(file("INDEX")));
  EXPECT_LE(index, static_cast<unsigned>(kMaxFiles));
  EXPECT_EQ(fs::read_symlink(file("veverezu.log")), file("veverezu" + std::to_string(index) + ".log"));
  int numbered = 0;
  // The twelve characters are the time with milliseconds, HH:MM:SS.mmm.
  std::regex line("ERROR\t - \\d{8} [0-9:.]{12} \\d+:\\d+ t\\.cpp:1 message \\d+");
  for (const auto& entry : fs::directory_iterator(dir_)) {
    std::string name = entry.path().filename();
    if (name == "INDEX" || name == "veverezu.log") continue;
    // Also fails on a temporary link left behind by a rotation.
    ASSERT_TRUE(std::regex_match(name, std::regex("veverezu[0-4]\\.log"))) << name;
    ++numbered;
    // Lines of the two writers never interleave, and no file grows far past
    // the limit (ten messages per writer at most).
    std::istringstream in(slurp(entry.path()));
    std::string l;
    while (std::getline(in, l)) EXPECT_TRUE(std::regex_match(l, line)) << l;
    // The bound is 3000 + 2 * 10 * 80 = 4600 bytes. A line here takes about 63 bytes with
    // five-digit ids, so 80 leaves some room.
    EXPECT_LT(fs::file_size(entry.path()), 3000u + 2 * 10 * 80);
  }
  // Five numbers are possible, 0 to 4, but every rotation deletes the file after the new one, so
  // at least one is absent.
  EXPECT_LE(numbered, kMaxFiles);
}

TEST_F(LogTest, GlobalLogAndCloseClearTheirPointers) {
  open_dir();
  log_ = LogOpen(dir_.c_str(), "veverezu", nullptr);
  ASSERT_NE(log_, nullptr);
  EXPECT_EQ(LogSetGlobal(log_), nullptr);
  EXPECT_EQ(LogGetGlobal(), log_);
  Log_t* copy = log_;
  LogClose(&copy);
  // LogClose cleared only the pointer it was given, copy; without this line TearDown would close
  // the freed record again.
  log_ = nullptr;
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(LogGetGlobal(), nullptr);
  LogCloseGlobal();  // no log: nothing happens
  LogMessage(3, "t.cpp", 1, LogGetGlobal(), nullptr, "dropped\n");
}

// 25 messages pass the points where a rotating log checks its size (1, 11 and 21), yet single_file
// makes LogCheckRotate return at once, so INDEX is never created. LogOpenFile does not create
// missing directories, so the last open fails.
TEST_F(LogTest, PlainFileLogNeverRotates) {
  open_dir();
  log_ = LogOpenFile(file("plain.log").c_str(), nullptr);
  ASSERT_NE(log_, nullptr);
  LogSetMaxFiles(log_, 2);
  LogSetMaxSize(log_, 1);
  for (int i = 0; i < 25; ++i) LogMessage(3, "t.cpp", 1, log_, nullptr, "m\n");
  EXPECT_FALSE(fs::exists(file("INDEX")));
  EXPECT_EQ(LogOpenFile((root_ + "/missing/x.log").c_str(), nullptr), nullptr);
}

}  // namespace
