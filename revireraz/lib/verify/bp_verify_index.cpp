// Index link verification and repopulation.
#include "revireraz/lib/verify/bp_verify_index.h"

#include <cstring>
#include <functional>
#include <vector>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_progress.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_iterator.h"
#include "revireraz/lib/cluster/bp_cluster_view.h"
#include "revireraz/lib/index/bp_blocklet_matcher.h"
#include "revireraz/lib/index/bp_cycle.h"
#include "revireraz/lib/index/bp_index.h"

namespace {

constexpr uint32_t kSettingIndexMaxSize = 20;
constexpr uint32_t kSettingBlockletIndexFrequency = 105;

using Hash = std::vector<uint8_t>;

// The hashes of a checked-out cluster that belong in the index. Without
// force a blocklet marked "not indexed" is skipped, and a pending decision
// is taken now; with force every decision is taken again.
std::vector<Hash> indexable_hashes(bp_revireraz* pool, bp_cluster* cluster, bool force) {
  // Without force, a blocklet already marked "not indexed" keeps its mark even if its pending flag
  // is set. With force the old mark is ignored and the decision rests on the dedupe flag and
  // bp_index_skips_hash alone.
  bp_index* index = bp_revireraz_get_index(pool);
  const uint64_t width = bp_revireraz_get_hash_width(pool);
  std::vector<Hash> hashes;
  const uint32_t count = bp_cluster_get_blocklet_count(cluster);
  for (uint32_t n = 0; n < count; ++n) {
    const bp_cluster_blocklet_info info = bp_cluster_get_blocklet_info(cluster, n);
    bool skip = (info.flags & BLOCKLET_NOT_INDEXED) != 0;
    if (force || (!skip && (info.flags & BLOCKLET_INDEX_PENDING))) {
      skip = (info.flags & BLOCKLET_SKIPPED_DEDUPE) != 0 || bp_index_skips_hash(index, info.hash);
      // The decision is written back in both directions, so a forced pass can also remove a mark
      // that an earlier decision had set.
      bp_cluster_change_blocklet_flags(cluster, n, BLOCKLET_NOT_INDEXED, skip);
    }
    // The hash bytes are copied, since lock_hash_cycle may check the cluster in while the caller
    // still has hashes of it to work through.
    if (!skip) hashes.emplace_back(info.hash, info.hash + width);
  }
  return hashes;
}

// Locks the hash's cycle without ever waiting for it while a cluster is
// held: a busy cycle makes the holder check its cluster in first.
error_stack* lock_hash_cycle(bp_index* index, bv_log* log, bp_cluster_view* view, bp_cluster** held,
                             const uint8_t* hash, bp_cycle_lock* lock) {
  BV_ASSERT(!bp_cycle_lock_is_locked(lock), "Cycle lock object must not be locked.");
  if (*held != nullptr) {
    // Trying is allowed with a cluster in hand because it does not wait. On success the cluster
    // stays checked out and *held is unchanged.
    if (bp_index_try_lock_cycle(index, hash, lock)) return nullptr;
    // Waiting with the cluster held could deadlock against a thread that locked the cycle first
    // and now wants this cluster, as bp_verify_index_entry_links does. *held becomes NULL even
    // when the check-in fails, so the caller must test it before its own check-in.
    error_stack* es = bp_cluster_view_check_in(view, *held, false);
    *held = nullptr;
    if (es) return es;
  }
  return bp_index_lock_cycle(index, log, hash, lock);
}

// Runs step on every cycle, each locked by its number for the step, under
// a progress object titled title; the first error ends the walk.
error_stack* each_cycle(bp_index* index, bv_log* log, bv_observe_t* observe, const char* title,
                        const std::function<error_stack*(uint32_t, bp_cycle_lock*)>& step) {
  const uint32_t cycles = bp_index_get_cycle_count(index);
  // Progress is reported as the index of the cycle just done, so the end value is the count less
  // one: 8 cycles end at 7. With no cycles it is 0 instead of wrapping round.
  bv_progress* progress = bp_progress_create(log, title, cycles ? cycles - 1 : 0, observe);
  bp_progress_start(progress);
  error_stack* es = nullptr;
  for (uint32_t i = 0; !es && i < bp_index_get_cycle_count(index); ++i) {
    bp_cycle_lock lock{};
    bp_index_lock_cycle_number(index, i, &lock);
    es = step(i, &lock);
    // Unlocking comes before the look at es and the cancel check, so neither a failed step nor a
    // cancellation leaves the cycle locked. A step must therefore not unlock it itself.
    bp_index_unlock_cycle(index, log, &lock);
    if (!es) es = bp_progress_check_cancel(progress, i);
  }
  bp_progress_finish(progress, es);
  bp_progress_destroy(progress);
  return es;
}

// Keeps the matcher's environment and its match object together for the time
// bp_verify_cluster_links looks up the hashes of one cluster.
struct Env {
  bp_blocklet_matcher_env matcher;
  bp::ClusterViewMatchView match;
};

}  // namespace

