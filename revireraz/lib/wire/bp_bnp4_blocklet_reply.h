// BNP4 blocklet replies: the source's answer to each requested blocklet
// (202 below version 3, else 204; channel 5), body length 2 + error field
// + descriptor + data length (the data only without an error):
//   u16 flags (bits 0 and 1 exchanged from the request), error field, the
//   full descriptor as sent (COMPRESSED and the compressed length when the
//   data travels compressed), then the data.
//
// A compressed payload is one compressed block whose content is the
// blocklet length as u32 little-endian and the blocklet's bytes.
//
// The reply does not own its blocklet. Misuse by a caller stops the
// process; anything a peer sends is an error (code 10031). One thread at a
// time.
#pragma once

#include <cstdint>

struct bp_parsed_blocklet;
struct bp_statistics_t;
struct bv_log;
struct bv_transact;
struct error_stack;

inline constexpr uint32_t BP_BNP4_BLOCKLET_REPLY_MAGIC1 = 0x9139A600u;
inline constexpr uint32_t BP_BNP4_BLOCKLET_REPLY_MAGIC2 = 0x4D695882u;

struct bp_bnp4_blocklet_reply {
  uint32_t magic1;
  uint16_t flags;
  error_stack* error;  // owned, or none
  bp_parsed_blocklet* blocklet;
  uint32_t magic2;
};

// A reply on the stack is set up with init; clear drops its error.
void bp_bnp4_blocklet_reply_init(bp_bnp4_blocklet_reply* r, bool from_flag0, bool from_flag1,
                                 bp_parsed_blocklet* blocklet, error_stack* error);
void bp_bnp4_blocklet_reply_check(const bp_bnp4_blocklet_reply* r);
const error_stack* bp_bnp4_blocklet_reply_get_error(const bp_bnp4_blocklet_reply* r);
// Hands the error to the caller.
[[nodiscard]] error_stack* bp_bnp4_blocklet_reply_take_error(bp_bnp4_blocklet_reply* r);
void bp_bnp4_blocklet_reply_clear(bp_bnp4_blocklet_reply* r);

// Writes the reply (no flush). With statistics and no error the data sent
// is counted.
[[nodiscard]] error_stack* bp_bnp4_blocklet_reply_write(const bp_bnp4_blocklet_reply* r, uint32_t version,
                                                        bv_transact* tr, uint32_t channel,
                                                        bp_statistics_t* statistics, bv_log* log);
[[nodiscard]] error_stack* bp_bnp4_blocklet_reply_read_header(bv_transact* tr, uint32_t channel, uint32_t* code,
                                                              uint32_t* body_length);
// Reads the body into r's blocklet, whose data go to buffer (buffer_size
// bytes; more is "Replication settings mismatch") and become its data. The
// reply's error, if any, is then r's.
[[nodiscard]] error_stack* bp_bnp4_blocklet_reply_read_body(bp_bnp4_blocklet_reply* r, uint8_t* buffer,
                                                            uint64_t buffer_size,
                                                            bv_transact* tr, uint32_t channel,
                                                            bp_statistics_t* statistics, bv_log* log,
                                                            uint32_t code, uint32_t body_length);
[[nodiscard]] error_stack* bp_bnp4_blocklet_reply_read(bp_bnp4_blocklet_reply* r, uint8_t* buffer,
                                                       uint64_t buffer_size,
                                                       bv_transact* tr, uint32_t channel,
                                                       bp_statistics_t* statistics, bv_log* log);
