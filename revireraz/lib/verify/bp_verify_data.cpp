// BLOB and cluster checks, and the cluster pass on verify threads.
#include "revireraz/lib/verify/bp_verify_data.h"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/admin/bp_repair.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/blob/bp_blob.h"
#include "revireraz/lib/blob/bp_blob_address.h"
#include "revireraz/lib/blob/bp_blob_tree.h"
#include "revireraz/lib/blob/bp_blob_tree_iter.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_progress.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_body.h"
#include "revireraz/lib/cluster/bp_cluster_cache.h"
#include "revireraz/lib/cluster/bp_cluster_iterator.h"
#include "revireraz/lib/cluster/bp_cluster_view.h"
#include "revireraz/lib/pipeline/bp_blob_blocklet.h"
#include "revireraz/lib/pipeline/bp_blob_header.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/pipeline/bp_sort_blocklet.h"
#include "revireraz/lib/verify/bp_verify.h"
#include "revireraz/lib/verify/bp_verify_stats.h"
#include "revireraz/lib/verify/bp_verify_work.h"

namespace {

// Setting numbers handed to bp_revireraz_get_setting, or to bp_settings_get_int where only the
// settings object is at hand.
constexpr uint32_t kSettingVerifyBufferSize = 37;
constexpr uint32_t kSettingVerifyThreadCount = 71;
constexpr uint32_t kSettingStoreCompactClusters = 156;
// The two values of 16 belong to different sets of bits: this one is a cluster table flag tested
// on the view, the next one a check-out flag. They must not be merged into one constant.
constexpr uint32_t kTableCorrupt = 16;
constexpr uint32_t kCheckOutReload = 16;
constexpr uint32_t kModifiedVerify = 8;
// Written to BP_STATES_CLUSTER_TABLE_VERIFY once the clusters are checked, and compared there. A
// state holding another value is overwritten with it.
constexpr uint64_t kClusterTableVerified = 0x0D80313E;

// Tag bytes as text for messages. The buffer has one character more than the digits need, for a
// closing NUL, and is cut back afterwards: a tag of 20 bytes uses 41 characters and returns 40.
std::string hex(const uint8_t* tag, uint64_t width) {
  std::string text(width * 2 + 1, '\0');
  bp_tag_bytes_to_hex(tag, width, text.data());
  text.resize(width * 2);
  return text;
}

// Damage found in the data, as opposed to a failure of the check itself. The callers in this file
// go on after BP_ERR_CORRUPT and stop on other codes, so the code chosen here decides whether a
// walk continues.
error_stack* corruption(const char* site) { return errstack_create(BP_ERR_CORRUPT, "%s", site); }

// Looks every kept entry of a sorted batch up in its cluster, one cluster
// checked out at a time.
error_stack* check_batch(bp_revireraz* pool, bv_log* log, bp_cluster_view* view, std::vector<bp_sort_blocklet_t>& batch,
                         bool fast, bool blocklets, bp_cluster_context* context) {
  // Sorting puts entries of the same cluster side by side, which both the reuse of the held
  // cluster and the comparison with the previous entry rely on. For example 7/a, 9/b, 7/a becomes
  // 7/a, 7/a, 9/b: two lookups and two check-outs instead of three.
  std::sort(batch.begin(), batch.end(), [](const bp_sort_blocklet_t& a, const bp_sort_blocklet_t& b) {
    return bp_sort_blocklet_by_position(&a, &b) < 0;
  });
  const uint32_t highest = bp_cluster_view_get_highest_cluster_number(view);
  error_stack* result = nullptr;
  bp_cluster* held = nullptr;
  uint32_t current = 0;
  bool skip_cluster = false;
  for (size_t i = 0; i < batch.size(); ++i) {
    const bp_sort_blocklet_t& e = batch[i];
    // A blocklet listed twice is looked up once.
    if (i > 0 && batch[i - 1].cluster == e.cluster && batch[i - 1].hash_word == e.hash_word) continue;
    error_stack* es = nullptr;
    // A cluster number beyond the highest one is reported without trying a check-out. The held
    // cluster and current stay as they are, so following entries are not disturbed.
    if (e.cluster > highest) {
      es = corruption("Internal reference #670A8097.");
    } else {
      if (e.cluster != current) {
        if (held != nullptr) {
          es = bp_cluster_view_check_in(view, held, false);
          held = nullptr;
          if (es) break;
        }
        current = e.cluster;
        skip_cluster = false;
        // A fast check opens only clusters whose table entry carries the corrupt flag. Entries in
        // unflagged clusters are passed over without a lookup, so a fast check does not notice a
        // blocklet missing from such a cluster.
        if (fast) {
          bool flagged = false;
          if ((es = bp_cluster_view_test_flag(view, current, kTableCorrupt, false, &flagged))) break;
          skip_cluster = !flagged;
        }
        if (!skip_cluster) {
          // Checking blocklets asks for the complete cluster, because the verification that
          // follows works on the contents and not just on the list of blocklets.
          const uint32_t flags = kCheckOutReload | (blocklets ? BP_CHECK_OUT_COMPLETE : 0);
          if ((es = bp_cluster_view_check_out(view, log, current, flags, &held))) break;
          if (blocklets && held != nullptr) {
            // The cluster-wide verdict is received but not used. What counts for the BLOB is the
            // flag of the blocklet it refers to, tested below, so damage to another blocklet of
            // the same cluster does not condemn it.
            bool skipped = false;
            es = bp_cluster_view_verify_cluster(view, log, context, held, true, &skipped);
            if (es) break;
          }
        }
      }
      if (skip_cluster) continue;
      // The lookup goes by the hash word, not the full hash. A check-out that gave no cluster is
      // treated like a blocklet that was not found, so a reference to a cluster that is gone
      // counts as corruption.
      const int64_t n = held ? bp_cluster_find_blocklet_by_prefix(held, e.hash_word) : -1;
      if (n < 0)
        es = corruption("Internal reference #18DE769B.");
      else if (bp_cluster_get_blocklet_info(held, static_cast<uint32_t>(n)).flags & BLOCKLET_CORRUPT)
        es = corruption("Internal reference #03A740B8.");
    }
    result = bp_verify_merge_errors(result, es);
    // Corruption lets the batch go on, so that one bad reference does not end it. Another kind of
    // error ends the loop, and the check-in below still returns the held cluster.
    if (result && errstack_code(result) != BP_ERR_CORRUPT) break;
  }
  if (held != nullptr) result = errstack_chain(result, bp_cluster_view_check_in(view, held, false));
  (void)pool;
  return result;
}

// Sets or clears "Possibly Corrupt" when it must change; the tag lock goes
// from Read to Write for the header's rewrite.
error_stack* record_verdict(bp_blob* blob, bv_log* log, bool corrupt) {
  // Nothing is written when the flag already has the right value, so checking a sound BLOB again
  // costs no header update and needs no Write lock.
  if (bp_blob_test_flag(blob, BP_BLOB_FLAG_POSSIBLY_CORRUPT) == corrupt) return nullptr;
  if (bp_blob_get_lock_type(blob) == BP_BLOB_LOCK_READ)
    if (error_stack* es = bp_blob_change_lock(blob, log, BP_BLOB_LOCK_READ, BP_BLOB_LOCK_WRITE)) return es;
  // The flag changes only the BLOB object in hand; the header update after it stores the change.
  // The lock is not taken back to Read, so the caller goes on with a Write lock until it destroys
  // the BLOB.
  bp_blob_set_flag(blob, log, BP_BLOB_FLAG_POSSIBLY_CORRUPT, corrupt);
  return bp_blob_update_header(blob, false, false, log);
}

}  // namespace

