// The BNP4 store client: stores one BLOB on a remote blob-store server by
// blocklet negotiation. It cuts the byte stream with the server's parser
// and filters (bp_blob_parser), hashes the blocklets, offers the hashes in
// menus of at most the server's menu count, sends (compressed where it
// pays) only the blocklets the server asks for, and obtains the BLOB tag.
// Everything runs inside one open transaction of the connection: the
// command word on channel 0, the configuration on 6, menus and stitches on
// 4, blocklet requests and replies on 5. A data write offers its next menu
// while the target still stores the one before (as many unanswered as the
// target allows, four at most); its last menus stay unanswered while the
// next write is cut, once their blocklets were sent. Tag, finish and range
// appends wait for every reply.
//
// Large data writes (64 KiB and more) are copied and handed to the
// client's own worker thread, which cuts, hashes and negotiates them in
// order while the caller gathers the next; the caller waits only while one
// write is already waiting for the worker. Once the target answers a menu
// without asking for data (and has asked none since), the stream is a copy
// of stored data and large writes are negotiated on the caller's thread
// without the copy, until the target asks for data again. Every other call
// first waits until the worker is done, so the transaction is never used by
// two threads. A background write that fails leaves the client failed (with
// the cancel request sent as for any failed write) and its error is
// returned by the next write, range append, tag, finish or cancel; finish
// never reports success after it.
//
// States and transitions:
//   0 created   -> 1 active     the command word was sent (create)
//   1 active    -> 4 tagged     a write of kind TAG completed
//   1, 4        -> 5 finished   a write of kind FINISH completed
//   1           -> 2 cancelled  bp_bnp4_client_cancel's exchange succeeded
//   1           -> 3 failed     the cancel exchange failed
//   1, 4        -> 3 failed     any write or range append failed
// In states 2, 3 and 5 finish does nothing. After a failed write the server
// learns of it through a cancel request, except after a network (10021) or
// protocol (10022) error. When the exchange ends (finished or cancelled)
// the client makes channels 0 and 3 to 6 new, so that the transaction can
// carry the next request (TransactionFinish).
//
// Misuse (a write in the wrong state, destroying an active client) stops
// the process; what the server sends is checked and answered with errors.
// The caller's side is used by one thread at a time (the store's mutex).
#pragma once

#include <cstdint>

#include "revireraz/lib/bp_statistics.h"

struct bp_bnp4_client;
struct bp_settings_t;
struct bv_log;
struct bv_transact;
struct error_stack;

enum bp_bnp4_write_kind : uint32_t {
  BP_BNP4_WRITE_DATA = 0,       // plain data
  BP_BNP4_WRITE_FINISH = 1,     // data, possibly none, that ends the BLOB
  BP_BNP4_WRITE_TAG = 2,        // no data; settle the tag
  BP_BNP4_WRITE_PARSE_ALL = 3,  // no data; cut everything buffered (before a stitch)
};

enum bp_bnp4_client_state : uint32_t {
  BP_BNP4_CLIENT_CREATED = 0,
  BP_BNP4_CLIENT_ACTIVE = 1,
  BP_BNP4_CLIENT_CANCELLED = 2,
  BP_BNP4_CLIENT_FAILED = 3,
  BP_BNP4_CLIENT_TAGGED = 4,
  BP_BNP4_CLIENT_FINISHED = 5,
};

inline constexpr uint64_t BP_BNP4_CLIENT_INITIAL_BUFFER = 12582912;

// What the client counted, for tests and statistics.
struct bp_bnp4_client_counts {
  uint64_t blocklets_requested;
  uint64_t requests_received;
  uint64_t replies_sent;
  uint64_t blocklets_offered;
  uint64_t menus_sent;  // menus and stitch requests
  uint64_t menu_replies_received;
  uint64_t stitches_sent;
  uint64_t stitch_replies_received;
  uint64_t background_writes;  // data writes the worker took
  uint64_t buffers_taken;      // of them, stored in their own buffer (not copied again)
  uint64_t buffers_kept;       // buffers taken over from an earlier client
};

