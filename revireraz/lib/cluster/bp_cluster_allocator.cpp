/*
 * Hands out cluster numbers and takes them back. A number that is out stays in the marked range
 * list, which is passed to the reuse table whenever it is asked for another number. Numbers given
 * back with keep go on a bounded stack, still marked, and allocation takes from that stack before
 * it asks the table. A return may also name a fill number, which is remembered so that a later
 * allocation can offer it beside its batch. One mutex covers the marks, the stack and the fill
 * list, and the virtual methods only forward to the free functions. Numbers must all be back
 * before destroy.
 */
#include "revireraz/lib/cluster/bp_cluster_allocator.h"

#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/bv_range_list.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/bp_wrapper.h"
#include "revireraz/lib/cluster/bp_cluster_reuse_table.h"

namespace {

constexpr uint32_t kMagic1 = 0xe9620f78;
constexpr uint32_t kMagic2 = 0xd728640f;
// The dead values are the bitwise complements of the live ones; destroy writes them, so neither
// magic matches any more.
constexpr uint32_t kDead1 = 0x169df087;
constexpr uint32_t kDead2 = 0x28d79bf0;
constexpr uint32_t kNoLimit = 0xFFFFFFFFu;

}  // namespace

struct bp_cluster_allocator : bp::ClusterAllocator {
  // The log argument is dropped, and tag is passed on as the reuse table's mode.
  error_stack* set_reusable(bv_log*, uint32_t number, bool reusable, uint32_t tag) override {
    return bp_cluster_allocator_set_reusable(this, number, reusable, tag);
  }
  error_stack* allocate(uint32_t n, uint32_t* fill, bv_array* numbers) override {
    return bp_cluster_allocator_allocate(this, n, fill, numbers);
  }
  void give_back(uint32_t fill, const bv_array* numbers, bool keep) override {
    bp_cluster_allocator_return(this, fill, numbers, keep);
  }
  void free_number(uint32_t number, bool keep) override { bp_cluster_allocator_free(this, number, keep); }
  error_stack* check_reusable(bv_log*, uint32_t number, bool reusable) override {
    return bp_cluster_allocator_check_reusable(this, number, reusable);
  }

  // magic1 and magic2 bracket the other fields, so an overwrite running in from either end trips
  // the check.
  uint32_t magic1 = kMagic1;
  bp_cluster_reuse_table* reuse = nullptr;
  bv_log* log = nullptr;
  bv_mutex* mutex = nullptr;
  uint32_t maximum = kNoLimit;
  bv_range_list* marked = nullptr;  // guarded by mutex, as everything below
  bv_array* fill_list = nullptr;
  // A stack of numbers nobody holds but which are still marked.
  std::vector<uint32_t> freed;  // at most BP_CLUSTER_ALLOCATOR_FREED_SLOTS
  uint32_t magic2 = kMagic2;
};

namespace {

void Mark(bp_cluster_allocator* a, uint32_t n) { bv_range_list_add(a->marked, n, n); }
void Unmark(bp_cluster_allocator* a, uint32_t n) { bv_range_list_remove(a->marked, n, n); }
bool Marked(bp_cluster_allocator* a, uint32_t n) { return bv_range_list_contains(a->marked, n, n); }

// The caller holds the mutex. A kept number stays marked, so it can come back only through the
// freed stack; once the stack is full, keep has no effect and the number is unmarked.
void Release(bp_cluster_allocator* a, uint32_t n, bool keep) {
  if (keep && a->freed.size() < BP_CLUSTER_ALLOCATOR_FREED_SLOTS)
    a->freed.push_back(n);
  else
    Unmark(a, n);
}

// The element is read as a uint32_t, so the array must have 4-byte elements.
uint32_t Number(const bv_array* numbers, uint64_t i) { return *static_cast<uint32_t*>(bv_array_element(numbers, i)); }

}  // namespace

void bp_cluster_allocator_check(const bp_cluster_allocator* a) {
  if (a == nullptr) BV_FAIL("Cluster allocator is NULL.");
  if (a->magic1 != kMagic1) BV_FAIL("Magic1.");
  if (a->magic2 != kMagic2) BV_FAIL("Magic2.");
}

