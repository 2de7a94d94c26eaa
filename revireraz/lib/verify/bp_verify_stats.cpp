// Statistics verification: contributions, disk usage and the correction.
#include "revireraz/lib/verify/bp_verify_stats.h"

#include <algorithm>
#include <vector>

#include "lib_brisvane_c/bv_quarantine.h"
#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_settings_data.h"
#include "revireraz/lib/admin/bp_states.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/blob/bp_blob.h"
#include "revireraz/lib/blob/bp_blob_tree.h"
#include "revireraz/lib/blob/bp_blob_tree_iter.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_progress.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_cache.h"
#include "revireraz/lib/cluster/bp_cluster_iterator.h"
#include "revireraz/lib/cluster/bp_cluster_ports.h"
#include "revireraz/lib/cluster/bp_cluster_view.h"
#include "revireraz/lib/index/bp_index.h"
#include "revireraz/lib/index/bp_master_journal.h"
#include "revireraz/lib/pipeline/bp_blob_header.h"

namespace {

// Setting numbers of two thresholds: a reference count at or above one makes a blocklet or a BLOB
// count as tenure.
constexpr uint32_t kSettingBlockletTenure = 50;
constexpr uint32_t kSettingBlobTenure = 59;

// A negative reading counts as nothing. Cast to uint64_t in the disk usage, a -1 would otherwise
// become a huge number.
int64_t at_least_zero(int64_t v) { return v < 0 ? 0 : v; }

}  // namespace

// Built once, on the first call, and shared from then on. The order is also the order in which
// bp_verify_statistics_fix logs its corrections.
const std::vector<uint32_t>& bp_verify_corrected_statistics() {
  static const std::vector<uint32_t> list = [] {
    std::vector<uint32_t> l = {
        BP_STAT_INPUT_BYTES, BP_STAT_INPUT_BLOCKLETS, BP_STAT_INPUT_BLOBS, BP_STAT_DATA_BYTES,
        BP_STAT_DATA_BLOCKLETS, BP_STAT_DATA_BLOBS, BP_STAT_DATA_BLOBS_FULL_BLOCKLET_HASHES, BP_STAT_TENURE_BYTES,
        BP_STAT_TENURE_BLOCKLETS, BP_STAT_TENURE_BLOBS, BP_STAT_FILTERED_BYTES, BP_STAT_FILTERED_BLOCKLETS,
        BP_STAT_FILTERED_BLOBS, BP_STAT_DUPLICATE_BYTES, BP_STAT_DUPLICATE_BLOCKLETS, BP_STAT_DELETED_BYTES,
        BP_STAT_DELETED_BLOCKLETS, BP_STAT_DELETED_CLUSTERS, BP_STAT_COMPRESS_INPUT_BYTES,
        BP_STAT_COMPRESS_OUTPUT_BYTES, BP_STAT_COMPRESS_BLOCKLETS, BP_STAT_COMPRESS_TOTAL_INPUT_BYTES,
        BP_STAT_COMPRESS_TOTAL_OUTPUT_BYTES, BP_STAT_COMPRESS_TOTAL_BLOCKLETS, BP_STAT_BUDGET_LIMITED_BYTES,
        BP_STAT_BUDGET_LIMITED_BLOCKLETS, BP_STAT_BUDGET_LIMITED_BLOBS, BP_STAT_DISK,
        BP_STAT_SERIALISED_PRE_DATA_BYTES, BP_STAT_SERIALISED_POST_DATA_BYTES,
        BP_STAT_FRAGMENTATION_SUM_CLUSTER_COUNT, BP_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT,
        BP_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES};
    // Each pair adds count consecutive ids: 220 + 10 + 22 + 3 * 16 = 300, which with the 33 single
    // ones above makes 333. The 22 for BP_STAT_BLOB_SIZE are the size classes 0 to 21 of
    // bp_verify_blob_statistics.
    const std::pair<uint32_t, uint32_t> arrays[] = {
        {BP_STAT_FRAGMENTATION, 220},           {BP_STAT_FRAGMENTATION_SUMMARY, 10},
        {BP_STAT_BLOB_SIZE, 22},                {BP_STAT_CLUSTER_USAGE_REFERENCED, 16},
        {BP_STAT_CLUSTER_USAGE_TRUNCATED, 16}, {BP_STAT_CLUSTER_USAGE_SERIALSED, 16}};
    for (const auto& [first, count] : arrays)
      for (uint32_t i = 0; i < count; ++i) l.push_back(first + i);
    return l;
  }();
  return list;
}

