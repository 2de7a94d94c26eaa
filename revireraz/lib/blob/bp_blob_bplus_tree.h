// One BLOB sub-tree of a local blob store: every BLOB is one strand of the
// strand system "blob" in the sub-tree's directory. The strand's key is the
// BLOB tag, its user data the 104-byte header record, its data the tagged
// header followed by the BLOB's list records (bp_blob_bplus_tree_file.h).
//
// States of a sub-tree:
//   created (bp_blob_bplus_tree_create; files not open)
//   -> open (bp_blob_bplus_tree_open; corruption code 0)
//   -> corrupt (a file fault noted by an operation; every operation that
//      needs the files answers code 17 "temporarily unavailable" until a
//      repair finishes; the owner's corruption handler is called once per
//      corruption)
//   -> destroyed (bp_blob_bplus_tree_destroy).
// The verified flags are cleared by every change and set by verification
// and by a repair, so an unchanged sub-tree is not verified twice.
//
// Lock notes:
// - The tree lock ("BLOB B+ tree mutex", reader/writer) guards the
//   corruption code, the verified flags, the size, the last sequence
//   number, the counted-iterator count and the live strand system's
//   lifetime. Reads of a record and iterator moves take it shared; every
//   change, error noting and the finish step take it exclusively. The
//   finish step releases it before it calls the corruption handler, so a
//   handler may call back into the sub-tree.
// - The defrag mutex ("BLOB sub-tree defrag mutex") guards the defrag
//   strand system, the order iterator's new locations, the progress run and
//   the collected defrag error. A header update or delete releases the tree
//   lock (through the finish step) before it takes the defrag mutex; defrag
//   threads never hold the defrag mutex while taking the tree lock.
// - Nothing here waits for a BLOB tag lock: callers that hold one (BLOB
//   objects) may call in; a thread holding the tree lock or the defrag
//   mutex never waits for a tag lock, except the defrag copy threads, which
//   take their tag lock holding neither.
// - A store and an iterator are used by one caller at a time; the strand
//   system answers a store or iterator that outlived a change of the files
//   with code 371 (stale), which callers see as code 17.
//
// Error codes given to callers: 1 and 10000 internal, 2 exists, 5 BLOB
// absent, 6 corrupt data, 7 unsupported, 9 bad settings, 17 temporarily
// unavailable, 10004/10005 index too new/old, 10007 I/O, 10009 no memory,
// 10014 no space, 10017 cancelled.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "lib_brisvane_c/bv_strand.h"

struct block_t;
struct bp_blob_blocklet_list;
struct bp_blob_header;
struct bp_blob_space;
struct bp_settings_t;
struct bp_states;
struct bp_statistics_t;
struct bv_log;
struct bv_quarantine_event;
struct error_stack;

namespace bp {
class QuarantinePort;
}

struct bp_blob_bplus_tree;
struct bp_blob_store;
struct bp_blob_bplus_tree_iterator;
struct bp_blob_bplus_tree_repair;

// Called once per corruption, without any lock of the sub-tree held.
using bp_blob_bplus_tree_corruption_fn = void (*)(void* object, uint32_t sub_tree, bv_log* log);

// What bp_blob_bplus_tree_report fills in.
struct bp_blob_bplus_tree_report_record {
  bool sub_tree_sound;        // files open and no corruption
  bool index_report_present;  // index holds the strand system's figures
  bv_strand_index_info index;
};

// Strand iterator kinds and directions.
inline constexpr uint32_t BP_BLOB_BPLUS_TREE_ITERATE_FIRST = 1;
inline constexpr uint32_t BP_BLOB_BPLUS_TREE_ITERATE_FROM_KEY = 2;
// As FIRST, and counted on the sub-tree while the iterator lives
// (bp_blob_bplus_tree_has_order_iterators).
inline constexpr uint32_t BP_BLOB_BPLUS_TREE_ITERATE_COUNTED = 4;
inline constexpr uint32_t BP_BLOB_BPLUS_TREE_ASCENDING = 0;
inline constexpr uint32_t BP_BLOB_BPLUS_TREE_DESCENDING = 1;