error_stack* bp_cluster_allocator_create(bp_cluster_allocator** out, bp::ClusterTable* table, bp_statistics_t* stats,
                                         bv_log* log, const bp_settings_t* settings) {
  *out = nullptr;
  bv_mutex* mutex = nullptr;
  if (error_stack* e = bp_wrapper_create_mutex(&mutex, "cluster allocator mutex")) {
    errstack_add(e, "Error creating mutex.");
    return e;
  }
  bp_cluster_reuse_table* reuse = nullptr;
  if (error_stack* e = bp_cluster_reuse_table_create(&reuse, table, stats, log, settings)) {
    // Only the mutex exists at this point, so it is all there is to undo.
    bv_mutex_destroy_free(mutex);
    return e;
  }
  auto* a = new bp_cluster_allocator();
  a->mutex = mutex;
  a->reuse = reuse;
  a->log = log;
  a->maximum = static_cast<uint32_t>(bp_settings_get_int(settings, 60));
  a->marked = bv_range_list_create();
  a->fill_list = bv_array_create_with_capacity(4, 1024);
  a->freed.reserve(BP_CLUSTER_ALLOCATOR_FREED_SLOTS);
  // Marks everything above the maximum as taken: with a maximum of 99, 100 and up are marked.
  // Without a limit this must be skipped, because maximum + 1 would wrap to 0 and mark every
  // number.
  if (a->maximum != kNoLimit) bv_range_list_add(a->marked, a->maximum + 1, kNoLimit);
  *out = a;
  return nullptr;
}

error_stack* bp_cluster_allocator_destroy(bp_cluster_allocator* a) {
  bp_cluster_allocator_check(a);
  // The limit range and the parked numbers are marks the allocator made for itself. They come off
  // first, so that whatever remains is a number some caller still holds.
  if (a->maximum != kNoLimit) bv_range_list_remove(a->marked, a->maximum + 1, kNoLimit);
  for (uint32_t n : a->freed) Unmark(a, n);
  if (bv_range_list_total(a->marked) != 0) BV_FAIL("Clusters are still allocated.");
  error_stack* e = bp_cluster_reuse_table_destroy(a->reuse);
  bv_range_list_destroy(a->marked);
  bv_array_destroy(a->fill_list);
  bv_mutex_destroy_free(a->mutex);
  a->magic1 = kDead1;
  a->magic2 = kDead2;
  delete a;
  // An error from the reuse table is handed on, but the allocator is gone either way.
  return e;
}

// The port is the allocator itself, so it lives only until destroy.
bp::ClusterAllocator* bp_cluster_allocator_port(bp_cluster_allocator* a) {
  bp_cluster_allocator_check(a);
  return a;
}

error_stack* bp_cluster_allocator_allocate(bp_cluster_allocator* a, uint32_t n, uint32_t* fill, bv_array* numbers) {
  bp_cluster_allocator_check(a);
  if (n == 0) BV_FAIL("Asked to allocate 0 clusters.");
  if (numbers == nullptr) BV_FAIL("Cluster number array is NULL.");
  if (bv_array_element_size(numbers) != 4) BV_FAIL("Cluster number array elements are wrong type.");
  // Held to the end, so that finding a number and marking it are one step and two callers cannot
  // get the same one.
  bv::MutexLock hold(a->mutex);
  *fill = 0;
  uint64_t before = array_get_length(numbers);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t number = 0;
    if (!a->freed.empty()) {
      number = a->freed.back();  // still marked
      a->freed.pop_back();
    } else {
      if (error_stack* e = bp_cluster_reuse_table_next(a->reuse, a->marked, &number)) {
        // Takes back only what this call appended; entries the caller already had stay. Numbers
        // popped from the freed stack are unmarked too, not pushed back.
        for (uint64_t k = array_get_length(numbers); k > before; --k) Unmark(a, Number(numbers, k - 1));
        bv_array_remove_range(numbers, before, array_get_length(numbers) - before);
        return e;
      }
      Mark(a, number);
    }
    bv_array_append(numbers, &number);
  }
  uint64_t fills = array_get_length(a->fill_list);
  if (array_get_length(numbers) != 0 && fills != 0) {
    uint32_t first = Number(numbers, 0);
    uint64_t chosen = 0;
    uint32_t candidate = Number(a->fill_list, 0);
    for (uint64_t i = 1; i < fills; ++i) {
      uint32_t entry = Number(a->fill_list, i);
      // Moves to a larger entry as long as it does not exceed the batch's first number: with
      // entries 20, 50, 90 and first 60, the choice goes from 20 to 50 and stays there.
      if (candidate == 0 || (entry > candidate && entry <= first)) {
        candidate = entry;
        chosen = i;
      }
    }
    bv_array_remove(a->fill_list, chosen);
    // The entry has left the list whatever happens here. A number still marked, held by a caller
    // or parked on the freed stack, is not offered, and fill stays 0, meaning none.
    if (candidate != 0 && !Marked(a, candidate)) {
      *fill = candidate;
      Mark(a, candidate);
    }
  }
  return nullptr;
}

