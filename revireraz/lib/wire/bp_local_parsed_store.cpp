/*
 * Puts the ParsedStore interface on top of the pool's store of parsed blocklets. Calls are
 * forwarded to the single store held in handle_, so the object keeps no transfer state of its own.
 * Blocklets enter through data_ex, data or match, and the store is then ended by finish or given
 * up by cancel. Errors travel back as error_stack pointers, with null for success.
 */
#include "revireraz/lib/wire/bp_local_parsed_store.h"

#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/blob/bp_blob.h"

namespace bp {

error_stack* LocalParsedStore::data_ex(bv_log* log, const bp_parsed_blocklet* b, uint32_t) {
  return bp_store_parsed_data_fast(store(), log, b, true);
}

error_stack* LocalParsedStore::data(bv_log* log, const bp_parsed_blocklet* b) {
  return bp_store_parsed_data(store(), log, b);
}

error_stack* LocalParsedStore::match(bv_log* log, const bp_parsed_blocklet* b, uint32_t cluster, bool* matched) {
  return bp_store_parsed_match(store(), log, b, cluster, matched);
}

error_stack* LocalParsedStore::flush(bv_log* log) { return bp_store_parsed_flush(store(), log); }

uint64_t LocalParsedStore::length() const { return bp_store_parsed_get_length(store()); }

// The cast lets this const method use the handle's accessor, as store() does in the header.
uint64_t LocalParsedStore::blocklet_count() const {
  return const_cast<StoreParsedHandle&>(handle_).blocklet_count();
}

// Without a blob the answer is 0, which a caller cannot tell from a blob that has no flags set.
uint32_t LocalParsedStore::blob_flags() const {
  bp_blob* blob = bp_store_parsed_get_blob(store());
  return blob == nullptr ? 0 : bp_blob_get_flags(blob);
}

void LocalParsedStore::set_blob_flag(uint32_t flag, bool value) {
  bp_store_parsed_set_blob_flag(store(), nullptr, flag, value);
}

error_stack* LocalParsedStore::finish(bv_log* log, const uint8_t* tag, uint64_t width) {
  return bp_store_parsed_finish(store(), log, tag, width);
}

error_stack* LocalParsedStore::cancel(bv_log* log) { return bp_store_parsed_cancel(store(), log); }

bool LocalParsedStore::is_done() const { return bp_store_parsed_is_done(store()); }

void LocalParsedStore::operation_statistics(bp_statistics_operation_t* out) const {
  bp_store_parsed_get_operation_statistics(store(), out);
}

void LocalParsedStore::summary(bp_store_summary* out) const { bp_store_parsed_get_summary(store(), out); }

}  // namespace bp

error_stack* bp_local_parsed_store_create(bp_transaction* transaction, const bp_store_flags& flags, bv_log* log,
                                          bp::LocalParsedStore** out) {
  // *out must start as null, so that a store the caller still owns is not overwritten and lost.
  BV_ASSERT(out != nullptr && *out == nullptr, "NULL pointer expected in create.");
  bp_parsed_store* store = nullptr;
  // On failure *out stays null and no wrapper is made.
  if (error_stack* e = bp_store_parsed_create(transaction, flags, log, &store)) return e;
  *out = new bp::LocalParsedStore(store);
  return nullptr;
}
