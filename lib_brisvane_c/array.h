// bv_array: growable array of fixed-size elements, copied in and out by
// value, with every access bounds-checked by assertion.
//
// Growth rule (append, insert, insert range, remove): the block doubles until
// it holds max(count, allocation step) elements, and halves while that
// target is below half the capacity (never below the allocation step; a
// target of 1 never shrinks). bv_array_resize instead reallocates to exactly
// max(count, step). Elements that become part of the array are zero-filled.
//
// Element addresses returned here stay valid until the next operation that
// can reallocate. The array owns its block, not what elements point to.
// No lock: one thread at a time or under the owner's lock.
#pragma once

#include <cstdint>

struct bv_array;
struct bv_random;

using bv_array_compare_fn = int (*)(const void*, const void*);

// Creation. Each returns a new array for bv_array_destroy.
bv_array* bv_array_create(uint64_t element_size);
bv_array* bv_array_create_zeroed(uint64_t element_size, uint64_t n);
// As bv_array_create_zeroed, but NULL when memory is not at hand.
bv_array* bv_array_try_create_zeroed(uint64_t element_size, uint64_t n);
// Empty, capacity and allocation step n (n > 0).
bv_array* bv_array_create_with_capacity(uint64_t element_size, uint64_t n);
bv_array* bv_array_create_like(const bv_array* a);
bv_array* bv_array_copy(const bv_array* a);
void bv_array_assign(bv_array* dest, const bv_array* source);
bool bv_array_equal(const bv_array* a, const bv_array* b);
void bv_array_destroy(bv_array* a);

// Access.
void* bv_array_element(const bv_array* a, uint64_t i);
void* bv_array_first(const bv_array* a);
void* bv_array_last(const bv_array* a);
void bv_array_put(bv_array* a, uint64_t i, const void* data);
uint64_t array_get_length(const bv_array* a);
void* bv_array_data(const bv_array* a);
uint64_t bv_array_element_size(const bv_array* a);
uint64_t bv_array_capacity(const bv_array* a);
uint64_t bv_array_memory_size(const bv_array* a);

// Changing the count. data NULL appends a zero element.
void* bv_array_append(bv_array* a, const void* data);
void bv_array_append_elements(bv_array* a, const void* data, uint64_t n);
// Doubles with a non-failing reallocation when full; false leaves a as it was.
bool bv_array_try_append(bv_array* a, const void* data);
void bv_array_insert(bv_array* a, uint64_t i, const void* data);
void bv_array_insert_range(bv_array* a, uint64_t i, uint64_t n);
void bv_array_remove(bv_array* a, uint64_t i);
void bv_array_remove_range(bv_array* a, uint64_t i, uint64_t n);
void bv_array_resize(bv_array* a, uint64_t n);
void bv_array_clear(bv_array* a);
bv_array* bv_array_slice(const bv_array* a, uint64_t i, uint64_t n);
void bv_array_append_array(const bv_array* source, bv_array* dest);
uint64_t bv_array_allocation_step(const bv_array* a);
void bv_array_set_allocation_step(bv_array* a, uint64_t n);

// Ordering and searching (qsort comparator convention).
void bv_array_sort(bv_array* a, bv_array_compare_fn compare);
// compare(key, element) == 0 marks a match.
bool bv_array_find(const bv_array* a, const void* key, bv_array_compare_fn compare, uint64_t* index);
bool bv_array_contains(const bv_array* a, const void* key, bv_array_compare_fn compare);
// Not a uniform permutation (each element swaps with a random one).
void bv_array_shuffle(bv_array* a, bv_random* random);
void bv_array_shuffle_seeded(bv_array* a);

void bv_array_check(const bv_array* a, uint32_t strength);