void bp_cluster_allocator_return(bp_cluster_allocator* a, uint32_t fill, const bv_array* numbers, bool keep) {
  bp_cluster_allocator_check(a);
  bv::MutexLock hold(a->mutex);
  // Runs backwards so the stack gives the numbers out again in their old order: 5, 6, 7 are pushed
  // as 7, 6, 5 and 5 is popped first.
  for (uint64_t k = array_get_length(numbers); k > 0; --k) {
    uint32_t n = Number(numbers, k - 1);
    // The fill is released below; doing it here as well could park it twice and hand it to two
    // callers.
    if (n != fill) Release(a, n, keep);
  }
  if (fill != 0) {
    Release(a, fill, true);
    bv_array_append(a->fill_list, &fill);
  }
}

// The number must be one the caller holds. Freeing it twice with keep would put it on the stack
// twice.
void bp_cluster_allocator_free(bp_cluster_allocator* a, uint32_t number, bool keep) {
  bp_cluster_allocator_check(a);
  bv::MutexLock hold(a->mutex);
  Release(a, number, keep);
}

error_stack* bp_cluster_allocator_set_reusable(bp_cluster_allocator* a, uint32_t number, bool reusable,
                                               uint32_t mode) {
  bp_cluster_allocator_check(a);
  // Needs no mutex for the allocator's own state: reuse does not change between create and
  // destroy, and no guarded field is read.
  return bp_cluster_reuse_table_set_reusable(a->reuse, number, reusable, mode);
}

error_stack* bp_cluster_allocator_check_reusable(bp_cluster_allocator* a, uint32_t number, bool reusable) {
  bp_cluster_allocator_check(a);
  return bp_cluster_reuse_table_correct(a->reuse, number, reusable);
}

// Also true for numbers parked on the freed stack and for those above the maximum, not just for
// those a caller holds.
bool bp_cluster_allocator_is_marked(bp_cluster_allocator* a, uint32_t number) {
  bp_cluster_allocator_check(a);
  bv::MutexLock hold(a->mutex);
  return Marked(a, number);
}

uint32_t bp_cluster_allocator_freed_count(bp_cluster_allocator* a) {
  bp_cluster_allocator_check(a);
  bv::MutexLock hold(a->mutex);
  return static_cast<uint32_t>(a->freed.size());
}

// The table still belongs to the allocator, which destroys it.
bp_cluster_reuse_table* bp_cluster_allocator_reuse_table(bp_cluster_allocator* a) {
  bp_cluster_allocator_check(a);
  return a->reuse;
}

// Names a single flag, not a combination: 1 gives Skip Reuse, but 3 (1 and 2 together) gives
// Unknown.
const char* bp_cluster_flags_name(uint32_t value) {
  switch (value) {
    case 0: return "Normal";
    case 1: return "Skip Reuse";
    case 2: return "Skipped compaction";
    case 4: return "Skipped compression";
    case 8: return "Skipped dedupe";
    case 16: return "Corrupt";
    case 32: return "Verified";
    case 64: return "RCVOL";
    default: return "Unknown";
  }
}

void bp_cluster_flags_check(uint32_t flags) {
  if (flags & 0x80) BV_FAIL("Unknown cluster flags.");
}

void bp_cluster_flag_check_bit(uint32_t) {}