// Checks one instance by collecting its blocklet references in batches, sorting each batch by
// cluster and looking it up. Returns NULL when sound and BP_ERR_CORRUPT when damaged, and either
// verdict is also stored in the BLOB's header. Other errors return at once and leave the stored
// flag untouched.
error_stack* bp_verify_blob_instance(bp_revireraz* pool, bv_log* log, bp_cluster_view* view, bp_statistics_t* stats,
                                     bp_blob* blob, bool fast, bool blocklets) {
  // The two contradict each other: a fast check avoids opening unflagged clusters, while a
  // blocklet check has to open and verify each cluster it meets.
  if (fast && blocklets)
    return errstack_create(BP_ERR_INVALID_ARGUMENT, "verify_blocklets and fast_blob_verify cannot both be set.");
  const uint64_t count = bp_blob_get_blocklet_count(blob);
  const int64_t buffer = std::max<int64_t>(0, bp_revireraz_get_setting(pool, kSettingVerifyBufferSize));
  // A negative buffer setting counts as 0, and a batch holds at least one entry, since a size of 0
  // would collect nothing and never advance. With 10 references and a batch size of 4, the batches
  // hold 4, 4 and 2 entries.
  const uint64_t batch_size = std::max<uint64_t>(1, bp_sort_blocklet_fit_count(count, static_cast<uint64_t>(buffer)));
  // Statistics are taken before the references are checked, so a BLOB that proves corrupt is
  // counted as well.
  if (stats) bp_verify_blob_statistics(blob, log, bp_revireraz_get_settings(pool), stats);
  std::unique_ptr<bp_blob_blocklet, void (*)(bp_blob_blocklet*)> entry(bp_blob_create_blocklet(blob),
                                                                       bp_blob_blocklet_destroy);
  // One context serves all batches of the instance. It exists only for blocklet checks; otherwise
  // it is NULL and check_batch does not use it.
  std::unique_ptr<bp_cluster_context, void (*)(bp_cluster_context*)> context(
      blocklets ? bp_cluster_context_create(bp_revireraz_get_settings(pool)) : nullptr, bp_cluster_context_destroy);
  // Remembers each cluster's place in the header log for the whole instance, so a cluster named by
  // thousands of references is looked up once, even across batches.
  std::unordered_map<uint32_t, uint32_t> positions;
  error_stack* result = nullptr;
  std::vector<bp_sort_blocklet_t> batch;
  for (uint64_t i = 0; i < count || !batch.empty();) {
    error_stack* es = nullptr;
    while (i < count && batch.size() < batch_size) {
      if ((es = bp_blob_get_blocklet(blob, i, log, entry.get()))) break;
      const uint64_t index = i++;
      // Pattern entries are not looked up in a cluster and take no room in the batch. A BLOB made
      // only of them yields an empty batch and passes as sound.
      if (bp_blob_blocklet_test_flag(entry.get(), BP_BLOB_BLOCKLET_PATTERN)) continue;
      const uint32_t cluster = bp_blob_blocklet_get_cluster(entry.get());
      auto found = positions.find(cluster);
      if (found == positions.end()) {
        int64_t position = -1;
        if ((es = bp_cluster_view_header_index_lookup(view, cluster, &position))) {
          // A number the header log cannot place sorts last; its lookup
          // reports it.
          errstack_destroy(es);
          es = nullptr;
        }
        found = positions.emplace(cluster, position < 0 ? UINT32_MAX : static_cast<uint32_t>(position)).first;
      }
      bp_sort_blocklet_t s;
      bp_sort_blocklet_init(&s, cluster, bp_blob_blocklet_get_hash_word(entry.get()), found->second, index);
      batch.push_back(s);
    }
    if (!es && !batch.empty()) es = check_batch(pool, log, view, batch, fast, blocklets, context.get());
    batch.clear();
    result = bp_verify_merge_errors(result, es);
    if (result && errstack_code(result) != BP_ERR_CORRUPT) return result;
    if (i >= count) break;
  }
  // Reached only after all references were read, so the clean verdict clears an old "Possibly
  // Corrupt" flag on the strength of a finished check.
  if (result == nullptr) return record_verdict(blob, log, false);
  // Corruption: recorded on the BLOB and returned.
  if (error_stack* es = record_verdict(blob, log, true)) {
    // If the verdict cannot be stored, that failure replaces the corruption. The caller then stops
    // on it instead of counting a corrupt BLOB and going on.
    errstack_destroy(result);
    return es;
  }
  return result;
}

