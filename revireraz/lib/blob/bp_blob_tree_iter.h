// Iterators over the whole BLOB tree and the repair of damaged sub-trees.
//
// A BLOB iterator keeps one sub-tree iterator per sub-tree and merges them
// by tag (equal tags: the lower sub-tree first), filters the BLOBs by its
// mode and, when it hands out BLOB objects, locks each tag it returns.
// Sub-trees added while it walks join at its current tag. Completeness:
// a *complete set* walk either sees every BLOB of every sub-tree or fails
// with code 17 (also when a sub-tree became unavailable or was repaired
// after the iterator was made: the corruption epoch moved); a *partial*
// walk skips unavailable sub-trees and reports 17 at its end when it
// missed any. After a 17 the caller makes a new iterator.
//
// Repair: a sub-tree that finds itself corrupt calls
// bp_blob_tree_on_corruption, which lowers the available count, advances
// the epoch and queues a job on the work queue (High priority, blocks
// termination). The job starts the sub-tree's repair, runs its batches
// (several workers may run batches at once) and finishes it; the epoch
// advances again and the sub-tree is available. A start that fails is
// tried again on a later run after a pause; a repair that cannot finish
// starts again; "not repairable" (10000) and "cancelled" (10017) end the
// job, leaving the sub-tree unavailable. Without worker threads nothing
// is queued: the sub-tree stays unavailable (logged).
//
// Lock notes: an iterator belongs to one thread at a time and has no mutex;
// it takes the tree's sub-tree mutex only to read the slot table, and
// waits for a tag lock holding nothing else. A job's mutex guards its state
// and calls-in-progress count and is released around every call into the
// sub-tree.
#pragma once

#include <cstdint>
#include <vector>

#include "revireraz/lib/blob/bp_blob_lock.h"

struct bp_blob;
struct bp_blob_bplus_tree_iterator;
struct bp_blob_header;
struct bp_blob_iterator;
struct bp_blob_store;
struct bp_blob_tree;
struct bp_master_journal;
struct bv_log;
struct error_stack;

inline constexpr uint32_t BP_BLOB_ITERATOR_COMPLETE_SET = 0x1F053043u;
inline constexpr uint32_t BP_BLOB_ITERATOR_PARTIAL = 0x2E628E06u;
inline constexpr uint32_t BP_BLOB_ITERATOR_ASCENDING = 0x1A4B1BC9u;
inline constexpr uint32_t BP_BLOB_ITERATOR_DESCENDING = 0x2B5D108Cu;

enum bp_blob_iterator_mode : uint32_t {
  BP_BLOB_ITERATE_UNREFERENCED = 0,  // a reference count is 0
  BP_BLOB_ITERATE_ALL = 1,           // live, neither "Cancelled" nor "Partial"
  BP_BLOB_ITERATE_CANCELLED = 2,     // the zero tag: live, "Cancelled" or "Partial"
  BP_BLOB_ITERATE_ONE_TAG = 3,       // one tag's live instances
  BP_BLOB_ITERATE_UNIQUE = 4,        // as all, each tag once
  BP_BLOB_ITERATE_LISTED = 5,        // a list of tags, each looked up
  BP_BLOB_ITERATE_FLAGGED = 6,       // live, a header flag has a value
};

// ---- Making iterators ----
// A NULL start tag is the zero tag; tags are copied. *iterator is always
// set; destroy with bp_blob_tree_iterator_destroy before the tree.

bp_blob_iterator* bp_blob_tree_iterator_create_tag(bp_blob_tree* tree, const uint8_t* tag, bp_blob_lock_type lock,
                                                   uint32_t direction);
bp_blob_iterator* bp_blob_tree_iterator_create_tag_partial(bp_blob_tree* tree, const uint8_t* tag,
                                                           bp_blob_lock_type lock, uint32_t direction);
bp_blob_iterator* bp_blob_tree_iterator_create_cancelled(bp_blob_tree* tree, bp_blob_lock_type lock);
bp_blob_iterator* bp_blob_tree_iterator_create(bp_blob_tree* tree, const uint8_t* start, bp_blob_lock_type lock);
bp_blob_iterator* bp_blob_tree_iterator_create_unreferenced(bp_blob_tree* tree, const uint8_t* start,
                                                            bp_blob_lock_type lock);
