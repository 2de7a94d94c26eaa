// The huge-page pool: one process-wide region of huge pages, sized by a
// limit and taken lazily at the first request that fits, from which large
// buffers are cut in whole 2 MiB frames. When the pool is off, too small or
// full, buffers come from 4 KiB-aligned ordinary memory. A segment that
// cannot be made switches the pool off for the rest of the process.
//
// Thread rule: safe for concurrent use ("Huge Pool Mutex").
#pragma once

#include <cstddef>
#include <cstdint>

struct error_stack;

// false when the pool's mutex cannot be made.
bool huge_pool_init();
void huge_pool_finalise();
// Sets the pool size and the huge-page package's limit to bytes (0 = off).
[[nodiscard]] error_stack* huge_pool_set_limit(uint64_t bytes);
// Whole frames from the pool, else mem_aligned_alloc(n, 4096).
void* huge_pool_alloc(size_t n);
// Whole frames from the pool, else mem_aligned_try_alloc(n, 4096); NULL if both fail.
void* huge_pool_alloc_aligned(size_t n);
void huge_pool_free(void* p);
bool huge_pool_owns(const void* p);
size_t huge_pool_length(const void* p);
uint64_t huge_pool_free_frames();
uint64_t huge_pool_frame_count();
uint64_t huge_pool_allocated_frames();
