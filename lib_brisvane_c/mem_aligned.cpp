/*
 * Builds aligned blocks by over-allocating from the thin memory layer and placing a 32-byte header
 * directly before the address handed out. Later calls get only that address, step back to the
 * header, check its magic and use the stored offset to find the start of the real block. Resizing
 * may move the block and so change its alignment, in which case the contents are shifted and a new
 * header is written.
 */
#include "lib_brisvane_c/mem_aligned.h"

#include <cstring>

#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"

namespace {

constexpr uint32_t kMagic = 0xE0A17A8F;
constexpr size_t kHeader = 32;

struct AlignedHeader {
  uint32_t magic;
  uint32_t unused;
  uint64_t length;
  uint64_t offset;
  uint64_t alignment;
};
static_assert(sizeof(AlignedHeader) == kHeader);

AlignedHeader* header_of(const void* p) {
  return reinterpret_cast<AlignedHeader*>(static_cast<char*>(const_cast<void*>(p)) - kHeader);
}

// Clearing the lowest set bit leaves zero only for a power of two: 64 & 63 is 0, but 48 & 47 is
// 32.
bool valid_alignment(size_t a) { return a >= 2 && a <= (1u << 20) && (a & (a - 1)) == 0; }

size_t offset_for(const void* start, size_t alignment) {
  // Gives 1 to alignment; the loop then adds whole alignments until the header fits. With
  // alignment 16 and an aligned start, 16 becomes 32. The result stays below alignment + 32, so
  // the extra bytes requested in aligned() cover it.
  size_t offset = alignment - reinterpret_cast<uintptr_t>(start) % alignment;
  while (offset < kHeader) offset += alignment;
  return offset;
}

void* place(void* block, size_t length, size_t alignment) {
  size_t offset = offset_for(block, alignment);
  char* data = static_cast<char*>(block) + offset;
  AlignedHeader* h = header_of(data);
  h->magic = kMagic;
  h->unused = 0;
  h->length = length;
  h->offset = offset;
  h->alignment = alignment;
  return data;
}

void* aligned(size_t length, size_t alignment, void* (*alloc)(size_t)) {
  if (!valid_alignment(alignment)) {
    BV_FAIL("Invalid alignment.");
    return nullptr;
  }
  void* block = alloc(length + alignment + kHeader);
  if (block == nullptr) return nullptr;
  return place(block, length, alignment);
}

AlignedHeader* checked(const void* p) {
  AlignedHeader* h = header_of(p);
  BV_ASSERT(h->magic == kMagic, "Not an aligned memory block.");
  return h;
}

bool resize(void** p, size_t length, bool try_only) {
  AlignedHeader* h = checked(*p);
  size_t alignment = h->alignment, old_offset = h->offset, old_length = h->length;
  void* block = static_cast<char*>(*p) - old_offset;
  size_t total = length + alignment + kHeader;
  if (try_only) {
    // Works on the local block pointer, so *p is not written on failure.
    if (!mem_try_realloc(&block, total)) return false;
  } else {
    mem_realloc(&block, total);
  }
  char* data = static_cast<char*>(block) + old_offset;
  checked(data);
  if (reinterpret_cast<uintptr_t>(data) % alignment == 0) {
    header_of(data)->length = length;
    *p = data;
    return true;
  }
  size_t offset = offset_for(block, alignment);
  char* fresh = static_cast<char*>(block) + offset;
  // Move the contents before place() writes the new header, which may overlap the old data. Both
  // ranges lie in one block, hence memmove.
  memmove(fresh, data, old_length < length ? old_length : length);
  place(block, length, alignment);
  *p = fresh;
  return true;
}

}  // namespace

void* mem_aligned_alloc(size_t length, size_t alignment) { return aligned(length, alignment, mem_alloc); }
void* mem_aligned_try_alloc(size_t length, size_t alignment) { return aligned(length, alignment, mem_try_alloc); }
void* mem_aligned_alloc_large(size_t length, size_t alignment) { return aligned(length, alignment, mem_alloc_large); }
void* mem_aligned_try_alloc_large(size_t length, size_t alignment) {
  return aligned(length, alignment, mem_try_alloc_large);
}
void mem_aligned_realloc(void** p, size_t length) { resize(p, length, false); }
bool mem_aligned_try_realloc(void** p, size_t length) { return resize(p, length, true); }
size_t mem_aligned_length(const void* p) { return checked(p)->length; }
size_t mem_aligned_footprint(const void* p) {
  AlignedHeader* h = checked(p);
  return h->length + h->offset + kHeader;
}
size_t mem_aligned_allocated_size(size_t length, size_t) { return length; }
void mem_aligned_free(void* p) {
  AlignedHeader* h = checked(p);
  mem_free(static_cast<char*>(p) - h->offset);
}
// Reads the 32 bytes before p, so these must be readable even when p is not an aligned block.
bool mem_aligned_is_aligned_block(const void* p) { return header_of(p)->magic == kMagic; }
