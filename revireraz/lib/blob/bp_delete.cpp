/*
 * Deletes counted or all references of a BLOB and drops the blocklet references this releases in
 * the clusters. Both tag-based entry points work inside a DeleteFrame, which opens the operation,
 * takes the Delete lock and undoes both in end(). A BLOB is first written back with lowered
 * counts; once its last references go, its blocklets pass through in sorted batches, while a
 * Deletion carries the cluster at hand from step to step. Finishing a cluster checks it in and
 * releases duplicate copies that are no longer wanted. A cancelled run tries to keep its remainder
 * in a new BLOB.
 */
#include "revireraz/lib/blob/bp_delete.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_metrics.h"
#include "lib_brisvane_c/bv_observe.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/misc.h"
#include "revireraz/lib/admin/bp_access.h"
#include "revireraz/lib/admin/bp_pool_ports.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_session_journal.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/blob/bp_blob.h"
#include "revireraz/lib/blob/bp_blob_address.h"
#include "revireraz/lib/blob/bp_blob_ports.h"
#include "revireraz/lib/blob/bp_blob_tree.h"
#include "revireraz/lib/blob/bp_blob_tree_iter.h"
#include "revireraz/lib/blob/bp_blob_tree_store.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_blocklets.h"
#include "revireraz/lib/cluster/bp_cluster_view.h"
#include "revireraz/lib/index/bp_blocklet_matcher.h"
#include "revireraz/lib/index/bp_index.h"
#include "revireraz/lib/pipeline/bp_blob_blocklet.h"
#include "revireraz/lib/pipeline/bp_blob_header.h"
#include "revireraz/lib/pipeline/bp_blocklet_quarantine.h"
#include "revireraz/lib/pipeline/bp_sort_blocklet.h"

namespace {

constexpr uint32_t kReferenceCounting = 8;         // ReferenceCounting_
constexpr uint32_t kDeleteBufferSize = 34;         // DeleteBufferSize_
constexpr uint32_t kDeduplicateThreshold = 46;     // DeduplicateThreshold
constexpr uint32_t kBlockletTenureThreshold = 50;  // BlockletTenureThreshold_
constexpr uint32_t kBlobTenureThreshold = 59;      // BLOBTenureThreshold_
constexpr int32_t kInternal = 1;

// Process-wide hook that ProcessBatch asks before each entry; when it returns true the deletion
// ends as cancelled.
std::atomic<bp_delete_cancel_hook> g_cancel_hook{nullptr};
std::atomic<void*> g_cancel_context{nullptr};

// The statistics of one deletion: the blocklets whose references it
// dropped (scaled by the BLOB references deleted at the end), then the
// duplicate copies it released.
enum : size_t { kInputBytes, kInputBlocklets, kFilteredBytes, kFilteredBlocklets, kCopyBytes, kCopyBlocklets, kEnd };

// Each bytes slot is followed by its blocklet count, so one index addresses a pair. The filtered
// identifiers occur twice because the first pair is scaled by the BLOB references at the end and
// the pair for copies is not.
struct StatisticsList {
  bp_statistics_value v[kEnd + 1] = {{BP_STAT_INPUT_BYTES, 0},    {BP_STAT_INPUT_BLOCKLETS, 0},
                                     {BP_STAT_FILTERED_BYTES, 0}, {BP_STAT_FILTERED_BLOCKLETS, 0},
                                     {BP_STAT_FILTERED_BYTES, 0}, {BP_STAT_FILTERED_BLOCKLETS, 0},
                                     {BP_STAT_END, 0}};
  void add(size_t pair, uint64_t bytes) {
    static constexpr uint32_t kLayout[kEnd + 1] = {BP_STAT_INPUT_BYTES,    BP_STAT_INPUT_BLOCKLETS,
                                                   BP_STAT_FILTERED_BYTES, BP_STAT_FILTERED_BLOCKLETS,
                                                   BP_STAT_FILTERED_BYTES, BP_STAT_FILTERED_BLOCKLETS,
                                                   BP_STAT_END};
    // The slots are picked by position alone, so an identifier out of place would charge the wrong
    // statistic; the check stops before that. After it, add(kFilteredBytes, 4096) raises slot 2 by
    // 4096 and slot 3 by one.
    for (size_t i = 0; i <= kEnd; ++i)
      if (v[i].id != kLayout[i]) BV_FAIL("Unexpected statistics array.");
    v[pair].value += static_cast<int64_t>(bytes);
    v[pair + 1].value += 1;
  }
};

std::string TagText(const bp_blob_tag* tag) {
  // One character more than the two hex digits per byte is reserved for the conversion and cut off
  // again, so a 20-byte tag gives 40 characters.
  std::string text(2 * bp_blob_tag_get_length(tag) + 1, '\0');
  bp_blob_tag_to_hex(tag, text.data());
  text.resize(text.size() - 1);
  return text;
}

std::string BlobTagText(bp_blob* blob) {
  bp_blob_tag tag;
  std::vector<uint8_t> bytes(bp_blob_get_tag_length(blob));
  bp_blob_get_tag(blob, bytes.data());
  bp_blob_tag_init(&tag, bytes.data(), bytes.size());
  return TagText(&tag);
}

std::string HashText(const uint8_t* hash, uint64_t width) {
  std::string text(2 * width, '\0');
  misc_bintohex(hash, width, text.data(), text.size());
  return text;
}

struct ArrayDeleter {
  void operator()(bv_array* a) const { bv_array_destroy(a); }
};
using ArrayPtr = std::unique_ptr<bv_array, ArrayDeleter>;
struct BlockletDeleter {
  void operator()(bp_blob_blocklet* b) const { bp_blob_blocklet_destroy(b); }
};
struct ListDeleter {
  void operator()(bp_blob_blocklet_list* l) const { bp_blob_blocklet_list_destroy(l); }
};

bp_sort_blocklet_t* Entry(bv_array* batch, uint64_t i) {
  return static_cast<bp_sort_blocklet_t*>(bv_array_element(batch, i));
}

// One deletion of blocklet references.
struct Deletion {
  bp_revireraz* pool = nullptr;
  bp_cluster_view* view = nullptr;
  bp_session_journal* journal = nullptr;
  bp_transaction* transaction = nullptr;
  bp_blob* blob = nullptr;
  // Blocklets to go through, counted from the start of the BLOB also in reverse.
  uint64_t n = 0;
  // Scales the input and filtered statistics, while blocklet_references is what each entry takes
  // from its blocklet's count.
  uint32_t blob_references = 0;
  uint32_t blocklet_references = 0;
  bool defer_compaction = false;
  bool reverse = false;
  bp_statistics_operation_t* op_stats = nullptr;
  bv_log* log = nullptr;

