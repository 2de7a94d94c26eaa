/*
 * Stores a BLOB from blocklets that arrive already cut and hashed. StoreData or
 * bp_store_parsed_match looks for a copy in a cluster; a hit goes to
 * bp_store_parsed_match_in_cluster and new data to bp_store_parsed_add_new, and both record a BLOB
 * entry through Append and move the offset through Advance. These steps share the store's single
 * held cluster, its role and one index cycle lock. Create begins an operation on the transaction,
 * finish or cancel closes the BLOB, and destroy ends the operation, in that order. A separate
 * function raises the reference count of a BLOB already in the tree, and StoreParsedHandle wraps a
 * store for its owner.
 */
#include "revireraz/lib/pipeline/bp_store_parsed.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/miscsys.h"
#include "revireraz/lib/admin/bp_access.h"
#include "revireraz/lib/admin/bp_flush.h"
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
#include "revireraz/lib/blob/bp_delete.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_blocklets.h"
#include "revireraz/lib/cluster/bp_cluster_cache.h"
#include "revireraz/lib/cluster/bp_cluster_iterator.h"
#include "revireraz/lib/cluster/bp_cluster_view.h"
#include "revireraz/lib/index/bp_blocklet_matcher.h"
#include "revireraz/lib/index/bp_index.h"
#include "revireraz/lib/pipeline/bp_blob_blocklet.h"
#include "revireraz/lib/pipeline/bp_blob_budget.h"
#include "revireraz/lib/pipeline/bp_blob_header.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/pipeline/bp_blocklet_filter.h"

namespace {

// Setting numbers read here.
constexpr uint64_t kMaximumBlockletLength = 4;
constexpr uint64_t kBlobTag = 7;
constexpr uint64_t kReferenceCounting = 8;
constexpr uint64_t kDuplicateThreshold = 45;
constexpr uint64_t kBlobStoresFullHash = 107;
constexpr uint64_t kStoreCompactClusters = 156;

// The value of setting kBlobTag under which bp_store_parsed_increment_reference_count refuses to
// work, before it begins an operation on the transaction.
constexpr int64_t kSequenceTags = 2;
constexpr uint32_t kCandidateStep = 10240;
// The lookups of an ordinary store. The fast path passes a subset, and a store that skips
// deduplication is left with the current cluster alone.
constexpr uint32_t kAllModes =
    BP_MATCH_CURRENT_CLUSTER | BP_MATCH_INDEX_MEMORY | BP_MATCH_CLUSTER_CACHE | BP_MATCH_INDEX_DISK;
// Cluster-table flag: blocklets of the cluster may have been lost.
constexpr uint32_t kTableCheckBlocklets = 16;

// The role of the held cluster; kNone goes with held being null. ChooseCluster reuses the held
// cluster without a new check-out just in role kAdd, so a match, which sets kMatch, makes the next
// add choose a cluster afresh. A cluster in role kQuery is checked in before
// bp_store_parsed_match_or_add starts its lookup.
enum class Slot { kNone, kMatch, kAdd, kQuery };

// The buffer has one character more than the digits need, as room for a terminator, and the resize
// drops it again: 16 bytes use a buffer of 33 characters and give a text of 32.
std::string Hex(const uint8_t* bytes, uint64_t n) {
  std::string text(2 * n + 1, '\0');
  bp_tag_bytes_to_hex(bytes, n, text.data());
  text.resize(2 * n);
  return text;
}

}  // namespace

// State of one store. It holds at most one cluster and one cycle lock at a time, and it owns the
// BLOB until finish or cancel destroys it and sets blob to null. The magic values at both ends let
// bp_store_parsed_check notice a wrong or overwritten pointer.
struct bp_parsed_store {
  uint32_t magic1 = BP_PARSED_STORE_MAGIC1;
  bp_transaction* transaction = nullptr;
  bp_revireraz* pool = nullptr;
  bp_cluster_view* view = nullptr;
  bp_session_journal* journal = nullptr;
  const bp_settings_t* settings = nullptr;
  bp_statistics_t* stats = nullptr;
  bp_index* index = nullptr;
  uint64_t hash_width = 0;
  bp_blob_budget* budget = nullptr;
  bv_array* candidates = nullptr;
  bp_store_flags options;
  // How many references this store takes at once. Input statistics are scaled by it as well, so
  // one pass with a count of 3 is counted like three stores of the same data.
  uint32_t multiplier = 1;
  bool skip_compression = false;
  // Whether BLOB entries keep the full hash or just 8 bytes of it. Pattern blocklets need the full
  // hash, see StorePattern.
  bool full_hash = false;
  bool reference_counting = true;
  uint32_t duplicate_threshold = 0;
  bp_cluster* held = nullptr;
  Slot slot = Slot::kNone;
  // Cluster of the last query that found something, 0 before that. The next query looks there
  // first, before it asks the matcher.
  uint32_t query_number = 0;
  // Lowest and highest cluster number named by the BLOB's entries, both 0 until an entry names a
  // cluster. Finish writes them into the BLOB.
  uint32_t lowest = 0;
  uint32_t highest = 0;
  bp_blob* blob = nullptr;
  uint64_t offset = 0;
  // Highest offset reached so far, which is not the same as offset once the caller has moved
  // backwards with bp_store_parsed_set_offset.
  uint64_t length = 0;
  bool filtered = false;
  bool budget_limited = false;
  // Set after a failure; together with stored it ends the store. Calls that add data assert that
  // neither is set, and destroy asserts that at least one is.
  bool error = false;
  bool stored = false;
  bool compact_clusters = false;
  bp_statistics_operation_t op{};
  uint64_t input_bytes = 0;
  uint64_t holes = 0;
  uint64_t patterns = 0;
  uint64_t added = 0;
  bp_blocklet_filter* filter = nullptr;
  std::unique_ptr<bp::BlobFilterView> filter_view;
  std::unique_ptr<bp::ClusterViewMatchView> match_view;
  bp_blocklet_matcher_env env{};
  bp_cycle_lock lock{};
  uint32_t magic2 = BP_PARSED_STORE_MAGIC2;
};

