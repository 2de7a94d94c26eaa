/*
 * Exercises termination requests, child processes, the terminal reader and the small system
 * wrappers. Cases that change process-wide state run their bodies in a child through EXPECT_EXIT
 * and fold the checks into bools and one exit code, because a gtest expectation failing in the
 * child would not be recorded in the parent. Signals come from the process itself or from a forked
 * helper, and the results of ms_pause, ms_check_termination and ms_wait_process are compared as
 * text. Where real timing or a rare status would be needed, an entry of bv_os_proc or bv_os_clock
 * is replaced by a scripted function.
 */
#include "lib_brisvane_c/miscsys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "lib_brisvane_c/brislib.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/os_clock.h"
#include "lib_brisvane_c/low/os_proc.h"
#include "lib_brisvane_c/rope.h"

namespace {

// Signals, forks and the termination flags are process-wide: these cases
// run in fresh child processes.
class ProcessTest : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary again for each death test instead of only forking,
  // so flags or threads left by an earlier case are not inherited. Code that stands before the
  // death test in the same case is run again in the child.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Consumes the stack, so a result can be turned into text only once. An empty string means there
// was no error.
std::string text(error_stack* es) {
  if (!es) return "";
  std::string s = errstack_to_text(es, 3);
  errstack_destroy(es);
  return s;
}

// Polls a condition the signal thread makes true, for at most 10 s.
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    usleep(10000);
  }
  // One more look after the last sleep, so a condition that came true during it still counts.
  return pred();
}

// Forks a helper that sends sig to this process and exits.
void signal_from_other_process(int sig) {
  pid_t pid = fork();
  if (pid == 0) {
    kill(getppid(), sig);
    _exit(0);
  }
  int status;
  // Once the helper is reaped its kill call has been made, but the signal thread may not have
  // handled the signal yet. Callers therefore still have to pause or poll.
  waitpid(pid, &status, 0);
}

