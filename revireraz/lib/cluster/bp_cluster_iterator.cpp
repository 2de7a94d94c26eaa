/*
 * Hands out cluster numbers one at a time from a list, the header log or the cluster table, and
 * compares or compacts blocklets in clusters borrowed from a view. A create function fills the
 * fields its kind needs, and next and count then switch on that kind. The comparison reads go
 * through one helper that checks a cluster out, finds the blocklet, works on it and checks the
 * cluster in again. Compaction collects the stale hashes first, then compacts, gives the cluster
 * back and only after that removes index entries.
 */
#include "revireraz/lib/cluster/bp_cluster_iterator.h"

#include <cstring>
#include <memory>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/signature.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_cache.h"
#include "revireraz/lib/cluster/bp_cluster_view.h"

namespace {

constexpr uint32_t kMagic1 = 0xf91a93d0;
constexpr uint32_t kMagic2 = 0x9fe273e9;
constexpr uint32_t kDead1 = 0x06e56c2f;
constexpr uint32_t kDead2 = 0x601d8c16;

}  // namespace

struct bp_cluster_iterator {
  uint32_t magic1 = kMagic1;
  uint32_t kind = 0;
  bool finished = false;
  // Index of the next list element; it stays on a number above highest, so the walk cannot get
  // past it.
  uint64_t position = 0;                      // kind 0
  bv_array* list = nullptr;                   // kind 0, owned
  bp::ClusterTable* table = nullptr;          // kind 2
  uint32_t mask = 0;                          // kind 2
  uint32_t table_position = 0;                // kind 2: last number returned
  uint64_t returned = 0;                      // kind 2
  uint32_t highest = 0;
  bp::ClusterHeaderLog::Iterator* log_iterator = nullptr;  // kinds 1 and 3, owned
  bv_log* log = nullptr;
  uint32_t magic2 = kMagic2;
};

namespace {

void Check(const bp_cluster_iterator* it) {
  if (it == nullptr) BV_FAIL("Cluster_Iterator is NULL.");
  if (it->magic1 != kMagic1) BV_FAIL("Cluster_Iterator MAG1.");
  if (it->magic2 != kMagic2) BV_FAIL("Cluster_Iterator MAG2.");
}

error_stack* FromLog(bp_cluster_view* view, bool all, bp_cluster_iterator** out) {
  *out = nullptr;
  bp_cluster_cache* cache = bp_cluster_view_get_cache(view);
  bp::ClusterHeaderLog* log = nullptr;
  if (error_stack* e = bp_cluster_cache_get_header_log(cache, &log)) return e;
  auto* it = new bp_cluster_iterator();
  it->kind = all ? BP_CLUSTER_ITERATOR_HEADER_LOG_ALL : BP_CLUSTER_ITERATOR_HEADER_LOG;
  it->highest = bp_cluster_view_get_highest_cluster_number(view);
  if (error_stack* e = log->iterate(it->highest, all, &it->log_iterator)) {
    delete it;
    return e;
  }
  *out = it;
  return nullptr;
}

error_stack* NoBlocklet(uint32_t cluster, uint64_t partial, const char* reference) {
  error_stack* e = errstack_create(BP_ERR_CORRUPT, "Internal reference #%s.", reference);
  errstack_add(e, "Cluster %u does not contain blocklet with partial hash %lx.", cluster,
               static_cast<unsigned long>(partial));
  errstack_add(e, "BLOB or blocklet data is missing or corrupt.");
  return e;
}

// Checks the cluster out, runs work on its blocklet with the partial hash,
// checks it in (not kept).
template <typename Work>
error_stack* WithBlocklet(bp_cluster_view* view, bv_log* log, uint32_t number, uint64_t partial, uint32_t flags,
                          const char* reference, Work work) {
  bp_cluster* cluster = nullptr;
  if (error_stack* e = bp_cluster_view_check_out(view, log, number, flags, &cluster)) return e;
  int64_t n = bp_cluster_find_blocklet_by_prefix(cluster, partial);
  // A negative index means the cluster has no such blocklet. That becomes an error in e instead of
  // an early return, because the cluster must still be checked in below.
  error_stack* e = n < 0 ? NoBlocklet(number, partial, reference) : work(cluster, static_cast<uint32_t>(n));
  // Check-in runs whether or not the work failed, and its error is chained to the one from the
  // work.
  return errstack_chain(e, bp_cluster_view_check_in(view, cluster, false));
}

}  // namespace

error_stack* bp_cluster_iterator_create_existing(bp_cluster_view* view, bp_cluster_iterator** out) {
  return FromLog(view, false, out);
}

error_stack* bp_cluster_iterator_create_all(bp_cluster_view* view, bp_cluster_iterator** out) {
  return FromLog(view, true, out);
}

bp_cluster_iterator* bp_cluster_iterator_create_array(bp_cluster_view* view, bv_array* list) {
  if (bv_array_element_size(list) != 4) BV_FAIL("Not an array of cluster numbers.");
  auto* it = new bp_cluster_iterator();
  it->kind = BP_CLUSTER_ITERATOR_LIST;
  it->list = list;
  it->highest = bp_cluster_view_get_highest_cluster_number(view);
  return it;
}

