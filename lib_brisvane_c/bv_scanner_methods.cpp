#include "lib_brisvane_c/bv_scanner_methods.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lib_brisvane_c/array.h"
#include "lib_brisvane_c/bv_cpu.h"
#include "lib_brisvane_c/low/low_log.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr uint64_t kNone = ~0ull;
constexpr uint64_t kMaxTrieNeedles = 64;
// Beyond this many distinct needle heads the vector pass costs more than
// the shifts save.
constexpr size_t kMaxHeads = 24;

struct Needles {
  std::vector<std::string> bytes;
  uint64_t zero_index = kNone;  // lowest index of a zero-length needle
  uint64_t shortest = kNone;
  uint64_t shortest_nonzero = kNone;

  Needles(const block_t* needles, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
      bytes.emplace_back(static_cast<const char*>(needles[i].address), needles[i].length);
      if (needles[i].length == 0 && zero_index == kNone) zero_index = i;
      shortest = std::min<uint64_t>(shortest, needles[i].length);
      if (needles[i].length) shortest_nonzero = std::min<uint64_t>(shortest_nonzero, needles[i].length);
    }
  }
  bool matches_at(uint64_t i, const uint8_t* h, uint64_t length, uint64_t pos) const {
    const std::string& n = bytes[i];
    return pos + n.size() <= length && std::memcmp(h + pos, n.data(), n.size()) == 0;
  }
  // A zero-length needle answers at once.
  bool zero(uint64_t pos, bv_scanner_match* out) const {
    if (zero_index == kNone) return false;
    *out = {pos, zero_index};
    return true;
  }
  bv_array* list_zeros(uint64_t start) const {
    bv_array* a = bv_array_create(sizeof(bv_scanner_match));
    for (uint64_t i = 0; i < bytes.size(); ++i) {
      if (!bytes[i].empty()) continue;
      bv_scanner_match m{start, i};
      bv_array_append(a, &m);
    }
    return a;
  }
};

void append(bv_array* a, uint64_t pos, uint64_t needle) {
  bv_scanner_match m{pos, needle};
  bv_array_append(a, &m);
}

const uint8_t* bytes_of(const void* p) { return static_cast<const uint8_t*>(p); }

// ---- Aho-Corasick trie (no failure links) ----
struct Trie {
  std::vector<std::vector<uint64_t>> next;  // 256 entries per node
  std::vector<std::vector<uint64_t>> out;   // needle indices, in index order

  explicit Trie(const Needles& n) {
    add_node();
    for (uint64_t i = 0; i < n.bytes.size(); ++i) {
      if (n.bytes[i].empty()) continue;  // answered before any walk
      uint64_t node = 0;
      for (unsigned char c : n.bytes[i]) {
        if (next[node][c] == kNone) {
          next[node][c] = next.size();
          add_node();
        }
        node = next[node][c];
      }
      out[node].push_back(i);
    }
  }
  void add_node() {
    next.emplace_back(256, kNone);
    out.emplace_back();
  }
  // Lowest needle index matching at s, or kNone; with all, appends every
  // match at s in index order.
  uint64_t walk(const uint8_t* h, uint64_t length, uint64_t s, bv_array* all) const {
    bool found[kMaxTrieNeedles] = {false};
    bool any = false;
    uint64_t node = 0;
    for (uint64_t p = s; p < length; ++p) {
      node = next[node][h[p]];
      if (node == kNone) break;
      for (uint64_t i : out[node]) found[i] = any = true;
    }
    if (!any) return kNone;
    uint64_t lowest = kNone;
    for (uint64_t i = 0; i < kMaxTrieNeedles; ++i) {
      if (!found[i]) continue;
      if (lowest == kNone) lowest = i;
      if (all) append(all, s, i);
    }
    return lowest;
  }
};

void horspool_forward_table(const std::string& n, uint64_t len, uint64_t* table) {
  uint64_t fill = len ? len : 1;
  for (int c = 0; c < 256; ++c) table[c] = fill;
  for (uint64_t i = 0; i + 1 < len; ++i) table[static_cast<unsigned char>(n[i])] = len - 1 - i;
  if (len) {
    unsigned char last = static_cast<unsigned char>(n[len - 1]);
    table[last] = std::min<uint64_t>(table[last], 1);
  }
}

}  // namespace

