// Node caches and flushing.
//
// A node lives in the leaf or the internal cache. A locked entry is a dirty
// node: it stays until a flush writes it; a referenced entry is in use by
// the running operation. Only entries that are neither may be evicted, least
// recently used first; when there is none the cache grows past its maximum
// (logged once) rather than lose a change.
//
// States of the tree against its files: "flushed" (no dirty node; the files
// hold the tree as flushed_root/leaf/levels name it) and "dirty" (changes
// in the caches, stash free lists possibly changed in memory). flush()
// moves dirty -> flushed in one stash commit. finish_operation() on failure
// moves dirty -> flushed by discarding: dirty nodes are dropped, the header
// fields return to the flushed ones and a stash whose free lists changed is
// reloaded from its last commit, so blocks freed or taken since then are
// back as the files have them. A commit that failed may have reached the
// data file in part; then whatever complete journal the file holds is
// applied and the tree re-read, and if that journal was the failed batch's
// the operation has in fact landed.
#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "lib_brisvane_c/bplustree_i.h"
#include "lib_brisvane_c/bv_cache_lib.h"
#include "lib_brisvane_c/bv_disk_stash.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"

namespace bpt {

namespace {

constexpr uint64_t kElementRecord = 12;  // serial and value beside the key

uint64_t used_entries(const bv_cache_lib* c) { return bv_cache_lib_max_entries(c) - bv_cache_lib_free_count(c); }

void collect(bv_cache_lib* c, uint32_t first, uint32_t last, std::vector<bv_bplus_node*>* out) {
  bv_cache_lib_iterator* it = bv_cache_lib_get_first_reference(c, first, last);
  for (void* d = bv_cache_lib_iterator_get_data(it); d != nullptr; d = bv_cache_lib_iterator_next(it)) {
    out->push_back(static_cast<bv_bplus_node*>(d));
  }
  bv_cache_lib_iterator_release(it);
}

// Adds node to its cache with a reference, evicting the least recently used
// clean node when the cache is full.
void put_in_cache(bv_bplustree* t, bv_bplus_node* node, NodeRef* out) {
  bv_log* log = t->log;
  bv_cache_lib* c = cache_of(t, node->level);
  if (void* present = bv_cache_lib_get_data(c, node->index)) {
    if (present != node) BV_FAIL("Duplicate node in memory.");
    bv_cache_reference* r = nullptr;
    bv_cache_lib_get_reference(c, node->index, &r);
    *out = NodeRef(r, node);
    return;
  }
  if (bv_cache_lib_is_full(c)) {
    bv_cache_reference* victim = nullptr;
    bv_cache_lib_get_lowest(c, false, &victim);
    bool leaf = node->level == 1;
    if (victim != nullptr) {
      auto* old = static_cast<bv_bplus_node*>(bv_cache_lib_reference_get_data(victim));
      check_node(old);
      if (old->modified) BV_FAIL("Attempt to drop modified node.");
      void* data = nullptr;
      bv_cache_lib_drop_release(victim, &data);
      node_destroy(old);
      ++(leaf ? t->leaf_churn : t->internal_churn);
    } else {
      // Every node is dirty or in use: grow rather than lose a change.
      bool& warned = leaf ? t->leaf_cache_grown : t->internal_cache_grown;
      if (!warned && log != nullptr) {
        BV_LOG(log, LOG_WARNING, "%s %s node cache is full of nodes in use; growing past its maximum of %lu.",
               t->display_name.c_str(), leaf ? "leaf" : "internal",
               static_cast<unsigned long>(bv_cache_lib_max_entries(c)));
      }
      warned = true;
      bv_cache_lib_set_max_entries(c, bv_cache_lib_max_entries(c) + 1);
    }
  }
  bv_cache_reference* r = nullptr;
  bv_cache_lib_insert(c, node->index, node, &r);
  *out = NodeRef(r, node);
}

// Drops the dirty nodes and returns the header fields to the last flush.
// Returns whether anything was dropped.
bool discard_dirty(bv_bplustree* t) {
  bool dropped = false;
  for (bv_cache_lib* c : {t->leaf_cache, t->internal_cache}) {
    if (bv_cache_lib_locked_count(c) == 0) continue;
    bv_cache_lib_iterator* it = bv_cache_lib_get_first_reference(c, BV_CACHE_LIB_LOCKED, BV_CACHE_LIB_LOCKED_REFERENCED);
    while (bv_cache_lib_iterator_get_data(it) != nullptr) {
      void* data = nullptr;
      bv_cache_lib_iterator_drop(it, &data);
      auto* n = static_cast<bv_bplus_node*>(data);
      if (n == t->rebuild_leaf) t->rebuild_leaf = nullptr;
      node_destroy(n);
      dropped = true;
    }
    bv_cache_lib_iterator_release(it);
  }
  dropped = dropped || t->h.root != t->flushed_root || t->h.levels != t->flushed_levels;
  t->h.root = t->flushed_root;
  t->h.leaf = t->flushed_leaf;
  t->h.levels = t->flushed_levels;
  t->header_dirty = false;
  return dropped;
}

// After a failed commit: see the file comment. *landed is set when the
// files turn out to hold the failed batch whole.
error_stack* recover_failed_commit(bv_bplustree* t, bv_log* log, uint64_t generation, bool* landed) {
  *landed = false;
  discard_dirty(t);
  error_stack* error = recode_stash(bv_disk_stash_apply_journal(t->stash, t->stat, log));
  if (error != nullptr && errstack_code(error) == BV_BPLUSTREE_CORRUPT) {
    // No readable journal: the batch never reached the data file.
    errstack_destroy(error);
    return reload_stash(t, log);
  }
  drop_all_nodes(t);
  bv_disk_stash_destroy(t->stash, t->stat, log);
  t->stash = nullptr;
  if (error != nullptr) return error;
  error = reopen_files(t, nullptr, log);
  if (error == nullptr) *landed = t->h.generation == generation;
  return error;
}

}  // namespace

NodeRef NodeRef::copy() const {
  if (reference_ == nullptr) return NodeRef();
  return NodeRef(bv_cache_lib_reference_create_copy(reference_), node_);
}

void NodeRef::release() {
  if (reference_ != nullptr) bv_cache_lib_reference_release(reference_);
  reference_ = nullptr;
  node_ = nullptr;
}

bv_cache_lib* cache_of(const bv_bplustree* t, uint32_t level) {
  if (level == 0) BV_FAIL("Called with invalid level.");
  return level == 1 ? t->leaf_cache : t->internal_cache;
}

error_stack* node_get(bv_bplustree* t, uint32_t level, uint64_t index, NodeRef* out) {
  out->release();
  if (index == 0) return nullptr;
  // Links come from disk: one outside the stash's node blocks is damage.
  if (index < bv_disk_stash_header_blocks(t->stash) || index >= bv_disk_stash_block_count(t->stash)) {
    return corrupt("B+ Tree node index %lu out of range.", static_cast<unsigned long>(index));
  }
  bool leaf = level == 1;
  bv_cache_lib* c = cache_of(t, level);
  bv_cache_reference* r = nullptr;
  bv_cache_lib_get_reference(c, index, &r);
  if (r != nullptr) {
    auto* n = static_cast<bv_bplus_node*>(bv_cache_lib_reference_get_data(r));
    check_node(n);
    if (n->level != level) {
      bv_cache_lib_reference_release(r);
      return corrupt("Deserializing B+ node with wrong level.");
    }
    ++(leaf ? t->leaf_hits : t->internal_hits);
    *out = NodeRef(r, n);
    return nullptr;
  }
  ++(leaf ? t->leaf_misses : t->internal_misses);
  // A link into free space would hand the block out twice.
  if (bv_disk_stash_block_is_free(t->stash, index)) {
    return corrupt("B+ Tree node index %lu names a free block.", static_cast<unsigned long>(index));
  }
  uint32_t size = bv_disk_stash_block_size(t->stash);
  t->scratch.resize(size);
  block_t buffer = {t->scratch.data(), size};
  error_stack* error = recode_stash(bv_disk_stash_read_block(t->stash, t->stat, index, &buffer));
  bv_bplus_node* n = nullptr;
  if (error == nullptr) error = node_decode(t, t->scratch.data(), size, level, index, &n);
  if (error != nullptr) return error;
  n->on_disk = true;
  put_in_cache(t, n, out);
  return nullptr;
}

error_stack* node_get_required(bv_bplustree* t, uint32_t level, uint64_t index, NodeRef* out) {
  if (index == 0) {
    out->release();
    return corrupt("Element does not point to node.");
  }
  return node_get(t, level, index, out);
}

void node_create_new(bv_bplustree* t, uint32_t level, NodeRef* out) {
  uint64_t index = 0;
  bv_disk_stash_allocate_block(t->stash, &index);
  t->stash_changed = true;
  t->operation_changed = true;
  bv_bplus_node* n = node_make(t, level, index);
  n->on_disk = false;
  put_in_cache(t, n, out);
  mark_modified(t, *out);
}

void mark_modified(bv_bplustree* t, const NodeRef& ref) {
  check_node(ref.node());
  t->operation_changed = true;
  ref->modified = true;
  if (!bv_cache_lib_is_locked(ref.reference())) bv_cache_lib_lock(ref.reference());
}

void node_free(bv_bplustree* t, NodeRef* ref) {
  bv_bplus_node* n = ref->node();
  check_node(n);
  bv_disk_stash_free_block(t->stash, n->index);
  t->stash_changed = true;
  t->operation_changed = true;
  void* data = nullptr;
  bv_cache_lib_drop_release(ref->detach(), &data);
  if (data != n) BV_FAIL("Node dropped does not equal node provided.");
  if (n == t->rebuild_leaf) t->rebuild_leaf = nullptr;
  node_destroy(n);
}

void drop_all_nodes(bv_bplustree* t) {
  for (bv_cache_lib* c : {t->leaf_cache, t->internal_cache}) {
    if (c == nullptr) continue;
    bv_cache_lib_unlock_all(c);
    if (!bv_cache_lib_is_empty(c)) {
      bv_cache_lib_iterator* it = bv_cache_lib_get_first_reference(c, BV_CACHE_LIB_UNREFERENCED, BV_CACHE_LIB_REFERENCED);
      while (bv_cache_lib_iterator_get_data(it) != nullptr) {
        void* data = nullptr;
        bv_cache_lib_iterator_drop(it, &data);
        node_destroy(static_cast<bv_bplus_node*>(data));
      }
      bv_cache_lib_iterator_release(it);
    }
    if (!bv_cache_lib_is_empty(c)) BV_FAIL("Cache not empty.");
  }
  t->rebuild_leaf = nullptr;
}

namespace {

// One commit of every dirty node and the header.
error_stack* write_batch(bv_bplustree* t, bool clean_magic, bv_log* log, uint64_t* bytes, bool* commit_failed) {
  uint64_t ld = bv_cache_lib_locked_count(t->leaf_cache);
  uint64_t id = bv_cache_lib_locked_count(t->internal_cache);
  std::vector<bv_bplus_node*> dirty;
  collect(t->leaf_cache, BV_CACHE_LIB_LOCKED, BV_CACHE_LIB_LOCKED_REFERENCED, &dirty);
  collect(t->internal_cache, BV_CACHE_LIB_LOCKED, BV_CACHE_LIB_LOCKED_REFERENCED, &dirty);
  if (dirty.size() != ld + id) BV_FAIL("Flush error, node count mismatch.");
  // Ascending targets let the commit write the data file front to back.
  std::sort(dirty.begin(), dirty.end(), [](const bv_bplus_node* a, const bv_bplus_node* b) { return a->index < b->index; });
  for (const bv_bplus_node* n : dirty) {
    error_stack* error = node_verify_light(t, n, true);
    if (error != nullptr) return error;
  }
  bv_disk_stash_journal_prepare(t->stash, static_cast<uint32_t>(dirty.size()));
  block_t header = {};
  bv_disk_stash_journal_user_header(t->stash, &header);
  if (header.length != BV_BPLUSTREE_HEADER_SIZE) BV_FAIL("B+ tree header size mismatch.");
  write_header(t, static_cast<uint8_t*>(header.address), clean_magic ? BV_BPLUSTREE_MAGIC_CLEAN : BV_BPLUSTREE_MAGIC_OPEN);
  uint32_t size = bv_disk_stash_block_size(t->stash);
  for (uint32_t i = 0; i < dirty.size(); ++i) {
    block_t slot = {};
    bv_disk_stash_journal_block(t->stash, i, dirty[i]->index, &slot);
    node_encode(t, dirty[i], static_cast<uint8_t*>(slot.address), size);
  }
  error_stack* error = recode_stash(bv_disk_stash_commit(t->stash, t->stat, log));
  if (error != nullptr) {
    if (commit_failed != nullptr) *commit_failed = true;
    return error;
  }
  for (bv_bplus_node* n : dirty) {
    if (!n->modified) BV_FAIL("Node not modified.");
    n->modified = false;
    n->on_disk = true;
    bv_cache_lib_unlock_key(cache_of(t, n->level), n->index);
  }
  t->header_dirty = false;
  t->disk_clean = clean_magic;
  t->disk_generation = t->h.generation;
  t->flushed_root = t->h.root;
  t->flushed_leaf = t->h.leaf;
  t->flushed_levels = t->h.levels;
  t->stash_changed = false;
  t->unflushed_operations = 0;
  if (bytes != nullptr) *bytes = bv_disk_stash_size(t->stash);
  return nullptr;
}

}  // namespace

error_stack* flush(bv_bplustree* t, bool clean_magic, bool defer, bv_log* log, uint64_t* bytes, bool* commit_failed) {
  if (commit_failed != nullptr) *commit_failed = false;
  if (t->stash == nullptr) return errstack_create(BV_BPLUSTREE_WRITE_FAILED, "B+ tree can't flush, no open file.");
  // Nothing since the last commit: the files already hold this tree and
  // this magic. A commit of nothing would rewrite the header through the
  // journal with two syncs (an owner that flushes after every change of
  // its own, as a BLOB store does, paid that twice per BLOB).
  if (t->h.generation == t->disk_generation && !t->header_dirty && !t->stash_changed &&
      clean_magic == t->disk_clean && t->h.root == t->flushed_root && t->h.leaf == t->flushed_leaf &&
      t->h.levels == t->flushed_levels &&
      bv_cache_lib_locked_count(t->leaf_cache) + bv_cache_lib_locked_count(t->internal_cache) == 0) {
    if (bytes != nullptr) *bytes = bv_disk_stash_size(t->stash);
    return nullptr;
  }
  uint64_t lc = used_entries(t->leaf_cache);
  uint64_t ld = bv_cache_lib_locked_count(t->leaf_cache);
  uint64_t ic = used_entries(t->internal_cache);
  uint64_t id = bv_cache_lib_locked_count(t->internal_cache);
  uint64_t levels = t->h.levels;
  uint64_t needed_clean = levels == 0 ? 0 : levels == 1 ? 1 : 3 * levels - 3;
  // Too many dirty nodes for one journal never wait.
  if (!clean_magic && lc - ld > 2 && ld + id < t->flush_cap) {
    bool skip = t->flush_mode == BV_BPLUSTREE_FLUSH_EAGER
                    ? id == 0 && ((ld == 0 && !t->header_dirty) || defer)
                    : ic - id >= needed_clean;
    if (skip) {
      if (bytes != nullptr) *bytes = bv_disk_stash_size(t->stash);
      return nullptr;
    }
  }
  // A clean header on disk followed by a clean journal of a later
  // generation is refused at open. So changes made since the header was
  // written clean land first under the open magic; only then is the
  // header closed, in a batch of its own.
  bool changed = t->h.generation != t->disk_generation || t->header_dirty ||
                 bv_cache_lib_locked_count(t->leaf_cache) + bv_cache_lib_locked_count(t->internal_cache) != 0;
  if (clean_magic && t->disk_clean && changed) {
    error_stack* error = write_batch(t, false, log, bytes, commit_failed);
    if (error != nullptr) return error;
  }
  return write_batch(t, clean_magic, log, bytes, commit_failed);
}

error_stack* flush_if_heavy(bv_bplustree* t, bv_log* log) {
  uint64_t dirty = bv_cache_lib_locked_count(t->leaf_cache) + bv_cache_lib_locked_count(t->internal_cache);
  bool cramped = false;
  for (const bv_cache_lib* c : {t->leaf_cache, t->internal_cache}) {
    cramped = cramped || (bv_cache_lib_is_full(c) && !bv_cache_lib_are_status(c, BV_CACHE_LIB_UNREFERENCED));
  }
  if (dirty < t->flush_cap && !cramped) return nullptr;
  return write_batch(t, false, log, nullptr, nullptr);
}

error_stack* finish_operation(bv_bplustree* t, error_stack* error, bool defer, bv_log* log) {
  bool commit_failed = false;
  if (error == nullptr) {
    error = flush(t, false, defer, log, nullptr, &commit_failed);
    if (error == nullptr) {
      bool left = t->header_dirty || bv_cache_lib_locked_count(t->leaf_cache) != 0 ||
                  bv_cache_lib_locked_count(t->internal_cache) != 0;
      t->unflushed_operations = left ? t->unflushed_operations + 1 : 0;
      return nullptr;
    }
  } else if (!t->operation_changed) {
    // Failed before it changed anything (an element to change not found, a
    // read error on the way down): the tree in memory is as the earlier
    // operations left it, and their unflushed changes stay.
    return error;
  }
  uint64_t earlier = t->unflushed_operations;
  uint64_t generation = t->h.generation;
  const char* name = t->display_name.c_str();
  error_stack* restore = nullptr;
  if (commit_failed) {
    bool landed = false;
    restore = recover_failed_commit(t, log, generation, &landed);
    if (restore == nullptr && landed) {
      BV_LOG(log, LOG_WARNING, "%s flush failed, but its journal was complete and has been applied: %s", name,
             errstack_to_text(error, kErrstackSingleLine));
      errstack_destroy(error);
      t->h.generation = generation + 1;
      t->clean = false;
      t->unflushed_operations = 0;
      return nullptr;
    }
  } else {
    discard_dirty(t);
    if (t->stash_changed) restore = reload_stash(t, log);
  }
  if (restore != nullptr) {
    errstack_add(error, "%s could not return to its last flushed state (%s); it must be reopened.", name,
                 errstack_to_text(restore, kErrstackSingleLine));
    errstack_destroy(restore);
    if (t->stash != nullptr) bv_disk_stash_destroy(t->stash, t->stat, log);
    t->stash = nullptr;
  }
  // Positions taken before are no longer trustworthy.
  t->h.generation = (t->h.generation > generation ? t->h.generation : generation) + 1;
  t->clean = false;
  t->unflushed_operations = 0;
  if (earlier != 0) {
    errstack_add(error, "Unflushed changes of %lu earlier operations on %s were discarded.",
                 static_cast<unsigned long>(earlier), name);
  }
  return error;
}

uint64_t node_memory(const bv_bplustree* t, uint32_t level) {
  uint64_t p = sizeof(bv_bplus_node);
  if (level == 1) return p + uint64_t{t->h.leaf_order} * (kElementRecord + t->h.key_width + t->h.user_data_length);
  return p + (uint64_t{t->h.internal_order} + 1) * (kElementRecord + t->h.key_width);
}

}  // namespace bpt

