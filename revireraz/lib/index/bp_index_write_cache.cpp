/*
 * Buffers the pending changes of one cycle in a single array: new entries grow up from slot 0,
 * deleted ones grow down from the end, and together they may fill the capacity but not pass it. A
 * lookup searches the new side first, then the deleted side, and answers unknown if neither
 * decides. Reset zeroes the counts but not the slots, so entries just merged can still be found
 * until they are overwritten or the next reset comes. Init must come before other use of a cache
 * and finalise after it.
 */
#include "revireraz/lib/index/bp_index_write_cache.h"

#include <algorithm>

#include "lib_brisvane_c/bv_random.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "revireraz/lib/bp_statistics.h"
#include "revireraz/lib/index/bp_index_settings_i.h"

namespace {

constexpr uint32_t kMagic1 = 0xD300AA1A;
constexpr uint32_t kMagic2 = 0xB3F90417;

// Slots below this may hold entries that lookups still find: the current
// new entries and, above them, the ones merged at the last flush.
uint32_t searched_region(const bp_index_write_cache* cache) {
  // After a reset with 5 new entries and 2 more added, the region is 5: slots 0 and 1 are current,
  // 2 to 4 are leftovers.
  uint32_t top = std::max(cache->new_count, cache->previous_new_count);
  // Deleted entries may have grown down over leftovers. With capacity 10 and 7 deleted, the region
  // ends at 3, so a deleted entry is not found as a new one.
  return std::min<uint32_t>(cache->capacity - cache->deleted_count, top);
}

// Both must agree, since one key can occur with several clusters.
bool same(const bp_cycle_entry& e, uint32_t cluster, uint64_t key) { return e.key == key && e.cluster == cluster; }

}  // namespace

uint16_t bp_index_write_cache_max_capacity(const bp_settings_t* settings) {
  return static_cast<uint16_t>(
      bp_index_max_write_cache_capacity(bp_settings_get_int(settings, bp_index_setting::kWriteCacheSize)));
}

uint16_t bp_index_write_cache_capacity(const bp_settings_t* settings, uint32_t cycle) {
  int64_t size = bp_settings_get_int(settings, bp_index_setting::kWriteCacheSize);
  uint64_t q = size > 0 ? static_cast<uint64_t>(size) / 12 : 0;
  uint64_t base = q * 2 / 3;
  bv_random generator;
  // Seeding from the cycle number gives a cycle the same capacity every time for the same setting,
  // while other cycles can get other capacities.
  bv_random_init(&generator, static_cast<uint64_t>(cycle) + 1);
  uint64_t r = bv_random_range(&generator, static_cast<uint32_t>(base + 1));
  bv_random_finalise(&generator);
  uint64_t capacity = base + r - 1;
  // Guards the narrowing below as well, as the maximum is itself a 16-bit value.
  BV_ASSERT(capacity <= bp_index_write_cache_max_capacity(settings), "Out of sync.");
  return static_cast<uint16_t>(capacity);
}

void bp_index_write_cache_init(bp_index_write_cache* cache, const bp_settings_t* settings, uint32_t cycle) {
  cache->magic1 = kMagic1;
  cache->capacity = bp_index_write_cache_capacity(settings, cycle);
  cache->new_count = 0;
  cache->deleted_count = 0;
  cache->previous_new_count = 0;
  // Allocates at least one slot, even for capacity 0. The slots need no clearing: with the counts
  // at zero, none is searched before it has been written.
  cache->entries =
      static_cast<bp_cycle_entry*>(mem_alloc(std::max<size_t>(cache->capacity, 1) * sizeof(bp_cycle_entry)));
  cache->magic2 = kMagic2;
}

void bp_index_write_cache_finalise(bp_index_write_cache* cache) {
  bp_index_write_cache_check(cache);
  mem_free(cache->entries);
  cache->entries = nullptr;
  // Changes both magic numbers, so that a later call on this cache fails its check.
  cache->magic1 = 0x2CFF55E5;
  cache->magic2 = 0x4C06FBE8;
}