// ---- Linear ----

struct bv_scanner_linear {
  Needles n;
};

bv_scanner_linear* bv_scanner_linear_create(const block_t* needles, uint64_t count) {
  BV_ASSERT(needles, "bv_scanner_linear_create: NULL needles specified.");
  BV_ASSERT(count > 0, "bv_scanner_linear_create: No needles specified.");
  return new bv_scanner_linear{Needles(needles, count)};
}

void bv_scanner_linear_destroy(bv_scanner_linear* k) { delete k; }

bool bv_scanner_linear_find(const bv_scanner_linear* k, const void* hay, uint64_t length, uint64_t start,
                            bv_scanner_match* out) {
  if (k->n.zero(start, out)) return start <= length;
  for (uint64_t pos = start; pos < length; ++pos)
    for (uint64_t i = 0; i < k->n.bytes.size(); ++i)
      if (k->n.matches_at(i, bytes_of(hay), length, pos)) {
        *out = {pos, i};
        return true;
      }
  return false;
}

bv_array* bv_scanner_linear_find_all(const bv_scanner_linear* k, const void* hay, uint64_t length, uint64_t start) {
  bv_array* a = k->n.list_zeros(start);
  for (uint64_t pos = start; pos < length; ++pos)
    for (uint64_t i = 0; i < k->n.bytes.size(); ++i)
      if (!k->n.bytes[i].empty() && k->n.matches_at(i, bytes_of(hay), length, pos)) append(a, pos, i);
  return a;
}

bool bv_scanner_linear_find_last(const bv_scanner_linear* k, const void* hay, uint64_t length, uint64_t from,
                                 bv_scanner_match* out) {
  if (k->n.zero(from, out)) return true;
  for (uint64_t pos = from + 1; pos-- > 0;)
    for (uint64_t i = 0; i < k->n.bytes.size(); ++i)
      if (k->n.matches_at(i, bytes_of(hay), length, pos)) {
        *out = {pos, i};
        return true;
      }
  return false;
}

// ---- Horspool ----

struct bv_scanner_horspool {
  Needles n;
  std::vector<std::vector<uint64_t>> forward;
};

bv_scanner_horspool* bv_scanner_horspool_create(const block_t* needles, uint64_t count) {
  BV_ASSERT(needles, "bv_scanner_horspool_create: NULL needles specified.");
  BV_ASSERT(count > 0, "bv_scanner_horspool_create: No needles specified.");
  auto* k = new bv_scanner_horspool{Needles(needles, count), {}};
  for (const std::string& s : k->n.bytes) {
    k->forward.emplace_back(256);
    horspool_forward_table(s, s.size(), k->forward.back().data());
  }
  return k;
}

void bv_scanner_horspool_destroy(bv_scanner_horspool* k) { delete k; }

namespace {
// First position in [start, end - L] where needle i occurs, or kNone.
uint64_t horspool_search(const bv_scanner_horspool* k, uint64_t i, const uint8_t* h, uint64_t start, uint64_t end) {
  const std::string& n = k->n.bytes[i];
  uint64_t len = n.size();
  BV_ASSERT(len > 0, "Zero length needles exist in the main search loop.");
  const uint64_t* table = k->forward[i].data();
  for (uint64_t p = start + len - 1; p < end; p += table[h[p]]) {
    uint64_t j = len;
    while (j > 0 && h[p - (len - j)] == static_cast<unsigned char>(n[j - 1])) --j;
    if (j == 0) return p + 1 - len;
  }
  return kNone;
}
}  // namespace

bool bv_scanner_horspool_find(const bv_scanner_horspool* k, const void* hay, uint64_t length, uint64_t start,
                              bv_scanner_match* out) {
  if (k->n.zero(start, out)) return start <= length;
  uint64_t best = kNone, best_i = kNone;
  for (uint64_t i = 0; i < k->n.bytes.size(); ++i) {
    uint64_t len = k->n.bytes[i].size();
    if (start >= length || len > length - start) continue;
    uint64_t end = best == kNone ? length : std::min(length, best + len);
    uint64_t hit = horspool_search(k, i, bytes_of(hay), start, end);
    if (hit != kNone && hit < best) {
      best = hit;
      best_i = i;
    }
  }
  if (best == kNone) return false;
  *out = {best, best_i};
  return true;
}

