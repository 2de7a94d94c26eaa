// Search, insertion and deletion.
//
// An internal element carries its child's largest (key, serial), so a
// descent for (K, S) takes at each level the first element at or after it.
// The highest serial of K below the stop point, recorded on every level,
// is the highest serial K has in the tree: a search for (K, 0xffffffff)
// gives insert both the leaf and the next serial.
//
// Insert splits a full leaf before adding (new left node takes the lower
// half) and walks the split up while a parent overflows. Delete rebalances
// an underflowing node from a richer left sibling, then the right
// neighbour (under any parent), then a left neighbour under another parent,
// and only then merges. Both keep the parents' keys equal to their
// children's largest by propagating a changed last element upward.
#include <cstring>
#include <string>

#include "lib_brisvane_c/bplustree_i.h"
#include "lib_brisvane_c/bv_disk_stash.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"

namespace bpt {

namespace {

// Returns an independent copy, for callers that release the node and still need its key
// afterwards.
std::string key_copy(const bv_bplustree* t, const bv_bplus_node* n, uint32_t i) {
  return std::string(reinterpret_cast<const char*>(key_of(n, i)), t->h.key_width);
}

// Element pos of parent takes child's largest (key, serial).
void copy_last_into(const bv_bplustree* t, const bv_bplus_node* child, bv_bplus_node* parent, uint32_t pos) {
  // The child must have at least one element, as count - 1 would wrap on an empty node. Only key
  // and serial are copied; the child index in the parent's element stays as it is.
  uint32_t last = child->count - 1;
  std::memcpy(elem(parent, pos), key_of(child, last), t->h.key_width);
  set_serial(t, parent, pos, serial_of(t, child, last));
}

// n stays the right half under its old index, so its largest element and its entry in the parent
// remain correct; only the new left node needs an entry. With order 4, a full leaf 1, 2, 3, 4
// gives 1, 2 to the new node and keeps 3, 4. Takes over the reference and moves it up level by
// level.
error_stack* split(bv_bplustree* t, NodeRef n) {
  for (;;) {
    mark_modified(t, n);
    NodeRef p;
    uint32_t e = 0;
    // A root has no parent to receive the second half, so a new root is put above it first, with n
    // as its one element. The left half then goes in at position 0 as in any other split, and the
    // tree is one level higher.
    if (n->index == t->h.root) {
      node_create_new(t, n->level + 1, &p);
      uint32_t last = n->count - 1;
      insert_element(t, p.node(), 0, key_of(n.node(), last), serial_of(t, n.node(), last), n->index, nullptr);
      t->h.root = p->index;
      t->h.levels += 1;
    } else {
      error_stack* error = node_get_parent(t, n.node(), true, &p, &e);
      if (error != nullptr) return error;
    }
    NodeRef l;
    node_create_new(t, n->level, &l);
    uint32_t order = order_of(t, n->level);
    move_elements(l.node(), 0, n.node(), 0, (order + 1) / 2);
    if (n->left != 0) {
      NodeRef x;
      error_stack* error = node_get_required(t, n->level, n->left, &x);
      if (error != nullptr) {
        // The left neighbour could not be loaded, so the elements go back to the front of n and
        // the new node is freed before the error is returned.
        move_elements(n.node(), 0, l.node(), 0, l->count);
        node_free(t, &l);
        return error;
      }
      x->right = l->index;
      l->left = x->index;
      mark_modified(t, x);
    }
    l->right = n->index;
    n->left = l->index;
    uint32_t last = l->count - 1;
    // Goes in at e, which pushes n's own element to e + 1 and keeps the parent in order.
    insert_element(t, p.node(), e, key_of(l.node(), last), serial_of(t, l.node(), last), l->index, nullptr);
    mark_modified(t, p);
    // An internal node may hold one element more than its order for a moment. With order 4 a fifth
    // element is accepted here, and the next round splits the node into 2 and 3.
    if (p->count <= t->h.internal_order) return nullptr;
    n = std::move(p);
  }
}

// Lf gives its last elements to the front of Rt, keeping half of both;
// Lf's element in its parent follows.
void redistribute_from_left(bv_bplustree* t, const NodeRef& lf, const NodeRef& rt, const NodeRef& lf_parent,
                            uint32_t lf_pos) {
  // With 4 elements on the left and 1 on the right, total is 5 and keep is 2, so two move and the
  // nodes end with 2 and 3. Rt's last element does not change, so only Lf's entry in its parent
  // needs a new key.
  uint32_t total = lf->count + rt->count;
  uint32_t keep = total / 2;
  if (lf->count < keep + 1) BV_FAIL("Left node not large enough.");
  move_elements(rt.node(), 0, lf.node(), keep, lf->count - keep);
  mark_modified(t, lf);
  mark_modified(t, rt);
  copy_last_into(t, lf.node(), lf_parent.node(), lf_pos);
  mark_modified(t, lf_parent);
}

// Rt gives its first elements to the end of n.
error_stack* redistribute_from_right(bv_bplustree* t, const NodeRef& n, const NodeRef& rt, const NodeRef& p,
                                     uint32_t e) {
  // With 1 element in n and 4 in rt, keep is 2, so rt gives two and the nodes end with 3 and 2.
  // Here n gets a new largest element while rt keeps its own.
  uint32_t total = n->count + rt->count;
  uint32_t keep = total / 2;
  move_elements(n.node(), n->count, rt.node(), 0, rt->count - keep);
  mark_modified(t, n);
  mark_modified(t, rt);
  copy_last_into(t, n.node(), p.node(), e);
  mark_modified(t, p);
  // n was the last child of p, so p's largest element has changed as well and the nodes above must
  // learn of it. This happens when rt hangs under another parent.
  if (e == p->count - 1) return propagate_largest(t, p.copy());
  return nullptr;
}

// All of lf moves in front of rt; lf is freed.
error_stack* merge(bv_bplustree* t, NodeRef* lf, const NodeRef& rt) {
  // Both links must agree before anything moves, or elements would be joined that do not follow
  // each other.
  if ((*lf)->right != rt->index || rt->left != (*lf)->index) return corrupt("Nodes not neighbours.");
  if ((*lf)->count == 0) BV_FAIL("Empty left node.");
  if (rt->count == 0) BV_FAIL("Empty right node.");
  NodeRef x;
  // Loaded before the first change, so a failure here leaves both nodes and their links as they
  // were. x is empty when lf is the first node of its level.
  error_stack* error = node_get(t, rt->level, (*lf)->left, &x);
  if (error != nullptr) return error;
  rt->left = (*lf)->left;
  if (x) {
    x->right = rt->index;
    mark_modified(t, x);
  }
  // rt keeps its index and its last element, so its entry in the parent stays right. The caller
  // still has to remove the entry of lf.
  move_elements(rt.node(), 0, lf->node(), 0, (*lf)->count);
  mark_modified(t, rt);
  node_free(t, lf);
  return nullptr;
}

// Each round repairs one node and ends the loop unless it merged. A merge takes one element from
// the parent, which may now be too small in turn, so the parent becomes the next n.
error_stack* rebalance(bv_bplustree* t, NodeRef n) {
  for (;;) {
    uint32_t minimum = minimum_of(t, n.node());
    if (n->count >= minimum) return nullptr;
    // One removal or one merge takes a single element, so a node can be short by just one. A
    // larger gap was there before and is reported as corruption.
    if (n->count + 1 != minimum) return corrupt("Node underflow error.");
    if (n->index == t->h.root) {
      if (n->left != 0 || n->right != 0) return corrupt("B+ Tree neighbors with no parent");
      // The last element is gone. Setting the levels to zero makes search() return no leaf, and
      // the next insert then builds a first leaf from nothing.
      if (is_leaf(n.node())) {
        node_free(t, &n);
        t->h.root = 0;
        t->h.leaf = 0;
        t->h.levels = 0;
        t->header_dirty = true;
        t->operation_changed = true;
        return nullptr;
      }
      // The root's remaining child takes its place and the tree loses a level. As the new top node
      // it may not have neighbours.
      NodeRef child;
      error_stack* error = node_get_required(t, n->level - 1, value_of(t, n.node(), 0), &child);
      if (error != nullptr) return error;
      if (child->left != 0) return corrupt("New root node has left sibling.");
      if (child->right != 0) return corrupt("New root node has right sibling.");
      t->h.root = child->index;
      t->h.levels -= 1;
      node_free(t, &n);
      return nullptr;
    }
    NodeRef p;
    uint32_t e = 0;
    error_stack* error = node_get_parent(t, n.node(), true, &p, &e);
    if (error != nullptr) return error;
    // e is n's position under p, so these say whether a neighbour shares the parent. The
    // neighbours loaded below come from the links and may belong to another parent; the links and
    // the parent's entries must agree where both exist.
    bool has_left_sibling = e > 0;
    bool has_right_sibling = e + 1 < p->count;
    if (has_left_sibling && value_of(t, p.node(), e - 1) != n->left) {
      return corrupt("B+ Tree left sibling node has different index.");
    }
    if (has_right_sibling && value_of(t, p.node(), e + 1) != n->right) {
      return corrupt("B+ Tree right sibling node has different index.");
    }
    NodeRef l;
    if ((error = node_get(t, n->level, n->left, &l)) != nullptr) return error;
    // Only a node above its minimum can give elements away. With the same parent, Lf's entry sits
    // just before n's, at e - 1, and is not p's last, so nothing above p changes.
    if (l && has_left_sibling && l->count > minimum_of(t, l.node())) {
      redistribute_from_left(t, l, n, p, e - 1);
      return nullptr;
    }
    NodeRef r;
    if ((error = node_get(t, n->level, n->right, &r)) != nullptr) return error;
    if (r && r->count > minimum_of(t, r.node())) return redistribute_from_right(t, n, r, p, e);
    // The left neighbour is the last child of the node left of p. That parent is loaded and
    // checked, because its entry for l has to shrink, and since it is the last entry the change
    // goes further up.
    if (l && !has_left_sibling && l->count > minimum_of(t, l.node())) {
      if (p->left == 0) return corrupt("B+ Tree parent inconsistent.");
      NodeRef pl;
      if ((error = node_get_required(t, p->level, p->left, &pl)) != nullptr) return error;
      if (value_of(t, pl.node(), pl->count - 1) != l->index) return corrupt("B+ Tree parent left neighbors inconsistent.");
      redistribute_from_left(t, l, n, pl, pl->count - 1);
      return propagate_largest(t, std::move(pl));
    }
    // Merging is done only between children of one parent. The entry removed is the left node's,
    // at e - 1 here or at e below, and neither is the last in p, so p's largest element stays and
    // nothing has to be propagated.
    if (has_left_sibling) {
      if (!l) return corrupt("B+ Tree left sibling node has different index.");
      r.release();
      if ((error = merge(t, &l, n)) != nullptr) return error;
      remove_element(p.node(), e - 1);
    } else if (has_right_sibling) {
      if (!r) return corrupt("B+ Tree right sibling node has different index.");
      l.release();
      if ((error = merge(t, &n, r)) != nullptr) return error;
      remove_element(p.node(), e);
    } else {
      return corrupt("B+ Tree node with no siblings.");
    }
    mark_modified(t, p);
    n = std::move(p);
  }
}

}  // namespace

// Halves the range until lo is the first element not before the target. In (5, 1), (5, 2), (7, 1)
// a search for (5, 3) ends at position 2: not exact, has is true only with or_next, and
// highest_lower rises to 2.
void node_search(const bv_bplustree* t, const bv_bplus_node* n, const uint8_t* key, uint32_t serial, bool or_next,
                 bool* has, uint32_t* pos, bool* exact, uint32_t* highest_lower) {
  // First element at or after (key, serial); serial 0 compares keys only.
  uint32_t lo = 0;
  uint32_t hi = n->count;
  uint32_t kw = t->h.key_width;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    int c = std::memcmp(key_of(n, mid), key, kw);
    bool before = c < 0 || (c == 0 && serial != kAnySerial && serial_of(t, n, mid) < serial);
    if (before) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // The element just before the stop point is the nearest lower one, so if it has the same key its
  // serial is the highest below the target in this node. The result is only ever raised, so
  // callers start it at 0 and carry it from level to level.
  if (lo > 0 && std::memcmp(key_of(n, lo - 1), key, kw) == 0) {
    uint32_t s = serial_of(t, n, lo - 1);
    if (s > *highest_lower) *highest_lower = s;
  }
  *pos = lo;
  *exact = lo < n->count && std::memcmp(key_of(n, lo), key, kw) == 0 &&
           (serial == kAnySerial || serial_of(t, n, lo) == serial);
  *has = lo < n->count && (*exact || or_next);
}

error_stack* search(bv_bplustree* t, const uint8_t* key, uint32_t serial, bool or_next, Found* out) {
  *out = Found();
  // An empty tree is no error: out stays without a leaf, which callers have to test or rely on
  // exact being false.
  if (t->h.levels == 0) return nullptr;
  NodeRef cur;
  error_stack* error = node_get_required(t, t->h.levels, t->h.root, &cur);
  if (error != nullptr) return error;
  // Shared by all levels, since the leaf alone may not know. If one leaf ends with (5, 3) and the
  // next starts with (7, 1), a search for key 5 with the last serial goes to the second leaf, and
  // only the parent's entry (5, 3) reveals that serial 3 is taken.
  uint32_t highest = 0;
  while (!is_leaf(cur.node())) {
    if (cur->count == 0) BV_FAIL("Internal node with no elements.");
    bool has = false;
    bool exact = false;
    uint32_t pos = 0;
    node_search(t, cur.node(), key, serial, true, &has, &pos, &exact, &highest);
    // The target lies after everything in the tree. Going down the last child leads to the leaf
    // where an insert has to append.
    if (!has) pos = cur->count - 1;
    NodeRef child;
    error = node_get_required(t, cur->level - 1, value_of(t, cur.node(), pos), &child);
    if (error != nullptr) return error;
    cur = std::move(child);
  }
  node_search(t, cur.node(), key, serial, or_next, &out->has, &out->pos, &out->exact, &highest);
  out->highest_lower = highest;
  out->leaf = std::move(cur);
  return nullptr;
}

error_stack* advance_one_element(bv_bplustree* t, NodeRef* node, uint32_t* pos, bool* has) {
  if (*pos + 1 < (*node)->count) {
    ++*pos;
    *has = true;
    return nullptr;
  }
  const bv_bplus_node* n = node->node();
  // Key and serial are copied because the node is released before its neighbour is loaded. After
  // that *node is empty, and it stays so at the end of the chain or on an error, with *has false.
  std::string last = key_copy(t, n, n->count - 1);
  uint32_t serial = serial_of(t, n, n->count - 1);
  uint64_t right = n->right;
  uint32_t level = n->level;
  node->release();
  *has = false;
  if (right == 0) return nullptr;
  NodeRef next;
  error_stack* error = node_get(t, level, right, &next);
  if (error != nullptr) return error;
  // A neighbour never starts at or before where this node ended: a repeat
  // would be a duplicate element or a loop in the links.
  int c = std::memcmp(key_of(next.node(), 0), last.data(), t->h.key_width);
  if (c < 0) return corrupt("B+ Tree elements with different keys out of order.");
  if (c == 0 && serial_of(t, next.node(), 0) <= serial) return corrupt("B+ Tree elements with same key out of order.");
  *node = std::move(next);
  *pos = 0;
  *has = true;
  return nullptr;
}

// The mirror of advance_one_element: the last element of the left neighbour must come strictly
// before the first element of this node. The reference is given up in the same way at the start of
// the chain and on an error.
error_stack* retreat_one_element(bv_bplustree* t, NodeRef* node, uint32_t* pos, bool* has) {
  if (*pos > 0) {
    --*pos;
    *has = true;
    return nullptr;
  }
  const bv_bplus_node* n = node->node();
  std::string first = key_copy(t, n, 0);
  uint32_t serial = serial_of(t, n, 0);
  uint64_t left = n->left;
  uint32_t level = n->level;
  node->release();
  *has = false;
  if (left == 0) return nullptr;
  NodeRef prev;
  error_stack* error = node_get(t, level, left, &prev);
  if (error != nullptr) return error;
  uint32_t last = prev->count - 1;
  int c = std::memcmp(key_of(prev.node(), last), first.data(), t->h.key_width);
  if (c > 0) return corrupt("B+ Tree elements with different keys out of order.");
  if (c == 0 && serial_of(t, prev.node(), last) >= serial) {
    return corrupt("B+ Tree elements with same key out of order 2.");
  }
  *node = std::move(prev);
  *pos = last;
  *has = true;
  return nullptr;
}

error_stack* leftmost_leaf(bv_bplustree* t, NodeRef* out) {
  out->release();
  if (t->h.levels == 0) return nullptr;
  NodeRef cur;
  error_stack* error = node_get_required(t, t->h.levels, t->h.root, &cur);
  // The error is tested first, so cur is not read after a failed load. Following element 0 at each
  // level leads to the start of the leaf chain.
  while (error == nullptr && !is_leaf(cur.node())) {
    NodeRef child;
    error = node_get_required(t, cur->level - 1, value_of(t, cur.node(), 0), &child);
    cur = std::move(child);
  }
  if (error == nullptr) *out = std::move(cur);
  return error;
}

// Nodes keep no link upward, so the parent is found by a descent from the root that stops one
// level above n. The root itself gives an empty parent and no error, so callers handle the root
// before they use the result.
error_stack* node_get_parent(bv_bplustree* t, const bv_bplus_node* n, bool check, NodeRef* parent, uint32_t* pos) {
  parent->release();
  *pos = 0;
  if (n->index == t->h.root) {
    if (n->level != t->h.levels) return corrupt("B+ Tree root node has wrong level.");
    return nullptr;
  }
  if (n->level >= t->h.levels || n->count == 0) return corrupt("B+ Tree child node level inconsistent with parent.");
  // The descent uses n's first element and not its last. The last may have just been added or
  // removed while the entries above still carry the old one, but the first still leads to the
  // right child.
  const uint8_t* key = key_of(n, 0);
  uint32_t serial = serial_of(t, n, 0);
  NodeRef cur;
  error_stack* error = node_get_required(t, t->h.levels, t->h.root, &cur);
  uint32_t highest = 0;
  while (error == nullptr && cur->level > n->level + 1) {
    bool has = false;
    bool exact = false;
    uint32_t at = 0;
    node_search(t, cur.node(), key, serial, true, &has, &at, &exact, &highest);
    if (!has) at = cur->count - 1;
    NodeRef child;
    error = node_get_required(t, cur->level - 1, value_of(t, cur.node(), at), &child);
    cur = std::move(child);
  }
  if (error != nullptr) return error;
  uint32_t found = cur->count;
  // Looks for the child's index and not its key, since the key in the entry may be out of date at
  // this point.
  for (uint32_t i = 0; i < cur->count; ++i) {
    if (value_of(t, cur.node(), i) == n->index) {
      found = i;
      break;
    }
  }
  if (found == cur->count) {
    error = errstack_create(BV_BPLUSTREE_CORRUPT, "B+ Tree error searching for index.");
    errstack_add(error, "Error finding parent node.");
    return error;
  }
  // Split and rebalance ask for this check, as they expect the entry to equal n's last element.
  // propagate_largest leaves it out because it is called to repair an entry that does not match
  // yet.
  if (check) {
    if (cur->level != n->level + 1) return corrupt("B+ Tree child node level inconsistent with parent.");
    uint32_t last = n->count - 1;
    if (std::memcmp(key_of(cur.node(), found), key_of(n, last), t->h.key_width) != 0) {
      return corrupt("B+ Tree child node key inconsistent.");
    }
    if (serial_of(t, cur.node(), found) != serial_of(t, n, last)) {
      return corrupt("B+ Tree child node serial number inconsistent.");
    }
  }
  *parent = std::move(cur);
  *pos = found;
  return nullptr;
}

// Climbs while the changed node is the last child of its parent. For a child in the middle one
// entry is corrected and the climb stops, because the parent's own largest element is the same as
// before.
error_stack* propagate_largest(bv_bplustree* t, NodeRef n) {
  while (n->index != t->h.root) {
    NodeRef p;
    uint32_t e = 0;
    error_stack* error = node_get_parent(t, n.node(), false, &p, &e);
    if (error != nullptr) return error;
    copy_last_into(t, n.node(), p.node(), e);
    mark_modified(t, p);
    if (e != p->count - 1) return nullptr;
    n = std::move(p);
  }
  return nullptr;
}

error_stack* remove_located(bv_bplustree* t, NodeRef leaf, uint32_t pos, uint64_t* value) {
  *value = value_of(t, leaf.node(), pos);
  // Worked out before the removal, which lowers the count.
  bool was_last = pos + 1 == leaf->count;
  remove_element(leaf.node(), pos);
  mark_modified(t, leaf);
  // Has to run before rebalance, which looks up the parent with the check on and would report the
  // old entry as corruption. A root leaf has no entry to correct.
  if (was_last && leaf->count > 0 && leaf->index != t->h.root) {
    error_stack* error = propagate_largest(t, leaf.copy());
    if (error != nullptr) return error;
  }
  return rebalance(t, std::move(leaf));
}

// Follows the right links from the first leaf and adds up their counts. On an error *count holds
// the sum of the leaves passed so far, not a total.
error_stack* count_elements_locked(bv_bplustree* t, uint64_t* count) {
  *count = 0;
  NodeRef leaf;
  error_stack* error = leftmost_leaf(t, &leaf);
  // Each leaf once at most: a longer chain loops.
  uint64_t limit = bv_disk_stash_block_count(t->stash);
  for (uint64_t steps = 0; error == nullptr && leaf; ++steps) {
    if (steps >= limit) return corrupt("B+ Tree neighbor chain longer than the file.");
    *count += leaf->count;
    NodeRef next;
    error = node_get(t, 1, leaf->right, &next);
    leaf = std::move(next);
  }
  return error;
}

}  // namespace bpt

