/*
 * Hands the mutex set-up this wrapper's own file and function name, not the caller's.
 */
#include "common/os_compat.h"

#include "lib/pthread_locks.h"

void compat_mutex_init(pthread_mutex_t* m) { ost_errorcheck_mutex_init(m, __FILE__, __PRETTY_FUNCTION__); }
