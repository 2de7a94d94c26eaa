// Blocklet sort entries: one 32-byte record per blocklet that an engine walk
// visits (a deletion batch, a pool's cluster scan), sorted into the order
// that suits the disk -- by where the blocklet's cluster header sits in the
// cluster header log -- or back into the order of the BLOB's blocklet list.
//
// Every order compares unsigned numbers. The array sorts use the
// foundation's quicksort: entries equal in every compared field keep no
// particular order. The comparators are plain qsort functions, so callers
// may sort other containers of entries with them.
//
// Arrays of entries are bv_arrays whose element size is exactly 32 bytes; any
// other element size is a caller's bug and stops the process.
#pragma once

#include <cstdint>

struct bv_array;

struct bp_sort_blocklet_t {
  uint64_t hash_word;    // first eight hash bytes as a little-endian number
  uint32_t cluster;      // 0 for a pattern blocklet
  uint32_t position;     // the cluster header's position in the header log
  uint64_t group;        // 0 as filled; a walk's own grouping key
  uint64_t blocklet;     // the blocklet's number in its BLOB
};
static_assert(sizeof(bp_sort_blocklet_t) == 32, "a sort entry is 32 bytes");

// Fills every field; the group key becomes 0.
void bp_sort_blocklet_init(bp_sort_blocklet_t* entry, uint32_t cluster, uint64_t hash_word, uint32_t position,
                           uint64_t blocklet);

// Comparators over two bp_sort_blocklet_t (-1, 0, 1), one per array sort.
// by location: position, then cluster, then hash word.
int bp_sort_blocklet_by_location_compare(const void* a, const void* b);
// by position: position, then blocklet number.
int bp_sort_blocklet_by_position_compare(const void* a, const void* b);
// by index: blocklet number.
int bp_sort_blocklet_by_index_compare(const void* a, const void* b);
// by group, descending: the larger group key first.
int bp_sort_blocklet_by_group_descending_compare(const void* a, const void* b);

// In-place sorts of an array of entries.
void bp_sort_blocklet_by_location(bv_array* entries);
void bp_sort_blocklet_by_position(bv_array* entries);
void bp_sort_blocklet_by_index(bv_array* entries);
void bp_sort_blocklet_by_group_descending(bv_array* entries);

// How many entries to take at a time within memory_size bytes: the bytes
// the memory facade accounts for such a request, divided by 32, at least 1
// and at most count.
uint64_t bp_sort_blocklet_fit_count(uint64_t count, uint64_t memory_size);