error_stack* bv_bplustree_flush(bv_bplustree* t, bv_log* log, uint64_t* bytes) {
  bpt::TreeLock lock(t, log);
  if (bytes != nullptr) *bytes = 0;
  return bpt::flush(t, false, false, log, bytes);
}

void bv_bplustree_empty_caches(bv_bplustree* t, bv_log* log) {
  bpt::TreeLock lock(t, log);
  BV_LOG(log, LOG_INFORMATION, "Emptying %s node caches.", t->display_name.c_str());
  for (bv_cache_lib* c : {t->leaf_cache, t->internal_cache}) {
    if (!bv_cache_lib_are_status(c, BV_CACHE_LIB_UNREFERENCED)) continue;
    bv_cache_lib_iterator* it = bv_cache_lib_get_first_reference(c, BV_CACHE_LIB_UNREFERENCED, BV_CACHE_LIB_UNREFERENCED);
    while (void* d = bv_cache_lib_iterator_get_data(it)) {
      auto* n = static_cast<bv_bplus_node*>(d);
      bpt::check_node(n);
      if (bv_cache_lib_get_data(c, n->index) != n) BV_FAIL("Inconsistent cache entry item.");
      if (error_stack* error = bpt::node_verify_light(t, n, true)) {
        log_print_error_stack(log, LOG_WARNING, __FILE__, __func__, __LINE__, error);
        errstack_destroy(error);
      }
      void* data = nullptr;
      bv_cache_lib_iterator_drop(it, &data);
      bpt::node_destroy(n);
    }
    bv_cache_lib_iterator_release(it);
  }
}