using bpt::TreeLock;

namespace {

// A bad key is a mistake of the caller and goes to BV_FAIL, not into an error stack. The two texts
// let a caller tell a missing key from one of the wrong length.
void check_key(const bv_bplustree* t, const block_t* key, const char* missing, const char* wrong) {
  if (key == nullptr || key->address == nullptr) BV_FAIL("%s", missing);
  if (key->length != t->h.key_width) BV_FAIL("%s", wrong);
}

const uint8_t* bytes_of(const block_t* b) { return static_cast<const uint8_t*>(b->address); }

}  // namespace

error_stack* bv_bplustree_insert(bv_bplustree* t, const block_t* key, const block_t* user_data, uint64_t value,
                                 bv_log* log, uint32_t* serial) {
  // Taken before the checks, as they already read the tree's header.
  TreeLock lock(t, log);
  check_key(t, key, "Can't insert NULL key value", "Key length not the same as the B+ tree's.");
  if (t->h.user_data_length != 0 && (user_data == nullptr || user_data->address == nullptr)) {
    BV_FAIL("User data required, but is NULL!");
  }
  if (user_data != nullptr && user_data->length != t->h.user_data_length) {
    BV_FAIL("User data length not the same as the B+ tree's.");
  }
  if (serial == nullptr) BV_FAIL("Serial number pointer NULL.");
  if (error_stack* error = bpt::need_files(t)) return error;
  t->h.generation += 1;
  t->clean = false;
  const uint8_t* k = bytes_of(key);
  // A tree without user data accepts a null block or one of length 0; both become a null pointer
  // here.
  const uint8_t* data = user_data != nullptr && user_data->length != 0 ? bytes_of(user_data) : nullptr;
  error_stack* error = nullptr;
  // At most a few rounds: search, split if the leaf is full, search again. Asking for the last
  // serial finds the place just after the key's existing elements and the highest serial in use.
  for (;;) {
    bpt::Found f;
    error = bpt::search(t, k, bpt::kLastSerial, true, &f);
    if (error != nullptr) break;
    // The tree is empty, so the new leaf becomes the root and the element gets serial 1.
    if (!f.leaf) {
      bpt::NodeRef leaf;
      bpt::node_create_new(t, 1, &leaf);
      bpt::insert_element(t, leaf.node(), 0, k, 1, value, data);
      t->h.root = leaf->index;
      t->h.levels = 1;
      if (t->h.leaf == 0) t->h.leaf = leaf->index;
      *serial = 1;
      break;
    }
    // Split first, then search afresh, because the element may now belong to either half and the
    // parents have changed. Both halves have room, so the next round can insert.
    if (f.leaf->count >= t->h.leaf_order) {
      error = bpt::split(t, std::move(f.leaf));
      if (error != nullptr) break;
      continue;
    }
    // The key already has an element with the largest possible serial, and no higher one can
    // follow it.
    if (f.exact) {
      error = errstack_create(BV_BPLUSTREE_NO_SERIAL, "B+ tree no remaining serial numbers for key %s.",
                              bpt::hex_key(k, t->h.key_width).c_str());
      break;
    }
    // With serials 1 and 3 in use this gives 4, so a gap is not filled. A new key has no lower
    // serial, and 0 + 1 gives 1.
    uint32_t s = f.highest_lower + 1;
    // Without a next element in the leaf the new one is appended.
    uint32_t pos = f.has ? f.pos : f.leaf->count;
    if (pos == f.leaf->count && f.leaf->count >= t->h.leaf_order) BV_FAIL("Tree split failed inconsistently.");
    bpt::insert_element(t, f.leaf.node(), pos, k, s, value, data);
    // The new element is the leaf's largest, so the entries above are behind until they are
    // corrected. If that fails, the element is taken out again before the error is passed on.
    if (pos + 1 == f.leaf->count && f.leaf->index != t->h.root) {
      error = bpt::propagate_largest(t, f.leaf.copy());
      if (error != nullptr) {
        bpt::remove_element(f.leaf.node(), pos);
        break;
      }
    }
    bpt::mark_modified(t, f.leaf);
    *serial = s;
    break;
  }
  error = bpt::finish_operation(t, error, false, log);
  if (error != nullptr) errstack_set_code(error, BV_BPLUSTREE_WRITE_FAILED);
  return error;
}

