/*
 * Keeps the top of the stack as the last element of a bv_array: push appends, pop copies the last
 * element out and removes it, peek only reads it. A depth is counted beside the array's own
 * length, and bv_stack_check compares the two before these operations and before destruction.
 */
#include "lib_brisvane_c/bv_stack.h"

#include <cstring>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"

namespace {
constexpr const char* kSrc = "lib_brisvane_c/bv_stack";
#define STACK_FAIL(...) bv_assert_failed(kSrc, "", __LINE__, __VA_ARGS__)
constexpr uint32_t kMagic1 = 0xE669AC75;
constexpr uint32_t kMagic2 = 0xAF0DD886;
}  // namespace

struct bv_stack {
  uint32_t magic1;
  bv_array* elements;
  uint64_t depth;
  uint64_t element_size;
  uint32_t magic2;
};

void bv_stack_check(const bv_stack* s) {
  if (s == nullptr) {
    STACK_FAIL("stack_check: stack is NULL.");
    return;
  }
  if (s->magic1 != kMagic1) STACK_FAIL("bv_stack_check: stack MAG1.");
  if (s->magic2 != kMagic2) STACK_FAIL("bv_stack_check: stack MAG2.");
  if (s->depth != array_get_length(s->elements)) STACK_FAIL("bv_stack_check: size does not match array_get_length()");
}

bv_stack* bv_stack_create(uint64_t element_size) {
  auto* s = static_cast<bv_stack*>(mem_alloc(sizeof(bv_stack)));
  s->magic1 = kMagic1;
  s->magic2 = kMagic2;
  s->elements = bv_array_create(element_size);
  s->depth = 0;
  s->element_size = element_size;
  return s;
}

void bv_stack_destroy(bv_stack* s) {
  bv_stack_check(s);
  bv_array_destroy(s->elements);
  // Other marks replace the live ones before the memory is released, so a stale handle that still
  // reads them fails the check.
  s->magic1 = 0x1996538A;
  s->magic2 = 0x50F22779;
  mem_free(s);
}

void bv_stack_push(bv_stack* s, const void* element) {
  bv_stack_check(s);
  bv_array_append(s->elements, element);
  s->depth++;
}

void bv_stack_pop(bv_stack* s, void* out) {
  bv_stack_check(s);
  if (s->depth == 0) {
    STACK_FAIL("bv_stack_pop: Stack is empty!");
    return;
  }
  std::memcpy(out, bv_array_last(s->elements), s->element_size);
  // Uses the depth before it is lowered: at depth 3 the top is index 2.
  bv_array_remove(s->elements, s->depth - 1);
  s->depth--;
}

void* bv_stack_peek(const bv_stack* s) {
  bv_stack_check(s);
  if (s->depth == 0) {
    STACK_FAIL("bv_stack_peek: Stack is empty!");
    return nullptr;
  }
  void* p = nullptr;
  // Copies at most one pointer's worth. For a shorter element the remaining bytes of p stay zero.
  std::memcpy(&p, bv_array_last(s->elements), s->element_size < sizeof p ? s->element_size : sizeof p);
  return p;
}

bool bv_stack_is_empty(const bv_stack* s) { return array_get_length(s->elements) == 0; }
uint64_t bv_stack_depth(const bv_stack* s) { return array_get_length(s->elements); }
