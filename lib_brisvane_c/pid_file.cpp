/*
 * Takes, reports and releases a lock file that carries its holder's process id. An attempt opens
 * the file and tries the lock; the winner writes its id and keeps the file open, while a loser
 * reads the recorded id and checks whether that process exists. Errors travel as stacks to which
 * each level adds a line, and a later clean-up error is destroyed so that the first one reaches
 * the caller. Both release calls share one routine and differ only in whether the file is deleted.
 */
#include "lib_brisvane_c/pid_file.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "lib_brisvane_c/bv_string.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/miscsys.h"
#include "lib_brisvane_c/syswrap.h"

namespace {

// The writer and the reader must agree on this size; their buffers add one byte so that the text
// stays terminated even when all 50 are filled.
constexpr size_t kPidField = 50;
// Read and write, create when missing, text mode.
constexpr uint32_t kOpenFlags = FILE_RDWR | FILE_CREATE | FILE_TEXT;

error_stack* WritePid(bv_io_stat* io, bv_file* file) {
  char field[kPidField + 1] = {};
  std::snprintf(field, sizeof field, "%lu", static_cast<unsigned long>(ms_get_pid()));
  // The whole field is written, not just the digits, because opening does not empty the file: 1234
  // written over an old 99999999 would otherwise read as 12349999.
  error_stack* error = sys_file_write(io, nullptr, nullptr, file, field, kPidField);
  if (error == nullptr) error = sys_file_flush(io, nullptr, nullptr, file);
  if (error != nullptr) errstack_add(error, "Error writing PID to PID file.");
  return error;
}

error_stack* ReadPid(bv_io_stat* io, bv_file* file, uint32_t* pid) {
  char field[kPidField + 1] = {};
  size_t total = 0;
  // A read may return fewer bytes than asked for, so reading goes on until the field is full or
  // the file ends.
  while (total < kPidField) {
    size_t got = 0;
    error_stack* error = sys_file_read(io, nullptr, nullptr, file, field + total, kPidField - total, &got);
    if (error != nullptr) {
      errstack_add(error, "Error reading PID from PID file.");
      return error;
    }
    if (got == 0) break;
    total += got;
  }
  // Cuts at the first newline, so "1234\nabc" parses as 1234; without one, this only rewrites the
  // existing terminator.
  field[std::strcspn(field, "\n")] = '\0';
  const char* complaint = bv_string_to_u32(field, pid);
  if (complaint == nullptr) return nullptr;
  *pid = 0;
  error_stack* error = errstack_create(kErrUnspecified, "%s", complaint);
  errstack_add(error, "Error reading from file \"%s\".", file_get_name(file));
  errstack_add(error, "Error parsing PID from PID file.");
  return error;
}

error_stack* Release(bv_file* file, bv_io_stat* io, bool remove) {
  // The name is copied now because the delete below runs after the file object has been closed.
  std::string name = file_get_name(file);
  error_stack* error = sys_file_unlock(io, nullptr, nullptr, file);
  if (error != nullptr) {
    errstack_add(error, "Error unlocking PID file.");
    error_stack* ignored = sys_file_close(io, nullptr, nullptr, file);
    if (ignored != nullptr) errstack_destroy(ignored);
    return error;
  }
  error = sys_file_close(io, nullptr, nullptr, file);
  if (error != nullptr) {
    errstack_add(error, "Error closing PID file.");
    return error;
  }
  if (!remove) return nullptr;
  return sys_file_delete(io, nullptr, nullptr, name.c_str(), name.size(), FT_FILE);
}

}  // namespace

error_stack* pid_file_lock(const char* path, bv_io_stat* io, pid_file_status* status, uint32_t* pid,
                           bv_file** file) {
  *status = PID_FILE_FAILED;
  *pid = 0;
  *file = nullptr;
  bv_file* f = nullptr;
  error_stack* error = sys_file_open(io, nullptr, nullptr, path, kOpenFlags, &f);
  if (error != nullptr) {
    errstack_add(error, "Error opening PID file.");
    return error;
  }
  // Starts at 2 so that a call which reports success without setting it is caught; 0 means the
  // lock was obtained, and other values mean that someone else holds it.
  int lock = 2;
  error = sys_file_lock(io, nullptr, nullptr, f, &lock);
  if (lock == 2 && error == nullptr) BV_FAIL("pid_file_lock: Inconsistent error status returned.");
  if (error != nullptr) errstack_add(error, "Error locking PID file.");
  bool taken = error == nullptr && lock == 0;
  if (taken) {
    error = WritePid(io, f);
    if (error == nullptr) {
      *status = PID_FILE_TAKEN;
      *file = f;
      return nullptr;
    }
  } else if (error == nullptr) {
    error = ReadPid(io, f, pid);
    // If the content cannot be read or parsed, the status keeps its initial PID_FILE_FAILED,
    // matching the returned error.
    if (error == nullptr) *status = ms_process_exists(static_cast<pid_t>(*pid)) ? PID_FILE_RUNNING : PID_FILE_STALE;
  }
  // Every outcome but a taken lock gives the file back; clean-up errors
  // never replace the first one.
  if (taken) {
    // Reached with the lock held only when writing the id failed.
    error_stack* ignored = sys_file_unlock(io, nullptr, nullptr, f);
    if (ignored != nullptr) errstack_destroy(ignored);
  }
  error_stack* ignored = sys_file_close(io, nullptr, nullptr, f);
  if (ignored != nullptr) errstack_destroy(ignored);
  if (*status == PID_FILE_FAILED && error == nullptr) BV_FAIL("pid_file_lock: Inconsistent error status returned.");
  return error;
}

error_stack* pid_file_unlock(bv_file* file, bv_io_stat* io) { return Release(file, io, true); }

error_stack* pid_file_unlock_keep(bv_file* file, bv_io_stat* io) { return Release(file, io, false); }

bv_file* pid_file_get_file(bv_file* handle) { return handle; }
