/*
 * Carries one blocklet reply over the transport in either direction: flags, an optional error, the
 * blocklet's descriptor and, when there is no error, its data. The write side builds the leading
 * fields in a frame and sends the data behind it. The read side takes the header first and then
 * the body, whose descriptor form follows from the message code. The reply owns its error, so
 * ownership of that pointer moves in init, take_error and read_body, while the blocklet stays the
 * caller's.
 */
#include "revireraz/lib/wire/bp_bnp4_blocklet_reply.h"

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/pipeline/bp_parsed_blocklet.h"
#include "revireraz/lib/wire/bp_bnp4_common.h"
#include "revireraz/lib/wire/bp_bnp4_i.h"
#include "revireraz/lib/wire/bp_trans_error_field.h"

// Overwrites the error pointer without looking at the old value, so a reply that still holds an
// error must be cleared first or that error is lost.
void bp_bnp4_blocklet_reply_init(bp_bnp4_blocklet_reply* r, bool from_flag0, bool from_flag1,
                                 bp_parsed_blocklet* blocklet, error_stack* error) {
  r->magic1 = BP_BNP4_BLOCKLET_REPLY_MAGIC1;
  // The two request flags change places: flag 0, which has the value 1 in a request, becomes bit 1
  // here. With from_flag0 true and from_flag1 false the result is 2, not 1.
  r->flags = static_cast<uint16_t>((from_flag0 ? 2 : 0) | (from_flag1 ? 1 : 0));
  r->error = error;
  r->blocklet = blocklet;
  r->magic2 = BP_BNP4_BLOCKLET_REPLY_MAGIC2;
}

void bp_bnp4_blocklet_reply_check(const bp_bnp4_blocklet_reply* r) {
  if (r == nullptr) BV_FAIL("NULL blocklet reply.");
  if (r->magic1 != BP_BNP4_BLOCKLET_REPLY_MAGIC1) BV_FAIL("MAG1 blocklet reply.");
  if (r->magic2 != BP_BNP4_BLOCKLET_REPLY_MAGIC2) BV_FAIL("MAG2 blocklet reply.");
}

const error_stack* bp_bnp4_blocklet_reply_get_error(const bp_bnp4_blocklet_reply* r) {
  bp_bnp4_blocklet_reply_check(r);
  return r->error;
}

error_stack* bp_bnp4_blocklet_reply_take_error(bp_bnp4_blocklet_reply* r) {
  bp_bnp4_blocklet_reply_check(r);
  error_stack* es = r->error;
  // Without this a later clear would destroy an error that now belongs to the caller.
  r->error = nullptr;
  return es;
}

void bp_bnp4_blocklet_reply_clear(bp_bnp4_blocklet_reply* r) {
  bp_bnp4_blocklet_reply_check(r);
  if (r->error != nullptr) errstack_destroy(r->error);
  r->error = nullptr;
}

error_stack* bp_bnp4_blocklet_reply_write(const bp_bnp4_blocklet_reply* r, uint32_t version, bv_transact* tr,
                                          uint32_t channel, bp_statistics_t* statistics, bv_log* log) {
  bp_bnp4_blocklet_reply_check(r);
  const bp_parsed_blocklet* b = r->blocklet;
  const bool with_data = r->error == nullptr;
  // An error reply announces no data, whatever length the descriptor states.
  const uint64_t data_length = with_data ? bp_bnp4_blocklet_data_length(b) : 0;
  if (data_length > 0 && b->data == nullptr) BV_FAIL("Blocklet data is missing.");
  bp_bnp4::Frame f;
  f.u16(r->flags);
  f.error(r->error);
  if (error_stack* es = f.blocklet(b, version)) return es;
  const uint32_t code = version < BP_BNP4_VERSION_NEW_CODES ? BP_BNP4_BLOCKLET_REPLY_V2 : BP_BNP4_BLOCKLET_REPLY;
  // The frame holds everything but the data; data_length goes along so that the announced body
  // length covers the bytes written next.
  error_stack* es = f.send(tr, channel, code, data_length);
  if (es == nullptr && data_length > 0) es = tr_write_e(tr, channel, b->data, data_length);
  // Counted after both writes have succeeded. A blocklet without bytes still adds one to the count
  // of blocklets with data.
  if (es == nullptr && with_data && statistics != nullptr)
    bp_statistics_add_pair(statistics, log, BP_STAT_REPLICATE_BLOCKLETS_DATA_SENT_SIZE,
                           static_cast<int64_t>(data_length), BP_STAT_REPLICATE_BLOCKLETS_WITH_DATA_SENT, 1);
  BP_LOG(log, LOG_DEBUG_2, "Blocklet reply write");
  return es;
}

