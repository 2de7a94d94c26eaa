// Tree files: the header, node records and blocks, and the life of a tree
// (create, open with journal reconciliation, reopen, detach, close).
//
// Open reconciles the header in the main file with the copy in the journal
// the last commit left: equal generations mean the last flush landed; a
// higher journal generation means a flush was cut after its journal was
// written, and the journal is applied. The stash is opened with its own
// repair on, so a main header torn by a cut is restored from the journal
// too. Orders and widths read from a header are checked against the node
// size before anything is decoded with them.
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "lib_brisvane_c/bplustree_i.h"
#include "lib_brisvane_c/bv_cache_lib.h"
#include "lib_brisvane_c/bv_disk_stash.h"
#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/misc.h"
#include "lib_brisvane_c/sf_md5.h"

namespace {

constexpr uint32_t kMagic1 = 0xab1ab2a1u;
constexpr uint32_t kMagic2 = 0xbc123455u;
constexpr uint32_t kDeadMagic1 = 0x54e54d5eu;
constexpr uint32_t kDeadMagic2 = 0x43edcbaau;
constexpr uint32_t kNodeMagic1 = 0xa5321ff1u;
constexpr uint32_t kNodeMagic2 = 0x5321456au;

constexpr uint32_t kVersion = 1;
constexpr uint32_t kMagicUnclean = 0x5ec2a828u;
constexpr uint32_t kOldMagics[] = {0x24fa26ceu, 0xc370735eu};
constexpr uint32_t kNewMagics[] = {0x823eb98bu, 0xc715144du, 0xdb90c506u, 0xf167aa6eu};

constexpr uint32_t kMinFreeCapacity = 10;
constexpr uint32_t kInitialFreeBlocks = 10;

using bpt::corrupt;

struct HeaderRead {
  bv_bplus_header h = {};
  bool clean = false;
  uint64_t max_depth = 0;
};

uint32_t get32(const uint8_t* p) { return static_cast<uint32_t>(en_get_le(p, 4)); }

// Reads an 84-byte tree header for a stash of node_size blocks.
error_stack* read_header(const block_t* bytes, bool journal_existed, const char* display_name, uint32_t node_size,
                         bv_log* log, HeaderRead* out) {
  if (bytes == nullptr || bytes->length != BV_BPLUSTREE_HEADER_SIZE) return corrupt("B+ Tree header size mismatch.");
  const auto* p = static_cast<const uint8_t*>(bytes->address);
  bv_bplus_header& h = out->h;
  uint32_t magic = get32(p);
  h.version = get32(p + 4);
  h.root = en_get_le(p + 8, 8);
  h.leaf = en_get_le(p + 16, 8);
  h.levels = get32(p + 24);
  h.internal_order = get32(p + 28);
  h.leaf_order = get32(p + 32);
  h.key_width = static_cast<uint16_t>(en_get_le(p + 36, 2));
  h.user_data_length = static_cast<uint16_t>(en_get_le(p + 38, 2));
  h.reserved = static_cast<uint16_t>(en_get_le(p + 40, 2));
  h.generation = en_get_le(p + 43, 8);
  std::memcpy(h.reserved_tail, p + 51, sizeof h.reserved_tail);
  if (p[42] != 0) return corrupt("B+ Tree header contains invalid data.");

  out->clean = false;
  if (magic == BV_BPLUSTREE_MAGIC_CLEAN) {
    out->clean = true;
    if (h.version > kVersion) return errstack_create(BV_BPLUSTREE_TOO_NEW, "B+ tree version too new.");
    if (!journal_existed && h.generation != 0) {
      BV_LOG(log, LOG_WARNING, "%s appears valid, however expected journal was empty or not present.",
             display_name);
    }
  } else if (magic == BV_BPLUSTREE_MAGIC_OPEN) {
    if (!journal_existed) return corrupt("B+ tree not shut down correctly, may be corrupt.");
  } else if (magic == kMagicUnclean) {
    return corrupt("B+ tree not shut down correctly, may be corrupt.");
  } else if (magic == kOldMagics[0] || magic == kOldMagics[1]) {
    return errstack_create(BV_BPLUSTREE_TOO_OLD, "B+ tree too old.");
  } else if (magic == kNewMagics[0] || magic == kNewMagics[1] || magic == kNewMagics[2] || magic == kNewMagics[3]) {
    return errstack_create(BV_BPLUSTREE_TOO_NEW, "B+ tree too new.");
  } else {
    return corrupt("B+ tree header magic number corrupt.");
  }

  // Node decoding and the depth bound rely on these; a header that
  // disagrees with its own node size is damaged.
  if (h.key_width < 4 || h.internal_order < 4 || h.leaf_order < 4 ||
      h.internal_order != bv_bplustree_internal_order(node_size, h.key_width, nullptr) ||
      h.leaf_order != bv_bplustree_leaf_order(node_size, h.key_width, h.user_data_length, nullptr)) {
    return corrupt("B+ Tree header orders do not fit the node size.");
  }
  out->max_depth = bv_bplustree_max_depth(h.internal_order, h.leaf_order);
  if (h.levels != 0) {
    if (h.root == 0) return corrupt("B+ tree not empty with no root node.");
    if (h.levels > out->max_depth) return corrupt("B+ tree too many levels.");
  }
  return nullptr;
}

// Largest number of dirty nodes whose batch the stash still journals, less
// what one operation may add after the flush rule let it pass.
uint64_t compute_flush_cap(uint32_t node_size, uint32_t header_blocks, uint64_t max_depth) {
  // Room for the overflow free lists the same batch may change: one per
  // list's worth of freed or taken blocks, and a few more.
  uint64_t per_list = node_size > 64 ? (node_size - 40) / 8 : 1;
  auto overflow_room = [&](uint64_t nodes) { return nodes / per_list + 4; };
  uint64_t lo = 0;
  uint64_t hi = BV_DISK_STASH_JOURNAL_LIMIT / node_size + 1;
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo + 1) / 2;
    if (bv_disk_stash_journal_length(node_size, header_blocks, mid + overflow_room(mid)) <=
        BV_DISK_STASH_JOURNAL_LIMIT) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  uint64_t slack = 3 * max_depth + 8;
  if (lo > 2 * slack) return lo - slack;
  return lo / 2 > 0 ? lo / 2 : 1;
}