namespace {

using Store = bp_parsed_store;

bp::BlobBudget* Budget(Store* s) { return bp_blob_budget_port(s->budget); }

// Both tests are assertions and not returned errors: using a store after it failed or ended is a
// mistake in the calling code, which has bp_store_parsed_is_done to ask beforehand.
void Refuse(Store* s, const char* done_text) {
  BV_ASSERT(!s->error, "Attempt to continue on error.");
  BV_ASSERT(!s->stored, "%s", done_text);
}
void RefuseFile(Store* s) { Refuse(s, "The file has already been stored/cancelled."); }

bool Locked(Store* s) { return bp_cycle_lock_is_locked(&s->lock); }
// Does nothing when no cycle is locked, so the error paths can call it without tracking whether
// the lock was taken.
void Unlock(Store* s, bv_log* log) {
  if (Locked(s)) bp_index_unlock_cycle(s->index, log, &s->lock);
}

// Checks the held cluster in, adding its operation figures to the store's.
error_stack* CheckInAll(Store* s) {
  if (s->held == nullptr) return nullptr;
  uint64_t uncompressed = 0, stored = 0;
  bp_cluster_get_added_bytes(s->held, &uncompressed, &stored);
  // Cleared once read, so that the same bytes are not added to the operation a second time when
  // this cluster is held again later.
  bp_cluster_clear_added_bytes(s->held);
  bp_statistics_operation_add(&s->op, 0, uncompressed, stored);
  // The store forgets the cluster before the check-in is tried. Even if that call fails, a later
  // CheckInAll finds nothing held and does not hand the same cluster back twice.
  bp_cluster* c = s->held;
  s->held = nullptr;
  s->slot = Slot::kNone;
  return bp_cluster_view_check_in(s->view, c, false);
}

// Never waits for a cycle while a cluster is held: tries first, and when
// the cycle is busy checks everything in and then waits.
error_stack* bp_store_parsed_lock_cycle(Store* s, bv_log* log, const uint8_t* hash) {
  // A cycle that is already locked is taken as the right one and the hash is not compared, so
  // callers must unlock before they move on to a different hash. On success the held cluster may
  // be gone, because waiting checks it in; callers that still need it have to look at held again.
  if (Locked(s)) return nullptr;
  if (s->held != nullptr) {
    if (bp_index_try_lock_cycle(s->index, hash, &s->lock)) return nullptr;
    if (error_stack* e = CheckInAll(s)) return e;
  }
  return bp_index_lock_cycle(s->index, log, hash, &s->lock);
}

// Holds cluster number in the given role: the held one when it matches,
// else the others are checked in and it is checked out.
error_stack* Hold(Store* s, bv_log* log, uint32_t number, Slot role, bool complete) {
  if (s->held != nullptr && bp_cluster_get_number(s->held) == number) {
    s->slot = role;
    // The cluster is held but not completely loaded, for example after a query. Adding needs the
    // complete form, so it is upgraded in place and not checked in and out again.
    if (complete && !bp_cluster_is_complete(s->held)) return bp_cluster_view_check_out_new(s->view, log, s->held);
    return nullptr;
  }
  if (error_stack* e = CheckInAll(s)) return e;
  bp_cluster* c = nullptr;
  if (error_stack* e = bp_cluster_view_check_out(s->view, log, number, complete ? BP_CHECK_OUT_COMPLETE : 0, &c))
    return e;
  // A check-out can succeed without handing over a cluster. That becomes an error of its own here,
  // so that callers may use held without a null test after Hold returns null.
  if (c == nullptr) return errstack_create(BP_ERR_TEMPORARILY_UNAVAILABLE, "Cluster %u is not available.", number);
  s->held = c;
  s->slot = role;
  return nullptr;
}

// Cluster 0 means an entry without a cluster, such as a pattern, and does not count. Since 0 also
// marks an unset lowest, the first real number sets both ends: clusters 7, 3 and 9 leave a range
// of 3 to 9.
void CountRange(Store* s, uint32_t cluster) {
  if (cluster == 0) return;
  if (s->lowest == 0 || cluster < s->lowest) s->lowest = cluster;
  if (cluster > s->highest) s->highest = cluster;
}

// The first byte range check of every path: the BLOB takes no second
// blocklet over bytes it already has.
error_stack* CheckFree(Store* s, uint64_t length) {
  if (!bp_blob_range_is_free(s->blob, s->offset, length))
    return errstack_create(BP_ERR_NOT_SUPPORTED, "Store does not support overwriting data.");
  return nullptr;
}

// Adds one entry at the current offset, but does not move the offset; the caller does that with
// Advance afterwards. The counters and the cluster range change after the BLOB has accepted the
// entry, so a refused entry leaves them as they were.
error_stack* Append(Store* s, bv_log* log, uint32_t cluster, uint32_t pattern, const bp_blocklet_hash* hash,
                    uint32_t size, uint64_t length, uint8_t flags) {
  if (error_stack* e = CheckFree(s, length)) return e;
  // The entry takes a 32-bit length. Without this test a length of 4294967296 would be cast to 0
  // and the entry would cover nothing.
  if (length > UINT32_MAX) return errstack_create(BP_ERR_INVALID_ARGUMENT, "Blocklet length too long.");
  if (error_stack* e = bp_blob_add_blocklet(s->blob, s->offset, cluster, pattern, bp_blocklet_hash_bytes(hash),
                                            bp_blocklet_hash_width(hash), size, static_cast<uint32_t>(length),
                                            flags, log))
    return e;
  if (flags & BP_BLOB_BLOCKLET_HOLE) ++s->holes;
  if (flags & BP_BLOB_BLOCKLET_PATTERN) ++s->patterns;
  if (flags & BP_BLOB_BLOCKLET_NEW) ++s->added;
  CountRange(s, cluster);
  // The filter learns of entries that name a cluster and carry at least 16 hash bytes. Patterns
  // have cluster 0 and are left out, as are shorter hashes.
  if (s->filter != nullptr && cluster != 0 && bp_blocklet_hash_width(hash) >= 16)
    bp_blocklet_filter_add_hash(s->filter, bp_blocklet_hash_bytes(hash), bp_blocklet_hash_width(hash), cluster);
  return nullptr;
}

// Moves on by the bytes the entry covers in the BLOB. Example: 100 bytes at 0, then 50 at 500,
// give offset 550 and length 550; going back to 100 and storing 400 there gives offset 500, while
// length stays 550.
void Advance(Store* s, uint64_t span) {
  s->offset += span;
  s->length = std::max(s->length, s->offset);
  bp_blob_budget_add_bytes(s->budget, span);
}

// Counts input by the original size of the blocklet times the reference count: 1000 bytes stored
// with a multiplier of 3 count as 3 blocklets and 3000 bytes. Metadata is counted a second time
// under the filtered figures. The bytes written are not known here; CheckInAll adds them from the
// cluster.
void AddInput(Store* s, bv_log* log, uint64_t input_length, bool meta) {
  const int64_t m = s->multiplier;
  bp_statistics_add(s->stats, log, BP_STAT_INPUT_BLOCKLETS, m);
  bp_statistics_add(s->stats, log, BP_STAT_INPUT_BYTES, m * static_cast<int64_t>(input_length));
  if (meta) {
    bp_statistics_add(s->stats, log, BP_STAT_FILTERED_BLOCKLETS, m);
    bp_statistics_add(s->stats, log, BP_STAT_FILTERED_BYTES, m * static_cast<int64_t>(input_length));
  }
  s->input_bytes += s->multiplier * input_length;
  bp_statistics_operation_add(&s->op, s->multiplier * input_length, 0, 0);
}

// The hash check, the hard termination and the 1 MiB progress step.
error_stack* Progress(Store* s, bv_log* log, uint64_t length) {
  // A hard termination does the least that leaves a marked BLOB behind: it is flagged as
  // cancelled, no longer partial, and flushed, and errors on the way are dropped. Setting stored
  // makes the rollback in Failed return at once, so no lengthy clean-up starts from here.
  if (ms_hard_termination_requested()) {
    errstack_discard(CheckInAll(s));
    bp_blob_set_flag(s->blob, log, BP_BLOB_FLAG_CANCELLED, true);
    bp_blob_set_flag(s->blob, log, BP_BLOB_FLAG_PARTIAL, false);
    errstack_discard(bp_blob_flush(s->blob, log));
    s->stored = true;
    error_stack* e = errstack_create(BP_ERR_CANCELLED, "Internal reference #B78A38F3.");
    errstack_add(e, "Hard terminating, operation cancelled.");
    return e;
  }
  // The dearer tests below run when the pool reports that enough bytes have passed. Between these
  // steps a soft termination or a filling disk goes unnoticed, while the hard termination above is
  // tested on each call.
  if (!bp_revireraz_count_progress(s->pool, length)) return nullptr;
  if (ms_soft_termination_requested()) {
    error_stack* e = errstack_create(BP_ERR_CANCELLED, "Internal reference #1FD3315D.");
    errstack_add(e, "Soft terminating, operation cancelled.");
    return e;
  }
  if (error_stack* e = bp_revireraz_check_disk_usage(s->pool)) return e;
  return bp_revireraz_write_statistics(s->pool, log);
}

// Just these two flags go into the BLOB entry. Properties of the stored bytes, such as collided or
// incompressible, belong to the cluster's record and are set by ClusterFlags.
uint8_t EntryFlags(const bp_parsed_blocklet* b) {
  uint8_t flags = 0;
  if (b->flags & BP_PARSED_BLOCKLET_META_DATA) flags |= BP_BLOB_BLOCKLET_META_DATA;
  if (b->flags & BP_PARSED_BLOCKLET_HOLE) flags |= BP_BLOB_BLOCKLET_HOLE;
  return flags;
}

error_stack* bp_store_parsed_add_new(Store* s, bv_log* log, const bp_parsed_blocklet* b, bool indexed,
                                     bool budget_limited, bool quiet, bool update_entry);

// A copy of a blocklet that reached the duplicate threshold, written into
// another cluster so that one damaged cluster cannot lose it.
error_stack* WriteDuplicate(Store* s, bv_log* log, uint32_t number, uint32_t n) {
  const bp_cluster_blocklet_info info = bp_cluster_get_blocklet_info(s->held, n);
  // The original is marked before the copy exists. bp_store_parsed_match_in_cluster tests this
  // flag, so later matches over the threshold do not write further copies.
  bp_cluster_change_blocklet_flags(s->held, n, BLOCKLET_DUPLICATED, true);
  uint64_t word = 0;  // the header's prefix: the first 8 hash bytes, little-endian
  // The loop starts with byte 7, which ends up in the top bits: hash bytes 01 02 03 04 05 06 07 08
  // give 0x0807060504030201.
  for (int i = 7; i >= 0; --i) word = (word << 8) | info.hash[i];
  if (error_stack* e = CheckInAll(s)) return e;
  std::vector<uint8_t> data;
  if (error_stack* e = bp_compare_blocklets_read_data(s->view, log, number, word, &data)) return e;
  bp_cluster* c = nullptr;
  bool duplicate = false;
  if (error_stack* e = bp_cluster_view_check_out_for_store(s->view, log, info.hash, false, &c, &duplicate)) return e;
  // The copy must go to a cluster without this hash, or it would land beside the blocklet it is
  // meant to back up. The check-out was asked not to allow a cluster that already has it.
  BV_ASSERT(!duplicate && bp_cluster_find_blocklet(c, info.hash) < 0, "Shouldn't match a full hash.");
  s->held = c;
  s->slot = Slot::kAdd;
  if (bp_cluster_get_blocklet_count(c) != 0) bp_statistics_add(s->stats, log, BP_STAT_STORED_CLUSTER_NOT_EMPTY, 1);
  const bool meta = (info.flags & BLOCKLET_META_DATA) != 0;
  uint32_t flags = BLOCKLET_DUPLICATE | (meta ? BLOCKLET_META_DATA : 0);
  if (info.flags & BLOCKLET_INCOMPRESSIBLE) flags |= BLOCKLET_INCOMPRESSIBLE;
  // The copy starts with a reference count of 1, whatever the store's multiplier is. The BLOB's
  // entry keeps naming the original, and the references stay there too.
  const bool ok = bp_cluster_add_blocklet(c, s->stats, BP_CLUSTER_OWN_COMPRESSION, data.data(),
                                          static_cast<uint32_t>(data.size()), info.input_length, info.hash, flags, 1,
                                          log);
  BV_ASSERT(ok, "Couldn't add blocklet?");
  // Read before the lock below is taken: waiting for the cycle may check the cluster in, and c
  // must not be used after that.
  const uint32_t copy_number = bp_cluster_get_number(c);
  bp_blob_budget_checkout_cluster(s->budget, copy_number);
  if (error_stack* e = bp_store_parsed_lock_cycle(s, log, info.hash)) return e;
  error_stack* e = bp_index_add_entry(s->index, log, &s->lock, copy_number, info.hash);
  Unlock(s, log);
  if (e != nullptr) return e;
  bp_statistics_add(s->stats, log, BP_STAT_DUPLICATE_BLOCKLETS, 1);
  bp_statistics_add(s->stats, log, BP_STAT_DUPLICATE_BYTES, info.input_length);
  if (meta) {
    bp_statistics_add(s->stats, log, BP_STAT_FILTERED_BLOCKLETS, 1);
    bp_statistics_add(s->stats, log, BP_STAT_FILTERED_BYTES, info.input_length);
  }
  return nullptr;
}

// Records blocklet n of the held cluster as this blocklet's match.
error_stack* bp_store_parsed_match_in_cluster(Store* s, bv_log* log, const bp_parsed_blocklet* b, uint32_t n) {
  bp_cluster* c = s->held;
  BV_ASSERT(c != nullptr, "No cluster for the match.");
  BV_ASSERT(bp_blocklet_hash_width(&b->hash) == s->hash_width, "Hash width conflict.");
  const bp_cluster_blocklet_info info = bp_cluster_get_blocklet_info(c, n);
  // Compares the full hash, not a prefix, since from here on the BLOB depends on this record.
  BV_ASSERT(std::memcmp(info.hash, bp_blocklet_hash_bytes(&b->hash), s->hash_width) == 0,
            "Passed incorrect cluster/record.");
  const uint32_t number = bp_cluster_get_number(c);
  uint64_t span = b->unfiltered_length;
  const bool meta = (b->flags & BP_PARSED_BLOCKLET_META_DATA) != 0;
  // A caller that knows just the hash may leave both lengths 0; the entry then covers the length
  // found in the cluster, for example 32768 bytes. Metadata is left out of this rule because a
  // span of 0 is correct for it: it takes up no bytes of the BLOB.
  if (b->length == 0 && !meta && span == 0) span = info.length;
  // The entry comes before the reference count. If the BLOB refuses it, the cluster has not been
  // given references that nothing would take back.
  if (error_stack* e = Append(s, log, number, 0, &b->hash, info.length, span, EntryFlags(b))) return e;
  s->slot = Slot::kMatch;
  bp_blob_budget_checkout_cluster(s->budget, number);
  Advance(s, span);
  const bool cluster_meta = (info.flags & BLOCKLET_META_DATA) != 0;
  if (!s->reference_counting) {
    // Without reference counting the count is a mere sign of use: it is set to 1 and not raised,
    // and the copy made at the duplicate threshold does not apply.
    bp_cluster_set_blocklet_reference_count(c, s->stats, log, n, 1, nullptr);
    AddInput(s, log, info.input_length, cluster_meta);
    return nullptr;
  }
  const uint32_t count = bp_cluster_add_blocklet_references(c, s->stats, log, n, s->multiplier);
  AddInput(s, log, info.input_length, cluster_meta);
  // The test is "at least" because a multiplier can step over the threshold: with a threshold of
  // 100 and a multiplier of 3, a count of 99 goes straight to 102. A threshold of 0 turns copies
  // off, and a corrupt blocklet is not copied, as that would spread the damage.
  if (s->duplicate_threshold != 0 && count >= s->duplicate_threshold &&
      (info.flags & (BLOCKLET_DUPLICATED | BLOCKLET_CORRUPT)) == 0)
    return WriteDuplicate(s, log, number, n);
  return nullptr;
}

// The blocklet with its data, matched with the given lookup modes or added.
error_stack* bp_store_parsed_match_or_add(Store* s, bv_log* log, const bp_parsed_blocklet* b, uint32_t modes) {
  // A cluster left from a query is checked in first, so that the matcher is not given it as the
  // current cluster.
  if (s->slot == Slot::kQuery)
    if (error_stack* e = CheckInAll(s)) return e;
  bool matched = false, collision = false, unavailable = false;
  int32_t n = -1;
  bp_cluster* c = s->held;
  // Equal hashes are enough unless the store asks for data comparison or the blocklet is known to
  // collide with another one under the same hash.
  const bool compare = s->options.check_data || (b->flags & BP_PARSED_BLOCKLET_COLLIDED) != 0;
  error_stack* e = bp_blocklet_matcher_find_match_index_first(&s->env, s->match_view.get(), log, Budget(s),
                                                              s->candidates, b, compare, modes, &s->lock, &matched,
                                                              &c, &n, &collision, &unavailable);
  // The matcher may have swapped the held cluster for another. The store takes over whatever came
  // back before it looks at the error, otherwise a cluster checked out during a failed search
  // would stay checked out.
  if (c != s->held) {
    s->held = c;
    s->slot = c == nullptr ? Slot::kNone : Slot::kQuery;
  }
  if (e != nullptr) {
    Unlock(s, log);
    return e;
  }
  if (matched) {
    Unlock(s, log);
    return bp_store_parsed_match_in_cluster(s, log, b, static_cast<uint32_t>(n));
  }
  // Without deduplication the blocklet is added with no index entry, so the cycle is not needed
  // any more.
  if (s->options.skip_deduplication) {
    Unlock(s, log);
    return bp_store_parsed_add_new(s, log, b, false, false, true, false);
  }
  // The caller's blocklet is const, so the collision is noted on a copy. The flag then reaches the
  // cluster record through ClusterFlags.
  bp_parsed_blocklet copy = *b;
  if (collision) copy.flags |= BP_PARSED_BLOCKLET_COLLIDED;
  const bool indexed = !bp_index_skips_hash(s->index, bp_blocklet_hash_bytes(&b->hash));
  // The matcher can return with the hash's cycle locked. If it also had the disk index among its
  // modes, the entry is written as an update; otherwise a plain add is used.
  const bool update = Locked(s) && (modes & BP_MATCH_INDEX_DISK) != 0;
  if (!indexed) Unlock(s, log);
  // What the matcher reports as unavailable is passed on as budget_limited, which marks the new
  // blocklet, its BLOB entry and in the end the whole BLOB.
  return bp_store_parsed_add_new(s, log, &copy, indexed, unavailable, false, update);
}

uint32_t ClusterFlags(Store* s, const bp_parsed_blocklet* b, bool indexed, bool budget_limited) {
  uint32_t flags = 0;
  if (b->flags & BP_PARSED_BLOCKLET_COLLIDED) flags |= BLOCKLET_COLLIDED;
  if (b->flags & BP_PARSED_BLOCKLET_META_DATA) flags |= BLOCKLET_META_DATA;
  const bool incompressible = (b->flags & BP_PARSED_BLOCKLET_INCOMPRESSIBLE) != 0;
  // The three states exclude each other: data that arrives compressed is marked as such, and the
  // skip mark is for data that is neither compressed nor known to be incompressible.
  if (b->flags & BP_PARSED_BLOCKLET_COMPRESSED)
    flags |= BLOCKLET_COMPRESSED;
  else if (s->skip_compression && !incompressible)
    flags |= BLOCKLET_SKIP_COMPRESSION;
  if (s->options.skip_deduplication) flags |= BLOCKLET_SKIPPED_DEDUPE | BLOCKLET_NOT_INDEXED;
  if (!indexed) flags |= BLOCKLET_NOT_INDEXED;
  if (budget_limited) flags |= BLOCKLET_BUDGET_LIMITED;
  if (s->options.unfiltered) flags |= BLOCKLET_STORE_OPTION;
  if (incompressible) flags |= BLOCKLET_INCOMPRESSIBLE;
  return flags;
}

// A cluster with room for the blocklet, held in the add slot; *present is
// the number of a blocklet with the same hash in it (-1 for none). With
// the index entry to write, the hash's cycle is locked on return.
error_stack* ChooseCluster(Store* s, bv_log* log, const bp_parsed_blocklet* b, uint32_t stored_length,
                           bool allow_present, bool lock_cycle, int64_t* present) {
  const uint8_t* hash = bp_blocklet_hash_bytes(&b->hash);
  for (;;) {
    *present = -1;
    // The short way: the cluster of the previous add is used again while it is complete, lacks
    // this hash and has room. Consecutive new blocklets so land in the same cluster without a
    // check-out for each.
    if (s->held != nullptr && s->slot == Slot::kAdd && bp_cluster_is_complete(s->held) &&
        bp_cluster_find_blocklet(s->held, hash) < 0 && bp_cluster_can_add_blocklet(s->held, hash, stored_length)) {
      if (lock_cycle)
        if (error_stack* e = bp_store_parsed_lock_cycle(s, log, hash)) return e;
      // Waiting for the cycle may have checked the cluster in. The lock is kept then, and the next
      // round sees it through had_cycle and takes it again for the newly chosen cluster.
      if (s->held != nullptr) return nullptr;
      continue;  // checked in to wait for the cycle: choose again
    }
    if (error_stack* e = CheckInAll(s)) return e;
    const bool had_cycle = Locked(s);
    // The cycle is released before a cluster is asked for, and taken again below. This keeps to
    // the rule that the two are not waited for while the other is in the way; the index may change
    // in between, which is why the hash is looked up again in the cluster.
    Unlock(s, log);
    bp_cluster* c = nullptr;
    bool duplicate = false;
    if (error_stack* e = bp_cluster_view_check_out_for_store(s->view, log, hash, allow_present, &c, &duplicate))
      return e;
    s->held = c;
    s->slot = Slot::kAdd;
    const uint32_t number = bp_cluster_get_number(c);
    // A chosen cluster with reclaimable blocklets is compacted before use, which frees room for
    // the new data. The store's option, the pool's state and a pending rcvol on the cluster can
    // each rule this out.
    if (s->compact_clusters && !s->options.skip_compaction &&
        bp_states_get(bp_revireraz_get_states(s->pool), BP_STATES_COMPACT_DISABLED) == 0 &&
        bp_cluster_get_reclaimable_count(c) != 0 && !bp_cluster_is_rcvol_pending(c)) {
      uint64_t released = 0;
      bool compacted = false;
      if (error_stack* e = bp_cluster_view_compact_cluster(s->view, log, c, &released, &compacted)) return e;
      if (compacted) bp_statistics_add(s->stats, log, BP_STAT_CLUSTER_COMPACTED_REUSE_COUNT, 1);
    }
    if (lock_cycle || had_cycle) {
      if (!bp_index_try_lock_cycle(s->index, hash, &s->lock)) {
        // Wait for the cycle with nothing held, then take the cluster back.
        if (error_stack* e = CheckInAll(s)) return e;
        if (error_stack* e = bp_index_lock_cycle(s->index, log, hash, &s->lock)) return e;
        // The same cluster number is taken back, but while nothing was held other stores could
        // have added to it. The tests for the hash and for room below are therefore made on the
        // cluster as it is now.
        if (error_stack* e = Hold(s, log, number, Slot::kAdd, true)) return e;
      }
    }
    const int64_t found = bp_cluster_find_blocklet(s->held, hash);
    if (found >= 0) {
      // The caller gets the cluster with the cycle still locked, if it was locked, and decides by
      // comparing the data whether this is a match.
      if (allow_present) {
        *present = found;
        return nullptr;
      }
      // Someone added the hash here meanwhile: look elsewhere.
      Unlock(s, log);
      if (error_stack* e = CheckInAll(s)) return e;
      continue;
    }
    if (bp_cluster_can_add_blocklet(s->held, hash, stored_length)) {
      if (bp_cluster_get_blocklet_count(s->held) != 0)
        bp_statistics_add(s->stats, log, BP_STAT_STORED_CLUSTER_NOT_EMPTY, 1);
      return nullptr;
    }
    // No longer reusable: written back, and the choice starts over.
    Unlock(s, log);
    // Taken out of the store before it is handed over as filled, so a failing check-in is not
    // followed by another one. The loop then asks for a different cluster.
    bp_cluster* full = s->held;
    s->held = nullptr;
    s->slot = Slot::kNone;
    if (error_stack* e = bp_cluster_view_check_in_filled(s->view, log, full)) return e;
  }
}

// Chooses a cluster, writes the index entry while the cycle is locked, then records the BLOB entry
// and last puts the data into the cluster. If the chosen cluster turns out to hold the hash, the
// data is compared: equal data becomes a match after all, and different data is stored elsewhere
// as a collision. With indexed set, ChooseCluster returns with the cycle locked.
error_stack* bp_store_parsed_add_new(Store* s, bv_log* log, const bp_parsed_blocklet* b, bool indexed,
                                     bool budget_limited, bool quiet, bool update_entry) {
  const bool compressed = (b->flags & BP_PARSED_BLOCKLET_COMPRESSED) != 0;
  BV_ASSERT(!(compressed && (b->flags & BP_PARSED_BLOCKLET_INCOMPRESSIBLE)),
            "Compressed blocklet flagged as incompressible.");
  // The lengths are passed on as 32-bit numbers below, so larger ones are refused here before the
  // casts could cut them off.
  if (b->length > UINT32_MAX || b->input_length > UINT32_MAX || b->compressed_length > UINT32_MAX)
    return errstack_create(BP_ERR_INVALID_ARGUMENT, "Blocklet too long.");
  if (b->length > static_cast<uint64_t>(bp_settings_get_int(s->settings, kMaximumBlockletLength)))
    return errstack_create(BP_ERR_INVALID_ARGUMENT, "Blocklet is bigger than maximum blocklet length.");
  const uint32_t stored_length = static_cast<uint32_t>(compressed ? b->compressed_length : b->length);
  const uint8_t* hash = bp_blocklet_hash_bytes(&b->hash);
  // Tested before a cluster is chosen, although Append tests it too: a range that is already taken
  // then leaves no index entry pointing at a blocklet that was not written.
  if (error_stack* e = CheckFree(s, b->unfiltered_length)) {
    Unlock(s, log);
    return e;
  }
  bp_parsed_blocklet blocklet = *b;
  // Without deduplication a cluster already holding the hash is passed
  // over rather than matched.
  bool allow_present = !s->options.skip_deduplication;
  int64_t present = -1;
  for (;;) {
    if (error_stack* e = ChooseCluster(s, log, &blocklet, stored_length, allow_present, indexed, &present)) {
      Unlock(s, log);
      return e;
    }
    if (present < 0) break;
    int32_t n = static_cast<int32_t>(present);
    bool matched = false, collision = false;
    // The data is compared here even if the store does not ask for it elsewhere, because the
    // record was met while adding and has not been matched before.
    error_stack* e = bp_blocklet_matcher_match_data(s->match_view.get(), log, s->stats, s->settings, s->held, &n,
                                                    &blocklet, true, &matched, &collision);
    if (e != nullptr) {
      Unlock(s, log);
      return e;
    }
    if (matched && n >= 0) {
      if (!quiet)
        BP_LOG(log, LOG_DEBUG,
               "Cluster %u already contains the blocklet %s we are trying to add. Matching blocklet instead.",
               bp_cluster_get_number(s->held), Hex(hash, s->hash_width).c_str());
      Unlock(s, log);
      return bp_store_parsed_match_in_cluster(s, log, &blocklet, static_cast<uint32_t>(n));
    }
    // Same hash, other data: stored beside it in another cluster.
    blocklet.flags |= BP_PARSED_BLOCKLET_COLLIDED;
    // With this set ChooseCluster no longer reports a present blocklet, so the next round leaves
    // the loop: its body runs at most twice.
    allow_present = false;
    Unlock(s, log);
    if ((e = CheckInAll(s))) return e;
  }
  bp_cluster* c = s->held;
  const uint32_t number = bp_cluster_get_number(c);
  if (indexed) {
    BV_ASSERT(Locked(s), "Cycle lock object must be locked.");
    // An update is used when the lookup has already searched the disk index under this lock. The
    // cycle is released right after the entry is written, as nothing below touches the index.
    error_stack* e = update_entry ? bp_index_update_entry(s->index, log, &s->lock, number, hash)
                                  : bp_index_add_entry(s->index, log, &s->lock, number, hash);
    Unlock(s, log);
    if (e != nullptr) return e;
  }
  uint8_t entry = EntryFlags(&blocklet) | BP_BLOB_BLOCKLET_NEW;
  if (budget_limited) {
    entry |= BP_BLOB_BLOCKLET_BUDGET_LIMITED;
    s->budget_limited = true;
  }
  if (error_stack* e = Append(s, log, number, 0, &blocklet.hash, static_cast<uint32_t>(blocklet.length),
                              blocklet.unfiltered_length, entry))
    return e;
  const uint32_t flags = ClusterFlags(s, &blocklet, indexed, budget_limited);
  const bool ok =
      compressed ? bp_cluster_add_compressed_blocklet(c, s->stats, blocklet.data, static_cast<uint32_t>(blocklet.length),
                                                      static_cast<uint32_t>(blocklet.input_length), stored_length,
                                                      hash, flags, s->multiplier, log)
                 : bp_cluster_add_blocklet(c, s->stats, BP_CLUSTER_OWN_COMPRESSION, blocklet.data,
                                           static_cast<uint32_t>(blocklet.length),
                                           static_cast<uint32_t>(blocklet.input_length), hash, flags, s->multiplier,
                                           log);
  // ChooseCluster tested the room with this same stored length and the cluster has been held
  // since, so a refusal here would be a logic error and not a full cluster.
  BV_ASSERT(ok, "Couldn't add blocklet?");
  s->slot = Slot::kAdd;
  bp_blob_budget_checkout_cluster(s->budget, number);
  Advance(s, blocklet.unfiltered_length);
  AddInput(s, log, blocklet.input_length, (blocklet.flags & BP_PARSED_BLOCKLET_META_DATA) != 0);
  if (budget_limited) {
    bp_statistics_add(s->stats, log, BP_STAT_BUDGET_LIMITED_BLOCKLETS, 1);
    bp_statistics_add(s->stats, log, BP_STAT_BUDGET_LIMITED_BYTES, static_cast<int64_t>(blocklet.input_length));
  }
  return nullptr;
}

bool IsPattern(const bp_parsed_blocklet* b) { return (b->flags & BP_PARSED_BLOCKLET_PATTERN) != 0; }

// A pattern is kept as a number in the BLOB entry with cluster 0; no cluster, index or budget
// check-out is involved. The entry's hash must be complete, which StoreData tests before it calls
// this, while the calls for matching and for storing by cluster leave it to their own caller.
error_stack* StorePattern(Store* s, bv_log* log, const bp_parsed_blocklet* b) {
  BV_ASSERT(s->full_hash && !s->options.check_data, "Can't store pattern blocklets when not storing complete hash.");
  BV_ASSERT(IsPattern(b), "Not a pattern blocklet.");
  if (b->length > UINT32_MAX) return errstack_create(BP_ERR_INVALID_ARGUMENT, "Blocklet too long.");
  uint8_t flags = BP_BLOB_BLOCKLET_PATTERN;
  if (b->flags & BP_PARSED_BLOCKLET_HOLE) flags |= BP_BLOB_BLOCKLET_HOLE;
  if (error_stack* e =
          Append(s, log, 0, b->pattern, &b->hash, static_cast<uint32_t>(b->length), b->unfiltered_length, flags))
    return e;
  Advance(s, b->unfiltered_length);
  bp_statistics_add(s->stats, log, BP_STAT_INPUT_BLOCKLETS, s->multiplier);
  bp_statistics_add(s->stats, log, BP_STAT_INPUT_BYTES, static_cast<int64_t>(s->multiplier * b->length));
  s->input_bytes += s->multiplier * b->length;
  bp_statistics_operation_add(&s->op, s->multiplier * b->length, 0, 0);
  return nullptr;
}

error_stack* CancelInner(Store* s, bv_log* log);

// After a failure: the store is cancelled when the code asks for it.
void bp_store_parsed_rollback(Store* s, bv_log* log, error_stack* e) {
  // A store that is already closed is left alone, so a failed finish or a hard termination is not
  // cancelled on top.
  if (s->stored) return;
  if (bp_error_requires_rollback(errstack_code(e))) errstack_discard(CancelInner(s, log));
}

// Common exit of the storing calls: null passes through, so success and failure share one return
// statement. For an error the rollback runs first, then the store is closed for further data. The
// error stays with the caller; rollback errors are dropped in its favour.
error_stack* Failed(Store* s, bv_log* log, error_stack* e) {
  if (e == nullptr) return nullptr;
  errstack_add(e, "Error storing BLOB.");
  bp_store_parsed_rollback(s, log, e);
  s->error = true;
  return e;
}

// Common way in for blocklets with data. The ordinary path searches with the full set of modes,
// the fast path keeps to cheaper lookups, and as_new skips the search and adds the blocklet marked
// as budget limited. Patterns leave early when the store keeps full hashes and does not compare
// data.
error_stack* StoreData(Store* s, bv_log* log, const bp_parsed_blocklet* b, bool fast, bool as_new) {
  bp_store_parsed_check(s);
  RefuseFile(s);
  BV_ASSERT(b->data != nullptr || IsPattern(b), "Blocklet without data.");
  if (b->flags & BP_PARSED_BLOCKLET_META_DATA) s->filtered = true;
  error_stack* e = Progress(s, log, b->length);
  if (e == nullptr && IsPattern(b) && s->full_hash && !s->options.check_data) {
    e = StorePattern(s, log, b);
  } else if (e == nullptr) {
    BV_ASSERT(!IsPattern(b), "Can't store pattern blocklets when not storing complete hash.");
    if (!fast) {
      e = bp_store_parsed_match_or_add(s, log, b, s->options.skip_deduplication ? BP_MATCH_CURRENT_CLUSTER : kAllModes);
    } else if (as_new) {
      e = bp_store_parsed_lock_cycle(s, log, bp_blocklet_hash_bytes(&b->hash));
      if (e == nullptr) e = bp_store_parsed_add_new(s, log, b, true, true, true, false);
    } else {
      // A hash the index skips gets no index entry when it is added, so searching the index memory
      // for it would be of little use. The cluster cache is searched in its place.
      const bool sampled_out = bp_index_skips_hash(s->index, bp_blocklet_hash_bytes(&b->hash));
      e = bp_store_parsed_match_or_add(
          s, log, b, BP_MATCH_CURRENT_CLUSTER | (sampled_out ? BP_MATCH_CLUSTER_CACHE : BP_MATCH_INDEX_MEMORY));
    }
  }
  return Failed(s, log, e);
}

// Compares two entries' stored bytes for the BLOB tree (a store with data
// comparison on).
error_stack* CompareEntries(void* context, uint32_t, const bp_blob_blocklet* a, const bp_blob_blocklet* b,
                            bv_log* log, bool* equal) {
  auto* s = static_cast<Store*>(context);
  *equal = false;
  const uint32_t ca = bp_blob_blocklet_get_cluster(a), cb = bp_blob_blocklet_get_cluster(b);
  // Entries without a cluster are compared by pattern number and size. One entry with a cluster
  // and one without count as different, and no data is read for them.
  if (ca == 0 || cb == 0) {
    *equal = ca == cb && bp_blob_blocklet_get_pattern(a) == bp_blob_blocklet_get_pattern(b) &&
             bp_blob_blocklet_get_size(a) == bp_blob_blocklet_get_size(b);
    return nullptr;
  }
  return compare_blocklet_data(bp_revireraz_get_signature_function(s->pool), s->view, log, true, ca,
                               bp_blob_blocklet_get_hash_word(a), cb, bp_blob_blocklet_get_hash_word(b), equal);
}

// The store finishing on this thread, for the BLOB tree's collision hook.
thread_local Store* t_finishing = nullptr;

// Gives back what the store took: the counts come from the BLOB itself, where create put the
// multiplier, so a store with 3 references is undone with 3.
error_stack* DropReferences(Store* s, bv_log* log, bp_blob* blob, bool reverse) {
  return bp_delete_all_blob_blocklets(s->pool, s->view, s->journal, s->transaction, blob,
                                      bp_blob_get_blob_reference_count(blob),
                                      bp_blob_get_blocklet_reference_count(blob), s->options.skip_compaction != 0,
                                      reverse, log);
}

// Undoes the store: the held cluster goes back, the view is flushed, the references are dropped
// and then the BLOB is deleted. The flush comes first so that the references being dropped have
// been written.
error_stack* CancelInner(Store* s, bv_log* log) {
  error_stack* e = CheckInAll(s);
  if (e == nullptr) e = bp_cluster_view_flush(s->view, log);
  bool reverse = false;
  if (e != nullptr) {
    // A full disk does not stop the cancel, because deleting is what can free space again; it goes
    // on with reverse set. After another error the BLOB is kept, and bp_store_parsed_destroy,
    // finding it still there, makes another attempt.
    if (errstack_code(e) != BP_ERR_DISK_FULL) {
      s->stored = true;
      return e;
    }
    errstack_destroy(e);
    reverse = true;
  }
  e = DropReferences(s, log, s->blob, reverse);
  // The filter view refers to the BLOB, so it is taken out of the filter before the BLOB is
  // destroyed below.
  if (s->filter != nullptr) bp_blocklet_filter_remove_partial(s->filter, s->filter_view.get());
  s->filter_view.reset();
  e = errstack_chain(e, bp_blob_delete(s->blob, log));
  // The object goes even if the delete failed; the null pointer tells destroy and the getters that
  // no BLOB is left.
  bp_blob_destroy(s->blob);
  s->blob = nullptr;
  s->stored = true;
  return e;
}

}  // namespace

