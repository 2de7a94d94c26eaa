/*
 * Tests the tree through its public functions, mostly with bare 64-bit keys and once with a key
 * inside a larger record. BlackHeight and ExpectValid check the structure from the root down, and
 * InOrder turns an iteration into a vector that can be compared with the expected keys. The cases
 * go from ordered inserts and bounds through copying and range removal to a long random run
 * against std::set. The last case checks that misuse ends the process with the right message.
 */
#include "lib_brisvane_c/bv_rbtree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <set>

// EXPECT_DEATH runs the statement in a child process, so the tree in the parent is unchanged and
// can be used by the next check.
#define EXPECT_ASSERTS(stmt, text) EXPECT_DEATH(stmt, ::testing::HasSubstr(text))

namespace {

int CompareU64(const void* key, const void* record_key) {
  uint64_t a = *static_cast<const uint64_t*>(key);
  uint64_t b = *static_cast<const uint64_t*>(record_key);
  // Compares instead of subtracting, because a 64-bit difference cut down to int can lose its sign
  // or become 0: 4294967296 - 0 would read as equal.
  return a < b ? -1 : a > b ? 1 : 0;
}

// Checks the red-black rules below n and returns its black height: parent
// links agree, the order holds, no red node has a red child, and every path
// carries the same number of black nodes.
int BlackHeight(const low_rbtree_node* n, const low_rbtree_node* parent) {
  // An empty subtree counts as one black leaf, so a lone red node has height 1 and a lone black
  // node 2.
  if (n == nullptr) return 1;
  EXPECT_EQ(n->parent, parent);
  if (n->color == LOW_RBTREE_RED) {
    EXPECT_FALSE(n->left && n->left->color == LOW_RBTREE_RED);
    EXPECT_FALSE(n->right && n->right->color == LOW_RBTREE_RED);
  }
  auto key = [](const low_rbtree_node* x) {
    return *static_cast<uint64_t*>(bv_rbtree_node_record(const_cast<low_rbtree_node*>(x)));
  };
  if (n->left) {
    // Looks at direct children only; order across levels is covered by comparing InOrder with the
    // expected keys.
    EXPECT_LT(key(n->left), key(n));
  }
  if (n->right) {
    EXPECT_GT(key(n->right), key(n));
  }
  int l = BlackHeight(n->left, n);
  int r = BlackHeight(n->right, n);
  EXPECT_EQ(l, r);
  // Both sides were just expected to be equal, so the left height stands for the two.
  return l + (n->color == LOW_RBTREE_BLACK ? 1 : 0);
}

void ExpectValid(const bv_rbtree* t) {
  const low_rbtree_node* root = *bv_rbtree_root(t);
  if (root) {
    // BlackHeight accepts a red node at the top, so the root's colour has to be checked here.
    EXPECT_EQ(root->color, LOW_RBTREE_BLACK);
  }
  BlackHeight(root, nullptr);
}

std::vector<uint64_t> InOrder(const bv_rbtree* t) {
  std::vector<uint64_t> v;
  for (low_rbtree_node* n = bv_rbtree_first(t); n; low_rbtree_next(&n)) {
    v.push_back(*static_cast<uint64_t*>(bv_rbtree_node_record(n)));
  }
  return v;
}

// Rising keys are the worst case for a tree without rebalancing, which would become a chain of
// 1000 nodes.
TEST(RbTree, AscendingInsertStaysBalanced) {
  bv_rbtree* t = bv_rbtree_create_keys(8, CompareU64);
  std::vector<uint64_t> want;
  for (uint64_t k = 1; k <= 1000; ++k) {
    ASSERT_NE(bv_rbtree_find_or_add(t, &k, true), nullptr);
    want.push_back(k);
  }
  EXPECT_EQ(bv_rbtree_count(t), 1000u);
  EXPECT_EQ(InOrder(t), want);
  ExpectValid(t);
  uint64_t k = 500;
  // With the key present, the create flag makes no difference: both calls return the same record
  // and the count stays at 1000.
  EXPECT_EQ(bv_rbtree_find_or_add(t, &k, false), bv_rbtree_find_or_add(t, &k, true));
  EXPECT_EQ(bv_rbtree_count(t), 1000u);
  bv_rbtree_destroy(t);  // still holding records: freed, no failure
}

TEST(RbTree, Bounds) {
  bv_rbtree* t = bv_rbtree_create_keys(8, CompareU64);
  for (uint64_t k : {10, 20, 30}) bv_rbtree_find_or_add(t, &k, true);
  auto key = [](low_rbtree_node* n) { return *static_cast<uint64_t*>(bv_rbtree_record(n)); };
  uint64_t q = 15;
  EXPECT_EQ(key(bv_rbtree_lower_bound(t, &q)), 20u);
  q = 20;
  EXPECT_EQ(key(bv_rbtree_lower_bound(t, &q)), 20u);
  EXPECT_EQ(key(bv_rbtree_upper_bound(t, &q)), 30u);
  // Nothing is greater than the largest key, so the upper bound has no node to return.
  q = 30;
  EXPECT_EQ(bv_rbtree_upper_bound(t, &q), nullptr);
  EXPECT_EQ(bv_rbtree_record(nullptr), nullptr);
  low_rbtree_node* n = bv_rbtree_last(t);
  bv_rbtree_remove_at(t, &n);
  EXPECT_EQ(n, nullptr);  // removing the last leaves the iterator NULL
  EXPECT_EQ(InOrder(t), (std::vector<uint64_t>{10, 20}));
  bv_rbtree_destroy(t);
}

struct Record {
  uint64_t payload;
  uint64_t key;
};

TEST(RbTree, RecordsWithKeyOffsetAndCopy) {
  // The key lies behind the payload, so a tree that ignored key_offset would order by the wrong
  // field.
  bv_rbtree* t = bv_rbtree_create(sizeof(Record), offsetof(Record, key), 8, CompareU64);
  for (uint64_t k = 0; k < 50; ++k) {
    Record r{k * 100, k};
    low_rbtree_position p = bv_rbtree_search(t, &r.key);
    bv_rbtree_insert_at(t, &p, &r);
  }
  bv_rbtree* c = bv_rbtree_copy(t);
  EXPECT_EQ(bv_rbtree_count(c), 50u);
  uint64_t k = 7;
  auto* r = static_cast<Record*>(bv_rbtree_find_or_add(c, &k, false));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->payload, 700u);
  // Equal contents at a different address show that the copy owns its records.
  EXPECT_NE(static_cast<void*>(r), bv_rbtree_find_or_add(t, &k, false));
  // Same shape and colours.
  std::function<void(const low_rbtree_node*, const low_rbtree_node*)> same =
      [&](const low_rbtree_node* a, const low_rbtree_node* b) {
        // A fatal assertion returns only from the current call of this lambda, and needs it to
        // return void.
        ASSERT_EQ(a == nullptr, b == nullptr);
        if (!a) return;
        EXPECT_EQ(a->color, b->color);
        same(a->left, b->left);
        same(a->right, b->right);
      };
  same(*bv_rbtree_root(t), *bv_rbtree_root(c));
  bv_rbtree_remove_node(c, r);
  EXPECT_FALSE(bv_rbtree_remove_key(c, &k));
  uint64_t from = 10, to = 20;
  // Removes keys 10 to 19, since the node of key 20 is the exclusive end. With key 7 already gone,
  // 50 - 1 - 10 leaves 39.
  bv_rbtree_remove_range(c, bv_rbtree_lower_bound(c, &from), bv_rbtree_lower_bound(c, &to));
  EXPECT_EQ(bv_rbtree_count(c), 39u);
  bv_rbtree_remove_range(c, bv_rbtree_first(c), nullptr);
  EXPECT_EQ(bv_rbtree_count(c), 0u);
  bv_rbtree_destroy(c);
  bv_rbtree_destroy(t);
}

