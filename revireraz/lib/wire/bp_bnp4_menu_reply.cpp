/*
 * Builds, sends and parses the reply that says which offered blocklets are matched and which are
 * still needed. A reply starts in create, is filled by init or by read_reply, and ends in destroy.
 * It owns its tag and error, so init and destroy both go through clear, which frees them. Writing
 * and reading follow the same field order, and a change to one needs the same change in the other.
 */
#include "revireraz/lib/wire/bp_bnp4_menu_reply.h"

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

constexpr uint64_t kEntrySize = 9;
constexpr int64_t kStatisticsSize = 24;
constexpr uint32_t kEntriesReserved = 4096;

}  // namespace

bp_bnp4_menu_reply* bp_bnp4_menu_reply_create() {
  // mem_alloc gives raw memory, so the constructor is run by hand to set up entries; the trailing
  // () also zeroes the plain members, leaving tag and error null.
  auto* r = new (mem_alloc(sizeof(bp_bnp4_menu_reply))) bp_bnp4_menu_reply();
  r->magic1 = BP_BNP4_MENU_REPLY_MAGIC1;
  r->magic2 = BP_BNP4_MENU_REPLY_MAGIC2;
  bp_statistics_operation_init(&r->statistics);
  return r;
}

void bp_bnp4_menu_reply_check(const bp_bnp4_menu_reply* r) {
  if (r == nullptr) BV_FAIL("NULL menu reply.");
  if (r->magic1 != BP_BNP4_MENU_REPLY_MAGIC1) BV_FAIL("MAG1 menu reply.");
  if (r->magic2 != BP_BNP4_MENU_REPLY_MAGIC2) BV_FAIL("MAG2 menu reply.");
}

void bp_bnp4_menu_reply_init(bp_bnp4_menu_reply* r, bool final, error_stack* error, uint64_t first_index,
                             uint64_t count, std::vector<bp_bnp4_menu_entry> entries, bp_blob_tag* tag,
                             const bp_statistics_operation_t* statistics) {
  bp_bnp4_menu_reply_check(r);
  if (final && tag == nullptr && error == nullptr) BV_FAIL("Missing BLOB tag.");
  // The write loop indexes entries up to count. Extra entries are allowed: 3 entries with a count
  // of 2 send two.
  if (entries.size() < count) BV_FAIL("Menu reply has fewer entries than its count.");
  // Frees the tag and error r held before, so the ones passed in must not be those.
  bp_bnp4_menu_reply_clear(r);
  r->final = final;
  r->error = error;
  r->first_index = first_index;
  r->count = count;
  r->entries = std::move(entries);
  r->tag = tag;
  if (statistics != nullptr) bp_statistics_operation_copy(&r->statistics, statistics);
}

bp_bnp4_menu_reply* bp_bnp4_menu_reply_new(bool final, error_stack* error, uint64_t first_index, uint64_t count,
                                           std::vector<bp_bnp4_menu_entry> entries, bp_blob_tag* tag,
                                           const bp_statistics_operation_t* statistics) {
  bp_bnp4_menu_reply* r = bp_bnp4_menu_reply_create();
  bp_bnp4_menu_reply_init(r, final, error, first_index, count, std::move(entries), tag, statistics);
  return r;
}

// Has to come after bp_bnp4_menu_reply_init, whose clear would wipe the figures.
void bp_bnp4_menu_reply_set_statistics(bp_bnp4_menu_reply* r, const bp_statistics_operation_t* statistics) {
  bp_bnp4_menu_reply_check(r);
  bp_statistics_operation_copy(&r->statistics, statistics);
}

bool bp_bnp4_menu_reply_is_final(const bp_bnp4_menu_reply* r) {
  bp_bnp4_menu_reply_check(r);
  return r->final;
}

error_stack* bp_bnp4_menu_reply_write(const bp_bnp4_menu_reply* r, bv_transact* tr, uint32_t channel,
                                      bv_log* log) {
  bp_bnp4_menu_reply_check(r);
  bp_bnp4::Frame f;
  f.u16(r->final ? 1 : 0);
  f.error(r->error);
  f.u32(static_cast<uint32_t>(r->first_index));
  f.u32(static_cast<uint32_t>(r->count));
  for (uint64_t i = 0; i < r->count; ++i) {
    // Dispositions other than BP_BNP4_MATCHED are sent as 0, so the different kinds of needed stay
    // on this side and come out of a read as plain BP_BNP4_NEEDED.
    f.u8(r->entries[i].disposition == BP_BNP4_MATCHED ? 1 : 0);
    f.u64(r->entries[i].cluster);
  }
  f.tag(r->tag);
  f.u64(r->statistics.input_bytes);
  f.u64(r->statistics.unique_before);
  f.u64(r->statistics.unique_after);
  error_stack* es = f.send(tr, channel, BP_BNP4_MENU_REPLY);
  if (es == nullptr) es = tr_flush_e(tr, channel);
  BP_LOG(log, LOG_DEBUG_1, "Menu reply write [%lu at %lu]", static_cast<unsigned long>(r->count),
         static_cast<unsigned long>(r->first_index));
  return es;
}