// ---- Sub-tree ----

// A new record with its files not open (*tree set only on success). The
// directory ends with '/'. settings, states, statistics, space, integrity
// and log are borrowed and must outlive the record; settings is written
// once (the node size an index upgrade used). states (may be NULL) tells
// which sub-trees are known to exist (their directory is never recreated
// empty). integrity (may be NULL: off) is read at each verify and repair.
// A NULL handler or handler object stops the process. Fails only when the
// tree lock cannot be made.
[[nodiscard]] error_stack* bp_blob_bplus_tree_create(bv_log* log, uint32_t sub_tree, const char* directory,
                                                     bp_settings_t* settings, bp_states* states,
                                                     bp_statistics_t* statistics, bp_blob_space* space,
                                                     const std::atomic<bool>* integrity,
                                                     bp_blob_bplus_tree_corruption_fn handler, void* handler_object,
                                                     bp_blob_bplus_tree** tree);
// Makes the directory and an empty strand system "blob" in it. statistics
// (may be NULL) receives the created size. Code 2 when the directory exists.
[[nodiscard]] error_stack* bp_blob_bplus_tree_create_files(const char* directory, uint32_t sub_tree,
                                                           const bp_settings_t* settings, bv_log* log,
                                                           bp_statistics_t* statistics);
// Recovers the directories (leftovers of an interrupted defragmentation)
// and opens the files; an index with short user data is upgraded. Already
// open: the corruption check's answer. A failure leaves the files closed
// unless it marked the sub-tree corrupt (then a repair can work on them).
[[nodiscard]] error_stack* bp_blob_bplus_tree_open(bp_blob_bplus_tree* tree, bv_log* log);
// Closes the files (failures are logged) and frees the record. Stores and
// iterators of the sub-tree must be gone; a defragmentation under way
// stops the process.
void bp_blob_bplus_tree_destroy(bp_blob_bplus_tree* tree, bv_log* log);
// True when the strand system "blob" has files in the directory.
bool bp_blob_bplus_tree_files_exist(const char* directory);
// Flushes the strand system; level 1 also writes the heap's free list.
[[nodiscard]] error_stack* bp_blob_bplus_tree_flush(bp_blob_bplus_tree* tree, bv_log* log, uint32_t flush_level);
[[nodiscard]] error_stack* bp_blob_bplus_tree_sync_index(bp_blob_bplus_tree* tree, bv_log* log);

uint32_t bp_blob_bplus_tree_get_number(const bp_blob_bplus_tree* tree);
// Last known on-disk bytes. A NULL size stops the process.
void bp_blob_bplus_tree_get_size(bp_blob_bplus_tree* tree, uint64_t* size);
// BLOBs counted when the files were opened (0, logged, when unusable).
uint64_t bp_blob_bplus_tree_get_blob_count(bp_blob_bplus_tree* tree);
bool bp_blob_bplus_tree_is_corrupt(bp_blob_bplus_tree* tree);
// Files open and no corruption.
bool bp_blob_bplus_tree_is_usable(bp_blob_bplus_tree* tree);
bool bp_blob_bplus_tree_files_open(bp_blob_bplus_tree* tree);
bool bp_blob_bplus_tree_has_order_iterators(bp_blob_bplus_tree* tree);
// The corruption code (0 when sound), for reports.
uint32_t bp_blob_bplus_tree_get_corruption_code(bp_blob_bplus_tree* tree);

// The next 16-byte sequence tag (the sub-tree must use sequence tags, else
// the process stops). Safe for concurrent use.
void bp_blob_bplus_tree_next_sequence_tag(bp_blob_bplus_tree* tree, uint8_t tag[16]);

// Verifies the data heap, and unless heap_only also the index references;
// skipped (logged) when nothing changed since the last success.
[[nodiscard]] error_stack* bp_blob_bplus_tree_verify(bp_blob_bplus_tree* tree, bool heap_only, bv_log* log);
// Clears *report and fills it; the result is report->index_report_present.
bool bp_blob_bplus_tree_report(bp_blob_bplus_tree* tree, bp_blob_bplus_tree_report_record* report);

