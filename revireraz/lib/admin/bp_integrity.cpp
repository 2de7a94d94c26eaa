/*
 * Decides when a pool is opened which clusters are in doubt after the previous run, then answers
 * for one cluster at a time whether it still has to be checked. The decision is made once, in
 * bp_integrity_create, from the unclean flag, the stored states and the recovered journals. After
 * that a cluster is due while its header's tag differs from the current one, so marking it settles
 * it. The cluster cache asks and marks through the port, which forwards to the same functions.
 * bp_integrity_complete ends the checking once the journals are reset.
 */
#include "revireraz/lib/admin/bp_integrity.h"

#include <algorithm>

#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_ports.h"

namespace {

class Port : public bp::IntegrityState {
 public:
  explicit Port(bp_integrity_t* integrity) : integrity_(integrity) {}
  bool needs_check(bp_cluster* cluster) override { return bp_integrity_cluster_needs_check(integrity_, cluster); }
  void set_tag(bp_cluster* cluster) override { bp_integrity_mark_cluster(integrity_, cluster); }

 private:
  bp_integrity_t* integrity_;
};

}  // namespace

struct bp_integrity_t {
  uint32_t magic1 = 0xDE4FAD32;
  // Despite its place here it guards has_list together with clusters, since both change when the
  // list is dropped.
  mutex_shared* mutex = nullptr;  // guards clusters
  bp_states* states = nullptr;
  bp::JournalRecovery* journal = nullptr;
  bool checking = false;
  bool check_all = false;
  uint32_t tag = 0;
  // Separate from an empty vector: an unclean end whose complete journals name no cluster gives
  // checking with an empty list, and then no cluster is due.
  bool has_list = false;
  std::vector<uint32_t> clusters;  // sorted
  // Built from this while the struct is still being constructed, which works because Port only
  // stores the pointer.
  Port port{this};
  uint32_t magic2 = 0xE1D8B320;
};

namespace {

// Holds the mutex for a scope in either mode, exclusive too; the mode is kept because the unlock
// has to name the same one.
class Shared {
 public:
  Shared(mutex_shared* m, int mode) : m_(m), mode_(mode) { mutex_shared_lock(m_, mode_); }
  ~Shared() { mutex_shared_unlock(m_, mode_); }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

 private:
  mutex_shared* m_;
  int mode_;
};

}  // namespace

// Stops the process on a null or overwritten state. The magic numbers stand at both ends of the
// struct, and the last two tests keep the rules that check_all implies checking and excludes a
// list.
void bp_integrity_check(const bp_integrity_t* i) {
  if (i == nullptr) BV_FAIL("bp_integrity_check: Integrity is NULL.");
  if (i->magic1 != 0xDE4FAD32) BV_FAIL("bp_integrity_check: Integrity MAG1.");
  if (i->magic2 != 0xE1D8B320) BV_FAIL("bp_integrity_check: Integrity MAG2.");
  if (i->check_all && !i->checking) BV_FAIL("Can not check all clusters without enabling checking.");
  if (i->check_all && i->has_list) BV_FAIL("Cluster array must be NULL if checking all clusters.");
}

