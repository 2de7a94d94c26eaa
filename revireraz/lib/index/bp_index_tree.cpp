/*
 * Maps 64-bit keys to cycle numbers with a binary tree that branches on the key's bits from the
 * top down, and keeps an entry count and a split threshold for each cycle. The cycles array leads
 * from a number straight to its leaf, so a change must keep the tree, the array and the counts in
 * step; bp_index_tree_check asserts this. A tree comes from build or load, or from build followed
 * by add_cycle calls and a closing repair. Splitting changes the tree first, then split_entries
 * moves the entries by the new leaves, and the caller records the counts.
 */
#include "revireraz/lib/index/bp_index_tree.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <set>
#include <string>
#include <unordered_set>

#include "lib_brisvane_c/bv_random.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/file.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/sf_md5.h"
#include "revireraz/lib/bp_file_replace.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/index/bp_cycle.h"
#include "revireraz/lib/index/bp_index_settings_i.h"

namespace {

// Guards at both ends of bp_index_tree, compared at every check level; destroy overwrites them
// with the dead pair before it frees the tree.
constexpr uint32_t kMagic1 = 0xFC494333;
constexpr uint32_t kMagic2 = 0xDE558313;
constexpr uint32_t kDeadMagic1 = 0x03B6BCCC;
constexpr uint32_t kDeadMagic2 = 0x21AA7CEC;
constexpr uint64_t kRecordSize = 9;
constexpr uint64_t kFileOverhead = 24;  // header and digest
constexpr uint64_t kNodeMemory = 64;
constexpr uint8_t kLeafRecord = 0xFF;

// In a complete tree a leaf has a cycle and no children, while a branch has both children and
// neutral values in its other fields. Between add_cycle and repair this is relaxed: a branch may
// lack a child, and a leaf may hold BP_INDEX_TREE_NO_CYCLE.
struct Node {
  bool leaf = false;
  Node* left = nullptr;   // next key bit 1
  Node* right = nullptr;  // next key bit 0
  uint32_t cycle = BP_INDEX_TREE_NO_CYCLE;
  uint64_t entries = 0;
  uint64_t split_threshold = 0;
  // How many leading key bits the leaf's place fixes, which equals the number of branches above
  // it. The mask holds those bits at the top and zeros below.
  uint32_t mask_bits = 0;
  uint64_t mask = 0;
};

uint64_t bit_at(uint32_t position) { return uint64_t{1} << position; }

// The top n bits of a mask (n at most 32).
uint64_t top_bits(uint64_t mask, uint32_t n) { return n == 0 ? 0 : mask & ~(~uint64_t{0} >> n); }

// Compares the key's leading bits with the leaf's mask. With mask_bits 2 and mask
// 0x4000000000000000, the keys from 0x4000000000000000 to 0x7FFFFFFFFFFFFFFF match. With mask_bits
// 0 every key matches, as a lone root leaf needs.
bool is_owner(const Node* leaf, uint64_t key) {
  BV_ASSERT(leaf->mask_bits <= 32, "bp_index_tree.is_owner: Mask bits too high!");
  return top_bits(key, leaf->mask_bits) == leaf->mask;
}

void free_nodes(Node* node) {
  if (node == nullptr) return;
  free_nodes(node->left);
  free_nodes(node->right);
  delete node;
}

// Resets the leaf fields to the values check_node demands of a branch. The child pointers are left
// alone, so the caller must attach children, or leave holes for the repair to fill.
void make_branch(Node* node) {
  node->leaf = false;
  node->cycle = BP_INDEX_TREE_NO_CYCLE;
  node->entries = 0;
  node->split_threshold = 0;
  node->mask_bits = 0;
  node->mask = 0;
}

// True for a node that add_cycle has just created on its way down and that nothing occupies yet.
bool is_empty_branch(const Node* node) { return !node->leaf && node->left == nullptr && node->right == nullptr; }

}  // namespace

struct bp_index_tree {
  uint32_t magic1 = kMagic1;
  std::string path;
  bp_statistics_t* stats = nullptr;
  const bp_settings_t* settings = nullptr;
  // Size of the tree file as last loaded or saved; save reports the change in disk use against it.
  uint64_t file_length = 0;
  uint32_t cycle_count = 0;
  uint64_t node_count = 0;
  Node* root = nullptr;
  // Cached result of measure_height; 0 means not measured, since no leaf has depth 0.
  uint64_t height = 0;
  // Indexed by cycle number and not owning: the nodes belong to the tree under root. An element is
  // NULL only while that cycle has no place yet.
  std::vector<Node*> cycles;
  uint32_t magic2 = kMagic2;
};

