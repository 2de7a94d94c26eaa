// Iterators.
//
// An iterator is either on an element (a copy of its key, serial, value and
// user data, the leaf that held it and the tree's generation then) or at
// its end, for good. Every call first locates its element: in the recorded
// leaf while the generation is unchanged, else by (key, serial) from the
// root. An element that vanished is replaced by the one after it; a
// reverse step then steps back once from there, so a walk in either
// direction never repeats an element. A step computes the new position
// aside and takes it only when nothing failed, so an error leaves the
// iterator where it was.
#include <cstring>
#include <new>
#include <string>

#include "lib_brisvane_c/bplustree_i.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"

namespace {

// The two magics sit at the start and end of the record, so check can tell a foreign pointer or an
// overwritten record; both are zeroed before the memory is freed.
constexpr uint32_t kMagic1 = 0xbb084953u;
constexpr uint32_t kMagic2 = 0x12d72b3eu;

// Ordered by how much check looks at: the magics alone, then the current position too, then the
// tree record as well.
enum Strength { kMagics, kState, kStateAndTree };

// A default Position is the end state. Everything here is a copy, so no cache reference is held
// between calls and the leaf may be evicted meanwhile.
struct Position {
  bool end = true;
  std::string key;
  std::string user_data;
  uint32_t serial = 0;
  // Only a hint: locate uses it while generation still equals the tree's, and otherwise searches
  // from the root.
  uint64_t node_index = 0;
  uint64_t value = 0;
  uint64_t generation = 0;
};

}  // namespace

struct bv_bplus_iterator {
  uint32_t magic1;
  uint32_t style;
  uint32_t direction;
  bv_bplustree* tree;
  Position at;
  // Both views point into the strings of at, so publish must renew them with every change of
  // position.
  block_t key_view;
  block_t user_data_view;
  uint32_t magic2;
};