void bp_index_write_cache_check(const bp_index_write_cache* cache) {
  BV_ASSERT(cache != nullptr, "Index write cache is NULL.");
  if (cache == nullptr) return;
  BV_ASSERT(cache->magic1 == kMagic1, "Index write cache mag1.");
  BV_ASSERT(cache->new_count + cache->deleted_count <= cache->capacity, "Index write Cache is overfull.");
  BV_ASSERT(cache->magic2 == kMagic2, "Index write cache mag2.");
}

void bp_index_write_cache_add_new(bp_index_write_cache* cache, uint32_t cluster, uint64_t key) {
  bp_index_write_cache_check(cache);
  BV_ASSERT(cluster != BP_CLUSTER_NONE, "Can't add BP_CLUSTER_NONE.");
  BV_ASSERT(cache->new_count + cache->deleted_count < cache->capacity, "Cache is already full.");
  // May overwrite a leftover from before the last reset, which then is no longer found here.
  cache->entries[cache->new_count] = {key, cluster};
  ++cache->new_count;
}

void bp_index_write_cache_add_deleted(bp_index_write_cache* cache, uint32_t cluster, uint64_t key) {
  bp_index_write_cache_check(cache);
  BV_ASSERT(cluster != BP_CLUSTER_NONE, "Can't add BP_CLUSTER_NONE.");
  BV_ASSERT(cache->new_count + cache->deleted_count < cache->capacity, "Cache is already full.");
  uint32_t region = searched_region(cache);
  for (uint32_t i = 0; i < region; ++i) {
    if (!same(cache->entries[i], cluster, key)) continue;
    if (i < cache->new_count) {
      uint32_t last = cache->new_count - 1u;
      // The last new entry fills the gap, because the new entries must stay contiguous from slot
      // 0.
      if (i != last) cache->entries[i] = cache->entries[last];
      // Clearing is needed as well as counting down: the slot can still lie below
      // previous_new_count and would be searched as a leftover.
      cache->entries[last] = {0, 0};
      --cache->new_count;
    } else {
      cache->entries[i] = {0, 0};
    }
    break;
  }
  // Recording a pair once keeps a repeated deletion from using up a second slot.
  if (bp_index_write_cache_is_deleted(cache, cluster, key)) return;
  // Counted first, so the index below is the new slot: with capacity 10 the first deletion goes to
  // slot 9, the next to 8.
  ++cache->deleted_count;
  cache->entries[cache->capacity - cache->deleted_count] = {key, cluster};
}

bool bp_index_write_cache_is_deleted(const bp_index_write_cache* cache, uint32_t cluster, uint64_t key) {
  bp_index_write_cache_check(cache);
  for (uint32_t i = 0; i < cache->deleted_count; ++i) {
    const bp_cycle_entry& e = cache->entries[cache->capacity - cache->deleted_count + i];
    BV_ASSERT(e.cluster != BP_CLUSTER_NONE, "Entry in cache is empty.");
    if (same(e, cluster, key)) return true;
  }
  return false;
}

// Index 0 is the latest deletion, as this side grows downwards. The pointer leads into the cache's
// own array and must not outlive it.
const bp_cycle_entry* bp_index_write_cache_deleted_entry(const bp_index_write_cache* cache, uint32_t i) {
  bp_index_write_cache_check(cache);
  BV_ASSERT(i < cache->deleted_count, "Entry number too high.");
  return &cache->entries[cache->capacity - cache->deleted_count + i];
}

