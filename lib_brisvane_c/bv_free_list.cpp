/*
 * Keeps free block indices on a fixed-size stack and moves the surplus into a chain of further
 * lists, each stored in a block that is itself free. A list comes from make, is filled by pushes
 * or from an image, and gives back its newest entry first. When it grows too full,
 * bv_free_list_create_overflow starts a new link; bv_free_list_balance_serialised later reads that
 * link, evens out the two and either writes it back or absorbs it. The list keeps copies of its
 * overflow's counts, so both must change together.
 */
#include "lib_brisvane_c/bv_free_list.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "lib_brisvane_c/block.h"
#include "lib_brisvane_c/bv_endian.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"

namespace {

// bv_free_list_check expects this pair at the two ends of the struct, so a stray write over either
// end is likely to be noticed. Destroying a list swaps in the dead pair.
constexpr uint32_t kMagic1 = 0xDBDB7652u;
constexpr uint32_t kMagic2 = 0xE76F0F4Eu;
constexpr uint32_t kDeadMagic1 = 0x242489ADu;
constexpr uint32_t kDeadMagic2 = 0x1890F0B1u;

constexpr int32_t kCorrupt = 501;
constexpr int32_t kStranded = 502;

}  // namespace

struct bv_free_list {
  uint32_t magic1;
  uint64_t lowest;
  uint64_t highest;
  // Used as a stack: slots 0 to active - 1 are held and the highest of them is popped next. Slots
  // above may keep stale values.
  uint64_t* entries;  // capacity slots
  uint32_t capacity;
  uint32_t active;
  uint64_t overflow_index;  // 0: no overflow
  // Copies of the overflow list's own counts, so fullness can be judged without reading its block.
  // An image that disagrees with them is refused when balancing.
  uint32_t overflow_capacity;
  uint32_t overflow_active;
  uint32_t magic2;
};

