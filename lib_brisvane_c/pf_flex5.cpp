// Flex5, the content-defined parser. A position q is a boundary candidate
// when the 16-bit rolling hash of the 16 bytes before it,
//   H(q) = sum over j = 1..16 of byte[q - j] * 2^(j - 1)  (mod 65536),
// leaves remainder 1 modulo the stage-1 divisor p1. For large means (D above
// 4095) a second stage keeps only candidates whose last 16 bytes have a
// CRC-32 leaving remainder 1 modulo d2. Cuts never come before the minimum
// and always at the maximum.
//
// Four implementations answer identically and differ only in the boundary
// scan: byte by byte (01), four positions per 32-bit load (02), eight
// positions per SSE2 step (03), and a checking one (CK) that runs the others
// side by side and stops on any difference. Marking candidates ahead (every
// position, for 01-03) takes sixteen positions per AVX2 step, or 32 per
// AVX-512BW step, where the processor has it.
//
// Derived values (divisors, table, lane-test rows) are made at the first
// parse after initialisation or any setter (the prepared flag).
#include <cstring>

#include "lib_brisvane_c/blocklet_parser_i.h"
#include "lib_brisvane_c/bv_cpu.h"
#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_aligned.h"
#include "lib_brisvane_c/misc.h"
#include "lib_brisvane_c/sf_crc.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr uint64_t kCpuSse2 = 0x4;
constexpr uint64_t kCpuAvx2 = 0x400;
constexpr uint64_t kCpuAvx512bw = 0x1000;
constexpr uint64_t kTableSize = 65536;

const char* const kVersionNames[4] = {"Flex5-CK", "Flex5-01", "Flex5-02", "Flex5-03"};

// H(p), from the 16 bytes before p.
inline uint32_t hash_before(const uint8_t* p) {
  uint32_t h = 0;
  for (int j = 16; j >= 1; --j) h = (h << 1) + p[-j];
  return h & 0xFFFF;
}

inline uint32_t roll(uint32_t h, uint8_t byte) { return ((h << 1) + byte) & 0xFFFF; }

void prepare(flex5_state* s) {
  if (s->min < 64) BV_FAIL("Min.");
  if (s->max > BV_FLEX5_MAX_LENGTH) BV_FAIL("Max.");
  if (s->min >= s->max) BV_FAIL("MM.");
  flex5_derived d = pf_flex5_derive(s->min, s->mean, s->max);
  if (d.refusal != nullptr) BV_FAIL("%s", d.refusal);
  s->d2 = d.d2;
  s->p1 = d.p1;
  for (uint64_t x = 0; x < kTableSize; ++x) s->table[x] = x % s->p1 == 1 ? 1 : 0;
  pf_flex5_vector_rows(s->p1, s->vector);
  s->prepared = 1;
}

using scan_fn = uint64_t (*)(const flex5_state*, const uint8_t*, uint64_t);

uint64_t parse(flex5_state* s, scan_fn scan, const uint8_t* start, uint64_t n) {
  if (!s->prepared) prepare(s);
  if (s->min >= n) return n;
  const uint64_t limit = n < s->max ? n : s->max;
  uint64_t pos = s->min;
  // Marks serve when the positions this parse tests all lie in the marked
  // buffer (compared as addresses: start may lie in another buffer).
  const auto address = reinterpret_cast<uintptr_t>(start);
  const auto base = reinterpret_cast<uintptr_t>(s->mark_base);
  const bool marked = s->marks != nullptr && address >= base && address - base + pos >= 16 &&
                      address + limit <= reinterpret_cast<uintptr_t>(s->mark_end);
  const uint64_t at = marked ? address - base : 0;
  while (pos < limit) {
    if (marked)
      pos = pf_flex5_first_mark(s->marks, at + pos, at + limit) - at;
    else
      pos += scan(s, start + pos, limit - pos);
    if (s->d2 < 2) break;
    if (sf_crc32_buffer(start + pos - 16, 16) % s->d2 == 1) break;
    if (pos >= limit) break;
    pos += 1;  // the rejected candidate is not tested again
  }
  if (pos == 0) BV_FAIL("p <= p_block.");
  if (pos > limit) BV_FAIL("p > p_post.");
  if (pos < (s->min < n ? s->min : n)) BV_FAIL("Min.");
  return pos;
}

