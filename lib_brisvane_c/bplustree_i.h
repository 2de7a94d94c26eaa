// B+ tree internals shared by the tree's modules (bplustree*.cpp): the tree
// and node records, node references, and the inner steps of search, cache
// and flush. Every function here requires the tree's mutex held, except
// where a rebuild fills its destination (bplustree_verify.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/bplustree.h"

struct bv_cache_lib;
struct bv_cache_reference;
struct bv_disk_stash;
struct bv_mutex;

// One node in memory. Elements are kept in their on-disk layout, ascending:
// key, u32 serial, u64 value (little-endian) and, in leaves, user data, so a
// node block is the header, a copy of the elements and the digest.
struct bv_bplus_node {
  uint32_t magic1;
  uint64_t index;
  uint64_t left;
  uint64_t right;
  uint32_t level;
  bool modified;    // changed since the last flush; its cache entry is locked
  bool on_disk;     // its block holds it (read from or written to the stash)
  uint32_t slots_used;  // most elements it ever held at once
  uint32_t count;
  uint32_t capacity;      // leaf order, or internal order + 1
  uint32_t element_size;  // key width + 12 (+ user-data length in leaves)
  uint8_t* elements;      // capacity x element_size bytes, after the record
  uint32_t magic2;
};

// The header fields a flush writes; kept twice, for the tree as it stands
// and as last flushed.
struct bv_bplus_header {
  uint32_t version;
  uint64_t generation;
  uint64_t root;
  uint64_t leaf;
  uint32_t levels;
  uint32_t internal_order;
  uint32_t leaf_order;
  uint16_t key_width;
  uint16_t user_data_length;
  uint16_t reserved;
  uint8_t reserved_tail[33];
};

struct bv_bplustree {
  uint32_t magic1;
  std::string display_name;
  std::string base_name;
  bv_bplus_header h;
  uint64_t max_depth;
  uint32_t flush_mode;
  bv_disk_stash* stash;
  bv_cache_lib* leaf_cache;
  bv_cache_lib* internal_cache;
  uint64_t leaf_hits, internal_hits, leaf_misses, internal_misses, leaf_churn, internal_churn;
  bv_io_stat* stat;
  bool clean;
  bool header_dirty;  // emptied by a deletion, not yet flushed
  bool rebuild_mode;
  bv_bplus_node* rebuild_leaf;
  bv_cache_reference* rebuild_reference;
  bv_mutex* mutex;
  // Recovery: the root, leaf index and levels of the last flush, whether
  // the stash's free lists changed since its last commit, and how many
  // finished operations left changes that no flush has written yet.
  uint64_t flushed_root;
  uint64_t flushed_leaf;
  uint32_t flushed_levels;
  bool stash_changed;
  uint64_t unflushed_operations;
  // The running operation marked, created or freed a node or changed the
  // header: a failure must then return to the last flushed state; one that
  // changed nothing leaves earlier operations' changes alone.
  bool operation_changed;
  uint64_t flush_cap;  // most dirty nodes one journal takes
  // The main file's header as last read or written: its magic was clean,
  // and its generation.
  bool disk_clean;
  uint64_t disk_generation;
  bool leaf_cache_grown;
  bool internal_cache_grown;
  std::vector<uint8_t> scratch;  // one node block
  bv_log* log;                   // the running operation's
  uint32_t magic2;
};

namespace bpt {

// Holds the tree's mutex for one public operation and lends the inner steps
// the operation's log.
class TreeLock {
 public:
  TreeLock(bv_bplustree* t, bv_log* log);
  ~TreeLock();
  TreeLock(const TreeLock&) = delete;
  TreeLock& operator=(const TreeLock&) = delete;

