/*
 * Splits the array in halves down to single elements, then merges sorted halves through one
 * scratch block shared by all levels of the recursion; sharing works because both halves are
 * finished before their merge starts.
 */
#include "lib_brisvane_c/bv_merge_sort.h"

#include <cstring>

#include "lib_brisvane_c/mem_thin.h"

namespace {

// Sorts n elements at base through scratch (at least n elements); the
// smaller half comes first, so 3 splits into 1 and 2.
void sort_range(uint8_t* base, uint64_t n, size_t size, bv_merge_sort_compare_fn compare,
                uint8_t* scratch) {
  const uint64_t h = n / 2;
  uint8_t* first = base;
  uint8_t* second = base + h * size;
  if (h >= 2) sort_range(first, h, size, compare, scratch);
  if (n - h >= 2) sort_range(second, n - h, size, compare, scratch);
  uint64_t i = 0, j = 0, k = 0;
  while (i < h && j < n - h) {
    const uint8_t* a = first + i * size;
    const uint8_t* b = second + j * size;
    // Only a strictly greater left element lets the right one go first; on a tie the left is
    // taken, which keeps the sort stable.
    if (compare(a, b) > 0) {
      std::memcpy(scratch + k * size, b, size);
      ++j;
    } else {
      std::memcpy(scratch + k * size, a, size);
      ++i;
    }
    ++k;
  }
  // Just one side has elements left. Sorting 3, 1, 2 merges 3 with 1, 2: both right elements go
  // first, then this copies the 3.
  if (i < h) std::memcpy(scratch + k * size, first + i * size, (h - i) * size), k += h - i;
  if (j < n - h) std::memcpy(scratch + k * size, second + j * size, (n - h - j) * size);
  std::memcpy(base, scratch, n * size);
}

}  // namespace

void bv_merge_sort(void* base, uint64_t count, size_t size, bv_merge_sort_compare_fn compare) {
  if (count < 2) return;
  auto* scratch = static_cast<uint8_t*>(mem_alloc(count * size));
  sort_range(static_cast<uint8_t*>(base), count, size, compare, scratch);
  mem_free(scratch);
}
