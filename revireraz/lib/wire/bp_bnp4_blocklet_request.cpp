/*
 * Builds, sends and parses the message that names the blocklets whose data is wanted. The write
 * side filters the request's list by a parallel list of dispositions and sends what remains. The
 * read side checks the whole body before it creates a request, which the caller then has to
 * destroy. A request owns its tag from init until clear or destroy frees it, or until reset
 * forgets it because someone else has taken it.
 */
#include "revireraz/lib/wire/bp_bnp4_blocklet_request.h"

#include <algorithm>
#include <new>
#include <utility>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/wire/bp_bnp4_common.h"
#include "revireraz/lib/wire/bp_bnp4_i.h"

namespace {

// The smallest reference a body can hold: no hash.
constexpr uint64_t kSmallestReference = 16;
// Upper limit for the entries reserved up front. A count of 1000000 reserves 1024, and the vector
// grows from there as references arrive.
constexpr uint32_t kReferencesReserved = 1024;

}  // namespace

// The empty parentheses value-initialize the record, so the flags start false and the tag null.
// The memory comes from mem_alloc, so it has to be released through destroy and not with delete.
bp_bnp4_blocklet_request* bp_bnp4_blocklet_request_create() {
  auto* r = new (mem_alloc(sizeof(bp_bnp4_blocklet_request))) bp_bnp4_blocklet_request();
  r->magic1 = BP_BNP4_BLOCKLET_REQUEST_MAGIC1;
  r->magic2 = BP_BNP4_BLOCKLET_REQUEST_MAGIC2;
  return r;
}

void bp_bnp4_blocklet_request_check(const bp_bnp4_blocklet_request* r) {
  if (r == nullptr) BV_FAIL("NULL blocklet request.");
  if (r->magic1 != BP_BNP4_BLOCKLET_REQUEST_MAGIC1) BV_FAIL("MAG1 blocklet request.");
  if (r->magic2 != BP_BNP4_BLOCKLET_REQUEST_MAGIC2) BV_FAIL("MAG2 blocklet request.");
}

// Note the order of the parameters: flag1 comes before flag0, and swapped bools would compile
// unnoticed. An earlier tag is overwritten without being destroyed, so the request should be new,
// cleared or reset.
void bp_bnp4_blocklet_request_init(bp_bnp4_blocklet_request* r, bool flag1, bool flag0, bool compressed,
                                   bp_blob_tag* tag, std::vector<bp_parsed_blocklet> blocklets) {
  bp_bnp4_blocklet_request_check(r);
  r->flag1 = flag1;
  r->flag0 = flag0;
  r->compressed = compressed;
  r->tag = tag;
  r->blocklets = std::move(blocklets);
}

// A null tag stops the process, so this cannot follow a reset or another clear. An empty blocklet
// list is accepted.
void bp_bnp4_blocklet_request_clear(bp_bnp4_blocklet_request* r) {
  bp_bnp4_blocklet_request_check(r);
  if (r->tag == nullptr) BV_FAIL("Blob tag is NULL");
  bp_blob_tag_destroy(r->tag);
  r->tag = nullptr;
  r->blocklets.clear();
  r->flag1 = r->flag0 = r->compressed = false;
}

// flag1 keeps its value, and is_clear does not look at it either, so a request that was reset with
// flag1 set still counts as clear.
void bp_bnp4_blocklet_request_reset(bp_bnp4_blocklet_request* r) {
  bp_bnp4_blocklet_request_check(r);
  r->flag0 = r->compressed = false;
  r->tag = nullptr;
  r->blocklets.clear();
}

bool bp_bnp4_blocklet_request_is_clear(const bp_bnp4_blocklet_request* r) {
  bp_bnp4_blocklet_request_check(r);
  return !r->flag0 && !r->compressed && r->tag == nullptr && r->blocklets.empty();
}

bool bp_bnp4_blocklet_request_get_flag1(const bp_bnp4_blocklet_request* r) {
  bp_bnp4_blocklet_request_check(r);
  return r->flag1;
}

bool bp_bnp4_blocklet_request_get_flag0(const bp_bnp4_blocklet_request* r) {
  bp_bnp4_blocklet_request_check(r);
  return r->flag0;
}

void bp_bnp4_blocklet_request_destroy(bp_bnp4_blocklet_request* r) {
  bp_bnp4_blocklet_request_check(r);
  // Unlike clear, destroy accepts a null tag, which lets a request be destroyed after a reset.
  if (r->tag != nullptr) bp_blob_tag_destroy(r->tag);
  // Inverted magics make the check fail on a stale pointer for as long as the memory still holds
  // them.
  r->magic1 = ~BP_BNP4_BLOCKLET_REQUEST_MAGIC1;
  r->magic2 = ~BP_BNP4_BLOCKLET_REQUEST_MAGIC2;
  r->~bp_bnp4_blocklet_request();
  mem_free(r);
}

