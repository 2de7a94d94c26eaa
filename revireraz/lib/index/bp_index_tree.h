// Index tree: which index cycle owns which index keys. A binary tree over
// the top bits of the 64-bit key: at depth d (the root at 0) key bit 63 - d
// chooses the child, 1 the left and 0 the right; each leaf owns one cycle
// and every key whose top "bit count" bits equal its hash mask. The tree
// also records each cycle's entry count, derives each cycle's split
// threshold from its number, keeps the cycles numbered in split order, and
// lives in <index directory>index_tree.dat (little-endian):
//   0        u32   cycle count
//   4        u32   node count K
//   8        9 K   node records in pre-order (node, left subtree, right):
//                  a branch is nine zero bytes; a leaf is 0xFF, its cycle
//                  number (u32) and its entry count (u32)
//   8 + 9K   16    MD5 of the bytes before it
// Masks and thresholds are not stored: they follow from the leaf's place
// and number.
//
// Split order: a tree is ordered when each leaf's number is its position in
// bp_index_tree_list_leaves. A split keeps the old number on the left half
// and gives the old cycle count to the right half; growing splits the
// leaves of a breadth-first listing, which keeps an ordered tree ordered;
// shrinking merges the highest number into its (lower-numbered) sibling,
// so the data array is cut at its end.
//
// States: empty (created) -> built or loaded -> changed by splits, merges,
// entry counts and renumbering -> saved -> destroyed. A rebuild from cycle
// headers starts from bp_index_tree_build(1), adds each cycle read from
// disk and then repairs the shape (bp_index_tree_repair).
//
// Invariants (check level 3): cycle numbers are exactly 0 .. count - 1,
// the cycle array's entry n is the leaf numbered n, node count = 2 x cycles
// - 1, every leaf's bit count and mask are its depth and path, and no leaf
// is deeper than 31 mask bits. Broken invariants stop the process. A tree
// file never does: a missing, malformed, corrupt or inconsistent file is a
// Warning and no tree, which the caller answers with a rebuild.
//
// Thread rule: no lock; every caller holds the index mutex (or owns an
// index no other thread uses yet).
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

struct bp_cycle;
struct bp_index_memory_usage;
struct bp_settings_t;
struct bp_statistics_t;
struct bv_log;
struct error_stack;

struct bp_index_tree;

inline constexpr uint32_t BP_INDEX_TREE_NO_CYCLE = 0xFFFFFFFFu;
// The deepest usable leaf: a key walk visits at most 32 nodes.
inline constexpr uint32_t BP_INDEX_TREE_MAX_MASK_BITS = 31;

// One leaf of a split-order listing.
struct bp_index_tree_leaf {
  uint64_t mask;             // the leaf's hash mask
  uint32_t cycle;            // its current number
  uint32_t position;         // its place in split order
  uint64_t split_threshold;  // the threshold of cycle number `position`
};

// ---- Life ----

// An empty tree (no cycles, no root) for <directory>index_tree.dat; the
// statistics and settings are borrowed and must outlive it.
bp_index_tree* bp_index_tree_create(bp_statistics_t* stats, const bp_settings_t* settings, const char* directory);
void bp_index_tree_destroy(bp_index_tree* tree);
// 1 magics; 2 also counts and sizes; 3 also every node and leaf.
void bp_index_tree_check(const bp_index_tree* tree, int level);
// Replaces the tree by a balanced tree of n (> 0) cycles in split order.
void bp_index_tree_build(bp_index_tree* tree, uint32_t n);
// Reads index_tree.dat. *loaded tells whether a tree came from it; a file
// that is missing or unusable is a Warning, leaves the tree empty and is no
// error. Only a failure to read an existing file is returned.
[[nodiscard]] error_stack* bp_index_tree_load(bp_index_tree* tree, bv_log* log, bool* loaded);
// Replaces the whole file crash-safely (a synced copy renamed over it);
// with count_disk the change in its length goes to BP_STAT_DISK.
[[nodiscard]] error_stack* bp_index_tree_save(bp_index_tree* tree, bv_log* log, bool count_disk);

// ---- Queries ----

