/*
 * Sits between storing or maintenance code and the cluster cache, and remembers which clusters an
 * operation has allocated and which it has modified. A store gets its cluster from those already
 * allocated or from a fresh allocator batch, which is then opened in the journal; check-ins of
 * modified clusters add their numbers to a set. A flush empties that set, gives the allocated
 * clusters back, has the cache write the modified ones and then releases them in the journal. The
 * mutex guards the modified set, its flag and its capacity, while the allocated list and the fill
 * cluster belong to the storing thread and are used without a lock. Many of the remaining
 * functions check the view and forward to the cache.
 */
#include "revireraz/lib/cluster/bp_cluster_view.h"

#include <algorithm>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/hash_table.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_allocator.h"

namespace {

// A live view carries the kMagic values in its first and last fields. Destruction overwrites them
// with the kDead values, which bp_cluster_view_check rejects.
constexpr uint32_t kMagic1 = 0x822d442b;
constexpr uint32_t kMagic2 = 0xc503e396;
constexpr uint32_t kDead1 = 0x7dd2bbd4;
constexpr uint32_t kDead2 = 0x3afc1c69;
constexpr uint64_t kMinimumCapacity = 1000;
constexpr uint32_t kUpdateMode = 0x7c21923d;

}  // namespace

// Owns only its mutex and the modified set. The cache, statistics, journal and log are borrowed,
// so they have to outlive the view.
struct bp_cluster_view {
  uint32_t magic1 = kMagic1;
  bp_cluster_cache* cache = nullptr;
  bp_statistics_t* stats = nullptr;
  bp::SessionJournal* journal = nullptr;
  // The size at which the modified set is pruned before another number goes in. It doubles when
  // pruning frees nothing, so the set never holds more entries than this.
  uint64_t capacity = kMinimumCapacity;  // guarded by mutex
  bv_mutex* mutex = nullptr;
  hash_table* modified = nullptr;  // u32 cluster numbers; guarded by mutex
  // How many clusters are requested from the allocator at a time.
  uint64_t batch = 16;
  // Numbers opened in the journal for this view and not yet closed. The list must be empty before
  // the view is destroyed.
  std::vector<uint32_t> allocated;  // the storing thread's
  // The cluster the last store was given, or 0 for none. It is judged by looser rules than other
  // candidates, see Usable.
  uint32_t fill = 0;                // the storing thread's
  // Tells a flush whether there is work. It can stay true with an empty set when closing the
  // allocated clusters failed, so that the next flush does not return early.
  bool modified_flag = false;       // guarded by mutex
  bool compact_store = false;
  bool rcvol = false;
  bv_log* log = nullptr;
  uint32_t magic2 = kMagic2;
};