bp_statistics_t* bp_verify_statistics_snapshot(const bp_statistics_t* stats) {
  bp_statistics_t* s = bp_statistics_copy(stats);
  for (uint32_t id = 0; id < bp_statistics_counter_count(s); ++id)
    if (bp_statistics_get(s, id) < 0) bp_statistics_set(s, nullptr, id, 0);
  return s;
}

// Adds up the parts the pool has; a part whose getter gives null is left out. On a failure n keeps
// its old BP_STAT_DISK, since the total is stored only at the end.
error_stack* bp_verify_disk_usage(bp_revireraz* pool, bv_log* log, bp_cluster_view* view, bp_statistics_t* n) {
  uint64_t total = 0;
  if (bp_cluster_cache* cache = bp_revireraz_get_cluster_cache(pool)) {
    uint64_t clusters = 0;
    // With a view, the view gives the size; without one, the header log and, if there is one, the
    // cluster table are added up directly.
    if (view != nullptr) {
      if (error_stack* es = bp_cluster_view_disk_size(view, &clusters)) return es;
    } else {
      bp::ClusterHeaderLog* header_log = nullptr;
      if (error_stack* es = bp_cluster_cache_get_header_log(cache, &header_log)) return es;
      clusters = header_log->disk_size();
      if (bp::ClusterTable* table = bp_cluster_cache_get_cluster_table(cache)) clusters += table->disk_size();
    }
    total += clusters;
  }
  if (bp_blob_tree* tree = bp_revireraz_get_blob_tree(pool)) {
    uint64_t blobs = 0;
    if (error_stack* es = bp_blob_tree_get_size(tree, &blobs)) return es;
    total += blobs;
  }
  if (bp_index* index = bp_revireraz_get_index(pool)) total += bp_index_get_disk_size(index);
  if (bp_master_journal* master = bp_revireraz_get_master_journal(pool)) total += bp_master_journal_get_size(master);
  if (bv_quarantine* q = bp_revireraz_get_quarantine(pool))
    total += static_cast<uint64_t>(at_least_zero(bv_quarantine_get_disk_usage(q)));
  total += 2 * bp_settings_serialized_size(bp_revireraz_get_settings(pool));
  // States take 8 bytes each plus 20, counted twice: 10 states make 2 * 100 = 200. The statistics
  // below use the same sum once.
  if (bp_states* states = bp_revireraz_get_states(pool)) total += 2 * (8ULL * bp_states_count(states) + 20);
  if (bp_statistics_t* stats = bp_revireraz_get_statistics(pool))
    total += 8ULL * bp_statistics_counter_count(stats) + 20;
  total += 50;
  // This sets the counter to which bp_verify_cluster_statistics later adds each body's size, so it
  // has to come first; the other way round the bodies would be lost.
  bp_statistics_set(n, log, BP_STAT_DISK, static_cast<int64_t>(total));
  return nullptr;
}