  const bp_settings_t* settings = nullptr;
  bp_statistics_t* stats = nullptr;
  uint64_t pool_hash_width = 0;
  StatisticsList list;
  // Set when an entry names a blocklet or cluster that is not there; it leads to one summary
  // warning at the end and not to a failure.
  bool missing = false;
  uint64_t processed = 0;  // entries whose turn came, over the whole deletion
  bp_blocklet_quarantine* quarantine = nullptr;
  std::unique_ptr<bp::TransactionQuarantine> quarantine_transaction;
  std::unique_ptr<bp::BlobQuarantineView> quarantine_blob;

  // The cluster checked out for the entries at hand.
  bp_cluster* cluster = nullptr;
  // A blocklet of the cluster at hand fell to zero references, so finishing the cluster compacts
  // it unless that is deferred.
  bool cluster_has_zero = false;
  std::vector<std::vector<uint8_t>> released;  // hashes of released duplicated blocklets
  // The batch's full hashes by blocklet index (BLOBs of the pool's hash
  // width only).
  std::unordered_map<uint64_t, std::vector<uint8_t>> full_hashes;
};

class DeletionClusters final : public bp::QuarantineClusters {
 public:
  explicit DeletionClusters(bp_cluster_view* view) : view_(view) {}
  error_stack* attach_cluster(bp::QuarantinePort*, bv_quarantine_event* event, bv_log* log,
                              uint32_t number) override {
    return bp_cluster_view_quarantine_header(view_, event, number, log);
  }