bv_array* bv_scanner_horspool_find_all(const bv_scanner_horspool* k, const void* hay, uint64_t length,
                                       uint64_t start) {
  bv_array* a = k->n.list_zeros(start);
  for (uint64_t i = 0; i < k->n.bytes.size(); ++i) {
    uint64_t len = k->n.bytes[i].size();
    if (len == 0) continue;
    for (uint64_t s = start; s < length && len <= length - s;) {
      uint64_t hit = horspool_search(k, i, bytes_of(hay), s, length);
      if (hit == kNone) break;
      append(a, hit, i);
      s = hit + 1;
    }
  }
  return a;
}

bool bv_scanner_horspool_find_last(const bv_scanner_horspool* k, const void* hay, uint64_t length, uint64_t from,
                                   bv_scanner_match* out) {
  if (k->n.zero(from, out)) return true;
  uint64_t best = kNone, best_i = kNone;
  for (uint64_t i = 0; i < k->n.bytes.size(); ++i) {
    for (uint64_t pos = from + 1; pos-- > 0;) {
      if (best != kNone && pos <= best) break;  // later needles only search above the best
      if (k->n.matches_at(i, bytes_of(hay), length, pos)) {
        best = pos;
        best_i = i;
        break;
      }
    }
  }
  if (best == kNone) return false;
  *out = {best, best_i};
  return true;
}

// ---- Aho-Corasick ----

struct bv_scanner_ahocorasick {
  Needles n;
  Trie trie;
};

bv_scanner_ahocorasick* bv_scanner_ahocorasick_create(const block_t* needles, uint64_t count) {
  BV_ASSERT(needles, "bv_scanner_ahocorasick_create: NULL needles specified.");
  BV_ASSERT(count > 0, "bv_scanner_ahocorasick_create: No needles specified.");
  BV_ASSERT(count <= kMaxTrieNeedles, "Maximum support needle count exceed.");
  Needles n(needles, std::min(count, kMaxTrieNeedles));
  return new bv_scanner_ahocorasick{n, Trie(n)};
}

void bv_scanner_ahocorasick_destroy(bv_scanner_ahocorasick* k) { delete k; }

bool bv_scanner_ahocorasick_find(const bv_scanner_ahocorasick* k, const void* hay, uint64_t length, uint64_t start,
                                 bv_scanner_match* out) {
  if (k->n.zero(start, out)) return start <= length;
  for (uint64_t s = start; s < length; ++s) {
    uint64_t i = k->trie.walk(bytes_of(hay), length, s, nullptr);
    if (i != kNone) {
      *out = {s, i};
      return true;
    }
  }
  return false;
}

bv_array* bv_scanner_ahocorasick_find_all(const bv_scanner_ahocorasick* k, const void* hay, uint64_t length,
                                          uint64_t start) {
  bv_array* a = k->n.list_zeros(start);
  for (uint64_t s = start; s < length; ++s) k->trie.walk(bytes_of(hay), length, s, a);
  return a;
}

bool bv_scanner_ahocorasick_find_last(const bv_scanner_ahocorasick* k, const void* hay, uint64_t length,
                                      uint64_t from, bv_scanner_match* out) {
  if (k->n.zero(from, out)) return true;
  for (uint64_t s = std::min(from, length) + 1; s-- > 0;) {
    uint64_t i = k->trie.walk(bytes_of(hay), length, s, nullptr);
    if (i != kNone) {
      *out = {s, i};
      return true;
    }
  }
  return false;
}

// ---- Key search ----

struct bv_keysearch {
  Needles n;
  Trie trie;
  uint64_t m;  // shortest non-zero needle length
  std::vector<uint64_t> forward;
  // The distinct first two bytes of the non-zero needles, when every one
  // has two and there are few: a vector pass then tests 32 or 64 positions at a
  // time for a possible match and walks the trie only there.
  std::vector<uint16_t> heads;
  // The heads in eight buckets for the widest pass, one bit per bucket:
  // rows 0 and 1 by the low and the high nibble of the first byte, rows 2
  // and 3 of the second, each 16-entry row repeated in all four 128-bit
  // lanes. A position is a candidate when both of its bytes' nibbles meet in
  // some bucket: every head is found, and a bucket of one first byte with
  // one second byte finds nothing else.
  uint8_t nibbles[4][64] = {};
};

