/*
 * Turns the status returned by pthread calls into a process stop: a wrapper keeps it in err, and a
 * value it does not accept reaches ost_assert_fail, which prints the expression and aborts.
 * Conditions must be set up by ost_cond_init before ost_cond_wait_until is used, since both have
 * to measure time on the same clock.
 */
#include "lib/pthread_locks.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstdlib>

void ost_assert_fail(const char* expr, const char* file, unsigned line, const char* func) {
  std::fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", file, line, func, expr);
  std::fflush(stderr);
  std::abort();
}

void ost_errorcheck_mutex_init(pthread_mutex_t* m, const char* file, const char* func) {
  pthread_mutexattr_t a;
  int err = pthread_mutexattr_init(&a);
  if (err != 0) ost_assert_fail("err == 0", file, __LINE__, func);
  err = pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ERRORCHECK);
  if (err != 0) ost_assert_fail("err == 0", file, __LINE__, func);
  err = pthread_mutex_init(m, &a);
  if (err != 0) ost_assert_fail("err == 0", file, __LINE__, func);
  err = pthread_mutexattr_destroy(&a);
  if (err != 0) ost_assert_fail("err == 0", file, __LINE__, func);
}

void ost_mutex_init(pthread_mutex_t* m) { ost_errorcheck_mutex_init(m, __FILE__, __PRETTY_FUNCTION__); }

void ost_mutex_lock(pthread_mutex_t* m) {
  int err = pthread_mutex_lock(m);
  OST_ASSERT(err == 0);
}

void ost_mutex_unlock(pthread_mutex_t* m) {
  int err = pthread_mutex_unlock(m);
  OST_ASSERT(err == 0);
}

void ost_mutex_destroy(pthread_mutex_t* m) {
  int err = pthread_mutex_destroy(m);
  OST_ASSERT(err == 0);
}

void ost_cond_init(pthread_cond_t* c) {
  pthread_condattr_t a;
  int err = pthread_condattr_init(&a);
  OST_ASSERT(err == 0);
  // The default clock is the wall clock, and setting it would shorten or stretch timed waits.
  err = pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  OST_ASSERT(err == 0);
  err = pthread_cond_init(c, &a);
  OST_ASSERT(err == 0);
  err = pthread_condattr_destroy(&a);
  OST_ASSERT(err == 0);
}

void ost_cond_destroy(pthread_cond_t* c) {
  int err = pthread_cond_destroy(c);
  OST_ASSERT(err == 0);
}

// May return without a signal, so the caller must test its condition again in a loop, holding m.
void ost_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
  int err = pthread_cond_wait(c, m);
  OST_ASSERT(err == 0);
}

bool ost_cond_wait_until(pthread_cond_t* c, pthread_mutex_t* m, int64_t deadline_ms) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(deadline_ms / 1000);
  // The remainder keeps tv_nsec below one second, as pthread_cond_timedwait requires: 12345 ms
  // becomes 12 s and 345000000 ns.
  ts.tv_nsec = static_cast<long>(deadline_ms % 1000) * 1000000L;
  int err = pthread_cond_timedwait(c, m, &ts);
  OST_ASSERT(err == 0 || err == ETIMEDOUT);
  return err == ETIMEDOUT;
}

int ost_cond_signal(pthread_cond_t* c) {
  int err = pthread_cond_signal(c);
  OST_ASSERT(err == 0);
  return 0;
}

void ost_cond_broadcast(pthread_cond_t* c) {
  int err = pthread_cond_broadcast(c);
  OST_ASSERT(err == 0);
}
