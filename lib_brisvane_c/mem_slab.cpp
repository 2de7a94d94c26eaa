#include "lib_brisvane_c/mem_slab.h"

#include <cstring>

#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"

namespace {

constexpr uint32_t kMagic1 = 0x669691F3, kMagic2 = 0xCEBE578E;
constexpr uint64_t kNone = ~0ULL;

}  // namespace

// The run table is an array indexed by a run's first frame (0 = no run
// recorded); entries of freed runs stay until the index is reused.
struct mem_slab {
  uint32_t magic1;
  unsigned char* base;
  uint64_t size;
  uint64_t frame_size;
  uint64_t* bits;
  uint64_t frame_count;
  uint64_t allocated;
  uint64_t* runs;
  uint32_t magic2;
};

namespace {

bool bit(const mem_slab* s, uint64_t i) { return (s->bits[i / 64] >> (i % 64)) & 1; }
void set_bit(mem_slab* s, uint64_t i, bool v) {
  if (v) {
    s->bits[i / 64] |= 1ULL << (i % 64);
  } else {
    s->bits[i / 64] &= ~(1ULL << (i % 64));
  }
}

uint64_t popcount(const mem_slab* s) {
  uint64_t n = 0;
  for (uint64_t w = 0; w < (s->frame_count + 63) / 64; ++w) n += static_cast<uint64_t>(__builtin_popcountll(s->bits[w]));
  return n;
}

// Lowest index of n clear bits in a row, or kNone.
uint64_t find_clear_run(const mem_slab* s, uint64_t n) {
  uint64_t start = 0, length = 0;
  for (uint64_t i = 0; i < s->frame_count; ++i) {
    if ((i % 64) == 0 && length == 0 && s->bits[i / 64] == ~0ULL) {
      i += 63;
      continue;
    }
    if (bit(s, i)) {
      length = 0;
      continue;
    }
    if (length == 0) start = i;
    if (++length == n) return start;
  }
  return kNone;
}

mem_slab* make(void* base, uint64_t size, uint64_t frame_size, bool try_only) {
  if (frame_size == 0) {
    BV_FAIL("Frame size 0.");
    return nullptr;
  }
  uint64_t count = size / frame_size;
  if (count == 0 || count == kNone) {
    BV_FAIL("Frame count invalid.");
    return nullptr;
  }
  auto alloc = [try_only](size_t n) { return try_only ? mem_try_alloc(n) : mem_alloc(n); };
  auto* s = static_cast<mem_slab*>(alloc(sizeof(mem_slab)));
  if (s == nullptr) return nullptr;
  size_t bit_bytes = (count + 63) / 64 * 8;
  s->bits = static_cast<uint64_t*>(alloc(bit_bytes));
  s->runs = s->bits != nullptr ? static_cast<uint64_t*>(alloc(count * 8)) : nullptr;
  if (s->runs == nullptr) {
    if (s->bits != nullptr) mem_free(s->bits);
    mem_free(s);
    return nullptr;
  }
  memset(s->bits, 0, bit_bytes);
  memset(s->runs, 0, count * 8);
  s->magic1 = kMagic1;
  s->base = static_cast<unsigned char*>(base);
  s->size = size;
  s->frame_size = frame_size;
  s->frame_count = count;
  s->allocated = 0;
  s->magic2 = kMagic2;
  mem_slab_check(s, kMemSlabCheckFull);
  return s;
}

uint64_t index_of(const mem_slab* s, const void* address) {
  if (!mem_slab_contains(s, address)) {
    BV_FAIL("Invalid slab frame: %p.", address);
    return kNone;
  }
  return static_cast<uint64_t>(static_cast<const unsigned char*>(address) - s->base) / s->frame_size;
}

}  // namespace

void mem_slab_check(const mem_slab* slab, int mode) {
  BV_ASSERT(slab != nullptr, "Is NULL.");
  BV_ASSERT(slab->magic1 == kMagic1, "MAG1.");
  BV_ASSERT(slab->magic2 == kMagic2, "MAG2.");
  if (mode == kMemSlabCheckFull) {
    uint64_t bits = popcount(slab);
    BV_ASSERT(bits == slab->allocated, "Allocated frame count is wrong: %lu vs. %lu.",
              static_cast<unsigned long>(slab->allocated), static_cast<unsigned long>(bits));
  }
}

