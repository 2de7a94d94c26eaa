// BNP4, the blocklet-negotiation protocol: the messages and the fields
// they share. A source of BLOB data (the store client, a replication
// source) and a blob-store target agree inside one open transaction which
// blocklets the target lacks, so that only those travel.
//
// Channels of a BNP4 transaction:
//   0  the command word ("BNP4Server", "BNP4Source") closed by EOC, then the
//      answer "BNP4Server_V<version>" or "Cancelled"; both sides reset the
//      channel after the exchange and again when the exchange ends, so that
//      the next request (TransactionFinish) can use it;
//   3  tag request (1) and tag reply (2) of replication;
//   4  menu requests (101, 104), menu replies (103), cancel (301, 302),
//      stitches (501, 502);
//   5  blocklet requests (201, 203) and replies (202, 204);
//   6  client message (402), server configuration (401), pull request
//      (601), pull reply (602), error (701).
//
// Every binary message is a frame: u32 code, u32 body length, body; all
// integers big-endian except the 4-byte length inside a compressed
// blocklet payload (little-endian). A reader reads the fields it knows and
// skips what the body length says is left, so a newer peer's longer body is
// accepted; a negative remainder is "Incorrect bytes read BNP4 message."
// Older codes (101, 201, 202: versions below 3) count every descriptor 2
// bytes longer than it is; their readers subtract the 2.
//
// Field layouts:
//   tag field      u8 width (0: no tag), width bytes; at most 32.
//   error field    as the request conventions (bp_trans_error_field.h);
//                  bodies count its size without the length word.
//   descriptor     u16 L, u8 flags, u16 hash width, hash, u32 length,
//                  u32 input length (META_DATA) or unfiltered length,
//                  u64 pattern (PATTERN) or location, and u32 compressed
//                  length when COMPRESSED; L = width + 19 (+ 4).
//   reference      u16 L = width + 14, u16 hash width, hash, u32 length,
//                  u64 location.
//
// Everything a peer sends is checked before use: widths above 32, short
// bodies, counts and lengths that do not fit are errors with code 10031
// (BNP4 protocol error), never assertions. The transaction layer's own
// failures are returned as they are. All functions run on the thread that
// owns the transaction; writers queue bytes on the channel and flush only
// where said.
#pragma once

#include <cstdint>

struct bp_blob_tag;
struct bp_parsed_blocklet;
struct bv_transact;
struct error_stack;

inline constexpr uint32_t BP_BNP4_CHANNEL_COMMAND = 0;
inline constexpr uint32_t BP_BNP4_CHANNEL_TAG = 3;
inline constexpr uint32_t BP_BNP4_CHANNEL_MENU = 4;
inline constexpr uint32_t BP_BNP4_CHANNEL_BLOCKLET = 5;
inline constexpr uint32_t BP_BNP4_CHANNEL_CONTROL = 6;

inline constexpr uint32_t BP_BNP4_TAG_REQUEST = 1;
inline constexpr uint32_t BP_BNP4_TAG_REPLY = 2;
inline constexpr uint32_t BP_BNP4_MENU_REQUEST_V2 = 101;
inline constexpr uint32_t BP_BNP4_MENU_REPLY = 103;
inline constexpr uint32_t BP_BNP4_MENU_REQUEST = 104;
inline constexpr uint32_t BP_BNP4_BLOCKLET_REQUEST_V2 = 201;
inline constexpr uint32_t BP_BNP4_BLOCKLET_REPLY_V2 = 202;
inline constexpr uint32_t BP_BNP4_BLOCKLET_REQUEST = 203;
inline constexpr uint32_t BP_BNP4_BLOCKLET_REPLY = 204;
inline constexpr uint32_t BP_BNP4_CANCEL_REQUEST = 301;
inline constexpr uint32_t BP_BNP4_CANCEL_REPLY = 302;
inline constexpr uint32_t BP_BNP4_SERVER_CONFIGURATION = 401;
inline constexpr uint32_t BP_BNP4_CLIENT_MESSAGE = 402;
inline constexpr uint32_t BP_BNP4_STITCH_REQUEST = 501;
inline constexpr uint32_t BP_BNP4_STITCH_REPLY = 502;
inline constexpr uint32_t BP_BNP4_PULL_REQUEST = 601;
inline constexpr uint32_t BP_BNP4_PULL_REPLY = 602;
inline constexpr uint32_t BP_BNP4_ERROR_MESSAGE = 701;

