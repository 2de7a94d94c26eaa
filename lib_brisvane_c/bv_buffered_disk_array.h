// Buffered disk arrays: aligned writes and an optional read-ahead cache on
// an open disk array.
//
// For each member file the record remembers the bytes of the last partial
// fixup-alignment unit (A bytes) it wrote; the next write into that unit is
// widened down to the unit's start and carries those bytes along, so that a
// stream of small appends goes out as aligned writes without reading
// anything back. A remembered unit is used only while it still ends its
// member file: once the file was written past it another way, it may be
// stale. With A = 0 nothing is remembered and every write covers exactly
// its blocks. Writes with flags 1 pad the last unit with the caller's
// pattern where the member file holds nothing yet.
//
// Read flags: 0 reads directly, without the lock or the cache; 2 reads
// under the lock through the cache. Write flags: 0 plain, 1 padded.
//
// Thread rule: writes, cached reads, cache drops and the memory report hold
// the record's mutex ("Buffered disk array mutex (PATH)."), taken before the
// disk array's growth mutex; flag-0 reads take no lock. Destroying the
// record leaves the disk array open.
#pragma once

#include <cstddef>
#include <cstdint>

struct bv_disk_array;
struct bv_io_stat;
struct error_stack;
struct bv_buffered_disk_array;

// One element of a vectored write: count blocks at data.
struct bv_buffered_disk_array_run {
  const void* data;
  uint32_t block_count;
};

// Over an open disk array; cache_blocks 0 switches the cache off.
bv_buffered_disk_array* bv_buffered_disk_array_create(bv_disk_array* array, uint32_t cache_blocks,
                                                      uint32_t fixup_alignment);
void bv_buffered_disk_array_destroy(bv_buffered_disk_array* buffered);
// The pattern stays the caller's and must outlive its use.
void bv_buffered_disk_array_set_padding(bv_buffered_disk_array* buffered, const uint8_t* pattern, uint32_t length);
[[nodiscard]] error_stack* bv_buffered_disk_array_read_blocks(bv_buffered_disk_array* buffered, bv_io_stat* stat,
                                                              int flags, uint64_t first, uint64_t count,
                                                              bool* short_read, void* destination);
[[nodiscard]] error_stack* bv_buffered_disk_array_write_blocks(bv_buffered_disk_array* buffered, bv_io_stat* stat,
                                                               int flags, uint64_t first, uint64_t count,
                                                               const void* source);
[[nodiscard]] error_stack* bv_buffered_disk_array_write_vector(bv_buffered_disk_array* buffered, bv_io_stat* stat,
                                                               int flags, uint64_t first,
                                                               const bv_buffered_disk_array_run* runs,
                                                               size_t run_count);
[[nodiscard]] error_stack* bv_buffered_disk_array_sync(bv_buffered_disk_array* buffered);
void bv_buffered_disk_array_drop_cache(bv_buffered_disk_array* buffered);
bv_disk_array* bv_buffered_disk_array_get_disk_array(const bv_buffered_disk_array* buffered);
uint64_t bv_buffered_disk_array_get_allocated_blocks(const bv_buffered_disk_array* buffered);
uint64_t bv_buffered_disk_array_memory_size(bv_buffered_disk_array* buffered);
