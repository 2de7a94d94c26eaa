// Progress reports: one long operation (a verification, a repair, an index
// load) counted as items done against a total. A report writes "%s..." at
// start, "%s (%lu%% complete)" at most once a second when the whole
// percentage changes (never 100 before the finish), and an end line with
// the elapsed seconds, all at level 5 (Notice). With an observe object it
// publishes "Percent Complete", "Total Items" and "Progress Description"
// so that a report request sees the same figures.
//
// Counts and times are taken from creation, so a count or a finish before
// bv_progress_start behaves as if the report had started when it was made.
//
// Threads: every operation after create runs under the report's mutex
// "progress mutex: <description>", so counts may be set from several
// threads. The published figures are read by observation functions under
// the observe object's lock, which then take the report's: lock order
// observe object, then report. Create and destroy run on one thread while
// nothing else uses the report.
#pragma once

#include <cstdarg>
#include <cstdint>

struct bv_log;
struct bv_observe_t;
struct error_stack;
struct bv_progress;

// A new report, done 0; log may be null (no lines are written); observe
// (optional, borrowed, must outlive the report) receives the figures. A
// failed registration on observe is published as "Progress Description"
// in its display text instead of the description.
bv_progress* bv_progress_create(bv_log* log, const char* description, uint64_t total,
                                bv_observe_t* observe);
bv_progress* bv_progress_create_v(bv_log* log, uint64_t total, bv_observe_t* observe,
                                  const char* format, va_list args);
bv_progress* bv_progress_create_f(bv_log* log, uint64_t total, bv_observe_t* observe,
                                  const char* format, ...) __attribute__((format(printf, 4, 5)));
void bv_progress_check(const bv_progress* progress);
void bv_progress_set_total(bv_progress* progress, uint64_t total);
// Restarts the clock and writes "%s...".
void bv_progress_start(bv_progress* progress);
void bv_progress_set_count(bv_progress* progress, uint64_t done);
// As set count / adding items, then code 50013 when the process is
// terminating (none otherwise); the caller owns the error.
[[nodiscard]] error_stack* bv_progress_set_count_check(bv_progress* progress, uint64_t done);
[[nodiscard]] error_stack* bv_progress_add_count_check(bv_progress* progress, uint64_t items);
// The end line; without error the percentage becomes 100. error stays the
// caller's.
void bv_progress_finish(bv_progress* progress, error_stack* error);
bv_observe_t* bv_progress_get_observe(bv_progress* progress);
// Withdraws the published figures and frees the report.
void bv_progress_destroy(bv_progress* progress);