// Counts one instance of a BLOB. Input, filtered and size counters are weighted by its references:
// 3 references to 100 bytes make 300 input bytes. Tenure and budget-limited count the instance
// once. BP_STAT_DATA_BLOBS is left to the caller, which sees when the tag changes.
void bp_verify_blob_statistics(bp_blob* blob, bv_log* log, const bp_settings_t* settings, bp_statistics_t* n) {
  const int64_t r = bp_blob_get_blob_reference_count(blob);
  const int64_t length = static_cast<int64_t>(bp_blob_get_length(blob));
  const int64_t blocklets = static_cast<int64_t>(bp_blob_get_blocklet_count(blob));
  const uint32_t flags = bp_blob_get_flags(blob);
  const bp_statistics_value list[] = {
      {BP_STAT_INPUT_BYTES, r * length},
      {BP_STAT_INPUT_BLOCKLETS, r * blocklets},
      {BP_STAT_INPUT_BLOBS, r},
      {BP_STAT_TENURE_BLOBS, r >= bp_settings_get_int(settings, kSettingBlobTenure) ? 1 : 0},
      {BP_STAT_FILTERED_BLOBS, (flags & BP_BLOB_FLAG_FILTERED) ? r : 0},
      {BP_STAT_BUDGET_LIMITED_BLOBS, (flags & BP_BLOB_FLAG_BUDGET_LIMITED) ? 1 : 0},
      {BP_STAT_END, 0}};
  bp_statistics_add_list(n, log, list);
  // Instances without this flag add nothing to the size classes and the non-linear segment
  // counters.
  if (flags & BP_BLOB_FLAG_NEW_STATS) {
    bp_statistics_add_blob_size(n, log, static_cast<uint64_t>(length), bp_blob_get_unique_cluster_count(blob));
    // The class is the smallest i with the length below 2^i MiB. One byte less than 1 MiB is class
    // 0, exactly 1 MiB is class 1, 3 MiB is class 2, and from 2^20 MiB up the preset 21 stays.
    uint32_t size_class = 21;
    for (uint32_t i = 0; i <= 20; ++i)
      if (static_cast<uint64_t>(length) < (1ULL << i) * 1048576ULL) {
        size_class = i;
        break;
      }
    const bp_statistics_value sizes[] = {
        {BP_STAT_BLOB_SIZE + size_class, r},
        {BP_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES, r * length},
        {BP_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT, r * static_cast<int64_t>(bp_blob_get_discontinuity_count(blob))},
        {BP_STAT_END, 0}};
    bp_statistics_add_list(n, log, sizes);
  }
}

void bp_verify_cluster_statistics(bp_cluster* cluster, bv_log* log, const bp_settings_t* settings,
                                  bp_statistics_t* n) {
  const int64_t tenure = bp_settings_get_int(settings, kSettingBlockletTenure);
  int64_t data_blocklets = 0, data_bytes = 0, deleted_blocklets = 0, deleted_bytes = 0, duplicate_blocklets = 0,
          duplicate_bytes = 0, tenure_blocklets = 0, tenure_bytes = 0, filtered_blocklets = 0, filtered_bytes = 0,
          budget_blocklets = 0, budget_bytes = 0, compress_blocklets = 0, compress_in = 0, compress_out = 0,
          total_blocklets = 0, total_in = 0, total_out = 0, pre = 0, post = 0;
  const uint32_t count = bp_cluster_get_blocklet_count(cluster);
  for (uint32_t i = 0; i < count; ++i) {
    const bp_cluster_blocklet_info b = bp_cluster_get_blocklet_info(cluster, i);
    const int64_t c = b.reference_count, q = b.length, u = b.input_length, z = b.serialised_length;
    const bool compressed = (b.flags & BLOCKLET_COMPRESSED) != 0;
    // A blocklet with no references is deleted: it adds its serialised length to the deleted bytes
    // and nothing to the data, budget, pre and post sums.
    if (c > 0) {
      ++data_blocklets;
      data_bytes += q;
      // Uncompressed data is taken with 4 bytes more than its input length. For u = 1000 and z =
      // 600 a compressed blocklet adds 1004 before and 600 after, an uncompressed one 1004 to
      // both.
      pre += u + 4;
      post += compressed ? z : u + 4;
      if (b.flags & BLOCKLET_BUDGET_LIMITED) {
        ++budget_blocklets;
        budget_bytes += q;
      }
      if (compressed) {
        ++compress_blocklets;
        compress_in += u + 4;
        compress_out += z;
      }
    } else {
      ++deleted_blocklets;
      deleted_bytes += z;
    }
    // Outside the branch above, so a duplicated blocklet counts even when nothing refers to it any
    // more.
    if (b.flags & BLOCKLET_DUPLICATED) {
      ++duplicate_blocklets;
      duplicate_bytes += q;
    }
    // The two cases exclude each other. With a tenure of 10, 12 references to 100 bytes count as
    // one tenure blocklet of 100 bytes; a metadata blocklet of 100 bytes with 3 references counts
    // as 3 filtered blocklets and 300 bytes.
    if (c >= tenure) {
      ++tenure_blocklets;
      tenure_bytes += q;
    } else if (b.flags & BLOCKLET_META_DATA) {
      filtered_blocklets += c;
      filtered_bytes += q * c;
    }
    // The total counters include deleted blocklets, unlike the compress counters above, which need
    // a reference.
    if (compressed) {
      ++total_blocklets;
      total_in += u + 4;
      total_out += z;
    }
  }
  const bp_statistics_value list[] = {
      {BP_STAT_DATA_BLOCKLETS, data_blocklets},
      {BP_STAT_DATA_BYTES, data_bytes},
      {BP_STAT_DELETED_BLOCKLETS, deleted_blocklets},
      {BP_STAT_DELETED_BYTES, deleted_bytes},
      {BP_STAT_DELETED_CLUSTERS, deleted_blocklets > 0 ? 1 : 0},
      {BP_STAT_DUPLICATE_BLOCKLETS, duplicate_blocklets},
      {BP_STAT_DUPLICATE_BYTES, duplicate_bytes},
      {BP_STAT_TENURE_BLOCKLETS, tenure_blocklets},
      {BP_STAT_TENURE_BYTES, tenure_bytes},
      {BP_STAT_FILTERED_BLOCKLETS, filtered_blocklets},
      {BP_STAT_FILTERED_BYTES, filtered_bytes},
      {BP_STAT_BUDGET_LIMITED_BLOCKLETS, budget_blocklets},
      {BP_STAT_BUDGET_LIMITED_BYTES, budget_bytes},
      {BP_STAT_COMPRESS_BLOCKLETS, compress_blocklets},
      {BP_STAT_COMPRESS_INPUT_BYTES, compress_in},
      {BP_STAT_COMPRESS_OUTPUT_BYTES, compress_out},
      {BP_STAT_COMPRESS_TOTAL_BLOCKLETS, total_blocklets},
      {BP_STAT_COMPRESS_TOTAL_INPUT_BYTES, total_in},
      {BP_STAT_COMPRESS_TOTAL_OUTPUT_BYTES, total_out},
      {BP_STAT_SERIALISED_PRE_DATA_BYTES, pre},
      {BP_STAT_SERIALISED_POST_DATA_BYTES, post},
      {BP_STAT_DISK, static_cast<int64_t>(bp_cluster_get_stored_body_size(cluster))},
      {BP_STAT_END, 0}};
  bp_statistics_add_list(n, log, list);
  bp_statistics_add_grouped(n, log, BP_STAT_CLUSTER_USAGE_REFERENCED, bp_cluster_get_referenced_bytes(cluster), 1);
  bp_statistics_add_grouped(n, log, BP_STAT_CLUSTER_USAGE_TRUNCATED, bp_cluster_get_used_end(cluster), 1);
  bp_statistics_add_grouped(n, log, BP_STAT_CLUSTER_USAGE_SERIALSED, bp_cluster_get_body_end(cluster), 1);
}

