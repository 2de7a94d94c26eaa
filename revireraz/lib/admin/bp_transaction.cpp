/*
 * Runs work on a pool as transactions: creation sets up the journal and cluster view, begin and
 * end bracket one operation under the pool's access control, and destroy commits before it frees.
 * On a pool with lines, the state and the BLOB queries come from that function table instead, and
 * the commit has nothing to do. The order in a commit matters: changed clusters go first, then the
 * journal that vouches for them, then the tables. The query functions share one lookup in the BLOB
 * tree and shape its answer for their callers.
 */
#include "revireraz/lib/admin/bp_transaction.h"

#include <cstdint>
#include <memory>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/admin/bp_access.h"
#include "revireraz/lib/admin/bp_flush.h"
#include "revireraz/lib/admin/bp_local_session.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_session_journal.h"
#include "revireraz/lib/blob/bp_blob_tree.h"
#include "revireraz/lib/blob/bp_blob_tree_store.h"
#include "revireraz/lib/cluster/bp_cluster_view.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"

struct bp_transaction {
  // Two marks frame the fields, and bp_transaction_check tests both. Destroy overwrites them just
  // before the delete, so a stale pointer fails the check for as long as the memory keeps those
  // values.
  uint32_t magic1 = 0xB8D0C1F5;
  bp_revireraz* pool = nullptr;
  bp_session_journal* journal = nullptr;
  bp_cluster_view* view = nullptr;
  bv_observe_t* observe = nullptr;
  // Set exactly while an operation is open on a real pool; begin and end use it as their state.
  bp_access_lock_t* lock = nullptr;
  // Turns false at the first admitted mode that can write and is not set back. Commit reads it to
  // decide whether clusters and tables need flushing.
  bool read_only = true;
  // The wire's sessions on this transaction, made on the first ask.
  std::unique_ptr<bp::LocalBnp4Session> bnp4;
  std::unique_ptr<bp::StreamBlobSession> stream;
  // A test's stand-in transaction (the pool has lines): its own state; none
  // of the members above is used.
  const bp_revireraz_lines* lines = nullptr;
  void* stand_in = nullptr;
  bool stand_in_operation = false;  // a stand-in admits every operation
  uint32_t magic2 = 0x99A7F5B0;
};

namespace {

error_stack* NotSupported() { return errstack_create(BP_ERR_NOT_SUPPORTED, "Revireraz feature is not supported."); }

// Takes ownership of e. The first error stays in *first and a later one is destroyed, so a caller
// can run all its steps and still return one error without leaking the others.
void Keep(error_stack** first, error_stack* e) {
  if (e == nullptr) return;
  if (*first == nullptr)
    *first = e;
  else
    errstack_destroy(e);
}

}  // namespace

void bp_transaction_check(const bp_transaction* t) {
  if (t == nullptr) BV_FAIL("NULL.");
  if (t->magic1 != 0xB8D0C1F5) BV_FAIL("Mag1.");
  if (t->magic2 != 0x99A7F5B0) BV_FAIL("Mag2.");
}