bv_bplustree* make_tree(const char* display_name, bv_io_stat* stat) {
  auto* t = new (mem_alloc(sizeof(bv_bplustree))) bv_bplustree{};
  t->magic1 = kMagic1;
  t->display_name = display_name != nullptr ? display_name : "";
  t->h.version = kVersion;
  t->flush_mode = BV_BPLUSTREE_FLUSH_EAGER;
  t->stat = stat;
  t->clean = true;
  t->mutex = bv_mutex_create("BplusTree", false, kBvMutexRankNone);
  t->magic2 = kMagic2;
  return t;
}

void free_tree(bv_bplustree* t) {
  if (t->rebuild_reference != nullptr) {
    bv_cache_lib_reference_release(t->rebuild_reference);
    t->rebuild_reference = nullptr;
  }
  if (t->leaf_cache != nullptr || t->internal_cache != nullptr) bpt::drop_all_nodes(t);
  if (t->leaf_cache != nullptr) bv_cache_lib_destroy(t->leaf_cache);
  if (t->internal_cache != nullptr) bv_cache_lib_destroy(t->internal_cache);
  t->leaf_cache = nullptr;
  t->internal_cache = nullptr;
  t->magic1 = kDeadMagic1;
  t->magic2 = kDeadMagic2;
  bv_mutex_destroy_free(t->mutex);
  t->~bv_bplustree();
  mem_free(t);
}

void destroy_blocks(block_t* a, block_t* b) {
  if (a != nullptr) block_destroy(a);
  if (b != nullptr) block_destroy(b);
}

}  // namespace

// ---- Sizes ----

uint32_t bv_bplustree_internal_order(uint32_t node_size, uint32_t key_width, uint32_t* remainder) {
  uint64_t room = node_size >= 40 ? node_size - 40 : 0;
  uint64_t e = uint64_t{key_width} + 12;
  if (remainder != nullptr) *remainder = static_cast<uint32_t>(room % e);
  return static_cast<uint32_t>(room / e);
}

uint32_t bv_bplustree_leaf_order(uint32_t node_size, uint32_t key_width, uint32_t user_data_length,
                                 uint32_t* remainder) {
  uint64_t room = node_size >= 40 ? node_size - 40 : 0;
  uint64_t e = uint64_t{key_width} + user_data_length + 12;
  if (remainder != nullptr) *remainder = static_cast<uint32_t>(room % e);
  return static_cast<uint32_t>(room / e);
}