 private:
  bp_cluster_view* view_;
};

void Collect(Deletion* d, bp_cluster* cluster, uint32_t n, const char* message, const char* detail) {
  // A batch has no quarantine when there is no transaction or the pool has none; the finding is
  // then dropped and the deletion goes on.
  if (d->quarantine == nullptr) return;
  DeletionClusters clusters(d->view);
  bp_blocklet_quarantine_collect(d->quarantine, &clusters, cluster, n, message, detail);
}

// Reads the batch's blocklets from the BLOB: patterns are only counted,
// every other blocklet gets a sort entry.
error_stack* bp_delete_collect_blocklets(Deletion* d, uint64_t first, uint64_t count, bv_array* batch) {
  std::unique_ptr<bp_blob_blocklet, BlockletDeleter> scratch(bp_blob_create_blocklet(d->blob));
  std::unordered_map<uint32_t, uint64_t> first_met;  // cluster -> ordering key (reverse)
  const bool full = bp_blob_get_hash_width(d->blob) == d->pool_hash_width;
  d->full_hashes.clear();
  for (uint64_t k = 0; k < count; ++k) {
    // In reverse the indexes run down: first 6 and count 4 give 9, 8, 7, 6.
    const uint64_t index = d->reverse ? first + count - 1 - k : first + k;
    // A failure here leaves the entries gathered so far in batch; RunDeletion still processes them
    // when the list proves corrupt.
    if (error_stack* e = bp_blob_get_blocklet(d->blob, index, d->log, scratch.get())) return e;
    const uint32_t cluster = bp_blob_blocklet_get_cluster(scratch.get());
    // A pattern without a cluster has no reference to drop. It enters the statistics here and gets
    // no entry, so the batch can be shorter than count.
    if (bp_blob_blocklet_test_flag(scratch.get(), BP_BLOB_BLOCKLET_PATTERN) && cluster == 0) {
      d->list.add(kInputBytes, bp_blob_blocklet_get_size(scratch.get()));
      continue;
    }
    int64_t position = -1;
    if (error_stack* e = bp_cluster_view_get_position(d->view, cluster, &position)) return e;
    bp_sort_blocklet_t entry;
    bp_sort_blocklet_init(&entry, cluster, bp_blob_blocklet_get_hash_word(scratch.get()),
                          static_cast<uint32_t>(position), index);
    if (d->reverse) {
      // emplace keeps the first index seen for a cluster, which is its highest in this batch when
      // going down, so the cluster's entries share one group. If blocklets 9 and 7 lie in cluster
      // 5 and blocklet 8 in cluster 3, the groups of 9, 8 and 7 are 9, 8 and 9.
      entry.group = first_met.emplace(cluster, index).first->second;
    }
    bv_array_append(batch, &entry);
    // A hash of another width cannot be compared with the full hashes in the clusters, so none is
    // kept and DropEntry goes by the hash prefix alone.
    if (full) {
      std::vector<uint8_t>& hash = d->full_hashes[index];
      hash.resize(d->pool_hash_width);
      bp_blob_blocklet_copy_hash(scratch.get(), hash.data(), hash.size());
    }
  }
  return nullptr;
}

// Drops one reference from the duplicate copy of a released hash held by
// another cluster, and removes that copy's index entry. *copy_cluster is
// the cluster that held it (0: none).
error_stack* ReleaseCopy(Deletion* d, uint32_t own, const std::vector<uint8_t>& hash, uint32_t* copy_cluster) {
  *copy_cluster = 0;
  bp_index* index = bp_revireraz_get_index(d->pool);
  if (index == nullptr) return nullptr;
  bp::ClusterViewMatchView match_view(d->view);
  const bp_blocklet_matcher_env env{index, d->stats, d->settings, static_cast<uint32_t>(d->pool_hash_width)};
  bp_cycle_lock lock{};
  // The lock spans finding the copy and deleting its index entry, so no other holder of this
  // cycle's lock comes between the two. It is released before the copy's reference is dropped, and
  // also when the lookup failed.
  if (error_stack* e = bp_index_lock_cycle(index, d->log, hash.data(), &lock)) return e;
  bp_cluster* found = nullptr;
  int32_t n = -1;
  bool collision = false;
  error_stack* e = bp_blocklet_matcher_find_duplicate(&env, &match_view, d->log, nullptr, own, hash.data(), &lock,
                                                      &found, &n, &collision);
  if (e == nullptr && found != nullptr && n >= 0)
    e = bp_index_delete_entry(index, d->log, &lock, hash.data(), bp_cluster_get_number(found));
  bp_index_unlock_cycle(index, d->log, &lock);
  if (found == nullptr) return e;
  if (e == nullptr && n >= 0) {
    const auto k = static_cast<uint32_t>(n);
    // Taken before the drop, so the quarantine text can give the old reference count.
    const bp_cluster_blocklet_info info = bp_cluster_get_blocklet_info(found, k);
    // What the matcher found must be flagged as a copy, and dropping one reference must leave
    // none; anything else stops the process.
    if ((info.flags & BLOCKLET_DUPLICATE) == 0) BV_FAIL("Not a blocklet copy!");
    bool suspect = false;
    const uint32_t count = bp_cluster_drop_blocklet_references(found, d->stats, d->log, k, 1, d->op_stats, &suspect);
    if (count != 0) BV_FAIL("Should be 0 here!");
    if (suspect) {
      char detail[128];
      std::snprintf(detail, sizeof detail, "reference count was %u and we tried to decrement by %u",
                    info.reference_count, 1u);
      Collect(d, found, k, "Blocklet reference counts were found to be low", detail);
    }
    if ((info.flags & BLOCKLET_META_DATA) != 0) d->list.add(kCopyBytes, info.input_length);
    *copy_cluster = bp_cluster_get_number(found);
  }
  // The found cluster has to go back to the view after a failure as well, so both errors are
  // joined.
  return errstack_chain(e, bp_cluster_view_check_in(d->view, found, false));
}

// Compacts a checked-out cluster and checks it in; compaction being
// unavailable just now is no failure of the deletion.
error_stack* CompactAndCheckIn(Deletion* d, bp_cluster* cluster) {
  uint64_t freed = 0;
  bool compacted = false;
  error_stack* e = bp_cluster_view_compact_cluster(d->view, d->log, cluster, &freed, &compacted);
  // The references are already dropped and only the space stays in use, so this one code is
  // swallowed, while others are reported after the check-in.
  if (e != nullptr && errstack_code(e) == BP_ERR_TEMPORARILY_UNAVAILABLE) {
    errstack_destroy(e);
    e = nullptr;
  }
  return errstack_chain(e, bp_cluster_view_check_in(d->view, cluster, true));
}

// Checks the cluster at hand in (compacting it when one of its blocklets
// reached zero), then releases the duplicate copies of its released hashes.
error_stack* bp_delete_finish_cluster(Deletion* d) {
  if (d->cluster == nullptr) return nullptr;
  bp_cluster* cluster = d->cluster;
  const uint32_t own = bp_cluster_get_number(cluster);
  // The field is cleared before anything can fail, so a second call, as RunDeletion makes after an
  // error, finds no cluster and does not check it in twice.
  d->cluster = nullptr;
  error_stack* e = nullptr;
  if (!d->cluster_has_zero || d->defer_compaction) {
    e = bp_cluster_view_check_in(d->view, cluster, true);
  } else {
    e = CompactAndCheckIn(d, cluster);
  }
  d->cluster_has_zero = false;
  // Taken out of the Deletion even when the check-in failed, so hashes of this cluster do not end
  // up in the next one's list.
  std::vector<std::vector<uint8_t>> released;
  released.swap(d->released);
  if (e != nullptr) return e;
  std::vector<uint32_t> copies;
  // Runs after the own cluster was checked in, so that one is no longer held while a copy's
  // cluster is worked on.
  for (const auto& hash : released) {
    uint32_t copy = 0;
    if ((e = ReleaseCopy(d, own, hash, &copy))) return e;
    // Several released hashes can have their copies in one cluster; it is compacted once, after
    // all of them were dropped.
    if (copy != 0 && std::find(copies.begin(), copies.end(), copy) == copies.end()) copies.push_back(copy);
  }
  if (d->defer_compaction) return nullptr;
  for (uint32_t number : copies) {
    bp_cluster* c = nullptr;
    if ((e = bp_cluster_view_check_out(d->view, d->log, number, 0, &c))) return e;
    if (c == nullptr) continue;
    e = CompactAndCheckIn(d, c);
    if (e != nullptr) return e;
  }
  return nullptr;
}

// Drops the references of one entry from the cluster at hand.
void DropEntry(Deletion* d, const bp_sort_blocklet_t& entry) {
  bp_cluster* cluster = d->cluster;
  // Such an entry leaves the cluster untouched and counts neither as missing nor in the
  // statistics.
  if (bp_blob_test_flag(d->blob, BP_BLOB_FLAG_REFERENCES_REQUIRED) && bp_cluster_is_rcvol_pending(cluster)) return;
  // The full hash was kept when the batch was collected: taking it here
  // needs no read that could fail.
  std::vector<uint8_t> hash;
  if (auto it = d->full_hashes.find(entry.blocklet); it != d->full_hashes.end()) hash = it->second;
  const int64_t found = bp_cluster_find_blocklet_by_prefix(cluster, entry.hash_word);
  // A missing blocklet is logged and remembered; the rest of the BLOB still has to be released, so
  // the deletion goes on.
  if (found < 0) {
    BP_LOG(d->log, LOG_WARNING,
           "Error deleting blocklet with partial hash %016" PRIx64 " in cluster %u: blocklet is missing.",
           entry.hash_word, entry.cluster);
    d->missing = true;
    return;
  }
  const auto k = static_cast<uint32_t>(found);
  const bp_cluster_blocklet_info info = bp_cluster_get_blocklet_info(cluster, k);
  // Two blocklets can share the prefix that the lookup goes by. When the full hashes differ
  // nothing is dropped, because the references belong to another blocklet. An empty hash, from a
  // BLOB of another hash width, skips the comparison.
  if (!hash.empty() && std::memcmp(info.hash, hash.data(), hash.size()) != 0) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "partial hash %" PRIX64 " matched blocklet %u in cluster %u with full hash %s. BLOB being deleted "
                  "expected a blocklet with full hash %s.",
                  entry.hash_word, k, entry.cluster, HashText(info.hash, hash.size()).c_str(),
                  HashText(hash.data(), hash.size()).c_str());
    BP_LOG(d->log, LOG_WARNING, "Inconsistency found while deleting blocklet: %s", text);
    Collect(d, cluster, k, "Blocklet partial hash inconsistency was found", text);
    return;
  }
  bool suspect = false;
  const uint32_t count =
      bp_cluster_drop_blocklet_references(cluster, d->stats, d->log, k, d->blocklet_references, d->op_stats, &suspect);
  // A count lower than the amount to drop, say 2 when 3 are to go, is handed to the quarantine
  // with both numbers; the entry still enters the statistics below.
  if (suspect) {
    char detail[128];
    std::snprintf(detail, sizeof detail, "reference count was %u and we tried to decrement by %u",
                  info.reference_count, d->blocklet_references);
    Collect(d, cluster, k, "Blocklet reference counts were found to be low", detail);
  }
  if (count == 0) d->cluster_has_zero = true;
  const auto threshold = static_cast<uint64_t>(bp_settings_get_int(d->settings, kDeduplicateThreshold));
  // A blocklet marked as duplicated loses the mark once few enough references remain. With a
  // threshold of 4 and 6 references, dropping 2 leaves 4 and releases the copy, while dropping 1
  // leaves 5 and keeps it.
  if ((count == 0 || count <= threshold) && (info.flags & BLOCKLET_DUPLICATED) != 0) {
    bp_cluster_change_blocklet_flags(cluster, k, BLOCKLET_DUPLICATED, false);
    // The hash is copied because bp_delete_finish_cluster uses it after the cluster was checked
    // in.
    d->released.emplace_back(info.hash, info.hash + d->pool_hash_width);
  }
  d->list.add(kInputBytes, info.input_length);
  if ((info.flags & BLOCKLET_META_DATA) != 0) d->list.add(kFilteredBytes, info.input_length);
}

