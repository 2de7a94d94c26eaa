// Compression-method sets as 64-bit masks: bit n - 1 stands for method n.
#pragma once

#include <cstdint>

// Methods 1-10 that the compression package reports usable.
uint64_t bv_compress_set_supported_mask();
uint64_t bv_compress_set_union(uint64_t a, uint64_t b);
