// Operating-system helpers of the plug-in library.
#pragma once

#include <pthread.h>

// Initialises m as an error-checking mutex. Any failing step stops the
// process with the "err == 0" assertion.
void compat_mutex_init(pthread_mutex_t* m);
