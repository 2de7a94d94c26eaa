/*
 * Gives the library its process-level services on Linux: termination requests, forking and
 * detaching, user and group lookup, directories, sleeping, terminal input and a random seed. A
 * dedicated thread collects signals and turns them into atomic flags plus a byte in a pipe;
 * ms_pause() sleeps on that pipe, and ms_check_termination() turns the flags into an error stack
 * for the working code. ms_start_signal_thread() must run on the main thread, and
 * ms_stop_signal_thread() joins the thread before it closes the pipe. Many system calls go through
 * the bv_os_* tables instead of being called directly. Functions that return an error_stack give
 * NULL on success.
 */
#include "lib_brisvane_c/miscsys.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib_brisvane_c/brislib.h"
#include "lib_brisvane_c/bv_library_params.h"
#include "lib_brisvane_c/bv_string.h"
#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/datetime.h"
#include "lib_brisvane_c/diagnost.h"
#include "lib_brisvane_c/dirpath.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/low/os_clock.h"
#include "lib_brisvane_c/low/os_proc.h"
#include "lib_brisvane_c/low/os_user.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/sf_md5.h"

namespace {

// ---- Termination state (process-wide; written by the signal thread or a
// requester, read by every thread: atomics) ----
std::atomic<bool> g_thread_running{false};
// Set before the SIGUSR1 that wakes the signal thread, so the thread finds it true when it returns
// from its wait.
std::atomic<bool> g_thread_stop{false};
// Holds a joinable thread only while g_thread_running is true.
pthread_t g_thread;
// Read end first, write end second, -1 when closed. ms_pause() polls the read end without taking
// the byte out, so after one request later pauses also end at once unless another reader drains
// it.
int g_pipe[2] = {-1, -1};
// Hard requests come from SIGTERM, SIGXCPU, SIGXFSZ, SIGPWR or a direct call, soft ones from
// SIGINT or a direct call. Both may be set; ms_check_termination() then reports the hard one.
std::atomic<uint8_t> g_hard{0};
std::atomic<uint8_t> g_soft{0};
// Number of the latest request. It is stored before the flag, so a thread that sees the flag also
// sees a signal number.
std::atomic<int64_t> g_signal{0};
// Points to a byte owned by whoever registered it, which must outlive the registration. Null means
// that this thread has no cancel flag.
thread_local volatile uint8_t* t_cancel_flag = nullptr;

// Repeats a call that returns -1 with EINTR. On any other result errno belongs to the last
// attempt, so callers may test it straight afterwards.
template <typename F>
auto retry(F call) {
  for (;;) {
    errno = 0;
    auto r = call();
    if (r == -1 && errno == EINTR) continue;
    return r;
  }
}

// The disposition belongs to the whole process, whichever thread calls this.
void set_action(int sig, void (*handler)(int)) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  bv_os_proc.sigaction(sig, &sa, nullptr);
}

// Changes the mask of the calling thread only; other threads go on blocking the signal.
void unblock_here(int sig) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  bv_os_proc.pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
}

// Sets the flag and wakes sleepers once per kind of request.
void request_from_thread(int sig, std::atomic<uint8_t>& flag) {
  // A flag that is already up means no second byte, so repeated signals cannot fill the pipe.
  if (flag) return;
  g_signal = sig;
  flag = 1;
  char zero = 0;
  ssize_t n = bv_os_proc.write(g_pipe[1], &zero, 1);
  BV_ASSERT(n == 1, "Unexpected return code from write(). %li / %d.", static_cast<long>(n), errno);
}

void log_sender(const siginfo_t& info) {
  // Signals the process sends to itself are not worth a log line.
  if (info.si_pid == bv_os_proc.getpid()) return;
  low_log_print(5, bv_library_program_name(),
                "Termination signal received: %d, source process id: %d, real user id: %ld\n", info.si_signo,
                static_cast<int>(info.si_pid), static_cast<long>(info.si_uid));
}