// Works in two passes: n is first turned from the recount into the target values, then p is
// compared with it and overwritten. After the call n no longer holds the recount.
void bp_verify_statistics_fix(bv_log* log, const bp_statistics_t* s, bp_statistics_t* p, bp_statistics_t* n,
                              uint64_t* fixed) {
  const std::vector<uint32_t>& ids = bp_verify_corrected_statistics();
  for (uint32_t id : ids) {
    // With N 10, P 3 and S 8 the target is 5; with N 2, P 1 and S 6 the sum is -3 and 0 is stored.
    const int64_t v = at_least_zero(bp_statistics_get(n, id)) + at_least_zero(bp_statistics_get(p, id)) -
                      at_least_zero(bp_statistics_get(s, id));
    bp_statistics_set(n, log, id, v < 0 ? 0 : v);
  }
  uint64_t differed = 0;
  for (uint32_t id : ids) {
    // P is read as it stands here, so a negative counter whose target is 0 counts as differing and
    // is corrected.
    const int64_t was = bp_statistics_get(p, id), should = bp_statistics_get(n, id);
    if (was == should) continue;
    char name[160];
    if (!bp_statistics_name(id, name)) std::snprintf(name, sizeof name, "BP_STAT_???");
    BP_LOG(log, LOG_DEBUG, "Statistic %s was %ld should be %ld. Fixed.", name, static_cast<long>(was),
           static_cast<long>(should));
    ++differed;
  }
  if (differed > 0) {
    for (uint32_t id : ids) bp_statistics_set(p, log, id, bp_statistics_get(n, id));
    BP_LOG(log, LOG_DEBUG, "%lu statistics were incorrect. Fixed.", static_cast<unsigned long>(differed));
  }
  if (fixed) *fixed = differed;
}

