// PID file: makes a server process unique on a host. The first process
// takes a POSIX write lock on the whole file (held for as long as it keeps
// the file open) and writes its process id into the first 50 bytes, in
// decimal followed by NUL bytes; a later process finds the lock held and
// learns from the content who holds it. The content only names the holder;
// the lock decides.
//
// States: free -> pid_file_lock (status PID_FILE_TAKEN) -> held ->
// pid_file_unlock (file deleted) or pid_file_unlock_keep (file kept) ->
// free. When the holder ends without unlocking, the system drops the lock
// and the next process takes the file over.
//
// Thread rule: one thread uses a held PID file; between processes the
// system's record lock decides which one of two racing processes wins.
#pragma once

#include <cstdint>

struct bv_file;
struct bv_io_stat;
struct error_stack;

enum pid_file_status : int {
  PID_FILE_STALE = 0,    // locked by another process whose recorded id does not run
  PID_FILE_RUNNING = 1,  // locked by the running process *pid
  PID_FILE_TAKEN = 2,    // this process holds it: keep *file open
  PID_FILE_FAILED = 3,   // an error stack is returned
};

// Opens (creating it when missing) and tries to lock the file at path
// without waiting. *status as above; *pid is the holder's id for
// PID_FILE_RUNNING (and the recorded id for PID_FILE_STALE), else 0; *file
// is set for PID_FILE_TAKEN only. io (optional) counts the file operations.
// A holder's content that is not a whole 32-bit decimal number is an error
// with code -1.
[[nodiscard]] error_stack* pid_file_lock(const char* path, bv_io_stat* io, pid_file_status* status, uint32_t* pid,
                                         bv_file** file);
// Releases the lock, closes the file and deletes it. The file object is
// gone in every case.
[[nodiscard]] error_stack* pid_file_unlock(bv_file* file, bv_io_stat* io);
// Releases the lock and closes the file, leaving it in place.
[[nodiscard]] error_stack* pid_file_unlock_keep(bv_file* file, bv_io_stat* io);
// A held PID file is represented by its open file object.
bv_file* pid_file_get_file(bv_file* handle);
