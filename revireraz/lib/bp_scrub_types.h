// Scrub types: the kinds of light verification the scrub scheduler keeps
// running. The setting holds a mask of type bits; texts show it as a list of
// type names ("None" for no type).
#pragma once

#include <cstdint>
#include <string>

struct error_stack;

enum bp_verify_scrub_type : uint64_t {
  BP_VERIFY_SCRUB_CLUSTERS_FAST = 0x1,
  BP_VERIFY_SCRUB_BLOBS_FAST = 0x2,
};
inline constexpr uint64_t BP_VERIFY_SCRUB_ALL = 0x3;

// "None", or type names separated by commas (blanks around each allowed,
// letter case ignored). Failures carry code 9; *mask is 0 then.
[[nodiscard]] error_stack* bp_verify_scrub_types_parse(const char* text, uint64_t* mask);
// "None" for 0, else the names in table order joined by commas. A mask with
// unknown bits is a broken invariant (check it first).
std::string bp_verify_scrub_types_format(uint64_t mask);
// Code 9 when the mask has bits no type owns.
[[nodiscard]] error_stack* bp_verify_scrub_types_check(uint64_t mask);
