/*
 * Keeps a set of 32-bit numbers as inclusive ranges in tree order, with at least one uncovered
 * value between neighbours. A search yields a predecessor and a successor node: the same node
 * twice means the value lies in that range, otherwise it falls in the gap between the two. Add and
 * remove both search for the values just outside their argument and compare the two positions to
 * choose between inserting, splitting and collapsing a run of nodes. The queries rely on the
 * ranges being merged and sorted.
 */
#include "lib_brisvane_c/bv_range_list.h"

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_rbtree.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"

namespace {
constexpr const char* kSrc = "lib_brisvane_c/bv_range_list";
#define RL_FAIL(...) bv_assert_failed(kSrc, "", __LINE__, __VA_ARGS__)
constexpr uint32_t kMagic1 = 0xBAB4386B;
constexpr uint32_t kMagic2 = 0xC4ED8B89;
constexpr uint32_t kCheckMagics = 0x31EC0A15;
constexpr uint32_t kCheckFull = 0x31EC0A17;

// Both ends belong to the range, so it is never empty: a single value n is [n, n].
struct range {
  uint32_t start;
  uint32_t end;
};

// Creating the tree takes a comparison function, but this code finds each position itself and
// inserts there, so a call to this one is an error.
int never_called(const void*, const void*) {
  RL_FAIL("The function must not be called");
  return 0;
}

}  // namespace

struct bv_range_list {
  uint32_t magic1;
  bv_rbtree* tree;
  uint32_t magic2;
};

namespace {

range* range_of(low_rbtree_node* n) { return static_cast<range*>(bv_rbtree_node_record(n)); }

// Searches with v in 64 bits so that v - 1 and v + 1 never wrap.
low_rbtree_position search(const bv_range_list* l, int64_t v) {
  // With [1,5] and [9,12] stored, 4 gives [1,5] twice, 7 gives [1,5] and [9,12], and -1 gives null
  // and [1,5]. An empty tree leaves both null.
  low_rbtree_position p{nullptr, nullptr};
  low_rbtree_node* cursor = *bv_rbtree_root(l->tree);
  while (cursor) {
    const range* r = range_of(cursor);
    int cmp = v < r->start ? -1 : (v > r->end ? 1 : 0);
    low_rbtree_search_step(&p, &cursor, cmp);
  }
  return p;
}

// Equal positions mean that no range begins or ends between the two values: both lie in one range
// or both in one gap. An empty tree counts as one gap.
bool same(const low_rbtree_position& a, const low_rbtree_position& b) {
  return a.predecessor == b.predecessor && a.successor == b.successor;
}

bool holds(low_rbtree_node* n, int64_t v) {
  if (n == nullptr) return false;
  const range* r = range_of(n);
  return v >= r->start && v <= r->end;
}

void check_argument(uint32_t start, uint32_t end) {
  if (start > end) RL_FAIL("Range list contains invalid range: [%u-%u]", start, end);
}

}  // namespace

// kCheckMagics costs constant time and is what the operations use; any other strength walks the
// whole tree.
void bv_range_list_check(const bv_range_list* l, uint32_t strength) {
  if (l == nullptr) {
    RL_FAIL("NULL.");
    return;
  }
  if (l->magic1 != kMagic1) RL_FAIL("MAG1.");
  if (l->magic2 != kMagic2) RL_FAIL("MAG2.");
  if (strength == kCheckMagics) return;
  const range* prev = nullptr;
  for (low_rbtree_node* n = bv_rbtree_first(l->tree); n; low_rbtree_next(&n)) {
    const range* r = range_of(n);
    if (r->start > r->end) RL_FAIL("Range list contains invalid range: [%u-%u]", r->start, r->end);
    // The sum is taken in 64 bits because an end of 0xFFFFFFFF would wrap to 0. [1,4] followed by
    // [5,9] fails, since the two should be one range; [1,4] followed by [6,9] passes.
    if (prev && uint64_t{prev->end} + 1 >= r->start)
      RL_FAIL("Range list unsorted or contains non-merged adjacent range.");
    prev = r;
  }
}

bv_range_list* bv_range_list_create() {
  auto* l = static_cast<bv_range_list*>(mem_alloc(sizeof(bv_range_list)));
  l->magic1 = kMagic1;
  l->magic2 = kMagic2;
  l->tree = bv_rbtree_create_keys(sizeof(range), never_called);
  bv_range_list_check(l, kCheckFull);
  return l;
}

