/*
 * Builds a menu request from its parts, turns it into one framed message, and rebuilds it from a
 * message body on the receiving side. The write and read paths mirror each other field by field,
 * so a change to the order or width in one needs the same change in the other. Both constructors
 * of a filled record, the caller's and the reader's, end in init, which takes over the blocklets
 * and the tag; clear and destroy release them. Two magic numbers around the record are tested on
 * entry to catch wrong or stale pointers.
 */
#include "revireraz/lib/wire/bp_bnp4_menu_request.h"

#include <new>
#include <utility>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/bp_log.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/wire/bp_bnp4_common.h"
#include "revireraz/lib/wire/bp_bnp4_i.h"

namespace {

// The smallest descriptor a body can hold: no hash, not compressed.
constexpr uint64_t kSmallestDescriptor = 21;

// Checks the record before touching its flags, so the getters built on it stop the process on a
// null or stale pointer.
bool has(const bp_bnp4_menu_request* r, uint32_t flag) {
  bp_bnp4_menu_request_check(r);
  return (r->flags & flag) != 0;
}

}  // namespace

bp_bnp4_menu_request* bp_bnp4_menu_request_create() {
  // The value-initialisation zeroes the tag pointer; init relies on this, since its clear destroys
  // whatever non-null tag it finds.
  auto* r = new (mem_alloc(sizeof(bp_bnp4_menu_request))) bp_bnp4_menu_request();
  r->magic1 = BP_BNP4_MENU_REQUEST_MAGIC1;
  r->magic2 = BP_BNP4_MENU_REQUEST_MAGIC2;
  return r;
}

void bp_bnp4_menu_request_check(const bp_bnp4_menu_request* r) {
  if (r == nullptr) BV_FAIL("NULL menu request.");
  if (r->magic1 != BP_BNP4_MENU_REQUEST_MAGIC1) BV_FAIL("MAG1 menu request.");
  if (r->magic2 != BP_BNP4_MENU_REQUEST_MAGIC2) BV_FAIL("MAG2 menu request.");
}

void bp_bnp4_menu_request_init(bp_bnp4_menu_request* r, bool store, bool skip_compression, bool first, bool tag,
                               bool finish, bool compressed_blocklets, bool unfiltered,
                               std::vector<bp_parsed_blocklet> blocklets, uint32_t first_index,
                               bp_blob_tag* blob_tag, uint64_t stream_length) {
  // May be run again on a used record. The new tag must not be the one the record already holds,
  // because clear destroys that one before the new pointer is stored.
  bp_bnp4_menu_request_check(r);
  if (tag && finish) BV_FAIL("Conflicting menu flags.");
  bp_bnp4_menu_request_clear(r);
  // The booleans become one bit set: first, store and tag together give 0x01 | 0x10 | 0x40 = 0x51.
  r->flags = (first ? BP_BNP4_MENU_FIRST : 0) | (finish ? BP_BNP4_MENU_FINISH : 0) |
             (skip_compression ? BP_BNP4_MENU_SKIP_COMPRESSION : 0) |
             (compressed_blocklets ? BP_BNP4_MENU_COMPRESSED_BLOCKLETS : 0) | (store ? BP_BNP4_MENU_STORE : 0) |
             (unfiltered ? BP_BNP4_MENU_UNFILTERED : 0) | (tag ? BP_BNP4_MENU_TAG : 0);
  r->first_index = first_index;
  r->blocklets = std::move(blocklets);
  r->tag = blob_tag;
  r->stream_length = stream_length;
}

// The caller owns the result and gives it back through destroy, which also frees the tag passed in
// here.
bp_bnp4_menu_request* bp_bnp4_menu_request_new(bool store, bool skip_compression, bool first, bool tag,
                                               bool finish, bool compressed_blocklets, bool unfiltered,
                                               std::vector<bp_parsed_blocklet> blocklets, uint32_t first_index,
                                               bp_blob_tag* blob_tag, uint64_t stream_length) {
  bp_bnp4_menu_request* r = bp_bnp4_menu_request_create();
  bp_bnp4_menu_request_init(r, store, skip_compression, first, tag, finish, compressed_blocklets, unfiltered,
                            std::move(blocklets), first_index, blob_tag, stream_length);
  return r;
}

