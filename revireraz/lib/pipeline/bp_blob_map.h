// A BLOB's order map: how its byte ranges map to runs of consecutive
// blocklet numbers. A run {first, last, start, offset, length} covers bytes
// [offset, offset + length) with blocklets first .. last; once the map is
// completed the runs are sorted by offset and each run's start is the
// number of blocklets in the runs before it, so a position in offset order
// translates to a blocklet number.
//
// States: filling (add, append_run; each clears "complete") -> completed
// (bp_blob_map_complete, once) -> queried; bp_blob_map_clear starts over.
// Misuse (completing twice, index lookups before completing, an index or
// cursor out of range, overlapping blocklets added one by one) stops the
// process. Runs that overlap because a stored blocklet list says so (the
// map is rebuilt from disk) are no stop: they simply leave no gap.
//
// No lock: the owning BLOB serialises access.
#pragma once

#include <cstdint>

struct bp_blob_map;

[[nodiscard]] bp_blob_map* bp_blob_map_create();
void bp_blob_map_clear(bp_blob_map* map);
void bp_blob_map_destroy(bp_blob_map* map);
void bp_blob_map_check(const bp_blob_map* map);
uint64_t bp_blob_map_count(const bp_blob_map* map);
bool bp_blob_map_is_complete(const bp_blob_map* map);

// One blocklet n at [offset, offset + length): extends or merges the runs
// it continues, else becomes a run of its own in offset order.
void bp_blob_map_add(bp_blob_map* map, uint64_t number, uint64_t offset, uint64_t length);
// A whole run, in any order.
void bp_blob_map_append_run(bp_blob_map* map, uint64_t first, uint64_t last, uint64_t offset, uint64_t length);
// Sorts the runs by offset (stable) and gives each its start number.
void bp_blob_map_complete(bp_blob_map* map);

// The blocklet number of position index in offset order (map completed).
uint64_t bp_blob_map_number_at(bp_blob_map* map, uint64_t index);
// The run that contains offset, searched from *cursor (below the run
// count) on and then from the first run; *cursor moves to it (0 when none).
// false when no run contains the offset (the outs are then unchanged).
bool bp_blob_map_find(bp_blob_map* map, uint64_t offset, uint64_t* cursor, uint64_t* run_offset, uint64_t* run_end,
                      uint64_t* first, uint64_t* last);
// Run index (below the run count); every out is required.
void bp_blob_map_get_run(const bp_blob_map* map, uint64_t index, uint64_t* first, uint64_t* last, uint64_t* offset,
                         uint64_t* length);
// Whether a run of non-zero length overlaps [offset, offset + length).
bool bp_blob_map_overlaps(const bp_blob_map* map, uint64_t offset, uint64_t length);
bool bp_blob_map_contains(const bp_blob_map* map, uint64_t offset);
// The first hole of the sorted runs (before the first run or between two)
// that lies after offset, reported from max(offset, hole start) to the next
// run; false when there is none (nothing counts as a hole after the last
// run).
bool bp_blob_map_next_gap(const bp_blob_map* map, uint64_t offset, uint64_t* gap_start, uint64_t* gap_length);
