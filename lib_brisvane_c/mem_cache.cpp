/*
 * Manages fixed-size frames inside slabs supplied by the caller, with a by-value table of slab
 * records. Free frames form a linked list per slab, with the link stored in the frame's own first
 * word, so bookkeeping needs no extra memory per frame. Allocation pops from the current slab, and
 * release finds the owning slab by address and pushes the frame back. The current slab is a
 * pointer into the table, so it must be recomputed after slabs are added or removed. A cache can
 * be destroyed only once its slabs have been removed.
 */
#include "lib_brisvane_c/mem_cache.h"

#include <cstring>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"

namespace {
constexpr const char* kSrc = "lib_brisvane_c/mem_cache";
#define MC_FAIL(...) bv_assert_failed(kSrc, "", __LINE__, __VA_ARGS__)
constexpr uint32_t kMagic1 = 0x5CE33457;
constexpr uint32_t kMagic2 = 0xBB3CBEA2;
constexpr uint32_t kSlabMagic1 = 0xBC1DA946;
constexpr uint32_t kSlabMagic2 = 0xEA6D695A;

struct slab {
  uint32_t magic1;
  unsigned char* area;
  unsigned char* first;  // area rounded up to 16
  // Null when every frame of the slab is handed out.
  unsigned char* free_head;
  uint64_t length;
  uint64_t frames;
  uint64_t in_use;
  uint32_t magic2;
};

}  // namespace

struct mem_cache {
  uint32_t magic1;
  uint64_t frame_size;
  bv_array* slabs;  // of slab, by value
  // First slab found with a free frame, or null when none has one; points into the slabs array.
  slab* current;
  uint32_t magic2;
};

namespace {

void slab_check(const slab* s) {
  if (s == nullptr) {
    MC_FAIL("Is NULL.");
    return;
  }
  if (s->magic1 != kSlabMagic1) MC_FAIL("Mag1");
  if (s->magic2 != kSlabMagic2) MC_FAIL("Mag2");
  if (s->first == nullptr) MC_FAIL("Slab data is NULL.");
}

uint64_t slab_total(const mem_cache* c) { return array_get_length(c->slabs); }
slab* slab_at(const mem_cache* c, uint64_t i) { return static_cast<slab*>(bv_array_element(c->slabs, i)); }

// One field summed over every slab.
uint64_t slab_sum(const mem_cache* c, uint64_t slab::*field) {
  uint64_t n = 0;
  for (uint64_t i = 0; i < slab_total(c); ++i) n += slab_at(c, i)->*field;
  return n;
}

// The link is copied with memcpy because a frame is raw caller memory, not a pointer object.
unsigned char* load_link(const unsigned char* frame) {
  unsigned char* p;
  std::memcpy(&p, frame, sizeof p);
  return p;
}

void store_link(unsigned char* frame, const unsigned char* p) { std::memcpy(frame, &p, sizeof p); }

// Slab pointers move when the table grows; the current slab is re-found by
// scanning, never cached across a table change.
void recompute_current(mem_cache* c) {
  c->current = nullptr;
  for (uint64_t i = 0; i < slab_total(c); ++i) {
    slab* s = slab_at(c, i);
    if (s->free_head) {
      c->current = s;
      return;
    }
  }
}

// Covers whole frames only: the alignment gap before first and any remainder after the last frame
// count as outside.
bool holds(const mem_cache* c, const slab* s, const void* p) {
  auto* b = static_cast<const unsigned char*>(p);
  return b >= s->first && b < s->first + s->frames * c->frame_size;
}

slab* slab_of(const mem_cache* c, const void* frame) {
  for (uint64_t i = 0; i < slab_total(c); ++i) {
    slab* s = slab_at(c, i);
    slab_check(s);
    if (holds(c, s, frame)) return s;
  }
  return nullptr;
}

bool on_free_list(const slab* s, const unsigned char* frame) {
  for (const unsigned char* p = s->free_head; p; p = load_link(p)) {
    if (p == frame) return true;
  }
  return false;
}

// A frame is in use when it carries the allocation mark (any word outside
// the slab's frames) or, failing that, is not on the free list.
bool in_use(const mem_cache* c, const slab* s, const unsigned char* frame) {
  // A free frame's first word is null or points to a frame of the same slab. User data may
  // overwrite the mark with such a value, so a word that looks like a link proves nothing and the
  // free list has to be walked.
  unsigned char* w = load_link(frame);
  if (w != nullptr && !holds(c, s, w)) return true;
  return !on_free_list(s, frame);
}

}  // namespace

