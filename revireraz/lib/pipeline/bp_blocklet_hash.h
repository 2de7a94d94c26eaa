// A blocklet's hash value with its width (up to 32 bytes): the twin of the
// BLOB tag, serialised the same way (a width byte, then the bytes). Init
// zeroes all 32 bytes first, so records compare byte for byte.
//
// Misuse (a damaged record, a caller's width above 32, a serialise buffer
// of the wrong length) stops the process; a serialised hash from outside is
// answered with an error stack. No lock: one thread at a time.
#pragma once

#include <cstdint>

struct error_stack;

inline constexpr uint32_t BP_BLOCKLET_HASH_MAGIC_START = 0xD1FDEAF2u;
inline constexpr uint32_t BP_BLOCKLET_HASH_MAGIC_END = 0x87B764D2u;
inline constexpr uint32_t BP_BLOCKLET_HASH_DEAD_START = 0x2E02150Du;
inline constexpr uint32_t BP_BLOCKLET_HASH_DEAD_END = 0x78489B2Du;
inline constexpr uint64_t BP_BLOCKLET_HASH_MAX_WIDTH = 32;

struct bp_blocklet_hash {
  uint32_t start_magic;
  uint8_t bytes[BP_BLOCKLET_HASH_MAX_WIDTH];
  uint64_t width;
  uint32_t end_magic;
};

void bp_blocklet_hash_check(const bp_blocklet_hash* hash);
// Fills a record in place; bytes NULL gives zeros.
void bp_blocklet_hash_init(bp_blocklet_hash* hash, const uint8_t* bytes, uint64_t width);
[[nodiscard]] bp_blocklet_hash* bp_blocklet_hash_create(const uint8_t* bytes, uint64_t width);
[[nodiscard]] bp_blocklet_hash* bp_blocklet_hash_copy(const bp_blocklet_hash* hash);
void bp_blocklet_hash_set(bp_blocklet_hash* hash, const uint8_t* bytes, uint64_t width);
bool bp_blocklet_hash_equal(const bp_blocklet_hash* a, const bp_blocklet_hash* b);
const uint8_t* bp_blocklet_hash_bytes(const bp_blocklet_hash* hash);
uint64_t bp_blocklet_hash_width(const bp_blocklet_hash* hash);
// The first 8 bytes as one number in the processor's byte order: a quick
// first comparison.
uint64_t bp_blocklet_hash_get_word(const bp_blocklet_hash* hash);
uint64_t bp_blocklet_hash_get_serialised_length(const bp_blocklet_hash* hash);
// out_length must be exactly width + 1.
void bp_blocklet_hash_serialise(const bp_blocklet_hash* hash, uint8_t* out, uint64_t out_length, uint64_t* written);
// Errors leave hash untouched: code -1 for a short buffer, code 8 for a
// width byte above 32.
[[nodiscard]] error_stack* bp_blocklet_hash_deserialise(bp_blocklet_hash* hash, const uint8_t* in, uint64_t length,
                                                        uint64_t* consumed);
void bp_blocklet_hash_deinit(bp_blocklet_hash* hash);
void bp_blocklet_hash_destroy(bp_blocklet_hash* hash);
