// The packed blocklet array of a cluster header: one fixed-size record per
// blocklet, in the order of the blocklets' elements in the cluster body,
// plus a short history of compacted entries.
//
// A record is, little-endian and without gaps: serialised length, length,
// input length (each 1 to 4 bytes, by the pool's MaximumBlockletLength),
// flags (4 bytes) and the hash (the pool's hash width). Reference counts
// and body offsets live in side arrays; offsets are never stored, they are
// the running sums of the serialised lengths. Slots 0 .. n-1 hold the
// blocklets; compacted entries fill the slots from the top (entry 0, the
// oldest, in slot S-1), and n + t <= S always holds.
//
// Serialised region (at byte 104 of a serialised cluster header, length
// L - 168 for the pool's header length L):
//   n reference counts (4 bytes each), their MD5 (16),
//   n records, t compacted records (slot order: entry t-1 first),
//   zero fill, main MD5 over records .. zero fill (last 16 bytes).
//
// The array has no lock: it belongs to one cluster header, used by one
// holder at a time. Broken invariants stop the process; nothing here reads
// outside input except bp_cluster_blocklets_check_serialised, which callers
// run (with the count checks of the header record) before deserialising.
#pragma once

#include <cstdint>

#include "revireraz/lib/bp_settings.h"

struct bp_states;
struct bp_cluster_blocklets;
struct rope;

// Cluster blocklet flags.
inline constexpr uint32_t BLOCKLET_COLLIDED = 0x1;
inline constexpr uint32_t BLOCKLET_CORRUPT = 0x2;
inline constexpr uint32_t BLOCKLET_DUPLICATED = 0x8;
inline constexpr uint32_t BLOCKLET_DUPLICATE = 0x10;
inline constexpr uint32_t BLOCKLET_COMPRESSED = 0x20;
inline constexpr uint32_t BLOCKLET_META_DATA = 0x80;
inline constexpr uint32_t BLOCKLET_SKIP_COMPRESSION = 0x100;
inline constexpr uint32_t BLOCKLET_SKIPPED_DEDUPE = 0x200;
inline constexpr uint32_t BLOCKLET_COMPACTED = 0x400;
inline constexpr uint32_t BLOCKLET_NOT_INDEXED = 0x1000;
inline constexpr uint32_t BLOCKLET_BUDGET_LIMITED = 0x2000;
inline constexpr uint32_t BLOCKLET_STORE_OPTION = 0x4000;
inline constexpr uint32_t BLOCKLET_INDEX_PENDING = 0x8000;
inline constexpr uint32_t BLOCKLET_INCOMPRESSIBLE = 0x10000;
inline constexpr uint32_t BLOCKLET_SUSPECT = 0x20000;
inline constexpr uint32_t BLOCKLET_RCVOL = 0x40000;

inline constexpr uint32_t BP_CLUSTER_HASH_MAX = 64;
// Clears the reference count override.
inline constexpr uint64_t BP_CLUSTER_OVERRIDE_CLEAR = 0x8000000000000000ULL;

// One blocklet as the array's callers see it.
struct bp_cluster_blocklet_info {
  uint32_t reference_count = 0;
  uint32_t offset = 0;
  uint32_t serialised_length = 0;
  uint32_t length = 0;
  uint32_t input_length = 0;
  uint32_t flags = 0;
  uint8_t hash[BP_CLUSTER_HASH_MAX] = {};
};

// Field widths of a pool's records, and R, the record size.
struct bp_cluster_field_widths {
  uint32_t reference_count = 4;
  uint32_t serialised_length = 0;
  uint32_t length = 0;
  uint32_t input_length = 0;
  uint32_t flags = 4;
  uint32_t hash = 0;
  uint32_t record = 0;
};
bp_cluster_field_widths bp_cluster_blocklets_field_widths(const bp_settings_t* settings);

// ---- Pool-level sizes ----

