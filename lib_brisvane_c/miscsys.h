// Process-wide termination state and the signal thread, plus thin, careful
// wrappers over process and system services (forks and detaching, waiting,
// signalling, users and groups, directories, the temporary directory,
// sleeping, the terminal, a random seed, compressed-file names).
//
// The signal thread receives every asynchronous signal with sigwaitinfo and
// turns SIGINT into a soft and SIGTERM (and SIGXCPU, SIGXFSZ, SIGPWR) into a
// hard termination request; requests wake sleepers in ms_pause through a
// pipe. Long operations call ms_check_termination, which reports a request
// as an error stack with code 50013. Server processes start the thread;
// the client daemon never does. System calls go through low/os_proc.h and
// are retried on EINTR. Misuse and impossible system errors are assertions.
#pragma once

#include <grp.h>
#include <sys/types.h>

#include <cstdint>

struct dg_tuple_t;
struct error_stack;
struct rope;

constexpr int32_t MS_TERMINATION_CODE = 50013;

// Signal thread and termination.
void ms_start_signal_thread();  // main thread, before other threads exist
int ms_stop_signal_thread();
bool ms_signal_thread_running();
void ms_ignore_sigpipe();
int ms_signal_pipe_fd();
bool ms_termination_requested();
bool ms_hard_termination_requested();
bool ms_soft_termination_requested();
int ms_termination_signal();
void ms_request_soft_termination(int signal);
void ms_request_hard_termination(int signal);
void ms_check_pending_signals(bool count_blocked);
error_stack* ms_check_termination();
// Sleeps up to ms milliseconds, returning early on a termination request.
error_stack* ms_pause(uint64_t milliseconds);
void ms_set_thread_cancel_flag(volatile uint8_t* flag);
volatile uint8_t* ms_get_thread_cancel_flag();
uint8_t ms_thread_cancelled();

// Processes.
pid_t ms_fork_or_daemon(bool daemonise);
error_stack* ms_fork(pid_t* out);
pid_t ms_daemonise();
// Forks; the parent waits for ms_detach_notify_parent and exits 0 (or 1 if
// the child ends first). In the child: *fd is the pipe to notify through.
error_stack* ms_detach(int* fd);
void ms_detach_notify_parent(int fd);
// Waits for a child; an error stack when it failed or was killed.
error_stack* ms_wait_process(pid_t pid);
pid_t ms_get_pid();
pid_t ms_get_parent_pid();
bool ms_process_exists(pid_t pid);
constexpr int MS_SEVERITY_SOFT = 56;  // SIGINT
constexpr int MS_SEVERITY_HARD = 89;  // SIGTERM
constexpr int MS_SEVERITY_KILL = 93;  // SIGKILL
bool ms_signal_process(pid_t pid, int severity);
bool ms_signal_process_by_name(pid_t pid, const char* name);
// The signal number for a name or number text, or -1.
int ms_signal_from_name(const char* name);
rope* ms_signal_name(int signal);
[[noreturn]] void ms_exit_with_severity(const dg_tuple_t* tuple);

// Users, groups and host.
struct ms_password_entry {
  char name[256];
  char password[256];
  uint32_t uid;
  uint32_t gid;
  char comment[256];
  char home[256];
  char shell[256];
};
bool ms_setuid(uint32_t uid);
bool ms_setgid(uint32_t gid);
bool ms_is_superuser();
ms_password_entry* ms_lookup_password_entry(const char* user, ms_password_entry* out);
ms_password_entry* ms_lookup_password_entry_by_uid(uint32_t uid, ms_password_entry* out);
uint32_t ms_get_uid();
uint32_t ms_get_gid();
// The supplementary groups become those of user (initgroups) with gid, or
// gid alone when user is null. Done before setgid/setuid, while the
// process may still change them.
bool ms_set_supplementary_groups(const char* user, uint32_t gid);
// Whether every supplementary group is gid or, with user, a group that
// lists the user as a member.
bool ms_supplementary_groups_are(uint32_t gid, const char* user);
int64_t ms_get_user_id(const char* user);
int64_t ms_get_group_id(const char* group);
struct group* ms_lookup_group_entry(gid_t gid);
char* ms_hostname(char* buffer100);

// Directories and environment.
bool ms_getenv(const char* name, rope* empty);
error_stack* ms_get_cwd(rope* empty);
error_stack* ms_chdir(const char* path, uint64_t length);
error_stack* ms_normalise_path(const char* path, uint64_t length, rope* empty);
// TEMP_DIR (absolute, beginning and ending with "/"), else "/tmp/".
void ms_temp_dir(rope* empty);

// Time and terminal.
void ms_sleep_milliseconds(uint64_t ms);
void ms_sleep_microseconds(int64_t us);
constexpr int MS_ECHO = 23;
constexpr int MS_NO_ECHO = 77;
void ms_read_terminal_line(const char* prompt, rope* empty, int echo);

// Other.
uint64_t ms_random_seed();
bool ms_is_file_compressed(const rope* name);
void ms_join_arguments(int count, const char* const* args, rope* empty);
uint64_t ms_available_memory_bytes();
int ms_current_cpu();
error_stack* ms_get_tolerance(uint64_t* tolerance);
