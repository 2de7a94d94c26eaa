/*
 * Puts four search methods behind one handle. Creation settles on a kind, builds that method's own
 * state and stores both; later calls check the handle and switch on the kind to cast the state
 * back and forward the search. The ranges passed on are adjusted here, which is how the limited
 * and piecewise searches are built on the plain one. Searching changes nothing in the handle, and
 * destruction releases the method's state before the handle.
 */
#include "lib_brisvane_c/bv_scanner.h"

#include <algorithm>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"

namespace {
constexpr uint32_t kMagic1 = 0xDDA63DE9;
constexpr uint32_t kMagic2 = 0xEF100E38;

// The shortest needle decides together with the count. A lone "a" gives LINEAR and a lone "abc"
// HORSPOOL; "a" with "bcd" gives AHOCORASICK, and "ab" with "cde" gives KEYSEARCH. Reads
// needles[0], so count must be at least 1.
uint32_t choose_kind(const block_t* needles, uint64_t count) {
  uint64_t shortest = needles[0].length;
  for (uint64_t i = 1; i < count; ++i) shortest = std::min(shortest, needles[i].length);
  if (count == 1) return shortest > 1 ? BV_SCANNER_HORSPOOL : BV_SCANNER_LINEAR;
  return shortest <= 1 ? BV_SCANNER_AHOCORASICK : BV_SCANNER_KEYSEARCH;
}
}  // namespace

struct bv_scanner {
  uint32_t magic1;
  // The resolved kind, never BV_SCANNER_CHOOSE. It is the only record of the type behind method,
  // so the two must be set together.
  uint32_t kind;
  // Length of the longest needle, which bounds how far a match can reach beyond its start.
  uint64_t longest;
  const block_t* needles;
  uint64_t count;
  void* method;
  uint32_t magic2;
};

bv_scanner* bv_scanner_create(uint32_t kind, const block_t* needles, uint64_t count) {
  BV_ASSERT(count > 0 && needles, "bv_scanner_create: No needles specified.");
  BV_ASSERT(kind <= BV_SCANNER_KEYSEARCH, "Unknown scanner type for creation.");
  // Repeats the asserted conditions so that, should BV_ASSERT return, bad input gives NULL instead
  // of reaching needles[0].
  if (count == 0 || !needles || kind > BV_SCANNER_KEYSEARCH) return nullptr;
  uint32_t chosen = kind == BV_SCANNER_CHOOSE ? choose_kind(needles, count) : kind;
  void* method;
  switch (chosen) {
    case BV_SCANNER_LINEAR: method = bv_scanner_linear_create(needles, count); break;
    case BV_SCANNER_HORSPOOL: method = bv_scanner_horspool_create(needles, count); break;
    case BV_SCANNER_AHOCORASICK: method = bv_scanner_ahocorasick_create(needles, count); break;
    // Only BV_SCANNER_KEYSEARCH arrives here: larger values were refused above and choose_kind has
    // already replaced BV_SCANNER_CHOOSE.
    default: method = bv_keysearch_create(needles, count); break;
  }
  auto* s = static_cast<bv_scanner*>(mem_alloc(sizeof(bv_scanner)));
  s->magic1 = kMagic1;
  s->kind = chosen;
  s->longest = 0;
  for (uint64_t i = 0; i < count; ++i) s->longest = std::max(s->longest, needles[i].length);
  s->needles = needles;
  s->count = count;
  s->method = method;
  s->magic2 = kMagic2;
  return s;
}

bv_scanner* bv_scanner_create_auto(const block_t* needles, uint64_t count) {
  return bv_scanner_create(BV_SCANNER_CHOOSE, needles, count);
}

uint32_t bv_scanner_kind(const bv_scanner* s) {
  bv_scanner_check(s);
  return s->kind;
}

void bv_scanner_check(const bv_scanner* s) {
  BV_ASSERT(s, "bv_scanner_check: Scanner is NULL.");
  BV_ASSERT(s->magic1 == kMagic1, "bv_scanner_check: Scanner MAG1.");
  BV_ASSERT(s->magic2 == kMagic2, "bv_scanner_check: Scanner MAG2.");
}