bool bp_bnp4_menu_request_is_first(const bp_bnp4_menu_request* r) { return has(r, BP_BNP4_MENU_FIRST); }
bool bp_bnp4_menu_request_is_finish(const bp_bnp4_menu_request* r) { return has(r, BP_BNP4_MENU_FINISH); }
bool bp_bnp4_menu_request_is_skip_compression(const bp_bnp4_menu_request* r) {
  return has(r, BP_BNP4_MENU_SKIP_COMPRESSION);
}
bool bp_bnp4_menu_request_is_compressed_blocklets(const bp_bnp4_menu_request* r) {
  return has(r, BP_BNP4_MENU_COMPRESSED_BLOCKLETS);
}
// The menu server answers a menu without this flag at once and never queues it.
bool bp_bnp4_menu_request_is_store(const bp_bnp4_menu_request* r) { return has(r, BP_BNP4_MENU_STORE); }
bool bp_bnp4_menu_request_is_unfiltered(const bp_bnp4_menu_request* r) { return has(r, BP_BNP4_MENU_UNFILTERED); }
// Once such a menu is accepted, the server takes only an empty FINISH menu on that stream.
bool bp_bnp4_menu_request_is_tag(const bp_bnp4_menu_request* r) { return has(r, BP_BNP4_MENU_TAG); }

error_stack* bp_bnp4_menu_request_write(const bp_bnp4_menu_request* r, uint32_t version, bv_transact* tr,
                                        uint32_t channel, bv_log* log, uint64_t* data_length) {
  bp_bnp4_menu_request_check(r);
  bp_bnp4::Frame f;
  // Only the low 16 bits of the flags travel.
  f.u16(static_cast<uint16_t>(r->flags));
  f.u32(r->first_index);
  f.u32(static_cast<uint32_t>(r->blocklets.size()));
  f.u64(r->stream_length);
  f.tag(r->tag);
  uint64_t total = 0;
  for (const auto& b : r->blocklets) {
    // An encoding failure returns before the send, with *data_length left untouched.
    if (error_stack* es = f.blocklet(&b, version)) return es;
    total += bp_bnp4_blocklet_data_length(&b);
  }
  if (data_length != nullptr) *data_length = total;
  // The version picks the message code as well as the descriptor form, and the reader infers the
  // form back from the code alone.
  const uint32_t code = version < BP_BNP4_VERSION_NEW_CODES ? BP_BNP4_MENU_REQUEST_V2 : BP_BNP4_MENU_REQUEST;
  error_stack* es = f.send(tr, channel, code);
  if (es == nullptr) es = tr_flush_e(tr, channel);
  BP_LOG(log, LOG_DEBUG_1, "Menu request write [%u at %lu]", static_cast<unsigned>(r->blocklets.size()),
         static_cast<unsigned long>(r->first_index));
  return es;
}

