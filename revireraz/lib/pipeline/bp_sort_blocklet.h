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
// position, then cluster, then hash word (where the blocklets sit on disk).
int bp_sort_blocklet_by_position(const void* a, const void* b);
// position, then blocklet number.
int bp_sort_blocklet_by_position_ordinal(const void* a, const void* b);
// blocklet number (the order of the BLOB's blocklet list).
int bp_sort_blocklet_by_ordinal(const void* a, const void* b);
// group key (the caller's item), descending: the larger first.
int bp_sort_blocklet_by_item_desc(const void* a, const void* b);

// In-place sorts of an array of entries, one per comparator.
void bp_sort_blocklet_array_by_position(bv_array* entries);
void bp_sort_blocklet_array_by_position_ordinal(bv_array* entries);
void bp_sort_blocklet_array_by_ordinal(bv_array* entries);
void bp_sort_blocklet_array_by_item_desc(bv_array* entries);

// How many entries to take at a time within memory_size bytes: the bytes
// the memory facade accounts for such a request, divided by 32, at least 1
// and at most count.
uint64_t bp_sort_blocklet_fit_count(uint64_t count, uint64_t memory_size);