void bv_scanner_destroy(bv_scanner* s) {
  bv_scanner_check(s);
  // The state must go to the destroy function of the kind that created it, so a new kind needs a
  // case here as well as in creation and in each search switch.
  switch (s->kind) {
    case BV_SCANNER_LINEAR: bv_scanner_linear_destroy(static_cast<bv_scanner_linear*>(s->method)); break;
    case BV_SCANNER_HORSPOOL: bv_scanner_horspool_destroy(static_cast<bv_scanner_horspool*>(s->method)); break;
    case BV_SCANNER_AHOCORASICK: bv_scanner_ahocorasick_destroy(static_cast<bv_scanner_ahocorasick*>(s->method)); break;
    case BV_SCANNER_KEYSEARCH: bv_keysearch_destroy(static_cast<bv_keysearch*>(s->method)); break;
    default: BV_FAIL("bv_scanner.scanner_destroy: Unknown scanner type."); break;
  }
  // Complements of the live markers, so the handle no longer passes bv_scanner_check once it is
  // given up.
  s->magic1 = 0x2259C216;
  s->magic2 = 0x10EFF1C7;
  mem_free(s);
}

namespace {

// Shared by the forward searches. The caller supplies the failure text so that the message names
// the public function, and it is passed as an argument to "%s" rather than as a format.
bool find(const bv_scanner* s, const void* h, uint64_t length, uint64_t offset, bv_scanner_match* out,
          const char* unknown) {
  switch (s->kind) {
    case BV_SCANNER_LINEAR: return bv_scanner_linear_find(static_cast<bv_scanner_linear*>(s->method), h, length, offset, out);
    case BV_SCANNER_HORSPOOL: return bv_scanner_horspool_find(static_cast<bv_scanner_horspool*>(s->method), h, length, offset, out);
    case BV_SCANNER_AHOCORASICK: return bv_scanner_ahocorasick_find(static_cast<bv_scanner_ahocorasick*>(s->method), h, length, offset, out);
    case BV_SCANNER_KEYSEARCH: return bv_keysearch_find(static_cast<bv_keysearch*>(s->method), h, length, offset, out);
    default: BV_FAIL("%s", unknown); return false;
  }
}

// Orders by position, then by needle index: (5, 1), (3, 2), (5, 0) become (3, 2), (5, 0), (5, 1).
// Comparing avoids the wrong signs that an unsigned difference could give.
int by_position(const void* a, const void* b) {
  const auto* x = static_cast<const bv_scanner_match*>(a);
  const auto* y = static_cast<const bv_scanner_match*>(b);
  if (x->position != y->position) return x->position < y->position ? -1 : 1;
  if (x->needle != y->needle) return x->needle < y->needle ? -1 : 1;
  return 0;
}

}  // namespace

bool bv_scanner_find_one(const bv_scanner* s, const void* haystack, uint64_t length, uint64_t offset,
                         bv_scanner_match* out) {
  bv_scanner_check(s);
  BV_ASSERT(length >= offset, "bv_scanner_find_one: not enough bytes to search.");
  // An offset equal to length passes the assertion but leaves no bytes, so the answer is no match
  // without calling the method.
  if (offset >= length) return false;
  return find(s, haystack, length, offset, out, "bv_scanner_find_one: Unknown scanner type.");
}

bool bv_scanner_find_here(const bv_scanner* s, const void* haystack, uint64_t length, uint64_t offset,
                          bv_scanner_match* out) {
  bv_scanner_check(s);
  BV_ASSERT(length >= offset, "bv_scanner_find_here: not enough bytes to search.");
  if (offset >= length) return false;
  // Shortens the haystack rather than fixing the start. With offset 10 and a longest needle of 4
  // the window ends at 14, so a 4-byte needle can match only at 10 but a 2-byte one at 10, 11 or
  // 12.
  uint64_t window = std::min(length, offset + s->longest);
  return find(s, haystack, window, offset, out, "bv_scanner_find_here: Unknown scanner type.");
}