error_stack* bp_integrity_create(bp::JournalRecovery* journal, bv_log* log, bp_statistics_t* stats, bp_states* states,
                                 bool unclean, bp_integrity_t** out) {
  *out = nullptr;
  // The mutex comes first, so a failure to make it returns before the states or statistics have
  // been changed.
  mutex_shared* mutex = nullptr;
  if (error_stack* e = bp_wrapper_create_shared_mutex("integrity mutex", &mutex)) return e;
  auto* i = new bp_integrity_t;
  i->mutex = mutex;
  i->states = states;
  i->journal = journal;
  bool suspect = false;
  if (unclean) {
    if (stats != nullptr) bp_statistics_add(stats, log, BP_STAT_UNCLEAN_SHUTDOWN_COUNT, 1);
    bp_states_set(states, BP_STATES_UNCLEAN_SHUTDOWN, 1);
    BP_LOG(log, LOG_WARNING, "The Revireraz was uncleanly shut down.");
    // Reached only when this open itself was clean, so the warning about the past does not add to
    // the one above.
    suspect = true;
  } else if (bp_states_get(states, BP_STATES_UNCLEAN_SHUTDOWN) == 1) {
    BP_LOG(log, LOG_WARNING,
           "The Revireraz has been shut down uncleanly in the past and verify has not yet\ncompleted.");
    suspect = true;
  }
  i->tag = static_cast<uint32_t>(bp_states_get(states, BP_STATES_INTEGRITY_TAG));
  // Without journals nothing says which clusters an interrupted run
  // touched: after an unclean end every cluster is in doubt.
  const bool incomplete = journal != nullptr ? journal->is_incomplete() : suspect;
  if (incomplete) {
    i->checking = true;
    i->check_all = true;
  } else if (suspect || (journal != nullptr && journal->has_recovered())) {
    i->checking = true;
    i->has_list = true;
    // A journal is present whenever this branch runs: without one, a suspect pool has already been
    // given check-all.
    if (journal != nullptr) i->clusters = journal->cluster_numbers();
    // The lookup is a binary search and needs ascending order; 9, 3, 9, 4 becomes 3, 4, 9.
    std::sort(i->clusters.begin(), i->clusters.end());
    i->clusters.erase(std::unique(i->clusters.begin(), i->clusters.end()), i->clusters.end());
  }
  if (i->checking) {
    // With a stored tag of 7 the current one becomes 8, so clusters marked under 7 are due again.
    // It goes into the states at once, so that the next open counts on from it.
    ++i->tag;
    bp_states_set(states, BP_STATES_INTEGRITY_TAG, i->tag);
  }
  bp_integrity_check(i);
  *out = i;
  return nullptr;
}

void bp_integrity_destroy(bp_integrity_t* i) {
  bp_integrity_check(i);
  mutex_shared_destroy_free(i->mutex);
  i->magic1 = 0x21B052CD;
  i->magic2 = 0x1E274CDF;
  delete i;
}

bool bp_integrity_is_checking(const bp_integrity_t* i) {
  bp_integrity_check(i);
  return i->checking;
}

bool bp_integrity_is_checking_all(const bp_integrity_t* i) {
  bp_integrity_check(i);
  return i->check_all;
}

uint32_t bp_integrity_get_tag(const bp_integrity_t* i) {
  bp_integrity_check(i);
  return i->tag;
}

// Returns a copy made under the lock, so the caller's list outlives a later drop.
std::vector<uint32_t> bp_integrity_get_cluster_list(bp_integrity_t* i) {
  bp_integrity_check(i);
  Shared held(i->mutex, kMutexLockShared);
  return i->clusters;
}

bool bp_integrity_cluster_needs_check(bp_integrity_t* i, bp_cluster* cluster) {
  bp_integrity_check(i);
  // Check-all keeps no list, so the tag alone decides and the mutex is not needed.
  if (i->check_all) return bp_cluster_get_integrity_tag(cluster) != i->tag;
  if (!i->checking) return false;
  Shared held(i->mutex, kMutexLockShared);
  // Asked under the lock because the list may have been dropped since checking was read.
  if (!i->has_list) return false;
  if (!std::binary_search(i->clusters.begin(), i->clusters.end(), bp_cluster_get_number(cluster))) return false;
  return bp_cluster_get_integrity_tag(cluster) != i->tag;
}

void bp_integrity_mark_cluster(bp_integrity_t* i, bp_cluster* cluster) { bp_cluster_set_integrity_tag(cluster, i->tag); }

// Afterwards no cluster is due, though checking stays true until bp_integrity_complete clears it.
void bp_integrity_drop_cluster_list(bp_integrity_t* i) {
  bp_integrity_check(i);
  {
    Shared held(i->mutex, kMutexLockExclusive);
    i->clusters.clear();
    i->clusters.shrink_to_fit();
    i->has_list = false;
  }
  i->check_all = false;
}

error_stack* bp_integrity_complete(bp_integrity_t* i, bv_log* log) {
  bp_integrity_check(i);
  // The reset goes first: were the unclean mark cleared and the reset then failed, a later open
  // would no longer take the pool for suspect.
  if (i->journal != nullptr)
    if (error_stack* e = i->journal->reset(log)) return e;
  bp_states_set(i->states, BP_STATES_UNCLEAN_SHUTDOWN, 0);
  bp_integrity_drop_cluster_list(i);
  i->checking = false;
  return nullptr;
}

bp::IntegrityState* bp_integrity_port(bp_integrity_t* i) {
  bp_integrity_check(i);
  return &i->port;
}
