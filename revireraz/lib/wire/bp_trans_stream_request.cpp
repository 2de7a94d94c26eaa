/*
 * Turns stream request descriptors into bytes on a transaction channel and back. Writing copies a
 * request and its buffer into a descriptor, then sends the fields behind a size word computed
 * beforehand. Reading takes the size first and checks lengths and kinds before using them, then
 * drops the bytes the size counts beyond the known fields. Writer and reader must keep the same
 * field order and the same size arithmetic, or the next descriptor on the channel would start at
 * the wrong byte.
 */
#include "revireraz/lib/wire/bp_trans_stream_request.h"

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/transact.h"
#include "revireraz/lib/bp_error.h"
#include "revireraz/lib/pipeline/bp_retrieve_stream_request.h"
#include "revireraz/lib/pipeline/bp_stream_buffer.h"
#include "revireraz/lib/wire/bp_trans.h"
#include "revireraz/lib/wire/bp_trans_error_field.h"

namespace {

// kind, six u64 and the error field's length word.
constexpr uint32_t kFixed = 56;
// The fields before the error field: kind and six u64.
constexpr uint32_t kBeforeError = 52;
// The smallest error field: length word and code.
constexpr uint32_t kEmptyErrorField = 8;

error_stack* too_small(const char* what, uint64_t is, uint64_t needs) {
  return errstack_create(BP_ERR_INVALID_ARGUMENT, "The %s parameter is too small, it is %lu, needs to be at least %lu.",
                         what, static_cast<unsigned long>(is), static_cast<unsigned long>(needs));
}

// A value the channel ended inside, or the transport's failure.
error_stack* short_read(bv_transact* tr, error_stack* es) {
  // A failure of the transport takes precedence over the read's own error. es may be null here:
  // callers pass null when a read succeeded but the channel ended early.
  if (tr_has_error(tr)) return bp_trans_network_error(tr, es);
  errstack_discard(es);
  return errstack_create(BP_ERR_NETWORK, "Network transaction error.");
}

error_stack* read_fields(bv_transact* tr, uint32_t channel, bp_trans_stream_descriptor* d) {
  uint32_t size = 0;
  if (error_stack* es = tr_read_u32_e(tr, channel, &size)) return short_read(tr, es);
  // The minimum of 60 is 52 bytes of fixed fields plus the 8-byte empty error field. The unsigned
  // subtraction for shared buffers relies on this check to stay at zero or above.
  if (size < BP_TRANS_STREAM_DESCRIPTOR_MIN_SIZE)
    return too_small("request size", size, BP_TRANS_STREAM_DESCRIPTOR_MIN_SIZE);
  if (error_stack* es = tr_read_u32_e(tr, channel, &d->kind)) return short_read(tr, es);
  if (d->kind != BP_STREAM_BUFFER_MEMORY && d->kind != BP_STREAM_BUFFER_SHARED)
    return errstack_create(BP_ERR_INVALID_ARGUMENT, "Unknown buffer type 0x%x.", d->kind);
  // The order is the order on the wire and must match the writer's list.
  uint64_t* wide[] = {&d->buffer_length, &d->buffer_offset, &d->blob_offset, &d->length, &d->token, &d->bytes_read};
  for (uint64_t* field : wide)
    if (error_stack* es = tr_read_u64_e(tr, channel, field)) return short_read(tr, es);
  uint64_t consumed = kBeforeError;
  if (d->kind == BP_STREAM_BUFFER_SHARED) {
    // What the size leaves for the shared memory part. A size of 75 gives 75 - 52 - 8 = 15: 8
    // bytes for segment kind and key length, and 7 for the key.
    const uint64_t left = size - kBeforeError - kEmptyErrorField;
    if (left < 8) return too_small("shared memory size", left, 8);
    if (error_stack* es = tr_read_u32_e(tr, channel, &d->shared_kind)) return short_read(tr, es);
    if (d->shared_kind < 1 || d->shared_kind > 3)
      return errstack_create(BP_ERR_INVALID_ARGUMENT, "Unknown buffer type 0x%x.", d->shared_kind);
    uint32_t key_length = 0;
    if (error_stack* es = tr_read_u32_e(tr, channel, &key_length)) return short_read(tr, es);
    if (key_length > left - 8) return too_small("shared memory key", left - 8, key_length);
    // A peer may state a huge size, which lets a huge key length pass the check above, so this
    // fixed limit is what bounds the allocation below.
    if (key_length > BP_TRANS_STREAM_KEY_LIMIT)
      return errstack_create(BP_ERR_INVALID_ARGUMENT, "A shared memory key of %u bytes is longer than %u.",
                             key_length, BP_TRANS_STREAM_KEY_LIMIT);
    d->key.assign(key_length, '\0');
    if (key_length > 0) {
      bool complete = false;
      uint64_t count = 0;
      if (error_stack* es = tr_read_exact_e(tr, channel, d->key.data(), key_length, &complete, &count))
        return short_read(tr, es);
      if (!complete) return short_read(tr, nullptr);
    }
    consumed += 8 + key_length;
  }
  if (error_stack* es = bp_trans_read_counted(tr, channel, &d->error)) return es;
  // The length word plus what it counts. Without an error that is 4 + 4, so a memory descriptor
  // ends at 52 + 8 = 60 and nothing is left to skip.
  consumed += 4 + bp_trans_error_encoded_size(d->error);
  if (size > consumed) {
    bool complete = false;
    uint64_t count = 0;
    if (error_stack* es = tr_read_exact_e(tr, channel, nullptr, size - consumed, &complete, &count))
      return short_read(tr, es);
    if (!complete) return short_read(tr, nullptr);
  }
  return nullptr;
}

}  // namespace

