// bv_cache: keyed cache of fixed-size values with an aging order ("LRU",
// "LFU" or "None"). A hash table maps keys to entries, entries live in frames
// of a slab cache that grows one slab of n frames at a time, and a list keeps
// them in aging order: aging moves entries towards the front, and
// bv_cache_lowest looks at the back. The cache never evicts by itself.
//
// Value addresses returned here stay valid until the entry is removed (a
// removed value stays readable until the next entry is added).
// Misuse stops the process by assertion. No lock: the user's lock guards it.
#pragma once

#include <cstdint>

#include "lib_brisvane_c/link.h"

struct bv_cache;

constexpr uint32_t BV_CACHE_LRU = 0;
constexpr uint32_t BV_CACHE_LFU = 1;
constexpr uint32_t BV_CACHE_NONE = 2;

constexpr uint32_t BV_CACHE_ITERATE_FROM_FRONT = 0;
constexpr uint32_t BV_CACHE_ITERATE_FROM_BACK = 1;

struct bv_cache_iterator {
  uint32_t magic1;
  bv_cache* cache;
  link_t* current;
  uint32_t kind;
  uint32_t magic2;
};

bv_cache* bv_cache_create(uint64_t n, uint64_t key_size, uint64_t value_size, uint32_t aging);
void bv_cache_destroy(bv_cache* c);
// 0 "LRU", 1 "LFU", 2 "None" (ASCII case ignored); 3 for anything else.
uint32_t bv_cache_aging_from_text(const char* name);
const char* bv_cache_aging_text(uint32_t aging);

// Stores or overwrites, adding a slab when the pool is full; ages the entry.
void bv_cache_put(bv_cache* c, const void* key, const void* value);
// As put, but false (nothing changed) when the pool has no free frame.
bool bv_cache_add(bv_cache* c, const void* key, const void* value);
void* bv_cache_lookup(bv_cache* c, const void* key);      // ages; NULL if absent
void* bv_cache_peek(const bv_cache* c, const void* key);  // no aging
// Value at the back of the aging order, NULL when empty.
void* bv_cache_lowest(bv_cache* c, bool age_it);
// Removes a present key; returns the address of its value.
void* bv_cache_remove(bv_cache* c, const void* key);
void bv_cache_clear(bv_cache* c);
uint64_t bv_cache_capacity(const bv_cache* c);
uint64_t bv_cache_used_count(const bv_cache* c);
uint64_t bv_cache_memory_size(const bv_cache* c);

bv_cache_iterator* bv_cache_iterator_create(bv_cache* c, uint32_t kind);
void bv_cache_iterator_init(bv_cache* c, uint32_t kind, bv_cache_iterator* it);
// Value of the current entry, then moves on; NULL at the end.
void* bv_cache_iterator_next(bv_cache_iterator* it);
void bv_cache_iterator_finalise(bv_cache_iterator* it);
void bv_cache_iterator_destroy(bv_cache_iterator* it);

void bv_cache_check(const bv_cache* c);
void bv_cache_iterator_check(const bv_cache_iterator* it);
