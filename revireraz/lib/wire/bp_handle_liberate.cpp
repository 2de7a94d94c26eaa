/*
 * Runs a liberate on a session's pool, either through an engine object owned by the handle or
 * through requests on the client's connection. The handle is created first, then started, polled
 * for status, stopped or waited for, and destroyed. Apart from start, which looks at the session's
 * kind, the calls tell the two cases apart by whether the engine object exists.
 */
#include "revireraz/lib/wire/bp_handle_liberate.h"

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/admin/bp_revireraz.h"
#include "revireraz/lib/admin/bp_transaction.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/wire/bp_client.h"
#include "revireraz/lib/wire/bp_handle.h"
#include "revireraz/lib/wire/bp_trans_liberate.h"

namespace {

constexpr uint32_t kMagic1 = 0xff930a7a;
constexpr uint32_t kMagic2 = 0x6c4d7d84;
constexpr uint32_t kSettingReferenceCounting = 8;

}  // namespace

struct bp_handle_liberate {
  uint32_t magic1 = kMagic1;
  // Borrowed: destroy does not release it, and remote calls reach the connection through it.
  bp_session_handle* session = nullptr;
  bp_liberate* local = nullptr;  // local sessions
  bp_liberate_status status;     // remote: the last counters received
  // Remote: set by wait, after which status is answered from the stored counters without a
  // request.
  bool done = false;
  uint32_t magic2 = kMagic2;
};

namespace {

void check(const bp_handle_liberate* h) {
  BV_ASSERT(h != nullptr, "Liberate handle NULL check.");
  BV_ASSERT(h->magic1 == kMagic1, "Liberate handle mag1 check.");
  BV_ASSERT(h->magic2 == kMagic2, "Liberate handle mag2 check.");
}

bool is_remote(bp_session_handle* session) {
  const uint32_t kind = bp_session_handle_get_type(session);
  BV_ASSERT(kind == BP_SESSION_LOCAL || kind == BP_SESSION_REMOTE, "Invalid handle type.");
  return kind == BP_SESSION_REMOTE;
}

// For remote sessions only; looked up anew at each call, not stored.
bv_transact* wire(bp_handle_liberate* h) {
  return bp_client_get_connection(bp_session_handle_get_client(h->session));
}

}  // namespace

bp_handle_liberate* bp_handle_liberate_create(bp_session_handle* session) {
  auto* h = new bp_handle_liberate;
  h->session = session;
  if (!is_remote(session)) h->local = bp_liberate_create();
  return h;
}

error_stack* bp_handle_liberate_start(bp_handle_liberate* h, bv_log* log, const std::vector<uint32_t>* clusters,
                                      bool skip_compaction) {
  check(h);
  if (is_remote(h->session)) {
    // Lets a handle that was waited for be started again: status then asks the server instead of
    // returning the previous run's counters.
    h->done = false;
    return bp_trans_liberate_start(wire(h), clusters, skip_compaction ? BP_LIBERATE_FLAG_SKIP_COMPACTION : 0);
  }
  bp_transaction* transaction = bp_session_handle_get_local(h->session);
  // A nonzero setting means the pool counts references, and the run is refused before the engine
  // is touched. For a remote session this test is not made here.
  if (bp_revireraz_get_setting(bp_transaction_get_revireraz(transaction), kSettingReferenceCounting) != 0)
    return errstack_create(BP_ERR_NOT_SUPPORTED, "Liberate is only supported when reference counts are disabled.");
  return bp_liberate_start(h->local, transaction, log, clusters, skip_compaction);
}

error_stack* bp_handle_liberate_get_status(bp_handle_liberate* h, bp_liberate_status* out) {
  check(h);
  if (h->local) {
    bp_liberate_get_status(h->local, out);
    return nullptr;
  }
  if (!h->done) {
    // On failure *out is left unwritten.
    if (error_stack* es = bp_trans_liberate_get_status(wire(h), &h->status)) return es;
  }
  *out = h->status;
  return nullptr;
}

// Locally this only requests the cancel and returns success at once; wait gives the run's result.
error_stack* bp_handle_liberate_stop(bp_handle_liberate* h) {
  check(h);
  if (h->local) {
    bp_liberate_cancel(h->local);
    return nullptr;
  }
  return bp_trans_liberate_stop(wire(h));
}

error_stack* bp_handle_liberate_wait(bp_handle_liberate* h) {
  check(h);
  // Waiting on a local run that was never started counts as success.
  if (h->local) return bp_liberate_is_started(h->local) ? bp_liberate_wait(h->local) : nullptr;
  error_stack* es = bp_trans_liberate_wait(wire(h), &h->status);
  // Set even when the wait failed, so later status calls return whatever counters were last
  // received.
  h->done = true;
  return es;
}

void bp_handle_liberate_destroy(bp_handle_liberate* h) {
  if (h == nullptr) return;
  check(h);
  if (h->local) {
    // A started run is cancelled and waited for before its object goes away. Destroy has no
    // result, so the wait's error is released here.
    if (bp_liberate_is_started(h->local)) {
      bp_liberate_cancel(h->local);
      if (error_stack* es = bp_liberate_wait(h->local)) errstack_destroy(es);
    }
    bp_liberate_destroy(h->local);
  }
  h->magic1 = 0x006cf585;
  h->magic2 = 0x006cf585;
  delete h;
}