error_stack* bp_transaction_create(bp_revireraz* pool, bv_log* log, bp_transaction** out) {
  bp_revireraz_check(pool);
  *out = nullptr;
  if (const bp_revireraz_lines* lines = bp_revireraz_get_lines(pool)) {
    if (!bp_revireraz_is_open(pool)) return NotSupported();
    void* state = nullptr;
    if (error_stack* e = lines->transaction_create(pool, log, &state)) return e;
    auto* t = new bp_transaction;
    t->pool = pool;
    t->lines = lines;
    t->stand_in = state;
    *out = t;
    return nullptr;
  }
  // Operations are admitted through the access control, so a real pool without one is treated like
  // a closed pool.
  if (!bp_revireraz_is_open(pool) || bp_revireraz_get_access(pool) == nullptr) {
    error_stack* e = errstack_create(BP_ERR_STATE, "The Revireraz is not open.");
    errstack_add(e, "Error starting new transaction.");
    return e;
  }
  bp_session_journal* journal = nullptr;
  bp_cluster_view* view = nullptr;
  bp::MasterJournal* master = bp_revireraz_get_master_journal_port(pool);
  bp_cluster_cache* cache = bp_revireraz_get_cluster_cache(pool);
  // The view is built on the journal's port, so the two are made together or not at all. With
  // either the master journal or the cache absent, both pointers stay null and the later steps
  // skip them.
  if (master != nullptr && cache != nullptr) {
    const bp_settings_t* settings = bp_revireraz_get_settings(pool);
    error_stack* e = bp_session_journal_create(settings, log, cache, master, &journal);
    if (e == nullptr) {
      e = bp_cluster_view_create(&view, log, cache, settings, bp_revireraz_get_statistics(pool),
                                 bp_revireraz_get_states(pool), bp_session_journal_port(journal));
      // The journal was made but no transaction owns it yet, so it is destroyed here. An error
      // from that is chained to the view's error rather than lost.
      if (e != nullptr) e = errstack_chain(e, bp_session_journal_destroy(journal, log));
    }
    if (e != nullptr) {
      errstack_add(e, "Error starting new transaction.");
      return e;
    }
  }
  auto* t = new bp_transaction;
  t->pool = pool;
  t->journal = journal;
  t->view = view;
  *out = t;
  return nullptr;
}

error_stack* bp_transaction_commit(bp_transaction* t, bv_log* log) {
  bp_transaction_check(t);
  if (t->lines != nullptr) return nullptr;
  error_stack* first = nullptr;
  // A journal committed over clusters whose writes failed would tell the
  // recovery that nothing needs checking.
  // With shared commits the headers that only gained blocklets, the
  // states and the statistics wait for the pool's commit.
  const bool shared = bp_revireraz_has_shared_commits(t->pool);
  // Kept apart from first because the choice below depends on the cluster writes alone. If they
  // failed, the journal is not committed, but the table flushes after it still run.
  error_stack* written = nullptr;
  if (!t->read_only && t->view != nullptr) written = bp_revireraz_flush_view(t->pool, t->view, log);
  if (written != nullptr)
    Keep(&first, written);
  else if (t->journal != nullptr)
    Keep(&first, shared ? bp_session_journal_commit_deferred(t->journal, log)
                        : bp_session_journal_commit_now(t->journal, log));
  if (!t->read_only) {
    // The type is a bit mask: the cluster table is flushed for any writer, and the BLOB tree bit
    // is added only when the setting equals 1.
    uint32_t type = BP_FLUSH_CLUSTER_TABLE;
    if (bp_revireraz_get_setting(t->pool, 153) == 1) type |= BP_FLUSH_BLOB_TREE;
    Keep(&first, bp_flush(t->pool, type, false, log, false));
  }
  // Nothing changed since the last write (a read that moved no counter, or
  // a concurrent end whose write carried ours) writes and syncs nothing.
  if (!shared) Keep(&first, bp_flush_changed_states_and_statistics(t->pool, log));
  return first;
}

error_stack* bp_transaction_destroy(bp_transaction* t, bv_log* log) {
  bp_transaction_check(t);
  if (t->lines != nullptr) {
    error_stack* e = t->lines->transaction_destroy(t->pool, t->stand_in, log);
    t->magic1 = 0x472F3E0A;
    t->magic2 = 0x66580A4F;
    delete t;
    return e;
  }
  // The sessions were created with a pointer to this transaction, so they go first, while its
  // lock, view and journal are still in place.
  t->bnp4.reset();
  t->stream.reset();
  // Without this the pool's access control would count the operation as active after its owner is
  // gone, and others waiting for access could be held up. The commit below then runs as after a
  // normal end.
  if (t->lock != nullptr) {
    bp_transaction_end_operation(t);
    BP_LOG(log, LOG_ASSERT, "Transaction destroyed while still in operation.");
  }
  // From here on errors are collected, not returned: the view, the journal and the object must be
  // freed even when the commit failed.
  error_stack* e = bp_transaction_commit(t, log);
  // The view holds the journal's port, so it releases its clusters and is destroyed before the
  // journal.
  if (t->view != nullptr) {
    Keep(&e, bp_cluster_view_release_allocated(t->view, log));
    bp_cluster_view_destroy(t->view);
  }
  if (t->journal != nullptr) Keep(&e, bp_session_journal_destroy(t->journal, log));
  t->magic1 = 0x472F3E0A;
  t->magic2 = 0x66580A4F;
  delete t;
  if (e != nullptr) errstack_add(e, "Error finishing transaction.");
  return e;
}

