/*
 * Adds aligned writes and a block cache to an open disk array. A write gathers its blocks in a
 * temporary buffer without the lock, then under the mutex has remembered tail bytes merged in,
 * sends the buffer to the array and brings tails and cache up to date. A cached read takes its
 * leading blocks from the cache, fetches the rest and may keep the fetched buffer as the new
 * cache. Both hold the mutex across the disk transfer, so that cache and tails change in step with
 * the member files.
 */
#include "lib_brisvane_c/bv_buffered_disk_array.h"

#include <cstring>
#include <new>
#include <vector>

#include "lib_brisvane_c/bv_array_file.h"
#include "lib_brisvane_c/bv_disk_array.h"
#include "lib_brisvane_c/bv_disk_array_buffer.h"
#include "lib_brisvane_c/bv_disk_array_i.h"
#include "lib_brisvane_c/bv_mutex.h"
#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_aligned.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/rope.h"

namespace {

constexpr uint32_t kMagic1 = 0x2C6783B4u;
constexpr uint32_t kMagic2 = 0x6460A9E3u;
// Bitwise complements of the live values, written on destruction, so that check() rejects a record
// carrying them.
constexpr uint32_t kDeadMagic1 = 0xD3987C4Bu;
constexpr uint32_t kDeadMagic2 = 0x9B9F561Cu;

constexpr uint32_t kMemoryAlignment = 4096;

// The last unit written to one member file. Length 0 means nothing is remembered, which is the
// state after creation.
struct Tail {
  uint64_t offset;  // member-file offset of the remembered unit
  uint32_t length;  // remembered bytes, at most A
  uint8_t* bytes;   // A bytes
};

}  // namespace

struct bv_buffered_disk_array {
  // The two magic numbers enclose the other fields, so check() can notice an overwrite from either
  // end.
  uint32_t magic1;
  // Like file_count and cache_blocks, set on creation and not changed afterwards, so it is read
  // without the mutex.
  uint32_t fixup;  // A
  bv_mutex* mutex;
  bv_disk_array* array;
  // One entry for each member file, or empty when A is 0.
  std::vector<Tail> tails;      // guarded by mutex
  bv_disk_array_buffer* cache;  // guarded by mutex
  // Borrowed from the caller; guarded by mutex together with its length. Null until set_padding is
  // called, which padded writes require.
  const uint8_t* pattern;
  uint32_t pattern_length;
  uint32_t cache_blocks;
  uint32_t file_count;
  uint32_t magic2;
};

