// block_t: a byte range (address, length) and the library's plain byte-range
// operations (copy, move, fill, compare, search, xor, swap, rotate, pattern
// fill and test), used instead of calling the platform's memory routines.
//
// Invariant: the address is NULL exactly when the length is 0. The operations
// that take a descriptor and say "checked" stop the process by assertion when
// it is broken.
//
// A descriptor either owns its bytes (block_create, block_allocate,
// block_create_copy, block_duplicate; released by block_free/block_destroy)
// or refers to someone else's (block_init, block_create_from; a heap
// descriptor of that kind is released with block_destroy_descriptor). The
// descriptor does not record which: the creator picks the matching release.
#pragma once

#include <cstdint>

struct rope;

struct block_t {
  void* address;
  uint64_t length;
};

// Descriptors.
void block_init(block_t* b, void* address, uint64_t length);
block_t* block_create(uint64_t n);                // n zero bytes, owned
void block_allocate(block_t* b, uint64_t n);      // n zero bytes, owned
block_t* block_create_from(void* address, uint64_t length);  // refers
block_t* block_create_copy(const void* address, uint64_t length);
block_t* block_duplicate(const block_t* b);
void block_check(const block_t* b);
void* block_address(const block_t* b);
uint64_t block_length(const block_t* b);
bool block_is_empty(const block_t* b);
void block_free(block_t* b);                  // owned bytes; leaves (NULL, 0)
void block_destroy(block_t* b);               // owned bytes and descriptor
void block_destroy_descriptor(block_t* b);    // descriptor only
bool block_is_end(const block_t* b, const void* p);
bool block_contains_range(const block_t* b, const void* p, uint64_t length);

// Copying between descriptors (overlap allowed).
void block_copy(block_t* dest, const block_t* source, uint64_t count);
void block_copy_from_bytes(block_t* dest, const void* address, uint64_t count);
void block_copy_prefix(block_t* dest, const block_t* source);
void block_gather_ropes(block_t* dest, const rope* const* ropes, uint64_t count);

// Whole-block operations (no descriptor check).
bool block_equal(const block_t* a, const block_t* b);
int block_compare(const block_t* a, const block_t* b);
int block_compare_case(const block_t* a, const block_t* b, bool ignore_case);
int block_compare_numeric(const block_t* a, const block_t* b);
bool block_contains(const block_t* b, uint8_t value);
bool block_contains_nul(const block_t* b);
uint64_t block_find_last(const block_t* b, uint8_t value);  // length when absent
bool block_all_equal(const block_t* b, uint8_t value);
uint64_t block_count(const block_t* b, uint8_t value);
void block_fill(block_t* b, uint8_t value);
void block_zero(block_t* b);
void block_swap(block_t* a, block_t* b);
void block_xor_into(block_t* a, const block_t* b);

// Byte ranges.
void block_copy_bytes(void* dest, const void* source, uint64_t length);
void block_move_bytes(void* dest, const void* source, uint64_t length);
void block_fill_bytes(void* address, uint64_t length, uint8_t value);
bool block_bytes_equal(const void* a, const void* b, uint64_t length);
int block_bytes_compare(const void* a, uint64_t a_len, const void* b, uint64_t b_len);
int block_bytes_compare_nocase(const void* a, uint64_t a_len, const void* b, uint64_t b_len);
// Big-endian unsigned numbers: leading zero bytes do not count.
int block_bytes_compare_numeric(const void* a, uint64_t a_len, const void* b, uint64_t b_len);
bool block_bytes_contain(uint8_t value, const void* address, uint64_t length);
bool block_bytes_contain_nul(const void* address, uint64_t length);
bool block_bytes_all_equal(const void* address, uint64_t length, uint8_t value);
uint64_t block_bytes_count(const void* address, uint64_t length, uint8_t value);
uint64_t block_bytes_find(const void* address, uint64_t length, uint8_t value);
uint64_t block_bytes_find_last(const void* address, uint64_t position, uint8_t value);
int64_t block_bytes_find_last_other(const void* address, uint64_t position, uint8_t value);
void block_bytes_xor(void* output, const void* a, const void* b, uint64_t length);
void block_bytes_xor_into(void* target, const void* source, uint64_t length);
void block_bytes_swap(void* a, void* b, uint64_t length);
void block_bytes_rotate(void* first, void* middle, void* last);
void block_fill_pattern(void* address, uint64_t length, const void* pattern, uint64_t pattern_length);
bool block_bytes_is_pattern(const void* address, uint64_t length, const void* pattern,
                            uint64_t pattern_length);