error_stack* bp_verify_index(bp_revireraz* pool, bv_log* log, bp_cluster_view* view, bv_observe_t* observe) {
  bp_index* index = bp_revireraz_get_index(pool);
  if (index == nullptr) return nullptr;
  // Read once before the walk, so the same upper bound applies to every cycle.
  const uint32_t highest = bp_cluster_view_get_highest_cluster_number(view);
  return each_cycle(index, log, observe, "Verifying index", [&](uint32_t, bp_cycle_lock* lock) {
    bool changed = false;
    return bp_index_fix_cycle(index, log, lock, highest, &changed);
  });
}

error_stack* bp_verify_index_blocklet_references(bp_revireraz* pool, bv_log* log, bp_cluster_view* view,
                                                 bv_observe_t* observe) {
  bp_index* index = bp_revireraz_get_index(pool);
  if (index == nullptr) return nullptr;
  // Four cases follow. Not sifted with a limit: run, with a notice. Sifted with a limit: skip, as
  // missing entries are to be expected. Sifted without a limit: run, and missing entries get
  // added. Not sifted and no limit: run without a notice.
  const bool complete = bp_states_get(bp_revireraz_get_states(pool), BP_STATES_HAS_SIFTED_INDEX) == 0;
  const bool limited = bp_revireraz_get_setting(pool, kSettingIndexMaxSize) != 0;
  if (complete && limited) {
    BP_LOG(log, LOG_NOTICE,
           "The cluster links check will be performed since the index has not been\nsifted, despite the "
           "IndexMaxSize setting not being Unlimited.");
  } else if (!complete && limited) {
    BP_LOG(log, LOG_NOTICE, "Cluster header links check skipped since index is not expected to be complete.");
    return nullptr;
  } else if (!complete) {
    BP_LOG(log, LOG_NOTICE,
           "The index has been sifted but now the IndexMaxSize is Unlimited. The\ncluster links check will be "
           "performed to build the index to completeness.\nExpect missing blocklet warnings.");
  }
  return bp_verify_cluster_header_links(pool, log, view, observe);
}

error_stack* bp_verify_cluster_links(bp_revireraz* pool, bv_log* log, bp_cluster_view* view, uint32_t number,
                                     bool resuming, bool* fixed) {
  *fixed = false;
  bp_index* index = bp_revireraz_get_index(pool);
  bp_cluster* cluster = nullptr;
  if (error_stack* es = bp_cluster_view_check_out(view, log, number, 0, &cluster)) return es;
  // A cluster that is not there has no links to check; *fixed stays false and the caller moves on.
  if (cluster == nullptr) return nullptr;
  const std::vector<Hash> hashes = indexable_hashes(pool, cluster, false);
  Env env{{index, bp_revireraz_get_statistics(pool), bp_revireraz_get_settings(pool),
           static_cast<uint32_t>(bp_revireraz_get_hash_width(pool))},
          bp::ClusterViewMatchView(view)};
  error_stack* es = nullptr;
  for (size_t i = 0; !es && i < hashes.size(); ++i) {
    bp_cycle_lock lock{};
    // On failure the cycle is not locked, so the loop is left without the unlock at its end. The
    // cluster may already be checked in here, which is why the check-in after the loop tests for
    // NULL.
    if ((es = lock_hash_cycle(index, log, view, &cluster, hashes[i].data(), &lock))) break;
    bool found = false;
    es = bp_blocklet_matcher_find_index_entry(&env.matcher, &env.match, log, number, hashes[i].data(), &lock, &found);
    // On a resumed run, finding the entry of the first indexable hash is taken as proof that the
    // whole cluster was handled earlier. Without resuming, a found entry says nothing about the
    // remaining hashes and the loop continues.
    if (!es && found && resuming && i == 0) {
      // Done before the interruption.
      bp_index_unlock_cycle(index, log, &lock);
      break;
    }
    if (!es && !found) {
      // The entry is added under the same cycle lock as the lookup, so no other holder of the lock
      // can add it in between.
      es = bp_index_update_entry(index, log, &lock, number, hashes[i].data());
      if (!es) *fixed = true;
    }
    bp_index_unlock_cycle(index, log, &lock);
  }
  if (cluster != nullptr) es = errstack_chain(es, bp_cluster_view_check_in(view, cluster, false));
  return es;
}