uint64_t common(uint32_t impl, uint32_t operation, void* state, uint64_t number) {
  if (impl > 3) BV_FAIL("Flex5: Invalid implementation type %d", static_cast<int>(impl));
  switch (operation) {
    case PF_OP_IDENTIFY:
      return BV_BLOCKLET_PARSER_IDENTITY;
    case PF_OP_NAME:
      return reinterpret_cast<uint64_t>("Flex5");
    case PF_OP_VERSION_NAME:
      return reinterpret_cast<uint64_t>(kVersionNames[impl]);
    case PF_OP_DESCRIPTION:
      return reinterpret_cast<uint64_t>("High-speed parser with settable blocklet lengths");
    case PF_OP_AVAILABLE:
      return impl == 3 ? (pf_flex5_vector_available() ? 1 : 0) : 1;
    case PF_OP_STATE_SIZE:
      return sizeof(flex5_state);
    default:
      break;
  }
  auto* s = static_cast<flex5_state*>(state);
  if (s == nullptr) BV_FAIL("p_context can not be NULL for operation %d", static_cast<int>(operation));
  switch (operation) {
    case PF_OP_INIT:
      if (impl == 3 && !pf_flex5_vector_available())
        BV_FAIL("%s: Runtime support for this parser isn't available.", kVersionNames[impl]);
      s->prepared = 0;
      s->min = 512;
      s->mean = 2048;
      s->max = 8192;
      s->table = static_cast<uint8_t*>(mem_aligned_alloc(kTableSize, kTableSize));
      return 0;
    case PF_OP_FINISH:
      mem_aligned_free(s->table);
      s->table = nullptr;
      return 0;
    default: {
      uint64_t answer = 0;
      if (pf_length_operation(operation, &s->min, &s->mean, &s->max, number, &answer)) {
        // Any setter: derive the divisors and tables again at the next parse.
        if (operation == PF_OP_SET_MIN || operation == PF_OP_SET_LENGTH || operation == PF_OP_SET_MAX) {
          s->prepared = 0;
          s->marks = nullptr;  // marked for the old lengths
        }
        return answer;
      }
      BV_FAIL("%s: Unknown operation argument.", kVersionNames[impl]);
      return 0;
    }
  }
}

uint64_t dispatch(uint32_t impl, scan_fn scan, uint32_t operation, void* state, const uint8_t* data,
                  uint64_t number) {
  if (operation != PF_OP_PARSE) return common(impl, operation, state, number);
  if (state == nullptr) BV_FAIL("p_context can not be NULL for operation %d", static_cast<int>(operation));
  return parse(static_cast<flex5_state*>(state), scan, data, number);
}

}  // namespace

bool pf_flex5_vector_available() {
#if defined(__SSE2__)
  return (bv_cpu_features() & kCpuSse2) != 0;
#else
  return false;
#endif
}

flex5_derived pf_flex5_derive(uint64_t min, uint64_t mean, uint64_t max) {
  flex5_derived d{};
  d.divisor = bv_blocklet_parser_mean_divisor(min, mean, max);
  if (d.divisor > UINT64_MAX / 1000) {
    d.refusal = "Stage 2 mean.";
    return d;
  }
  const uint64_t c = 1000 * d.divisor;
  d.d2 = (c / 4095 + 999) / 1000;
  if (d.d2 > 0xFFFFFFFFu) {
    d.refusal = "Stage 2 mean.";
    return d;
  }
  // A divisor below 5 rounds d2 to 0: the second stage is off as for 1, and
  // the stage-1 mean is the divisor itself (dividing by 0 would crash).
  const uint64_t e1 = (c / (d.d2 == 0 ? 1 : d.d2) + 500) / 1000;
  if (e1 > 0xFFFFFFFFu) {
    d.refusal = "Stage 1 mean.";
    return d;
  }
  d.p1 = misc_find_nearest_prime(e1);
  if (d.p1 > 4095) d.p1 = 4095;
  // Below 3 no table entry, or no lane-test row, separates candidates.
  if (d.p1 < 3) d.refusal = "Stage 1 divisor.";
  return d;
}

