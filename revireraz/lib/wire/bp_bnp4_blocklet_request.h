// BNP4 blocklet requests: after a menu the target asks for the data of the
// blocklets it lacks (201 below version 3, else 203; channel 5), body
// length 6 + tag field + references:
//   u16 flags (bit 2: compressed data accepted; bits 0 and 1 carried
//   between request and reply), tag field (the menu's tag), u32 count
//   (never 0), count references in menu order.
//
// The record owns its tag and its array. Misuse by a caller stops the
// process; anything a peer sends is an error (code 10031). One thread at a
// time.
#pragma once

#include <cstdint>
#include <vector>

#include "revireraz/lib/pipeline/bp_parsed_blocklet.h"
#include "revireraz/lib/wire/bp_bnp4_menu_request.h"

struct bp_blob_tag;
struct bv_log;
struct bv_transact;
struct error_stack;

inline constexpr uint32_t BP_BNP4_BLOCKLET_REQUEST_MAGIC1 = 0xEA2C3574u;
inline constexpr uint32_t BP_BNP4_BLOCKLET_REQUEST_MAGIC2 = 0xBA4B5541u;

inline constexpr uint16_t BP_BNP4_REQUEST_FLAG0 = 0x1;
inline constexpr uint16_t BP_BNP4_REQUEST_FLAG1 = 0x2;
inline constexpr uint16_t BP_BNP4_REQUEST_COMPRESSED = 0x4;

struct bp_bnp4_blocklet_request {
  uint32_t magic1;
  bool flag1;
  bool flag0;
  bool compressed;
  bp_blob_tag* tag;
  std::vector<bp_parsed_blocklet> blocklets;
  uint32_t magic2;
};

[[nodiscard]] bp_bnp4_blocklet_request* bp_bnp4_blocklet_request_create();
void bp_bnp4_blocklet_request_check(const bp_bnp4_blocklet_request* r);
// Takes the tag and the blocklets.
void bp_bnp4_blocklet_request_init(bp_bnp4_blocklet_request* r, bool flag1, bool flag0, bool compressed,
                                   bp_blob_tag* tag, std::vector<bp_parsed_blocklet> blocklets);
// Destroys tag and array (both must be there) and zeroes the fields.
void bp_bnp4_blocklet_request_clear(bp_bnp4_blocklet_request* r);
// Forgets flag 0, the compressed flag, the tag and the array without
// freeing (the caller took them).
void bp_bnp4_blocklet_request_reset(bp_bnp4_blocklet_request* r);
bool bp_bnp4_blocklet_request_is_clear(const bp_bnp4_blocklet_request* r);
bool bp_bnp4_blocklet_request_get_flag1(const bp_bnp4_blocklet_request* r);
bool bp_bnp4_blocklet_request_get_flag0(const bp_bnp4_blocklet_request* r);
void bp_bnp4_blocklet_request_destroy(bp_bnp4_blocklet_request* r);

// Writes a request for each blocklet of r, from first_index on, whose
// disposition is not MATCHED, and flushes; *count gets how many. Nothing
// is written when none needs data.
[[nodiscard]] error_stack* bp_bnp4_blocklet_request_write(const bp_bnp4_blocklet_request* r, uint32_t version,
                                                          bv_transact* tr, uint32_t channel, uint64_t first_index,
                                                          const std::vector<bp_bnp4_menu_entry>& dispositions,
                                                          bv_log* log, uint32_t* count);
// Reads a whole 201 or 203 into a new request in *out (NULL on failure). A
// count of 0, or one the body cannot hold, is refused before allocating.
[[nodiscard]] error_stack* bp_bnp4_blocklet_request_read(bv_transact* tr, uint32_t channel, bv_log* log,
                                                         bp_bnp4_blocklet_request** out);