// SIGTERM must end the pause with the hard text. The later SIGINT sets the soft flag and becomes
// the reported signal, yet the second pause must return the same hard text, so a soft request does
// not displace a hard one.
TEST_F(ProcessTest, TermFromAnotherProcessWakesAPause) {
  EXPECT_EXIT(
      {
        bv_library_initialise();
        SyslogCapture syslog;
        ms_start_signal_thread();
        signal_from_other_process(SIGTERM);
        std::string r = text(ms_pause(60000));  // returns as soon as the request arrives
        // The signal thread sets the flags before it logs: wait for the line.
        bool logged = eventually([&] {
          // The searched text stops before the process id, which differs from run to run.
          // Comparing with 1 also rejects a line logged twice.
          return syslog.count_containing("Termination signal received: 15, source process id: ") == 1;
        });
        bool hard = ms_hard_termination_requested() && ms_termination_signal() == SIGTERM;
        signal_from_other_process(SIGINT);
        // A pause returns at once now (a hard request is pending), so the
        // second signal is awaited on its own.
        bool both = eventually([] { return ms_soft_termination_requested() && ms_termination_signal() == SIGINT; });
        std::string again = text(ms_pause(60000));
        ms_stop_signal_thread();
        _exit(logged && hard && both && r == "Hard terminating, operation cancelled. Internal reference #E398BDE2." &&
                      again == r
                  ? 0
                  : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// SIGHUP and SIGUSR1 would kill a process by default. Getting the soft text proves that they
// neither did so nor ended the pause with another result. After the stop the pipe descriptor must
// read -1.
TEST_F(ProcessTest, IntIsSoftAndIgnoredSignalsStayIgnored) {
  EXPECT_EXIT(
      {
        bv_library_initialise();
        ms_start_signal_thread();
        kill(getpid(), SIGHUP);
        kill(getpid(), SIGHUP);
        kill(getpid(), SIGUSR1);  // a stray wake-up must not break the stop below
        kill(getpid(), SIGINT);
        std::string r = text(ms_pause(60000));
        ms_stop_signal_thread();
        bool stopped = !ms_signal_thread_running() && ms_signal_pipe_fd() == -1;
        _exit(r == "Soft terminating, operation cancelled. Internal reference #92D222CC." && stopped ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// By default SIGUSR2 would kill the process too, so death by SIGSYS in particular shows that
// SIGUSR2 was ignored. If SIGSYS were swallowed, the exit with 0 after the pause would fail the
// case.
TEST_F(ProcessTest, OtherSignalsKeepTheirDefaultEffect) {
  EXPECT_EXIT(
      {
        bv_library_initialise();
        ms_start_signal_thread();
        kill(getpid(), SIGUSR2);  // ignored
        kill(getpid(), SIGSYS);   // default: the process dies of it
        ms_pause(60000);
        _exit(0);
      },
      ::testing::KilledBySignal(SIGSYS), "");
}

int g_polls = 0;
// The first call fails as if interrupted and later calls report a timeout, so a count of exactly 2
// means one retry.
int counting_poll(struct pollfd*, nfds_t, int) {
  ++g_polls;
  if (g_polls == 1) {
    errno = EINTR;
    return -1;
  }
  return 0;
}
uint64_t g_now_ns = 0;
// The first read gives 0 and the second 1000000 ns. Time moves only when the clock is read, so the
// 50 ms pause needs no real waiting.
int fake_clock(clockid_t, struct timespec* ts) {
  ts->tv_sec = static_cast<time_t>(g_now_ns / 1000000000);
  ts->tv_nsec = static_cast<long>(g_now_ns % 1000000000);
  g_now_ns += 1000000;  // each read advances one millisecond
  return 0;
}

// A pause of 0 must not poll at all, yet it still reports a pending request. The steps rise in
// rank: the cancel flag stays 1 while the soft text is expected, and the soft request stays set
// while the hard text is expected.
TEST_F(ProcessTest, PauseRetriesInterruptedPollsAndChecksFlags) {
  EXPECT_EXIT(
      {
        bv_test_core_init();
        bv::low::ScopedOverride<decltype(bv_os_proc.poll)> p(bv_os_proc.poll, counting_poll);
        bv::low::ScopedOverride<decltype(bv_os_clock.clock_gettime)> c(bv_os_clock.clock_gettime, fake_clock);
        bool zero = ms_pause(0) == nullptr && g_polls == 0;
        bool retried = ms_pause(50) == nullptr && g_polls == 2;
        volatile uint8_t cancel = 0;
        ms_set_thread_cancel_flag(&cancel);
        bool not_yet = ms_check_termination() == nullptr;
        cancel = 1;
        bool cancelled = text(ms_check_termination()) == "Operation has been terminated.";
        ms_request_soft_termination(2);
        std::string soft = text(ms_pause(0));
        ms_request_hard_termination(15);
        std::string hard = text(ms_pause(0));
        _exit(zero && retried && not_yet && cancelled && soft.find("Soft terminating") == 0 &&
                      hard.find("Hard terminating") == 0
                  ? 0
                  : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The signals are blocked before they are raised; otherwise SIGINT would kill the child at once.
// They stay pending, and the false argument leaves them uncounted while true turns them into
// requests.
TEST_F(ProcessTest, PendingSignalsAreCountedUnlessBlockedHere) {
  EXPECT_EXIT(
      {
        bv_test_core_init();
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGINT);
        sigaddset(&s, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &s, nullptr);
        raise(SIGINT);
        ms_check_pending_signals(false);
        bool ignored = !ms_termination_requested();
        ms_check_pending_signals(true);
        bool soft = ms_soft_termination_requested() && !ms_hard_termination_requested();
        raise(SIGTERM);
        ms_check_pending_signals(true);
        _exit(ignored && soft && ms_hard_termination_requested() && ms_termination_signal() == 15 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The exit status seen here is that of the parent, which ends inside ms_detach; the lines after
// the call run in the child. That is why the second part expects 1 and not the child's own 3.
// Status 5 means that ms_detach returned an error.
TEST_F(ProcessTest, DetachHandshake) {
  // The parent leaves with 0 once the detached child reports ready...
  EXPECT_EXIT(
      {
        bv_library_initialise();
        int fd = -1;
        if (ms_detach(&fd)) _exit(5);
        ms_detach_notify_parent(fd);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // ...and with 1 when the child ends before that.
  EXPECT_EXIT(
      {
        bv_library_initialise();
        int fd = -1;
        if (ms_detach(&fd)) _exit(5);
        _exit(3);
      },
      ::testing::ExitedWithCode(1), "");
}

// Reports success for the requested pid with a status that is neither an exit nor a kill. The low
// byte 0x7F marks a stop and 0x13 is signal 19; the whole is 4991 in decimal, the number in the
// expected assertion text.
int stopped_status(pid_t pid, int* status, int) {
  *status = 0x137F;  // stopped by SIGSTOP
  return pid;
}

// Returns an exit code, 0 when all cases hold, because it runs in the child of a death test.
// Mismatches go to stderr, as the exit code cannot say which case failed.
int wait_cases() {
  bv_library_initialise();
  struct Case {
    int how;  // exit code, or -signal
    std::string expect;
  };
  const Case cases[] = {{0, ""}, {3, "returned error code 3."}, {-SIGKILL, "terminated due to signal 9."}};
  bool all = true;
  for (const auto& c : cases) {
    pid_t pid = ms_fork_or_daemon(false);
    if (pid == 0) {
      // SIGKILL cannot be caught, so the _exit below is not reached with a negative code.
      if (c.how < 0) raise(-c.how);
      _exit(c.how);
    }
    std::string got = text(ms_wait_process(pid));
    bool ok = c.expect.empty() ? got.empty() : got.find(c.expect) != std::string::npos;
    if (!ok) std::fprintf(stderr, "got: %s\n", got.c_str());
    all = all && ok;
  }
  // 999999 is not a child of this process, so waiting for it fails whether or not such a process
  // exists.
  all = all && text(ms_wait_process(999999)).find("Error waiting for process 999999.") != std::string::npos;
  return all ? 0 : 1;
}

TEST_F(ProcessTest, WaitReportsHowAChildEnded) {
  EXPECT_EXIT(_exit(wait_cases()), ::testing::ExitedWithCode(0), "");
  // Installed only after the check above, so wait_cases still uses the real waitpid.
  bv::low::ScopedOverride<decltype(bv_os_proc.waitpid)> w(bv_os_proc.waitpid, stopped_status);
  EXPECT_BV_ASSERT(ms_wait_process(1234), "Unhandled status 4991 after waiting for pid 1234.");
}

TEST_F(ProcessTest, TempDirRules) {
  EXPECT_EXIT(
      {
        bv_test_core_init();
        unsetenv("TEMP_DIR");
        rope* a = rope_create_from_text(nullptr);
        ms_temp_dir(a);
        setenv("TEMP_DIR", "/var/tmp/x/", 1);
        rope* b = rope_create_from_text(nullptr);
        ms_temp_dir(b);
        _exit(std::string(rope_data_const(a)) == "/tmp/" && std::string(rope_data_const(b)) == "/var/tmp/x/" ? 0
                                                                                                              : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // A value without the closing slash ends the process with this message; the slash is not added
  // silently.
  EXPECT_DEATH(
      {
        bv_test_core_init();
        setenv("TEMP_DIR", "/var/tmp/x", 1);
        rope* r = rope_create_from_text(nullptr);
        ms_temp_dir(r);
      },
      "Can't convert temp dir path");
}

// The child reads from the slave side of a pseudo terminal while this process types on the master.
// Of the 150 characters typed the rope must hold exactly 100, and none of the run may appear in
// the output.
TEST_F(ProcessTest, TerminalLineWithoutEchoUnderAPseudoTerminal) {
  bv_test_core_init();  // the child reads into a rope
  // O_NOCTTY keeps the master from becoming the controlling terminal of the test process.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::string slave = ptsname(master);
  pid_t pid = fork();
  if (pid == 0) {
    // Only a session leader without a controlling terminal gains one by opening a terminal, so
    // this has to come before the open.
    setsid();
    int fd = open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
    if (fd < 0) _exit(90);
    rope* r = rope_create_from_text(nullptr);
    ms_read_terminal_line("pw: ", r, MS_NO_ECHO);
    bool ok = rope_length(r) == 100 && std::string(rope_data_const(r)) == std::string(100, 'x');
    _exit(ok ? 0 : 91);
  }
  std::string seen;
  char buf[256];
  // Typing waits for the prompt, since text sent before the child has turned echo off would be
  // echoed and fail the last check.
  while (seen.find("pw: ") == std::string::npos) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  // Built in place: GCC 12 at -O2 warns falsely (-Warray-bounds) on a
  // temporary string grown by operator+.
  std::string line(150, 'x');
  line += '\n';
  ASSERT_EQ(write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  int status = 0;
  waitpid(pid, &status, 0);
  // The child has ended and this process never opened the slave, so a read gives leftover output
  // or fails instead of blocking.
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) {
    seen.append(buf, static_cast<size_t>(n));
    if (n < static_cast<ssize_t>(sizeof buf)) break;
  }
  close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(seen.find("xxxx"), std::string::npos) << "typed text was echoed: " << seen;
}

TEST(MiscsysTest, SignalNamesAndNumbers) {
  bv_test_core_init();
  // Letter case does not matter, "hard" and "soft" stand for 15 and 2, and numbers may be
  // hexadecimal. 64 is still accepted while 65 gives -1.
  struct {
    const char* name;
    int number;
  } cases[] = {{"hard", 15}, {"Soft", 2}, {"sigkill", 9}, {"0x9", 9}, {"64", 64},
               {"65", -1},   {"-1", -1},  {"SIGBOGUS", -1}, {"SIGCLD", 17}};
  for (const auto& c : cases) EXPECT_EQ(ms_signal_from_name(c.name), c.number) << c.name;
  EXPECT_FALSE(ms_signal_process_by_name(getpid(), "65"));
  EXPECT_TRUE(ms_signal_process_by_name(getpid(), "0"));  // signal 0 only probes
  EXPECT_TRUE(ms_process_exists(getpid()));
  // 57 lies just past MS_SEVERITY_SOFT and matches none of the three severities.
  EXPECT_BV_ASSERT(ms_signal_process(getpid(), 57), "Bad severity arg.");
}

TEST(MiscsysTest, GroupIdsCompressedNamesAndJoining) {
  bv_test_core_init();
  // After "#" the rest must be a whole decimal number of at most 65535; trailing letters make it
  // -1. Other text is looked up as a group name.
  EXPECT_EQ(ms_get_group_id("#65535"), 65535);
  EXPECT_EQ(ms_get_group_id("#65536"), -1);
  EXPECT_EQ(ms_get_group_id("#12a"), -1);
  EXPECT_EQ(ms_get_group_id("root"), 0);
  EXPECT_EQ(ms_get_user_id("root"), 0);
  EXPECT_EQ(ms_get_user_id("no-such-user-here"), -1);
  // The last extension decides, in either letter case. A name whose only dot is its first
  // character, such as ".tgz", has no extension.
  struct {
    const char* name;
    bool compressed;
  } names[] = {{"archive.TGZ", true}, {".tgz", false}, {"file.", false}, {"plain", false}, {"a.b.Zip", true},
               {"notes.txt", false}};
  for (const auto& c : names) {
    rope* r = rope_create_from_text(c.name);
    EXPECT_EQ(ms_is_file_compressed(r), c.compressed) << c.name;
    rope_destroy(r);
  }
  // An argument with a space gains quotes, but one that already carries them is not quoted twice.
  const char* args[] = {"plain", "two words", "\"already quoted\""};
  rope* joined = rope_create_from_text(nullptr);
  ms_join_arguments(3, args, joined);
  EXPECT_STREQ(rope_data_const(joined), "plain \"two words\" \"already quoted\"");
  rope_destroy(joined);
  char host[100];
  EXPECT_GT(std::strlen(ms_hostname(host)), 0u);
}

TEST(MiscsysTest, DirectoriesAndSeed) {
  bv_test_core_init();
  rope* cwd = rope_create_from_text(nullptr);
  ASSERT_EQ(ms_get_cwd(cwd), nullptr);
  rope* norm = rope_create_from_text(nullptr);
  ASSERT_EQ(ms_normalise_path("/usr/../tmp", 11, norm), nullptr);
  EXPECT_STREQ(rope_data_const(norm), "/tmp");
  rope* after = rope_create_from_text(nullptr);
  ASSERT_EQ(ms_get_cwd(after), nullptr);
  // Normalising a path must leave the current directory as it was.
  EXPECT_STREQ(rope_data_const(after), rope_data_const(cwd));
  rope* none = rope_create_from_text(nullptr);
  EXPECT_EQ(text(ms_normalise_path("/no/such/dir", 12, none)), "Can't normalize path.");
  // The length 3 takes in the byte after the NUL; read as a C string the path would be just "a"
  // and the NUL would go unseen.
  EXPECT_EQ(text(ms_chdir("a\0b", 3)), "Nul in pathname.");
  for (rope* r : {cwd, norm, after, none}) rope_destroy(r);
  EXPECT_NE(ms_random_seed(), ms_random_seed());
}

}  // namespace