uint32_t bv_bplustree_min_node_size(uint32_t key_width, uint32_t user_data_length) {
  return 4 * (key_width + user_data_length + 12) + 40;
}

uint64_t bv_bplustree_max_depth(uint32_t internal_order, uint32_t leaf_order) {
  if (internal_order < 4 || leaf_order < 4) return 0;
  double leaves = std::floor(leaf_order / 2.0);
  double fan = std::ceil(internal_order / 2.0);
  return static_cast<uint64_t>(std::ceil(std::log(4294967295.0 / leaves) / std::log(fan)));
}

// ---- Records ----

namespace bpt {

TreeLock::TreeLock(bv_bplustree* t, bv_log* log) : t_(t) {
  check_tree(t);
  bv_mutex_lock(t->mutex);
  t->log = log;
  t->operation_changed = false;
}

TreeLock::~TreeLock() {
  t_->log = nullptr;
  bv_mutex_unlock(t_->mutex);
}

void check_tree(const bv_bplustree* t) {
  if (t == nullptr) BV_FAIL("B+ tree is NULL.");
  if (t->magic1 != kMagic1) BV_FAIL("B+ tree header magic number wrong.");
  if (t->magic2 != kMagic2) BV_FAIL("B+ tree trailer magic number wrong.");
}

void check_node(const bv_bplus_node* n) {
  if (n == nullptr) BV_FAIL("B+ node is NULL.");
  if (n->magic1 != kNodeMagic1) BV_FAIL("B+ node header magic number wrong.");
  if (n->magic2 != kNodeMagic2) BV_FAIL("B+ node trailer magic number wrong.");
}

error_stack* corrupt(const char* format, ...) {
  va_list args;
  va_start(args, format);
  error_stack* error = errstack_create_va(BV_BPLUSTREE_CORRUPT, format, args);
  va_end(args);
  errstack_add(error, "B+ tree corruption detected.");
  return error;
}

error_stack* recode_stash(error_stack* error) {
  if (error == nullptr) return nullptr;
  switch (errstack_code(error)) {
    case 602: errstack_set_code(error, BV_BPLUSTREE_WRITE_FAILED); break;
    case 603: errstack_set_code(error, BV_BPLUSTREE_READ_FAILED); break;
    case 604: errstack_set_code(error, BV_BPLUSTREE_NO_SPACE); break;
    case 605: errstack_set_code(error, BV_BPLUSTREE_NO_MEMORY); break;
    default: errstack_set_code(error, BV_BPLUSTREE_CORRUPT); break;
  }
  return error;
}

error_stack* need_files(const bv_bplustree* t) {
  if (t->stash != nullptr) return nullptr;
  return errstack_create(BV_BPLUSTREE_NOT_REPAIRED, "B+ tree not repaired.");
}

std::string hex_key(const uint8_t* key, uint32_t width) {
  std::string text(2 * size_t{width}, '\0');
  misc_bintohex(key, width, text.data(), text.size());
  return text;
}

uint32_t order_of(const bv_bplustree* t, uint32_t level) {
  return level == 1 ? t->h.leaf_order : t->h.internal_order;
}

uint32_t minimum_of(const bv_bplustree* t, const bv_bplus_node* n) {
  if (n->index == t->h.root) return is_leaf(n) ? 1 : 2;
  return is_leaf(n) ? t->h.leaf_order / 2 : (t->h.internal_order + 1) / 2;
}

bv_bplus_node* node_make(const bv_bplustree* t, uint32_t level, uint64_t index) {
  if (level == 0) BV_FAIL("Called with invalid level.");
  bool leaf = level == 1;
  uint32_t capacity = leaf ? t->h.leaf_order : t->h.internal_order + 1;
  uint32_t size = uint32_t{t->h.key_width} + 12 + (leaf ? t->h.user_data_length : 0);
  size_t record = (sizeof(bv_bplus_node) + 15) / 16 * 16;
  auto* bytes = static_cast<uint8_t*>(mem_alloc(record + size_t{capacity} * size));
  auto* n = new (bytes) bv_bplus_node{};
  n->magic1 = kNodeMagic1;
  n->index = index;
  n->level = level;
  n->capacity = capacity;
  n->element_size = size;
  n->elements = bytes + record;
  n->magic2 = kNodeMagic2;
  return n;
}

void node_destroy(bv_bplus_node* n) {
  check_node(n);
  n->magic1 = 0;
  n->magic2 = 0;
  mem_free(n);
}

uint32_t serial_of(const bv_bplustree* t, const bv_bplus_node* n, uint32_t i) {
  return static_cast<uint32_t>(en_get_le(elem(n, i) + t->h.key_width, 4));
}

uint64_t value_of(const bv_bplustree* t, const bv_bplus_node* n, uint32_t i) {
  return en_get_le(elem(n, i) + t->h.key_width + 4, 8);
}

uint8_t* user_data_of(const bv_bplustree* t, const bv_bplus_node* n, uint32_t i) {
  return elem(n, i) + t->h.key_width + 12;
}

void set_serial(const bv_bplustree* t, bv_bplus_node* n, uint32_t i, uint32_t serial) {
  en_put_le(elem(n, i) + t->h.key_width, 4, serial);
}

void set_value(const bv_bplustree* t, bv_bplus_node* n, uint32_t i, uint64_t value) {
  en_put_le(elem(n, i) + t->h.key_width + 4, 8, value);
}

void insert_element(const bv_bplustree* t, bv_bplus_node* n, uint32_t i, const uint8_t* key, uint32_t serial,
                    uint64_t value, const uint8_t* user_data) {
  if (n->count >= n->capacity) BV_FAIL("Node overflow.");
  if (i > n->count) BV_FAIL("Element position out of range.");
  std::memmove(elem(n, i + 1), elem(n, i), size_t{n->count - i} * n->element_size);
  std::memcpy(elem(n, i), key, t->h.key_width);
  set_serial(t, n, i, serial);
  set_value(t, n, i, value);
  if (is_leaf(n) && t->h.user_data_length != 0) {
    if (user_data != nullptr) {
      std::memcpy(user_data_of(t, n, i), user_data, t->h.user_data_length);
    } else {
      std::memset(user_data_of(t, n, i), 0, t->h.user_data_length);
    }
  } else if (!is_leaf(n) && user_data != nullptr) {
    BV_FAIL("Attempt to set user data for internal element.");
  }
  ++n->count;
  if (n->count > n->slots_used) n->slots_used = n->count;
}

void remove_element(bv_bplus_node* n, uint32_t i) {
  if (i >= n->count) BV_FAIL("Element position out of range.");
  std::memmove(elem(n, i), elem(n, i + 1), size_t{n->count - i - 1} * n->element_size);
  --n->count;
}

void move_elements(bv_bplus_node* dst, uint32_t to, bv_bplus_node* src, uint32_t from, uint32_t count) {
  if (dst->element_size != src->element_size) BV_FAIL("Moving elements between levels.");
  if (dst->count + count > dst->capacity) BV_FAIL("Node overflow.");
  if (from + count > src->count || to > dst->count) BV_FAIL("Element position out of range.");
  std::memmove(elem(dst, to + count), elem(dst, to), size_t{dst->count - to} * dst->element_size);
  std::memcpy(elem(dst, to), elem(src, from), size_t{count} * src->element_size);
  std::memmove(elem(src, from), elem(src, from + count), size_t{src->count - from - count} * src->element_size);
  dst->count += count;
  src->count -= count;
  if (dst->count > dst->slots_used) dst->slots_used = dst->count;
}

int compare(const bv_bplustree* t, const uint8_t* key, uint32_t serial, const bv_bplus_node* n, uint32_t i) {
  int c = std::memcmp(key, key_of(n, i), t->h.key_width);
  if (c != 0) return c;
  uint32_t s = serial_of(t, n, i);
  return serial < s ? -1 : serial > s ? 1 : 0;
}

void node_encode(const bv_bplustree* t, const bv_bplus_node* n, uint8_t* block, uint32_t node_size) {
  check_node(n);
  uint64_t used = uint64_t{n->count} * n->element_size;
  if (used + kNodeHeader + kDigest > node_size) BV_FAIL("Data block too small for node!");
  (void)t;
  en_put_le(block, 8, n->left);
  en_put_le(block + 8, 8, n->right);
  en_put_le(block + 16, 4, n->level);
  en_put_le(block + 20, 4, n->count);
  std::memcpy(block + kNodeHeader, n->elements, used);
  std::memset(block + kNodeHeader + used, 0, node_size - kNodeHeader - used - kDigest);
  sf_md5_seal(block, node_size);
}

error_stack* node_decode(const bv_bplustree* t, const uint8_t* block, uint32_t node_size, uint32_t level,
                         uint64_t index, bv_bplus_node** out) {
  *out = nullptr;
  if (!sf_md5_check_sealed(block, node_size)) return corrupt("B+ tree node deserialize failed.");
  if (get32(block + 16) != level) return corrupt("Deserializing B+ node with wrong level.");
  uint32_t count = get32(block + 20);
  if (count == 0 || count > order_of(t, level)) return corrupt("Deserializing B+ node with invalid element count.");
  bv_bplus_node* n = node_make(t, level, index);
  n->left = en_get_le(block, 8);
  n->right = en_get_le(block + 8, 8);
  n->count = count;
  n->slots_used = count;
  std::memcpy(n->elements, block + kNodeHeader, size_t{count} * n->element_size);
  error_stack* error = node_verify_light(t, n, true);
  if (error != nullptr) {
    node_destroy(n);
    return error;
  }
  *out = n;
  return nullptr;
}

// ---- Header and files ----

void write_header(const bv_bplustree* t, uint8_t* p, uint32_t magic) {
  std::memset(p, 0, BV_BPLUSTREE_HEADER_SIZE);
  en_put_le(p, 4, magic);
  en_put_le(p + 4, 4, t->h.version);
  en_put_le(p + 8, 8, t->h.root);
  en_put_le(p + 16, 8, t->h.leaf);
  en_put_le(p + 24, 4, t->h.levels);
  en_put_le(p + 28, 4, t->h.internal_order);
  en_put_le(p + 32, 4, t->h.leaf_order);
  en_put_le(p + 36, 2, t->h.key_width);
  en_put_le(p + 38, 2, t->h.user_data_length);
  en_put_le(p + 40, 2, t->h.reserved);
  en_put_le(p + 43, 8, t->h.generation);
  std::memcpy(p + 51, t->h.reserved_tail, sizeof t->h.reserved_tail);
}

namespace {

// Takes over a stash just opened and the header read for it.
void adopt(bv_bplustree* t, bv_disk_stash* stash, const HeaderRead& read) {
  t->h = read.h;
  t->clean = read.clean;
  t->max_depth = read.max_depth;
  t->stash = stash;
  t->flushed_root = t->h.root;
  t->flushed_leaf = t->h.leaf;
  t->flushed_levels = t->h.levels;
  t->stash_changed = false;
  t->disk_clean = read.clean;
  t->disk_generation = read.h.generation;
  t->flush_cap = compute_flush_cap(bv_disk_stash_block_size(stash), bv_disk_stash_header_blocks(stash), t->max_depth);
}

error_stack* open_stash(bv_bplustree* t, const char* journal_affinity, bv_log* log, bv_disk_stash** stash,
                        block_t** main_header, bool* journal_existed, bool* journal_used, block_t** journal_header) {
  return recode_stash(bv_disk_stash_open(journal_affinity, t->base_name.c_str(), true,
                                         static_cast<uint32_t>(t->max_depth), 0, t->display_name.c_str(), t->stat,
                                         log, stash, main_header, journal_existed, journal_used, journal_header));
}

}  // namespace

error_stack* reopen_files(bv_bplustree* t, const char* journal_affinity, bv_log* log) {
  const char* name = t->display_name.c_str();
  bv_disk_stash* stash = nullptr;
  block_t* main_header = nullptr;
  block_t* journal_header = nullptr;
  bool journal_existed = false;
  bool journal_used = false;
  error_stack* error =
      open_stash(t, journal_affinity, log, &stash, &main_header, &journal_existed, &journal_used, &journal_header);
  if (error != nullptr) return error;
  uint32_t node_size = bv_disk_stash_block_size(stash);
  HeaderRead main;
  if (journal_existed && journal_header == nullptr && !journal_used) {
    error = corrupt("%s journal error.", name);
  }
  // A stash that repaired its main header from the journal hands back the
  // journal's header, already applied.
  if (error == nullptr) error = read_header(main_header, journal_existed || journal_used, name, node_size, log, &main);
  if (error == nullptr && journal_used && !main.clean) {
    BV_LOG(log, LOG_WARNING, "%s was closed uncleanly. Applying journal.", name);
  }
  if (error == nullptr && journal_header != nullptr) {
    std::string journal_name = t->display_name + " journal";
    HeaderRead journal;
    error = read_header(journal_header, true, journal_name.c_str(), node_size, log, &journal);
    if (error == nullptr) {
      if (journal.h.generation == main.h.generation) {
        if (!main.clean) BV_LOG(log, LOG_WARNING, "%s was closed uncleanly. Verified with journal.", name);
      } else if (main.h.generation > journal.h.generation || (main.clean && journal.clean)) {
        error = corrupt("%s was closed cleanly, but journal does not match.", name);
      } else {
        BV_LOG(log, LOG_WARNING, "%s was closed uncleanly. Applying journal.", name);
        error = recode_stash(bv_disk_stash_apply_journal(stash, t->stat, log));
        if (error == nullptr) main = journal;
      }
    }
  }
  if (error == nullptr) {
    error = recode_stash(bv_disk_stash_set_free_reserve(stash, static_cast<uint32_t>(main.max_depth), t->stat, log));
  }
  destroy_blocks(main_header, journal_header);
  if (error != nullptr) {
    bv_disk_stash_destroy(stash, t->stat, log);
    return error;
  }
  adopt(t, stash, main);
  return nullptr;
}

error_stack* reload_stash(bv_bplustree* t, bv_log* log) {
  if (t->stash != nullptr) bv_disk_stash_destroy(t->stash, t->stat, log);
  t->stash = nullptr;
  bv_disk_stash* stash = nullptr;
  block_t* main_header = nullptr;
  block_t* journal_header = nullptr;
  bool journal_existed = false;
  bool journal_used = false;
  error_stack* error =
      open_stash(t, nullptr, log, &stash, &main_header, &journal_existed, &journal_used, &journal_header);
  destroy_blocks(main_header, journal_header);
  if (error == nullptr) {
    error = recode_stash(bv_disk_stash_set_free_reserve(stash, static_cast<uint32_t>(t->max_depth), t->stat, log));
    if (error != nullptr) bv_disk_stash_destroy(stash, t->stat, log);
  }
  if (error != nullptr) return error;
  t->stash = stash;
  t->stash_changed = false;
  return nullptr;
}

}  // namespace bpt

