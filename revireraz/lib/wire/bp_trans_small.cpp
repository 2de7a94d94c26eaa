// Close, End, Ping, TransactionStart and TransactionFinish: requests
// without arguments and without results beyond the status reply.
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/log.h"
#include "revireraz/lib/wire/bp_wire_log_i.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/wire/bp_trans.h"
#include "lib_brisvane_c/rope.h"
#include "revireraz/lib/admin/bp_config.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_server_access.h"
#include "revireraz/lib/wire/bp_trans_requests.h"

namespace {

// Sends and answers requests that consist of a single word. The client functions share
// simple_request; the serving ones wait for the client's EOT, do their work and turn its error
// into the status reply, mostly through answer. TransactionStart and TransactionFinish work on the
// caller's session pointer: a start acquires the pool and sets the pointer, a finish destroys the
// session, clears the pointer and releases the pool, so each acquire is matched by one release.
enum : uint32_t { kStatus = 0, kError = 1 };

// The word, EOT, the server's EOT, the status reply; end unless told not to.
error_stack* simple_request(bv_transact* tr, const char* word, bool end) {
  // Each step runs only if the ones before it succeeded, and a failure in the three of them is
  // reported as a network error. A refusal by the server is told apart from that below, through
  // the status pair.
  error_stack* es = tr_write_string_eoc_e(tr, 0, word);
  if (!es) es = tr_send_eot_e(tr);
  if (!es) es = tr_wait_for_eot_e(tr);
  if (es) return bp_trans_network_error(tr, es);
  // A refusal still leaves the transaction to be ended when end is set; without it the error is
  // handed back as it is.
  if ((es = bp_trans_receive_error(tr, kStatus, kError))) return end ? bp_trans_end_after_refusal(tr, es) : es;
  if (end && (es = tr_end_e(tr))) return bp_trans_network_error(tr, es);
  return nullptr;
}

}  // namespace

error_stack* bp_trans_close(bv_transact* tr) { return simple_request(tr, "Close", true); }
// The one request that skips tr_end_e, matching bp_trans_end_serve, which stops after its own EOT.
error_stack* bp_trans_end(bv_transact* tr) { return simple_request(tr, "End", false); }
error_stack* bp_trans_ping(bv_transact* tr) { return simple_request(tr, "Ping", true); }
error_stack* bp_trans_transaction_start(bv_transact* tr) { return simple_request(tr, "TransactionStart", true); }

error_stack* bp_trans_transaction_finish(bv_transact* tr) {
  error_stack* es = simple_request(tr, "TransactionFinish", true);
  // Added to network failures and refusals alike, on top of the cause.
  if (es) errstack_add(es, "Unable to finish the current transaction.");
  return es;
}

int bp_trans_end_serve(bv_transact* tr) {
  error_stack* es = tr_wait_for_eot_e(tr);
  if (!es) es = bp_trans_put_error_fields(tr, nullptr, kStatus, kError);
  if (!es) es = tr_send_eot_e(tr);
  // The connection is ending, so a failure here is dropped and the result is 0 either way.
  if (es) errstack_destroy(es);
  return 0;
}

int bp_trans_ping_serve(bv_transact* tr, bv_log* log) {
  error_stack* fatal = tr_wait_for_eot_e(tr);
  BP_WIRE_LOG(log, LOG_DEBUG, "Ping.");
  // A cancelled server is the one reason to refuse a ping. After a failed wait there is nobody to
  // answer, so the check is skipped.
  error_stack* reply = fatal ? nullptr : bp_check_cancelled();
  return bp_trans_serve_end(tr, log, fatal, reply, 1, kStatus, kError);
}

namespace {

// Waits for the client, runs work for the status, answers and ends.
template <typename Work>
int answer(bv_transact* tr, bv_log* log, Work work, int refused_result) {
  // work runs only once the client's EOT has arrived; a failed wait must not change any state. The
  // error work returns becomes the reply.
  error_stack* fatal = tr_wait_for_eot_e(tr);
  error_stack* reply = fatal ? nullptr : work();
  return bp_trans_serve_end(tr, log, fatal, reply, refused_result, kStatus, kError);
}

// Needs a virtual server with its root directory set; the text still belongs to the rope.
const char* root_of(const bp_vserver_t* vserver) { return rope_data_const(vserver->bp_root_dir); }

}  // namespace

int bp_trans_close_serve(bv_transact* tr, bv_log* log, const bp_vserver_t* vserver, bp_server_access* access) {
  return answer(tr, log, [&] { return bp_server_access_close(access, tr, root_of(vserver), log); }, 0);
}

int bp_trans_transaction_start_serve(bv_transact* tr, bv_log* log, bp_server_access* access,
                                     const bp_vserver_t* vserver, bp_session_handle** session) {
  return answer(
      tr, log,
      [&]() -> error_stack* {
        // A second start is refused and the existing session stays as it was.
        if (*session != nullptr)
          return errstack_create(BP_ERR_STATE, "Attempt to create a handle when one is already created.");
        bp_handle* pool = nullptr;
        if (error_stack* es = bp_server_access_acquire(access, tr, root_of(vserver), log, &pool)) return es;
        if (error_stack* es = bp_session_handle_create(pool, nullptr, session)) {
          // The pool was acquired just above; without this release a failed start would keep it
          // held.
          bp_server_access_release(access, root_of(vserver));
          return es;
        }
        return nullptr;
      },
      1);
}

int bp_trans_transaction_finish_serve(bv_transact* tr, bv_log* log, bp_server_access* access,
                                      const bp_vserver_t* vserver, bp_session_handle** session) {
  return answer(
      tr, log,
      [&]() -> error_stack* {
        if (*session == nullptr)
          return errstack_create(BP_ERR_STATE, "Attempt to destroy a handle when none is create.");
        // The session was built on the pool, so it goes first. Even if destroying it fails, the
        // pointer is cleared and the pool released, so a later start is not refused.
        error_stack* es = bp_session_handle_destroy(*session, nullptr);
        *session = nullptr;
        bp_server_access_release(access, root_of(vserver));
        return es;
      },
      0);
}

uint32_t bp_trans_value_to_wire(uint32_t value) { return value; }
uint32_t bp_trans_value_from_wire(uint32_t value) { return value; }