error_stack* bp_bnp4_blocklet_request_write(const bp_bnp4_blocklet_request* r, uint32_t version, bv_transact* tr,
                                            uint32_t channel, uint64_t first_index,
                                            const std::vector<bp_bnp4_menu_entry>& dispositions, bv_log* log,
                                            uint32_t* count) {
  bp_bnp4_blocklet_request_check(r);
  // Dispositions are matched to blocklets by absolute index, not counted from first_index. Extra
  // entries at the end are ignored.
  if (dispositions.size() < r->blocklets.size()) BV_FAIL("Fewer dispositions than blocklets.");
  *count = 0;
  bp_bnp4::Frame f;
  f.u16(static_cast<uint16_t>((r->flag0 ? BP_BNP4_REQUEST_FLAG0 : 0) | (r->flag1 ? BP_BNP4_REQUEST_FLAG1 : 0) |
                              (r->compressed ? BP_BNP4_REQUEST_COMPRESSED : 0)));
  f.tag(r->tag);
  uint32_t n = 0;
  // The count precedes the references in the message, so the list is walked twice with the same
  // condition. With five blocklets, first_index 2 and only entry 3 matched, n is 2 and the
  // references are those of 2 and 4.
  for (uint64_t i = first_index; i < r->blocklets.size(); ++i)
    if (dispositions[i].disposition != BP_BNP4_MATCHED) ++n;
  // So far the frame has only been filled, not sent, so leaving here puts nothing on the channel.
  // A reader would refuse a count of 0.
  if (n == 0) return nullptr;
  f.u32(n);
  for (uint64_t i = first_index; i < r->blocklets.size(); ++i)
    if (dispositions[i].disposition != BP_BNP4_MATCHED) f.blocklet_ref(&r->blocklets[i], version);
  const uint32_t code = version < BP_BNP4_VERSION_NEW_CODES ? BP_BNP4_BLOCKLET_REQUEST_V2 : BP_BNP4_BLOCKLET_REQUEST;
  error_stack* es = f.send(tr, channel, code);
  if (es == nullptr) es = tr_flush_e(tr, channel);
  // Set after the flush has succeeded, so a failed write reports 0.
  if (es == nullptr) *count = n;
  BP_LOG(log, LOG_DEBUG_1, "Blocklet request write [%u]", n);
  return es;
}

error_stack* bp_bnp4_blocklet_request_read(bv_transact* tr, uint32_t channel, bv_log* log,
                                           bp_bnp4_blocklet_request** out) {
  *out = nullptr;
  uint32_t code = 0, length = 0;
  if (error_stack* es = bp_bnp4_read_header(tr, channel, &code, &length)) return es;
  if (code != BP_BNP4_BLOCKLET_REQUEST && code != BP_BNP4_BLOCKLET_REQUEST_V2) return bp_bnp4_unexpected(code);
  // The message code decides the form of the references, so the reader needs no version parameter.
  const bool old = code == BP_BNP4_BLOCKLET_REQUEST_V2;
  bp_bnp4::Body body(tr, channel, length);
  uint16_t flags = 0;
  uint8_t tag_bytes[32];
  uint8_t width = 0;
  uint32_t count = 0;
  if (error_stack* es = body.u16(&flags)) return es;
  if (error_stack* es = body.tag(tag_bytes, &width)) return es;
  if (error_stack* es = body.u32(&count)) return es;
  if (count == 0) return bp_bnp4_error("Received blocklet request with zero blocklets");
  // The sign is tested first because a negative remainder would turn into a huge number in the
  // cast. With 40 bytes left at most two references of 16 bytes fit, so a count of 3 is refused.
  if (body.remainder() < 0 || static_cast<uint64_t>(body.remainder()) / kSmallestReference < count)
    return bp_bnp4_error("Incorrect bytes read BNP4 message.");
  // The body length is the peer's word too: references are kept as they
  // arrive, so memory follows the bytes actually received.
  std::vector<bp_parsed_blocklet> blocklets;
  blocklets.reserve(std::min<uint32_t>(count, kReferencesReserved));
  for (uint32_t i = 0; i < count; ++i) {
    bp_parsed_blocklet b{};
    if (error_stack* es = body.blocklet_ref(&b, old)) return es;
    blocklets.push_back(b);
  }
  if (error_stack* es = body.finish()) return es;
  // Created once the body has been read to its end, so the early returns above have no request or
  // tag to free.
  bp_bnp4_blocklet_request* r = bp_bnp4_blocklet_request_create();
  // Flag bits other than these three are ignored. The new tag belongs to the request.
  bp_bnp4_blocklet_request_init(r, (flags & BP_BNP4_REQUEST_FLAG1) != 0, (flags & BP_BNP4_REQUEST_FLAG0) != 0,
                                (flags & BP_BNP4_REQUEST_COMPRESSED) != 0, bp_blob_tag_create(tag_bytes, width),
                                std::move(blocklets));
  BP_LOG(log, LOG_DEBUG_1, "Blocklet request read [%u]", count);
  *out = r;
  return nullptr;
}
