// Numbers of the settings the index's cycle layer reads (private).
#pragma once

#include <cstdint>

#include "revireraz/lib/bp_settings.h"

namespace bp_index_setting {
inline constexpr uint32_t kBitmapRunsPerCycle = 10;
inline constexpr uint32_t kBitmapSetBitCount = 11;
inline constexpr uint32_t kBitmapCompressionFunction = 12;
inline constexpr uint32_t kIndexCacheMode = 13;
inline constexpr uint32_t kMinSplitThreshold = 15;
inline constexpr uint32_t kMaxSplitThreshold = 16;
inline constexpr uint32_t kWriteCacheSize = 19;
inline constexpr uint32_t kSiftMethod = 21;
inline constexpr uint32_t kSiftStrength = 22;
inline constexpr uint32_t kMutexCount = 42;
inline constexpr uint32_t kSweepCount = 43;
inline constexpr uint32_t kSweepDelay = 44;
inline constexpr uint32_t kCompactTarget = 77;
inline constexpr uint32_t kCompactTolerance = 78;
inline constexpr uint32_t kBitmapSize = 88;
inline constexpr uint32_t kCycleSize = 93;
inline constexpr uint32_t kFrequency = 105;

// The write cache size bounds that the settings check enforces.
inline constexpr int64_t kWriteCacheSizeMin = 1024;
inline constexpr int64_t kWriteCacheSizeMax = 524288;
}  // namespace bp_index_setting

// The largest write-cache capacity for a write-cache size in bytes: the
// entry capacity of an index_cache.dat record.
inline uint32_t bp_index_max_write_cache_capacity(int64_t write_cache_size) {
  uint64_t q = write_cache_size > 0 ? static_cast<uint64_t>(write_cache_size) / 12 : 0;
  return static_cast<uint16_t>(q * 4 / 3);
}