void pf_flex5_vector_rows(uint64_t p1, uint16_t rows[3][8]) {
  std::memset(rows, 0, 3 * 8 * sizeof(uint16_t));
  const uint64_t inv = misc_inverse_mod_65536(static_cast<uint16_t>(p1));
  const uint64_t l = (p1 + (65536 - (p1 + 65535) / p1) - 2) / (p1 - 1);
  for (int lane = 0; lane < 8; ++lane) {
    rows[0][lane] = static_cast<uint16_t>(inv);
    rows[1][lane] = static_cast<uint16_t>((0x8000 + 65536 * 2 - l - inv) % 65536);
    rows[2][lane] = static_cast<uint16_t>((0x7FFF + 65536 - l) % 65536);
  }
}

uint64_t pf_flex5_scan_bytes(const flex5_state* s, const uint8_t* p, uint64_t m) {
  const uint8_t* table = s->table;
  uint32_t h = hash_before(p);
  for (uint64_t k = 0; k < m; ++k) {
    if (table[h]) return k;
    h = roll(h, p[k]);
  }
  return m;
}

uint64_t pf_flex5_scan_words(const flex5_state* s, const uint8_t* p, uint64_t m) {
  const uint8_t* table = s->table;
  uint32_t h = hash_before(p);
  uint64_t k = 0;
  if (m >= 12) {
    for (; (reinterpret_cast<uintptr_t>(p + k) & 3) != 0; ++k) {
      if (table[h]) return k;
      h = roll(h, p[k]);
    }
    for (; k + 4 <= m; k += 4) {
      uint32_t w;
      std::memcpy(&w, p + k, 4);
      if (table[h]) return k;
      h = roll(h, static_cast<uint8_t>(w));
      if (table[h]) return k + 1;
      h = roll(h, static_cast<uint8_t>(w >> 8));
      if (table[h]) return k + 2;
      h = roll(h, static_cast<uint8_t>(w >> 16));
      if (table[h]) return k + 3;
      h = roll(h, static_cast<uint8_t>(w >> 24));
    }
  }
  for (; k < m; ++k) {
    if (table[h]) return k;
    h = roll(h, p[k]);
  }
  return m;
}

namespace {

// W1, W2, W4 and W8 (see lane_walk) of the eight positions p - 8 .. p - 1,
// the group before p.
void seed_lanes(const uint8_t* p, uint16_t w1[8], uint16_t w2[8], uint16_t w4[8], uint16_t w8[8]) {
  for (int i = 0; i < 8; ++i) {
    const uint8_t* x = p - 8 + i;
    w1[i] = x[-1];
    w2[i] = static_cast<uint16_t>(w1[i] + 2 * x[-2]);
    w4[i] = static_cast<uint16_t>(w2[i] + 4 * (x[-3] + 2 * x[-4]));
    w8[i] = static_cast<uint16_t>(w4[i] + 16 * (x[-5] + 2 * x[-6] + 4 * x[-7] + 8 * x[-8]));
  }
}

// The lane test over positions p .. p + m - 1. `hits` (k, lanes) gets each
// group at p + k whose test hit, one bit per lane (lowest: p + k), and
// answers true to stop there. Answers the first hit position where it
// stopped, else m.
template <class Hits>
uint64_t lane_walk(const flex5_state* s, const uint8_t* p, uint64_t m, Hits hits) {
  uint64_t k = 0;
#if defined(__SSE2__)
  if (m >= 16) {
    // Lane i of a group at q holds position q + i. With
    //   Wn(x) = sum over j = 1..n of byte[x - j] * 2^(j - 1),
    // W2(x) = W1(x) + 2 W1(x - 1), W4(x) = W2(x) + 4 W2(x - 2),
    // W8(x) = W4(x) + 16 W4(x - 4) and H(x) = W8(x) + 256 W8(x - 8); the
    // previous group supplies the lanes that reach back before q.
    uint16_t w1[8], w2[8], w4[8], w8[8];
    seed_lanes(p, w1, w2, w4, w8);
    __m128i w1p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w1));
    __m128i w2p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w2));
    __m128i w4p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w4));
    __m128i w8p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w8));
    const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(s->vector[0]));
    const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(s->vector[1]));
    const __m128i c = _mm_load_si128(reinterpret_cast<const __m128i*>(s->vector[2]));
    const __m128i zero = _mm_setzero_si128();
    for (; k + 8 <= m; k += 8) {
      const uint8_t* q = p + k;
      __m128i cur1 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q - 1)), zero);
      __m128i cur2 = _mm_add_epi16(
          cur1, _mm_slli_epi16(_mm_or_si128(_mm_slli_si128(cur1, 2), _mm_srli_si128(w1p, 14)), 1));
      __m128i cur4 = _mm_add_epi16(
          cur2, _mm_slli_epi16(_mm_or_si128(_mm_slli_si128(cur2, 4), _mm_srli_si128(w2p, 12)), 2));
      __m128i cur8 = _mm_add_epi16(
          cur4, _mm_slli_epi16(_mm_or_si128(_mm_slli_si128(cur4, 8), _mm_srli_si128(w4p, 8)), 4));
      __m128i h = _mm_add_epi16(cur8, _mm_slli_epi16(w8p, 8));
      __m128i t = _mm_add_epi16(_mm_mullo_epi16(h, a), b);
      int mask = _mm_movemask_epi8(_mm_cmpgt_epi16(t, c));
      if (mask != 0) {
        unsigned lanes = 0;
        for (int i = 0; i < 8; ++i) lanes |= ((static_cast<unsigned>(mask) >> (2 * i)) & 1u) << i;
        if (hits(k, lanes)) return k + static_cast<uint64_t>(__builtin_ctz(lanes));
      }
      w1p = cur1;
      w2p = cur2;
      w4p = cur4;
      w8p = cur8;
    }
  }
