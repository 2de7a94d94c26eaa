// Seed-corpus regression for the index's fuzz targets: sound images and
// files built through the library, then deterministic mutations of each
// (bit flips, truncations, extensions, runs of one value, random bytes).
// Any failed assertion is reported with the target's name. Runs under gcc
// in every CI build.
#include "revireraz/lib/index/bp_index_fuzz.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib_brisvane_c/bv_test_support.h"
#include "lib_brisvane_c/sf_md5.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Stores the low width bytes of v, lowest first: 0x0102 with width 4 becomes 02 01 00 00. The
// buffer must already reach at + width.
void put_le(Bytes& b, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Header and one bucket of 42 slots, which fill it exactly: 8 + 42 * 12 = 512. A count of 43
// therefore claims one slot more than fits.
Bytes cycle_seed(uint32_t bits, uint8_t count) {
  Bytes b(1024, 0);
  put_le(b, 4, bits, 4);
  put_le(b, 8, 0xC000000000000000, 8);
  put_le(b, 16, 1023, 4);
  b[512] = count;
  for (int s = 0; s < 42; ++s) {
    // Keys step by 1023, so they all leave the same remainder when divided by the 1023 stored in
    // the header.
    put_le(b, 512 + 8 + 12 * s, 0x0000000500000000ull + static_cast<uint64_t>(s) * 1023, 8);
    put_le(b, 512 + 16 + 12 * s, 1 + s, 4);
  }
  return b;
}

Bytes record(uint32_t cycle, uint32_t added, uint32_t deleted, size_t length) {
  Bytes b(length, 0);
  put_le(b, 0, cycle, 4);
  put_le(b, 4, added, 4);
  put_le(b, 8, deleted, 4);
  // Covers the number and both counts, so it is taken after they are set. Entries from byte 44 on
  // lie outside it.
  sf_md5_buffer(b.data(), 28, &b[28]);
  // Entries stop at the record's end while the counts stay as given: 60 added and 60 deleted in
  // 1400 bytes write only 113 entries.
  for (uint32_t i = 0; i < added + deleted && 44 + 12 * (i + 1) <= length; ++i) {
    put_le(b, 44 + 12 * i, 0x1234567800000000ull + i, 8);
    put_le(b, 52 + 12 * i, 1 + i, 4);
  }
  return b;
}

Bytes cache_file(uint32_t version, uint32_t capacity) {
  // The file header takes up a whole record's length, so record c starts at (c + 1) * length; with
  // capacity 1820 that length is 21884.
  size_t length = capacity * 12 + 44;
  Bytes b(length, 0);
  put_le(b, 0, version, 4);
  put_le(b, 4, 1, 4);
  put_le(b, 8, length, 4);
  put_le(b, 12, capacity, 4);
  sf_md5_buffer(b.data(), 144, &b[144]);
  for (uint32_t c = 0; c < 3; ++c) {
    Bytes r = record(c, c, c == 2 ? 1 : 0, length);
    b.insert(b.end(), r.begin(), r.end());
  }
  return b;
}

// A sound index_tree.dat of three cycles without its digest, behind the
// odd byte that asks the target to append one.
Bytes tree_seed() {
  Bytes b = {1, 3, 0, 0, 0, 5, 0, 0, 0};
  for (int r = 0; r < 5; ++r) {
    Bytes record(9, 0);
    // Records 1, 3 and 4 are the leaves, for cycles 0, 1 and 2; records 0 and 2 stay zero.
    if (r == 1 || r == 3 || r == 4) {
      record[0] = 0xFF;
      record[1] = static_cast<uint8_t>(r == 1 ? 0 : r - 2);
      record[5] = 7;
    }
    b.insert(b.end(), record.begin(), record.end());
  }
  return b;
}

// Two data blocks' content of cluster entries, behind the odd byte that
// asks the target to seal them.
Bytes journal_seed(uint8_t type) {
  Bytes b = {1};
  Bytes block(496, 0xF1);
  block[0] = 3;
  // Entries take 14 bytes from byte 1 on, so the third starts at 29 and ends before 43; the filler
  // stays after it.
  for (int e = 0; e < 3; ++e) {
    block[1 + 14 * e] = static_cast<uint8_t>(e == 2);
    block[2 + 14 * e] = type;
    put_le(block, 3 + 14 * e, static_cast<uint64_t>(e), 8);
    put_le(block, 11 + 14 * e, 40 + e, 4);
  }
  b.insert(b.end(), block.begin(), block.end());
  b.insert(b.end(), block.begin(), block.end());
  return b;
}

std::vector<Bytes> seeds_for(const std::string& name) {
  if (name == "index_tree_file") return {tree_seed(), Bytes(33, 0)};
  // The last seed starts with 0xF1, which is odd, so the target seals it too: its 511 content
  // bytes make two blocks.
  if (name == "journal_file") return {journal_seed(1), journal_seed(0), Bytes(512, 0xF1)};
  if (name == "cycle_image") return {cycle_seed(3, 42), cycle_seed(40, 43), cycle_seed(0, 7), Bytes(600, 0xFF)};
  if (name == "disk_cache_file") return {cache_file(2, 1820), cache_file(1, 1820), cache_file(2, 113)};
  return {record(0, 3, 2, 1400), record(7, 113, 0, 1400), record(1, 60, 60, 1400)};
}

// The seed must not be empty, as its size is used as a divisor. Forty rounds give each of the five
// kinds eight turns.
Bytes mutate(const Bytes& seed, int round, std::mt19937& rng) {
  Bytes m = seed;
  switch (round % 5) {
    case 0:
      m[rng() % m.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      break;
    case 1:
      // The new size is always smaller and may be 0.
      m.resize(rng() % m.size());
      break;
    case 2:
      // Counts down to 0 inclusive, so 1 to 600 bytes are added.
      for (int k = rng() % 600; k >= 0; --k) m.push_back(static_cast<uint8_t>(rng()));
      break;
    case 3:
      if (m.size() > 4) {
        size_t at = rng() % m.size();
        // The run is 0 to 63 bytes long and is clipped at the end of the data.
        size_t len = std::min<size_t>(m.size() - at, rng() % 64);
        memset(m.data() + at, rng() % 2 ? 0xFF : 0x00, len);
      }
      break;
    default:
      for (int k = 0; k < 4 && !m.empty(); ++k) m[rng() % m.size()] = static_cast<uint8_t>(rng());
      break;
  }
  return m;
}

TEST(IndexFuzzRegression, NoDiskContentStopsTheProcess) {
  bp_index_fuzz_init();
  // The fixed seed repeats the same mutations on each run. All targets share this generator, so a
  // new seed or round changes the mutations of those after it.
  std::mt19937 rng(20240611);
  for (size_t t = 0; t < kIndexFuzzTargetCount; ++t) {
    const bp_index_fuzz_target& target = kIndexFuzzTargets[t];
    SCOPED_TRACE(target.name);
    AssertTrap trap;
    try {
      target.run(nullptr, 0);
      for (const Bytes& seed : seeds_for(target.name)) {
        target.run(seed.data(), seed.size());
        for (int round = 0; round < 40; ++round) {
          Bytes m = mutate(seed, round, rng);
          target.run(m.data(), m.size());
        }
      }
    } catch (const BvAssertFired& fired) {
      // A fired assertion ends this target's remaining seeds, but the loop goes on to the next
      // target.
      ADD_FAILURE() << fired.text;
    }
  }
}

}  // namespace
