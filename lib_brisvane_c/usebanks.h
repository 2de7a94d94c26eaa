// Memory banks: owns the facade's one bank "Base" and decides what happens
// when memory runs out. On a failed allocation the emergency function logs
// the reason, runs the operator's BP_OOM_HOOK program on the 1st, 2nd, 4th,
// 8th ... machine out-of-memory event, and asks the application's reclaim
// function whether a retry is worthwhile. When nothing helps it dumps the
// call stack, releases the reserve block and stops the process with a
// report of the memory figures (the out-of-memory function).
//
// BP_OOM_HOOK names a program and its arguments separated by blanks; it is
// started directly, without a shell, so its text is never interpreted.
#pragma once

#include <cstdint>

#include "lib_brisvane_c/mem_thin.h"

using usebanks_reclaim_fn = bool (*)();
using usebanks_oom_fn = void (*)();

// false when the bank cannot be initialised (vm.max_map_count too low) or
// the emergency function cannot be installed.
bool usebanks_init(uint64_t reserve_size, uint64_t limit);
void usebanks_finalise();
bool usebanks_is_initialised();
void usebanks_set_memory_limit(uint64_t bytes);
uint64_t usebanks_get_memory_limit();
// true when the reserve of that size is held (no reclaim on the way).
bool usebanks_set_reserve_size(uint64_t bytes);
void usebanks_reserve_alloc();
void usebanks_reserve_free();
bool usebanks_reserve_absent();
void usebanks_set_reclaim_function(usebanks_reclaim_fn fn);
void usebanks_set_oom_function(usebanks_oom_fn fn);
uint64_t usebanks_bytes_allocated();
uint32_t usebanks_last_oom_reason();
// Text for the last reason, NULL for an unknown status word.
const char* usebanks_last_oom_text();
uint64_t usebanks_last_failed_request();
void usebanks_check_banks();
// The bank's emergency function (installed by usebanks_init).
bool usebanks_emergency(uint32_t level, mem_thin_bank* bank, uint64_t size, uint64_t size_with_header);
void usebanks_default_oom();
