/*
 * Binds the thread table to the pthread library, with two wrappers where a call has another shape.
 * The pthread lock and thread calls return an error number directly, whereas set_name and
 * gettimeofday return -1 and set errno, so callers must check the two groups differently.
 */
#include "lib_brisvane_c/low/os_thread.h"

#include <sys/prctl.h>

#include <csignal>

namespace {

// The kernel cuts a name beyond 15 characters without reporting an error.
int set_name(const char* name) { return ::prctl(PR_SET_NAME, name, 0, 0, 0); }
// C++ does not convert void* to another pointer type by itself, hence the cast.
int get_time(struct timeval* now, void* zone) { return ::gettimeofday(now, static_cast<struct timezone*>(zone)); }

}  // namespace

bv_os_thread_ops bv_os_thread = {
    ::pthread_create,        ::pthread_join,           ::pthread_attr_init,      ::pthread_attr_setstacksize,
    ::pthread_attr_destroy,  set_name,

    ::pthread_mutexattr_init, ::pthread_mutexattr_settype, ::pthread_mutexattr_destroy, ::pthread_mutex_init,
    ::pthread_mutex_lock,    ::pthread_mutex_trylock,  ::pthread_mutex_unlock,   ::pthread_mutex_destroy,

    ::pthread_rwlock_init,   ::pthread_rwlock_rdlock,  ::pthread_rwlock_wrlock,  ::pthread_rwlock_tryrdlock,
    ::pthread_rwlock_trywrlock, ::pthread_rwlock_unlock, ::pthread_rwlock_destroy,

    ::pthread_cond_init,     ::pthread_cond_signal,    ::pthread_cond_broadcast, ::pthread_cond_wait,
    ::pthread_cond_timedwait, ::pthread_cond_destroy,  get_time,

    ::pthread_key_create,    ::pthread_key_delete,     ::pthread_setspecific,    ::pthread_getspecific,
    ::pthread_once,

    ::pthread_getschedparam, ::pthread_setschedparam,  ::pthread_sigmask,
};
