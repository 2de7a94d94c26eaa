/*
 * Tests path resolution, the effect of a configuration file on the log and client library, the
 * error for an unusable log directory, and rotation by two processes. The fixture gives its tests
 * a temporary root, a reset configuration and restored environment variables. The tests share the
 * process-wide log and configuration, so TearDown closes the log before deleting the directory
 * that may hold it.
 */
#include "common/pgn_logger.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/log.h"
#include "common/pgnconfig.h"
#include "lib/dm.h"
#include "lib/ost_mi.h"
#include "lib/util.h"

namespace fs = std::filesystem;

namespace {

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    const char* v = std::getenv(name);
    // had_ keeps a variable that was set but empty apart from one that was unset, so each is
    // restored as it was.
    if (v != nullptr) saved_ = v, had_ = true;
  }
  ~EnvGuard() {
    if (had_) setenv(name_, saved_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::string saved_;
  bool had_ = false;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vvloggerXXXXXX";
    // mkdtemp overwrites the X characters in place, which is why tmpl is a writable array and not
    // a pointer to a literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    pgn_config_reset();
  }
  void TearDown() override {
    // Also runs after a test whose Logger has already closed the log, so it has to accept that
    // none is installed.
    LogCloseGlobal();
    fs::remove_all(root_);
  }
  static std::string slurp(const fs::path& p) {
    // A file that cannot be opened yields an empty string, so the searches made on the text fail
    // instead of throwing.
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // As members, the guards save the variables before SetUp and restore them after TearDown, even
  // when an assertion ends the test early.
  EnvGuard home_{"HOME"}, data_{"XDG_DATA_HOME"}, config_{"XDG_CONFIG_HOME"};
  std::string root_;
};

TEST_F(LoggerTest, DirectoriesFollowXdgAndHome) {
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(log_directory("veverezu"), "/home/u/.local/share/veverezu/log");
  EXPECT_EQ(config_file_path("veverezu"), "/home/u/.config/veverezu/OrvantaPlugin.conf");
  EXPECT_EQ(config_directory("veverezu"), "/home/u/.config/veverezu");
  setenv("XDG_DATA_HOME", "/d", 1);
  setenv("XDG_CONFIG_HOME", "", 1);  // set but empty: used as it is
  EXPECT_EQ(log_directory("veverezu"), "/d/veverezu/log");
  EXPECT_EQ(config_directory("veverezu"), "/veverezu");
  unsetenv("HOME");
  EXPECT_FALSE(home_directory().empty());  // from the password database
}

TEST_F(LoggerTest, SetupAppliesConfigurationToLogAndLibrary) {
  setenv("HOME", root_.c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CONFIG_HOME");
  fs::create_directories(root_ + "/.config/veverezu");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // Logger reads it.
  std::ofstream(root_ + "/.config/veverezu/OrvantaPlugin.conf")
      << "DEBUG_LEVEL=DEBUG\nLOG_FILE_LIMIT=4\nLOG_LIMIT=40000\nTCP_NODELAY=1\nTCP_KEEPIDLE=30\n"
         "DMC_READ_AHEAD_SIZE_MB=8\nMI_REPLY_TIMEOUT=42\nBOGUS=1\n";
  {
    // The inner scope ends the Logger's life, closing the log before its file is read below.
    pgn::Logger logger("veverezu");
    Log_t* log = LogGetGlobal();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(LogGetDebugLevel(log), 7);
    EXPECT_EQ(log->max_files, 4);
    EXPECT_EQ(log->max_size, 40000u);
    int v = 0;
    EXPECT_EQ(dm_get_option(DM_OPT_TCP_NODELAY, &v, 4), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(dm_get_option(DM_OPT_TCP_KEEPIDLE, &v, 4), 0);
    EXPECT_EQ(v, 30);
    EXPECT_EQ(dm_get_read_ahead_mb(), 8);
    EXPECT_EQ(ost_mi_get_default_reply_timeout(), 42);
    EXPECT_TRUE(stdmsg_debug_enabled());
    // Library messages land in the same log.
    STDMSG_INFO("from the library %d\n", 5);
  }
  EXPECT_EQ(LogGetGlobal(), nullptr);
  std::string text = slurp(root_ + "/.local/share/veverezu/log/veverezu0.log");
  // The unknown option is reported in the log file itself, which works because setup_logging opens
  // the log before reading the configuration. The option does not stop the settings around it from
  // being applied.
  EXPECT_NE(text.find("ost_parse_line: Invalid option: BOGUS\n"), std::string::npos) << text;
  EXPECT_NE(text.find("from the library 5\n"), std::string::npos) << text;
}

TEST_F(LoggerTest, UnusableLogDirectoryFailsWithItsPath) {
  setenv("HOME", root_.c_str(), 1);
  // A regular file stands where a parent directory is needed, so the log directory cannot be
  // created below it, whatever the user's permissions.
  std::ofstream(root_ + "/data") << "a file";
  setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
  try {
    pgn::Logger logger("veverezu");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to initialize logger: Unable to setup logging at " +
                                         root_ + "/data/veverezu/log.");
  }
}

// Two daemons sharing one log directory rotate by the limits of their
// configuration file.
TEST_F(LoggerTest, TwoProcessesRotateByConfiguredLimits) {
  const std::string logs = root_ + "/log";
  const std::string conf = root_ + "/OrvantaPlugin.conf";
  std::ofstream(conf) << "LOG_LIMIT=32768\nLOG_FILE_LIMIT=3\n";
  pid_t kids[2];
  for (pid_t& kid : kids) {
    kid = fork();
    ASSERT_GE(kid, 0);
    // The child must leave through _exit: returning would run the rest of the test and the
    // fixture's TearDown in the child, deleting the directory the other processes still use.
    if (kid == 0) {
      try {
        setup_logging("veverezu", logs, conf);
      } catch (...) {
        _exit(2);
      }
      // Each message text is at least 31 bytes, so two writers produce 93000 bytes or more, over
      // twice the 32768 limit.
      for (int i = 0; i < 1500; ++i) PGN_LOG(3, "message number %d from a daemon\n", i);
      LogCloseGlobal();
      _exit(0);
    }
  }
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(kid, &status, 0), kid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  int numbered = 0;
  for (const auto& entry : fs::directory_iterator(logs)) {
    std::string name = entry.path().filename();
    if (name == "INDEX" || name == "veverezu.log") continue;
    ++numbered;
    // Four numbers are accepted although at most three files may remain, since the numbering can
    // run one past the file limit.
    EXPECT_TRUE(name == "veverezu0.log" || name == "veverezu1.log" || name == "veverezu2.log" ||
                name == "veverezu3.log")
        << name;
    // Ten messages per writer past the limit at most.
    EXPECT_LT(fs::file_size(entry.path()), 32768u + 2 * 10 * 120) << name;
  }
  EXPECT_GE(numbered, 2);  // it did rotate
  EXPECT_LE(numbered, 3);
  // INDEX holds the number of the current file, and the link must agree: with 2 in INDEX it points
  // to veverezu2.log.
  unsigned index = std::stoul(slurp(logs + "/INDEX"));
  EXPECT_EQ(fs::read_symlink(logs + "/veverezu.log"),
            logs + "/veverezu" + std::to_string(index) + ".log");
}

TEST(PgnLibraryLog, NullLogMeansProcessWideLog) {
  // Passes by returning normally. It runs outside the fixture and relies on earlier tests having
  // closed the process-wide log.
  pgn_library_log(nullptr, 3, "x.cpp", 1, "dropped %d\n", 1);  // no log installed: no effect
}

}  // namespace
