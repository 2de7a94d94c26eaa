// Thread and lock seam: POSIX threads, mutexes, reader/writer locks,
// conditions, thread keys and the kernel thread name. Tests replace an
// entry to make thread creation or a lock call fail.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include "lib_brisvane_c/low/os.h"

struct bv_os_thread_ops {
  int (*create)(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg);
  int (*join)(pthread_t thread, void** result);
  int (*attr_init)(pthread_attr_t* attr);
  int (*attr_setstacksize)(pthread_attr_t* attr, size_t size);
  int (*attr_destroy)(pthread_attr_t* attr);
  // Sets the kernel's name of the calling thread (at most 15 characters).
  int (*set_name)(const char* name);

  int (*mutexattr_init)(pthread_mutexattr_t* attr);
  int (*mutexattr_settype)(pthread_mutexattr_t* attr, int kind);
  int (*mutexattr_destroy)(pthread_mutexattr_t* attr);
  int (*mutex_init)(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr);
  int (*mutex_lock)(pthread_mutex_t* mutex);
  int (*mutex_trylock)(pthread_mutex_t* mutex);
  int (*mutex_unlock)(pthread_mutex_t* mutex);
  int (*mutex_destroy)(pthread_mutex_t* mutex);

  int (*rwlock_init)(pthread_rwlock_t* lock, const pthread_rwlockattr_t* attr);
  int (*rwlock_rdlock)(pthread_rwlock_t* lock);
  int (*rwlock_wrlock)(pthread_rwlock_t* lock);
  int (*rwlock_tryrdlock)(pthread_rwlock_t* lock);
  int (*rwlock_trywrlock)(pthread_rwlock_t* lock);
  int (*rwlock_unlock)(pthread_rwlock_t* lock);
  int (*rwlock_destroy)(pthread_rwlock_t* lock);

  int (*cond_init)(pthread_cond_t* cond, const pthread_condattr_t* attr);
  int (*cond_signal)(pthread_cond_t* cond);
  int (*cond_broadcast)(pthread_cond_t* cond);
  int (*cond_wait)(pthread_cond_t* cond, pthread_mutex_t* mutex);
  int (*cond_timedwait)(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* deadline);
  int (*cond_destroy)(pthread_cond_t* cond);
  int (*gettimeofday)(struct timeval* now, void* zone);

  int (*key_create)(pthread_key_t* key, void (*destructor)(void*));
  int (*key_delete)(pthread_key_t key);
  int (*setspecific)(pthread_key_t key, const void* value);
  void* (*getspecific)(pthread_key_t key);
  int (*once)(pthread_once_t* control, void (*fn)());

  int (*getschedparam)(pthread_t thread, int* policy, struct sched_param* param);
  int (*setschedparam)(pthread_t thread, int policy, const struct sched_param* param);
  int (*signal_mask)(int how, const sigset_t* set, sigset_t* old);
};

// Initialised to the system calls.
extern bv_os_thread_ops bv_os_thread;
