/*
 * Writes and parses the package that reports the outcome of a stitch. The writer gathers the
 * fields in a Frame and sends them under the reply code, while the reader takes the package header
 * off the channel itself, checks the lengths and moves a transmitted error into a heap reply. That
 * reply is freed, error included, by the destroy function.
 */
#include "revireraz/lib/wire/bp_bnp4_stitch_reply.h"

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/wire/bp_bnp4_common.h"
#include "revireraz/lib/wire/bp_bnp4_i.h"

namespace {

constexpr uint32_t kMinimumBody = 14;

}  // namespace

error_stack* bp_bnp4_stitch_reply_write(uint64_t appended, bool source_corrupt, const error_stack* error,
                                        bv_transact* tr, uint32_t channel) {
  bp_bnp4::Frame f;
  f.u64(appended);
  f.u16(source_corrupt ? 1 : 0);
  f.error(error);
  return f.send(tr, channel, BP_BNP4_STITCH_REPLY);
}

error_stack* bp_bnp4_stitch_reply_read(bp_bnp4_stitch_reply** out, bv_transact* tr, uint32_t channel) {
  *out = nullptr;
  uint32_t code = 0, length = 0;
  if (error_stack* es = bp_bnp4_read_header(tr, channel, &code, &length)) return es;
  if (code != BP_BNP4_STITCH_REPLY) return bp_bnp4_unexpected(code);
  if (length < kMinimumBody)
    return bp_bnp4_error("The package size %u is too small. Should at least be %u.", length, kMinimumBody);
  uint64_t appended = 0;
  uint16_t flags = 0;
  uint32_t field = 0;
  if (error_stack* es = tr_read_u64_e(tr, channel, &appended)) return es;
  if (error_stack* es = tr_read_u16_e(tr, channel, &flags)) return es;
  if (error_stack* es = tr_read_u32_e(tr, channel, &field)) return es;
  // The field length counts its own four bytes: a body of 14 with a field of 4 leaves 14 - 10 - 4
  // = 0 bytes to skip. The minimum check above keeps length - 10 from wrapping.
  if (field > length - 10) return bp_bnp4_error("The package size %u is too small.", length);
  error_stack* carried = nullptr;
  if (error_stack* es = bp_bnp4::read_error_after_length(tr, channel, field, &carried)) return es;
  // Until the reply takes it over, carried belongs to this function, so a failed skip has to free
  // it.
  if (error_stack* es = bp_bnp4_skip(tr, channel, static_cast<int64_t>(length) - 10 - field)) {
    if (carried != nullptr) errstack_destroy(carried);
    return es;
  }
  auto* r = static_cast<bp_bnp4_stitch_reply*>(mem_alloc(sizeof(bp_bnp4_stitch_reply)));
  *r = {BP_BNP4_STITCH_REPLY_MAGIC1, appended, (flags & 1) != 0, carried, BP_BNP4_STITCH_REPLY_MAGIC2};
  *out = r;
  return nullptr;
}

void bp_bnp4_stitch_reply_destroy(bp_bnp4_stitch_reply* r) {
  if (r == nullptr) return;
  if (r->error != nullptr) errstack_destroy(r->error);
  r->magic1 = BP_BNP4_STITCH_REPLY_DEAD1;
  r->magic2 = BP_BNP4_STITCH_REPLY_DEAD2;
  mem_free(r);
}