// Checks the instances of one tag and gives one verdict for them all. One sound instance is enough
// for NULL; BP_ERR_CORRUPT is returned only when none is sound, and BP_ERR_NOT_FOUND when the tag
// has no instance. stats may be NULL.
error_stack* bp_verify_blob_tag(bp_revireraz* pool, bv_log* log, bp_cluster_view* view, const uint8_t* tag,
                                bp_statistics_t* stats, bool fast, bool blocklets) {
  bp_blob_tree* tree = bp_revireraz_get_blob_tree(pool);
  const uint64_t width = bp_blob_tree_get_tag_width(tree);
  // The Read lock lets several readers share the tag; record_verdict raises it only for an
  // instance whose flag must change.
  bp_blob_iterator* it = bp_blob_tree_iterator_create_tag(tree, tag, BP_BLOB_LOCK_READ, BP_BLOB_ITERATOR_ASCENDING);
  uint64_t instances = 0, corrupt = 0;
  bool any_clean = false;
  error_stack* result = nullptr;
  for (;;) {
    bp_blob* blob = nullptr;
    error_stack* es = bp_blob_tree_iterator_next(it, log, &blob);
    // An error before the first instance says nothing about the tag's data, so it goes back
    // unchanged, whatever its code, and is not weighed against other instances.
    if (es && instances == 0) {
      bp_blob_tree_iterator_destroy(it);
      return es;
    }
    if (es == nullptr && blob == nullptr) break;
    if (es == nullptr) {
      ++instances;
      if (stats) {
        bp_statistics_add(stats, log, BP_STAT_DATA_BLOBS, 1);
        if (bp_blob_test_flag(blob, BP_BLOB_FLAG_FULL_HASH))
          bp_statistics_add(stats, log, BP_STAT_DATA_BLOBS_FULL_BLOCKLET_HASHES, 1);
      }
      es = bp_verify_blob_instance(pool, log, view, stats, blob, fast, blocklets);
      bp_blob_destroy(blob);
      if (es && errstack_code(es) == BP_ERR_CORRUPT) ++corrupt;
      if (es == nullptr) any_clean = true;
    }
    result = bp_verify_merge_errors(result, es);
    if (result && errstack_code(result) != BP_ERR_CORRUPT) break;
  }
  bp_blob_tree_iterator_destroy(it);
  const std::string text = hex(tag, width);
  if (instances == 0 && result == nullptr) {
    result = errstack_create(BP_ERR_NOT_FOUND, "Internal reference #18F53A20.");
    errstack_add(result, "BLOB %s is not in the revireraz.", text.c_str());
    return result;
  }
  if (result && errstack_code(result) == BP_ERR_CORRUPT) {
    // With three instances of which one is corrupt, the corruption error is dropped, the result is
    // NULL and the debug message below reports 1 out of 3. The bad instance still keeps its own
    // "Possibly Corrupt" flag.
    if (any_clean) {
      errstack_destroy(result);
      result = nullptr;
    } else {
      BP_LOG_ERRSTACK(log, LOG_WARNING, result, "BLOB %s is corrupt.", text.c_str());
      return result;
    }
  }
  if (result == nullptr && corrupt > 0 && instances > 1)
    BP_LOG(log, LOG_DEBUG, "BLOB %s has %lu corrupt instances out of %lu total.", text.c_str(),
           static_cast<unsigned long>(corrupt), static_cast<unsigned long>(instances));
  return result;
}

