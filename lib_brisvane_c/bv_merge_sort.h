// Stable in-place merge sort of fixed-size elements with a caller's
// comparison. One scratch block of count x size bytes is taken from the
// memory facade per call (none below two elements). Elements move as raw
// bytes, so they must not point into themselves. Reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

// compare(a, b) > 0 when a must come after b; equal elements keep their
// order.
using bv_merge_sort_compare_fn = int (*)(const void* a, const void* b);

void bv_merge_sort(void* base, uint64_t count, size_t size, bv_merge_sort_compare_fn compare);
