// A cluster view: one operation's window on the pool's cluster cache. The
// operation checks clusters out and in through it; the view adds what
// belongs to the operation rather than to the cache:
//
// - the modified set: the clusters the operation changed, so that its flush
//   writes exactly those and then releases them in the session journal;
// - the allocated list: cluster numbers the allocator handed to the
//   operation for new blocklets (each opened in the session journal until
//   it is released, checked in as filled, or given back), and the fill
//   cluster, the one receiving the operation's new blocklets;
// - correction of the cluster table and the reuse record from a header.
//
// Choosing a cluster for a new blocklet (bp_cluster_view_check_out_for_store)
// judges candidates on their headers alone (checked out thin): a candidate
// holding a blocklet whose hash shares its first 64 bits with the new one is
// passed over (a header cannot hold two such), one that has become full or
// corrupt is released (recorded as not reusable, freed in the allocator,
// checked in with write-now, closed in the journal). Only the chosen
// cluster's body is read.
//
// Lifecycle: created at the start of an operation, flushed (or its
// allocated list given back) and destroyed at its end; destroying a view
// that still holds allocated clusters stops the process ("Clusters are
// still allocated.").
//
// Thread rule: several threads of one operation may share a view. The view
// mutex guards the modified set and its flag; the allocated list and the
// fill cluster belong to the one thread storing new blocklets. The view
// holds its mutex only while it asks the cache whether clusters of the set
// can be forgotten (the cache never waits for a cluster lock there).
// Functions returning error_stack* return NULL on success; the caller owns
// a returned stack.
#pragma once

#include <cstdint>

#include "revireraz/lib/bp_settings.h"
#include "revireraz/lib/cluster/bp_cluster_cache.h"
#include "revireraz/lib/cluster/bp_cluster_ports.h"

struct bp_cluster;
struct bp_cluster_context;
struct bp_cluster_data_request;
struct bp_cluster_view;
struct bp_states;
struct bp_statistics_t;
struct bv_array;
struct bv_log;
struct bv_quarantine_event;
struct error_stack;

// cache, settings, stats, states and journal must outlive the view.
[[nodiscard]] error_stack* bp_cluster_view_create(bp_cluster_view** out, bv_log* log, bp_cluster_cache* cache,
                                                  const bp_settings_t* settings, bp_statistics_t* stats,
                                                  bp_states* states, bp::SessionJournal* journal);
void bp_cluster_view_destroy(bp_cluster_view* view);
void bp_cluster_view_check(const bp_cluster_view* view);

// Checks a cluster in (write_now: its writes are queued at once); a
// modified cluster joins the modified set.
[[nodiscard]] error_stack* bp_cluster_view_check_in(bp_cluster_view* view, bp_cluster* cluster, bool write_now);
// As bp_cluster_view_check_in writing at once, but the body itself goes to
// the write and leaves the cache (BP_CHECK_IN_HAND_OVER_BODY).
[[nodiscard]] error_stack* bp_cluster_view_check_in_handing_over(bp_cluster_view* view, bp_cluster* cluster);
// Ends the use of a cluster of the allocated list: it is released (see the
// file comment) and, when modified, joins the modified set.
[[nodiscard]] error_stack* bp_cluster_view_check_in_filled(bp_cluster_view* view, bv_log* log, bp_cluster* cluster);
// The cluster to receive a new blocklet with this hash, checked out and
// complete; with dup_check a cluster already holding the full hash is given
// instead (*duplicate set). The chosen cluster becomes the fill cluster.
[[nodiscard]] error_stack* bp_cluster_view_check_out_for_store(bp_cluster_view* view, bv_log* log,
                                                               const uint8_t* hash, bool dup_check,
                                                               bp_cluster** out, bool* duplicate);
// Gives the allocated list back to the allocator (with the fill cluster as
// partly filled) and closes its clusters in the journal.
[[nodiscard]] error_stack* bp_cluster_view_release_allocated(bp_cluster_view* view, bv_log* log);
// Writes every cluster of the modified set through the cache and its queue,
// gives the allocated list back, and releases the written clusters in the
// journal. A failed write puts the clusters back into the set, so that a
// later flush writes them.
[[nodiscard]] error_stack* bp_cluster_view_flush(bp_cluster_view* view, bv_log* log);
// The same for a pool whose commits are shared
// (bp_cluster_cache_flush_bodies_and_queue): bodies are written and synced,
// headers that only gained blocklets wait for the pool's commit, and only
// the clusters then fully written are released in the journal; the others
// stay named in it for a recovery.
[[nodiscard]] error_stack* bp_cluster_view_flush_deferring(bp_cluster_view* view, bv_log* log);
// Brings the reuse record and the table flags 0x02, 0x04, 0x08 and 0x10 of
// the checked-out cluster in line with its header; *corrected (when given)
// gets how many of those table flags it changed.
[[nodiscard]] error_stack* bp_cluster_view_correct_flags(bp_cluster_view* view, bp_cluster* cluster, bv_log* log,
                                                         uint32_t* corrected = nullptr);