namespace {

void check(const bv_buffered_disk_array* d) {
  if (d == nullptr) BV_FAIL("Buffered disk array is NULL.");
  if (d->magic1 != kMagic1) BV_FAIL("Buffered disk array MAG1.");
  if (d->magic2 != kMagic2) BV_FAIL("Buffered disk array MAG2.");
}

// Caller holds the mutex or is the last user of the record. Resetting the pointer makes a second
// call harmless and sends the next cached read to disk.
void drop_cache_locked(bv_buffered_disk_array* d) {
  if (d->cache != nullptr) bv_disk_array_buffer_destroy(d->cache);
  d->cache = nullptr;
}

// The write path shared by whole-block and vectored writes; caller holds
// the mutex.
error_stack* bv_buffered_disk_array_write_buffer(bv_buffered_disk_array* d, bv_io_stat* stat, bool padding,
                                                 bv_disk_array_buffer* buffer) {
  if (padding && d->pattern == nullptr) BV_FAIL("If padding, pad sequence must be non-NULL.");
  for (uint32_t f = 0; f < d->file_count; ++f) {
    // With A = 0 there are no entries to index, so an empty tail stands in. Otherwise t is a copy
    // whose bytes pointer still refers to the remembered unit.
    const Tail& t = d->tails.empty() ? Tail{0, 0, nullptr} : d->tails[f];
    // A unit written past since is stale: its bytes may no longer be those
    // on disk.
    bool current = t.length != 0 &&
                   t.offset + t.length == bv_array_file_length(bv_disk_array_member(d->array, f));
    bv_disk_array_buffer_fixup(buffer, f, t.offset, current ? t.bytes : nullptr, current ? t.length : 0,
                               padding ? d->pattern : nullptr, d->pattern_length);
  }
  if (padding) bv_disk_array_clip_buffer_padding(d->array, buffer);
  error_stack* error = bv_disk_array_write_buffer(d->array, stat, buffer);
  if (error != nullptr) {
    // Some blocks may have reached the disk before the failure, so cached copies can no longer be
    // relied on to match it.
    drop_cache_locked(d);
    return error;
  }
  if (d->fixup != 0) {
    for (uint32_t f = 0; f < d->file_count; ++f) {
      uint64_t o = 0;
      uint64_t l = 0;
      uint8_t* p = bv_disk_array_buffer_get_file_region(buffer, f, &o, &l);
      if (l == 0) continue;
      // Start of the unit holding the last byte. With A = 4096, o = 4096 and l = 6144 the last
      // byte is 10239, so g = 8192 and 2048 bytes are remembered. Without the - 1, a region ending
      // on a unit boundary would give g = o + l and a length of 0 instead of the full last unit.
      uint64_t g = (o + l - 1) / d->fixup * d->fixup;
      // For o = 6144 and l = 1024, g is 4096: the bytes from 4096 to 6143 are not in this buffer,
      // so the unit cannot be remembered from its start.
      if (g < o) continue;  // a view inside a unit whose start it lacks
      uint64_t length = o + l - g;
      // Guards the copy below, since t.bytes has room for A bytes.
      if (length > d->fixup) BV_FAIL("Must not copy more data than the fixup alignment size.");
      Tail& t = d->tails[f];
      t.offset = g;
      t.length = static_cast<uint32_t>(length);
      std::memcpy(t.bytes, p + (g - o), length);
    }
  }
  // Overwrites blocks the cache already holds, so later cached reads see the new data; blocks
  // outside it are not added. This has to follow the successful write, or the cache could show
  // data that never reached the disk.
  if (d->cache != nullptr) {
    uint64_t first = 0;
    uint32_t count = 0;
    bv_disk_array_buffer_get_range(buffer, &first, &count);
    uint32_t B = bv_disk_array_get_block_size(d->array);
    for (uint64_t n = first; n < first + count; ++n) {
      if (bv_disk_array_buffer_contains(d->cache, n)) {
        std::memcpy(bv_disk_array_buffer_block(d->cache, n), bv_disk_array_buffer_block(buffer, n), B);
      }
    }
  }
  return nullptr;
}

void check_write_flags(int flags) {
  if (flags != 0 && flags != 1) BV_FAIL("Invalid flags value (%d).", flags);
}

}  // namespace

bv_buffered_disk_array* bv_buffered_disk_array_create(bv_disk_array* array, uint32_t cache_blocks,
                                                      uint32_t fixup_alignment) {
  // Placement new constructs the vector but leaves the plain fields uninitialised, so each of them
  // is assigned below.
  auto* d = new (mem_alloc(sizeof(bv_buffered_disk_array))) bv_buffered_disk_array;
  d->magic1 = kMagic1;
  d->fixup = fixup_alignment;
  d->mutex = bv_mutex_create_printf(kBvMutexRankNone, "Buffered disk array mutex (%s).",
                                    rope_data_const(bv_disk_array_get_name(array)));
  d->array = array;
  d->file_count = bv_disk_array_get_file_count(array);
  if (fixup_alignment != 0) {
    for (uint32_t f = 0; f < d->file_count; ++f) {
      d->tails.push_back(Tail{0, 0, static_cast<uint8_t*>(mem_aligned_alloc(fixup_alignment, 64))});
    }
  }
  d->cache = nullptr;
  d->pattern = nullptr;
  d->pattern_length = 0;
  d->cache_blocks = cache_blocks;
  d->magic2 = kMagic2;
  return d;
}