// Takes signals synchronously, so the handling below is ordinary thread code and may log and write
// without the limits of a signal handler. This works only for blocked signals, which is why
// ms_start_signal_thread() blocks them before it creates the thread.
void* signal_thread_main(void*) {
  sigset_t wait_set;
  sigfillset(&wait_set);
  sigdelset(&wait_set, SIGKILL);
  sigdelset(&wait_set, SIGSTOP);
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int sig = bv_os_proc.sigwaitinfo(&wait_set, &info);
    if (sig < 0) {
      if (errno == EINTR) {
        // An interrupted wait is also a chance to stop; without a stop request it simply starts
        // again.
        if (g_thread_stop) return nullptr;
        continue;
      }
      char text[64];
      BV_FAIL("Signal handler recieved an error code from sigwaitinfo(): %s.", strerror_r(errno, text, sizeof text));
      continue;
    }
    // Tested before the switch, so after a stop request whichever signal arrives first ends the
    // thread and is not acted on.
    if (g_thread_stop) return nullptr;
    switch (sig) {
      case SIGINT:
        log_sender(info);
        request_from_thread(SIGINT, g_soft);
        break;
      case SIGTERM:
        log_sender(info);
        request_from_thread(SIGTERM, g_hard);
        break;
      case SIGXCPU:
      case SIGXFSZ:
      case SIGPWR:
        request_from_thread(sig, g_hard);
        break;
      case SIGUSR1:
        // The stop request's wake-up: it stays in the wait set, so a stray
        // SIGUSR1 cannot make a later stop wait forever.
        break;
      case SIGHUP: case SIGQUIT: case SIGTRAP: case SIGABRT: case SIGUSR2: case SIGPIPE: case SIGALRM:
      case SIGTTIN: case SIGTTOU: case SIGVTALRM: case SIGPROF: case SIGIO:
        // From here on the kernel drops this signal. It must leave the wait set too, since the
        // thread has no more interest in it.
        set_action(sig, SIG_IGN);
        unblock_here(sig);
        sigdelset(&wait_set, sig);
        break;
      default:
        // Hands the signal back to the system: restore the default action, unblock it here, then
        // send it again. For SIGTSTP, for example, the repeat stops the process.
        set_action(sig, SIG_DFL);
        unblock_here(sig);
        sigdelset(&wait_set, sig);
        // raise() targets the calling thread, so the default action takes effect only because this
        // thread has just unblocked the signal.
        bv_os_proc.raise(sig);
        break;
    }
  }
}

// Builds two entries, the reference first and the readable text on top. Both go through "%s", so a
// percent sign in them is not taken as a format.
error_stack* termination_stack(const char* reference, const char* text) {
  error_stack* es = errstack_create(MS_TERMINATION_CODE, "%s", reference);
  errstack_add(es, "%s", text);
  return es;
}

// The message is itself the format and must hold exactly one %d, for errno.
void close_checked(int fd, const char* message) {
  if (retry([&] { return bv_os_proc.close(fd); }) != 0) BV_FAIL(message, errno);
}

// Numbers as Linux uses them on x86. SOFT and HARD are aliases for SIGINT and SIGTERM, the same
// pairing as in ms_signal_process(). The name is compared in full, so "TERM" is not found.
const struct {
  const char* name;
  int number;
} kSignalNames[] = {
    {"SIGABRT", 6},  {"SIGALRM", 14},  {"SIGFPE", 8},     {"SIGHUP", 1},   {"SIGILL", 4},    {"SIGINT", 2},
    {"SOFT", 2},     {"SIGKILL", 9},   {"KILL", 9},       {"SIGPIPE", 13}, {"SIGQUIT", 3},   {"SIGSEGV", 11},
    {"SIGTERM", 15}, {"HARD", 15},     {"SIGUSR1", 10},   {"SIGUSR2", 12}, {"SIGCHLD", 17},  {"SIGCONT", 18},
    {"SIGSTOP", 19}, {"SIGTSTP", 20},  {"SIGTTIN", 21},   {"SIGTTOU", 22}, {"SIGBUS", 7},    {"SIGPOLL", 29},
    {"SIGPROF", 27}, {"SIGSYS", 31},   {"SIGTRAP", 5},    {"SIGURG", 23},  {"SIGVTALRM", 26}, {"SIGXCPU", 24},
    {"SIGXFSZ", 25}, {"SIGIOT", 6},    {"SIGSTKFLT", 16}, {"SIGIO", 29},   {"SIGCLD", 17},   {"SIGPWR", 30},
    {"SIGWINCH", 28}, {"SIGUNUSED", 31},
};

// Extensions without the dot. They are matched regardless of case, so one spelling of each is
// enough.
const char* const kCompressed[] = {
    "ace", "arc", "arj", "avi", "bz",  "bz2",  "bzip2", "cab", "dd",  "gif", "gz",  "hpk", "hqx",
    "jar", "jfif", "jpe", "jpeg", "jpg", "lha", "lzh",  "lzw", "m1v", "m3u", "mov", "mpa", "mp2",
    "mp3", "mpe", "mpeg", "mpg", "mpv2", "ogg", "pak",  "pcx", "png", "qt",  "qti", "qt3", "ra",
    "ram", "rar", "rm",  "rpm", "sea", "sit", "tgz",  "war", "z",   "zip", "zoo",
};

// The target must have room for 256 bytes. Longer text is cut at 255 characters, and null becomes
// an empty string.
void copy_text(char* out, const char* in) {
  std::snprintf(out, 256, "%s", in ? in : "");
}

}  // namespace

// ---- Signal thread ----

