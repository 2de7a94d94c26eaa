/*
 * Puts a tag reply on the wire and takes one off it. Both directions handle the fields in one
 * fixed order, tag, result, error, so a change on one side needs the same change on the other. The
 * reader builds a heap object that owns its tag and error, and hands it out only once the whole
 * message has been read.
 */
#include "revireraz/lib/wire/bp_bnp4_tag_reply.h"

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/mem_thin.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/wire/bp_bnp4_common.h"
#include "revireraz/lib/wire/bp_bnp4_i.h"

error_stack* bp_bnp4_tag_reply_write(const bp_blob_tag* tag, uint16_t result, const error_stack* error,
                                     bv_transact* tr, uint32_t channel) {
  bp_bnp4::Frame f;
  f.tag(tag);
  f.u16(result);
  f.error(error);
  return f.send(tr, channel, BP_BNP4_TAG_REPLY);
}

error_stack* bp_bnp4_tag_reply_read(bp_bnp4_tag_reply** out, bv_transact* tr, uint32_t channel) {
  *out = nullptr;
  uint32_t code = 0, length = 0;
  if (error_stack* es = bp_bnp4_read_header(tr, channel, &code, &length)) return es;
  if (code != BP_BNP4_TAG_REPLY) return bp_bnp4_unexpected(code);
  auto* r = static_cast<bp_bnp4_tag_reply*>(mem_alloc(sizeof(bp_bnp4_tag_reply)));
  *r = {BP_BNP4_TAG_REPLY_MAGIC1, nullptr, 0, nullptr, BP_BNP4_TAG_REPLY_MAGIC2};
  bp_bnp4::Body body(tr, channel, length);
  error_stack* es = body.tag_object(&r->tag);
  if (es == nullptr) es = body.u16(&r->result);
  if (es == nullptr) es = body.error(&r->error);
  if (es == nullptr) es = body.finish();
  if (es != nullptr) {
    // Both pointers started as null, so this frees just the parts read before the failure.
    bp_bnp4_tag_reply_destroy(r);
    return es;
  }
  *out = r;
  return nullptr;
}

void bp_bnp4_tag_reply_destroy(bp_bnp4_tag_reply* r) {
  if (r == nullptr) return;
  if (r->tag != nullptr) bp_blob_tag_destroy(r->tag);
  if (r->error != nullptr) errstack_destroy(r->error);
  // The marks are overwritten while the memory is still owned, so a stale pointer no longer shows
  // the live values.
  r->magic1 = BP_BNP4_TAG_REPLY_DEAD1;
  r->magic2 = BP_BNP4_TAG_REPLY_DEAD2;
  mem_free(r);
}
