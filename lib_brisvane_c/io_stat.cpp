/*
 * Keeps I/O counters in a record guarded by a magic number at each end. The add functions return
 * at once on NULL, then check the magics and do relaxed atomic adds, either directly or through
 * add_pair. The getters all go through get, which does not tolerate NULL. A record must pass
 * through iostat_init or iostat_create before use, and after iostat_finalise its changed magics
 * make further use fail the check.
 */
#include "lib_brisvane_c/io_stat.h"

#include <new>

#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"

namespace {

using Counter = std::atomic<uint64_t> bv_io_stat::*;

// The counters in record order; reset and accumulate walk this list.
constexpr Counter kCounters[] = {
    &bv_io_stat::opens,           &bv_io_stat::reads,
    &bv_io_stat::read_bytes,      &bv_io_stat::seeks,
    &bv_io_stat::writes,          &bv_io_stat::size_changes,
    &bv_io_stat::written_bytes,   &bv_io_stat::size_change_bytes,
    &bv_io_stat::allocated_bytes, &bv_io_stat::new_allocations,
    &bv_io_stat::extended_allocations, &bv_io_stat::released_bytes,
    &bv_io_stat::releases,        &bv_io_stat::unused_allocation_bytes,
};

// Relaxed order is enough to lose no add, but it orders nothing between two counters. Callers
// check the record first.
void add(bv_io_stat* stat, Counter counter, uint64_t amount) {
  (stat->*counter).fetch_add(amount, std::memory_order_relaxed);
}

uint64_t get(const bv_io_stat* stat, Counter counter) {
  iostat_check(stat);
  return (stat->*counter).load(std::memory_order_relaxed);
}

// Adds count and bytes, or nothing when bytes is 0.
void add_pair(bv_io_stat* stat, Counter count_field, uint64_t count, Counter bytes_field,
              uint64_t bytes) {
  // NULL must be sorted out before iostat_check, which would stop the process on it.
  if (stat == nullptr) return;
  // The check comes before the test for 0 bytes, so a finalised record is caught even when there
  // is nothing to add.
  iostat_check(stat);
  if (bytes == 0) return;
  add(stat, bytes_field, bytes);
  add(stat, count_field, count);
}

}  // namespace

// The magics are the first and last fields, so an overwrite running in from either end of the
// record is likely to change one of them.
void iostat_check(const bv_io_stat* stat) {
  if (stat == nullptr) BV_FAIL("iostat_check: NULL.");
  if (stat->magic1 != IOSTAT_MAGIC1) BV_FAIL("iostat_check: MAG1");
  if (stat->magic2 != IOSTAT_MAGIC2) BV_FAIL("iostat_check: MAG2");
}

// Does not check the old magics, because the memory may never have been initialised. iostat_reset
// is the variant for a live record.
void iostat_init(bv_io_stat* stat) {
  if (stat == nullptr) return;
  stat->magic1 = IOSTAT_MAGIC1;
  for (Counter c : kCounters) (stat->*c).store(0, std::memory_order_relaxed);
  stat->magic2 = IOSTAT_MAGIC2;
  iostat_check(stat);
}

bv_io_stat* iostat_create() {
  void* memory = mem_alloc(sizeof(bv_io_stat));
  // mem_alloc gives raw memory; placement new starts the lifetime of the atomics in it.
  // iostat_destroy mirrors this with an explicit destructor call before mem_free.
  auto* stat = new (memory) bv_io_stat;
  iostat_init(stat);
  return stat;
}

// Leaves the counters alone and changes the magics, so a second finalise fails with MAG1.
void iostat_finalise(bv_io_stat* stat) {
  if (stat == nullptr) return;
  iostat_check(stat);
  stat->magic1 = IOSTAT_DEAD_MAGIC1;
  stat->magic2 = IOSTAT_DEAD_MAGIC2;
}

void iostat_destroy(bv_io_stat* stat) {
  iostat_finalise(stat);
  if (stat == nullptr) return;
  stat->~bv_io_stat();
  mem_free(stat);
}

// Counters are cleared one after another; an add from another thread in the meantime may survive
// in one counter and be lost in another.
void iostat_reset(bv_io_stat* stat) {
  if (stat == nullptr) return;
  iostat_check(stat);
  for (Counter c : kCounters) (stat->*c).store(0, std::memory_order_relaxed);
}

void iostat_add_opens(bv_io_stat* stat, uint64_t count) {
  if (stat == nullptr) return;
  iostat_check(stat);
  add(stat, &bv_io_stat::opens, count);
}

