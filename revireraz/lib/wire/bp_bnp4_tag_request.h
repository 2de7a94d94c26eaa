// BNP4 tag requests: a replication source names the BLOB by its tag and
// asks whether the target holds it (1, channel 3), body length 14 + tag
// field:
//   u16 flags (bit 0: the source BLOB is marked corrupt), tag field, u64
//   BLOB length, u32 reference increment (non-zero: count the references
//   of an existing copy up).
#pragma once

#include <cstdint>

struct bp_blob_tag;
struct bv_transact;
struct error_stack;

inline constexpr uint32_t BP_BNP4_TAG_REQUEST_MAGIC1 = 0x257F70DCu;
inline constexpr uint32_t BP_BNP4_TAG_REQUEST_MAGIC2 = 0xA4DB34ADu;

struct bp_bnp4_tag_request {
  uint32_t magic1;
  uint16_t flags;
  bp_blob_tag* tag;  // owned, or none
  uint64_t blob_length;
  uint32_t reference_increment;
  uint32_t magic2;
};

// Takes the tag.
void bp_bnp4_tag_request_init(bp_bnp4_tag_request* r, bool corrupt, uint32_t reference_increment,
                              bp_blob_tag* tag, uint64_t blob_length);
void bp_bnp4_tag_request_clear(bp_bnp4_tag_request* r);
// Writes a code 1 message (no flush).
[[nodiscard]] error_stack* bp_bnp4_tag_request_write(const bp_bnp4_tag_request* r, bv_transact* tr,
                                                     uint32_t channel);
// Reads a whole code 1 message into r (cleared first); the tag is made
// only for a width above 0.
[[nodiscard]] error_stack* bp_bnp4_tag_request_read(bp_bnp4_tag_request* r, bv_transact* tr, uint32_t channel);