void bv_bplustree_get_info(bv_bplustree* t, bv_bplustree_info* info) {
  bpt::check_tree(t);
  BV_ASSERT(info != nullptr, "NULL info pointer.");
  bv::MutexLock hold(t->mutex);
  uint64_t leaf = bpt::node_memory(t, 1);
  uint64_t internal = bpt::node_memory(t, 2);
  *info = bv_bplustree_info{};
  info->depth = t->h.levels;
  if (t->leaf_cache != nullptr) {
    info->max_node_cache_memory = leaf * bv_cache_lib_max_entries(t->leaf_cache) +
                                  internal * bv_cache_lib_max_entries(t->internal_cache);
    info->node_cache_memory = leaf * (bv_cache_lib_max_entries(t->leaf_cache) - bv_cache_lib_free_count(t->leaf_cache)) +
                              internal * (bv_cache_lib_max_entries(t->internal_cache) -
                                          bv_cache_lib_free_count(t->internal_cache));
  }
  if (t->stash != nullptr) {
    info->max_journal_cache_memory = bv_disk_stash_journal_cache_peak(t->stash);
    info->journal_cache_memory = bv_disk_stash_journal_cache_size(t->stash);
  }
  info->leaf_cache_hits = t->leaf_hits;
  info->leaf_cache_misses = t->leaf_misses;
  info->leaf_cache_churn = t->leaf_churn;
  info->internal_cache_hits = t->internal_hits;
  info->internal_cache_misses = t->internal_misses;
  info->internal_cache_churn = t->internal_churn;
}