bp_blob_iterator* bp_blob_tree_iterator_create_unique(bp_blob_tree* tree, const uint8_t* start,
                                                      bp_blob_lock_type lock);
// Mode 5 over tags (each the tree's tag width), sorted and without
// duplicates by the caller.
bp_blob_iterator* bp_blob_tree_iterator_create_listed(bp_blob_tree* tree, const std::vector<std::vector<uint8_t>>& tags,
                                                      bp_blob_lock_type lock);
// The BLOBs an unclean end may have left unfinished: mode 5 over the
// recovered journals' BLOB tags (those of the tree's tag width; the
// master journal is only read), or, when the journal is incomplete (or
// there is none), mode 4 over every BLOB from start.
bp_blob_iterator* bp_blob_tree_iterator_create_from_journal(bp_blob_tree* tree, bp_master_journal* master,
                                                            const uint8_t* start, bp_blob_lock_type lock);
// flag: one header flag bit.
bp_blob_iterator* bp_blob_tree_iterator_create_flagged(bp_blob_tree* tree, const uint8_t* start,
                                                       bp_blob_lock_type lock, uint32_t flag, bool value);

// ---- Using them ----

// The next BLOB (locked with the iterator's lock type; the caller destroys
// it) or *blob NULL at the end. On error *blob is NULL. With a lock type,
// destroy (or unlock) a BLOB before asking for the next: the instances of
// one tag share its lock, and a Write or Delete lock would wait for itself.
[[nodiscard]] error_stack* bp_blob_tree_iterator_next(bp_blob_iterator* iterator, bv_log* log, bp_blob** blob);
// The next BLOB's header only (no reference, no lock) and its disk
// location (-1 when unknown); *header NULL at the end
// (bp_blob_header_destroy).
[[nodiscard]] error_stack* bp_blob_iterator_next_header(bp_blob_iterator* iterator, bv_log* log,
                                                        bp_blob_header** header, int64_t* location);
// How many BLOBs the walk is expected to visit (modes 1, 4 and 5).
uint64_t bp_blob_tree_iterator_count(bp_blob_iterator* iterator);
void bp_blob_tree_iterator_destroy(bp_blob_iterator* iterator);
uint64_t bp_blob_iterator_get_returned_count(bp_blob_iterator* iterator);
bp_blob_tree* bp_blob_iterator_get_tree(bp_blob_iterator* iterator);
const uint8_t* bp_blob_iterator_get_tag(bp_blob_iterator* iterator);
uint64_t bp_blob_iterator_get_tag_length(bp_blob_iterator* iterator);

// One step of the merge for the lookups of the tree (bp_blob_tree_store):
// without protection (no reference, no lock); *store only when wanted.
// *sub_tree: the step's sub-tree number.
[[nodiscard]] error_stack* bp_blob_iterator_step(bp_blob_iterator* iterator, bv_log* log, uint32_t* sub_tree,
                                                 bp_blob_header** header, bp_blob_store** store);

// A counted full scan of sub-tree n (new BLOBs avoid the sub-tree while it
// lives). A sub-tree answering 17 is asked again a few times, with the
// tree's mutex released and a pause between; then 17 is returned.
[[nodiscard]] error_stack* bp_blob_tree_open_sub_tree_scan(bp_blob_tree* tree, bv_log* log, uint32_t n,
                                                           bp_blob_bplus_tree_iterator** iterator);

// ---- Repair ----

// The handler every sub-tree is given.
void bp_blob_tree_on_corruption(void* tree, uint32_t sub_tree, bv_log* log);
// True when no repair job is outstanding; each wait is bounded by
// timeout_ms (negative: no limit).
bool bp_blob_tree_wait_repairs(bp_blob_tree* tree, int64_t timeout_ms);
// Queues no further repairs and makes the queued ones end at their next
// run (the sub-tree stays unavailable), so a pool can close while a repair
// cannot get going. Call before terminating the work queue.
void bp_blob_tree_stop_repairs(bp_blob_tree* tree);
uint64_t bp_blob_tree_get_total_repairs(bp_blob_tree* tree);
