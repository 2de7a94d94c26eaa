// Transactions: one exchange between the two ends of a client/server
// connection on up to 32 numbered channels. Each end writes bytes to
// channels, closes each with an end-of-channel mark (EOC) and ends its side
// with an end-of-transaction mark (EOT); the peer reads the channels in any
// order. One transaction object serves its connection for life: after both
// EOTs, tr_end makes it ready for the next transaction number.
//
// Errors. Every failure becomes the transaction's pending error, which is
// never replaced; from then on the transaction is failed for good (its owner
// destroys it with the connection). Operations ending in _e return a copy of
// the pending error (the caller destroys it) and never raise. The others
// raise tr_error through the exception frames (except.h) when the
// transaction holds an error, so a request can issue a series of raising
// calls inside one frame and turn a caught tr_error into tr_get_error_copy.
// Nothing here holds an object with a destructor across a raise. Writes
// after an error are dropped; bytes that already arrived stay readable.
//
// Conventions of the requests over transactions: channel 0 carries the
// command word as text, the next channels the arguments; a reply carries a
// status pair on two channels (a u32 code, 0 = success, and the error stack
// in its wire text, empty on success), both closed with EOC.
//
// Values on channels are big-endian without tags: u8/u16/u32/u64, texts
// delimited by the channel's end, and blocks (u32 length, then the bytes).
//
// Channel output is gathered per channel by a buffering regime and cut into
// parcels of at most 262,144 bytes (transact_send.h); input is received on
// the caller's thread (transact_receive.h).
//
// Parcels built are held and written together (transact_send.h): a side's
// parcels leave when it sends EOT, flushes a channel (tr_flush), pushes
// (tr_push_e), is about to wait for or poll for input, or is destroyed,
// and whenever about 256 KiB wait. A side never waits with parcels of its
// own unsent. A program that drives both ends of a connection on one
// thread pushes (or flushes) one end before it reads at the other.
//
// Threads: a transaction is used by one thread at a time, the thread that
// owns the request; that thread's exception frames catch its raises. Misuse
// (channel out of range, closing twice, writing after EOC, ending before
// both EOTs) is an assertion.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib_brisvane_c/errstack.h"

struct bv_client_server;
struct bv_observe_t;
struct bv_security_credentials;
struct bv_transact;
struct o_stream;
struct rope;

// The transaction package's exception (its address identifies it).
extern const char tr_error[];

// Buffering regimes: bytes are sent once, after a write, the buffer holds
// anything (NONE), a newline or more than 1,023 bytes (LINE), or more than
// the regime's size less one.
inline constexpr uint32_t TR_BUFFER_NONE = 65;
inline constexpr uint32_t TR_BUFFER_LINE = 78;
inline constexpr uint32_t TR_BUFFER_2K = 92;
inline constexpr uint32_t TR_BUFFER_20K = 106;
inline constexpr uint32_t TR_BUFFER_128K = 128;
inline constexpr uint32_t TR_BUFFER_256K = 256;

inline constexpr uint32_t TR_DEFAULT_CHANNELS = 16;

// ---- Creation and state -------------------------------------------------

// A new transaction (number 1, 16 channels) over cs, which it borrows and
// which must outlive it. Never fails outright: a failure to set up its
// parts becomes the pending error.
bv_transact* tr_create(bv_client_server* cs);
// Frees the transaction and shuts TLS down on the connection (which stays
// open and stays the caller's).
void tr_destroy(bv_transact* tr);
void tr_check(const bv_transact* tr);
// After both EOTs: the next transaction number, every channel reset to
// TR_BUFFER_20K, compression and decompression off, data CRCs on. With a
// pending error nothing is reset: tr_end raises, tr_end_e returns it.
void tr_end(bv_transact* tr);
[[nodiscard]] error_stack* tr_end_e(bv_transact* tr);
// Channels the protocol may address: 1..32 (0 is misuse; above 32 keeps
// the count). Returns the count in force.
uint32_t tr_set_channel_count(bv_transact* tr, uint32_t n);
uint32_t tr_get_channel_count(const bv_transact* tr);
bv_client_server* tr_get_clientsv(bv_transact* tr);
// The transaction's observe object (owned by it).
bv_observe_t* tr_get_observe(bv_transact* tr);
// The peer's connection identifier text (copied in; empty by default).
void tr_set_connection_id(bv_transact* tr, const char* id);
const char* tr_get_connection_id(const bv_transact* tr);
void tr_touch(bv_transact* tr);
uint64_t tr_get_number(const bv_transact* tr);
bool tr_has_error(const bv_transact* tr);
// The pending error itself (still owned by the transaction), or a copy.
const error_stack* tr_get_error(const bv_transact* tr);
[[nodiscard]] error_stack* tr_get_error_copy(const bv_transact* tr);
void tr_raise_if_error(bv_transact* tr);
// Last parcel numbers received and sent.
[[nodiscard]] error_stack* tr_parcel_counts_e(bv_transact* tr, uint32_t* received, uint32_t* sent);

