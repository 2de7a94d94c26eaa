// Cycle bitmap: the Bloom filter of a hybrid cycle over the index keys of
// its entries. A test answers "certainly absent" (false) or "possibly
// present" (true); only the second leads to the write cache and the disk.
// Keys are only ever added: deletions leave their bits, and a rebuild from
// the cycle image drops them.
//
// Storage by BitmapCompressionFunction_: 0 one plain array of B bits (bit p
// is bit 7 - p mod 8 of byte p / 8); 1 RLC, 2 Varnel, 3 Null: R runs
// (BitmapRunsPerCycle_, at most 16) of B bits, each a foundation bitmap in
// that coder's form; a key's run is bits 28-31 of the key mod R.
//
// Size: BitmapSize_ bytes on average, growing linearly with the cycle's
// expected fullness from r = 2 / (1 + hi / lo) x S bytes at the minimum
// split threshold (lo percent) to hi / lo x r at the maximum (hi percent).
//
// Positions of a key (k = BitmapSetBitCount_): h = bits 0-27 of the key,
// then p_i = h mod B for h, h + step, h + 2 step, ... (mod 2^32), the step
// a mix of h. Keys that differ only in bits 28 and up share positions.
//
// Misuse stops the process. No lock: the cycle lock covers it.
#pragma once

#include <cstdint>

struct bitmap;
struct bp_cycle;
struct bp_settings_t;
struct bv_log;

struct bp_bitmap {
  uint32_t magic1;
  uint32_t bits_per_run;
  uint32_t function;
  void* storage;  // function 0: B / 8 bytes; otherwise run_count foundation bitmaps
  uint16_t run_count;
  uint16_t hash_count;
  uint32_t magic2;
};

// B for a cycle expected to hold expected entries (its split threshold):
// the run's share of the size in bytes, times 8. Positions are 32-bit, so
// a run never exceeds 2^32 - 8 bits.
uint32_t bp_bitmap_bits_per_run(const bp_settings_t* settings, uint64_t expected);
// In place, all bits clear; expected is the cycle's expected entry count
// (its split threshold).
void bp_bitmap_init(bp_bitmap* bm, const bp_settings_t* settings, uint64_t expected);
void bp_bitmap_finalise(bp_bitmap* bm);
void bp_bitmap_check(const bp_bitmap* bm);

void bp_bitmap_add_key(bp_bitmap* bm, uint64_t key);
bool bp_bitmap_test_key(const bp_bitmap* bm, uint64_t key);
// Sets the key's positions; returns whether all of them were set before.
bool bp_bitmap_test_and_add_key(bp_bitmap* bm, uint64_t key);
// Clears the bitmap and adds the key of every entry of the image; compressed
// runs are compressed again (a run that does not compress stays plain, with
// a Warning).
void bp_bitmap_rebuild(bp_bitmap* bm, bv_log* log, bp_cycle* image);
uint64_t bp_bitmap_memory_size(const bp_bitmap* bm);
bitmap* bp_bitmap_get_run(bp_bitmap* bm, uint32_t n);
uint32_t bp_bitmap_run_of_key(const bp_bitmap* bm, uint64_t key);

// The k bit positions of a key in a bitmap of bits_per_run bits (positions
// must hold k entries).
void bp_bitmap_key_positions(uint64_t key, uint32_t bits_per_run, uint32_t k, uint32_t* positions);
