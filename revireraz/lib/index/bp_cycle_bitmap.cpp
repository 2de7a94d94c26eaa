/*
 * Keeps a Bloom filter over the index keys of one cycle, so a clear bit proves a key was not added
 * while all bits set means only that it may have been. Storage is one plain bit array when the
 * function is 0, otherwise an array of bitmap runs. Adding and testing share one routine, which
 * derives bit positions from the key's low 28 bits and, with runs, picks the run from bits 28-31.
 * A filter must be initialised before use, and single keys cannot be taken out, so deleted entries
 * leave it only through a rebuild from the cycle image.
 */
#include "revireraz/lib/index/bp_cycle_bitmap.h"

#include <cmath>
#include <cstring>

#include "lib_brisvane_c/bitmap.h"
#include "lib_brisvane_c/log.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "revireraz/lib/index/bp_cycle.h"
#include "revireraz/lib/index/bp_index_settings_i.h"

namespace {

constexpr uint32_t kMagic1 = 0xE24943FA;
constexpr uint32_t kMagic2 = 0xD23C831A;
constexpr uint32_t kMaxRuns = 16;  // bits 28-31 of a key tell runs apart
constexpr uint32_t kMaxHashes = 16;

bitmap* runs(const bp_bitmap* bm) { return static_cast<bitmap*>(bm->storage); }
uint8_t* plain(const bp_bitmap* bm) { return static_cast<uint8_t*>(bm->storage); }

// Bits are numbered from the top of each byte: i = 10 is byte 1, mask 0x20.
bool plain_test(const uint8_t* p, uint32_t i) { return (p[i / 8] & (0x80u >> (i % 8))) != 0; }
void plain_set(uint8_t* p, uint32_t i) { p[i / 8] = static_cast<uint8_t>(p[i / 8] | (0x80u >> (i % 8))); }

// The cap keeps positions within the 16-element stack array in visit.
uint32_t hash_count(const bp_bitmap* bm) { return bm->hash_count < kMaxHashes ? bm->hash_count : kMaxHashes; }

void init_runs(bp_bitmap* bm) {
  for (uint32_t i = 0; i < bm->run_count; ++i) bitmap_init(&runs(bm)[i], bm->bits_per_run);
}

void finalise_runs(bp_bitmap* bm) {
  for (uint32_t i = 0; i < bm->run_count; ++i) bitmap_finalise(&runs(bm)[i]);
}

// Sets (set true) or tests the key's positions; returns whether all were
// set before. A test stops at the first clear position.
bool visit(const bp_bitmap* bm, uint64_t key, bool set) {
  uint32_t k = hash_count(bm);
  uint32_t positions[kMaxHashes];
  bp_bitmap_key_positions(key, bm->bits_per_run, k, positions);
  // Stays true when k is 0, so every key then counts as present.
  bool all = true;
  if (bm->function == 0) {
    for (uint32_t i = 0; i < k; ++i) {
      if (!plain_test(plain(bm), positions[i])) {
        all = false;
        if (!set) return false;
        plain_set(plain(bm), positions[i]);
      }
    }
    return all;
  }
  // The plain array above ignores bits 28-31, so keys differing only there collide in it; here
  // they can land in different runs.
  bitmap* run = &runs(bm)[bp_bitmap_run_of_key(bm, key)];
  for (uint32_t i = 0; i < k; ++i) {
    if (set) {
      // No early return when setting: every position must be set, or a later test of this key
      // would fail.
      if (!bitmap_test_and_set(run, positions[i])) all = false;
    } else if (!bitmap_test(run, positions[i])) {
      return false;
    }
  }
  return all;
}

}  // namespace

