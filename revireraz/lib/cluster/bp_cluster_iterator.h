// Pieces of the cluster store that maintenance (verification, compaction,
// liberation, reports) builds on:
//
// - the cluster iterator walks a set of cluster numbers of one pool,
//   whatever the source: an explicit list (kind 0), the cluster header log
//   (kind 1: the clusters its index holds; kind 3: every number up to the
//   highest), or the cluster table (kind 2: clusters with some flag of a
//   mask set);
// - blocklet comparison decides whether two stored blocklets, each named by
//   its cluster and its 64-bit partial hash, are the same, by full hash or
//   by data;
// - the compaction step compacts one checked-out cluster and then removes
//   the blocklet index entries of the blocklets it dropped.
//
// Thread rule: an iterator is used by one thread at a time. Comparison and
// compaction hold a cluster only between their check-out and check-in, and
// an index cycle lock only around one deletion. Functions returning
// error_stack* return NULL on success; the caller owns a returned stack.
#pragma once

#include <cstdint>
#include <vector>

#include "revireraz/lib/cluster/bp_cluster_ports.h"

struct bp_cluster;
struct bp_cluster_iterator;
struct bp_cluster_view;
struct bv_array;
struct bv_log;
struct error_stack;

inline constexpr uint32_t BP_CLUSTER_ITERATOR_LIST = 0;
inline constexpr uint32_t BP_CLUSTER_ITERATOR_HEADER_LOG = 1;
inline constexpr uint32_t BP_CLUSTER_ITERATOR_TABLE = 2;
inline constexpr uint32_t BP_CLUSTER_ITERATOR_HEADER_LOG_ALL = 3;

// Kind 1 / kind 3 over the view's cache's header log, up to the view's
// highest cluster number (opening the cache may fail).
[[nodiscard]] error_stack* bp_cluster_iterator_create_existing(bp_cluster_view* view, bp_cluster_iterator** out);
[[nodiscard]] error_stack* bp_cluster_iterator_create_all(bp_cluster_view* view, bp_cluster_iterator** out);
// Kind 0 over list (4-byte elements, taken); the walk ends at its end or at
// the first number above the view's highest cluster number.
bp_cluster_iterator* bp_cluster_iterator_create_array(bp_cluster_view* view, bv_array* list);
// Kind 1 when the master journal is incomplete, else kind 0 over the
// clusters it names.
[[nodiscard]] error_stack* bp_cluster_iterator_create_from_journal(bp_cluster_view* view,
                                                                   bp::MasterJournalClusters* journal,
                                                                   bp_cluster_iterator** out);
// Kind 2: clusters with some flag of mask set in the cluster table.
bp_cluster_iterator* bp_cluster_iterator_create_table(bp_cluster_view* view, uint32_t mask);
// The next cluster number, 0 at the end.
[[nodiscard]] error_stack* bp_cluster_iterator_next(bp_cluster_iterator* it, uint32_t* out);
// How many numbers the walk covers (kind 0: the list's length, even when
// the walk ends early; kinds 1 and 3 an upper bound).
[[nodiscard]] error_stack* bp_cluster_iterator_count(bp_cluster_iterator* it, uint64_t* out);
void bp_cluster_iterator_destroy(bp_cluster_iterator* it);
bool bp_cluster_iterator_is_header_log(const bp_cluster_iterator* it);
uint32_t bp_cluster_iterator_kind(const bp_cluster_iterator* it);

// Blocklet comparison (signature: the pool's hash function).
// The data of the blocklet of cluster whose hash begins with partial_hash;
// code 6 when the cluster holds none.
[[nodiscard]] error_stack* bp_compare_blocklets_read_data(bp_cluster_view* view, bv_log* log, uint32_t cluster,
                                                          uint64_t partial_hash, std::vector<uint8_t>* data);
// Its full hash (the signature's width) into buffer.
[[nodiscard]] error_stack* bp_compare_blocklets_read_hash(uint32_t signature, bp_cluster_view* view, bv_log* log,
                                                          uint32_t cluster, uint64_t partial_hash, uint8_t* buffer);
// Whether blocklet (a, partial_a) equals blocklet (b, partial_b): the same
// cluster and partial hash at once, else by data (compare_data) or by full
// hash. On failure *equal stays false.
[[nodiscard]] error_stack* compare_blocklet_data(uint32_t signature, bp_cluster_view* view, bv_log* log,
                                                 bool compare_data, uint32_t a, uint64_t partial_a, uint32_t b,
                                                 uint64_t partial_b, bool* equal);

// Compacts a checked-out cluster through the view, checks it in (keep: it
// stays cached without being written at once; otherwise a compacted one is
// written at once and its body handed to the write) and, when it was
// compacted, removes the index entries of the blocklets it dropped.
[[nodiscard]] error_stack* bp_compact_checked_out_cluster(bp::BlockletIndexEntries* index, bp_cluster_view* view,
                                                          bp_cluster* cluster, uint64_t* released, bool* compacted,
                                                          bv_log* log, bool keep);
// Checks the cluster out (not waiting for a busy one; nothing then) and
// runs the step on it, writing a compacted one at once.
[[nodiscard]] error_stack* bp_compact_cluster(bp::BlockletIndexEntries* index, bp_cluster_view* view,
                                              uint32_t number, uint64_t* released, bool* compacted, bv_log* log);
