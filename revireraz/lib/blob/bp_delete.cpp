#include "revireraz/lib/blob/bp_delete.h"

#include "lib_brisvane_c/errstack.h"

namespace {

error_stack* not_yet() { return errstack_create(7, "BLOB deletion is not supported yet."); }

}  // namespace

error_stack* bp_delete_blob(bp_transaction*, bv_log*, const bp_delete_request*, bp_statistics_operation_t*) {
  return not_yet();
}

error_stack* bp_delete_blob_all(bp_transaction*, bv_log*, const bp_delete_request*, bp_statistics_operation_t*) {
  return not_yet();
}

error_stack* bp_delete_all_blob_blocklets(bp_revireraz*, bp_cluster_view*, bp_session_journal*, bp_transaction*,
                                          bp_blob*, uint32_t, uint32_t, bool, bool, bv_log*) {
  return not_yet();
}

error_stack* bp_delete_blob_blocklets(bp_revireraz*, bp_cluster_view*, bp_session_journal*, bp_transaction*,
                                      bp_blob*, uint64_t, uint32_t, uint32_t, bool, bool, bool,
                                      bp_statistics_operation_t*, bv_log*) {
  return not_yet();
}