namespace {

using Tree = bp_index_tree;

uint64_t capacity(const Tree* t) { return bp_cycle_settings_capacity(t->settings); }

// The leaf is neither linked into the tree nor entered in the cycles array; both are left to the
// caller. The threshold follows from the cycle number and the current settings.
Node* new_leaf(const Tree* t, uint32_t cycle, uint64_t entries, uint32_t bits, uint64_t mask) {
  Node* n = new Node;
  n->leaf = true;
  n->cycle = cycle;
  n->entries = entries;
  n->split_threshold = bp_index_split_threshold(t->settings, cycle);
  n->mask_bits = bits;
  n->mask = mask;
  return n;
}

// file_length stays as it is, because emptying the tree in memory does not change the file on
// disk.
void clear(Tree* t) {
  free_nodes(t->root);
  t->root = nullptr;
  t->cycles.clear();
  t->cycle_count = 0;
  t->node_count = 0;
  t->height = 0;
}

// Finds the leaf through the array without a walk, and asserts that the leaf agrees about its
// number, which catches an array and a tree that have drifted apart.
Node* leaf_of(const Tree* t, uint32_t cycle) {
  BV_ASSERT(cycle != BP_INDEX_TREE_NO_CYCLE && cycle < t->cycle_count, "Illegal cycle number.");
  Node* n = t->cycles[cycle];
  BV_ASSERT(n != nullptr, "Node is NULL");
  BV_ASSERT(n->leaf && n->cycle == cycle, "Found wrong node!");
  return n;
}

// The leaf a key walk reaches (at most 32 nodes deep).
Node* walk_to_leaf(const Tree* t, uint64_t key) {
  Node* n = t->root;
  uint32_t depth = 1;
  for (;;) {
    BV_ASSERT(depth != 0, "Depth too shallow.");
    BV_ASSERT(depth <= 32, "Depth too deep!");
    BV_ASSERT(n != nullptr, "Index tree node is NULL.");
    if (n->leaf) break;
    // Depth counts from 1 here, so the root tests bit 63 and its children bit 62. Key
    // 0x4000000000000000 goes right at the root and then left.
    n = (key & bit_at(64 - depth)) != 0 ? n->left : n->right;
    ++depth;
  }
  BV_ASSERT(is_owner(n, key), "This isn't the owner!");
  return n;
}

// The parent of a leaf (NULL for the root).
Node* parent_of(const Tree* t, const Node* leaf) {
  // Nodes keep no pointer to their parent, so the walk starts at the root and follows the leaf's
  // own mask. This works only while mask and place agree.
  Node* parent = nullptr;
  Node* n = t->root;
  uint32_t depth = 1;
  while (n != leaf) {
    BV_ASSERT(n != nullptr && !n->leaf && depth <= 32, "Leaf is not in the tree.");
    parent = n;
    n = (leaf->mask & bit_at(64 - depth)) != 0 ? n->left : n->right;
    ++depth;
  }
  return parent;
}

// Counts nodes along the longest path, so a lone root leaf has height 1.
uint64_t measure_height(const Node* n) {
  if (n == nullptr) return 0;
  return 1 + std::max(measure_height(n->left), measure_height(n->right));
}

struct Walk {
  uint64_t nodes = 0;
  uint64_t leaves = 0;
};

// Depth counts from 0 here, so the branch bit is 63 - depth. The path gathers the bits chosen on
// the way down, and a leaf must carry exactly that path as its mask and the depth as its bit
// count. The walk totals let the caller compare the whole tree with its counters.
void check_node(const Tree* t, const Node* n, uint32_t depth, uint64_t path, Walk* walk) {
  BV_ASSERT(n != nullptr, "Index tree node is NULL.");
  ++walk->nodes;
  if (n->leaf) {
    ++walk->leaves;
    BV_ASSERT(n->left == nullptr, "Leaf left node is not NULL.");
    BV_ASSERT(n->right == nullptr, "Leaf right node is not NULL.");
    BV_ASSERT(n->cycle != BP_INDEX_TREE_NO_CYCLE, "Leaf cycle number is invalid..");
    BV_ASSERT(n->mask_bits <= BP_INDEX_TREE_MAX_MASK_BITS, "Leaf hash mask bits too high.");
    BV_ASSERT(n->mask_bits == depth, "Hash mask bit count wrong. Expected %u, actual %u.", depth, n->mask_bits);
    BV_ASSERT(n->mask == path, "Hash mask wrong. Expected %lu, actual %lu.", static_cast<unsigned long>(path),
              static_cast<unsigned long>(n->mask));
    BV_ASSERT(n->cycle < t->cycles.size(), "Cycle number is too large.");
    BV_ASSERT(t->cycles[n->cycle] == n, "Entry in cycle array points to different node.");
    return;
  }
  BV_ASSERT(n->left != nullptr, "Branch left node is NULL.");
  BV_ASSERT(n->right != nullptr, "Branch right node is NULL.");
  BV_ASSERT(n->cycle == BP_INDEX_TREE_NO_CYCLE, "Branch cycle is not zero.");
  BV_ASSERT(n->entries == 0, "Branch entries is not zero.");
  BV_ASSERT(n->mask_bits == 0, "Branch hash mask bits is not zero.");
  BV_ASSERT(n->mask == 0, "Branch hash is not zero.");
  BV_ASSERT(depth < BP_INDEX_TREE_MAX_MASK_BITS, "Depth too deep!");
  check_node(t, n->left, depth + 1, path | bit_at(63 - depth), walk);
  check_node(t, n->right, depth + 1, path, walk);
}

// Gives every leaf below node the bit count and mask of its place; the
// cycles whose leaves changed join changed.
void place_leaves(Node* n, uint32_t depth, uint64_t path, std::set<uint32_t>* changed) {
  if (n->leaf) {
    // Recorded before the fields are overwritten, since the old values are the only sign that the
    // leaf has moved.
    if (n->mask_bits != depth || n->mask != path) changed->insert(n->cycle);
    n->mask_bits = depth;
    n->mask = path;
    return;
  }
  if (n->left != nullptr) place_leaves(n->left, depth + 1, path | bit_at(63 - depth), changed);
  if (n->right != nullptr) place_leaves(n->right, depth + 1, path, changed);
}

// Replaces every branch with a single child by that child, depth first.
void collapse(Node** slot) {
  Node* n = *slot;
  if (n->leaf) return;
  BV_ASSERT(n->left != nullptr || n->right != nullptr, "At least one of the nodes should not be NULL.");
  if (n->left != nullptr) collapse(&n->left);
  if (n->right != nullptr) collapse(&n->right);
  // The children are collapsed first, so the child that moves up is already free of single-child
  // branches. Its mask and bit count still describe the old place until place_leaves runs.
  if (n->left == nullptr || n->right == nullptr) {
    *slot = n->left != nullptr ? n->left : n->right;
    delete n;
  }
}

uint64_t count_nodes(const Node* n) { return n == nullptr ? 0 : 1 + count_nodes(n->left) + count_nodes(n->right); }

// ---- Building ----

struct BuildState {
  // Level of the shallower leaves, with the root as level 1. Leaves there are numbered upwards
  // from low, and leaves one level deeper downwards from high.
  uint32_t levels;
  uint32_t low;
  uint32_t high;
};

// Halves the count at each branch, and an odd cycle goes to the right. With 5 cycles and levels 3,
// the left half of 2 gives leaves 0 and 1 on level 3; the right half of 3 gives leaf 2 on level 3,
// then 4 and 3 on level 4. These numbers need only be distinct, because bp_index_tree_build
// renumbers the leaves afterwards.
Node* build_subtree(Tree* t, BuildState* s, uint32_t count, uint32_t depth, uint64_t mask, uint32_t level) {
  if (count == 1) {
    uint32_t number = level == s->levels ? s->low++ : s->high--;
    Node* leaf = new_leaf(t, number, 0, depth, mask);
    t->cycles[number] = leaf;
    ++t->cycle_count;
    ++t->node_count;
    return leaf;
  }
  Node* branch = new Node;
  branch->left = build_subtree(t, s, count / 2, depth + 1, mask | bit_at(63 - depth), level + 1);
  branch->right = build_subtree(t, s, count - count / 2, depth + 1, mask, level + 1);
  ++t->node_count;
  return branch;
}

// ---- The file ----

void put_u32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Writes a node before its left and then its right subtree, the order read_node relies on. A
// branch is a record of zeros. Masks are not stored, because a leaf's place in the sequence
// determines its mask and bit count.
void serialise(const Node* n, std::vector<uint8_t>* out) {
  if (!n->leaf) {
    out->insert(out->end(), kRecordSize, 0);
    serialise(n->left, out);
    serialise(n->right, out);
    return;
  }
  BV_ASSERT(n->entries <= 0xFFFFFFFFu, "Entries too large.");
  out->push_back(kLeafRecord);
  put_u32(out, n->cycle);
  put_u32(out, static_cast<uint32_t>(n->entries));
}

// Reads the node records of a file whose digest matched. Content that
// cannot be a tree of this index (a record type, a boundary, a number out
// of range or seen twice, a leaf too deep, more entries than a cycle holds)
// makes it refuse the file rather than stop the process.
struct Reader {
  Tree* tree;
  const uint8_t* data;
  uint64_t end;  // offset of the digest
  uint64_t at;
  // One flag per cycle number, so that a number claimed by two leaves is refused.
  std::vector<bool> seen;
  const char* problem = nullptr;
};

// Rebuilds one subtree and returns NULL with problem set when it cannot. Nodes freed after a
// failure may still be listed in tree->cycles, so the caller must drop that array without
// following its pointers, as clear does.
Node* read_node(Reader* r, uint32_t depth, uint64_t path) {
  // Checked before the record is touched, so that the digest is never read as a node.
  if (r->at + kRecordSize > r->end) {
    r->problem = "records run past the digest";
    return nullptr;
  }
  const uint8_t* p = r->data + r->at;
  r->at += kRecordSize;
  if (p[0] == kLeafRecord) {
    uint32_t cycle = get_u32(p + 1);
    uint32_t entries = get_u32(p + 5);
    if (cycle >= r->tree->cycle_count || r->seen[cycle]) {
      r->problem = "a cycle number is out of range or repeated";
      return nullptr;
    }
    // bp_index_tree_get_cycle_entries asserts this same limit, so a larger count must not get into
    // the tree.
    if (entries > capacity(r->tree)) {
      r->problem = "a cycle holds more entries than it can";
      return nullptr;
    }
    r->seen[cycle] = true;
    Node* leaf = new_leaf(r->tree, cycle, entries, depth, path);
    r->tree->cycles[cycle] = leaf;
    return leaf;
  }
  if (p[0] != 0) {
    r->problem = "unknown node type";
    return nullptr;
  }
  // Refusing a branch here also bounds the recursion: a long run of zero records cannot drive it
  // deeper than the mask limit.
  if (depth >= BP_INDEX_TREE_MAX_MASK_BITS) {
    r->problem = "a leaf is too deep";
    return nullptr;
  }
  Node* branch = new Node;
  branch->left = read_node(r, depth + 1, path | bit_at(63 - depth));
  // The right subtree's records start where the left one's end, so after a failure on the left
  // there is nothing sensible to read. The right child then stays NULL, and the test below handles
  // a failure on either side.
  if (branch->left != nullptr) branch->right = read_node(r, depth + 1, path);
  if (branch->right == nullptr) {
    free_nodes(branch);
    return nullptr;
  }
  return branch;
}

}  // namespace