// Read-ahead: the strand system serves reads of [offset, offset+length) of
// the data heap from buffer until it is detached (*reads and *bytes: what
// it served, the strand system's counters).
[[nodiscard]] error_stack* bp_blob_bplus_tree_attach_buffer(bp_blob_bplus_tree* tree, bv_log* log, uint64_t offset,
                                                            void* buffer, uint64_t length);
[[nodiscard]] error_stack* bp_blob_bplus_tree_detach_buffer(bp_blob_bplus_tree* tree, void* buffer, uint64_t* reads,
                                                            uint64_t* bytes);

// ---- Iterators ----
// kind: FIRST (from start_key when given, else from the first key),
// FROM_KEY (the BLOBs of start_key, tag length bytes) or COUNTED (as FIRST);
// direction ASCENDING, or DESCENDING with FROM_KEY only. *iterator is set only on success;
// destroy with bp_blob_bplus_tree_iterator_destroy before the sub-tree.

[[nodiscard]] error_stack* bp_blob_bplus_tree_iterator_create(bp_blob_bplus_tree* tree, uint32_t kind,
                                                              uint32_t direction, const uint8_t* start_key,
                                                              bv_log* log, bp_blob_bplus_tree_iterator** iterator);
[[nodiscard]] error_stack* bp_blob_bplus_tree_iterator_refresh(bp_blob_bplus_tree_iterator* iterator, bv_log* log,
                                                               bool* moved);
[[nodiscard]] error_stack* bp_blob_bplus_tree_iterator_next(bp_blob_bplus_tree_iterator* iterator, bv_log* log);
bool bp_blob_bplus_tree_iterator_at_end(const bp_blob_bplus_tree_iterator* iterator);
// The current key (owned by the iterator, valid until it moves).
const block_t* bp_blob_bplus_tree_iterator_get_key(const bp_blob_bplus_tree_iterator* iterator);
uint32_t bp_blob_bplus_tree_iterator_get_serial(const bp_blob_bplus_tree_iterator* iterator);
// Set once an operation of the iterator answered code 17.
bool bp_blob_bplus_tree_iterator_is_unavailable(const bp_blob_bplus_tree_iterator* iterator);
bool bp_blob_bplus_tree_iterator_sub_tree_corrupt(const bp_blob_bplus_tree_iterator* iterator);
// The current BLOB's header from the index (*header set only on success;
// bp_blob_header_destroy).
[[nodiscard]] error_stack* bp_blob_bplus_tree_iterator_get_header(bp_blob_bplus_tree_iterator* iterator, bv_log* log,
                                                                  bp_blob_header** header);
// Opens the current BLOB (*store set only on success).
[[nodiscard]] error_stack* bp_blob_bplus_tree_iterator_open_blob(bp_blob_bplus_tree_iterator* iterator, bv_log* log,
                                                                 bp_blob_store** store);
void bp_blob_bplus_tree_iterator_destroy(bp_blob_bplus_tree_iterator* iterator);

// ---- Open BLOBs ----
// A store is closed by bp_blob_store_close, or by bp_blob_store_delete.

// Stores a new BLOB: header (marked saved on success) and, when list is
// not NULL, its first list record. The data reaches the disk before the
// key enters the index; a failed flush deletes the new strand again.
[[nodiscard]] error_stack* bp_blob_bplus_tree_insert_blob(bp_blob_bplus_tree* tree, bp_blob_header* header,
                                                          const bp_blob_blocklet_list* list, bv_log* log,
                                                          bp_blob_store** store);
// A copy of the stored header (bp_blob_header_destroy).
[[nodiscard]] bp_blob_header* bp_blob_store_get_header(const bp_blob_store* store);
uint64_t bp_blob_store_get_hash_width(const bp_blob_store* store);
// Data heap address of the BLOB's first data (its place in disk order), or
// -1 when unknown.
int64_t bp_blob_store_get_location(const bp_blob_store* store);
// Saves a changed header (flag "Full hash" must agree with the stored one,
// else the process stops); defer hands the strand system's deferred write
// on and skips the flush. header is marked saved on success.
[[nodiscard]] error_stack* bp_blob_store_update_header(bp_blob_store* store, bp_blob_header* header, bool defer,
                                                       bv_log* log);
