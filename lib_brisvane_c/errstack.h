// Error stacks: the failure value of the whole library. A function returns
// NULL on success or a stack with a numeric code and a first line written by
// the failing site; each caller on the way up may add a line. The stack is
// then rendered as text (display, single-line) or sent to a peer (wire form)
// and destroyed by whoever consumes it -- exactly one owner destroys it.
//
// Records and lines live in 256-byte frames of one 20 MiB slab guarded by
// the "errstack" mutex, so creating a stack never touches the general heap;
// only a rendering (errstack_to_text) keeps its text in a rope of the stack.
// A stack holds at most 20 lines of at most 255 characters; carriage
// returns and newlines in a line become one space.
//
// Misuse (bad magic, NULL, too many lines added locally) is an assertion.
// Text that arrives from a peer is parsed without assertions.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct rope;

inline constexpr uint32_t kErrstackMaxLines = 20;
inline constexpr size_t kErrstackLineSize = 256;

struct error_stack {
  uint32_t magic1;
  int32_t code;
  uint64_t count;
  char* lines[kErrstackMaxLines];
  rope* text;  // last rendering; NULL until the first
  uint32_t magic2;
};

// Codes produced here; other packages define their own.
inline constexpr int32_t kErrNone = 0;
inline constexpr int32_t kErrOs = 50000;
inline constexpr int32_t kErrInvalid = 50003;  // EFAULT, EINVAL
inline constexpr int32_t kErrNoEntry = 50005;
inline constexpr int32_t kErrExists = 50006;
inline constexpr int32_t kErrNoSpace = 50007;
inline constexpr int32_t kErrFailurePoint = 50009;
inline constexpr int32_t kErrNoMemory = 50010;
inline constexpr int32_t kErrPipe = 50015;  // EPIPE, ECONNRESET
inline constexpr int32_t kErrUnspecified = -1;

// Layouts of the text forms.
inline constexpr int kErrstackDisplay = 1;      // last added first, indented, final newline
inline constexpr int kErrstackWire = 2;         // first added first, "\n-\n" between lines
inline constexpr int kErrstackSingleLine = 3;   // last added first, " " between lines
inline constexpr int kErrstackDisplayOpen = 4;  // as display, no final newline
inline constexpr size_t kErrstackTextCapacity = 5180;

[[nodiscard]] error_stack* errstack_create(int32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));
[[nodiscard]] error_stack* errstack_create_va(int32_t code, const char* format, va_list args);
// Appends a line (asserts on a 21st); returns the stored line.
const char* errstack_add(error_stack* stack, const char* format, ...) __attribute__((format(printf, 2, 3)));
const char* errstack_add_va(error_stack* stack, const char* format, va_list args);
// Adds to stack, or creates one with code when stack is NULL.
[[nodiscard]] error_stack* errstack_create_or_add(error_stack* stack, int32_t code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Code from errno, first line the OS text with a period, second the caller's.
[[nodiscard]] error_stack* errstack_from_errno(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[nodiscard]] error_stack* errstack_from_last_errno(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[nodiscard]] error_stack* errstack_from_errno_value(int errno_value, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
[[nodiscard]] error_stack* errstack_from_errno_va(int errno_value, const char* format, va_list args);
// First line "Internal reference <tag>." (tag like "#27A96FB0"), second the OS text.
[[nodiscard]] error_stack* errstack_internal_reference_code(int errno_value, const char* tag);
[[nodiscard]] error_stack* errstack_internal_reference_code2(int errno_value, const char* tag);
[[nodiscard]] error_stack* errstack_internal_reference(const char* tag);
[[nodiscard]] error_stack* errstack_copy(const error_stack* stack);

int32_t errstack_code(const error_stack* stack);
int32_t errstack_code_or_zero(const error_stack* stack);
void errstack_set_code(error_stack* stack, int32_t code);
uint64_t errstack_line_count(const error_stack* stack);
const char* errstack_line(const error_stack* stack, uint64_t index);  // 0 = first added
bool errstack_equal(const error_stack* a, const error_stack* b);
void errstack_check(const error_stack* stack);
void errstack_check_kind(const void* object);

// Each returns the kept stack and destroys the other (NULLs pass through).
[[nodiscard]] error_stack* errstack_chain(error_stack* first, error_stack* second);
[[nodiscard]] error_stack* errstack_chain_prefer_code(error_stack* a, error_stack* b, int32_t code);
[[nodiscard]] error_stack* errstack_chain_except_code(error_stack* a, error_stack* b, int32_t code);

void errstack_destroy(error_stack* stack);
// Destroys a stack whose failure the caller deliberately drops; NULL passes.
inline void errstack_discard(error_stack* stack) {
  if (stack != nullptr) errstack_destroy(stack);
}

// Renders into the stack's own buffer; valid until the next rendering of
// the same stack or its destruction.
const char* errstack_to_text(error_stack* stack, int layout);
// Renders into buffer (at most capacity - 1 characters and a NUL) and
// stores the length through out_length.
void errstack_render(const error_stack* stack, char* buffer, size_t capacity, size_t* out_length, int layout);
size_t errstack_text_capacity(int layout);
// Rebuilds a stack (code -1) from the wire form (layout 2). A peer's text
// never asserts: pieces beyond the 20th are folded into the last line.
// Other layouts cannot be parsed (assertion, NULL).
[[nodiscard]] error_stack* errstack_from_text(int layout, const char* text);
void errstack_print(error_stack* stack);

// Package. init/finalise are called by library start-up (finalise runs the
// leak dump). memory_in_use = frames in use x 256.
void errstack_package_init();
void errstack_package_finalise();
bool errstack_package_is_initialised();
uint64_t errstack_memory_in_use();
uint64_t errstack_frames_in_use();
bool es_leak_dump();

// OS errors.
int32_t bv_error_code_from_errno(int e);
// strerror text (thread-local buffer) or the fixed texts for 50009 and
// for a missing or empty OS message.
const char* bv_error_text(int e);
int bv_errno_get();
int bv_errno_read();
void bv_errno_set(int e);
void bv_errno_set2(int e);
void bv_errno_clear();
void bv_errno_set_zero();
// Appends the oldest pending TLS-library error as one line.
void bv_ssl_error_to_errstack(error_stack* stack);
