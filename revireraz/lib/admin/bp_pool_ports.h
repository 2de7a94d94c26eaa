// The pool's own members behind the ports that its other members and its
// transactions take: the master journal as session journals and the
// integrity state see it, the blocklet index and matcher as cluster repair
// finds copies through them, and the blocklet quarantine as repair
// collects evidence into it. The pool open makes them once the members
// they stand for are open; the close drops them before those members.
//
// Thread rule: as the members behind them (each locks itself); a journal
// entry belongs to one session journal.
#pragma once

#include <cstdint>
#include <vector>

#include "revireraz/lib/admin/bp_integrity.h"
#include "revireraz/lib/admin/bp_repair.h"
#include "revireraz/lib/admin/bp_session_journal.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/bp_quarantine_manager.h"
#include "revireraz/lib/pipeline/bp_blocklet_quarantine.h"

struct bp_cluster_cache;
struct bp_revireraz;
struct bp_index;
struct bp_master_journal;
struct bp_settings_t;
struct bp_states;
struct bp_statistics_t;

namespace bp {

// Each entry is a journal file of the master journal, handed out for the
// entry's life and given back (with its content when asked) at its end.
class MasterJournalPort final : public MasterJournal, public JournalRecovery {
 public:
  explicit MasterJournalPort(bp_master_journal* master) : master_(master) {}
  [[nodiscard]] error_stack* add_entry(bv_log* log, JournalEntry** out) override;
  [[nodiscard]] error_stack* remove_entry(bv_log* log, JournalEntry* entry, bool keep) override;
  bool is_incomplete() override;
  bool has_recovered() override;
  std::vector<uint32_t> cluster_numbers() override;
  [[nodiscard]] error_stack* reset(bv_log* log) override;

 private:
  bp_master_journal* master_;
};

// Copies are looked for through the matcher (cached clusters first, then
// the index), on a cluster view of their own that writes nothing.
class IndexBlockletCopies final : public BlockletCopies {
 public:
  // Everything borrowed must outlive the port; settings are the live
  // settings of the open pool.
  IndexBlockletCopies(bp_index* index, bp_cluster_cache* cache, const bp_settings_t* settings,
                      bp_statistics_t* stats, bp_states* states, uint32_t hash_width)
      : index_(index), cache_(cache), settings_(settings), stats_(stats), states_(states), hash_width_(hash_width) {}
  [[nodiscard]] error_stack* find_copy(bv_log* log, const uint8_t* hash, uint32_t exclude,
                                       uint32_t* cluster) override;
  [[nodiscard]] error_stack* point_at(bv_log* log, const uint8_t* hash, uint32_t cluster) override;

 private:
  bp_index* index_;
  bp_cluster_cache* cache_;
  const bp_settings_t* settings_;
  bp_statistics_t* stats_;
  bp_states* states_;
  uint32_t hash_width_;
};

// Findings go to the caller's blocklet quarantine; the cluster's header
// log entry is attached through the repair's cluster view.
class QuarantineForensics final : public BlockletForensics {
 public:
  void collect(bp_blocklet_quarantine* quarantine, bp_cluster_view* view, bp_cluster* cluster, uint32_t blocklet,
               const char* message, const char* detail) override;
};

// An operation of a transaction as the blocklet quarantine sees it: the
// pool's quarantine manager, live settings, states and statistics. The
// transaction and the pool must outlive the object; the pool must keep a
// quarantine manager.
class TransactionQuarantine final : public QuarantineTransaction {
 public:
  TransactionQuarantine(bp_transaction* transaction, bp_revireraz* pool);
  bool operation_open() override { return bp_transaction_is_in_operation(transaction_); }
  QuarantinePort* quarantine() override { return &port_; }
  const bp_settings_t* settings() override;
  bp_states* states() override;
  bp_statistics_t* statistics() override;

 private:
  bp_transaction* transaction_;
  bp_revireraz* pool_;
  QuarantineManagerPort port_;
};

}  // namespace bp
