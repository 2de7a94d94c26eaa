/*
 * Keeps fixed-size records in order under a caller's comparator, with one heap block per record
 * holding a marker, the low_rbtree node and the record bytes. The low_rbtree functions work on
 * links and colours, while the code here owns the blocks, copies records in and keeps the count.
 * Lookups by key start from bv_rbtree_search, whose two neighbours are the same node exactly when
 * the key is present. Removals end in remove_element, so the count and the freeing stay in one
 * place.
 */
#include "lib_brisvane_c/bv_rbtree.h"

#include <cstddef>
#include <cstring>

#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"

namespace {
constexpr const char* kSrc = "lib_brisvane_c/bv_rbtree";
#define RB_FAIL(...) bv_assert_failed(kSrc, "", __LINE__, __VA_ARGS__)
constexpr uint32_t kElementMagic = 0x34391F71;
// Bitwise complement of kElementMagic, written just before the block is freed so that a stale
// handle can be told from a live one.
constexpr uint32_t kElementDead = 0xCBC6E08E;

// The node is the last member, so the record begins where the struct ends and one block of
// sizeof(element) + record_size holds both.
struct element {
  uint32_t magic;
  low_rbtree_node node;
  // The record follows the node.
};

static_assert(sizeof(low_rbtree_node) % 8 == 0, "records stay 8-byte aligned");

element* element_of(low_rbtree_node* n) {
  if (n == nullptr) {
    RB_FAIL("Tree element must not be NULL.");
    return nullptr;
  }
  // A handle points at the node inside the block, so the marker is reached by stepping back over
  // the node's offset.
  auto* e = reinterpret_cast<element*>(reinterpret_cast<char*>(n) - offsetof(element, node));
  if (e->magic != kElementMagic) RB_FAIL("Tree element magic.");
  return e;
}

unsigned char* record_of(low_rbtree_node* n) { return reinterpret_cast<unsigned char*>(n + 1); }

}  // namespace

struct bv_rbtree {
  uint64_t record_size;
  // Added to a record's address before the comparator sees it, and used again when find_or_add
  // stores a key.
  uint64_t key_offset;
  uint64_t key_size;
  bv_rbtree_compare_fn compare;
  low_rbtree_node* root;
  uint32_t count;
};

namespace {

// Sets only the marker; links, colour and record bytes are indeterminate until the caller or
// low_rbtree_insert fills them.
element* new_element(const bv_rbtree* t) {
  auto* e = static_cast<element*>(mem_alloc(sizeof(element) + t->record_size));
  e->magic = kElementMagic;
  return e;
}

void free_element(element* e) {
  e->magic = kElementDead;
  mem_free(e);
}

// Recursion goes only as deep as the tree, which balance keeps logarithmic. Records are copied
// bytewise, so a pointer held in a record is shared by both trees.
low_rbtree_node* copy_subtree(const bv_rbtree* t, const low_rbtree_node* n, low_rbtree_node* parent) {
  if (n == nullptr) return nullptr;
  element* e = new_element(t);
  e->node.color = n->color;
  e->node.parent = parent;
  std::memcpy(record_of(&e->node), record_of(const_cast<low_rbtree_node*>(n)), t->record_size);
  e->node.left = copy_subtree(t, n->left, &e->node);
  e->node.right = copy_subtree(t, n->right, &e->node);
  return &e->node;
}

int compare_at(const bv_rbtree* t, const void* key, low_rbtree_node* n) {
  return t->compare(key, record_of(n) + t->key_offset);
}

}  // namespace

bv_rbtree* bv_rbtree_create(uint64_t record_size, uint64_t key_offset, uint64_t key_size,
                            bv_rbtree_compare_fn compare) {
  if (record_size < key_size) {
    RB_FAIL("Record size must include key size.");
    return nullptr;
  }
  auto* t = static_cast<bv_rbtree*>(mem_alloc(sizeof(bv_rbtree)));
  t->record_size = record_size;
  t->key_offset = key_offset;
  t->key_size = key_size;
  t->compare = compare;
  low_rbtree_init(&t->root);
  t->count = 0;
  return t;
}

bv_rbtree* bv_rbtree_create_keys(uint64_t key_size, bv_rbtree_compare_fn compare) {
  return bv_rbtree_create(key_size, 0, key_size, compare);
}

bv_rbtree* bv_rbtree_copy(const bv_rbtree* t) {
  bv_rbtree* c = bv_rbtree_create(t->record_size, t->key_offset, t->key_size, t->compare);
  c->root = copy_subtree(t, t->root, nullptr);
  c->count = t->count;
  return c;
}

void bv_rbtree_destroy(bv_rbtree* t) {
  low_rbtree_node* n = bv_rbtree_first(t);
  while (n) bv_rbtree_remove_at(t, &n);
  // Each removal lowers the count by one, so a remainder here means the count and the linked nodes
  // disagreed.
  if (t->count != 0) RB_FAIL("Must release all elements before destroying tree.");
  mem_free(t);
}