void bp_store_parsed_check(const bp_parsed_store* s) {
  BV_ASSERT(s != nullptr, "Parsed store is NULL.");
  BV_ASSERT(s->magic1 == BP_PARSED_STORE_MAGIC1, "Mag1.");
  BV_ASSERT(s->magic2 == BP_PARSED_STORE_MAGIC2, "Mag2.");
}

// Begins an operation on the transaction that lasts for the whole life of the store;
// bp_store_parsed_destroy ends it. On an error out stays null and the operation has already been
// ended, so the caller has nothing to clean up.
error_stack* bp_store_parsed_create(bp_transaction* transaction, const bp_store_flags& options, bv_log* log,
                                    bp_parsed_store** out) {
  BV_ASSERT(out != nullptr && *out == nullptr, "NULL pointer expected in create.");
  if (error_stack* e =
          bp_transaction_begin_operation(transaction, log, BP_ACCESS_SHARED_WRITE, BP_OPERATION_ORDINARY, false))
    return e;
  auto s = std::make_unique<Store>();
  s->transaction = transaction;
  s->pool = bp_transaction_get_revireraz(transaction);
  s->view = bp_transaction_get_cluster_view(transaction);
  s->journal = bp_transaction_get_session_journal(transaction);
  s->settings = bp_revireraz_get_settings(s->pool);
  s->stats = bp_revireraz_get_statistics(s->pool);
  s->index = bp_revireraz_get_index(s->pool);
  s->hash_width = bp_revireraz_get_hash_width(s->pool);
  s->options = options;
  s->multiplier = options.reference_count;
  bp_statistics_add(s->stats, log, BP_STAT_OP_STORE_BLOB_COUNT, 1);
  bp_blob_tree* tree = bp_revireraz_get_blob_tree(s->pool);
  error_stack* e = nullptr;
  if (s->view == nullptr || s->index == nullptr || tree == nullptr)
    e = errstack_create(BP_ERR_STATE, "The Revireraz is not open for stores.");
  // With 0 references the entries would name blocklets on which this store has no claim.
  if (e == nullptr && s->multiplier == 0)
    e = errstack_create(BP_ERR_INVALID_ARGUMENT, "A store needs a reference count of at least 1.");
  if (e == nullptr) e = bp_revireraz_check_disk_usage(s->pool);
  if (e == nullptr) {
    s->full_hash = bp_settings_get_int(s->settings, kBlobStoresFullHash) == 1;
    e = bp_blob_tree_create_blob(tree, log, s->full_hash ? s->hash_width : 8, true, &s->blob);
  }
  if (e != nullptr) {
    // At this point neither the budget nor the candidate array exists, so ending the operation and
    // letting the unique_ptr free the struct is enough.
    bp_transaction_end_operation(transaction);
    return e;
  }
  s->budget = options.settings_budget ? bp_blob_budget_create_from_settings(s->settings)
                                      : bp_blob_budget_create_unlimited();
  s->candidates = bv_array_create_with_capacity(sizeof(uint32_t), kCandidateStep);
  s->skip_compression = options.skip_compression && bp_revireraz_get_compression_type(s->pool) != 0;
  s->reference_counting = bp_settings_get_int(s->settings, kReferenceCounting) == 1;
  s->duplicate_threshold = static_cast<uint32_t>(bp_settings_get_int(s->settings, kDuplicateThreshold));
  s->compact_clusters = bp_settings_get_int(s->settings, kStoreCompactClusters) == 1;
  bp_statistics_operation_init(&s->op);
  s->env = {s->index, s->stats, s->settings, static_cast<uint32_t>(s->hash_width)};
  s->match_view = std::make_unique<bp::ClusterViewMatchView>(s->view);
  // The BLOB carries the counts from the start, since a cancel at a later time reads them back in
  // DropReferences.
  bp_blob_set_reference_counts(s->blob, log, s->multiplier, s->multiplier);
  s->filter = bp_revireraz_get_blocklet_filter(s->pool);
  // The unfinished BLOB is made known to the blocklet filter. The view has to be removed again
  // before the BLOB goes, which finish, cancel and destroy each see to.
  if (s->filter != nullptr) {
    s->filter_view = std::make_unique<bp::BlobFilterView>(s->blob);
    bp_blocklet_filter_add_partial(s->filter, s->filter_view.get());
  }
  *out = s.release();
  return nullptr;
}