bv_keysearch* bv_keysearch_create(const block_t* needles, uint64_t count) {
  BV_ASSERT(needles, "bv_keysearch_create: NULL needles specified.");
  BV_ASSERT(count > 0, "bv_keysearch_create: No needles specified.");
  BV_ASSERT(count <= kMaxTrieNeedles, "Maximum support needle count exceed.");
  Needles n(needles, std::min(count, kMaxTrieNeedles));
  auto* k = new bv_keysearch{n, Trie(n), n.shortest_nonzero == kNone ? 0 : n.shortest_nonzero,
                             std::vector<uint64_t>(256, 0), {}};
  std::fill(k->forward.begin(), k->forward.end(), k->m ? k->m : 1);
  // Shifts over the first m bytes of every needle, the smallest one kept.
  for (const std::string& s : k->n.bytes) {
    if (s.empty()) continue;
    uint64_t table[256];
    horspool_forward_table(s, k->m, table);
    for (int c = 0; c < 256; ++c) k->forward[c] = std::min(k->forward[c], table[c]);
  }
  if (k->m >= 2) {
    for (const std::string& s : k->n.bytes)
      if (!s.empty()) k->heads.push_back(static_cast<uint16_t>(uint8_t(s[0]) | uint8_t(s[1]) << 8));
    std::sort(k->heads.begin(), k->heads.end());
    k->heads.erase(std::unique(k->heads.begin(), k->heads.end()), k->heads.end());
    if (k->heads.size() > kMaxHeads) k->heads.clear();
    // Heads with one first byte share a bucket (sorted: they are adjacent).
    unsigned bucket = 0;
    for (size_t i = 0; i < k->heads.size(); ++i) {
      const uint16_t h = k->heads[i];
      if (i > 0 && (h & 0xFF) != (k->heads[i - 1] & 0xFF)) bucket = (bucket + 1) % 8;
      const uint8_t bit = static_cast<uint8_t>(1u << bucket);
      const unsigned bytes[4] = {h & 0xFu, (h >> 4) & 0xFu, (h >> 8) & 0xFu, (h >> 12) & 0xFu};
      for (int row = 0; row < 4; ++row)
        for (int lane = 0; lane < 4; ++lane) k->nibbles[row][16 * lane + bytes[row]] |= bit;
    }
  }
  return k;
}

void bv_keysearch_destroy(bv_keysearch* k) { delete k; }

