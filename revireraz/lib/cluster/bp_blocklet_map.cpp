/*
 * Stores 64-bit keys with 32-bit cluster numbers in one fixed array of slots, probed linearly from
 * key mod slots. Add, find and remove share one path: check the magics, compute the home slot, let
 * LockRun take the stripes up to the first empty slot, then walk that run while the guard lives.
 * LockRun's result is what lets those walks read and write slots without further locking and end
 * at an empty slot. The walk over the whole table takes all stripes instead, and the count is
 * summed from per-CPU counters without any.
 */
#include "revireraz/lib/cluster/bp_blocklet_map.h"

#include <sched.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_range_lock.h"
#include "lib_brisvane_c/low/low_log.h"
#include "revireraz/lib/bp_wrapper.h"

namespace {

constexpr uint32_t kMagic1 = 0xbc68fafd;
constexpr uint32_t kMagic2 = 0x743f3d7;
constexpr uint32_t kBuilding = 0xf8bc0c28;
constexpr uint32_t kDead1 = 0x43970502;
constexpr uint64_t kStripes = 4096;
constexpr uint32_t kCountersMagic1 = 0xc012ea2;
constexpr uint32_t kCountersMagic2 = 0xf893d4db;
constexpr uint32_t kCountersDead1 = 0xf3fed15d;
constexpr uint32_t kCountersDead2 = 0x76c2b24;

// Two slots in 24 bytes: a (u64, u32) entry costs 12.
struct SlotPair {
  // The clusters sit between the keys so that each field is naturally aligned without padding; a
  // plain struct of u64 and u32 would normally be padded to 16 bytes per entry.
  uint64_t key_even;
  uint32_t cluster_even;
  uint32_t cluster_odd;
  uint64_t key_odd;
};
static_assert(sizeof(SlotPair) == 24, "two slots in 24 bytes");

// Aligned to 64 bytes so that CPUs updating neighbouring counters do not contend for one 64-byte
// cache line.
struct alignas(64) Counter {
  std::atomic<int64_t> value{0};
};

class Counters {
 public:
  Counters() : magic1_(kCountersMagic1), counters_(Threads()), magic2_(kCountersMagic2) {}
  ~Counters() {
    magic1_ = kCountersDead1;
    magic2_ = kCountersDead2;
  }
  void add(int64_t delta) {
    // The CPU number only picks a counter to spread the load. The thread may move before the add,
    // so the add must still be atomic. A failed call (-1) uses counter 0, and the modulo covers
    // CPU numbers beyond the counter count.
    int cpu = sched_getcpu();
    uint64_t i = cpu < 0 ? 0 : static_cast<uint64_t>(cpu) % counters_.size();
    counters_[i].value.fetch_add(delta, std::memory_order_relaxed);
  }
  uint64_t sum() const {
    int64_t total = 0;
    for (const Counter& c : counters_) total += c.value.load(std::memory_order_relaxed);
    // One counter goes negative when a CPU removes more than it added. The total can too, if a
    // reader misses an add on one CPU but sees the matching remove on another: 0 + -1 is reported
    // as 0.
    return total < 0 ? 0 : static_cast<uint64_t>(total);
  }

 private:
  // The platform may report no count: one counter then serves all.
  static size_t Threads() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
  }
  uint32_t magic1_;
  std::vector<Counter> counters_;
  uint32_t magic2_;
};

// Capacity 3 gives 4 slots and 4 gives 6 (5.33 rounded up), so a table filled to a nonzero
// capacity still has an empty slot. Capacity 0 needs one slot because keys are taken modulo the
// slot count.
uint64_t SlotsFor(uint64_t capacity) {
  if (capacity == 0) return 1;
  return static_cast<uint64_t>(std::ceil(static_cast<double>(capacity) / 0.75));
}

}  // namespace

struct bp_blocklet_map {
  uint32_t magic1 = kMagic1;
  uint64_t slots = 0;
  bv::MutexArray stripes{kStripes, "mutex array mutex"};
  Counters entries;
  bv::ArrayWrap* array = nullptr;
  bool owns_array = true;
  uint32_t magic2 = kBuilding;

  SlotPair& pair(uint64_t i) const { return array->data<SlotPair>()[i / 2]; }
  uint32_t cluster(uint64_t i) const {
    const SlotPair& p = pair(i);
    return (i & 1) ? p.cluster_odd : p.cluster_even;
  }
  uint64_t key(uint64_t i) const {
    const SlotPair& p = pair(i);
    return (i & 1) ? p.key_odd : p.key_even;
  }
  // Key and cluster are two separate writes, so the caller must hold the slot's stripe. Two slots
  // of one element may belong to different stripes; that works because they touch different
  // fields.
  void set(uint64_t i, uint64_t k, uint32_t c) const {
    SlotPair& p = pair(i);
    if (i & 1) {
      p.key_odd = k;
      p.cluster_odd = c;
    } else {
      p.key_even = k;
      p.cluster_even = c;
    }
  }
  uint64_t next(uint64_t i) const { return i + 1 == slots ? 0 : i + 1; }
};