void ms_start_signal_thread() {
  if (bv_os_proc.pipe(g_pipe) != 0) BV_FAIL("Unexpected pipe failure, errno=%d.", errno);
  // Only the read end is made non-blocking, so a reader that empties the pipe gets EAGAIN instead
  // of hanging.
  int flags = bv_os_proc.fcntl(g_pipe[0], F_GETFL, 0);
  if (flags == -1 || bv_os_proc.fcntl(g_pipe[0], F_SETFL, flags | O_NONBLOCK) == -1)
    BV_FAIL("Unexpected fcntl failure, errno=%d.", errno);
  BV_ASSERT(!g_thread_running, "Already have a signal thread.");
  // An inherited "ignore" setting could discard the SIGUSR1 that ms_stop_signal_thread() needs to
  // wake the thread.
  set_action(SIGUSR1, SIG_DFL);
  BV_ASSERT(bv_thread_is_main(), "Signal handling must be called on the main thread");
  // Must come before pthread_create(): a new thread inherits the mask of its creator, and a signal
  // left unblocked could take its default action instead of reaching sigwaitinfo().
  bv_thread_block_signals();
  // Cleared for a restart; left over from an earlier stop, it would end the new thread at its
  // first signal.
  g_thread_stop = false;
  int rc = pthread_create(&g_thread, nullptr, signal_thread_main, nullptr);
  BV_ASSERT(rc == 0, "Error %d while creating signal thread.", rc);
  g_thread_running = rc == 0;
}

// Raises the stop flag, wakes the thread, joins it and then closes the pipe. Without a running
// thread, as in a forked child, only the pipe is closed. The result is that of closing the write
// end, 0 if it was not open.
int ms_stop_signal_thread() {
  if (g_thread_running) {
    g_thread_stop = true;
    if (bv_os_proc.kill(bv_os_proc.getpid(), SIGUSR1) != 0) BV_FAIL("Failed to signal handler (errno=%d).", errno);
    int rc = pthread_join(g_thread, nullptr);
    BV_ASSERT(rc == 0, "Error %d joining signal handler.", rc);
    g_thread_running = rc != 0;
  }
  // Comes after the join because the signal thread may still write to the pipe until it has ended.
  if (g_pipe[0] != -1) bv_os_proc.close(g_pipe[0]);
  int rc = g_pipe[1] != -1 ? bv_os_proc.close(g_pipe[1]) : 0;
  g_pipe[0] = g_pipe[1] = -1;
  return rc;
}

bool ms_signal_thread_running() { return g_thread_running; }

void ms_ignore_sigpipe() { set_action(SIGPIPE, SIG_IGN); }

// For callers that poll their own descriptors together with termination requests. Gives -1 while
// there is no pipe.
int ms_signal_pipe_fd() { return g_pipe[0]; }

bool ms_termination_requested() { return g_hard || g_soft; }
bool ms_hard_termination_requested() { return g_hard; }
bool ms_soft_termination_requested() { return g_soft; }
int ms_termination_signal() { return static_cast<int>(g_signal.load()); }

// Sets the state without writing to the pipe, so a thread already inside ms_pause() learns of it
// when its pause ends.
void ms_request_soft_termination(int signal) {
  g_signal = signal;
  g_soft = 1;
}

void ms_request_hard_termination(int signal) {
  g_signal = signal;
  g_hard = 1;
}

// Looks for SIGINT and SIGTERM that are waiting to be delivered, without consuming them. With
// count_blocked the mask stays empty and each pending one counts; otherwise a signal the calling
// thread blocks is passed over.
void ms_check_pending_signals(bool count_blocked) {
  sigset_t pending;
  bv_os_proc.sigpending(&pending);
  sigset_t mask;
  sigemptyset(&mask);
  // With a null new set this call changes nothing and only reads the current mask.
  if (!count_blocked && bv_os_proc.pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0)
    BV_FAIL("sigprocmask() failed (errno=%d).", errno);
  if (sigismember(&pending, SIGINT) && !sigismember(&mask, SIGINT)) {
    low_log_print(6, bv_library_program_name(), "Detected pending SIGINT");
    g_soft = 1;
  }
  if (sigismember(&pending, SIGTERM) && !sigismember(&mask, SIGTERM)) {
    low_log_print(6, bv_library_program_name(), "Detected pending SIGTERM");
    g_signal = SIGTERM;
    g_hard = 1;
  }
}

// The order sets the priority: hard, then soft, then the cancel flag of this thread. NULL means
// the operation may go on.
error_stack* ms_check_termination() {
  if (g_hard) return termination_stack("Internal reference #E398BDE2.", "Hard terminating, operation cancelled.");
  if (g_soft) return termination_stack("Internal reference #92D222CC.", "Soft terminating, operation cancelled.");
  if (ms_thread_cancelled()) return errstack_create(MS_TERMINATION_CODE, "Operation has been terminated.");
  return nullptr;
}

