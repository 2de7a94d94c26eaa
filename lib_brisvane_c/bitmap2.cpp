/*
 * Spreads one large bit set over an array of equally sized bv_bitmap chunks. A bit index is split
 * by division into a chunk number and a position inside that chunk, and searches walk the chunks
 * in order. Chunks have their full size even at the end of the set, so the last one may hold
 * padding bits. The limit for callers is therefore the bits field and not the chunk capacity, and
 * resizing has to clear old padding before it becomes visible again.
 */
#include "lib_brisvane_c/bitmap2.h"

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_bitmap.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"

namespace {
constexpr const char* kSrc = "lib_brisvane_c/bitmap2";
#define B2_FAIL(...) bv_assert_failed(kSrc, "", __LINE__, __VA_ARGS__)
constexpr uint32_t kMagic1 = 0xA5CFB5EF;
constexpr uint32_t kMagic2 = 0xA65B67E7;
// The strength value that limits bitmap2_check to the magic numbers. Any other value also checks
// the chunk array, with that value passed on.
constexpr uint32_t kCheckMagics = 0x31EC0A15;
}  // namespace

// Between calls the array holds exactly chunks_for(bits) chunks, which this record owns.
// chunk_size is in bytes and stays fixed after creation, since the position of each bit depends on
// it.
struct bitmap2 {
  uint32_t magic1;
  uint64_t bits;
  bv_array* chunks;  // of bv_bitmap*
  uint64_t chunk_size;
  uint32_t magic2;
};

namespace {

uint64_t chunk_bits(const bitmap2* b) { return b->chunk_size * 8; }
// Rounds up, so 100 bits in chunks of 32 need (100 + 31) / 32 = 4 chunks, and 0 bits need none.
uint64_t chunks_for(const bitmap2* b, uint64_t bits) { return (bits + chunk_bits(b) - 1) / chunk_bits(b); }
uint64_t chunk_count(const bitmap2* b) { return array_get_length(b->chunks); }
// The array element is itself a pointer, so the element address is read through once to reach the
// chunk.
bv_bitmap* chunk(const bitmap2* b, uint64_t k) { return *static_cast<bv_bitmap**>(bv_array_element(b->chunks, k)); }

void add_chunk(bitmap2* b) {
  bv_bitmap* c = bv_bitmap_create(chunk_bits(b));
  bv_array_append(b->chunks, &c);
}

}  // namespace

void bitmap2_check(const bitmap2* b, uint32_t strength) {
  if (b == nullptr) {
    B2_FAIL("Bitmap2 is NULL.");
    return;
  }
  if (b->magic1 != kMagic1) B2_FAIL("Bitmap2 MAG1.");
  if (b->magic2 != kMagic2) B2_FAIL("Bitmap2 MAG2.");
  if (strength != kCheckMagics) bv_array_check(b->chunks, strength);
}

bitmap2* bitmap2_create(uint64_t bits, uint64_t chunk_size_bytes) {
  auto* b = static_cast<bitmap2*>(mem_alloc(sizeof(bitmap2)));
  b->magic1 = kMagic1;
  b->magic2 = kMagic2;
  b->bits = bits;
  // A chunk size of 0 becomes 1 byte, because chunk_bits is used as a divisor.
  b->chunk_size = chunk_size_bytes ? chunk_size_bytes : 1;
  b->chunks = bv_array_create(sizeof(bv_bitmap*));
  for (uint64_t k = chunks_for(b, bits); k > 0; --k) add_chunk(b);
  return b;
}

void bitmap2_destroy(bitmap2* b) {
  bitmap2_check(b, kCheckMagics);
  // The chunks go before the array, which holds the pointers needed to reach them.
  for (uint64_t k = 0; k < chunk_count(b); ++k) bv_bitmap_destroy(chunk(b, k));
  bv_array_destroy(b->chunks);
  b->magic1 = 0x5A304A10;
  b->magic2 = 0x59A49818;
  mem_free(b);
}

void bitmap2_set(bitmap2* b, uint64_t i) {
  bitmap2_check(b, kCheckMagics);
  if (i >= b->bits) {
    B2_FAIL("Bit out of range. Attempt to set bit %lu of %lu.\n", static_cast<unsigned long>(i),
            static_cast<unsigned long>(b->bits));
    return;
  }
  // With chunks of 32 bits, bit 70 is bit 6 of chunk 2.
  bv_bitmap_set(chunk(b, i / chunk_bits(b)), i % chunk_bits(b));
}

