// Free lists: bounded stacks of free block indices that fit one disk block
// when serialised, with the counts of an overflow list kept in another free
// block. A store's free space is a chain of lists: the head lives in the
// store's header, each list names the block of its overflow (0: none).
//
// Byte image (little-endian): capacity u32, active count u32, overflow
// index u64, overflow capacity u32, overflow active count u32, then the
// active entries (u64 each, slot 0 first), then zeros to the end of the
// block. A block of n bytes holds a list of capacity (n - 24) / 8. The
// lowest and highest allowed index are not stored; the reader supplies them.
//
// Invariants: lowest <= entry <= highest; no index is held twice, nor is
// the list's own overflow block held as an entry (one block must never
// serve two owners); active <= capacity; overflow active <= overflow
// capacity.
//
// Corrupt images are errors with code 501; a highest index that would
// strand entries is an error with code 502. Misuse by the owner (pop of an
// empty list, push onto a full one, an index out of range or already held,
// transfers that do not fit, blocks too small) stops the process.
//
// Thread rule: no lock; the owner serialises access.
#pragma once

#include <cstdint>

struct block_t;
struct error_stack;
struct bv_free_list;

inline constexpr uint32_t BV_FREE_LIST_HEADER_SIZE = 24;

// Slots are zeroed. active > capacity stops with "Inconsistent lengths.".
bv_free_list* bv_free_list_create(uint32_t capacity, uint64_t lowest, uint64_t highest, uint32_t active,
                                  uint64_t overflow_index, uint32_t overflow_capacity, uint32_t overflow_active);
// Empty list filling a block of block_size bytes (at least 56).
bv_free_list* bv_free_list_create_for_size(uint32_t block_size, uint64_t lowest, uint64_t highest);
void bv_free_list_destroy(bv_free_list* list);
void bv_free_list_check(const bv_free_list* list);

// Writes the image into the block and zeroes the rest of it.
void bv_free_list_serialise(const bv_free_list* list, block_t* block);
// A new list from an image, or code 501 with *out NULL.
[[nodiscard]] error_stack* bv_free_list_deserialise(bv_free_list** out, const block_t* block, uint64_t lowest,
                                                    uint64_t highest);

uint32_t bv_free_list_capacity(const bv_free_list* list);
uint32_t bv_free_list_active_count(const bv_free_list* list);
uint64_t bv_free_list_get_base(const bv_free_list* list);  // the lowest index
uint64_t bv_free_list_get_max_index(const bv_free_list* list);
uint64_t bv_free_list_get_overflow_index(const bv_free_list* list);
uint32_t bv_free_list_get_overflow_capacity(const bv_free_list* list);
uint32_t bv_free_list_get_overflow_active_count(const bv_free_list* list);
// Entry in slot i (i below the active count).
uint64_t bv_free_list_entry(const bv_free_list* list, uint32_t slot);
bool bv_free_list_contains(const bv_free_list* list, uint64_t index);
bool bv_free_list_is_empty(const bv_free_list* list);
// Empty with no overflow.
bool bv_free_list_is_exhausted(const bv_free_list* list);
bool bv_free_list_is_full(const bv_free_list* list);
// Full, and the overflow (if any) full too.
bool bv_free_list_is_completely_full(const bv_free_list* list);

void bv_free_list_add_max_index(bv_free_list* list, uint32_t count);
// 502 when the overflow index or an entry lies above the new value.
[[nodiscard]] error_stack* bv_free_list_set_max_index(bv_free_list* list, uint64_t highest);
// The most recently added entry.
void bv_free_list_pop(bv_free_list* list, uint64_t* index);
// Returns the new active count.
uint32_t bv_free_list_push(bv_free_list* list, uint64_t index);
// Pushes first + count - 1 down to first: later pops return first, first +
// 1, ... in ascending order.
void bv_free_list_push_range(bv_free_list* list, uint64_t first, uint32_t count);
// Pops count entries of source onto destination (their order reverses).
void bv_free_list_transfer(bv_free_list* source, bv_free_list* destination, uint32_t count);
// Moves entries between a list and its overflow so that the list ends half
// full where it can; *keep false means the overflow was merged into the
// list, its block is now a free entry of the list and its own overflow the
// list's.
void bv_free_list_balance(bv_free_list* list, bv_free_list* overflow, bool* keep);
// The same against an overflow kept as an image in block; with *keep the
// image is rewritten. Code 501 when the image is corrupt or disagrees with
// the counts the list keeps of it.
[[nodiscard]] error_stack* bv_free_list_balance_serialised(bv_free_list* list, uint64_t overflow_index,
                                                           block_t* block, bool* keep);
// When the list is more than half full: pops a block X for a new overflow
// list of a block of block_size bytes that continues the old chain, makes X
// the list's overflow and balances into it. *out stays NULL otherwise. The
// caller stores the new list's image in block X.
void bv_free_list_create_overflow(bv_free_list* list, uint32_t block_size, bv_free_list** out);
