// BNP4 tag replies: the target's answer to a tag request (2, channel 3),
// body length 2 + tag field + error field:
//   tag field (the tag asked about), u16 result, error field.
// Results: 1 present (targets below version 4), 2 not present (data
// needed), 3 only a corrupt copy (data needed), 4 failed (the error says
// why), 5 present and its references counted up, 6 present without
// increment.
#pragma once

#include <cstdint>

struct bp_blob_tag;
struct bv_transact;
struct error_stack;

inline constexpr uint16_t BP_BNP4_TAG_PRESENT = 1;
inline constexpr uint16_t BP_BNP4_TAG_NOT_PRESENT = 2;
inline constexpr uint16_t BP_BNP4_TAG_CORRUPT = 3;
inline constexpr uint16_t BP_BNP4_TAG_FAILED = 4;
inline constexpr uint16_t BP_BNP4_TAG_PRESENT_INCREMENTED = 5;
inline constexpr uint16_t BP_BNP4_TAG_PRESENT_NOT_INCREMENTED = 6;

inline constexpr uint32_t BP_BNP4_TAG_REPLY_MAGIC1 = 0x2EA6B14Bu;
inline constexpr uint32_t BP_BNP4_TAG_REPLY_MAGIC2 = 0x4E194F4Fu;
inline constexpr uint32_t BP_BNP4_TAG_REPLY_DEAD1 = 0xD1594EB4u;
inline constexpr uint32_t BP_BNP4_TAG_REPLY_DEAD2 = 0xB1E6B0B0u;

struct bp_bnp4_tag_reply {
  uint32_t magic1;
  bp_blob_tag* tag;  // owned, or none
  uint16_t result;
  error_stack* error;  // owned, or none
  uint32_t magic2;
};

// Writes a code 2 message (no flush); tag and error stay the caller's.
[[nodiscard]] error_stack* bp_bnp4_tag_reply_write(const bp_blob_tag* tag, uint16_t result,
                                                   const error_stack* error, bv_transact* tr, uint32_t channel);
// Reads a whole code 2 message into a new reply in *out (NULL on failure).
[[nodiscard]] error_stack* bp_bnp4_tag_reply_read(bp_bnp4_tag_reply** out, bv_transact* tr, uint32_t channel);
void bp_bnp4_tag_reply_destroy(bp_bnp4_tag_reply* r);
