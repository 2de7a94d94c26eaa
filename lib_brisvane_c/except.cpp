/*
 * Keeps a linked stack of setjmp contexts and jumps to the innermost one on a raise. Pushing links
 * a frame into the state, popping checks, retires and unlinks it, and raising records the
 * description, checks the target frame and then calls longjmp. The protecting block has to call
 * setjmp itself, after the push and before anything can raise. A handler must pop its frame before
 * raising again, or the raise would land in that same frame.
 */
#include "lib_brisvane_c/except.h"

#include <cstdlib>

#include "lib_brisvane_c/bv_thread.h"
#include "lib_brisvane_c/low/low_log.h"

namespace {

constexpr uint32_t kFrameMagic1 = 0xFB8A5D30, kFrameMagic2 = 0xD9F2E7A2;
constexpr uint32_t kPopped1 = 0x0475A2CF, kPopped2 = 0x260D185D;
constexpr char kCorrupted[] =
    "Target exception context has been corrupted. This could\n"
    "        be because an exception context wasn't popped, or it\n"
    "        could be just a common garden-variety C corruption :-)\n";

exception_state g_process_state = {kExStateMagic1, nullptr, nullptr, 0, kExStateMagic2};

}  // namespace

exception_state* ex_process_state() { return &g_process_state; }

exception_state* ex_get_state() {
  if (bv_thread_is_main()) return &g_process_state;
  exception_state* own = bv_thread_exception_state_get();
  return own != nullptr ? own : &g_process_state;
}

void ex_fatal(const char* message) {
  exception_state* s = ex_get_state();
  auto id = static_cast<unsigned long>(reinterpret_cast<uintptr_t>(s->id));
  auto info = static_cast<unsigned long>(s->info);
  bv_assert_failed(__FILE__, "", __LINE__,
                   "%s        Exception desc is : \"%s\".\n        Exception id   is : %lu (= %lx)\n"
                   "        Exception info is : %lu (= %lx)\nAborting program after exception error.",
                   message, s->id != nullptr ? s->id : "", id, id, info, info);
  // The function is declared noreturn, so it must not reach its end even if the report returns.
  abort();
}

exception_state* ex_push(exception_frame* frame) {
  exception_state* s = ex_get_state();
  frame->magic1 = kFrameMagic1;
  frame->magic2 = kFrameMagic2;
  frame->previous = s->innermost;
  s->innermost = frame;
  return s;
}

void _expop(exception_frame* frame, exception_frame* innermost) {
  if (frame != innermost) {
    if (innermost == nullptr) {
      BV_FAIL("_expop: Context stack is empty.");
    } else {
      BV_FAIL("_expop: Top of context stack is not the current context.");
    }
    return;
  }
  if (innermost->magic1 != kFrameMagic1 && innermost->magic2 != kFrameMagic2) {
    BV_FAIL("_expop: %sAborting program after exception error.", kCorrupted);
    return;
  }
  frame->magic1 = kPopped1;
  frame->magic2 = kPopped2;
}

// _expop changes only the magics of the frame, so the unlinking is done here.
void ex_pop(exception_state* state, exception_frame* frame) {
  exception_frame* previous = frame->previous;
  _expop(frame, state->innermost);
  state->innermost = previous;
}

// Must not be inlined: the address check needs this function's own stack frame, which lies below
// those of its callers. The description is stored by address and not copied, so its text has to
// outlive the jump.
__attribute__((noinline)) void _exrai(const char* description) {
  exception_state* s = ex_get_state();
  s->id = description;
  exception_frame* target = s->innermost;
  if (target == nullptr) ex_fatal("_exrai: Unhandled exception.\n");
  // Stacks grow down: a live frame lies above this function's own frame.
  if (reinterpret_cast<uintptr_t>(target) < reinterpret_cast<uintptr_t>(__builtin_frame_address(0))) {
    ex_fatal(
        "_exrai: Target exception context is no longer legitimate.\n"
        "        Exception context resides beneath the top of stack.\n"
        "        This means that earlier on, control must have left an\n"
        "        exception context without first popping its handler.\n"
        "        Look for jumps out of exception contexts that are not\n"
        "        immediately preceded by calls to EX_POP.\n");
  }
  // Popping replaces both magics, so a retired frame is caught here as well as an overwritten one.
  if (target->magic1 != kFrameMagic1 || target->magic2 != kFrameMagic2) {
    static char message[sizeof(kCorrupted) + 16];
    snprintf(message, sizeof message, "_exrai: %s", kCorrupted);
    ex_fatal(message);
  }
  // Makes setjmp return 1 in the protecting block, which then reads state->id. The frame is still
  // the innermost at that point.
  longjmp(target->jump, 1);
}