namespace {

// Checks nothing itself; callers compare the counts first. A list made with active above 0 holds
// zeros until its slots are filled, as deserialising does.
bv_free_list* make(uint32_t capacity, uint64_t lowest, uint64_t highest, uint32_t active, uint64_t overflow_index,
                   uint32_t overflow_capacity, uint32_t overflow_active) {
  auto* list = static_cast<bv_free_list*>(mem_alloc(sizeof(bv_free_list)));
  list->magic1 = kMagic1;
  list->lowest = lowest;
  list->highest = highest;
  // Capacity 0 still asks for one slot, so the allocator is not given a size of 0.
  list->entries = static_cast<uint64_t*>(mem_alloc(sizeof(uint64_t) * (capacity == 0 ? 1 : capacity)));
  std::memset(list->entries, 0, sizeof(uint64_t) * capacity);
  list->capacity = capacity;
  list->active = active;
  list->overflow_index = overflow_index;
  list->overflow_capacity = overflow_capacity;
  list->overflow_active = overflow_active;
  list->magic2 = kMagic2;
  return list;
}

// Whether any index is held twice, or the list holds its own overflow block.
bool holds_twice(const bv_free_list* list) {
  // Sorting a copy keeps the list's stack order and puts equal indices side by side: 12, 30, 12
  // becomes 12, 12, 30. With the overflow index added, an entry equal to it forms a pair too.
  std::vector<uint64_t> sorted(list->entries, list->entries + list->active);
  if (list->overflow_index != 0) sorted.push_back(list->overflow_index);
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

}  // namespace

// Looks only at the magics and counts, not at the range or uniqueness of entries. The count tests
// let later code compute capacity - active without wrapping.
void bv_free_list_check(const bv_free_list* list) {
  if (list == nullptr) BV_FAIL("Free list is NULL.");
  if (list->magic1 != kMagic1) BV_FAIL("Free list MAG1.");
  if (list->magic2 != kMagic2) BV_FAIL("Free list MAG2.");
  if (list->active > list->capacity) BV_FAIL("Active count to long.");
  if (list->overflow_active > list->overflow_capacity) BV_FAIL("Overflow active count to long.");
}

bv_free_list* bv_free_list_create(uint32_t capacity, uint64_t lowest, uint64_t highest, uint32_t active,
                                  uint64_t overflow_index, uint32_t overflow_capacity, uint32_t overflow_active) {
  if (active > capacity) BV_FAIL("Inconsistent lengths.");
  if (overflow_active > overflow_capacity) BV_FAIL("Inconsistent overflow lengths.");
  return make(capacity, lowest, highest, active, overflow_index, overflow_capacity, overflow_active);
}

bv_free_list* bv_free_list_create_for_size(uint32_t block_size, uint64_t lowest, uint64_t highest) {
  if (block_size < 56) BV_FAIL("Buffer too small.");
  // A 56-byte block gives (56 - 24) / 8 = 4 slots; bytes left over by the division stay unused.
  return make((block_size - BV_FREE_LIST_HEADER_SIZE) / 8, lowest, highest, 0, 0, 0, 0);
}

void bv_free_list_destroy(bv_free_list* list) {
  bv_free_list_check(list);
  list->magic1 = kDeadMagic1;
  list->magic2 = kDeadMagic2;
  mem_free(list->entries);
  mem_free(list);
}

void bv_free_list_serialise(const bv_free_list* list, block_t* block) {
  bv_free_list_check(list);
  // Measured by capacity, not by active entries, because reading the image back demands room for
  // all slots.
  uint64_t needed = BV_FREE_LIST_HEADER_SIZE + 8ull * list->capacity;
  if (block->length < needed) BV_FAIL("Block too small.");
  auto* bytes = static_cast<uint8_t*>(block->address);
  en_put_le(bytes, 4, list->capacity);
  en_put_le(bytes + 4, 4, list->active);
  en_put_le(bytes + 8, 8, list->overflow_index);
  en_put_le(bytes + 16, 4, list->overflow_capacity);
  en_put_le(bytes + 20, 4, list->overflow_active);
  for (uint32_t i = 0; i < list->active; ++i) en_put_le(bytes + 24 + 8ull * i, 8, list->entries[i]);
  // Clears the unused slots as well as the tail, so the block's earlier content does not survive
  // behind the active entries.
  uint64_t used = BV_FREE_LIST_HEADER_SIZE + 8ull * list->active;
  std::memset(bytes + used, 0, block->length - used);
}

error_stack* bv_free_list_deserialise(bv_free_list** out, const block_t* block, uint64_t lowest, uint64_t highest) {
  if (out == nullptr) BV_FAIL("Passed NULL handle.");
  *out = nullptr;
  const auto* bytes = static_cast<const uint8_t*>(block->address);
  if (block->length < BV_FREE_LIST_HEADER_SIZE) {
    return errstack_create(kCorrupt, "Free list creation failed, length error.");
  }
  uint32_t capacity = static_cast<uint32_t>(en_get_le(bytes, 4));
  uint32_t active = static_cast<uint32_t>(en_get_le(bytes + 4, 4));
  uint64_t overflow_index = en_get_le(bytes + 8, 8);
  uint32_t overflow_capacity = static_cast<uint32_t>(en_get_le(bytes + 16, 4));
  uint32_t overflow_active = static_cast<uint32_t>(en_get_le(bytes + 20, 4));
  if (overflow_index > highest) return errstack_create(kCorrupt, "Overflow index too big.");
  if (overflow_index != 0 && overflow_index < lowest) return errstack_create(kCorrupt, "Overflow index too small.");
  // Bounds the stored capacity by the block length before it sizes an allocation and a read loop.
  // It also ensures that destroying the list on a later error passes the count checks.
  if (block->length < BV_FREE_LIST_HEADER_SIZE + 8ull * capacity || active > capacity ||
      overflow_active > overflow_capacity) {
    return errstack_create(kCorrupt, "Free list creation failed, length error.");
  }
  bv_free_list* list = make(capacity, lowest, highest, active, overflow_index, overflow_capacity, overflow_active);
  // Slots past the active count are copied but not range checked; a push overwrites them before
  // they are used.
  for (uint32_t i = 0; i < capacity; ++i) list->entries[i] = en_get_le(bytes + 24 + 8ull * i, 8);
  error_stack* error = nullptr;
  for (uint32_t i = 0; i < active && error == nullptr; ++i) {
    if (list->entries[i] < lowest) error = errstack_create(kCorrupt, "Free list contains entry too low.");
    if (list->entries[i] > highest) error = errstack_create(kCorrupt, "Free list contains entry too high.");
  }
  if (error != nullptr) {
    errstack_add(error, "Free list creation failed, values out of range.");
  } else if (holds_twice(list)) {
    error = errstack_create(kCorrupt, "Free list contains an entry twice.");
    errstack_add(error, "Free list creation failed, values out of range.");
  }
  if (error != nullptr) {
    bv_free_list_destroy(list);
    return error;
  }
  *out = list;
  return nullptr;
}

uint32_t bv_free_list_capacity(const bv_free_list* list) {
  bv_free_list_check(list);
  return list->capacity;
}

uint32_t bv_free_list_active_count(const bv_free_list* list) {
  bv_free_list_check(list);
  return list->active;
}

uint64_t bv_free_list_get_base(const bv_free_list* list) {
  bv_free_list_check(list);
  return list->lowest;
}

uint64_t bv_free_list_get_max_index(const bv_free_list* list) {
  bv_free_list_check(list);
  return list->highest;
}

uint64_t bv_free_list_get_overflow_index(const bv_free_list* list) {
  bv_free_list_check(list);
  return list->overflow_index;
}

uint32_t bv_free_list_get_overflow_capacity(const bv_free_list* list) {
  bv_free_list_check(list);
  return list->overflow_capacity;
}

uint32_t bv_free_list_get_overflow_active_count(const bv_free_list* list) {
  bv_free_list_check(list);
  return list->overflow_active;
}

uint64_t bv_free_list_entry(const bv_free_list* list, uint32_t slot) {
  bv_free_list_check(list);
  BV_ASSERT(slot < list->active, "Free list slot out of range.");
  return list->entries[slot];
}

bool bv_free_list_contains(const bv_free_list* list, uint64_t index) {
  bv_free_list_check(list);
  return std::find(list->entries, list->entries + list->active, index) != list->entries + list->active;
}

bool bv_free_list_is_empty(const bv_free_list* list) {
  bv_free_list_check(list);
  return list->active == 0;
}

// An empty list that names an overflow is not exhausted, even if that overflow has no entries: the
// block holding it is free space too, and a merge brings it back.
bool bv_free_list_is_exhausted(const bv_free_list* list) {
  bv_free_list_check(list);
  return list->active == 0 && list->overflow_index == 0;
}

bool bv_free_list_is_full(const bv_free_list* list) {
  bv_free_list_check(list);
  return list->active == list->capacity;
}

// Sees one link down the chain only, through the counts kept here.
bool bv_free_list_is_completely_full(const bv_free_list* list) {
  bv_free_list_check(list);
  return list->active == list->capacity &&
         (list->overflow_index == 0 || list->overflow_active == list->overflow_capacity);
}

void bv_free_list_add_max_index(bv_free_list* list, uint32_t count) {
  bv_free_list_check(list);
  list->highest += count;
}

error_stack* bv_free_list_set_max_index(bv_free_list* list, uint64_t highest) {
  bv_free_list_check(list);
  // All tests run before highest changes, so a refused call leaves the list as it was. With no
  // overflow the index is 0 and cannot exceed the limit.
  if (list->overflow_index > highest) {
    return errstack_create(kStranded, "Overflow buffer index larger than new free list max index.");
  }
  for (uint32_t i = 0; i < list->active; ++i) {
    if (list->entries[i] > highest) {
      return errstack_create(kStranded, "Existing entry larger than new free list max index.");
    }
  }
  list->highest = highest;
  return nullptr;
}

void bv_free_list_pop(bv_free_list* list, uint64_t* index) {
  bv_free_list_check(list);
  if (index == nullptr) BV_FAIL("NULL index pointer.");
  if (list->active == 0) BV_FAIL("Attempt to pop underflowing free list.");
  *index = list->entries[--list->active];
}

uint32_t bv_free_list_push(bv_free_list* list, uint64_t index) {
  bv_free_list_check(list);
  if (list->active == list->capacity) BV_FAIL("Attempt to push overflowing free list.");
  if (index > list->highest) BV_FAIL("Attempt to add an index higher than allowed.");
  if (index < list->lowest) BV_FAIL("Attempt to add an index lower than allowed.");
  // A block held twice would be handed to two owners.
  if (index == list->overflow_index || bv_free_list_contains(list, index)) {
    BV_FAIL("Attempt to add an index the free list already holds.");
  }
  list->entries[list->active++] = index;
  return list->active;
}

void bv_free_list_push_range(bv_free_list* list, uint64_t first, uint32_t count) {
  for (uint32_t i = count; i > 0; --i) bv_free_list_push(list, first + i - 1);
}

void bv_free_list_transfer(bv_free_list* source, bv_free_list* destination, uint32_t count) {
  bv_free_list_check(source);
  bv_free_list_check(destination);
  // Entries and room are both settled before the first pop, so a transfer does not run short
  // halfway.
  if (source->active < count) BV_FAIL("Transfer too large for source.");
  if (destination->capacity - destination->active < count) BV_FAIL("Transfer too large for destination.");
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t index = 0;
    bv_free_list_pop(source, &index);
    bv_free_list_push(destination, index);
  }
}

