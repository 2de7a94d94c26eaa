// Exception frames: a per-thread stack of setjmp contexts that lets a deeply
// nested block be left in one step (the transaction layer uses it for a
// lost connection). A raise longjmps to the innermost frame; the protecting
// block then handles the exception or raises it again to the next frame.
// Every misuse ends in an assertion report.
//
// A non-local jump must never cross a C++ frame with destructors. So the
// body of a protected block, and every function it calls up to the raise,
// holds no object with a destructor (plain records, facade memory, error
// stacks only); clean-up happens in the exception path after the jump. The
// protected block is written out with these steps:
//
//   exception_frame frame;
//   exception_state* state = ex_push(&frame);
//   if (setjmp(frame.jump) == 0) {
//     ...body...
//     ex_pop(state, &frame);
//   } else {
//     ex_pop(state, &frame);
//     if (state->id == kMyId) { ...handle... } else { _exrai(state->id); }
//   }
#pragma once

#include <csetjmp>
#include <cstdint>

struct exception_frame {
  uint32_t magic1;
  jmp_buf jump;
  exception_frame* previous;
  uint32_t magic2;
};

struct exception_state {
  uint32_t magic1;
  exception_frame* innermost;
  const char* id;  // the description text; its address identifies the exception
  uint64_t info;
  uint32_t magic2;
};

inline constexpr uint32_t kExStateMagic1 = 0xBCE321AC;
inline constexpr uint32_t kExStateMagic2 = 0xDA583F0A;
inline constexpr uint32_t kExStateDead1 = 0x431CDE53;
inline constexpr uint32_t kExStateDead2 = 0x25A7C0F5;

// The calling thread's state: its own, or the process-wide one on the main
// thread and on threads without their own.
exception_state* ex_get_state();
exception_state* ex_process_state();
// Marks frame valid and makes it the innermost; returns the state used.
exception_state* ex_push(exception_frame* frame);
// Checks and retires frame, then restores its previous frame as innermost.
void ex_pop(exception_state* state, exception_frame* frame);
// Raises description to the innermost frame; never returns.
[[noreturn]] void _exrai(const char* description);
// Checks that frame is the innermost and retires it (popped magics).
void _expop(exception_frame* frame, exception_frame* innermost);
// Assertion report of a broken exception mechanism.
[[noreturn]] void ex_fatal(const char* message);