// Walks the BLOBs and checks each tag once. Corrupt BLOBs do not make the call fail: they set
// *status to 1 and the walk goes on, so callers must look at both the status and the returned
// error.
error_stack* bp_verify_blob_lists(bp_revireraz* pool, bv_log* log, bp_cluster_view* view, bp_blob_iterator* blobs,
                                  bp_statistics_t* stats, bv_observe_t* observe, uint32_t* status, bool fast) {
  *status = BP_VERIFY_STATUS_OK;
  if (!fast)
    if (error_stack* es = bp_verify_check_pool_type(pool)) return es;
  bv_progress* progress =
      bp_progress_create(log, "Verifying BLOBs' blocklet lists", bp_blob_tree_iterator_count(blobs), observe);
  bp_progress_start(progress);
  std::vector<uint8_t> previous;
  uint64_t done = 0;
  error_stack* result = nullptr;
  while (result == nullptr) {
    bp_blob* blob = nullptr;
    if ((result = bp_blob_tree_iterator_next(blobs, log, &blob)) || blob == nullptr) break;
    std::vector<uint8_t> tag(bp_blob_get_tag_length(blob));
    bp_blob_get_tag(blob, tag.data());
    // The BLOB is let go before the tag check, which opens the same instances through its own
    // iterator and may need to change a lock to Write.
    bp_blob_destroy(blob);
    // Progress counts instances, as the iterator's total does, not tags. A tag with three
    // instances is checked at the first and moves the count by three.
    ++done;
    // The instances of a tag come together, and the tag check covers them all.
    if (tag != previous) {
      previous = tag;
      error_stack* es = bp_verify_blob_tag(pool, log, view, tag.data(), stats, fast, false);
      if (es && errstack_code(es) == BP_ERR_CORRUPT) {
        *status = BP_VERIFY_STATUS_CORRUPT;
        // The error has served its purpose once the status is set; the tag check has already
        // logged the tag. Keeping it would end the loop, which runs only while result is NULL.
        errstack_destroy(es);
      } else if (es && errstack_code(es) == BP_ERR_NOT_FOUND) {
        // A tag that no longer has an instance when its own iterator runs leaves nothing to check,
        // so it counts neither as corruption nor as a failure.
        errstack_destroy(es);
      } else if (es) {
        result = es;
        break;
      }
    }
    result = bp_progress_check_cancel(progress, done);
  }
  bp_progress_finish(progress, result);
  bp_progress_destroy(progress);
  return result;
}