error_stack* bv_bplustree_lookup(bv_bplustree* t, const block_t* key, bv_log* log, uint32_t* serial, uint64_t* value,
                                 block_t* user_data, bool* found) {
  TreeLock lock(t, log);
  check_key(t, key, "Key not correct length.", "Key not correct length.");
  if (user_data != nullptr && user_data->length != t->h.user_data_length) BV_FAIL("Header not correct length.");
  BV_ASSERT(serial != nullptr && value != nullptr && found != nullptr, "NULL result pointer.");
  *found = false;
  *value = 0;
  if (error_stack* error = bpt::need_files(t)) return error;
  bpt::Found f;
  error_stack* error = bpt::search(t, bytes_of(key), bpt::kAnySerial, false, &f);
  // A missing key is no error: found stays false, value stays 0 and *serial is not written.
  if (error != nullptr || !f.exact) return error;
  *found = true;
  *serial = bpt::serial_of(t, f.leaf.node(), f.pos);
  *value = bpt::value_of(t, f.leaf.node(), f.pos);
  if (user_data != nullptr && user_data->length != 0) {
    // Copied into the caller's buffer while the leaf is still held and the tree locked, since the
    // source lies inside the node.
    std::memcpy(user_data->address, bpt::user_data_of(t, f.leaf.node(), f.pos), t->h.user_data_length);
  }
  return nullptr;
}

