/*
 * Encodes and decodes BNP4 messages on the channels of a bv_transact, with an eight-byte header of
 * code and body length in front of the fields. Frame gathers outgoing fields in memory so that the
 * length is known before the header is written. Body reads incoming fields against a budget taken
 * from the announced length, and finish() discards what the reader did not use, leaving the
 * channel at the next header. Both sides must apply the same two length corrections, for error
 * fields and for older blocklet descriptors, or they lose step. Failures come back as an
 * error_stack, with nullptr meaning success.
 */
#include "revireraz/lib/wire/bp_bnp4_common.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <string>
#include <strings.h>

#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/bv_string.h"
#include "lib_brisvane_c/datetime.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/pipeline/bp_blob_tag.h"
#include "revireraz/lib/pipeline/bp_parsed_blocklet.h"
#include "revireraz/lib/wire/bp_bnp4_i.h"
#include "revireraz/lib/wire/bp_trans_error_field.h"

namespace {

// An error text from a peer is a few lines; anything longer is not ours.
constexpr uint32_t kErrorTextLimit = 65536;
// Neither constant counts the descriptor's own leading two-byte length: 1 + 2 + 4 + 4 + 8 gives 19
// here, and 2 + 4 + 8 gives 14 below.
constexpr uint64_t kDescriptorFixed = 19;  // flags, width, length, second length, location
constexpr uint64_t kReferenceFixed = 14;   // width, length, location
// In microseconds, so the default is 90 seconds. Atomic because the setter and a running cancel
// exchange may be on different threads.
std::atomic<int64_t> g_cancel_wait_us{90000000};

const char kIncorrectBytes[] = "Incorrect bytes read BNP4 message.";

error_stack* too_small(uint32_t size, uint32_t minimum) {
  return bp_bnp4_error("The package size %u is too small. Should at least be %u.", size, minimum);
}

// Reads the size word and then the field it announces. room limits the field without that word,
// and *size likewise excludes it, so four more bytes leave the channel than *size reports. On
// failure *size stays 0 and *out stays null.
error_stack* read_error_core(bv_transact* tr, uint32_t channel, int64_t room, error_stack** out, uint32_t* size) {
  *out = nullptr;
  *size = 0;
  if (room < 4) return bp_bnp4_error("%s", kIncorrectBytes);
  uint32_t field = 0;
  if (error_stack* es = tr_read_u32_e(tr, channel, &field)) return es;
  if (field < 4) return bp_bnp4_error("Malformed error field received.");
  if (field > room) return bp_bnp4_error("%s", kIncorrectBytes);
  if (error_stack* es = bp_bnp4::read_error_after_length(tr, channel, field, out)) return es;
  *size = field;
  return nullptr;
}

}  // namespace

// ---- Frame and Body -----------------------------------------------------