void mem_cache_check(const mem_cache* c) {
  if (c == nullptr) {
    MC_FAIL("Is NULL.");
    return;
  }
  if (c->magic1 != kMagic1) MC_FAIL("MAG1.");
  if (c->magic2 != kMagic2) MC_FAIL("MAG2.");
  if (c->slabs == nullptr) MC_FAIL("Slabs array is NULL.");
}

mem_cache* mem_cache_create(uint64_t frame_size) {
  // Rounds up to a multiple of 16: 24 becomes 39 / 16 * 16 = 32. Size 0 stays 0 and is refused
  // below, so the smallest frame is 16 bytes, enough for the link.
  uint64_t rounded = (frame_size + 15) / 16 * 16;
  if (rounded < 8) {
    MC_FAIL("Frame size is too small.");
    return nullptr;
  }
  auto* c = static_cast<mem_cache*>(mem_alloc(sizeof(mem_cache)));
  c->magic1 = kMagic1;
  c->magic2 = kMagic2;
  c->frame_size = rounded;
  c->slabs = bv_array_create(sizeof(slab));
  c->current = nullptr;
  return c;
}

void mem_cache_destroy(mem_cache* c) {
  mem_cache_check(c);
  if (slab_total(c) != 0) {
    MC_FAIL("Destroying cache with %lu allocated slab(s).", static_cast<unsigned long>(slab_total(c)));
    return;
  }
  bv_array_destroy(c->slabs);
  c->magic1 = 0xA31CCBA8;
  c->magic2 = 0x44C3415D;
  mem_free(c);
}

uint64_t mem_cache_slab_bytes(const mem_cache* c, uint64_t n) {
  mem_cache_check(c);
  // The 15 spare bytes cover the worst misalignment of the area: 10 frames of 32 bytes need 335.
  return n * c->frame_size + 15;
}

void mem_cache_add_slab(mem_cache* c, void* area, uint64_t length) {
  mem_cache_check(c);
  auto* a = static_cast<unsigned char*>(area);
  for (uint64_t i = 0; i < slab_total(c); ++i) {
    if (slab_at(c, i)->area == a) {
      MC_FAIL("Slab already added.");
      return;
    }
  }
  auto addr = reinterpret_cast<uintptr_t>(a);
  // An address 8 past a 16-byte boundary skips 8 bytes; the outer remainder turns 16 into 0 for an
  // aligned one.
  unsigned char* first = a + ((16 - addr % 16) % 16);
  uint64_t skip = static_cast<uint64_t>(first - a);
  if (length < skip || (length - skip) / c->frame_size == 0) {
    MC_FAIL("No frames can be stored on this slab.");
    return;
  }
  slab s{};
  s.magic1 = kSlabMagic1;
  s.magic2 = kSlabMagic2;
  s.area = a;
  s.first = first;
  s.length = length;
  s.frames = (length - skip) / c->frame_size;
  s.in_use = 0;
  // Links the frames in ascending address order, so a fresh slab hands them out from first
  // upwards.
  for (uint64_t k = 0; k < s.frames; ++k) {
    unsigned char* f = first + k * c->frame_size;
    store_link(f, k + 1 < s.frames ? f + c->frame_size : nullptr);
  }
  s.free_head = first;
  bv_array_append(c->slabs, &s);
  recompute_current(c);
}