// ---- Public: files ----

error_stack* bv_bplustree_create(const char* data_affinity, const char* journal_affinity, const char* base_name,
                                 uint32_t node_size, uint32_t key_width, uint32_t user_data_length, bv_io_stat* stat,
                                 bv_log* log, uint64_t* bytes) {
  BV_ASSERT(base_name != nullptr, "NULL base name.");
  BV_ASSERT(bytes != nullptr, "NULL size pointer.");
  *bytes = 0;
  if (key_width > 65535) BV_FAIL("Key too long.");
  if (user_data_length > 65535) BV_FAIL("User data too long.");
  uint32_t internal = bv_bplustree_internal_order(node_size, key_width, nullptr);
  uint32_t leaf = bv_bplustree_leaf_order(node_size, key_width, user_data_length, nullptr);
  if (internal < 4) {
    return errstack_create(BV_BPLUSTREE_BAD_PARAMETERS,
                           "Unable to create BPLUS tree, node size too small for data in internal nodes.");
  }
  if (leaf < 4) {
    return errstack_create(BV_BPLUSTREE_BAD_PARAMETERS,
                           "Unable to create BPLUS tree, node size too small for data in leaves.");
  }
  if (key_width < 4) return errstack_create(BV_BPLUSTREE_BAD_PARAMETERS, "Key size of %u is too small.", key_width);
  bv_bplustree t{};
  t.h.version = kVersion;
  t.h.internal_order = internal;
  t.h.leaf_order = leaf;
  t.h.key_width = static_cast<uint16_t>(key_width);
  t.h.user_data_length = static_cast<uint16_t>(user_data_length);
  uint8_t header[BV_BPLUSTREE_HEADER_SIZE];
  bpt::write_header(&t, header, BV_BPLUSTREE_MAGIC_CLEAN);
  block_t user = {header, sizeof header};
  return bpt::recode_stash(bv_disk_stash_create(data_affinity, journal_affinity, base_name, &user, node_size,
                                                kMinFreeCapacity, kInitialFreeBlocks, stat, bytes, log));
}

