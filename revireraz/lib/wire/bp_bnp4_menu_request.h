// BNP4 menu requests: a menu offers the hashes of a run of a BLOB's
// blocklets to the target (101 below version 3, else 104; channel 4), body
// length 18 + tag field + descriptors:
//   u16 flags, u32 first blocklet index (blocklets offered before), u32
//   count, u64 stream length (bytes produced so far), tag field (the
//   source's tag so far, or none), count full descriptors in stream order.
//   A count of 0 needs FINISH or TAG (else 10022); FINISH and TAG exclude
//   each other.
// Also the dispositions a target gives the entries of a menu and the menu
// result codes it keeps.
//
// Records are checked heap objects; misuse by a caller stops the process,
// anything a peer sends is an error (code 10031 unless said). One thread
// at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "revireraz/lib/pipeline/bp_parsed_blocklet.h"

struct bp_blob_tag;
struct bv_log;
struct bv_transact;
struct error_stack;

inline constexpr uint32_t BP_BNP4_MENU_FIRST = 0x01;
inline constexpr uint32_t BP_BNP4_MENU_FINISH = 0x02;
inline constexpr uint32_t BP_BNP4_MENU_SKIP_COMPRESSION = 0x04;
inline constexpr uint32_t BP_BNP4_MENU_COMPRESSED_BLOCKLETS = 0x08;
inline constexpr uint32_t BP_BNP4_MENU_STORE = 0x10;
inline constexpr uint32_t BP_BNP4_MENU_UNFILTERED = 0x20;
inline constexpr uint32_t BP_BNP4_MENU_TAG = 0x40;

inline constexpr uint32_t BP_BNP4_MENU_REQUEST_MAGIC1 = 0x69BBFA24u;
inline constexpr uint32_t BP_BNP4_MENU_REQUEST_MAGIC2 = 0x33D5120Cu;

// What the target did with one menu entry; only MATCHED (1 on the wire)
// or not (0) travels.
enum bp_bnp4_disposition : uint32_t {
  BP_BNP4_MATCHED = 1,           // a usable copy is held (cluster says where)
  BP_BNP4_NEEDED = 2,            // data must come; stored as a new blocklet
  BP_BNP4_NEEDED_UNINDEXED = 3,  // not looked up (write budget spent)
  BP_BNP4_NEEDED_STORE = 4,      // a copy exists but may not be shared
};

struct bp_bnp4_menu_entry {
  uint32_t disposition;
  uint32_t cluster;
};

// Menu result codes a target keeps per menu; 1 is success.
enum bp_bnp4_menu_result : uint32_t {
  BP_BNP4_RESULT_SUCCESS = 1,
  BP_BNP4_RESULT_MATCH = 2,
  BP_BNP4_RESULT_STORE_DATA = 3,
  BP_BNP4_RESULT_STORE_HASH = 4,
  BP_BNP4_RESULT_RETRIEVE = 5,
  BP_BNP4_RESULT_PROTOCOL = 6,
  BP_BNP4_RESULT_LENGTH = 7,
  BP_BNP4_RESULT_TAG = 8,
  BP_BNP4_RESULT_FINALISE = 9,
};

struct bp_bnp4_menu_request {
  uint32_t magic1;
  uint32_t flags;
  uint32_t first_index;
  std::vector<bp_parsed_blocklet> blocklets;
  bp_blob_tag* tag;  // owned, or none
  uint64_t stream_length;
  uint32_t magic2;
};

// ---- Menu request ----

[[nodiscard]] bp_bnp4_menu_request* bp_bnp4_menu_request_create();
void bp_bnp4_menu_request_check(const bp_bnp4_menu_request* r);
// Sets every field; takes the blocklets and the tag (may be NULL). TAG and
// FINISH together stop the process ("Conflicting menu flags.").
void bp_bnp4_menu_request_init(bp_bnp4_menu_request* r, bool store, bool skip_compression, bool first, bool tag,
                               bool finish, bool compressed_blocklets, bool unfiltered,
                               std::vector<bp_parsed_blocklet> blocklets, uint32_t first_index,
                               bp_blob_tag* blob_tag, uint64_t stream_length);
[[nodiscard]] bp_bnp4_menu_request* bp_bnp4_menu_request_new(bool store, bool skip_compression, bool first,
                                                             bool tag, bool finish, bool compressed_blocklets,
                                                             bool unfiltered,
                                                             std::vector<bp_parsed_blocklet> blocklets,
                                                             uint32_t first_index, bp_blob_tag* blob_tag,
                                                             uint64_t stream_length);
bool bp_bnp4_menu_request_is_first(const bp_bnp4_menu_request* r);
bool bp_bnp4_menu_request_is_finish(const bp_bnp4_menu_request* r);
bool bp_bnp4_menu_request_is_skip_compression(const bp_bnp4_menu_request* r);
bool bp_bnp4_menu_request_is_compressed_blocklets(const bp_bnp4_menu_request* r);
bool bp_bnp4_menu_request_is_store(const bp_bnp4_menu_request* r);
bool bp_bnp4_menu_request_is_unfiltered(const bp_bnp4_menu_request* r);
bool bp_bnp4_menu_request_is_tag(const bp_bnp4_menu_request* r);
// Writes the message for the version and flushes the channel; *data_length
// (may be NULL) gets the data bytes of its blocklets.
[[nodiscard]] error_stack* bp_bnp4_menu_request_write(const bp_bnp4_menu_request* r, uint32_t version,
                                                      bv_transact* tr, uint32_t channel, bv_log* log,
                                                      uint64_t* data_length);
// Reads a body whose header (code 101 or 104, body_length) was read: a new
// request in *out (NULL on failure). A count above max_count is refused
// before anything is allocated, as are FINISH with TAG and an empty menu
// without either (10022).
[[nodiscard]] error_stack* bp_bnp4_menu_request_read(bp_bnp4_menu_request** out, uint32_t code,
                                                     bv_transact* tr, uint32_t channel, bv_log* log,
                                                     uint32_t body_length, uint32_t max_count);
void bp_bnp4_menu_request_clear(bp_bnp4_menu_request* r);
void bp_bnp4_menu_request_destroy(bp_bnp4_menu_request* r);

// Adds the line of a failed menu's result code to es (which must exist for
// any code but success).
void bp_bnp4_menu_result_to_error(error_stack* es, uint32_t result);