error_stack* bp_bnp4_blocklet_reply_read_header(bv_transact* tr, uint32_t channel, uint32_t* code,
                                                uint32_t* body_length) {
  if (error_stack* es = bp_bnp4_read_header(tr, channel, code, body_length)) return es;
  if (*code != BP_BNP4_BLOCKLET_REPLY && *code != BP_BNP4_BLOCKLET_REPLY_V2) return bp_bnp4_unexpected(*code);
  return nullptr;
}

// On failure r keeps its old flags and error, but its blocklet may already be changed, because the
// descriptor and data are read straight into place. The code must be the one read_header returned,
// since it selects the older descriptor form.
error_stack* bp_bnp4_blocklet_reply_read_body(bp_bnp4_blocklet_reply* r, uint8_t* buffer, uint64_t buffer_size,
                                              bv_transact* tr, uint32_t channel, bp_statistics_t* statistics,
                                              bv_log* log, uint32_t code, uint32_t body_length) {
  bp_bnp4_blocklet_reply_check(r);
  bp_bnp4::Body body(tr, channel, body_length);
  uint16_t flags = 0;
  error_stack* carried = nullptr;
  if (error_stack* es = body.u16(&flags)) return es;
  if (error_stack* es = body.error(&carried)) return es;
  bp_parsed_blocklet* b = r->blocklet;
  b->data = buffer;
  error_stack* es = body.blocklet(b, code == BP_BNP4_BLOCKLET_REPLY_V2);
  uint64_t data_length = 0;
  if (es == nullptr && carried == nullptr) {
    data_length = bp_bnp4_blocklet_data_length(b);
    // The length comes from the peer, so it is held against the buffer before data is stored: 5000
    // bytes announced for a 4096-byte buffer give the mismatch error.
    if (data_length > buffer_size) {
      es = bp_bnp4_error("Replication settings mismatch");
      errstack_add(es, "Blocklet data of %lu bytes is larger than the %lu bytes expected.",
                   static_cast<unsigned long>(data_length), static_cast<unsigned long>(buffer_size));
    } else {
      es = body.data(buffer, data_length, "Timeout waiting for blocklet data.");
    }
  }
  if (es == nullptr && !tr_has_error(tr)) es = body.finish();
  // The carried error still belongs to this function here, as r takes it over further down.
  if (es != nullptr) {
    if (carried != nullptr) errstack_destroy(carried);
    return es;
  }
  r->flags = flags;
  // Dropping the old error lets one reply serve several reads without a clear in between.
  if (r->error != nullptr) errstack_destroy(r->error);
  r->error = carried;
  // No data came with the error, so the blocklet must not point at whatever the buffer held
  // before.
  if (carried != nullptr) b->data = nullptr;
  if (carried == nullptr && statistics != nullptr)
    bp_statistics_add_pair(statistics, log, BP_STAT_REPLICATE_BLOCKLETS_DATA_RECEIVED_SIZE,
                           static_cast<int64_t>(data_length), BP_STAT_REPLICATE_BLOCKLETS_WITH_DATA_RECEIVED, 1);
  BP_LOG(log, LOG_DEBUG_2, "Blocklet reply read");
  return nullptr;
}

error_stack* bp_bnp4_blocklet_reply_read(bp_bnp4_blocklet_reply* r, uint8_t* buffer, uint64_t buffer_size,
                                         bv_transact* tr, uint32_t channel, bp_statistics_t* statistics,
                                         bv_log* log) {
  uint32_t code = 0, length = 0;
  if (error_stack* es = bp_bnp4_blocklet_reply_read_header(tr, channel, &code, &length)) return es;
  return bp_bnp4_blocklet_reply_read_body(r, buffer, buffer_size, tr, channel, statistics, log, code, length);
}