void bv_buffered_disk_array_destroy(bv_buffered_disk_array* d) {
  check(d);
  // Done without taking the mutex: no other thread may still be using the record. The mutex is
  // freed further down.
  drop_cache_locked(d);
  for (Tail& t : d->tails) mem_aligned_free(t.bytes);
  bv_mutex_destroy_free(d->mutex);
  d->magic1 = kDeadMagic1;
  d->magic2 = kDeadMagic2;
  // Frees the vector's storage, which mem_free alone would not do.
  d->~bv_buffered_disk_array();
  mem_free(d);
}

void bv_buffered_disk_array_set_padding(bv_buffered_disk_array* d, const uint8_t* pattern, uint32_t length) {
  check(d);
  if (pattern == nullptr) BV_FAIL("Padding sequence must not be NULL.");
  if (length == 0) BV_FAIL("Sequence length must not be zero.");
  bv::MutexLock hold(d->mutex);
  d->pattern = pattern;
  d->pattern_length = length;
}

error_stack* bv_buffered_disk_array_read_blocks(bv_buffered_disk_array* d, bv_io_stat* stat, int flags,
                                                uint64_t first, uint64_t count, bool* short_read,
                                                void* destination) {
  check(d);
  if (flags != 0 && flags != 2) BV_FAIL("Invalid flags value (%d).", flags);
  const uint32_t B = bv_disk_array_get_block_size(d->array);
  auto* out = static_cast<uint8_t*>(destination);
  bool cached = flags == 2;
  // Held until the fetched buffer is stored as the cache; otherwise a write could slip in between
  // and leave old blocks in it.
  if (cached) bv_mutex_lock(d->mutex);
  uint64_t from_cache = 0;
  if (cached && d->cache != nullptr) {
    // Stops at the first block not in the cache. With blocks 10 to 17 cached, a read of 6 blocks
    // from 15 copies three and leaves start = 18 and remaining = 3. Cached blocks after a gap are
    // read from disk again.
    while (from_cache < count && bv_disk_array_buffer_contains(d->cache, first + from_cache)) {
      std::memcpy(out + from_cache * B, bv_disk_array_buffer_block(d->cache, first + from_cache), B);
      ++from_cache;
    }
  }
  // Also taken for count 0, which therefore succeeds without touching the disk.
  if (from_cache == count) {
    *short_read = false;
    if (cached) bv_mutex_unlock(d->mutex);
    return nullptr;
  }
  uint64_t start = first + from_cache;
  uint64_t remaining = count - from_cache;
  // A remainder larger than the cache size gets a buffer of its own, and the present cache is
  // kept.
  bool one_off = !cached || d->cache_blocks == 0 || remaining > d->cache_blocks;
  bv_disk_array_buffer* buffer = nullptr;
  if (one_off) {
    buffer = bv_disk_array_buffer_create_for_read(d->array, start, static_cast<uint32_t>(remaining), kMemoryAlignment,
                                                  d->fixup);
  } else {
    // Its useful blocks have already been copied out, so it can go before the replacement is
    // allocated. In the example above, with a cache size of 8, blocks 18 to 25 are fetched
    // although three are wanted.
    drop_cache_locked(d);
    buffer = bv_disk_array_buffer_create_for_read(d->array, start, d->cache_blocks, kMemoryAlignment, d->fixup);
  }
  error_stack* error = bv_disk_array_read_buffer(d->array, stat, buffer, short_read);
  if (error == nullptr) {
    for (uint64_t i = 0; i < remaining; ++i) {
      std::memcpy(out + (from_cache + i) * B, bv_disk_array_buffer_block(buffer, start + i), B);
    }
  }
  // After a failed refill the cache stays empty. The caller's destination may then already hold
  // the blocks taken from the cache, but none from the failed read.
  if (one_off || error != nullptr) {
    bv_disk_array_buffer_destroy(buffer);
  } else {
    d->cache = buffer;
  }
  if (cached) bv_mutex_unlock(d->mutex);
  if (error != nullptr && *short_read) {
    BV_FAIL("bv_buffered_disk_array_read_blocks() cannot return a short read and an error at the same time.");
  }
  return error;
}