error_stack* bp_verify_statistics(bp_transaction* transaction, bv_log* log) {
  bp_revireraz* pool = bp_transaction_get_revireraz(transaction);
  bp_cluster_view* view = bp_transaction_get_cluster_view(transaction);
  bv_observe_t* observe = bp_transaction_get_observe(transaction);
  bp_statistics_t* p = bp_revireraz_get_statistics(pool);
  const bp_settings_t* settings = bp_revireraz_get_settings(pool);
  bp_statistics_t* n = bp_statistics_create();
  // Taken before anything is counted: a store or delete during the recount changes p but not s,
  // and P - S carries it into the correction.
  bp_statistics_t* s = bp_verify_statistics_snapshot(p);
  BP_LOG(log, LOG_NOTICE, "Verifying statistics...");
  error_stack* es = bp_verify_disk_usage(pool, log, view, n);
  // BLOBs, lowest tag first; each tag counts once in BP_STAT_DATA_BLOBS.
  if (!es) {
    bp_blob_iterator* it = bp_blob_tree_iterator_create(bp_revireraz_get_blob_tree(pool), nullptr, BP_BLOB_UNLOCKED);
    bv_progress* progress =
        bp_progress_create(log, "Verifying BLOB statistics", bp_blob_tree_iterator_count(it), observe);
    bp_progress_start(progress);
    std::vector<uint8_t> previous;
    uint64_t done = 0;
    while (!es) {
      bp_blob* blob = nullptr;
      // Both a failure and the end of the tree leave the loop here; the end is a null blob with es
      // still null.
      if ((es = bp_blob_tree_iterator_next(it, log, &blob)) || blob == nullptr) break;
      std::vector<uint8_t> tag(bp_blob_get_tag_length(blob));
      bp_blob_get_tag(blob, tag.data());
      // Instances of one tag follow each other, so a comparison with the previous tag is enough:
      // tags A, A, B give 2 data BLOBs, while the call below counts all three instances. The
      // full-hash flag is taken from a tag's first instance.
      if (done == 0 || tag != previous) {
        bp_statistics_add(n, log, BP_STAT_DATA_BLOBS, 1);
        if (bp_blob_test_flag(blob, BP_BLOB_FLAG_FULL_HASH))
          bp_statistics_add(n, log, BP_STAT_DATA_BLOBS_FULL_BLOCKLET_HASHES, 1);
        previous = tag;
      }
      bp_verify_blob_statistics(blob, log, settings, n);
      bp_blob_destroy(blob);
      // A cancel arrives as an error: it ends this loop, skips the clusters and the correction,
      // and so leaves p as it was.
      es = bp_progress_check_cancel(progress, ++done);
    }
    bp_progress_finish(progress, es);
    bp_progress_destroy(progress);
    bp_blob_tree_iterator_destroy(it);
  }
  // Clusters.
  if (!es && view != nullptr) {
    bp_cluster_iterator* it = nullptr;
    es = bp_cluster_iterator_create_existing(view, &it);
    uint64_t total = 0;
    if (!es) es = bp_cluster_iterator_count(it, &total);
    // Created even when the iterator or its count failed, so that finish is handed that error.
    bv_progress* progress = bp_progress_create(log, "Verifying blocklet statistics", total, observe);
    bp_progress_start(progress);
    uint64_t done = 0;
    while (!es) {
      uint32_t number = 0;
      if ((es = bp_cluster_iterator_next(it, &number)) || number == 0) break;
      bp_cluster* cluster = nullptr;
      if ((es = bp_cluster_view_check_out(view, log, number, BP_CHECK_OUT_NO_AGING, &cluster))) break;
      // A number whose check-out gives no cluster and no error is passed over but still counts as
      // progress.
      if (cluster != nullptr) {
        bp_verify_cluster_statistics(cluster, log, settings, n);
        // The cluster goes back before the cancel check, so a cancelled run leaves none checked
        // out.
        if ((es = bp_cluster_view_check_in(view, cluster, false))) break;
      }
      es = bp_progress_check_cancel(progress, ++done);
    }
    bp_progress_finish(progress, es);
    bp_progress_destroy(progress);
    if (it) bp_cluster_iterator_destroy(it);
  }
  // A recount that stopped half way would write counters that are too low, hence the correction
  // only when no step failed.
  if (!es) bp_verify_statistics_fix(log, s, p, n, nullptr);
  bp_statistics_destroy(n);
  bp_statistics_destroy(s);
  return es;
}