// ---- Life ----

bp_index_tree* bp_index_tree_create(bp_statistics_t* stats, const bp_settings_t* settings, const char* directory) {
  // The tree starts empty, with no root and no file access. It borrows stats and settings, which
  // must outlive it. The file name is appended directly to directory, so directory must end with
  // its separator.
  auto* t = new bp_index_tree;
  t->stats = stats;
  t->settings = settings;
  t->path = std::string(directory) + "index_tree.dat";
  return t;
}

void bp_index_tree_destroy(bp_index_tree* tree) {
  if (tree == nullptr) return;
  bp_index_tree_check(tree, 1);
  clear(tree);
  tree->magic1 = kDeadMagic1;
  tree->magic2 = kDeadMagic2;
  delete tree;
}

// Level 1 compares the guards, level 2 adds counter checks that need no walk, and level 3 visits
// every node. A tree with holes passes level 2 but not level 3, which is why add_cycle and repair
// start with level 2.
void bp_index_tree_check(const bp_index_tree* t, int level) {
  BV_ASSERT(t != nullptr, "Index tree is NULL.");
  BV_ASSERT(t->magic1 == kMagic1, "Index tree mag1.");
  BV_ASSERT(t->magic2 == kMagic2, "Index tree mag2.");
  if (level < 2) return;
  if (t->cycle_count == 0) BV_ASSERT(t->root == nullptr, "Unexpected root.");
  BV_ASSERT(t->node_count >= t->cycle_count, "Too many cycles.");
  BV_ASSERT(t->cycles.size() == t->cycle_count, "Cycle count mismatch.");
  if (level < 3) return;
  for (const Node* n : t->cycles) BV_ASSERT(n != nullptr && n->leaf, "Bad cycle.");
  if (t->root == nullptr) return;
  Walk walk;
  check_node(t, t->root, 0, 0, &walk);
  BV_ASSERT(walk.leaves == t->cycle_count, "Cycle count mismatch.");
  BV_ASSERT(walk.nodes == t->node_count, "Node count mismatch.");
}

void bp_index_tree_build(bp_index_tree* t, uint32_t n) {
  bp_index_tree_check(t, 1);
  BV_ASSERT(n != 0, "Must be at least 1 cycle.");
  clear(t);
  t->cycles.assign(n, nullptr);
  // bit_width(n) - 1 is the rounded-down base-2 logarithm: for n = 5 it is 2, so the shallower
  // leaves are on level 3. The numbers 0 to n - 1 are handed out from both ends.
  BuildState state{1 + static_cast<uint32_t>(std::bit_width(n) - 1), 0, n - 1};
  t->root = build_subtree(t, &state, n, 0, 0, 1);
  bool ordered = false;
  // Replaces the provisional numbers with those list_leaves assigns, which follow the pattern of
  // splits: the left side keeps a number and the right side gets a new one. Thresholds are set
  // again to suit.
  bp_index_tree_renumber(t, bp_index_tree_list_leaves(t, &ordered));
  BV_ASSERT(t->cycle_count == n, "Unexpected cycle count.");
  BV_ASSERT(t->node_count >= t->cycle_count, "Unexpected node count.");
}