error_stack* bp_bnp4_menu_request_read(bp_bnp4_menu_request** out, uint32_t code, bv_transact* tr,
                                       uint32_t channel, bv_log* log, uint32_t body_length, uint32_t max_count) {
  *out = nullptr;
  const bool old = code == BP_BNP4_MENU_REQUEST_V2;
  if (!old && code != BP_BNP4_MENU_REQUEST) return bp_bnp4_unexpected(code);
  bp_bnp4::Body body(tr, channel, body_length);
  uint16_t flags = 0;
  uint32_t first = 0, count = 0;
  uint64_t stream_length = 0;
  if (error_stack* es = body.u16(&flags)) return es;
  if (error_stack* es = body.u32(&first)) return es;
  if (error_stack* es = body.u32(&count)) return es;
  const bool finish = (flags & BP_BNP4_MENU_FINISH) != 0;
  const bool tag = (flags & BP_BNP4_MENU_TAG) != 0;
  // Tested as soon as the count is known, before the tag object exists, so these early returns
  // have nothing to release.
  if (count == 0 && !finish && !tag)
    return errstack_create(BP_ERR_PROTOCOL, "Inconsistent BNP4 menu state. No flag set on empty menu.");
  // Must be refused here as a peer's error: init would stop the process on the same combination.
  if (finish && tag) return bp_bnp4_error("Conflicting menu flags.");
  if (count > max_count) return bp_bnp4_error("Menu of %u blocklets is above the menu count of %u.", count, max_count);
  if (error_stack* es = body.u64(&stream_length)) return es;
  bp_blob_tag* blob_tag = nullptr;
  if (error_stack* es = body.tag_object(&blob_tag)) return es;
  // From here on a tag may be owned locally, so failures are collected in es and leave through the
  // single cleanup below instead of returning directly.
  error_stack* es = nullptr;
  // Bounds the count by the bytes really left before the vector is sized: 3 blocklets need at
  // least 63 bytes, so 62 is refused. The sign is tested first because a negative remainder would
  // turn into a huge unsigned number. The constant is 64-bit, so the product cannot wrap.
  if (body.remainder() < 0 || static_cast<uint64_t>(body.remainder()) < count * kSmallestDescriptor)
    es = bp_bnp4_error("Incorrect bytes read BNP4 message.");
  std::vector<bp_parsed_blocklet> blocklets;
  if (es == nullptr) {
    blocklets.resize(count);
    for (uint32_t i = 0; i < count && es == nullptr; ++i) es = body.blocklet(&blocklets[i], old);
  }
  if (es == nullptr) es = body.finish();
  if (es != nullptr) {
    // No request exists yet to own the tag, so it is destroyed here.
    if (blob_tag != nullptr) bp_blob_tag_destroy(blob_tag);
    return es;
  }
  BP_LOG(log, LOG_DEBUG_1, "Menu request read [%u at %u]", count, first);
  *out = bp_bnp4_menu_request_new((flags & BP_BNP4_MENU_STORE) != 0, (flags & BP_BNP4_MENU_SKIP_COMPRESSION) != 0,
                                  (flags & BP_BNP4_MENU_FIRST) != 0, tag, finish,
                                  (flags & BP_BNP4_MENU_COMPRESSED_BLOCKLETS) != 0,
                                  (flags & BP_BNP4_MENU_UNFILTERED) != 0, std::move(blocklets), first, blob_tag,
                                  stream_length);
  // Bits this side does not know travel on unchanged.
  (*out)->flags |= flags;
  return nullptr;
}

// Leaves an empty record with its magics intact, ready for another init. Nulling the tag keeps a
// second clear, or the one inside destroy, from freeing it twice.
void bp_bnp4_menu_request_clear(bp_bnp4_menu_request* r) {
  bp_bnp4_menu_request_check(r);
  if (r->tag != nullptr) bp_blob_tag_destroy(r->tag);
  r->tag = nullptr;
  r->blocklets.clear();
  r->flags = 0;
  r->first_index = 0;
  r->stream_length = 0;
}

void bp_bnp4_menu_request_destroy(bp_bnp4_menu_request* r) {
  bp_bnp4_menu_request_clear(r);
  // The inverted values can no longer pass the check, which must therefore come earlier, in clear.
  r->magic1 = ~BP_BNP4_MENU_REQUEST_MAGIC1;
  r->magic2 = ~BP_BNP4_MENU_REQUEST_MAGIC2;
  // The record was built by placement new, so its destructor has to run by hand to free the
  // vector's storage before the raw memory goes back.
  r->~bp_bnp4_menu_request();
  mem_free(r);
}

void bp_bnp4_menu_result_to_error(error_stack* es, uint32_t result) {
  // Indexed directly by result code, so the order must follow the enum: 7 gives "Unexpected BLOB
  // length." Codes 0 and 1 have no line and are handled before the lookup.
  static const char* const kLines[] = {nullptr,
                                       nullptr,
                                       "Unable to match blocklet.",
                                       "Unable to store data.",
                                       "Unable to store hash.",
                                       "Unable to retrieve blocklet.",
                                       "Protocol error.",
                                       "Unexpected BLOB length.",
                                       "Unexpected BLOB tag.",
                                       "Unable to finalise BLOB."};
  if (result == 0) BV_FAIL("Parsing \"None\" menu result");
  // Keeps the index inside the table, whose last entry is 9; a new result code needs both a line
  // there and a new bound here.
  if (result > BP_BNP4_RESULT_FINALISE) BV_FAIL("Parsing \"Unknown\" menu result");
  // Comes before the null test, so success is accepted without a stack. The server also passes
  // success along with a real error when no specific code was set, and then nothing is added.
  if (result == BP_BNP4_RESULT_SUCCESS) return;
  if (es == nullptr) BV_FAIL("Cannot push to empty stack");
  errstack_add(es, "%s", kLines[result]);
}