bv_range_list* bv_range_list_copy(const bv_range_list* l) {
  bv_range_list_check(l, kCheckMagics);
  auto* c = static_cast<bv_range_list*>(mem_alloc(sizeof(bv_range_list)));
  c->magic1 = kMagic1;
  c->magic2 = kMagic2;
  c->tree = bv_rbtree_copy(l->tree);
  return c;
}

void bv_range_list_destroy(bv_range_list* l) {
  bv_range_list_check(l, kCheckMagics);
  bv_rbtree_destroy(l->tree);
  l->magic1 = 0x454BC794;
  l->magic2 = 0x3B127476;
  mem_free(l);
}

// Searching for s - 1 and e + 1 instead of s and e also finds ranges that merely touch the new
// one, which must be merged to keep a gap between neighbours.
void bv_range_list_add(bv_range_list* l, uint32_t s, uint32_t e) {
  bv_range_list_check(l, kCheckMagics);
  check_argument(s, e);
  low_rbtree_position a = search(l, int64_t{s} - 1);
  low_rbtree_position b = search(l, int64_t{e} + 1);
  if (same(a, b)) {
    if (a.predecessor && a.predecessor == a.successor) return;  // one range holds both
    range r{s, e};
    bv_rbtree_insert_at(l->tree, &a, &r);
    return;
  }
  low_rbtree_node* first = a.successor;   // holds s - 1, or the first range after it
  low_rbtree_node* last = b.predecessor;  // holds e + 1, or the last range before it
  // Differing positions mean that a stored range reaches into or touches [s, e], so both nodes
  // must exist.
  if (first == nullptr) {
    RL_FAIL("Invalid start pair.");
    return;
  }
  if (last == nullptr) {
    RL_FAIL("Invalid end pair.");
    return;
  }
  // Read before the removal below, which may delete first.
  uint32_t new_start = range_of(first)->start < s ? range_of(first)->start : s;
  // Removes from first up to but not including last, which survives and is widened. Adding 2-19 to
  // [1,3], [5,12], [20,30] drops the first two and turns the third into [1,30]. When first is
  // last, nothing is removed.
  bv_rbtree_remove_range(l->tree, first, last);
  range* r = range_of(last);
  if (new_start < r->start) r->start = new_start;
  if (e > r->end) r->end = e;
}

void bv_range_list_remove(bv_range_list* l, uint32_t s, uint32_t e) {
  bv_range_list_check(l, kCheckMagics);
  check_argument(s, e);
  int64_t below = int64_t{s} - 1;
  int64_t above = int64_t{e} + 1;
  low_rbtree_position a = search(l, below);
  low_rbtree_position b = search(l, above);
  if (!same(a, b)) {
    low_rbtree_node* first = a.successor;
    low_rbtree_node* last = b.predecessor;
    if (first == nullptr) {
      RL_FAIL("Invalid start position.");
      return;
    }
    if (last == nullptr) {
      RL_FAIL("Invalid end position.");
      return;
    }
    low_rbtree_node* from = first;
    // This range begins before s, so it keeps its head and the deletion starts after it. Holding
    // below also proves that it is not -1, so the cast is exact.
    if (holds(first, below)) {
      range* r = range_of(first);
      if (r->start > below) RL_FAIL("Invalid truncation.");
      r->end = static_cast<uint32_t>(below);
      low_rbtree_next(&from);
    }
    // This range continues beyond e and keeps its tail; above then fits in 32 bits.
    if (holds(last, above)) {
      range* r = range_of(last);
      if (r->end < above) RL_FAIL("Invalid truncation.");
      r->start = static_cast<uint32_t>(above);
    }
    // The end is exclusive. If last was trimmed, b.successor is last itself and it stays;
    // otherwise last is deleted too. Removing 2-25 from [1,3], [5,12], [20,30] trims the outer two
    // to [1,1] and [26,30] and deletes the middle one.
    bv_rbtree_remove_range(l->tree, from, b.successor);
    return;
  }
  low_rbtree_node* x = a.predecessor;
  if (!(x && x == a.successor)) return;  // nothing stored in [s, e]
  range* r = range_of(x);
  if (!(r->start < s)) {
    RL_FAIL("The first element of a tree range must be less than the first element of removing range.");
    return;
  }
  if (!(r->end > e)) {
    RL_FAIL("The last element of a tree range must be greater than the last element of removing range.");
    return;
  }
  // Splits one range in two: [1,40] without 14-18 becomes [1,13] and [19,40]. The tail must be
  // copied before r->end is overwritten. The strict checks above keep e + 1 and s - 1 from
  // wrapping.
  range tail{e + 1, r->end};
  r->end = s - 1;
  // The tail belongs directly after x, so its position is built from x and the next node, null if
  // x is the last, without another search.
  low_rbtree_position after{x, nullptr};
  low_rbtree_node* next = x;
  low_rbtree_next(&next);
  after.successor = next;
  bv_rbtree_insert_at(l->tree, &after, &tail);
}

