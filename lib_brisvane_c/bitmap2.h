// bitmap2: a large bit set split into bv_bitmap chunks of chunk_size * 8
// bits, so that it can grow and shrink a chunk at a time. Misuse stops the
// process by assertion. No lock.
#pragma once

#include <cstdint>

struct bitmap2;

bitmap2* bitmap2_create(uint64_t bits, uint64_t chunk_size_bytes);  // all clear
void bitmap2_destroy(bitmap2* b);
void bitmap2_set(bitmap2* b, uint64_t i);
void bitmap2_clear(bitmap2* b, uint64_t i);
bool bitmap2_test(const bitmap2* b, uint64_t i);
// Lowest bit >= start equal to value; *index is all ones when there is none.
bool bitmap2_find(const bitmap2* b, bool value, uint64_t* index);
bool bitmap2_find_from(const bitmap2* b, bool value, uint64_t start, uint64_t* index);
uint64_t bitmap2_size(const bitmap2* b);
// Chunks past the new size are freed, missing ones added clear; bits between
// the old and a larger new size read as clear.
void bitmap2_resize(bitmap2* b, uint64_t bits);
uint64_t bitmap2_memory_size(const bitmap2* b);
void bitmap2_check(const bitmap2* b, uint32_t strength);