// Processes a sorted batch. On a cancel the entries already processed are
// removed from the batch, so that it holds what is left.
error_stack* ProcessBatch(Deletion* d, bv_array* batch) {
  const uint32_t highest = bp_cluster_view_get_highest_cluster_number(d->view);
  error_stack* e = nullptr;
  uint64_t i = 0;
  for (; i < array_get_length(batch); ++i) {
    const bp_sort_blocklet_t entry = *Entry(batch, i);
    // Asked before the entry is touched: on a cancel at i = 3, entries 0 to 2 are done and get
    // removed from the batch, and entry 3 is the first one kept.
    const bp_delete_cancel_hook hook = g_cancel_hook.load();
    const bool hooked = hook != nullptr && hook(g_cancel_context.load(), d->processed);
    e = hooked ? errstack_create(BP_ERR_CANCELLED, "Internal reference #85313D3A.")
               : bp_check_hard_terminate(d->log, BP_ERR_CANCELLED, "85313D3A");
    if (e != nullptr) {
      // The cluster at hand may stay checked out here; RunDeletion finishes it after this return.
      bv_array_remove_range(batch, 0, i);
      return e;
    }
    ++d->processed;
    // Numbers past the view's highest cluster are only noted as missing and not checked out.
    if (entry.cluster > highest) {
      d->missing = true;
      continue;
    }
    // The cluster stays checked out across neighbouring entries, so the sort order decides how
    // often clusters are opened. A change of cluster finishes the old one first.
    if (d->cluster != nullptr && bp_cluster_get_number(d->cluster) != entry.cluster) {
      if ((e = bp_delete_finish_cluster(d))) break;
    }
    if (d->cluster == nullptr) {
      if ((e = bp_cluster_view_check_out(d->view, d->log, entry.cluster, 0, &d->cluster))) break;
      if (d->cluster == nullptr) continue;
    }
    DropEntry(d, entry);
  }
  // After a failure, too, the batch keeps entry i and those behind it.
  if (e != nullptr) bv_array_remove_range(batch, 0, i);
  return e;
}

// Keeps what a cancelled deletion did not reach in a new "Cancelled" BLOB
// holding the deleted counts: the batch's unprocessed entries and the
// blocklets not yet collected. Failures are dropped.
void bp_delete_preserve_remainder(Deletion* d, bv_array* rest, uint64_t collected) {
  bp_blob_tree* tree = bp_revireraz_get_blob_tree(d->pool);
  if (tree == nullptr) return;
  // Brings the entries back from cluster order to BLOB order before their blocklets are read.
  bp_sort_blocklet_array_by_ordinal(rest);
  std::unique_ptr<bp_blob_blocklet_list, ListDeleter> list(bp_blob_create_blocklet_list(d->blob));
  error_stack* e = nullptr;
  // The entries hold an index and only part of the hash, so each blocklet is read again from the
  // BLOB being deleted.
  for (uint64_t i = 0; e == nullptr && i < array_get_length(rest); ++i)
    e = bp_blob_get_blocklets(d->blob, Entry(rest, i)->blocklet, 1, d->log, list.get());
  bp_blob* kept = nullptr;
  if (e == nullptr)
    e = bp_blob_tree_create_blob(tree, d->log, bp_blob_get_hash_width(d->blob),
                                 bp_blob_test_flag(d->blob, BP_BLOB_FLAG_SUPPORT_NON_LINEAR), &kept);
  if (e == nullptr) {
    // The kept BLOB carries the counts that were being deleted, so a later delete of all its
    // references has the same number to drop from each remaining blocklet.
    bp_blob_set_flag(kept, d->log, BP_BLOB_FLAG_CANCELLED, true);
    bp_blob_set_reference_counts(kept, d->log, d->blob_references, d->blocklet_references);
    // Forward, the blocklets not collected follow the batch; in reverse they
    // are those before it, [0, n - collected): the ones after it were
    // processed already and must not be dropped again by a later delete.
    if (d->reverse) {
      // With n = 10, batches of 4 and a cancel in the second reverse batch, collected is 8:
      // blocklets 0 and 1 come first, followed by what is left of 2 to 5.
      e = bp_blob_append_from_blob(kept, d->blob, 0, d->n - collected, d->log);
      if (e == nullptr) e = bp_blob_add_blocklets(kept, list.get(), d->log);
    } else {
      // Forward, in the same case, what is left of 4 to 7 comes first, and then 8 and 9.
      e = bp_blob_add_blocklets(kept, list.get(), d->log);
      if (e == nullptr) e = bp_blob_append_from_blob(kept, d->blob, collected, d->n - collected, d->log);
    }
    if (e == nullptr) e = bp_blob_flush(kept, d->log);
  }
  if (e != nullptr) {
    BP_LOG_ERRSTACK(d->log, LOG_WARNING, e, "Error keeping the blocklets of a cancelled deletion of BLOB %s.",
                    BlobTagText(d->blob).c_str());
    errstack_destroy(e);
  }
  if (kept != nullptr) bp_blob_destroy(kept);
}

