/*
 * Decides whether a cluster number may be created and takes the cluster for it from the pool. The
 * answer depends on the highest number and the gap set together, so creation, abandonment and the
 * is-new question hold one mutex while they use them. Creation runs its checks and the body tree's
 * preparation first and changes the creator's own state after that, so a returned error leaves the
 * number as new as it was.
 */
#include "revireraz/lib/cluster/bp_cluster_creator.h"

#include <atomic>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/hash_table.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_ports.h"

namespace {

constexpr uint32_t kMagic1 = 0x10EB39B1;
constexpr uint32_t kMagic2 = 0x8C58C091;
// The bitwise complements of the live values. Destruction writes them before freeing, so they
// cannot pass the check.
constexpr uint32_t kDead1 = 0xEF14C64E;
constexpr uint32_t kDead2 = 0x73A73F6E;

}  // namespace

struct bp_cluster_creator {
  uint32_t magic1 = kMagic1;
  const bp_settings_t* settings = nullptr;
  bp_states* states = nullptr;
  bp_statistics_t* stats = nullptr;
  bp::ClusterBodyTree* body_tree = nullptr;
  bp::ClusterPool* pool = nullptr;
  bv_mutex* mutex = nullptr;
  // Counts clusters, not numbers: with gaps it is lower than highest.
  std::atomic<uint32_t> count{0};
  std::atomic<uint32_t> highest{0};
  uint64_t maximum = 0;
  hash_table* gaps = nullptr;  // guarded by mutex
  uint32_t magic2 = kMagic2;

  // Caller holds mutex.
  bool IsNew(uint32_t number) const {
    // 0 is not new: it is above no highest number, and gaps are recorded from highest + 1 upwards.
    return number > highest.load() || hash_table_lookup(gaps, &number) != nullptr;
  }
};

error_stack* bp_cluster_creator_create(const bp_settings_t* settings, bp_states* states, bp_statistics_t* stats,
                                       bv_log* log, bp::ClusterHeaderLog* header_log, bp::ClusterBodyTree* body_tree,
                                       bp::ClusterPool* pool, bp_cluster_creator** out) {
  *out = nullptr;
  bv_mutex* mutex = nullptr;
  // Done before the creator is allocated, so this early return has nothing to free.
  if (error_stack* e = bp_wrapper_create_mutex(&mutex, "cluster creator mutex")) return e;
  auto* creator = new bp_cluster_creator();
  creator->settings = settings;
  creator->states = states;
  creator->stats = stats;
  creator->body_tree = body_tree;
  creator->pool = pool;
  creator->mutex = mutex;
  creator->count = header_log->valid_count();
  creator->highest = header_log->highest_cluster();
  // Read once here; a later change of the setting does not reach this creator.
  creator->maximum = static_cast<uint64_t>(bp_settings_get_int(settings, 60));
  // Used as a set: keys go in with a null value, and just their presence counts.
  creator->gaps = hash_table_create(HASH_TABLE_LINEAR, 1024, 4, 0);
  if (stats != nullptr) bp_statistics_set(stats, log, BP_STAT_HIGHEST_CLUSTER_NUMBER, creator->highest.load());
  *out = creator;
  return nullptr;
}

void bp_cluster_creator_check(const bp_cluster_creator* creator) {
  if (creator == nullptr) BV_FAIL("Cluster creator is NULL.");
  if (creator->magic1 != kMagic1) BV_FAIL("Cluster creator MAG1.");
  if (creator->magic2 != kMagic2) BV_FAIL("Cluster creator MAG2.");
}

void bp_cluster_creator_destroy(bp_cluster_creator* creator) {
  bp_cluster_creator_check(creator);
  creator->magic1 = kDead1;
  creator->magic2 = kDead2;
  hash_table_destroy(creator->gaps);
  bv_mutex_destroy_free(creator->mutex);
  delete creator;
}

bool bp_cluster_creator_is_new(bp_cluster_creator* creator, uint32_t number) {
  bp_cluster_creator_check(creator);
  bv::MutexLock hold(creator->mutex);
  return creator->IsNew(number);
}

error_stack* bp_cluster_creator_create_cluster(bp_cluster_creator* creator, bv_log* log, uint32_t number,
                                               bp_cluster** out) {
  bp_cluster_creator_check(creator);
  *out = nullptr;
  bv::MutexLock hold(creator->mutex);
  if (!creator->IsNew(number)) BV_FAIL("Cluster is not new.");
  if (number > creator->maximum) {
    error_stack* e = errstack_create(BP_ERR_POOL_FULL, "Reached maximum number of clusters.");
    errstack_add(e, "Revireraz is full.");
    return e;
  }
  // Must come before the gaps and the highest number change, or a failure would leave numbers
  // recorded for a cluster that was not made.
  if (error_stack* e = creator->body_tree->prepare(log, number)) return e;
  uint32_t highest = creator->highest.load();
  // With highest 6 and number 9 this inserts 7, 8 and 9, and 9 is taken out again below. For a
  // number that is itself a gap the loop does not run. The 64-bit counter lets the loop end even
  // at the largest 32-bit number.
  for (uint64_t gap = static_cast<uint64_t>(highest) + 1; gap <= number; ++gap) {
    uint32_t key = static_cast<uint32_t>(gap);
    hash_table_insert(creator->gaps, &key, nullptr);
  }
  if (number > highest) {
    creator->highest.store(number);
    if (creator->stats != nullptr) bp_statistics_set(creator->stats, log, BP_STAT_HIGHEST_CLUSTER_NUMBER, number);
  }
  bp_cluster* cluster = creator->pool->get(number, true);
  bp_cluster_set_modified(cluster, BP_CLUSTER_HEADER_MODIFIED | BP_CLUSTER_BODY_MODIFIED);
  creator->count.fetch_add(1);
  // From here the number is neither above the highest nor a gap, so a second creation is refused.
  hash_table_remove(creator->gaps, &number);
  *out = cluster;
  return nullptr;
}

void bp_cluster_creator_abandon(bp_cluster_creator* creator, bp_cluster* cluster) {
  bp_cluster_creator_check(creator);
  // Read first, because the cluster goes back to the pool below.
  uint32_t number = bp_cluster_get_number(cluster);
  {
    bv::MutexLock hold(creator->mutex);
    // The highest number is not lowered, so an abandoned number becomes new through the gap set
    // even if it was the highest.
    hash_table_insert(creator->gaps, &number, nullptr);
    creator->count.fetch_sub(1);
  }
  creator->pool->put(cluster);
}

uint32_t bp_cluster_creator_get_count(bp_cluster_creator* creator) {
  bp_cluster_creator_check(creator);
  return creator->count.load();
}

uint32_t bp_cluster_creator_get_highest(bp_cluster_creator* creator) {
  bp_cluster_creator_check(creator);
  return creator->highest.load();
}
