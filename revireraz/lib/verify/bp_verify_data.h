// The two data checks of verification.
//
// BLOB check: every blocklet a BLOB's list names (pattern blocklets aside)
// must be present, with data, in the cluster the list names. Lookups go in
// batches of at most VerifyBufferSize_ bytes of 32-byte sort entries,
// sorted by the cluster's place in the header log, so each cluster of a
// batch is checked out once. A BLOB found damaged carries "Possibly
// Corrupt" (BLOB flag 0x1) until a check finds it sound again.
//
// Cluster check: the cluster cache verifies a cluster's header, body and
// blocklets (read afresh from disk); a corrupt cluster is repaired from
// other copies of its blocklets, and the cluster table's flags follow the
// header. The pass over many clusters runs VerifyThreadCount
// "verify_cluster" threads, one cluster each, with their own contexts.
//
// Corruption (code 6) of one blocklet or BLOB never ends a pass: it is
// recorded and counted. Every other error ends it after the clusters and
// threads in hand are released. Functions returning error_stack* return
// NULL on success; the caller owns a returned stack.
#pragma once

#include <cstdint>

struct bp_blob;
struct bp_blob_iterator;
struct bp_cluster_context;
struct bp_cluster_iterator;
struct bp_cluster_view;
struct bp_revireraz;
struct bp_settings_t;
struct bp_states;
struct bp_statistics_t;
struct bv_log;
struct bv_observe_t;
struct error_stack;

inline constexpr uint32_t BP_BLOB_POSSIBLY_CORRUPT = 0x1;

// One BLOB instance (locked by the caller). stats: N, or NULL. fast: only
// clusters the cluster table flags "corrupt" are looked at. blocklets:
// every cluster met is verified with decompression first (not with fast:
// code 8). Code 6 for a damaged BLOB (the flag is then set and flushed).
[[nodiscard]] error_stack* bp_verify_blob_instance(bp_revireraz* pool, bv_log* log, bp_cluster_view* view,
                                                   bp_statistics_t* stats, bp_blob* blob, bool fast,
                                                   bool blocklets);
// Every instance of the tag: code 5 "BLOB %s is not in the revireraz." for
// an unknown tag; code 6 when every instance is damaged (logged "BLOB %s is
// corrupt."); one sound instance makes the tag pass.
[[nodiscard]] error_stack* bp_verify_blob_tag(bp_revireraz* pool, bv_log* log, bp_cluster_view* view,
                                              const uint8_t* tag, bp_statistics_t* stats, bool fast,
                                              bool blocklets);
// The BLOB list pass over an iterator's BLOBs (tags checked once each).
// A damaged tag sets *status to 1 and the pass goes on; a tag gone
// meanwhile is skipped.
[[nodiscard]] error_stack* bp_verify_blob_lists(bp_revireraz* pool, bv_log* log, bp_cluster_view* view,
                                                bp_blob_iterator* blobs, bp_statistics_t* stats,
                                                bv_observe_t* observe, uint32_t* status, bool fast);

// One cluster. recovery: a cluster already checked (by the load after an
// unclean end) is judged by its corrupt flags alone. table_only: only the
// cluster table's flags are brought in line. header_access: the cluster is
// read afresh (check-out flag 0x10). *corrupt: the cluster stayed damaged
// after repair.
[[nodiscard]] error_stack* bp_verify_cluster_check(bp_revireraz* pool, bp_cluster_view* view, bp_statistics_t* stats,
                                                   bool recovery, bool table_only, bool decompress,
                                                   bp_cluster_context* context, uint32_t number,
                                                   bool header_access, bool* corrupt, bv_log* log);
// The cluster pass over an iterator on VerifyThreadCount threads (0: on
// the calling thread). stats may be NULL, observe too. *corrupt_count (may
// be NULL) receives the clusters that stayed damaged.
[[nodiscard]] error_stack* bp_verify_cluster_tree_run(bp_revireraz* pool, bv_log* log, bp_cluster_view* view,
                                                      bp_cluster_iterator* clusters, bp_statistics_t* stats,
                                                      bool recovery, bool table_only, bool decompress,
                                                      bv_observe_t* observe, uint64_t* corrupt_count);
// State updates after a complete cluster pass.
void bp_verify_clusters_completed(bp_revireraz* pool, bv_log* log);
void bp_verify_store_compact_state(const bp_settings_t* settings, bp_states* states);