// The last call on a store, valid after finish, cancel or a failure. It releases the cycle and the
// cluster, undoes what a failed store left behind, frees the members and ends the operation as the
// last step.
void bp_store_parsed_destroy(bp_parsed_store* s, bv_log* log) {
  bp_store_parsed_check(s);
  BV_ASSERT(s->stored || s->error, "Finish or cancel not called.");
  Unlock(s, log);
  errstack_discard(CheckInAll(s));
  if (s->blob != nullptr) {
    // A failed store that was not cancelled still holds references on its
    // blocklets: give them back rather than leak them.
    error_stack* e = CancelInner(s, log);
    if (e != nullptr) BP_LOG_ERRSTACK(log, LOG_WARNING, e, "Could not take back a failed store.");
    errstack_discard(e);
  }
  // Needed when no cancel got as far as removing the view; otherwise filter_view is already null.
  if (s->filter != nullptr && s->filter_view != nullptr)
    bp_blocklet_filter_remove_partial(s->filter, s->filter_view.get());
  if (s->blob != nullptr) bp_blob_destroy(s->blob);
  bp_blob_budget_destroy(s->budget);
  bv_array_destroy(s->candidates);
  // Kept aside because s is deleted before the operation ends.
  bp_transaction* transaction = s->transaction;
  s->magic1 = BP_PARSED_STORE_DEAD1;
  s->magic2 = BP_PARSED_STORE_DEAD2;
  delete s;
  bp_transaction_end_operation(transaction);
}