error_stack* bv_bplustree_open(bv_io_stat* stat, const char* journal_affinity, const char* base_name,
                               uint32_t expected_key_width, uint32_t leaf_cache_entries,
                               uint32_t internal_cache_entries, const char* display_name, bv_log* log,
                               bv_bplustree** tree) {
  BV_ASSERT(tree != nullptr, "Passed null reference to return tree.");
  BV_ASSERT(base_name != nullptr, "NULL base name.");
  BV_ASSERT(log != nullptr, "NULL log.");
  *tree = nullptr;
  if (leaf_cache_entries < 3) BV_FAIL("Leaf cache too small.");
  if (internal_cache_entries < 5) BV_FAIL("Internal cache too small.");
  bv_bplustree* t = make_tree(display_name, stat);
  t->base_name = base_name;
  error_stack* error = nullptr;
  {
    bpt::TreeLock lock(t, log);
    error = bpt::reopen_files(t, journal_affinity, log);
  }
  if (error == nullptr && expected_key_width != 0 && expected_key_width != t->h.key_width) {
    error = errstack_create(BV_BPLUSTREE_KEY_WIDTH_MISMATCH, "Key width in %s mismatch.", t->display_name.c_str());
  }
  if (error != nullptr) {
    if (t->stash != nullptr) bv_disk_stash_destroy(t->stash, stat, log);
    t->stash = nullptr;
    free_tree(t);
    return error;
  }
  uint64_t internal_max = internal_cache_entries;
  if (3 * t->max_depth - 2 > internal_max) {
    internal_max = 3 * t->max_depth - 2;
    BV_LOG(log, LOG_DEBUG, "B+ tree internal element cache maximum size raised from %lu to %lu.",
           static_cast<unsigned long>(internal_cache_entries), static_cast<unsigned long>(internal_max));
  }
  t->leaf_cache = bv_cache_lib_create(true, 0, leaf_cache_entries, leaf_cache_entries);
  t->internal_cache = bv_cache_lib_create(true, 0, internal_cache_entries, internal_max);
  *tree = t;
  return nullptr;
}

