// Memory backed by 2 MiB huge pages, taken as private System V segments
// that are marked for removal as soon as they are attached (so none outlives
// the process). The package remembers each segment and enforces its own
// byte limit. Huge pages are optional: the *_or_normal entries fall back to
// 4 KiB-aligned ordinary memory, the try entries return NULL.
//
// Thread rule: safe for concurrent use (one package mutex, released around
// the system calls). Every entry but mem_huge_page_round_up requires
// mem_huge_page_init.
#pragma once

#include <cstddef>
#include <cstdint>

struct error_stack;

inline constexpr uint64_t kHugePageSize = 2097152;

void mem_huge_page_init();
void mem_huge_page_finalise();
bool mem_huge_page_is_initialised();
// An error stack ("Huge page memory limit too low.") when bytes is below the
// amount already allocated; the old limit stays then.
[[nodiscard]] error_stack* mem_huge_page_set_limit(uint64_t bytes);
uint64_t mem_huge_page_round_up(uint64_t n);
void* mem_huge_page_alloc(size_t n);
void* mem_huge_page_alloc_or_normal(size_t n);
void* mem_huge_page_try_alloc(size_t n);
void* mem_huge_page_try_alloc_keep(size_t n);
void* mem_huge_page_try_alloc_or_normal(size_t n);
void mem_huge_page_realloc(void** p, size_t n);
bool mem_huge_page_try_realloc(void** p, size_t n);
void mem_huge_page_free(void* p);
size_t mem_huge_page_length(const void* p);
bool mem_huge_page_is_huge(const void* p);
uint64_t mem_huge_page_allocated();
uint64_t mem_huge_page_requested();
bool mb_hp_leak_dump();