// Asks whether a blocklet exists without adding an entry or a reference. The cluster of the last
// hit is tried first, which pays off when successive blocklets were stored together; after that
// the matcher searches index and cache. A hit counts when the length agrees as well as the hash.
error_stack* bp_store_parsed_query(bp_parsed_store* s, bv_log* log, const bp_blocklet_hash* hash, uint64_t length,
                                   bool* found, uint32_t* cluster) {
  bp_store_parsed_check(s);
  Refuse(s, "The BLOB has already been stored/cancelled.");
  *found = false;
  *cluster = 0;
  const uint8_t* bytes = bp_blocklet_hash_bytes(hash);
  error_stack* e = nullptr;
  if (s->query_number != 0) {
    e = Hold(s, log, s->query_number, Slot::kQuery, false);
    if (e == nullptr) {
      const int64_t n = bp_cluster_find_blocklet(s->held, bytes);
      *found = n >= 0 && bp_cluster_get_blocklet_info(s->held, static_cast<uint32_t>(n)).length == length;
    }
  }
  if (e == nullptr && !*found) {
    // A cluster held for adding or matching is not offered to the matcher here; it is checked in
    // first.
    bp_cluster* c = s->slot == Slot::kQuery ? s->held : nullptr;
    if (c == nullptr) e = CheckInAll(s);
    int32_t n = -1;
    bool matched = false, collision = false, unavailable = false;
    if (e == nullptr) {
      e = bp_blocklet_matcher_find_match(&s->env, s->match_view.get(), log, Budget(s), s->candidates, bytes, length,
                                         BP_MATCH_INDEX_MEMORY | BP_MATCH_CLUSTER_CACHE | BP_MATCH_INDEX_DISK, false,
                                         &c, &n, &matched, &collision, &unavailable);
      // Stored before the result is judged, so that a cluster handed over together with an error
      // is still checked in later.
      s->held = c;
      s->slot = c == nullptr ? Slot::kNone : Slot::kQuery;
      if (e == nullptr && matched && c != nullptr) {
        *found = true;
        s->query_number = bp_cluster_get_number(c);
      }
    }
  }
  if (e == nullptr && *found) *cluster = s->query_number;
  if (e != nullptr) {
    errstack_add(e, "Error storing BLOB.");
    // Ends the store without a rollback, unlike Failed. The references taken so far are given back
    // in destroy.
    s->error = true;
  }
  return e;
}

