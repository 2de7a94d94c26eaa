// The own process's status record from /proc/<pid>/stat, for the memory
// statistics (the virtual size, field 23) and diagnostics.
//
// The command name (field 2) is written by the kernel in parentheses and
// may itself hold blanks and parentheses (a thread renamed "a b" or "x) y"):
// it is taken up to the last ')' of the text, so the fields after it are
// found whatever the name holds. Never stops the process: failures are
// negative results. No state is kept between calls.
#pragma once

#include <cstdint>

struct bv_proc_stat {
  int pid;
  char command[101];  // without the parentheses; at most 100 characters
  char state;
  int parent_pid;
  int process_group;
  int session;
  int terminal;
  int terminal_process_group;
  unsigned long flags;
  unsigned long minor_faults;
  unsigned long children_minor_faults;
  unsigned long major_faults;
  unsigned long children_major_faults;
  unsigned long user_time;
  unsigned long system_time;
  long children_user_time;
  long children_system_time;
  long priority;
  long nice;
  int thread_count;
  long interval_timer;
  unsigned long long start_time;
  unsigned long virtual_size;  // bytes
  long resident_pages;
  unsigned long resident_limit;
  unsigned long code_start;
  unsigned long code_end;
  unsigned long stack_start;
  unsigned long stack_pointer;
  unsigned long instruction_pointer;
  unsigned long pending_signals;
  unsigned long blocked_signals;
  unsigned long ignored_signals;
  unsigned long caught_signals;
  unsigned long wait_channel;
  unsigned long swapped_pages;
  unsigned long children_swapped_pages;
  int exit_signal;
  int processor;
  unsigned long realtime_priority;
  unsigned long policy;
};

inline constexpr int kProcStatFields = 41;
inline constexpr int kProcStatVirtualSizeField = 23;

// Parses the text of a stat file (NUL-terminated, any content) into *out,
// which the caller has zeroed. Returns the number of leading fields
// converted, 0 to 41; conversion stops at the first field that is missing
// or not a number of its type (a value out of the field's range included).
int bv_proc_stat_parse(const char* text, bv_proc_stat* out);

// Zeroes *out and fills it from /proc/<own pid>/stat (at most 1,023 bytes
// are read). Returns the number of fields read, or -1 for a NULL record,
// -2 when the file cannot be opened, -4 when it cannot be read or closed,
// -5 when not even the first field converts.
int bv_proc_stat_read(bv_proc_stat* out);

// The process's virtual memory size in bytes, or 0 when fewer than 23
// fields could be read.
uint64_t bv_proc_stat_get();