namespace {

// Holds the stripes of key's probe run: from its home slot through the
// first empty slot, wrapping past the last slot in ascending stripe order.
void LockRun(const bp_blocklet_map* m, bv::RangeLock* guard, uint64_t home) {
  guard->lock(home);
  for (uint64_t i = home;;) {
    if (m->cluster(i) == 0) return;
    if (i + 1 < m->slots) {
      // The next slot's stripe is taken before the loop reads its cluster.
      guard->extend(++i);
      continue;
    }
    // The run wraps: start again from slot 0, then add [home, last] above.
    guard->release();
    // Asking for slot 0 while still holding the end of the table would break the ascending order,
    // and two wrapping runs could then wait for each other.
    guard->lock(0);
    for (uint64_t j = 0;; guard->extend(++j)) {
      if (j == home) {
        // Every slot but the released ones was full: look at all of them.
        guard->release();
        // Another thread may have emptied a slot while nothing was held, so only a look under all
        // stripes proves the table full. If an empty slot turns up, the caller simply keeps all
        // stripes.
        guard->lock_all();
        for (uint64_t k = 0; k < m->slots; ++k)
          if (m->cluster(k) == 0) return;
        BV_FAIL("Blocklet map hash table must always have an empty slot.");
      }
      if (m->cluster(j) == 0) {
        // With 16 slots, home 14 and slot 1 the first empty one, 0 and 1 are held and 14 to 15 are
        // added here. Changes made to 14 or 15 in between do no harm: a slot emptied there only
        // makes the run shorter than the held range.
        guard->add_wrapping(home);
        return;
      }
    }
  }
}

// Whether x lies in the circular range from a to b, both included.
bool Within(uint64_t x, uint64_t a, uint64_t b) { return a <= b ? (a <= x && x <= b) : (x >= a || x <= b); }

}  // namespace

void bp_blocklet_map_check(const bp_blocklet_map* m) {
  if (m == nullptr) BV_FAIL("Blocklet map is NULL.");
  if (m->magic1 != kMagic1) BV_FAIL("Blocklet map MAG1.");
  if (m->magic2 != kMagic2) BV_FAIL("Blocklet map MAG2.");
}

error_stack* bp_blocklet_map_create(uint64_t capacity, bv_log*, bp_blocklet_map** out) {
  *out = nullptr;
  auto* m = new bp_blocklet_map();
  m->slots = SlotsFor(capacity);
  // Rounds up for an odd slot count: 7 slots take 4 elements, and the spare eighth slot is never
  // reached because probing wraps at slots.
  uint64_t elements = (m->slots + 1) / 2;
  bv_array* slots = bv_array_try_create_zeroed(sizeof(SlotPair), elements);
  if (slots == nullptr) {
    m->magic1 = kDead1;
    delete m;
    return bp_error_create_out_of_memory("DB64CA84", elements * sizeof(SlotPair));
  }
  // Lookups land anywhere in the table from the first one on: its pages are
  // written once here rather than faulted in one at a time during stores.
  std::memset(bv_array_data(slots), 0, elements * sizeof(SlotPair));
  m->array = new bv::ArrayWrap(slots);
  // Set last, so bp_blocklet_map_check rejects a map whose array is not in place yet.
  m->magic2 = kMagic2;
  *out = m;
  return nullptr;
}

// Takes no stripes: the caller must make sure that no other operation is running or will start.
void bp_blocklet_map_destroy(bp_blocklet_map* m) {
  bp_blocklet_map_check(m);
  m->magic1 = kDead1;
  m->magic2 = kBuilding;
  delete m->array;
  delete m;
}

uint64_t bp_blocklet_map_slot_count(const bp_blocklet_map* m) {
  bp_blocklet_map_check(m);
  return m->slots;
}

uint64_t bp_blocklet_map_add(bp_blocklet_map* m, uint64_t key, uint32_t cluster) {
  bp_blocklet_map_check(m);
  if (cluster == 0) BV_FAIL("Invalid cluster number. Must not put the \"empty slot\" value.");
  bv::RangeLock guard(&m->stripes, m->slots);
  uint64_t home = key % m->slots;
  LockRun(m, &guard, home);
  uint64_t same = 0;
  uint64_t i = home;
  for (uint64_t step = 0; step < m->slots; ++step, i = m->next(i)) {
    uint32_t c = m->cluster(i);
    if (c == 0) {
      m->set(i, key, cluster);
      m->entries.add(1);
      return same;
    }
    if (m->key(i) == key) {
      ++same;
      // The return value does not tell this case from an insertion: with only (77, 5) stored,
      // adding (77, 5) again and adding (77, 6) both return 1.
      if (c == cluster) return same;
    }
  }
  BV_FAIL("Blocklet map hash table is full.");
  return 0;
}

