/*
 * Recounts how often BLOBs refer to each blocklet and corrects the counts stored in the clusters.
 * Clusters are handled in batches sized to a memory budget, and each batch passes through three
 * threaded phases: load the blocklet hashes with count zero, walk the BLOBs and add their
 * references, then compare and write the counts. The phases share one Run, whose mutex guards the
 * work cursor, error and totals, while each Record has its own mutex for references. If a BLOB
 * cannot be read whole, its batch may raise counts but not lower them.
 */
#include "revireraz/lib/verify/bp_verify_refcount.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/admin/bp_compact.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/blob/bp_blob.h"
#include "revireraz/lib/blob/bp_blob_address.h"
#include "revireraz/lib/blob/bp_blob_iterators.h"
#include "revireraz/lib/blob/bp_blob_tree.h"
#include "revireraz/lib/blob/bp_blob_tree_store.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_progress.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_blocklets.h"
#include "revireraz/lib/cluster/bp_cluster_iterator.h"
#include "revireraz/lib/cluster/bp_cluster_view.h"
#include "revireraz/lib/pipeline/bp_blob_blocklet.h"
#include "revireraz/lib/pipeline/bp_blob_header.h"

namespace {

constexpr uint32_t kSettingReferenceCounting = 8;     // ReferenceCounting_
constexpr uint32_t kSettingTenureThreshold = 50;      // BlockletTenureThreshold_
constexpr uint32_t kSettingCacheSize = 149;           // ReferenceCountVerifyCacheSize
constexpr uint32_t kSettingThreadCount = 170;         // VerifyBlockletsThreadCount
constexpr uint32_t kSettingCompactSuspects = 171;     // CompactBlockletsWithSuspectReferences
// Added to the size of a cluster's entry array when the cache budget is divided, so a larger value
// gives smaller batches.
constexpr uint64_t kRecordOverhead = 105;
// Set once a cluster has refused a placeholder. That reference was counted nowhere, so a hash
// entered in the record afterwards starts at the tenure threshold, as its true count is no longer
// known.
constexpr uint8_t kFlagPlaceholderRefused = 0x1;
constexpr const char* kTitle = "Verifying blocklet reference counts";

std::string Hex(const uint8_t* bytes, size_t n) { return bp_verify_hex_text(bytes, n); }

std::string BlobTagText(bp_blob* blob) {
  std::vector<uint8_t> tag(bp_blob_get_tag_length(blob));
  bp_blob_get_tag(blob, tag.data());
  return Hex(tag.data(), tag.size());
}

// One blocklet of a cluster: the 64-bit prefix of its hash and the references found so far.
struct Entry {
  uint64_t hash_word;
  uint32_t count;
};

// One cluster of the batch. The mutex guards entries, no_data and flags
// while the "calc_refs" threads add references.
struct Record {
  uint32_t cluster = 0;  // 0: unused
  // Sorted by hash_word, which Position relies on. The capacity is reserved once and must not be
  // exceeded.
  std::vector<Entry> entries;
  std::vector<bool> no_data;  // by sorted position
  uint8_t flags = 0;
  std::string mutex_name;
  bv_mutex mutex;
};

// State of one whole recount. Fields above the mutex are set while no phase runs and are only read
// by the threads, so they need no lock; the Records behind the pointers have their own rules.
struct Run {
  bp_revireraz* pool = nullptr;
  bv_log* log = nullptr;
  bp_cluster_view* view = nullptr;
  bv_observe_t* observe = nullptr;
  bool skip_compact = false;
  uint32_t capacity = 0;
  // Counts are added up with this as the cap, and a stored count at or above it is treated as
  // being in tenure.
  uint32_t tenure = 0;
  // When false, a count only tells used from unused: UpdateCluster reduces every nonzero result to
  // 1.
  bool counting = true;
  bool compact_suspects = false;
  uint32_t threads = 1;
  std::string title;

  // Held by pointer so that a Record and the mutex inside it keep their address when the vector
  // grows.
  std::vector<std::unique_ptr<Record>> records;
  size_t used = 0;  // records of the current batch
  std::unordered_map<uint32_t, size_t> by_cluster;
  // Range of cluster numbers in the batch, used to pass over BLOBs that lie wholly outside it.
  uint32_t lowest = 0, highest = 0;
  bp_blob_order_iterator* blobs = nullptr;
  uint64_t blob_count = 0;