// ---- Clusters ----------------------------------------------------------------------

namespace {

// Corrupt blocklets with a reference count of 0 are ignored, because no BLOB loses data through
// them.
bool has_referenced_corruption(bp_cluster* cluster) {
  const uint32_t count = bp_cluster_get_blocklet_count(cluster);
  for (uint32_t n = 0; n < count; ++n) {
    const bp_cluster_blocklet_info info = bp_cluster_get_blocklet_info(cluster, n);
    if ((info.flags & BLOCKLET_CORRUPT) && info.reference_count > 0) return true;
  }
  return false;
}

}  // namespace

// Checks one cluster, repairs it when damaged and corrects its table flags. *corrupt becomes true
// only when a referenced blocklet is still bad after the repair, so a successful repair reports
// false. With table_only just the flags are corrected. A number without a cluster is no error.
error_stack* bp_verify_cluster_check(bp_revireraz* pool, bp_cluster_view* view, bp_statistics_t* stats,
                                     bool recovery, bool table_only, bool decompress, bp_cluster_context* context,
                                     uint32_t number, bool header_access, bool* corrupt, bv_log* log) {
  *corrupt = false;
  bp_cluster* cluster = nullptr;
  if (error_stack* es = bp_cluster_view_check_out(view, log, number, header_access ? kCheckOutReload : 0, &cluster))
    return es;
  if (cluster == nullptr) return nullptr;
  if (!table_only) {
    bool damaged = false;
    // Recovery, and a cluster already marked verified, go by the corrupt flags the blocklets
    // carry; the contents are not verified again, even when decompress is set.
    if (recovery || bp_cluster_is_verified(cluster)) {
      damaged = bp_cluster_has_corrupt_blocklets(cluster);
    } else if (error_stack* es = bp_cluster_view_verify_cluster(view, log, context, cluster, decompress, &damaged)) {
      return errstack_chain(es, bp_cluster_view_check_in(view, cluster, false));
    }
    if (damaged) {
      // The repair works on the cluster by its number, so this check-out must end first. The
      // cluster is fetched anew afterwards, since the old pointer is no longer valid, and it may
      // be gone by then, which ends the check without an error.
      if (error_stack* es = bp_cluster_view_check_in(view, cluster, false)) return es;
      cluster = nullptr;
      uint32_t repaired = BP_REPAIR_NONE;
      if (error_stack* es = bp_repair_cluster(pool, view, number, &repaired, log)) return es;
      if (error_stack* es = bp_cluster_view_check_out(view, log, number, 0, &cluster)) return es;
      if (cluster == nullptr) return nullptr;
      *corrupt = has_referenced_corruption(cluster);
      if (*corrupt)
        BP_LOG(log, LOG_WARNING, "Cluster %u stays corrupt: some referenced blocklets have no healthy copy.",
               number);
    }
    // Counted after the repair, so the statistics describe the cluster as it now stands.
    if (stats) bp_verify_cluster_statistics(cluster, log, bp_revireraz_get_settings(pool), stats);
    bp_cluster_set_modified(cluster, kModifiedVerify);
  }
  // This runs for table-only checks too, and the check-in follows even when it fails, so that the
  // cluster does not stay checked out.
  error_stack* es = bp_cluster_view_correct_flags(view, cluster, log);
  return errstack_chain(es, bp_cluster_view_check_in(view, cluster, false));
}