// An error is returned only when the file cannot be examined or read. A missing or unusable file
// gives NULL with loaded false and a warning, and the caller must get the tree some other way. A
// missing file or a failed read leaves the tree as it was, while unusable content leaves it empty.
error_stack* bp_index_tree_load(bp_index_tree* t, bv_log* log, bool* loaded) {
  bp_index_tree_check(t, 1);
  *loaded = false;
  // The wrapper re-codes a missing file like any other read failure, so
  // absence is asked first.
  bool exists = false;
  error_stack* error = bp_wrapper_file_exists(t->stats, log, true, t->path.c_str(), &exists);
  if (error != nullptr) return error;
  if (!exists) {
    BP_LOG(log, LOG_WARNING, "The index tree was missing.");
    return nullptr;
  }
  rope* content = rope_create(0);
  error = bp_wrapper_file_load_rope(t->stats, log, true, t->path.c_str(), 0, content);
  if (error != nullptr) {
    rope_destroy(content);
    return error;
  }
  clear(t);
  const auto* data = reinterpret_cast<const uint8_t*>(rope_data_const(content));
  uint64_t length = rope_length(content);
  // The smallest usable file has one record: 24 + 9 = 33 bytes. Testing that first also keeps the
  // subtraction from wrapping.
  if (length < kFileOverhead + kRecordSize || (length - kFileOverhead) % kRecordSize != 0) {
    rope_destroy(content);
    BP_LOG(log, LOG_WARNING, "Index tree has an invalid size.");
    return nullptr;
  }
  if (!bp_wrapper_md5_check(data, length - 16, data + length - 16)) {
    rope_destroy(content);
    BP_LOG(log, LOG_WARNING, "Index tree checksum mismatch.");
    return nullptr;
  }
  uint32_t cycles = get_u32(data);
  uint64_t nodes = get_u32(data + 4);
  Reader reader{t, data, length - 16, 8, {}, nullptr};
  // The counts are compared with the real length before anything is allocated, so the arrays below
  // cannot grow out of proportion to the file. For example, 5 cycles need 9 nodes and 105 bytes.
  if (length != kRecordSize * nodes + kFileOverhead) {
    reader.problem = "its node count disagrees with its length";
  } else if (cycles == 0 || nodes != 2 * static_cast<uint64_t>(cycles) - 1) {
    reader.problem = "its cycle count disagrees with its node count";
  } else {
    // Set before reading, because read_node checks cycle numbers against the count and stores
    // leaves in the array.
    t->cycle_count = cycles;
    t->node_count = nodes;
    t->cycles.assign(cycles, nullptr);
    reader.seen.assign(cycles, false);
    t->root = read_node(&reader, 0, 0);
    // A tree that closes early would leave cycles without a leaf. Once all 2c - 1 records are
    // used, the tree has c leaves, and as repeats are refused, each cycle number has exactly one.
    if (reader.problem == nullptr && reader.at != reader.end) reader.problem = "records end before the digest";
  }
  // The reader's data pointer ends with the rope. The problem text is a literal, so it can still
  // be logged.
  rope_destroy(content);
  if (reader.problem != nullptr) {
    // A digest that matches over content no index writes: the file was
    // made or damaged elsewhere. The cycle headers still know the truth.
    clear(t);
    BP_LOG(log, LOG_WARNING, "Index tree is inconsistent (%s). Ignored.", reader.problem);
    return nullptr;
  }
  t->file_length = length;
  bp_index_tree_check(t, 3);
  *loaded = true;
  return nullptr;
}

// The layout is the cycle count, the node count, the records and an MD5 digest of all that
// precedes it. An empty tree gives a 24-byte file, which load ignores because of its size.
error_stack* bp_index_tree_save(bp_index_tree* t, bv_log* log, bool count_disk) {
  bp_index_tree_check(t, 3);
  BV_ASSERT(t->node_count <= 0xFFFFFFFFu, "Nodes too large.");
  std::vector<uint8_t> bytes;
  bytes.reserve(kRecordSize * t->node_count + kFileOverhead);
  put_u32(&bytes, t->cycle_count);
  put_u32(&bytes, static_cast<uint32_t>(t->node_count));
  if (t->root != nullptr) serialise(t->root, &bytes);
  uint8_t digest[16];
  sf_md5_buffer(bytes.data(), bytes.size(), digest);
  bytes.insert(bytes.end(), digest, digest + 16);
  BV_ASSERT(bytes.size() == kRecordSize * t->node_count + kFileOverhead, "Unexpected length.");
  // Replaced whole through a synced copy and a rename: a crash leaves the
  // old tree or the new one. A tree cut short would be rebuilt from cycle
  // headers, which a shrink in progress leaves ambiguous.
  error_stack* error = bp_file_replace(t->path.c_str(), bytes.data(), bytes.size());
  // The open and the write are counted even when the replacement failed, but then with 0 bytes.
  bp_statistics_add_triple(t->stats, log, BP_STAT_OPEN_COUNT, 1, BP_STAT_WRITE_COUNT, 1, BP_STAT_WRITE_BYTES,
                           error == nullptr ? static_cast<int64_t>(bytes.size()) : 0);
  if (error != nullptr) {
    bp_wrapper_set_error_code(error, true);
    return error;
  }
  // Only the difference is added: growing from one cycle (33 bytes) to two (3 nodes, 51 bytes)
  // adds 18. On failure this is not reached, and file_length keeps its old value for the next
  // save.
  if (count_disk) {
    bp_statistics_add(t->stats, log, BP_STAT_DISK,
                      static_cast<int64_t>(bytes.size()) - static_cast<int64_t>(t->file_length));
  }
  t->file_length = bytes.size();
  return nullptr;
}

// ---- Queries ----

uint32_t bp_index_tree_get_cycle_count(const bp_index_tree* t) {
  bp_index_tree_check(t, 1);
  return t->cycle_count;
}

uint32_t bp_index_tree_get_cycle(const bp_index_tree* t, uint64_t key) {
  bp_index_tree_check(t, 1);
  return walk_to_leaf(t, key)->cycle;
}

bool bp_index_tree_owns(const bp_index_tree* t, uint32_t cycle, uint64_t key) {
  bp_index_tree_check(t, 1);
  return is_owner(leaf_of(t, cycle), key);
}

uint64_t bp_index_tree_get_cycle_mask(const bp_index_tree* t, uint32_t cycle) {
  bp_index_tree_check(t, 1);
  return leaf_of(t, cycle)->mask;
}

uint32_t bp_index_tree_get_cycle_mask_bits(const bp_index_tree* t, uint32_t cycle) {
  bp_index_tree_check(t, 1);
  return leaf_of(t, cycle)->mask_bits;
}

uint64_t bp_index_tree_get_split_threshold(const bp_index_tree* t, uint32_t cycle) {
  bp_index_tree_check(t, 1);
  return leaf_of(t, cycle)->split_threshold;
}

uint64_t bp_index_tree_get_cycle_entries(const bp_index_tree* t, uint32_t cycle) {
  bp_index_tree_check(t, 1);
  const Node* leaf = leaf_of(t, cycle);
  BV_ASSERT(leaf->entries <= capacity(t), "Cycle has too many entries.");
  return leaf->entries;
}