  // Guarded by mutex: the phase's cursor, progress, error and totals.
  bv_mutex mutex;
  // Index of the next record in the populate and update phases, and of the next BLOB in the
  // calculate phase.
  uint64_t next = 0;
  uint64_t chunk = 1;
  uint64_t done = 0;
  bv_progress* progress = nullptr;
  error_stack* error = nullptr;
  uint64_t unreadable = 0;  // BLOBs of this batch that could not be read whole
  uint64_t unreadable_total = 0;
  bp_verify_references_totals_t totals;
};

bp_statistics_t* Stats(Run* run) { return bp_revireraz_get_statistics(run->pool); }


// Takes the Run's mutex itself, so the caller must not hold it. Errors of several threads are
// chained, and a NULL stack is ignored.
void Fail(Run* run, error_stack* es) {
  if (es == nullptr) return;
  bv::MutexLock hold(&run->mutex);
  run->error = errstack_chain(run->error, es);
}

// Counts one item of the phase and checks for cancellation (mutex held).
error_stack* Advance(Run* run, uint64_t items) {
  run->done += items;
  return bp_progress_check_cancel(run->progress, run->done);
}

// Gives the first place whose word is not smaller than hash_word, which may be the end. The caller
// has to check that the entry there really matches.
size_t Position(const Record& r, uint64_t hash_word) {
  return static_cast<size_t>(
      std::lower_bound(r.entries.begin(), r.entries.end(), hash_word,
                       [](const Entry& e, uint64_t w) { return e.hash_word < w; }) -
      r.entries.begin());
}

// Requires the record's mutex and keeps the order by hash word. The caller must have made sure
// that the word is not present yet.
void Insert(Record* r, uint64_t hash_word, uint32_t count, bool no_data) {
  BV_ASSERT(r->entries.size() < r->entries.capacity(), "This array must not grow.");
  BV_ASSERT(r->entries.size() < r->no_data.size(), "This array must not exceed the bitmap range.");
  BV_ASSERT(r->cluster != 0, "Unused cluster.");
  const size_t at = Position(*r, hash_word);
  // Example for the shift below: with three bits 0 1 0 and at = 1, bit 3 takes bit 2, bit 2 takes
  // bit 1, and bit 1 is then free for the new value. Going from the top down keeps a bit from
  // being overwritten before it is copied.
  r->entries.insert(r->entries.begin() + static_cast<long>(at), Entry{hash_word, count});
  // The bitmap has the capacity's size: shift the bits above at up by one.
  for (size_t i = r->entries.size() - 1; i > at; --i) r->no_data[i] = r->no_data[i - 1];
  r->no_data[at] = no_data;
}

// ---- Phase 1: populate ----

void PopulateThread(void* argument) {
  auto* run = static_cast<Run*>(argument);
  for (;;) {
    Record* r = nullptr;
    {
      bv::MutexLock hold(&run->mutex);
      if (run->error != nullptr || run->next >= run->used) return;
      // Each record is handed to one thread, so its entries can be filled without taking the
      // record's mutex.
      r = run->records[run->next++].get();
    }
    bp_cluster* c = nullptr;
    error_stack* es = bp_cluster_view_check_out(run->view, run->log, r->cluster, 0, &c);
    // An absent cluster leaves the record without entries. A reference to it then reaches the
    // check-out in AddReference, which marks the BLOB as bad.
    if (es == nullptr && c != nullptr) {
      bp_cluster_blocklets* b = bp_cluster_get_blocklets(c);
      const uint32_t n = bp_cluster_blocklets_get_count(b);
      BV_ASSERT(n <= r->entries.capacity(), "Too many blocklets in cluster");
      std::vector<std::pair<uint64_t, bool>> found;
      found.reserve(n);
      for (uint32_t i = 0; i < n; ++i)
        found.emplace_back(bp_cluster_blocklets_get_hash_prefix(b, i), bp_cluster_blocklets_has_no_data(b, i));
      // Pairs sort by word, then false before true. Of two blocklets with the same prefix the one
      // with data comes first, and that is the one Position returns.
      std::sort(found.begin(), found.end());
      for (size_t i = 0; i < found.size(); ++i) {
        // Counts start at zero, so a blocklet that no BLOB names is still zero when the update
        // phase looks at it.
        r->entries.push_back(Entry{found[i].first, 0});
        r->no_data[i] = found[i].second;
      }
      es = bp_cluster_view_check_in(run->view, c, false);
    }
    bv::MutexLock hold(&run->mutex);
    if (es == nullptr) es = Advance(run, 1);
    if (es != nullptr) {
      run->error = errstack_chain(run->error, es);
      return;
    }
  }
}

// ---- Phase 2: calculate ----

// Adds one reference of a BLOB; *bad is set when the blocklet has no data.
error_stack* AddReference(Run* run, bp_blob* blob, const bp_verify_blob_reference& ref, uint32_t r, bool* bad) {
  auto it = run->by_cluster.find(ref.cluster);
  // References to clusters outside the batch are dropped here; they are counted in the batch that
  // holds their cluster. The map is not changed while the threads run, so the lookup needs no
  // lock.
  if (it == run->by_cluster.end()) return nullptr;
  Record* rec = run->records[it->second].get();
  // Held to the end, including the check-out below, so two threads that meet the same unknown hash
  // cannot both insert it.
  bv::MutexLock hold(&rec->mutex);
  const size_t at = Position(*rec, ref.hash_word);
  if (at < rec->entries.size() && rec->entries[at].hash_word == ref.hash_word) {
    // r is the BLOB's own reference count, so one list entry can add more than one. With a
    // threshold of 10, a count of 8 and r = 5, the cap of 10 applies instead of 13.
    rec->entries[at].count = bp_misc_add_capped(rec->entries[at].count, r, run->tenure);
    if (rec->no_data[at]) *bad = true;
    return nullptr;
  }
  // Normally the first reference to an unknown hash starts at r. After a refusal, earlier
  // references to this hash may be among those lost, so the highest count is taken instead of one
  // that could be too low.
  const uint32_t start = (rec->flags & kFlagPlaceholderRefused) ? run->tenure : r;
  bp_cluster* c = nullptr;
  if (error_stack* es = bp_cluster_view_check_out(run->view, run->log, ref.cluster, 0, &c)) return es;
  if (c == nullptr) {
    *bad = true;
    return nullptr;
  }
  // The record does not know the hash, so the cluster itself is asked. If it lacks the blocklet
  // too, a placeholder gives later references an entry to count on, and the BLOB is bad either
  // way.
  const int64_t n = bp_cluster_find_blocklet_by_prefix(c, ref.hash_word);
  if (n < 0) {
    *bad = true;
    if (bp_cluster_add_placeholder_blocklet(c, run->log, ref.size, ref.hash, ref.meta_data, 0)) {
      Insert(rec, ref.hash_word, start, true);
    } else {
      BP_LOG(run->log, LOG_WARNING, "BLOB %s was unable to add place holder blocklet %s to cluster %u.",
             BlobTagText(blob).c_str(), Hex(ref.hash, ref.hash_width).c_str(), ref.cluster);
      rec->flags |= kFlagPlaceholderRefused;
    }
  } else {
    // The blocklet arrived after the cluster was read in.
    const bool no_data = bp_cluster_blocklets_has_no_data(bp_cluster_get_blocklets(c), static_cast<uint32_t>(n));
    Insert(rec, ref.hash_word, start, no_data);
    if (no_data) *bad = true;
  }
  return bp_cluster_view_check_in(run->view, c, false);
}

// One BLOB's references; a BLOB that cannot be read whole is counted as
// unreadable (its batch then lowers no count).
error_stack* CalculateBlob(Run* run, bp_blob* blob) {
  const uint32_t low = bp_blob_get_lowest_cluster(blob);
  const uint32_t high = bp_blob_get_highest_cluster(blob);
  // Skips a BLOB whose range misses the batch: for clusters 10 to 20, a BLOB on 21 to 30 is
  // skipped and one on 5 to 12 is read. A bound of zero gives no usable range, so such a BLOB is
  // read in any case.
  if (low != 0 && high != 0 && (high < run->lowest || low > run->highest)) return nullptr;
  std::vector<bp_verify_blob_reference> refs;
  // The whole list is read before anything is counted, so a BLOB that fails half way adds no
  // references at all. Only corruption is absorbed here; other errors end the phase.
  if (error_stack* es = bp_verify_read_references(blob, run->log, &refs)) {
    if (errstack_code(es) != BP_ERR_CORRUPT) return es;
    BP_LOG_ERRSTACK(run->log, LOG_WARNING, es, "BLOB %s could not be read whole; no reference count of its clusters is lowered.",
                    BlobTagText(blob).c_str());
    errstack_destroy(es);
    bv::MutexLock hold(&run->mutex);
    ++run->unreadable;
    return nullptr;
  }
  const uint32_t r = bp_blob_get_blocklet_reference_count(blob);
  // Collected over all references, so a BLOB with many bad blocklets is marked and flushed once.
  bool bad = false;
  for (const bp_verify_blob_reference& ref : refs)
    if (error_stack* es = AddReference(run, blob, ref, r, &bad)) return es;
  // Not under the phase's mutex: raising the tag lock waits for the other
  // readers of the tag, which may be waiting for that mutex.
  if (bad && !bp_blob_test_flag(blob, BP_BLOB_FLAG_POSSIBLY_CORRUPT))
    return bp_verify_mark_blob_possibly_corrupt(blob, run->log);
  return nullptr;
}

void CalculateThread(void* argument) {
  auto* run = static_cast<Run*>(argument);
  uint64_t since_check = 0;
  for (;;) {
    uint64_t start = 0, end = 0;
    {
      bv::MutexLock hold(&run->mutex);
      if (run->error != nullptr || run->next >= run->blob_count) return;
      start = run->next;
      // Batch sets the chunk to a thread's full share, so a thread usually comes here once for
      // work and once more to find none left.
      end = std::min(run->blob_count, start + run->chunk);
      run->next = end;
    }
    for (uint64_t i = start; i < end; ++i) {
      bp_blob* blob = nullptr;
      error_stack* es = bp_blob_order_iterator_get_blob(run->blobs, i, run->log, &blob);
      if (es != nullptr && errstack_code(es) == BP_ERR_NOT_FOUND) {
        errstack_destroy(es);  // gone since the walk began
        es = nullptr;
      } else if (es != nullptr && errstack_code(es) == BP_ERR_CORRUPT) {
        // The damaged BLOB's clusters are unknown, so the whole batch has to be treated as
        // incomplete.
        BP_LOG_ERRSTACK(run->log, LOG_WARNING, es, "A BLOB could not be read; no reference count of this batch is lowered.");
        errstack_destroy(es);
        es = nullptr;
        bv::MutexLock hold(&run->mutex);
        ++run->unreadable;
      } else if (es == nullptr && blob != nullptr) {
        es = CalculateBlob(run, blob);
        bp_blob_destroy(blob);
      }
      // Because a chunk can be very long, another thread's error and a cancel request are looked
      // for within it, once per 1024 BLOBs handled.
      if (es == nullptr && ++since_check >= 1024) {
        since_check = 0;
        bv::MutexLock hold(&run->mutex);
        if (run->error != nullptr) return;
        es = bp_progress_check_cancel(run->progress, i + 1);
      }
      if (es != nullptr) {
        // The lock taken for the periodic check has been released by now, which matters because
        // Fail takes the same mutex.
        Fail(run, es);
        return;
      }
    }
  }
}

// ---- Phase 3: update ----

// Brings one cluster's counts in line with its record.
error_stack* UpdateCluster(Run* run, Record* rec, bool incomplete, bp_verify_references_totals_t* totals) {
  bp_cluster* c = nullptr;
  if (error_stack* es = bp_cluster_view_check_out(run->view, run->log, rec->cluster, 0, &c)) return es;
  if (c == nullptr) return nullptr;
  bp_cluster_blocklets* b = bp_cluster_get_blocklets(c);
  bp_cluster_blocklets_set_reference_count_override(b, BP_CLUSTER_OVERRIDE_CLEAR);
  bp_verify_references_totals_t own;
  for (Entry& e : rec->entries) {
    const int64_t found = bp_cluster_find_blocklet_by_prefix(c, e.hash_word);
    if (found < 0) {
      // The record has the hash but the cluster no longer does, so there is nothing to correct; it
      // is only reported.
      ++own.missing;
      continue;
    }
    const auto n = static_cast<uint32_t>(found);
    const uint32_t g = bp_cluster_get_reference_count(c, n);
    // With compact_suspects set, the in-use test is given that choice, so it can affect which
    // unreferenced blocklets are taken for orphans.
    const bool referenced = bp_cluster_blocklets_is_in_use(b, n, run->compact_suspects);
    uint32_t l = e.count;
    bool judge = true;
    if (!run->counting) {
      if (l != 0) l = e.count = 1;
      if (l == 0 && referenced) judge = false;
    } else if (l == 0 && referenced) {
      // The BLOB that could not be read may be the one using this blocklet. Leaving the turn here
      // also keeps the suspect flag, which is cleared at the end of the loop body.
      if (incomplete) continue;
      ++own.orphans;
      judge = false;
    }
    if (judge) {
      if (g < run->tenure) {
        if (l < g) {
          if (incomplete) continue;
          ++own.high;
          BP_LOG(run->log, LOG_INFORMATION,
                 "Cluster %u contains a blocklet with hash %016" PRIX64 ", with high reference count %u, should be %u. Fixed.",
                 rec->cluster, e.hash_word, g, l);
        } else if (l > g && l != 0) {
          ++own.low;
          BP_LOG(run->log, LOG_INFORMATION,
                 "Cluster %u contains a blocklet with hash %016" PRIX64 ", with low reference count %u, should be %u. Fixed.",
                 rec->cluster, e.hash_word, g, l);
        }
      } else {
        if (l < g && incomplete) continue;
        ++own.tenure;
      }
    } else if (incomplete && l < g) {
      // Reached without reference counting for a blocklet in use that no BLOB was seen to name;
      // the count may not drop on incomplete evidence.
      continue;
    }
    if (g != l) {
      bp_cluster_set_blocklet_reference_count(c, Stats(run), run->log, n, l, nullptr);
      bp_cluster_set_modified(c, BP_CLUSTER_HEADER_MODIFIED);
    }
    if (bp_cluster_blocklets_has_flags(b, n, BLOCKLET_SUSPECT)) {
      // Only entries that were not passed over by a continue get here, so a count left alone for
      // lack of evidence stays suspect.
      bp_cluster_change_blocklet_flags(c, n, BLOCKLET_SUSPECT, false);
      bp_cluster_set_modified(c, BP_CLUSTER_HEADER_MODIFIED);
    }
  }
  error_stack* es = bp_cluster_view_check_in(run->view, c, false);
  // Compaction comes after the check-in, as it works on the cluster by number through the view.
  // Orphans are counted only when reference counting is on, so without it no cluster is compacted
  // here.
  if (es == nullptr && own.orphans != 0 && !run->skip_compact && !incomplete) {
    uint64_t bytes = 0;
    es = bp_compact_one_cluster(run->pool, run->view, rec->cluster, &bytes, run->log);
  }
  if (own.orphans + own.high + own.low + own.tenure != 0)
    BP_LOG(run->log, LOG_WARNING,
           "Cluster %u had %" PRIu64 " orphan blocklets, %" PRIu64 " blocklets with high reference counts, %" PRIu64
           " blocklets with low reference counts and %" PRIu64 " blocklets in tenure. Fixed.",
           rec->cluster, own.orphans, own.high, own.low, own.tenure);
  if (own.missing != 0)
    BP_LOG(run->log, LOG_WARNING, "Cluster %u is missing %" PRIu64 " referenced blocklets. NOT fixed.", rec->cluster,
           own.missing);
  // Added even when the check-in or compaction failed, so the totals match the corrections logged
  // above.
  bp_verify_references_add_totals(totals, &own);
  return es;
}

void UpdateThread(void* argument) {
  auto* run = static_cast<Run*>(argument);
  bp_verify_references_totals_t totals;
  bool incomplete = false;
  {
    bv::MutexLock hold(&run->mutex);
    // The calculate phase has ended, so the number is final and one reading holds for all clusters
    // this thread updates.
    incomplete = run->unreadable != 0;
  }
  for (;;) {
    Record* rec = nullptr;
    {
      bv::MutexLock hold(&run->mutex);
      if (run->error != nullptr || run->next >= run->used) break;
      rec = run->records[run->next++].get();
    }
    error_stack* es = UpdateCluster(run, rec, incomplete, &totals);
    bv::MutexLock hold(&run->mutex);
    if (es == nullptr) es = Advance(run, 1);
    if (es != nullptr) {
      run->error = errstack_chain(run->error, es);
      // Leaves the loop instead of returning, so this thread's totals still reach the Run below.
      // The loop's lock is released on the way out, before the mutex is taken again.
      break;
    }
  }
  bv::MutexLock hold(&run->mutex);
  bp_verify_references_add_totals(&run->totals, &totals);
}

// Runs one phase over total items on the run's threads.
error_stack* Phase(Run* run, const char* name, const char* base, uint64_t total, void (*body)(void*)) {
  bv_progress* progress = bp_progress_create_formatted(run->log, total, run->observe, "%s: %s", run->title.c_str(), name);
  bp_progress_start(progress);
  {
    bv::MutexLock hold(&run->mutex);
    run->next = 0;
    run->done = 0;
    run->progress = progress;
  }
  // The code after this needs the threads to have ended, since it takes over the error and
  // destroys the progress object they use.
  error_stack* es = bp_misc_start_threads(body, run, base, run->threads);
  {
    bv::MutexLock hold(&run->mutex);
    // The error moves out of the Run to the caller, and the field is emptied so that the next
    // phase does not stop at once on an old error.
    es = errstack_chain(es, run->error);
    run->error = nullptr;
    run->progress = nullptr;
  }
  bp_progress_finish(progress, es);
  bp_progress_destroy(progress);
  return es;
}

void ClearRecords(Run* run) {
  for (auto& r : run->records) {
    r->cluster = 0;
    // clear() keeps the reserved capacity, so the checks in Insert still hold for the next batch.
    // The bitmap stays at full size and is only set back to false.
    r->entries.clear();
    std::fill(r->no_data.begin(), r->no_data.end(), false);
    r->flags = 0;
  }
  run->by_cluster.clear();
  run->used = 0;
}

// Expects the first used records to carry their cluster numbers. The order of the phases is fixed,
// and an error in either of the first two returns before any stored count is corrected from a
// partial recount.
error_stack* Batch(Run* run) {
  run->lowest = UINT32_MAX;
  run->highest = 0;
  for (size_t i = 0; i < run->used; ++i) {
    // The map and the range are complete before the first thread starts.
    run->by_cluster[run->records[i]->cluster] = i;
    run->lowest = std::min(run->lowest, run->records[i]->cluster);
    run->highest = std::max(run->highest, run->records[i]->cluster);
  }
  BV_ASSERT(run->used != 0, "No clusters in hash table.");
  run->unreadable = 0;
  if (error_stack* es = Phase(run, "Populating references array", "pop_refs", run->used, PopulateThread)) return es;
  // Rounds up: 10 BLOBs on 4 threads give 13 / 4 = 3, handed out as 3, 3, 3 and 1. With no BLOBs
  // the chunk is still 1.
  run->chunk = std::max<uint64_t>(1, (run->blob_count + run->threads - 1) / run->threads);
  if (error_stack* es = Phase(run, "Calculating references", "calc_refs", run->blob_count, CalculateThread))
    return es;
  error_stack* es = Phase(run, "Updating clusters", "up_refs", run->used, UpdateThread);
  run->unreadable_total += run->unreadable;
  return es;
}

}  // namespace

