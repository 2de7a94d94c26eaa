// The BLOB tree: the local engine's catalogue of stored BLOBs, spread over
// numbered sub-trees (bp_blob_bplus_tree.h), each in its own directory
// D + "%08X/" under the tree's directory D. One damaged sub-tree makes only
// its part of the catalogue unavailable; it is repaired on the work queue
// while the others serve (bp_blob_tree_iter.h). New BLOBs go to the first
// sub-tree that can take them and every lookup asks all sub-trees
// (bp_blob_tree_store.h).
//
// The number of sub-trees is the pool state BP_STATES_BLOB_TREE_SUB_TREE_COUNT,
// which also hands out the next number, so sub-trees are numbered 0 to
// count - 1; they are only ever added. A pool of the older single-tree
// layout (state 0, the file set in D itself) is moved into sub-tree 0 by
// bp_blob_tree_create; every step of that move is a rename, and a move cut
// short after any of them is finished by the next create.
//
// States: created (sub-trees in memory, files closed) -> open
// (bp_blob_tree_open: at least one sub-tree opened) -> shut down. Each
// sub-tree is available or not (corrupt, or its files not open); the
// corruption epoch advances when one becomes unavailable through
// corruption and again when its repair finishes, so an iterator can tell
// that the set of sub-trees it saw changed.
//
// Lock notes (the engine's order, outermost first):
// - A BLOB tag lock (bp_blob_space.h) is taken holding nothing else of the
//   tree; a thread holds at most one BLOB mutex at a time and releases it
//   before it waits for a tag lock.
// - The tree's sub-tree mutex guards the slot table, busy flags, counts,
//   epoch and grow-allowed. It is never held across a call into a sub-tree
//   or a BLOB object (every loop over sub-trees releases it around each
//   call), with one exception: making a new sub-tree's files, which
//   touches no other sub-tree and no BLOB.
// - Sub-trees call the corruption handler without their own locks; it
//   takes the sub-tree mutex briefly and queues a repair job.
// - A repair job's mutex is taken alone or under nothing but itself; the
//   repair's calls into the sub-tree run with it released.
//
// Errors: 1 (sub-tree not open), 6 (settings below the count, inconsistent
// upgrade), 8 (no such sub-tree), 17 (temporarily unavailable: try again
// after a repair), 10002 (already open), 10009 (no memory for the space).
// Misuse stops the process.
#pragma once

#include <cstdint>

struct bp_blob;
struct bp_blob_bplus_tree;
struct bp_blob_space;
struct bp_blob_tree;
struct bp_settings_t;
struct bp_states;
struct bp_statistics_t;
struct bp_work_queue;
struct bv_log;
struct error_stack;
struct o_stream;

// Called when a store refuses a BLOB as a hash collision, before the new
// BLOB's record is deleted, so the caller can drop the blocklet references
// the BLOB took; its error is chained after the collision.
using bp_blob_tree_collision_fn = error_stack* (*)(void* context, bp_blob* blob, bv_log* log);

// ---- Life ----

// Lays out a new tree of count sub-trees under directory (ending in '/'):
// the directory, then sub-tree i's files for each i, taking the numbers
// from states (which must be at 0). Stops at the first error.
[[nodiscard]] error_stack* bp_blob_tree_create_directories(const char* directory, uint32_t count,
                                                           bp_settings_t* settings, bp_states* states, bv_log* log,
                                                           bp_statistics_t* statistics);
// The tree in memory, not yet open (*tree set only on success), after
// upgrading a single-tree layout. queue may be NULL (no repairs). settings,
// statistics, states, queue and log are borrowed and must outlive the
// tree. record_count sizes the BLOB space.
[[nodiscard]] error_stack* bp_blob_tree_create(bp_blob_tree** tree, bp_work_queue* queue, bool sub_tree_option,
                                               bv_log* log, uint32_t compare_parameter, const char* directory,
                                               bp_settings_t* settings, bp_statistics_t* statistics,
                                               bp_states* states, uint64_t record_count);