error_stack* bv_bplustree_close(bv_bplustree* t, bv_log* log, uint64_t* bytes) {
  bpt::check_tree(t);
  if (bytes != nullptr) *bytes = 0;
  error_stack* error = nullptr;
  {
    bpt::TreeLock lock(t, log);
    t->flush_mode = BV_BPLUSTREE_FLUSH_EAGER;
    if (t->stash != nullptr) {
      error = bpt::flush(t, true, false, log, bytes);
      if (error == nullptr) error = bpt::recode_stash(bv_disk_stash_reconstruct(t->stash, t->stat));
    }
    if (t->rebuild_reference != nullptr) {
      bv_cache_lib_reference_release(t->rebuild_reference);
      t->rebuild_reference = nullptr;
    }
    bpt::drop_all_nodes(t);
    if (t->stash != nullptr) bv_disk_stash_destroy(t->stash, t->stat, log);
    t->stash = nullptr;
  }
  free_tree(t);
  return error;
}

void bv_bplustree_detach(bv_bplustree* t, bv_log* log) {
  bpt::TreeLock lock(t, log);
  if (t->stash != nullptr) bv_disk_stash_destroy(t->stash, t->stat, log);
  t->stash = nullptr;
}

error_stack* bv_bplustree_reopen(bv_bplustree* t, const char* journal_affinity, bv_log* log) {
  BV_ASSERT(log != nullptr, "NULL log.");
  bpt::TreeLock lock(t, log);
  if (t->rebuild_reference != nullptr) {
    bv_cache_lib_reference_release(t->rebuild_reference);
    t->rebuild_reference = nullptr;
  }
  t->rebuild_leaf = nullptr;
  t->rebuild_mode = false;
  bpt::drop_all_nodes(t);
  if (t->stash != nullptr) bv_disk_stash_destroy(t->stash, t->stat, log);
  t->stash = nullptr;
  uint64_t before = t->h.generation;
  error_stack* error = bpt::reopen_files(t, journal_affinity, log);
  if (error != nullptr) return error;
  t->h.generation = (t->h.generation > before ? t->h.generation : before) + 1;
  t->clean = false;
  t->unflushed_operations = 0;
  t->header_dirty = false;
  return nullptr;
}

