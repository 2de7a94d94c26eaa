// The BLOB object: the in-memory handle of one stored BLOB instance of the
// local engine. It joins the BLOB's header, a window of its blocklet
// entries, its record in a BLOB sub-tree (the BLOB store) and its tag's
// record in the BLOB space. Stores build a new BLOB through it blocklet by
// blocklet and flush it; every other user opens a stored BLOB through the
// BLOB tree (which hands over a BLOB store, a tag reference and a lock) and
// reads or changes it here. Addressing blocklets by position and offset and
// copying between BLOBs are in bp_blob_address.h.
//
// States:
//   unwritten -- made by bp_blob_create_new; the header is "Partial" and its
//     tag all zero. The first window flush or record write creates the
//     record, under the all-zero tag while "Partial" -> written.
//   written -- has a record (a BLOB store) and holds a volatile reference on
//     the tag the record is kept under (the tag copy). Clearing "Partial",
//     setting the tag and flushing re-keys the record: the reference moves
//     to the new tag.
//   deleted -- bp_blob_delete removed the record; every operation but
//     destroy and a few reads is then a broken invariant ("BLOB is
//     deleted.").
//
// Window: at most BlockletBufferSize bytes of consecutive entries, either
// entries read from the record or entries appended and not yet written
// (never both). Appends are written in window-sized list records.
//
// Marks: "unsaved modification" is set by every change and cleared only
// when the change is durable (bp_blob_flush, bp_blob_update_header without
// deferral); bp_blob_unlock refuses a BLOB that still carries it, so a
// writer cannot let go of a tag with changes only in memory.
//
// Two objects for one tag meet only through the tag lock and the tag
// record's change generation: a writer bumps the generation after each
// write or delete, and an object that locks the tag reloads its header when
// the generation moved since it last looked.
//
// Thread rule: every operation takes the BLOB's own mutex ("BLOB struct
// mutex") for its duration, except that the blocking lock operations
// release it while they wait for the tag lock. A thread holds at most one
// BLOB mutex at a time; the two-BLOB operations alternate between the
// mutexes. Destroy must not race other users.
//
// Errors of the sub-tree and of the window loads are returned as error
// stacks; the marks keep what was not saved, so a later flush retries it.
// Misuse (NULL arguments, a damaged object, wrong lock protocol, counts
// below zero, a complete BLOB with holes) stops the process.
#pragma once

#include <cstdint>

#include "revireraz/lib/blob/bp_blob_lock.h"

struct bp_blob;
struct bp_blob_blocklet;
struct bp_blob_blocklet_list;
struct bp_blob_bplus_tree;
struct bp_blob_header;
struct bp_blob_record;
struct bp_blob_space;
struct bp_blob_store;
struct bp_settings_t;
struct bp_states;
struct bp_statistics_t;
struct bv_log;
struct bv_quarantine_event;
struct error_stack;
struct o_stream;
struct rope;

namespace bp {
class QuarantinePort;
}

inline constexpr uint32_t BP_BLOB_MAGIC1 = 0xD54EBD59u;
inline constexpr uint32_t BP_BLOB_MAGIC2 = 0xCDFA0AA0u;
inline constexpr uint32_t BP_BLOB_DEAD1 = 0x2AB142A6u;
inline constexpr uint32_t BP_BLOB_DEAD2 = 0x3205F55Fu;

// ---- Life ----

// A new unwritten "Partial" BLOB that will be written to sub_tree. "Full
// hash" is set when hash_width is above 8, or when it is 0 and
// BLOBStoresFullHash is 1; support_non_linear sets "Support non-linear"
// (entries keep their own lengths). settings, statistics, space and
// sub_tree must outlive the BLOB. Destroy with bp_blob_destroy.
[[nodiscard]] bp_blob* bp_blob_create_new(const bp_settings_t* settings, bp_statistics_t* statistics, bv_log* log,
                                          bp_blob_space* space, bp_blob_bplus_tree* sub_tree, uint64_t hash_width,
                                          bool support_non_linear);
