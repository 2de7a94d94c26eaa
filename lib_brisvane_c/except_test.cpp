/*
 * Makes real jumps through nested protected blocks and provokes the reports for a missing, stale
 * or wrongly ordered frame. An outer block calls an inner one that handles a single exception and
 * raises others again, so the return value tells which level caught it. Raises that end the
 * process run in death tests, whose child process keeps an abandoned frame out of the state that
 * later tests use.
 */
#include "lib_brisvane_c/except.h"

#include <gtest/gtest.h>

#include "lib_brisvane_c/bv_test_support.h"

namespace {

// The protected blocks below hold no objects with destructors: the jump
// must not cross one.
const char kMine[] = "mine: test error.";
const char kOther[] = "other: test error.";

// Calling through a volatile pointer hides from the compiler that the target never returns.
void (*volatile g_raise)(const char*) = _exrai;

__attribute__((noinline)) void raise_deep(int depth, const char* id) {
  if (depth == 0) {
    g_raise(id);
    return;
  }
  raise_deep(depth - 1, id);
}

// Runs a protected block that handles only `handles`; returns what it saw:
// 0 no exception, 1 handled here.
__attribute__((noinline)) int inner_block(const char* raise, const char* handles) {
  exception_frame frame;
  exception_state* state = ex_push(&frame);
  if (setjmp(frame.jump) == 0) {
    if (raise != nullptr) raise_deep(3, raise);
    ex_pop(state, &frame);
    return 0;
  }
  ex_pop(state, &frame);
  if (state->id == handles) return 1;
  _exrai(state->id);
}

__attribute__((noinline)) int outer_block(const char* raise, const char** seen) {
  exception_frame frame;
  exception_state* state = ex_push(&frame);
  // Set before setjmp and not changed afterwards, so its value is still defined after a longjmp.
  exception_frame* before = frame.previous;
  volatile int result = -1;
  if (setjmp(frame.jump) == 0) {
    result = inner_block(raise, kMine);
    ex_pop(state, &frame);
  } else {
    ex_pop(state, &frame);
    *seen = state->id;
    result = 2;
  }
  EXPECT_EQ(state->innermost, before);
  return result;
}

class ExceptTest : public ::testing::Test {
 protected:
  void SetUp() override { bv_test_core_init(); }
};

TEST_F(ExceptTest, BlocksHandleTheirOwnAndPassOthersOutward) {
  exception_frame* start = ex_get_state()->innermost;
  const char* seen = nullptr;
  EXPECT_EQ(outer_block(nullptr, &seen), 0);
  EXPECT_EQ(outer_block(kMine, &seen), 1);
  EXPECT_EQ(seen, nullptr);
  EXPECT_EQ(outer_block(kOther, &seen), 2);
  EXPECT_EQ(seen, kOther);
  EXPECT_EQ(ex_get_state()->innermost, start);
}

TEST_F(ExceptTest, RaiseWithoutFrameIsFatal) {
  EXPECT_DEATH(_exrai(kOther), "_exrai: Unhandled exception.\n        Exception desc is : \"other: test error.\"");
}

__attribute__((noinline)) void leave_without_pop(exception_frame** out) {
  exception_frame frame;
  ex_push(&frame);
  *out = &frame;
  if (setjmp(frame.jump) != 0) abort();
}

// Leaves the frame well below where the test body will raise from.
__attribute__((noinline)) void deep_leave(exception_frame** out) {
  // Pushes the abandoned frame more than 4096 bytes below the test body. When the body then calls
  // _exrai, that function's own frame lies above the abandoned one, which is the condition its
  // address check looks for.
  volatile char pad[4096];
  pad[0] = 1;
  leave_without_pop(out);
  (void)pad[0];
}

TEST_F(ExceptTest, StaleFrameIsNoLongerLegitimate) {
  EXPECT_DEATH(
      {
        exception_frame* stale = nullptr;
        deep_leave(&stale);
        _exrai(kMine);
      },
      "_exrai: Target exception context is no longer legitimate.");
}

TEST_F(ExceptTest, PopsOutOfOrderAreCaught) {
  exception_frame a, b;
  exception_state* state = ex_push(&a);
  ex_push(&b);
  // Calls _expop directly because ex_pop would also set innermost to the previous frame of a. This
  // way b is still innermost, and both frames can then be popped in order.
  EXPECT_BV_ASSERT(_expop(&a, state->innermost), "_expop: Top of context stack is not the current context.");
  ex_pop(state, &b);
  ex_pop(state, &a);
  EXPECT_BV_ASSERT(_expop(&a, nullptr), "_expop: Context stack is empty.");
}

}  // namespace