uint64_t bp_index_tree_get_entry_count(const bp_index_tree* t) {
  bp_index_tree_check(t, 2);
  uint64_t total = 0;
  // During a rebuild the array can have NULL elements, which count as no entries.
  for (const Node* n : t->cycles) total += n != nullptr ? n->entries : 0;
  return total;
}

bool bp_index_tree_cycle_over_threshold(const bp_index_tree* t, uint32_t cycle) {
  bp_index_tree_check(t, 1);
  const Node* leaf = leaf_of(t, cycle);
  // A cycle holding exactly its threshold is not over it yet.
  return leaf->entries > leaf->split_threshold;
}

// Depth is the mask bit count the halves would get, and each set bit in frequency_mask lowers the
// limit by one. With mask 0x07 the limit is 29: a cycle with 27 mask bits can split (28 < 29), one
// with 28 cannot.
bool bp_index_tree_can_split(const bp_index_tree* t, uint32_t cycle, uint8_t frequency_mask) {
  bp_index_tree_check(t, 1);
  uint32_t depth = leaf_of(t, cycle)->mask_bits + 1;
  return depth < 32u - static_cast<uint32_t>(std::popcount(frequency_mask));
}

bool bp_index_tree_is_deepest(bp_index_tree* t, uint32_t cycle) {
  bp_index_tree_check(t, 1);
  // Adds 1 to match measure_height, which counts the root as one level.
  uint64_t depth = leaf_of(t, cycle)->mask_bits + 1;
  if (depth != t->height) {
    t->height = measure_height(t->root);
    BV_ASSERT(depth <= t->height, "Node depth is bigger than tree depth.");
  }
  return depth == t->height;
}

// Returns BP_INDEX_TREE_NO_CYCLE for a lone root leaf, and also when the other side has been split
// further and is no single cycle.
uint32_t bp_index_tree_get_sibling(const bp_index_tree* t, uint32_t cycle) {
  bp_index_tree_check(t, 1);
  const Node* leaf = leaf_of(t, cycle);
  const Node* parent = parent_of(t, leaf);
  if (parent == nullptr) return BP_INDEX_TREE_NO_CYCLE;
  const Node* other = parent->left == leaf ? parent->right : parent->left;
  return other != nullptr && other->leaf ? other->cycle : BP_INDEX_TREE_NO_CYCLE;
}

uint64_t bp_index_tree_get_file_size(const bp_index_tree* t) {
  bp_index_tree_check(t, 1);
  return t->file_length;
}

void bp_index_tree_get_memory_usage(const bp_index_tree* t, bp_index_memory_usage* usage) {
  bp_index_tree_check(t, 1);
  usage->total += kNodeMemory * t->cycle_count;
}

// Picks a threshold between two percentages of the cycle capacity. The generator is seeded from
// the number alone, so the same number and settings give the same threshold again without storing
// it in the tree file, while different cycles are spread over the range.
uint64_t bp_index_split_threshold(const bp_settings_t* settings, uint32_t number) {
  uint64_t c = bp_cycle_settings_capacity(settings);
  auto percent = [&](uint32_t n) {
    int64_t p = bp_settings_get_int(settings, n);
    // Multiplies before dividing, so that the percentage is not rounded away. A zero or negative
    // setting counts as 0, which also keeps it from turning into a huge unsigned value.
    return p <= 0 ? uint64_t{0} : static_cast<uint64_t>(p) * c / 100;
  };
  uint64_t lo = percent(bp_index_setting::kMinSplitThreshold);
  // An upper setting below the lower one is raised to it; otherwise hi - lo would wrap.
  uint64_t hi = std::max(lo, percent(bp_index_setting::kMaxSplitThreshold));
  bv_random generator;
  bv_random_init(&generator, static_cast<uint64_t>(number) + 1);
  uint64_t u = bv_random_next(&generator);
  bv_random_finalise(&generator);
  // Scales a 32-bit u to the range without a division. With lo 100, hi 199 and u = 2^31, this is
  // 100 + (2^31 * 100 >> 32) = 150.
  return lo + ((u * (hi - lo + 1)) >> 32);
}

// ---- Changes ----

void bp_index_tree_set_cycle_entries(bp_index_tree* t, bv_log* log, uint32_t cycle, uint64_t count) {
  bp_index_tree_check(t, 1);
  Node* leaf = leaf_of(t, cycle);
  // The count is cut to the capacity because bp_index_tree_get_cycle_entries asserts that limit.
  if (count > capacity(t)) {
    BP_LOG(log, LOG_WARNING, "Index tree cycle count too high.");
    count = capacity(t);
  }
  leaf->entries = count;
}

// The cycle keeps its number for the half whose next bit is 1, and the half with 0 gets the next
// free number, which is returned. A cycle with 1 mask bit and mask 0x8000000000000000 becomes
// 0xC000000000000000 and 0x8000000000000000, both with 2 bits. Both leaves start with 0 entries:
// the caller still has to distribute the entries with split_entries and record the counts.
uint32_t bp_index_tree_split_cycle(bp_index_tree* t, bp_cycle* image) {
  bp_index_tree_check(t, 2);
  uint32_t a = bp_cycle_get_number(image);
  Node* leaf = leaf_of(t, a);
  uint32_t bits = leaf->mask_bits;
  uint64_t mask = leaf->mask;
  BV_ASSERT(bits < BP_INDEX_TREE_MAX_MASK_BITS, "Cycle cannot be split any deeper.");
  uint32_t r = t->cycle_count;
  Node* left = new_leaf(t, a, 0, bits + 1, mask | bit_at(63 - bits));
  // new_leaf computed this from the current settings; the cycle keeps the threshold it already
  // had.
  left->split_threshold = leaf->split_threshold;
  Node* right = new_leaf(t, r, 0, bits + 1, mask);
  // The old leaf node itself becomes the branch, so its parent's pointer, or root, stays valid.
  make_branch(leaf);
  leaf->left = left;
  leaf->right = right;
  t->cycles[a] = left;
  t->cycles.push_back(right);
  t->cycle_count += 1;
  t->node_count += 2;
  bp_cycle_set_mask_bits(image, left->mask_bits);
  bp_cycle_set_mask(image, left->mask);
  return r;
}

