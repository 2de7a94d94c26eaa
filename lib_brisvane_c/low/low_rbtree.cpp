/*
 * Keeps a red-black tree balanced over nodes that callers own, without looking at keys. A caller
 * walks down with low_rbtree_search_step, which records the neighbours of the key, and passes that
 * position to low_rbtree_insert. Insertion and removal first change the links as in a plain binary
 * tree, then repair the colours with rotations. The rules kept are a black root, no red node with
 * a red child, and the same number of black nodes on each path down. Any change to the tree can
 * make a recorded position stale, so search again before the next insert.
 */
#include "lib_brisvane_c/low/low_rbtree.h"

#include "lib_brisvane_c/low/low_log.h"

namespace {

constexpr const char* kSrc = "lib_brisvane_c/low/low_rbtree";
using node = low_rbtree_node;

// A missing child counts as black, which lets the fix-up code test children without a NULL check.
bool is_red(const node* n) { return n != nullptr && n->color == LOW_RBTREE_RED; }

node* leftmost(node* n) {
  while (n && n->left) n = n->left;
  return n;
}

node* rightmost(node* n) {
  while (n && n->right) n = n->right;
  return n;
}

// Lifts x's right child y into x's place and makes x its left child; y's former left subtree,
// whose nodes lie between the two, moves under x. In-order sequence is unchanged. x->right must
// not be NULL.
void rotate_left(node** root, node* x) {
  node* y = x->right;
  x->right = y->left;
  if (y->left) y->left->parent = x;
  y->parent = x->parent;
  if (!x->parent) {
    *root = y;
  } else if (x == x->parent->left) {
    x->parent->left = y;
  } else {
    x->parent->right = y;
  }
  y->left = x;
  x->parent = y;
}

// Mirror image of rotate_left; x->left must not be NULL.
void rotate_right(node** root, node* x) {
  node* y = x->left;
  x->left = y->right;
  if (y->right) y->right->parent = x;
  y->parent = x->parent;
  if (!x->parent) {
    *root = y;
  } else if (x == x->parent->right) {
    x->parent->right = y;
  } else {
    x->parent->left = y;
  }
  y->right = x;
  x->parent = y;
}

// Puts v, which may be NULL, where u hangs from its parent. The children of both and u's own links
// stay as they were, so the caller must connect those itself.
void transplant(node** root, node* u, node* v) {
  if (!u->parent) {
    *root = v;
  } else if (u == u->parent->left) {
    u->parent->left = v;
  } else {
    u->parent->right = v;
  }
  if (v) v->parent = u->parent;
}

// Repairs a red node under a red parent. The grandparent g exists because a red parent cannot be
// the root, which is black between operations.
void insert_fixup(node** root, node* z) {
  while (is_red(z->parent)) {
    node* p = z->parent;
    node* g = p->parent;
    if (p == g->left) {
      node* u = g->right;
      // With a red uncle, recolouring keeps the black counts equal but may leave g in conflict
      // with its own parent, so the loop goes on from there.
      if (is_red(u)) {
        p->color = u->color = LOW_RBTREE_BLACK;
        g->color = LOW_RBTREE_RED;
        z = g;
        continue;
      }
      // An inner grandchild is first rotated to the outside, because the single rotation at g
      // below only resolves an outer one.
      if (z == p->right) {
        z = p;
        rotate_left(root, z);
        p = z->parent;
      }
      p->color = LOW_RBTREE_BLACK;
      g->color = LOW_RBTREE_RED;
      rotate_right(root, g);
    } else {
      node* u = g->left;
      if (is_red(u)) {
        p->color = u->color = LOW_RBTREE_BLACK;
        g->color = LOW_RBTREE_RED;
        z = g;
        continue;
      }
      if (z == p->left) {
        z = p;
        rotate_right(root, z);
        p = z->parent;
      }
      p->color = LOW_RBTREE_BLACK;
      g->color = LOW_RBTREE_RED;
      rotate_left(root, g);
    }
  }
  (*root)->color = LOW_RBTREE_BLACK;
}

// Restores the black counts after a black node was taken out: the paths through x are one black
// short. x may be NULL, so its parent is passed separately.
void delete_fixup(node** root, node* x, node* parent) {
  while (x != *root && !is_red(x)) {
    if (parent == nullptr) {
      bv_assert_failed(kSrc, "remove_fixup", __LINE__, "parent != ((void *)0)");
      return;
    }
    if (x == parent->left) {
      node* w = parent->right;
      // A red sibling is rotated above parent, which gives x a black sibling and leads to one of
      // the cases below.
      if (is_red(w)) {
        w->color = LOW_RBTREE_BLACK;
        parent->color = LOW_RBTREE_RED;
        rotate_left(root, parent);
        w = parent->right;
      }
      // Making the sibling red takes one black from its side as well, so the shortage moves up to
      // parent.
      if (!is_red(w->left) && !is_red(w->right)) {
        w->color = LOW_RBTREE_RED;
        x = parent;
        parent = x->parent;
      } else {
        // Here only the sibling's inner child is red; this rotation turns it into a red outer
        // child, which the final step needs.
        if (!is_red(w->right)) {
          w->left->color = LOW_RBTREE_BLACK;
          w->color = LOW_RBTREE_RED;
          rotate_right(root, w);
          w = parent->right;
        }
        // The sibling takes over parent's place and colour, and parent becomes an extra black on
        // x's side, which ends the shortage.
        w->color = parent->color;
        parent->color = LOW_RBTREE_BLACK;
        if (w->right) w->right->color = LOW_RBTREE_BLACK;
        rotate_left(root, parent);
        // Pointing x at the root makes the last statement of the function blacken the root.
        x = *root;
        break;
      }
    } else {
      // The same cases with left and right exchanged.
      node* w = parent->left;
      if (is_red(w)) {
        w->color = LOW_RBTREE_BLACK;
        parent->color = LOW_RBTREE_RED;
        rotate_right(root, parent);
        w = parent->left;
      }
      if (!is_red(w->right) && !is_red(w->left)) {
        w->color = LOW_RBTREE_RED;
        x = parent;
        parent = x->parent;
      } else {
        if (!is_red(w->left)) {
          w->right->color = LOW_RBTREE_BLACK;
          w->color = LOW_RBTREE_RED;
          rotate_left(root, w);
          w = parent->left;
        }
        w->color = parent->color;
        parent->color = LOW_RBTREE_BLACK;
        if (w->left) w->left->color = LOW_RBTREE_BLACK;
        rotate_right(root, parent);
        x = *root;
        break;
      }
    }
  }
  // A red x absorbs the missing black simply by turning black.
  if (x) x->color = LOW_RBTREE_BLACK;
}

}  // namespace