// Feeds the iterator's clusters to bp_verify_cluster_check, on worker threads or, with a thread
// setting of 0, on the caller's thread. Errors from workers may surface later than the cluster
// that caused them: at a poll, at the final wait or at the thread's destruction. corrupt_count may
// be NULL.
error_stack* bp_verify_cluster_tree_run(bp_revireraz* pool, bv_log* log, bp_cluster_view* view,
                                        bp_cluster_iterator* clusters, bp_statistics_t* stats, bool recovery,
                                        bool table_only, bool decompress, bv_observe_t* observe,
                                        uint64_t* corrupt_count) {
  if (corrupt_count) *corrupt_count = 0;
  // The setting is held between 0 and 64: -3 gives 0 and so no threads, 200 gives 64.
  const uint32_t threads =
      static_cast<uint32_t>(std::clamp<int64_t>(bp_revireraz_get_setting(pool, kSettingVerifyThreadCount), 0, 64));
  bp_verify_thread_shared* shared = bp_verify_thread_shared_create();
  std::vector<bp_verify_thread_t*> workers;
  error_stack* result = nullptr;
  for (uint32_t i = 0; i < threads && !result; ++i) {
    bp_verify_thread_t* t = nullptr;
    result = bp_verify_thread_create(pool, view, stats, recovery, table_only, decompress, shared, log, &t);
    if (!result) workers.push_back(t);
  }
  bp_states* states = bp_revireraz_get_states(pool);
  // Read before the first cluster, to be compared with the phase after the last one.
  const uint64_t phase = bp_states_get(states, BP_STATES_RCVOL_PHASE);
  uint64_t total = 0;
  if (!result) result = bp_cluster_iterator_count(clusters, &total);
  const char* title = table_only ? "Verifying cluster table"
                      : decompress ? "Verifying cluster tree"
                                   : "Verifying cluster tree (fast)";
  bv_progress* progress = bp_progress_create(log, title, total, observe);
  bp_progress_start(progress);
  // Only the path without threads uses this context.
  std::unique_ptr<bp_cluster_context, void (*)(bp_cluster_context*)> context(
      workers.empty() ? bp_cluster_context_create(bp_revireraz_get_settings(pool)) : nullptr,
      bp_cluster_context_destroy);
  uint64_t done = 0, corrupt = 0;
  while (!result) {
    uint32_t number = 0;
    // Cluster number 0 marks the end of the iteration.
    if ((result = bp_cluster_iterator_next(clusters, &number)) || number == 0) break;
    if (workers.empty()) {
      bool damaged = false;
      result = bp_verify_cluster_check(pool, view, stats, recovery, table_only, decompress, context.get(), number,
                                       !table_only, &damaged, log);
      corrupt += damaged ? 1 : 0;
    } else {
      // Waits until fewer threads are busy than exist, which means at least one is idle. With 4
      // threads it returns once 3 or fewer are working, so the search below should find one.
      bp_verify_thread_shared_wait_below(shared, static_cast<uint32_t>(workers.size()));
      bp_verify_thread_t* idle = nullptr;
      for (bp_verify_thread_t* t : workers) {
        bool is_idle = false;
        if ((result = bp_verify_thread_poll(t, &is_idle))) break;
        if (is_idle) {
          idle = t;
          break;
        }
      }
      if (result) break;
      if (idle == nullptr) {
        result = errstack_create(BP_ERR_INTERNAL, "No idle thread found.");
        break;
      }
      if ((result = bp_verify_thread_assign(idle, number))) break;
    }
    // With threads, this counts clusters handed out, not finished; up to one cluster per thread
    // may still be in work when the count reaches the total.
    result = errstack_chain(result, bp_progress_check_cancel(progress, ++done));
  }
  // Each worker is waited for even after an error or a cancel, because they use the view, the
  // statistics and the shared object, which must outlive their work.
  for (bp_verify_thread_t* t : workers) result = errstack_chain(result, bp_verify_thread_wait(t));
  bp_progress_finish(progress, result);
  bp_progress_destroy(progress);
  for (bp_verify_thread_t* t : workers) {
    // The count has to be read before the thread is destroyed, and the shared object may go only
    // after the last thread.
    corrupt += bp_verify_thread_corrupt_count(t);
    result = errstack_chain(result, bp_verify_thread_destroy(t));
  }
  bp_verify_thread_shared_destroy(shared);
  if (corrupt_count) *corrupt_count = corrupt;
  // The phase must have been Verifying both at the start and at the end. An RCVOL that entered it
  // midway is not finished by this pass, which had already gone past some clusters.
  if (!result && phase == BP_RCVOL_PHASE_VERIFYING &&
      bp_states_get(states, BP_STATES_RCVOL_PHASE) == BP_RCVOL_PHASE_VERIFYING) {
    BP_LOG(log, LOG_NOTICE, "RCVOL has been completed by a cluster table verify.");
    bp_states_set(states, BP_STATES_RCVOL_PHASE, BP_RCVOL_PHASE_IDLE);
  }
  return result;
}