namespace {

// Statistics are optional; a view created without them counts nothing.
void Count(bp_cluster_view* v, uint32_t id) {
  if (v->stats != nullptr) bp_statistics_add(v->stats, v->log, id, 1);
}

// The caller owns the returned array and has to destroy it. An empty vector gives an array of
// length zero.
bv_array* ArrayOf(const std::vector<uint32_t>& numbers) {
  bv_array* a = bv_array_create(4);
  for (uint32_t n : numbers) bv_array_append(a, &n);
  return a;
}

// Adds a cluster to the modified set (mutex held), pruning clusters the
// cache no longer needs written before the set may grow.
void RecordLocked(bp_cluster_view* v, uint32_t number) {
  // With a capacity of 1000 and 1000 entries, dropping a single idle cluster keeps the capacity at
  // 1000; if none is idle it becomes 2000. The test comes before the insertion, so it also runs
  // for a number that is already in the set.
  if (hash_table_count(v->modified) >= v->capacity) {
    uint64_t index = 0;
    hash_table_first_index(v->modified, &index);
    while (const void* key = hash_table_entry_at(v->modified, &index, nullptr)) {
      // The number is copied out because the key points into the table, whose entry may be removed
      // two lines below.
      uint32_t n = *static_cast<const uint32_t*>(key);
      if (!bp_cluster_cache_is_idle(v->cache, n)) continue;
      // The removal is given the running index so that the walk can continue after it. A missing
      // entry would mean the set changed although the mutex is held.
      if (!hash_table_remove_iterating(v->modified, &n, &index)) BV_FAIL("The entry in the hash table has just disappeared.");
    }
    if (hash_table_count(v->modified) >= v->capacity) v->capacity *= 2;
  }
  hash_table_add(v->modified, &number, nullptr);
  v->modified_flag = true;
}

void Record(bp_cluster_view* v, uint32_t number) {
  bv::MutexLock hold(v->mutex);
  RecordLocked(v, number);
}

// Callers use the result without a null check. The error itself is dropped, because a missing
// allocator ends in BV_FAIL anyway.
bp::ClusterAllocator* Allocator(bp_cluster_view* v) {
  bp::ClusterAllocator* allocator = nullptr;
  error_stack* e = bp_cluster_cache_get_allocator(v->cache, &allocator);
  if (e != nullptr) errstack_destroy(e);
  if (allocator == nullptr) BV_FAIL("Cluster allocator must be created at this point.");
  return allocator;
}

error_stack* CloseOne(bp_cluster_view* v, bv_log* log, uint32_t number) {
  bv_array* one = ArrayOf({number});
  error_stack* e = v->journal->close_clusters(log, one);
  bv_array_destroy(one);
  return e;
}

// The fill cluster needs only to have room and no corrupt blocklets; any other candidate must be
// marked reusable. Choose asks twice, before and after completing the cluster, since loading the
// body can reveal corruption.
bool Usable(bp_cluster_view* v, bp_cluster* cluster) {
  if (bp_cluster_get_number(cluster) == v->fill) return !bp_cluster_is_full(cluster) && !bp_cluster_has_corrupt_blocklets(cluster);
  return bp_cluster_is_reusable(cluster);
}

// Lets a candidate go (step 5 of the choice): not reusable, freed, checked
// in to be written at once, closed in the journal when it came from the
// allocated list, removed from the candidates. No store fills it again, so
// its body goes to the write itself rather than a copy of it.
error_stack* Release(bp_cluster_view* v, bv_log* log, bp_cluster* cluster, std::vector<uint32_t>* candidates,
                     bool from_allocated) {
  // The number is read first because the cluster must not be touched once it has been checked in.
  uint32_t number = bp_cluster_get_number(cluster);
  if (number == v->fill) v->fill = 0;
  Count(v, BP_STAT_CHECKOUT_THIN_NOT_THIN);
  bp::ClusterAllocator* allocator = Allocator(v);
  // An error here does not stop the sequence. The cluster still has to be checked in and taken off
  // the list, so errors are chained and returned at the end.
  error_stack* e = allocator->set_reusable(log, number, false, kUpdateMode);
  allocator->free_number(number, false);
  e = errstack_chain(e, bp_cluster_cache_check_in(v->cache, cluster, BP_CHECK_IN_WRITE_NOW | BP_CHECK_IN_HAND_OVER_BODY));
  // Candidates of a fresh batch have not been opened in the journal yet, so there is nothing to
  // close for them.
  if (from_allocated) e = errstack_chain(e, CloseOne(v, log, number));
  auto it = std::find(candidates->begin(), candidates->end(), number);
  if (it == candidates->end()) BV_FAIL("Cluster %u is not in cluster array.", number);
  // The erase moves the next candidate into this position, which is why Choose does not advance
  // its index after a release.
  candidates->erase(it);
  return e;
}

// Chooses among candidates (the allocated list or a fresh batch).
error_stack* Choose(bp_cluster_view* v, bv_log* log, const uint8_t* hash, bool dup_check,
                    std::vector<uint32_t>* candidates, bool from_allocated, bp_cluster** chosen, bool* duplicate) {
  *chosen = nullptr;
  *duplicate = false;
  // The first eight hash bytes as a little-endian number, the form in which prefixes are searched
  // for.
  uint64_t prefix = en_get_le(hash, 8);
  uint32_t flags = v->compact_store ? BP_CHECK_OUT_REFERENCED_ONLY : 0;
  // The index advances only past a prefix collision. With candidates 7, 9 and 12, where 7 is full
  // and 9 collides, 7 is released and the list becomes 9, 12; 9 is passed over; 12 is chosen and
  // stays in the list beside 9.
  for (size_t i = 0; i < candidates->size();) {
    uint32_t number = (*candidates)[i];
    bp_cluster* cluster = nullptr;
    error_stack* e = bp_cluster_cache_check_out(v->cache, log, nullptr, number, flags, &cluster);
    if (e != nullptr) {
      // A failed check-out may still hand over a cluster. It has to be checked in again, and the
      // first error is the one reported.
      if (cluster != nullptr) {
        if (error_stack* again = bp_cluster_cache_check_in(v->cache, cluster, 0)) errstack_destroy(again);
      }
      Count(v, BP_STAT_CHECKOUT_THIN_ERROR);
      return e;
    }
    if (cluster == nullptr) BV_FAIL("Cluster should not be NULL.");
    bool release = false;
    // The duplicate search comes before the test for room, because a full cluster that already
    // holds the data is as good as any.
    if (dup_check && !bp_cluster_has_corrupt_blocklets(cluster) && bp_cluster_find_blocklet(cluster, hash) >= 0) {
      if ((e = bp_cluster_cache_make_complete(v->cache, log, cluster))) {
        Count(v, BP_STAT_CHECKOUT_THIN_ERROR);
        if (error_stack* again = bp_cluster_cache_check_in(v->cache, cluster, 0)) errstack_destroy(again);
        return e;
      }
      // Completing the cluster may have uncovered damage. A match in a corrupt cluster is not
      // trusted as a duplicate, so the cluster is released and the search goes on.
      if (!bp_cluster_has_corrupt_blocklets(cluster)) {
        Count(v, BP_STAT_CHECKOUT_THIN_MATCH);
        *duplicate = true;
        *chosen = cluster;
        break;
      }
      release = true;
    } else if (Usable(v, cluster)) {
      // Without dup_check a blocklet with the same full hash lands here too, so the same data is
      // stored again but in another cluster.
      if (bp_cluster_find_blocklet_by_prefix(cluster, prefix) >= 0) {
        // A header cannot hold two blocklets with one 64-bit prefix.
        Count(v, BP_STAT_CHECKOUT_THIN_COLLISION);
        // The cluster is fine for other data, so it is checked in without an immediate write and
        // remains a candidate for later stores.
        if ((e = bp_cluster_cache_check_in(v->cache, cluster, 0))) return e;
        ++i;
        continue;
      }
      if ((e = bp_cluster_cache_make_complete(v->cache, log, cluster))) {
        Count(v, BP_STAT_CHECKOUT_THIN_ERROR);
        if (error_stack* again = bp_cluster_cache_check_in(v->cache, cluster, 0)) errstack_destroy(again);
        return e;
      }
      if (Usable(v, cluster)) {
        Count(v, BP_STAT_CHECKOUT_THIN_SUCCESS);
        *chosen = cluster;
        break;
      }
      release = true;
    } else {
      release = true;
    }
    if (release) {
      if ((e = Release(v, log, cluster, candidates, from_allocated))) return e;
    }
  }
  if (*chosen != nullptr) {
    // Last guard before the cluster leaves this function: a duplicate must be free of corruption,
    // and a cluster to be filled must still have passed Usable.
    if (*duplicate && bp_cluster_has_corrupt_blocklets(*chosen)) BV_FAIL("Cluster is corrupt!");
    if (!*duplicate && !Usable(v, *chosen)) BV_FAIL("Cluster is not reusable!");
  }
  return nullptr;
}

}  // namespace