void iostat_add_seeks(bv_io_stat* stat, uint64_t count) {
  if (stat == nullptr) return;
  iostat_check(stat);
  add(stat, &bv_io_stat::seeks, count);
}

// Unlike add_pair, this counts the operation even when bytes is 0, so a read that returned nothing
// still raises reads.
void iostat_add_reads(bv_io_stat* stat, uint64_t count, uint64_t bytes) {
  if (stat == nullptr) return;
  iostat_check(stat);
  add(stat, &bv_io_stat::reads, count);
  add(stat, &bv_io_stat::read_bytes, bytes);
}

void iostat_add_writes(bv_io_stat* stat, uint64_t count, uint64_t bytes) {
  if (stat == nullptr) return;
  iostat_check(stat);
  add(stat, &bv_io_stat::writes, count);
  add(stat, &bv_io_stat::written_bytes, bytes);
}

void iostat_add_size_changes(bv_io_stat* stat, uint64_t count, uint64_t bytes) {
  add_pair(stat, &bv_io_stat::size_changes, count, &bv_io_stat::size_change_bytes, bytes);
}

void iostat_add_new_allocations(bv_io_stat* stat, uint64_t count, uint64_t bytes) {
  add_pair(stat, &bv_io_stat::new_allocations, count, &bv_io_stat::allocated_bytes, bytes);
}

// Shares allocated_bytes with iostat_add_new_allocations: 4096 new and 1024 extended bytes give
// 5120, while the two counts stay apart.
void iostat_add_extended_allocations(bv_io_stat* stat, uint64_t count, uint64_t bytes) {
  add_pair(stat, &bv_io_stat::extended_allocations, count, &bv_io_stat::allocated_bytes, bytes);
}

void iostat_add_releases(bv_io_stat* stat, uint64_t count, uint64_t bytes) {
  add_pair(stat, &bv_io_stat::releases, count, &bv_io_stat::released_bytes, bytes);
}

// A negative amount becomes its value modulo 2^64, and the wrapping add then subtracts: 1000 plus
// (2^64 - 400) leaves 600. Going below 0 wraps to a huge value.
void iostat_add_unused_allocation(bv_io_stat* stat, int64_t amount) {
  if (stat == nullptr) return;
  iostat_check(stat);
  add(stat, &bv_io_stat::unused_allocation_bytes, static_cast<uint64_t>(amount));
}

// The source is left unchanged. Each value is loaded before it is added, so passing one record as
// both arguments doubles it.
void iostat_accumulate(bv_io_stat* target, const bv_io_stat* source) {
  if (target == nullptr || source == nullptr) return;
  iostat_check(target);
  iostat_check(source);
  for (Counter c : kCounters) add(target, c, (source->*c).load(std::memory_order_relaxed));
}

// This getter and those below read one counter at a time, so two calls in a row may straddle
// another thread's update.
uint64_t iostat_get_opens(const bv_io_stat* s) { return get(s, &bv_io_stat::opens); }
uint64_t iostat_get_reads(const bv_io_stat* s) { return get(s, &bv_io_stat::reads); }
uint64_t iostat_get_read_bytes(const bv_io_stat* s) { return get(s, &bv_io_stat::read_bytes); }
uint64_t iostat_get_seeks(const bv_io_stat* s) { return get(s, &bv_io_stat::seeks); }
uint64_t iostat_get_writes(const bv_io_stat* s) { return get(s, &bv_io_stat::writes); }
uint64_t iostat_get_size_changes(const bv_io_stat* s) { return get(s, &bv_io_stat::size_changes); }
uint64_t iostat_get_written_bytes(const bv_io_stat* s) { return get(s, &bv_io_stat::written_bytes); }
uint64_t iostat_get_size_change_bytes(const bv_io_stat* s) {
  return get(s, &bv_io_stat::size_change_bytes);
}
uint64_t iostat_get_allocated_bytes(const bv_io_stat* s) {
  return get(s, &bv_io_stat::allocated_bytes);
}
uint64_t iostat_get_new_allocations(const bv_io_stat* s) {
  return get(s, &bv_io_stat::new_allocations);
}
uint64_t iostat_get_extended_allocations(const bv_io_stat* s) {
  return get(s, &bv_io_stat::extended_allocations);
}
uint64_t iostat_get_released_bytes(const bv_io_stat* s) {
  return get(s, &bv_io_stat::released_bytes);
}
uint64_t iostat_get_releases(const bv_io_stat* s) { return get(s, &bv_io_stat::releases); }
uint64_t iostat_get_unused_allocation_bytes(const bv_io_stat* s) {
  return get(s, &bv_io_stat::unused_allocation_bytes);
}