namespace {

constexpr uint64_t kCpuAvx2 = 0x400;
constexpr uint64_t kCpuAvx512bw = 0x1000;

#if defined(__x86_64__)
// Positions p .. p + 31 where some needle's first two bytes stand, one bit
// each (reads p .. p + 32).
__attribute__((target("avx2"))) uint32_t head_positions(const bv_keysearch* k, const uint8_t* p) {
  const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
  __m256i any = _mm256_setzero_si256();
  for (uint16_t head : k->heads) {
    const __m256i a = _mm256_cmpeq_epi8(first, _mm256_set1_epi8(static_cast<char>(head & 0xFF)));
    const __m256i b = _mm256_cmpeq_epi8(second, _mm256_set1_epi8(static_cast<char>(head >> 8)));
    any = _mm256_or_si256(any, _mm256_and_si256(a, b));
  }
  return static_cast<uint32_t>(_mm256_movemask_epi8(any));
}

// The buckets of the 64 bytes at `at` by the nibble rows `row`, `row` + 1.
__attribute__((target("avx512f,avx512bw"))) inline __m512i nibble_buckets(const bv_keysearch* k, const uint8_t* at,
                                                                         int row) {
  const __m512i low = _mm512_set1_epi8(0x0F);
  const __m512i x = _mm512_loadu_si512(at);
  const __m512i lo = _mm512_shuffle_epi8(_mm512_loadu_si512(k->nibbles[row]), _mm512_and_si512(x, low));
  const __m512i hi =
      _mm512_shuffle_epi8(_mm512_loadu_si512(k->nibbles[row + 1]), _mm512_and_si512(_mm512_srli_epi16(x, 4), low));
  return _mm512_and_si512(lo, hi);
}

// The same for positions p .. p + 63 (reads p .. p + 64) from the bucket
// rows: four byte shuffles instead of two compares per head; may answer
// positions no head stands at (the trie walk rejects them), never misses one.
__attribute__((target("avx512f,avx512bw"))) uint64_t head_positions_wide(const bv_keysearch* k, const uint8_t* p) {
  return static_cast<uint64_t>(_mm512_test_epi8_mask(nibble_buckets(k, p, 0), nibble_buckets(k, p + 1, 2)));
}
#endif

#if defined(__x86_64__)
// Steps of `step` positions from *r while step + 1 bytes remain, walking the
// trie only where `heads` (one bit per position) says a needle may start.
// True when the search ended here (*found: with the first match in *out);
// else *r is where the pass stopped.
template <uint64_t step, typename Heads>
bool head_pass(const bv_keysearch* k, const uint8_t* h, uint64_t length, uint64_t* r, Heads heads,
               bv_scanner_match* out, bool* found) {
  for (; *r < length && length - *r > step; *r += step) {
    for (uint64_t at = heads(k, h + *r); at != 0; at &= at - 1) {
      const uint64_t q = *r + static_cast<uint64_t>(__builtin_ctzll(at));
      if (k->m > length - q) return true;
      const uint64_t i = k->trie.walk(h, length, q, nullptr);
      if (i != kNone) {
        *out = {q, i};
        *found = true;
        return true;
      }
    }
  }
  return false;
}
#endif

// Window search over the non-zero needles.
bool keysearch_scan(const bv_keysearch* k, const void* hay, uint64_t length, uint64_t start, bv_scanner_match* out) {
  BV_ASSERT(k->m > 0, "The minimum trie needle length must not be zero.");
  if (k->m == 0) return false;
  const uint8_t* h = bytes_of(hay);
  uint64_t r = start;
#if defined(__x86_64__)
  // Only where a needle can start is the trie walked: the same first match
  // as trying every position.
  const uint64_t features = k->heads.empty() ? 0 : bv_cpu_features();
  bool found = false;
  if ((features & kCpuAvx512bw) != 0 && head_pass<64>(k, h, length, &r, head_positions_wide, out, &found))
    return found;
  if ((features & kCpuAvx2) != 0 && head_pass<32>(k, h, length, &r, head_positions, out, &found)) return found;
#endif
  for (; r < length && k->m <= length - r;) {
    uint64_t i = k->trie.walk(h, length, r, nullptr);
    if (i != kNone) {
      *out = {r, i};
      return true;
    }
    r += k->forward[h[r + k->m - 1]];
  }
  return false;
}
}  // namespace

bool bv_keysearch_find(const bv_keysearch* k, const void* hay, uint64_t length, uint64_t start,
                       bv_scanner_match* out) {
  if (k->n.zero(start, out)) return start <= length;
  return keysearch_scan(k, hay, length, start, out);
}

bv_array* bv_keysearch_find_all(const bv_keysearch* k, const void* hay, uint64_t length, uint64_t start) {
  bv_array* a = k->n.list_zeros(start);
  bv_scanner_match m;
  if (k->m == 0) return a;
  for (uint64_t s = start; s < length && keysearch_scan(k, hay, length, s, &m);) {
    k->trie.walk(bytes_of(hay), length, m.position, a);
    s = m.position + 1;
  }
  return a;
}

bool bv_keysearch_find_last(const bv_keysearch* k, const void* hay, uint64_t length, uint64_t from,
                            bv_scanner_match* out) {
  if (k->n.zero(from, out)) return true;
  for (uint64_t s = std::min(from, length) + 1; s-- > 0;) {
    uint64_t i = k->trie.walk(bytes_of(hay), length, s, nullptr);
    if (i != kNone) {
      *out = {s, i};
      return true;
    }
  }
  return false;
}