namespace bp_bnp4 {

// Takes over once the caller has consumed the size word. A code of 0 means no error and leaves
// *out null; otherwise the caller owns the stack in *out. The minimum is checked again because
// this function can be called without read_error_core.
error_stack* read_error_after_length(bv_transact* tr, uint32_t channel, uint32_t field, error_stack** out) {
  *out = nullptr;
  if (field < 4) return bp_bnp4_error("Malformed error field received.");
  uint32_t code = 0;
  if (error_stack* es = tr_read_u32_e(tr, channel, &code)) return es;
  uint64_t used = 4;
  if (code != 0) {
    uint32_t text_length = 0;
    // A nonzero code is followed by a text length, so code and length together need eight bytes.
    // This check also keeps field - 8 below from wrapping around.
    if (field < 8) return bp_bnp4_error("Malformed error field received.");
    if (error_stack* es = tr_read_u32_e(tr, channel, &text_length)) return es;
    used = 8;
    // The peer's length is checked before it sizes an allocation. With field 20 the text may take
    // at most 12 bytes.
    if (text_length > field - 8 || text_length > kErrorTextLimit)
      return bp_bnp4_error("Malformed error field received.");
    std::string text(text_length, '\0');
    if (text_length > 0) {
      bool complete = false;
      uint64_t count = 0;
      if (error_stack* es = tr_read_exact_e(tr, channel, text.data(), text_length, &complete, &count)) return es;
      if (!complete) return bp_bnp4_error("Malformed error field received.");
    }
    used += text_length;
    *out = errstack_from_text(kErrstackWire, text.c_str());
    errstack_set_code(*out, static_cast<int32_t>(code));
  }
  // Bytes after the text are tolerated and read past, so the channel ends up exactly behind the
  // field. With field 20 and a 7-byte text, used is 15 and 5 bytes are skipped.
  if (field > used) {
    if (error_stack* es = bp_bnp4_skip(tr, channel, static_cast<int64_t>(field - used))) {
      // The caller gets either an error result or a stack in *out, not both, so the half-delivered
      // one is freed here.
      if (*out != nullptr) errstack_destroy(*out);
      *out = nullptr;
      return es;
    }
  }
  return nullptr;
}

// The limit of 32 matches the fixed 32-byte buffers that tags and hashes are read into, so it must
// be checked before the bytes are read.
error_stack* check_width(uint64_t width, const char* what) {
  if (width <= 32) return nullptr;
  return bp_bnp4_error("%s width %lu is larger than the maximum of 32.", what, static_cast<unsigned long>(width));
}

// The multi-byte writers store big-endian bytes through en_put_be*, so the wire layout does not
// depend on the host.
void Frame::u16(uint16_t v) {
  uint8_t b[2];
  en_put_be2(b, v);
  raw(b, 2);
}
void Frame::u32(uint32_t v) {
  uint8_t b[4];
  en_put_be4(b, v);
  raw(b, 4);
}
void Frame::u64(uint64_t v) {
  uint8_t b[8];
  en_put_be8(b, v);
  raw(b, 8);
}
void Frame::raw(const void* data, uint64_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  bytes_.insert(bytes_.end(), p, p + n);
}
// A missing tag travels as the single width byte 0, which tag_object() turns back into a null
// pointer.
void Frame::tag(const bp_blob_tag* t) {
  if (t == nullptr) {
    u8(0);
    return;
  }
  tag_bytes(bp_blob_tag_get_bytes(t), bp_blob_tag_get_length(t));
}
// The width has one byte on the wire, and the reader in this file refuses anything above 32.
void Frame::tag_bytes(const uint8_t* bytes, uint64_t width) {
  u8(static_cast<uint8_t>(width));
  raw(bytes, width);
}
// Appends a size word, the code and, for a nonzero code, a text length and the text. A null stack
// and one with code 0 are written alike.
void Frame::error(const error_stack* es) {
  const size_t before = bytes_.size();
  // The space is reserved from bp_trans_error_encoded_size, so that function must agree with what
  // is rendered below: 8 bytes plus the text for a nonzero code, 4 bytes otherwise.
  bytes_.resize(before + 4 + bp_trans_error_encoded_size(es));
  uint8_t* p = bytes_.data() + before;
  en_put_be4(p, bp_trans_error_encoded_size(es));
  if (es == nullptr || errstack_code(es) == 0) {
    en_put_be4(p + 4, 0);
  } else {
    size_t length = 0;
    std::string text(errstack_text_capacity(kErrstackWire), '\0');
    errstack_render(es, text.data(), text.size(), &length, kErrstackWire);
    en_put_be4(p + 4, static_cast<uint32_t>(errstack_code(es)));
    en_put_be4(p + 8, static_cast<uint32_t>(length));
    std::memcpy(p + 12, text.data(), length);
  }
  // The body length in the header leaves out the error field's own size word. Body::error mirrors
  // this by charging its budget only for the field behind that word.
  adjust_ -= 4;
}
// Appends a full descriptor, without the blocklet's data. The second length and the location each
// have two meanings, chosen by the flags, so the flags byte must go out with them unchanged.
error_stack* Frame::blocklet(const bp_parsed_blocklet* b, uint32_t version) {
  const bool compressed = (b->flags & BP_PARSED_BLOCKLET_COMPRESSED) != 0;
  const bool meta = (b->flags & BP_PARSED_BLOCKLET_META_DATA) != 0;
  // Metadata blocklets use the second length slot for input_length, which leaves no place to send
  // an unfiltered length. The check comes before the first append, so a refused blocklet leaves
  // the frame as it was.
  if (meta && b->unfiltered_length != 0) return errstack_create(8, "Unfiltered length is incorrect.");
  const uint64_t width = bp_blocklet_hash_width(&b->hash);
  // The descriptor length excludes its own two bytes. A 16-byte hash gives 16 + 19 = 35, or 39
  // when the compressed length is added.
  u16(static_cast<uint16_t>(width + kDescriptorFixed + (compressed ? 4 : 0)));
  u8(static_cast<uint8_t>(b->flags));
  u16(static_cast<uint16_t>(width));
  raw(bp_blocklet_hash_bytes(&b->hash), width);
  u32(static_cast<uint32_t>(b->length));
  u32(static_cast<uint32_t>(meta ? b->input_length : b->unfiltered_length));
  u64((b->flags & BP_PARSED_BLOCKLET_PATTERN) != 0 ? b->pattern : b->cluster);
  if (compressed) u32(static_cast<uint32_t>(b->compressed_length));
  // For older versions the announced body length counts two bytes more per descriptor than are
  // sent. Body::blocklet takes the same two off when old is set.
  if (version < BP_BNP4_VERSION_NEW_CODES) adjust_ += 2;
  return nullptr;
}
// The short form carries only hash, length and cluster. A 16-byte hash gives a length word of 30,
// and older versions need the same two-byte correction as a full descriptor.
void Frame::blocklet_ref(const bp_parsed_blocklet* b, uint32_t version) {
  const uint64_t width = bp_blocklet_hash_width(&b->hash);
  u16(static_cast<uint16_t>(width + kReferenceFixed));
  u16(static_cast<uint16_t>(width));
  raw(bp_blocklet_hash_bytes(&b->hash), width);
  u32(static_cast<uint32_t>(b->length));
  u64(b->cluster);
  if (version < BP_BNP4_VERSION_NEW_CODES) adjust_ += 2;
}
// The header carries the corrected count, not the raw buffer size. extra announces body bytes that
// are not in this frame, which the caller then has to write itself. Nothing is flushed here.
error_stack* Frame::send(bv_transact* tr, uint32_t channel, uint32_t code, uint64_t extra) const {
  uint8_t header[8];
  en_put_be4(header, code);
  en_put_be4(header + 4, static_cast<uint32_t>(counted() + extra));
  if (error_stack* es = tr_write_e(tr, channel, header, sizeof header)) return es;
  if (bytes_.empty()) return nullptr;
  return tr_write_e(tr, channel, bytes_.data(), bytes_.size());
}

// Writes the fields without a header, for callers that place them inside a message of their own.
// The length corrections play no part here.
error_stack* Frame::write(bv_transact* tr, uint32_t channel) const {
  return bytes_.empty() ? nullptr : tr_write_e(tr, channel, bytes_.data(), bytes_.size());
}

error_stack* Body::need(uint64_t n) const {
  // The budget can drop below zero through the two-byte correction for old descriptors. The sign
  // is tested first because a negative value cast to unsigned would look like a huge budget.
  if (remainder_ < 0 || static_cast<uint64_t>(remainder_) < n) return bp_bnp4_error("%s", kIncorrectBytes);
  return nullptr;
}
error_stack* Body::u8(uint8_t* v) {
  if (error_stack* es = need(1)) return es;
  // The budget is charged before the read, so it is reduced even if the transport then fails.
  remainder_ -= 1;
  return tr_read_u8_e(tr_, channel_, v);
}
error_stack* Body::u16(uint16_t* v) {
  if (error_stack* es = need(2)) return es;
  remainder_ -= 2;
  return tr_read_u16_e(tr_, channel_, v);
}
error_stack* Body::u32(uint32_t* v) {
  if (error_stack* es = need(4)) return es;
  remainder_ -= 4;
  return tr_read_u32_e(tr_, channel_, v);
}
error_stack* Body::u64(uint64_t* v) {
  if (error_stack* es = need(8)) return es;
  remainder_ -= 8;
  return tr_read_u64_e(tr_, channel_, v);
}
// Fills buffer with exactly count bytes. A short read is reported through complete rather than an
// error stack, and is turned into the caller's message here. A count of 0 leaves the buffer
// untouched.
error_stack* Body::data(uint8_t* buffer, uint64_t count, const char* short_text) {
  if (count == 0) return nullptr;
  if (error_stack* es = need(count)) return es;
  remainder_ -= static_cast<int64_t>(count);
  bool complete = false;
  uint64_t got = 0;
  if (error_stack* es = tr_read_exact_e(tr_, channel_, buffer, count, &complete, &got)) return es;
  if (!complete) return bp_bnp4_error("%s", short_text);
  return nullptr;
}
// buffer must hold 32 bytes, since that is the largest width let through. Only the first *width
// bytes are written.
error_stack* Body::tag(uint8_t* buffer, uint8_t* width) {
  if (error_stack* es = u8(width)) return es;
  if (error_stack* es = check_width(*width, "BLOB tag")) return es;
  return data(buffer, *width, "Timeout waiting BLOB tag.");
}
error_stack* Body::tag_object(bp_blob_tag** out) {
  *out = nullptr;
  uint8_t bytes[32];
  uint8_t width = 0;
  if (error_stack* es = tag(bytes, &width)) return es;
  if (width > 0) *out = bp_blob_tag_create(bytes, width);
  return nullptr;
}
error_stack* Body::error(error_stack** out) {
  uint32_t size = 0;
  error_stack* es = read_error_core(tr_, channel_, remainder_, out, &size);
  // size excludes the size word, matching what Frame::error left out of the announced length. For
  // a field of 4, eight bytes leave the channel but the budget falls by 4.
  remainder_ -= size;
  return es;
}
// Reads what Frame::blocklet wrote. b->data must already be set by the caller, because its value
// is handed back to the initializer. old selects the length accounting of versions before
// BP_BNP4_VERSION_NEW_CODES.
error_stack* Body::blocklet(bp_parsed_blocklet* b, bool old) {
  uint16_t length = 0;
  if (error_stack* es = u16(&length)) return es;
  if (error_stack* es = need(length)) return es;
  uint8_t flags = 0;
  uint16_t width = 0;
  if (error_stack* es = u8(&flags)) return es;
  if (error_stack* es = u16(&width)) return es;
  if (error_stack* es = check_width(width, "Blocklet hash")) return es;
  const bool compressed = (flags & BP_PARSED_BLOCKLET_COMPRESSED) != 0;
  // The length word is checked against the fields that width and flags call for. A compressed
  // blocklet with a 20-byte hash needs 20 + 19 + 4 = 43.
  const uint64_t minimum = width + kDescriptorFixed + (compressed ? 4 : 0);
  if (length < minimum) return bp_bnp4_error("%s", kIncorrectBytes);
  uint8_t hash[32];
  uint32_t data_length = 0, second = 0, compressed_length = 0;
  uint64_t location = 0;
  if (error_stack* es = data(hash, width, "Timeout waiting for blocklet hash.")) return es;
  if (error_stack* es = u32(&data_length)) return es;
  if (error_stack* es = u32(&second)) return es;
  if (error_stack* es = u64(&location)) return es;
  if (compressed)
    if (error_stack* es = u32(&compressed_length)) return es;
  if (length > minimum) {
    // bp_bnp4_skip knows nothing of the budget, so it is charged by hand. A length of 47 against a
    // minimum of 43 skips 4 bytes, which lets a descriptor carry extra trailing fields.
    remainder_ -= length - minimum;
    if (error_stack* es = bp_bnp4_skip(tr_, channel_, length - minimum)) return es;
  }
  // If this takes the budget below zero, the next need() or finish() reports the message as
  // malformed.
  if (old) remainder_ -= 2;
  const bool meta = (flags & BP_PARSED_BLOCKLET_META_DATA) != 0;
  const bool pattern = (flags & BP_PARSED_BLOCKLET_PATTERN) != 0;
  const auto low = static_cast<uint32_t>(location);
  // The flags undo the sharing of slots: second is the input length for metadata and the
  // unfiltered length otherwise, and the low 32 bits of the location are either pattern or
  // cluster. Without the metadata flag the input length is the data length.
  error_stack* es = bp_parsed_blocklet_init(b, b->data, data_length, compressed_length, meta ? second : data_length,
                                            meta ? 0 : second, flags, pattern ? 0 : low, pattern ? low : 0, hash,
                                            width);
  // Values the initializer rejects came from the peer, so the failure is reported as a protocol
  // error.
  if (es != nullptr) errstack_set_code(es, BP_ERR_BNP4_PROTOCOL);
  return es;
}
// A reference has no data, flags or compression, so the blocklet is initialized with a null data
// pointer and zeros for them.
error_stack* Body::blocklet_ref(bp_parsed_blocklet* b, bool old) {
  uint16_t length = 0, width = 0;
  if (error_stack* es = u16(&length)) return es;
  if (error_stack* es = need(length)) return es;
  if (error_stack* es = u16(&width)) return es;
  if (error_stack* es = check_width(width, "Blocklet hash")) return es;
  const uint64_t minimum = width + kReferenceFixed;
  if (length < minimum) return bp_bnp4_error("%s", kIncorrectBytes);
  uint8_t hash[32];
  uint32_t data_length = 0;
  uint64_t location = 0;
  if (error_stack* es = data(hash, width, "Timeout waiting for blocklet hash.")) return es;
  if (error_stack* es = u32(&data_length)) return es;
  if (error_stack* es = u64(&location)) return es;
  if (length > minimum) {
    remainder_ -= length - minimum;
    if (error_stack* es = bp_bnp4_skip(tr_, channel_, length - minimum)) return es;
  }
  if (old) remainder_ -= 2;
  error_stack* es = bp_parsed_blocklet_init(b, nullptr, data_length, 0, data_length, 0, 0,
                                            static_cast<uint32_t>(location), 0, hash, width);
  if (es != nullptr) errstack_set_code(es, BP_ERR_BNP4_PROTOCOL);
  return es;
}
// Call this after the last field. The budget is cleared before skipping, so a second call does
// nothing, and an overdrawn budget comes back as an error from the skip.
error_stack* Body::finish() {
  const int64_t left = remainder_;
  remainder_ = 0;
  return bp_bnp4_skip(tr_, channel_, left);
}

}  // namespace bp_bnp4

