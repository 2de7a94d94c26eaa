// A stored BLOB's blocklet entries: where in the BLOB each blocklet sits,
// its hash, the cluster (or pattern) that holds its data, and the bytes it
// stores and covers. bp_blob_blocklet passes one entry around;
// bp_blob_blocklet_list holds a BLOB's entries in memory, and the packed
// form below is how they are written in the BLOB's files.
//
// Packed entry (little-endian, back to back; W = hash width, at least 8):
//   0      8  offset
//   8      W  hash (its first 8 bytes are the hash word)
//   8+W    4  cluster, or pattern for a pattern entry
//   12+W   4  size (bytes stored)
//   16+W   1  flags
//   17+W   4  length (BLOB bytes covered), only in lists with lengths
//
// Misuse by a caller (a wrong magic, a width mismatch, a range beyond the
// source, a cluster that contradicts the pattern flag) stops the process.
// Packed entries read from a file are bounds-checked by
// bp_blob_blocklet_list_read_checked, which answers code 6 for bad input.
// No lock: the owning BLOB serialises access.
#pragma once

#include <cstdint>

struct bv_array;
struct error_stack;

// Entry flags.
inline constexpr uint8_t BP_BLOB_BLOCKLET_META_DATA = 0x01;
inline constexpr uint8_t BP_BLOB_BLOCKLET_NEW = 0x02;
inline constexpr uint8_t BP_BLOB_BLOCKLET_BUDGET_LIMITED = 0x04;
inline constexpr uint8_t BP_BLOB_BLOCKLET_PATTERN = 0x08;
inline constexpr uint8_t BP_BLOB_BLOCKLET_HOLE = 0x10;

inline constexpr uint32_t BP_BLOB_BLOCKLET_MAGIC = 0x0B8D170Au;
inline constexpr uint32_t BP_BLOB_BLOCKLET_LIST_MAGIC1 = 0x85DD0F5Eu;
inline constexpr uint32_t BP_BLOB_BLOCKLET_LIST_MAGIC2 = 0xD1F03F05u;
inline constexpr uint32_t BP_BLOB_BLOCKLET_LIST_DEAD1 = 0x7A22F0A1u;
inline constexpr uint32_t BP_BLOB_BLOCKLET_LIST_DEAD2 = 0x2E0FC0FAu;

struct bp_blob_blocklet;
struct bp_blob_blocklet_list;

// ---- One entry ----

// Empty, with a zeroed entry; width at least 8.
[[nodiscard]] bp_blob_blocklet* bp_blob_blocklet_create(uint64_t hash_width);
[[nodiscard]] bp_blob_blocklet* bp_blob_blocklet_create_for_list(const bp_blob_blocklet_list* list);
void bp_blob_blocklet_destroy(bp_blob_blocklet* b);
void bp_blob_blocklet_clear(bp_blob_blocklet* b);
bool bp_blob_blocklet_is_empty(const bp_blob_blocklet* b);
uint64_t bp_blob_blocklet_get_hash_width(const bp_blob_blocklet* b);
// Fields of the entry (the object must hold one).
uint64_t bp_blob_blocklet_get_offset(const bp_blob_blocklet* b);
uint32_t bp_blob_blocklet_get_size(const bp_blob_blocklet* b);
uint32_t bp_blob_blocklet_get_length(const bp_blob_blocklet* b);
uint8_t bp_blob_blocklet_get_flags(const bp_blob_blocklet* b);
// The first 8 hash bytes read as a little-endian number.
uint64_t bp_blob_blocklet_get_hash_word(const bp_blob_blocklet* b);
// 0 for a pattern entry; the pattern number: 0 for a cluster entry.
uint32_t bp_blob_blocklet_get_cluster(const bp_blob_blocklet* b);
uint32_t bp_blob_blocklet_get_pattern(const bp_blob_blocklet* b);
bool bp_blob_blocklet_test_flag(const bp_blob_blocklet* b, uint8_t bits);
// The hash into buffer; length must equal the width.
void bp_blob_blocklet_copy_hash(const bp_blob_blocklet* b, uint8_t* buffer, uint64_t length);
// Same pattern bit, cluster-or-pattern value and hash word.
bool bp_blob_blocklet_same_location(const bp_blob_blocklet* a, const bp_blob_blocklet* b);

// ---- Lists ----

