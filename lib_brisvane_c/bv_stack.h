// bv_stack: a stack of fixed-size elements on a bv_array, copied by value.
// Popping or peeking an empty stack stops the process. No lock.
#pragma once

#include <cstdint>

struct bv_stack;

bv_stack* bv_stack_create(uint64_t element_size);
void bv_stack_destroy(bv_stack* s);  // the elements' referents are the caller's
void bv_stack_push(bv_stack* s, const void* element);
void bv_stack_pop(bv_stack* s, void* out);
// The pointer value held in the top element (stacks of pointers).
void* bv_stack_peek(const bv_stack* s);
bool bv_stack_is_empty(const bv_stack* s);
uint64_t bv_stack_depth(const bv_stack* s);
void bv_stack_check(const bv_stack* s);
