// Index cycles: the fixed-size hash tables the blocklet index is cut into.
// A cycle owns the index keys whose top bits equal its hash mask; inside it
// the low 32 bits of a key choose a home bucket (low word mod N).
//
// Image (the same bytes in memory and in the cycle's block of the index
// data array; integers little-endian), with N = (IndexCycleSize_ - 512) / 512:
//   0    u32  cycle number (= block number)
//   4    u32  hash mask bit count, 0..32
//   8    u64  hash mask (only the top "bit count" bits may be set)
//   16   u32  bucket count N (written as held; readers take it from settings)
//   20   492 zero bytes
//   512 + 512 b   bucket b, b < N:
//        0  u8  entry count 0..42;  1  7 zero bytes;
//        8 + 12 i  slot i: u64 index key, u32 cluster number
//
// Bucket invariant: slots 0..count-1 hold entries (cluster != 0), the slots
// above are zero. New entries are appended; a deletion closes the gap; an
// add to a full bucket overwrites slot 0 (lower slots count as older). A
// count byte above 42 (damaged disk data) is read as 42 and written back as
// 42 by whatever reads it.
//
// Overflow is linear probing by bucket: an entry whose home bucket is full
// goes to the next bucket with room, so a search goes on from a bucket only
// while that bucket is full. The pair (key, cluster) identifies an entry; a
// key may appear with several clusters.
//
// Broken invariants (NULL image, cluster 0, impossible sift settings,
// entries vanishing during a delete, a bad cycle buffer) stop the process.
// Disk content never does: read images pass bp_cycle_fix_header and every
// operation below tolerates any slot content. No locking: the caller's
// cycle lock serialises work on one cycle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "revireraz/lib/index/bp_index_types.h"

struct bp_settings_t;
struct bp_statistics_t;
struct bv_array;
struct bv_log;
struct bv_random;
struct error_stack;
class bp_index_data_array;

inline constexpr uint32_t BP_CYCLE_BLOCK_SIZE = 512;
inline constexpr uint32_t BP_BUCKET_SLOTS = 42;

struct __attribute__((packed)) bp_bucket {
  uint8_t count;
  uint8_t reserved[7];
  bp_cycle_entry slots[BP_BUCKET_SLOTS];
};
static_assert(sizeof(bp_bucket) == 512);

// The image header; its N buckets follow it in the same 512-aligned block.
struct bp_cycle {
  uint32_t number;
  uint32_t mask_bits;
  uint64_t mask;
  uint32_t bucket_count;
  uint8_t reserved[492];
};
static_assert(sizeof(bp_cycle) == 512);

// ---- Geometry from the settings ----

uint32_t bp_cycle_settings_bucket_count(const bp_settings_t* settings);
uint32_t bp_cycle_settings_capacity(const bp_settings_t* settings);  // N x 42
uint32_t bp_cycle_settings_home_bucket(const bp_settings_t* settings, uint64_t key);
uint32_t bp_cycle_settings_next_bucket(const bp_settings_t* settings, uint32_t bucket);
uint64_t bp_cycle_get_size(const bp_settings_t* settings);  // (N + 1) x 512
// (IndexCycleMinSplitThreshold_ + IndexCycleMaxSplitThreshold_) x 0.375 / 100.
double bp_cycle_expected_fill(const bp_settings_t* settings);

// ---- Creation and header ----

// Allocates *image (512-aligned) when it is NULL, zeroes the whole image and
// writes the header; declares the metrics "index cycle read" and "index
// cycle write".
void bp_cycle_init(const bp_settings_t* settings, uint32_t number, uint32_t mask_bits, uint64_t mask, bp_cycle** image);
// A new image; free with bp_cycle_destroy.
bp_cycle* bp_cycle_create(const bp_settings_t* settings, uint32_t number, uint32_t mask_bits, uint64_t mask);
// An image whose every byte is about to be read or copied into: allocated
// (512-aligned) but not zeroed; free with bp_cycle_destroy.
bp_cycle* bp_cycle_allocate(const bp_settings_t* settings);
void bp_cycle_reset(bp_cycle* image, const bp_settings_t* settings, uint32_t number, uint32_t mask_bits, uint64_t mask);
void bp_cycle_destroy(bp_cycle* image);
// Copies the (N + 1) x 512 bytes of the destination's geometry.
void bp_cycle_copy(bp_cycle* destination, const bp_cycle* source);
void bp_cycle_check(const bp_cycle* image);

