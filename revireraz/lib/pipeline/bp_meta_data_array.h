// The meta data array: the meta-data records that apply to a range of a
// BLOB, their bytes copied into one buffer in record order, so that they
// survive the blocklets they were read from. The store side filters a
// buffer with it (bp_meta_data_array_remove); the retrieve side reads
// meta-data blocklets into it and puts the regions back
// (bp_meta_data_array_insert).
//
// Records read from stored blocklets may be damaged: deserialise and insert
// answer code 6 for what does not fit, never stopping the process. The
// caller's own misuse (remove with records outside its input, a NULL array)
// stops it. No lock: one thread at a time.
#pragma once

#include <cstdint>

#include "revireraz/lib/pipeline/bp_meta_data.h"

struct bp_meta_data_array;
struct error_stack;

inline constexpr uint32_t BP_META_DATA_ARRAY_MAGIC1 = 0xEAA10873u;
inline constexpr uint32_t BP_META_DATA_ARRAY_MAGIC2 = 0xD05ECD47u;
inline constexpr uint32_t BP_META_DATA_ARRAY_DEAD1 = 0x155EF78Cu;
inline constexpr uint32_t BP_META_DATA_ARRAY_DEAD2 = 0x2FA132B8u;

[[nodiscard]] bp_meta_data_array* bp_meta_data_array_create();
void bp_meta_data_array_destroy(bp_meta_data_array* a);
void bp_meta_data_array_check(const bp_meta_data_array* a);
// Room for that many records and data bytes.
void bp_meta_data_array_reserve(bp_meta_data_array* a, uint64_t records, uint64_t bytes);
// Copies the record's bytes into the array; the stored record points there.
void bp_meta_data_array_append(bp_meta_data_array* a, const bp_meta_data* md);
// Record n (valid until the array changes).
const bp_meta_data* bp_meta_data_array_get(const bp_meta_data_array* a, uint64_t n);
uint64_t bp_meta_data_array_count(const bp_meta_data_array* a);
void bp_meta_data_array_clear(bp_meta_data_array* a);
// Drops the leading records that end at or before x.
void bp_meta_data_array_trim(bp_meta_data_array* a, uint64_t x);
// Adds a meta-data blocklet's records (length > 0). A record that repeats
// an earlier offset replaces the records from there on, so reading a
// blocklet twice keeps one copy. Code 6 "Failed to deserialise metadata
// blocklet." when the bytes are not such records; the records read before
// the bad one stay.
[[nodiscard]] error_stack* bp_meta_data_array_deserialise(bp_meta_data_array* a, const uint8_t* blocklet,
                                                          uint64_t length);
// From record `start` on: the first record overlapping [o, o + n), how many
// do, and the bytes they overlap; first 0 and count 0 when none does.
void bp_meta_data_array_find_overlap(const bp_meta_data_array* a, uint64_t start, uint64_t o, uint64_t n,
                                     uint64_t* first, uint64_t* count, uint64_t* bytes);
uint64_t bp_meta_data_array_overlap_length(const bp_meta_data_array* a, uint64_t o, uint64_t n);
// The filtering step: copies the input (input_length bytes at BLOB offset
// input_offset) to output without the records' regions, which must all lie
// inside it in order; output holds at least input_length bytes.
void bp_meta_data_array_remove(const bp_meta_data_array* a, const uint8_t* input, uint64_t input_offset,
                               uint64_t input_length, uint8_t* output, uint64_t output_capacity,
                               uint64_t* output_length);
// The re-insertion step: buffer holds, from its start, the stored bytes of
// BLOB range [o, o + n) without the regions, and has room for n bytes; the
// regions of the records from `start` on are put back in place. Code 6 when
// the records do not fit the range (overlapping or damaged records).
[[nodiscard]] error_stack* bp_meta_data_array_insert(const bp_meta_data_array* a, uint64_t start, uint8_t* buffer,
                                                     uint64_t o, uint64_t n);
