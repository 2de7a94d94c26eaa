// The BNP4 target's match object: sets the disposition of each offered
// blocklet from what the pool holds, keeping the last matched cluster
// checked out across consecutive blocklets (blocklets of one file tend to
// sit in the same cluster).
#pragma once

#include <cstdint>
#include <vector>

#include "revireraz/lib/wire/bp_bnp4_menu_request.h"
#include "revireraz/lib/wire/bp_bnp4_ports.h"

struct bp_bnp4_match;
struct bv_log;
struct error_stack;

inline constexpr uint32_t BP_BNP4_MATCH_MAGIC1 = 0x347E0012u;
inline constexpr uint32_t BP_BNP4_MATCH_MAGIC2 = 0x147304C0u;

// A match object over the session's matcher. On failure *out stays NULL.
[[nodiscard]] error_stack* bp_bnp4_match_create(bp::Bnp4Session* session, bp_bnp4_match** out);
void bp_bnp4_match_check(const bp_bnp4_match* m);
// For each entry from first on that is not MATCHED yet: a pattern blocklet
// is MATCHED (it carries no data); otherwise the pool is asked. A lookup
// error gets the line "Error storing BLOB." and ends the matching. The held
// cluster is checked in at the end; its number is kept for the next menu.
[[nodiscard]] error_stack* bp_bnp4_match_blocklets(bp_bnp4_match* m, bv_log* log,
                                                   const std::vector<bp_parsed_blocklet>& blocklets,
                                                   uint64_t first, std::vector<bp_bnp4_menu_entry>* dispositions);
void bp_bnp4_match_destroy(bp_bnp4_match* m);
