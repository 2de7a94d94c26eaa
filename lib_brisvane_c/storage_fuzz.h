// Fuzz targets of the block-file readers (tests only). Each takes arbitrary
// bytes as disk contents, re-seals the MD5 digests the reader checks first
// (so the checks behind them run too), and drives the reader and a few
// operations after it. A target returns normally for every input: no
// assertion, no over-read, no hang. Used by the libFuzzer driver (clang)
// and by the seed-corpus regression test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

using storage_fuzz_fn = void (*)(const uint8_t* data, size_t size);

struct storage_fuzz_target {
  const char* name;
  storage_fuzz_fn run;
};

// "free_list": a free-list image (the first five bytes choose the allowed
// range), decoded, re-encoded and balanced against as an overflow.
// "stash": a disk stash data file: opened, then blocks allocated, read,
// freed and committed.
// "journal": a journal file beside a sound data file: read at open, applied,
// and used for repair when the first byte is odd.
extern const storage_fuzz_target kStorageFuzzTargets[];
extern const size_t kStorageFuzzTargetCount;

// Library set-up and the scratch directory the targets write in.
void storage_fuzz_init();

// The data file and the journal of the sound stash made at set-up (block
// size 512, 16-byte user header, one committed block).
std::vector<uint8_t> storage_fuzz_sound_file(bool journal);
