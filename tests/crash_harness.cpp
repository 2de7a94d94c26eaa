/*
 * Swaps entries of the global table bv_os_file for wrappers that number the calls passing through
 * and, from a chosen number on, report success without doing the work. A sweep first runs the
 * scenario only to count its points, then repeats it dropped and torn at the points its stride
 * selects, checking each result with the real calls back in place. The wrappers are plain
 * functions, so the count, the cut and the saved real calls sit in one global state, which one
 * recorder at a time may own.
 */
#include "tests/crash_harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>

#include "lib_brisvane_c/low/os_file.h"

namespace vvtest {
namespace {

struct State {
  std::atomic<uint64_t> calls{0};
  std::atomic<bool> cutting{false};
  std::atomic<uint64_t> point{0};
  std::atomic<bool> torn{false};
  bv_os_file_ops real{};
};

State g_state;
std::atomic<bool> g_active{false};

// A descriptor whose fstat fails counts as not regular, so the real call reports the error and no
// point is used up.
bool regular_fd(int fd) {
  struct stat st;
  return g_state.real.fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

enum class Fate { kReal, kTorn, kDropped };

// With point 3 and torn set, calls 0 to 2 are real, call 3 is torn and later ones are dropped.
Fate next_call() {
  uint64_t index = g_state.calls.fetch_add(1);
  if (!g_state.cutting.load() || index < g_state.point.load()) return Fate::kReal;
  return index == g_state.point.load() && g_state.torn.load() ? Fate::kTorn : Fate::kDropped;
}

ssize_t cut_write(int fd, const void* bytes, size_t count) {
  if (!regular_fd(fd)) return g_state.real.write(fd, bytes, count);
  Fate fate = next_call();
  if (fate == Fate::kReal) return g_state.real.write(fd, bytes, count);
  // Of 1000 bytes a torn write keeps 512; one of 100 keeps all 100.
  size_t kept = fate == Fate::kTorn ? std::min<size_t>(count, kCrashTornBytes) : 0;
  if (kept != 0 && g_state.real.write(fd, bytes, kept) != static_cast<ssize_t>(kept)) return -1;
  // The position moves as if everything had been written.
  g_state.real.lseek(fd, static_cast<off_t>(count - kept), SEEK_CUR);
  return static_cast<ssize_t>(count);
}

ssize_t cut_pwrite(int fd, const void* bytes, size_t count, off_t offset) {
  if (!regular_fd(fd)) return g_state.real.pwrite(fd, bytes, count, offset);
  Fate fate = next_call();
  if (fate == Fate::kReal) return g_state.real.pwrite(fd, bytes, count, offset);
  size_t kept = fate == Fate::kTorn ? std::min<size_t>(count, kCrashTornBytes) : 0;
  if (kept != 0 && g_state.real.pwrite(fd, bytes, kept, offset) != static_cast<ssize_t>(kept)) return -1;
  return static_cast<ssize_t>(count);
}

int cut_ftruncate(int fd, off_t length) {
  if (!regular_fd(fd)) return g_state.real.ftruncate(fd, length);
  // A torn truncation is the same as a dropped one: nothing is done and 0 is returned.
  return next_call() == Fate::kReal ? g_state.real.ftruncate(fd, length) : 0;
}

int cut_truncate(const char* path, off_t length) {
  return next_call() == Fate::kReal ? g_state.real.truncate(path, length) : 0;
}

int cut_fsync(int fd) {
  if (!regular_fd(fd)) return g_state.real.fsync(fd);
  return next_call() == Fate::kReal ? g_state.real.fsync(fd) : 0;
}

int cut_fdatasync(int fd) {
  if (!regular_fd(fd)) return g_state.real.fdatasync(fd);
  return next_call() == Fate::kReal ? g_state.real.fdatasync(fd) : 0;
}

int cut_rename(const char* from, const char* to) {
  return next_call() == Fate::kReal ? g_state.real.rename(from, to) : 0;
}

int cut_unlink(const char* path) { return next_call() == Fate::kReal ? g_state.real.unlink(path) : 0; }

int cut_unlinkat(int dir_fd, const char* path, int flags) {
  return next_call() == Fate::kReal ? g_state.real.unlinkat(dir_fd, path, flags) : 0;
}

int cut_remove(const char* path) { return next_call() == Fate::kReal ? g_state.real.remove(path) : 0; }

int cut_rmdir(const char* path) { return next_call() == Fate::kReal ? g_state.real.rmdir(path) : 0; }

void install(bool cutting, const CrashCut& cut, bool names) {
  if (g_active.exchange(true)) {
    std::fprintf(stderr, "crash harness: one recorder at a time\n");
    std::abort();
  }
  // Must come before the entries below are replaced: saved afterwards, the wrappers would call
  // themselves without end.
  g_state.real = bv_os_file;
  g_state.calls.store(0);
  g_state.point.store(cut.point);
  g_state.torn.store(cut.torn);
  g_state.cutting.store(cutting);
  bv_os_file.write = cut_write;
  bv_os_file.pwrite = cut_pwrite;
  bv_os_file.ftruncate = cut_ftruncate;
  bv_os_file.truncate = cut_truncate;
  bv_os_file.fsync = cut_fsync;
  bv_os_file.fdatasync = cut_fdatasync;
  if (names) {
    bv_os_file.rename = cut_rename;
    bv_os_file.unlink = cut_unlink;
    bv_os_file.unlinkat = cut_unlinkat;
    bv_os_file.remove = cut_remove;
    bv_os_file.rmdir = cut_rmdir;
  }
}

}  // namespace

CrashRecorder::CrashRecorder(bool names) { install(false, CrashCut{0, false}, names); }

CrashRecorder::CrashRecorder(const CrashCut& cut, bool names) { install(true, cut, names); }

CrashRecorder::~CrashRecorder() {
  // Put back before g_active is released, or the next recorder could save the wrappers as the real
  // calls.
  bv_os_file = g_state.real;
  g_active.store(false);
}

uint64_t CrashRecorder::points() const { return g_state.calls.load(); }

uint64_t crash_sweep(const CrashScenario& scenario, uint64_t stride) {
  // A stride of 0 would make the remainder below divide by zero.
  if (stride == 0) stride = 1;
  uint64_t points = 0;
  scenario.prepare();
  {
    CrashRecorder recorder(scenario.names);
    scenario.operation();
    points = recorder.points();
  }
  scenario.check(nullptr);
  for (uint64_t point = 0; point < points; ++point) {
    // With 10 points and stride 4, points 0, 4, 8 and 9 are run.
    if (point % stride != 0 && point + 1 != points) continue;
    for (bool torn : {false, true}) {
      CrashCut cut{point, torn};
      scenario.prepare();
      {
        CrashRecorder recorder(cut, scenario.names);
        scenario.operation();
      }
      scenario.check(&cut);
    }
  }
  return points;
}

}  // namespace vvtest
