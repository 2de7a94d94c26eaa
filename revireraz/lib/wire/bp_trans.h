// Request conventions shared by every blob-store request.
//
// A request is one transaction: its wire name (command word) as text on
// channel 0, one argument per channel from 1 up, EOT; the server answers on
// its own channels and sends EOT; both sides then end the transaction.
// Integers are big-endian; texts are the bytes without terminator, the
// channel's end delimiting them (fixed text fields keep at most 255 bytes).
//
// Status reply: a status channel of exactly four bytes (the error code, 0
// for success) and an error channel with the error stack's wire text (its
// lines joined by "\n-\n"), empty for success; both closed at once.
//
// Error field (one error inside a channel): u32 length of what follows,
// u32 code, and for a non-zero code a u32 text length and the text. No
// error is 00 00 00 04 00 00 00 00.
//
// Session parameters: "CHANNELS=%u,CONNECTION_ID=%lu"; keys compare
// without regard to case.
//
// Arrays: a u32 count, then that many 8-byte elements (a pair of u32, or a
// u64). Cluster lists: decimal u32 numbers joined by ",".
//
// Operation statistics: three u64 counters (input, unique before and after
// compression) and a u8 valid flag.
//
// A transport failure inside a request (the transaction holds an error)
// becomes code 10021 with the line "Network connection lost."; after it
// the connection is dropped without further requests. Everything here runs
// on the thread that owns the transaction and never raises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib_brisvane_c/version.h"
#include "revireraz/lib/wire/bp_trans_error_field.h"

struct bp_statistics_operation_t;
struct bv_array;
struct bv_log;
struct bv_observe_t;
struct bv_transact;
struct error_stack;
struct rope;

inline constexpr uint64_t BP_TRANS_TEXT_LIMIT = 255;
inline constexpr const char* BP_PROTOCOL_WORD = "BNSP-V27";
// A peer's error text longer than this is not an error field of ours.
inline constexpr uint32_t BP_TRANS_ERROR_TEXT_LIMIT = 65536;

// ---- Status replies and errors ---------------------------------------------

// The client's reading of a status reply (waits for both channels' ends).
[[nodiscard]] error_stack* bp_trans_receive_error(bv_transact* tr, uint32_t status_channel, uint32_t error_channel);
// The server's writing of a status reply; es (null for success) stays the
// caller's. Each channel is closed at once.
[[nodiscard]] error_stack* bp_trans_put_error_fields(bv_transact* tr, const error_stack* es, uint32_t status_channel,
                                                     uint32_t error_channel);
// The error a request returns after the transaction failed: a copy of the
// pending error (or "Network transaction exception error.") with code
// 10021 and the line "Network connection lost.".
[[nodiscard]] error_stack* bp_trans_exception_to_error(bv_transact* tr);
// Drops es (a copy of the transaction's error from an _e call) and returns
// bp_trans_exception_to_error.
[[nodiscard]] error_stack* bp_trans_network_error(bv_transact* tr, error_stack* es);
// Adds a message of several text lines: as one line of the stack when it
// fits (its line breaks become blanks), else one line of the stack per
// text line, so that nothing of it is cut off.
void bp_trans_add_message(error_stack* es, const char* text);
// The end of a server half: the status reply for reply (unless the half
// wrote it already), EOT and the end of the transaction; reply and fatal
// (a transport failure) are logged and destroyed. The result is 2 after a
// transport failure, refused_result after a refusal, else 0.
int bp_trans_serve_end(bv_transact* tr, bv_log* log, error_stack* fatal, error_stack* reply, int refused_result,
                       uint32_t status_channel, uint32_t error_channel, bool status_written = false);
// After a refused request (a status error that is not a transport failure)
// the transaction is still ended, so the connection can go on: returns the
// refusal, or the transport error when ending failed.
[[nodiscard]] error_stack* bp_trans_end_after_refusal(bv_transact* tr, error_stack* refusal);
// Logs at level Severe for codes above 9999, else Error; null asserts.
void bp_trans_log_error(bv_log* log, error_stack* es);

// The field is written by bp_trans_write_error (bp_trans_error_field.h).
// Reads an error field: *out is the error it carries (null for none). A
// field that is shorter than its code needs, or whose text passes its
// length or BP_TRANS_ERROR_TEXT_LIMIT, is malformed (10021); nothing past
// the field is read.
[[nodiscard]] error_stack* bp_trans_read_counted(bv_transact* tr, uint32_t channel, error_stack** out);
// Decodes an error field held in bytes (the length word included): the
// error or null in *out, the bytes the field took in *used. Malformed:
// code 10021.
[[nodiscard]] error_stack* bp_trans_parse_error_field(const uint8_t* bytes, size_t length, error_stack** out,
                                                      size_t* used);

