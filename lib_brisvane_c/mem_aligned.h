// Aligned blocks on the memory facade. The block holds length + alignment +
// 32 bytes; the 32 bytes before the returned address record a magic, the
// length, the offset from the block start and the alignment. Alignment is
// a power of two from 2 to 1 MiB.
#pragma once

#include <cstddef>
#include <cstdint>

void* mem_aligned_alloc(size_t length, size_t alignment);
void* mem_aligned_try_alloc(size_t length, size_t alignment);  // NULL on failure
void* mem_aligned_alloc_large(size_t length, size_t alignment);
void* mem_aligned_try_alloc_large(size_t length, size_t alignment);
// Resize keeping alignment and contents up to the smaller length. The try
// form returns false and leaves everything unchanged on failure.
void mem_aligned_realloc(void** p, size_t length);
bool mem_aligned_try_realloc(void** p, size_t length);
size_t mem_aligned_length(const void* p);
size_t mem_aligned_footprint(const void* p);
size_t mem_aligned_allocated_size(size_t length, size_t alignment);
void mem_aligned_free(void* p);
// true when p carries the aligned-block magic.
bool mem_aligned_is_aligned_block(const void* p);