error_stack* bp_transaction_begin_operation(bp_transaction* t, bv_log*, uint32_t mode, uint32_t kind, bool no_wait) {
  bp_transaction_check(t);
  if (t->lines != nullptr) {
    if (t->stand_in_operation) return errstack_create(BP_ERR_STATE, "Already in operation.");
    t->stand_in_operation = true;
    return nullptr;
  }
  if (t->lock != nullptr) return errstack_create(BP_ERR_STATE, "Already in operation.");
  // Asked before access is acquired, so a cancelled operation returns without a lock to give back.
  if (error_stack* e = bp_check_cancelled()) return e;
  if (error_stack* e = bp_access_acquire(bp_revireraz_get_access(t->pool), mode, kind, no_wait, &t->lock)) return e;
  // Reached only after admission, so a writer that was refused or cancelled leaves the transaction
  // a reader.
  if (!bp_access_mode_is_read_only(mode)) t->read_only = false;
  return nullptr;
}

void bp_transaction_end_operation(bp_transaction* t) {
  bp_transaction_check(t);
  if (t->lines != nullptr) {
    // An end without a begin is a programming error and not a condition to report, so it fails
    // hard here as it does on a real pool.
    if (!t->stand_in_operation) BV_FAIL("Not in operation.");
    t->stand_in_operation = false;
    return;
  }
  if (t->lock == nullptr) BV_FAIL("Not in operation.");
  bp_access_release(bp_revireraz_get_access(t->pool), t->lock);
  t->lock = nullptr;
}

bool bp_transaction_is_in_operation(const bp_transaction* t) {
  bp_transaction_check(t);
  return t->lock != nullptr || t->stand_in_operation;
}

bool bp_transaction_is_read_only(const bp_transaction* t) {
  bp_transaction_check(t);
  return t->read_only;
}

error_stack* bp_transaction_wait_access(bp_transaction* t, bv_log* log) {
  bp_transaction_check(t);
  return bp_access_wait_for_active(bp_revireraz_get_access(t->pool), log);
}

bp_revireraz* bp_transaction_get_revireraz(bp_transaction* t) {
  bp_transaction_check(t);
  return t->pool;
}

bp_session_journal* bp_transaction_get_session_journal(bp_transaction* t) {
  bp_transaction_check(t);
  return t->journal;
}

bp_cluster_view* bp_transaction_get_cluster_view(bp_transaction* t) {
  bp_transaction_check(t);
  return t->view;
}

bv_observe_t* bp_transaction_get_observe(bp_transaction* t) {
  bp_transaction_check(t);
  return t->observe;
}

void bp_transaction_set_observe(bp_transaction* t, bv_observe_t* observe) {
  bp_transaction_check(t);
  t->observe = observe;
}

namespace {

// Holds one answer of the BLOB tree. A tag the tree lacks is reported through found and not as an
// error, so each caller decides what absence means.
struct TreeAnswer {
  bool found = false;
  uint64_t references = 0, length = 0;
  uint32_t flags = 0, unique = 0, lowest = 0, highest = 0;
  int64_t location = 0;
};

// A real pool's answer from its BLOB tree (code 7 while it has none).
error_stack* QueryTree(bp_transaction* t, const uint8_t* tag, uint32_t width, TreeAnswer* out) {
  bp_blob_tree* tree = bp_revireraz_get_blob_tree(t->pool);
  if (tree == nullptr) return NotSupported();
  // The tree reads the tag from a bare pointer, so the width is compared first; a tag of the wrong
  // length never reaches the query.
  if (width != bp_blob_tree_get_tag_width(tree))
    return errstack_create(BP_ERR_TAG_LENGTH, "The BLOB tag is %u bytes long; this Revireraz's tags are %lu.", width,
                           static_cast<unsigned long>(bp_blob_tree_get_tag_width(tree)));
  return bp_blob_tree_query_blob(tree, tag, BP_BLOB_LOCK_READ, &out->found, &out->references, &out->length,
                                 &out->flags, &out->unique, &out->lowest, &out->highest, &out->location);
}

error_stack* NotInPool() { return errstack_create(BP_ERR_NOT_FOUND, "BLOB is not in the revireraz."); }

// Caps the count instead of cutting off its high bits: 4294967296 becomes 4294967295, where a
// plain cast would give 0 and make the BLOB look unreferenced.
uint32_t References32(uint64_t references) {
  return references > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(references);
}

}  // namespace