using bp_bnp4::Body;
using bp_bnp4::Frame;

error_stack* bp_bnp4_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  error_stack* es = errstack_create_va(BP_ERR_BNP4_PROTOCOL, format, args);
  va_end(args);
  return es;
}

error_stack* bp_bnp4_unexpected(uint32_t code) {
  error_stack* es = bp_bnp4_error("Unexpected command received.");
  errstack_add(es, "Message code %u.", code);
  return es;
}

// ---- Frames and fields ----------------------------------------------------

error_stack* bp_bnp4_write_header(bv_transact* tr, uint32_t channel, uint32_t code, uint32_t body_length) {
  uint8_t header[8];
  en_put_be4(header, code);
  en_put_be4(header + 4, body_length);
  return tr_write_e(tr, channel, header, sizeof header);
}

error_stack* bp_bnp4_read_header(bv_transact* tr, uint32_t channel, uint32_t* code, uint32_t* body_length) {
  if (error_stack* es = tr_read_u32_e(tr, channel, code)) return es;
  return tr_read_u32_e(tr, channel, body_length);
}

// Reads into a null buffer to discard the bytes. A negative count means that more was consumed
// than the message announced, and is a protocol error.
error_stack* bp_bnp4_skip(bv_transact* tr, uint32_t channel, int64_t count) {
  if (count < 0) return bp_bnp4_error("%s", kIncorrectBytes);
  if (count == 0) return nullptr;
  bool complete = false;
  uint64_t got = 0;
  if (error_stack* es = tr_read_exact_e(tr, channel, nullptr, static_cast<uint64_t>(count), &complete, &got))
    return es;
  if (!complete) return bp_bnp4_error("%s", kIncorrectBytes);
  return nullptr;
}

