/*
 * Holds the library's process-wide state: the master filter and a registry of pools that can be
 * asked to give memory back. Initialising starts both, and finalising stops them in reverse order.
 * In between, pools are added, looked up and removed under the registry mutex, while the reclaim
 * function handed to the memory banks walks the same list under the same mutex. Pools are reached
 * through their own function pointers, and the registry does not own them.
 */
#include "revireraz/lib/bp_library.h"

#include <algorithm>
#include <new>
#include <vector>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/usebanks.h"
#include "revireraz/lib/bp_master_filter.h"

namespace {

struct Registry {
  bool started = false;
  bv_mutex* mutex = nullptr;
  std::vector<bp_registry_pool*>* pools = nullptr;
};

Registry g_registry;
bool g_library_initialised = false;

void CheckRegistry(const Registry* r) {
  if (r == nullptr) BV_FAIL("Revireraz registry pointer is NULL.");
  if (!r->started) BV_FAIL("Revireraz registry is not started.");
  if (r->pools == nullptr) BV_FAIL("Revireraz registry array is NULL.");
  if (r->mutex == nullptr) BV_FAIL("Revireraz registry mutex is NULL.");
}

void CheckPool(const bp_registry_pool* pool) {
  if (pool == nullptr) BV_FAIL("Revireraz pointer is NULL.");
}

class RegistryLock {
 public:
  RegistryLock() { bv_mutex_lock(g_registry.mutex); }
  ~RegistryLock() { bv_mutex_unlock(g_registry.mutex); }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;
};

bool StartRegistry() {
  if (g_registry.started) BV_FAIL("Revireraz registry is already started.");
  g_registry.mutex = bv_mutex_create("revireraz mutex", false, 0);
  if (g_registry.mutex == nullptr) return false;
  g_registry.pools = new std::vector<bp_registry_pool*>();
  usebanks_set_reclaim_function(bp_revireraz_registry_reclaim_callback);
  // Set last, because the reclaim callback takes a false value to mean that there is no mutex or
  // list to use yet.
  g_registry.started = true;
  return true;
}

void StopRegistry() {
  if (!g_registry.started) return;
  // Cleared, and the callback withdrawn, before the list and mutex go, so that a later reclaim
  // finds nothing to call.
  g_registry.started = false;
  usebanks_set_reclaim_function(nullptr);
  delete g_registry.pools;
  g_registry.pools = nullptr;
  bv_mutex_destroy_free(g_registry.mutex);
  g_registry.mutex = nullptr;
}

}  // namespace

// A filter error does not stop the start: the library still becomes initialised and the error is
// returned. Only a failed registry undoes the filter, so callers should ask
// bp_library_is_initialised and not judge by the result alone.
error_stack* bp_library_initialise() {
  if (g_library_initialised) BV_FAIL("bp_library_initialise: Revireraz library is already initialised.");
  error_stack* filter_error = bp_master_filter_initialise();
  if (!StartRegistry()) {
    bp_master_filter_finalise();
    if (filter_error == nullptr)
      return errstack_create(10009, "Out of memory or other system resources.");
    return filter_error;
  }
  g_library_initialised = true;
  return filter_error;
}

void bp_library_finalise() {
  if (!g_library_initialised) BV_FAIL("bp_library_finalise: Revireraz library is not initialised.");
  StopRegistry();
  bp_master_filter_finalise();
  g_library_initialised = false;
}

bool bp_library_is_initialised() { return g_library_initialised; }

bool bp_revireraz_registry_is_started() { return g_registry.started; }

void bp_revireraz_registry_add(bp_registry_pool* pool) {
  CheckRegistry(&g_registry);
  CheckPool(pool);
  RegistryLock lock;
  // The append must not go through the memory banks' reclaim, which would
  // take this mutex again: on failure this pool itself gives memory back.
  for (;;) {
    // Each failed append asks the pool for memory and tries again, until it fits or the pool has
    // nothing left to release.
    try {
      g_registry.pools->push_back(pool);
      return;
    } catch (const std::bad_alloc&) {
      if (!pool->release_memory(pool)) BV_FAIL("Out of memory.");
    }
  }
}

void bp_revireraz_registry_remove(bp_registry_pool* pool) {
  CheckRegistry(&g_registry);
  CheckPool(pool);
  bool found = false;
  {
    RegistryLock lock;
    auto& pools = *g_registry.pools;
    auto it = std::find(pools.begin(), pools.end(), pool);
    if (it != pools.end()) {
      pools.erase(it);
      found = true;
    }
  }
  // Raised after the lock's scope has closed, so the mutex is not held during the failure.
  if (!found) BV_FAIL("Revireraz not found.");
}

bool bp_revireraz_registry_contains(const bp_registry_pool* pool) {
  CheckRegistry(&g_registry);
  CheckPool(pool);
  RegistryLock lock;
  const auto& pools = *g_registry.pools;
  return std::find(pools.begin(), pools.end(), pool) != pools.end();
}

// Mode 2 decides and mode 1 breaks ties: counts of 5 and 9 against 5 and 3 give 1.
int bp_revireraz_registry_compare(const bp_registry_pool* a, const bp_registry_pool* b) {
  for (int mode : {2, 1}) {
    uint64_t x = a->cycles_in_mode(a, mode);
    uint64_t y = b->cycles_in_mode(b, mode);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool bp_revireraz_registry_reclaim_callback() {
  if (!g_registry.started) return false;
  RegistryLock lock;
  auto& pools = *g_registry.pools;
  std::stable_sort(pools.begin(), pools.end(), [](const bp_registry_pool* a, const bp_registry_pool* b) {
    return bp_revireraz_registry_compare(a, b) < 0;
  });
  // Walks from the back, so the highest count goes first and the walk ends at the first pool that
  // releases something. Mode 2 counts of 3, 8 and 5 are sorted to 3, 5, 8 and asked as 8, 5, 3.
  for (auto it = pools.rbegin(); it != pools.rend(); ++it)
    if ((*it)->release_memory(*it)) return true;
  return false;
}