uint64_t bv_scanner_find_starts(const bv_scanner* s, const void* haystack, uint64_t length, uint64_t from,
                                uint64_t to, bv_scanner_match* out, uint64_t capacity) {
  bv_scanner_check(s);
  // The window below relies on this: length - to cannot wrap, and to + longest is computed only
  // when it stays below length. With length 100, to 40 and longest 5 the window ends at 45, enough
  // for a match starting at 39.
  BV_ASSERT(length >= to && to >= from, "bv_scanner_find_starts: range outside the haystack.");
  // Every match that starts before `to` lies wholly inside this window, so
  // each position reports the same needle as over the whole haystack.
  const uint64_t window = s->longest >= length - to ? length : to + s->longest;
  uint64_t found = 0;
  bv_scanner_match m{};
  // Moving on by one byte, not by the needle's length, keeps overlapping matches: "aa" in "aaaa"
  // is found at 0, 1 and 2. The window reaches past to, so a match starting there is dropped and
  // left to the next piece.
  for (uint64_t at = from; at < to && bv_scanner_find_one(s, haystack, window, at, &m) && m.position < to;
       at = m.position + 1) {
    // Tested only once another match is in hand, so exactly capacity matches return capacity and
    // not capacity + 1.
    if (found == capacity) return capacity + 1;
    out[found++] = m;
  }
  return found;
}

bool bv_scanner_find_last(const bv_scanner* s, const void* haystack, uint64_t length, uint64_t position,
                          bv_scanner_match* out) {
  bv_scanner_check(s);
  BV_ASSERT(length >= position, "bv_scanner_find_one: not enough bytes to search.");
  // Here position is the upper limit for a start and may equal length, so only an empty haystack
  // can be answered early.
  if (length == 0) return false;
  switch (s->kind) {
    case BV_SCANNER_LINEAR: return bv_scanner_linear_find_last(static_cast<bv_scanner_linear*>(s->method), haystack, length, position, out);
    case BV_SCANNER_HORSPOOL: return bv_scanner_horspool_find_last(static_cast<bv_scanner_horspool*>(s->method), haystack, length, position, out);
    case BV_SCANNER_AHOCORASICK: return bv_scanner_ahocorasick_find_last(static_cast<bv_scanner_ahocorasick*>(s->method), haystack, length, position, out);
    case BV_SCANNER_KEYSEARCH: return bv_keysearch_find_last(static_cast<bv_keysearch*>(s->method), haystack, length, position, out);
    default: BV_FAIL("bv_scanner_find_one: Unknown scanner type."); return false;
  }
}

// An offset equal to length is not answered here as in bv_scanner_find_one; the method receives
// the empty range. The array returned belongs to the caller.
bv_array* bv_scanner_find_all(const bv_scanner* s, const void* haystack, uint64_t length, uint64_t offset) {
  bv_scanner_check(s);
  BV_ASSERT(length >= offset, "bv_scanner_find_one: not enough bytes to search.");
  switch (s->kind) {
    case BV_SCANNER_LINEAR: return bv_scanner_linear_find_all(static_cast<bv_scanner_linear*>(s->method), haystack, length, offset);
    case BV_SCANNER_AHOCORASICK: return bv_scanner_ahocorasick_find_all(static_cast<bv_scanner_ahocorasick*>(s->method), haystack, length, offset);
    case BV_SCANNER_KEYSEARCH: return bv_keysearch_find_all(static_cast<bv_keysearch*>(s->method), haystack, length, offset);
    // This kind alone has its matches sorted here, to give the order by position and then needle.
    // A caller can ask for it with several needles, although choose_kind picks it only for one.
    case BV_SCANNER_HORSPOOL: {
      bv_array* a = bv_scanner_horspool_find_all(static_cast<bv_scanner_horspool*>(s->method), haystack, length, offset);
      bv_array_sort(a, by_position);
      return a;
    }
    default: BV_FAIL("bv_scanner_find_all: Unknown scanner type."); return nullptr;
  }
}