// The same search as bv_bplustree_lookup, for callers that need neither serial nor user data. With
// several elements for a key the one with the lowest serial gives the value.
error_stack* bv_bplustree_lookup_value(bv_bplustree* t, const block_t* key, bv_log* log, uint64_t* value,
                                       bool* found) {
  TreeLock lock(t, log);
  check_key(t, key, "Key not correct length.", "Key not correct length.");
  BV_ASSERT(value != nullptr && found != nullptr, "NULL result pointer.");
  *found = false;
  *value = 0;
  if (error_stack* error = bpt::need_files(t)) return error;
  bpt::Found f;
  error_stack* error = bpt::search(t, bytes_of(key), bpt::kAnySerial, false, &f);
  if (error != nullptr || !f.exact) return error;
  *found = true;
  *value = bpt::value_of(t, f.leaf.node(), f.pos);
  return nullptr;
}

error_stack* bv_bplustree_update_user_data(bv_bplustree* t, const block_t* key, uint32_t serial,
                                           const block_t* user_data, bool defer, bv_log* log) {
  TreeLock lock(t, log);
  check_key(t, key, "Key not correct length.", "Key not correct length.");
  if (user_data == nullptr || user_data->length != t->h.user_data_length) BV_FAIL("User data not correct length.");
  if (error_stack* error = bpt::need_files(t)) return error;
  // Raised before the search, so an update that finds no element counts as an operation too and
  // reaches finish_operation with its error.
  t->h.generation += 1;
  t->clean = false;
  error_stack* error = nullptr;
  {
    // The inner block ends the life of f, so the leaf is no longer held when finish_operation
    // runs.
    bpt::Found f;
    error = bpt::search(t, bytes_of(key), serial, false, &f);
    // Unlike a delete, an update of an element that does not exist is an error. Serial 0 matches
    // the key's lowest element.
    if (error == nullptr && !f.exact) {
      error = errstack_create(BV_BPLUSTREE_NOT_FOUND, "Couldn't find element to update header in B+ tree.");
    }
    if (error == nullptr) {
      if (t->h.user_data_length != 0) {
        std::memcpy(bpt::user_data_of(t, f.leaf.node(), f.pos), user_data->address, t->h.user_data_length);
      }
      bpt::mark_modified(t, f.leaf);
    }
  }
  return bpt::finish_operation(t, error, defer, log);
}