// Sleeps for the given time or until the signal pipe becomes readable, then reports whether to
// terminate. The upper limit exists because poll() takes its timeout as an int. With no pipe open
// the descriptor is -1, which poll() skips, leaving a plain sleep.
error_stack* ms_pause(uint64_t milliseconds) {
  BV_ASSERT(milliseconds <= 2147483647u, "Pause interval must not be more than %d, not %lu.", 2147483647,
            static_cast<unsigned long>(milliseconds));
  uint64_t start = bv_clock_milliseconds();
  int64_t remaining = static_cast<int64_t>(milliseconds);
  while (remaining > 0) {
    struct pollfd p = {g_pipe[0], POLLIN, 0};
    int rc = bv_os_proc.poll(&p, 1, static_cast<int>(remaining));
    if (rc >= 0) break;
    BV_ASSERT(errno == EINTR, "Unanticipated return or errno from poll(): %d / %d.", rc, errno);
    // Counted from the original start, so interruptions do not lengthen the pause: 1000 ms
    // interrupted after 300 goes on with 700.
    remaining = static_cast<int64_t>(start + milliseconds) - static_cast<int64_t>(bv_clock_milliseconds());
  }
  return ms_check_termination();
}

// Registers the flag for the calling thread only. Pass null before the byte goes away.
void ms_set_thread_cancel_flag(volatile uint8_t* flag) { t_cancel_flag = flag; }
volatile uint8_t* ms_get_thread_cancel_flag() { return t_cancel_flag; }
// Another thread raises the flag (a Terminate of this thread's connection).
uint8_t ms_thread_cancelled() { return t_cancel_flag ? __atomic_load_n(t_cancel_flag, __ATOMIC_RELAXED) : 0; }

// ---- Processes ----

pid_t ms_fork_or_daemon(bool daemonise) {
  bv_library_before_fork();
  pid_t pid;
  if (daemonise) {
    // daemon() ends the parent itself and returns only in the child, so success is reported as pid
    // 0. Its zero arguments change the directory to the root and send the standard streams to
    // /dev/null.
    int rc = retry([] { return bv_os_proc.daemon(0, 0); });
    pid = rc == 0 ? 0 : -1;
  } else {
    pid = retry([] { return bv_os_proc.fork(); });
  }
  if (pid == -1) return -1;
  // Only the forking thread exists in the child. Clearing this lets the child start a signal
  // thread of its own and keeps a stop from joining one that is not there.
  if (pid == 0) g_thread_running = false;
  if (!bv_library_after_fork()) BV_FAIL("Failed to initialize threaded Brisvane C Library");
  return pid;
}

error_stack* ms_fork(pid_t* out) {
  *out = ms_fork_or_daemon(false);
  if (*out == -1) return errstack_from_errno("Error forking process.");
  return nullptr;
}

pid_t ms_daemonise() { return ms_fork_or_daemon(true); }

// Moves the program into the background while the starter still gets a meaningful exit status. The
// parent never returns once the fork succeeds: it waits for a byte on the pipe and exits. The
// child returns with the write end in *fd and passes it to ms_detach_notify_parent() when it is
// ready.
error_stack* ms_detach(int* fd) {
  int p[2];
  if (bv_os_proc.pipe(p) != 0) return errstack_from_errno("Failed to create a pipe.");
  pid_t pid = ms_fork_or_daemon(false);
  if (pid == -1) {
    error_stack* es = errstack_create(50011, "Failed to fork.");
    close_checked(p[0], "Unexpected error closing read-side of pipe after failed fork. Errno = %d.");
    close_checked(p[1], "Unexpected error closing write-side of pipe after failed fork. Errno = %d.");
    return es;
  }
  if (pid != 0) {
    // As long as the parent held this end, its read could never see end of file. With it closed, a
    // child that dies early makes the read return 0, and the parent exits with 1.
    close_checked(p[1], "Unexpected error closing write-side of pipe in parent. Errno = %d.");
    char byte;
    ssize_t n = retry([&] { return bv_os_proc.read(p[0], &byte, 1); });
    // _exit() skips the exit handlers and the flushing of stdio buffers, which the child has
    // inherited as well.
    _exit(n == 1 ? 0 : 1);
  }
  close_checked(p[0], "Unexpected error closing read-side of pipe in parent. Errno = %d.");
  int null_fd = retry([] { return bv_os_proc.open("/dev/null", O_RDWR); });
  if (null_fd < 0) BV_FAIL("Error reopening /dev/null/  (errno=%d).", errno);
  static const struct {
    int fd;
    const char* name;
    const char* constant;
  } kStd[] = {{STDIN_FILENO, "standard input", "STDIN_FILENO"},
              {STDOUT_FILENO, "standard output", "STDOUT_FILENO"},
              {STDERR_FILENO, "standard error", "STDERR_FILENO"}};
  for (const auto& s : kStd) {
    // Standard input is replaced first, so descriptor 0 is already /dev/null when output and error
    // are copied from it.
    int from = s.fd == STDIN_FILENO ? null_fd : STDIN_FILENO;
    int r = retry([&] { return bv_os_proc.dup2(from, s.fd); });
    if (r < 0) BV_FAIL("Error reopening %s (errno=%d).", s.name, errno);
    if (r != s.fd) BV_FAIL("Error reopening %s (returned descriptor %d != %s).", s.name, r, s.constant);
  }
  // If a standard descriptor was closed beforehand, open() may have returned 0, 1 or 2; closing
  // that would undo the redirection.
  if (null_fd > 2 && bv_os_proc.close(null_fd) != 0) BV_FAIL("Error %d closing /dev/null fd.", errno);
  // Starts a session without a controlling terminal. It works because a freshly forked child does
  // not lead a process group.
  if (bv_os_proc.setsid() == -1) BV_FAIL("Process is already group leader.");
  // Keeps the process from holding a mounted file system busy; relative paths resolve from the
  // root afterwards.
  if (bv_os_proc.chdir("/") != 0) BV_FAIL("Failed to set working directory to root, errno = %d.", errno);
  *fd = p[1];
  return nullptr;
}