uint32_t bp_cycle_get_number(const bp_cycle* image);
void bp_cycle_set_number(bp_cycle* image, uint32_t number);
uint32_t bp_cycle_get_mask_bits(const bp_cycle* image);
void bp_cycle_set_mask_bits(bp_cycle* image, uint32_t bits);
uint64_t bp_cycle_get_mask(const bp_cycle* image);
void bp_cycle_set_mask(bp_cycle* image, uint64_t mask);
uint32_t bp_cycle_get_bucket_count(const bp_cycle* image);
bp_bucket* bp_cycle_get_bucket(bp_cycle* image, uint32_t bucket);
uint32_t bp_cycle_home_bucket(const bp_cycle* image, uint64_t key);
uint32_t bp_cycle_next_bucket(const bp_cycle* image, uint32_t bucket);
uint32_t bp_cycle_get_capacity(const bp_cycle* image);

// Applied to every image read from disk: cycle number as given, bit count
// clamped to 32, N from the settings, the mask cut to its top bits.
void bp_cycle_fix_header(const bp_settings_t* settings, bp_cycle* image, uint32_t number);
// Header fields (and, on a big-endian host, every slot) between host order
// and little-endian.
void bp_cycle_to_disk_order(bp_cycle* image);
void bp_cycle_from_disk_order(bp_cycle* image);

// ---- Buckets ----

// The entry count, repairing a count byte above 42 in place.
uint32_t bp_bucket_get_count(bp_bucket* bucket);
bool bp_bucket_is_full(bp_bucket* bucket);
// Appends at slot count; a full bucket has slot 0 overwritten (logged at
// Debug when log is given).
void bp_bucket_add_entry(bp_bucket* bucket, bv_log* log, uint32_t cluster, uint64_t key);
// Removes the first slot holding exactly (key, cluster), closing the gap;
// false when there is none (logged at Debug when log and report are given).
bool bp_bucket_delete_entry(bp_bucket* bucket, bv_log* log, uint32_t cluster, uint64_t key, bool report);
// Moves the entry at slot to the last occupied slot.
void bp_bucket_move_entry_to_end(bp_bucket* bucket, uint32_t slot);
// The first occupied slot of the bucket whose home bucket lies outside the
// circular range (hole + 1) .. scanned, both inclusive: an overflowed entry
// that may move back into the hole. NULL when none.
bp_cycle_entry* bp_bucket_find_movable_entry(const bp_cycle* image, bp_bucket* bucket, uint32_t scanned, uint32_t hole);
// Whether value lies in first..last, both inclusive, wrapping round when
// first is above last.
bool bp_index_in_circular_range(uint64_t first, uint64_t last, uint64_t value);

// ---- Entries ----

// Bucket holding exactly (key, cluster), or -1.
int64_t bp_cycle_find_entry(bp_cycle* image, uint32_t cluster, uint64_t key);
// A new array (bv_array_destroy) of the u32 clusters of every entry of key.
bv_array* bp_cycle_find_clusters(bp_cycle* image, uint64_t key);
// No duplicate check; a cycle with every bucket full has slot 0 of the
// key's home bucket overwritten.
void bp_cycle_add_entry(bp_cycle* image, bv_log* log, uint32_t cluster, uint64_t key);
void bp_cycle_add_entries(bp_cycle* image, bv_log* log, const bp_cycle_entry* entries, uint64_t count);
// True when the entry was found and removed; overflowed entries of the
// following full buckets move back so every entry stays reachable.
bool bp_cycle_delete_entry(bp_cycle* image, bv_log* log, uint32_t cluster, uint64_t key, bool report);
uint64_t bp_cycle_delete_entries(bp_cycle* image, bv_log* log, const bp_cycle_entry* entries, uint64_t count,
                                 bool report);
uint64_t bp_cycle_get_entry_count(bp_cycle* image);
// Lays every non-empty slot out again by the add rule; returns the count.
uint64_t bp_cycle_rebuild(bp_cycle* image, bv_log* log, const bp_settings_t* settings);
// Whether (key >> 32) AND the low byte of the frequency mask is non-zero.
bool bp_cycle_key_is_unsampled(uint32_t frequency_mask, uint64_t key);