error_stack* bp_revireraz_query_blob(bp_transaction* t, const uint8_t* tag, uint32_t width, uint32_t* references,
                                     uint64_t* length, uint32_t attributes[4], int64_t* attribute64) {
  bp_transaction_check(t);
  if (t->lines != nullptr)
    return t->lines->query_blob(t->pool, t->stand_in, tag, width, references, length, attributes, attribute64);
  TreeAnswer a;
  if (error_stack* e = QueryTree(t, tag, width, &a)) return e;
  // Absence is an error here, and the outputs are left untouched, as they are on a failed query.
  if (!a.found) return NotInPool();
  *references = References32(a.references);
  *length = a.length;
  attributes[0] = a.flags;
  attributes[1] = a.unique;
  attributes[2] = a.lowest;
  attributes[3] = a.highest;
  *attribute64 = a.location;
  return nullptr;
}

error_stack* bp_revireraz_query_blob_length(bp_transaction* t, const uint8_t* tag, uint32_t width, bool* exists,
                                            uint64_t* length) {
  bp_transaction_check(t);
  if (t->lines != nullptr) return t->lines->query_blob_length(t->pool, t->stand_in, tag, width, exists, length);
  TreeAnswer a;
  // Unlike the other two lookups, a missing tag is a success here: exists is false and the length
  // is 0. An error still means that the question could not be answered.
  if (error_stack* e = QueryTree(t, tag, width, &a)) return e;
  *exists = a.found;
  *length = a.found ? a.length : 0;
  return nullptr;
}

error_stack* bp_revireraz_find_blob(bp_transaction* t, const uint8_t* tag, uint32_t width, bp_blob_found* out) {
  bp_transaction_check(t);
  *out = bp_blob_found{};
  if (!bp_transaction_is_in_operation(t)) BV_FAIL("Not in operation.");
  if (t->lines != nullptr) {
    if (t->lines->find_blob == nullptr) return NotSupported();
    return t->lines->find_blob(t->pool, t->stand_in, tag, width, &out->references, &out->length, &out->flags);
  }
  TreeAnswer a;
  if (error_stack* e = QueryTree(t, tag, width, &a)) return e;
  if (!a.found) return NotInPool();
  out->references = References32(a.references);
  out->length = a.length;
  out->flags = a.flags;
  return nullptr;
}

error_stack* bp_revireraz_stream_session(bp_transaction* t, bp::StreamBlobSession** out) {
  bp_transaction_check(t);
  *out = nullptr;
  if (t->lines == nullptr) {
    // Created on the first ask and reused afterwards, so repeated calls return the same pointer.
    // The caller gets a borrowed pointer, which ends when destroy resets the session.
    if (t->stream == nullptr) t->stream = bp::bp_local_stream_session_create(t);
    *out = t->stream.get();
    return nullptr;
  }
  if (t->lines->stream_session == nullptr) return NotSupported();
  return t->lines->stream_session(t->pool, t->stand_in, out);
}

error_stack* bp_revireraz_bnp4_session(bp_transaction* t, bp::Bnp4Session** out) {
  bp_transaction_check(t);
  *out = nullptr;
  if (t->lines == nullptr) {
    if (t->bnp4 == nullptr) t->bnp4 = bp::bp_local_bnp4_session_create(t);
    *out = t->bnp4.get();
    return nullptr;
  }
  if (t->lines->bnp4_session == nullptr) return NotSupported();
  return t->lines->bnp4_session(t->pool, t->stand_in, out);
}
