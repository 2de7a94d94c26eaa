// Multi-needle search: finds any of several byte strings (needles) in a
// byte range. The scanner picks a search kind for the needle set (or takes
// the caller's), dispatches every search to it and gives all kinds the same
// conventions. The needle array is read only while the scanner is created.
// A scanner is read-only after creation and may be searched concurrently.
#pragma once

#include <cstdint>

#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/bv_scanner_methods.h"

struct bv_array;
struct bv_scanner;

constexpr uint32_t BV_SCANNER_CHOOSE = 0;
constexpr uint32_t BV_SCANNER_LINEAR = 1;
constexpr uint32_t BV_SCANNER_HORSPOOL = 2;
constexpr uint32_t BV_SCANNER_AHOCORASICK = 3;
constexpr uint32_t BV_SCANNER_KEYSEARCH = 4;

// Needles must be non-empty and, for sets that choose a trie kind, at
// most 64. Destroy with bv_scanner_destroy.
bv_scanner* bv_scanner_create(uint32_t kind, const block_t* needles, uint64_t count);
bv_scanner* bv_scanner_create_auto(const block_t* needles, uint64_t count);
uint32_t bv_scanner_kind(const bv_scanner* s);
void bv_scanner_check(const bv_scanner* s);
void bv_scanner_destroy(bv_scanner* s);
// First match at or after offset lying wholly inside length.
bool bv_scanner_find_one(const bv_scanner* s, const void* haystack, uint64_t length, uint64_t offset,
                         bv_scanner_match* out);
// As find_one, but only matches ending within offset + longest needle.
bool bv_scanner_find_here(const bv_scanner* s, const void* haystack, uint64_t length, uint64_t offset,
                          bv_scanner_match* out);
// The match that starts last at or before position.
bool bv_scanner_find_last(const bv_scanner* s, const void* haystack, uint64_t length, uint64_t position,
                          bv_scanner_match* out);
// The matches bv_scanner_find_one reports walking from `from` up (each
// next search one past the last match) that start before `to`, into out[]
// in order; searching a range piece by piece this way gives the walk over
// the whole range, so the pieces may be searched on several threads. Reads
// the haystack only up to where a match starting before `to` can end.
// Answers how many it found, or capacity + 1 (out[] full, the rest left
// unsearched) when there are more than `capacity`.
uint64_t bv_scanner_find_starts(const bv_scanner* s, const void* haystack, uint64_t length, uint64_t from,
                                uint64_t to, bv_scanner_match* out, uint64_t capacity);
// New array of bv_scanner_match ordered by position, then needle index.
bv_array* bv_scanner_find_all(const bv_scanner* s, const void* haystack, uint64_t length, uint64_t offset);
