/*
 * Keeps a map from blocklet hash prefixes to the numbers of cached clusters, behind a handle that
 * is checked before it is used. Creation sizes the map as header capacity times blocklets per
 * cluster; additions and removals walk a cluster's blocklets and pass (prefix, cluster number)
 * pairs to the map, and look-ups read them back. The mutex guards the map pointer and the capacity
 * rather than the map's contents: everyday calls hold it shared, while a resize holds it
 * exclusively to copy the pairs and swap maps.
 */
#include "revireraz/lib/cluster/bp_cluster_cache_index.h"

#include <algorithm>
#include <atomic>

#include "lib_brisvane_c/bv_metrics.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_ports.h"

namespace {

constexpr uint32_t kMagic1 = 0xB8CC98BD;
constexpr uint32_t kMagic2 = 0x8DD312E9;
constexpr uint32_t kDead1 = 0x47336742;
constexpr uint32_t kDead2 = 0x722CED16;

// Holds the mutex for one scope, so that early returns, such as the one for a full index, still
// release it. The mode is kept because the unlock has to name the mode of the lock. A copy would
// unlock twice, hence no copying.
class SharedHold {
 public:
  SharedHold(mutex_shared* m, int mode) : m_(m), mode_(mode) { mutex_shared_lock(m_, mode_); }
  ~SharedHold() { mutex_shared_unlock(m_, mode_); }
  SharedHold(const SharedHold&) = delete;
  SharedHold& operator=(const SharedHold&) = delete;

 private:
  mutex_shared* m_;
  int mode_;
};

}  // namespace

// The magic words stand at both ends, so that a check can notice a wrong or partly overwritten
// handle. full is atomic because threads holding the mutex only shared may set it at the same
// time. The index owns mutex and map; maker is borrowed, and is kept for later resizes.
struct bp_cluster_cache_index {
  uint32_t magic1 = kMagic1;
  bv_log* log = nullptr;
  uint64_t capacity = 0;  // changes only under the exclusive mutex
  mutex_shared* mutex = nullptr;
  bp::BlockletMap* map = nullptr;  // replaced only under the exclusive mutex
  std::atomic<bool> full{false};
  bp::BlockletMapMaker* maker = nullptr;
  uint32_t magic2 = kMagic2;
};

uint64_t bp_cluster_cache_index_memory_per_cluster(const bp_settings_t* settings, bp_states* states,
                                                   bp::BlockletMapMaker* maker) {
  return maker->memory_for(bp_cluster_capacity(settings, states));
}

error_stack* bp_cluster_cache_index_create(const bp_settings_t* settings, bp_states* states, bv_log* log,
                                           uint64_t header_capacity, bp::BlockletMapMaker* maker,
                                           bp_cluster_cache_index** out) {
  *out = nullptr;
  // With 2 headers and 11 blocklets per cluster this gives room for 22 pairs.
  uint64_t capacity = header_capacity * bp_cluster_capacity(settings, states);
  mutex_shared* mutex = nullptr;
  if (error_stack* e = bp_wrapper_create_shared_mutex("cluster cache index mutex", &mutex)) return e;
  bp::BlockletMap* map = nullptr;
  // The mutex is the only thing made so far, so it is all that has to be freed when the map fails.
  // The index itself is allocated last for the same reason.
  if (error_stack* e = maker->create(capacity, log, &map)) {
    mutex_shared_destroy_free(mutex);
    return e;
  }
  // Sizes planned with memory_for hold only if a real map needs no more than the estimate.
  if (map->memory() > maker->memory_for(capacity)) BV_FAIL("Cluster cache index uses more memory than predicted.");
  auto* index = new bp_cluster_cache_index();
  index->log = log;
  index->capacity = capacity;
  index->mutex = mutex;
  index->map = map;
  index->maker = maker;
  *out = index;
  return nullptr;
}

void bp_cluster_cache_index_check(const bp_cluster_cache_index* index) {
  if (index == nullptr) BV_FAIL("Cluster cache index is NULL.");
  if (index->magic1 != kMagic1) BV_FAIL("Cluster cache index mag1.");
  if (index->magic2 != kMagic2) BV_FAIL("Cluster cache index mag2.");
}

void bp_cluster_cache_index_destroy(bp_cluster_cache_index* index) {
  bp_cluster_cache_index_check(index);
  // Neither dead value equals a live one, so a later call that still reads them here fails its
  // check.
  index->magic1 = kDead1;
  index->magic2 = kDead2;
  mutex_shared_destroy_free(index->mutex);
  delete index->map;
  delete index;
}

// Stops at the first blocklet that finds the map at capacity, so a cluster can end up partly
// indexed: with 8 of 11 pairs taken, only the first 3 of 5 new blocklets go in.
void bp_cluster_cache_index_add_range(bp_cluster_cache_index* index, bp_cluster* cluster, uint32_t first,
                                      uint32_t count, bool all) {
  bv::MetricTimer timer("cluster cache index add range");
  bp_cluster_cache_index_check(index);
  uint32_t number = bp_cluster_get_number(cluster);
  if (number == 0) BV_FAIL("Bad cluster number.");
  bp_cluster_blocklets* blocklets = bp_cluster_get_blocklets(cluster);
  // Shared mode is enough although the map changes, because the map takes concurrent inserts; the
  // lock only keeps a resize from replacing it meanwhile.
  SharedHold hold(index->mutex, kMutexLockShared);
  for (uint32_t i = first; i < first + count; ++i) {
    if (!all && bp_cluster_blocklets_get_reference_count(blocklets, i) == 0) continue;
    if (index->map->count() >= index->capacity) {
      // exchange returns the previous value, so of several threads that find the map full only the
      // first one logs.
      if (!index->full.exchange(true)) BP_LOG(index->log, LOG_WARNING, "Cluster cache index is full.");
      return;
    }
    index->map->insert(bp_cluster_blocklets_get_hash_prefix(blocklets, i), number);
  }
}