// Has the cache liberate a cluster (wait and busy as there); a cluster it
// modified joins the set.
[[nodiscard]] error_stack* bp_cluster_view_liberate_cluster(bp_cluster_view* view, bv_log* log,
                                                            bp::LiberationFilter* filter, uint32_t number,
                                                            bp_statistics_t* stats, bool keep, bool wait, bool* kept,
                                                            bool* busy = nullptr);

// ---- Pass-throughs to the cache, its table and its header log ----

[[nodiscard]] error_stack* bp_cluster_view_check_out(bp_cluster_view* view, bv_log* log, uint32_t number,
                                                     uint32_t flags, bp_cluster** out);
[[nodiscard]] error_stack* bp_cluster_view_check_out_budgeted(bp_cluster_view* view, bv_log* log,
                                                              bp::BlobBudget* budget, uint32_t number,
                                                              uint32_t flags, bp_cluster** out);
// Reads the body of a checked-out cluster that is not complete.
[[nodiscard]] error_stack* bp_cluster_view_check_out_new(bp_cluster_view* view, bv_log* log, bp_cluster* cluster);
[[nodiscard]] error_stack* bp_cluster_view_compact_cluster(bp_cluster_view* view, bv_log* log, bp_cluster* cluster,
                                                           uint64_t* released, bool* compacted);
[[nodiscard]] error_stack* bp_cluster_view_verify_cluster(bp_cluster_view* view, bv_log* log,
                                                          bp_cluster_context* context, bp_cluster* cluster,
                                                          bool decompress, bool* corrupt);
[[nodiscard]] error_stack* bp_cluster_view_read_blocklets(bp_cluster_view* view, bv_log* log, bp_cluster* cluster,
                                                          bp_cluster_data_request* requests, uint32_t count);
[[nodiscard]] error_stack* bp_cluster_view_read_blocklets_with(bp_cluster_view* view, bv_log* log,
                                                               bp_cluster* cluster, uint64_t compression_set,
                                                               bp_cluster_context* context,
                                                               bp_cluster_data_request* requests, uint32_t count);
// bp_cluster_cache_read_blocklets_released with this view's check-in
// (bp_cluster_view_check_in, not written back).
[[nodiscard]] error_stack* bp_cluster_view_read_blocklets_released(bp_cluster_view* view, bv_log* log,
                                                                   bp_cluster* cluster, uint64_t compression_set,
                                                                   bp_cluster_context* context,
                                                                   bp_cluster_data_request* requests, uint32_t count,
                                                                   bp_cluster_released_read* outcome);
[[nodiscard]] error_stack* bp_cluster_view_delete_temporary_body(bp_cluster_view* view, bv_log* log,
                                                                 uint32_t number);
uint32_t bp_cluster_view_index_lookup(bp_cluster_view* view, const uint8_t* hash, bv_log* log);
[[nodiscard]] error_stack* bp_cluster_view_quarantine_header(bp_cluster_view* view, bv_quarantine_event* event,
                                                             uint32_t number, bv_log* log);
// The cluster's position in the header log, -1 when absent.
[[nodiscard]] error_stack* bp_cluster_view_header_index_lookup(bp_cluster_view* view, uint32_t number,
                                                               int64_t* position);
[[nodiscard]] error_stack* bp_cluster_view_test_flag(bp_cluster_view* view, uint32_t number, uint32_t mask, bool all,
                                                     bool* out);
[[nodiscard]] error_stack* bp_cluster_view_disk_size(bp_cluster_view* view, uint64_t* bytes);
void bp_cluster_view_memory_size(bp_cluster_view* view, bp_cluster_cache_memory* record);
uint64_t bp_cluster_view_get_cache_counts(bp_cluster_view* view, uint64_t* pool_size, bool* index_full);
uint64_t bp_cluster_view_get_index_entry_count(bp_cluster_view* view);
uint32_t bp_cluster_view_get_cluster_count(bp_cluster_view* view);
uint32_t bp_cluster_view_get_highest_cluster_number(bp_cluster_view* view);
[[nodiscard]] error_stack* bp_cluster_view_open_cache(bp_cluster_view* view);
bp_cluster_cache* bp_cluster_view_get_cache(bp_cluster_view* view);
bool bp_cluster_view_rcvol_running(bp_cluster_view* view);

// For reports and tests.
uint64_t bp_cluster_view_modified_capacity(bp_cluster_view* view);
uint64_t bp_cluster_view_modified_count(bp_cluster_view* view);
uint32_t bp_cluster_view_fill_cluster(bp_cluster_view* view);
// A copy of the allocated list (4-byte elements; bv_array_destroy).
bv_array* bp_cluster_view_allocated(bp_cluster_view* view);

// Other spellings the store of parsed blocklets uses.
inline error_stack* bp_cluster_view_choose_cluster(bp_cluster_view* view, bv_log* log, const uint8_t* hash,
                                                   bool dup_check, bp_cluster** out, bool* duplicate) {
  return bp_cluster_view_check_out_for_store(view, log, hash, dup_check, out, duplicate);
}
inline error_stack* bp_cluster_view_check_in_write(bp_cluster_view* view, bv_log*, bp_cluster* cluster) {
  return bp_cluster_view_check_in(view, cluster, false);
}
inline error_stack* bp_cluster_view_get_position(bp_cluster_view* view, uint32_t number, int64_t* position) {
  return bp_cluster_view_header_index_lookup(view, number, position);
}