// ---- Sending ------------------------------------------------------------

// The channel's output stream (owned by the transaction): writes go
// through the channel's buffering. A failure is kept as the pending error.
o_stream* tr_get_channel_output(bv_transact* tr, uint32_t channel);
void tr_write(bv_transact* tr, uint32_t channel, const void* data, uint64_t n);
[[nodiscard]] error_stack* tr_write_e(bv_transact* tr, uint32_t channel, const void* data, uint64_t n);
void tr_write_string(bv_transact* tr, uint32_t channel, const char* text);
[[nodiscard]] error_stack* tr_write_string_e(bv_transact* tr, uint32_t channel, const char* text);
// Sends the channel's buffered bytes now, with every parcel held.
void tr_flush(bv_transact* tr, uint32_t channel);
[[nodiscard]] error_stack* tr_flush_e(bv_transact* tr, uint32_t channel);
// Writes every parcel held (not the channels' buffers); the pending error.
[[nodiscard]] error_stack* tr_push_e(bv_transact* tr);
// Sends the buffered bytes and closes the channel (a second close is misuse).
void tr_send_eoc(bv_transact* tr, uint32_t channel);
[[nodiscard]] error_stack* tr_send_eoc_e(bv_transact* tr, uint32_t channel);
void tr_write_eoc(bv_transact* tr, uint32_t channel, const void* data, uint64_t n);
void tr_write_string_eoc(bv_transact* tr, uint32_t channel, const char* text);
[[nodiscard]] error_stack* tr_write_string_eoc_e(bv_transact* tr, uint32_t channel, const char* text);
// Flushes every channel and ends this side of the transaction.
void tr_send_eot(bv_transact* tr);
[[nodiscard]] error_stack* tr_send_eot_e(bv_transact* tr);
// Sends n bytes as parcels at once, bypassing the buffer (which must be
// empty, or is flushed first when flush_first).
[[nodiscard]] error_stack* tr_write_direct_e(bv_transact* tr, uint32_t channel, const void* data,
                                             uint64_t n, bool flush_first);
// Sends n bytes at once (after what is buffered) as data known not to
// compress: on a compressed channel their parcels carry stored blocks,
// the form a failed coder attempt gives, without the attempt.
[[nodiscard]] error_stack* tr_write_incompressible_e(bv_transact* tr, uint32_t channel, const void* data,
                                                     uint64_t n);
// Sets the regime and preallocates its size plus extra plus one byte; the
// buffer is emptied, so set it before writing.
void tr_set_buffering(bv_transact* tr, uint32_t channel, uint32_t regime, uint64_t extra);
// Compresses the channel's outbound parcels until the transaction ends;
// the channel must not have been written to yet.
void tr_set_channel_compress(bv_transact* tr, uint32_t channel, uint32_t algorithm);
// Until the transaction ends the trailer CRC skips the channel's data.
[[nodiscard]] error_stack* tr_set_channel_no_crc_e(bv_transact* tr, uint32_t channel);
// Flushes the channel and makes it new within the transaction, in both
// directions (its waiting input is discarded); compression stays.
[[nodiscard]] error_stack* tr_reset_channel_e(bv_transact* tr, uint32_t channel);

// ---- Receiving ----------------------------------------------------------

// Receives one parcel (of any channel).
void tr_receive_parcel(bv_transact* tr);
[[nodiscard]] error_stack* tr_receive_parcel_e(bv_transact* tr);
// Whether input is ready without waiting: 1, 0, or -1 on a connection
// failure (kept as the pending error). Once the peer's EOT has arrived no
// more input belongs to the transaction: a poll then fails with code 50004.
int tr_poll(bv_transact* tr);
// Receives one parcel when input is ready (raising).
void tr_poll_receive(bv_transact* tr);
// Waits up to wait_us (negative: until input or a termination request) and
// receives one parcel when input came (*received).
[[nodiscard]] error_stack* tr_poll_receive_timeout_e(bv_transact* tr, int64_t wait_us, bool* received);
void tr_wait_for_eot(bv_transact* tr);
[[nodiscard]] error_stack* tr_wait_for_eot_e(bv_transact* tr);
// Receives until the channel's input has ended; its bytes stay readable.
void tr_close_channel(bv_transact* tr, uint32_t channel);
[[nodiscard]] error_stack* tr_close_channel_e(bv_transact* tr, uint32_t channel);
// Copy or discard up to n bytes that have already arrived; never waits.
uint64_t tr_read(bv_transact* tr, uint32_t channel, void* buffer, uint64_t n);
uint64_t tr_skip(bv_transact* tr, uint32_t channel, uint64_t n);
// Bytes waiting (0 while the transaction holds an error).
uint64_t tr_bytes_available(bv_transact* tr, uint32_t channel);
// 2 bytes waiting, 1 open and empty, 0 ended and empty.
int tr_channel_state(bv_transact* tr, uint32_t channel);
bool tr_input_at_eoc(bv_transact* tr, uint32_t channel);
bool tr_input_at_eot(bv_transact* tr);
// Inbound parcels of the channel must be compressed and are decompressed
// until the transaction ends; no bytes may be waiting yet.
void tr_set_channel_decompress(bv_transact* tr, uint32_t channel);
void tr_discard_input(bv_transact* tr);
// The receive side's parcel memory limit (at least 3,276,800); returns it.
uint64_t tr_set_memory_limit(bv_transact* tr, uint64_t bytes);
// Only with a read-ahead receive thread, which is not built: misuse.
void tr_wake_channel(bv_transact* tr, uint32_t channel);