void bp_cluster_cache_index_add_cluster(bp_cluster_cache_index* index, bp_cluster* cluster, bool all) {
  bp_cluster_cache_index_add_range(index, cluster, 0, bp_cluster_get_blocklet_count(cluster), all);
}

void bp_cluster_cache_index_remove_cluster(bp_cluster_cache_index* index, bp_cluster* cluster) {
  bv::MetricTimer timer("cluster cache index remove_cluster");
  bp_cluster_cache_index_check(index);
  uint32_t number = bp_cluster_get_number(cluster);
  bp_cluster_blocklets* blocklets = bp_cluster_get_blocklets(cluster);
  uint32_t count = bp_cluster_blocklets_get_count(blocklets);
  SharedHold hold(index->mutex, kMutexLockShared);
  // Nothing records which blocklets were really added, so a removal is asked for each one,
  // including those skipped as unreferenced or refused by a full map.
  for (uint32_t i = 0; i < count; ++i) index->map->remove(bp_cluster_blocklets_get_hash_prefix(blocklets, i), number);
}

void bp_cluster_cache_index_remove_unreferenced(bp_cluster_cache_index* index, bp_cluster* cluster) {
  bv::MetricTimer timer("cluster cache index remove unref");
  bp_cluster_cache_index_check(index);
  uint32_t number = bp_cluster_get_number(cluster);
  bp_cluster_blocklets* blocklets = bp_cluster_get_blocklets(cluster);
  uint32_t count = bp_cluster_blocklets_get_count(blocklets);
  SharedHold hold(index->mutex, kMutexLockShared);
  for (uint32_t i = 0; i < count; ++i) {
    // Referenced blocklets keep their pairs; the reference count is read now, not as it was when
    // the cluster was added.
    if (bp_cluster_blocklets_get_reference_count(blocklets, i) != 0) continue;
    index->map->remove(bp_cluster_blocklets_get_hash_prefix(blocklets, i), number);
  }
}

uint64_t bp_cluster_cache_index_lookup(bp_cluster_cache_index* index, bp_statistics_t* stats, uint64_t prefix,
                                       bv_array* clusters) {
  bp_cluster_cache_index_check(index);
  uint64_t found = 0;
  {
    // The inner scope releases the mutex before the statistics are touched.
    SharedHold hold(index->mutex, kMutexLockShared);
    found = index->map->lookup(prefix, clusters);
  }
  if (found != 0 && stats != nullptr) bp_statistics_add(stats, nullptr, BP_STAT_CLUSTER_CACHE_INDEX_HIT_COUNT, 1);
  return found;
}

uint64_t bp_cluster_cache_index_get_count(bp_cluster_cache_index* index) {
  bp_cluster_cache_index_check(index);
  SharedHold hold(index->mutex, kMutexLockShared);
  return index->map->count();
}

uint64_t bp_cluster_cache_index_get_memory(bp_cluster_cache_index* index) {
  bp_cluster_cache_index_check(index);
  SharedHold hold(index->mutex, kMutexLockShared);
  return index->map->memory() + 48;
}

uint64_t bp_cluster_cache_index_get_capacity(bp_cluster_cache_index* index) {
  bp_cluster_cache_index_check(index);
  // capacity is a plain integer that a resize rewrites, so even this read needs the mutex.
  SharedHold hold(index->mutex, kMutexLockShared);
  return index->capacity;
}

bool bp_cluster_cache_index_is_full(bp_cluster_cache_index* index) {
  bp_cluster_cache_index_check(index);
  // Tells whether an addition has been refused, not whether count equals capacity: an index
  // holding exactly 11 of 11 pairs reports false until a twelfth is tried.
  return index->full.load();
}

error_stack* bp_cluster_cache_index_resize(bv_log* log, bp_cluster_cache_index* index, const bp_settings_t* settings,
                                           bp_states* states, uint64_t header_capacity) {
  bp_cluster_cache_index_check(index);
  SharedHold hold(index->mutex, kMutexLockExclusive);
  // The pairs held are the lower bound, so shrinking never loses any: 16 pairs and 1 header of 11
  // slots give 16, not 11.
  uint64_t capacity = std::max<uint64_t>(index->map->count(), header_capacity * bp_cluster_capacity(settings, states));
  if (capacity == index->capacity) return nullptr;
  bp::BlockletMap* map = nullptr;
  if (error_stack* e = index->maker->create(capacity, log, &map)) return e;
  // The callback captures nothing, so the new map travels through the void pointer.
  index->map->for_each(map, [](void* target, uint64_t prefix, uint32_t cluster) {
    static_cast<bp::BlockletMap*>(target)->insert(prefix, cluster);
    return true;
  });
  // Freed only after the copy; the exclusive hold guarantees that no look-up or insert is still
  // using the old map.
  delete index->map;
  index->map = map;
  index->capacity = capacity;
  return nullptr;
}