error_stack* bp_cluster_iterator_create_from_journal(bp_cluster_view* view, bp::MasterJournalClusters* journal,
                                                     bp_cluster_iterator** out) {
  *out = nullptr;
  // An incomplete journal may lack clusters, so the walk falls back to those the header log holds.
  // Otherwise the array from clusters() goes to the iterator, which destroys it.
  if (journal->incomplete()) return bp_cluster_iterator_create_existing(view, out);
  *out = bp_cluster_iterator_create_array(view, journal->clusters());
  return nullptr;
}

bp_cluster_iterator* bp_cluster_iterator_create_table(bp_cluster_view* view, uint32_t mask) {
  auto* it = new bp_cluster_iterator();
  it->kind = BP_CLUSTER_ITERATOR_TABLE;
  it->table = bp_cluster_cache_get_cluster_table(bp_cluster_view_get_cache(view));
  if (it->table == nullptr) BV_FAIL("Cluster table must be open at this point.");
  it->mask = mask;
  it->highest = bp_cluster_view_get_highest_cluster_number(view);
  return it;
}

// The value 0 means the end, so a list must not contain it. With highest 100, the list 5, 9, 200,
// 7 gives 5, 9 and then 0 on each further call; 7 is never reached.
error_stack* bp_cluster_iterator_next(bp_cluster_iterator* it, uint32_t* out) {
  Check(it);
  *out = 0;
  switch (it->kind) {
    case BP_CLUSTER_ITERATOR_LIST:
      if (it->position < array_get_length(it->list)) {
        uint32_t n = *static_cast<uint32_t*>(bv_array_element(it->list, it->position));
        if (n <= it->highest) {
          *out = n;
          ++it->position;
        }
      }
      break;
    case BP_CLUSTER_ITERATOR_HEADER_LOG:
    case BP_CLUSTER_ITERATOR_HEADER_LOG_ALL:
      *out = it->log_iterator->next();
      break;
    case BP_CLUSTER_ITERATOR_TABLE: {
      uint32_t n = 0;
      // The search continues from the last number returned; an error returns before the position
      // or the tally is updated.
      if (error_stack* e = it->table->next_flagged(it->log, it->table_position, it->mask, &n)) return e;
      if (n != 0) {
        it->table_position = n;
        ++it->returned;
      }
      *out = n;
      break;
    }
    default:
      BV_FAIL("Unknown iterator type.");
  }
  if (*out == 0) it->finished = true;
  return nullptr;
}

error_stack* bp_cluster_iterator_count(bp_cluster_iterator* it, uint64_t* out) {
  Check(it);
  if (out == nullptr) BV_FAIL("Count pointer is NULL");
  *out = 0;
  switch (it->kind) {
    case BP_CLUSTER_ITERATOR_LIST:
      *out = array_get_length(it->list);
      return nullptr;
    case BP_CLUSTER_ITERATOR_HEADER_LOG:
    case BP_CLUSTER_ITERATOR_HEADER_LOG_ALL:
      *out = it->log_iterator->count();
      return nullptr;
    case BP_CLUSTER_ITERATOR_TABLE: {
      // What lies ahead of the position is counted, so the numbers already returned are added.
      // After 3 numbers with 4 ahead the answer is 7, and after one more it is 4 + 3 = 7 again
      // while the flags stay unchanged.
      uint64_t ahead = 0;
      if (error_stack* e = it->table->count_flagged(it->log, it->table_position, it->mask, &ahead)) return e;
      *out = it->returned + ahead;
      return nullptr;
    }
    default:
      BV_FAIL("Unknown iterator type.");
      return nullptr;
  }
}

void bp_cluster_iterator_destroy(bp_cluster_iterator* it) {
  Check(it);
  if (it->list != nullptr) bv_array_destroy(it->list);
  // Null for the kinds that have no log iterator, where delete does nothing. The table is left
  // alone because it comes from the cache.
  delete it->log_iterator;
  it->magic1 = kDead1;
  it->magic2 = kDead2;
  delete it;
}

// False for kind 3, although that kind walks the header log too.
bool bp_cluster_iterator_is_header_log(const bp_cluster_iterator* it) {
  Check(it);
  return it->kind == BP_CLUSTER_ITERATOR_HEADER_LOG;
}

uint32_t bp_cluster_iterator_kind(const bp_cluster_iterator* it) {
  Check(it);
  return it->kind;
}

error_stack* bp_compare_blocklets_read_data(bp_cluster_view* view, bv_log* log, uint32_t cluster, uint64_t partial,
                                            std::vector<uint8_t>* data) {
  if (!data->empty()) BV_FAIL("Rope is not empty.");
  // The data needs the cluster's body, hence the check-out flag; the hash read passes 0 because it
  // uses just the blocklet's info.
  return WithBlocklet(view, log, cluster, partial, BP_CHECK_OUT_COMPLETE, "3EDE42C1",
                      [&](bp_cluster* c, uint32_t n) -> error_stack* {
                        bp_cluster_blocklet_info info = bp_cluster_get_blocklet_info(c, n);
                        data->resize(info.length);
                        error_stack* e = bp_cluster_read_blocklet(c, log, nullptr, n, data->data(), data->size());
                        // Drops a partly filled buffer so that it cannot be taken for the
                        // blocklet's data.
                        if (e != nullptr) data->clear();
                        return e;
                      });
}