// Each public function that takes a view comes here first, directly or through CheckIn or Flush. A
// failed check is a programming error and is not returned as an error stack.
void bp_cluster_view_check(const bp_cluster_view* v) {
  if (v == nullptr) BV_FAIL("Cluster view is NULL.");
  if (v->magic1 != kMagic1) BV_FAIL("Magic1.");
  if (v->magic2 != kMagic2) BV_FAIL("Magic2.");
}

error_stack* bp_cluster_view_create(bp_cluster_view** out, bv_log* log, bp_cluster_cache* cache,
                                    const bp_settings_t* settings, bp_statistics_t* stats, bp_states* states,
                                    bp::SessionJournal* journal) {
  *out = nullptr;
  bv_mutex* mutex = nullptr;
  // The mutex is made before the view is allocated, so a failure here leaves nothing to clean up
  // and the result stays null.
  if (error_stack* e = bp_wrapper_create_mutex(&mutex, "cluster view mutex")) return e;
  auto* v = new bp_cluster_view();
  v->mutex = mutex;
  v->cache = cache;
  v->stats = stats;
  v->journal = journal;
  v->log = log;
  // Twice the cache's header capacity, but at least 1000: a capacity of 300 gives 1000, one of
  // 4000 gives 8000.
  v->capacity = std::max(kMinimumCapacity, 2 * bp_cluster_cache_get_header_capacity(cache));
  // Four-byte keys without values: the table serves as a set of cluster numbers.
  v->modified = hash_table_create(HASH_TABLE_LINEAR, 1000, 4, 0);
  // A setting of 0 is raised to 1, since a request for no clusters could not move a store forward.
  v->batch = std::max<uint64_t>(1, static_cast<uint64_t>(bp_settings_get_int(settings, 91)));
  v->allocated.reserve(2 * v->batch);
  v->compact_store = bp_settings_get_int(settings, 156) == 1;
  // Read once at creation and not updated afterwards; without states it is false.
  v->rcvol = states != nullptr && bp_states_rcvol_running(states);
  *out = v;
  return nullptr;
}

