#include "lib_brisvane_c/bv_idle_trim.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <utility>

namespace {

struct IdleTrim {
  std::mutex m;
  std::condition_variable cv;
  uint64_t busy = 0;
  bool trimmed = true;      // nothing to give back until someone was busy
  uint64_t generation = 0;  // one more at every turn to idle
  bool started = false;
  std::chrono::milliseconds delay{2000};
  std::function<void()> trim;  // none until the process asks for trims
};

IdleTrim& state() {
  static auto* t = new IdleTrim;  // never destroyed: its thread outlives exit's destructors
  return *t;
}

void trim_main(IdleTrim* t) {
  std::unique_lock<std::mutex> l(t->m);
  for (;;) {
    t->cv.wait(l, [t] { return t->busy == 0 && !t->trimmed && t->trim; });
    const uint64_t generation = t->generation;
    if (t->cv.wait_for(l, t->delay, [t, generation] { return t->busy != 0 || t->generation != generation; }))
      continue;  // busy again, or idle afresh: wait for a whole quiet spell
    t->trimmed = true;
    std::function<void()> trim = t->trim;
    l.unlock();
    if (trim) trim();
    l.lock();
  }
}

// The thread is started by the first user done once trims are asked for: a
// process that never asks (a test that forks, say) never gets it, and one
// that forks after asking (a daemon going to the background) gets it in
// the process that works.
void start_locked(IdleTrim& t) {
  if (t.started || !t.trim) return;
  std::thread thread = bv_start_quiet_thread([&t] { trim_main(&t); });
  t.started = thread.joinable();
  if (t.started) thread.detach();
}

}  // namespace

void bv_idle_trim_busy() {
  IdleTrim& t = state();
  std::lock_guard<std::mutex> g(t.m);
  if (t.busy++ == 0) t.trimmed = false;
}

void bv_idle_trim_done() {
  IdleTrim& t = state();
  std::lock_guard<std::mutex> g(t.m);
  if (t.busy == 0 || --t.busy != 0) return;
  ++t.generation;
  start_locked(t);
  t.cv.notify_all();
}

void bv_idle_trim_configure(std::function<void()> trim, std::chrono::milliseconds delay) {
  IdleTrim& t = state();
  std::lock_guard<std::mutex> g(t.m);
  t.trim = std::move(trim);
  t.delay = delay;
  t.cv.notify_all();
}

void bv_idle_trim_heap(std::chrono::milliseconds delay) {
  bv_idle_trim_configure([] { (void)malloc_trim(0); }, delay);
}

std::thread bv_start_quiet_thread(std::function<void()> fn) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  std::thread t;
  try {
    t = std::thread(std::move(fn));
  } catch (const std::system_error&) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}
