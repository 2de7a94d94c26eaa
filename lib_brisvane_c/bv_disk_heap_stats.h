// Statistics of one disk heap: 21 atomic 64-bit counters that its reads,
// writes, free-list work and stores add to, and a distribution of the
// number of block spans that data lists of 10 blocks or more take (8
// buckets, bucket min(floor(log2 spans), 7)). Every heap owns one from its
// creation to its destruction; the "DISK HEAP STATISTICS" report prints it
// (bv_disk_heap_print_statistics).
//
// Thread rule: safe for concurrent use; counters are atomic and the minimum
// and maximum counters move by compare-and-swap.
#pragma once

#include <cstdint>

struct bv_disk_heap_stats;

enum bv_disk_heap_counter : uint32_t {
  BV_DH_HEADER_WRITE_REQUESTS = 0,
  BV_DH_HEADER_WRITES = 1,
  BV_DH_HEADER_READS = 2,
  BV_DH_FLUSHES = 3,
  BV_DH_ARRAY_SECOND_DISTANCE = 4,
  BV_DH_ARRAY_STORES = 5,
  BV_DH_READS = 6,
  BV_DH_READ_BYTES = 7,
  BV_DH_WRITES = 8,
  BV_DH_WRITE_BYTES = 9,
  BV_DH_FREE_LIST_READS = 10,
  BV_DH_FREE_LIST_WRITES = 11,
  BV_DH_ALLOCATIONS = 12,
  BV_DH_BLOCKS_REQUESTED = 13,
  BV_DH_BLOCKS_GRANTED = 14,
  BV_DH_ALLOCATIONS_IN_FULL = 15,
  BV_DH_RECORDED_LISTS = 16,
  BV_DH_RECORDED_BLOCKS = 17,
  BV_DH_RECORDED_SPANS = 18,
  BV_DH_MIN_SPANS = 19,
  BV_DH_MAX_SPANS = 20,
};

inline constexpr uint32_t BV_DISK_HEAP_COUNTERS = 21;
inline constexpr uint32_t BV_DISK_HEAP_BUCKETS = 8;
// Data lists of fewer blocks are not recorded in the distribution.
inline constexpr uint64_t BV_DISK_HEAP_RECORD_THRESHOLD = 10;

// All counters and buckets 0. Free with bv_disk_heap_stats_destroy.
bv_disk_heap_stats* bv_disk_heap_stats_create();
void bv_disk_heap_stats_destroy(bv_disk_heap_stats* stats);
void bv_disk_heap_stats_check(const bv_disk_heap_stats* stats);
void bv_disk_heap_stats_add(bv_disk_heap_stats* stats, uint32_t counter, uint64_t value);
uint64_t bv_disk_heap_stats_get(const bv_disk_heap_stats* stats, uint32_t counter);
uint32_t bv_disk_heap_stats_bucket(const bv_disk_heap_stats* stats, uint32_t bucket);
// Records a data list of `blocks` blocks in `spans` spans (nothing below
// the threshold).
void bv_disk_heap_stats_record_data_list(bv_disk_heap_stats* stats, uint64_t blocks, uint64_t spans);
// The counter's label in the report.
const char* bv_disk_heap_stats_label(uint32_t counter);