// Walks the BLOB batch by batch. collected_out tells how many blocklets were taken into batches,
// patterns and the interrupted batch included; rest gets the entries that a cancel left
// unprocessed.
error_stack* RunDeletion(Deletion* d, uint64_t* collected_out, ArrayPtr* rest) {
  // The setting is divided by 32 to get the entries per batch and the result never falls below
  // one: 1024 gives 32, and 20 gives 0, raised to 1. A BLOB with fewer blocklets needs just that
  // many.
  const uint64_t per_buffer =
      std::max<uint64_t>(1, static_cast<uint64_t>(bp_settings_get_int(d->settings, kDeleteBufferSize)) / 32);
  const uint64_t capacity = std::min<uint64_t>(d->n, per_buffer);
  ArrayPtr batch(bv_array_create_with_capacity(sizeof(bp_sort_blocklet_t), std::max<uint64_t>(capacity, 1)));
  uint64_t o = 0;
  bool last = false;
  error_stack* e = nullptr;
  while (e == nullptr && !last && o < d->n) {
    const uint64_t start = bv_metrics_now();
    const uint64_t t = std::min(capacity, d->n - o);
    // For n = 10 and capacity 4 the ranges begin at 0, 4, 8 going forward and at 6, 2, 0 in
    // reverse; the last range holds 2 blocklets.
    const uint64_t first = d->reverse ? d->n - o - t : o;
    o += t;
    *collected_out = o;
    bv_array_clear(batch.get());
    if ((e = bp_delete_collect_blocklets(d, first, t, batch.get()))) {
      // A corrupt list ends the reading but not the work: the entries read before the damage are
      // processed as the last batch. Any other failure ends the run without touching this batch.
      if (errstack_code(e) != BP_ERR_CORRUPT) break;
      BP_LOG_ERRSTACK(d->log, LOG_WARNING, e, "Error deleting blocklets, blocklet list corrupt. Ignored.");
      errstack_destroy(e);
      e = nullptr;
      last = true;
    }
    if (d->reverse)
      bp_sort_blocklet_array_by_item_desc(batch.get());
    else
      bp_sort_blocklet_array_by_position_ordinal(batch.get());

    // The quarantine is built anew for each batch and needs a transaction as well as a pool that
    // has one.
    if (d->transaction != nullptr && bp_revireraz_get_quarantine(d->pool) != nullptr) {
      d->quarantine_transaction = std::make_unique<bp::TransactionQuarantine>(d->transaction, d->pool);
      d->quarantine_blob = std::make_unique<bp::BlobQuarantineView>(d->blob);
      if ((e = bp_blocklet_quarantine_create(d->quarantine_transaction.get(), d->quarantine_blob.get(), d->log,
                                             &d->quarantine))) {
        rest->reset(bv_array_copy(batch.get()));
        break;
      }
    }

    ArrayPtr clusters(bv_array_create(sizeof(uint32_t)));
    std::unordered_set<uint32_t> seen;
    for (uint64_t i = 0; i < array_get_length(batch.get()); ++i) {
      // Each cluster goes into the journal's list once, however many entries it has.
      const uint32_t c = Entry(batch.get(), i)->cluster;
      // A cluster the caller still has open (a store cancelled before its
      // clusters were released) stays the caller's to close.
      if (seen.insert(c).second && (d->journal == nullptr || !bp_session_journal_cluster_is_open(d->journal, c)))
        bv_array_append(clusters.get(), &c);
    }
    // The clusters are opened in the journal before any is changed and closed after the last was
    // checked in; when opening fails, no entry is processed.
    if (d->journal != nullptr) e = bp_session_journal_open_clusters(d->journal, d->log, clusters.get());
    if (e == nullptr) {
      e = ProcessBatch(d, batch.get());
      // Needed on every outcome: the last cluster has no follower that would finish it, and a
      // cancelled batch can leave one checked out.
      e = errstack_chain(e, bp_delete_finish_cluster(d));
      if (d->journal != nullptr)
        e = errstack_chain(e, bp_session_journal_close_clusters(d->journal, d->log, clusters.get()));
    }
    bv_metrics_record_elapsed("delete buffer blocklets", start);
    if (d->quarantine != nullptr) {
      if (bp_blocklet_quarantine_has_event(d->quarantine)) {
        BP_LOG(d->log, LOG_WARNING,
               "Blocklet reference counts were detected as untrusted while deleting BLOB %s with serial %u and "
               "sequence number %lu, from BLOB tree %u.",
               BlobTagText(d->blob).c_str(), bp_blob_get_serial(d->blob),
               static_cast<unsigned long>(bp_blob_get_sequence_number(d->blob)),
               bp_blob_get_sub_tree_number(d->blob));
      }
      bp_blocklet_quarantine_close(d->quarantine);
      d->quarantine = nullptr;
    }
    // ProcessBatch cut the batch down to what it did not get done, and the batch ends with this
    // function, hence the copy.
    if (e != nullptr && errstack_code(e) == BP_ERR_CANCELLED) rest->reset(bv_array_copy(batch.get()));
  }
  return e;
}

// The statistics share of h deleted references of a BLOB.
void bp_delete_subtract_blob_statistics(bp_revireraz* pool, bp_cluster_view* view, bv_log* log, bp_blob* blob,
                                        uint64_t h, bool all, bp_statistics_operation_t* op_stats) {
  const uint64_t c = bp_blob_get_blocklet_count(blob);
  const uint64_t l = bp_blob_get_length(blob);
  const uint64_t m = bp_blob_get_meta_data_blocklet_count(blob);
  const uint64_t k = bp_blob_get_metadata_length(blob);
  const uint64_t dc = bp_blob_get_discontinuity_count(blob);
  const uint32_t flags = bp_blob_get_flags(blob);
  if (op_stats != nullptr) {
    // While that is running, the operation's figures are reset instead of raised.
    if (view != nullptr && bp_cluster_view_rcvol_running(view))
      bp_statistics_operation_init(op_stats);
    else
      bp_statistics_operation_add(op_stats, h * l, 0, 0);
  }
  bp_statistics_t* s = bp_revireraz_get_statistics(pool);
  const auto v = [](uint64_t x) { return static_cast<int64_t>(x); };
  // The figures count a BLOB once per reference: h = 2 references of a BLOB with 3 blocklets and
  // 1000 bytes take off 6 blocklets, 2000 bytes and 2 BLOBs.
  bp_statistics_subtract(s, log, BP_STAT_INPUT_BLOCKLETS, v(h * c));
  bp_statistics_subtract(s, log, BP_STAT_INPUT_BYTES, v(h * l));
  bp_statistics_subtract(s, log, BP_STAT_FILTERED_BLOCKLETS, v(h * m));
  bp_statistics_subtract(s, log, BP_STAT_FILTERED_BYTES, v(h * k));
  bp_statistics_subtract(s, log, BP_STAT_INPUT_BLOBS, v(h));
  if ((flags & BP_BLOB_FLAG_FILTERED) != 0) bp_statistics_subtract(s, log, BP_STAT_FILTERED_BLOBS, v(h));
  // Counted per BLOB and not per reference, hence the plain 1, and just when the last reference
  // goes.
  if ((flags & BP_BLOB_FLAG_BUDGET_LIMITED) != 0 && all)
    bp_statistics_subtract(s, log, BP_STAT_BUDGET_LIMITED_BLOBS, 1);
  if ((flags & BP_BLOB_FLAG_NEW_STATS) != 0) {
    bp_statistics_subtract(s, log, bp_statistics_size_bucket(l), v(h));
    bp_statistics_subtract(s, log, BP_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES, v(h * l));
    bp_statistics_subtract(s, log, BP_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT, v(h * dc));
  }
}

// Whether a BLOB that a failure left behind may still leave the tree: it
// holds no BLOB references and the failure says nothing against it.
bool bp_delete_blob_is_gone(bp_blob* blob, const error_stack* e) {
  if (bp_blob_get_blob_reference_count(blob) != 0) return false;
  const int32_t code = e == nullptr ? 0 : errstack_code(e);
  // Cancel and corruption let an emptied BLOB go; after any other failure it stays in the tree.
  if (code != 0 && code != BP_ERR_CANCELLED && code != BP_ERR_CORRUPT) return false;
  // Both counts are expected to reach zero together, so blocklet references without BLOB
  // references stop the process.
  if (bp_blob_get_blocklet_reference_count(blob) != 0) {
    BV_FAIL("BLOB with no reference count owns blocklets.");
    return false;
  }
  return true;
}

