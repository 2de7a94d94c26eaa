// BNP4 stitch requests: the source asks the target to append a range of a
// BLOB the target already stores to the BLOB being stored, so that no data
// or hashes travel for it (501, channel 4), body length 18 + tag field:
//   u16 flags (bit 0: a source BLOB marked corrupt may be used), tag field
//   (the stored BLOB), u64 offset, u64 length.
#pragma once

#include <cstdint>

#include "revireraz/lib/pipeline/bp_blob_tag.h"

struct bv_transact;
struct error_stack;

inline constexpr uint32_t BP_BNP4_STITCH_REQUEST_MAGIC1 = 0x464BACF5u;
inline constexpr uint32_t BP_BNP4_STITCH_REQUEST_MAGIC2 = 0xBA5AE316u;

struct bp_bnp4_stitch_request {
  uint32_t magic1;
  bool allow_corrupt;
  bp_blob_tag tag;
  uint64_t offset;
  uint64_t length;
  uint32_t magic2;
};

// Writes a 501 (no flush).
[[nodiscard]] error_stack* bp_bnp4_stitch_request_write(bool allow_corrupt, const bp_blob_tag* source_tag,
                                                        uint64_t offset, uint64_t length, bv_transact* tr,
                                                        uint32_t channel);
// Reads a 501 body (its header read) into r. A body under 19 bytes, or
// shorter than its fields, is refused with the package-size message.
[[nodiscard]] error_stack* bp_bnp4_stitch_request_read(bp_bnp4_stitch_request* r, bv_transact* tr,
                                                       uint32_t channel, uint32_t body_length);