namespace {

using bpt::Found;
using bpt::NodeRef;

// Failures here are caller mistakes and go to BV_FAIL, not into a returned error. At the end only
// the magics and the strength matter, because an end position has no key or serial.
void check(const bv_bplus_iterator* it, Strength strength) {
  if (it == nullptr) BV_FAIL("Iterator is NULL.");
  if (it->magic1 != kMagic1) BV_FAIL("Header magic number wrong.");
  if (it->magic2 != kMagic2) BV_FAIL("Trailer magic number wrong.");
  if (strength == kMagics) return;
  if (strength != kState && strength != kStateAndTree) BV_FAIL("Invalid check_strength %d", static_cast<int>(strength));
  if (!it->at.end) {
    if (it->style == BV_BPLUS_STYLE_SINGLE_KEY && it->at.key.empty()) BV_FAIL("1 key iteration always needs a key!");
    if (it->at.key.empty()) BV_FAIL("Iterator not at end, but current key is null!");
    if (it->key_view.address == nullptr) BV_FAIL("Iterator not at end, but current key is null!");
    // Serial 0 is kAnySerial, the search wildcard for a key's first element, so a located element
    // can't carry it.
    if (it->at.serial == 0) BV_FAIL("Iterator not at end, but current serial is 0!");
  }
  if (strength == kStateAndTree) bpt::check_tree(it->tree);
}

// The one place where the position changes. The views are built after the move, since a short
// string's characters can live inside the string object and then change address with it. Pointers
// taken from an earlier view are stale afterwards.
void publish(bv_bplus_iterator* it, Position&& p) {
  it->at = std::move(p);
  it->key_view = it->at.end ? block_t{} : block_t{it->at.key.data(), it->at.key.size()};
  it->user_data_view =
      it->at.end || it->at.user_data.empty() ? block_t{} : block_t{it->at.user_data.data(), it->at.user_data.size()};
}

bool same_key(const bv_bplustree* t, const std::string& key, const NodeRef& leaf, uint32_t pos) {
  // The length test comes first so that memcmp never reads past an empty key.
  return key.size() == t->h.key_width && std::memcmp(bpt::key_of(leaf.node(), pos), key.data(), t->h.key_width) == 0;
}

// The position on element pos of leaf (or none), as the style admits it.
Position position_on(const bv_bplus_iterator* it, const NodeRef& leaf, bool has, uint32_t pos) {
  const bv_bplustree* t = it->tree;
  Position p;
  if (!has) return p;
  // Under the single key style, an element with another key counts as the end. it->at.key must
  // still be the old key here, so callers build the new Position completely before publish
  // replaces it.
  if (it->style == BV_BPLUS_STYLE_SINGLE_KEY && !same_key(t, it->at.key, leaf, pos)) return p;
  p.end = false;
  p.generation = t->h.generation;
  p.key.assign(reinterpret_cast<const char*>(bpt::key_of(leaf.node(), pos)), t->h.key_width);
  p.user_data.assign(reinterpret_cast<const char*>(bpt::user_data_of(t, leaf.node(), pos)), t->h.user_data_length);
  p.serial = bpt::serial_of(t, leaf.node(), pos);
  p.node_index = leaf->index;
  p.value = bpt::value_of(t, leaf.node(), pos);
  return p;
}

const uint8_t* key_bytes(const bv_bplus_iterator* it) { return reinterpret_cast<const uint8_t*>(it->at.key.data()); }

// Finds the iterator's element (or_next: or the one after it).
error_stack* locate(bv_bplus_iterator* it, bool or_next, Found* out) {
  bv_bplustree* t = it->tree;
  *out = Found();
  if (t->h.generation != it->at.generation) return bpt::search(t, key_bytes(it), it->at.serial, or_next, out);
  error_stack* error = bpt::node_get_required(t, 1, it->at.node_index, &out->leaf);
  if (error != nullptr) return error;
  uint32_t ignored = 0;
  bpt::node_search(t, out->leaf.node(), key_bytes(it), it->at.serial, or_next, &out->has, &out->pos, &out->exact,
                   &ignored);
  if (!out->has && or_next) {
    // The successor, if there is one, is in the right neighbour. Starting from the last position
    // makes the advance cross over: in a leaf of 5, pos becomes 4 and the next element is the
    // neighbour's first.
    out->pos = out->leaf->count - 1;
    error = bpt::advance_one_element(t, &out->leaf, &out->pos, &out->has);
  }
  return error;
}

// Steps 2 and 3 of a forward step from (leaf, pos), the element located.
error_stack* forward_from(bv_bplus_iterator* it, NodeRef* leaf, uint32_t* pos, bool* has, bool exact) {
  bv_bplustree* t = it->tree;
  error_stack* error = nullptr;
  // If the element vanished, locate already stands on its successor, and advancing again would
  // skip that one.
  if (exact) error = bpt::advance_one_element(t, leaf, pos, has);
  if (error == nullptr && it->style == BV_BPLUS_STYLE_ALL_KEYS) {
    // Passes over the remaining elements of the current key. With (A,1), (A,2), (B,1), a step from
    // (A,1) advances to (A,2), sees the same key and stops on (B,1).
    while (error == nullptr && *has && same_key(t, it->at.key, *leaf, *pos)) {
      error = bpt::advance_one_element(t, leaf, pos, has);
    }
  }
  return error;
}

error_stack* step_forward(bv_bplus_iterator* it) {
  Found f;
  error_stack* error = locate(it, true, &f);
  if (error != nullptr) return error;
  bool has = f.has;
  if (has) error = forward_from(it, &f.leaf, &f.pos, &has, f.exact);
  if (error != nullptr) return error;
  publish(it, position_on(it, f.leaf, has, f.pos));
  return nullptr;
}

error_stack* step_backward(bv_bplus_iterator* it) {
  bv_bplustree* t = it->tree;
  Found f;
  // Asking for the successor makes one retreat correct in both cases. If (K,5) vanished between
  // (K,3) and (K,8), locate gives (K,8) and the retreat gives (K,3); if (K,5) is still there, the
  // retreat starts from it and also gives (K,3).
  error_stack* error = locate(it, true, &f);
  if (error != nullptr) return error;
  bool has = f.has;
  if (has) {
    // From the element itself or, when it vanished, from its successor.
    error = bpt::retreat_one_element(t, &f.leaf, &f.pos, &has);
  } else if (f.leaf) {
    // It vanished and nothing follows: its predecessor ends the leaf.
    f.pos = f.leaf->count - 1;
    // locate reported nothing found, but the leaf's last element is a real position, and the loop
    // below and position_on need has to be true to use it.
    has = true;
  }
  if (error == nullptr && it->style == BV_BPLUS_STYLE_ALL_KEYS) {
    // Stops on the last element of the preceding key, not its first: with (A,1), (A,2), (B,1), a
    // step back from (B,1) lands on (A,2).
    while (error == nullptr && has && same_key(t, it->at.key, f.leaf, f.pos)) {
      error = bpt::retreat_one_element(t, &f.leaf, &f.pos, &has);
    }
  }
  if (error != nullptr) return error;
  publish(it, position_on(it, f.leaf, has, f.pos));
  return nullptr;
}

error_stack* step(bv_bplus_iterator* it, bool forward) {
  // Stepping from the end is a caller mistake, in both directions, because the end position keeps
  // no key to search from.
  if (it->at.end) BV_FAIL("Shouldn't be at end, but it is.");
  return forward ? step_forward(it) : step_backward(it);
}

}  // namespace

