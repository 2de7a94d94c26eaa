// A parsed blocklet: one piece of a BLOB's byte stream as the BLOB parser
// hands it on -- its data, its lengths, its kind and its hash -- through
// the BNP4 exchange, the local store and the retrieve side.
//
// Lengths: length (plain data), compressed length (with the compress
// header; 0 unless COMPRESSED), input length (stream bytes whose meta-data a
// meta-data blocklet carries; else equal to length) and unfiltered length
// (stream bytes this blocklet stands for, removed meta-data included; 0 for
// a meta-data blocklet). A compressed blocklet always decompresses to a
// 4-byte little-endian length and the data.
//
// The record is a plain value; the data it points to belongs to the parser,
// store or caller and must outlive it. Contradictory fields are error
// stacks (bp_parsed_blocklet_check); broken caller invariants (buffer sizes,
// missing arguments) stop the process.
#pragma once

#include <cstdint>

#include "revireraz/lib/pipeline/bp_blocklet_hash.h"

struct bp_blob_blocklet;
struct bv_log;
struct bv_signature;
struct error_stack;
struct rope;

// Parsed blocklet flags (the low eight bits travel in BNP4 descriptors).
inline constexpr uint32_t BP_PARSED_BLOCKLET_COLLIDED = 0x01;
inline constexpr uint32_t BP_PARSED_BLOCKLET_META_DATA = 0x02;
inline constexpr uint32_t BP_PARSED_BLOCKLET_COMPRESSED = 0x04;
inline constexpr uint32_t BP_PARSED_BLOCKLET_INCOMPRESSIBLE = 0x08;
inline constexpr uint32_t BP_PARSED_BLOCKLET_SKIPPED_FILTER = 0x10;
inline constexpr uint32_t BP_PARSED_BLOCKLET_PATTERN = 0x20;
inline constexpr uint32_t BP_PARSED_BLOCKLET_HOLE = 0x40;  // always with PATTERN

struct bp_parsed_blocklet {
  const uint8_t* data;
  uint64_t length;
  uint64_t compressed_length;
  uint64_t input_length;
  uint64_t unfiltered_length;
  uint32_t flags;
  bp_blocklet_hash hash;
  uint32_t cluster;
  uint32_t pattern;  // the repeated byte in all four bytes
};

// The stored list entry's flags for a parsed blocklet's: META_DATA gives
// the entry's meta-data flag, PATTERN its pattern flag, HOLE its hole flag.
uint8_t bp_parsed_blocklet_entry_flags(uint32_t parsed_flags);

// The first contradiction among the fields (code 8, or -1 for a compressed
// pattern), or none. A NULL record stops the process.
[[nodiscard]] error_stack* bp_parsed_blocklet_check(const bp_parsed_blocklet* b);
// Sets every field and checks them; on failure the stack ends with
// "Parsed blocklet structure is invalid.". A hash width above 32 (it may
// come from a peer) is code 8 and leaves the record untouched.
[[nodiscard]] error_stack* bp_parsed_blocklet_init(bp_parsed_blocklet* b, const uint8_t* data, uint64_t length,
                                                   uint64_t compressed_length, uint64_t input_length,
                                                   uint64_t unfiltered_length, uint32_t flags, uint32_t cluster,
                                                   uint32_t pattern, const uint8_t* hash, uint64_t hash_width);
// As init, but stops the process with the error's text.
void bp_parsed_blocklet_set(bp_parsed_blocklet* b, const uint8_t* data, uint64_t length, uint64_t compressed_length,
                            uint64_t input_length, uint64_t unfiltered_length, uint32_t flags, uint32_t cluster,
                            uint32_t pattern, const uint8_t* hash, uint64_t hash_width);
void bp_parsed_blocklet_assert_valid(const bp_parsed_blocklet* b);

uint32_t bp_parsed_blocklet_get_cluster(const bp_parsed_blocklet* b);
uint32_t bp_parsed_blocklet_get_pattern(const bp_parsed_blocklet* b);
uint64_t bp_parsed_blocklet_get_hash_width(const bp_parsed_blocklet* b);
uint64_t bp_parsed_blocklet_get_hash_word(const bp_parsed_blocklet* b);
bool bp_parsed_blocklet_same_hash_word(const bp_parsed_blocklet* b, const bp_blob_blocklet* entry);

// Compresses the 4-byte length and the data with `algorithm` and header
// `version`. work must hold length + 4 bytes, out length + header + 4
// (rope lengths). A result smaller than the data and larger than the header
// alone becomes the blocklet's data (COMPRESSED); otherwise INCOMPRESSIBLE.
[[nodiscard]] error_stack* bp_parsed_blocklet_compress(bp_parsed_blocklet* b, uint32_t algorithm, uint32_t version,
                                                       rope* work, rope* out);
// Whether the data matches the hash (sig computes the store's hash
// function). A compressed blocklet's block is checked; with data_check it is
// also decompressed and its data hashed.
[[nodiscard]] error_stack* bp_parsed_blocklet_verify_hash(bv_log* log, const bp_parsed_blocklet* b,
                                                          bv_signature* sig, bool data_check, bool* match);
// Whether other (length bytes) equals the data, compressed or not. A
// decompressed size other than length + 4 is code 6.
[[nodiscard]] error_stack* bp_parsed_blocklet_compare_data(const bp_parsed_blocklet* b, const uint8_t* other,
                                                           bool* equal);

// Fault injection (no caller in the daemon): new heap records, each with
// its own heap copy of the data with one byte changed; freed with
// bp_parsed_blocklet_free_copy.
[[nodiscard]] bp_parsed_blocklet* bp_parsed_blocklet_corrupt_compressed(const bp_parsed_blocklet* b,
                                                                        bool recompress);
[[nodiscard]] bp_parsed_blocklet* bp_parsed_blocklet_corrupt_data(const bp_parsed_blocklet* b);
void bp_parsed_blocklet_free_copy(bp_parsed_blocklet* copy);