bp_trans_stream_descriptor::~bp_trans_stream_descriptor() { errstack_discard(error); }

// The size word does not count itself. A shared buffer with a 7-byte key and no error gives 56 + 4
// + 8 + 7 = 75, so 79 bytes go out.
uint32_t bp_trans_stream_descriptor_size(const bp_trans_stream_descriptor& d) {
  uint64_t size = kFixed + bp_trans_error_encoded_size(d.error);
  if (d.kind == BP_STREAM_BUFFER_SHARED) size += 8 + d.key.size();
  return static_cast<uint32_t>(size);
}

error_stack* bp_trans_stream_write_descriptor(bv_transact* tr, uint32_t channel, const bp_trans_stream_descriptor& d) {
  BV_ASSERT(d.kind == BP_STREAM_BUFFER_MEMORY || d.kind == BP_STREAM_BUFFER_SHARED, "Invalid buffer type.");
  const bool shared = d.kind == BP_STREAM_BUFFER_SHARED;
  BV_ASSERT(!shared || d.key.size() <= BP_TRANS_STREAM_KEY_WRITE_LIMIT, "Key too long.");
  // Each later write runs only while es is null, so the first failure ends the sequence and is the
  // one returned.
  error_stack* es = tr_write_u32_e(tr, channel, bp_trans_stream_descriptor_size(d));
  if (!es) es = tr_write_u32_e(tr, channel, d.kind);
  for (uint64_t value : {d.buffer_length, d.buffer_offset, d.blob_offset, d.length, d.token, d.bytes_read})
    if (!es) es = tr_write_u64_e(tr, channel, value);
  if (!es && shared) {
    es = tr_write_u32_e(tr, channel, d.shared_kind);
    if (!es) es = tr_write_u32_e(tr, channel, static_cast<uint32_t>(d.key.size()));
    if (!es && !d.key.empty()) es = tr_write_e(tr, channel, d.key.data(), d.key.size());
  }
  if (!es) es = bp_trans_write_error(tr, channel, d.error);
  return es;
}

error_stack* bp_trans_stream_write_request(bv_transact* tr, const bp_retrieve_stream_request* request,
                                           uint32_t channel) {
  const bp_stream_buffer* buffer = bp_retrieve_stream_request_get_buffer(request);
  BV_ASSERT(buffer != nullptr, "Invalid buffer type.");
  bp_trans_stream_descriptor d;
  d.kind = bp_stream_buffer_get_type(buffer);
  d.buffer_offset = bp_stream_buffer_get_offset(buffer);
  d.buffer_length = d.buffer_offset + bp_stream_buffer_get_remaining(buffer);
  d.blob_offset = bp_retrieve_stream_request_get_offset(request);
  d.length = bp_retrieve_stream_request_get_length(request);
  d.token = bp_retrieve_stream_request_get_number(request);
  d.bytes_read = bp_retrieve_stream_request_get_retrieved(request);
  if (d.kind == BP_STREAM_BUFFER_SHARED) {
    d.shared_kind = bp_stream_buffer_get_shared_kind(buffer);
    d.key = bp_stream_buffer_get_shared_name(buffer);
  }
  d.error = bp_retrieve_stream_request_get_error(request);
  return bp_trans_stream_write_descriptor(tr, channel, d);
}

error_stack* bp_trans_stream_read_request(bv_transact* tr, uint32_t channel, bp_trans_stream_descriptor* out) {
  BV_ASSERT(out->error == nullptr, "pp_request_error must be a pointer to NULL.");
  BV_ASSERT(out->key.empty(), "p_shared_memory_key must be an empty rope.");
  error_stack* es = read_fields(tr, channel, out);
  // The failure may come after the key or the error was stored, for example while skipping
  // trailing bytes, so both are emptied. The numeric fields keep what was read.
  if (es) {
    errstack_discard(out->error);
    out->error = nullptr;
    out->key.clear();
  }
  return es;
}