void bp_verify_references_add_totals(bp_verify_references_totals_t* to, const bp_verify_references_totals_t* from) {
  to->orphans += from->orphans;
  to->high += from->high;
  to->low += from->low;
  to->tenure += from->tenure;
  to->missing += from->missing;
}

namespace {
// Zero sets no limit. Any other value caps the batch size worked out from the cache size.
std::atomic<uint64_t> g_batch_limit{0};
}

void bp_verify_references_set_batch_limit(uint64_t clusters) { g_batch_limit = clusters; }

error_stack* bp_verify_cluster_iterator_all(bp_cluster_view* view, bp_cluster_iterator** out) {
  error_stack* es = bp_cluster_iterator_create_existing(view, out);
  // Only "not supported" is answered with the list below; success and other errors go straight
  // back to the caller.
  if (es == nullptr || errstack_code(es) != BP_ERR_NOT_SUPPORTED) return es;
  errstack_destroy(es);
  // Lists every number from 1 to the highest, including those without a cluster, which the phases
  // accept. The array is handed to the iterator and not destroyed here.
  bv_array* all = bv_array_create(sizeof(uint32_t));
  const uint32_t highest = bp_cluster_view_get_highest_cluster_number(view);
  for (uint32_t n = 1; n <= highest; ++n) bv_array_append(all, &n);
  *out = bp_cluster_iterator_create_array(view, all);
  return nullptr;
}

