/*
 * Exercises both ways bp_progress_check_cancel can stop an operation: the observation on the
 * report's observe object, and a termination request to the process. The first runs in the test
 * process over a table of values. The second runs in a forked child that reports its result
 * through its exit status.
 */
#include "revireraz/lib/bp_progress.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "lib_brisvane_c/bv_observe.h"
#include "lib_brisvane_c/bv_progress.h"
#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/miscsys.h"

namespace {

struct Cancel {
  int32_t code = 0;
  std::string text;
};

// Turns an error stack into a plain code and text and destroys it, so callers can compare results
// without owning anything. Null gives code 0 and an empty text.
Cancel take(error_stack* es) {
  Cancel c;
  if (es) {
    c.code = errstack_code(es);
    c.text = errstack_to_text(es, kErrstackSingleLine);
    errstack_destroy(es);
  }
  return c;
}

TEST(Progress, CancelledOnlyByTheExactObservationValue) {
  bv_test_core_init();
  bv_observe_t* observe = nullptr;
  ASSERT_EQ(bv_observe_create(&observe), nullptr);
  bv_progress* progress = bp_progress_create(nullptr, "Verifying", 10, observe);
  const struct {
    const char* value;  // null: no observation at all
    int32_t code;
  } cases[] = {{nullptr, 0}, {"FALSE", 0}, {"true", 0}, {"True", 0}, {"TRUE ", 0}, {" TRUE", 0},
               {"TRUEE", 0},  {"", 0},      {"TRUE", 10017}};
  // The rows share one observe object and add to it in turn, so their order matters: the row
  // without an observation must come first, and "TRUE" must come last.
  for (const auto& c : cases) {
    if (c.value) bv_observe_add(observe, BP_CANCEL_OBSERVATION, c.value, 0);
    Cancel got = take(bp_progress_check_cancel(progress, 3));
    EXPECT_EQ(got.code, c.code) << (c.value ? c.value : "(none)");
    if (c.code) {
      EXPECT_EQ(got.text, "Transaction has been canceled.");
    }
  }
  bp_progress_destroy(progress);
  // Without an observe object only a termination request stops it.
  progress = bp_progress_create(nullptr, "Verifying", 10, nullptr);
  EXPECT_EQ(take(bp_progress_check_cancel(progress, 4)).code, 0);
  bp_progress_destroy(progress);
  bv_observe_destroy(observe);
}

TEST(Progress, CancelledByATerminationRequest) {
  bv_test_core_init();
  // Empties the stdio buffers before the fork, since the child would otherwise inherit a copy of
  // any pending output.
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    // A termination request is process-wide: in a child of its own.
    bv_progress* progress = bp_progress_create(nullptr, "Compacting", 10, nullptr);
    bool before = take(bp_progress_check_cancel(progress, 1)).code == 0;
    ms_request_soft_termination(2);
    bool after = take(bp_progress_check_cancel(progress, 2)).code == 10017;
    bp_progress_destroy(progress);
    // _exit skips the exit handlers and stdio flushing inherited from the test process. Status 0
    // means the check passed before the request and gave 10017 after it.
    _exit(before && after ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