// What a failure of one BLOB's deletion leaves: the BLOB removed when it is
// gone, or flagged (counted delete) and the corruption logged and dropped.
// Returns the failure that ends the loop, NULL to go on; *removed tells
// whether the BLOB left the tree.
error_stack* HandleBlobFailure(bp_blob_tree* tree, bv_log* log, bp_blob* blob, error_stack* e, bool flag_corrupt,
                               bool* removed) {
  // The removal's own error is joined to the failure and does not replace it, so a cancel takes
  // the emptied BLOB out and still ends the caller's loop.
  if (bp_delete_blob_is_gone(blob, e)) {
    e = errstack_chain(e, bp_blob_tree_delete_blob(tree, blob, log));
    *removed = true;
  } else if (flag_corrupt && errstack_code(e) == BP_ERR_CORRUPT) {
    // The BLOB still holds references here, so it stays in the tree and the mark is written with
    // its header.
    bp_blob_set_flag(blob, log, BP_BLOB_FLAG_POSSIBLY_CORRUPT, true);
    e = errstack_chain(e, bp_blob_update_header(blob, false, false, log));
  }
  // Corruption ends here as a warning, so the caller goes on with the next BLOB; other failures
  // are returned and end its loop.
  if (e != nullptr && errstack_code(e) == BP_ERR_CORRUPT) {
    BP_LOG_ERRSTACK(log, LOG_WARNING, e,
                    "BLOB blocklets or blocklet list was found to be corrupt while deleting BLOB %s. Not all "
                    "blocklets could be deleted. May leak space in Revireraz.",
                    BlobTagText(blob).c_str());
    errstack_destroy(e);
    return nullptr;
  }
  return e;
}

struct BlobDeleter {
  void operator()(bp_blob* b) const { bp_blob_destroy(b); }
};

// The frame both BLOB deletes share: operation, log and observe lines, the
// Delete lock on the tag, the query of the BLOB.
class DeleteFrame {
 public:
  DeleteFrame(bp_transaction* transaction, bv_log* log, const bp_delete_request* request, bool all)
      : transaction_(transaction), log_(log), request_(request), all_(all), start_(bv_metrics_now()) {
    pool_ = bp_transaction_get_revireraz(transaction);
    observe_ = bp_transaction_get_observe(transaction);
    tag_text_ = TagText(&request->tag);
  }

  // Steps up to the query; *found and *references as the tree answers.
  error_stack* begin(bool* found, uint64_t* references) {
    *found = false;
    *references = 0;
    // Failing here leaves in_operation_ false, so end() does not close an operation that never
    // started. The flags set further down work the same way, which is why end() has to run after
    // begin() whether that failed or not.
    if (error_stack* e = bp_transaction_begin_operation(transaction_, log_, BP_ACCESS_SHARED_WRITE,
                                                        BP_OPERATION_ORDINARY, false))
      return e;
    in_operation_ = true;
    bp_statistics_add(bp_revireraz_get_statistics(pool_), log_, BP_STAT_OP_DELETE_BLOB_COUNT, 1);
    if (bp_revireraz_get_blob_logging(pool_)) {
      if (all_)
        BP_LOG(log_, LOG_INFORMATION, "Deleting all BLOB %s.", tag_text_.c_str());
      else
        BP_LOG(log_, LOG_INFORMATION, "Deleting %u BLOB %s.", request_->reference_count, tag_text_.c_str());
    }
    if (observe_ != nullptr) {
      bv_observe_add(observe_, "BLOB Tag", tag_text_.c_str(), 0);
      bv_observe_add(observe_, "Deletion Amount",
                     all_ ? "ALL" : std::to_string(request_->reference_count).c_str(), 0);
      observed_ = true;
    }
    tree_ = bp_revireraz_get_blob_tree(pool_);
    if (tree_ == nullptr) return bp_error_create_not_supported("3E9C51A2", "The pool has no BLOB tree open.");
    if (bp_blob_tag_get_length(&request_->tag) != bp_blob_tree_get_tag_width(tree_))
      return errstack_create(BP_ERR_TAG_LENGTH, "The tag argument is not the correct length.");
    const uint8_t* tag = bp_blob_tag_get_bytes(&request_->tag);
    if (request_->wait) {
      if (error_stack* e = bp_blob_tree_lock_tag(tree_, tag, BP_BLOB_LOCK_DELETE)) return e;
    } else {
      // A request that does not wait gets BP_ERR_BUSY instead of blocking.
      bool locked = false;
      if (error_stack* e = bp_blob_tree_try_lock_tag(tree_, tag, BP_BLOB_LOCK_DELETE, &locked)) return e;
      if (!locked) return errstack_create(BP_ERR_BUSY, "BLOB is in use by another operation.");
    }
    locked_ = true;
    // The frame holds the Delete lock by now, so this query, the later finds and the iterator all
    // pass BP_BLOB_UNLOCKED.
    if (error_stack* e = bp_blob_tree_query_blob(tree_, tag, BP_BLOB_UNLOCKED, found, references, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr))
      return e;
    if (observe_ != nullptr)
      bv_observe_add(observe_, "BLOB References", std::to_string(*references).c_str(), 0);
    if (!*found) {
      error_stack* e = errstack_create(BP_ERR_NOT_FOUND, "Internal reference #%s.", all_ ? "2C63ADEC" : "C0FE74EE");
      bp_error_add_blob_not_found(e, tag, bp_blob_tag_get_length(&request_->tag));
      return e;
    }
    return nullptr;
  }

  error_stack* end(error_stack* e) {
    if (e != nullptr) errstack_add(e, all_ ? "Error deleting all BLOB %s." : "Error deleting BLOB %s.",
                                   tag_text_.c_str());
    if (observed_) {
      error_stack* r = bv_observe_remove(observe_, "BLOB References", 0);
      errstack_discard(r);  // absent when the query was not reached
      e = errstack_chain(e, bv_observe_remove(observe_, "BLOB Tag", 0));
      e = errstack_chain(e, bv_observe_remove(observe_, "Deletion Amount", 0));
    }
    // The lock is given up after the observe lines are gone and before the operation ends; each
    // step runs only if begin() got that far.
    if (locked_) bp_blob_tree_unlock_tag(tree_, bp_blob_tag_get_bytes(&request_->tag), BP_BLOB_LOCK_DELETE);
    if (in_operation_) bp_transaction_end_operation(transaction_);
    bv_metrics_record_elapsed(all_ ? "delete BLOB (all references)" : "delete BLOB references", start_);
    return e;
  }

  bp_revireraz* pool() { return pool_; }
  bp_blob_tree* tree() { return tree_; }

 private:
  bp_transaction* transaction_;
  bv_log* log_;
  const bp_delete_request* request_;
  bool all_;
  uint64_t start_;
  bp_revireraz* pool_ = nullptr;
  bv_observe_t* observe_ = nullptr;
  bp_blob_tree* tree_ = nullptr;
  std::string tag_text_;
  bool in_operation_ = false;
  bool observed_ = false;
  bool locked_ = false;
};

