// Deferred BLOB stitches: the stitch master may put off copying a byte
// range of an existing (source) BLOB into the BLOB being stored and perform
// every stitch of one source together later. This registry holds those
// stitches: a fixed-capacity table from source tag to a first-in,
// first-out list, every entry taken from one slab allocated at creation.
// Nothing is allocated after creation; when the slab or the table is full
// an add answers false and the caller stitches at once.
//
// Invariants: a tag is in the table exactly while its list is not empty;
// the frames in use are the stitches in all lists.
//
// No I/O, no locks: its owner uses it from one thread at a time. Misuse
// (wrong tag width, zero length, destroying a registry that still holds
// stitches) stops the process.
#pragma once

#include <cstdint>

struct bp_defer_blob_stitches_t;

// Room for maximum_sources source tags and preallocated stitches (0: every
// add fails). tag_width: the pool's tag length.
bp_defer_blob_stitches_t* bp_defer_blob_stitches_create(uint64_t maximum_sources, uint64_t preallocated,
                                                        uint64_t tag_width);
// Must be empty.
void bp_defer_blob_stitches_destroy(bp_defer_blob_stitches_t* registry);
// Appends a stitch to the tag's list; false (nothing changes) when no frame
// or no table room for a new tag is left.
bool bp_defer_blob_stitches_add(bp_defer_blob_stitches_t* registry, const uint8_t* source_tag, uint64_t tag_width,
                                uint64_t source_offset, uint64_t target_offset, uint64_t length, uint8_t flag);
bool bp_defer_blob_stitches_contains(bp_defer_blob_stitches_t* registry, const uint8_t* source_tag,
                                     uint64_t tag_width);
// Some tag with stitches (in the table's slot order), copied into tag.
bool bp_defer_blob_stitches_first_tag(bp_defer_blob_stitches_t* registry, uint8_t* tag);
// The tag's oldest stitch, taken out; false when it has none.
bool bp_defer_blob_stitches_remove(bp_defer_blob_stitches_t* registry, const uint8_t* source_tag, uint64_t tag_width,
                                   uint64_t* source_offset, uint64_t* target_offset, uint64_t* length, uint8_t* flag);
// Drops every stitch.
void bp_defer_blob_stitches_clear(bp_defer_blob_stitches_t* registry);
uint64_t bp_defer_blob_stitches_count(bp_defer_blob_stitches_t* registry);
