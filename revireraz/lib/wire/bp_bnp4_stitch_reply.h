// BNP4 stitch replies: the target's answer to a stitch (502, channel 4),
// body length 10 + error field:
//   u64 bytes appended, u16 flags (bit 0: the source BLOB used was
//   corrupt), error field.
#pragma once

#include <cstdint>

struct bv_transact;
struct error_stack;

inline constexpr uint32_t BP_BNP4_STITCH_REPLY_MAGIC1 = 0x0AF730A0u;
inline constexpr uint32_t BP_BNP4_STITCH_REPLY_MAGIC2 = 0x6E91650Cu;
inline constexpr uint32_t BP_BNP4_STITCH_REPLY_DEAD1 = 0xF508CF5Fu;
inline constexpr uint32_t BP_BNP4_STITCH_REPLY_DEAD2 = 0x916E9AF3u;

struct bp_bnp4_stitch_reply {
  uint32_t magic1;
  uint64_t appended;
  bool source_corrupt;
  error_stack* error;  // owned, or none
  uint32_t magic2;
};

// Writes a 502 (no flush); error stays the caller's.
[[nodiscard]] error_stack* bp_bnp4_stitch_reply_write(uint64_t appended, bool source_corrupt,
                                                      const error_stack* error, bv_transact* tr,
                                                      uint32_t channel);
// Reads a whole 502 into a new reply in *out (NULL on failure).
[[nodiscard]] error_stack* bp_bnp4_stitch_reply_read(bp_bnp4_stitch_reply** out, bv_transact* tr,
                                                     uint32_t channel);
void bp_bnp4_stitch_reply_destroy(bp_bnp4_stitch_reply* r);
