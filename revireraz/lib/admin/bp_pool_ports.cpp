/*
 * Adapts the pool's journal, index, cluster cache and quarantine to the interfaces that sessions
 * and repair call. A journal entry wraps a file acquired from the master journal, and removing the
 * entry gives that file back. The copy search and the index update each build a short-lived
 * cluster view, lock the hash's index cycle, ask the matcher and then let go of the lock before
 * the view. Errors come back as error stacks, with null for success, and the objects behind the
 * ports are borrowed.
 */
#include "revireraz/lib/admin/bp_pool_ports.h"

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/cluster/bp_cluster.h"
#include "revireraz/lib/cluster/bp_cluster_view.h"
#include "revireraz/lib/index/bp_blocklet_matcher.h"
#include "revireraz/lib/index/bp_index.h"
#include "revireraz/lib/index/bp_journal.h"
#include "revireraz/lib/index/bp_master_journal.h"
#include "revireraz/lib/pipeline/bp_blocklet_quarantine.h"

namespace bp {
namespace {

// One journal file of the master journal, for the life of one entry.
class JournalFileEntry final : public JournalEntry {
 public:
  explicit JournalFileEntry(bp_journal* journal) : journal_(journal) {}
  error_stack* open_blob(bv_log* log, const bp_blob_tag* tag) override {
    return bp_journal_add_tag(journal_, log, tag);
  }
  error_stack* open_clusters(bv_log* log, const bv_array* numbers) override {
    return bp_journal_add_clusters(journal_, log, numbers);
  }
  void close_blob(const bp_blob_tag* tag) override { bp_journal_remove_tag(journal_, tag); }
  void close_cluster(uint32_t number) override { bp_journal_remove_cluster(journal_, number); }
  // The close methods return no error; a failure to write out their removals can only show up
  // here.
  error_stack* commit(bv_log* log) override { return bp_journal_flush_removals(journal_, log); }
  bool wants_commit() override { return bp_journal_is_full(journal_); }
  bp_journal* journal() { return journal_; }

 private:
  // Borrowed: destroying the entry leaves the file alone, and remove_entry() is what gives it
  // back.
  bp_journal* journal_;
};

// The copy search only checks clusters out and in: nothing it does needs
// recording for a recovery.
class NoSessionJournal final : public SessionJournal {
 public:
  error_stack* open_clusters(bv_log*, const bv_array*) override { return nullptr; }
  error_stack* close_clusters(bv_log*, const bv_array*) override { return nullptr; }
  void release_closed(const bv_array*) override {}
};

// Holds a hash's index cycle from a successful take() to the end of the
// object's life.
class CycleHeld {
 public:
  CycleHeld(bp_index* index, bv_log* log) : index_(index), log_(log) {}
  // Asks the lock itself whether it is held, so a take() that failed or never ran leaves nothing
  // to undo.
  ~CycleHeld() {
    if (bp_cycle_lock_is_locked(&lock_)) bp_index_unlock_cycle(index_, log_, &lock_);
  }
  [[nodiscard]] error_stack* take(const uint8_t* hash) { return bp_index_lock_cycle(index_, log_, hash, &lock_); }
  bp_cycle_lock* lock() { return &lock_; }