// Undoes a split: the left leaf absorbs its right sibling, which must be the last cycle, so that
// the numbers stay dense from 0. The merged leaf has one mask bit less, for example
// 0xC000000000000000 with 2 bits becomes 0x8000000000000000 with 1.
uint32_t bp_index_tree_merge_cycles(bp_index_tree* t, bp_cycle* left_image, bp_cycle* last_image) {
  bp_index_tree_check(t, 2);
  uint32_t a = bp_cycle_get_number(left_image);
  Node* left = leaf_of(t, a);
  Node* parent = parent_of(t, left);
  BV_ASSERT(parent != nullptr && parent->left == left, "Not a left leaf node.");
  uint32_t last = bp_cycle_get_number(last_image);
  BV_ASSERT(last == t->cycle_count - 1, "Not the last cycle number.");
  BV_ASSERT(parent->right == t->cycles[last], "Not the last cycle number.");
  // Threshold, bits and mask are taken now because the left node is deleted below.
  uint64_t threshold = left->split_threshold;
  uint32_t bits = left->mask_bits - 1;
  uint64_t mask = top_bits(left->mask, bits);
  t->cycles.pop_back();
  t->cycle_count -= 1;
  t->node_count -= 2;
  delete parent->left;
  delete parent->right;
  parent->left = nullptr;
  parent->right = nullptr;
  parent->leaf = true;
  parent->cycle = a;
  parent->split_threshold = threshold;
  // Uses what left_image holds at this moment, so entries that move in from last_image later are
  // not in this count.
  parent->entries = std::min<uint64_t>(bp_cycle_get_entry_count(left_image), capacity(t));
  parent->mask_bits = bits;
  parent->mask = mask;
  t->cycles[a] = parent;
  bp_cycle_set_mask_bits(left_image, bits);
  bp_cycle_set_mask(left_image, mask);
  return a;
}

// Places a cycle by the bits and mask given for it, in whatever order the calls come. Conflicts
// are not settled here: a cycle that loses its place, or finds none, is left NULL in the array for
// bp_index_tree_repair. Until then the tree may have holes and must not be walked by key.
void bp_index_tree_add_cycle(bp_index_tree* t, uint32_t a, uint32_t bits, uint64_t mask, uint64_t entries) {
  bp_index_tree_check(t, 2);
  BV_ASSERT(t->root != nullptr, "Call bp_index_tree_build() first.");
  BV_ASSERT(a != BP_INDEX_TREE_NO_CYCLE, "Illegal cycle number.");
  // A header deeper than any split makes is damaged; placed at the deepest
  // usable level it keeps what it can, and the repair fixes the rest.
  bits = std::min(bits, BP_INDEX_TREE_MAX_MASK_BITS);
  mask = top_bits(mask, bits);
  if (a >= t->cycle_count) {
    // Lower numbers not yet seen get NULL elements. The node count and file length are set to what
    // a complete tree of this size has: a = 4 gives 5 cycles, 9 nodes and 105 bytes.
    t->cycle_count = a + 1;
    t->cycles.resize(a + 1, nullptr);
    t->node_count = 2 * static_cast<uint64_t>(a + 1) - 1;
    t->file_length = kRecordSize * t->node_count + kFileOverhead;
  }
  // Clears the array element only if it points to this very node. A hole has no valid number and
  // is passed over.
  auto drop = [t](Node* n) {
    if (n->cycle < t->cycles.size() && t->cycles[n->cycle] == n) t->cycles[n->cycle] = nullptr;
  };
  if (t->cycles[a] != nullptr) {
    // Placed before (the one-cycle start of a rebuild): that leaf becomes a
    // hole, which a later placement or the repair fills.
    Node* old = t->cycles[a];
    old->cycle = BP_INDEX_TREE_NO_CYCLE;
    t->cycles[a] = nullptr;
  }
  Node* node = t->root;
  uint32_t depth = 1;
  for (;;) {
    BV_ASSERT(depth != 0, "Depth too shallow.");
    BV_ASSERT(depth <= 33, "Depth too deep!");
    if (depth == bits + 1) break;
    // A shallower leaf covers the range this cycle needs, so it gives way and becomes a branch;
    // its cycle is left to the repair.
    if (node->leaf) {
      drop(node);
      make_branch(node);
    }
    Node** child = (mask & bit_at(64 - depth)) != 0 ? &node->left : &node->right;
    // A new node is a branch without children until the next step down, or the assignment after
    // the loop, gives it its role.
    if (*child == nullptr) *child = new Node;
    node = *child;
    ++depth;
  }
  // Two cycles that claim the same place are settled in favour of the later call.
  if (node->leaf) {
    drop(node);
  } else if (!is_empty_branch(node)) {
    return;  // its place is taken by deeper cycles: the repair finds it one
  }
  node->leaf = true;
  node->cycle = a;
  node->entries = std::min(entries, capacity(t));
  node->split_threshold = bp_index_split_threshold(t->settings, a);
  node->mask_bits = bits;
  node->mask = mask;
  t->cycles[a] = node;
}