error_stack* DeleteCounted(DeleteFrame* frame, bp_transaction* transaction, bv_log* log,
                           const bp_delete_request* request, bp_statistics_operation_t* op_stats) {
  bool found = false;
  uint64_t r_total = 0;
  if (error_stack* e = frame->begin(&found, &r_total)) return e;
  bp_revireraz* pool = frame->pool();
  bp_blob_tree* tree = frame->tree();
  uint64_t n = request->reference_count;
  // A request above the total is refused as a whole, before any count changes. A total of zero
  // passes, which lets the loop clear out BLOBs left without references.
  if (r_total != 0 && n > r_total) {
    error_stack* e = errstack_create(BP_ERR_INVALID_ARGUMENT, "Internal reference #70A670D8.");
    errstack_add(e, "The delete reference count argument is higher than the BLOB reference count.");
    return e;
  }
  const auto tenure = static_cast<uint64_t>(bp_revireraz_get_setting(pool, kBlobTenureThreshold));
  // At or above the tenure threshold the counts are no longer lowered: the call answers success
  // and changes nothing. The total can be 0 in here only with a threshold of 0, and then the
  // answer is not found.
  if (r_total >= tenure) {
    if (r_total != 0) return nullptr;
    error_stack* e = errstack_create(BP_ERR_NOT_FOUND, "Internal reference #C043AB70.");
    bp_error_add_blob_not_found(e, bp_blob_tag_get_bytes(&request->tag), bp_blob_tag_get_length(&request->tag));
    return e;
  }
  bp_session_journal* journal = bp_transaction_get_session_journal(transaction);
  bp_cluster_view* view = bp_transaction_get_cluster_view(transaction);
  if (journal != nullptr)
    if (error_stack* e = bp_session_journal_open_blob(journal, log, &request->tag)) return e;
  const uint8_t* tag = bp_blob_tag_get_bytes(&request->tag);
  error_stack* e = nullptr;
  // Each turn takes what it can from one BLOB. With 5 to delete and BLOBs of 3 and 4 references
  // found in that order, the first loses all 3 and leaves the tree, and the second goes from 4 to
  // 2.
  while (n > 0) {
    bp_blob* raw = nullptr;
    bool differs = false;
    if ((e = bp_blob_tree_find_blob(tree, tag, BP_BLOB_UNLOCKED, false, BP_BLOB_ITERATOR_COMPLETE_SET, log, &differs,
                                    &raw)))
      break;
    if (raw == nullptr) {
      // Finding fewer references than the query counted is an internal error; with a total of zero
      // it is just the end.
      if (r_total != 0) e = errstack_create(kInternal, "Internal reference #10982C8C.");
      break;
    }
    std::unique_ptr<bp_blob, BlobDeleter> blob(raw);
    const uint32_t r = bp_blob_get_blob_reference_count(blob.get());
    if (r >= tenure) BV_FAIL("Attempting to delete tenured BLOB.");
    const uint32_t h = static_cast<uint32_t>(std::min<uint64_t>(n, r));
    error_stack* step = nullptr;
    if (h < r) {
      const uint64_t start = bv_metrics_now();
      bp_blob_subtract_reference_counts(blob.get(), h, 0);
      step = bp_blob_flush(blob.get(), log);
      bv_metrics_record_elapsed("delete BLOB (update BLOB refcount)", start);
    } else {
      const uint64_t start = bv_metrics_now();
      const uint32_t l = bp_blob_get_blocklet_reference_count(blob.get());
      // The last BLOB references go together with the blocklet count l. The new counts are flushed
      // before the clusters are touched, and a failed flush skips the clusters, so no blocklet is
      // released for a BLOB that could not be written.
      bp_blob_subtract_reference_counts(blob.get(), h, l);
      step = bp_blob_flush(blob.get(), log);
      bv_metrics_record_elapsed("delete BLOB (update BLOB refcount)", start);
      if (step == nullptr && l != 0)
        step = bp_delete_blob_blocklets(pool, view, journal, transaction, blob.get(),
                                        bp_blob_get_blocklet_count(blob.get()), h, l, request->defer_compaction != 0,
                                        false, false, op_stats, log);
    }
    bool removed = false;
    if (step == nullptr) {
      // On success the BLOB's own totals are subtracted. When the blocklet run fails, it has taken
      // off the part it processed itself, so doing both would count that part twice.
      bp_delete_subtract_blob_statistics(pool, view, log, blob.get(), h, h >= r, op_stats);
      if (bp_blob_get_blob_reference_count(blob.get()) == 0) {
        step = bp_blob_tree_delete_blob(tree, blob.get(), log);
        removed = true;
      }
    }
    if (step != nullptr) {
      if ((e = HandleBlobFailure(tree, log, blob.get(), step, true, &removed))) break;
    }
    // A BLOB without references that stays in the tree would be found again
    // at once: end instead of looping on it.
    if (h == 0 && !removed) break;
    // h is 0 for a BLOB without references, which was removed without using up any of the request.
    n -= h;
  }
  if (journal != nullptr) e = errstack_chain(e, bp_session_journal_close_blob(journal, log, &request->tag));
  // BLOBs without references may have been removed on the way, but the caller is still told that
  // nothing was found.
  if (e == nullptr && r_total == 0) {
    e = errstack_create(BP_ERR_NOT_FOUND, "Internal reference #C043AB70.");
    bp_error_add_blob_not_found(e, tag, bp_blob_tag_get_length(&request->tag));
  }
  return e;
}

error_stack* DeleteAll(DeleteFrame* frame, bp_transaction* transaction, bv_log* log, const bp_delete_request* request,
                       bp_statistics_operation_t* op_stats) {
  bool found = false;
  uint64_t r_total = 0;
  if (error_stack* e = frame->begin(&found, &r_total)) return e;
  bp_revireraz* pool = frame->pool();
  bp_blob_tree* tree = frame->tree();
  bp_session_journal* journal = bp_transaction_get_session_journal(transaction);
  bp_cluster_view* view = bp_transaction_get_cluster_view(transaction);
  const uint8_t* tag = bp_blob_tag_get_bytes(&request->tag);
  if (journal != nullptr)
    if (error_stack* e = bp_session_journal_open_blob(journal, log, &request->tag)) return e;
  const auto tenure = static_cast<uint64_t>(bp_revireraz_get_setting(pool, kBlockletTenureThreshold));
  bp_blob_iterator* it = bp_blob_tree_iterator_create_tag(tree, tag, BP_BLOB_UNLOCKED, BP_BLOB_ITERATOR_ASCENDING);
  error_stack* e = nullptr;
  for (;;) {
    bp_blob* raw = nullptr;
    if ((e = bp_blob_tree_iterator_next(it, log, &raw)) || raw == nullptr) break;
    std::unique_ptr<bp_blob, BlobDeleter> blob(raw);
    const uint32_t references = bp_blob_get_blob_reference_count(blob.get());
    const uint32_t f = bp_blob_get_blocklet_reference_count(blob.get());
    // Both old counts were read before this, because the flush has to write zeros while the
    // cluster work still needs the amounts to drop.
    bp_blob_set_reference_counts(blob.get(), log, 0, 0);
    error_stack* step = bp_blob_flush(blob.get(), log);
    // Blocklet references at or above the threshold stay in the clusters; the BLOB leaves the tree
    // all the same.
    if (step == nullptr && f != 0 && f < tenure)
      step = bp_delete_blob_blocklets(pool, view, journal, transaction, blob.get(),
                                      bp_blob_get_blocklet_count(blob.get()), references, f,
                                      request->defer_compaction != 0, false, false, op_stats, log);
    bool removed = false;
    if (step == nullptr) {
      bp_delete_subtract_blob_statistics(pool, view, log, blob.get(), references, true, op_stats);
      step = bp_blob_tree_delete_blob(tree, blob.get(), log);
      removed = true;
    }
    // No flagging is asked for: the counts are zero by now, so a corrupt BLOB is removed and not
    // marked.
    if (step != nullptr && (e = HandleBlobFailure(tree, log, blob.get(), step, false, &removed))) break;
  }
  bp_blob_tree_iterator_destroy(it);
  if (journal != nullptr) e = errstack_chain(e, bp_session_journal_close_blob(journal, log, &request->tag));
  if (e == nullptr && r_total == 0) {
    e = errstack_create(BP_ERR_NOT_FOUND, "Internal reference #069A20CC.");
    bp_error_add_blob_not_found(e, tag, bp_blob_tag_get_length(&request->tag));
  }
  return e;
}

}  // namespace