// To be called once, since it also closes the descriptor. The byte makes the waiting parent exit
// with 0.
void ms_detach_notify_parent(int fd) {
  char zero = 0;
  ssize_t n = retry([&] { return bv_os_proc.write(fd, &zero, 1); });
  BV_ASSERT(n == 1, "Unexpected return value %li writing to parent on pipe fd %d. Errno = %d.", static_cast<long>(n),
            fd, errno);
  if (bv_os_proc.close(fd) != 0) BV_FAIL("Closing pipe fd %d to parent failed unexpectedly with errno %d.", fd, errno);
}

error_stack* ms_wait_process(pid_t pid) {
  int status = 0;
  pid_t r = retry([&] { return bv_os_proc.waitpid(pid, &status, 0); });
  if (r != pid) return errstack_from_errno("Error waiting for process %ld.", static_cast<long>(pid));
  // The low seven bits hold the ending signal, and 0 means a normal exit with the code in the next
  // byte. Status 0x8B gives signal 11, its core dump bit 0x80 being masked off; status 0x0300
  // gives exit code 3.
  int low = status & 0x7F;
  if (low >= 1 && low <= 126)
    return errstack_create(50000, "Process %ld terminated due to signal %d.", static_cast<long>(pid), low);
  if (low != 0) {
    BV_FAIL("Unhandled status %d after waiting for pid %ld.", status, static_cast<long>(pid));
    return errstack_create(50000, "Unhandled status %d after waiting for pid %ld.", status, static_cast<long>(pid));
  }
  int code = (status >> 8) & 0xFF;
  if (code != 0) return errstack_create(50000, "Process %ld returned error code %d.", static_cast<long>(pid), code);
  return nullptr;
}

pid_t ms_get_pid() { return bv_os_proc.getpid(); }
pid_t ms_get_parent_pid() { return bv_os_proc.getppid(); }

// Signal 0 only tests the target. A failure other than ESRCH, such as EPERM, still means that the
// process exists.
bool ms_process_exists(pid_t pid) { return bv_os_proc.kill(pid, 0) == 0 || errno != ESRCH; }

bool ms_signal_process(pid_t pid, int severity) {
  int sig;
  switch (severity) {
    case MS_SEVERITY_SOFT: sig = SIGINT; break;
    case MS_SEVERITY_HARD: sig = SIGTERM; break;
    case MS_SEVERITY_KILL: sig = SIGKILL; break;
    default:
      BV_FAIL("Bad severity arg.");
      return false;
  }
  return bv_os_proc.kill(pid, sig) == 0;
}

// Tries the names first, then a plain number from 0 to 64; gives -1 for anything else. Zero is
// accepted, and sent with kill() it only tests the process.
int ms_signal_from_name(const char* name) {
  for (const auto& s : kSignalNames)
    if (strcasecmp(name, s.name) == 0) return s.number;
  uint64_t v = 0;
  if (bv_string_number_to_u64(name, &v) || v > 64) return -1;
  return static_cast<int>(v);
}

bool ms_signal_process_by_name(pid_t pid, const char* name) {
  int sig = ms_signal_from_name(name);
  return sig >= 0 && bv_os_proc.kill(pid, sig) == 0;
}

// The text is the system's description, such as "Terminated", not the constant's name. The caller
// destroys the rope.
rope* ms_signal_name(int signal) { return rope_create_from_text(strsignal(signal)); }

void ms_exit_with_severity(const dg_tuple_t* tuple) { std::exit(dg_severity(tuple)); }

// ---- Users, groups and host ----

bool ms_setuid(uint32_t uid) { return bv_os_proc.setuid(uid) == 0; }
// When giving up root, set the groups before the user: after ms_setuid() the process no longer has
// the right to change them.
bool ms_setgid(uint32_t gid) { return bv_os_proc.setgid(gid) == 0; }
bool ms_is_superuser() { return bv_os_proc.getuid() == 0; }

