// Addressing a BLOB's blocklets and copying them between lists and BLOBs.
//
// Entries are stored in the order they were added (the entry number). A
// blocklet's *position* is its rank in offset order: for a BLOB without
// "Non-linear" the two are the same; otherwise the BLOB's order map (runs
// of consecutive entry numbers whose bytes follow one another, sorted by
// offset once completed) translates a position to its entry number. Copies
// of a non-linear BLOB translate again at every run boundary, so a piece
// never carries on past the end of its run into entries of another offset.
//
// Every operation takes the BLOB's mutex and reads entries through the
// BLOB's window (bp_blob.h), loading it from the sub-tree as needed; a
// failed load is returned as an error stack and leaves the outputs at 0 (a
// blocklet object cleared). The two-BLOB operations never hold both BLOB
// mutexes at once. Misuse (positions out of bounds, offsets in holes,
// out-of-order at-offset requests) stops the process.
#pragma once

#include <cstdint>

struct bp_blob;
struct bp_blob_blocklet;
struct bp_blob_blocklet_list;
struct bv_log;
struct error_stack;
struct hash_table;

// The entry at position into blocklet (cleared on error). A NULL blocklet
// and a position at or past the count stop the process.
[[nodiscard]] error_stack* bp_blob_get_blocklet(bp_blob* blob, uint64_t position, bv_log* log,
                                                bp_blob_blocklet* blocklet);
// The entry number of a position.
[[nodiscard]] error_stack* bp_blob_map_blocklet_number(bp_blob* blob, uint64_t position, bv_log* log,
                                                       uint64_t* number);
// With "Support non-linear" the entry's own length; otherwise the distance
// to the next entry (the BLOB length after the last).
[[nodiscard]] error_stack* bp_blob_get_blocklet_length(bp_blob* blob, uint64_t position, bv_log* log,
                                                       uint32_t* length);
// Appends the entries of positions first .. first + count - 1, in position
// order, to list (of the BLOB's hash width).
[[nodiscard]] error_stack* bp_blob_get_blocklets(bp_blob* blob, uint64_t first, uint64_t count, bv_log* log,
                                                 bp_blob_blocklet_list* list);
// A new list (*out must be NULL) with every entry in position order; a
// deleted BLOB gives an empty list. *out stays NULL on error.
[[nodiscard]] error_stack* bp_blob_get_all_blocklets(bp_blob* blob, bv_log* log, bp_blob_blocklet_list** out);

// Appends every entry of list (of the BLOB's hash width), flushing full
// windows on the way.
[[nodiscard]] error_stack* bp_blob_add_blocklets(bp_blob* blob, const bp_blob_blocklet_list* list, bv_log* log);
// Appends count entries of source from position first on (hashes cut to
// the destination's width).
[[nodiscard]] error_stack* bp_blob_append_from_blob(bp_blob* destination, bp_blob* source, uint64_t first,
                                                    uint64_t count, bv_log* log);
// Whether both BLOBs hold the same blocklets (same tag and count, and each
// position at the same place).
[[nodiscard]] error_stack* bp_blob_same_blocklets(bp_blob* a, bp_blob* b, bv_log* log, bool* same);

// Order-map queries over the blocklets added through this object.
// No data in [offset, offset + length); length 0 is always free.
bool bp_blob_range_is_free(bp_blob* blob, uint64_t offset, uint64_t length);
// The first hole at or after offset (data is expected from 0 on; bytes
// after the last data are no hole).
bool bp_blob_find_hole(bp_blob* blob, uint64_t offset, uint64_t* hole_offset, uint64_t* hole_length);
bool bp_blob_offset_has_data(bp_blob* blob, uint64_t offset);

// The position of the blocklet holding offset in a walk by increasing
// offsets, and offset's distance into it; the BLOB length gives (count, 0).
[[nodiscard]] error_stack* bp_blob_find_offset(bp_blob* blob, uint64_t offset, bv_log* log, uint64_t* position,
                                               uint32_t* delta);
// The n-th blocklet (from 1) that starts at or covers offset, for BLOBs with
// "Support non-linear"; requests at one offset come as n = 1, 2, ...
// *more: the answer is zero-length and its run holds further entries.
[[nodiscard]] error_stack* bp_blob_find_blocklet_at_offset(bp_blob* blob, uint64_t offset, uint64_t n, bv_log* log,
                                                           bool* more, bp_blob_blocklet* blocklet);
// The run of meta-data blocklets (entry flag 0x1) met first walking down
// from position last: its lowest position and length; (0, 0) when none or
// the BLOB is not "Filtered".
[[nodiscard]] error_stack* bp_blob_get_meta_data_trailer(bp_blob* blob, uint64_t last, bv_log* log,
                                                         uint64_t* first, uint64_t* count);
// Lowest and highest non-zero cluster, and the distinct clusters put into
// table (cleared first; a 4-byte key table; at most 262144 are inserted).
[[nodiscard]] error_stack* bp_blob_scan_clusters(bp_blob* blob, bv_log* log, uint32_t* lowest, uint32_t* highest,
                                                 hash_table* table);
// Entries with the "new" flag (0x2).
[[nodiscard]] error_stack* bp_blob_count_newly_added(bp_blob* blob, bv_log* log, uint64_t* count);