void bitmap2_clear(bitmap2* b, uint64_t i) {
  bitmap2_check(b, kCheckMagics);
  if (i >= b->bits) {
    B2_FAIL("Bit out of range. Attempt to clear bit %lu of %lu.\n", static_cast<unsigned long>(i),
            static_cast<unsigned long>(b->bits));
    return;
  }
  bv_bitmap_clear(chunk(b, i / chunk_bits(b)), i % chunk_bits(b));
}

bool bitmap2_test(const bitmap2* b, uint64_t i) {
  bitmap2_check(b, kCheckMagics);
  if (i >= b->bits) {
    B2_FAIL("Bit out of range.");
    return false;
  }
  return bv_bitmap_test(chunk(b, i / chunk_bits(b)), i % chunk_bits(b));
}

bool bitmap2_find(const bitmap2* b, bool value, uint64_t* index) {
  bitmap2_check(b, kCheckMagics);
  // Handled here because bitmap2_find_from asserts on a start of 0 when there are no bits.
  if (b->bits == 0) {
    *index = UINT64_MAX;
    return false;
  }
  return bitmap2_find_from(b, value, 0, index);
}

bool bitmap2_find_from(const bitmap2* b, bool value, uint64_t start, uint64_t* index) {
  bitmap2_check(b, kCheckMagics);
  if (start >= b->bits) {
    B2_FAIL("Bit out of range. Start: %lu Length: %lu.\n", static_cast<unsigned long>(start),
            static_cast<unsigned long>(b->bits));
    return false;
  }
  *index = UINT64_MAX;
  const uint64_t cb = chunk_bits(b);
  for (uint64_t k = start / cb; k * cb < b->bits; ++k) {
    // The start offset applies to the first chunk searched; later chunks are read from their bit
    // 0.
    uint64_t from = k == start / cb ? start % cb : 0;
    uint64_t limit = b->bits - k * cb < cb ? b->bits - k * cb : cb;  // the last chunk ends at the bit count
    if (from >= limit) {
      B2_FAIL("Unexpected underflow error.");
      return false;
    }
    uint64_t at;
    // The range is passed as a start and a length, and the result is relative to the chunk.
    // Searching 100 bits for a set bit from 71 looks at chunk 2 from bit 7, then at the first 4
    // bits of chunk 3, where a hit at 3 gives 96 + 3 = 99.
    if (bv_bitmap_find_in_range(chunk(b, k), value, from, limit - from, &at)) {
      *index = k * cb + at;
      return true;
    }
  }
  return false;
}

uint64_t bitmap2_size(const bitmap2* b) {
  bitmap2_check(b, kCheckMagics);
  return b->bits;
}

void bitmap2_resize(bitmap2* b, uint64_t bits) {
  bitmap2_check(b, kCheckMagics);
  uint64_t want = chunks_for(b, bits);
  while (chunk_count(b) > want) {
    uint64_t last = chunk_count(b) - 1;
    bv_bitmap_destroy(chunk(b, last));
    bv_array_remove(b->chunks, last);
  }
  // Bits that a shrink left behind in a kept chunk must not reappear.
  const uint64_t cb = chunk_bits(b);
  // After a shrink from 100 to 40 bits with 32-bit chunks, two chunks remain and kept_end is 64.
  // Growing back to 100 clears bits 8 to 31 of chunk 1, which are bits 40 to 63 of the set. Chunks
  // added afterwards start clear.
  uint64_t kept_end = chunk_count(b) * cb;
  if (bits > b->bits && b->bits < kept_end) {
    uint64_t to = bits < kept_end ? bits : kept_end;
    for (uint64_t k = b->bits / cb; k * cb < to; ++k) {
      uint64_t from = k == b->bits / cb ? b->bits % cb : 0;
      uint64_t end = to - k * cb < cb ? to - k * cb : cb;
      if (end > from) bv_bitmap_clear_range(chunk(b, k), from, end - from);
    }
  }
  while (chunk_count(b) < want) add_chunk(b);
  // Stored last, because the clearing above needs the old size.
  b->bits = bits;
}

uint64_t bitmap2_memory_size(const bitmap2* b) {
  bitmap2_check(b, kCheckMagics);
  uint64_t n = bv_array_memory_size(b->chunks) + sizeof(bitmap2);
  for (uint64_t k = 0; k < chunk_count(b); ++k) n += bv_bitmap_memory_size(chunk(b, k));
  return n;
}