namespace {
// by_name when user is given, else by uid.
ms_password_entry* lookup_password(const char* user, uint32_t uid, ms_password_entry* out) {
  // sysconf() returns -1 both for an error and for "no limit"; only an errno cleared beforehand
  // tells them apart.
  errno = 0;
  long size = bv_os_proc.sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size == -1) {
    BV_ASSERT(errno == 0, "sysconf(_SC_GETPW_R_SIZE_MAX) failed (errno=%d).", errno);
    size = 16384;  // no fixed limit on this platform
  }
  BV_ASSERT(size <= 1048576, "getpwuid_r() requires more than 1MB!");
  char* buffer = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
  struct passwd pw, *found = nullptr;
  int rc;
  do {
    rc = user ? bv_os_user.getpwnam_r(user, &pw, buffer, static_cast<size_t>(size), &found)
              : bv_os_user.getpwuid_r(uid, &pw, buffer, static_cast<size_t>(size), &found);
  } while (rc == EINTR);
  ms_password_entry* result = nullptr;
  // An unknown user is not an error for these calls: rc is 0 and found stays null. Both that and a
  // real failure give a null result.
  if (rc == 0 && found) {
    // The strings in pw point into buffer, so they must be copied before it is freed.
    copy_text(out->name, pw.pw_name);
    copy_text(out->password, pw.pw_passwd);
    out->uid = pw.pw_uid;
    out->gid = pw.pw_gid;
    copy_text(out->comment, pw.pw_gecos);
    copy_text(out->home, pw.pw_dir);
    copy_text(out->shell, pw.pw_shell);
    result = out;
  }
  std::free(buffer);
  return result;
}
}  // namespace

// The user must not be null, because lookup_password() takes null as a request to search by uid.
ms_password_entry* ms_lookup_password_entry(const char* user, ms_password_entry* out) {
  return lookup_password(user, 0, out);
}

ms_password_entry* ms_lookup_password_entry_by_uid(uint32_t uid, ms_password_entry* out) {
  return lookup_password(nullptr, uid, out);
}

uint32_t ms_get_uid() { return bv_os_proc.getuid(); }
uint32_t ms_get_gid() { return bv_os_proc.getgid(); }

// With a user, the list becomes that user's groups plus gid; without one, gid alone.
bool ms_set_supplementary_groups(const char* user, uint32_t gid) {
  if (user != nullptr) return bv_os_proc.initgroups(user, gid) == 0;
  gid_t only = gid;
  return bv_os_proc.setgroups(1, &only) == 0;
}

// True when each supplementary group is either gid or one that lists the user as a member. An
// empty list passes. More than 256 groups make getgroups() fail, which gives false.
bool ms_supplementary_groups_are(uint32_t gid, const char* user) {
  gid_t groups[256];
  int n = bv_os_proc.getgroups(256, groups);
  if (n < 0) return false;
  for (int i = 0; i < n; ++i) {
    if (groups[i] == gid) continue;
    if (user == nullptr) return false;
    // Any other group must be one the user belongs to.
    struct group* g = ms_lookup_group_entry(groups[i]);
    if (g == nullptr) return false;
    bool member = false;
    // gr_mem names only the members entered in the group itself; a user who has it merely as
    // primary group is not found here.
    for (char** m = g->gr_mem; m && *m; ++m)
      if (std::strcmp(*m, user) == 0) member = true;
    if (!member) return false;
  }
  return true;
}

// The wider result type leaves room for -1 (not found) next to the full range of 32-bit ids.
int64_t ms_get_user_id(const char* user) {
  ms_password_entry e;
  return ms_lookup_password_entry(user, &e) ? static_cast<int64_t>(e.uid) : -1;
}

int64_t ms_get_group_id(const char* group) {
  // "#100" gives 100 without looking in the group database. Numbers from 65536 upward are refused.
  if (group[0] == '#') {
    uint32_t v = 0;
    if (bv_string_to_u32(group + 1, &v) || v >= 65536) return -1;
    return v;
  }
  struct group* g = getgrnam(group);
  return g ? static_cast<int64_t>(g->gr_gid) : -1;
}

// The entry lies in static storage of the C library: do not free it, and expect a later lookup to
// overwrite it.
struct group* ms_lookup_group_entry(gid_t gid) { return getgrgid(gid); }

// The buffer must have room for 100 bytes.
char* ms_hostname(char* buffer) {
  if (bv_os_proc.gethostname(buffer, 100) != 0) BV_FAIL("gethostname failed.");
  // A name that had to be cut may arrive without a terminator.
  buffer[99] = '\0';
  return buffer;
}

// ---- Directories and environment ----

bool ms_getenv(const char* name, rope* empty) {
  BV_ASSERT(rope_is_empty(empty), "Argument rope is non-empty.");
  const char* v = bv_os_proc.getenv(name);
  // An unset variable gives false; one set to an empty text gives true, with the rope still empty.
  if (!v) return false;
  rope_set_text(empty, v);
  return true;
}

