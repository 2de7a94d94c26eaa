/*
 * Wraps one parsed store of a session in a plain handle worked by free functions. Creation asks
 * the session for a store and puts it between two marks; nearly every later call tests those
 * marks, then forwards to the store and hands back its result unchanged. Finish and cancel also
 * set a flag in the handle, which destroy reads to decide whether the BLOB must still be
 * abandoned. Destroy frees both store and handle, so the handle must not be used afterwards,
 * whatever destroy returned.
 */
#include "revireraz/lib/wire/bp_handle_store_parsed.h"

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"

// Taken from mem_alloc and given back with mem_free, so no destructor runs for it: members must
// stay plain values, and destroy deletes the store by hand. The session is borrowed.
struct bp_store_parsed_handle {
  uint32_t magic1;
  bp::Bnp4Session* session;
  bp::ParsedStore* store;
  bool ended;  // finished or cancelled
  uint32_t magic2;
};

// Has no result to test, since a failed check does not return. The null test must stay first
// because the others read through h.
void bp_handle_store_parsed_check(const bp_store_parsed_handle* h) {
  if (h == nullptr) BV_FAIL("Store parsed handle is NULL.");
  if (h->magic1 != BP_STORE_PARSED_HANDLE_MAGIC1) BV_FAIL("Store parsed handle MAG1.");
  if (h->magic2 != BP_STORE_PARSED_HANDLE_MAGIC2) BV_FAIL("Store parsed handle MAG2.");
  if (h->store == nullptr) BV_FAIL("Store parsed handle is NULL.");
}

error_stack* bp_handle_store_parsed_create(bp::Bnp4Session* session, const bp_store_flags& flags, bv_log* log,
                                           bp_store_parsed_handle** out) {
  if (session == nullptr) BV_FAIL("Invalid handle type.");
  *out = nullptr;
  bp::ParsedStore* store = nullptr;
  // The store is made before the handle is allocated, so a failure here leaves no handle to free.
  if (error_stack* es = session->create_parsed_store(flags, log, &store)) return es;
  auto* h = static_cast<bp_store_parsed_handle*>(mem_alloc(sizeof(bp_store_parsed_handle)));
  *h = {BP_STORE_PARSED_HANDLE_MAGIC1, session, store, false, BP_STORE_PARSED_HANDLE_MAGIC2};
  *out = h;
  return nullptr;
}

error_stack* bp_handle_store_parsed_data(bp_store_parsed_handle* h, bv_log* log, const bp_parsed_blocklet* b) {
  bp_handle_store_parsed_check(h);
  return h->store->data(log, b);
}

error_stack* bp_handle_store_parsed_data_array(bp_store_parsed_handle* h, bv_log* log,
                                               const std::vector<bp_parsed_blocklet>& blocklets) {
  bp_handle_store_parsed_check(h);
  // Stops at the first error without undoing anything: if the third of five fails, two are already
  // with the store and the last two are never passed. An empty vector succeeds without touching
  // the store.
  for (const auto& b : blocklets)
    if (error_stack* es = h->store->data(log, &b)) return es;
  return nullptr;
}

error_stack* bp_handle_store_parsed_data_ex(bp_store_parsed_handle* h, bv_log* log, const bp_parsed_blocklet* b,
                                            uint32_t mode) {
  bp_handle_store_parsed_check(h);
  return h->store->data_ex(log, b, mode);
}

error_stack* bp_handle_store_parsed_data_ex_array(bp_store_parsed_handle* h, bv_log* log,
                                                  const std::vector<bp_parsed_blocklet>& blocklets) {
  bp_handle_store_parsed_check(h);
  // Passes mode 0 for each blocklet and stops at the first error, like the plain array call.
  for (const auto& b : blocklets)
    if (error_stack* es = h->store->data_ex(log, &b, 0)) return es;
  return nullptr;
}

error_stack* bp_handle_store_parsed_match(bp_store_parsed_handle* h, bv_log* log, const bp_parsed_blocklet* b,
                                          bool* matched) {
  return bp_handle_store_parsed_match_in_cluster(h, log, b, 0, matched);
}