 private:
  bv_bplustree* t_;
};

inline constexpr uint32_t kNodeHeader = 24;
inline constexpr uint32_t kDigest = 16;
inline constexpr uint32_t kAnySerial = 0;
inline constexpr uint32_t kLastSerial = 0xffffffffu;

// ---- Records and checks (bplustree.cpp) ----

void check_tree(const bv_bplustree* t);
void check_node(const bv_bplus_node* n);
// 211 with finding and "B+ tree corruption detected.".
[[nodiscard]] error_stack* corrupt(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A stash error keeps its lines and gets the tree's code.
[[nodiscard]] error_stack* recode_stash(error_stack* error);
// The "B+ tree not repaired." error when the tree has no files.
[[nodiscard]] error_stack* need_files(const bv_bplustree* t);
std::string hex_key(const uint8_t* key, uint32_t width);

inline bool is_leaf(const bv_bplus_node* n) { return n->level == 1; }
uint32_t order_of(const bv_bplustree* t, uint32_t level);
uint32_t minimum_of(const bv_bplustree* t, const bv_bplus_node* n);
bv_bplus_node* node_make(const bv_bplustree* t, uint32_t level, uint64_t index);
void node_destroy(bv_bplus_node* n);
inline uint8_t* elem(const bv_bplus_node* n, uint32_t i) { return n->elements + uint64_t{i} * n->element_size; }
inline const uint8_t* key_of(const bv_bplus_node* n, uint32_t i) { return elem(n, i); }
uint32_t serial_of(const bv_bplustree* t, const bv_bplus_node* n, uint32_t i);
uint64_t value_of(const bv_bplustree* t, const bv_bplus_node* n, uint32_t i);
uint8_t* user_data_of(const bv_bplustree* t, const bv_bplus_node* n, uint32_t i);
void set_serial(const bv_bplustree* t, bv_bplus_node* n, uint32_t i, uint32_t serial);
void set_value(const bv_bplustree* t, bv_bplus_node* n, uint32_t i, uint64_t value);
// Opens a gap at i and fills key, serial, value, user data (leaves; NULL
// gives zeros). A full node is an assertion ("Node overflow.").
void insert_element(const bv_bplustree* t, bv_bplus_node* n, uint32_t i, const uint8_t* key, uint32_t serial,
                    uint64_t value, const uint8_t* user_data);
void remove_element(bv_bplus_node* n, uint32_t i);
// Moves count elements starting at from of src to position to of dst.
void move_elements(bv_bplus_node* dst, uint32_t to, bv_bplus_node* src, uint32_t from, uint32_t count);
// Compares (key, serial) with element i: <0, 0, >0.
int compare(const bv_bplustree* t, const uint8_t* key, uint32_t serial, const bv_bplus_node* n, uint32_t i);
// The node block of n into block (node size bytes, digest included).
void node_encode(const bv_bplustree* t, const bv_bplus_node* n, uint8_t* block, uint32_t node_size);
// A node from a node block read for index at level (digest, level and
// count checked, then the strict light check).
[[nodiscard]] error_stack* node_decode(const bv_bplustree* t, const uint8_t* block, uint32_t node_size,
                                       uint32_t level, uint64_t index, bv_bplus_node** out);
// Node checks (bplustree_verify.cpp): the light check, strict or not.
[[nodiscard]] error_stack* node_verify_light(const bv_bplustree* t, const bv_bplus_node* n, bool strict);

// ---- Node references and the caches (bplustree_cache.cpp) ----

// Holds one cache reference; the node cannot be evicted meanwhile.
class NodeRef {
 public:
  NodeRef() = default;
  NodeRef(bv_cache_reference* reference, bv_bplus_node* node) : reference_(reference), node_(node) {}
  ~NodeRef() { release(); }
  NodeRef(NodeRef&& other) noexcept
      : reference_(std::exchange(other.reference_, nullptr)), node_(std::exchange(other.node_, nullptr)) {}
  NodeRef& operator=(NodeRef&& other) noexcept {
    if (this != &other) {
      release();
      reference_ = std::exchange(other.reference_, nullptr);
      node_ = std::exchange(other.node_, nullptr);
    }
    return *this;
  }
  NodeRef(const NodeRef&) = delete;
  NodeRef& operator=(const NodeRef&) = delete;

  bv_bplus_node* node() const { return node_; }
  bv_bplus_node* operator->() const { return node_; }
  explicit operator bool() const { return node_ != nullptr; }
  bv_cache_reference* reference() const { return reference_; }
  // A second reference to the same node.
  NodeRef copy() const;
  void release();
  // Gives up the reference without releasing it (the caller took it over).
  bv_cache_reference* detach() {
    node_ = nullptr;
    return std::exchange(reference_, nullptr);
  }

 private:
  bv_cache_reference* reference_ = nullptr;
  bv_bplus_node* node_ = nullptr;
};

bv_cache_lib* cache_of(const bv_bplustree* t, uint32_t level);
// The node at index (read and checked when not cached). Index 0 gives an
// empty reference and no error; an index outside the stash's node blocks,
// or a cached node of another level, is 211.
[[nodiscard]] error_stack* node_get(bv_bplustree* t, uint32_t level, uint64_t index, NodeRef* out);
// As node_get for a link that must name a node: index 0 is 211 too.
[[nodiscard]] error_stack* node_get_required(bv_bplustree* t, uint32_t level, uint64_t index, NodeRef* out);
void node_create_new(bv_bplustree* t, uint32_t level, NodeRef* out);
void mark_modified(bv_bplustree* t, const NodeRef& ref);
// Gives the block back, drops the entry, frees the node; ref ends empty.
void node_free(bv_bplustree* t, NodeRef* ref);
// Frees every cached node (dirty and referenced ones too) unwritten.
void drop_all_nodes(bv_bplustree* t);
// Writes the dirty nodes and the header in one commit unless the flush
// rules let it skip. A failed commit leaves the nodes dirty; *commit_failed
// (optional) tells it from the other failures.
[[nodiscard]] error_stack* flush(bv_bplustree* t, bool clean_magic, bool defer, bv_log* log, uint64_t* bytes,
                                 bool* commit_failed = nullptr);
// Ends a changing operation: flushes, or on error (also a failed flush)
// discards every unflushed change. Returns the operation's outcome.
[[nodiscard]] error_stack* finish_operation(bv_bplustree* t, error_stack* error, bool defer, bv_log* log);
// Rebuild phase helper: flushes when the dirty nodes near one journal's
// limit, so a long run of appends never outgrows a batch.
[[nodiscard]] error_stack* flush_if_heavy(bv_bplustree* t, bv_log* log);
uint64_t node_memory(const bv_bplustree* t, uint32_t level);

// ---- Files (bplustree.cpp) ----

void write_header(const bv_bplustree* t, uint8_t* out, uint32_t magic);
// Closes the stash and opens it again from disk (last commit), without
// touching the files; on failure the tree is left without files.
[[nodiscard]] error_stack* reload_stash(bv_bplustree* t, bv_log* log);
[[nodiscard]] error_stack* reopen_files(bv_bplustree* t, const char* journal_affinity, bv_log* log);

// ---- Search (bplustree_search.cpp) ----

struct Found {
  NodeRef leaf;        // the leaf reached (empty for an empty tree)
  bool has = false;    // an element was found
  uint32_t pos = 0;    // its position in leaf
  bool exact = false;  // it is (key, serial), or key's first for serial 0
  uint32_t highest_lower = 0;
};

// In-node search: first element at or after (key, serial) (serial 0: key's
// first). has is false past the end, or, without or_next, when no exact
// match.
void node_search(const bv_bplustree* t, const bv_bplus_node* n, const uint8_t* key, uint32_t serial, bool or_next,
                 bool* has, uint32_t* pos, bool* exact, uint32_t* highest_lower);
[[nodiscard]] error_stack* search(bv_bplustree* t, const uint8_t* key, uint32_t serial, bool or_next, Found* out);
// The element after (leaf, pos), crossing to the right neighbour; has false
// at the tree's end. The crossing checks order.
[[nodiscard]] error_stack* advance_one_element(bv_bplustree* t, NodeRef* node, uint32_t* pos, bool* has);
[[nodiscard]] error_stack* retreat_one_element(bv_bplustree* t, NodeRef* node, uint32_t* pos, bool* has);
// Leftmost leaf (empty ref for an empty tree).
[[nodiscard]] error_stack* leftmost_leaf(bv_bplustree* t, NodeRef* out);
// Removes element pos of leaf (held by ref) with rebalancing; *value gets
// its value. The caller finishes the operation.
[[nodiscard]] error_stack* remove_located(bv_bplustree* t, NodeRef leaf, uint32_t pos, uint64_t* value);
[[nodiscard]] error_stack* count_elements_locked(bv_bplustree* t, uint64_t* count);
// Parent of n: parent reference and position of n's element; none for the
// root. With check, the element must carry n's last key and serial.
[[nodiscard]] error_stack* node_get_parent(bv_bplustree* t, const bv_bplus_node* n, bool check, NodeRef* parent,
                                           uint32_t* pos);
[[nodiscard]] error_stack* propagate_largest(bv_bplustree* t, NodeRef n);

}  // namespace bpt
