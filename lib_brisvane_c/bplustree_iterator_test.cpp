// Iterators: the three styles in both directions, positions that survive
// changes by other callers, refresh, delete under an iterator, and damaged
// links met while stepping.
#include "lib_brisvane_c/bplustree.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib_brisvane_c/bplustree_test_util.h"

namespace {

using bptest::Bytes;
using bptest::get_le;
using bptest::put_le;
using bptest::view;

// The tests give each element the value key * 10 + serial, so A1 holds 101, A2 holds 102 and B1
// holds 201. here() checks that sum, so an element added by a new test has to follow it too.
constexpr uint64_t kA = 10;
constexpr uint64_t kB = 20;

class BplusIterator : public bptest::TreeFixture {
 protected:
  void SetUp() override {
    TreeFixture::SetUp();
    create(512, 32, 64);
    ASSERT_EQ(open(), "");
  }
  // The iterator is destroyed first, while the tree it was created on is still there; the base
  // TearDown runs last.
  void TearDown() override {
    if (it != nullptr) bv_bplustree_iterator_destroy(it);
    it = nullptr;
    TreeFixture::TearDown();
  }
  void ab() {
    insert(kA, 101);
    insert(kA, 102);
    insert(kB, 201);
  }
  // Replaces the fixture's iterator, so a test can call this again without a destroy of its own. A
  // null k passes a null key pointer, which starts the all-elements and all-keys styles at the
  // tree's first element. kb lives only for this call, while the iterator is used long after it.
  void start(uint32_t style, uint32_t direction, const Bytes* k) {
    if (it != nullptr) bv_bplustree_iterator_destroy(it);
    it = nullptr;
    block_t kb = k != nullptr ? view(*k) : block_t{};
    ASSERT_EQ(take_error(bv_bplustree_iterator_create(tree, style, direction, k != nullptr ? &kb : nullptr, log.log(),
                                                      &it)),
              "");
  }
  // "A1" style name of the current element, or "end".
  std::string here() {
    // Asked first because there is no element to read at the end: the getter for the key stops the
    // process there.
    if (bv_bplustree_iterator_at_end(it)) return "end";
    const block_t* k = bv_bplustree_iterator_get_key(it);
    uint64_t n = bptest::number_of(Bytes(static_cast<char*>(k->address), k->length));
    // Keys other than A and B are written as number, slash and serial, so key 30 with serial 1
    // becomes "30/1".
    std::string name = n == kA ? "A" : n == kB ? "B" : std::to_string(n) + "/";
    uint32_t serial = bv_bplustree_iterator_get_serial(it);
    // Value and user data travel with the element.
    EXPECT_EQ(bv_bplustree_iterator_get_value(it), n * 10 + serial) << name << serial;
    const block_t* d = bv_bplustree_iterator_get_user_data(it);
    EXPECT_EQ(Bytes(static_cast<char*>(d->address), d->length), data(n));
    return name + std::to_string(serial);
  }
  // Notes the current element before the first step, so the starting place is part of the text. A
  // failed step ends the text with the error message and leaves the iterator where it is, for the
  // test to look at.
  std::string run() {
    std::string seen = here();
    while (!bv_bplustree_iterator_at_end(it)) {
      error_stack* error = bv_bplustree_iterator_next(it, log.log());
      if (error != nullptr) return seen + " error: " + take_error(error);
      seen += " " + here();
    }
    return seen;
  }
  bv_bplus_iterator* it = nullptr;
};

TEST_F(BplusIterator, StylesAndDirections) {
  ab();
  const Bytes a = key(kA);
  const Bytes between = key(15);
  const Bytes beyond = key(25);
  struct Case {
    uint32_t style, direction;
    const Bytes* key;
    const char* visits;
  };
  // Key 15 lies between A and B. The single key style finds nothing for it and starts at the end,
  // while the other two styles start at the next element, B1. Key 25 lies after both, so even the
  // all-elements style has nothing to visit.
  const Case cases[] = {
      {BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_FORWARD, nullptr, "A1 A2 B1 end"},
      {BV_BPLUS_STYLE_ALL_KEYS, BV_BPLUS_FORWARD, nullptr, "A1 B1 end"},
      {BV_BPLUS_STYLE_SINGLE_KEY, BV_BPLUS_FORWARD, &a, "A1 A2 end"},
      {BV_BPLUS_STYLE_SINGLE_KEY, BV_BPLUS_REVERSE, &a, "A2 A1 end"},
      {BV_BPLUS_STYLE_SINGLE_KEY, BV_BPLUS_FORWARD, &between, "end"},
      {BV_BPLUS_STYLE_SINGLE_KEY, BV_BPLUS_REVERSE, &between, "end"},
      {BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_FORWARD, &between, "B1 end"},
      {BV_BPLUS_STYLE_ALL_KEYS, BV_BPLUS_FORWARD, &between, "B1 end"},
      {BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_FORWARD, &a, "A1 A2 B1 end"},
      {BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_FORWARD, &beyond, "end"},
  };
  for (const Case& c : cases) {
    start(c.style, c.direction, c.key);
    EXPECT_EQ(run(), c.visits) << c.style << "/" << c.direction;
  }
}

TEST_F(BplusIterator, EmptyTreeIsAtItsEndAtOnce) {
  start(BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_FORWARD, nullptr);
  EXPECT_TRUE(bv_bplustree_iterator_at_end(it));
  Bytes a = key(kA);
  // The same must hold with a key and in reverse, where the start is looked up and not simply
  // taken from the front of the tree.
  start(BV_BPLUS_STYLE_SINGLE_KEY, BV_BPLUS_REVERSE, &a);
  EXPECT_TRUE(bv_bplustree_iterator_at_end(it));
}

// previous is relative to the iterator's direction. The forward walk goes A1, A2, B1 and back to
// A2; the reverse walk goes A2, A1, and its previous returns to A2, which is a move upward in key
// order.
TEST_F(BplusIterator, PreviousStepsAgainstTheDirection) {
  ab();
  start(BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_FORWARD, nullptr);
  ASSERT_EQ(take_error(bv_bplustree_iterator_next(it, log.log())), "");
  ASSERT_EQ(take_error(bv_bplustree_iterator_next(it, log.log())), "");
  EXPECT_EQ(here(), "B1");
  ASSERT_EQ(take_error(bv_bplustree_iterator_previous(it, log.log())), "");
  EXPECT_EQ(here(), "A2");
  Bytes a = key(kA);
  start(BV_BPLUS_STYLE_SINGLE_KEY, BV_BPLUS_REVERSE, &a);
  ASSERT_EQ(take_error(bv_bplustree_iterator_next(it, log.log())), "");
  EXPECT_EQ(here(), "A1");
  ASSERT_EQ(take_error(bv_bplustree_iterator_previous(it, log.log())), "");
  EXPECT_EQ(here(), "A2");
}

TEST_F(BplusIterator, ElementDeletedByAnotherCallerIsReplacedByItsSuccessor) {
  ab();
  // Step: from A1, deleted meanwhile, to A2 (not past it).
  start(BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_FORWARD, nullptr);
  EXPECT_EQ(remove(kA, 1), "");
  ASSERT_EQ(take_error(bv_bplustree_iterator_next(it, log.log())), "");
  EXPECT_EQ(here(), "A2");
  // Refresh in place of the step: moved, on A2.
  insert(kB, 202);
  // A1 is gone by now, so a new iterator starts on A2. B2 was added so that key B has more than
  // one element behind the one the refresh should pick.
  start(BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_FORWARD, nullptr);
  EXPECT_EQ(here(), "A2");
  EXPECT_EQ(remove(kA, 2), "");
  bool moved = false;
  // The element under the iterator no longer exists, so refresh settles on the first one after it,
  // B1, and reports the move.
  ASSERT_EQ(take_error(bv_bplustree_iterator_refresh(it, log.log(), &moved)), "");
  EXPECT_TRUE(moved);
  EXPECT_EQ(here(), "B1");
  // A change elsewhere: refreshed in place, not moved.
  insert(30, 301);
  // The tree has changed again, but B1 is still in it. moved is true from the call before, so the
  // false expected here must have been written by this one.
  ASSERT_EQ(take_error(bv_bplustree_iterator_refresh(it, log.log(), &moved)), "");
  EXPECT_FALSE(moved);
  EXPECT_EQ(here(), "B1");
}

TEST_F(BplusIterator, RefreshWithoutChangeTouchesNoNode) {
  ab();
  start(BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_FORWARD, nullptr);
  bv_bplustree_info before = {};
  bv_bplustree_get_info(tree, &before);
  // Starts as true so that the false checked below can only come from the call.
  bool moved = true;
  ASSERT_EQ(take_error(bv_bplustree_iterator_refresh(it, log.log(), &moved)), "");
  EXPECT_FALSE(moved);
  bv_bplustree_info after = {};
  bv_bplustree_get_info(tree, &after);
  // Hits and misses are added up because a node fetch counts as one or the other. Equal sums
  // before and after mean that refresh asked for no leaf, and the next check says the same for
  // internal nodes.
  EXPECT_EQ(after.leaf_cache_hits + after.leaf_cache_misses, before.leaf_cache_hits + before.leaf_cache_misses);
  EXPECT_EQ(after.internal_cache_hits + after.internal_cache_misses,
            before.internal_cache_hits + before.internal_cache_misses);
}

// Going backwards, a lost element must be replaced by its predecessor. Settling on the successor
// first, as a forward walk does, could show an element twice.
TEST_F(BplusIterator, ReverseWalkNeverRepeatsWhenItsElementVanishes) {
  ab();
  insert(kA, 103);
  Bytes a = key(kA);
  // On A3, the tree's last element of key A; A3 goes: the step lands on A2.
  start(BV_BPLUS_STYLE_SINGLE_KEY, BV_BPLUS_REVERSE, &a);
  EXPECT_EQ(here(), "A3");
  EXPECT_EQ(remove(kA, 3), "");
  ASSERT_EQ(take_error(bv_bplustree_iterator_next(it, log.log())), "");
  EXPECT_EQ(here(), "A2");
  // On A2, A2 goes: A1 next, then the end.
  EXPECT_EQ(remove(kA, 2), "");
  // run() begins with "A2" although A2 has just been deleted: the iterator goes on showing the
  // element it stood on until it steps.
  EXPECT_EQ(run(), "A2 A1 end");
  // Nothing follows at all: the predecessor ends the tree's last leaf.
  EXPECT_EQ(remove(kB, 1), "");
  // Only A1 is left here. A new serial is the key's highest plus one, so this insert gets serial 2
  // again and its value 102 fits the rule here() checks.
  insert(kA, 102);
  start(BV_BPLUS_STYLE_SINGLE_KEY, BV_BPLUS_REVERSE, &a);
  EXPECT_EQ(here(), "A2");
  EXPECT_EQ(remove(kA, 2), "");
  EXPECT_EQ(run(), "A2 A1 end");
}

TEST_F(BplusIterator, DeleteUnderTheIterator) {
  // lands is where the iterator stands after deleting A1, and left is what a fresh walk then
  // finds. With the flag set, the all-keys style skips A2 and goes to B1; with it clear, the style
  // is ignored and the next element, A2, is taken. A2 stays in the tree in both cases.
  struct Case {
    uint32_t style;
    bool apply_style;
    const char* lands;
    const char* left;
  };
  const Case cases[] = {
      {BV_BPLUS_STYLE_ALL_KEYS, true, "B1", "A2 B1 end"},
      {BV_BPLUS_STYLE_ALL_KEYS, false, "A2", "A2 B1 end"},
      {BV_BPLUS_STYLE_ALL_ELEMENTS, true, "A2", "A2 B1 end"},
  };
  for (const Case& c : cases) {
    bv_bplustree_delete_files(base().c_str());
    close();
    create(512, 32, 64);
    ASSERT_EQ(open(), "");
    ab();
    start(c.style, BV_BPLUS_FORWARD, nullptr);
    uint64_t value = 0;
    ASSERT_EQ(take_error(bv_bplustree_iterator_delete(it, c.apply_style, log.log(), &value)), "");
    EXPECT_EQ(value, 101u);
    EXPECT_EQ(here(), c.lands) << c.style << c.apply_style;
    start(BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_FORWARD, nullptr);
    EXPECT_EQ(run(), c.left);
    bv_bplustree_iterator_destroy(it);
    it = nullptr;
  }
  // Single key, flag clear: leaving the key ends the walk.
  Bytes b = key(kB);
  start(BV_BPLUS_STYLE_SINGLE_KEY, BV_BPLUS_FORWARD, &b);
  // Key 30 gives the iterator a next element that belongs to another key. Without it, the end
  // would be reached for lack of elements and the test would show nothing about the style.
  insert(30, 301);
  uint64_t value = 0;
  ASSERT_EQ(take_error(bv_bplustree_iterator_delete(it, false, log.log(), &value)), "");
  EXPECT_EQ(value, 201u);
  EXPECT_EQ(here(), "end");
  // An element another caller deleted first: nothing happens.
  start(BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_FORWARD, nullptr);
  EXPECT_EQ(remove(kA, 2), "");
  // A nonzero start shows that the call itself sets value to 0 when there was nothing to delete.
  // The iterator does not move either, so the walk below still begins with A2.
  value = 5;
  ASSERT_EQ(take_error(bv_bplustree_iterator_delete(it, true, log.log(), &value)), "");
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(run(), "A2 30/1 end");
}

TEST_F(BplusIterator, CrossingToANeighbourThatDoesNotFollowIs211) {
  struct Case {
    bool left_leaf;  // edit the left leaf's last element, else the right's first
    uint64_t key;
    uint32_t serial;
    uint32_t style, direction;
    uint64_t from;
    const char* walk;
    const char* text;
  };
  // The leaves hold 1, 2 and 3, 4, 5. The first two cases turn 3/1 into 1/1 or 2/1, so going right
  // from 2/1 meets a smaller or an equal element. The last two turn 2/1 into 3/1 or 4/1, so going
  // left from 3/1 meets an equal or a larger one.
  const Case cases[] = {
      {false, 1, 1, BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_FORWARD, 0, "1/1 2/1",
       "B+ Tree elements with different keys out of order."},
      {false, 2, 1, BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_FORWARD, 0, "1/1 2/1",
       "B+ Tree elements with same key out of order."},
      {true, 3, 1, BV_BPLUS_STYLE_SINGLE_KEY, BV_BPLUS_REVERSE, 3, "3/1",
       "B+ Tree elements with same key out of order 2."},
      {true, 4, 1, BV_BPLUS_STYLE_SINGLE_KEY, BV_BPLUS_REVERSE, 3, "3/1",
       "B+ Tree elements with different keys out of order."},
  };
  for (const Case& c : cases) {
    if (it != nullptr) bv_bplustree_iterator_destroy(it);
    it = nullptr;
    close();
    bv_bplustree_delete_files(base().c_str());
    create(104, 4, 0);
    ASSERT_EQ(open(), "");
    // Four elements fill a leaf here. The fifth insert splits it, the left leaf takes 1 and 2, and
    // 5 joins 3 and 4 on the right, which gives the two neighbouring leaves the cases need.
    for (uint64_t k = 1; k <= 5; ++k) insert(k, k * 10 + 1);
    ASSERT_EQ(close(), "");
    Bytes root = node_block(get_le(stored_header(), 8, 8));
    // A root element is 16 bytes: 4 of key, 4 of serial, then the child's index. Elements start at
    // byte 24, so the left leaf's index is read at 32 and the right one's at 48.
    uint64_t leaf_index = get_le(root, 24 + (c.left_leaf ? 0 : 16) + 8, 8);
    Bytes leaf = node_block(leaf_index);
    // The element count is at byte 20 of the node. With two elements in the left leaf the last one
    // starts at 24 + 16 * 1 = 40.
    size_t at = c.left_leaf ? 24 + 16 * (get_le(leaf, 20, 4) - 1) : 24;
    leaf.replace(at, 4, key(c.key));
    put_le(leaf, at + 4, c.serial, 4);
    bptest::reseal_node(leaf);
    put_node_block(leaf_index, leaf);
    ASSERT_EQ(open(), "");
    Bytes from = key(c.from);
    start(c.style, c.direction, c.from != 0 ? &from : nullptr);
    std::string seen = run();
    EXPECT_EQ(seen, std::string(c.walk) + " error: B+ tree corruption detected. " + c.text);
    // The iterator keeps its place.
    EXPECT_EQ(here(), std::string(c.walk).substr(std::string(c.walk).rfind(' ') + 1));
  }
}

TEST_F(BplusIterator, MisuseStopsTheProcess) {
  ab();
  Bytes a = key(kA);
  block_t ab_key = view(a);
  // Four bytes, while the fixture's tree was created with 32-byte keys.
  Bytes narrow(4, 'k');
  block_t narrow_key = view(narrow);
  bv_bplus_iterator* x = nullptr;
  EXPECT_BV_ASSERT(take_error(bv_bplustree_iterator_create(tree, BV_BPLUS_STYLE_ALL_ELEMENTS, BV_BPLUS_REVERSE, nullptr,
                                                           log.log(), &x)),
                   "Reverse iteration is only certian to work with single key style.");
  EXPECT_BV_ASSERT(take_error(bv_bplustree_iterator_create(tree, 4, BV_BPLUS_FORWARD, nullptr, log.log(), &x)),
                   "Invalid iteration style");
  EXPECT_BV_ASSERT(take_error(bv_bplustree_iterator_create(tree, BV_BPLUS_STYLE_SINGLE_KEY, BV_BPLUS_FORWARD, nullptr,
                                                           log.log(), &x)),
                   "1 key iteration needs a key!");
  EXPECT_BV_ASSERT(take_error(bv_bplustree_iterator_create(tree, BV_BPLUS_STYLE_ALL_KEYS, BV_BPLUS_FORWARD,
                                                           &narrow_key, log.log(), &x)),
                   "Provided key does not match tree key width!");
  start(BV_BPLUS_STYLE_SINGLE_KEY, BV_BPLUS_FORWARD, &a);
  (void)ab_key;
  // Walks to the end on purpose: the two calls below must refuse an iterator that stands there.
  EXPECT_EQ(run(), "A1 A2 end");
  EXPECT_BV_ASSERT(take_error(bv_bplustree_iterator_next(it, log.log())), "Shouldn't be at end, but it is.");
  EXPECT_BV_ASSERT(bv_bplustree_iterator_get_key(it), "Shouldn't be at end, but it is.");
}

}  // namespace
