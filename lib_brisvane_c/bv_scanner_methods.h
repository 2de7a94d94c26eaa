// The four multi-needle search kinds behind bv_scanner: linear, Horspool,
// Aho-Corasick (a trie without failure links, at most 64 needles) and key
// search (the trie with Horspool shifts over the shortest needle length).
//
// Common rules: a match lies wholly inside the haystack length; at one
// position the lowest needle index wins; a zero-length needle matches at
// once (find and find_last answer the start, find_all lists it at the
// start before anything else). find_all lists matches by position and
// needle, except Horspool, which lists needle by needle.
// A kind object copies its needles, is read-only after creation and may be
// searched from several threads.
#pragma once

#include <cstdint>

#include "lib_brisvane_c/block.h"

struct bv_array;

struct bv_scanner_match {
  uint64_t position;
  uint64_t needle;
};

struct bv_scanner_linear;
struct bv_scanner_horspool;
struct bv_scanner_ahocorasick;
struct bv_keysearch;

#define BV_SCANNER_KIND_DECLARE(prefix, type)                                                                       \
  type* prefix##_create(const block_t* needles, uint64_t count);                                                    \
  void prefix##_destroy(type* kind);                                                                                \
  bool prefix##_find(const type* kind, const void* haystack, uint64_t length, uint64_t start,                      \
                     bv_scanner_match* out);                                                                        \
  bv_array* prefix##_find_all(const type* kind, const void* haystack, uint64_t length, uint64_t start);            \
  bool prefix##_find_last(const type* kind, const void* haystack, uint64_t length, uint64_t from,                  \
                          bv_scanner_match* out);

BV_SCANNER_KIND_DECLARE(bv_scanner_linear, bv_scanner_linear)
BV_SCANNER_KIND_DECLARE(bv_scanner_horspool, bv_scanner_horspool)
BV_SCANNER_KIND_DECLARE(bv_scanner_ahocorasick, bv_scanner_ahocorasick)
BV_SCANNER_KIND_DECLARE(bv_keysearch, bv_keysearch)

#undef BV_SCANNER_KIND_DECLARE
