// Slab: runs of fixed-size frames from a memory range that the caller owns.
// Allocation takes the lowest run of n free frames. No lock of its own: the
// owner serialises access.
#pragma once

#include <cstddef>
#include <cstdint>

struct mem_slab;

// A range handed back by mem_slab_destroy so that its owner can free it.
struct mem_block_desc {
  void* base;
  uint64_t size;
};

inline constexpr int kMemSlabCheckQuick = 0;
inline constexpr int kMemSlabCheckFull = 1;

mem_slab* mem_slab_create(void* base, uint64_t size, uint64_t frame_size);
mem_slab* mem_slab_create_from_block(const mem_block_desc* block, uint64_t frame_size);
// As create, but NULL (nothing made) when memory for the slab is short.
mem_slab* mem_slab_try_create(void* base, uint64_t size, uint64_t frame_size);
// Every frame must be free. block (optional) receives the managed range.
void mem_slab_destroy(mem_slab* slab, mem_block_desc* block);
// First frame of a new run of n frames, NULL when no such run is free.
void* mem_slab_alloc(mem_slab* slab, uint64_t n);
void* mem_slab_alloc_bytes(mem_slab* slab, uint64_t bytes);
// Releases the run that starts at address; returns its length in frames.
uint64_t mem_slab_free(mem_slab* slab, void* address);
uint64_t mem_slab_run_bytes(mem_slab* slab, const void* address);
// Next allocated frame after frame (or the first when NULL); NULL at the end.
void* mem_slab_next_allocated(mem_slab* slab, const void* frame);
bool mem_slab_contains(const mem_slab* slab, const void* address);
uint64_t mem_slab_size(const mem_slab* slab);
uint64_t mem_slab_frame_size(const mem_slab* slab);
uint64_t mem_slab_frame_count(const mem_slab* slab);
uint64_t mem_slab_free_frames(const mem_slab* slab);
uint64_t mem_slab_allocated_frames(const mem_slab* slab);
void mem_slab_check(const mem_slab* slab, int mode);
