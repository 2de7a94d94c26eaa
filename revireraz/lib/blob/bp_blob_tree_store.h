// Lookup and store by tag over the whole BLOB tree. A tag maps to no fixed
// sub-tree: a new BLOB goes to the first sub-tree that can take it, and
// every lookup asks all sub-trees through a one-tag iterator
// (bp_blob_tree_iter.h). A tag may have several instances: a finished BLOB
// whose tag exists with a different blocklet list but the same data is
// stored as a further instance; one whose content differs is refused as a
// hash collision.
//
// Lock notes: tag references and locks are taken before any sub-tree is
// asked and with nothing else of the tree held; the BLOB objects handed out
// carry them. The sub-tree mutex is held only to read slots and choose a
// sub-tree. A store holds each instance it examines Write-locked while it
// compares and, for a duplicate, updates it; it takes no lock on the new
// BLOB itself (nobody else knows it yet).
//
// Errors: 1 (missing sub-tree), 5 (BLOB not in the pool), 12 (hash
// collision), 17 (temporarily unavailable), 10000 (tag collision with
// sequence tags); sub-tree and BLOB errors are passed on.
#pragma once

#include <cstdint>

#include "revireraz/lib/blob/bp_blob_lock.h"

struct bp_blob;
struct bp_blob_blocklet;
struct bp_blob_header;
struct bp_blob_record;
struct bp_blob_tree;
struct bv_log;
struct error_stack;

// Where a store with compare-data on reads blocklet data: whether a and b
// (entries of two BLOBs) hold the same bytes. parameter is the tree's
// compare parameter. Code 6: a blocklet's data is unreadable or corrupt.
struct bp_blob_data_source {
  error_stack* (*compare)(void* context, uint32_t parameter, const bp_blob_blocklet* a, const bp_blob_blocklet* b,
                          bv_log* log, bool* equal) = nullptr;
  void* context = nullptr;
};

// Outcome of matching a finished BLOB against the instances of its tag.
enum bp_blob_match_kind : uint32_t {
  BP_BLOB_MATCH_NONE = 0,       // no verdict
  BP_BLOB_MATCH_NEW = 1,        // no usable instance
  BP_BLOB_MATCH_DUPLICATE = 2,  // an instance has the same blocklet list
  BP_BLOB_MATCH_INSTANCE = 3,   // same data, another blocklet list
  BP_BLOB_MATCH_COLLISION = 4,  // same tag, different content
};

// ---- BLOBs ----

// A new "Partial" BLOB in the first usable sub-tree that is not being
// defragmented, preferring one without a full scan open. Code 17 "BLOB
// tree out of service." when none can take it.
[[nodiscard]] error_stack* bp_blob_tree_create_blob(bp_blob_tree* tree, bv_log* log, uint64_t hash_width,
                                                    bool support_non_linear, bp_blob** blob);
// The instance of tag whose "Possibly Corrupt" flag is possibly_corrupt
// and whose sub-tree is sound, or the best other one (*differs: its flag
// is not the wanted one). completeness: BP_BLOB_ITERATOR_COMPLETE_SET or
// _PARTIAL (a partial lookup that found something drops a 17). *blob NULL
// when the tag has no instance. With a lock type the BLOB comes locked.
[[nodiscard]] error_stack* bp_blob_tree_find_blob(bp_blob_tree* tree, const uint8_t* tag, bp_blob_lock_type lock,
                                                  bool possibly_corrupt, uint32_t completeness, bv_log* log,
                                                  bool* differs, bp_blob** blob);
// The instance of tag in sub-tree n whose disk location is location.
// Codes 1 (no sub-tree n) and 5 (no such instance).
[[nodiscard]] error_stack* bp_blob_tree_find_blob_at_location(bp_blob_tree* tree, const uint8_t* tag,
                                                              int64_t location, uint32_t n, bp_blob_lock_type lock,
                                                              bv_log* log, bp_blob** blob);
// As find, the header only (bp_blob_header_destroy) and its sub-tree.
[[nodiscard]] error_stack* bp_blob_tree_get_blob_header(bp_blob_tree* tree, const uint8_t* tag, bool possibly_corrupt,
                                                        uint32_t completeness, bv_log* log, bool* differs,
                                                        uint32_t* sub_tree, bp_blob_header** header);
// A tag's figures over all its instances: the BLOB reference sum (each
// instance capped at the tenure threshold), the first instance's length
// and disk location, the flags of the first instance not "Possibly
// Corrupt", the clusters (0 when an instance lacks them). Every output but
// found may be NULL; all are 0 for a tag with no instance.
[[nodiscard]] error_stack* bp_blob_tree_query_blob(bp_blob_tree* tree, const uint8_t* tag, bp_blob_lock_type lock,
                                                   bool* found, uint64_t* references, uint64_t* length,
                                                   uint32_t* flags, uint32_t* unique, uint32_t* lowest,
                                                   uint32_t* highest, int64_t* location);
// Stores the finished BLOB (lock must be Write): new -> sequence number and
// flush; duplicate -> the existing instance takes its counts and the new
// record is deleted; further instance -> stored; collision -> code 12, the
// collision hook runs and the new record is deleted. With sequence tags
// any existing instance is code 10000. source (may be NULL) is used only
// with compare_data on.
[[nodiscard]] error_stack* bp_blob_tree_store_blob(bp_blob_tree* tree, const bp_blob_data_source* source,
                                                   bool compare_data, bp_blob* blob, bp_blob_lock_type lock,
                                                   bv_log* log);
// Code 17 while the tree is open and a sub-tree is unavailable (its
// instances might hold references to what the delete would free).
[[nodiscard]] error_stack* bp_blob_tree_delete_blob(bp_blob_tree* tree, bp_blob* blob, bv_log* log);
// BLOBs counted by the sub-trees.
uint64_t bp_blob_tree_count_blobs(bp_blob_tree* tree);

// ---- Tags ----

[[nodiscard]] error_stack* bp_blob_tree_take_tag_reference(bp_blob_tree* tree, const uint8_t* tag,
                                                           bp_blob_record** record);
void bp_blob_tree_drop_tag_reference(bp_blob_tree* tree, bp_blob_record* record, const uint8_t* tag);
// A reference and the lock (blocking; hold nothing of the tree).
[[nodiscard]] error_stack* bp_blob_tree_lock_tag(bp_blob_tree* tree, const uint8_t* tag, bp_blob_lock_type lock);
// *locked false: nothing held.
[[nodiscard]] error_stack* bp_blob_tree_try_lock_tag(bp_blob_tree* tree, const uint8_t* tag, bp_blob_lock_type lock,
                                                     bool* locked);
void bp_blob_tree_unlock_tag(bp_blob_tree* tree, const uint8_t* tag, bp_blob_lock_type lock);