void bp_cluster_view_destroy(bp_cluster_view* v) {
  bp_cluster_view_check(v);
  // Clusters still listed would stay marked as allocated and open in the journal.
  // bp_cluster_view_release_allocated empties the list, and so does a flush that has modified
  // clusters to write.
  if (!v->allocated.empty()) BV_FAIL("Clusters are still allocated.");
  hash_table_destroy(v->modified);
  bv_mutex_destroy_free(v->mutex);
  v->magic1 = kDead1;
  v->magic2 = kDead2;
  delete v;
}

namespace {

error_stack* CheckIn(bp_cluster_view* v, bp_cluster* cluster, uint32_t flags) {
  bp_cluster_view_check(v);
  // Both values are read before the check-in, because afterwards the caller no longer holds the
  // cluster.
  bool modified = bp_cluster_is_modified(cluster);
  uint32_t number = bp_cluster_get_number(cluster);
  error_stack* e = bp_cluster_cache_check_in(v->cache, cluster, flags);
  // The number is recorded even if the check-in failed, so that the change is not lost to the next
  // flush.
  if (modified) Record(v, number);
  return e;
}

}  // namespace

error_stack* bp_cluster_view_check_in(bp_cluster_view* v, bp_cluster* cluster, bool write_now) {
  return CheckIn(v, cluster, write_now ? BP_CHECK_IN_WRITE_NOW : 0);
}

// For a cluster the caller will not fill again: it is written at once and its body is given to the
// write.
error_stack* bp_cluster_view_check_in_handing_over(bp_cluster_view* v, bp_cluster* cluster) {
  return CheckIn(v, cluster, BP_CHECK_IN_WRITE_NOW | BP_CHECK_IN_HAND_OVER_BODY);
}

// Ends the use of a filled cluster before the flush. The cluster must be on the allocated list,
// otherwise Release stops with BV_FAIL. It is also recorded as modified, so the next flush covers
// it.
error_stack* bp_cluster_view_check_in_filled(bp_cluster_view* v, bv_log* log, bp_cluster* cluster) {
  bp_cluster_view_check(v);
  bool modified = bp_cluster_is_modified(cluster);
  uint32_t number = bp_cluster_get_number(cluster);
  error_stack* e = Release(v, log, cluster, &v->allocated, true);
  if (modified) Record(v, number);
  return e;
}

error_stack* bp_cluster_view_liberate_cluster(bp_cluster_view* v, bv_log* log, bp::LiberationFilter* filter,
                                              uint32_t number, bp_statistics_t* stats, bool keep, bool wait,
                                              bool* kept, bool* busy) {
  bp_cluster_view_check(v);
  bool modified = false;
  error_stack* e =
      bp_cluster_cache_liberate_cluster(v->cache, filter, log, number, stats, keep, wait, &modified, kept, busy);
  // The cache does the check-out and check-in itself and only reports whether it changed the
  // cluster. The number is recorded on failure too, since a change may have been made before the
  // error.
  if (modified) Record(v, number);
  return e;
}