#endif
  // The rest position by position with the same lane test.
  uint32_t h = hash_before(p + k);
  for (; k < m; ++k) {
    if (pf_flex5_lane_test(static_cast<uint16_t>(h), s->vector) && hits(k, 1u)) return k;
    h = roll(h, p[k]);
  }
  return m;
}

}  // namespace

uint64_t bv_flex5_scan_fast(const flex5_state* s, const uint8_t* p, uint64_t m) {
  return lane_walk(s, p, m, [](uint64_t, unsigned) { return true; });
}

#if defined(__x86_64__)
namespace {

// Words of `cur` moved up by n lanes across the whole register, the lowest
// n taken from the top of `prev`.
template <int n>
__attribute__((target("avx2"))) inline __m256i carry_in(__m256i cur, __m256i prev) {
  const __m256i straddle = _mm256_permute2x128_si256(prev, cur, 0x21);
  if constexpr (n == 8) return straddle;
  else return _mm256_alignr_epi8(cur, straddle, 16 - 2 * n);
}

// Marking tests every position, so it takes the wider lane test: sixteen
// positions per step, the same doubling as lane_walk. Answers the positions
// it did not reach (fewer than 16).
__attribute__((target("avx2"))) uint64_t mark_wide(const flex5_state* s, const uint8_t* p, uint64_t m,
                                                   uint64_t offset, uint64_t* bits) {
  uint64_t k = 0;
  if (m < 16) return 0;
  // The group before p: only its top eight lanes (p - 8 .. p - 1) are
  // carried in, so nothing before p - 16 is read.
  alignas(32) uint16_t w1[16] = {}, w2[16] = {}, w4[16] = {}, w8[16] = {};
  seed_lanes(p, w1 + 8, w2 + 8, w4 + 8, w8 + 8);
  __m256i w1p = _mm256_load_si256(reinterpret_cast<const __m256i*>(w1));
  __m256i w2p = _mm256_load_si256(reinterpret_cast<const __m256i*>(w2));
  __m256i w4p = _mm256_load_si256(reinterpret_cast<const __m256i*>(w4));
  __m256i w8p = _mm256_load_si256(reinterpret_cast<const __m256i*>(w8));
  const __m256i a = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(s->vector[0])));
  const __m256i b = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(s->vector[1])));
  const __m256i c = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(s->vector[2])));
  for (; k + 16 <= m; k += 16) {
    const uint8_t* q = p + k;
    const __m256i cur1 = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q - 1)));
    const __m256i cur2 = _mm256_add_epi16(cur1, _mm256_slli_epi16(carry_in<1>(cur1, w1p), 1));
    const __m256i cur4 = _mm256_add_epi16(cur2, _mm256_slli_epi16(carry_in<2>(cur2, w2p), 2));
    const __m256i cur8 = _mm256_add_epi16(cur4, _mm256_slli_epi16(carry_in<4>(cur4, w4p), 4));
    const __m256i h = _mm256_add_epi16(cur8, _mm256_slli_epi16(carry_in<8>(cur8, w8p), 8));
    const __m256i t = _mm256_add_epi16(_mm256_mullo_epi16(h, a), b);
    // Two mask bits per lane; the even one stands for it.
    auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi16(t, c))) & 0x55555555u;
    for (; mask != 0; mask &= mask - 1) {
      const uint64_t at = offset + k + static_cast<uint64_t>(__builtin_ctz(mask)) / 2;
      bits[at >> 6] |= uint64_t{1} << (at & 63);
    }
    w1p = cur1;
    w2p = cur2;
    w4p = cur4;
    w8p = cur8;
  }
  return k;
}

