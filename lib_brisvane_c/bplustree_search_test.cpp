// Search, insertion and deletion: serial numbers, splits, the order of the
// rebalancing cases, parent keys, counting and the largest key. Shapes are
// read from the data file after each (eager) operation and compared with
// trees worked out by hand.
#include "lib_brisvane_c/bplustree.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib_brisvane_c/bplustree_test_util.h"

namespace {

using bptest::Bytes;
using bptest::get_le;
using bptest::put_le;
using bptest::view;

class BplusTreeSearch : public bptest::TreeFixture {
 protected:
  // The picture comes from the data file and not from the tree object, so it is right only once
  // the last operation has written its nodes.
  std::string shape() { return bptest::shape_on_disk(data_path(), node, kw, udl); }
  // (serial, value) of the lowest element of key n, or (0, 0).
  std::pair<uint32_t, uint64_t> lookup(uint64_t n) {
    Bytes k = key(n);
    block_t kb = view(k);
    // Filled with '?' so that a lookup which reports a hit without copying the user data fails the
    // comparison below.
    Bytes d(udl, '?');
    block_t db = view(d);
    uint32_t serial = 0;
    uint64_t value = 0;
    bool found = false;
    EXPECT_EQ(take_error(bv_bplustree_lookup(tree, &kb, log.log(), &serial, &value, udl != 0 ? &db : nullptr, &found)),
              "");
    // Serials start at 1, so (0, 0) cannot be mistaken for an element.
    if (!found) return {0, 0};
    if (udl != 0) {
      EXPECT_EQ(d, data(n));
    }
    return {serial, value};
  }
};

TEST_F(BplusTreeSearch, SerialsGrowPerKeyAndFreedOnesReturnOnlyAtTheTop) {
  create(512, 32, 64);
  ASSERT_EQ(open(), "");
  EXPECT_EQ(insert(7), 1u);
  EXPECT_EQ(insert(7), 2u);
  EXPECT_EQ(insert(7), 3u);
  EXPECT_EQ(insert(8), 1u);
  EXPECT_EQ(remove(7, 3), "");
  // A new serial is one above the highest still present: with 3 gone the highest is 2, so 3 comes
  // back.
  EXPECT_EQ(insert(7), 3u);
  EXPECT_EQ(remove(7, 2), "");
  // Here 3 is still present, so the next serial is 4 and the gap at 2 stays open.
  EXPECT_EQ(insert(7), 4u);
  EXPECT_EQ(walk(), (std::vector<std::pair<uint64_t, uint32_t>>{{7, 1}, {7, 3}, {7, 4}, {8, 1}}));
}

TEST_F(BplusTreeSearch, HighestSerialIsFoundAcrossLeaves) {
  // Order 4: key 5's elements spread over several leaves, the last of
  // them ending a leaf whose right neighbour starts with key 9.
  create(104, 4, 0);
  ASSERT_EQ(open(), "");
  insert(1);
  insert(9);
  insert(9);
  for (uint32_t s = 1; s <= 6; ++s) EXPECT_EQ(insert(5), s);
  EXPECT_EQ(shape(), "[5,5,5,9] / [1,5] [5,5] [5,5] [5,9,9]");
  // Serial 6 was the only 5 in the last leaf. That leaf is now [9,9], and the highest serial left,
  // 5, ends the leaf before it, so the next insert has to find it there to answer 6.
  EXPECT_EQ(remove(5, 6), "");
  EXPECT_EQ(insert(5), 6u);
  // Losing the lowest serial leaves the highest at 6, so the next one is 7.
  EXPECT_EQ(remove(5, 1), "");
  EXPECT_EQ(insert(5), 7u);
  EXPECT_EQ(verify(), 9u);
}

TEST_F(BplusTreeSearch, LookupAndDeleteWithSerialZeroTakeTheLowest) {
  create(512, 32, 64);
  ASSERT_EQ(open(), "");
  insert(4, 40);
  insert(4, 41);
  insert(4, 42);
  EXPECT_EQ(lookup(4), (std::pair<uint32_t, uint64_t>{1, 40}));
  uint64_t value = 0;
  EXPECT_EQ(remove(4, 0, &value), "");
  EXPECT_EQ(value, 40u);
  EXPECT_EQ(lookup(4), (std::pair<uint32_t, uint64_t>{2, 41}));
  EXPECT_EQ(remove(4, 3, &value), "");
  EXPECT_EQ(value, 42u);
  // Missing keys and serials: success, value 0, nothing changed.
  uint64_t generation = bv_bplustree_get_generation(tree);
  // Preset to a wrong answer, so the zeros below prove that a miss still writes the value.
  value = 99;
  EXPECT_EQ(remove(5, 0, &value), "");
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(remove(4, 7, &value), "");
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(bv_bplustree_get_generation(tree), generation);
  EXPECT_EQ(lookup(5), (std::pair<uint32_t, uint64_t>{0, 0}));
  Bytes k = key(5);
  block_t kb = view(k);
  bool found = true;
  value = 7;
  EXPECT_EQ(take_error(bv_bplustree_lookup_value(tree, &kb, log.log(), &value, &found)), "");
  EXPECT_FALSE(found);
  EXPECT_EQ(value, 0u);
}

TEST_F(BplusTreeSearch, FullRootLeafOfOrderFourSplitsTwoAndTwo) {
  create(104, 4, 0);
  ASSERT_EQ(open(), "");
  for (int k = 1; k <= 4; ++k) insert(k * 10);
  EXPECT_EQ(shape(), "[10,20,30,40]");
  // The full leaf is cut into [10,20] and [30,40] before 25 is placed. Being above 20 it goes
  // right, so the left leaf's parent key stays 20.
  insert(25);
  EXPECT_EQ(bv_bplustree_get_levels(tree), 2u);
  EXPECT_EQ(shape(), "[20,40] / [10,20] [25,30,40]");
  insert(5);
  insert(6);
  EXPECT_EQ(shape(), "[20,40] / [5,6,10,20] [25,30,40]");
  // [5,6,10,20] is cut after 6, and 7 joins the upper half. The parent gains 6 for the new left
  // leaf and keeps 20 for the old one.
  insert(7);
  EXPECT_EQ(shape(), "[6,20,40] / [5,6] [7,10,20] [25,30,40]");
}

TEST_F(BplusTreeSearch, InternalNodeOfOrderTenSplitsFiveAndSix) {
  create(200, 4, 0);  // both orders 10
  ASSERT_EQ(open(), "");
  uint64_t k = 0;
  while (bv_bplustree_get_levels(tree) < 3) insert(++k);
  std::string s = shape();
  // Root of two; the new left internal node has 5 children, the old 6.
  size_t first = s.find(" / ");
  size_t second = s.find(" / ", first + 3);
  std::string middle = s.substr(first + 3, second - first - 3);
  size_t gap = middle.find("] [");
  auto count = [](const std::string& node) { return 1 + std::count(node.begin(), node.end(), ','); };
  EXPECT_EQ(count(middle.substr(0, gap + 1)), 5) << s;
  EXPECT_EQ(count(middle.substr(gap + 2)), 6) << s;
  EXPECT_EQ(verify(), k);
}

TEST_F(BplusTreeSearch, RebalancingTakesFromTheRichestNearNodeBeforeMerging) {
  create(104, 4, 0);  // orders 4: leaves keep 2, internal nodes 2
  ASSERT_EQ(open(), "");
  for (int k = 10; k <= 110; k += 10) insert(k);
  struct Step {
    const char* why;
    std::vector<int> inserts;
    int removal;
    const char* after;
  };
  // Each row starts from the tree the row before it left, so the order matters. In the first
  // removal 70 leaves [80] one short; both siblings hold three, and the left one is asked first:
  // it gives 60 and its parent key drops to 55.
  const Step steps[] = {
      {"built", {}, 0, "[40,110] / [20,40] [60,80,110] / [10,20] [30,40] [50,60] [70,80] [90,100,110]"},
      {"left sibling is rich", {55}, 70,
       "[40,110] / [20,40] [55,80,110] / [10,20] [30,40] [50,55] [60,80] [90,100,110]"},
      {"right neighbour under another parent is rich", {52}, 30,
       "[50,110] / [20,50] [55,80,110] / [10,20] [40,50] [52,55] [60,80] [90,100,110]"},
      {"left neighbour under another parent is rich", {45}, 52,
       "[45,110] / [20,45] [55,80,110] / [10,20] [40,45] [50,55] [60,80] [90,100,110]"},
      {"largest key of the tree goes", {}, 110,
       "[45,100] / [20,45] [55,80,100] / [10,20] [40,45] [50,55] [60,80] [90,100]"},
      {"merge with the left sibling", {}, 80, "[45,100] / [20,45] [60,100] / [10,20] [40,45] [50,55,60] [90,100]"},
      {"merge into the right sibling, up to a new root", {}, 10, "[45,60,100] / [20,40,45] [50,55,60] [90,100]"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.why);
    for (int k : s.inserts) insert(k);
    if (s.removal != 0) {
      uint64_t value = 0;
      EXPECT_EQ(remove(s.removal, 0, &value), "");
      EXPECT_EQ(value, s.removal * 1000u + 1);
    }
    // When a key crosses between parents, the keys above change on two levels: removing 30 leaves
    // [40], which takes 50 from [50,52,55], so 40 becomes 50 both in the parent and in the root.
    EXPECT_EQ(shape(), s.after);
    verify();
  }
  // The last removal left [20], which joined [40,45]. Its parent then had a single child and
  // merged with the neighbour [60,100], and the old root, down to one child, gave way to the
  // merged node.
  EXPECT_EQ(bv_bplustree_get_levels(tree), 2u);
}

TEST_F(BplusTreeSearch, DeletingTheLastElementEmptiesTheHeaderToo) {
  create(104, 4, 0);
  ASSERT_EQ(open(), "");
  for (int k = 1; k <= 9; ++k) insert(k);
  for (int k = 9; k >= 1; --k) EXPECT_EQ(remove(k, 1), "");
  // Read while the tree is still open, so the last removal itself must have written the emptied
  // header.
  Bytes h = bptest::read_file(data_path()).substr(bptest::kHeaderAt, 84);
  EXPECT_EQ(get_le(h, 8, 8), 0u);   // root
  EXPECT_EQ(get_le(h, 16, 8), 0u);  // leaf index
  EXPECT_EQ(get_le(h, 24, 4), 0u);  // levels
  EXPECT_EQ(verify(), 0u);
  // The next insert has to build a root leaf from nothing, and the serials of key 3 start again at
  // 1.
  EXPECT_EQ(insert(3), 1u);
  EXPECT_EQ(shape(), "[3]");
}

TEST_F(BplusTreeSearch, CountAndLastKey) {
  create(104, 4, 0);
  ASSERT_EQ(open(), "");
  // A non-null start value shows that the call itself sets null for an empty tree.
  block_t* last = reinterpret_cast<block_t*>(1);
  ASSERT_EQ(take_error(bv_bplustree_get_last_key(tree, log.log(), &last)), "");
  EXPECT_EQ(last, nullptr);
  for (int k : {50, 20, 90, 20, 70, 10, 90, 30}) insert(k);
  uint64_t count = 0;
  ASSERT_EQ(take_error(bv_bplustree_count_elements(tree, log.log(), &count)), "");
  EXPECT_EQ(count, 8u);
  ASSERT_EQ(take_error(bv_bplustree_get_last_key(tree, log.log(), &last)), "");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(Bytes(static_cast<char*>(last->address), last->length), key(90));
  // The caller owns the block it is handed and has to release it.
  block_destroy(last);
}

TEST_F(BplusTreeSearch, KeyWhoseSerialsAreUsedUpRefusesInsertsAndKeepsItsElements) {
  create(104, 4, 0);
  ASSERT_EQ(open(), "");
  insert(7);
  ASSERT_EQ(close(), "");
  // Give the element the last serial a key can hold, and re-seal.
  Bytes h = stored_header();
  uint64_t root = get_le(h, 8, 8);
  Bytes leaf = node_block(root);
  // The first element starts after the 24-byte node head, and its serial follows the 4-byte key.
  // The edit invalidates the node's checksum, hence the reseal before the block is put back.
  put_le(leaf, 24 + 4, 0xffffffff, 4);
  bptest::reseal_node(leaf);
  put_node_block(root, leaf);
  ASSERT_EQ(open(), "");
  Bytes k = key(7);
  block_t kb = view(k);
  uint32_t serial = 0;
  error_stack* error = bv_bplustree_insert(tree, &kb, nullptr, 1, log.log(), &serial);
  EXPECT_EQ(errstack_code(error), BV_BPLUSTREE_WRITE_FAILED);
  EXPECT_EQ(take_error(error), "B+ tree no remaining serial numbers for key 00000007.");
  EXPECT_EQ(walk(), (std::vector<std::pair<uint64_t, uint32_t>>{{7, 0xffffffffu}}));
  // The limit belongs to key 7 alone; another key still starts at 1.
  EXPECT_EQ(insert(8), 1u);
}

}  // namespace