namespace {

// Fills r as the fields arrive. On failure r may already own an error stack or a tag, which the
// caller frees by destroying r.
error_stack* read_reply(bp_bnp4_menu_reply* r, bv_transact* tr, uint32_t channel) {
  uint32_t code = 0, length = 0;
  if (error_stack* es = bp_bnp4_read_header(tr, channel, &code, &length)) return es;
  if (code != BP_BNP4_MENU_REPLY) return bp_bnp4_unexpected(code);
  bp_bnp4::Body body(tr, channel, length);
  uint16_t flags = 0;
  uint32_t first = 0, count = 0;
  if (error_stack* es = body.u16(&flags)) return es;
  if (error_stack* es = body.error(&r->error)) return es;
  if (error_stack* es = body.u32(&first)) return es;
  // The check that follows takes 1 off for the tag's width byte: 19 bytes left hold (19 - 1) / 9 =
  // 2 entries, so a count of 3 is refused before any entry is read. Testing for less than 1 first
  // keeps a negative remainder out of the unsigned cast.
  if (error_stack* es = body.u32(&count)) return es;
  // The entries and a tag field must fit in what the body has left.
  if (body.remainder() < 1 || static_cast<uint64_t>(body.remainder() - 1) / kEntrySize < count)
    return bp_bnp4_error("Incorrect bytes read BNP4 message.");
  // The body length is the peer's word too: entries are kept as they
  // arrive, so memory follows the bytes actually received.
  r->entries.reserve(std::min<uint32_t>(count, kEntriesReserved));
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t matched = 0;
    uint64_t cluster = 0;
    if (error_stack* es = body.u8(&matched)) return es;
    if (error_stack* es = body.u64(&cluster)) return es;
    r->entries.push_back({matched == 1 ? BP_BNP4_MATCHED : BP_BNP4_NEEDED, static_cast<uint32_t>(cluster)});
  }
  if (error_stack* es = body.tag_object(&r->tag)) return es;
  // With 24 or more bytes left the statistics are present; otherwise they stay as create
  // initialised them, and finish skips the rest.
  if (body.remainder() > kStatisticsSize - 1) {
    uint64_t input = 0, before = 0, after = 0;
    if (error_stack* es = body.u64(&input)) return es;
    if (error_stack* es = body.u64(&before)) return es;
    if (error_stack* es = body.u64(&after)) return es;
    bp_statistics_operation_set(&r->statistics, input, before, after);
  }
  if (error_stack* es = body.finish()) return es;
  r->final = (flags & 1) != 0;
  r->first_index = first;
  r->count = count;
  // Outside the format. It is kept as the reply's own error so that the
  // reader still learns that the target has ended the exchange.
  if (r->final && r->tag == nullptr && r->error == nullptr)
    r->error = bp_bnp4_error("Final menu reply without a BLOB tag or an error.");
  return nullptr;
}

}  // namespace

error_stack* bp_bnp4_menu_reply_read(bp_bnp4_menu_reply** out, bv_transact* tr, uint32_t channel, bv_log* log) {
  if (log == nullptr) BV_FAIL("Menu reply read needs a log.");
  *out = nullptr;
  bp_bnp4_menu_reply* r = bp_bnp4_menu_reply_create();
  // An error returned here means the frame could not be read. What the target itself reported
  // travels in r->error of a reply that was read successfully.
  if (error_stack* es = read_reply(r, tr, channel)) {
    bp_bnp4_menu_reply_destroy(r);
    BP_LOG(log, LOG_DEBUG, "Error reading menu reply");
    return es;
  }
  BP_LOG(log, LOG_DEBUG_1, "Menu reply read [%lu at %lu]", static_cast<unsigned long>(r->count),
         static_cast<unsigned long>(r->first_index));
  *out = r;
  return nullptr;
}

// Leaves the magic numbers alone, so r can be filled again; the nulled pointers keep a second
// clear from freeing twice.
void bp_bnp4_menu_reply_clear(bp_bnp4_menu_reply* r) {
  bp_bnp4_menu_reply_check(r);
  if (r->tag != nullptr) bp_blob_tag_destroy(r->tag);
  if (r->error != nullptr) errstack_destroy(r->error);
  r->tag = nullptr;
  r->error = nullptr;
  r->entries.clear();
  r->final = false;
  r->first_index = 0;
  r->count = 0;
  bp_statistics_operation_init(&r->statistics);
}

void bp_bnp4_menu_reply_destroy(bp_bnp4_menu_reply* r) {
  bp_bnp4_menu_reply_clear(r);
  r->magic1 = BP_BNP4_MENU_REPLY_DEAD1;
  r->magic2 = BP_BNP4_MENU_REPLY_DEAD2;
  // mem_free only returns the block, so the destructor must first free the storage of entries.
  r->~bp_bnp4_menu_reply();
  mem_free(r);
}
