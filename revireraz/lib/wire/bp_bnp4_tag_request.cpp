/*
 * Fills, clears, sends and receives the question whether the target holds a BLOB. The struct lives
 * with the caller and owns its tag, so each filled request ends in a clear. Writer and reader
 * share one field order: flags, tag, length, increment.
 */
#include "revireraz/lib/wire/bp_bnp4_tag_request.h"

#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/wire/bp_bnp4_common.h"
#include "revireraz/lib/wire/bp_bnp4_i.h"

void bp_bnp4_tag_request_init(bp_bnp4_tag_request* r, bool corrupt, uint32_t reference_increment,
                              bp_blob_tag* tag, uint64_t blob_length) {
  r->magic1 = BP_BNP4_TAG_REQUEST_MAGIC1;
  r->flags = corrupt ? 1 : 0;
  r->tag = tag;
  r->blob_length = blob_length;
  r->reference_increment = reference_increment;
  r->magic2 = BP_BNP4_TAG_REQUEST_MAGIC2;
}

void bp_bnp4_tag_request_clear(bp_bnp4_tag_request* r) {
  if (r->tag != nullptr) bp_blob_tag_destroy(r->tag);
  // Leaves a null tag behind, so clearing the same request again frees nothing twice.
  bp_bnp4_tag_request_init(r, false, 0, nullptr, 0);
}

error_stack* bp_bnp4_tag_request_write(const bp_bnp4_tag_request* r, bv_transact* tr, uint32_t channel) {
  bp_bnp4::Frame f;
  f.u16(r->flags);
  f.tag(r->tag);
  f.u64(r->blob_length);
  f.u32(r->reference_increment);
  return f.send(tr, channel, BP_BNP4_TAG_REQUEST);
}

error_stack* bp_bnp4_tag_request_read(bp_bnp4_tag_request* r, bv_transact* tr, uint32_t channel) {
  // r may be raw memory here, so it is initialised rather than cleared. From here on it can be
  // cleared after any outcome, also when the header fails.
  bp_bnp4_tag_request_init(r, false, 0, nullptr, 0);
  uint32_t code = 0, length = 0;
  if (error_stack* es = bp_bnp4_read_header(tr, channel, &code, &length)) return es;
  if (code != BP_BNP4_TAG_REQUEST) return bp_bnp4_unexpected(code);
  bp_bnp4::Body body(tr, channel, length);
  error_stack* es = body.u16(&r->flags);
  if (es == nullptr) es = body.tag_object(&r->tag);
  if (es == nullptr) es = body.u64(&r->blob_length);
  if (es == nullptr) es = body.u32(&r->reference_increment);
  if (es == nullptr) es = body.finish();
  if (es != nullptr) bp_bnp4_tag_request_clear(r);
  return es;
}