void bv_bplustree_close_and_delete(bv_bplustree* t, bv_log* log) {
  bpt::TreeLock lock(t, log);
  bpt::drop_all_nodes(t);
  if (t->stash != nullptr) {
    bv_disk_stash_destroy_and_delete(t->stash, t->stat, log);
  } else {
    bv_disk_stash_delete_files(t->base_name.c_str());
  }
  t->stash = nullptr;
}

error_stack* bv_bplustree_rename(bv_bplustree* t, const char* new_base_name, bv_log* log) {
  BV_ASSERT(new_base_name != nullptr, "NULL base name.");
  bpt::TreeLock lock(t, log);
  error_stack* error = bpt::need_files(t);
  if (error == nullptr) error = bpt::recode_stash(bv_disk_stash_rename(t->stash, new_base_name, log));
  if (error == nullptr) t->base_name = new_base_name;
  return error;
}

bool bv_bplustree_files_absent(const char* base_name) { return bv_disk_stash_name_is_free(base_name); }

error_stack* bv_bplustree_file_exists(const char* base_name, bv_io_stat* stat, bv_log* log, bool* exists) {
  return bpt::recode_stash(bv_disk_stash_exists(base_name, stat, log, exists));
}

error_stack* bv_bplustree_files_size(const char* base_name, uint64_t* bytes) {
  return bpt::recode_stash(bv_disk_stash_size_by_name(base_name, bytes));
}

