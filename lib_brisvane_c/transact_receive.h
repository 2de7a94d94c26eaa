// Receive side of a transaction: reads parcels (layout in transact_send.h)
// from the connection, checks them in a fixed order, decrypts and
// decompresses them, and files their bytes into 32 per-channel queues. A
// parcel manager charges every queued parcel buffer against a memory limit
// (256 MiB, never below 3,276,800 bytes): a body of n bytes costs
// max(65,536, n + 23) bytes, and 65,536-byte buffers are kept for reuse (at
// most 50). Nothing is allocated for a parcel before its cost fits.
//
// Checks, each a code 50004 error unless noted: header CRC, parcel number
// (one more than the last), transaction number, channel (0..31), the EOT
// rules (no data, no EOC, no compression), the compression flag against the
// channel's setting, the data length (at most 16,777,216), the trailer CRC
// (unless flag 0x8), a compressed block's length (at most 262,144 bytes,
// the largest piece any sender cuts) and its decompression, and data for a
// channel that has already ended ("Channel has EOC set.", code -1). The
// first failure leaves the connection out of step: the transaction is
// failed for good.
//
// Parcels are read on the caller's thread, one per request. (The layer's
// optional read-ahead thread is not built: nothing in this system asks for
// it, and a reply that is read after its EOT must fit in the memory limit
// either way.)
//
// Ownership: the transaction creates and destroys its receive side; the
// connection is borrowed. One thread at a time; the manager lock is still
// taken around the shared state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib_brisvane_c/errstack.h"

struct bv_client_server;
struct transact_receive;
struct parcel_buffer;

inline constexpr uint64_t TR_MEMORY_LIMIT_DEFAULT = 268435456;
inline constexpr uint64_t TR_MEMORY_LIMIT_MINIMUM = 3276800;
inline constexpr uint64_t TR_STANDARD_BUFFER = 65536;
inline constexpr uint64_t TR_SPARE_BUFFERS = 50;
inline constexpr uint64_t TR_MAX_PARCEL_DATA = 262144;
inline constexpr uint64_t TR_MAX_BLOCK_LENGTH = 16777216;

// with_thread must be false (see above; true is misuse). *out is the new
// receive side; the error is that of making its locks.
[[nodiscard]] error_stack* transact_receive_create(bv_client_server* cs, bool with_thread,
                                                   transact_receive** out);
void transact_receive_destroy(transact_receive* receive);
void transact_receive_check(const transact_receive* receive);

// Reads, checks and files one parcel. *transaction receives the manager's
// transaction number, *eot_seen whether the parcel was an EOT (from the
// point the header was known to be sound). thread must be null.
[[nodiscard]] error_stack* transact_receive_parcel(transact_receive* receive, void* thread,
                                                   uint32_t* transaction, bool* eot_seen);
// transact_receive_parcel on the caller's thread; *eot_received tells
// whether the transaction's EOT has arrived.
[[nodiscard]] error_stack* transact_receive_next(transact_receive* receive,
                                                 uint32_t* transaction, bool* eot_received);
// Receives one parcel (of any channel) unless the channel already has bytes
// waiting or has ended.
[[nodiscard]] error_stack* transact_receive_wait_channel(transact_receive* receive,
                                                         uint32_t channel, uint32_t* transaction,
                                                         bool* eot_received);
// Receives until the channel has ended or the EOT has arrived.
[[nodiscard]] error_stack* transact_receive_wait_eoc(transact_receive* receive, uint32_t channel,
                                                     bool* ended);
// Copy (or discard) up to n waiting bytes; never waits.
uint64_t transact_receive_read(transact_receive* receive, uint32_t channel, void* buffer,
                               uint64_t n);
uint64_t transact_receive_skip(transact_receive* receive, uint32_t channel, uint64_t n);
uint64_t transact_receive_available(transact_receive* receive, uint32_t channel);
// True once the EOT arrived or the channel ended.
bool transact_receive_at_eoc(transact_receive* receive, uint32_t channel);
bool transact_receive_at_eot(transact_receive* receive);
// Whether input is ready without waiting / within wait_us (negative: until
// input or a termination request, in 1 s waits). Not ready on a connection
// with a read error is an error (code -1).
[[nodiscard]] error_stack* transact_receive_poll(transact_receive* receive, bool* ready);
[[nodiscard]] error_stack* transact_receive_poll_timeout(transact_receive* receive,
                                                         int64_t wait_us, bool* ready);
// Discards the channel's bytes and clears its end.
void transact_receive_reset_channel(transact_receive* receive, uint32_t channel);
void transact_receive_discard(transact_receive* receive);
// After the EOT arrived: empties every channel and moves to the next
// transaction number.
void transact_receive_end(transact_receive* receive);
void transact_receive_set_decompress(transact_receive* receive, uint32_t channel);
void transact_receive_clear_decompress(transact_receive* receive);
// Decrypts every later parcel (once per receive side).
void transact_receive_decrypt(transact_receive* receive, uint32_t cipher, const void* key,
                              size_t key_length);
// Sets the memory limit, raised to the minimum; returns the limit set.
uint64_t transact_receive_set_memory_limit(transact_receive* receive, uint64_t bytes);
uint32_t transact_receive_parcel_count(const transact_receive* receive);
// Only with a read-ahead thread: always misuse here.
void transact_receive_wake(transact_receive* receive, uint32_t channel);

// The parcel manager's buffers: a buffer for n content bytes charged to the
// limit ("Out of parcel space.", code 50010, when it does not fit; wait
// must be false), and its release (consumed: it was queued on a channel).
[[nodiscard]] error_stack* parcel_alloc(transact_receive* receive, uint64_t n, bool wait,
                                        parcel_buffer** out);
void parcel_release(transact_receive* receive, parcel_buffer* buffer, bool consumed);
uint8_t* parcel_bytes(parcel_buffer* buffer);
// Bytes charged for parcel buffers in use, and spare buffers kept.
uint64_t transact_receive_allocated(const transact_receive* receive);
uint64_t transact_receive_spares(const transact_receive* receive);
// Kept buffers for parcels above the standard size (at most 8).
uint64_t transact_receive_large_spares(const transact_receive* receive);