// An object over a stored BLOB: takes over the caller's reference on the
// tag (record) and the lock it holds (held, may be BP_BLOB_UNLOCKED), and
// owns header and store from now on. NULL arguments stop the process.
[[nodiscard]] bp_blob* bp_blob_create_from_store(const bp_settings_t* settings, bp_statistics_t* statistics,
                                                 bp_blob_space* space, bp_blob_record* record,
                                                 bp_blob_lock_type held, bp_blob_bplus_tree* sub_tree,
                                                 bp_blob_header* header, bp_blob_store* store);
// Unlocks and drops the tag reference, closes the store and frees
// everything. Changes not flushed are lost.
void bp_blob_destroy(bp_blob* blob);
void bp_blob_check(const bp_blob* blob);

// ---- Building ----

// Appends one blocklet entry (a hash longer than the BLOB's width is cut;
// a shorter one stops the process). A full window is flushed first; its
// error is returned and nothing is appended. A pattern entry has cluster 0.
[[nodiscard]] error_stack* bp_blob_add_blocklet(bp_blob* blob, uint64_t offset, uint32_t cluster, uint32_t pattern,
                                                const uint8_t* hash, uint64_t hash_width, uint32_t size,
                                                uint32_t length, uint8_t blocklet_flags, bv_log* log);

// ---- Persistence ----

// Makes every change durable: remaining window entries, the header (a
// re-key when the tag changed), then a flush of the sub-tree. A BLOB that
// is neither "Partial" nor "Cancelled" must have no hole from offset 0.
[[nodiscard]] error_stack* bp_blob_flush(bp_blob* blob, bv_log* log);
// Rewrites the header of a written BLOB with no unwritten entries;
// deferred leaves the write to a later sub-tree flush (and the unsaved mark
// set); force writes an unchanged header.
[[nodiscard]] error_stack* bp_blob_update_header(bp_blob* blob, bool deferred, bool force, bv_log* log);
// Rereads header and store from the sub-tree (same tag and serial). Code 5
// "BLOB has been deleted." when the record is gone.
[[nodiscard]] error_stack* bp_blob_reload(bp_blob* blob, bv_log* log);
// Removes the record; the object is deleted afterwards, also on error.
[[nodiscard]] error_stack* bp_blob_delete(bp_blob* blob, bv_log* log);
// Adds the printed header ("working copy") and the store's disk blocks to
// the event.
[[nodiscard]] error_stack* bp_blob_quarantine_attach(bp::QuarantinePort* quarantine, bv_quarantine_event* event,
                                                     bp_blob* blob, bv_log* log);

// ---- Tag locks ----

// Blocks for the tag lock (with the BLOB mutex released), then reloads when
// another object wrote or deleted the BLOB meanwhile; a failed reload
// releases the lock and returns the error.
[[nodiscard]] error_stack* bp_blob_lock(bp_blob* blob, bv_log* log, bp_blob_lock_type type);
// As bp_blob_lock without waiting: *locked tells whether it was taken.
[[nodiscard]] error_stack* bp_blob_try_lock(bp_blob* blob, bv_log* log, bp_blob_lock_type type, bool* locked);
// Swaps the held lock old_type for new_type (blocking); a failed reload
// keeps the new lock.
[[nodiscard]] error_stack* bp_blob_change_lock(bp_blob* blob, bv_log* log, bp_blob_lock_type old_type,
                                               bp_blob_lock_type new_type);
void bp_blob_unlock(bp_blob* blob);
bp_blob_lock_type bp_blob_get_lock_type(bp_blob* blob);

// ---- Counts and flags ----

