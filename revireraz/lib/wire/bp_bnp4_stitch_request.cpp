/*
 * Writes and parses the package that asks for a stitch, with the reader filling a caller-supplied
 * struct from a body whose header and length the caller has already taken.
 */
#include "revireraz/lib/wire/bp_bnp4_stitch_request.h"

#include "lib_brisvane_c/errstack.h"
#include "revireraz/lib/wire/bp_bnp4_common.h"
#include "revireraz/lib/wire/bp_bnp4_i.h"

namespace {

// The flags and two u64 take 18 bytes, which leaves at least one for the tag field.
constexpr uint32_t kMinimumBody = 19;

}  // namespace

error_stack* bp_bnp4_stitch_request_write(bool allow_corrupt, const bp_blob_tag* source_tag, uint64_t offset,
                                          uint64_t length, bv_transact* tr, uint32_t channel) {
  bp_bnp4::Frame f;
  f.u16(allow_corrupt ? 1 : 0);
  f.tag(source_tag);
  f.u64(offset);
  f.u64(length);
  return f.send(tr, channel, BP_BNP4_STITCH_REQUEST);
}

error_stack* bp_bnp4_stitch_request_read(bp_bnp4_stitch_request* r, bv_transact* tr, uint32_t channel,
                                         uint32_t body_length) {
  if (body_length < kMinimumBody)
    return bp_bnp4_error("The package size %u is too small. Should at least be %u.", body_length, kMinimumBody);
  bp_bnp4::Body body(tr, channel, body_length);
  uint16_t flags = 0;
  uint8_t tag[32];
  uint8_t width = 0;
  if (error_stack* es = body.u16(&flags)) return es;
  if (error_stack* es = body.tag(tag, &width)) return es;
  // The tag field varies in size, so the minimum alone does not prove that offset and length fit:
  // a body of 19 with a two-byte tag field leaves 15.
  if (body.remainder() < 16) return bp_bnp4_error("The package size %u is too small.", body_length);
  r->magic1 = BP_BNP4_STITCH_REQUEST_MAGIC1;
  r->magic2 = BP_BNP4_STITCH_REQUEST_MAGIC2;
  r->allow_corrupt = (flags & 1) != 0;
  bp_blob_tag_init(&r->tag, tag, width);
  // These reads can still fail after the magics are set, so only a NULL return means r is
  // complete.
  if (error_stack* es = body.u64(&r->offset)) return es;
  if (error_stack* es = body.u64(&r->length)) return es;
  return body.finish();
}
