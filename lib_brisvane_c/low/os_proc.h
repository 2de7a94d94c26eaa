// Process seam: forks, waits, signals, pipes, polls, the terminal, the
// current directory and the environment, so tests can inject failures
// (a failed fork, EINTR, a stopped child) without touching the process.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <termios.h>

#include "lib_brisvane_c/low/os.h"

struct bv_os_proc_ops {
  pid_t (*fork)();
  int (*daemon)(int nochdir, int noclose);
  pid_t (*waitpid)(pid_t pid, int* status, int options);
  int (*kill)(pid_t pid, int sig);
  int (*raise)(int sig);
  int (*pipe)(int fds[2]);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buffer, size_t n);
  ssize_t (*write)(int fd, const void* buffer, size_t n);
  int (*open)(const char* path, int flags);
  int (*dup2)(int from, int to);
  int (*fcntl)(int fd, int cmd, int arg);
  int (*poll)(struct pollfd* fds, nfds_t n, int timeout);
  int (*sigwaitinfo)(const sigset_t* set, siginfo_t* info);
  int (*sigaction)(int sig, const struct sigaction* act, struct sigaction* old);
  int (*pthread_sigmask)(int how, const sigset_t* set, sigset_t* old);
  int (*sigpending)(sigset_t* set);
  pid_t (*setsid)();
  int (*chdir)(const char* path);
  char* (*getcwd)(char* buffer, size_t size);
  char* (*getenv)(const char* name);
  int (*gethostname)(char* name, size_t size);
  pid_t (*getpid)();
  pid_t (*getppid)();
  uid_t (*getuid)();
  int (*setuid)(uid_t uid);
  int (*setgid)(gid_t gid);
  int (*tcgetattr)(int fd, struct termios* t);
  int (*tcsetattr)(int fd, int when, const struct termios* t);
  long (*sysconf)(int name);
  int (*sched_getcpu)();
  gid_t (*getgid)();
  int (*initgroups)(const char* user, gid_t group);
  int (*setgroups)(size_t count, const gid_t* groups);
  int (*getgroups)(int size, gid_t* list);
};

// Initialised to the system calls.
extern bv_os_proc_ops bv_os_proc;