uint32_t bp_index_tree_get_cycle_count(const bp_index_tree* tree);
// The number of the cycle owning key.
uint32_t bp_index_tree_get_cycle(const bp_index_tree* tree, uint64_t key);
bool bp_index_tree_owns(const bp_index_tree* tree, uint32_t cycle, uint64_t key);
uint64_t bp_index_tree_get_cycle_mask(const bp_index_tree* tree, uint32_t cycle);
uint32_t bp_index_tree_get_cycle_mask_bits(const bp_index_tree* tree, uint32_t cycle);
uint64_t bp_index_tree_get_split_threshold(const bp_index_tree* tree, uint32_t cycle);
uint64_t bp_index_tree_get_cycle_entries(const bp_index_tree* tree, uint32_t cycle);
uint64_t bp_index_tree_get_entry_count(const bp_index_tree* tree);
bool bp_index_tree_cycle_over_threshold(const bp_index_tree* tree, uint32_t cycle);
// Whether the leaf is shallow enough to split under the frequency mask.
bool bp_index_tree_can_split(const bp_index_tree* tree, uint32_t cycle, uint8_t frequency_mask);
// Whether the leaf lies at the tree's greatest depth.
bool bp_index_tree_is_deepest(bp_index_tree* tree, uint32_t cycle);
// The leaf sharing the cycle's parent; BP_INDEX_TREE_NO_CYCLE when that is
// a branch or the cycle is the root.
uint32_t bp_index_tree_get_sibling(const bp_index_tree* tree, uint32_t cycle);
// The file's length as last loaded, saved or expected.
uint64_t bp_index_tree_get_file_size(const bp_index_tree* tree);
// Adds 64 bytes per cycle to usage's total.
void bp_index_tree_get_memory_usage(const bp_index_tree* tree, bp_index_memory_usage* usage);
// A cycle's split threshold, a function of its number and the settings
// alone (an MT19937 seeded with number + 1).
uint64_t bp_index_split_threshold(const bp_settings_t* settings, uint32_t number);

// ---- Changes ----

// Above the capacity: Warning, stored as the capacity.
void bp_index_tree_set_cycle_entries(bp_index_tree* tree, bv_log* log, uint32_t cycle, uint64_t count);
// Splits the image's cycle in two; its header receives the new mask.
// Returns the new cycle's number (the old cycle count).
uint32_t bp_index_tree_split_cycle(bp_index_tree* tree, bp_cycle* image);
// Folds the last cycle's leaf into its left sibling's (whose image holds
// the merged entries by now); returns the survivor's number.
uint32_t bp_index_tree_merge_cycles(bp_index_tree* tree, bp_cycle* left, bp_cycle* last);
// Places a cycle read from disk by its header (rebuild from headers).
void bp_index_tree_add_cycle(bp_index_tree* tree, uint32_t cycle, uint32_t mask_bits, uint64_t mask,
                             uint64_t entries);
// Gives every cycle that lost its place a new one and collapses lonely
// branches; returns the changed cycle numbers, ascending.
std::vector<uint32_t> bp_index_tree_repair(bp_index_tree* tree, bv_log* log);
// The leaves in split order; *ordered tells whether numbers equal places.
std::vector<bp_index_tree_leaf> bp_index_tree_list_leaves(const bp_index_tree* tree, bool* ordered);
void bp_index_tree_renumber(bp_index_tree* tree, const std::vector<bp_index_tree_leaf>& leaves);
// Appends the leaves' cycle numbers breadth-first, left before right.
void bp_index_tree_list_cycles_breadth_first(const bp_index_tree* tree, std::deque<uint32_t>* queue);

// ---- Cycle images ----

// Resets the image as the given cycle: number, bit count and mask.
void bp_index_tree_init_cycle(const bp_index_tree* tree, bp_cycle* image, uint32_t cycle);
// Moves the entries of a freshly split cycle (image) to it or to the new
// cycle (new_image, already initialised) by ownership; entries neither owns
// are dropped with a Warning.
void bp_index_tree_split_entries(const bp_index_tree* tree, bv_log* log, bp_cycle* image, bp_cycle* new_image,
                                 uint64_t* count, uint64_t* new_count);
// Repairs an image against its leaf: header from the tree, body without
// foreign keys, duplicates, clusters above highest_cluster (all ones: any)
// or garbage; records the entry count. True when anything was repaired.
bool bp_index_tree_fix_cycle(bp_index_tree* tree, bv_log* log, bp_cycle* image, bool report_counts,
                             uint32_t highest_cluster);
