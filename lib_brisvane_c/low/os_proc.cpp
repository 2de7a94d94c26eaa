/*
 * Binds the process table to the C library in the order of its members. Neighbours such as getpid
 * and getppid have the same type, so a new entry must go to the same place in both lists.
 */
#include "lib_brisvane_c/low/os_proc.h"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace {
int fcntl3(int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); }
// Without a mode argument this open cannot serve O_CREAT, which needs one.
int open2(const char* path, int flags) { return ::open(path, flags); }
}  // namespace

bv_os_proc_ops bv_os_proc = {
    ::fork,      ::daemon,      ::waitpid,     ::kill,      ::raise,    ::pipe,      ::close,
    ::read,      ::write,       open2,         ::dup2,      fcntl3,     ::poll,      ::sigwaitinfo,
    ::sigaction, ::pthread_sigmask, ::sigpending, ::setsid, ::chdir,    ::getcwd,    ::getenv,
    ::gethostname, ::getpid,    ::getppid,     ::getuid,    ::setuid,   ::setgid,    ::tcgetattr,
    ::tcsetattr, ::sysconf,     ::sched_getcpu, ::getgid,  ::initgroups, ::setgroups, ::getgroups,
};
