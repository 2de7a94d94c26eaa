// bv_bitmap: fixed-size in-memory bit set in one allocation (header and
// 64-bit words). Bit i is bit i % 64 of word i / 64. Every index and run is
// bounds-checked by assertion ("first"/"count" describe the run
// first .. first + count - 1; a run of count 0 changes nothing and finds
// nothing). Padding bits past the bit count are never set by these
// operations. Byte form: bit i in byte i / 8 under mask 0x80 >> (i % 8).
// No lock.
#pragma once

#include <cstdint>

struct bv_bitmap;
struct o_stream;

bv_bitmap* bv_bitmap_create(uint64_t bits);  // all clear
bv_bitmap* bv_bitmap_duplicate(const bv_bitmap* b);
// First min(bits, old count) bits of b, the rest clear.
bv_bitmap* bv_bitmap_copy_resized(const bv_bitmap* b, uint64_t bits);
// Copies when both word areas have the same length; false otherwise.
bool bv_bitmap_copy(bv_bitmap* dest, const bv_bitmap* source);
void bv_bitmap_destroy(bv_bitmap* b);

bool bv_bitmap_equal(const bv_bitmap* a, const bv_bitmap* b);
bool bv_bitmap_range_equal(const bv_bitmap* a, const bv_bitmap* b, uint64_t first_a, uint64_t first_b,
                           uint64_t count);

bool bv_bitmap_test(const bv_bitmap* b, uint64_t i);
bool bv_bitmap_test_and_set(bv_bitmap* b, uint64_t i);    // old value
bool bv_bitmap_test_and_clear(bv_bitmap* b, uint64_t i);  // old value
bool bv_bitmap_flip(bv_bitmap* b, uint64_t i);            // old value
void bv_bitmap_set(bv_bitmap* b, uint64_t i);
void bv_bitmap_clear(bv_bitmap* b, uint64_t i);
void bv_bitmap_set_range(bv_bitmap* b, uint64_t first, uint64_t count);
void bv_bitmap_clear_range(bv_bitmap* b, uint64_t first, uint64_t count);
void bv_bitmap_set_all(bv_bitmap* b);
void bv_bitmap_clear_all(bv_bitmap* b);
// Bits i .. count - 2 move up by one, bit i takes value, the top bit drops.
void bv_bitmap_insert_bit(bv_bitmap* b, uint64_t i, bool value);
// a |= b over the shorter word area; nothing of b past a's end remains.
void bv_bitmap_or(bv_bitmap* a, const bv_bitmap* b);

// Searches: true and *index set when found.
bool bv_bitmap_find_in_range(const bv_bitmap* b, bool value, uint64_t first, uint64_t count, uint64_t* index);
bool bv_bitmap_find(const bv_bitmap* b, bool value, uint64_t* index);
bool bv_bitmap_find_last(const bv_bitmap* b, bool value, uint64_t* index);
// Lowest set bit and the number of bits from it up to the highest set bit.
bool bv_bitmap_set_extent(const bv_bitmap* b, uint64_t* first, uint64_t* count);
// Lowest start of at least length consecutive bits equal to value.
bool bv_bitmap_find_run(const bv_bitmap* b, bool value, uint64_t length, uint64_t* first);

uint64_t bv_bitmap_count_range(const bv_bitmap* b, uint64_t first, uint64_t count);
uint64_t bv_bitmap_count(const bv_bitmap* b);
uint64_t bv_bitmap_count_value_range(const bv_bitmap* b, bool value, uint64_t first, uint64_t count);

uint64_t bv_bitmap_size(const bv_bitmap* b);
uint64_t bv_bitmap_byte_size(const bv_bitmap* b);
uint64_t bv_bitmap_memory_size(const bv_bitmap* b);
// length must equal bv_bitmap_byte_size.
void bv_bitmap_to_bytes(const bv_bitmap* b, void* buffer, uint64_t length);
void bv_bitmap_from_bytes(bv_bitmap* b, const void* buffer, uint64_t length);

// Writes the bits as digits, 70 to a line (lines break after every bit whose
// index in the bitmap is 69 modulo 70), under a heading and an optional
// title.
void bv_bitmap_dump_range(const bv_bitmap* b, o_stream* os, const char* title, uint64_t first, uint64_t count);
void bv_bitmap_dump(const bv_bitmap* b, o_stream* os, const char* title);