uint64_t bp_verify_references_batch_size(uint64_t cache_size, uint32_t capacity) {
  // An entry is 12 bytes on the budget's terms: a 64-bit hash word and a
  // 32-bit count, packed.
  bv_array* full = bv_array_create_with_capacity(12, capacity);
  const uint64_t e = bv_array_memory_size(full);
  bv_array_destroy(full);
  return std::clamp<uint64_t>(cache_size / (e + kRecordOverhead), 1, 0xFFFFFFFFu);
}

error_stack* bp_verify_read_blob_references(bp_blob* blob, bv_log* log, std::vector<bp_verify_blob_reference>* out) {
  // On every error the list is left empty, so a caller never sees part of a BLOB's references.
  out->clear();
  bp_blob_blocklet_list* list = nullptr;
  if (error_stack* es = bp_blob_get_all_blocklets(blob, log, &list)) return es;
  const uint64_t count = bp_blob_blocklet_list_get_count(list);
  bp_blob_blocklet* entry = bp_blob_blocklet_create_for_list(list);
  error_stack* es = nullptr;
  out->reserve(count);
  for (uint64_t i = 0; i < count && es == nullptr; ++i) {
    bp_blob_blocklet_list_get_entry(list, i, entry);
    // Pattern blocklets are passed over before the cluster test, because for them a cluster number
    // of zero is not an error.
    if (bp_blob_blocklet_test_flag(entry, BP_BLOB_BLOCKLET_PATTERN)) continue;
    bp_verify_blob_reference ref{};
    ref.cluster = bp_blob_blocklet_get_cluster(entry);
    if (ref.cluster == 0) {
      es = errstack_create(BP_ERR_CORRUPT, "Non-pattern blocklet has invalid cluster number.");
      break;
    }
    ref.hash_word = bp_blob_blocklet_get_hash_word(entry);
    ref.size = bp_blob_blocklet_get_size(entry);
    ref.meta_data = bp_blob_blocklet_test_flag(entry, BP_BLOB_BLOCKLET_META_DATA);
    const uint64_t width = bp_blob_blocklet_get_hash_width(entry);
    // ref.hash has a fixed size, so the width must be checked before the copy further down.
    if (width > sizeof ref.hash) {
      es = errstack_create(BP_ERR_CORRUPT, "BLOB blocklet hash is wider than any pool's.");
      break;
    }
    ref.hash_width = static_cast<uint32_t>(width);
    bp_blob_blocklet_copy_hash(entry, ref.hash, width);
    out->push_back(ref);
  }
  bp_blob_blocklet_destroy(entry);
  bp_blob_blocklet_list_destroy(list);
  if (es != nullptr) out->clear();
  return es;
}

