/*
 * Counts disk heap activity in relaxed atomics, so threads add and read without a lock, and a
 * reader taking several values may see them from different moments. Plain events go through the
 * add call; a stored data list goes through the record call, which moves one bucket, three totals
 * and the minimum and maximum. Destroy must not overlap any other use of the block.
 */
#include "lib_brisvane_c/bv_disk_heap_stats.h"

#include <atomic>

#include "lib_brisvane_c/low/low_log.h"

namespace {

// The live pair marks a usable block. Destroy writes the dead pair before releasing the memory,
// and check accepts the live pair alone.
constexpr uint32_t kMagic1 = 0x4F226DAC;
constexpr uint32_t kMagic2 = 0xF0430384;
constexpr uint32_t kDead1 = 0xB0DD9253;
constexpr uint32_t kDead2 = 0x0FBCFC7B;

// Indexed by bv_disk_heap_counter, so the order must follow the enum: entry 19 is the minimum
// because BV_DH_MIN_SPANS is 19. A list with too few entries would still compile and leave null
// pointers at its end.
const char* const kLabels[BV_DISK_HEAP_COUNTERS] = {
    "Number of times a header write has been requested",
    "Number of times a header write has been successfully completed",
    "Number of times a header read has occurred",
    "Number of times the backing file has been flushed",
    "Total bytes between first and second block stored during a block array store",
    "Total number of array stores successfully completed",
    "Number of reads, including header block and free lists",
    "Total actual size of all successful disk heap reads",
    "Number of writes, including the header block and free lists",
    "Total actual size of all successful disk heap writes",
    "Number of times a free list has been successfully read",
    "Number of times a free list has been successfully written",
    "Number of times a free list request has been issued",
    "Total number of blocks requested at each free list request",
    "Total number of blocks granted at each free list request",
    "Number of free list requests that could be satisified in full",
    "Number of data lists considered for block span usage",
    "Total number of disk blocks needed to store the data lists",
    "Total number of block spans used to store the data lists",
    "Minimum number block spans used to store data list",
    "Maximum number of block spans used to store data list",
};

}  // namespace

struct bv_disk_heap_stats {
  uint32_t magic1 = kMagic1;
  std::atomic<uint64_t> counters[BV_DISK_HEAP_COUNTERS] = {};
  std::atomic<uint32_t> buckets[BV_DISK_HEAP_BUCKETS] = {};
  // With magic1 this brackets the arrays, so check can notice a write that ran past either end of
  // them.
  uint32_t magic2 = kMagic2;
};

bv_disk_heap_stats* bv_disk_heap_stats_create() { return new bv_disk_heap_stats; }

void bv_disk_heap_stats_check(const bv_disk_heap_stats* s) {
  BV_ASSERT(s != nullptr, "Disk heap statistics NULL.");
  BV_ASSERT(s->magic1 == kMagic1 && s->magic2 == kMagic2, "Disk heap statistics magic numbers.");
}

void bv_disk_heap_stats_destroy(bv_disk_heap_stats* s) {
  if (s == nullptr) return;
  bv_disk_heap_stats_check(s);
  s->magic1 = kDead1;
  s->magic2 = kDead2;
  delete s;
}

void bv_disk_heap_stats_add(bv_disk_heap_stats* s, uint32_t counter, uint64_t value) {
  BV_ASSERT(counter < BV_DISK_HEAP_COUNTERS, "Disk heap statistics counter out of range.");
  s->counters[counter].fetch_add(value, std::memory_order_relaxed);
}

uint64_t bv_disk_heap_stats_get(const bv_disk_heap_stats* s, uint32_t counter) {
  BV_ASSERT(counter < BV_DISK_HEAP_COUNTERS, "Disk heap statistics counter out of range.");
  return s->counters[counter].load(std::memory_order_relaxed);
}

uint32_t bv_disk_heap_stats_bucket(const bv_disk_heap_stats* s, uint32_t bucket) {
  BV_ASSERT(bucket < BV_DISK_HEAP_BUCKETS, "Disk heap statistics bucket out of range.");
  return s->buckets[bucket].load(std::memory_order_relaxed);
}

void bv_disk_heap_stats_record_data_list(bv_disk_heap_stats* s, uint64_t blocks, uint64_t spans) {
  if (blocks < BV_DISK_HEAP_RECORD_THRESHOLD) return;
  uint32_t bucket = 0;
  // Halving counts floor(log2 spans): 3 becomes 1 in one step, giving bucket 1. The cap stops 300
  // at bucket 7 after seven steps, and 0 or 1 span stays in bucket 0.
  for (uint64_t v = spans; v > 1 && bucket < BV_DISK_HEAP_BUCKETS - 1; v >>= 1) ++bucket;
  s->buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  s->counters[BV_DH_RECORDED_LISTS].fetch_add(1, std::memory_order_relaxed);
  s->counters[BV_DH_RECORDED_BLOCKS].fetch_add(blocks, std::memory_order_relaxed);
  s->counters[BV_DH_RECORDED_SPANS].fetch_add(spans, std::memory_order_relaxed);
  std::atomic<uint64_t>& low = s->counters[BV_DH_MIN_SPANS];
  uint64_t seen = low.load(std::memory_order_relaxed);
  // 0 stands for no minimum yet, so the first nonzero span count replaces it. A failed exchange
  // reloads seen, and the loop ends once the stored minimum is nonzero and no greater than spans.
  while ((seen == 0 || seen > spans) && !low.compare_exchange_weak(seen, spans, std::memory_order_relaxed)) {
  }
  std::atomic<uint64_t>& high = s->counters[BV_DH_MAX_SPANS];
  seen = high.load(std::memory_order_relaxed);
  while (seen < spans && !high.compare_exchange_weak(seen, spans, std::memory_order_relaxed)) {
  }
}

const char* bv_disk_heap_stats_label(uint32_t counter) {
  BV_ASSERT(counter < BV_DISK_HEAP_COUNTERS, "Disk heap statistics counter out of range.");
  return kLabels[counter];
}
