/*
 * Provides a seedable pseudo-random generator, the MT19937 Mersenne Twister, and separately secure
 * bytes from OpenSSL. Seeding fills 624 state words, bv_random_next hands them out one by one in
 * scrambled form and renews them all when they run out, and the other drawing functions are built
 * on it. Every draw changes the generator without a lock, so the same seed and the same order of
 * calls give the same values. bv_random_secure_bytes uses no generator and cannot be repeated.
 */
#include "lib_brisvane_c/bv_random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>

#include "lib_brisvane_c/errstack.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"

namespace {

constexpr uint32_t kMagic1 = 0x187404AA, kMagic2 = 0x69A9B7E6;
// The bitwise complements of the live values, so bv_random_check fails on a finalised generator.
constexpr uint32_t kWiped1 = 0xE78BFB55, kWiped2 = 0x96564819;
constexpr int kN = 624, kM = 397;
// One above kN, the index of a seeded but used-up state, so bv_random_next can tell the two apart.
constexpr uint64_t kUnseeded = 625;

void init_single(bv_random* g, uint32_t seed) {
  g->state[0] = seed;
  for (int i = 1; i < kN; ++i) {
    g->state[i] = 1812433253u * (g->state[i - 1] ^ (g->state[i - 1] >> 30)) + static_cast<uint32_t>(i);
  }
  g->index = kN;
}

void seed_by_array(bv_random* g, const uint32_t* key, size_t length) {
  init_single(g, 19650218u);
  int i = 1;
  size_t j = 0;
  // Runs at least 624 times so that every state word is mixed; a shorter key is repeated, a
  // two-word seed alternating between its words.
  for (size_t k = length > static_cast<size_t>(kN) ? length : kN; k > 0; --k) {
    g->state[i] = (g->state[i] ^ ((g->state[i - 1] ^ (g->state[i - 1] >> 30)) * 1664525u)) + key[j] +
                  static_cast<uint32_t>(j);
    ++i;
    ++j;
    if (i >= kN) {
      // Each step reads the word before it, so the last word is copied to slot 0 before going on
      // at 1.
      g->state[0] = g->state[kN - 1];
      i = 1;
    }
    if (j >= length) j = 0;
  }
  for (int k = kN - 1; k > 0; --k) {
    g->state[i] = (g->state[i] ^ ((g->state[i - 1] ^ (g->state[i - 1] >> 30)) * 1566083941u)) - static_cast<uint32_t>(i);
    ++i;
    if (i >= kN) {
      g->state[0] = g->state[kN - 1];
      i = 1;
    }
  }
  // Keeps the state from being all zero, from which the generator could never leave, whatever the
  // key was.
  g->state[0] = 0x80000000u;
  g->index = kN;
}

void twist(bv_random* g) {
  constexpr uint32_t kUpper = 0x80000000u, kLower = 0x7FFFFFFFu, kMatrix = 0x9908B0DFu;
  // Works in place and must go upwards: from k = 227 on, (k + 397) % 624 starts again at 0 and
  // reads words already renewed in this pass.
  for (int k = 0; k < kN; ++k) {
    uint32_t y = (g->state[k] & kUpper) | (g->state[(k + 1) % kN] & kLower);
    g->state[k] = g->state[(k + kM) % kN] ^ (y >> 1) ^ ((y & 1) != 0 ? kMatrix : 0);
  }
  g->index = 0;
}

void reset(bv_random* g) {
  g->magic1 = kMagic1;
  g->magic2 = kMagic2;
  memset(g->state, 0, sizeof g->state);
  g->index = kUnseeded;
}

void seed_words(uint32_t out[2], uint64_t seed) {
  // High half first: seed 0x0000000100000002 gives the words 1 and 2.
  out[0] = static_cast<uint32_t>(seed >> 32);
  out[1] = static_cast<uint32_t>(seed);
}

}  // namespace

void bv_random_check(const bv_random* generator) {
  BV_ASSERT(generator != nullptr, "NULL random object!");
  BV_ASSERT(generator->magic1 == kMagic1, "Random object magic1.");
  BV_ASSERT(generator->magic2 == kMagic2, "Random object magic2.");
}

bv_random* bv_random_new() {
  auto* g = static_cast<bv_random*>(mem_alloc(sizeof(bv_random)));
  reset(g);
  return g;
}

bv_random* bv_random_create(uint64_t seed) {
  auto* g = static_cast<bv_random*>(mem_alloc(sizeof(bv_random)));
  bv_random_init(g, seed);
  return g;
}

void bv_random_init(bv_random* generator, uint64_t seed) {
  uint32_t words[2];
  seed_words(words, seed);
  bv_random_init_by_array(generator, words, 2);
}

void bv_random_init_by_array(bv_random* generator, const uint32_t* words, size_t count) {
  if (generator == nullptr) {
    BV_FAIL("NULL random object!");
    return;
  }
  if (count > static_cast<size_t>(kN)) {
    BV_FAIL("Seed array length too large!");
    return;
  }
  // Sets the magic values without checking the old ones, so raw memory or a finalised generator
  // may be passed.
  reset(generator);
  seed_by_array(generator, words, count);
}

void bv_random_reseed(bv_random* generator, uint64_t seed) {
  // Unlike the init functions, this needs a live generator. The whole state is replaced, so the
  // sequence matches that of a new generator with the same seed.
  bv_random_check(generator);
  uint32_t words[2];
  seed_words(words, seed);
  seed_by_array(generator, words, 2);
}