uint32_t bp_blob_get_blob_reference_count(bp_blob* blob);
uint32_t bp_blob_get_blocklet_reference_count(bp_blob* blob);
// Counts at or above BLOBTenureThreshold_ are tenured: never decremented;
// BP_STAT_TENURE_BLOBS follows the BLOB count crossing the threshold.
void bp_blob_set_reference_counts(bp_blob* blob, bv_log* log, uint32_t blob_count, uint32_t blocklet_count);
void bp_blob_add_reference_counts(bp_blob* blob, bv_log* log, uint32_t blob_delta, uint32_t blocklet_delta);
// A delta larger than its count stops the process.
void bp_blob_subtract_reference_counts(bp_blob* blob, uint32_t blob_delta, uint32_t blocklet_delta);
bool bp_blob_test_flag(bp_blob* blob, uint32_t flag);
uint32_t bp_blob_get_flags(bp_blob* blob);
void bp_blob_set_flag(bp_blob* blob, bv_log* log, uint32_t flag, bool on);
// Sets the cluster figures and counts the BLOB into the BLOB-size
// statistics ("New stats"); a BLOB already counted there is counted again
// with its new figures, never twice.
void bp_blob_set_cluster_counts(bp_blob* blob, bv_log* log, uint32_t unique, uint32_t lowest, uint32_t highest);
// The next BLOB sequence number of the pool becomes the header's.
void bp_blob_assign_sequence_number(bp_blob* blob, bp_states* states);
// The sub-tree's next sequence tag.
void bp_blob_assign_sequence_tag(bp_blob* blob, uint8_t tag[16]);
// tag: the tag width bytes.
void bp_blob_set_tag(bp_blob* blob, const uint8_t* tag);

// ---- Reads ----

uint32_t bp_blob_get_serial(bp_blob* blob);
uint64_t bp_blob_get_blocklet_count(bp_blob* blob);
uint64_t bp_blob_get_meta_data_blocklet_count(bp_blob* blob);
uint64_t bp_blob_get_hash_width(bp_blob* blob);
uint64_t bp_blob_get_length(bp_blob* blob);
uint64_t bp_blob_get_metadata_length(bp_blob* blob);
uint64_t bp_blob_get_discontinuity_count(bp_blob* blob);
uint64_t bp_blob_get_sequence_number(bp_blob* blob);
uint32_t bp_blob_get_unique_cluster_count(bp_blob* blob);
uint32_t bp_blob_get_lowest_cluster(bp_blob* blob);
uint32_t bp_blob_get_highest_cluster(bp_blob* blob);
uint64_t bp_blob_get_tag_length(bp_blob* blob);
// Copies the header's tag (tag length bytes) into tag.
void bp_blob_get_tag(bp_blob* blob, uint8_t* tag);
// The first 8 tag bytes as a big-endian number (shorter tags: zero-filled).
uint64_t bp_blob_get_tag_number(bp_blob* blob);
// The disk location of the BLOB's first data; -1 without a store.
int64_t bp_blob_get_location(bp_blob* blob);
uint32_t bp_blob_get_sub_tree_number(bp_blob* blob);
bool bp_blob_sub_tree_corrupt(bp_blob* blob);
bool bp_blob_is_written(bp_blob* blob);
bool bp_blob_is_deleted(bp_blob* blob);
bool bp_blob_has_unsaved_modification(bp_blob* blob);
// A copy of the header (bp_blob_header_destroy).
[[nodiscard]] bp_blob_header* bp_blob_copy_header(bp_blob* blob);
// Empty entry / list of the BLOB's hash width (list: with the BLOB's
// "Support non-linear" lengths flag).
[[nodiscard]] bp_blob_blocklet* bp_blob_create_blocklet(bp_blob* blob);
[[nodiscard]] bp_blob_blocklet_list* bp_blob_create_blocklet_list(bp_blob* blob);
// The header's printed form with the sub-tree number and in-memory details.
void bp_blob_print(bp_blob* blob, o_stream* stream, uint64_t newly_added, uint32_t lowest, uint32_t highest,
                   uint32_t unique);
void bp_blob_flags_to_text(uint32_t flags, rope* text);
