// bitmap: a bit set whose storage rope is either plain (function 3: bit i in
// byte i / 8 under mask 0x80 >> (i % 8)) or compressed by a bitmap coder
// (bv_bitmap_compress.h). Single bits are tested and set on either form
// without expanding the whole storage; clearing bits and whole-storage
// operations need plain storage. Records may be embedded by value
// (bitmap_init / bitmap_finalise) or allocated (bitmap_create /
// bitmap_destroy). Misuse stops the process by assertion. No lock.
#pragma once

#include <cstdint>

#include "lib_brisvane_c/rope.h"

struct o_stream;

struct bitmap {
  uint32_t magic1;
  uint32_t function;  // 3 while plain
  uint64_t bits;
  rope storage;
  uint32_t magic2;
};

void bitmap_init(bitmap* b, uint64_t bits);  // plain, all clear
bitmap* bitmap_create(uint64_t bits);
void bitmap_finalise(bitmap* b);
void bitmap_destroy(bitmap* b);
bitmap* bitmap_duplicate(const bitmap* b);
void bitmap_copy(bitmap* dest, const bitmap* source);
// Whether the storage bytes are equal (forms are not converted).
bool bitmap_equal(const bitmap* a, const bitmap* b);

// Compresses plain storage with a coder; false, storage left plain, when the
// code does not fit in the plain storage's length.
bool bitmap_compress(bitmap* b, uint32_t function);
void bitmap_decompress(bitmap* b);
bool bitmap_is_compressed(const bitmap* b);

bool bitmap_test(const bitmap* b, uint64_t i);
void bitmap_set(bitmap* b, uint64_t i);
bool bitmap_test_and_set(bitmap* b, uint64_t i);  // whether it was set
void bitmap_clear(bitmap* b, uint64_t i);         // plain only
void bitmap_set_range(bitmap* b, uint64_t first, uint64_t n);
void bitmap_clear_range(bitmap* b, uint64_t first, uint64_t n);
void bitmap_clear_all(bitmap* b);                 // plain only
void bitmap_or(bitmap* a, const bitmap* b);       // both plain

uint64_t bitmap_count_range(const bitmap* b, uint64_t first, uint64_t last);  // inclusive
uint64_t bitmap_count_set(const bitmap* b);
bool bitmap_find(const bitmap* b, bool value, uint64_t* index);
// *index is left unchanged when no bit in first .. last equals value.
bool bitmap_find_in_range(const bitmap* b, bool value, uint64_t first, uint64_t last, uint64_t* index);
bool bitmap_find_run(const bitmap* b, bool value, uint64_t n, uint64_t* first);
bool bitmap_set_extent(const bitmap* b, uint32_t* first, uint32_t* last);

uint64_t bitmap_size(const bitmap* b);
uint64_t bitmap_byte_size(const bitmap* b);
uint64_t bitmap_memory_size(const bitmap* b);
void bitmap_resize(bitmap* b, uint64_t bits);  // plain only
rope* bitmap_storage(bitmap* b);               // plain only
rope* bitmap_to_rope(const bitmap* b);         // new rope of plain bytes
// Plain bytes become the rope's (cut, or zero-filled past its end). A
// compressed bitmap is decoded, loaded and coded again; when the new bits no
// longer compress it stays plain.
void bitmap_load(bitmap* b, const rope* r);
// Copies the rope's bytes into the plain bytes from byte first_bit / 8.
void bitmap_store_bytes(bitmap* b, uint64_t first_bit, const rope* r);

// Digits of bits first .. last, 70 to a line (breaking after every bit whose
// index is 69 modulo 70), under a heading and an optional title.
void bitmap_dump_range(const bitmap* b, o_stream* os, const char* title, uint64_t first, uint64_t last);
void bitmap_dump(const bitmap* b, o_stream* os, const char* title);

void bitmap_check(const bitmap* b);