error_stack* bv_bplustree_delete(bv_bplustree* t, const block_t* key, uint32_t serial, bv_log* log, uint64_t* value) {
  TreeLock lock(t, log);
  check_key(t, key, "Key not correct length.", "Key not correct length.");
  BV_ASSERT(value != nullptr, "NULL value pointer.");
  *value = 0;
  if (error_stack* error = bpt::need_files(t)) return error;
  error_stack* error = nullptr;
  {
    bpt::Found f;
    error = bpt::search(t, bytes_of(key), serial, false, &f);
    if (error == nullptr) {
      // Nothing to delete: returns with value 0 before the generation or the clean flag is
      // touched, so the tree counts as unchanged.
      if (!f.exact) return nullptr;
      t->h.generation += 1;
      t->clean = false;
      error = bpt::remove_located(t, std::move(f.leaf), f.pos, value);
    }
  }
  // remove_located sets the value before it repairs the tree, so a failed repair would otherwise
  // leave a value for a delete that did not succeed.
  if (error != nullptr) *value = 0;
  return bpt::finish_operation(t, error, false, log);
}

error_stack* bv_bplustree_get_last_key(bv_bplustree* t, bv_log* log, block_t** key) {
  TreeLock lock(t, log);
  BV_ASSERT(key != nullptr, "NULL key pointer.");
  *key = nullptr;
  if (error_stack* error = bpt::need_files(t)) return error;
  if (t->h.levels == 0) return nullptr;
  // The root's last entry already carries the largest key of the whole tree, whether the root is a
  // leaf or not, so no descent is needed. The caller receives a new block, or null for an empty
  // tree.
  bpt::NodeRef root;
  error_stack* error = bpt::node_get_required(t, t->h.levels, t->h.root, &root);
  if (error != nullptr) return error;
  *key = block_create_copy(bpt::key_of(root.node(), root->count - 1), t->h.key_width);
  return nullptr;
}

error_stack* bv_bplustree_count_elements(bv_bplustree* t, bv_log* log, uint64_t* count) {
  TreeLock lock(t, log);
  BV_ASSERT(count != nullptr, "NULL count pointer.");
  *count = 0;
  if (error_stack* error = bpt::need_files(t)) return error;
  // Visits the whole leaf chain under the lock, so the time grows with the tree and other callers
  // wait meanwhile.
  return bpt::count_elements_locked(t, count);
}
