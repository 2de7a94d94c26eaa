/*
 * Keeps elements in separately allocated chunks and the chunk addresses in a bv_array. Only that
 * list of addresses is reallocated as the array grows; the chunks stay where they are. Appending
 * adds a chunk when every slot is taken, while setting the length adds or frees chunks at the end
 * of the list. Reads and writes check the index against the count, then let slot turn it into a
 * chunk and an offset.
 */
#include "lib_brisvane_c/array2.h"

#include <cstring>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"

namespace {
constexpr const char* kSrc = "lib_brisvane_c/array2";
#define ARRAY2_FAIL(...) bv_assert_failed(kSrc, "", __LINE__, __VA_ARGS__)
}  // namespace

// capacity is the number of chunks times per_chunk and must change with the list.
struct array2 {
  uint32_t magic1;
  bv_array* chunks;  // of unsigned char*
  uint64_t per_chunk;
  uint64_t element_size;
  uint64_t count;
  uint64_t capacity;
  uint32_t magic2;
};

namespace {

void add_chunk(array2* a) {
  uint64_t n = a->per_chunk * a->element_size;
  void* chunk = mem_alloc(n);
  std::memset(chunk, 0, n);
  // The list's elements are pointers, so the address of the pointer is passed and the pointer
  // itself is copied in.
  bv_array_append(a->chunks, &chunk);
  a->capacity += a->per_chunk;
}

unsigned char* slot(const array2* a, uint64_t i) {
  auto* chunk = *static_cast<unsigned char**>(bv_array_element(a->chunks, i / a->per_chunk));
  return chunk + (i % a->per_chunk) * a->element_size;
}

}  // namespace

array2* array2_create(uint64_t element_size, uint64_t elements_per_chunk) {
  auto* a = static_cast<array2*>(mem_alloc(sizeof(array2)));
  a->magic1 = 0x807AA17B;
  a->magic2 = 0x830ECDAC;
  a->chunks = bv_array_create(sizeof(void*));
  // slot divides by per_chunk, so 0 becomes 1.
  a->per_chunk = elements_per_chunk ? elements_per_chunk : 1;
  a->element_size = element_size;
  a->count = 0;
  a->capacity = 0;
  add_chunk(a);
  return a;
}

void array2_destroy(array2* a) {
  uint64_t n = array_get_length(a->chunks);
  // Chunks are freed while the list that holds their addresses still exists.
  for (uint64_t i = 0; i < n; ++i) mem_free(*static_cast<void**>(bv_array_element(a->chunks, i)));
  bv_array_destroy(a->chunks);
  a->magic1 = 0x7F855E84;
  a->magic2 = 0x7CF13253;
  mem_free(a);
}

void* array2_get(const array2* a, uint64_t i) {
  if (i >= a->count) {
    ARRAY2_FAIL("Out of bounds (%lu >= %lu).", static_cast<unsigned long>(i),
                static_cast<unsigned long>(a->count));
    return nullptr;
  }
  return slot(a, i);
}

void array2_put(array2* a, uint64_t i, const void* data) {
  if (data == nullptr) {
    ARRAY2_FAIL("Data pointer is NULL.");
    return;
  }
  if (i >= a->count) {
    ARRAY2_FAIL("Out of bounds.");
    return;
  }
  std::memmove(slot(a, i), data, a->element_size);
}

void array2_append(array2* a, const void* data) {
  if (data == nullptr) {
    ARRAY2_FAIL("NULL data.");
    return;
  }
  if (a->count == a->capacity) add_chunk(a);
  a->count++;
  // data may be an element of this same array, since adding a chunk moves none of the others.
  std::memcpy(slot(a, a->count - 1), data, a->element_size);
}

uint64_t array2_get_element_count(const array2* a) { return a->count; }
uint64_t array2_capacity(const array2* a) { return a->capacity; }

void array2_set_length(array2* a, uint64_t n) {
  uint64_t want = n > a->per_chunk ? n : a->per_chunk;
  // Rounds up to whole chunks: with 4 per chunk, 9 elements need (9 + 3) / 4 = 3. A length of 0
  // was raised to 4 above and so keeps one chunk.
  uint64_t chunks = (want + a->per_chunk - 1) / a->per_chunk;
  while (array_get_length(a->chunks) < chunks) add_chunk(a);
  while (array_get_length(a->chunks) > chunks) {
    uint64_t last = array_get_length(a->chunks) - 1;
    // The chunk is freed before its entry goes, because removal clears the stored address.
    mem_free(*static_cast<void**>(bv_array_element(a->chunks, last)));
    bv_array_remove(a->chunks, last);
    a->capacity -= a->per_chunk;
  }
  a->count = n;
}

uint64_t array2_memory_size(const array2* a) {
  return bv_array_memory_size(a->chunks) + a->element_size * a->capacity + sizeof(array2);
}
