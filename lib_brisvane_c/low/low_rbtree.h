// Intrusive red-black tree over node links that callers embed. It knows no
// keys: the caller searches one step at a time with low_rbtree_search_step
// and inserts at the position the search produced. A tree is a pointer to
// its root node (NULL when empty). No allocation, no lock.
#pragma once

#include <cstdint>

struct low_rbtree_node {
  uint8_t color;  // LOW_RBTREE_RED or LOW_RBTREE_BLACK
  low_rbtree_node* left;
  low_rbtree_node* right;
  low_rbtree_node* parent;
};

constexpr uint8_t LOW_RBTREE_BLACK = 0;
constexpr uint8_t LOW_RBTREE_RED = 1;

// Result of a search: the greatest node below the key (predecessor) and the
// least node above it (successor); both the equal node when one was met;
// both NULL for an empty tree.
struct low_rbtree_position {
  low_rbtree_node* predecessor;
  low_rbtree_node* successor;
};

void low_rbtree_init(low_rbtree_node** root);
low_rbtree_node* low_rbtree_first(low_rbtree_node* const* root);
low_rbtree_node* low_rbtree_last(low_rbtree_node* const* root);
void low_rbtree_end_position(low_rbtree_node* const* root, low_rbtree_position* position);
// One step of a search: comparison is that of the key with *cursor.
// Start with a zeroed position and *cursor = root; stop when *cursor is NULL.
void low_rbtree_search_step(low_rbtree_position* position, low_rbtree_node** cursor, int comparison);
// In-order successor / predecessor; NULL past the end.
void low_rbtree_next(low_rbtree_node** iterator);
void low_rbtree_prev(low_rbtree_node** iterator);
// Links node at a position from a search that did not find its key.
void low_rbtree_insert(low_rbtree_node** root, const low_rbtree_position* position, low_rbtree_node* node);
// Unlinks node and rebalances.
void remove_fixup(low_rbtree_node** root, low_rbtree_node* node);
