// Index link verification: the index fix per cycle, the check that every
// indexable blocklet of every cluster has its index entry (missing ones
// are added: "relinked"), the check that every index entry points at a
// cluster holding its blocklet (stale ones are cleared), and the
// repopulation of an empty index from the clusters.
//
// Lock order, per thread: cycle first, then cluster; a thread holding a
// cluster only tries a cycle lock and otherwise checks the cluster in
// before it waits (bp_verify_lock_hash_cycle).
#pragma once

#include <cstdint>

struct bp_cluster_view;
struct bp_revireraz;
struct bv_log;
struct bv_observe_t;
struct error_stack;

[[nodiscard]] error_stack* bp_verify_index(bp_revireraz* pool, bv_log* log, bp_cluster_view* view,
                                           bv_observe_t* observe);
// After the index fix of Index Blocklet References: runs or skips the
// cluster header links check as the index's completeness and IndexMaxSize
// say (logged at Notice).
[[nodiscard]] error_stack* bp_verify_index_blocklet_references(bp_revireraz* pool, bv_log* log,
                                                               bp_cluster_view* view, bv_observe_t* observe);
[[nodiscard]] error_stack* bp_verify_cluster_header_links(bp_revireraz* pool, bv_log* log, bp_cluster_view* view,
                                                          bv_observe_t* observe);
[[nodiscard]] error_stack* bp_verify_cluster_links(bp_revireraz* pool, bv_log* log, bp_cluster_view* view,
                                                   uint32_t number, bool resuming, bool* fixed);
// Index Cluster References: clears entries whose cluster does not hold
// their blocklet. *cleared (may be NULL) counts them.
[[nodiscard]] error_stack* bp_verify_index_entry_links(bp_revireraz* pool, bv_log* log, bp_cluster_view* view,
                                                       bv_observe_t* observe, uint64_t* cleared);
// Repopulate Index: code 7 "This operation can only repopulate an empty
// index." when the index holds an entry.
[[nodiscard]] error_stack* bp_verify_repopulate_index(bp_revireraz* pool, bv_log* log, bp_cluster_view* view,
                                                      bv_observe_t* observe);
