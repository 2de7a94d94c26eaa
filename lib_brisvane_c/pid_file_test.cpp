/*
 * Checks the PID file against real competing processes. A forked child takes the lock with plain
 * system calls and writes chosen content, then the test process calls pid_file_lock and compares
 * status, id, file pointer and error lines. Competition needs a second process because POSIX
 * record locks do not conflict within one. Each test works in its own temporary directory, and
 * outputs are often preset to wrong values to show that the call overwrites them.
 */
#include "lib_brisvane_c/pid_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/file_test_util.h"

namespace {

// A child process that locks path, writes content into it (with "$PID"
// standing for its own id) and holds the lock until it is killed.
class LockHolder {
 public:
  // The constructor returns only after the child has locked and written the file, or has failed;
  // callers must check ok() before relying on the lock.
  LockHolder(const std::string& path, const std::string& content) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
      // Zero start and length make the lock cover the whole file, however long it grows.
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      // The child leaves through _exit so that it does not run the exit handlers or flush the
      // output buffers it inherited from the test process.
      if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0) _exit(1);
      std::string text = content;
      size_t at = text.find("$PID");
      if (at != std::string::npos) text.replace(at, 4, std::to_string(getpid()));
      // Truncating removes what an earlier holder left, since the file outlives each holder within
      // a loop.
      if (ftruncate(fd, 0) != 0 || write(fd, text.data(), text.size()) < 0) _exit(1);
      // This byte tells the parent that lock and content are both in place.
      char c = 1;
      if (write(ready[1], &c, 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    // The parent must drop its own write end before reading; otherwise a child that exits early
    // would leave the read waiting forever instead of ending with 0 bytes.
    close(ready[1]);
    char c = 0;
    ok_ = pid_ > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  ~LockHolder() {
    // The guard matters because pid_ is -1 after a failed pipe or fork, and kill with -1 would
    // signal every process it may reach.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      // Waiting for the child to end ensures that its lock is gone before the next holder tries to
      // take it.
      waitpid(pid_, nullptr, 0);
    }
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

// The id of a process that has ended and been reaped.
pid_t EndedProcess() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  // Without reaping, the ended child would remain as a zombie and its id would still be in use.
  waitpid(pid, nullptr, 0);
  return pid;
}

class PidFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bv_file_test_init();
    ASSERT_TRUE(dir_.ok());
  }
  std::string Content() const { return read_text(path_); }

  TempDir dir_;
  // Must stay declared after dir_, from which it is initialised.
  std::string path_ = dir_ / "lock.pid";
};

TEST_F(PidFileTest, FreshOrAbandonedFileIsTakenAndHoldsOurId) {
  std::string expected = std::to_string(getpid());
  expected.resize(50, '\0');
  for (bool abandoned : {false, true}) {
    // The old text is longer than 50 bytes and starts with a longer number than most ids, so the
    // comparison below fails if any old digit survives in the field.
    if (abandoned) write_text(path_, "99999999 left by a process that ended without unlocking, longer than 50");
    pid_file_status status = PID_FILE_FAILED;
    uint32_t pid = 7;
    bv_file* file = nullptr;
    ASSERT_EQ(pid_file_lock(path_.c_str(), nullptr, &status, &pid, &file), nullptr);
    EXPECT_EQ(status, PID_FILE_TAKEN);
    EXPECT_EQ(pid, 0u);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(pid_file_get_file(file), file);
    EXPECT_EQ(Content().substr(0, 50), expected);
    if (abandoned) {
      ASSERT_EQ(pid_file_unlock_keep(file, nullptr), nullptr);
      EXPECT_TRUE(std::filesystem::exists(path_));
    } else {
      ASSERT_EQ(pid_file_unlock(file, nullptr), nullptr);
      EXPECT_FALSE(std::filesystem::exists(path_));
    }
  }
}

TEST_F(PidFileTest, FileHeldByAnotherProcessReportsItsHolder) {
  pid_t ended = EndedProcess();
  struct Case {
    std::string content;
    pid_file_status status;
  };
  // The recorded ids end in NUL bytes, in a newline followed by other text, and at the end of the
  // file. The stale case still has a live holder; only the id it recorded belongs to an ended
  // process.
  const Case cases[] = {
      {std::string("$PID") + std::string(20, '\0'), PID_FILE_RUNNING},
      {"$PID\nanything after the line", PID_FILE_RUNNING},
      {std::to_string(ended), PID_FILE_STALE},
  };
  for (const Case& c : cases) {
    LockHolder holder(path_, c.content);
    ASSERT_TRUE(holder.ok());
    pid_file_status status = PID_FILE_FAILED;
    uint32_t pid = 0;
    bv_file* file = nullptr;
    error_stack* error = pid_file_lock(path_.c_str(), nullptr, &status, &pid, &file);
    ASSERT_EQ(error, nullptr) << errstack_to_text(error, kErrstackSingleLine);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(status, c.status) << c.content;
    EXPECT_EQ(pid, static_cast<uint32_t>(c.status == PID_FILE_RUNNING ? holder.pid() : ended));
    EXPECT_TRUE(std::filesystem::exists(path_));  // a failed attempt leaves the file alone
  }
}

TEST_F(PidFileTest, HolderContentThatIsNoProcessIdIsAnError) {
  // The first value is 2^32, one more than 32 bits can hold; the second has a trailing space, and
  // the third is empty.
  for (const char* content : {"4294967296", "123 ", ""}) {
    LockHolder holder(path_, content);
    ASSERT_TRUE(holder.ok());
    pid_file_status status = PID_FILE_TAKEN;
    uint32_t pid = 5;
    bv_file* file = nullptr;
    error_stack* error = pid_file_lock(path_.c_str(), nullptr, &status, &pid, &file);
    ASSERT_NE(error, nullptr) << content;
    EXPECT_EQ(status, PID_FILE_FAILED);
    EXPECT_EQ(pid, 0u);
    EXPECT_EQ(errstack_code(error), -1);
    ASSERT_EQ(errstack_line_count(error), 3u);
    EXPECT_EQ(std::string(errstack_line(error, 1)), "Error reading from file \"" + path_ + "\".");
    EXPECT_STREQ(errstack_line(error, 2), "Error parsing PID from PID file.");
    errstack_destroy(error);
  }
}

TEST_F(PidFileTest, UnopenablePathIsAnError) {
  // Opening may create the file but not its missing parent directory.
  std::string path = dir_ / "missing/lock.pid";
  pid_file_status status = PID_FILE_TAKEN;
  uint32_t pid = 0;
  bv_file* file = nullptr;
  error_stack* error = pid_file_lock(path.c_str(), nullptr, &status, &pid, &file);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(status, PID_FILE_FAILED);
  EXPECT_STREQ(errstack_line(error, errstack_line_count(error) - 1), "Error opening PID file.");
  errstack_destroy(error);
}

}  // namespace
