/*
 * Forwards progress reporting to the foundation's bv_progress functions and adds one step of its
 * own, the cancellation check. A long operation creates a report, starts it, calls
 * bp_progress_check_cancel as it advances, then finishes and destroys it. The check looks at the
 * process first and at the report's observe object second.
 */
#include "revireraz/lib/bp_progress.h"

#include <cstring>

#include "lib_brisvane_c/bv_observe.h"
#include "lib_brisvane_c/bv_progress.h"
#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/bp_error.h"

void bp_progress_check(const bv_progress* progress) { bv_progress_check(progress); }

bv_progress* bp_progress_create(bv_log* log, const char* description, uint64_t total, bv_observe_t* observe) {
  return bv_progress_create(log, description, total, observe);
}

bv_progress* bp_progress_create_formatted(bv_log* log, uint64_t total, bv_observe_t* observe, const char* format,
                                          ...) {
  va_list args;
  va_start(args, format);
  // The result is held in a variable because va_end has to run before the function returns.
  bv_progress* progress = bv_progress_create_v(log, total, observe, format, args);
  va_end(args);
  return progress;
}

void bp_progress_set_total(bv_progress* progress, uint64_t total) { bv_progress_set_total(progress, total); }
void bp_progress_start(bv_progress* progress) { bv_progress_start(progress); }
void bp_progress_set_count(bv_progress* progress, uint64_t done) { bv_progress_set_count(progress, done); }
void bp_progress_finish(bv_progress* progress, error_stack* error) { bv_progress_finish(progress, error); }
void bp_progress_destroy(bv_progress* progress) { bv_progress_destroy(progress); }

// Records done before looking for a reason to stop, so the report also counts the step at which
// the operation is cancelled.
error_stack* bp_progress_check_cancel(bv_progress* progress, uint64_t done) {
  bv_progress_set_count(progress, done);
  if (error_stack* es = bp_check_cancelled()) return es;
  bv_observe_t* observe = bv_progress_get_observe(progress);
  if (observe == nullptr) return nullptr;
  bv_observe_data_t data{};
  bv_observe_get_value(observe, BP_CANCEL_OBSERVATION, 0, &data);
  // strcmp makes the match exact: "true" or "TRUE " lets the operation go on.
  if (std::strcmp(data.value, "TRUE") != 0) return nullptr;
  return errstack_create(BP_ERR_CANCELLED, "Transaction has been canceled.");
}