// The buffer must have room for signature_output_size(signature) bytes. The copy is made while the
// cluster is still checked out.
error_stack* bp_compare_blocklets_read_hash(uint32_t signature, bp_cluster_view* view, bv_log* log, uint32_t cluster,
                                            uint64_t partial, uint8_t* buffer) {
  return WithBlocklet(view, log, cluster, partial, 0, "62649B2E", [&](bp_cluster* c, uint32_t n) -> error_stack* {
    bp_cluster_blocklet_info info = bp_cluster_get_blocklet_info(c, n);
    memcpy(buffer, info.hash, signature_output_size(signature));
    return nullptr;
  });
}

error_stack* compare_blocklet_data(uint32_t signature, bp_cluster_view* view, bv_log* log, bool compare_data,
                                   uint32_t a, uint64_t partial_a, uint32_t b, uint64_t partial_b, bool* equal) {
  *equal = false;
  // Nothing is checked out for identical names, so this answers true even when the cluster holds
  // no such blocklet.
  if (a == b && partial_a == partial_b) {
    *equal = true;
    return nullptr;
  }
  if (compare_data) {
    std::vector<uint8_t> first;
    std::vector<uint8_t> second;
    // The first cluster is checked in before the second is checked out, so a and b may be the same
    // cluster and this function never holds two at once.
    if (error_stack* e = bp_compare_blocklets_read_data(view, log, a, partial_a, &first)) return e;
    if (error_stack* e = bp_compare_blocklets_read_data(view, log, b, partial_b, &second)) return e;
    // Both reads succeeded, so an empty result means a blocklet of length 0, which is treated as a
    // broken invariant and not as a difference.
    if (first.empty() || second.empty()) BV_FAIL("bp_compare_blocklets.compare_blocklet_data: Missing blocklets.");
    *equal = first == second;
    return nullptr;
  }
  uint64_t width = signature_output_size(signature);
  std::vector<uint8_t> first(width);
  std::vector<uint8_t> second(width);
  if (error_stack* e = bp_compare_blocklets_read_hash(signature, view, log, a, partial_a, first.data())) return e;
  if (error_stack* e = bp_compare_blocklets_read_hash(signature, view, log, b, partial_b, second.data())) return e;
  *equal = first == second;
  return nullptr;
}

// The cluster is checked in whether or not the compaction worked, so the caller must not use it
// afterwards. Index removal can fail after *compacted and *released were set, so look at the error
// first.
error_stack* bp_compact_checked_out_cluster(bp::BlockletIndexEntries* index, bp_cluster_view* view,
                                            bp_cluster* cluster, uint64_t* released, bool* compacted, bv_log* log,
                                            bool keep) {
  *released = 0;
  *compacted = false;
  // Number and stale hashes are taken now, because the compaction drops those blocklets and the
  // cluster is given back before the index loop needs them.
  uint32_t number = bp_cluster_get_number(cluster);
  bv_array* dropped = bp_cluster_get_stale_index_hashes(cluster);
  error_stack* e = bp_cluster_view_compact_cluster(view, log, cluster, released, compacted);
  // A compaction goes over many clusters, each once: a compacted one is
  // written at once and its body let go, so that its buffer serves the next
  // load instead of each load faulting in fresh memory. It stays in the
  // view's modified set: the batch's flush still waits for its writes.
  if (e == nullptr && *compacted && !keep)
    e = bp_cluster_view_check_in_handing_over(view, cluster);
  else
    e = errstack_chain(e, bp_cluster_view_check_in(view, cluster, false));
  // Entries go only after compaction and check-in have both succeeded. The first failing removal
  // ends the loop and leaves the remaining entries in the index.
  for (uint64_t i = 0; e == nullptr && *compacted && i < array_get_length(dropped); ++i)
    e = index->remove(log, static_cast<const uint8_t*>(bv_array_element(dropped, i)), number);
  bv_array_destroy(dropped);
  return e;
}

error_stack* bp_compact_cluster(bp::BlockletIndexEntries* index, bp_cluster_view* view, uint32_t number,
                                uint64_t* released, bool* compacted, bv_log* log) {
  *released = 0;
  *compacted = false;
  bp_cluster* cluster = nullptr;
  if (error_stack* e = bp_cluster_view_check_out(view, log, number, BP_CHECK_OUT_NO_WAIT | BP_CHECK_OUT_REFERENCED_ONLY,
                                                 &cluster))
    return e;
  // No error and no cluster means it was skipped, for example because it was busy; the outputs
  // stay at 0 and false.
  if (cluster == nullptr) return nullptr;
  return bp_compact_checked_out_cluster(index, view, cluster, released, compacted, log, false);
}