mem_slab* mem_slab_create(void* base, uint64_t size, uint64_t frame_size) { return make(base, size, frame_size, false); }
mem_slab* mem_slab_try_create(void* base, uint64_t size, uint64_t frame_size) { return make(base, size, frame_size, true); }
mem_slab* mem_slab_create_from_block(const mem_block_desc* block, uint64_t frame_size) {
  return make(block->base, block->size, frame_size, false);
}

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
  slab->magic1 = 0;
  slab->magic2 = 0;
  mem_free(slab->bits);
  mem_free(slab->runs);
  mem_free(slab);
}

void* mem_slab_alloc(mem_slab* slab, uint64_t n) {
  mem_slab_check(slab, kMemSlabCheckQuick);
  if (n == 0 || n > slab->frame_count - slab->allocated) return nullptr;
  uint64_t first = find_clear_run(slab, n);
  if (first == kNone) return nullptr;
  for (uint64_t i = first; i < first + n; ++i) set_bit(slab, i, true);
  slab->allocated += n;
  slab->runs[first] = n;
  // Stale entries inside the new run would let a free of an inner frame
  // pass for a run start.
  for (uint64_t i = first + 1; i < first + n; ++i) slab->runs[i] = 0;
  return slab->base + first * slab->frame_size;
}

void* mem_slab_alloc_bytes(mem_slab* slab, uint64_t bytes) {
  mem_slab_check(slab, kMemSlabCheckQuick);
  return mem_slab_alloc(slab, (bytes + slab->frame_size - 1) / slab->frame_size);
}

uint64_t mem_slab_free(mem_slab* slab, void* address) {
  mem_slab_check(slab, kMemSlabCheckQuick);
  uint64_t first = index_of(slab, address);
  if (first == kNone) return 0;
  uint64_t n = slab->runs[first];
  if (n == 0 || first * slab->frame_size != static_cast<uint64_t>(static_cast<unsigned char*>(address) - slab->base)) {
    BV_FAIL("Frame not found.");
    return 0;
  }
  for (uint64_t i = first; i < first + n; ++i) {
    if (!bit(slab, i)) {
      BV_FAIL("Frame not allocated.");
      return 0;
    }
  }
  for (uint64_t i = first; i < first + n; ++i) set_bit(slab, i, false);
  slab->allocated -= n;
  return n;
}

uint64_t mem_slab_run_bytes(mem_slab* slab, const void* address) {
  mem_slab_check(slab, kMemSlabCheckQuick);
  uint64_t first = index_of(slab, address);
  if (first == kNone || slab->runs[first] == 0) {
    BV_FAIL("Frame not found.");
    return 0;
  }
  return slab->runs[first] * slab->frame_size;
}

void* mem_slab_next_allocated(mem_slab* slab, const void* frame) {
  mem_slab_check(slab, kMemSlabCheckQuick);
  uint64_t i = 0;
  if (frame != nullptr) {
    uint64_t at = index_of(slab, frame);
    if (at == kNone) return nullptr;
    i = at + 1;
  }
  for (; i < slab->frame_count; ++i) {
    if ((i % 64) == 0 && slab->bits[i / 64] == 0) {
      i += 63;
      continue;
    }
    if (bit(slab, i)) return slab->base + i * slab->frame_size;
  }
  return nullptr;
}

bool mem_slab_contains(const mem_slab* slab, const void* address) {
  const auto* a = static_cast<const unsigned char*>(address);
  return a >= slab->base && a < slab->base + slab->size;
}

uint64_t mem_slab_size(const mem_slab* slab) { return slab->size; }
uint64_t mem_slab_frame_size(const mem_slab* slab) { return slab->frame_size; }
uint64_t mem_slab_frame_count(const mem_slab* slab) { return slab->frame_count; }
uint64_t mem_slab_free_frames(const mem_slab* slab) { return slab->frame_count - slab->allocated; }
uint64_t mem_slab_allocated_frames(const mem_slab* slab) { return slab->allocated; }
