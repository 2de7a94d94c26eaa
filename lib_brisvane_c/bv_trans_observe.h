// Observation data over transactions: the entries of an observe object
// (bv_observe.h) as a flat byte form, and their transfer on transaction
// channels for the blob-store "Status" request.
//
// Byte form: the entries in list order, each exactly 209 bytes (81-byte
// description, 128-byte value, as the observe object holds them), without a
// count or a header; a length that is not a multiple of 209 is refused.
//
// Several objects travel on three unbuffered channels, each object as a u32
// data length on channel 2, its entries on channel 3 and one marker byte 1
// on channel 4; the sequence ends with the end of channel 4.
//
// Observe objects are locked while their entries are copied out or in; the
// transaction belongs to the calling thread.
#pragma once

#include <cstdint>

#include "lib_brisvane_c/errstack.h"

struct bv_array;
struct bv_observe_t;
struct bv_transact;
struct rope;

inline constexpr uint64_t BV_TRANS_OBSERVE_ENTRY = 209;

// Channels 2, 3 and 4 unbuffered, with 1,024 spare bytes.
void bv_trans_observe_set_channels(bv_transact* tr);
// *out (which must be null) becomes a new rope (rope_destroy) of count x 209
// bytes; *length its length. Never fails.
[[nodiscard]] error_stack* bv_trans_observe_serialise(bv_observe_t* observe, uint64_t* length,
                                                      rope** out);
// A new observe object (*out must be null; bv_observe_destroy) holding the
// entries of bytes. A length that is not a multiple of 209 gives code -1
// "Error de-serialising observation data." and an empty object.
[[nodiscard]] error_stack* bv_trans_observe_deserialise(uint64_t length, const void* bytes,
                                                        bv_observe_t** out);
// Replaces the object's entries with those waiting on the channel (the
// caller has waited for them); nothing waiting changes nothing; a length
// that is not a multiple of 209 gives code -1 "Error receiving observation
// data." and leaves the object as it was.
[[nodiscard]] error_stack* bv_trans_observe_receive(bv_observe_t* observe, bv_transact* tr,
                                                    uint32_t channel);
// Sends the object's entries on the channel at once (flushing it first).
[[nodiscard]] error_stack* bv_trans_observe_send_data(bv_observe_t* observe, bv_transact* tr,
                                                      uint32_t channel);
// Sends every object of observes (an array of bv_observe_t*) in the
// three-channel form; the first error is returned.
[[nodiscard]] error_stack* bv_trans_observe_send_all(bv_array* observes, bv_transact* tr);
// Receives objects sent in the three-channel form until channel 4 ends and
// appends each new object (the caller destroys them) to observes. Raising:
// a transaction failure, or data cut short by a channel's end, raises
// tr_error; a malformed object's error is returned.
[[nodiscard]] error_stack* bv_trans_observe_receive_all(bv_array* observes, bv_transact* tr);