error_stack* bp_verify_cluster_header_links(bp_revireraz* pool, bv_log* log, bp_cluster_view* view,
                                            bv_observe_t* observe) {
  bp_states* states = bp_revireraz_get_states(pool);
  // Only zero or nonzero matters here. The iterator below is not given the stored number; clusters
  // dealt with before are recognised by their first hash in bp_verify_cluster_links.
  const bool resuming = bp_states_get(states, BP_STATES_REPOPULATE_INDEX_CLUSTER) != 0;
  bv_progress* progress = bp_progress_create(log, "Verifying cluster header links",
                                             bp_cluster_view_get_highest_cluster_number(view), observe);
  bp_progress_start(progress);
  bp_cluster_iterator* it = nullptr;
  error_stack* es = bp_cluster_iterator_create_existing(view, &it);
  uint64_t done = 0;
  uint32_t number = 0;
  while (!es) {
    if ((es = bp_cluster_iterator_next(it, &number)) || number == 0) break;
    bool fixed = false;
    if ((es = bp_verify_cluster_links(pool, log, view, number, resuming, &fixed))) break;
    if (fixed) BP_LOG(log, LOG_WARNING, "Index missing links to cluster %u. Fixed.", number);
    // done counts clusters visited while the progress end is the highest cluster number, so with
    // gaps in the numbering a full pass finishes below that end.
    es = bp_progress_check_cancel(progress, ++done);
  }
  if (it) bp_cluster_iterator_destroy(it);
  bp_progress_finish(progress, es);
  bp_progress_destroy(progress);
  if (es && errstack_code(es) == BP_ERR_CANCELLED && resuming)
    bp_states_set(states, BP_STATES_REPOPULATE_INDEX_CLUSTER, number);
  else
    bp_states_set(states, BP_STATES_REPOPULATE_INDEX_CLUSTER, 0);
  return es;
}

error_stack* bp_verify_index_entry_links(bp_revireraz* pool, bv_log* log, bp_cluster_view* view,
                                         bv_observe_t* observe, uint64_t* cleared_total) {
  // Set before the index test, so the caller also reads 0 when the pool has no index.
  if (cleared_total) *cleared_total = 0;
  bp_index* index = bp_revireraz_get_index(pool);
  if (index == nullptr) return nullptr;
  bp_statistics_add(bp_revireraz_get_statistics(pool), log, BP_STAT_OP_VERIFY_COUNT, 1);
  const uint32_t highest = bp_cluster_view_get_highest_cluster_number(view);
  return each_cycle(index, log, observe, "Verifying index entry links", [&](uint32_t i, bp_cycle_lock* lock) {
    BV_ASSERT(bp_cycle_lock_is_locked(lock), "Cycle lock object must be locked.");
    bp_cycle* image = nullptr;
    if (error_stack* es = bp_index_check_out_cycle(index, log, lock, &image)) return es;
    uint64_t cleared = 0;
    error_stack* es = nullptr;
    for (uint32_t b = 0; !es && b < bp_cycle_get_bucket_count(image); ++b) {
      bp_bucket* bucket = bp_cycle_get_bucket(image, b);
      const uint32_t used = bp_bucket_get_count(bucket);
      // The slot bound is tested as well as the stored count, so a count larger than the bucket
      // cannot lead the loop past the slots.
      for (uint32_t s = 0; !es && s < used && s < BP_BUCKET_SLOTS; ++s) {
        bp_cycle_entry* entry = &bucket->slots[s];
        if (entry->cluster == BP_CLUSTER_NONE) continue;
        bool stays = false;
        // An entry is stale if its cluster number is above the highest, if the cluster is absent,
        // or if the cluster lacks the blocklet. With highest 40, an entry for cluster 57 is
        // cleared without a check-out.
        if (entry->cluster <= highest) {
          bp_cluster* cluster = nullptr;
          // The cycle is locked already, so waiting for the cluster here follows the lock order.
          // An error leaves the loop before the clearing below: an entry whose cluster could not
          // be read is not judged stale.
          if ((es = bp_cluster_view_check_out(view, log, entry->cluster, 0, &cluster))) break;
          if (cluster != nullptr) {
            stays = bp_cluster_find_blocklet_by_prefix(cluster, entry->key) >= 0;
            if ((es = bp_cluster_view_check_in(view, cluster, false))) break;
          }
        }
        if (!stays) {
          // The slot is emptied in place and later slots do not move, so s and used stay right for
          // the rest of the bucket.
          std::memset(entry, 0, sizeof *entry);
          ++cleared;
        }
      }
    }
    // This also runs after an error part way through, so the entries cleared until then are
    // recounted before the image goes back.
    if (cleared > 0) {
      bp_index_recount_cycle(index, log, lock, image);
      BP_LOG(log, LOG_WARNING, "Cycle %lu contained bad links. Fixed.", static_cast<unsigned long>(i));
      if (cleared_total) *cleared_total += cleared;
    }
    // The image is checked in on failure too, and a check-in error is chained to the first one.
    return errstack_chain(es, bp_index_check_in_cycle(index, log, lock, image));
  });
}

