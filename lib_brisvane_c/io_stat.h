// I/O statistics: fourteen 64-bit counters of file operations and bytes,
// kept per file or per structure and handed to the I/O-counting wrappers.
//
// Every add operation accepts NULL and then does nothing, so counting is
// optional at each call site. Counters are updated with atomic adds: one
// object may be shared by every thread working on a structure, without a
// lock. A reader may see one operation's count and bytes half updated; the
// values are statistics, not invariants. Reset and accumulate are not
// atomic as a whole. Values wrap modulo 2^64.
#pragma once

#include <atomic>
#include <cstdint>

struct bv_io_stat {
  uint32_t magic1;
  std::atomic<uint64_t> opens;
  std::atomic<uint64_t> reads;
  std::atomic<uint64_t> read_bytes;
  std::atomic<uint64_t> seeks;
  std::atomic<uint64_t> writes;
  std::atomic<uint64_t> size_changes;
  std::atomic<uint64_t> written_bytes;
  std::atomic<uint64_t> size_change_bytes;
  std::atomic<uint64_t> allocated_bytes;
  std::atomic<uint64_t> new_allocations;
  std::atomic<uint64_t> extended_allocations;
  std::atomic<uint64_t> released_bytes;
  std::atomic<uint64_t> releases;
  std::atomic<uint64_t> unused_allocation_bytes;
  uint32_t magic2;
};

inline constexpr uint32_t IOSTAT_MAGIC1 = 0xEED9C232u;
inline constexpr uint32_t IOSTAT_MAGIC2 = 0xEA67E99Au;
inline constexpr uint32_t IOSTAT_DEAD_MAGIC1 = 0x11263DCDu;
inline constexpr uint32_t IOSTAT_DEAD_MAGIC2 = 0x15981665u;

// Stops the process on NULL or a bad magic.
void iostat_check(const bv_io_stat* stat);

// Initialise an embedded record (all counters 0); nothing for NULL.
void iostat_init(bv_io_stat* stat);
// Allocate and initialise; free with iostat_destroy.
bv_io_stat* iostat_create();
// Write the after-finalise magics; nothing for NULL.
void iostat_finalise(bv_io_stat* stat);
void iostat_destroy(bv_io_stat* stat);
// Every counter to 0; nothing for NULL.
void iostat_reset(bv_io_stat* stat);

void iostat_add_opens(bv_io_stat* stat, uint64_t count);
void iostat_add_seeks(bv_io_stat* stat, uint64_t count);
void iostat_add_reads(bv_io_stat* stat, uint64_t count, uint64_t bytes);
void iostat_add_writes(bv_io_stat* stat, uint64_t count, uint64_t bytes);
// The next four add nothing at all when bytes is 0.
void iostat_add_size_changes(bv_io_stat* stat, uint64_t count, uint64_t bytes);
void iostat_add_new_allocations(bv_io_stat* stat, uint64_t count, uint64_t bytes);
void iostat_add_extended_allocations(bv_io_stat* stat, uint64_t count, uint64_t bytes);
void iostat_add_releases(bv_io_stat* stat, uint64_t count, uint64_t bytes);
// A negative amount lowers the counter.
void iostat_add_unused_allocation(bv_io_stat* stat, int64_t amount);
// target += source, counter by counter; nothing when either is NULL.
void iostat_accumulate(bv_io_stat* target, const bv_io_stat* source);

// Readers; the object must not be NULL.
uint64_t iostat_get_opens(const bv_io_stat* stat);
uint64_t iostat_get_reads(const bv_io_stat* stat);
uint64_t iostat_get_read_bytes(const bv_io_stat* stat);
uint64_t iostat_get_seeks(const bv_io_stat* stat);
uint64_t iostat_get_writes(const bv_io_stat* stat);
uint64_t iostat_get_size_changes(const bv_io_stat* stat);
uint64_t iostat_get_written_bytes(const bv_io_stat* stat);
uint64_t iostat_get_size_change_bytes(const bv_io_stat* stat);
uint64_t iostat_get_allocated_bytes(const bv_io_stat* stat);
uint64_t iostat_get_new_allocations(const bv_io_stat* stat);
uint64_t iostat_get_extended_allocations(const bv_io_stat* stat);
uint64_t iostat_get_released_bytes(const bv_io_stat* stat);
uint64_t iostat_get_releases(const bv_io_stat* stat);
uint64_t iostat_get_unused_allocation_bytes(const bv_io_stat* stat);