// Only a setting of exactly 1 stores 1; other values store 0.
void bp_verify_store_compact_state(const bp_settings_t* settings, bp_states* states) {
  bp_states_set(states, BP_STATES_STORE_COMPACT_CLUSTERS,
                bp_settings_get_int(settings, kSettingStoreCompactClusters) == 1 ? 1 : 0);
}

// Records in the pool's states that the clusters have been checked, so it belongs only after a
// cluster pass that succeeded. The states are read first and mostly written only when they differ;
// the compact state is written each time.
void bp_verify_clusters_completed(bp_revireraz* pool, bv_log*) {
  bp_states* states = bp_revireraz_get_states(pool);
  bp_verify_store_compact_state(bp_revireraz_get_settings(pool), states);
  for (uint32_t s : {BP_STATES_CLUSTER_UPGRADE_DELETED_BYTES, BP_STATES_CLUSTER_UPGRADE_DELETED_CLUSTERS,
                     BP_STATES_CLUSTER_UPGRADE_USAGE_STATS})
    if (bp_states_get(states, s) == 1) bp_states_set(states, s, 0);
  if (bp_states_get(states, BP_STATES_CLUSTER_TABLE_VERIFY) != kClusterTableVerified)
    bp_states_set(states, BP_STATES_CLUSTER_TABLE_VERIFY, kClusterTableVerified);
  if (bp_states_get(states, BP_STATES_CLUSTER_TABLE_UPGRADE_VERIFY) != 0)
    bp_states_set(states, BP_STATES_CLUSTER_TABLE_UPGRADE_VERIFY, 0);
}
