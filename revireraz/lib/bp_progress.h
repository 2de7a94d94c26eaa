// Progress and cancellation of long blob-store operations: thin wrappers
// of the foundation's progress report, so that every such operation
// reports and checks for cancellation the same way. At each step the
// operation calls bp_progress_check_cancel, which records the step and
// says when the operation must stop: on a termination request of the
// process, or when the report's observe object carries the observation
// "Cancel Transaction" with the value "TRUE" exactly (what a server's
// transaction sets when its client cancels it).
//
// Ownership and threads are the foundation report's (bv_progress.h).
#pragma once

#include <cstdarg>
#include <cstdint>

struct bv_log;
struct bv_observe_t;
struct bv_progress;
struct error_stack;

inline constexpr const char* BP_CANCEL_OBSERVATION = "Cancel Transaction";

void bp_progress_check(const bv_progress* progress);
bv_progress* bp_progress_create(bv_log* log, const char* description, uint64_t total, bv_observe_t* observe);
bv_progress* bp_progress_create_formatted(bv_log* log, uint64_t total, bv_observe_t* observe, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void bp_progress_set_total(bv_progress* progress, uint64_t total);
void bp_progress_start(bv_progress* progress);
void bp_progress_set_count(bv_progress* progress, uint64_t done);
// error (may be null) stays the caller's.
void bp_progress_finish(bv_progress* progress, error_stack* error);
void bp_progress_destroy(bv_progress* progress);
// Records done; code 10017 when the operation must stop ("Transaction has
// been canceled." for a cancelled transaction), else null.
[[nodiscard]] error_stack* bp_progress_check_cancel(bv_progress* progress, uint64_t done);