void bp_delete_set_cancel_hook(bp_delete_cancel_hook hook, void* context) {
  // The context is stored first and ProcessBatch loads the hook first, so a thread that sees a
  // newly set hook also finds its context. The other order could call the hook with a context that
  // is not there yet.
  g_cancel_context.store(context);
  g_cancel_hook.store(hook);
}

error_stack* bp_delete_blob(bp_transaction* transaction, bv_log* log, const bp_delete_request* request,
                            bp_statistics_operation_t* op_stats) {
  BV_ASSERT(transaction != nullptr && request != nullptr, "NULL argument.");
  if (request->reference_count == 0) BV_FAIL("Reference count is zero.");
  bp_revireraz* pool = bp_transaction_get_revireraz(transaction);
  // Refused before anything is opened or locked, hence the message is added here and not by
  // DeleteFrame. A request that defers compaction is let through.
  if (request->defer_compaction == 0 && bp_states_get(bp_revireraz_get_states(pool), BP_STATES_COMPACT_DISABLED) == 1) {
    error_stack* e = errstack_create(BP_ERR_TEMPORARILY_UNAVAILABLE, "Compact operations are temporarily unavailable.");
    errstack_add(e, "Error deleting BLOB %s.", TagText(&request->tag).c_str());
    return e;
  }
  DeleteFrame frame(transaction, log, request, false);
  return frame.end(DeleteCounted(&frame, transaction, log, request, op_stats));
}

error_stack* bp_delete_blob_all(bp_transaction* transaction, bv_log* log, const bp_delete_request* request,
                                bp_statistics_operation_t* op_stats) {
  BV_ASSERT(transaction != nullptr && request != nullptr, "NULL argument.");
  DeleteFrame frame(transaction, log, request, true);
  return frame.end(DeleteAll(&frame, transaction, log, request, op_stats));
}

error_stack* bp_delete_all_blob_blocklets(bp_revireraz* pool, bp_cluster_view* view, bp_session_journal* journal,
                                          bp_transaction* transaction, bp_blob* blob, uint32_t blob_references,
                                          uint32_t blocklet_references, bool defer_compaction, bool reverse,
                                          bv_log* log) {
  // Passes statistics as true, so the gathered figures are subtracted on success too.
  return bp_delete_blob_blocklets(pool, view, journal, transaction, blob, bp_blob_get_blocklet_count(blob),
                                  blob_references, blocklet_references, defer_compaction, reverse, true, nullptr,
                                  log);
}

error_stack* bp_delete_blob_blocklets(bp_revireraz* pool, bp_cluster_view* view, bp_session_journal* journal,
                                      bp_transaction* transaction, bp_blob* blob, uint64_t count,
                                      uint32_t blob_references, uint32_t blocklet_references, bool defer_compaction,
                                      bool reverse, bool statistics, bp_statistics_operation_t* op_stats,
                                      bv_log* log) {
  BV_ASSERT(pool != nullptr && blob != nullptr, "NULL argument.");
  if (bp_revireraz_get_setting(pool, kReferenceCounting) == 0) return nullptr;
  // Zero ends here, so count - 1 in the warning below cannot wrap around.
  if (count == 0) return nullptr;
  if (view == nullptr)
    return bp_error_create_not_supported("5B0E7C11", "Dropping blocklet references needs a cluster view.");
  const uint64_t start = bv_metrics_now();
  Deletion d;
  d.pool = pool;
  d.view = view;
  d.journal = journal;
  d.transaction = transaction;
  d.blob = blob;
  d.n = count;
  d.blob_references = blob_references;
  d.blocklet_references = blocklet_references;
  d.defer_compaction = defer_compaction;
  d.reverse = reverse;
  d.op_stats = op_stats;
  d.log = log;
  d.settings = bp_revireraz_get_settings(pool);
  d.stats = bp_revireraz_get_statistics(pool);
  d.pool_hash_width = bp_revireraz_get_hash_width(pool);
  uint64_t collected = 0;
  ArrayPtr rest;
  error_stack* e = RunDeletion(&d, &collected, &rest);
  if (e != nullptr && errstack_code(e) == BP_ERR_CANCELLED) {
    // The remainder is kept only after the view was flushed. When that fails its error is dropped,
    // nothing is kept and the caller still gets the cancel.
    error_stack* f = bp_cluster_view_flush(view, log);
    if (f != nullptr) {
      errstack_destroy(f);
    } else {
      if (!rest) rest.reset(bv_array_create(sizeof(bp_sort_blocklet_t)));
      bp_delete_preserve_remainder(&d, rest.get(), collected);
    }
  }
  if (d.missing)
    BP_LOG(log, LOG_WARNING, "Error deleting BLOB %s blocklets %lu-%lu, some blocklets were missing. Ignored.",
           BlobTagText(blob).c_str(), 0ul, static_cast<unsigned long>(count - 1));
  // With statistics false a full success leaves the figures to the caller; after a failure the
  // processed part is subtracted here either way.
  if (e == nullptr && !statistics) {
    bv_metrics_record_elapsed("delete blocklets range", start);
    return nullptr;
  }
  // Scales the first four slots: 10 blocklets of 40000 bytes in all, released for 3 BLOB
  // references, become 30 and 120000. Each copy gave up a single reference, so its figures stay as
  // they are.
  for (size_t i = kInputBytes; i <= kFilteredBlocklets; ++i) d.list.v[i].value *= blob_references;
  bp_statistics_subtract_list(d.stats, log, d.list.v);
  // The statistics are written after a failure as well, and an error in writing them is joined to
  // the deletion's own.
  e = errstack_chain(e, bp_statistics_write(d.stats, log, bp_revireraz_get_statistics_file(pool)));
  bv_metrics_record_elapsed("delete blocklets range", start);
  return e;
}
