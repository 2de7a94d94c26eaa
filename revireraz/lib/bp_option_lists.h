// The smaller option lists that settings texts and verification share:
// blocklet parser keys and names, the data filter option list and the BLOB
// budget operation list.
//
// Only what settings need is here. The parser keys and names are those of
// the blocklet parser registry (key 0 fixed length, 5 Flex5, 6 MD5-based,
// 7 playback); the filter list knows the words "None" and "All" and the
// names of the data filters registered when the library started.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct error_stack;

inline constexpr int64_t BP_PARSER_KEY_NONE = 8;

// Whether the registry has a parser of this key that this processor can
// run.
bool bp_settings_parser_available(int64_t key);
// The key of the parser family with this name (any letter case);
// BP_PARSER_KEY_NONE when none has it.
int64_t bp_settings_parser_key_by_name(const char* name);
// The family name of the parser of this key, or null.
const char* bp_settings_parser_name(int64_t key);

// DisabledFilters: the mask holds the enabled filters (all ones: none
// disabled). Failures carry the foundation's unspecified code (-1).
[[nodiscard]] error_stack* bp_filter_options_parse(const char* text, int64_t* mask);
std::string bp_filter_options_text(int64_t mask);

// BLOBBudgetOperations: bit 0 "ClusterHeaderReads", bit 1
// "ClusterHeaderWrites", bit 2 "IndexBucketReads"; "Disabled" for none.
// Names are joined by "," alone (any letter case, no blanks around a name).
inline constexpr int64_t BP_BLOB_BUDGET_OPERATIONS_ALL = 0x7;
[[nodiscard]] error_stack* bp_blob_budget_operations_parse(const char* text, int64_t* mask);
// A mask with bits no operation owns shows only the known bits.
std::string bp_blob_budget_operations_text(int64_t mask);
// Code 9 when bits outside the three operations are set.
[[nodiscard]] error_stack* bp_blob_budget_operations_check(int64_t mask);

// ---- Comma lists of named bits (shared by the option lists above and
// the verify scrub types) ----

struct bp_named_bit {
  uint64_t bit;
  const char* name;
};
// Why a list did not parse: the offending element (blanks trimmed; empty for
// a missing name) and whether it was an empty element after a final comma.
struct bp_named_bits_error {
  std::string_view name;
  bool trailing_comma = false;
};
// ORs the bits of the comma-separated names in text (blanks around each
// trimmed, letter case ignored) into *mask. false at the first element that
// names no bit, with *error describing it; *mask is then unchanged.
bool bp_named_bits_parse(std::string_view text, const bp_named_bit* table, size_t count, uint64_t* mask,
                         bp_named_bits_error* error);
// The names of the set bits in table order joined by ","; empty for none.
std::string bp_named_bits_text(uint64_t mask, const bp_named_bit* table, size_t count);
// The text without leading and trailing white space.
std::string_view bp_trim_blanks(std::string_view text);
