// Crash harness: runs an operation on files once, counts its write,
// truncate and sync calls (the crash points), then re-runs it for every
// point N with each call from N on dropped -- as if the process died just
// before call N -- and once more with call N torn to its first 512 bytes.
// After each cut run a check reopens the files with the real calls and
// verifies what a crash there may leave.
//
// Calls go through the file seam (lib_brisvane_c/low/os_file.h): write and
// pwrite, ftruncate and truncate, fsync and fdatasync on regular files are
// counted, and renames and deletions (rename, unlink, remove, rmdir) when
// the scenario asks for them (files replaced by renaming new copies over
// them, or deleted once a copy is complete); everything else (reads, opens,
// directory creation) runs for real. A dropped call reports success without touching the disk, so
// the operation carries on believing it wrote; the bytes of calls before
// the cut are all on disk (no page-cache loss is modelled).
//
// Usage:
//   vvtest::CrashScenario s;
//   s.prepare = [&] { ... make the state before, fresh for every run ... };
//   s.operation = [&] { ... run it, then close or destroy what it opened ... };
//   s.check = [&](const vvtest::CrashCut* cut) { ... reopen, verify ... };
//   uint64_t points = vvtest::crash_sweep(s);
// The check gets nullptr after the whole (uncut) run.
//
// Thread rule: the seam entries are replaced only while a CrashRecorder
// lives; create it before the operation starts threads and destroy it after
// they ended. The operation may write from several threads: the points are
// numbered in the order the calls arrive. One recorder at a time.
#pragma once

#include <cstdint>
#include <functional>

namespace vvtest {

// Torn writes keep this many bytes.
inline constexpr uint64_t kCrashTornBytes = 512;

struct CrashCut {
  uint64_t point;  // the first call that does not reach the disk
  bool torn;       // call `point` writes its first kCrashTornBytes bytes
};

// Counts the crash points while alive; with a cut, drops the calls from the
// cut on.
class CrashRecorder {
 public:
  explicit CrashRecorder(bool names = false);
  explicit CrashRecorder(const CrashCut& cut, bool names = false);
  ~CrashRecorder();
  CrashRecorder(const CrashRecorder&) = delete;
  CrashRecorder& operator=(const CrashRecorder&) = delete;

  // Calls seen so far (dropped ones included).
  uint64_t points() const;
};

struct CrashScenario {
  std::function<void()> prepare;
  std::function<void()> operation;
  std::function<void(const CrashCut* cut)> check;
  bool names = false;  // renames and deletions are crash points too (torn: dropped)
};

// Runs prepare, operation and check whole, then for every point (every
// stride-th one; the last always) a dropped and a torn run. Returns the
// number of points of the whole run.
uint64_t crash_sweep(const CrashScenario& scenario, uint64_t stride = 1);

}  // namespace vvtest
