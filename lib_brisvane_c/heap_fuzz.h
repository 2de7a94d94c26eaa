// Fuzz targets of the disk heap and disk bitmap readers (tests only). Each
// takes arbitrary bytes as disk contents, re-seals the MD5 digests the
// reader checks first (so the checks behind them run too), and drives the
// reader and the operations after it. A target returns normally for every
// input: no assertion, no over-read, no hang, no allocation beyond the
// file's size. Used by the libFuzzer driver (clang) and by the seed-corpus
// regression test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using heap_fuzz_fn = void (*)(const uint8_t* data, size_t size);

struct heap_fuzz_target {
  const char* name;
  heap_fuzz_fn run;
};

// "header": the 124-byte header of a small heap (digest re-sealed), opened
// and used. "data_list": bytes from a stored data list's address to the end
// of the file (its digest re-sealed), read, checked, overwritten, appended
// to and deleted. "free_list": the payload of the current free list's span
// (first byte: how many of the span's 4 blocks the list claims; digest
// re-sealed), opened, allocated from and freed into. "bitmap_run": a disk
// bitmap's data file (first byte odd: every run re-sealed). "counts": a
// disk bitmap's counts file (re-sealed) beside a sound data file.
// "repair": the blocks of a heap file after a zeroed header (data list
// digests re-sealed), repaired (first byte odd: read errors tolerated).
extern const heap_fuzz_target kHeapFuzzTargets[];
extern const size_t kHeapFuzzTargetCount;

// Library set-up and the scratch directory the targets write in.
void heap_fuzz_init();

// Sound inputs of a target, for the seed corpus.
std::vector<std::vector<uint8_t>> heap_fuzz_seeds(const std::string& target);