// Makes the tree complete in three steps: missing cycles fill holes, any still missing get half of
// a shallow leaf, and branches with one child are folded away. Returns in ascending order the
// cycles that were newly placed or whose range changed, since their images may no longer agree
// with the tree.
std::vector<uint32_t> bp_index_tree_repair(bp_index_tree* t, bv_log* log) {
  bp_index_tree_check(t, 2);
  BV_ASSERT(t->root != nullptr, "Can't rebuild empty tree.");
  std::set<uint32_t> changed;
  // Leaves that lost their cycle become missing children.
  if (t->root->leaf && t->root->cycle == BP_INDEX_TREE_NO_CYCLE) make_branch(t->root);
  std::vector<Node*> stack{t->root};
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    if (n->leaf) continue;
    for (Node** slot : {&n->left, &n->right}) {
      if (*slot == nullptr) continue;
      if ((*slot)->leaf && (*slot)->cycle == BP_INDEX_TREE_NO_CYCLE) {
        delete *slot;
        *slot = nullptr;
      } else {
        stack.push_back(*slot);
      }
    }
  }
  bool holes = true;
  for (uint32_t i = 0; i < t->cycle_count; ++i) {
    if (t->cycles[i] != nullptr) continue;
    if (holes) {
      // Breadth-first to the first branch missing a child.
      struct Item {
        Node* node;
        uint32_t depth;
        uint64_t path;
      };
      // Children are queued only when both exist, so the queue never holds NULL, and the first
      // hole found is among the shallowest.
      std::deque<Item> queue{{t->root, 0, 0}};
      bool placed = false;
      while (!queue.empty() && !placed) {
        Item item = queue.front();
        queue.pop_front();
        Node* n = item.node;
        if (n->leaf) continue;
        if (n->left == nullptr || n->right == nullptr) {
          bool left = n->left == nullptr;
          uint64_t path = left ? item.path | bit_at(63 - item.depth) : item.path;
          Node* leaf = new_leaf(t, i, 0, item.depth + 1, path);
          (left ? n->left : n->right) = leaf;
          t->cycles[i] = leaf;
          changed.insert(i);
          placed = true;
          break;
        }
        queue.push_back({n->left, item.depth + 1, item.path | bit_at(63 - item.depth)});
        queue.push_back({n->right, item.depth + 1, item.path});
      }
      if (placed) continue;
      // Splitting leaves below makes no new holes, so the search need not be repeated for the
      // remaining cycles.
      holes = false;
    }
    // No hole left: split the shallowest leaf.
    std::deque<Node*> queue{t->root};
    Node* found = nullptr;
    while (!queue.empty()) {
      Node* n = queue.front();
      queue.pop_front();
      if (n->leaf) {
        found = n;
        break;
      }
      BV_ASSERT(n->left != nullptr && n->right != nullptr, "These should not be NULL.");
      queue.push_back(n->left);
      queue.push_back(n->right);
    }
    BV_ASSERT(found != nullptr, "Did not find leaf node.");
    BV_ASSERT(found->mask_bits < BP_INDEX_TREE_MAX_MASK_BITS, "Depth too deep!");
    // The existing cycle keeps the half with bit 1, as in bp_index_tree_split_cycle, along with
    // its entry count. That count covers the former, wider range, so the cycle joins the changed
    // ones.
    Node* keep = new_leaf(t, found->cycle, found->entries, found->mask_bits + 1,
                          found->mask | bit_at(63 - found->mask_bits));
    keep->split_threshold = found->split_threshold;
    Node* fresh = new_leaf(t, i, 0, found->mask_bits + 1, found->mask);
    t->cycles[found->cycle] = keep;
    t->cycles[i] = fresh;
    changed.insert(found->cycle);
    changed.insert(i);
    // Must follow the lines above, because it wipes the number, entries and mask they read.
    make_branch(found);
    found->left = keep;
    found->right = fresh;
  }
  // Holes remain if there were fewer missing cycles than gaps. A leaf at path 101 without a
  // sibling then moves up to path 10, and place_leaves has to rewrite its bits and mask before the
  // level 3 check compares them.
  collapse(&t->root);
  place_leaves(t->root, 0, 0, &changed);
  // Counted afresh, as add_cycle set only the nominal number.
  t->node_count = count_nodes(t->root);
  t->height = 0;
  bp_index_tree_check(t, 3);
  if (changed.empty()) {
    BP_LOG(log, LOG_WARNING, "Index tree rebuilt.");
  } else {
    BP_LOG(log, LOG_WARNING, "Index tree rebuilt. Unfortunately %lu out of %u cycles were lost.",
           static_cast<unsigned long>(changed.size()), t->cycle_count);
  }
  return {changed.begin(), changed.end()};
}

// Visits the nodes breadth-first and gives the next position to the leftmost leaf below each node,
// unless it already has one. The root's leftmost leaf thus gets 0, and each branch then adds one
// position for its right side. The last position always falls on a right leaf whose sibling is a
// leaf too, as bp_index_tree_merge_cycles requires. The tree itself is not changed.
std::vector<bp_index_tree_leaf> bp_index_tree_list_leaves(const bp_index_tree* t, bool* ordered) {
  bp_index_tree_check(t, 2);
  BV_ASSERT(t->root != nullptr, "Tree should not be empty.");
  std::vector<bp_index_tree_leaf> list;
  list.reserve(t->cycle_count);
  std::vector<bool> seen(t->cycle_count, false);
  uint64_t distinct = 0;
  std::deque<const Node*> queue{t->root};
  *ordered = true;
  while (!queue.empty()) {
    const Node* n = queue.front();
    queue.pop_front();
    const Node* candidate = n;
    if (n->leaf) {
      BV_ASSERT(n->left == nullptr && n->right == nullptr, "Leaf node has one or more children.");
    } else {
      BV_ASSERT(n->left != nullptr && n->right != nullptr, "Branch node does not have both children.");
      queue.push_back(n->left);
      queue.push_back(n->right);
      candidate = n->left;
      while (!candidate->leaf) {
        BV_ASSERT(candidate->left != nullptr, "Branch node does not have both children.");
        candidate = candidate->left;
      }
    }
    BV_ASSERT(candidate->cycle < t->cycle_count, "Cycle number is too large.");
    if (seen[candidate->cycle]) continue;
    seen[candidate->cycle] = true;
    ++distinct;
    auto position = static_cast<uint32_t>(list.size());
    // The threshold goes with the new position, not the present number. If any of the two differ,
    // ordered turns false, which tells the caller that renumbering would change something.
    list.push_back({candidate->mask, candidate->cycle, position, bp_index_split_threshold(t->settings, position)});
    if (position != candidate->cycle) *ordered = false;
  }
  BV_ASSERT(list.size() == t->cycle_count, "Didn't record the correct number of cycles.");
  BV_ASSERT(distinct == t->cycle_count, "Didn't record each cycle once and only once.");
  return list;
}

// Gives each leaf the number in its record's position. The records must cover every position once,
// and their masks must come from the tree's present shape.
void bp_index_tree_renumber(bp_index_tree* t, const std::vector<bp_index_tree_leaf>& leaves) {
  bp_index_tree_check(t, 2);
  std::vector<bool> seen(t->cycle_count, false);
  uint64_t distinct = 0;
  for (const bp_index_tree_leaf& record : leaves) {
    BV_ASSERT(record.position < t->cycle_count, "Cycle number is too large.");
    BV_ASSERT(!seen[record.position], "Already seen cycle number %u.", record.position);
    seen[record.position] = true;
    ++distinct;
    // Looked up by mask, not by the old number, because the array is being overwritten during this
    // loop.
    Node* leaf = walk_to_leaf(t, record.mask);
    leaf->cycle = record.position;
    leaf->split_threshold = record.split_threshold;
    t->cycles[record.position] = leaf;
  }
  BV_ASSERT(distinct == t->cycle_count, "Didn't count each cycle once and only once.");
  bp_index_tree_check(t, 3);
}

// Appends the cycle numbers from the shallowest leaves to the deepest, left before right. Whatever
// out already holds stays in front.
void bp_index_tree_list_cycles_breadth_first(const bp_index_tree* t, std::deque<uint32_t>* out) {
  bp_index_tree_check(t, 2);
  BV_ASSERT(out != nullptr, "Queue should not be empty.");
  BV_ASSERT(t->root != nullptr, "Tree should not be empty.");
  std::deque<const Node*> queue{t->root};
  while (!queue.empty()) {
    const Node* n = queue.front();
    queue.pop_front();
    if (n->leaf) {
      BV_ASSERT(n->left == nullptr && n->right == nullptr, "Leaf node has one or more children.");
      out->push_back(n->cycle);
      continue;
    }
    BV_ASSERT(n->left != nullptr && n->right != nullptr, "Branch node does not have both children.");
    queue.push_back(n->left);
    queue.push_back(n->right);
  }
}

