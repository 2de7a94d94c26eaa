// Network log: a process-wide threshold for the chatty messages of the
// network layer, separate from each log object's own level so that network
// tracing can be switched on and off by itself. Initially 11 ("Silence"):
// nothing is written until it is lowered. Safe for concurrent use.
#pragma once

#include <cstdarg>

#include "lib_brisvane_c/log.h"

// Sets the threshold (0..11); a level above 11 stops the process.
void bv_network_log_set_level(unsigned level);
unsigned bv_network_log_get_level();
// Writes the message to log at level when level is not below the threshold.
// The three debug levels below "Debug" (0..2) get the time of day with
// milliseconds in front ("HH:MM:SS.mmm- ").
void bv_network_log_write(bv_log* target, unsigned level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
