// The BLOB space: the BLOB tree's registry of the BLOB tags in use in
// memory. A thread that works on a BLOB by tag first takes a volatile
// reference on the tag and keeps it while it holds a BLOB object, a stitch
// source or an iterator position for that tag; while it holds the reference
// it may lock the tag (bp_blob_lock.h). Nothing of it is on disk.
//
// Calling order for a user of a tag: take a reference; optionally lock
// (blocking or try); work; unlock with the same type; drop the reference.
//
// Records: all of them are made at creation, one per tag that can be
// referenced at the same time; a record belongs to a tag from its first
// reference to its last, then goes back to the free pool. When every record
// is in use, taking a reference on one more tag fails with code 10009 and
// changes nothing; the caller passes the error up.
//
// Lock rules (the engine's lock order):
//   - no thread waits for a tag lock while it holds a BLOB mutex, a BLOB
//     tree sub-tree mutex or this space's mutex; Read and Write wait on the
//     tag lock alone, and a Delete waits on the record's condition, which
//     releases the space mutex;
//   - the space mutex ("BLOB space mutex") guards the table, the free pool,
//     every record's reference count and the two request counters; the lock
//     count, delete requests and change generation are atomics;
//   - a Delete lock waits until every thread that references the tag is
//     itself a deleter (normally: until the deleting thread holds the only
//     reference), then takes the tag lock alone.
// Misuse (a damaged space or record, a NULL tag, unlocking with another
// type, counters running over) stops the process.
#pragma once

#include <cstdint>

#include "revireraz/lib/blob/bp_blob_lock.h"

struct bp_blob_record;
struct bp_blob_space;
struct error_stack;
struct o_stream;

// A space for tags of tag_width bytes (at most 32) with record_count
// records. NULL when a tag lock cannot be made (nothing is left behind).
[[nodiscard]] bp_blob_space* bp_blob_space_create(uint64_t record_count, uint64_t tag_width);
// No tag may still be referenced.
void bp_blob_space_destroy(bp_blob_space* space);

// Takes one volatile reference on the tag; *record (set only on success)
// is the tag's record until the reference is dropped. Code 10009 when every
// record is in use by other tags. Safe for concurrent use.
[[nodiscard]] error_stack* bp_blob_space_take_reference(bp_blob_space* space, const uint8_t* tag,
                                                        bp_blob_record** record);
void bp_blob_space_drop_reference(bp_blob_space* space, bp_blob_record* record, const uint8_t* tag);
// The tag's record without changing any count; NULL when not referenced.
bp_blob_record* bp_blob_space_find_record(bp_blob_space* space, const uint8_t* tag);

// The caller holds a reference on the tag and none of the mutexes above.
void bp_blob_space_lock_tag(bp_blob_space* space, bp_blob_record* record, const uint8_t* tag, bp_blob_lock_type type);
// Takes the lock only if that needs no waiting; a failed try changes
// nothing.
bool bp_blob_space_try_lock_tag(bp_blob_space* space, bp_blob_record* record, const uint8_t* tag,
                                bp_blob_lock_type type);
void bp_blob_space_unlock_tag(bp_blob_space* space, bp_blob_record* record, const uint8_t* tag,
                              bp_blob_lock_type type);
// Releases the lock on the old tag, waits for the same lock on the new tag,
// then wakes a Delete waiter of the old tag that may now go on. The caller
// holds references on both tags.
void bp_blob_space_move_lock(bp_blob_space* space, bp_blob_record* old_record, const uint8_t* old_tag,
                             bp_blob_record* new_record, const uint8_t* new_tag, bp_blob_lock_type type);

// A BLOB object bumps the generation each time it has written or deleted
// the tag's BLOB, so other objects of the tag know to reload.
uint32_t bp_blob_record_bump_generation(bp_blob_record* record);
uint32_t bp_blob_record_get_generation(bp_blob_record* record);

// Counts of a record, for reports and tests.
uint32_t bp_blob_space_get_reference_count(bp_blob_space* space, bp_blob_record* record);
int32_t bp_blob_record_get_lock_count(bp_blob_record* record);
int32_t bp_blob_record_get_delete_requests(bp_blob_record* record);
uint64_t bp_blob_space_get_free_records(bp_blob_space* space);

// The space's report: request totals, referenced and free records, then
// each referenced tag with its count.
void bp_blob_space_print(bp_blob_space* space, o_stream* stream);
