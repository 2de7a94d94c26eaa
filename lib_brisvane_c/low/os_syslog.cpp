/*
 * Binds the log table to the C library; messages take a va_list.
 */
#include "lib_brisvane_c/low/os_syslog.h"

#include <syslog.h>

bv_os_syslog_ops bv_os_syslog = {
    ::openlog,
    ::vsyslog,
    ::closelog,
};