// The highest version this side speaks, and what a peer that says nothing
// is taken to speak.
inline constexpr uint16_t BP_BNP4_VERSION = 5;
inline constexpr uint16_t BP_BNP4_VERSION_UNANNOUNCED = 2;
// Versions from which the newer codes (104, 203, 204) are sent.
inline constexpr uint32_t BP_BNP4_VERSION_NEW_CODES = 3;

// Server configuration defaults (also what a source assumes without one).
inline constexpr uint32_t BP_BNP4_DEFAULT_PENDING_MENUS = 6;
inline constexpr uint32_t BP_BNP4_DEFAULT_MENU_COUNT = 1024;
inline constexpr uint32_t BP_BNP4_DEFAULT_HEADER_VERSION = 2;

// Client message option bits (the store flags of the BLOB the target makes).
inline constexpr uint32_t BP_BNP4_OPTION_SKIP_COMPACTION = 0x1;
inline constexpr uint32_t BP_BNP4_OPTION_SKIP_COMPRESSION = 0x2;
inline constexpr uint32_t BP_BNP4_OPTION_UNFILTERED = 0x4;

// Longest answer to the command word that is read.
inline constexpr uint64_t BP_BNP4_ANSWER_LIMIT = 128;

// A new stack with code 10031 and one printf line.
[[nodiscard]] error_stack* bp_bnp4_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Code 10031 "Unexpected command received." naming the code.
[[nodiscard]] error_stack* bp_bnp4_unexpected(uint32_t code);

// ---- Frames and fields ----

[[nodiscard]] error_stack* bp_bnp4_write_header(bv_transact* tr, uint32_t channel, uint32_t code,
                                                uint32_t body_length);
// Waits for parcels as needed.
[[nodiscard]] error_stack* bp_bnp4_read_header(bv_transact* tr, uint32_t channel, uint32_t* code,
                                               uint32_t* body_length);
// Reads and drops count bytes; 0 does nothing, negative is an error.
[[nodiscard]] error_stack* bp_bnp4_skip(bv_transact* tr, uint32_t channel, int64_t count);

// 1 + the tag's width, or 1 for none.
uint64_t bp_bnp4_tag_size(const bp_blob_tag* tag);
[[nodiscard]] error_stack* bp_bnp4_write_tag(bv_transact* tr, uint32_t channel, const bp_blob_tag* tag);
// Into a buffer of 32 bytes; a width above 32 is refused before any byte of
// the tag is read, fewer bytes than announced are "Timeout waiting BLOB
// tag.".
[[nodiscard]] error_stack* bp_bnp4_read_tag(bv_transact* tr, uint32_t channel, uint8_t* buffer, uint8_t* width);

// Reads an error field of at most limit bytes (length word included): *out
// gets the error it carries (NULL for none; the caller destroys it) and
// *size its size as bodies count it (the length word's value).
[[nodiscard]] error_stack* bp_bnp4_read_error_field(bv_transact* tr, uint32_t channel, uint64_t limit,
                                                    error_stack** out, uint32_t* size);

// Wire size of a full descriptor and of a reference as bodies count them:
// L + 2 from version 3, L + 4 below.
uint64_t bp_bnp4_blocklet_size(const bp_parsed_blocklet* b, uint32_t version);
uint64_t bp_bnp4_blocklet_ref_size(const bp_parsed_blocklet* b, uint32_t version);
// Bytes of data that travel: the compressed length when COMPRESSED.
uint64_t bp_bnp4_blocklet_data_length(const bp_parsed_blocklet* b);

// A META_DATA blocklet with an unfiltered length is refused (code 8).
[[nodiscard]] error_stack* bp_bnp4_write_blocklet(bv_transact* tr, uint32_t channel, const bp_parsed_blocklet* b);
// Fills *b from a descriptor, keeping its data pointer; *consumed gets the
// descriptor's bytes (L + 2). A combination the parsed blocklet refuses is
// code 10031 with its lines.
[[nodiscard]] error_stack* bp_bnp4_read_blocklet(bv_transact* tr, uint32_t channel, bp_parsed_blocklet* b,
                                                 uint64_t* consumed);
[[nodiscard]] error_stack* bp_bnp4_write_blocklet_ref(bv_transact* tr, uint32_t channel,
                                                      const bp_parsed_blocklet* b);