void bv_range_list_add_list(bv_range_list* l, const bv_range_list* other) {
  bv_range_list_check(other, kCheckMagics);
  for (low_rbtree_node* n = bv_rbtree_first(other->tree); n; low_rbtree_next(&n)) {
    bv_range_list_add(l, range_of(n)->start, range_of(n)->end);
  }
}

// Looking at one range is enough because touching ranges are merged: a fully covered interval
// cannot be spread over two nodes. A reversed interval gives false.
bool bv_range_list_contains(const bv_range_list* l, uint32_t s, uint32_t e) {
  bv_range_list_check(l, kCheckMagics);
  low_rbtree_position p = search(l, s);
  if (!(p.predecessor && p.predecessor == p.successor)) return false;
  return range_of(p.predecessor)->end >= e && s <= e;
}

// An empty other list is contained in every list.
bool bv_range_list_contains_list(const bv_range_list* l, const bv_range_list* other) {
  bv_range_list_check(other, kCheckMagics);
  for (low_rbtree_node* n = bv_rbtree_first(other->tree); n; low_rbtree_next(&n)) {
    if (!bv_range_list_contains(l, range_of(n)->start, range_of(n)->end)) return false;
  }
  return true;
}

uint64_t bv_range_list_total(const bv_range_list* l) {
  bv_range_list_check(l, kCheckMagics);
  // Needs 64 bits: the range 0 to 0xFFFFFFFF alone counts 4294967296 values.
  uint64_t total = 0;
  for (low_rbtree_node* n = bv_rbtree_first(l->tree); n; low_rbtree_next(&n)) {
    total += uint64_t{range_of(n)->end} - range_of(n)->start + 1;
  }
  return total;
}

void bv_range_list_to_array(const bv_range_list* l, bv_array* array) {
  bv_range_list_check(l, kCheckMagics);
  if (bv_array_element_size(array) != 4) {
    RL_FAIL("Array elements wrong size.");
    return;
  }
  for (low_rbtree_node* n = bv_rbtree_first(l->tree); n; low_rbtree_next(&n)) {
    const range* r = range_of(n);
    uint64_t reach = array_get_length(array) + (uint64_t{r->end} - r->start + 1);
    bv_array_set_allocation_step(array, reach);
    // A 32-bit counter would wrap at 0xFFFFFFFF and never leave the loop.
    for (uint64_t v = r->start; v <= r->end; ++v) {
      auto value = static_cast<uint32_t>(v);
      bv_array_append(array, &value);
    }
  }
}

// A value inside a range has that range as its successor too, so one field serves both cases.
void bv_range_list_iterator_start(const bv_range_list* l, uint32_t value, bv_range_list_iterator* iterator) {
  bv_range_list_check(l, kCheckMagics);
  if (iterator == nullptr) {
    RL_FAIL("Iterator is NULL.");
    return;
  }
  *iterator = search(l, value).successor;
}

// The iterator is a bare node pointer already moved to the next range, so that node must stay in
// the list between calls.
bool bv_range_list_iterator_next(const bv_range_list* l, bv_range_list_iterator* iterator, uint32_t* start,
                                 uint32_t* end) {
  bv_range_list_check(l, kCheckMagics);
  if (iterator == nullptr) {
    RL_FAIL("Iterator is NULL.");
    return false;
  }
  if (*iterator == nullptr) {
    *start = *end = 0;
    return false;
  }
  *start = range_of(*iterator)->start;
  *end = range_of(*iterator)->end;
  low_rbtree_next(iterator);
  return true;
}