// Opens the sub-trees; the tree is open when at least one opened (a
// sub-tree found corrupt counts as opened: it is repaired). Code 10002
// when already open.
[[nodiscard]] error_stack* bp_blob_tree_open(bp_blob_tree* tree);
// Closes everything and frees the tree. Repair jobs must be gone (see
// bp_blob_tree_stop_repairs and bp_blob_tree_wait_repairs).
void bp_blob_tree_shutdown(bp_blob_tree* tree);
// Adds sub-trees until the count reaches target, stopping at the maximum.
[[nodiscard]] error_stack* bp_blob_tree_grow(bp_blob_tree* tree, bv_log* log, uint32_t target);
void bp_blob_tree_check(const bp_blob_tree* tree);

// ---- Figures ----

uint32_t bp_blob_tree_get_sub_tree_count(bp_blob_tree* tree);
uint32_t bp_blob_tree_get_available_count(bp_blob_tree* tree);
uint64_t bp_blob_tree_get_tag_width(bp_blob_tree* tree);
int64_t bp_blob_tree_get_blocklet_buffer_size(bp_blob_tree* tree);
int64_t bp_blob_tree_get_corruption_epoch(bp_blob_tree* tree);
bool bp_blob_tree_is_open(bp_blob_tree* tree);
// Some sub-tree is not available.
bool bp_blob_tree_is_degraded(bp_blob_tree* tree);
bp_blob_space* bp_blob_tree_get_space(bp_blob_tree* tree);
// Sub-tree n for tests and reports (NULL when the slot is empty). The
// pointer stays valid until shutdown.
bp_blob_bplus_tree* bp_blob_tree_get_sub_tree(bp_blob_tree* tree, uint32_t n);
// The hook a store calls on a refused collision (NULL: none).
void bp_blob_tree_set_collision_hook(bp_blob_tree* tree, bp_blob_tree_collision_fn hook, void* context);

// ---- Maintenance ----
// Each runs over the sub-trees in number order with the mutex released
// around every call; a failure is logged and the others still run (an
// error not of code 17 is preferred in the result).

[[nodiscard]] error_stack* bp_blob_tree_flush(bp_blob_tree* tree, bv_log* log, bool deferred);
[[nodiscard]] error_stack* bp_blob_tree_verify(bp_blob_tree* tree, bool heap_only, bv_log* log);
[[nodiscard]] error_stack* bp_blob_tree_empty_caches(bp_blob_tree* tree, bv_log* log);
[[nodiscard]] error_stack* bp_blob_tree_get_size(bp_blob_tree* tree, uint64_t* total);

struct bp_blob_tree_info {
  bool open = false;
  bool all_healthy = false;
  uint32_t slots = 0;
  uint32_t present = 0;
  uint32_t reports_available = 0;
  uint32_t healthy = 0;
  int64_t corruption_epoch = 0;
};
// NULL info stops the process.
void bp_blob_tree_get_info(bp_blob_tree* tree, bp_blob_tree_info* info);
// Writes "\nBLOB SPACE\n----------\n\n" and the space's report.
int bp_blob_tree_dump_space(bp_blob_tree* tree, void* ignored, o_stream* stream);

// Read-ahead over sub-tree n's data heap (bp_blob_bplus_tree.h).
[[nodiscard]] error_stack* bp_blob_tree_attach_buffer(bp_blob_tree* tree, uint32_t n, bv_log* log, uint64_t offset,
                                                      void* buffer, uint64_t length);
[[nodiscard]] error_stack* bp_blob_tree_detach_buffer(bp_blob_tree* tree, uint32_t n, void* buffer, uint64_t* reads,
                                                      uint64_t* bytes);
// Defragments sub-tree n while new BLOBs go elsewhere (with one sub-tree a
// second is made first). Codes 8 (no such sub-tree), 1 (not open), 17
// (corrupt).
[[nodiscard]] error_stack* bp_blob_tree_defragment_sub_tree(bp_blob_tree* tree, bv_log* log, uint32_t n);