uint64_t bp_bnp4_tag_size(const bp_blob_tag* tag) { return tag == nullptr ? 1 : 1 + bp_blob_tag_get_length(tag); }

error_stack* bp_bnp4_write_tag(bv_transact* tr, uint32_t channel, const bp_blob_tag* tag) {
  Frame f;
  f.tag(tag);
  return f.write(tr, channel);
}

// The budget of 33 is the width byte plus the largest tag. The buffer must hold 32 bytes.
error_stack* bp_bnp4_read_tag(bv_transact* tr, uint32_t channel, uint8_t* buffer, uint8_t* width) {
  Body body(tr, channel, 33);
  return body.tag(buffer, width);
}

error_stack* bp_bnp4_read_error_field(bv_transact* tr, uint32_t channel, uint64_t limit, error_stack** out,
                                      uint32_t* size) {
  // limit includes the four-byte size word, while read_error_core wants the room behind it: a
  // limit of 20 leaves 16. Limits below 4 become 0 and are refused there.
  const int64_t room = limit < 4 ? 0 : static_cast<int64_t>(std::min<uint64_t>(limit - 4, UINT32_MAX));
  return read_error_core(tr, channel, room, out, size);
}

// Gives the size as counted in an announced body length, not always the bytes sent. A plain
// 16-byte hash gives 37, or 39 for older versions, whose count is two higher. It must stay in step
// with Frame::blocklet.
uint64_t bp_bnp4_blocklet_size(const bp_parsed_blocklet* b, uint32_t version) {
  const uint64_t length = bp_blocklet_hash_width(&b->hash) + kDescriptorFixed +
                          ((b->flags & BP_PARSED_BLOCKLET_COMPRESSED) != 0 ? 4 : 0);
  return length + (version < BP_BNP4_VERSION_NEW_CODES ? 4 : 2);
}