[[nodiscard]] bp_blob_blocklet_list* bp_blob_blocklet_list_create(uint64_t hash_width, bool lengths);
// Takes ownership of array, whose element size must be hash_width + 24.
[[nodiscard]] bp_blob_blocklet_list* bp_blob_blocklet_list_create_on_array(uint64_t hash_width, bool lengths,
                                                                           bv_array* array);
[[nodiscard]] bp_blob_blocklet_list* bp_blob_blocklet_list_copy(const bp_blob_blocklet_list* list);
void bp_blob_blocklet_list_destroy(bp_blob_blocklet_list* list);
uint64_t bp_blob_blocklet_list_get_count(const bp_blob_blocklet_list* list);
// New entries are zero.
void bp_blob_blocklet_list_set_count(bp_blob_blocklet_list* list, uint64_t n);
uint64_t bp_blob_blocklet_list_get_allocation_step(const bp_blob_blocklet_list* list);
void bp_blob_blocklet_list_set_allocation_step(bp_blob_blocklet_list* list, uint64_t n);
uint64_t bp_blob_blocklet_list_get_hash_width(const bp_blob_blocklet_list* list);
bool bp_blob_blocklet_list_has_lengths(const bp_blob_blocklet_list* list);
// A pattern entry (flags & 0x8) has cluster 0 and the pattern number; any
// other a non-zero cluster and pattern 0.
void bp_blob_blocklet_list_append(bp_blob_blocklet_list* list, uint64_t offset, const uint8_t* hash,
                                  uint64_t hash_width, uint32_t cluster, uint32_t pattern, uint32_t size,
                                  uint32_t length, uint8_t flags);
void bp_blob_blocklet_list_append_blocklet(bp_blob_blocklet_list* list, const bp_blob_blocklet* b);
void bp_blob_blocklet_list_get_entry(const bp_blob_blocklet_list* list, uint64_t n, bp_blob_blocklet* b);
uint64_t bp_blob_blocklet_list_get_offset(const bp_blob_blocklet_list* list, uint64_t n);
uint32_t bp_blob_blocklet_list_get_entry_size(const bp_blob_blocklet_list* list, uint64_t n);
uint32_t bp_blob_blocklet_list_get_entry_length(const bp_blob_blocklet_list* list, uint64_t n);
void bp_blob_blocklet_list_copy_hash(const bp_blob_blocklet_list* list, uint64_t n, uint8_t* buffer, uint64_t length);
// count 0 means everything from first to the end (first must then be below
// the source's count).
void bp_blob_blocklet_list_append_range(bp_blob_blocklet_list* list, const bp_blob_blocklet_list* source,
                                        uint64_t first, uint64_t count);
void bp_blob_blocklet_list_insert_range(bp_blob_blocklet_list* list, uint64_t position,
                                        const bp_blob_blocklet_list* source, uint64_t first, uint64_t count);
// count 0 removes nothing.
void bp_blob_blocklet_list_remove_range(bp_blob_blocklet_list* list, uint64_t first, uint64_t count);
// Equal widths and byte-identical entries.
bool bp_blob_blocklet_list_equal(const bp_blob_blocklet_list* a, const bp_blob_blocklet_list* b);

// ---- Packed form ----

uint64_t bp_blob_blocklet_serialised_size(uint64_t hash_width, bool lengths);
uint64_t bp_blob_blocklet_list_serialised_size(const bp_blob_blocklet_list* list);
// Writes every entry packed at *cursor and advances it.
void bp_blob_blocklet_list_write(const bp_blob_blocklet_list* list, uint8_t** cursor);
// Replaces the entries by count packed entries at *cursor and advances it;
// the caller guarantees the bytes are there and well formed.
void bp_blob_blocklet_list_read(bp_blob_blocklet_list* list, uint64_t count, const uint8_t** cursor);
// The same for bytes from a file: *cursor .. end must hold count entries,
// and an entry that is not a pattern must name a cluster (not 0); else code
// 6 and the list and cursor are left unchanged.
[[nodiscard]] error_stack* bp_blob_blocklet_list_read_checked(bp_blob_blocklet_list* list, uint64_t count,
                                                              const uint8_t** cursor, const uint8_t* end);

// Entries that fit in memory_size bytes: at least 1, at most maximum (0:
// no maximum).
uint64_t bp_blob_blocklet_list_fit_count(uint64_t hash_width, uint64_t maximum, uint64_t memory_size);
uint64_t bp_blob_blocklet_list_get_fit_count(const bp_blob_blocklet_list* list, uint64_t maximum,
                                             uint64_t memory_size);