error_stack* bp_index_write_cache_lookup(const bp_index_write_cache* cache, bv_log* log, uint64_t key,
                                         const void* blocklet, bp_match_function match, void* user,
                                         bp_statistics_t* stats, uint32_t* status, uint32_t* cluster) {
  bp_index_write_cache_check(cache);
  *status = BP_PROBE_UNKNOWN;
  *cluster = BP_CLUSTER_NONE;
  uint32_t region = searched_region(cache);
  // Without a match function no candidate can be confirmed, so the new side is skipped and just
  // the deletions can answer.
  for (uint32_t i = 0; i < region && match != nullptr; ++i) {
    const bp_cycle_entry& e = cache->entries[i];
    // Cleared slots have key 0 and would otherwise be offered as candidates when key 0 is looked
    // up.
    if (e.key != key || e.cluster == BP_CLUSTER_NONE) continue;
    bool matched = false;
    error_stack* error = match(user, log, blocklet, e.cluster, &matched);
    // The status is still unknown here, as set at the start.
    if (error != nullptr) return error;
    if (matched) {
      *status = BP_PROBE_FOUND;
      *cluster = e.cluster;
      if (stats != nullptr) bp_statistics_add(stats, log, BP_STAT_WRITE_CACHE_HITS, 1);
      return nullptr;
    }
  }
  // Comes second so that a key deleted under one cluster and added again under another is found,
  // not reported absent.
  for (uint32_t i = 0; i < cache->deleted_count; ++i) {
    if (cache->entries[cache->capacity - cache->deleted_count + i].key != key) continue;
    *status = BP_PROBE_ABSENT;
    if (stats != nullptr) bp_statistics_add(stats, log, BP_STAT_WRITE_CACHE_HITS, 1);
    break;
  }
  return nullptr;
}

const bp_cycle_entry* bp_index_write_cache_get_new(const bp_index_write_cache* cache) {
  bp_index_write_cache_check(cache);
  return cache->new_count != 0 ? cache->entries : nullptr;
}

// Points at the latest deletion; the others follow it up to the end of the array. Null if there
// are none.
const bp_cycle_entry* bp_index_write_cache_get_deleted(const bp_index_write_cache* cache) {
  bp_index_write_cache_check(cache);
  return cache->deleted_count != 0 ? &cache->entries[cache->capacity - cache->deleted_count] : nullptr;
}

uint32_t bp_index_write_cache_new_count(const bp_index_write_cache* cache) {
  bp_index_write_cache_check(cache);
  return cache->new_count;
}

uint32_t bp_index_write_cache_deleted_count(const bp_index_write_cache* cache) {
  bp_index_write_cache_check(cache);
  return cache->deleted_count;
}

uint32_t bp_index_write_cache_count(const bp_index_write_cache* cache) {
  bp_index_write_cache_check(cache);
  return static_cast<uint32_t>(cache->new_count) + cache->deleted_count;
}

bool bp_index_write_cache_has_room(const bp_index_write_cache* cache, uint64_t n) {
  bp_index_write_cache_check(cache);
  // Strictly less, so one slot stays free after n additions: with capacity 10 and 7 used, 2 fit
  // and 3 do not.
  return n + cache->new_count + cache->deleted_count < cache->capacity;
}

bool bp_index_write_cache_is_nearly_full(const bp_index_write_cache* cache) {
  bp_index_write_cache_check(cache);
  // The exact opposite of has_room for one entry: with capacity 10 it turns true at 9 used.
  return static_cast<uint32_t>(cache->new_count) + cache->deleted_count + 1 >= cache->capacity;
}

void bp_index_write_cache_reset(bp_index_write_cache* cache) {
  bp_index_write_cache_check(cache);
  // Must be saved before new_count is zeroed, or the merged entries could not be found any more.
  cache->previous_new_count = cache->new_count;
  cache->new_count = 0;
  cache->deleted_count = 0;
}

uint64_t bp_index_write_cache_memory_size(const bp_index_write_cache* cache) {
  bp_index_write_cache_check(cache);
  // Counts the whole capacity, filled or not: 100 slots of 12 bytes give 1232.
  return static_cast<uint64_t>(cache->capacity) * sizeof(bp_cycle_entry) + 32;
}
