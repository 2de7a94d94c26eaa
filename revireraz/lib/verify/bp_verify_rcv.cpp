#include "revireraz/lib/verify/bp_verify_rcv.h"

#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/verify/bp_rcvol.h"
#include "revireraz/lib/verify/bp_verify_refcount.h"

error_stack* bp_verify_rcv_run(bp_transaction* transaction, bv_log* log, bool skip_compact, bv_observe_t* observe,
                               const bv_array* clusters) {
  return bp_verify_references(bp_transaction_get_revireraz(transaction), log,
                              bp_transaction_get_cluster_view(transaction), skip_compact, observe, clusters, nullptr);
}

// A start and a resume differ only in the phase the pool is in, which the
// caller has checked against what was asked.
error_stack* bp_verify_rcvol_start(bp_transaction* transaction, bv_log* log, bp_statistics_t* stats,
                                   const bv_array* clusters, bool) {
  return bp_verify_references_online_start(transaction, log, stats, clusters, true, nullptr);
}