uint64_t bp_bnp4_blocklet_ref_size(const bp_parsed_blocklet* b, uint32_t version) {
  return bp_blocklet_hash_width(&b->hash) + kReferenceFixed + (version < BP_BNP4_VERSION_NEW_CODES ? 4 : 2);
}

// Gives the size of the data as transferred, which is the compressed size when the flag is set.
uint64_t bp_bnp4_blocklet_data_length(const bp_parsed_blocklet* b) {
  return (b->flags & BP_PARSED_BLOCKLET_COMPRESSED) != 0 ? b->compressed_length : b->length;
}

error_stack* bp_bnp4_write_blocklet(bv_transact* tr, uint32_t channel, const bp_parsed_blocklet* b) {
  Frame f;
  if (error_stack* es = f.blocklet(b, BP_BNP4_VERSION)) return es;
  return f.write(tr, channel);
}

error_stack* bp_bnp4_read_blocklet(bv_transact* tr, uint32_t channel, bp_parsed_blocklet* b, uint64_t* consumed) {
  // The budget is the largest possible length word plus its own two bytes, so it does not restrict
  // a valid descriptor. What is missing from it afterwards is the size consumed: 37 for a plain
  // 16-byte hash. *consumed is set on failure too.
  Body body(tr, channel, UINT16_MAX + 2);
  error_stack* es = body.blocklet(b, false);
  *consumed = static_cast<uint64_t>(UINT16_MAX + 2 - body.remainder());
  return es;
}

