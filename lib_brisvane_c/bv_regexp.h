// Regular expressions over byte ranges (PCRE): compile once, then match,
// reporting the offsets of the whole match and of each group.
#pragma once

#include <cstdint>

struct bv_array;
struct error_stack;
struct bv_regexp;

struct bv_regexp_match_t {
  int64_t start;  // -1 for a group that did not take part
  int64_t end;    // exclusive
};

constexpr uint32_t BV_REGEXP_CASELESS = 1;

// Compiles pattern; bit 0 of flags ignores case. A bad pattern returns an
// error stack (code -1) and leaves *out NULL. Destroy with bv_regexp_destroy.
error_stack* bv_regexp_create(bv_regexp** out, const char* pattern, uint32_t flags);
void bv_regexp_check(const bv_regexp* re);
// Fills matches (an array of bv_regexp_match_t, emptied first) with the
// whole match and the groups up to the last one that took part; empty when
// there is no match. max_pairs 0 means groups + 1.
void bv_regexp_matches(const bv_regexp* re, const void* subject, uint64_t length, uint64_t max_pairs,
                       bv_array* matches);
// Whether it matches somewhere; with whole, only a match of all of it.
bool bv_regexp_test(const bv_regexp* re, const void* subject, uint64_t length, bool whole);
uint64_t bv_regexp_pairs(const bv_regexp* re);
void bv_regexp_destroy(bv_regexp* re);
