// What the local readers of stored BLOBs (parsed retrieve, retrieve stream)
// share: the retrieve queue's cluster read through a transaction, the read's
// operation as the blocklet quarantine sees it, and a tag's text for
// messages.
#pragma once

#include <string>

#include "revireraz/lib/admin/bp_repair.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/bp_quarantine_manager.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/pipeline/bp_blocklet_quarantine.h"
#include "revireraz/lib/pipeline/bp_retrieve_queue.h"

namespace bp {

// The queue's reads of one transaction: the pool's cluster read through the
// transaction's cluster view (which several threads of one operation may
// share).
class TransactionReader final : public RetrieveSession {
 public:
  TransactionReader(bp_revireraz* pool, bp_cluster_view* view) : pool_(pool), view_(view) {}
  error_stack* retrieve_blocklets(bv_log* log, uint32_t cluster, uint64_t value, bp_cluster_context* context,
                                  bp_retrieve_blocklet* records, uint64_t count) override {
    return bp_retrieve_blocklets(pool_, cluster, value, context, view_, records, count, log);
  }

 private:
  bp_revireraz* pool_;
  bp_cluster_view* view_;
};

// The read's operation as the blocklet quarantine sees it.
class TransactionQuarantine final : public QuarantineTransaction {
 public:
  TransactionQuarantine(bp_transaction* transaction, bp_revireraz* pool)
      : transaction_(transaction), pool_(pool), port_(bp_revireraz_get_quarantine(pool)) {}
  bool operation_open() override { return bp_transaction_is_in_operation(transaction_); }
  QuarantinePort* quarantine() override { return &port_; }
  const bp_settings_t* settings() override { return bp_revireraz_get_settings(pool_); }
  bp_states* states() override { return bp_revireraz_get_states(pool_); }
  bp_statistics_t* statistics() override { return bp_revireraz_get_statistics(pool_); }

 private:
  bp_transaction* transaction_;
  bp_revireraz* pool_;
  QuarantineManagerPort port_;
};

inline std::string TagText(const bp_blob_tag* tag) {
  std::string text(2 * bp_blob_tag_get_length(tag) + 1, '\0');
  bp_blob_tag_to_hex(tag, text.data());
  text.resize(text.size() - 1);
  return text;
}

}  // namespace bp