error_stack* bv_buffered_disk_array_write_blocks(bv_buffered_disk_array* d, bv_io_stat* stat, int flags,
                                                 uint64_t first, uint64_t count, const void* source) {
  check(d);
  check_write_flags(flags);
  bv_buffered_disk_array_run run = {source, static_cast<uint32_t>(count)};
  return bv_buffered_disk_array_write_vector(d, stat, flags, first, &run, 1);
}

error_stack* bv_buffered_disk_array_write_vector(bv_buffered_disk_array* d, bv_io_stat* stat, int flags,
                                                 uint64_t first, const bv_buffered_disk_array_run* runs,
                                                 size_t run_count) {
  check(d);
  check_write_flags(flags);
  // Stops a padded write before any block is copied. The lock can be released again because the
  // pattern, once set, is not reset to null.
  if (flags == 1) {
    bv::MutexLock hold(d->mutex);
    if (d->pattern == nullptr) BV_FAIL("If padding, pad sequence must be non-NULL.");
  }
  uint64_t count = 0;
  for (size_t i = 0; i < run_count; ++i) count += runs[i].block_count;
  // An empty write succeeds without creating a buffer, though a padded one still needs a pattern.
  if (count == 0) return nullptr;
  const uint32_t B = bv_disk_array_get_block_size(d->array);
  bv_disk_array_buffer* buffer =
      bv_disk_array_buffer_create(d->array, first, static_cast<uint32_t>(count), kMemoryAlignment, d->fixup);
  uint64_t n = first;
  for (size_t i = 0; i < run_count; ++i) {
    // n runs on across the runs while k restarts in each: with first = 10 and runs of 2 and 3
    // blocks, the second run fills blocks 12 to 14 and n ends at 15.
    for (uint32_t k = 0; k < runs[i].block_count; ++k, ++n) {
      std::memcpy(bv_disk_array_buffer_block(buffer, n), static_cast<const uint8_t*>(runs[i].data) + uint64_t{k} * B,
                  B);
    }
  }
  if (n != first + count) BV_FAIL("Must iterate over each block.");
  error_stack* error = nullptr;
  {
    // Taken after the copying, so other writers and cached readers do not wait for it.
    bv::MutexLock hold(d->mutex);
    error = bv_buffered_disk_array_write_buffer(d, stat, flags == 1, buffer);
  }
  bv_disk_array_buffer_destroy(buffer);
  return error;
}

// Needs neither mutex nor flush of its own: a write hands its buffer to the disk array before it
// returns, so no data waits in this record.
error_stack* bv_buffered_disk_array_sync(bv_buffered_disk_array* d) {
  check(d);
  return bv_disk_array_sync(d->array);
}

void bv_buffered_disk_array_drop_cache(bv_buffered_disk_array* d) {
  check(d);
  bv::MutexLock hold(d->mutex);
  drop_cache_locked(d);
}

bv_disk_array* bv_buffered_disk_array_get_disk_array(const bv_buffered_disk_array* d) {
  check(d);
  return d->array;
}

uint64_t bv_buffered_disk_array_get_allocated_blocks(const bv_buffered_disk_array* d) {
  check(d);
  return bv_disk_array_get_allocated_blocks(d->array);
}

uint64_t bv_buffered_disk_array_memory_size(bv_buffered_disk_array* d) {
  check(d);
  bv::MutexLock hold(d->mutex);
  // Tail bytes come to A for each member file, such as 3 * 4096 = 12288, and to 0 when A is 0. The
  // vector counts with its capacity, since that is what it has allocated.
  uint64_t total = uint64_t{d->file_count} * d->fixup + sizeof(bv_buffered_disk_array) +
                   d->tails.capacity() * sizeof(Tail);
  if (d->cache != nullptr) total += bv_disk_array_buffer_memory_size(d->cache);
  return total;
}