void low_rbtree_init(low_rbtree_node** root) { *root = nullptr; }

low_rbtree_node* low_rbtree_first(low_rbtree_node* const* root) { return root ? leftmost(*root) : nullptr; }
low_rbtree_node* low_rbtree_last(low_rbtree_node* const* root) { return root ? rightmost(*root) : nullptr; }

void low_rbtree_end_position(low_rbtree_node* const* root, low_rbtree_position* position) {
  if (position == nullptr) {
    bv_assert_failed(kSrc, "", __LINE__, "Pointer to position cannot be NULL.");
    return;
  }
  // The position lies after the last node, so an insert there appends without a search. In an
  // empty tree both neighbours are NULL.
  position->predecessor = low_rbtree_last(root);
  position->successor = nullptr;
}

// Each turn right makes the current node the best predecessor so far, each turn left the best
// successor. With 20 at the root and 30 to its right, searching 25 records 20, then 30, and ends
// with a NULL cursor.
void low_rbtree_search_step(low_rbtree_position* position, low_rbtree_node** cursor, int comparison) {
  node* c = *cursor;
  if (comparison < 0) {
    position->successor = c;
    *cursor = c->left;
  } else if (comparison > 0) {
    position->predecessor = c;
    *cursor = c->right;
  } else {
    position->predecessor = position->successor = c;
    *cursor = nullptr;
  }
}