// For keys 10, 20, 30, searching 15 gives predecessor 10 and successor 20, searching 20 gives that
// node twice, and an empty tree gives two nulls.
low_rbtree_position bv_rbtree_search(const bv_rbtree* t, const void* key) {
  low_rbtree_position p{nullptr, nullptr};
  low_rbtree_node* cursor = t->root;
  while (cursor) low_rbtree_search_step(&p, &cursor, compare_at(t, key, cursor));
  return p;
}

// The position must come from a search for this record's key, with no change to the tree in
// between; a position that names an equal key is refused by low_rbtree_insert.
void* bv_rbtree_insert_at(bv_rbtree* t, const low_rbtree_position* position, const void* record) {
  element* e = new_element(t);
  std::memcpy(record_of(&e->node), record, t->record_size);
  low_rbtree_insert(&t->root, position, &e->node);
  t->count++;
  return record_of(&e->node);
}

void* bv_rbtree_find_or_add(bv_rbtree* t, const void* key, bool create) {
  low_rbtree_position p = bv_rbtree_search(t, key);
  if (p.predecessor && p.predecessor == p.successor) return bv_rbtree_node_record(p.predecessor);
  if (!create) return nullptr;
  element* e = new_element(t);
  unsigned char* r = record_of(&e->node);
  // Clears the whole record first, so the bytes around the key are zero rather than leftover heap
  // contents.
  std::memset(r, 0, t->record_size);
  std::memcpy(r + t->key_offset, key, t->key_size);
  low_rbtree_insert(&t->root, &p, &e->node);
  t->count++;
  return r;
}

low_rbtree_node* bv_rbtree_lower_bound(const bv_rbtree* t, const void* key) {
  low_rbtree_position p = bv_rbtree_search(t, key);
  return p.successor;
}

low_rbtree_node* bv_rbtree_upper_bound(const bv_rbtree* t, const void* key) {
  low_rbtree_position p = bv_rbtree_search(t, key);
  low_rbtree_node* n = p.successor;
  // On an exact hit the successor is the equal node itself, so one more step is needed: with 10,
  // 20, 30, key 20 moves on to 30, while key 15 already stands on 20.
  if (n && n == p.predecessor) low_rbtree_next(&n);
  return n;
}

low_rbtree_node* bv_rbtree_first(const bv_rbtree* t) { return low_rbtree_first(&t->root); }
low_rbtree_node* bv_rbtree_last(const bv_rbtree* t) { return low_rbtree_last(&t->root); }

void* bv_rbtree_node_record(low_rbtree_node* node) {
  element_of(node);
  return record_of(node);
}

void* bv_rbtree_record(low_rbtree_node* node) { return node ? bv_rbtree_node_record(node) : nullptr; }

// Takes the start of the record, not the address of its key; the two differ when key_offset is not
// 0.
low_rbtree_node* bv_rbtree_record_node(void* record) {
  auto* n = reinterpret_cast<low_rbtree_node*>(static_cast<unsigned char*>(record) - sizeof(low_rbtree_node));
  element_of(n);
  return n;
}

namespace {
void remove_element(bv_rbtree* t, low_rbtree_node* n) {
  element* e = element_of(n);
  remove_fixup(&t->root, n);
  // The element is freed last, because remove_fixup still works on the node inside it.
  t->count--;
  free_element(e);
}
}  // namespace

bool bv_rbtree_remove_key(bv_rbtree* t, const void* key) {
  low_rbtree_position p = bv_rbtree_search(t, key);
  if (!(p.predecessor && p.predecessor == p.successor)) return false;
  remove_element(t, p.predecessor);
  return true;
}

void bv_rbtree_remove_node(bv_rbtree* t, void* record) { remove_element(t, bv_rbtree_record_node(record)); }

void bv_rbtree_remove_at(bv_rbtree* t, low_rbtree_node** iterator) {
  if (iterator == nullptr) {
    RB_FAIL("p_iterator must not be NULL.");
    return;
  }
  low_rbtree_node* n = *iterator;
  element_of(n);
  // The step must come before the removal, since the links it follows are in the block about to be
  // freed.
  low_rbtree_next(iterator);
  remove_element(t, n);
}

void bv_rbtree_remove_range(bv_rbtree* t, low_rbtree_node* begin, low_rbtree_node* end) {
  if (begin == nullptr) {
    if (end != nullptr) RB_FAIL("If begin is null then end must be null");
    return;
  }
  // The end node is compared but never removed, so it stays valid. An end that is not reached from
  // begin lets the loop run through the last node.
  low_rbtree_node* n = begin;
  while (n && n != end) bv_rbtree_remove_at(t, &n);
}

uint32_t bv_rbtree_count(const bv_rbtree* t) { return t->count; }

uint64_t bv_rbtree_memory_size(const bv_rbtree* t) {
  return (t->record_size + sizeof(element)) * t->count + sizeof(bv_rbtree);
}

low_rbtree_node* const* bv_rbtree_root(const bv_rbtree* t) { return &t->root; }