// Returns a checked-out, complete cluster that either already holds the hash (duplicate is true)
// or can take the new blocklet. Clusters allocated earlier are tried first, and the allocator is
// asked only when none of them fits. The caller has to check the cluster in.
error_stack* bp_cluster_view_check_out_for_store(bp_cluster_view* v, bv_log* log, const uint8_t* hash, bool dup_check,
                                                 bp_cluster** out, bool* duplicate) {
  bp_cluster_view_check(v);
  *out = nullptr;
  *duplicate = false;
  bp_cluster* chosen = nullptr;
  if (!v->allocated.empty()) {
    // An error here leaves the allocated list in place, as its clusters are still open in the
    // journal; they are given back at the flush.
    if (error_stack* e = Choose(v, log, hash, dup_check, &v->allocated, true, &chosen, duplicate)) return e;
  }
  if (chosen == nullptr) {
    bp::ClusterAllocator* allocator = Allocator(v);
    std::vector<uint32_t> consumed;
    std::vector<uint32_t> batch;
    batch.reserve(v->batch + 1);
    error_stack* e = nullptr;
    // A batch can yield nothing, for instance when each candidate collides or is released, so
    // batches are requested until one fits or an error occurs.
    while (chosen == nullptr && e == nullptr) {
      bv_array* numbers = bv_array_create(4);
      // The allocator may read and replace the fill cluster through this pointer.
      e = allocator->allocate(static_cast<uint32_t>(v->batch), &v->fill, numbers);
      if (e == nullptr) {
        // The fill cluster goes to the front so that Choose tries it before the newly allocated
        // ones.
        if (v->fill != 0) batch.push_back(v->fill);
        for (uint64_t i = 0; i < array_get_length(numbers); ++i)
          batch.push_back(*static_cast<uint32_t*>(bv_array_element(numbers, i)));
        // An empty batch without an error would keep this loop running for ever.
        if (batch.empty()) BV_FAIL("Cluster allocator did not allocate us any clusters.");
        e = Choose(v, log, hash, dup_check, &batch, false, &chosen, duplicate);
      }
      bv_array_destroy(numbers);
      // What is left of the batch is the operation's, given back at its
      // flush (on failure at once). That includes candidates passed over
      // for holding the hash's prefix: they are still marked allocated.
      consumed.insert(consumed.end(), batch.begin(), batch.end());
      batch.clear();
    }
    if (e == nullptr && !consumed.empty()) {
      bv_array* numbers = ArrayOf(consumed);
      // The clusters are opened in the journal before the caller can store into one, and join the
      // allocated list only after that succeeded. The list therefore holds nothing the journal
      // does not know of.
      e = v->journal->open_clusters(log, numbers);
      bv_array_destroy(numbers);
      if (e == nullptr) v->allocated.insert(v->allocated.end(), consumed.begin(), consumed.end());
    }
    if (e != nullptr) {
      bv_array* numbers = ArrayOf(consumed);
      // Only the clusters of this call are given back. Those Release took out of a batch were
      // already freed and are not in consumed.
      allocator->give_back(v->fill, numbers, true);
      bv_array_destroy(numbers);
      v->fill = 0;
      // A cluster can be held here only if opening in the journal failed, because Choose returns
      // no error once it has chosen.
      if (chosen != nullptr) {
        if (error_stack* again = bp_cluster_cache_check_in(v->cache, chosen, 0)) errstack_destroy(again);
      }
      *duplicate = false;
      return e;
    }
  }
  if (chosen == nullptr) BV_FAIL("No cluster returned.");
  // The chosen cluster becomes the fill cluster even when it was picked as a duplicate.
  v->fill = bp_cluster_get_number(chosen);
  if (v->stats != nullptr) {
    bp_statistics_add_grouped(v->stats, log, BP_STAT_CLUSTER_REUSE_REFERENCED, bp_cluster_get_referenced_bytes(chosen), 1);
    bp_statistics_add_grouped(v->stats, log, BP_STAT_CLUSTER_REUSE_TRUNCATE, bp_cluster_get_used_end(chosen), 1);
    bp_statistics_add(v->stats, log, BP_STAT_CLUSTER_REUSE_ALLOC_COUNT, 1);
  }
  *out = chosen;
  return nullptr;
}

// Gives the clusters back to the allocator and closes them in the journal. With nothing allocated
// it does nothing and leaves the fill cluster as it is.
error_stack* bp_cluster_view_release_allocated(bp_cluster_view* v, bv_log* log) {
  bp_cluster_view_check(v);
  if (v->allocated.empty()) return nullptr;
  bv_array* numbers = ArrayOf(v->allocated);
  Allocator(v)->give_back(v->fill, numbers, true);
  // The fill cluster was handed to the allocator with the rest, so the view must not go on using
  // it.
  v->fill = 0;
  error_stack* e = v->journal->close_clusters(log, numbers);
  bv_array_destroy(numbers);
  // The list is emptied even if closing failed: the clusters are already back with the allocator
  // and must not be given back twice.
  v->allocated.clear();
  return e;
}