// The same over 32 positions per step where the processor has 512-bit word
// operations. The carried-in lanes come from one two-register permute: lane
// i of the index picks word i - n of `cur`, or for i < n word 32 - n + i of
// `prev`, which is 32 + i - n in both cases.
template <int n>
__attribute__((target("avx512f,avx512bw"))) inline __m512i carry_in_wide(__m512i cur, __m512i prev) {
  const __m512i index = _mm512_add_epi16(
      _mm512_set_epi16(31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8,
                       7, 6, 5, 4, 3, 2, 1, 0),
      _mm512_set1_epi16(static_cast<short>(32 - n)));
  return _mm512_permutex2var_epi16(prev, index, cur);
}

__attribute__((target("avx512f,avx512bw"))) uint64_t mark_wider(const flex5_state* s, const uint8_t* p, uint64_t m,
                                                                 uint64_t offset, uint64_t* bits) {
  uint64_t k = 0;
  if (m < 32) return 0;
  alignas(64) uint16_t w1[32] = {}, w2[32] = {}, w4[32] = {}, w8[32] = {};
  seed_lanes(p, w1 + 24, w2 + 24, w4 + 24, w8 + 24);
  __m512i w1p = _mm512_load_si512(w1);
  __m512i w2p = _mm512_load_si512(w2);
  __m512i w4p = _mm512_load_si512(w4);
  __m512i w8p = _mm512_load_si512(w8);
  alignas(64) uint16_t rows[3][32];
  for (int r = 0; r < 3; ++r)
    for (int i = 0; i < 32; ++i) rows[r][i] = s->vector[r][i % 8];
  const __m512i a = _mm512_load_si512(rows[0]);
  const __m512i b = _mm512_load_si512(rows[1]);
  const __m512i c = _mm512_load_si512(rows[2]);
  for (; k + 32 <= m; k += 32) {
    const uint8_t* q = p + k;
    const __m512i cur1 = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q - 1)));
    const __m512i cur2 = _mm512_add_epi16(cur1, _mm512_slli_epi16(carry_in_wide<1>(cur1, w1p), 1));
    const __m512i cur4 = _mm512_add_epi16(cur2, _mm512_slli_epi16(carry_in_wide<2>(cur2, w2p), 2));
    const __m512i cur8 = _mm512_add_epi16(cur4, _mm512_slli_epi16(carry_in_wide<4>(cur4, w4p), 4));
    const __m512i h = _mm512_add_epi16(cur8, _mm512_slli_epi16(carry_in_wide<8>(cur8, w8p), 8));
    const __m512i t = _mm512_add_epi16(_mm512_mullo_epi16(h, a), b);
    for (uint32_t mask = _mm512_cmpgt_epi16_mask(t, c); mask != 0; mask &= mask - 1) {
      const uint64_t at = offset + k + static_cast<uint64_t>(__builtin_ctz(mask));
      bits[at >> 6] |= uint64_t{1} << (at & 63);
    }
    w1p = cur1;
    w2p = cur2;
    w4p = cur4;
    w8p = cur8;
  }
  return k;
}

}  // namespace
#endif