namespace {
// NULL stands for the standard reader, bp_verify_read_blob_references.
std::atomic<bp_verify_blob_reader> g_reader{nullptr};
}

std::string bp_verify_hex_text(const uint8_t* bytes, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    // The high half of the byte comes first: 0x1F gives "1F".
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0xF];
  }
  return text;
}

void bp_verify_set_blob_reader(bp_verify_blob_reader reader) { g_reader = reader; }

error_stack* bp_verify_read_references(bp_blob* blob, bv_log* log, std::vector<bp_verify_blob_reference>* out) {
  // Loaded once, so the pointer tested is the pointer called even if the reader is changed
  // meanwhile.
  const bp_verify_blob_reader reader = g_reader.load();
  return reader != nullptr ? reader(blob, log, out) : bp_verify_read_blob_references(blob, log, out);
}

error_stack* bp_verify_mark_blob_possibly_corrupt(bp_blob* blob, bv_log* log) {
  // The caller holds the read lock and has it again after success. If the lock cannot be raised,
  // the flag is not touched.
  if (error_stack* es = bp_blob_change_lock(blob, log, BP_BLOB_LOCK_READ, BP_BLOB_LOCK_WRITE)) return es;
  bp_blob_set_flag(blob, log, BP_BLOB_FLAG_POSSIBLY_CORRUPT, true);
  error_stack* es = bp_blob_flush(blob, log);
  // The lock is lowered even when the flush failed, and both errors are kept.
  return errstack_chain(es, bp_blob_change_lock(blob, log, BP_BLOB_LOCK_WRITE, BP_BLOB_LOCK_READ));
}

