/*
 * Serves each request by trying alloc_core under the mutex and, when that yields null, making an
 * aligned allocation after the lock is dropped. The first request that fits creates the segment
 * and the slab that divides it. The slab pointer is published atomically, so frees and queries can
 * tell a block's origin from its address before taking the lock. huge_pool_init must run before
 * the other calls, and huge_pool_finalise after the last of them.
 */
#include "lib_brisvane_c/huge_pool.h"

#include <atomic>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_aligned.h"
#include "lib_brisvane_c/mem_huge_page.h"
#include "lib_brisvane_c/mem_slab.h"
#include "lib_brisvane_c/mem_thin.h"

namespace {

constexpr uint32_t kMagic1 = 0xFBFF585B, kMagic2 = 0xA82EF6A0;
constexpr uint32_t kDead1 = 0x0400A7A4, kDead2 = 0x57D1095F;

struct HugePool {
  uint32_t magic1;
  bv_mutex mutex;
  std::atomic<mem_slab*> slab;
  void* segment;
  uint64_t size;
  uint32_t warned;
  uint32_t magic2;
};
HugePool* g_pool = nullptr;

HugePool* pool() {
  BV_ASSERT(g_pool != nullptr, "Huge pool is not initialised.");
  BV_ASSERT(g_pool->magic1 == kMagic1 && g_pool->magic2 == kMagic2, "Huge pool magic.");
  return g_pool;
}

// Called with the mutex held.
void* alloc_core(HugePool* p, size_t n) {
  // Zero means there is no pool to draw on: the state after huge_pool_init, after a limit of 0, or
  // after the segment or slab below could not be made.
  if (p->size == 0) return nullptr;
  if (n > p->size) {
    // The flag keeps a stream of oversized requests from logging the same message again and again.
    if (p->warned == 0) {
      p->warned = 1;
      low_log_print(BV_LOG_DEBUG, low_log_library_identity(),
                    "Attempt to allocate size larger than huge page memory pool. Perhaps more huge pages are needed? "
                    "Current allocation: %luB, Requested allocation: %luB.",
                    static_cast<unsigned long>(p->size), static_cast<unsigned long>(n));
    }
    return nullptr;
  }
  mem_slab* slab = p->slab.load();
  if (slab == nullptr) {
    void* segment = mem_huge_page_try_alloc_keep(p->size);
    slab = segment != nullptr ? mem_slab_try_create(segment, p->size, kHugePageSize) : nullptr;
    if (slab == nullptr) {
      // The segment is not yet recorded in the pool, so nothing else would release it.
      if (segment != nullptr) mem_huge_page_free(segment);
      p->size = 0;  // switched off for good
      return nullptr;
    }
    p->segment = segment;
    // Published last, once the slab is complete, because readers outside the mutex act on a
    // non-null pointer at once.
    p->slab.store(slab);
  }
  // Rounding up means a 3 MiB request occupies two 2 MiB frames.
  return mem_slab_alloc_bytes(slab, mem_huge_page_round_up(n));
}

}  // namespace

bool huge_pool_init() {
  BV_ASSERT(g_pool == nullptr, "Huge pool already initialised.");
  auto* p = static_cast<HugePool*>(mem_try_alloc(sizeof(HugePool)));
  if (p == nullptr) return false;
  p->mutex.magic1 = 0;
  bv_mutex_initialise(&p->mutex, "Huge Pool Mutex", kBvMutexRankNone);
  // The struct is raw allocated memory, so the atomic must be constructed in place before it is
  // first used.
  new (&p->slab) std::atomic<mem_slab*>(nullptr);
  p->segment = nullptr;
  p->size = 0;
  p->warned = 0;
  p->magic1 = kMagic1;
  p->magic2 = kMagic2;
  g_pool = p;
  return true;
}

void huge_pool_finalise() {
  HugePool* p = pool();
  bv_mutex_lock(&p->mutex);
  if (mem_slab* slab = p->slab.load()) {
    // The slab goes before the segment it manages. Pool blocks still held by callers become
    // invalid here, so they must be freed first.
    mem_slab_destroy(slab, nullptr);
    p->slab.store(nullptr);
    mem_huge_page_free(p->segment);
    p->segment = nullptr;
  }
  bv_mutex_unlock(&p->mutex);
  p->magic1 = kDead1;
  bv_mutex_finalise(&p->mutex);
  p->magic2 = kDead2;
  mem_free(p);
  g_pool = nullptr;
}

error_stack* huge_pool_set_limit(uint64_t bytes) {
  HugePool* p = pool();
  bv_mutex_lock(&p->mutex);
  // Only the number is stored; the segment waits for the first allocation that fits.
  p->size = bytes;
  error_stack* e = mem_huge_page_set_limit(bytes);
  bv_mutex_unlock(&p->mutex);
  return e;
}

void* huge_pool_alloc(size_t n) {
  HugePool* p = pool();
  bv_mutex_lock(&p->mutex);
  void* block = alloc_core(p, n);
  bv_mutex_unlock(&p->mutex);
  return block != nullptr ? block : mem_aligned_alloc(n, 4096);
}

void* huge_pool_alloc_aligned(size_t n) {
  HugePool* p = pool();
  bv_mutex_lock(&p->mutex);
  void* block = alloc_core(p, n);
  bv_mutex_unlock(&p->mutex);
  return block != nullptr ? block : mem_aligned_try_alloc(n, 4096);
}

void huge_pool_free(void* block) {
  HugePool* p = pool();
  mem_slab* slab = p->slab.load();
  // The address alone decides which allocator takes the block back, so a fallback block made
  // before the slab existed is still returned to the right place.
  if (slab != nullptr && mem_slab_contains(slab, block)) {
    bv_mutex_lock(&p->mutex);
    mem_slab_free(slab, block);
    bv_mutex_unlock(&p->mutex);
    return;
  }
  mem_aligned_free(block);
}

bool huge_pool_owns(const void* block) {
  mem_slab* slab = pool()->slab.load();
  return slab != nullptr && (mem_slab_contains(slab, block) || mem_huge_page_is_huge(block));
}

size_t huge_pool_length(const void* block) {
  HugePool* p = pool();
  mem_slab* slab = p->slab.load();
  if (slab != nullptr && mem_slab_contains(slab, block)) {
    bv::MutexLock lock(&p->mutex);
    return mem_slab_run_bytes(slab, block);
  }
  return mem_huge_page_length(block);
}

// This and the two counts below report 0 until a first fitting request has built the slab, even
// when a limit is set.
uint64_t huge_pool_free_frames() {
  mem_slab* slab = pool()->slab.load();
  return slab != nullptr ? mem_slab_free_frames(slab) : 0;
}

uint64_t huge_pool_frame_count() {
  mem_slab* slab = pool()->slab.load();
  return slab != nullptr ? mem_slab_frame_count(slab) : 0;
}

uint64_t huge_pool_allocated_frames() {
  mem_slab* slab = pool()->slab.load();
  return slab != nullptr ? mem_slab_allocated_frames(slab) : 0;
}
