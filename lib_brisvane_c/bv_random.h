// Pseudo-random numbers: the Mersenne twister MT19937 with its published
// seeding by array, and draws derived from it (ranges, bytes, a unit
// interval, a spread around a mean). The same seed always gives the same
// sequence. It is NOT a cryptographic generator: keys, nonces, challenges
// and anything a peer must not predict come from bv_random_secure_bytes.
//
// A generator is not locked; its owner serialises access.
#pragma once

#include <cstddef>
#include <cstdint>

struct error_stack;

struct bv_random {
  uint32_t magic1;
  uint32_t state[624];
  uint64_t index;  // next word to deliver; 624 = regenerate first; 625 = not seeded
  uint32_t magic2;
};

// Not seeded: the first draw seeds with 5489, MT19937's default.
bv_random* bv_random_new();
bv_random* bv_random_create(uint64_t seed);
// Seeds by array with {seed >> 32, seed & 0xFFFFFFFF}.
void bv_random_init(bv_random* generator, uint64_t seed);
void bv_random_init_by_array(bv_random* generator, const uint32_t* words, size_t count);
void bv_random_reseed(bv_random* generator, uint64_t seed);
uint32_t bv_random_next(bv_random* generator);
// 1 to n (n > 0).
uint32_t bv_random_range(bv_random* generator, uint32_t n);
bool bv_random_bool(bv_random* generator);
uint64_t bv_random_u64(bv_random* generator);
// Strictly between 0 and 1.
double bv_random_unit(bv_random* generator);
void bv_random_fill_bytes(bv_random* generator, void* buffer, size_t length);
void bv_random_fill_words(bv_random* generator, void* buffer, size_t length);
// Uniform over [minimum, minimum + w - 1] where w doubles from the mean's
// distance with probability 1/2 each step, capped at the maximum.
uint64_t bv_random_spread(bv_random* generator, uint64_t minimum, uint64_t mean, uint64_t maximum);
void bv_random_finalise(bv_random* generator);
void bv_random_destroy(bv_random* generator);
void bv_random_check(const bv_random* generator);

// Cryptographically secure bytes for keys, nonces and challenges. Returns
// an error stack (and fills nothing usable) when the source fails.
[[nodiscard]] error_stack* bv_random_secure_bytes(void* buffer, size_t length);