uint32_t bv_random_next(bv_random* generator) {
  bv_random_check(generator);
  if (generator->index >= static_cast<uint64_t>(kN)) {
    // A generator from bv_random_new gets the default seed of std::mt19937 at its first draw and
    // then gives the same sequence.
    if (generator->index == kUnseeded) init_single(generator, 5489u);
    twist(generator);
  }
  uint32_t y = generator->state[generator->index++];
  // These steps scramble only the returned copy; the stored word must stay as it is for the next
  // twist.
  y ^= y >> 11;
  y ^= (y << 7) & 0x9D2C5680u;
  y ^= (y << 15) & 0xEFC60000u;
  y ^= y >> 18;
  return y;
}

uint32_t bv_random_range(bv_random* generator, uint32_t n) {
  if (n == 0) {
    BV_FAIL("Argument is zero!");
    return 0;
  }
  // Scales the draw to 0 <= r < n, so the result is 1 to n, not 0 to n - 1. For n = 2, a draw of
  // 0x80000000 gives r = 1 and the result 2.
  double r = static_cast<double>(bv_random_next(generator)) * (1.0 / 4294967296.0) * static_cast<double>(n);
  return static_cast<uint32_t>(r) + 1;
}

bool bv_random_bool(bv_random* generator) { return bv_random_range(generator, 2) == 1; }

uint64_t bv_random_u64(bv_random* generator) {
  uint64_t v = 0;
  // Eight draws, one per byte, lowest byte first; the - 1 turns 1..256 into 0..255.
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(bv_random_range(generator, 256) - 1) << (8 * i);
  return v;
}

double bv_random_unit(bv_random* generator) {
  // The added half keeps the result strictly between 0 and 1, so neither end is returned.
  return (static_cast<double>(bv_random_next(generator)) + 0.5) * (1.0 / 4294967296.0);
}

void bv_random_fill_bytes(bv_random* generator, void* buffer, size_t length) {
  auto* p = static_cast<unsigned char*>(buffer);
  for (size_t i = 0; i < length; ++i) p[i] = static_cast<unsigned char>(bv_random_range(generator, 256) - 1);
}

void bv_random_fill_words(bv_random* generator, void* buffer, size_t length) {
  auto* p = static_cast<unsigned char*>(buffer);
  size_t i = 0;
  // One draw fills four bytes, lowest first, and each byte left over takes a draw of its own. For
  // 10 bytes that is 4 draws where bv_random_fill_bytes takes 10, so the two give different bytes
  // from the same seed.
  for (; i + 4 <= length; i += 4) {
    uint32_t w = bv_random_next(generator);
    for (int b = 0; b < 4; ++b) p[i + b] = static_cast<unsigned char>(w >> (8 * b));
  }
  for (; i < length; ++i) p[i] = static_cast<unsigned char>(bv_random_range(generator, 256) - 1);
}

uint64_t bv_random_spread(bv_random* generator, uint64_t minimum, uint64_t mean, uint64_t maximum) {
  if (minimum == 0) {
    BV_FAIL("minval is zero!");
    return 0;
  }
  if (mean < minimum) {
    BV_FAIL("minval  > meanval!");
    return minimum;
  }
  if (maximum < mean) {
    BV_FAIL("meanval > maxval!");
    return mean;
  }
  // As minimum is at least 1, this cannot wrap to 0 even for the largest maximum.
  uint64_t width = maximum - minimum + 1;
  uint64_t w = mean - minimum + 1;
  // Doubles the range above minimum, stopping at each size with even chance, so small results are
  // favoured. For 1, 4, 100 the width is 8 half the time, then 16, 32 or 64, and the full 100 once
  // 128 would be too wide.
  for (;;) {
    w *= 2;
    if (w > width) break;
    if (bv_random_range(generator, 2) == 2) {
      width = w;
      break;
    }
  }
  // As bv_random_range, for widths of any size; a product rounded up to
  // the width itself is kept inside.
  auto draw = static_cast<uint64_t>(static_cast<double>(bv_random_next(generator)) * (1.0 / 4294967296.0) *
                                    static_cast<double>(width)) + 1;
  if (draw > width) draw = width;
  uint64_t result = draw + minimum - 1;
  BV_ASSERT(result >= minimum, "Result is too small.");
  BV_ASSERT(result <= maximum, "Result is too big.");
  return result;
}

void bv_random_finalise(bv_random* generator) {
  // Finalising twice fails here, because the first call replaced the magic values.
  bv_random_check(generator);
  generator->index = 0;
  memset(generator->state, 0, sizeof generator->state);
  generator->magic1 = kWiped1;
  generator->magic2 = kWiped2;
}

void bv_random_destroy(bv_random* generator) {
  bv_random_finalise(generator);
  mem_free(generator);
}

error_stack* bv_random_secure_bytes(void* buffer, size_t length) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    // RAND_bytes takes its length as an int, so larger buffers are filled in pieces. If a later
    // piece fails, the earlier ones are already written, and the caller must go by the returned
    // error. A length of 0 succeeds without touching the buffer.
    int chunk = length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
    if (RAND_bytes(p, chunk) != 1) {
      error_stack* s = errstack_create(kErrUnspecified, "Internal reference #5C1E90A7.");
      bv_ssl_error_to_errstack(s);
      errstack_add(s, "Could not obtain secure random bytes.");
      return s;
    }
    p += chunk;
    length -= static_cast<size_t>(chunk);
  }
  return nullptr;
}