error_stack* bp_bnp4_write_blocklet_ref(bv_transact* tr, uint32_t channel, const bp_parsed_blocklet* b) {
  Frame f;
  f.blocklet_ref(b, BP_BNP4_VERSION);
  return f.write(tr, channel);
}

error_stack* bp_bnp4_read_blocklet_ref(bv_transact* tr, uint32_t channel, bp_parsed_blocklet* b,
                                       uint64_t* consumed) {
  Body body(tr, channel, UINT16_MAX + 2);
  error_stack* es = body.blocklet_ref(b, false);
  *consumed = static_cast<uint64_t>(UINT16_MAX + 2 - body.remainder());
  return es;
}

// ---- Short messages -------------------------------------------------------

error_stack* bp_bnp4_write_client_message(bv_transact* tr, uint32_t channel, uint32_t options, uint16_t version) {
  Frame f;
  f.u32(options);
  f.u16(version);
  if (error_stack* es = f.send(tr, channel, BP_BNP4_CLIENT_MESSAGE)) return es;
  return tr_flush_e(tr, channel);
}

// The version is optional. A body of 4 or 5 bytes yields BP_BNP4_VERSION_UNANNOUNCED, and anything
// beyond the known fields is discarded by finish().
error_stack* bp_bnp4_read_client_message(bv_transact* tr, uint32_t channel, uint32_t* options, uint16_t* version) {
  uint32_t code = 0, length = 0;
  if (error_stack* es = bp_bnp4_read_header(tr, channel, &code, &length)) return es;
  if (code != BP_BNP4_CLIENT_MESSAGE) return bp_bnp4_unexpected(code);
  if (length < 4) return too_small(length, 4);
  Body body(tr, channel, length);
  if (error_stack* es = body.u32(options)) return es;
  *version = BP_BNP4_VERSION_UNANNOUNCED;
  if (length >= 6)
    if (error_stack* es = body.u16(version)) return es;
  return body.finish();
}

error_stack* bp_bnp4_write_server_configuration(bv_transact* tr, uint32_t channel, uint32_t pending_menus,
                                                uint32_t menu_count, uint32_t header_version) {
  Frame f;
  f.u32(pending_menus);
  f.u32(menu_count);
  f.u32(header_version);
  if (error_stack* es = f.send(tr, channel, BP_BNP4_SERVER_CONFIGURATION)) return es;
  return tr_flush_e(tr, channel);
}

error_stack* bp_bnp4_read_server_configuration(bv_transact* tr, uint32_t channel, uint32_t* pending_menus,
                                               uint32_t* menu_count, uint32_t* header_version) {
  uint32_t code = 0, length = 0;
  if (error_stack* es = bp_bnp4_read_header(tr, channel, &code, &length)) return es;
  if (code != BP_BNP4_SERVER_CONFIGURATION) return bp_bnp4_unexpected(code);
  if (length < 8) return bp_bnp4_error("Incorrect bytes read");
  // The third field is either absent or whole: 8 bytes are accepted, as are 12 or more, but 9 to
  // 11 would cut it in half.
  if (length > 8 && length < 12) return bp_bnp4_error("Received BNP4 server configuration is corrupt.");
  Body body(tr, channel, length);
  if (error_stack* es = body.u32(pending_menus)) return es;
  if (error_stack* es = body.u32(menu_count)) return es;
  *header_version = 0;
  if (length >= 12)
    if (error_stack* es = body.u32(header_version)) return es;
  return body.finish();
}

// The peer may send no configuration at all. The defaults are stored first and survive if one
// receive still leaves the channel empty. Once a message arrives it replaces all three, and an
// 8-byte one sets the header version to 0, not to the default.
error_stack* bp_bnp4_get_server_configuration(bv_transact* tr, uint32_t channel, uint32_t* pending_menus,
                                              uint32_t* menu_count, uint32_t* header_version) {
  *pending_menus = BP_BNP4_DEFAULT_PENDING_MENUS;
  *menu_count = BP_BNP4_DEFAULT_MENU_COUNT;
  *header_version = BP_BNP4_DEFAULT_HEADER_VERSION;
  if (tr_bytes_available(tr, channel) == 0)
    if (error_stack* es = tr_receive_parcel_e(tr)) return es;
  if (tr_bytes_available(tr, channel) == 0) return nullptr;
  return bp_bnp4_read_server_configuration(tr, channel, pending_menus, menu_count, header_version);
}