// Runs the opening exchange on tr (borrowed; the transaction of an open
// connection inside a started session). server_settings are the settings
// the server sent in its Open reply (borrowed for the client's life);
// compression_set is the link compression set agreed with it. filter_kind
// 1, 3 or 4 goes to the BLOB parser. Lengths, hash function and tag kind
// the server gave are checked first (code 9). The server must speak
// version 3 to 5. On failure nothing is left and *out stays NULL; after the
// command word was sent the server is told with a cancel request.
[[nodiscard]] error_stack* bp_bnp4_client_create(bv_transact* tr, const bp_settings_t* server_settings,
                                                 uint64_t compression_set, uint32_t filter_kind,
                                                 bool skip_compression, bool skip_source_compression,
                                                 bool skip_compaction, uint32_t shift, bv_log* log,
                                                 uint64_t initial_buffer_size, bp_bnp4_client** out);
void bp_bnp4_client_check(const bp_bnp4_client* c);
// Buffers, parses and negotiates (a large DATA write on the worker, see
// above: its failure is returned by a later call). Zero bytes only for
// FINISH, TAG and PARSE_ALL. data is borrowed for the call only.
[[nodiscard]] error_stack* bp_bnp4_client_write(bp_bnp4_client* c, const void* data, uint64_t length,
                                                bp_bnp4_write_kind kind);
// Appends a range of a BLOB the server stores (a stitch), after offering
// everything buffered. State 1 only.
[[nodiscard]] error_stack* bp_bnp4_client_add_range(bp_bnp4_client* c, const uint8_t* source_tag,
                                                    uint64_t source_width, bool allow_corrupt, uint64_t offset,
                                                    uint64_t length, uint64_t* appended, bool* source_corrupt);
// Settles the tag without finishing (state 1).
[[nodiscard]] error_stack* bp_bnp4_client_tag(bp_bnp4_client* c);
// Completes the BLOB; nothing in states 2, 3 and 5.
[[nodiscard]] error_stack* bp_bnp4_client_finish(bp_bnp4_client* c);
// Copies the tag bytes (up to 32) and their width; code 10010 without a tag.
[[nodiscard]] error_stack* bp_bnp4_client_get_tag(const bp_bnp4_client* c, uint8_t* buffer, uint64_t* width);
// The cancel exchange (state 1): state 2 on success, 3 on failure.
[[nodiscard]] error_stack* bp_bnp4_client_cancel(bp_bnp4_client* c);
bool bp_bnp4_client_is_done(const bp_bnp4_client* c);
bool bp_bnp4_client_is_active(const bp_bnp4_client* c);
uint32_t bp_bnp4_client_get_state(const bp_bnp4_client* c);
// Bytes written and appended by stitches.
uint64_t bp_bnp4_client_get_length(const bp_bnp4_client* c);
uint32_t bp_bnp4_client_get_version(const bp_bnp4_client* c);
uint32_t bp_bnp4_client_get_compression(const bp_bnp4_client* c);
bp_bnp4_client_counts bp_bnp4_client_get_counts(const bp_bnp4_client* c);
// The latest statistics a menu reply carried; code 7 when none did.
[[nodiscard]] error_stack* bp_bnp4_client_get_operation_statistics(const bp_bnp4_client* c,
                                                                   bp_statistics_operation_t* out);
// Waits until the worker is done; gives (once) the error of a background
// write that no call has returned yet, NULL otherwise.
[[nodiscard]] error_stack* bp_bnp4_client_settle(bp_bnp4_client* c);
// Waits until the worker is done (the transaction's counters are then at
// rest); keeps any background error for the next call.
void bp_bnp4_client_wait(const bp_bnp4_client* c);
// Off: every write runs on the caller's thread (on by default). Only
// before the first write.
void bp_bnp4_client_set_background(bp_bnp4_client* c, bool on);
// Frees everything; the client must not be active. Its large buffers are
// kept for the next client (a few at most, process-wide).
void bp_bnp4_client_destroy(bp_bnp4_client* c);
// Frees the buffers kept for the next client (at library finalise).
void bp_bnp4_client_release_kept();
