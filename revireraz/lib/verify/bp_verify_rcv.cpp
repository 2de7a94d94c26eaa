#include "revireraz/lib/verify/bp_verify_rcv.h"

#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/bp_error.h"

error_stack* bp_verify_rcv_run(bp_transaction*, bv_log*, bool, bv_observe_t*, const bv_array*) {
  return errstack_create(BP_ERR_NOT_SUPPORTED, "Blocklet reference verification is not built yet.");
}

error_stack* bp_verify_rcvol_start(bp_transaction*, bv_log*, bp_statistics_t*, const bv_array*, bool) {
  return errstack_create(BP_ERR_NOT_SUPPORTED, "Blocklet reference verification is not built yet.");
}