// ---- Cycle images ----

void bp_index_tree_init_cycle(const bp_index_tree* t, bp_cycle* image, uint32_t cycle) {
  bp_index_tree_check(t, 1);
  BV_ASSERT(image != nullptr, "Cycle is NULL!");
  const Node* leaf = leaf_of(t, cycle);
  // Takes the mask from the tree, so the image starts out agreeing with the leaf that owns the
  // cycle.
  bp_cycle_reset(image, t->settings, cycle, leaf->mask_bits, leaf->mask);
}

// Sorts the entries by the two leaves, so bp_index_tree_split_cycle must have run first. new_image
// is added to and not emptied here, so it should arrive empty for new_count to match it. The
// tree's own counts stay untouched; the caller passes the results to
// bp_index_tree_set_cycle_entries.
void bp_index_tree_split_entries(const bp_index_tree* t, bv_log* log, bp_cycle* image, bp_cycle* new_image,
                                 uint64_t* count, uint64_t* new_count) {
  bp_index_tree_check(t, 1);
  uint32_t a = bp_cycle_get_number(image);
  uint32_t r = bp_cycle_get_number(new_image);
  const Node* keep = leaf_of(t, a);
  const Node* moved = leaf_of(t, r);
  // The remaining entries are collected in a separate cycle, so the image is not modified while
  // its buckets are being read.
  bp_cycle* fresh = bp_cycle_create(t->settings, a, keep->mask_bits, keep->mask);
  *count = 0;
  *new_count = 0;
  bool dropped = false;
  for (uint32_t b = 0; b < bp_cycle_get_bucket_count(image); ++b) {
    bp_bucket* bucket = bp_cycle_get_bucket(image, b);
    // Goes through all slots instead of trusting the bucket's count, so entries behind a gap are
    // carried over too.
    for (const bp_cycle_entry& slot : bucket->slots) {
      bp_cycle_entry e = slot;
      if (e.cluster == BP_CLUSTER_NONE) continue;
      if (is_owner(keep, e.key)) {
        bp_cycle_add_entry(fresh, log, e.cluster, e.key);
        ++*count;
      } else if (is_owner(moved, e.key)) {
        bp_cycle_add_entry(new_image, log, e.cluster, e.key);
        ++*new_count;
      } else {
        // Neither half owns the key, so it did not belong to the cycle before the split either.
        dropped = true;
      }
    }
  }
  if (dropped) BP_LOG(log, LOG_WARNING, "Cycle %u body corrupt. Fixed.", a);
  bp_cycle_copy(image, fresh);
  bp_cycle_destroy(fresh);
}

namespace {

// Folds key and cluster into one value; the set still compares whole pairs, so a collision costs
// time but drops no entry.
struct PairHash {
  size_t operator()(const std::pair<uint64_t, uint32_t>& p) const {
    return std::hash<uint64_t>()(p.first * 0x9E3779B97F4A7C15ull ^ p.second);
  }
};

}  // namespace

// Brings an image into line with the tree and returns whether anything had to change. The tree
// decides the header and which keys belong; the image then decides the entry count, which is
// written back to the tree. A highest_cluster of 0xFFFFFFFF turns the cluster limit off, and
// report_counts affects only the log.
bool bp_index_tree_fix_cycle(bp_index_tree* t, bv_log* log, bp_cycle* image, bool report_counts,
                             uint32_t highest_cluster) {
  bp_index_tree_check(t, 1);
  uint32_t a = bp_cycle_get_number(image);
  Node* leaf = leaf_of(t, a);
  bool header_fixed = false;
  if (bp_cycle_get_mask_bits(image) != leaf->mask_bits || bp_cycle_get_mask(image) != leaf->mask) {
    BP_LOG(log, LOG_WARNING, "Cycle %u header corrupt. Fixed.", a);
    bp_cycle_set_mask_bits(image, leaf->mask_bits);
    bp_cycle_set_mask(image, leaf->mask);
    header_fixed = true;
  }
  bool corrupt = false;
  std::unordered_set<std::pair<uint64_t, uint32_t>, PairHash> seen;
  for (uint32_t b = 0; b < bp_cycle_get_bucket_count(image); ++b) {
    bp_bucket* bucket = bp_cycle_get_bucket(image, b);
    uint32_t occupied = 0;
    bool gap = false;
    for (bp_cycle_entry& slot : bucket->slots) {
      bp_cycle_entry e = slot;
      if (e.cluster == BP_CLUSTER_NONE) {
        // An empty slot must have a zero key as well, so a leftover key counts as damage.
        if (e.key != 0) {
          slot.key = 0;
          corrupt = true;
        }
        gap = true;
        continue;
      }
      // The order matters: a pair enters the set only after it has passed the other tests. The
      // same key with different clusters is kept; only an exact repeat is dropped.
      bool keep = (highest_cluster == 0xFFFFFFFFu || e.cluster <= highest_cluster) && is_owner(leaf, e.key) &&
                  seen.emplace(static_cast<uint64_t>(e.key), static_cast<uint32_t>(e.cluster)).second;
      if (!keep) {
        slot.key = 0;
        slot.cluster = BP_CLUSTER_NONE;
        corrupt = true;
        gap = true;
        continue;
      }
      ++occupied;
      // Entries must fill a bucket from the front. With slots A, empty, B and a count of 2, the
      // count test below would pass, and only this line notices the gap.
      if (gap) corrupt = true;
    }
    if (occupied != bucket->count) corrupt = true;
  }
  uint64_t count = 0;
  if (corrupt) {
    BP_LOG(log, LOG_WARNING, "Cycle %u body corrupt. Fixed.", a);
    // The loop above only clears bad slots; the rebuild then puts the image in order again and
    // returns the number of entries left.
    count = bp_cycle_rebuild(image, log, t->settings);
  } else {
    count = bp_cycle_get_entry_count(image);
  }
  bool count_fixed = false;
  // Counts as a fix even when the image was sound, since the tree's number was out of date.
  if (count != leaf->entries) {
    if (report_counts) BP_LOG(log, LOG_DEBUG, "Cycle %u had unexpected entry count. Fixed.", a);
    bp_index_tree_set_cycle_entries(t, log, a, count);
    count_fixed = true;
  }
  return header_fixed || corrupt || count_fixed;
}
