// array2: a two-level array that grows by whole zero-filled chunks, so an
// element's address never changes while the array lives. Element i lives in
// chunk i / per_chunk at slot i % per_chunk. No lock.
#pragma once

#include <cstdint>

struct array2;

array2* array2_create(uint64_t element_size, uint64_t elements_per_chunk);
void array2_destroy(array2* a);
void* array2_get(const array2* a, uint64_t i);
void array2_put(array2* a, uint64_t i, const void* data);
void array2_append(array2* a, const void* data);
uint64_t array2_get_element_count(const array2* a);
// Count becomes n; chunks are added or freed so that at least one remains.
void array2_set_length(array2* a, uint64_t n);
uint64_t array2_capacity(const array2* a);
uint64_t array2_memory_size(const array2* a);