error_stack* ms_get_cwd(rope* empty) {
  BV_ASSERT(rope_is_empty(empty), "Argument rope is non-empty.");
  // Doubles the buffer as long as getcwd() reports ERANGE: 2048, 4096 and so on up to 524288. The
  // next size, 1048576, trips the assertion.
  for (size_t size = 2048;; size *= 2) {
    BV_ASSERT(size <= 999999, "CWD is over a meg!");
    rope_set_length(empty, size);
    if (bv_os_proc.getcwd(rope_data(empty), size)) {
      rope_set_length(empty, std::strlen(rope_data_const(empty)));
      return nullptr;
    }
    if (errno != ERANGE) {
      // Saved first, because rope_clear() may change errno.
      int e = errno;
      rope_clear(empty);
      return errstack_create(-1, "%s", strerror(e));
    }
  }
}

error_stack* ms_chdir(const char* path, uint64_t length) {
  // The system call would stop at an embedded NUL and so change to a different, shorter path.
  if (std::memchr(path, '\0', length)) return errstack_create(-1, "Nul in pathname.");
  rope* p = rope_create_from_bytes(path, length);
  int rc = retry([&] { return bv_os_proc.chdir(rope_data_const(p)); });
  int e = errno;
  rope_destroy(p);
  if (rc != 0) return errstack_create(-1, "%s", strerror(e));
  return nullptr;
}

// Enters the directory and reads back its name, so links, "." and ".." are resolved by the system
// and the path must be an existing directory that can be entered. The working directory is shared
// by the process, so relative paths in other threads are affected until it is restored.
error_stack* ms_normalise_path(const char* path, uint64_t length, rope* empty) {
  rope* saved = rope_create_from_text(nullptr);
  error_stack* es = ms_get_cwd(saved);
  if (!es) {
    es = ms_chdir(path, length);
    if (!es) {
      es = ms_get_cwd(empty);
      // Runs even when reading the new directory failed, since the change itself has already
      // happened.
      error_stack* back = ms_chdir(rope_data_const(saved), rope_length(saved));
      BV_ASSERT(!back, "Can't restore current path (1).");
      if (back) errstack_destroy(back);
    }
  }
  rope_destroy(saved);
  if (!es) return nullptr;
  errstack_destroy(es);
  return errstack_create(-1, "Can't normalize path.");
}

void ms_temp_dir(rope* empty) {
  BV_ASSERT(rope_is_empty(empty), "Argument rope is non-empty.");
  const char* v = bv_os_proc.getenv("TEMP_DIR");
  if (!v) {
    rope_set_text(empty, "/tmp/");
    return;
  }
  // A relative path is refused with the rope left empty; the default applies only when the
  // variable is unset.
  if (bv_dirpath_check_absolute(v, std::strlen(v))) {
    BV_FAIL("Can't convert temp dir path \"%s\".\n", v);
    return;
  }
  rope_set_text(empty, v);
}

// ---- Time and terminal ----

void ms_sleep_microseconds(int64_t us) {
  if (us <= 0) return;
  // Splits the time into whole seconds and nanoseconds: 2500000 gives 2 s and 500000000 ns.
  struct timespec t = {static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
  bv_os_clock.nanosleep(&t, nullptr);
}

void ms_sleep_milliseconds(uint64_t ms) {
  if (ms == 0) return;
  // Keeps the multiplication by 1000 within the signed range of ms_sleep_microseconds().
  BV_ASSERT(ms <= static_cast<uint64_t>(INT64_MAX) / 1000, "Overflow.");
  ms_sleep_microseconds(static_cast<int64_t>(ms * 1000));
}

// With echo it prompts on stdout and reads stdin. Without echo it talks to the controlling
// terminal, so redirected streams do not matter; if there is no terminal, the rope stays empty.
void ms_read_terminal_line(const char* prompt, rope* empty, int echo) {
  BV_ASSERT(rope_is_empty(empty), "Rope.");
  BV_ASSERT(echo == MS_ECHO || echo == MS_NO_ECHO, "Echo option.");
  if (echo == MS_ECHO) {
    std::fputs(prompt, stdout);
    std::fflush(stdout);
    for (int c; (c = std::fgetc(stdin)) != EOF && c != '\n';) rope_append_char(empty, static_cast<char>(c));
    return;
  }
  char name[L_ctermid];
  FILE* tty = std::fopen(ctermid(name), "r+");
  if (!tty) return;
  std::setvbuf(tty, nullptr, _IONBF, 0);
  int fd = fileno(tty);
  sigset_t block, saved_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTSTP);
  // Keeps Ctrl-C and Ctrl-Z from interrupting this thread while the terminal has its echo turned
  // off.
  bv_os_proc.pthread_sigmask(SIG_BLOCK, &block, &saved_mask);
  struct termios saved, quiet;
  bool have = retry([&] { return bv_os_proc.tcgetattr(fd, &saved); }) == 0;
  if (have) {
    quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    // TCSAFLUSH also discards what was typed before the prompt.
    retry([&] { return bv_os_proc.tcsetattr(fd, TCSAFLUSH, &quiet); });
  }
  std::fputs(prompt, tty);
  char text[101];
  size_t n = 0;
  for (int c; (c = std::fgetc(tty)) != EOF && c != '\n';)
    if (n < 100) text[n++] = static_cast<char>(c);
  text[n] = '\0';
  std::fputs("\n", tty);
  // Echo comes back before the signals are unblocked; a pending Ctrl-Z would otherwise stop the
  // process with the terminal still silent.
  if (have) retry([&] { return bv_os_proc.tcsetattr(fd, TCSAFLUSH, &saved); });
  bv_os_proc.pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  std::fclose(tty);
  rope_set_text(empty, text);
  explicit_bzero(text, sizeof text);  // the line is usually a password
}