// A blocklet with that hash, length (also input length), location, no
// flags and no data.
[[nodiscard]] error_stack* bp_bnp4_read_blocklet_ref(bv_transact* tr, uint32_t channel, bp_parsed_blocklet* b,
                                                     uint64_t* consumed);

// ---- Short messages ----

// 402: option bits and the highest version; flushes. Read: anything but
// 402 is unexpected; a body under 4 bytes is refused; without a version
// (4 or 5 bytes) the version is 2.
[[nodiscard]] error_stack* bp_bnp4_write_client_message(bv_transact* tr, uint32_t channel, uint32_t options,
                                                        uint16_t version);
[[nodiscard]] error_stack* bp_bnp4_read_client_message(bv_transact* tr, uint32_t channel, uint32_t* options,
                                                       uint16_t* version);
// 401: pending menu count, menu count, compressed block header version;
// flushes. Read: 8 bytes give header version 0, 12 or more are taken (the
// rest skipped), 9 to 11 and under 8 are corrupt.
[[nodiscard]] error_stack* bp_bnp4_write_server_configuration(bv_transact* tr, uint32_t channel,
                                                              uint32_t pending_menus, uint32_t menu_count,
                                                              uint32_t header_version);
[[nodiscard]] error_stack* bp_bnp4_read_server_configuration(bv_transact* tr, uint32_t channel,
                                                             uint32_t* pending_menus, uint32_t* menu_count,
                                                             uint32_t* header_version);
// The defaults, then one more parcel when none is waiting on the channel,
// then a 401 when bytes wait there.
[[nodiscard]] error_stack* bp_bnp4_get_server_configuration(bv_transact* tr, uint32_t channel,
                                                            uint32_t* pending_menus, uint32_t* menu_count,
                                                            uint32_t* header_version);
// 701 with an error field (es may be NULL).
[[nodiscard]] error_stack* bp_bnp4_write_error_message(bv_transact* tr, uint32_t channel, const error_stack* es);
// 601 and 602 of pull replication; the writers flush.
[[nodiscard]] error_stack* bp_bnp4_write_pull_request(bv_transact* tr, uint32_t channel, uint32_t flags,
                                                      uint16_t version, uint32_t pending_menus,
                                                      uint32_t menu_count, uint64_t compression_set,
                                                      const bp_blob_tag* tag);
// *tag is a new tag (bp_blob_tag_destroy) only when the width is not 0.
[[nodiscard]] error_stack* bp_bnp4_read_pull_request(bv_transact* tr, uint32_t channel, uint16_t* version,
                                                     uint32_t* pending_menus, uint32_t* menu_count,
                                                     uint64_t* compression_set, bool* skip_compression,
                                                     bp_blob_tag** tag);
[[nodiscard]] error_stack* bp_bnp4_write_pull_reply(bv_transact* tr, uint32_t channel, uint16_t version,
                                                    uint32_t flags);
// Reads frames until a 602 (its fields) or a 701 (its error is returned);
// other codes are skipped.
[[nodiscard]] error_stack* bp_bnp4_read_pull_reply(bv_transact* tr, uint32_t channel, uint16_t* version,
                                                   uint32_t* flags);

// ---- Command word exchange (channel 0) ----

// The source's reading of the answer: "BNP4Server_V" and a decimal version
// (the prefix in any case) gives the version; "Cancelled" is code 10017
// "BNP4 cancelled by target server"; anything else, or more than 128
// bytes, is code 10031.
[[nodiscard]] error_stack* bp_bnp4_read_answer(bv_transact* tr, uint32_t* version);

// The cancel exchange of a source: 301 carrying reason (may be NULL) on
// channel 4, flushed, then up to 90 s for the 302 (menu replies that were
// already on their way are read past). Fails at once when the transaction
// has failed.
[[nodiscard]] error_stack* bp_bnp4_cancel_exchange(bv_transact* tr, const error_stack* reason);
// Test seam: the cancel exchange's wait in microseconds.
void bp_bnp4_set_cancel_wait(int64_t microseconds);

// Makes channels 0, 3, 4, 5 and 6 new within the transaction (waiting
// input dropped) when an exchange has ended, so that the transaction can
// carry the next request. Returns the transaction's error.
[[nodiscard]] error_stack* bp_bnp4_reset_channels(bv_transact* tr);
