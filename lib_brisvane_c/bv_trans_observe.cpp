/*
 * Turns the entries of an observe object into flat 209-byte records and back, and moves them over
 * the channels of a transaction. Sending takes the length from a serialised copy, then writes
 * length, entries and marker for each object in turn. Receiving waits for the marker first,
 * collects the length and the data, and hands the bytes to the same deserialiser that serves a
 * single object. The entries of an observe object are touched only between its lock and unlock
 * calls.
 */
#include "lib_brisvane_c/bv_trans_observe.h"

#include <cstring>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/bv_observe.h"
#include "lib_brisvane_c/bv_observe_i.h"
#include "lib_brisvane_c/clientsv.h"
#include "lib_brisvane_c/except.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/rope.h"
#include "lib_brisvane_c/transact.h"

namespace {

constexpr uint32_t kLengthChannel = 2;
constexpr uint32_t kDataChannel = 3;
constexpr uint32_t kMarkerChannel = 4;
constexpr uint64_t kExtra = 1024;

// Waits for n bytes of a channel of a raising sequence; a channel that ends
// first raises tr_error.
void need_bytes(bv_transact* tr, uint32_t channel, uint64_t n) {
  if (!tr_wait_for_bytes(tr, channel, n)) _exrai(tr_error);
}

}  // namespace

void bv_trans_observe_set_channels(bv_transact* tr) {
  for (uint32_t channel : {kLengthChannel, kDataChannel, kMarkerChannel})
    tr_set_buffering(tr, channel, TR_BUFFER_NONE, kExtra);
}

error_stack* bv_trans_observe_serialise(bv_observe_t* observe, uint64_t* length, rope** out) {
  BV_ASSERT(*out == nullptr, "Argument rope must be NULL.");
  bv_observe_lock(observe);
  uint32_t count = 0;
  const bv_observe_data_t* entries = bv_observe_entries_locked(observe, &count);
  *out = rope_create_from_bytes(entries, count * BV_TRANS_OBSERVE_ENTRY);
  // The rope is filled before the unlock because entries points to data obtained under the lock;
  // its length can be read afterwards.
  bv_observe_unlock(observe);
  *length = rope_length(*out);
  return nullptr;
}

error_stack* bv_trans_observe_deserialise(uint64_t length, const void* bytes, bv_observe_t** out) {
  BV_ASSERT(*out == nullptr, "Argument observe must be NULL");
  if (error_stack* es = bv_observe_create(out)) return es;
  // The check follows the creation, so a refused length such as 419 (2 x 209 + 1) still leaves an
  // empty object in *out that the caller must destroy.
  if (length % BV_TRANS_OBSERVE_ENTRY != 0)
    return errstack_create(kErrUnspecified, "Error de-serialising observation data.");
  const auto count = static_cast<uint32_t>(length / BV_TRANS_OBSERVE_ENTRY);
  bv_observe_lock(*out);
  bv_observe_replace_entries_locked(*out, static_cast<const bv_observe_data_t*>(bytes), count);
  bv_observe_unlock(*out);
  return nullptr;
}

error_stack* bv_trans_observe_receive(bv_observe_t* observe, bv_transact* tr, uint32_t channel) {
  const uint64_t n = tr_bytes_available(tr, channel);
  if (n == 0) return nullptr;
  auto* bytes = static_cast<uint8_t*>(mem_alloc(n));
  // The bytes are read before their length is judged, so a malformed block is taken off the
  // channel too. The lock is needed only for the replacement further down.
  tr_read(tr, channel, bytes, n);
  error_stack* es = nullptr;
  if (n % BV_TRANS_OBSERVE_ENTRY != 0) {
    es = errstack_create(kErrUnspecified, "Error receiving observation data.");
  } else {
    bv_observe_lock(observe);
    bv_observe_replace_entries_locked(observe, reinterpret_cast<const bv_observe_data_t*>(bytes),
                                      static_cast<uint32_t>(n / BV_TRANS_OBSERVE_ENTRY));
    bv_observe_unlock(observe);
  }
  mem_free(bytes);
  return es;
}

error_stack* bv_trans_observe_send_data(bv_observe_t* observe, bv_transact* tr, uint32_t channel) {
  bv_observe_lock(observe);
  uint32_t count = 0;
  const bv_observe_data_t* entries = bv_observe_entries_locked(observe, &count);
  error_stack* es =
      tr_write_direct_e(tr, channel, entries, count * BV_TRANS_OBSERVE_ENTRY, true);
  // The write uses the entries pointer directly, so the lock is held until it has returned.
  bv_observe_unlock(observe);
  return es;
}

error_stack* bv_trans_observe_send_all(bv_array* observes, bv_transact* tr) {
  const uint64_t n = array_get_length(observes);
  for (uint64_t i = 0; i < n; ++i) {
    auto* observe = *static_cast<bv_observe_t**>(bv_array_element(observes, i));
    uint64_t length = 0;
    rope* data = nullptr;
    if (error_stack* es = bv_trans_observe_serialise(observe, &length, &data)) return es;
    rope_destroy(data);
    bv_trans_observe_set_channels(tr);
    uint8_t length_bytes[4];
    // The length goes out as four big-endian bytes: two entries are 418 bytes, sent as 00 00 01
    // a2.
    en_put_be4(length_bytes, static_cast<uint32_t>(length));
    if (error_stack* es = tr_write_e(tr, kLengthChannel, length_bytes, 4)) return es;
    if (error_stack* es = bv_trans_observe_send_data(observe, tr, kDataChannel)) return es;
    const uint8_t marker = 1;
    if (error_stack* es = tr_write_e(tr, kMarkerChannel, &marker, 1)) return es;
  }
  return nullptr;
}

error_stack* bv_trans_observe_receive_all(bv_array* observes, bv_transact* tr) {
  // The end of the marker channel is the normal end of the sequence. Once a marker has been read,
  // a channel that ends too early means a truncated object, and need_bytes raises.
  while (tr_wait_for_bytes(tr, kMarkerChannel, 1)) {
    uint8_t marker = 0;
    tr_read(tr, kMarkerChannel, &marker, 1);
    need_bytes(tr, kLengthChannel, 4);
    uint8_t length_bytes[4] = {};
    tr_read(tr, kLengthChannel, length_bytes, 4);
    const uint64_t length = en_get_be4(length_bytes);
    // An empty object has length 0 and no data to wait for.
    if (length > 0) need_bytes(tr, kDataChannel, length);
    // Nothing below raises, so the buffer cannot be lost to a jump.
    auto* bytes = static_cast<uint8_t*>(mem_alloc(length > 0 ? length : 1));
    tr_read(tr, kDataChannel, bytes, length);
    bv_observe_t* observe = nullptr;
    error_stack* es = bv_trans_observe_deserialise(length, bytes, &observe);
    mem_free(bytes);
    if (es != nullptr) {
      // A refused length leaves an object behind, which is destroyed here. Objects appended in
      // earlier rounds stay in observes for the caller.
      if (observe != nullptr) bv_observe_destroy(observe);
      return es;
    }
    // The array stores the pointer itself, hence the address of the local variable; ownership
    // passes to the caller.
    bv_array_append(observes, &observe);
  }
  return nullptr;
}