void bv_free_list_balance(bv_free_list* list, bv_free_list* overflow, bool* keep) {
  bv_free_list_check(list);
  bv_free_list_check(overflow);
  *keep = true;
  // A and B are the capacities, K and D the active counts of list and overflow. H is the half-full
  // target and M a margin: an overflow that would be left with fewer than M free slots is filled,
  // and one that would be left with fewer than M entries is merged.
  uint32_t A = list->capacity;
  uint32_t K = list->active;
  uint32_t B = overflow->capacity;
  uint32_t D = overflow->active;
  uint32_t H = A / 2;
  uint32_t M = std::min(A / 4, B / 4);
  if (K > H) {
    // E is the surplus, R the overflow's room. With A = B = 16, K = 10 and D = 13, E is 2, R is 3
    // and M is 4; R - E = 1 is below M, so 3 entries move and fill the overflow. R cannot exceed K
    // here, because R < E + M and M <= H.
    uint32_t E = K - H;
    uint32_t R = B - D;
    bv_free_list_transfer(list, overflow, E <= R && R - E >= M ? E : R);
  } else {
    uint32_t N = H - K;
    // D < N is tested first, which keeps D - N from wrapping. K + D < A leaves a slot for the
    // overflow's own block. With A = B = 8, K = 0 and D = 3, N is 4, so the 3 entries and that
    // block all come over.
    if (D < N || (D - N < M && K + D < A)) {
      bv_free_list_transfer(overflow, list, D);
      // Saved and cleared before the push, which refuses the index the list currently names as its
      // overflow. The next link of the chain then takes its place.
      uint64_t home = list->overflow_index;
      list->overflow_index = 0;  // the block is no longer the overflow's
      bv_free_list_push(list, home);
      list->overflow_index = overflow->overflow_index;
      list->overflow_capacity = overflow->overflow_capacity;
      list->overflow_active = overflow->overflow_active;
      *keep = false;
    } else {
      bv_free_list_transfer(overflow, list, N);
    }
  }
  // After a merge the count already describes the next link and must not be replaced by that of
  // the emptied list.
  if (*keep) list->overflow_active = overflow->active;
}

