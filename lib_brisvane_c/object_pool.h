// A growable last-in-first-out stack of pointers to idle objects. No lock:
// the owner serialises access.
#pragma once

#include <cstddef>
#include <cstdint>

struct object_pool {
  uint32_t magic1;
  uint64_t count;
  uint64_t capacity;
  void** objects;
  uint32_t magic2;
};

object_pool* object_pool_create(uint64_t capacity);
// As create, but one attempt per allocation: NULL when memory is short.
object_pool* object_pool_try_create(uint64_t capacity);
// Pushes object (not NULL); a full pool grows by 100 slots.
void object_pool_put_object(object_pool* pool, void* object);
// Pops the most recently pushed object into *out; the pool must not be empty.
void object_pool_get_object(object_pool* pool, void** out);
uint64_t object_pool_count(const object_pool* pool);
uint64_t object_pool_size_bytes(const object_pool* pool);
// Only an empty pool may be destroyed.
void object_pool_destroy(object_pool* pool);
void object_pool_check(const object_pool* pool);
