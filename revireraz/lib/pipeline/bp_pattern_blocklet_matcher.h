// Recognises pattern blocklets -- one byte value repeated over a store's
// maximum blocklet length -- by their hash: the hashes of the 256 possible
// patterns are made once, and a blocklet of that length whose hash is one of
// them (and whose bytes agree) needs no data stored. No lock: the owning
// blob store's threads only read it.
#pragma once

#include <cstdint>

struct bp_pattern_blocklet_matcher;

inline constexpr uint32_t BP_PATTERN_MATCHER_MAGIC1 = 0xBFD0E82Au;
inline constexpr uint32_t BP_PATTERN_MATCHER_MAGIC2 = 0x7A24CAB8u;
inline constexpr uint32_t BP_PATTERN_MATCHER_DEAD1 = 0x402F17D5u;
inline constexpr uint32_t BP_PATTERN_MATCHER_DEAD2 = 0x85DB3547u;

// Hashes the 256 patterns of blocklet_length bytes with signature function
// `signature`.
[[nodiscard]] bp_pattern_blocklet_matcher* bp_pattern_blocklet_matcher_create(uint32_t blocklet_length,
                                                                              uint32_t signature);
void bp_pattern_blocklet_matcher_check(const bp_pattern_blocklet_matcher* m);
void bp_pattern_blocklet_matcher_destroy(bp_pattern_blocklet_matcher* m);
// Whether the blocklet (its hash, of the matcher's width, and its data) is
// a pattern; *pattern gets the byte in all four bytes (0 when none). With
// all_bytes every byte is compared, else only the first.
bool bp_pattern_blocklet_matcher_match(const bp_pattern_blocklet_matcher* m, const uint8_t* hash,
                                       uint64_t hash_width, const uint8_t* data, uint64_t length, bool all_bytes,
                                       uint32_t* pattern);
