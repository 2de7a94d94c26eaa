/*
 * Divides a memory range owned by the caller into equal frames and hands them out in runs, keeping
 * its own records outside that range. A bitmap tells which frames are taken, a hash table tells
 * how long a live run is, and a counter mirrors the set bits; allocating and freeing update the
 * three together. Freeing and size queries go through the run table and so accept just the first
 * address of a run, while iteration reads the bitmap and visits single frames.
 */
#include "lib_brisvane_c/mem_slab.h"

#include <cstring>

#include "lib_brisvane_c/bv_bitmap.h"
#include "lib_brisvane_c/hash_table.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"

namespace {

constexpr uint32_t kMagic1 = 0x669691F3, kMagic2 = 0xCEBE578E;
// Failure result of index_of; make also refuses it as a frame count.
constexpr uint64_t kNone = ~0ULL;

}  // namespace

// The run table maps a run's first frame index to its length in frames.
// A run's entry is removed when the run is freed, so only live run starts
// are found (a stale entry would let the free of an inner frame of a later,
// longer run pass for a run start and release part of it).
struct mem_slab {
  uint32_t magic1;
  unsigned char* base;
  uint64_t size;
  uint64_t frame_size;
  bv_bitmap* bits;  // set = allocated
  uint64_t frame_count;
  // Equals the number of set bits in the bitmap; the full check compares the two.
  uint64_t allocated;
  hash_table* runs;
  uint32_t magic2;
};

namespace {

mem_slab* make(void* base, uint64_t size, uint64_t frame_size, bool try_only) {
  if (frame_size == 0) {
    BV_FAIL("Frame size 0.");
    return nullptr;
  }
  // Rounds down: 100 bytes in frames of 64 give one frame, and bytes 64 to 99 are never handed
  // out.
  uint64_t count = size / frame_size;
  if (count == 0 || count == kNone) {
    BV_FAIL("Frame count invalid.");
    return nullptr;
  }
  auto* s = static_cast<mem_slab*>(try_only ? mem_try_alloc(sizeof(mem_slab)) : mem_alloc(sizeof(mem_slab)));
  if (s == nullptr) return nullptr;
  s->bits = bv_bitmap_create(count);
  s->runs = hash_table_create(HASH_TABLE_LINEAR, 16, sizeof(uint64_t), sizeof(uint64_t));
  s->magic1 = kMagic1;
  s->base = static_cast<unsigned char*>(base);
  s->size = size;
  s->frame_size = frame_size;
  s->frame_count = count;
  s->allocated = 0;
  s->magic2 = kMagic2;
  // Confirms that the new bitmap starts with no bit set, as allocated = 0 claims.
  mem_slab_check(s, kMemSlabCheckFull);
  return s;
}

// Rounds down to the frame that holds address, so an inner address is accepted here; run_at makes
// the exact test.
uint64_t index_of(const mem_slab* s, const void* address) {
  if (!mem_slab_contains(s, address)) {
    BV_FAIL("Invalid slab frame: %p.", address);
    return kNone;
  }
  return static_cast<uint64_t>(static_cast<const unsigned char*>(address) - s->base) / s->frame_size;
}

// Length of the run that starts exactly at address, 0 when none does.
uint64_t run_at(const mem_slab* s, const void* address, uint64_t* first) {
  *first = index_of(s, address);
  if (*first == kNone) return 0;
  // Multiplying back exposes an inner address: offset 70 with 64-byte frames gives index 1, but 1
  // * 64 is not 70.
  if (*first * s->frame_size != static_cast<uint64_t>(static_cast<const unsigned char*>(address) - s->base)) return 0;
  void* value = hash_table_lookup(s->runs, first);
  if (value == nullptr) return 0;
  uint64_t n;
  memcpy(&n, value, sizeof n);
  return n;
}

}  // namespace

// Quick mode tests the two marks at the ends of the struct; full mode also counts the whole
// bitmap, so the frequent calls use quick.
void mem_slab_check(const mem_slab* slab, int mode) {
  BV_ASSERT(slab != nullptr, "Is NULL.");
  BV_ASSERT(slab->magic1 == kMagic1, "MAG1.");
  BV_ASSERT(slab->magic2 == kMagic2, "MAG2.");
  if (mode == kMemSlabCheckFull) {
    uint64_t bits = bv_bitmap_count(slab->bits);
    BV_ASSERT(bits == slab->allocated, "Allocated frame count is wrong: %lu vs. %lu.",
              static_cast<unsigned long>(slab->allocated), static_cast<unsigned long>(bits));
  }
}

mem_slab* mem_slab_create(void* base, uint64_t size, uint64_t frame_size) { return make(base, size, frame_size, false); }
mem_slab* mem_slab_try_create(void* base, uint64_t size, uint64_t frame_size) { return make(base, size, frame_size, true); }
mem_slab* mem_slab_create_from_block(const mem_block_desc* block, uint64_t frame_size) {
  return make(block->base, block->size, frame_size, false);
}