// S: x = ClusterBodySize / MeanBlockletLength, d = x + 2.33 x
// 10^(0.501 log10 x - 0.37), S = floor(d) + 1, doubled when the pool's
// initial compression function is not 0 (read from the states, which may
// set it).
uint32_t bp_cluster_blocklets_capacity(const bp_settings_t* settings, bp_states* states);
// R, and R less the hash width.
uint32_t bp_cluster_blocklets_record_size(const bp_settings_t* settings, uint32_t* without_hash);
// L: 200 + S x (4 + R) rounded up to ClusterHeaderRoundUpSize_ (the
// serialised header with the header log's 64-byte entry header).
uint64_t bp_cluster_blocklets_serialised_header_length(const bp_settings_t* settings, bp_states* states);

// ---- Life cycle ----

// An empty array for the pool; destroy with bp_cluster_blocklets_destroy.
bp_cluster_blocklets* bp_cluster_blocklets_create(const bp_settings_t* settings, bp_states* states);
void bp_cluster_blocklets_destroy(bp_cluster_blocklets* b);
void bp_cluster_blocklets_check(const bp_cluster_blocklets* b);
// Counts, flags and the override to their empty values; contents stay.
void bp_cluster_blocklets_clear(bp_cluster_blocklets* b);
// Copies everything from a source of the same capacity.
void bp_cluster_blocklets_copy(bp_cluster_blocklets* destination, const bp_cluster_blocklets* source);
bp_cluster_blocklets* bp_cluster_blocklets_duplicate(const bp_cluster_blocklets* b);
uint64_t bp_cluster_blocklets_memory_size(const bp_cluster_blocklets* b);

// ---- Records (n >= count stops: "Blocklet is out of bounds.") ----

void bp_cluster_blocklets_add(bp_cluster_blocklets* b, uint32_t reference_count, uint32_t length,
                              uint32_t input_length, uint32_t offset, uint32_t serialised_length, uint32_t flags,
                              const uint8_t* hash);
// Records a compacted entry (nothing when n + t = S).
void bp_cluster_blocklets_add_compacted(bp_cluster_blocklets* b, uint32_t length, uint32_t input_length,
                                        uint32_t flags, const uint8_t* hash);
// Reference count with the override applied.
bp_cluster_blocklet_info bp_cluster_blocklets_get_info(const bp_cluster_blocklets* b, uint32_t n);
// As get_info, with the stored reference count (the override ignored).
bp_cluster_blocklet_info bp_cluster_blocklets_get_stored_info(const bp_cluster_blocklets* b, uint32_t n);
bp_cluster_blocklet_info bp_cluster_blocklets_get_compacted_info(const bp_cluster_blocklets* b, uint32_t i);
// Rewrites slot n, keeping the flag counts and the unreferenced accounting
// right (the accounting follows the stored reference counts).
void bp_cluster_blocklets_set_info(bp_cluster_blocklets* b, uint32_t n, const bp_cluster_blocklet_info& info);
// Rewrites slot n without touching any count (moves records).
void bp_cluster_blocklets_write_info(bp_cluster_blocklets* b, uint32_t n, const bp_cluster_blocklet_info& info);
void bp_cluster_blocklets_set_flags(bp_cluster_blocklets* b, uint32_t n, uint32_t flags);
void bp_cluster_blocklets_set_reference_count(bp_cluster_blocklets* b, uint32_t n, uint32_t count);
void bp_cluster_blocklets_set_offset(bp_cluster_blocklets* b, uint32_t n, uint32_t offset);

