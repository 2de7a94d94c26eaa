#include "common/os_compat.h"

#include "lib/pthread_locks.h"

void compat_mutex_init(pthread_mutex_t* m) {
  pthread_mutexattr_t a;
  int err = pthread_mutexattr_init(&a);
  OST_ASSERT(err == 0);
  err = pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ERRORCHECK);
  OST_ASSERT(err == 0);
  err = pthread_mutex_init(m, &a);
  OST_ASSERT(err == 0);
  err = pthread_mutexattr_destroy(&a);
  OST_ASSERT(err == 0);
}