error_stack* bv_free_list_balance_serialised(bv_free_list* list, uint64_t overflow_index, block_t* block,
                                             bool* keep) {
  bv_free_list_check(list);
  if (keep == nullptr) BV_FAIL("NULL keep pointer.");
  if (overflow_index != list->overflow_index) BV_FAIL("Wrong overflow index.");
  *keep = true;
  bv_free_list* overflow = nullptr;
  error_stack* error = bv_free_list_deserialise(&overflow, block, list->lowest, list->highest);
  if (error != nullptr) return error;
  // Disk bytes must not make one block free twice (a push would stop the
  // process): the overflow's entries, its home and its own overflow must all
  // differ from what the list holds.
  bool shared = bv_free_list_contains(overflow, overflow_index) ||
                (overflow->overflow_index != 0 && bv_free_list_contains(list, overflow->overflow_index));
  for (uint32_t i = 0; i < overflow->active && !shared; ++i) shared = bv_free_list_contains(list, overflow->entries[i]);
  // The list is still untouched here, so a refusal leaves it as it was.
  if (shared || overflow->capacity != list->overflow_capacity || overflow->active != list->overflow_active) {
    bv_free_list_destroy(overflow);
    return errstack_create(kCorrupt, "Free list balancing failed, data corrupt.");
  }
  bv_free_list_balance(list, overflow, keep);
  // After a merge the block is an ordinary free entry, so its old image is left alone.
  if (*keep) bv_free_list_serialise(overflow, block);
  bv_free_list_destroy(overflow);
  return nullptr;
}

void bv_free_list_create_overflow(bv_free_list* list, uint32_t block_size, bv_free_list** out) {
  bv_free_list_check(list);
  if (out == nullptr) BV_FAIL("Attempt to create an overflow with a NULL handle.");
  *out = nullptr;
  // Going on takes at least capacity / 2 + 2 entries, 6 for capacity 8. One is spent as the new
  // home and the rest are still above half, so bv_free_list_balance takes its spilling branch and
  // keep stays true.
  if (list->capacity / 2 + 1 >= list->active) return;
  uint64_t home = 0;
  bv_free_list_pop(list, &home);
  bv_free_list* overflow = bv_free_list_create_for_size(block_size, list->lowest, list->highest);
  // The new link takes over the old overflow before the list's own fields are overwritten; the
  // other way round, the rest of the chain would be lost.
  overflow->overflow_index = list->overflow_index;
  overflow->overflow_capacity = list->overflow_capacity;
  overflow->overflow_active = list->overflow_active;
  list->overflow_index = home;
  list->overflow_capacity = overflow->capacity;
  list->overflow_active = 0;
  bool keep = true;
  bv_free_list_balance(list, overflow, &keep);
  if (!keep) BV_FAIL("Unexpected failure to overflow.");
  *out = overflow;
}
