// The scrub's work entries: made by the verification's work entries of a
// pool and queued on its work queue.
#include "revireraz/lib/admin/bp_verify_scrub.h"

#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/bp_error.h"

error_stack* bp_verify_scrub_start_entry(bp_revireraz*, uint32_t, bool, error_stack**, uint64_t* job, bv_log*) {
  *job = 0;
  return errstack_create(BP_ERR_NOT_SUPPORTED, "Verify scrubbing is not available yet.");
}
