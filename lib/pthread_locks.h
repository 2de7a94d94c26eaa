// Lock and condition wrappers of the client transport library.
//
// Every pthread failure stops the process: mutexes are of the
// error-checking kind, so a thread that locks a mutex it already holds (or
// unlocks one it does not hold) is a programming error that ends the
// process with the "err == 0" assertion instead of deadlocking. Callers
// therefore never check a lock result.
#pragma once

#include <pthread.h>

#include <cstdint>

void ost_mutex_init(pthread_mutex_t* m);
// The body of every error-checking initialiser: a failing step stops the
// process with "err == 0", naming file and func (the caller's).
void ost_errorcheck_mutex_init(pthread_mutex_t* m, const char* file, const char* func);
void ost_mutex_lock(pthread_mutex_t* m);
void ost_mutex_unlock(pthread_mutex_t* m);
void ost_mutex_destroy(pthread_mutex_t* m);
void ost_cond_init(pthread_cond_t* c);
void ost_cond_destroy(pthread_cond_t* c);
void ost_cond_wait(pthread_cond_t* c, pthread_mutex_t* m);
// Waits until signalled or until deadline_ms on the monotonic clock (the
// clock every condition of ost_cond_init measures). True when the deadline
// passed.
bool ost_cond_wait_until(pthread_cond_t* c, pthread_mutex_t* m, int64_t deadline_ms);
int ost_cond_signal(pthread_cond_t* c);
void ost_cond_broadcast(pthread_cond_t* c);

// Scoped guard over ost_mutex_lock/ost_mutex_unlock.
class OstLock {
 public:
  explicit OstLock(pthread_mutex_t* m) : m_(m) { ost_mutex_lock(m_); }
  ~OstLock() { ost_mutex_unlock(m_); }
  OstLock(const OstLock&) = delete;
  OstLock& operator=(const OstLock&) = delete;

 private:
  pthread_mutex_t* m_;
};

// Stops the process the way a failed assertion does, naming the expression
// and the enclosing function. Used for the library's own invariants only.
[[noreturn]] void ost_assert_fail(const char* expr, const char* file, unsigned line,
                                  const char* func);
#define OST_ASSERT(e) ((e) ? (void)0 : ost_assert_fail(#e, __FILE__, __LINE__, __PRETTY_FUNCTION__))