// Unlike the other short messages, this one is not flushed, so the caller must do that if the peer
// is to see it at once.
error_stack* bp_bnp4_write_error_message(bv_transact* tr, uint32_t channel, const error_stack* es) {
  Frame f;
  f.error(es);
  return f.send(tr, channel, BP_BNP4_ERROR_MESSAGE);
}

error_stack* bp_bnp4_write_pull_request(bv_transact* tr, uint32_t channel, uint32_t flags, uint16_t version,
                                        uint32_t pending_menus, uint32_t menu_count, uint64_t compression_set,
                                        const bp_blob_tag* tag) {
  Frame f;
  f.u32(flags);
  f.u16(version);
  f.u32(pending_menus);
  f.u32(menu_count);
  f.u64(compression_set);
  f.tag(tag);
  if (error_stack* es = f.send(tr, channel, BP_BNP4_PULL_REQUEST)) return es;
  return tr_flush_e(tr, channel);
}

error_stack* bp_bnp4_read_pull_request(bv_transact* tr, uint32_t channel, uint16_t* version,
                                       uint32_t* pending_menus, uint32_t* menu_count, uint64_t* compression_set,
                                       bool* skip_compression, bp_blob_tag** tag) {
  *tag = nullptr;
  uint32_t code = 0, length = 0, flags = 0;
  if (error_stack* es = bp_bnp4_read_header(tr, channel, &code, &length)) return es;
  if (code != BP_BNP4_PULL_REQUEST) return bp_bnp4_unexpected(code);
  // The smallest request is 4 + 2 + 4 + 4 + 8 bytes plus the width byte of an empty tag, which
  // makes 23.
  if (length < 23) return bp_bnp4_error("Not enough bytes in pull request.");
  Body body(tr, channel, length);
  // Errors are carried along instead of returned at once, so that a tag already created is freed
  // below if finish() fails. On success the caller owns *tag, which is null for an empty tag.
  error_stack* es = body.u32(&flags);
  if (es == nullptr) es = body.u16(version);
  if (es == nullptr) es = body.u32(pending_menus);
  if (es == nullptr) es = body.u32(menu_count);
  if (es == nullptr) es = body.u64(compression_set);
  if (es == nullptr) es = body.tag_object(tag);
  if (es == nullptr) es = body.finish();
  if (es != nullptr && *tag != nullptr) {
    bp_blob_tag_destroy(*tag);
    *tag = nullptr;
  }
  *skip_compression = (flags & 1) != 0;
  return es;
}

error_stack* bp_bnp4_write_pull_reply(bv_transact* tr, uint32_t channel, uint16_t version, uint32_t flags) {
  Frame f;
  f.u32(flags);
  f.u16(version);
  if (error_stack* es = f.send(tr, channel, BP_BNP4_PULL_REPLY)) return es;
  return tr_flush_e(tr, channel);
}

// Reads messages until a pull reply or an error arrives, discarding those with other codes. An
// error sent by the peer is returned as this function's own result.
error_stack* bp_bnp4_read_pull_reply(bv_transact* tr, uint32_t channel, uint16_t* version, uint32_t* flags) {
  for (;;) {
    uint32_t code = 0, length = 0;
    if (error_stack* es = bp_bnp4_read_header(tr, channel, &code, &length)) return es;
    Body body(tr, channel, length);
    if (code == BP_BNP4_ERROR_MESSAGE) {
      if (length < 4) return bp_bnp4_error("Not enough bytes in BNP4 error command.");
      error_stack* carried = nullptr;
      if (error_stack* es = body.error(&carried)) return es;
      // The carried error is returned only after the rest of its message has been consumed. If
      // that fails, the transport error takes its place and the carried one must be freed.
      if (error_stack* es = body.finish()) {
        if (carried != nullptr) errstack_destroy(carried);
        return es;
      }
      // A carried code of 0 produces no stack, yet returning nullptr would signal success with
      // *version and *flags unset.
      return carried != nullptr ? carried : bp_bnp4_error("Pull refused by the source without a reason.");
    }
    if (code == BP_BNP4_PULL_REPLY) {
      if (length < 6) return bp_bnp4_error("Not enough bytes in pull reply.");
      if (error_stack* es = body.u32(flags)) return es;
      if (error_stack* es = body.u16(version)) return es;
      return body.finish();
    }
    if (error_stack* es = body.finish()) return es;
  }
}

// ---- Command word exchange -------------------------------------------------