 private:
  bp_index* index_;
  bv_log* log_;
  bp_cycle_lock lock_{};
};

}  // namespace

error_stack* MasterJournalPort::add_entry(bv_log* log, JournalEntry** out) {
  bp_journal* journal = nullptr;
  // On failure no entry is made and out is left as it was.
  if (error_stack* e = bp_master_journal_acquire(master_, log, &journal)) return e;
  *out = new JournalFileEntry(journal);
  return nullptr;
}

error_stack* MasterJournalPort::remove_entry(bv_log* log, JournalEntry* entry, bool keep) {
  // The entry must come from add_entry(), since the cast is unchecked. The journal pointer is read
  // before the delete, and the entry is gone even when the release returns an error.
  auto* file = static_cast<JournalFileEntry*>(entry);
  bp_journal* journal = file->journal();
  delete file;
  return bp_master_journal_release(master_, log, journal, keep);
}

bool MasterJournalPort::is_incomplete() { return bp_master_journal_is_incomplete(master_); }

bool MasterJournalPort::has_recovered() { return !bp_master_journal_has_no_recovered(master_); }

std::vector<uint32_t> MasterJournalPort::cluster_numbers() {
  // The array is this caller's to destroy, so the numbers are copied into the vector first.
  bv_array* numbers = bp_master_journal_get_cluster_numbers(master_);
  std::vector<uint32_t> list;
  for (uint64_t i = 0; i < array_get_length(numbers); ++i)
    list.push_back(*static_cast<const uint32_t*>(bv_array_element(numbers, i)));
  bv_array_destroy(numbers);
  return list;
}

error_stack* MasterJournalPort::reset(bv_log* log) { return bp_master_journal_reset(master_, log); }

// The cluster is 0 unless a copy was found. A failed check-in can return an error with the number
// already set, so callers must look at the error first.
error_stack* IndexBlockletCopies::find_copy(bv_log* log, const uint8_t* hash, uint32_t exclude, uint32_t* cluster) {
  *cluster = 0;
  // Declared before the view and outliving it, because the view keeps being used up to its
  // destruction below.
  NoSessionJournal journal;
  bp_cluster_view* view = nullptr;
  if (error_stack* e = bp_cluster_view_create(&view, log, cache_, settings_, stats_, states_, &journal)) return e;
  ClusterViewMatchView match_view(view);
  const bp_blocklet_matcher_env env{index_, stats_, settings_, hash_width_};
  bp_cluster* found = nullptr;
  int32_t blocklet = -1;
  bool collision = false;
  error_stack* e = nullptr;
  {
    // The inner scope ends the cycle lock before the cluster is checked in and the view destroyed.
    CycleHeld held(index_, log);
    e = held.take(hash);
    if (e == nullptr)
      e = bp_blocklet_matcher_find_other_copy(&env, &match_view, log, nullptr, exclude, hash, held.lock(), &found,
                                              &blocklet, &collision);
  }
  // Tested apart from the error, so a cluster that was checked out goes back even when the search
  // failed. It counts as a copy only with a blocklet index of 0 or more; at -1 the result stays 0.
  if (found != nullptr) {
    if (e == nullptr && blocklet >= 0) *cluster = bp_cluster_get_number(found);
    e = errstack_chain(e, bp_cluster_view_check_in(view, found, false));
  }
  bp_cluster_view_destroy(view);
  return e;
}

// The lookup and the add share one hold of the hash's cycle, so no other holder of it can add the
// same entry in between. An entry that already exists makes this a success without a change.
error_stack* IndexBlockletCopies::point_at(bv_log* log, const uint8_t* hash, uint32_t cluster) {
  NoSessionJournal journal;
  bp_cluster_view* view = nullptr;
  if (error_stack* e = bp_cluster_view_create(&view, log, cache_, settings_, stats_, states_, &journal)) return e;
  ClusterViewMatchView match_view(view);
  const bp_blocklet_matcher_env env{index_, stats_, settings_, hash_width_};
  error_stack* e = nullptr;
  {
    CycleHeld held(index_, log);
    bool found = false;
    e = held.take(hash);
    if (e == nullptr) e = bp_blocklet_matcher_find_index_entry(&env, &match_view, log, cluster, hash, held.lock(), &found);
    if (e == nullptr && !found) e = bp_index_add_entry(index_, log, held.lock(), cluster, hash);
  }
  bp_cluster_view_destroy(view);
  return e;
}

void QuarantineForensics::collect(bp_blocklet_quarantine* quarantine, bp_cluster_view* view, bp_cluster* cluster,
                                  uint32_t blocklet, const char* message, const char* detail) {
  // The adapter lives on the stack for this one call, so the quarantine must not keep its address.
  class ViewClusters final : public QuarantineClusters {
   public:
    explicit ViewClusters(bp_cluster_view* view) : view_(view) {}
    error_stack* attach_cluster(QuarantinePort*, bv_quarantine_event* event, bv_log* log, uint32_t number) override {
      return bp_cluster_view_quarantine_header(view_, event, number, log);
    }

   private:
    bp_cluster_view* view_;
  } clusters(view);
  bp_blocklet_quarantine_collect(quarantine, &clusters, cluster, blocklet, message, detail);
}

// The quarantine manager is fetched once, here, while settings, states and statistics are asked of
// the pool on each call.
TransactionQuarantine::TransactionQuarantine(bp_transaction* transaction, bp_revireraz* pool)
    : transaction_(transaction), pool_(pool), port_(bp_revireraz_get_quarantine(pool)) {}

const bp_settings_t* TransactionQuarantine::settings() { return bp_revireraz_get_settings(pool_); }

bp_states* TransactionQuarantine::states() { return bp_revireraz_get_states(pool_); }

bp_statistics_t* TransactionQuarantine::statistics() { return bp_revireraz_get_statistics(pool_); }

}  // namespace bp
