// The blocklet map: a concurrent in-memory multimap from a 64-bit blocklet
// key (a hash prefix) to 32-bit cluster numbers, behind the cluster cache
// index. It is sized once for a capacity of entries and never grows: the
// owner keeps its entries below that capacity and replaces the map with a
// larger one (copied with bp_blocklet_map_for_each) to grow it.
//
// Layout: an open-addressing table with linear probing of
// ceil(capacity / 0.75) slots (1 for capacity 0), two slots packed in one
// 24-byte element: key of the even slot (u64), cluster of the even slot
// (u32), cluster of the odd slot (u32), key of the odd slot (u64). A slot is
// empty when its cluster is 0, so 0 is never stored. At least one slot is
// always empty, and every entry lies on the probe run of its key: between
// its home slot (key mod slots) and the first empty slot after it, going
// round the end. Removal shifts later entries of the run back into the
// hole, so no deletion marks are needed.
//
// Concurrency: any number of threads may add, find, remove, count and walk
// at once. Each operation holds the stripes (4096 mutexes, bv::RangeLock)
// covering its key's probe run for its whole duration, always taken in
// ascending order, so operations on unrelated parts of the table run in
// parallel and never deadlock. The entry count lives in per-CPU counters
// summed without a lock, so bp_blocklet_map_count may be momentarily off
// while operations run.
#pragma once

#include <cstdint>

#include "revireraz/lib/cluster/bp_cluster_ports.h"

struct bp_blocklet_map;
struct bv_array;
struct bv_log;
struct error_stack;

// A map for capacity entries; the only failure is the slot array's
// allocation (code 10008, reference DB64CA84), after which *out is NULL.
[[nodiscard]] error_stack* bp_blocklet_map_create(uint64_t capacity, bv_log* log, bp_blocklet_map** out);
void bp_blocklet_map_destroy(bp_blocklet_map* map);
void bp_blocklet_map_check(const bp_blocklet_map* map);
uint64_t bp_blocklet_map_slot_count(const bp_blocklet_map* map);

// Adds (key, cluster) unless that pair is already on the key's probe run;
// returns how many entries with the key the probe passed (the present pair
// included). Cluster 0 stops the process.
uint64_t bp_blocklet_map_add(bp_blocklet_map* map, uint64_t key, uint32_t cluster);
// Appends every cluster stored under key to clusters (4-byte elements; may
// be NULL), in probe order, duplicates kept; returns how many.
uint64_t bp_blocklet_map_find(bp_blocklet_map* map, uint64_t key, bv_array* clusters);
// Removes one (key, cluster) entry; false when there is none.
bool bp_blocklet_map_remove(bp_blocklet_map* map, uint64_t key, uint32_t cluster);
uint64_t bp_blocklet_map_count(bp_blocklet_map* map);
// The slot array's memory plus the map record (stripes and counters are
// not counted).
uint64_t bp_blocklet_map_memory_size(const bp_blocklet_map* map);
// What bp_blocklet_map_memory_size would report for that capacity.
uint64_t bp_blocklet_map_predict_memory_size(uint64_t capacity);
// Holds every stripe for the walk: count (may be NULL) gets the number of
// entries first, then entry gets each occupied slot in ascending slot order
// until it returns false.
void bp_blocklet_map_for_each(bp_blocklet_map* map, void* context, void (*count)(void* context, uint64_t entries),
                              bool (*entry)(void* context, uint64_t key, uint32_t cluster));

namespace bp {

// The map as the cluster cache index's port.
class StripedBlockletMap : public BlockletMap {
 public:
  explicit StripedBlockletMap(bp_blocklet_map* map) : map_(map) {}
  ~StripedBlockletMap() override { bp_blocklet_map_destroy(map_); }
  void insert(uint64_t prefix, uint32_t cluster) override { bp_blocklet_map_add(map_, prefix, cluster); }
  bool remove(uint64_t prefix, uint32_t cluster) override { return bp_blocklet_map_remove(map_, prefix, cluster); }
  uint64_t lookup(uint64_t prefix, bv_array* clusters) override { return bp_blocklet_map_find(map_, prefix, clusters); }
  uint64_t count() override { return bp_blocklet_map_count(map_); }
  uint64_t memory() override { return bp_blocklet_map_memory_size(map_); }
  void for_each(void* context, bool (*visit)(void* context, uint64_t prefix, uint32_t cluster)) override {
    bp_blocklet_map_for_each(map_, context, nullptr, visit);
  }

 private:
  bp_blocklet_map* map_;
};

class StripedBlockletMapMaker : public BlockletMapMaker {
 public:
  error_stack* create(uint64_t entries, bv_log* log, BlockletMap** out) override;
  uint64_t memory_for(uint64_t entries) override { return bp_blocklet_map_predict_memory_size(entries); }
};

}  // namespace bp
