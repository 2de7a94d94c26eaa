/*
 * Points the shared-memory table at the C library, in declaration order.
 */
#include "lib_brisvane_c/low/os_shm.h"

#include <sys/mman.h>
#include <unistd.h>

bv_os_shm_ops bv_os_shm = {
    ::shm_open, ::shm_unlink, ::ftruncate, ::fstat, ::close, ::mmap, ::munmap, ::shmget, ::shmat, ::shmdt, ::shmctl,
};
