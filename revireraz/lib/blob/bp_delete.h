// Deleting BLOB references and taking back the blocklet references of a
// BLOB. A BLOB carries two counts: its BLOB reference count (times it was
// stored or held) and its blocklet reference count (references it holds on
// each of its blocklets). Deleting the last BLOB reference drops the
// blocklet references from every blocklet it lists (clusters whose
// blocklets reach zero are compacted, released duplicate copies leave the
// index) and removes the BLOB from the BLOB tree. The blocklet engine
// underneath also undoes a cancelled store.
//
// A delete runs under the tag's Delete lock and between the session
// journal's open and close records of the tag; each batch of blocklets runs
// between the journal's open and close records of its clusters.
//
// Cancellation (code 10017): the blocklets a deletion did not reach are
// kept in a new BLOB flagged "Cancelled" that holds the deleted BLOB's
// counts, so that nothing they reference is lost and a later delete of that
// BLOB finishes the work.
//
// Codes: 5 (not in the pool), 8 (count above the reference count), 10019
// (tag locked, no wait), 17 (compaction disabled, sub-tree unavailable),
// 10017 (cancelled) and those of the parts used. Corruption in a BLOB's list
// (code 6) never stops a delete: it is logged and the delete goes on.
// Functions returning error_stack* return NULL on success; the caller owns a
// returned stack.
#pragma once

#include <cstdint>

#include "revireraz/lib/pipeline/bp_blob_tag.h"

struct bp_blob;
struct bp_cluster_view;
struct bp_revireraz;
struct bp_session_journal;
struct bp_statistics_operation_t;
struct bp_transaction;
struct bv_log;
struct error_stack;

// Filled by the caller.
struct bp_delete_request {
  bp_blob_tag tag;
  // BLOB references to delete; 0 is a broken invariant for bp_delete_blob
  // (a request of 0 from a peer means "all": bp_delete_blob_all).
  uint32_t reference_count = 0;
  // Set: no cluster is compacted, and the delete proceeds while compaction
  // is disabled.
  uint8_t defer_compaction = 0;
  // Set: wait for the tag lock; clear: code 10019 when it is taken.
  uint8_t wait = 0;
};

// Deletes request->reference_count references of the BLOB. The transaction
// must not be in an operation; it gives the pool, cluster view, session
// journal and observe object. op_stats may be NULL.
[[nodiscard]] error_stack* bp_delete_blob(bp_transaction* transaction, bv_log* log, const bp_delete_request* request,
                                          bp_statistics_operation_t* op_stats);
// Deletes every reference of every instance of the request's tag.
[[nodiscard]] error_stack* bp_delete_blob_all(bp_transaction* transaction, bv_log* log,
                                              const bp_delete_request* request, bp_statistics_operation_t* op_stats);

// Drops blocklet_references (L) from every blocklet of blob, which the
// caller holds; blob_references (H) is the number of BLOB references being
// taken away (statistics are scaled by it). reverse processes from the last
// blocklet back (the store's cancel after running out of disk space). The
// statistics of the dropped blocklets leave the pool's.
[[nodiscard]] error_stack* bp_delete_all_blob_blocklets(bp_revireraz* pool, bp_cluster_view* view,
                                                        bp_session_journal* journal, bp_transaction* transaction,
                                                        bp_blob* blob, uint32_t blob_references,
                                                        uint32_t blocklet_references, bool defer_compaction,
                                                        bool reverse, bv_log* log);
// The engine: as above over the first count blocklets; statistics clear
// leaves the pool's statistics to the caller (only the time is recorded).
// op_stats may be NULL.
[[nodiscard]] error_stack* bp_delete_blob_blocklets(bp_revireraz* pool, bp_cluster_view* view,
                                                    bp_session_journal* journal, bp_transaction* transaction,
                                                    bp_blob* blob, uint64_t count, uint32_t blob_references,
                                                    uint32_t blocklet_references, bool defer_compaction,
                                                    bool reverse, bool statistics,
                                                    bp_statistics_operation_t* op_stats, bv_log* log);