error_stack* bp_verify_references_batches(bp_revireraz* pool, bv_log* log, bp_cluster_view* view,
                                          bp_cluster_iterator* it, bool skip_compact, bv_observe_t* observe,
                                          bp_verify_references_totals_t* totals) {
  if (totals != nullptr) *totals = bp_verify_references_totals_t{};
  Run run;
  run.pool = pool;
  run.log = log;
  run.view = view;
  run.observe = observe;
  run.skip_compact = skip_compact;
  const bp_settings_t* settings = bp_revireraz_get_settings(pool);
  bp_states* states = bp_revireraz_get_states(pool);
  run.capacity = bp_cluster_capacity(settings, states);
  run.tenure = static_cast<uint32_t>(bp_settings_get_int(settings, kSettingTenureThreshold));
  run.counting = bp_settings_get_int(settings, kSettingReferenceCounting) == 1;
  run.compact_suspects = bp_settings_get_int(settings, kSettingCompactSuspects) == 1;
  run.threads = static_cast<uint32_t>(std::clamp<int64_t>(bp_settings_get_int(settings, kSettingThreadCount), 1, 1000));
  bv_mutex_initialise(&run.mutex, "verify_references", kBvMutexRankNone);

  uint64_t n = 0;
  error_stack* es = bp_cluster_iterator_count(it, &n);
  // A negative cache size counts as zero, which leads to batches of one cluster.
  uint64_t per_batch =
      bp_verify_references_batch_size(static_cast<uint64_t>(std::max<int64_t>(0, bp_settings_get_int(settings, kSettingCacheSize))),
                                      run.capacity);
  if (g_batch_limit.load() != 0) per_batch = std::min(per_batch, g_batch_limit.load());
  // Rounds up for the title: 50 clusters at 20 a batch give 69 / 20 = 3, that is 20, 20 and 10.
  const uint64_t batches = std::max<uint64_t>(1, (n + per_batch - 1) / per_batch);
  // One set of records, no larger than the biggest batch, is created here and reused by all
  // batches.
  for (uint64_t i = 0; es == nullptr && i < std::max<uint64_t>(1, std::min(per_batch, n)); ++i) {
    auto r = std::make_unique<Record>();
    r->entries.reserve(run.capacity);
    r->no_data.assign(run.capacity, false);
    r->mutex_name = "Cluster references: " + std::to_string(i + 1);
    bv_mutex_initialise(&r->mutex, r->mutex_name.c_str(), kBvMutexRankNone);
    run.records.push_back(std::move(r));
  }
  // One BLOB iterator serves all batches; a BLOB deleted after this point is passed over in the
  // calculate phase.
  if (es == nullptr && n != 0)
    es = bp_blob_order_iterator_create(bp_revireraz_get_blob_tree(pool), log, &run.blobs);
  if (run.blobs != nullptr) run.blob_count = bp_blob_order_iterator_count(run.blobs);
  uint64_t taken = 0;
  for (uint32_t m = 1; es == nullptr && taken < n; ++m) {
    char title[1024];
    snprintf(title, sizeof title, "%s: Batch %u of %u", kTitle, m, static_cast<uint32_t>(batches));
    run.title = title;
    const uint64_t t = std::min<uint64_t>(per_batch, n - taken);
    ClearRecords(&run);
    while (es == nullptr && run.used < t) {
      uint32_t number = 0;
      es = bp_cluster_iterator_next(it, &number);
      // The iterator may run out before the counted number is reached. The batch then runs with
      // what it has, and an empty one ends the loop.
      if (es != nullptr || number == 0) break;
      Record* r = run.records[run.used].get();
      BV_ASSERT(r->cluster == 0, "Unused cluster.");
      r->cluster = number;
      ++run.used;
    }
    if (es != nullptr || run.used == 0) break;
    taken += run.used;
    es = Batch(&run);
  }
  // Errors of any batch also come through here, so the iterator and the mutexes are released on
  // every path.
  ClearRecords(&run);
  if (run.blobs != nullptr) bp_blob_order_iterator_destroy(run.blobs);
  for (auto& r : run.records) bv_mutex_finalise(&r->mutex);
  bv_mutex_finalise(&run.mutex);
  if (es == nullptr && run.unreadable_total != 0) {
    // Counts of the clusters those BLOBs use may be too low: keep them in
    // doubt, so that no later compaction trusts them.
    bp_states_set(states, BP_STATES_REFERENCE_COUNTS_SUSPECT, 1);
    es = errstack_create(BP_ERR_CORRUPT,
                         "%" PRIu64 " BLOBs could not be read whole: reference counts were only raised and stay in doubt.",
                         run.unreadable_total);
  } else if (es == nullptr) {
    // Reached only when nothing failed and every BLOB was read. Any other error leaves these three
    // states as they were.
    bp_states_set(states, BP_STATES_REFERENCE_COUNTS_SUSPECT, 0);
    bp_states_set(states, BP_STATES_CLUSTER_REFERENCE_COUNTS_SUSPECT, 0);
    bp_states_set(states, BP_STATES_COMPACT_DISABLED, 0);
  }
  // Filled in after a failure too, with the corrections made up to then.
  if (totals != nullptr) *totals = run.totals;
  return es;
}