using bpt::TreeLock;

error_stack* bv_bplustree_iterator_create(bv_bplustree* t, uint32_t style, uint32_t direction, const block_t* key,
                                          bv_log* log, bv_bplus_iterator** iterator) {
  // Reverse is accepted for the single key style only; the second half rejects values that are
  // neither direction.
  if ((direction != BV_BPLUS_FORWARD && style != BV_BPLUS_STYLE_SINGLE_KEY) ||
      (direction != BV_BPLUS_FORWARD && direction != BV_BPLUS_REVERSE)) {
    BV_FAIL("Reverse iteration is only certian to work with single key style.");
  }
  if (style < BV_BPLUS_STYLE_ALL_ELEMENTS || style > BV_BPLUS_STYLE_ALL_KEYS) BV_FAIL("Invalid iteration style");
  if (style == BV_BPLUS_STYLE_SINGLE_KEY && (key == nullptr || key->address == nullptr)) {
    BV_FAIL("1 key iteration needs a key!");
  }
  if (iterator == nullptr) BV_FAIL("Passed null reference to return iterator.");
  *iterator = nullptr;
  TreeLock lock(t, log);
  // Checked under the lock because the key width is read from the tree's header.
  if (key != nullptr && key->length != t->h.key_width) BV_FAIL("Provided key does not match tree key width!");
  if (error_stack* error = bpt::need_files(t)) return error;
  auto* it = new (mem_alloc(sizeof(bv_bplus_iterator))) bv_bplus_iterator{};
  it->magic1 = kMagic1;
  it->style = style;
  it->direction = direction;
  it->tree = t;
  it->magic2 = kMagic2;
  it->at.generation = t->h.generation;
  // The key is stored while the position still says end, because the searches below and the single
  // key test in position_on read it from there.
  if (key != nullptr) it->at.key.assign(static_cast<const char*>(key->address), key->length);
  const uint8_t* k = key_bytes(it);

  Found f;
  error_stack* error = nullptr;
  if (style != BV_BPLUS_STYLE_SINGLE_KEY) {
    if (key != nullptr) {
      // Serial 0 with or_next starts at the key's first element or, when the key is absent, at the
      // next larger key.
      error = bpt::search(t, k, bpt::kAnySerial, true, &f);
    } else {
      error = bpt::leftmost_leaf(t, &f.leaf);
      f.has = static_cast<bool>(f.leaf);
      f.pos = 0;
    }
  } else if (direction == BV_BPLUS_FORWARD) {
    error = bpt::search(t, k, bpt::kAnySerial, false, &f);
  } else {
    // A reverse walk starts at the key's highest serial, found in two searches. For serials 1, 2
    // and 5, searching for the last possible serial reports 5 as highest_lower, and the second
    // search lands on (key,5). A result of 0 means there is none, and the iterator starts at its
    // end.
    error = bpt::search(t, k, bpt::kLastSerial, true, &f);
    uint32_t highest = f.exact ? bpt::kLastSerial : f.highest_lower;
    f = Found();
    if (error == nullptr && highest != 0) error = bpt::search(t, k, highest, false, &f);
  }
  if (error != nullptr) {
    // The record was built by placement new in mem_alloc memory, so it is destroyed by hand and
    // then freed.
    it->magic1 = 0;
    it->magic2 = 0;
    it->~bv_bplus_iterator();
    mem_free(it);
    return error;
  }
  publish(it, position_on(it, f.leaf, f.has, f.pos));
  *iterator = it;
  return nullptr;
}

error_stack* bv_bplustree_iterator_next(bv_bplus_iterator* it, bv_log* log) {
  check(it, kState);
  TreeLock lock(it->tree, log);
  if (error_stack* error = bpt::need_files(it->tree)) return error;
  // Next follows the iterator's own direction, so on a reverse iterator it moves to lower serials.
  return step(it, it->direction == BV_BPLUS_FORWARD);
}

error_stack* bv_bplustree_iterator_previous(bv_bplus_iterator* it, bv_log* log) {
  check(it, kState);
  TreeLock lock(it->tree, log);
  if (error_stack* error = bpt::need_files(it->tree)) return error;
  return step(it, it->direction != BV_BPLUS_FORWARD);
}