// The successor is the leftmost node of the right subtree or, without one, the first ancestor
// reached from its left side. A NULL iterator value stays NULL.
void low_rbtree_next(low_rbtree_node** iterator) {
  if (iterator == nullptr) {
    bv_assert_failed(kSrc, "", __LINE__, "Pointer on iterator can not be NULL.");
    return;
  }
  node* n = *iterator;
  if (n == nullptr) return;
  if (n->right) {
    *iterator = leftmost(n->right);
    return;
  }
  while (n->parent && n == n->parent->right) n = n->parent;
  *iterator = n->parent;
}

// Mirror image of low_rbtree_next, giving NULL before the first node.
void low_rbtree_prev(low_rbtree_node** iterator) {
  if (iterator == nullptr) {
    bv_assert_failed(kSrc, "", __LINE__, "Pointer on iterator can not be NULL.");
    return;
  }
  node* n = *iterator;
  if (n == nullptr) return;
  if (n->left) {
    *iterator = rightmost(n->left);
    return;
  }
  while (n->parent && n == n->parent->left) n = n->parent;
  *iterator = n->parent;
}

void low_rbtree_insert(low_rbtree_node** root, const low_rbtree_position* position, low_rbtree_node* z) {
  node* pred = position->predecessor;
  node* succ = position->successor;
  // Equal neighbours mean that the search met the key, so nothing is linked and the tree stays
  // free of duplicates.
  if (pred != nullptr && pred == succ) {
    bv_assert_failed(kSrc, "", __LINE__, "Only one node.");
    return;
  }
  z->left = z->right = nullptr;
  z->color = LOW_RBTREE_RED;
  // Of two adjacent nodes, one has a free link facing the other. For 25 between 20 and 30, with 30
  // the right child of 20, the right link of 20 is taken, so 25 goes to the left of 30.
  if (pred && !pred->right) {
    pred->right = z;
    z->parent = pred;
  } else if (succ && !succ->left) {
    succ->left = z;
    z->parent = succ;
  } else if (!pred && !succ && *root == nullptr) {
    z->parent = nullptr;
    *root = z;
  } else {
    bv_assert_failed(kSrc, "", __LINE__, "Invalid search result.");
    return;
  }
  insert_fixup(root, z);
}

// Takes z out of the tree and then restores balance. z must be in this tree; its own links are
// left unchanged and its memory stays with the caller.
void remove_fixup(low_rbtree_node** root, low_rbtree_node* z) {
  node* y = z;
  uint8_t removed_color = y->color;
  node* x;
  node* x_parent;
  if (!z->left) {
    x = z->right;
    x_parent = z->parent;
    transplant(root, z, z->right);
  } else if (!z->right) {
    x = z->left;
    x_parent = z->parent;
    transplant(root, z, z->left);
  } else {
    // With two children, z is replaced by its in-order successor y, which has no left child. The
    // colour lost to the tree is then y's, not z's.
    y = leftmost(z->right);
    removed_color = y->color;
    x = y->right;
    // When y is z's direct child it moves up with its right subtree attached, so x's parent is y
    // itself.
    if (y->parent == z) {
      x_parent = y;
    } else {
      x_parent = y->parent;
      transplant(root, y, y->right);
      y->right = z->right;
      y->right->parent = y;
    }
    transplant(root, z, y);
    y->left = z->left;
    y->left->parent = y;
    // Taking z's colour keeps the black counts at this place; only y's former place can be short.
    y->color = z->color;
  }
  // Removing a red node changes no black count, so no repair is needed then.
  if (removed_color == LOW_RBTREE_BLACK) delete_fixup(root, x, x_parent);
}
