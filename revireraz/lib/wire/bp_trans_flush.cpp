// Flush and defrag.
#include "revireraz/lib/wire/bp_trans_flush.h"

#include <string>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/admin/bp_flush.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_handle_admin.h"
#include "revireraz/lib/wire/bp_trans.h"
#include "revireraz/lib/wire/bp_trans_admin_i.h"
#include "revireraz/lib/wire/bp_wire_log_i.h"

using bp_admin::kError;
using bp_admin::kStatus;

// The member stays null for a session that is not local, and the destructor then has nothing to
// undo.
bp_trans_observe_session::bp_trans_observe_session(bv_transact* tr, bp_session_handle* session)
    : session_(bp_session_handle_get_type(session) == BP_SESSION_LOCAL ? session : nullptr) {
  if (session_) bp_transaction_set_observe(bp_session_handle_get_local(session_), tr_get_observe(tr));
}

// Detaches the observe object so that the session does not keep a pointer into the transaction
// once the handler is done. It sets null rather than an earlier object, so two of these on one
// session do not nest.
bp_trans_observe_session::~bp_trans_observe_session() {
  if (session_) bp_transaction_set_observe(bp_session_handle_get_local(session_), nullptr);
}

error_stack* bp_trans_flush(bv_transact* tr, uint32_t type, bool empty) {
  if (error_stack* es = bp_flush_check_type(type)) return es;
  error_stack* es = tr_write_string_eoc_e(tr, 0, "Flush");
  if (!es) es = bp_admin::write_eoc(tr, 1, bp_admin::be4(type));
  if (!es) es = bp_admin::write_eoc(tr, 2, empty ? "Yes" : "No");
  if (!es) es = tr_send_eot_e(tr);
  if (!es) es = tr_wait_for_eot_e(tr);
  if (es) return bp_trans_network_error(tr, es);
  // From here the server's refusal and a failed connection leave by different helpers, because a
  // refusal arrives over a transaction that still has to be ended.
  if ((es = bp_trans_receive_error(tr, kStatus, kError))) return bp_trans_end_after_refusal(tr, es);
  if ((es = tr_end_e(tr))) return bp_trans_network_error(tr, es);
  return nullptr;
}

error_stack* bp_trans_defrag(bv_transact* tr, uint32_t sub_tree) {
  error_stack* es = tr_write_string_eoc_e(tr, 0, "defrag");
  if (!es) es = bp_admin::write_eoc(tr, 1, bp_admin::be4(sub_tree));
  if (!es) es = tr_send_eot_e(tr);
  if (!es) es = tr_wait_for_eot_e(tr);
  if (es) return es;
  // Two errors are kept apart here: es says that reading failed, outcome is what the server
  // reported about the defragmentation.
  error_stack* outcome = nullptr;
  if ((es = bp_trans_read_counted(tr, 0, &outcome))) return es;
  // The outcome belongs to this function until it is returned, so it is freed when the end fails
  // and the connection's error takes its place.
  if ((es = tr_end_e(tr))) {
    if (outcome) errstack_destroy(outcome);
    return es;
  }
  return outcome;
}

int bp_trans_flush_serve(bv_transact* tr, bv_log* log, bp_session_handle* session) {
  error_stack* fatal = tr_wait_for_eot_e(tr);
  error_stack* reply = nullptr;
  if (!fatal) {
    uint64_t type = 0;
    // The value comes from exactly 4 bytes or is 0, so the later cast to uint32_t loses nothing.
    if (!bp_admin::exact(bp_admin::take(tr, 1), 4, &type)) type = 0;
    const bool empty = bp_admin::take(tr, 2) == "Yes";
    if (bp_session_handle_get_type(session) != BP_SESSION_LOCAL)
      reply = errstack_create(BP_ERR_INTERNAL, "Invalid handle type.");
    else
      reply = bp_flush_revireraz(bp_session_handle_get_local(session), static_cast<uint32_t>(type), empty, log);
  }
  // If the wait failed, reply is still null and no flush was started.
  return bp_trans_serve_end(tr, log, fatal, reply, 0, kStatus, kError);
}

int bp_trans_defrag_serve(bv_transact* tr, bv_log* log, bp_session_handle* session) {
  // Declared first so that every return below detaches the observe object again.
  bp_trans_observe_session observing(tr, session);
  uint32_t sub_tree = 0;
  error_stack* es = tr_wait_for_eot_e(tr);
  if (!es) es = tr_read_u32_e(tr, 1, &sub_tree);
  if (es) {
    bp_trans_log_error(log, es);
    errstack_destroy(es);
    (void)bp_trans_serve_end(tr, log, nullptr, nullptr, 0, kStatus, kError, true);
    return 2;
  }
  error_stack* outcome = bp_handle_defrag(session, log, sub_tree);
  // Written before the outcome is freed, and also for a null outcome, which the client reads as
  // success. A failed write stays in es and is passed on as the fatal error.
  es = bp_trans_write_error(tr, 0, outcome);
  if (outcome) {
    bp_trans_log_error(log, outcome);
    errstack_destroy(outcome);
  }
  return bp_trans_serve_end(tr, log, es, nullptr, 0, kStatus, kError, true);
}