// ---- Texts on channels -----------------------------------------------------

// Waits for the channel's end and gives at most limit of its bytes (the
// rest stays unread).
[[nodiscard]] error_stack* bp_trans_read_text(bv_transact* tr, uint32_t channel, uint64_t limit, std::string* out);
// The text, written and closed.
[[nodiscard]] error_stack* bp_trans_write_text_eoc(bv_transact* tr, uint32_t channel, const std::string& text);

// ---- Session parameters ------------------------------------------------------

inline constexpr size_t BP_SESSION_PARAMS_SIZE = 256;
void bp_trans_format_session_params(char* buffer, uint32_t channels, uint64_t connection_id);
// What a session parameter text says; channels 0 when not given.
struct bp_session_params {
  uint32_t channels = 0;
  bool id_seen = false;
  bool id_printable = false;
  std::string connection_id;
};
// Decodes without applying: the first bad item is the error (the items
// before it are in *out).
[[nodiscard]] error_stack* bp_trans_decode_session_params(const char* text, bool client_mode, bp_session_params* out);
// Applies received session parameters to the transaction: the channel
// count (client mode refuses more than 32) and the peer's connection
// identifier. peer is the peer's version: from V3.2 on, no CHANNELS item
// means 32 channels.
[[nodiscard]] error_stack* bp_trans_parse_session_params(bv_log* log, const char* text, bv_version_t peer,
                                                         bv_transact* tr, bool client_mode);

// The version a version line names: its first "V" followed by a digit.
// Null on success, else the complaint ("Version not found." or the
// parser's).
const char* bp_trans_version_from_line(const char* line, bv_version_t* out);

// ---- Arrays ----------------------------------------------------------------

[[nodiscard]] error_stack* bp_trans_write_u32_pairs(bv_transact* tr, uint32_t channel, uint64_t count,
                                                    const uint32_t* pairs);
[[nodiscard]] error_stack* bp_trans_write_u64_array(bv_transact* tr, uint32_t channel, uint64_t count,
                                                    const uint64_t* elements);
// From bytes already received: *count is the capacity in pairs on entry,
// the count read on success.
bool bp_trans_read_u32_pairs(bv_transact* tr, uint32_t channel, uint64_t* count, uint32_t* pairs);
bool bp_trans_read_u64_array(bv_transact* tr, uint32_t channel, uint64_t capacity, uint64_t* elements,
                             uint64_t* count);
bool bp_trans_read_u64_array_exact(bv_transact* tr, uint32_t channel, uint64_t count, uint64_t* elements);
// Pairs from bytes already in memory: a count not above *count (capacity
// in pairs) and exactly that many pairs after it.
bool bp_trans_parse_u32_pairs(const uint8_t* bytes, size_t length, uint64_t* count, uint32_t* pairs);
bool bp_trans_parse_u64_array(const uint8_t* bytes, size_t length, uint64_t capacity, uint64_t* elements,
                              uint64_t* count);

// ---- Cluster lists ---------------------------------------------------------

// Appends the numbers of an array of uint32_t.
void bp_trans_format_cluster_list(const bv_array* clusters, rope* text);
// Appends each piece's number; the first bad piece gives code 8 (later
// pieces are still taken).
[[nodiscard]] error_stack* bp_trans_parse_cluster_list(bv_array* clusters, const char* text);

// ---- Operation statistics --------------------------------------------------

[[nodiscard]] error_stack* bp_trans_write_operation_statistics(bv_transact* tr, uint32_t channel,
                                                               const bp_statistics_operation_t* op);
// From bytes already received: fewer than 24 is code 10026; exactly 24
// means valid; a 25th byte's lowest bit is the valid flag.
[[nodiscard]] error_stack* bp_trans_read_operation_statistics(bv_transact* tr, uint32_t channel,
                                                              bp_statistics_operation_t* op);
// The same over bytes in memory.
[[nodiscard]] error_stack* bp_trans_parse_operation_statistics(const uint8_t* bytes, size_t length,
                                                               bp_statistics_operation_t* op);

// ---- Observations ----------------------------------------------------------

[[nodiscard]] error_stack* bp_trans_observe_receive(bv_transact* tr, uint32_t channel, bv_observe_t* observe);
[[nodiscard]] error_stack* bp_trans_observe_send(bv_transact* tr, uint32_t channel, bv_observe_t* observe);
