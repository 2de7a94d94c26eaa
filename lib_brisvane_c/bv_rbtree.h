// bv_rbtree: keyed red-black tree of fixed-size records, each copied into an
// element of its own around a low_rbtree node. A node handle (what iteration
// passes around) is the address of an element's node; its record lies right
// behind it. The comparator gets (key, address of a record's key).
// Misuse stops the process by assertion. No lock.
#pragma once

#include <cstdint>

#include "lib_brisvane_c/low/low_rbtree.h"

struct bv_rbtree;

using bv_rbtree_compare_fn = int (*)(const void* key, const void* record_key);

bv_rbtree* bv_rbtree_create(uint64_t record_size, uint64_t key_offset, uint64_t key_size,
                            bv_rbtree_compare_fn compare);
bv_rbtree* bv_rbtree_create_keys(uint64_t key_size, bv_rbtree_compare_fn compare);
// Same parameters and a node-for-node copy (same shape and colours).
bv_rbtree* bv_rbtree_copy(const bv_rbtree* t);
// Frees every record, then the tree.
void bv_rbtree_destroy(bv_rbtree* t);

low_rbtree_position bv_rbtree_search(const bv_rbtree* t, const void* key);
// Inserts a copy of record at a position from a search; returns the copy.
void* bv_rbtree_insert_at(bv_rbtree* t, const low_rbtree_position* position, const void* record);
// Record of an equal key; else NULL, or (create) a new zero record holding
// the key.
void* bv_rbtree_find_or_add(bv_rbtree* t, const void* key, bool create);
low_rbtree_node* bv_rbtree_lower_bound(const bv_rbtree* t, const void* key);  // least >= key
low_rbtree_node* bv_rbtree_upper_bound(const bv_rbtree* t, const void* key);  // least > key
low_rbtree_node* bv_rbtree_first(const bv_rbtree* t);
low_rbtree_node* bv_rbtree_last(const bv_rbtree* t);
void* bv_rbtree_node_record(low_rbtree_node* node);
void* bv_rbtree_record(low_rbtree_node* node);  // NULL for NULL
low_rbtree_node* bv_rbtree_record_node(void* record);

bool bv_rbtree_remove_key(bv_rbtree* t, const void* key);
void bv_rbtree_remove_node(bv_rbtree* t, void* record);
// Advances *iterator to the successor, then removes the node it was on.
void bv_rbtree_remove_at(bv_rbtree* t, low_rbtree_node** iterator);
// Removes begin up to, not including, end (NULL: to the last).
void bv_rbtree_remove_range(bv_rbtree* t, low_rbtree_node* begin, low_rbtree_node* end);

uint32_t bv_rbtree_count(const bv_rbtree* t);
uint64_t bv_rbtree_memory_size(const bv_rbtree* t);
// The tree's root, for callers that search with low_rbtree_search_step.
low_rbtree_node* const* bv_rbtree_root(const bv_rbtree* t);
