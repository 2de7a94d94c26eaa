// Send side of a transaction: builds parcels and writes them to the
// connection. Parcel layout (all integers big-endian; B is the cipher's
// block size once encryption is on, else 8):
//
//   prefix        P = (B - 20 mod B) mod B random bytes (4, or 12 for AES)
//   P      u32    parcel number (1, 2, ... across the transaction object's
//                 life; wraps)
//   P+4    u32    transaction number (low 32 bits)
//   P+8    u16    channel 0..31
//   P+10   u16    flags: 0x1 compressed, 0x2 end of channel (EOC),
//                 0x4 end of transaction (EOT: channel 0, no data, never
//                 with 0x1 or 0x2), 0x8 data not covered by the trailer CRC
//   P+12   u32    data length L
//   P+16   u32    header CRC: CRC-32 of bytes 0 .. P+15
//   P+20   L      data (a compressed block when flag 0x1 is set)
//          D      random padding, D = (B - (L + 4) mod B) mod B
//          u32    trailer CRC: the CRC-32 continued over the header CRC and,
//                 unless 0x8, the data and padding
//
// Once encryption is on, every byte of every parcel goes through one CBC
// chain for the send side's life. Prefix and padding are not secret: they
// come from a Mersenne twister seeded at creation.
//
// Parcels built are held in order and written together: when the
// transaction pushes them (transact_send_push: it does so before it waits
// for input, after its EOT, on an explicit flush and before it is
// destroyed), once about 256 KiB are held, and before encryption or the
// send lane starts. The bytes on the wire are those of writing each parcel
// at once; only the number of writes changes. A failed write is returned
// by the push or send that made it.
//
// Ownership: the transaction creates and destroys its send side; the
// connection is borrowed. One thread at a time; no lock. With the send
// lane started, parcels are built on the caller's thread and ciphered and
// written on the lane's, in the order built; a failed write is returned by
// the sends after it, and meanwhile ends the connection (a reader waiting
// for an answer to what was lost wakes and fails).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib_brisvane_c/errstack.h"

struct bv_client_server;
struct transact_send;

inline constexpr uint16_t TR_PARCEL_COMPRESSED = 0x0001;
inline constexpr uint16_t TR_PARCEL_EOC = 0x0002;
inline constexpr uint16_t TR_PARCEL_EOT = 0x0004;
inline constexpr uint16_t TR_PARCEL_NO_DATA_CRC = 0x0008;
inline constexpr uint32_t TR_CHANNELS = 32;
inline constexpr uint64_t TR_PARCEL_HEADER = 20;  // header and header CRC, after the prefix

// Fills n bytes of parcel prefix or padding.
using transact_send_filler = void (*)(void* context, uint8_t* bytes, size_t n);

// Never fails; *out is the new send side (no compression, data CRC on,
// parcel count 0, no cipher).
[[nodiscard]] error_stack* transact_send_create(bv_client_server* cs, transact_send** out);
// Parcels still held are dropped (the transaction pushes them first).
void transact_send_destroy(transact_send* send);
void transact_send_check(const transact_send* send);

// Builds one parcel of channel (0..31) with the flags and length bytes of
// data (data may be null when length is 0) and holds it for writing (see
// above). A failed write returns code 50004 with the connection's write
// error and "Error writing parcel to client server."; everything else that
// can go wrong is misuse.
[[nodiscard]] error_stack* send_parcel(transact_send* send, uint32_t channel, uint32_t transaction,
                                       uint16_t flags, const void* data, uint64_t length);
// As send_parcel, for data the caller knows does not compress (e.g. stored
// plain because it did not): on a compressed channel the parcel carries
// the stored block without a coder attempt; elsewhere it is send_parcel.
[[nodiscard]] error_stack* send_parcel_incompressible(transact_send* send, uint32_t channel, uint32_t transaction,
                                                      uint16_t flags, const void* data, uint64_t length);
// Writes every parcel held, in one write; null when nothing was held.
// After a failure nothing is held.
[[nodiscard]] error_stack* transact_send_push(transact_send* send);
// Bytes of parcels held and not yet written.
uint64_t transact_send_held(const transact_send* send);
// Compresses the channel's parcels with a compression algorithm (not 0).
void transact_send_set_compress(transact_send* send, uint32_t channel, uint32_t algorithm);
void transact_send_clear_compress(transact_send* send);
// The trailer CRC stops covering the channel's data (flag 0x8) / covers
// every channel again.
void transact_send_crc_off(transact_send* send, uint32_t channel);
void transact_send_crc_on(transact_send* send);
// Encrypts every later parcel (once per send side).
void transact_send_encrypt(transact_send* send, uint32_t cipher, const void* key,
                           size_t key_length);
bool transact_send_is_encrypted(const transact_send* send);
uint32_t transact_send_parcel_count(const transact_send* send);

// The send lane (see above). Start: pushes what is held, then false when
// no thread could be made or that push failed (parcels then go out on the
// caller's thread). Settle waits until every
// parcel built is written and gives the lane's failure, if any; stop
// settles, then ends the thread. The lane's error: a copy, never waits.
// Not for a connection secured by TLS, whose session is one thread's.
bool transact_send_start_lane(transact_send* send);
[[nodiscard]] error_stack* transact_send_settle_lane(transact_send* send);
[[nodiscard]] error_stack* transact_send_stop_lane(transact_send* send);
[[nodiscard]] error_stack* transact_send_lane_error(transact_send* send);

// Tests only: prefix and padding bytes come from filler instead of the
// generator (null restores the generator).
void transact_send_set_filler(transact_send* send, transact_send_filler filler, void* context);
