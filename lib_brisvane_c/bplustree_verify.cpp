// Node checks, verification, rebuild, node size for new widths, dump and
// the quarantine of a node.
//
// Every walk along neighbour links is bounded: it crosses to a neighbour
// only forwards in (key, serial) order, and counts and dumps stop after as
// many nodes as the stash has blocks, so damaged links end in 211 rather
// than a loop.
//
// A rebuild fills its destination bottom up in rebuild mode (the fill
// rules of non-root nodes are off meanwhile): leaves of half the leaf order
// in source order, then each level of parents of half the internal order,
// an underfull last node of a level joining its left neighbour. The top
// node becomes the root and the tree is flushed.
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

#include "lib_brisvane_c/bplustree_i.h"
#include "lib_brisvane_c/bv_cache_lib.h"
#include "lib_brisvane_c/bv_disk_stash.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_progress.h"
#include "lib_brisvane_c/bv_quarantine.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/low/os_clock.h"
#include "lib_brisvane_c/o_stream.h"

namespace bpt {

// Judges one node by itself, with just the tree header for context, and returns the first fault
// found or null. With strict set it also applies the rules for nodes other than the root, except
// while the tree is in rebuild mode.
error_stack* node_verify_light(const bv_bplustree* t, const bv_bplus_node* n, bool strict) {
  check_node(n);
  if (n->index == 0) return corrupt("B+ Tree node with no index.");
  // The count is bounded here before the loop below uses it to read elements.
  if (n->count > order_of(t, n->level)) {
    return corrupt(is_leaf(n) ? "B+ leaf node with too many elements." : "B+ internal node with too many elements.");
  }
  // The index is known to be nonzero by now, so a link of 0, meaning no neighbour, cannot match
  // here.
  if (n->left == n->index || n->right == n->index) return corrupt("B+ Tree node is its own neighbor.");
  // The root is recognised by its index in the header. It stands alone on its level, so both links
  // must be 0, and it may hold fewer elements than the minimum but not none.
  if (n->index == t->h.root) {
    if (n->left != 0) return corrupt("B+ Tree root node with left neighbor.");
    if (n->right != 0) return corrupt("B+ Tree root node with right neighbor.");
    if (n->count == 0) {
      return corrupt(is_leaf(n) ? "B+ Tree root leaf node with no elements."
                                : "B+ Tree root internal node with no children.");
    }
    if (n->level != t->h.levels) return corrupt("B+ Tree root node has wrong level.");
  } else if (strict && !t->rebuild_mode) {
    // A node with no neighbours would be alone on its level and so should be the root. A rebuild
    // suspends these rules because it fills nodes one element at a time and sets the root last.
    if (n->left == 0 && n->right == 0) return corrupt("B+ Tree non-root node with no neighbors.");
    if (n->count < minimum_of(t, n)) return corrupt("B+ Tree non-root node with insufficient elements.");
    if (n->level == t->h.levels) return corrupt("B+ Tree non-root node has root level.");
  }
  // Keys may repeat, and equal keys are then ordered by serial: key 5 with serials 1, 2 passes,
  // while 2, 1 is refused. The comparison is by raw bytes, so keys that hold numbers must be
  // big-endian to sort as numbers.
  for (uint32_t i = 0; i < n->count; ++i) {
    if (serial_of(t, n, i) == 0) return corrupt("B+ Tree element with serial number 0.");
    if (i == 0) continue;
    int c = std::memcmp(key_of(n, i), key_of(n, i - 1), t->h.key_width);
    if (c < 0) return corrupt("B+ Tree elements keys out of order.");
    if (c == 0 && serial_of(t, n, i) < serial_of(t, n, i - 1)) {
      return corrupt("B+ Tree elements serial numbers out of order.");
    }
  }
  return nullptr;
}

}  // namespace bpt