void bv_bplustree_delete_files(const char* base_name) { bv_disk_stash_delete_files(base_name); }

error_stack* bv_bplustree_rename_files(const char* old_base_name, const char* new_base_name) {
  return bpt::recode_stash(bv_disk_stash_rename_files(old_base_name, new_base_name));
}

// ---- Accessors ----

namespace {

// Reads a field of the tree under its mutex.
template <typename F>
auto read_locked(bv_bplustree* t, F read) {
  bpt::check_tree(t);
  bv::MutexLock hold(t->mutex);
  return read(t);
}

}  // namespace

bool bv_bplustree_is_open(bv_bplustree* t) {
  return t != nullptr && read_locked(t, [](const bv_bplustree* x) { return x->stash != nullptr; });
}

uint64_t bv_bplustree_get_size(bv_bplustree* t) {
  return read_locked(t, [](const bv_bplustree* x) { return x->stash != nullptr ? bv_disk_stash_size(x->stash) : 0; });
}

uint32_t bv_bplustree_get_key_width(bv_bplustree* t) {
  return read_locked(t, [](const bv_bplustree* x) { return uint32_t{x->h.key_width}; });
}

uint32_t bv_bplustree_get_user_data_length(bv_bplustree* t) {
  return read_locked(t, [](const bv_bplustree* x) { return uint32_t{x->h.user_data_length}; });
}

bv_io_stat* bv_bplustree_get_io_stat(bv_bplustree* t) {
  return read_locked(t, [](const bv_bplustree* x) { return x->stat; });
}

uint32_t bv_bplustree_get_flush_mode(bv_bplustree* t) {
  return read_locked(t, [](const bv_bplustree* x) { return x->flush_mode; });
}

void bv_bplustree_set_flush_mode(bv_bplustree* t, uint32_t mode) {
  bpt::check_tree(t);
  if (mode != BV_BPLUSTREE_FLUSH_EAGER && mode != BV_BPLUSTREE_FLUSH_DEFERRED) BV_FAIL("Invalid B+ tree flush mode");
  bv::MutexLock hold(t->mutex);
  t->flush_mode = mode;
}

uint64_t bv_bplustree_get_generation(bv_bplustree* t) {
  return read_locked(t, [](const bv_bplustree* x) { return x->h.generation; });
}

uint32_t bv_bplustree_get_levels(bv_bplustree* t) {
  return read_locked(t, [](const bv_bplustree* x) { return x->h.levels; });
}

uint32_t bv_bplustree_get_internal_order(bv_bplustree* t) {
  return read_locked(t, [](const bv_bplustree* x) { return x->h.internal_order; });
}

uint32_t bv_bplustree_get_leaf_order(bv_bplustree* t) {
  return read_locked(t, [](const bv_bplustree* x) { return x->h.leaf_order; });
}

uint32_t bv_bplustree_get_node_size(bv_bplustree* t) {
  return read_locked(
      t, [](const bv_bplustree* x) { return x->stash != nullptr ? bv_disk_stash_block_size(x->stash) : 0u; });
}