error_stack* bp_handle_store_parsed_match_in_cluster(bp_store_parsed_handle* h, bv_log* log,
                                                     const bp_parsed_blocklet* b, uint32_t cluster, bool* matched) {
  bp_handle_store_parsed_check(h);
  // Refused before the store is asked, so *matched keeps whatever the caller had in it.
  if ((b->flags & BP_PARSED_BLOCKLET_COLLIDED) != 0)
    return errstack_create(BP_ERR_INVALID_ARGUMENT, "Cannot hash-match collided blocklets.");
  return h->store->match(log, b, cluster, matched);
}

error_stack* bp_handle_store_parsed_flush(bp_store_parsed_handle* h, bv_log* log) {
  bp_handle_store_parsed_check(h);
  return h->store->flush(log);
}

uint64_t bp_handle_store_parsed_get_blocklet_count(const bp_store_parsed_handle* h) {
  bp_handle_store_parsed_check(h);
  return h->store->blocklet_count();
}

uint64_t bp_handle_store_parsed_get_length(const bp_store_parsed_handle* h) {
  bp_handle_store_parsed_check(h);
  return h->store->length();
}

uint32_t bp_handle_store_parsed_get_blob_flags(const bp_store_parsed_handle* h) {
  bp_handle_store_parsed_check(h);
  return h->store->blob_flags();
}

void bp_handle_store_parsed_set_blob_flag(bp_store_parsed_handle* h, bv_log*, uint32_t flag, bool value) {
  bp_handle_store_parsed_check(h);
  h->store->set_blob_flag(flag, value);
}

error_stack* bp_handle_store_parsed_finish(bp_store_parsed_handle* h, bv_log* log, const uint8_t* tag,
                                           uint64_t width) {
  bp_handle_store_parsed_check(h);
  // Set before the call, so a finish that fails still counts as ended and destroy neither cancels
  // nor reports a missing finish.
  h->ended = true;
  return h->store->finish(log, tag, width);
}

error_stack* bp_handle_store_parsed_cancel(bp_store_parsed_handle* h, bv_log* log) {
  bp_handle_store_parsed_check(h);
  // Same order as in finish: destroy does not repeat a cancel that failed.
  h->ended = true;
  return h->store->cancel(log);
}

bool bp_handle_store_parsed_is_done(const bp_store_parsed_handle* h) {
  bp_handle_store_parsed_check(h);
  return h->store->is_done();
}

void bp_handle_store_parsed_get_operation_statistics(const bp_store_parsed_handle* h,
                                                     bp_statistics_operation_t* out) {
  bp_handle_store_parsed_check(h);
  h->store->operation_statistics(out);
}

void bp_handle_store_parsed_get_summary(const bp_store_parsed_handle* h, bp_store_summary* out) {
  bp_handle_store_parsed_check(h);
  h->store->summary(out);
}

// Does not check the marks, so h must be a live, non-null handle.
bp::Bnp4Session* bp_handle_store_parsed_get_session(const bp_store_parsed_handle* h) { return h->session; }

bp::ParsedStore* bp_handle_store_parsed_get_store(const bp_store_parsed_handle* h) {
  bp_handle_store_parsed_check(h);
  return h->store;
}

error_stack* bp_handle_store_parsed_destroy(bp_store_parsed_handle* h, bv_log* log) {
  bp_handle_store_parsed_check(h);
  error_stack* es = nullptr;
  // A store that failed (or that a hard termination ended) is done already
  // and is destroyed as it is: a cancel of it would stop the process.
  if (!h->ended && !h->store->is_done()) {
    // The misuse error comes first and the result of the cancel is chained to it, so the caller
    // sees both.
    es = errstack_create(BP_ERR_STATE, "Finish or cancel not called.");
    es = errstack_chain(es, h->store->cancel(log));
  }
  // Reached after a failed cancel too: the caller gets the error but has no handle left to retry
  // with.
  delete h->store;
  // The marks are overwritten before the memory is released, so the old contents no longer pass as
  // a handle.
  h->magic1 = BP_STORE_PARSED_HANDLE_DEAD1;
  h->magic2 = BP_STORE_PARSED_HANDLE_DEAD2;
  mem_free(h);
  return es;
}
