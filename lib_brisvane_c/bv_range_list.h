// bv_range_list: a set of unsigned 32-bit numbers held as disjoint inclusive
// ranges [start, end] in a red-black tree. Adding merges overlapping and
// adjacent ranges; removing truncates or splits them. Misuse stops the
// process by assertion. No lock.
#pragma once

#include <cstdint>

#include "lib_brisvane_c/low/low_rbtree.h"

struct bv_range_list;
struct bv_array;

using bv_range_list_iterator = low_rbtree_node*;

bv_range_list* bv_range_list_create();
bv_range_list* bv_range_list_copy(const bv_range_list* l);
void bv_range_list_destroy(bv_range_list* l);

void bv_range_list_add(bv_range_list* l, uint32_t start, uint32_t end);
void bv_range_list_remove(bv_range_list* l, uint32_t start, uint32_t end);
void bv_range_list_add_list(bv_range_list* l, const bv_range_list* other);
// Whether [start, end] lies inside one stored range.
bool bv_range_list_contains(const bv_range_list* l, uint32_t start, uint32_t end);
bool bv_range_list_contains_list(const bv_range_list* l, const bv_range_list* other);
// Number of values covered.
uint64_t bv_range_list_total(const bv_range_list* l);
// Appends every covered value, ascending, to an array of 4-byte elements.
void bv_range_list_to_array(const bv_range_list* l, bv_array* array);

// The range holding value, else the first range above it (NULL: none).
void bv_range_list_iterator_start(const bv_range_list* l, uint32_t value, bv_range_list_iterator* iterator);
// Delivers the current range and advances; false with both outs 0 at the end.
bool bv_range_list_iterator_next(const bv_range_list* l, bv_range_list_iterator* iterator, uint32_t* start,
                                 uint32_t* end);

void bv_range_list_check(const bv_range_list* l, uint32_t strength);