// Rewrites the tagged header in full at the current version.
[[nodiscard]] error_stack* bp_blob_store_replace_header(bp_blob_store* store, bp_blob_header* header, bv_log* log);
// Writes list as one record starting at blocklet index first (a record
// must start there: code 10007 otherwise). The list's hash width must be
// the store's.
[[nodiscard]] error_stack* bp_blob_store_write_blocklets(bp_blob_store* store, uint64_t first,
                                                         const bp_blob_blocklet_list* list, bv_log* log);
// Fills the (emptied) list with the record holding blocklet index; *first
// is the index of its first entry. An empty list is the BLOB's end.
[[nodiscard]] error_stack* bp_blob_store_read_blocklets(bp_blob_store* store, uint64_t index, uint64_t* first,
                                                        bv_log* log, bp_blob_blocklet_list* list);
// Deletes the BLOB's strand (and its copy in a running defragmentation).
// The store is closed in every case; *deleted tells whether the BLOB is
// gone.
[[nodiscard]] error_stack* bp_blob_store_delete(bp_blob_store* store, bv_log* log, bool* deleted);
// Attaches the BLOB's index node, data heap blocks and both headers'
// printouts to a quarantine event.
[[nodiscard]] error_stack* bp_blob_store_attach(bp::QuarantinePort* quarantine, bv_quarantine_event* event,
                                                bp_blob_store* store, bv_log* log);
void bp_blob_store_close(bp_blob_store* store);
// The BLOB's key (tag bytes) and serial in the index.
const block_t* bp_blob_store_get_key(const bp_blob_store* store);
uint32_t bp_blob_store_get_serial(const bp_blob_store* store);
bp_blob_bplus_tree* bp_blob_store_get_sub_tree(const bp_blob_store* store);

// ---- Defragmentation and repair ----
// Driven by the BLOB tree: defrag start, run, finish (the BLOB tree keeps
// new BLOBs out meanwhile); repair create, start, batches until finished,
// finish, destroy.

[[nodiscard]] error_stack* bp_blob_bplus_tree_defrag_start(bp_blob_bplus_tree* tree, bv_log* log);
[[nodiscard]] error_stack* bp_blob_bplus_tree_defrag_run(bp_blob_bplus_tree* tree, bv_log* log);
// Takes the run's error (may be NULL) and returns the final one.
[[nodiscard]] error_stack* bp_blob_bplus_tree_defrag_finish(bp_blob_bplus_tree* tree, error_stack* run_error,
                                                            bv_log* log);

// The files must be open (else the process stops). NULL when the strand
// repair cannot be made.
[[nodiscard]] bp_blob_bplus_tree_repair* bp_blob_bplus_tree_repair_create(bp_blob_bplus_tree* tree);
[[nodiscard]] error_stack* bp_blob_bplus_tree_repair_start(bp_blob_bplus_tree_repair* repair, bv_log* log);
// True when the repair has ended. cancel (may be NULL) is polled between
// blocks; *busy when another caller kept this one from working.
using bp_blob_bplus_tree_cancel_fn = bool (*)(void* context);
bool bp_blob_bplus_tree_repair_batch(bp_blob_bplus_tree_repair* repair, bp_blob_bplus_tree_cancel_fn cancel,
                                     void* cancel_context, bool* busy);
void bp_blob_bplus_tree_repair_progress(bp_blob_bplus_tree_repair* repair, uint64_t* done, uint64_t* total);
[[nodiscard]] error_stack* bp_blob_bplus_tree_repair_finish(bp_blob_bplus_tree_repair* repair, bv_log* log);
void bp_blob_bplus_tree_repair_destroy(bp_blob_bplus_tree_repair* repair);