error_stack* bp_verify_references(bp_revireraz* pool, bv_log* log, bp_cluster_view* view, bool skip_compact,
                                  bv_observe_t* observe, const bv_array* clusters,
                                  bp_verify_references_totals_t* totals) {
  if (totals != nullptr) *totals = bp_verify_references_totals_t{};
  bp_cluster_iterator* it = nullptr;
  if (clusters != nullptr) {
    // A copy is sorted, so the caller's array keeps its order.
    bv_array* sorted = bv_array_copy(clusters);
    bv_array_sort(sorted, [](const void* a, const void* b) {
      const uint32_t x = *static_cast<const uint32_t*>(a), y = *static_cast<const uint32_t*>(b);
      // Compared rather than subtracted, since the difference of two 32-bit unsigned numbers, such
      // as 3,000,000,000 and 1, need not fit an int.
      return x < y ? -1 : (x > y ? 1 : 0);
    });
    const uint64_t count = array_get_length(sorted);
    const uint32_t highest = bp_cluster_view_get_highest_cluster_number(view);
    if (count != 0) {
      // After sorting, the two ends are enough to check the range: 7, 0, 3 becomes 0, 3, 7 and is
      // refused for its 0. An empty list passes and leaves nothing to recount.
      const uint32_t largest = *static_cast<const uint32_t*>(bv_array_element(sorted, count - 1));
      const uint32_t smallest = *static_cast<const uint32_t*>(bv_array_element(sorted, 0));
      error_stack* es = nullptr;
      if (largest > highest)
        es = errstack_create(BP_ERR_INVALID_ARGUMENT,
                             "%u is not a valid cluster number. The highest cluster number in the revireraz is %u.",
                             largest, highest);
      else if (smallest == 0)
        es = errstack_create(BP_ERR_INVALID_ARGUMENT,
                             "%u is not a valid cluster number. Cluster numbers start at %u.", 0u, 1u);
      if (es != nullptr) {
        bv_array_destroy(sorted);
        return es;
      }
    }
    it = bp_cluster_iterator_create_array(view, sorted);
  } else if (error_stack* es = bp_verify_cluster_iterator_all(view, &it)) {
    return es;
  }
  error_stack* es = bp_verify_references_batches(pool, log, view, it, skip_compact, observe, totals);
  bp_cluster_iterator_destroy(it);
  return es;
}