void* mem_cache_frame_alloc(mem_cache* c) {
  mem_cache_check(c);
  slab* s = c->current;
  if (s == nullptr) return nullptr;
  slab_check(s);
  if (s->free_head == nullptr) {
    MC_FAIL("Current slab does not have free frames.");
    return nullptr;
  }
  unsigned char* f = s->free_head;
  s->free_head = load_link(f);
  s->in_use++;
  // With every frame taken the list must be empty; a remaining link means it was corrupted.
  if (s->in_use == s->frames && s->free_head != nullptr) MC_FAIL("Pointer invalid.");
  // Writes the allocation mark: first - 1 is just below the slab's frames, so in_use() cannot take
  // it for a link.
  store_link(f, s->first - 1);
  if (s->free_head == nullptr) recompute_current(c);
  return f;
}

void mem_cache_frame_free(mem_cache* c, void* frame) {
  mem_cache_check(c);
  slab* s = slab_of(c, frame);
  auto* f = static_cast<unsigned char*>(frame);
  // A pointer into the middle of a frame would corrupt the free list.
  if (s == nullptr || static_cast<uint64_t>(f - s->first) % c->frame_size != 0) {
    MC_FAIL("Invalid slab frame: %p.", frame);
    return;
  }
  // The released frame becomes the list head, so it is the next one handed out from this slab.
  store_link(f, s->free_head);
  s->free_head = f;
  s->in_use--;
  // A non-null current slab still has free frames and can stay. Only when all slabs were full does
  // this release make one available.
  if (c->current == nullptr) recompute_current(c);
}

bool mem_cache_is_frame(const mem_cache* c, const void* address) {
  mem_cache_check(c);
  const slab* s = slab_of(c, address);
  if (s == nullptr) return false;
  auto off = static_cast<uint64_t>(static_cast<const unsigned char*>(address) - s->first);
  return off % c->frame_size == 0;
}

void* mem_cache_next_allocated(const mem_cache* c, const void* frame) {
  mem_cache_check(c);
  uint64_t i = 0;
  const unsigned char* f = nullptr;
  if (frame != nullptr) {
    const slab* s = slab_of(c, frame);
    if (s == nullptr) {
      MC_FAIL("Invalid slab frame: %p.", frame);
      return nullptr;
    }
    while (slab_at(c, i) != s) ++i;
    // Continues one frame further, so the argument must be the start of a frame. After a slab's
    // last frame this equals the slab's end, and the search goes on in the next slab.
    f = static_cast<const unsigned char*>(frame) + c->frame_size;
  }
  for (; i < slab_total(c); ++i) {
    slab* s = slab_at(c, i);
    slab_check(s);
    if (f == nullptr) f = s->first;
    for (; f < s->first + s->frames * c->frame_size; f += c->frame_size) {
      if (in_use(c, s, f)) return const_cast<unsigned char*>(f);
    }
    f = nullptr;
  }
  return nullptr;
}

void* mem_cache_remove_free_slab(mem_cache* c) {
  mem_cache_check(c);
  for (uint64_t i = 0; i < slab_total(c); ++i) {
    slab* s = slab_at(c, i);
    slab_check(s);
    if (s->in_use == 0) {
      // Read the area before the removal, since s points into the table and its entry is about to
      // go.
      void* area = s->area;
      bv_array_remove(c->slabs, i);
      recompute_current(c);
      return area;
    }
  }
  return nullptr;
}

uint64_t mem_cache_frame_size(const mem_cache* c) {
  mem_cache_check(c);
  return c->frame_size;
}

uint64_t mem_cache_slab_count(const mem_cache* c) {
  mem_cache_check(c);
  return slab_total(c);
}

uint64_t mem_cache_total_bytes(const mem_cache* c) {
  mem_cache_check(c);
  // Sums the lengths as supplied, including alignment gaps and unusable tails.
  return slab_sum(c, &slab::length);
}

uint64_t mem_cache_frame_count(const mem_cache* c) {
  mem_cache_check(c);
  return slab_sum(c, &slab::frames);
}

uint64_t mem_cache_frames_in_use(const mem_cache* c) {
  mem_cache_check(c);
  return slab_sum(c, &slab::in_use);
}

uint64_t mem_cache_free_frames(const mem_cache* c) {
  mem_cache_check(c);
  return mem_cache_frame_count(c) - mem_cache_frames_in_use(c);
}