// ---- Other ----

uint64_t ms_random_seed() {
  clock_t cpu = std::clock();
  BV_ASSERT(cpu != static_cast<clock_t>(-1), "No clock.");
  uint64_t pid = static_cast<uint64_t>(bv_os_proc.getpid());
  bv_datetime_precise_t now;
  bv_datetime_now_precise(&now);
  // Stays 0 when /dev/urandom cannot be read in full. The seed then rests on the time, the CPU
  // time and the process id.
  uint64_t random_word = 0;
  bv_file* f = nullptr;
  error_stack* es = file_open(&f, "/dev/urandom", FILE_RDONLY | FILE_BINARY);
  if (es) {
    errstack_destroy(es);
  } else {
    unsigned char buf[512];
    size_t got = 0;
    es = file_read(f, buf, sizeof buf, &got);
    if (es) errstack_destroy(es);
    else if (got == sizeof buf) std::memcpy(&random_word, buf, 8);
    es = file_close(f);
    if (es) errstack_destroy(es);
  }
  uint64_t cpu64 = static_cast<uint64_t>(cpu);
  // MD5 serves to mix the four inputs evenly; the first half of its 16 bytes becomes the seed.
  sf_md5_ctx ctx;
  sf_md5_init(&ctx);
  sf_md5_update(&ctx, &random_word, 8);
  sf_md5_update(&ctx, &now, 8);
  sf_md5_update(&ctx, &cpu64, 8);
  sf_md5_update(&ctx, &pid, 8);
  uint8_t digest[16];
  sf_md5_final(&ctx, digest);
  uint64_t seed;
  std::memcpy(&seed, digest, 8);
  return seed;
}

bool ms_is_file_compressed(const rope* name) {
  BV_ASSERT(rope_length(name) > 0, "ms_is_file_compressed: filename.");
  const char* text = rope_data_const(name);
  const char* dot = std::strrchr(text, '.');
  // A leading dot marks a hidden file and no extension, so ".gz" gives false. Only the part after
  // the last dot counts: "a.tar.GZ" is tested as "GZ" and gives true.
  if (!dot || dot == text) return false;
  for (const char* ext : kCompressed)
    if (strcasecmp(dot + 1, ext) == 0) return true;
  return false;
}

// Joins the arguments with single spaces and puts quotes around one that contains a space: a and b
// c become a "b c".
void ms_join_arguments(int count, const char* const* args, rope* empty) {
  BV_ASSERT(rope_is_empty(empty), "Argument rope is not empty.");
  for (int i = 0; i < count; ++i) {
    if (i) rope_append_char(empty, ' ');
    size_t n = std::strlen(args[i]);
    // The length test keeps a lone quote character from counting as both the opening and the
    // closing one.
    bool quoted = n >= 2 && args[i][0] == '"' && args[i][n - 1] == '"';
    if (std::strchr(args[i], ' ') && !quoted) {
      rope_append_char(empty, '"');
      rope_append_text(empty, args[i]);
      rope_append_char(empty, '"');
    } else {
      rope_append_text(empty, args[i]);
    }
  }
}

uint64_t ms_available_memory_bytes() {
  long pages = bv_os_proc.sysconf(_SC_AVPHYS_PAGES);
  // A failed query gives 0, the same as no free pages.
  return pages > 0 ? static_cast<uint64_t>(pages) * 4096 : 0;
}

int ms_current_cpu() {
  int cpu = bv_os_proc.sched_getcpu();
  // Falls back to CPU 0 when the number is not available. The thread may move at once, so the
  // result is only a hint.
  return cpu < 0 ? 0 : cpu;
}

error_stack* ms_get_tolerance(uint64_t* tolerance) {
  BV_ASSERT(tolerance, "Tolerance argument must not be NULL.");
  if (tolerance) *tolerance = 0;
  return nullptr;
}
