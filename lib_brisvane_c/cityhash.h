// CityHash64 (CityHash v1.1): the 64-bit key hash of the foundation's hash
// tables, metrics map and blocklet filter. Not a cryptographic hash; its
// values are stored in nothing persistent but in-memory tables, yet they must
// stay those of v1.1 so that table layouts are reproducible across builds.
#pragma once

#include <cstddef>
#include <cstdint>

// The CityHash v1.1 value of len bytes at s (s may be null when len is 0).
// Pure function, safe for concurrent use.
[[nodiscard]] uint64_t CityHash64(const char* s, size_t len);

// Same value, for callers that hold raw bytes.
[[nodiscard]] inline uint64_t cityhash64(const void* data, uint64_t len)
{
    return CityHash64(static_cast<const char*>(data), static_cast<size_t>(len));
}