namespace {

using bpt::corrupt;
using bpt::NodeRef;
using bpt::TreeLock;

// n with its parent element (parent may be empty) and its left neighbour
// node (may be empty).
error_stack* check_with_surroundings(bv_bplustree* t, const NodeRef& n, const NodeRef& parent, uint32_t pos,
                                     const NodeRef& left) {
  // This has to come first: count - 1 below would wrap around on an empty node, and the light
  // check turns an empty root away.
  error_stack* error = bpt::node_verify_light(t, n.node(), true);
  if (error != nullptr) return error;
  if (parent) {
    // A parent element repeats the key and serial of its child's last element. A child with keys
    // 3, 5, 9 therefore needs 9 in the parent, together with the serial of that 9.
    uint32_t last = n->count - 1;
    if (parent->level != n->level + 1) return corrupt("B+ Tree child node level inconsistent with parent.");
    if (std::memcmp(bpt::key_of(parent.node(), pos), bpt::key_of(n.node(), last), t->h.key_width) != 0) {
      return corrupt("B+ Tree child node key inconsistent.");
    }
    if (bpt::serial_of(t, parent.node(), pos) != bpt::serial_of(t, n.node(), last)) {
      return corrupt("B+ Tree child node serial number inconsistent.");
    }
  }
  // A leaf may hold a single element, but an internal node needs at least two children.
  if (bpt::is_leaf(n.node()) || n->count > 1) {
    if (!left) {
      // No left neighbour was passed in, so this node must be the first of its level.
      if (n->left != 0) return corrupt("Node's left neighbor not found.");
    } else {
      // The link is checked from both ends: the neighbour must point right to this node, and this
      // node must point left to the neighbour.
      if (left->right != n->index) return corrupt("Left node pointer doesn't point to correct index.");
      // left->right equals this node's nonzero index here, so a match means two nodes linked in a
      // ring and not two empty links.
      if (left->right == left->left) return corrupt("Left node circular reference.");
      if (n->left != left->index) return corrupt("Right node pointer doesn't point to correct index.");
      // n->left is nonzero at this point, so the last node of a level, whose right link is 0,
      // passes.
      if (n->left == n->right) return corrupt("Right node circular reference.");
    }
  } else {
    return corrupt("B+ Tree root internal node with less than 2 children.");
  }
  return nullptr;
}

// An error from the progress object gets the code BV_BPLUSTREE_STOPPED, so that a caller can tell
// a stopped run from a damaged tree.
error_stack* progress_step(bv_progress* progress, uint64_t items) {
  error_stack* error = bv_progress_add_count_check(progress, items);
  if (error != nullptr) errstack_set_code(error, BV_BPLUSTREE_STOPPED);
  return error;
}

// Checks the tree one level at a time from the root down. The nodes of a level are reached through
// the elements of their parents, not through their own right links, so each child can be held
// against its parent element and the child before it. The caller must hold the tree lock.
error_stack* verify_locked(bv_bplustree* t, bv_progress* progress, uint64_t* count) {
  *count = 0;
  // Zero levels means an empty tree, which is valid and has a count of 0.
  if (t->h.levels == 0) return nullptr;
  NodeRef root;
  error_stack* error = bpt::node_get_required(t, t->h.levels, t->h.root, &root);
  // The root has neither parent nor left neighbour, so both references are passed empty.
  if (error == nullptr) error = check_with_surroundings(t, root, NodeRef(), 0, NodeRef());
  if (error != nullptr) return error;
  if (bpt::is_leaf(root.node())) {
    *count = root->count;
    return nullptr;
  }
  // Each child should be a block of its own, so a level with more children than the stash has
  // blocks must contain a loop.
  uint64_t limit = bv_disk_stash_block_count(t->stash);
  NodeRef level_first = std::move(root);
  for (;;) {
    // cur walks the parent level while the children below it are checked. With three levels, the
    // first round checks level 2 from the root and the second checks the leaves from level 2.
    NodeRef cur = level_first.copy();
    uint32_t pos = 0;
    bool has = cur->count > 0;
    if (!has) return corrupt("B+ Tree node with no elements.");
    NodeRef previous;
    NodeRef first_child;
    for (uint64_t children = 0; has; ++children) {
      if (children >= limit) return corrupt("B+ Tree neighbor chain longer than the file.");
      NodeRef child;
      // In an internal node the value of an element is the index of the child node.
      error = bpt::node_get_required(t, cur->level - 1, bpt::value_of(t, cur.node(), pos), &child);
      if (error == nullptr) error = progress_step(progress, 1);
      // previous is still empty for the first child, which makes the check insist on a left link
      // of 0.
      if (error == nullptr) error = check_with_surroundings(t, child, cur, pos, previous);
      if (error != nullptr) return error;
      if (bpt::is_leaf(child.node())) *count += child->count;
      // The leftmost child is kept because the next round starts from it.
      if (!first_child) first_child = child.copy();
      previous = std::move(child);
      // This steps to the next element of the parent level, moving on to the right neighbour when
      // cur is used up. It clears has at the end of the level, which ends the loop.
      error = bpt::advance_one_element(t, &cur, &pos, &has);
      if (error != nullptr) return error;
    }
    if (!previous) return corrupt("B+ Tree couldn't find right most node.");
    // The checks above look only at links to the left and the neighbour's link back, so the right
    // link of the last child has to be tested separately.
    if (previous->right != 0) return corrupt("B+ Tree node has orphan right sibling.");
    if ((error = progress_step(progress, 2)) != nullptr) return error;
    // Once the children were leaves there is no level below to check.
    if (bpt::is_leaf(first_child.node())) return nullptr;
    level_first = std::move(first_child);
  }
}

// A monotonic clock is used so that setting the system time during a rebuild cannot distort the
// measured duration. For example, 2 s and 500000000 ns give 2500.
uint64_t monotonic_ms() {
  struct timespec now = {};
  bv_os_clock.clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// Appends one element to the destination's rebuild leaves.
error_stack* rebuild_append(bv_bplustree* d, const uint8_t* key, uint32_t serial, uint64_t value,
                            const uint8_t* user_data) {
  // Between calls the leaf being filled is held in the tree as rebuild_leaf and rebuild_reference.
  // Each call adds one element after the last one, so the caller must supply elements in (key,
  // serial) order.
  if (!d->rebuild_mode) BV_FAIL("Tree is not in rebuild mode.");
  d->h.generation += 1;
  d->clean = false;
  if (d->rebuild_leaf == nullptr) {
    NodeRef leaf;
    bpt::node_create_new(d, 1, &leaf);
    bpt::insert_element(d, leaf.node(), 0, key, serial, value, user_data);
    // The first leaf is the leftmost one. rebuild_finish starts from this index when it builds the
    // levels above.
    d->h.leaf = leaf->index;
    d->rebuild_leaf = leaf.node();
    // detach hands the reference to the tree; without it the reference would be given up when leaf
    // goes out of scope.
    d->rebuild_reference = leaf.detach();
    return nullptr;
  }
  bv_bplus_node* old = d->rebuild_leaf;
  // Comparing with the last element is enough to keep the order, since elements are added nowhere
  // but at the end.
  if (bpt::compare(d, key, serial, old, old->count - 1) < 0) BV_FAIL("Attempting to add out of order key.");
  NodeRef old_ref(d->rebuild_reference, old);
  // A leaf is closed at half its order: with order 10 and 12 elements the leaves get 5, 5 and 2,
  // and rebuild_finish later joins the last two into one of 7.
  if (old->count < d->h.leaf_order / 2) {
    bpt::insert_element(d, old, old->count, key, serial, value, user_data);
    bpt::mark_modified(d, old_ref);
    d->rebuild_reference = old_ref.detach();
    return nullptr;
  }
  NodeRef leaf;
  bpt::node_create_new(d, 1, &leaf);
  old->right = leaf->index;
  leaf->left = old->index;
  // The old leaf has to be marked again because its right link has just changed.
  bpt::mark_modified(d, old_ref);
  bpt::insert_element(d, leaf.node(), 0, key, serial, value, user_data);
  // The finished leaf is let go, as only the newest one stays held between calls.
  old_ref.release();
  d->rebuild_leaf = leaf.node();
  d->rebuild_reference = leaf.detach();
  return bpt::flush(d, false, false, d->log, nullptr);
}

// Moves all of n to the end of its left neighbour, which then ends the level.
error_stack* join_left(bv_bplustree* d, NodeRef* n) {
  NodeRef left;
  error_stack* error = bpt::node_get_required(d, (*n)->level, (*n)->left, &left);
  if (error != nullptr) return error;
  // Elements of n sort after those of its left neighbour, so appending them keeps the order. They
  // fit because the neighbour was closed at half its order and n holds less than half: with order
  // 10 that is at most 5 + 4 = 9.
  bpt::move_elements(left.node(), left->count, n->node(), 0, (*n)->count);
  left->right = 0;
  bpt::mark_modified(d, left);
  bpt::node_free(d, n);
  return nullptr;
}

// Builds the parents of the level starting at first; *top ends as the
// first node of the last level built.
error_stack* build_upper_levels(bv_bplustree* d, NodeRef* top) {
  // This rounds up, so an order of 9 gives 5 children for each parent.
  uint32_t minimum = (d->h.internal_order + 1) / 2;
  uint64_t limit = bv_disk_stash_block_count(d->stash);
  // A level with a single node is the top of the tree. With order 10, 12 leaves first give parents
  // of 5, 5 and 2 children, joined to 5 and 7, and the next round puts one node with 2 children
  // above them.
  while ((*top)->right != 0) {
    NodeRef parent;
    bpt::node_create_new(d, (*top)->level + 1, &parent);
    NodeRef level_first = parent.copy();
    NodeRef x = top->copy();
    error_stack* error = nullptr;
    for (uint64_t steps = 0; error == nullptr && x; ++steps) {
      if (steps >= limit) return corrupt("B+ Tree neighbor chain longer than the file.");
      // A new parent is opened only when there is a child waiting to go into it, so no parent is
      // left empty.
      if (parent->count >= minimum) {
        NodeRef next;
        bpt::node_create_new(d, parent->level, &next);
        parent->right = next->index;
        next->left = parent->index;
        bpt::mark_modified(d, parent);
        parent = std::move(next);
      }
      // The parent takes the last key and serial of the child, the same pairing that
      // check_with_surroundings expects.
      uint32_t last = x->count - 1;
      bpt::insert_element(d, parent.node(), parent->count, bpt::key_of(x.node(), last), bpt::serial_of(d, x.node(), last),
                          x->index, nullptr);
      bpt::mark_modified(d, parent);
      uint64_t right = x->right;
      // This can happen only at the last child of the level. A parent without a left neighbour may
      // stay underfull because it becomes the root.
      if (right == 0 && parent->count < minimum && parent->left != 0) error = join_left(d, &parent);
      if (error == nullptr) error = bpt::node_get(d, x->level, right, &x);
      if (error == nullptr) error = bpt::flush_if_heavy(d, d->log);
    }
    parent.release();
    x.release();
    *top = std::move(level_first);
    if (error != nullptr) return error;
  }
  return nullptr;
}

// Phase 4 to 6 of a rebuild, under the destination's mutex.
error_stack* rebuild_finish(bv_bplustree* d, error_stack* error) {
  NodeRef last;
  // The held leaf is taken over and the tree's fields are cleared, so the reference has one owner
  // and is given up on the error path too.
  if (d->rebuild_reference != nullptr) last = NodeRef(d->rebuild_reference, d->rebuild_leaf);
  d->rebuild_reference = nullptr;
  d->rebuild_leaf = nullptr;
  // After an earlier failure no upper levels are built and no root is set; the tree merely leaves
  // rebuild mode.
  if (error != nullptr) {
    d->rebuild_mode = false;
    return error;
  }
  if (last && last->count < d->h.leaf_order / 2 && last->left != 0) error = join_left(d, &last);
  last.release();
  NodeRef top;
  // A first leaf of 0 means the source had no elements, and the destination stays an empty tree.
  if (error == nullptr && d->h.leaf != 0) {
    error = bpt::node_get_required(d, 1, d->h.leaf, &top);
    if (error == nullptr) error = build_upper_levels(d, &top);
  }
  if (top) {
    d->h.leaf = 0;
    d->h.root = top->index;
    d->h.leaf = top->index;
    d->h.levels = top->level;
  }
  top.release();
  d->rebuild_mode = false;
  if (error != nullptr) return error;
  // Eager mode is forced for this one flush. The previous mode is put back before the error is
  // returned, so a failed flush does not leave it changed.
  uint32_t mode = d->flush_mode;
  d->flush_mode = BV_BPLUSTREE_FLUSH_EAGER;
  error = bpt::flush(d, false, false, d->log, nullptr);
  d->flush_mode = mode;
  return error;
}

}  // namespace

error_stack* bv_bplustree_verify(bv_bplustree* t, bv_log* log, uint64_t* count) {
  BV_ASSERT(count != nullptr, "NULL count pointer.");
  *count = 0;
  TreeLock lock(t, log);
  if (error_stack* error = bpt::need_files(t)) return error;
  // This is an estimate for the progress display: a depth of 3 and an internal order of 10 give
  // 20. The test for 0 keeps the unsigned subtraction from wrapping.
  uint64_t items = (t->max_depth > 0 ? t->max_depth - 1 : 0) * t->h.internal_order;
  bv_progress* progress = bv_progress_create_f(log, items, nullptr, "Verifying %s", t->display_name.c_str());
  bv_progress_start(progress);
  error_stack* error = verify_locked(t, progress, count);
  // A partial sum from an interrupted or failed run is not handed out.
  if (error != nullptr) *count = 0;
  bv_progress_finish(progress, error);
  bv_progress_destroy(progress);
  return error;
}

// Copies the elements of s in iterator order into the empty tree d, keeping their serials and
// values, and lets rebuild_finish add the upper levels. convert may be null, in which case user
// data is copied as it stands.
error_stack* bv_bplustree_rebuild(bv_bplustree* s, bv_bplustree* d, bv_log* log, const char* description,
                                  bv_bplustree_convert_fn convert, void* context) {
  bpt::check_tree(s);
  bpt::check_tree(d);
  BV_ASSERT(log != nullptr, "NULL log.");
  if (s->h.key_width != d->h.key_width) BV_FAIL("Key widths in trees do not match.");
  // The destination may have more room than the source: with 4 bytes copied into 6, the last 2 are
  // zero.
  if (d->h.user_data_length < s->h.user_data_length) BV_FAIL("User data space too small in destination tree.");
  if (d->rebuild_mode) BV_FAIL("Tree is already in rebuild mode.");
  if (d->h.levels != 0) BV_FAIL("Tree is not empty.");
  if (d->stash == nullptr) return bpt::need_files(d);
  d->rebuild_mode = true;
  d->log = log;

  bv_bplus_iterator* it = nullptr;
  uint64_t started = monotonic_ms();
  uint64_t total = 0;
  // If this fails, the copy loop is skipped but control still reaches rebuild_finish, which ends
  // rebuild mode.
  error_stack* error = bv_bplustree_iterator_create(s, BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_FORWARD, nullptr, log, &it);
  if (error == nullptr) error = bv_bplustree_count_elements(s, log, &total);
  bv_progress* progress = bv_progress_create(log, description != nullptr ? description : "", total, nullptr);
  bv_progress_start(progress);
  // One buffer serves all elements. A convert function must fill it completely, since it still
  // holds the previous element's bytes, and must write through the address it is given, since the
  // bytes stored are read from this buffer and not from fresh.
  std::string data(d->h.user_data_length, '\0');
  uint64_t copied = 0;
  while (error == nullptr && !bv_bplustree_iterator_at_end(it)) {
    const block_t* key = bv_bplustree_iterator_get_key(it);
    const block_t* old = bv_bplustree_iterator_get_user_data(it);
    block_t fresh = {data.empty() ? nullptr : data.data(), data.size()};
    if (convert != nullptr) {
      error = convert(context, key, old, &fresh, log);
    } else {
      std::memset(data.data(), 0, data.size());
      if (old->length != 0) std::memcpy(data.data(), old->address, old->length);
    }
    if (error == nullptr) {
      d->log = log;
      error = rebuild_append(d, static_cast<const uint8_t*>(key->address), bv_bplustree_iterator_get_serial(it),
                             bv_bplustree_iterator_get_value(it),
                             data.empty() ? nullptr : reinterpret_cast<const uint8_t*>(data.data()));
    }
    // The iterator moves on only after the append, because key and old describe its current
    // element.
    if (error == nullptr) error = bv_bplustree_iterator_next(it, log);
    if (error == nullptr) error = progress_step(progress, 1);
    if (error == nullptr) ++copied;
  }
  {
    // This runs after errors as well, since the held leaf must be given up and rebuild mode
    // switched off.
    TreeLock lock(d, log);
    error = rebuild_finish(d, error);
  }
  if (error == nullptr) {
    double seconds = static_cast<double>(monotonic_ms() - started) / 1000.0;
    // A run shorter than a millisecond measures as 0 and would make the division below
    // meaningless, so it counts as 0.001 s.
    if (seconds <= 0) seconds = 0.001;
    BV_LOG(log, LOG_DEBUG, "Upgraded %lu elements in %.3f seconds (%.3f elements/second).",
           static_cast<unsigned long>(copied), seconds, static_cast<double>(copied) / seconds);
  }
  bv_progress_finish(progress, error);
  bv_progress_destroy(progress);
  if (it != nullptr) bv_bplustree_iterator_destroy(it);
  return error;
}

// Finds a node size that keeps at least the present orders with the new widths. If both orders are
// 10, a key width of 8 and 4 bytes of user data need 10 * 24 + 40 = 280 bytes for a leaf and 10 *
// 20 + 40 = 240 for an internal node; the larger, 280, is rounded up to 512.
uint32_t bv_bplustree_node_size_for(bv_bplustree* t, uint32_t key_width, uint32_t user_data_length) {
  bpt::check_tree(t);
  uint64_t size = bv_bplustree_get_node_size(t);
  bv::MutexLock hold(t->mutex);
  // Besides key and user data, an element takes 12 bytes for serial and value. A node adds 40
  // bytes: 24 before the elements and a 16-byte digest at the end.
  uint64_t leaf_based = uint64_t{bv_bplustree_leaf_order(static_cast<uint32_t>(size), t->h.key_width,
                                                         t->h.user_data_length, nullptr)} *
                            (uint64_t{key_width} + user_data_length + 12) +
                        40;
  uint64_t internal_based =
      uint64_t{bv_bplustree_internal_order(static_cast<uint32_t>(size), t->h.key_width, nullptr)} *
          (uint64_t{key_width} + 12) +
      40;
  uint64_t wanted = leaf_based > internal_based ? leaf_based : internal_based;
  // The result must have room for at least four leaf elements; a key width of 4 without user data
  // needs 4 * 16 + 40 = 104 bytes.
  if (wanted < 4 * (uint64_t{key_width} + user_data_length + 12) + 40) {
    BV_FAIL("New node size is too small for supplied parameters.");
  }
  // The 64-bit type lets the doubling pass the 32-bit range, so the assertion below can catch it
  // before the cast.
  uint64_t power = 1;
  while (power < wanted) power <<= 1;
  BV_ASSERT(power <= UINT32_MAX, "New node size is too large.");
  return static_cast<uint32_t>(power);
}

namespace {

void line(o_stream* out, const char* label, uint64_t value) {
  os_printf(out, "%-38s%lu\n", label, static_cast<unsigned long>(value));
}

// Lists the nodes level by level, following right links along a level and the first element of its
// leftmost node down to the next.
error_stack* dump_nodes(bv_bplustree* t, o_stream* out) {
  os_write_text(out,
                "\nB+ TREE NODE LIST\n-----------------\n\nLeaf nodes in the B+ tree are stored at level one. Higher "
                "levels\nrepresent internal nodes of the tree. Nodes at each level are\ndisplayed in increasing key "
                "order.\n\n");
  os_write_text(out, "Node   Node             On    Element   Total           Left      Right\n");
  os_write_text(out, "Level  Index     Dirty  Disk  Count     Elements  Full  Index     Index\n");
  os_write_text(out, std::string(74, '-').append("\n").c_str());
  if (t->h.levels == 0) return nullptr;
  uint64_t limit = bv_disk_stash_block_count(t->stash);
  NodeRef first;
  error_stack* error = bpt::node_get_required(t, t->h.levels, t->h.root, &first);
  while (error == nullptr) {
    NodeRef n = first.copy();
    for (uint64_t steps = 0; n; ++steps) {
      if (steps >= limit) return corrupt("B+ Tree neighbor chain longer than the file.");
      if (n->count == 0) BV_FAIL("Empty B+ tree node detected.");
      uint32_t order = bpt::order_of(t, n->level);
      // The percentage is rounded down: 5 of 10 gives 50, and 2 of 3 gives 66.
      uint32_t full = n->count * 100 / order;
      if (full > 100) BV_FAIL("Node cannot be more than 100%% full.");
      os_printf(out, "%5u  %8lu  %c      %c     %8u  %8u  %3u%%  %8lu  %8lu\n", n->level,
                static_cast<unsigned long>(n->index), n->modified ? 'Y' : 'N', n->on_disk ? 'Y' : 'N', n->count,
                n->slots_used, full, static_cast<unsigned long>(n->left), static_cast<unsigned long>(n->right));
      // An internal element's value is a child index, and 0 stands for no node.
      if (!bpt::is_leaf(n.node())) {
        for (uint32_t i = 0; i < n->count; ++i) {
          if (bpt::value_of(t, n.node(), i) == 0) return corrupt("Element does not point to node.");
        }
      }
      NodeRef next;
      // A right link of 0 yields an empty reference, which ends the loop over this level.
      if ((error = bpt::node_get(t, n->level, n->right, &next)) != nullptr) return error;
      n = std::move(next);
    }
    if (bpt::is_leaf(first.node())) return nullptr;
    NodeRef child;
    error = bpt::node_get_required(t, first->level - 1, bpt::value_of(t, first.node(), 0), &child);
    first = std::move(child);
  }
  return error;
}

}  // namespace

error_stack* bv_bplustree_dump(bv_bplustree* t, bv_log* log, o_stream* out, bool node_list) {
  BV_ASSERT(out != nullptr, "NULL output stream.");
  TreeLock lock(t, log);
  if (error_stack* error = bpt::need_files(t)) return error;
  uint64_t count = 0;
  // Counting comes before the first output, so a tree that fails here prints nothing.
  error_stack* error = bpt::count_elements_locked(t, &count);
  if (error != nullptr) return error;
  uint64_t size = bv_disk_stash_size(t->stash);
  // The record is read as bv_bplustree_get_info fills it, under this lock.
  uint64_t leaf = bpt::node_memory(t, 1);
  // Level 2 stands in for all internal levels when memory is worked out.
  uint64_t internal = bpt::node_memory(t, 2);
  auto used = [](const bv_cache_lib* c) { return bv_cache_lib_max_entries(c) - bv_cache_lib_free_count(c); };
  line(out, "Internal Order:", t->h.internal_order);
  line(out, "Leaf Order:", t->h.leaf_order);
  line(out, "Leaf Element count:", count);
  os_printf(out, "%-38s%s\n", "Clean:", t->clean ? "CLEAN" : "UNCLEAN");
  line(out, "Key Width (bytes):", t->h.key_width);
  line(out, "User Data Length (bytes):", t->h.user_data_length);
  line(out, "On-disk Size (bytes):", size);
  line(out, "B+ Tree Depth (Level):", t->h.levels);
  line(out, "Maximum Node Cache Memory (bytes):",
       leaf * bv_cache_lib_max_entries(t->leaf_cache) + internal * bv_cache_lib_max_entries(t->internal_cache));
  line(out, "Current Node Cache Memory (bytes):", leaf * used(t->leaf_cache) + internal * used(t->internal_cache));
  line(out, "Maximum Journal Cache Memory (bytes):", bv_disk_stash_journal_cache_peak(t->stash));
  line(out, "Current Journal Cache Memory (bytes):", bv_disk_stash_journal_cache_size(t->stash));
  line(out, "Leaf Node Cache Hit Count:", t->leaf_hits);
  line(out, "Leaf Node Cache Miss Count:", t->leaf_misses);
  line(out, "Leaf Node Cache Churn Count:", t->leaf_churn);
  line(out, "Internal Node Cache Hit Count:", t->internal_hits);
  line(out, "Internal Node Cache Miss Count:", t->internal_misses);
  line(out, "Internal Node Cache Churn Count:", t->internal_churn);
  // An error from the node list is returned after the summary has already been written.
  if (node_list) error = dump_nodes(t, out);
  return error;
}

// Attaches a copy of the leaf holding (key, serial) to a quarantine event and hands back the
// element's user data. The tree itself is not changed here. *user_data must be null on entry and
// stays null if the element is not found or the attachment fails.
error_stack* bv_bplustree_quarantine_node(bv_quarantine_event* event, bv_bplustree* t, const block_t* key,
                                          uint32_t serial, bv_log* log, block_t** user_data) {
  if (user_data == nullptr || *user_data != nullptr) BV_FAIL("Output pointer error.");
  TreeLock lock(t, log);
  if (key == nullptr || key->length != t->h.key_width) BV_FAIL("Key not correct length.");
  if (error_stack* error = bpt::need_files(t)) return error;
  const auto* k = static_cast<const uint8_t*>(key->address);
  bpt::Found f;
  // A missing element is not an error here; it shows as f.exact being false, and the event then
  // receives text instead of a node.
  error_stack* error = bpt::search(t, k, serial, false, &f);
  if (error != nullptr) return error;
  char text[512];
  int length = std::snprintf(text, sizeof text, "B+ tree node containing key (%s), serial %u. ",
                             bpt::hex_key(k, t->h.key_width).c_str(), serial);
  std::string description(text, length > 0 ? static_cast<size_t>(length) : 0);
  if (f.exact) {
    std::snprintf(text, sizeof text, "Taken from disk stash index %lu.", static_cast<unsigned long>(f.leaf->index));
    description += text;
  } else {
    description += "B+ tree node not found while searching.";
  }
  // The attachment is always one stash block long, with zeros wherever nothing is written.
  uint32_t size = bv_disk_stash_block_size(t->stash);
  std::string data(size, '\0');
  if (f.exact) {
    // The node is encoded from memory, so the attachment shows the tree's current view of it.
    bpt::node_encode(t, f.leaf.node(), reinterpret_cast<uint8_t*>(data.data()), size);
  } else {
    // Without a node the description itself becomes the data, cut off at the block size.
    std::memcpy(data.data(), description.data(), description.size() < size ? description.size() : size);
  }
  error = bv_quarantine_attach(event, log, description.c_str(), data.data(), data.size());
  // User data is produced only after the attachment succeeded. A tree without user data gives an
  // empty block, so a caller can still tell a found element from a missing one.
  if (error == nullptr && f.exact) {
    *user_data = t->h.user_data_length == 0
                     ? block_create(0)
                     : block_create_copy(bpt::user_data_of(t, f.leaf.node(), f.pos), t->h.user_data_length);
  }
  return error;
}