error_stack* bv_bplustree_iterator_refresh(bv_bplus_iterator* it, bv_log* log, bool* moved) {
  check(it, kStateAndTree);
  BV_ASSERT(moved != nullptr, "NULL moved pointer.");
  *moved = false;
  TreeLock lock(it->tree, log);
  if (error_stack* error = bpt::need_files(it->tree)) return error;
  // An unchanged generation means the copied values still hold, so nothing is searched.
  if (it->at.end || it->tree->h.generation == it->at.generation) return nullptr;
  Found f;
  // The exact search comes first: if the element survived, its value, leaf and generation are
  // copied afresh and *moved stays false. Otherwise the iterator takes the successor, or the end
  // if the style doesn't admit it.
  error_stack* error = locate(it, false, &f);
  if (error == nullptr && f.exact) {
    publish(it, position_on(it, f.leaf, true, f.pos));
    return nullptr;
  }
  errstack_discard(error);
  error = locate(it, true, &f);
  if (error != nullptr) return error;
  *moved = !f.exact;
  publish(it, position_on(it, f.leaf, f.has, f.pos));
  return nullptr;
}

error_stack* bv_bplustree_iterator_delete(bv_bplus_iterator* it, bool apply_style, bv_log* log, uint64_t* value) {
  check(it, kStateAndTree);
  BV_ASSERT(value != nullptr, "NULL value pointer.");
  *value = 0;
  bv_bplustree* t = it->tree;
  TreeLock lock(t, log);
  if (error_stack* error = bpt::need_files(t)) return error;
  if (it->at.end) BV_FAIL("Shouldn't be at end, but it is.");
  Found f;
  error_stack* error = locate(it, false, &f);
  // An element that has already vanished is not an error: the call returns with *value 0 and the
  // iterator unmoved.
  if (error != nullptr || !f.exact) return error;
  Position next;
  {
    // The next position is worked out before the removal, while the leaf is still intact. A second
    // reference does the walking so that f.leaf stays on the element to remove, and the block
    // releases it before the tree is changed.
    NodeRef second = f.leaf.copy();
    uint32_t pos = f.pos;
    bool has = true;
    if (apply_style) {
      error = forward_from(it, &second, &pos, &has, true);
    } else {
      error = bpt::advance_one_element(t, &second, &pos, &has);
    }
    if (error != nullptr) return error;
    next = position_on(it, second, has, pos);
  }
  // Kept as a copy, to put the iterator back if the removal or its flush fails.
  Position before = it->at;
  publish(it, std::move(next));
  // The next position carries the old generation. If that was 7, the tree is now at 8, so the
  // following call searches from the root and doesn't rely on a leaf that rebalancing may have
  // changed.
  t->h.generation += 1;
  t->clean = false;
  error = bpt::remove_located(t, std::move(f.leaf), f.pos, value);
  // Runs after a failed removal too, since it either flushes the change or discards it, and its
  // result replaces the removal's error.
  error = bpt::finish_operation(t, error, false, log);
  if (error != nullptr) {
    *value = 0;
    publish(it, std::move(before));
  }
  return error;
}

bool bv_bplustree_iterator_at_end(const bv_bplus_iterator* it) {
  check(it, kMagics);
  return it->at.end;
}

bv_bplustree* bv_bplustree_iterator_get_tree(const bv_bplus_iterator* it) {
  check(it, kState);
  if (it->at.end) BV_FAIL("Shouldn't be at end, but it is.");
  return it->tree;
}

const block_t* bv_bplustree_iterator_get_key(const bv_bplus_iterator* it) {
  check(it, kState);
  if (it->at.end) BV_FAIL("Shouldn't be at end, but it is.");
  // The view belongs to the iterator and is valid until its position changes or it is destroyed.
  // Like the other getters, this reads the copy without locking the tree, so later changes show
  // only after a refresh or step.
  return &it->key_view;
}

uint32_t bv_bplustree_iterator_get_serial(const bv_bplus_iterator* it) {
  check(it, kState);
  if (it->at.end) BV_FAIL("Shouldn't be at end, but it is.");
  return it->at.serial;
}

const block_t* bv_bplustree_iterator_get_user_data(const bv_bplus_iterator* it) {
  check(it, kState);
  if (it->at.end) BV_FAIL("Shouldn't be at end, but it is.");
  // An element without user data gives an empty view, not a null pointer.
  return &it->user_data_view;
}

uint64_t bv_bplustree_iterator_get_value(const bv_bplus_iterator* it) {
  check(it, kState);
  if (it->at.end) BV_FAIL("Shouldn't be at end, but it is.");
  return it->at.value;
}

// Works at the end as well and needs no tree lock, because the iterator holds no node reference.
void bv_bplustree_iterator_destroy(bv_bplus_iterator* it) {
  check(it, kMagics);
  it->magic1 = 0;
  it->magic2 = 0;
  it->~bv_bplus_iterator();
  mem_free(it);
}