void pf_flex5_mark(const flex5_state* s, const uint8_t* base, const uint8_t* p, uint64_t m, uint64_t* bits) {
  auto offset = static_cast<uint64_t>(p - base);
#if defined(__x86_64__)
  const uint64_t features = bv_cpu_features();
  if ((features & kCpuAvx512bw) != 0) {
    const uint64_t done = mark_wider(s, p, m, offset, bits);
    p += done;
    m -= done;
    offset += done;
  }
  if ((features & kCpuAvx2) != 0) {
    const uint64_t done = mark_wide(s, p, m, offset, bits);
    p += done;
    m -= done;
    offset += done;
  }
#endif
  lane_walk(s, p, m, [offset, bits](uint64_t k, unsigned lanes) {
    for (; lanes != 0; lanes &= lanes - 1) {
      const uint64_t q = offset + k + static_cast<uint64_t>(__builtin_ctz(lanes));
      bits[q >> 6] |= uint64_t{1} << (q & 63);
    }
    return false;
  });
}

uint64_t pf_flex5_first_mark(const uint64_t* bits, uint64_t from, uint64_t to) {
  if (from >= to) return to;
  uint64_t w = from >> 6;
  uint64_t word = bits[w] & (~uint64_t{0} << (from & 63));
  const uint64_t last = (to - 1) >> 6;
  for (;;) {
    if (word != 0) {
      const uint64_t q = (w << 6) + static_cast<uint64_t>(__builtin_ctzll(word));
      return q < to ? q : to;
    }
    if (w == last) return to;
    word = bits[++w];
  }
}

uint64_t pf_flex5_scan_check(const flex5_state* s, const uint8_t* p, uint64_t m) {
  uint64_t unopt = pf_flex5_scan_bytes(s, p, m);
  uint64_t opt = pf_flex5_scan_words(s, p, m);
  if (opt != unopt)
    BV_FAIL("Optimised and non-optimised differ: unopt %lu, opt %lu", static_cast<unsigned long>(opt),
            static_cast<unsigned long>(unopt));
  if (pf_flex5_vector_available()) {
    uint64_t sse = bv_flex5_scan_fast(s, p, m);
    if (sse != unopt)
      BV_FAIL("SSE parser and non-optimised parser differ: SSE %lu, unopt %lu", static_cast<unsigned long>(sse),
              static_cast<unsigned long>(unopt));
  }
  return opt;
}

uint64_t pf_flex5_ck(uint32_t operation, void* state, const uint8_t* data, uint64_t number) {
  return dispatch(0, pf_flex5_scan_check, operation, state, data, number);
}
uint64_t pf_flex5_01(uint32_t operation, void* state, const uint8_t* data, uint64_t number) {
  return dispatch(1, pf_flex5_scan_bytes, operation, state, data, number);
}
uint64_t pf_flex5_02(uint32_t operation, void* state, const uint8_t* data, uint64_t number) {
  return dispatch(2, pf_flex5_scan_words, operation, state, data, number);
}
uint64_t pf_flex5_03(uint32_t operation, void* state, const uint8_t* data, uint64_t number) {
  return dispatch(3, bv_flex5_scan_fast, operation, state, data, number);
}

bool bv_blocklet_parser_can_mark(const blocklet_parser* parser) {
  bv_blocklet_parser_check(parser);
  return parser->function == pf_flex5_01 || parser->function == pf_flex5_02 || parser->function == pf_flex5_03;
}

void bv_blocklet_parser_prepare(blocklet_parser* parser) {
  if (!bv_blocklet_parser_can_mark(parser)) BV_FAIL("Parser cannot mark candidates.");
  auto* s = static_cast<flex5_state*>(parser->state);
  if (!s->prepared) prepare(s);
}

void bv_blocklet_parser_mark_candidates(const blocklet_parser* parser, const uint8_t* data, uint64_t from,
                                        uint64_t to, uint64_t* bits) {
  const auto* s = static_cast<const flex5_state*>(parser->state);
  if (!s->prepared) BV_FAIL("Parser not prepared for marking.");
  if (from < 16) BV_FAIL("Candidates need 16 bytes before them.");
  if (from < to) pf_flex5_mark(s, data, data + from, to - from, bits);
}

void bv_blocklet_parser_use_candidates(blocklet_parser* parser, const uint8_t* data, uint64_t length,
                                       const uint64_t* bits) {
  if (!bv_blocklet_parser_can_mark(parser)) BV_FAIL("Parser cannot mark candidates.");
  auto* s = static_cast<flex5_state*>(parser->state);
  s->marks = bits;
  s->mark_base = bits != nullptr ? data : nullptr;
  s->mark_end = bits != nullptr ? data + length : nullptr;
}