error_stack* bp_store_parsed_data(bp_parsed_store* s, bv_log* log, const bp_parsed_blocklet* b) {
  return StoreData(s, log, b, false, false);
}

// Stops at the first failure and returns it. The blocklets before it were stored one by one, and
// Failed has by then dealt with the store as a whole.
error_stack* bp_store_parsed_data_array(bp_parsed_store* s, bv_log* log,
                                        const std::vector<bp_parsed_blocklet>& blocklets) {
  BV_ASSERT(!blocklets.empty(), "Empty blocklet array passed in.");
  for (const bp_parsed_blocklet& b : blocklets)
    if (error_stack* e = StoreData(s, log, &b, false, false)) return e;
  return nullptr;
}

error_stack* bp_store_parsed_data_fast(bp_parsed_store* s, bv_log* log, const bp_parsed_blocklet* b,
                                       bool store_as_new) {
  return StoreData(s, log, b, true, store_as_new);
}

error_stack* bp_store_parsed_data_fast_array(bp_parsed_store* s, bv_log* log,
                                             const std::vector<bp_parsed_blocklet>& blocklets) {
  BV_ASSERT(!blocklets.empty(), "Empty blocklet array passed in.");
  for (const bp_parsed_blocklet& b : blocklets)
    if (error_stack* e = StoreData(s, log, &b, true, false)) return e;
  return nullptr;
}

// Stores a blocklet by its hash alone. It looks in the held cluster, then in the hinted one, then
// through the matcher. Finding nothing is no error: matched stays false, the offset does not move,
// and the caller can send the data with bp_store_parsed_data.
error_stack* bp_store_parsed_match(bp_parsed_store* s, bv_log* log, const bp_parsed_blocklet* b,
                                   uint32_t cluster_hint, bool* matched) {
  bp_store_parsed_check(s);
  RefuseFile(s);
  *matched = false;
  BV_ASSERT(b->data == nullptr, "Call bp_store_parsed_data() instead.");
  BV_ASSERT((b->flags & BP_PARSED_BLOCKLET_COLLIDED) == 0, "Cannot hash-match collided blocklets.");
  BV_ASSERT(!s->options.check_data, "I can't check data without the data!");
  if (b->flags & BP_PARSED_BLOCKLET_META_DATA) s->filtered = true;
  error_stack* e = Progress(s, log, 0);
  if (e == nullptr && IsPattern(b)) {
    e = StorePattern(s, log, b);
    *matched = e == nullptr;
    return Failed(s, log, e);
  }
  if (e == nullptr) e = CheckFree(s, b->unfiltered_length);
  const uint8_t* hash = bp_blocklet_hash_bytes(&b->hash);
  bool refused = false;
  int64_t n = -1;
  // A hit in a held cluster counts only with the same length (else it is
  // another blocklet under the same hash) and a cluster the budget allows.
  auto look = [&](bp_cluster* c) {
    n = bp_cluster_find_blocklet(c, hash);
    // A length of 0 in the request means that the length is not known, and then the hash alone
    // decides.
    if (n >= 0 && b->length != 0 && bp_cluster_get_blocklet_info(c, static_cast<uint32_t>(n)).length != b->length)
      n = -1;
    if (n >= 0 && !bp_blob_budget_check_cluster(s->budget, bp_cluster_get_number(c))) {
      BP_LOG(log, LOG_DEBUG, "BLOB budget denied a write to a checked out cluster.");
      bp_statistics_add(s->stats, log, BP_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE, 1);
      n = -1;
      // A refusal by the budget ends the search, since further lookups would cost more of what is
      // being saved. The blocklet is reported as not matched.
      refused = true;
    }
  };
  if (e == nullptr && s->held != nullptr) look(s->held);
  if (e == nullptr && n < 0 && !refused && cluster_hint != 0 &&
      (s->held == nullptr || bp_cluster_get_number(s->held) != cluster_hint)) {
    if (bp_blob_budget_check_cluster(s->budget, cluster_hint)) {
      e = Hold(s, log, cluster_hint, Slot::kQuery, false);
      if (e == nullptr) look(s->held);
    } else {
      bp_statistics_add(s->stats, log, BP_STAT_BUDGET_DENIED_CLUSTER_HEADER_WRITE, 1);
      refused = true;
    }
  }
  if (e == nullptr && n < 0 && !refused) {
    bp_cluster* c = s->held;
    int32_t found = -1;
    bool hit = false, collision = false, unavailable = false;
    e = bp_blocklet_matcher_find_match(&s->env, s->match_view.get(), log, Budget(s), s->candidates, hash, b->length,
                                       BP_MATCH_INDEX_MEMORY | BP_MATCH_CLUSTER_CACHE | BP_MATCH_INDEX_DISK, false,
                                       &c, &found, &hit, &collision, &unavailable);
    if (c != s->held) {
      s->held = c;
      s->slot = c == nullptr ? Slot::kNone : Slot::kQuery;
    }
    if (e == nullptr && hit && c != nullptr) n = found;
  }
  if (e == nullptr && n >= 0) {
    e = bp_store_parsed_match_in_cluster(s, log, b, static_cast<uint32_t>(n));
    *matched = e == nullptr;
  }
  return Failed(s, log, e);
}

// Takes the cluster from the caller and searches no index. An intact record is matched as usual. A
// missing or damaged one sets corrupt and is an error, unless allow_missing is set: then the BLOB
// is flagged as possibly corrupt and still gets its entry.
error_stack* bp_store_parsed_store_by_cluster(bp_parsed_store* s, bv_log* log, const bp_parsed_blocklet* b,
                                              uint32_t cluster, bool allow_missing, bool* corrupt) {
  bp_store_parsed_check(s);
  RefuseFile(s);
  *corrupt = false;
  BV_ASSERT(b->data == nullptr, "Call bp_store_parsed_data() instead.");
  if (b->flags & BP_PARSED_BLOCKLET_META_DATA) s->filtered = true;
  error_stack* e = Progress(s, log, 0);
  if (e == nullptr && IsPattern(b)) return Failed(s, log, StorePattern(s, log, b));
  if (e == nullptr) e = CheckFree(s, b->unfiltered_length);
  if (e == nullptr) e = Hold(s, log, cluster, Slot::kMatch, false);
  if (e != nullptr) return Failed(s, log, e);
  const uint8_t* hash = bp_blocklet_hash_bytes(&b->hash);
  const int64_t n = bp_cluster_find_blocklet(s->held, hash);
  const bool damaged =
      n >= 0 && (bp_cluster_get_blocklet_info(s->held, static_cast<uint32_t>(n)).flags & BLOCKLET_CORRUPT) != 0;
  if (n >= 0 && !damaged) return Failed(s, log, bp_store_parsed_match_in_cluster(s, log, b, static_cast<uint32_t>(n)));
  *corrupt = true;
  const std::string text = Hex(hash, bp_blocklet_hash_width(&b->hash));
  if (!allow_missing) {
    e = errstack_create(BP_ERR_CORRUPT, "Internal reference #0F24591C");
    errstack_add(e, "Cluster %u does not contain blocklet: '%s'.", cluster, text.c_str());
    errstack_add(e, "BLOB or blocklet data is missing or corrupt.");
    s->error = true;  // stored content is at fault: nothing is rolled back
    return e;
  }
  bp_blob_set_flag(s->blob, log, BP_BLOB_FLAG_POSSIBLY_CORRUPT, true);
  // The damaged record still exists, so it is matched and takes references like an intact one.
  if (damaged) return Failed(s, log, bp_store_parsed_match_in_cluster(s, log, b, static_cast<uint32_t>(n)));
  BP_LOG(log, LOG_WARNING, "Cluster %u does not contain blocklet: '%s'.", cluster, text.c_str());
  // There is no record to refer to, so just the BLOB entry is written. It keeps the hash and the
  // cluster number, and neither references nor input statistics change.
  e = Append(s, log, cluster, 0, &b->hash, static_cast<uint32_t>(b->length), b->unfiltered_length, EntryFlags(b));
  if (e == nullptr) Advance(s, b->unfiltered_length);
  return Failed(s, log, e);
}

// Accepts any offset. An overlap shows up at the next blocklet, through CheckFree, and a gap that
// is still open at the end makes finish refuse the BLOB.
error_stack* bp_store_parsed_set_offset(bp_parsed_store* s, uint64_t offset) {
  bp_store_parsed_check(s);
  RefuseFile(s);
  s->offset = offset;
  return nullptr;
}

uint64_t bp_store_parsed_get_offset(bp_parsed_store* s) {
  bp_store_parsed_check(s);
  RefuseFile(s);
  return s->offset;
}

uint64_t bp_store_parsed_get_length(bp_parsed_store* s) {
  bp_store_parsed_check(s);
  return s->length;
}

uint64_t bp_store_parsed_get_blocklet_count(bp_parsed_store* s) {
  bp_store_parsed_check(s);
  RefuseFile(s);
  return bp_blob_get_blocklet_count(s->blob);
}

// Null once finish or cancel has destroyed the BLOB. The store keeps ownership, so the pointer
// must not be used beyond those calls.
bp_blob* bp_store_parsed_get_blob(bp_parsed_store* s) {
  bp_store_parsed_check(s);
  return s->blob;
}

uint32_t bp_store_parsed_get_blob_flags(bp_parsed_store* s) {
  bp_store_parsed_check(s);
  RefuseFile(s);
  return bp_blob_get_flags(s->blob);
}

void bp_store_parsed_set_blob_flag(bp_parsed_store* s, bv_log* log, uint32_t flag, bool on) {
  bp_store_parsed_check(s);
  if (s->blob != nullptr) bp_blob_set_flag(s->blob, log, flag, on);
}

// Returns a new entry object that the caller has to destroy. An offset without data gives found as
// false and no error, but an offset inside an entry fails the assertion: it has to be the start of
// one.
error_stack* bp_store_parsed_get_blocklet_at(bp_parsed_store* s, bv_log* log, uint64_t offset, bool* found,
                                             bp_blob_blocklet** out) {
  bp_store_parsed_check(s);
  *found = false;
  *out = nullptr;
  if (!bp_blob_offset_has_data(s->blob, offset)) return nullptr;
  bp_blob_blocklet* b = bp_blob_create_blocklet(s->blob);
  bool more = false;
  if (error_stack* e = bp_blob_find_blocklet_at_offset(s->blob, offset, 1, log, &more, b)) {
    bp_blob_blocklet_destroy(b);
    return e;
  }
  BV_ASSERT(bp_blob_blocklet_get_offset(b) == offset, "Blocklet does not start at given offset.");
  *found = true;
  *out = b;
  return nullptr;
}