error_stack* bp_bnp4_read_answer(bv_transact* tr, uint32_t* version) {
  *version = 0;
  // Collects input until the command channel ends or holds more than the limit. One byte over is
  // enough to refuse the answer, so a peer that keeps sending does not keep this loop going.
  while (!tr_input_at_eoc(tr, BP_BNP4_CHANNEL_COMMAND) &&
         tr_bytes_available(tr, BP_BNP4_CHANNEL_COMMAND) <= BP_BNP4_ANSWER_LIMIT)
    if (error_stack* es = tr_receive_parcel_e(tr)) return es;
  const uint64_t n = tr_bytes_available(tr, BP_BNP4_CHANNEL_COMMAND);
  if (n > BP_BNP4_ANSWER_LIMIT)
    return bp_bnp4_error("The BNP4 answer of more than %lu bytes is refused.",
                         static_cast<unsigned long>(BP_BNP4_ANSWER_LIMIT));
  // The extra zeroed byte keeps the text terminated even when the answer fills the whole limit, as
  // the string functions below require.
  char text[BP_BNP4_ANSWER_LIMIT + 1] = {};
  (void)tr_read(tr, BP_BNP4_CHANNEL_COMMAND, text, n);
  static const char kPrefix[] = "BNP4Server_V";
  constexpr size_t kPrefixLength = sizeof kPrefix - 1;
  if (strncasecmp(text, kPrefix, kPrefixLength) == 0) {
    uint32_t value = 0;
    // The conversion returns null on success and a complaint otherwise. "BNP4Server_V7" has its
    // 12-byte prefix skipped, compared without regard to case, and gives 7.
    if (const char* complaint = bv_string_to_u32(text + kPrefixLength, &value)) {
      error_stack* es = bp_bnp4_error("%s", complaint);
      errstack_add(es, "Incompatible BNP4 version \"%s\".", text);
      return es;
    }
    *version = value;
    return nullptr;
  }
  // A cancelled peer gets its own error code, so callers can tell it from an incompatible version.
  if (strcasecmp(text, "Cancelled") == 0) return errstack_create(BP_ERR_CANCELLED, "BNP4 cancelled by target server");
  return bp_bnp4_error("Incompatible BNP4 version \"%s\".", text);
}

void bp_bnp4_set_cancel_wait(int64_t microseconds) { g_cancel_wait_us = microseconds; }

// Sends the cancel request and waits until the peer confirms it. A transaction already in error
// cannot carry the exchange, so a copy of that error is returned instead.
error_stack* bp_bnp4_cancel_exchange(bv_transact* tr, const error_stack* reason) {
  if (tr_has_error(tr)) return tr_get_error_copy(tr);
  Frame f;
  f.error(reason);
  if (error_stack* es = f.send(tr, BP_BNP4_CHANNEL_MENU, BP_BNP4_CANCEL_REQUEST)) return es;
  if (error_stack* es = tr_flush_e(tr, BP_BNP4_CHANNEL_MENU)) return es;
  // The deadline is fixed once, before the loop, so late menu replies do not extend the wait.
  const uint64_t deadline = bv_clock_microseconds() + static_cast<uint64_t>(g_cancel_wait_us.load());
  for (;;) {
    while (tr_bytes_available(tr, BP_BNP4_CHANNEL_MENU) == 0) {
      const uint64_t now = bv_clock_microseconds();
      bool received = false;
      if (now < deadline)
        if (error_stack* es = tr_poll_receive_timeout_e(tr, static_cast<int64_t>(deadline - now), &received))
          return es;
      // received stays false both when the poll runs out and when the deadline has already passed
      // and no poll is made.
      if (!received) return bp_bnp4_error("Timeout waiting for cancel reply.");
    }
    uint32_t code = 0, length = 0;
    if (error_stack* es = bp_bnp4_read_header(tr, BP_BNP4_CHANNEL_MENU, &code, &length)) return es;
    // Only an empty cancel reply counts as confirmation. One with a body falls through and is
    // reported as unexpected.
    if (code == BP_BNP4_CANCEL_REPLY && length == 0) return nullptr;
    // A menu reply that was on its way before the cancel: read past it.
    if (code != BP_BNP4_MENU_REPLY) return bp_bnp4_unexpected(code);
    // The announced length is four bytes short of what follows the header, the same correction
    // that Frame::error makes for its size word.
    if (error_stack* es = bp_bnp4_skip(tr, BP_BNP4_CHANNEL_MENU, length + 4)) return es;
  }
}

// Stops at the first channel that fails, leaving the later ones in the list as they were.
error_stack* bp_bnp4_reset_channels(bv_transact* tr) {
  for (uint32_t channel : {BP_BNP4_CHANNEL_COMMAND, BP_BNP4_CHANNEL_TAG, BP_BNP4_CHANNEL_MENU,
                           BP_BNP4_CHANNEL_BLOCKLET, BP_BNP4_CHANNEL_CONTROL})
    if (error_stack* es = tr_reset_channel_e(tr, channel)) return es;
  return nullptr;
}
