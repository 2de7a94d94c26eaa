// Fuzz entry (tests only): runs every filter's marker offset and scan over
// arbitrary bytes held in an exactly sized heap block, so AddressSanitizer
// sees any over-read; returns normally for every input. Used by the
// libFuzzer driver (clang) and by the seed-corpus regression test.
#pragma once

#include <cstddef>
#include <cstdint>

// The first input byte picks the filter (modulo 14), the second how many
// pieces the rest is scanned in, so that contexts see streams across scans.
void bfst_filter_fuzz_one(const uint8_t* data, size_t size);
// Collects the descriptors; the foundation's memory must be up.
void bfst_filter_fuzz_init();