// Double hashing: the first position is the low 28 bits mod bits_per_run, and each further one
// adds a step mixed from the same bits, with h wrapping at 32 bits. Keys equal in those 28 bits
// get identical positions. bits_per_run must not be 0.
void bp_bitmap_key_positions(uint64_t key, uint32_t bits_per_run, uint32_t k, uint32_t* positions) {
  uint32_t h = static_cast<uint32_t>(key) & 0x0FFFFFFFu;
  uint32_t x = h * 32767u - 1u;
  x ^= x >> 11;
  x *= 9u;
  x ^= x >> 5;
  x *= 1025u;
  uint32_t step = x ^ (x >> 16);
  for (uint32_t i = 0; i < k; ++i) {
    positions[i] = h % bits_per_run;
    h += step;
  }
}

// Scales the bitmap size linearly with expected fullness in percent of capacity, then splits it
// evenly between the runs. With thresholds 30 and 90 and size 4096, ratio is 3 and r is 2048,
// giving 2048 bytes at 30%, 4096 at 60% and 6144 at 90%. Thresholds less than 1 apart use the
// plain size.
uint32_t bp_bitmap_bits_per_run(const bp_settings_t* settings, uint64_t expected) {
  double size = static_cast<double>(bp_settings_get_int(settings, bp_index_setting::kBitmapSize));
  double lo = static_cast<double>(bp_settings_get_int(settings, bp_index_setting::kMinSplitThreshold));
  double hi = static_cast<double>(bp_settings_get_int(settings, bp_index_setting::kMaxSplitThreshold));
  uint64_t capacity = bp_cycle_settings_capacity(settings);
  double m = size;
  if (hi - lo >= 1) {
    double ratio = hi / lo;
    double r = 2 / (1 + ratio) * size;
    // Integer steps: a capacity of 2646 makes one percent 26 entries, so 1300 expected entries
    // give fullness 50.
    uint64_t percent = capacity / 100 > 0 ? capacity / 100 : 1;
    uint64_t fullness = expected / percent;
    m = (ratio * r - r) * (static_cast<double>(fullness) - lo) / (hi - lo) + r;
  }
  int64_t runs = bp_settings_get_int(settings, bp_index_setting::kBitmapRunsPerCycle);
  uint64_t bytes = m > 0 ? static_cast<uint64_t>(std::floor(m)) : 0;
  uint64_t bytes_per_run = bytes / static_cast<uint64_t>(runs >= 1 ? runs : 1);
  // A larger run could never be reached, and its bit count would wrap.
  if (bytes_per_run > 0x1FFFFFFF) bytes_per_run = 0x1FFFFFFF;
  return static_cast<uint32_t>(bytes_per_run * 8);
}

void bp_bitmap_init(bp_bitmap* bm, const bp_settings_t* settings, uint64_t expected) {
  int64_t runs_setting = bp_settings_get_int(settings, bp_index_setting::kBitmapRunsPerCycle);
  int64_t function = bp_settings_get_int(settings, bp_index_setting::kBitmapCompressionFunction);
  // Verified settings let any value but 11 through and name every unknown
  // one "None": such runs stay uncoded (the Null coder) instead of reaching
  // the coder switch, which stops on a function it does not know.
  if (function < 0 || function > 3) function = 3;
  // The plain layout has no run selection, so function 0 needs exactly one run.
  BV_ASSERT(runs_setting >= 1 && (function != 0 || runs_setting == 1), "Bad run count.");
  BV_ASSERT(runs_setting <= kMaxRuns, "BP_INDEX_MASK_RUN_BITS too small for run count.");
  uint32_t run_count = runs_setting >= 1 && runs_setting <= kMaxRuns ? static_cast<uint32_t>(runs_setting) : 1;
  uint32_t bits = bp_bitmap_bits_per_run(settings, expected);
  BV_ASSERT(bits > 0, "Bits per run is zero.");

  bm->magic1 = kMagic1;
  bm->bits_per_run = bits;
  bm->function = static_cast<uint32_t>(function);
  bm->run_count = static_cast<uint16_t>(run_count);
  bm->hash_count = static_cast<uint16_t>(bp_settings_get_int(settings, bp_index_setting::kBitmapSetBitCount));
  bm->magic2 = kMagic2;
  if (bm->function == 0) {
    bm->storage = mem_alloc(bm->bits_per_run / 8);
    memset(bm->storage, 0, bm->bits_per_run / 8);
  } else {
    bm->storage = mem_alloc(sizeof(bitmap) * run_count);
    init_runs(bm);
  }
}