error_stack* bp_store_parsed_find_hole(bp_parsed_store* s, bv_log*, bool* found, uint64_t* offset,
                                       uint64_t* length) {
  bp_store_parsed_check(s);
  *found = bp_blob_find_hole(s->blob, 0, offset, length);
  return nullptr;
}

error_stack* bp_store_parsed_flush(bp_parsed_store* s, bv_log* log) {
  bp_store_parsed_check(s);
  // Nothing stays locked: the store may pass to another thread after this.
  Unlock(s, log);
  return CheckInAll(s);
}

// Closes the BLOB under its tag. The tag width and the gap test come first, while a failure can
// still be rolled back; then the clusters are flushed, the BLOB's flags are set and the tree
// stores it. From the tree step on the BLOB object is gone whatever the outcome.
error_stack* bp_store_parsed_finish(bp_parsed_store* s, bv_log* log, const uint8_t* tag, uint64_t tag_length) {
  bp_store_parsed_check(s);
  RefuseFile(s);
  const uint32_t width = bp_revireraz_get_tag_width(s->pool);
  if (tag_length != width) {
    error_stack* e = errstack_create(BP_ERR_TAG_LENGTH, "The BLOB tag is %lu bytes long; this Revireraz's tags are %u.",
                                     static_cast<unsigned long>(tag_length), width);
    return Failed(s, log, e);
  }
  uint64_t hole = 0, hole_length = 0;
  if (bp_blob_find_hole(s->blob, 0, &hole, &hole_length)) {
    // A client's offsets left a gap: refused rather than stored with one.
    error_stack* e = errstack_create(BP_ERR_INVALID_ARGUMENT, "Cannot store a BLOB with holes.");
    errstack_add(e, "The BLOB has no data for %lu bytes at offset %lu.", static_cast<unsigned long>(hole_length),
                 static_cast<unsigned long>(hole));
    return Failed(s, log, e);
  }
  // The blocklets are on disk before the BLOB's record names them (with
  // shared commits: the bodies; the headers follow with the pool's commit
  // and are rebuilt from the bodies after a crash before it).
  error_stack* e = CheckInAll(s);
  if (e == nullptr) e = bp_revireraz_flush_view(s->pool, s->view, log);
  if (e != nullptr) return Failed(s, log, e);
  bp_blob* blob = s->blob;
  if (s->filtered) bp_blob_set_flag(blob, log, BP_BLOB_FLAG_FILTERED, true);
  if (s->options.unfiltered) bp_blob_set_flag(blob, log, BP_BLOB_FLAG_SKIPPED_FILTER, true);
  if (s->budget_limited) bp_blob_set_flag(blob, log, BP_BLOB_FLAG_BUDGET_LIMITED, true);
  bp_blob_set_tag(blob, tag);
  // Cleared after the blocklets have been flushed. Until then the BLOB counts as partial, and the
  // reference increment below treats such a BLOB as not found.
  bp_blob_set_flag(blob, log, BP_BLOB_FLAG_PARTIAL, false);
  bp_blob_set_cluster_counts(blob, log, static_cast<uint32_t>(bp_blob_budget_checkout_count(s->budget)), s->lowest,
                             s->highest);
  const std::string text = Hex(tag, tag_length);
  const bool possibly_corrupt = bp_blob_test_flag(blob, BP_BLOB_FLAG_POSSIBLY_CORRUPT);
  if (possibly_corrupt) BP_LOG(log, LOG_WARNING, "Storing corrupt BLOB %s.", text.c_str());
  // Read now because the statistics at the end need them after the BLOB object has been destroyed.
  const uint64_t length = bp_blob_get_length(blob);
  const uint64_t segments = bp_blob_get_discontinuity_count(blob);
  bp_blob_tag* tag_object = bp_blob_tag_create(tag, tag_length);
  // The journal entry for the tag encloses the tree step: opened before it and closed after it,
  // also when the tree reports an error. If it cannot be opened, the tree is not touched.
  e = bp_session_journal_open_blob(s->journal, log, tag_object);
  if (e == nullptr) {
    bp_blob_data_source source;
    source.compare = CompareEntries;
    source.context = s;
    // Lets bp_store_parsed_collision_hook find this store while the tree works on this thread. It
    // is reset right after the call, so a later hook call does not see a finished store.
    t_finishing = s;
    e = bp_blob_tree_store_blob(bp_revireraz_get_blob_tree(s->pool), &source, s->options.check_data != 0, blob,
                                BP_BLOB_LOCK_WRITE, log);
    t_finishing = nullptr;
    e = errstack_chain(e, bp_session_journal_close_blob(s->journal, log, tag_object));
  }
  bp_blob_tag_destroy(tag_object);
  if (s->filter != nullptr && s->filter_view != nullptr)
    bp_blocklet_filter_remove_partial(s->filter, s->filter_view.get());
  s->filter_view.reset();
  bp_blob_destroy(blob);
  s->blob = nullptr;
  s->stored = true;
  // Returned without Failed: the BLOB object is destroyed and stored is set, so there is nothing
  // left that a rollback could work on.
  if (e != nullptr) {
    errstack_add(e, "Error storing BLOB %s.", text.c_str());
    return e;
  }
  const int64_t m = s->multiplier;
  // The BLOB counts after the tree has accepted it, while its blocklets were counted as they
  // arrived. A failed finish therefore adds input bytes but no input BLOB.
  bp_statistics_add(s->stats, log, BP_STAT_INPUT_BLOBS, m);
  if (s->filtered) bp_statistics_add(s->stats, log, BP_STAT_FILTERED_BLOBS, m);
  if (s->budget_limited) bp_statistics_add(s->stats, log, BP_STAT_BUDGET_LIMITED_BLOBS, 1);
  bp_statistics_add(s->stats, log, bp_statistics_size_bucket(length), m);
  bp_statistics_add(s->stats, log, BP_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES, m * static_cast<int64_t>(length));
  bp_statistics_add(s->stats, log, BP_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT, m * static_cast<int64_t>(segments));
  return nullptr;
}

// The cycle is released before the clean-up, which flushes the view and drops references and
// should not run with it locked.
error_stack* bp_store_parsed_cancel(bp_parsed_store* s, bv_log* log) {
  bp_store_parsed_check(s);
  RefuseFile(s);
  Unlock(s, log);
  return CancelInner(s, log);
}

bool bp_store_parsed_is_done(bp_parsed_store* s) {
  bp_store_parsed_check(s);
  return s->error || s->stored;
}

// While rcvol runs on the view the figures are replaced by freshly initialised ones, since the
// store's own are not reported then.
void bp_store_parsed_get_operation_statistics(bp_parsed_store* s, bp_statistics_operation_t* out) {
  bp_store_parsed_check(s);
  if (bp_cluster_view_rcvol_running(s->view)) {
    bp_statistics_operation_init(out);
    return;
  }
  bp_statistics_operation_copy(out, &s->op);
}

// Works after finish or cancel too, but the figures read from the BLOB are then the defaults. A
// caller who wants those has to ask before finishing; the counters kept in the store survive.
void bp_store_parsed_get_summary(bp_parsed_store* s, bp_store_summary* out) {
  bp_store_parsed_check(s);
  *out = bp_store_summary{};
  if (s->blob != nullptr) {
    out->blocklets = bp_blob_get_blocklet_count(s->blob);
    out->metadata_blocklets = bp_blob_get_meta_data_blocklet_count(s->blob);
    out->non_linear_segments = bp_blob_get_discontinuity_count(s->blob);
    out->possibly_corrupt = bp_blob_test_flag(s->blob, BP_BLOB_FLAG_POSSIBLY_CORRUPT);
  }
  out->new_blocklets = s->added;
  out->pattern_blocklets = s->patterns;
  out->hole_blocklets = s->holes;
  out->budget_clusters = static_cast<uint32_t>(bp_blob_budget_checkout_count(s->budget));
}

bool bp_blocklet_matcher_cluster_equal(uint32_t candidate_cluster, uint32_t requested_cluster) {
  return candidate_cluster == requested_cluster;
}

error_stack* bp_store_parsed_collision_hook(void*, bp_blob* blob, bv_log* log) {
  Store* s = t_finishing;
  // Acts just for the BLOB that is being finished on this thread; for another one it returns
  // without a change. Otherwise it gives back the references that this store's blocklets took.
  if (s == nullptr || s->blob != blob) return nullptr;
  return DropReferences(s, log, blob, false);
}

// ---- Reference increment ----

namespace {

// Every blocklet of the BLOB whose cluster may have lost blocklets must
// still be there, undamaged.
error_stack* CheckBlocklets(bp_cluster_view* view, bv_log* log, bp_blob* blob) {
  const uint64_t count = bp_blob_get_blocklet_count(blob);
  std::unique_ptr<bp_blob_blocklet, void (*)(bp_blob_blocklet*)> b(bp_blob_create_blocklet(blob),
                                                                   bp_blob_blocklet_destroy);
  bp_cluster* c = nullptr;
  error_stack* e = nullptr;
  for (uint64_t i = 0; i < count && e == nullptr; ++i) {
    if ((e = bp_blob_get_blocklet(blob, i, log, b.get()))) break;
    const uint32_t number = bp_blob_blocklet_get_cluster(b.get());
    // An entry without a cluster, such as a pattern, has no stored bytes that could be lost.
    if (number == 0) continue;
    bool check = false;
    // Clusters whose table flag is not set are skipped without being checked out, so an ordinary
    // BLOB costs little here. An error from the test also takes this continue, and the loop
    // condition then ends the loop.
    if ((e = bp_cluster_view_test_flag(view, number, kTableCheckBlocklets, true, &check)) || !check) continue;
    // The cluster stays checked out from one entry to the next and is changed when the number
    // does. Entries in clusters 5, 5, 5, 8 need two check-outs and not four.
    if (c != nullptr && bp_cluster_get_number(c) != number) {
      e = bp_cluster_view_check_in(view, c, false);
      c = nullptr;
      if (e != nullptr) break;
    }
    if (c == nullptr && (e = bp_cluster_view_check_out(view, log, number, 0, &c))) break;
    const uint64_t word = bp_blob_blocklet_get_hash_word(b.get());
    // Looked up by the 8-byte prefix, because the BLOB's entries may hold no more of the hash than
    // that.
    const int64_t n = bp_cluster_find_blocklet_by_prefix(c, word);
    if (n < 0) {
      e = errstack_create(BP_ERR_CORRUPT, "Internal reference #AC9D7630");
    } else if (bp_cluster_get_blocklet_info(c, static_cast<uint32_t>(n)).flags & BLOCKLET_CORRUPT) {
      e = errstack_create(BP_ERR_CORRUPT, "Internal reference #73338910");
    }
    if (e != nullptr) {
      errstack_add(e, "Cluster %u does not contain blocklet with partial hash %lx.", number,
                   static_cast<unsigned long>(word));
      errstack_add(e, "BLOB or blocklet data is missing or corrupt.");
    }
  }
  // The last cluster goes back after an error as well, and a failure to check it in is added to
  // the error already found.
  if (c != nullptr) e = errstack_chain(e, bp_cluster_view_check_in(view, c, false));
  return e;
}

}  // namespace

