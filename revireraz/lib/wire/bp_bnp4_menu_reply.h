// BNP4 menu replies: the target's answer to a menu (103, channel 4), body
// length 34 + error field + 9 x n + tag field:
//   u16 flags (bit 0 FINAL: the menu had FINISH; a FINAL reply carries the
//   tag or an error), error field, u32 first index, u32 entry count n,
//   n x {u8 matched (1) or needed (0), u64 cluster}, tag field (for FINISH
//   and TAG menus), three u64 statistics (input, unique before and after
//   compression), which an older peer leaves out.
//
// Records are checked heap objects; misuse by a caller stops the process,
// anything a peer sends is an error (code 10031). One thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/wire/bp_bnp4_menu_request.h"

struct bp_blob_tag;
struct bv_log;
struct bv_transact;
struct error_stack;

inline constexpr uint32_t BP_BNP4_MENU_REPLY_MAGIC1 = 0x0BC0F16Du;
inline constexpr uint32_t BP_BNP4_MENU_REPLY_MAGIC2 = 0x6647632Bu;
inline constexpr uint32_t BP_BNP4_MENU_REPLY_DEAD1 = 0xF43F0E92u;
inline constexpr uint32_t BP_BNP4_MENU_REPLY_DEAD2 = 0x99B89CD4u;

struct bp_bnp4_menu_reply {
  uint32_t magic1;
  bool final;
  uint64_t first_index;
  uint64_t count;
  std::vector<bp_bnp4_menu_entry> entries;
  bp_blob_tag* tag;    // owned, or none
  error_stack* error;  // owned, or none
  bp_statistics_operation_t statistics;
  uint32_t magic2;
};

// ---- Menu reply ----

[[nodiscard]] bp_bnp4_menu_reply* bp_bnp4_menu_reply_create();
void bp_bnp4_menu_reply_check(const bp_bnp4_menu_reply* r);
// Takes the error, the entries and the tag; statistics are copied (NULL:
// none). final without tag and error stops the process ("Missing BLOB
// tag.").
void bp_bnp4_menu_reply_init(bp_bnp4_menu_reply* r, bool final, error_stack* error, uint64_t first_index,
                             uint64_t count, std::vector<bp_bnp4_menu_entry> entries, bp_blob_tag* tag,
                             const bp_statistics_operation_t* statistics);
[[nodiscard]] bp_bnp4_menu_reply* bp_bnp4_menu_reply_new(bool final, error_stack* error, uint64_t first_index,
                                                         uint64_t count, std::vector<bp_bnp4_menu_entry> entries,
                                                         bp_blob_tag* tag,
                                                         const bp_statistics_operation_t* statistics);
void bp_bnp4_menu_reply_set_statistics(bp_bnp4_menu_reply* r, const bp_statistics_operation_t* statistics);
bool bp_bnp4_menu_reply_is_final(const bp_bnp4_menu_reply* r);
// Writes code 103 and flushes the channel.
[[nodiscard]] error_stack* bp_bnp4_menu_reply_write(const bp_bnp4_menu_reply* r, bv_transact* tr,
                                                    uint32_t channel, bv_log* log);
// Reads a whole 103 into a new reply in *out (NULL on failure). A count
// the body cannot hold is refused; a FINAL reply without tag or error is
// read with the error 10031 of its own (the target ended the exchange all
// the same). log (required) gets the failure.
[[nodiscard]] error_stack* bp_bnp4_menu_reply_read(bp_bnp4_menu_reply** out, bv_transact* tr, uint32_t channel,
                                                   bv_log* log);
void bp_bnp4_menu_reply_clear(bp_bnp4_menu_reply* r);
void bp_bnp4_menu_reply_destroy(bp_bnp4_menu_reply* r);