error_stack* bp_verify_repopulate_index(bp_revireraz* pool, bv_log* log, bp_cluster_view* view,
                                        bv_observe_t* observe) {
  bp_index* index = bp_revireraz_get_index(pool);
  if (index == nullptr) return errstack_create(BP_ERR_NOT_SUPPORTED, "The pool has no index.");
  if (bp_index_get_entry_count(index) != 0)
    return errstack_create(BP_ERR_NOT_SUPPORTED, "This operation can only repopulate an empty index.");
  bp_states* states = bp_revireraz_get_states(pool);
  bv_progress* progress =
      bp_progress_create(log, "Repopulating index", bp_cluster_view_get_highest_cluster_number(view), observe);
  bp_progress_start(progress);
  // Reset first, so that a nonzero value seen after a cluster below means sifting began during
  // this run.
  bp_states_set(states, BP_STATES_HAS_SIFTED_INDEX, 0);
  const uint64_t frequency = static_cast<uint64_t>(bp_revireraz_get_setting(pool, kSettingBlockletIndexFrequency));
  bp_cluster_iterator* it = nullptr;
  error_stack* es = bp_cluster_iterator_create_existing(view, &it);
  uint64_t done = 0;
  while (!es) {
    uint32_t number = 0;
    if ((es = bp_cluster_iterator_next(it, &number)) || number == 0) break;
    // Minimum and maximum are set to the same value again before each cluster, overwriting
    // whatever they were changed to during the one before.
    bp_states_set(states, BP_STATES_MIN_INDEX_FREQUENCY, frequency);
    bp_states_set(states, BP_STATES_MAX_INDEX_FREQUENCY, frequency);
    bp_cluster* cluster = nullptr;
    if ((es = bp_cluster_view_check_out(view, log, number, 0, &cluster))) break;
    if (cluster == nullptr) continue;
    // Force is on, so old "not indexed" marks do not carry over into the new index; they are
    // decided and stored again.
    const std::vector<Hash> hashes = indexable_hashes(pool, cluster, true);
    for (const Hash& h : hashes) {
      bp_cycle_lock lock{};
      if ((es = lock_hash_cycle(index, log, view, &cluster, h.data(), &lock))) break;
      es = bp_index_add_entry(index, log, &lock, number, h.data());
      bp_index_unlock_cycle(index, log, &lock);
      if (es) break;
    }
    if (cluster != nullptr) es = errstack_chain(es, bp_cluster_view_check_in(view, cluster, false));
    if (!es) es = bp_progress_check_cancel(progress, ++done);
    // Sifting ends the walk early with es still NULL, so the caller sees success although later
    // clusters were not visited.
    if (!es && bp_states_get(states, BP_STATES_HAS_SIFTED_INDEX) != 0) {
      BP_LOG(log, LOG_NOTICE, "Index has started to sift. Stopping index repopulation...");
      break;
    }
  }
  if (it) bp_cluster_iterator_destroy(it);
  bp_progress_finish(progress, es);
  bp_progress_destroy(progress);
  return es;
}