// ---- Security (after both EOTs, before tr_end) ---------------------------

// Encrypts outbound and decrypts inbound parcels from the next transaction
// on (raising).
void tr_start_encryption(bv_transact* tr, uint32_t cipher, const void* key, size_t key_length);
// Whether what this side sends is ciphered (link encryption or TLS), so
// that a secret may travel on it.
bool tr_link_is_protected(bv_transact* tr);
// Parcels ciphered and written on a thread of their own while the caller
// builds the next (see transact_send.h); for a long one-way stream. False
// on a TLS connection or without a thread: parcels then go out as before.
// Stop waits until everything built is written and gives the first error.
bool tr_start_send_lane(bv_transact* tr);
[[nodiscard]] error_stack* tr_stop_send_lane_e(bv_transact* tr);
// TLS on the connection from the next transaction on, as client or server.
[[nodiscard]] error_stack* tr_secure_connect_e(bv_transact* tr, bv_security_credentials* credentials);
[[nodiscard]] error_stack* tr_secure_accept_e(bv_transact* tr, bv_security_credentials* credentials);

// ---- Typed values -------------------------------------------------------

[[nodiscard]] error_stack* tr_write_u8_e(bv_transact* tr, uint32_t channel, uint8_t value);
[[nodiscard]] error_stack* tr_write_u16_e(bv_transact* tr, uint32_t channel, uint16_t value);
[[nodiscard]] error_stack* tr_write_u32_e(bv_transact* tr, uint32_t channel, uint32_t value);
[[nodiscard]] error_stack* tr_write_u64_e(bv_transact* tr, uint32_t channel, uint64_t value);
// A u32 length and the bytes; no rope writes length 0.
void tr_write_block(bv_transact* tr, uint32_t channel, const rope* block);
[[nodiscard]] error_stack* tr_write_block_e(bv_transact* tr, uint32_t channel, const rope* block);

// Receives until n bytes of the channel were copied into buffer (or
// skipped, with a null buffer; n > 0). *complete tells whether all n came;
// a channel that ended early leaves it false with no error.
[[nodiscard]] error_stack* tr_read_exact_e(bv_transact* tr, uint32_t channel, void* buffer,
                                           uint64_t n, bool* complete, uint64_t* count);
// A value cut short by the channel's end: code 50004 "Error reading %lu
// byte value.".
[[nodiscard]] error_stack* tr_read_u8_e(bv_transact* tr, uint32_t channel, uint8_t* value);
[[nodiscard]] error_stack* tr_read_u16_e(bv_transact* tr, uint32_t channel, uint16_t* value);
[[nodiscard]] error_stack* tr_read_u32_e(bv_transact* tr, uint32_t channel, uint32_t* value);
[[nodiscard]] error_stack* tr_read_u64_e(bv_transact* tr, uint32_t channel, uint64_t* value);
// A u32 from the bytes already waiting, without receiving (the bytes taken
// are consumed even when fewer than four).
[[nodiscard]] error_stack* tr_read_u32_available_e(bv_transact* tr, uint32_t channel,
                                                   uint32_t* value);
// Receives until n bytes wait (true) or the channel ended with fewer (false).
bool tr_wait_for_bytes(bv_transact* tr, uint32_t channel, uint64_t n);
// A block into the empty rope. A channel that ends before the whole block
// arrived raises tr_error (the pending error stays as it was) or, from the
// _e form, returns code 50004 "Error reading block.".
void tr_read_block(bv_transact* tr, uint32_t channel, rope* block);
[[nodiscard]] error_stack* tr_read_block_e(bv_transact* tr, uint32_t channel, rope* block);
// A new buffer (mem_free) with every waiting byte and a NUL after them, or
// null with *length 0 when nothing waits (raising).
char* tr_read_all_available(bv_transact* tr, uint32_t channel, uint64_t* length);

// Tests only: the send and receive sides (to fix the parcels' filler, or
// to switch decryption on without a preceding transaction).
struct transact_send* tr_get_send_side(bv_transact* tr);
struct transact_receive* tr_get_receive_side(bv_transact* tr);