namespace {

// The flush of either kind: every cluster written whole, or (deferring)
// bodies written and headers that only gained blocklets left to a pool
// commit; only clusters the cache then holds unmodified are released in
// the journal.
error_stack* Flush(bp_cluster_view* v, bv_log* log, bool deferring) {
  bp_cluster_view_check(v);
  // The numbers are copied out so that the mutex is not held while clusters are written.
  std::vector<uint32_t> taken;
  {
    bv::MutexLock hold(v->mutex);
    // With nothing modified the flush ends here, before the allocated clusters are given back;
    // they then stay with the view.
    if (!v->modified_flag) {
      if (hash_table_count(v->modified) != 0) BV_FAIL("There should be no unmodified clusters.");
      return nullptr;
    }
    uint64_t index = 0;
    hash_table_first_index(v->modified, &index);
    while (const void* key = hash_table_entry_at(v->modified, &index, nullptr))
      taken.push_back(*static_cast<const uint32_t*>(key));
    // Clearing under the same lock means that a cluster modified while the flush is writing is
    // recorded anew and left for the next flush.
    hash_table_clear(v->modified);
  }
  // An error here does not keep the modified clusters from being written; both results are chained
  // at the end.
  error_stack* released = bp_cluster_view_release_allocated(v, log);
  bv_array* numbers = ArrayOf(taken);
  error_stack* written = deferring ? bp_cluster_cache_flush_bodies_and_queue(v->cache, log, numbers)
                                   : bp_cluster_cache_flush_clusters_and_queue(v->cache, log, numbers);
  if (written == nullptr && deferring) {
    // After a deferring flush some headers may still wait for the pool commit. Their clusters are
    // not idle, so they are left out of the release.
    bv_array* idle = bv_array_create(sizeof(uint32_t));
    for (uint32_t n : taken)
      if (bp_cluster_cache_is_idle(v->cache, n)) bv_array_append(idle, &n);
    v->journal->release_closed(idle);
    bv_array_destroy(idle);
  } else if (written == nullptr) {
    v->journal->release_closed(numbers);
  }
  bv_array_destroy(numbers);
  {
    bv::MutexLock hold(v->mutex);
    if (written != nullptr) {
      // Still to be written: a later flush must find them.
      for (uint32_t n : taken) RecordLocked(v, n);
    } else if (released == nullptr) {
      // Other threads may have recorded clusters since the set was cleared, so the flag follows
      // the current count and is not simply reset.
      v->modified_flag = hash_table_count(v->modified) != 0;
    }
  }
  return errstack_chain(released, written);
}

}  // namespace

error_stack* bp_cluster_view_flush(bp_cluster_view* v, bv_log* log) { return Flush(v, log, false); }

error_stack* bp_cluster_view_flush_deferring(bp_cluster_view* v, bv_log* log) { return Flush(v, log, true); }

// Brings the cluster table's flags into line with the header, which is taken as the truth. For a
// state word of 0x05 the allocator is asked to check for not reusable, flag 0x04 should be set,
// and 0x02, 0x08 and 0x10 should be clear.
error_stack* bp_cluster_view_correct_flags(bp_cluster_view* v, bp_cluster* cluster, bv_log* log,
                                           uint32_t* corrected) {
  bp_cluster_view_check(v);
  if (corrected != nullptr) *corrected = 0;
  bp::ClusterTable* table = bp_cluster_cache_get_cluster_table(v->cache);
  bp::ClusterAllocator* allocator = Allocator(v);
  if (table == nullptr) BV_FAIL("Cluster table must be open at this point.");
  uint32_t number = bp_cluster_get_number(cluster);
  uint32_t word = bp_cluster_get_reuse_state(cluster);
  // The lowest bit has the opposite sense, clear meaning reusable, and goes through the allocator.
  // A correction made there is not included in the count.
  if (error_stack* e = allocator->check_reusable(log, number, (word & 0x1) == 0)) return e;
  for (uint32_t flag : {0x02u, 0x04u, 0x08u, 0x10u}) {
    bool value = (word & flag) != 0;
    bool changed = false;
    // An error stops the loop, but flags updated before it stay corrected and counted.
    if (error_stack* e = table->update_flag(log, number, flag, value, &changed)) return e;
    if (changed && corrected != nullptr) ++*corrected;
    if (changed)
      BP_LOG(log, LOG_DEBUG,
             "Cluster table: cluster %u flag \"%s\" is stale (%s) with respect to the header. Correcting. Internal "
             "reference #%s.",
             number, bp_cluster_flags_name(flag), value ? "clear" : "set", "7916F0E2");
  }
  return nullptr;
}