void bp_bitmap_finalise(bp_bitmap* bm) {
  bp_bitmap_check(bm);
  // Runs live inside storage, so they are finalised before it is freed.
  if (bm->function != 0) finalise_runs(bm);
  mem_free(bm->storage);
  bm->storage = nullptr;
  // Different magic values make bp_bitmap_check fail on a finalised filter.
  bm->magic1 = 0x1DB6BC05;
  bm->magic2 = 0x2DC37CE5;
}

void bp_bitmap_check(const bp_bitmap* bm) {
  BV_ASSERT(bm != nullptr, "Bitmap is NULL.");
  if (bm == nullptr) return;
  BV_ASSERT(bm->magic1 == kMagic1, "Bitmap mag1.");
  BV_ASSERT(bm->magic2 == kMagic2, "Bitmap mag2.");
}

void bp_bitmap_add_key(bp_bitmap* bm, uint64_t key) {
  bp_bitmap_check(bm);
  visit(bm, key, true);
}

bool bp_bitmap_test_key(const bp_bitmap* bm, uint64_t key) {
  bp_bitmap_check(bm);
  return visit(bm, key, false);
}

bool bp_bitmap_test_and_add_key(bp_bitmap* bm, uint64_t key) {
  bp_bitmap_check(bm);
  return visit(bm, key, true);
}

// Empties the filter, adds every entry of the image again and then compresses the runs. The size
// chosen at initialisation is kept, whatever the image now holds.
void bp_bitmap_rebuild(bp_bitmap* bm, bv_log* log, bp_cycle* image) {
  bp_bitmap_check(bm);
  if (bm->function == 0) {
    memset(bm->storage, 0, bm->bits_per_run / 8);
  } else {
    finalise_runs(bm);
    init_runs(bm);
  }
  uint32_t buckets = bp_cycle_get_bucket_count(image);
  for (uint32_t b = 0; b < buckets; ++b) {
    bp_bucket* bucket = bp_cycle_get_bucket(image, b);
    // May repair a damaged count byte, so the image can change here.
    uint32_t n = bp_bucket_get_count(bucket);
    for (uint32_t s = 0; s < n; ++s) {
      if (bucket->slots[s].cluster != 0) visit(bm, bucket->slots[s].key, true);
    }
  }
  if (bm->function == 0) return;
  for (uint32_t i = 0; i < bm->run_count; ++i) {
    // A failed compression is only logged, and the remaining runs are still tried.
    if (!bitmap_compress(&runs(bm)[i], bm->function) && log != nullptr)
      BV_LOG(log, LOG_WARNING, "Couldn't compress bitmap run. Perhaps the index is too dense?");
  }
}

uint64_t bp_bitmap_memory_size(const bp_bitmap* bm) {
  bp_bitmap_check(bm);
  if (bm->function == 0) return bm->bits_per_run / 8 + 32;
  uint64_t total = 32;
  for (uint32_t i = 0; i < bm->run_count; ++i) total += bitmap_memory_size(&runs(bm)[i]);
  return total;
}

bitmap* bp_bitmap_get_run(bp_bitmap* bm, uint32_t n) {
  bp_bitmap_check(bm);
  BV_ASSERT(n < bm->run_count, "Run number too high.");
  BV_ASSERT(bm->function != 0, "Bitmap is not compressed.");
  // Points into the filter's own storage, so it must not be used after bp_bitmap_finalise.
  return &runs(bm)[n];
}

uint32_t bp_bitmap_run_of_key(const bp_bitmap* bm, uint64_t key) {
  bp_bitmap_check(bm);
  BV_ASSERT(bm->function != 0, "Only compressed bitmaps have runs.");
  // The modulo folds 16 possible values onto the runs: with 10 runs, value 13 goes to run 3, and
  // runs 0-5 serve two values each.
  return bp_index_mask_run_bits(static_cast<uint32_t>(key)) % bm->run_count;
}
