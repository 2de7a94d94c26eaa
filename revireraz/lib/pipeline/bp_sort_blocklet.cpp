/*
 * Builds sort entries and orders arrays of them through one shared path: each array sort hands its
 * comparator to a helper that checks the element size before sorting. The comparators only read
 * the entries and keep no state, so an array can be sorted again by another order.
 */
#include "revireraz/lib/pipeline/bp_sort_blocklet.h"

#include <algorithm>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"

namespace {

template <typename T>
int order(T x, T y) {
  // Compares rather than subtracts: for the unsigned values 1 and 0x80000001 a difference narrowed
  // to int could carry the wrong sign.
  return x < y ? -1 : x > y ? 1 : 0;
}

const bp_sort_blocklet_t& entry(const void* p) { return *static_cast<const bp_sort_blocklet_t*>(p); }

void sort(bv_array* entries, bv_array_compare_fn compare) {
  // The comparators cast each element to a full entry, so smaller elements would be read past
  // their end.
  if (bv_array_element_size(entries) != sizeof(bp_sort_blocklet_t)) BV_FAIL("Invalid array size.");
  bv_array_sort(entries, compare);
}

}  // namespace

void bp_sort_blocklet_init(bp_sort_blocklet_t* e, uint32_t cluster, uint64_t hash_word, uint32_t position,
                           uint64_t blocklet) {
  e->hash_word = hash_word;
  e->cluster = cluster;
  e->position = position;
  // A walk that groups must set its key after this call.
  e->group = 0;
  e->blocklet = blocklet;
}

int bp_sort_blocklet_by_position(const void* a, const void* b) {
  const bp_sort_blocklet_t& x = entry(a);
  const bp_sort_blocklet_t& y = entry(b);
  if (int c = order(x.position, y.position)) return c;
  if (int c = order(x.cluster, y.cluster)) return c;
  return order(x.hash_word, y.hash_word);
}

int bp_sort_blocklet_by_position_ordinal(const void* a, const void* b) {
  const bp_sort_blocklet_t& x = entry(a);
  const bp_sort_blocklet_t& y = entry(b);
  if (int c = order(x.position, y.position)) return c;
  return order(x.blocklet, y.blocklet);
}

int bp_sort_blocklet_by_ordinal(const void* a, const void* b) { return order(entry(a).blocklet, entry(b).blocklet); }

// The swapped operands make the order descending: groups 3 and 1 give -1.
int bp_sort_blocklet_by_item_desc(const void* a, const void* b) { return order(entry(b).group, entry(a).group); }

void bp_sort_blocklet_array_by_position(bv_array* entries) { sort(entries, bp_sort_blocklet_by_position); }
void bp_sort_blocklet_array_by_position_ordinal(bv_array* entries) {
  sort(entries, bp_sort_blocklet_by_position_ordinal);
}
void bp_sort_blocklet_array_by_ordinal(bv_array* entries) { sort(entries, bp_sort_blocklet_by_ordinal); }
void bp_sort_blocklet_array_by_item_desc(bv_array* entries) { sort(entries, bp_sort_blocklet_by_item_desc); }

uint64_t bp_sort_blocklet_fit_count(uint64_t count, uint64_t memory_size) {
  uint64_t fit = std::max<uint64_t>(1, mem_allocated_size(memory_size) / sizeof(bp_sort_blocklet_t));
  // The cap comes after the floor of 1, so a count of 0 gives 0.
  return std::min(fit, count);
}