uint32_t bp_cluster_blocklets_get_reference_count(const bp_cluster_blocklets* b, uint32_t n);
uint32_t bp_cluster_blocklets_get_serialised_length(const bp_cluster_blocklets* b, uint32_t n);
uint32_t bp_cluster_blocklets_get_length(const bp_cluster_blocklets* b, uint32_t n);
uint32_t bp_cluster_blocklets_get_input_length(const bp_cluster_blocklets* b, uint32_t n);
uint32_t bp_cluster_blocklets_get_offset(const bp_cluster_blocklets* b, uint32_t n);
uint32_t bp_cluster_blocklets_get_flags(const bp_cluster_blocklets* b, uint32_t n);
bool bp_cluster_blocklets_has_flags(const bp_cluster_blocklets* b, uint32_t n, uint32_t mask);
const uint8_t* bp_cluster_blocklets_get_hash(const bp_cluster_blocklets* b, uint32_t n);
uint64_t bp_cluster_blocklets_get_hash_prefix(const bp_cluster_blocklets* b, uint32_t n);
// New rope: the hash in upper-case hexadecimal (rope_destroy).
rope* bp_cluster_blocklets_get_hash_text(const bp_cluster_blocklets* b, uint32_t n);
uint32_t bp_cluster_blocklets_get_element_length(const bp_cluster_blocklets* b, uint32_t n);
uint32_t bp_cluster_blocklets_get_data_length(const bp_cluster_blocklets* b, uint32_t n);
uint32_t bp_cluster_blocklets_get_compressed_size(const bp_cluster_blocklets* b, uint32_t n);
// A placeholder: serialised length 0 and BLOCKLET_CORRUPT.
bool bp_cluster_blocklets_has_no_data(const bp_cluster_blocklets* b, uint32_t n);
// Reference count not 0, or suspect while suspects are not compacted.
bool bp_cluster_blocklets_is_in_use(const bp_cluster_blocklets* b, uint32_t n, bool compact_suspects);

// ---- Counts ----

uint32_t bp_cluster_blocklets_get_count(const bp_cluster_blocklets* b);
uint32_t bp_cluster_blocklets_get_capacity(const bp_cluster_blocklets* b);
uint32_t bp_cluster_blocklets_get_compacted_count(const bp_cluster_blocklets* b);
uint32_t bp_cluster_blocklets_get_corrupt_count(const bp_cluster_blocklets* b);
uint32_t bp_cluster_blocklets_get_skip_compression_count(const bp_cluster_blocklets* b);
uint32_t bp_cluster_blocklets_get_skipped_dedupe_count(const bp_cluster_blocklets* b);
uint32_t bp_cluster_blocklets_get_rcvol_count(const bp_cluster_blocklets* b);
uint32_t bp_cluster_blocklets_get_unreferenced_count(const bp_cluster_blocklets* b, bool exclude_suspect);
uint64_t bp_cluster_blocklets_get_unreferenced_length(const bp_cluster_blocklets* b, bool exclude_suspect);
// n + k (less the unreferenced count when asked) <= S.
bool bp_cluster_blocklets_has_room(const bp_cluster_blocklets* b, uint32_t k, bool count_unreferenced_as_free);
// Reads and clears the new-corruption flag.
bool bp_cluster_blocklets_take_new_corruption(bp_cluster_blocklets* b);
void bp_cluster_blocklets_set_new_corruption(bp_cluster_blocklets* b, bool value);
// 0 .. 0xffffffff sets the override, BP_CLUSTER_OVERRIDE_CLEAR clears it;
// anything else stops the process.
void bp_cluster_blocklets_set_reference_count_override(bp_cluster_blocklets* b, uint64_t value);
// The override value, or BP_CLUSTER_OVERRIDE_CLEAR when none is set.
uint64_t bp_cluster_blocklets_get_reference_count_override(const bp_cluster_blocklets* b);

// ---- Serialised region ----

// Writes the region (region_length = L - 168 bytes) at destination.
void bp_cluster_blocklets_serialise(bp_cluster_blocklets* b, uint8_t* destination, uint64_t region_length);
// Loads n blocklets and t compacted entries from a region that passed
// bp_cluster_blocklets_check_serialised (n + t <= S is the caller's check).
void bp_cluster_blocklets_deserialise(bp_cluster_blocklets* b, const uint8_t* source, uint64_t region_length,
                                      uint32_t n, uint32_t t);
// NULL when both digests of the region hold for n blocklets, else the name
// of the failing part: "blocklet reference" or "blocklet main". The region
// must be long enough for n (4n + 32 <= region_length).
const char* bp_cluster_blocklets_check_serialised(const uint8_t* source, uint64_t region_length, uint32_t n);