// Drops entries by IndexSiftMethod_ and IndexSiftStrength_ (lowest slots
// first for FIFO and LRU); *lost tells whether sampled entries went. Returns
// the number removed. The generator is needed by method 2 only.
uint64_t bp_cycle_sift(bp_cycle* image, bv_log* log, const bp_settings_t* settings, bv_random* random, bool* lost);
// Joins other into target, sifting first while both hold more than limit
// (which must be below the capacity). other is left as it was.
void bp_cycle_merge(bp_cycle* target, bp_cycle* other, bv_log* log, const bp_settings_t* settings, bv_random* random,
                    uint64_t limit, bool* lost);

// ---- Reading and writing (block n of the array holds cycle n) ----

// On failure the image is undefined; the caller discards it.
[[nodiscard]] error_stack* bp_cycle_read(bp_index_data_array* array, bv_log* log, bp_statistics_t* stats,
                                         const bp_settings_t* settings, bp_cycle* image, uint32_t number);
[[nodiscard]] error_stack* bp_cycle_write(bp_index_data_array* array, bv_log* log, bp_statistics_t* stats,
                                          bp_cycle* image);
// One bucket of a cycle into / from a 512-byte buffer (512-aligned). A read
// charges one operation to the budget (none when it is NULL).
[[nodiscard]] error_stack* bp_cycle_read_bucket(bp_index_data_array* array, bv_log* log, bp_statistics_t* stats,
                                                bp::BlobBudget* budget, bp_bucket* bucket, uint32_t number,
                                                uint32_t bucket_number);
[[nodiscard]] error_stack* bp_cycle_write_bucket(bp_index_data_array* array, bv_log* log, bp_statistics_t* stats,
                                                 bp_bucket* bucket, uint32_t number, uint32_t bucket_number);

// ---- Cycle buffers: several images in one 512-aligned allocation ----

struct bp_cycle_buffer;
// *out is NULL on failure (out of memory, code 10008).
[[nodiscard]] error_stack* bp_cycle_buffer_create(const bp_settings_t* settings, bv_log* log, bp_statistics_t* stats,
                                                  uint64_t count, bp_cycle_buffer** out);
void bp_cycle_buffer_destroy(bp_cycle_buffer* buffer);
void bp_cycle_buffer_check(const bp_cycle_buffer* buffer);
uint64_t bp_cycle_buffer_slot_count(const bp_cycle_buffer* buffer);
bp_cycle* bp_cycle_buffer_get_cycle(bp_cycle_buffer* buffer, uint64_t slot);

// Consecutive cycles first .. first + count - 1 into / from slots 0..count-1.
[[nodiscard]] error_stack* bp_cycle_read_many(bp_index_data_array* array, bv_log* log, bp_statistics_t* stats,
                                              const bp_settings_t* settings, bp_cycle_buffer* buffer, uint32_t first,
                                              uint32_t count);
[[nodiscard]] error_stack* bp_cycle_write_many(bp_index_data_array* array, bv_log* log, bp_statistics_t* stats,
                                               bp_cycle_buffer* buffer, uint32_t first, uint32_t count);
// Slots 0..count-1, each to the block of its own cycle number, in ascending
// cycle order; stops at the first error.
[[nodiscard]] error_stack* bp_cycle_write_sorted(bp_index_data_array* array, bv_log* log, bp_statistics_t* stats,
                                                 bp_cycle_buffer* buffer, uint32_t count);

// ---- Index mask functions ----

inline uint64_t bp_index_mask_zero() { return 0; }
inline uint32_t bp_index_mask_high_word(uint64_t key) { return static_cast<uint32_t>(key >> 32); }
inline uint32_t bp_index_mask_bucket_word(uint64_t key) { return static_cast<uint32_t>(key); }
inline uint32_t bp_index_mask_run_bits(uint32_t word) { return (word & 0xF0000000u) >> 28; }
inline uint32_t bp_index_mask_filter_bits(uint32_t word) { return word & 0x0FFFFFFFu; }
inline uint64_t bp_index_mask_test_sample(uint64_t key, uint64_t mask) { return (key >> 32) & mask; }
// The top n bits of mask; n above 32 stops the process.
uint64_t bp_index_mask_top_bits(uint64_t mask, uint32_t n);
// 32 minus the set bits of the frequency mask byte.
uint32_t bp_index_mask_max_bits(uint8_t frequency_mask);