// With frames still allocated it reports a failure and leaves the slab intact and usable. The
// caller's range itself is not freed, just described in block.
void mem_slab_destroy(mem_slab* slab, mem_block_desc* block) {
  mem_slab_check(slab, kMemSlabCheckFull);
  if (slab->allocated != 0) {
    BV_FAIL("Destroying slab with %lu allocated frame(s).", static_cast<unsigned long>(slab->allocated));
    return;
  }
  if (block != nullptr) {
    block->base = slab->base;
    block->size = slab->size;
  }
  // Clearing the marks makes a stale pointer fail mem_slab_check for as long as the freed memory
  // keeps these values.
  slab->magic1 = 0;
  slab->magic2 = 0;
  bv_bitmap_destroy(slab->bits);
  hash_table_destroy(slab->runs);
  mem_free(slab);
}

void* mem_slab_alloc(mem_slab* slab, uint64_t n) {
  mem_slab_check(slab, kMemSlabCheckQuick);
  // A cheap early exit. Enough free frames in total does not mean a fit, since they may be
  // scattered, so the bitmap search still decides.
  if (n == 0 || n > slab->frame_count - slab->allocated) return nullptr;
  uint64_t first = 0;
  if (!bv_bitmap_find_run(slab->bits, false, n, &first)) return nullptr;
  bv_bitmap_set_range(slab->bits, first, n);
  slab->allocated += n;
  hash_table_insert(slab->runs, &first, &n);
  return slab->base + first * slab->frame_size;
}

void* mem_slab_alloc_bytes(mem_slab* slab, uint64_t bytes) {
  mem_slab_check(slab, kMemSlabCheckQuick);
  // With 64-byte frames, 65 bytes give (65 + 63) / 64 = 2 frames; 0 bytes give 0 frames and
  // therefore NULL.
  return mem_slab_alloc(slab, (bytes + slab->frame_size - 1) / slab->frame_size);
}

uint64_t mem_slab_free(mem_slab* slab, void* address) {
  mem_slab_check(slab, kMemSlabCheckQuick);
  if (!mem_slab_contains(slab, address)) {
    BV_FAIL("Invalid slab frame: %p.", address);
    return 0;
  }
  uint64_t first = 0;
  uint64_t n = run_at(slab, address, &first);
  if (n == 0) {
    BV_FAIL("Frame not found.");
    return 0;
  }
  // Cross-checks the run table against the bitmap before either is changed.
  if (bv_bitmap_count_range(slab->bits, first, n) != n) {
    BV_FAIL("Frame not allocated.");
    return 0;
  }
  bv_bitmap_clear_range(slab->bits, first, n);
  slab->allocated -= n;
  hash_table_remove(slab->runs, &first);
  return n;
}

// Reports whole frames, not the bytes once asked for: a 65-byte request in 64-byte frames gives
// 128.
uint64_t mem_slab_run_bytes(mem_slab* slab, const void* address) {
  mem_slab_check(slab, kMemSlabCheckQuick);
  uint64_t first = 0;
  uint64_t n = run_at(slab, address, &first);
  if (n == 0) {
    BV_FAIL("Frame not found.");
    return 0;
  }
  return n * slab->frame_size;
}

void* mem_slab_next_allocated(mem_slab* slab, const void* frame) {
  mem_slab_check(slab, kMemSlabCheckQuick);
  uint64_t i = 0;
  if (frame != nullptr) {
    uint64_t at = index_of(slab, frame);
    if (at == kNone) return nullptr;
    // Just the index of frame matters, so iteration may go on from a frame that was freed
    // meanwhile.
    i = at + 1;
  }
  if (i >= slab->frame_count) return nullptr;
  uint64_t found = 0;
  if (!bv_bitmap_find_in_range(slab->bits, true, i, slab->frame_count - i, &found)) return nullptr;
  BV_ASSERT(found != kNone, "Invalid frame found.");
  return slab->base + found * slab->frame_size;
}

// The end is exclusive, and leftover bytes behind the last whole frame count as inside although no
// run can start there.
bool mem_slab_contains(const mem_slab* slab, const void* address) {
  const auto* a = static_cast<const unsigned char*>(address);
  return a >= slab->base && a < slab->base + slab->size;
}

uint64_t mem_slab_size(const mem_slab* slab) { return slab->size; }
uint64_t mem_slab_frame_size(const mem_slab* slab) { return slab->frame_size; }
uint64_t mem_slab_frame_count(const mem_slab* slab) { return slab->frame_count; }
uint64_t mem_slab_free_frames(const mem_slab* slab) { return slab->frame_count - slab->allocated; }
uint64_t mem_slab_allocated_frames(const mem_slab* slab) { return slab->allocated; }