// ---- Pass-throughs ----

error_stack* bp_cluster_view_check_out(bp_cluster_view* v, bv_log* log, uint32_t number, uint32_t flags,
                                       bp_cluster** out) {
  bp_cluster_view_check(v);
  // The null argument is the blob budget; the budgeted variant below differs only in passing one.
  return bp_cluster_cache_check_out(v->cache, log, nullptr, number, flags, out);
}

error_stack* bp_cluster_view_check_out_budgeted(bp_cluster_view* v, bv_log* log, bp::BlobBudget* budget,
                                                uint32_t number, uint32_t flags, bp_cluster** out) {
  bp_cluster_view_check(v);
  return bp_cluster_cache_check_out(v->cache, log, budget, number, flags, out);
}

// The cluster must already be checked out; this only has the cache complete it.
error_stack* bp_cluster_view_check_out_new(bp_cluster_view* v, bv_log* log, bp_cluster* cluster) {
  bp_cluster_view_check(v);
  return bp_cluster_cache_make_complete(v->cache, log, cluster);
}

error_stack* bp_cluster_view_compact_cluster(bp_cluster_view* v, bv_log* log, bp_cluster* cluster, uint64_t* released,
                                             bool* compacted) {
  bp_cluster_view_check(v);
  return bp_cluster_cache_compact_cluster(v->cache, log, cluster, released, compacted);
}

error_stack* bp_cluster_view_verify_cluster(bp_cluster_view* v, bv_log* log, bp_cluster_context* context,
                                            bp_cluster* cluster, bool decompress, bool* corrupt) {
  bp_cluster_view_check(v);
  return bp_cluster_cache_verify_cluster(v->cache, log, context, cluster, decompress, corrupt);
}

error_stack* bp_cluster_view_read_blocklets(bp_cluster_view* v, bv_log* log, bp_cluster* cluster,
                                            bp_cluster_data_request* requests, uint32_t count) {
  bp_cluster_view_check(v);
  return bp_cluster_cache_read_blocklets(v->cache, log, cluster, requests, count);
}

error_stack* bp_cluster_view_read_blocklets_with(bp_cluster_view* v, bv_log* log, bp_cluster* cluster,
                                                 uint64_t compression_set, bp_cluster_context* context,
                                                 bp_cluster_data_request* requests, uint32_t count) {
  bp_cluster_view_check(v);
  return bp_cluster_cache_read_blocklets_with(v->cache, log, cluster, compression_set, context, requests, count);
}

error_stack* bp_cluster_view_read_blocklets_released(bp_cluster_view* v, bv_log* log, bp_cluster* cluster,
                                                     uint64_t compression_set, bp_cluster_context* context,
                                                     bp_cluster_data_request* requests, uint32_t count,
                                                     bp_cluster_released_read* outcome) {
  bp_cluster_view_check(v);
  // The cache gets a callback for checking the cluster in during the read. It goes through the
  // view so that a modified cluster is still recorded. The callback refers to this function's
  // parameters, so it must not be kept after the call returns.
  return bp_cluster_cache_read_blocklets_released(
      v->cache, log, cluster, compression_set, context, requests, count,
      [&] { return bp_cluster_view_check_in(v, cluster, false); }, outcome);
}

error_stack* bp_cluster_view_delete_temporary_body(bp_cluster_view* v, bv_log* log, uint32_t number) {
  bp_cluster_view_check(v);
  return bp_cluster_cache_delete_temporary_body(v->cache, log, number);
}

uint32_t bp_cluster_view_index_lookup(bp_cluster_view* v, const uint8_t* hash, bv_log* log) {
  bp_cluster_view_check(v);
  return bp_cluster_cache_index_lookup(v->cache, hash, log);
}

error_stack* bp_cluster_view_quarantine_header(bp_cluster_view* v, bv_quarantine_event* event, uint32_t number,
                                               bv_log* log) {
  bp_cluster_view_check(v);
  return bp_cluster_cache_quarantine_header(v->cache, event, number, log);
}

