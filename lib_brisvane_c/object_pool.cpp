/*
 * Keeps pointers in one heap array and hands back the last one put in. make does both allocations
 * for the two create functions, and the other public operations run object_pool_check first, so a
 * null or damaged pool is reported before its fields are used. Slots from count up to capacity
 * hold null: make and growth clear them, and object_pool_get_object clears the slot it empties.
 */
#include "lib_brisvane_c/object_pool.h"

#include <cstring>

#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"

namespace {

// kMagic1 is also the key of the "object pool" kind in objtable.cpp, so change both together or a
// stray pool is no longer named.
constexpr uint32_t kMagic1 = 0x54A9C21F, kMagic2 = 0x9EC30A04;
constexpr uint64_t kGrowth = 100;

object_pool* make(uint64_t capacity, bool try_only) {
  auto* pool = static_cast<object_pool*>(try_only ? mem_try_alloc(sizeof(object_pool)) : mem_alloc(sizeof(object_pool)));
  if (pool == nullptr) return nullptr;
  size_t bytes = capacity * sizeof(void*);
  pool->objects = static_cast<void**>(try_only ? mem_try_alloc(bytes) : mem_alloc(bytes));
  if (pool->objects == nullptr) {
    mem_free(pool);
    return nullptr;
  }
  memset(pool->objects, 0, bytes);
  pool->magic1 = kMagic1;
  pool->count = 0;
  pool->capacity = capacity;
  pool->magic2 = kMagic2;
  return pool;
}

}  // namespace

void object_pool_check(const object_pool* pool) {
  BV_ASSERT(pool != nullptr, "object_pool_check: NULL.");
  BV_ASSERT(pool->magic1 == kMagic1, "object_pool_check: Mag1.");
  BV_ASSERT(pool->magic2 == kMagic2, "object_pool_check: Mag2.");
  BV_ASSERT(pool->count <= pool->capacity, "object_pool_check: Pool size is greater than array size.");
}

object_pool* object_pool_create(uint64_t capacity) { return make(capacity, false); }
object_pool* object_pool_try_create(uint64_t capacity) { return make(capacity, true); }

void object_pool_put_object(object_pool* pool, void* object) {
  object_pool_check(pool);
  if (object == nullptr) {
    BV_FAIL("object_pool_put_object: Object is NULL.");
    return;
  }
  if (pool->count == pool->capacity) {
    uint64_t grown = pool->capacity + kGrowth;
    mem_realloc_typed(&pool->objects, grown * sizeof(void*));
    // The old capacity marks where the new slots begin, so this must run before capacity is
    // updated: growing from 100 to 200 clears slots 100 to 199.
    memset(pool->objects + pool->capacity, 0, kGrowth * sizeof(void*));
    pool->capacity = grown;
  }
  pool->objects[pool->count++] = object;
}

void object_pool_get_object(object_pool* pool, void** out) {
  object_pool_check(pool);
  if (pool->count == 0) {
    BV_FAIL("object_pool_get_object: Pool is empty.");
    *out = nullptr;
    return;
  }
  --pool->count;
  *out = pool->objects[pool->count];
  pool->objects[pool->count] = nullptr;
}

uint64_t object_pool_count(const object_pool* pool) {
  object_pool_check(pool);
  return pool->count;
}

uint64_t object_pool_size_bytes(const object_pool* pool) {
  object_pool_check(pool);
  // 40 is the padded size of the struct with 8-byte pointers, and each slot adds 8: a capacity of
  // 100 gives 840.
  return 40 + 8 * pool->capacity;
}

void object_pool_destroy(object_pool* pool) {
  object_pool_check(pool);
  if (pool->count != 0) {
    BV_FAIL("object_pool_destroy: Pool is not empty.");
    return;
  }
  pool->magic1 = 0;
  pool->magic2 = 0;
  mem_free(pool->objects);
  mem_free(pool);
}