TEST(RbTree, RandomisedAgainstStdSetWithInvariants) {
  // A fixed seed makes every run take the same steps.
  std::mt19937_64 rng(99);
  bv_rbtree* t = bv_rbtree_create_keys(8, CompareU64);
  std::set<uint64_t> model;
  for (int step = 0; step < 6000; ++step) {
    // Only 400 distinct keys over 6000 steps, so adds often meet a present key and removals often
    // meet an absent one.
    uint64_t k = rng() % 400;
    if (rng() % 2) {
      bv_rbtree_find_or_add(t, &k, true);
      model.insert(k);
    } else {
      ASSERT_EQ(bv_rbtree_remove_key(t, &k), model.erase(k) == 1);
    }
    // The full check walks the whole tree, so it runs at steps 0, 97, 194 and so on, while the
    // count is compared at each step.
    if (step % 97 == 0) {
      ExpectValid(t);
      ASSERT_EQ(InOrder(t), std::vector<uint64_t>(model.begin(), model.end()));
    }
    ASSERT_EQ(bv_rbtree_count(t), model.size());
  }
  ExpectValid(t);
  bv_rbtree_destroy(t);
}

TEST(RbTreeDeath, Misuse) {
  EXPECT_ASSERTS(bv_rbtree_create(4, 0, 8, CompareU64), "Record size must include key size.");
  bv_rbtree* t = bv_rbtree_create_keys(8, CompareU64);
  uint64_t k = 1;
  bv_rbtree_find_or_add(t, &k, true);
  // Key 1 is present, so both neighbours are its node and leave no gap for an insert.
  low_rbtree_position found = bv_rbtree_search(t, &k);
  low_rbtree_node spare{};
  EXPECT_ASSERTS(low_rbtree_insert(const_cast<low_rbtree_node**>(bv_rbtree_root(t)), &found, &spare),
                 "Only one node.");
  EXPECT_ASSERTS(bv_rbtree_remove_at(t, nullptr), "p_iterator must not be NULL.");
  EXPECT_ASSERTS(bv_rbtree_remove_range(t, nullptr, bv_rbtree_first(t)), "If begin is null then end must be null");
  EXPECT_ASSERTS(bv_rbtree_node_record(nullptr), "Tree element must not be NULL.");
  // Mirrors the layout of element in bv_rbtree.cpp and carries the marker free_element writes, so
  // it stands in for a freed element without touching freed memory.
  struct {
    uint32_t magic;
    low_rbtree_node node;
  } stale{0xCBC6E08E, {}};
  EXPECT_ASSERTS(bv_rbtree_node_record(&stale.node), "Tree element magic.");
  EXPECT_ASSERTS(low_rbtree_end_position(bv_rbtree_root(t), nullptr), "Pointer to position cannot be NULL.");
  EXPECT_ASSERTS(low_rbtree_next(nullptr), "Pointer on iterator can not be NULL.");
  bv_rbtree_destroy(t);
}

}  // namespace