// Adds references to a BLOB that is already stored, without its data. The count is kept in the
// BLOB's header; the blocklets' own counts are not touched here. With trust set, neither the
// corrupt flag nor missing blocklets stop it. A count of 0 changes nothing, but still reports
// whether the BLOB exists and is usable.
error_stack* bp_store_parsed_increment_reference_count(bp_transaction* transaction, bv_log* log, const uint8_t* tag,
                                                       uint64_t tag_length, uint32_t count, bool trust,
                                                       bool log_option, bool update_option,
                                                       bp_statistics_operation_t* totals) {
  bp_revireraz* pool = bp_transaction_get_revireraz(transaction);
  const bp_settings_t* settings = bp_revireraz_get_settings(pool);
  if (bp_settings_get_int(settings, kBlobTag) == kSequenceTags)
    return errstack_create(BP_ERR_NOT_SUPPORTED,
                           "This operation is not supported for Revirerazs using BLOB sequence tags.");
  if (tag_length != bp_revireraz_get_tag_width(pool))
    return errstack_create(BP_ERR_TAG_LENGTH, "The BLOB tag is %lu bytes long; this Revireraz's tags are %u.",
                           static_cast<unsigned long>(tag_length), bp_revireraz_get_tag_width(pool));
  if (error_stack* e =
          bp_transaction_begin_operation(transaction, log, BP_ACCESS_SHARED_WRITE, BP_OPERATION_ORDINARY, false))
    return e;
  bp_statistics_t* stats = bp_revireraz_get_statistics(pool);
  bp_statistics_add(stats, log, BP_STAT_OP_STORE_BLOB_COUNT, 1);
  const std::string text = Hex(tag, tag_length);
  bp_blob_tree* tree = bp_revireraz_get_blob_tree(pool);
  bp_blob* blob = nullptr;
  bool differs = false;
  error_stack* e = tree == nullptr ? errstack_create(BP_ERR_STATE, "The Revireraz is not open for stores.")
                                   : bp_blob_tree_find_blob(tree, tag, BP_BLOB_LOCK_WRITE, false,
                                                            BP_BLOB_ITERATOR_COMPLETE_SET, log, &differs, &blob);
  // A cancelled or partial BLOB is reported as not found: its blocklets may be incomplete, so no
  // new reference may rest on it.
  if (e == nullptr &&
      (blob == nullptr || bp_blob_test_flag(blob, BP_BLOB_FLAG_CANCELLED) || bp_blob_test_flag(blob, BP_BLOB_FLAG_PARTIAL))) {
    e = errstack_create(BP_ERR_NOT_FOUND, "Internal reference #5D9BE981.");
    errstack_add(e, "BLOB %s is not in the revireraz.", text.c_str());
  }
  const bool corrupt = e == nullptr && bp_blob_test_flag(blob, BP_BLOB_FLAG_POSSIBLY_CORRUPT);
  if (corrupt && !trust) {
    e = errstack_create(BP_ERR_CORRUPT, "Internal reference #87DD6CA0.");
    errstack_add(e, "Blob corrupt flag set.");
    errstack_add(e, "BLOB or blocklet data is missing or corrupt.");
  }
  if (e == nullptr) {
    if (corrupt) BP_LOG(log, LOG_WARNING, "Incrementing reference count of corrupt BLOB %s.", text.c_str());
    if (log_option && bp_revireraz_get_blob_logging(pool))
      BP_LOG(log, LOG_INFORMATION, "Incrementing %u BLOB %s.", count, text.c_str());
  }
  // Runs before the counts change, so a BLOB with lost blocklets gains no further references.
  if (e == nullptr && count > 0 && !trust) e = CheckBlocklets(bp_transaction_get_cluster_view(transaction), log, blob);
  if (e == nullptr && count > 0) {
    bp_blob_add_reference_counts(blob, log, count, count);
    e = bp_blob_update_header(blob, update_option, false, log);
    if (e != nullptr) {
      // Not saved: the counts go back to what the stored header says.
      bp_blob_subtract_reference_counts(blob, count, count);
    } else {
      const uint64_t length = bp_blob_get_length(blob);
      // Counts the BLOB as if it had been stored that many times: an increment of 2 on a BLOB of
      // 1000000 bytes adds 2 BLOBs and 2000000 input bytes.
      const int64_t n = count;
      bp_statistics_add(stats, log, BP_STAT_INPUT_BLOBS, n);
      bp_statistics_add(stats, log, BP_STAT_INPUT_BLOCKLETS, n * static_cast<int64_t>(bp_blob_get_blocklet_count(blob)));
      bp_statistics_add(stats, log, BP_STAT_INPUT_BYTES, n * static_cast<int64_t>(length));
      if (bp_blob_test_flag(blob, BP_BLOB_FLAG_FILTERED)) bp_statistics_add(stats, log, BP_STAT_FILTERED_BLOBS, n);
      bp_statistics_add(stats, log, BP_STAT_FILTERED_BLOCKLETS,
                        n * static_cast<int64_t>(bp_blob_get_meta_data_blocklet_count(blob)));
      bp_statistics_add(stats, log, BP_STAT_FILTERED_BYTES,
                        n * static_cast<int64_t>(bp_blob_get_metadata_length(blob)));
      if (bp_blob_test_flag(blob, BP_BLOB_FLAG_NEW_STATS)) {
        bp_statistics_add(stats, log, BP_STAT_BLOB_NON_LINEAR_SEGMENT_BYTES, n * static_cast<int64_t>(length));
        bp_statistics_add(stats, log, BP_STAT_BLOB_NON_LINEAR_SEGMENT_COUNT,
                          n * static_cast<int64_t>(bp_blob_get_discontinuity_count(blob)));
        bp_statistics_add(stats, log, bp_statistics_size_bucket(length), n);
      }
      if (totals != nullptr) {
        // Adds to what the caller passed in and does not reset it, so one totals object can gather
        // several increments.
        totals->input_bytes += count * length;
        totals->valid = 1;
      }
    }
  }
  if (e != nullptr) errstack_add(e, "Error storing BLOB %s.", text.c_str());
  // The BLOB was found with a write lock, so it is released on success and on error alike, and
  // before the operation it was opened under ends.
  if (blob != nullptr) bp_blob_destroy(blob);
  bp_transaction_end_operation(transaction);
  return e;
}

// ---- The store-parsed handle ----

namespace bp {

// An unfinished store is cancelled first, because destroy asserts that the store is done. Errors
// have nowhere to go from a destructor and are dropped.
StoreParsedHandle::~StoreParsedHandle() {
  if (!bp_store_parsed_is_done(store_)) errstack_discard(bp_store_parsed_cancel(store_, nullptr));
  bp_store_parsed_destroy(store_, nullptr);
}

void StoreParsedHandle::set_offset(uint64_t offset) { errstack_discard(bp_store_parsed_set_offset(store_, offset)); }

error_stack* StoreParsedHandle::store_by_cluster(bv_log* log, const bp_parsed_blocklet* b, bool* damaged) {
  // Missing blocklets are allowed here, so damage comes back through the flag and the BLOB can
  // still be stored, marked as possibly corrupt.
  return bp_store_parsed_store_by_cluster(store_, log, b, b->cluster, true, damaged);
}

uint64_t StoreParsedHandle::blocklet_count() {
  bp_store_parsed_check(store_);
  // Gives 0 once the BLOB is gone, where bp_store_parsed_get_blocklet_count would fail its
  // assertion.
  return store_->blob == nullptr ? 0 : bp_blob_get_blocklet_count(store_->blob);
}

// Walks the entries found at one offset. There can be several, since metadata with a span of 0
// does not move the offset. No data at the offset, or an empty entry, gives found as false without
// an error. The hash buffer must have room for the BLOB's hash width, which is 8 bytes or the full
// hash.
error_stack* StoreParsedHandle::blocklet_at(bv_log* log, uint64_t offset, uint64_t index, bool* found,
                                            uint8_t* hash, uint64_t* length, uint64_t* start, bool* more) {
  bp_store_parsed_check(store_);
  *found = false;
  *more = false;
  bp_blob* blob = store_->blob;
  if (blob == nullptr || !bp_blob_offset_has_data(blob, offset)) return nullptr;
  std::unique_ptr<bp_blob_blocklet, void (*)(bp_blob_blocklet*)> b(bp_blob_create_blocklet(blob),
                                                                   bp_blob_blocklet_destroy);
  // The caller counts from 0 and the lookup from 1, so index 0 asks for number 1.
  if (error_stack* e = bp_blob_find_blocklet_at_offset(blob, offset, index + 1, log, more, b.get())) return e;
  if (bp_blob_blocklet_is_empty(b.get())) return nullptr;
  *found = true;
  bp_blob_blocklet_copy_hash(b.get(), hash, bp_blob_blocklet_get_hash_width(b.get()));
  *length = bp_blob_blocklet_get_length(b.get());
  *start = bp_blob_blocklet_get_offset(b.get());
  return nullptr;
}

error_stack* StoreParsedHandle::sequence_tag(bv_log*, bp_blob_tag* out) {
  bp_store_parsed_check(store_);
  // The sequence tag is 16 bytes long; the BLOB fills it in and the caller's tag object is then
  // set up from these bytes.
  uint8_t bytes[16] = {};
  bp_blob_assign_sequence_tag(store_->blob, bytes);
  bp_blob_tag_init(out, bytes, sizeof bytes);
  return nullptr;
}

}  // namespace bp