uint64_t bp_blocklet_map_find(bp_blocklet_map* m, uint64_t key, bv_array* clusters) {
  bp_blocklet_map_check(m);
  if (clusters != nullptr && bv_array_element_size(clusters) != 4) BV_FAIL("Element size mismatch.");
  bv::RangeLock guard(&m->stripes, m->slots);
  uint64_t home = key % m->slots;
  LockRun(m, &guard, home);
  uint64_t found = 0;
  uint64_t i = home;
  for (uint64_t step = 0; step < m->slots; ++step, i = m->next(i)) {
    uint32_t c = m->cluster(i);
    if (c == 0) return found;
    if (m->key(i) == key) {
      ++found;
      if (clusters != nullptr) bv_array_append(clusters, &c);
    }
  }
  BV_FAIL("Blocklet map hash table is full.");
  return 0;
}

bool bp_blocklet_map_remove(bp_blocklet_map* m, uint64_t key, uint32_t cluster) {
  bp_blocklet_map_check(m);
  if (cluster == 0) BV_FAIL("Invalid cluster number. Cannot remove the \"empty slot\" value.");
  bv::RangeLock guard(&m->stripes, m->slots);
  uint64_t home = key % m->slots;
  LockRun(m, &guard, home);
  uint64_t hole = home;
  bool found = false;
  for (uint64_t step = 0; step < m->slots; ++step, hole = m->next(hole)) {
    uint32_t c = m->cluster(hole);
    if (c == 0) break;
    if (c == cluster && m->key(hole) == key) {
      found = true;
      break;
    }
  }
  if (!found) return false;
  // Emptied before the shifting starts, so the loop below ends here at the latest, even after
  // going all the way round.
  m->set(hole, 0, 0);
  // Move later entries of the run back over the hole when the hole lies on
  // their way from their home.
  uint64_t j = m->next(hole);
  for (uint64_t visited = 0; m->cluster(j) != 0 && visited < m->slots; ++visited, j = m->next(j)) {
    uint64_t h = m->key(j) % m->slots;
    // An entry whose home lies after the hole, up to its own slot, is still reachable and stays.
    // Otherwise the hole would cut it off from its home. With 16 slots, hole 14 and key 30 (home
    // 14) in slot 15, 14 is outside 15..15, so the entry moves to 14 and 15 becomes the new hole.
    if (!Within(h, m->next(hole), j)) {
      m->set(hole, m->key(j), m->cluster(j));
      m->set(j, 0, 0);
      hole = j;
    }
  }
  m->entries.add(-1);
  return true;
}

uint64_t bp_blocklet_map_count(bp_blocklet_map* m) {
  bp_blocklet_map_check(m);
  return m->entries.sum();
}

uint64_t bp_blocklet_map_memory_size(const bp_blocklet_map* m) {
  bp_blocklet_map_check(m);
  return m->array->memory_size() + sizeof(bp_blocklet_map);
}

uint64_t bp_blocklet_map_predict_memory_size(uint64_t capacity) {
  // Creates a real array of the same shape and asks for its size, so the figure agrees with
  // bp_blocklet_map_memory_size, at the price of a short-lived allocation.
  bv_array* probe = bv_array_create_zeroed(sizeof(SlotPair), (SlotsFor(capacity) + 1) / 2);
  uint64_t bytes = bv_array_memory_size(probe);
  bv_array_destroy(probe);
  return bytes + sizeof(bp_blocklet_map);
}

void bp_blocklet_map_for_each(bp_blocklet_map* m, void* context, void (*count)(void* context, uint64_t entries),
                              bool (*entry)(void* context, uint64_t key, uint32_t cluster)) {
  bp_blocklet_map_check(m);
  bv::RangeLock guard(&m->stripes, m->slots);
  guard.lock_all();
  // Exact here, unlike in bp_blocklet_map_count: add and remove update the counters before giving
  // up their stripes, and all stripes are held. The callbacks run under them too, so they must not
  // add, find, remove or walk on this map.
  if (count != nullptr) count(context, m->entries.sum());
  for (uint64_t i = 0; i < m->slots; ++i) {
    uint32_t c = m->cluster(i);
    if (c != 0 && !entry(context, m->key(i), c)) break;
  }
}

namespace bp {

// On success the new wrapper owns the map and destroys it in its destructor.
error_stack* StripedBlockletMapMaker::create(uint64_t entries, bv_log* log, BlockletMap** out) {
  *out = nullptr;
  bp_blocklet_map* map = nullptr;
  if (error_stack* e = bp_blocklet_map_create(entries, log, &map)) return e;
  *out = new StripedBlockletMap(map);
  return nullptr;
}

}  // namespace bp