error_stack* bp_cluster_view_header_index_lookup(bp_cluster_view* v, uint32_t number, int64_t* position) {
  bp_cluster_view_check(v);
  *position = -1;
  bp::ClusterHeaderLog* log = nullptr;
  // On an error position keeps the -1 set above.
  if (error_stack* e = bp_cluster_cache_get_header_log(v->cache, &log)) return e;
  *position = log->lookup(number);
  return nullptr;
}

error_stack* bp_cluster_view_test_flag(bp_cluster_view* v, uint32_t number, uint32_t mask, bool all, bool* out) {
  bp_cluster_view_check(v);
  bp::ClusterTable* table = bp_cluster_cache_get_cluster_table(v->cache);
  // Without a table the result is whatever fetching the header log returns, and out is not
  // written.
  if (table == nullptr) {
    bp::ClusterHeaderLog* log = nullptr;
    return bp_cluster_cache_get_header_log(v->cache, &log);
  }
  return table->test_flag(v->log, number, mask, all, out);
}

// Adds the sizes of the cluster table and the header log. If the header log cannot be had, bytes
// stays 0 and the error is returned.
error_stack* bp_cluster_view_disk_size(bp_cluster_view* v, uint64_t* bytes) {
  bp_cluster_view_check(v);
  *bytes = 0;
  bp::ClusterHeaderLog* log = nullptr;
  if (error_stack* e = bp_cluster_cache_get_header_log(v->cache, &log)) return e;
  *bytes = bp_cluster_cache_get_cluster_table(v->cache)->disk_size() + log->disk_size();
  return nullptr;
}

void bp_cluster_view_memory_size(bp_cluster_view* v, bp_cluster_cache_memory* record) {
  bp_cluster_view_check(v);
  bp_cluster_cache_estimate_memory(v->cache, record);
}

uint64_t bp_cluster_view_get_cache_counts(bp_cluster_view* v, uint64_t* pool_size, bool* index_full) {
  bp_cluster_view_check(v);
  return bp_cluster_cache_get_counts(v->cache, pool_size, index_full);
}

uint64_t bp_cluster_view_get_index_entry_count(bp_cluster_view* v) {
  bp_cluster_view_check(v);
  return bp_cluster_cache_index_count(v->cache);
}

uint32_t bp_cluster_view_get_cluster_count(bp_cluster_view* v) {
  bp_cluster_view_check(v);
  return bp_cluster_cache_get_cluster_count(v->cache);
}

uint32_t bp_cluster_view_get_highest_cluster_number(bp_cluster_view* v) {
  bp_cluster_view_check(v);
  return bp_cluster_cache_get_highest_cluster(v->cache);
}

error_stack* bp_cluster_view_open_cache(bp_cluster_view* v) {
  bp_cluster_view_check(v);
  return bp_cluster_cache_open(v->cache);
}

// The cache is borrowed by the view, and destroying the view leaves it alone.
bp_cluster_cache* bp_cluster_view_get_cache(bp_cluster_view* v) {
  bp_cluster_view_check(v);
  return v->cache;
}

bool bp_cluster_view_rcvol_running(bp_cluster_view* v) {
  bp_cluster_view_check(v);
  return v->rcvol;
}

// Takes the mutex because recording a cluster on another thread may double the value.
uint64_t bp_cluster_view_modified_capacity(bp_cluster_view* v) {
  bp_cluster_view_check(v);
  bv::MutexLock hold(v->mutex);
  return v->capacity;
}

// A momentary figure: other threads can add clusters, and pruning can drop idle ones, as soon as
// the mutex is released.
uint64_t bp_cluster_view_modified_count(bp_cluster_view* v) {
  bp_cluster_view_check(v);
  bv::MutexLock hold(v->mutex);
  return hash_table_count(v->modified);
}

// Read without the mutex, so it is meant for the storing thread. A result of 0 means there is no
// fill cluster.
uint32_t bp_cluster_view_fill_cluster(bp_cluster_view* v) {
  bp_cluster_view_check(v);
  return v->fill;
}

// Returns a new array that the caller must destroy; later changes to the list do not show in it.
// Like the fill cluster, the list is read without a lock.
bv_array* bp_cluster_view_allocated(bp_cluster_view* v) {
  bp_cluster_view_check(v);
  return ArrayOf(v->allocated);
}
