// mem_cache: hands out fixed-size frames (multiples of 16 bytes) from memory
// areas (slabs) that its user supplies and takes back; it owns only its slab
// table. Allocation and release are constant time through a free list
// threaded through the free frames. Misuse stops the process by assertion.
// No lock: the user's lock guards the cache.
#pragma once

#include <cstdint>

struct mem_cache;

mem_cache* mem_cache_create(uint64_t frame_size);
// Every slab must have been removed first.
void mem_cache_destroy(mem_cache* c);
// Bytes an area needs to hold n frames (room for alignment included).
uint64_t mem_cache_slab_bytes(const mem_cache* c, uint64_t n);
// The area stays the caller's; it must outlive its slab.
void mem_cache_add_slab(mem_cache* c, void* area, uint64_t length);
// A free frame, or NULL when no slab has one (the caller then adds a slab).
void* mem_cache_frame_alloc(mem_cache* c);
void mem_cache_frame_free(mem_cache* c, void* frame);
bool mem_cache_is_frame(const mem_cache* c, const void* address);
// The next frame in use after frame (from the start when NULL), or NULL.
void* mem_cache_next_allocated(const mem_cache* c, const void* frame);
// Removes the first slab without frames in use and returns its area for the
// caller to free; NULL when every slab is in use.
void* mem_cache_remove_free_slab(mem_cache* c);

uint64_t mem_cache_frame_size(const mem_cache* c);
uint64_t mem_cache_slab_count(const mem_cache* c);
uint64_t mem_cache_total_bytes(const mem_cache* c);
uint64_t mem_cache_frame_count(const mem_cache* c);
uint64_t mem_cache_frames_in_use(const mem_cache* c);
uint64_t mem_cache_free_frames(const mem_cache* c);
void mem_cache_check(const mem_cache* c);
