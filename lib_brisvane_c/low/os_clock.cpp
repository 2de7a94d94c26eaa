/*
 * Fills the clock table with the system calls, matched to its members by position.
 */
#include "lib_brisvane_c/low/os_clock.h"

bv_os_clock_ops bv_os_clock = {
    ::clock_gettime,
    ::time,
    ::nanosleep,
};
