/*
 * Stores a fixed number of bits in 64-bit words, bit 0 lowest in word 0, in one heap block behind
 * a small header. Single-bit calls check the index and touch one word; range calls check the run,
 * then work word by word through masks, with searches and counts sharing one masked view of each
 * word. The bits of the last word past the bit count stay zero, and whole-word comparison relies
 * on that, so code that writes whole words must restore it. Nothing here locks, so threads that
 * share a bitmap must coordinate themselves.
 */
#include "lib_brisvane_c/bv_bitmap.h"

#include <cstring>

#include "lib_brisvane_c/low/low_log.h"
#include "lib_brisvane_c/mem_thin.h"
#include "lib_brisvane_c/o_stream.h"

namespace {
constexpr const char* kSrc = "lib_brisvane_c/bv_bitmap";
#define BITMAP_FAIL(...) bv_assert_failed(kSrc, "", __LINE__, __VA_ARGS__)
constexpr uint32_t kMagic = 0xE636A664;
constexpr uint32_t kDead = 0x19C9599B;
}  // namespace

struct bv_bitmap {
  uint32_t magic;
  uint64_t bits;
  uint64_t word_bytes;
  uint8_t word_count_flag;
  // The words follow the header in the same block.
};

namespace {

// The header contains uint64_t fields, so its size is a multiple of their alignment and the words
// right behind it are aligned too.
uint64_t* words(bv_bitmap* b) { return reinterpret_cast<uint64_t*>(b + 1); }
const uint64_t* words(const bv_bitmap* b) { return reinterpret_cast<const uint64_t*>(b + 1); }
uint64_t word_count(const bv_bitmap* b) { return b->word_bytes / 8; }
uint64_t bit_mask(uint64_t i) { return uint64_t{1} << (i % 64); }

// Leaves the words uninitialised; the caller has to fill them all, padding included.
bv_bitmap* allocate(uint64_t bits) {
  // Rounds up to whole words without computing bits + 63, which could overflow: 64 bits take 8
  // bytes, 65 take 16, 0 take none.
  uint64_t word_bytes = (bits / 64 + (bits % 64 != 0)) * 8;
  auto* b = static_cast<bv_bitmap*>(mem_alloc(sizeof(bv_bitmap) + word_bytes));
  b->magic = kMagic;
  b->bits = bits;
  b->word_bytes = word_bytes;
  b->word_count_flag = 1;
  return b;
}

// Clears the bits of the last word past the bit count.
void clear_padding(bv_bitmap* b) {
  // With 70 bits, word 1 is masked with 63, keeping bits 64 to 69. A multiple of 64 has no
  // padding, and the index would lie past the last word.
  if (b->bits % 64) words(b)[b->bits / 64] &= bit_mask(b->bits) - 1;
}

// Checking first before subtracting keeps b->bits - first from wrapping, and comparing count with
// the remainder avoids overflow in first + count. An empty run at the very end is rejected, so
// callers handle count 0 before coming here.
bool run_ok(const bv_bitmap* b, uint64_t first, uint64_t count) {
  if (first >= b->bits) {
    BITMAP_FAIL("First bit not in bitmap.");
    return false;
  }
  if (count > b->bits - first) {
    BITMAP_FAIL("Last bit not in bitmap.");
    return false;
  }
  return true;
}

bool index_ok(const bv_bitmap* b, uint64_t i, const char* message) {
  if (i >= b->bits) {
    BITMAP_FAIL("%s", message);
    return false;
  }
  return true;
}

bool get(const bv_bitmap* b, uint64_t i) { return (words(b)[i / 64] & bit_mask(i)) != 0; }

// Mask of bits [lo, hi) within one word, 0 <= lo < hi <= 64.
uint64_t span(uint64_t lo, uint64_t hi) {
  // A shift by 64 is undefined, hence the separate case for a full upper end. span(3, 6) is 63 &
  // ~7, which is bits 3, 4 and 5.
  uint64_t upper = hi == 64 ? ~uint64_t{0} : (uint64_t{1} << hi) - 1;
  return upper & ~((uint64_t{1} << lo) - 1);
}

// Needs a checked run with count > 0, since it uses end - 1. For first = 60 and count = 10, end is
// 70: mf covers bits 60 to 63 of word 0 and ml bits 0 to 5 of word 1. Words strictly between the
// two are filled whole.
void set_run(bv_bitmap* b, uint64_t first, uint64_t count, bool value) {
  uint64_t end = first + count;
  uint64_t* w = words(b);
  uint64_t wf = first / 64;
  uint64_t wl = (end - 1) / 64;
  if (wf == wl) {
    uint64_t m = span(first % 64, (end - 1) % 64 + 1);
    w[wf] = value ? (w[wf] | m) : (w[wf] & ~m);
    return;
  }
  uint64_t mf = span(first % 64, 64);
  uint64_t ml = span(0, (end - 1) % 64 + 1);
  w[wf] = value ? (w[wf] | mf) : (w[wf] & ~mf);
  w[wl] = value ? (w[wl] | ml) : (w[wl] & ~ml);
  if (wl > wf + 1) std::memset(w + wf + 1, value ? 0xFF : 0x00, (wl - wf - 1) * 8);
}

// Word k of the run's view for a search of value: bits equal to value are 1,
// bits outside [first, end) are 0.
uint64_t view(const bv_bitmap* b, uint64_t k, bool value, uint64_t first, uint64_t end) {
  uint64_t w = words(b)[k];
  // Inverting also turns the zero padding into ones; the mask below removes them, so a search for
  // clear bits cannot report a position past the end.
  if (!value) w = ~w;
  uint64_t lo = k * 64;
  // Word k must overlap the run, or span would get an empty interval. For the run [60, 70) and k =
  // 1 the limits are 0 and 6.
  uint64_t from = first > lo ? first - lo : 0;
  uint64_t to = end < lo + 64 ? end - lo : 64;
  return w & span(from, to);
}

}  // namespace

bv_bitmap* bv_bitmap_create(uint64_t bits) {
  bv_bitmap* b = allocate(bits);
  std::memset(words(b), 0, b->word_bytes);
  return b;
}

bv_bitmap* bv_bitmap_duplicate(const bv_bitmap* b) {
  bv_bitmap* c = allocate(b->bits);
  std::memcpy(words(c), words(b), b->word_bytes);
  return c;
}

bv_bitmap* bv_bitmap_copy_resized(const bv_bitmap* b, uint64_t bits) {
  bv_bitmap* c = bv_bitmap_create(bits);
  uint64_t keep = bits < b->bits ? bits : b->bits;
  uint64_t full = keep / 64;
  std::memcpy(words(c), words(b), full * 8);
  // The partial word is copied bit by bit so that source bits past the new size don't end up in
  // the padding. Shrinking 100 bits to 70 copies word 0 whole and then bits 64 to 69. When
  // growing, the added bits stay 0 from the create.
  for (uint64_t i = full * 64; i < keep; ++i) {
    if (get(b, i)) words(c)[i / 64] |= bit_mask(i);
  }
  return c;
}

bool bv_bitmap_copy(bv_bitmap* dest, const bv_bitmap* source) {
  if (dest == nullptr) {
    BITMAP_FAIL("Dest bitmap cannot be NULL.");
    return false;
  }
  if (source == nullptr) {
    BITMAP_FAIL("Source bitmap cannot be NULL.");
    return false;
  }
  // Only the storage size has to match, not the bit count: 65 and 100 bits both take 16 bytes, and
  // dest then adopts the source's count. A mismatch returns false without an assertion and leaves
  // dest as it was.
  if (dest->word_bytes != source->word_bytes) return false;
  std::memcpy(words(dest), words(source), source->word_bytes);
  dest->bits = source->bits;
  return true;
}

void bv_bitmap_destroy(bv_bitmap* b) {
  b->magic = kDead;
  mem_free(b);
}

bool bv_bitmap_equal(const bv_bitmap* a, const bv_bitmap* b) {
  // Equal bit counts imply equal word_bytes, so the memcmp stays inside both blocks; zero padding
  // makes it exact.
  return a->bits == b->bits && std::memcmp(words(a), words(b), a->word_bytes) == 0;
}

bool bv_bitmap_range_equal(const bv_bitmap* a, const bv_bitmap* b, uint64_t first_a, uint64_t first_b,
                           uint64_t count) {
  if (count == 0) return true;
  if (first_a >= a->bits) BITMAP_FAIL("First bit not in bitmap1.");
  if (count > a->bits - first_a) BITMAP_FAIL("Last bit not in bitmap1.");
  if (first_b >= b->bits) BITMAP_FAIL("First bit not in bitmap2.");
  if (count > b->bits - first_b) BITMAP_FAIL("Last bit not in bitmap2.");
  for (uint64_t i = 0; i < count; ++i) {
    if (get(a, first_a + i) != get(b, first_b + i)) return false;
  }
  return true;
}

bool bv_bitmap_test(const bv_bitmap* b, uint64_t i) {
  return index_ok(b, i, "Tested bit not in bitmap.") && get(b, i);
}

// Returns the old bit, and also false for an index out of range, where nothing changes. The read
// and the write are separate plain accesses, not one atomic step.
bool bv_bitmap_test_and_set(bv_bitmap* b, uint64_t i) {
  if (!index_ok(b, i, "Tested bit not in bitmap.")) return false;
  bool old = get(b, i);
  words(b)[i / 64] |= bit_mask(i);
  return old;
}

bool bv_bitmap_test_and_clear(bv_bitmap* b, uint64_t i) {
  if (!index_ok(b, i, "Tested bit not in bitmap.")) return false;
  bool old = get(b, i);
  words(b)[i / 64] &= ~bit_mask(i);
  return old;
}

bool bv_bitmap_flip(bv_bitmap* b, uint64_t i) {
  if (!index_ok(b, i, "Tested bit not in bitmap.")) return false;
  bool old = get(b, i);
  words(b)[i / 64] ^= bit_mask(i);
  return old;
}

void bv_bitmap_set(bv_bitmap* b, uint64_t i) {
  if (index_ok(b, i, "Set bit not in bitmap.")) words(b)[i / 64] |= bit_mask(i);
}

void bv_bitmap_clear(bv_bitmap* b, uint64_t i) {
  if (index_ok(b, i, "Cleared bit not in bitmap.")) words(b)[i / 64] &= ~bit_mask(i);
}

void bv_bitmap_set_range(bv_bitmap* b, uint64_t first, uint64_t count) {
  // An empty run is a quiet no-op at any position.
  if (count && run_ok(b, first, count)) set_run(b, first, count, true);
}

void bv_bitmap_clear_range(bv_bitmap* b, uint64_t first, uint64_t count) {
  if (count && run_ok(b, first, count)) set_run(b, first, count, false);
}

// Goes through the range call because filling the words with 0xFF would set the padding as well.
void bv_bitmap_set_all(bv_bitmap* b) { bv_bitmap_set_range(b, 0, b->bits); }
void bv_bitmap_clear_all(bv_bitmap* b) { std::memset(words(b), 0, b->word_bytes); }

// Bits from i upward move up by one and the last bit drops out. In a 4-bit map holding 1011 (bit 0
// rightmost), inserting 0 at bit 1 gives 10101, which the padding step cuts to 0101.
void bv_bitmap_insert_bit(bv_bitmap* b, uint64_t i, bool value) {
  if (i >= b->bits) {
    BITMAP_FAIL("Insert bit outside bitmap.");
    return;
  }
  uint64_t* w = words(b);
  uint64_t wi = i / 64;
  // Runs from the top word down so that w[k - 1] still has its old bit 63 when it is carried; word
  // wi is changed last for the same reason.
  for (uint64_t k = word_count(b) - 1; k > wi; --k) w[k] = (w[k] << 1) | (w[k - 1] >> 63);
  uint64_t below = (uint64_t{1} << (i % 64)) - 1;
  w[wi] = (w[wi] & below) | ((w[wi] & ~below) << 1) | (value ? bit_mask(i) : 0);
  clear_padding(b);
}

void bv_bitmap_or(bv_bitmap* a, const bv_bitmap* b) {
  uint64_t n = a->word_bytes < b->word_bytes ? word_count(a) : word_count(b);
  for (uint64_t k = 0; k < n; ++k) words(a)[k] |= words(b)[k];
  // A longer b can bring bits into a's last word beyond a's count. If b is shorter, a's remaining
  // bits are unchanged.
  if (b->bits > a->bits) clear_padding(a);
}

bool bv_bitmap_find_in_range(const bv_bitmap* b, bool value, uint64_t first, uint64_t count, uint64_t* index) {
  if (index == nullptr) {
    BITMAP_FAIL("p_bit is NULL.");
    return false;
  }
  if (count == 0 || !run_ok(b, first, count)) return false;
  uint64_t end = first + count;
  // Using end - 1 keeps a run that ends on a word boundary from visiting the next word: 64 bits
  // from 0 touch only word 0.
  for (uint64_t k = first / 64; k <= (end - 1) / 64; ++k) {
    // The builtin below is undefined for 0, so the test of v is required.
    uint64_t v = view(b, k, value, first, end);
    if (v) {
      *index = k * 64 + static_cast<uint64_t>(__builtin_ctzll(v));
      return true;
    }
  }
  return false;
}

bool bv_bitmap_find(const bv_bitmap* b, bool value, uint64_t* index) {
  if (index == nullptr) {
    BITMAP_FAIL("p_bit is NULL.");
    return false;
  }
  return b->bits && bv_bitmap_find_in_range(b, value, 0, b->bits, index);
}

bool bv_bitmap_find_last(const bv_bitmap* b, bool value, uint64_t* index) {
  if (index == nullptr) {
    BITMAP_FAIL("p_bit is NULL.");
    return false;
  }
  if (b->bits == 0) return false;
  // k stays one above the word index because an unsigned counter cannot go below 0 to end the
  // loop.
  for (uint64_t k = word_count(b); k > 0; --k) {
    uint64_t v = view(b, k - 1, value, 0, b->bits);
    if (v) {
      *index = (k - 1) * 64 + 63 - static_cast<uint64_t>(__builtin_clzll(v));
      return true;
    }
  }
  return false;
}

bool bv_bitmap_set_extent(const bv_bitmap* b, uint64_t* first, uint64_t* count) {
  uint64_t lo, hi;
  if (!bv_bitmap_find(b, true, &lo)) return false;
  // The result needs no check: the first search already proved that a set bit exists. Bits 5 and 9
  // give first 5 and count 5.
  bv_bitmap_find_last(b, true, &hi);
  *first = lo;
  *count = hi - lo + 1;
  return true;
}

// Finds a candidate start, then looks for an opposite bit within the next length bits. If one
// turns up at stop, no start up to stop can work, so the search resumes after it. For bits
// 1,1,0,1,1,1 and length 3, at is 0 and stop is 2, then at is 3 and the run fits. Length 0
// succeeds at the first matching bit, and fails if there is none.
bool bv_bitmap_find_run(const bv_bitmap* b, bool value, uint64_t length, uint64_t* first) {
  if (first == nullptr) {
    BITMAP_FAIL("p_first_bit is NULL.");
    return false;
  }
  if (b->bits == 0 || length > b->bits) return false;
  uint64_t start = 0;
  while (start + length <= b->bits) {
    uint64_t at;
    if (!bv_bitmap_find_in_range(b, value, start, b->bits - start, &at)) return false;
    if (length > b->bits - at) return false;
    if (length == 0) {
      *first = at;
      return true;
    }
    uint64_t stop;
    if (!bv_bitmap_find_in_range(b, !value, at, length, &stop)) {
      *first = at;
      return true;
    }
    start = stop + 1;
    if (start >= b->bits) return false;
  }
  return false;
}

uint64_t bv_bitmap_count_range(const bv_bitmap* b, uint64_t first, uint64_t count) {
  if (count == 0 || !run_ok(b, first, count)) return 0;
  uint64_t end = first + count;
  uint64_t n = 0;
  for (uint64_t k = first / 64; k <= (end - 1) / 64; ++k) {
    n += static_cast<uint64_t>(__builtin_popcountll(view(b, k, true, first, end)));
  }
  return n;
}

uint64_t bv_bitmap_count(const bv_bitmap* b) { return b->bits ? bv_bitmap_count_range(b, 0, b->bits) : 0; }

uint64_t bv_bitmap_count_value_range(const bv_bitmap* b, bool value, uint64_t first, uint64_t count) {
  uint64_t set = bv_bitmap_count_range(b, first, count);
  return value ? set : count - set;
}

uint64_t bv_bitmap_size(const bv_bitmap* b) { return b->bits; }
// Size of the byte form, not of the storage: 70 bits give 9 bytes but occupy two words.
uint64_t bv_bitmap_byte_size(const bv_bitmap* b) { return (b->bits + 7) / 8; }
uint64_t bv_bitmap_memory_size(const bv_bitmap* b) { return b->word_bytes + sizeof(bv_bitmap); }

namespace {
// Swaps nibbles, then pairs, then neighbouring bits: 0x01 becomes 0x10, 0x40, 0x80.
uint8_t reverse(uint8_t x) {
  x = static_cast<uint8_t>((x & 0xF0) >> 4 | (x & 0x0F) << 4);
  x = static_cast<uint8_t>((x & 0xCC) >> 2 | (x & 0x33) << 2);
  return static_cast<uint8_t>((x & 0xAA) >> 1 | (x & 0x55) << 1);
}
}  // namespace

// In the byte form, bit 0 is the top bit of byte 0, so bit 9 alone gives 0x40 in byte 1.
// Extracting bytes by shifts makes the result independent of the host's byte order.
void bv_bitmap_to_bytes(const bv_bitmap* b, void* buffer, uint64_t length) {
  if (length != bv_bitmap_byte_size(b)) {
    BITMAP_FAIL("Bitmap size mismatch.");
    return;
  }
  auto* out = static_cast<uint8_t*>(buffer);
  for (uint64_t k = 0; k < length; ++k) {
    out[k] = reverse(static_cast<uint8_t>(words(b)[k / 8] >> (8 * (k % 8))));
  }
}

void bv_bitmap_from_bytes(bv_bitmap* b, const void* buffer, uint64_t length) {
  if (length != bv_bitmap_byte_size(b)) {
    BITMAP_FAIL("Bitmap size mismatch.");
    return;
  }
  const auto* in = static_cast<const uint8_t*>(buffer);
  // The bytes are OR-ed in, so old contents must go first. A length mismatch returns before this
  // and leaves the bitmap unchanged.
  std::memset(words(b), 0, b->word_bytes);
  for (uint64_t k = 0; k < length; ++k) words(b)[k / 8] |= uint64_t{reverse(in[k])} << (8 * (k % 8));
  // Bits of the last byte past the count come from outside; never keep them.
  clear_padding(b);
}

void bv_bitmap_dump_range(const bv_bitmap* b, o_stream* os, const char* title, uint64_t first, uint64_t count) {
  if (count && !run_ok(b, first, count)) return;
  os_printf(os, "Bitmap Dump, first=%lu size=%lu\n", static_cast<unsigned long>(first), static_cast<unsigned long>(count));
  if (title) os_printf(os, "%s\n", title);
  for (uint64_t i = first; i < first + count; ++i) {
    os_printf(os, "%u", get(b, i) ? 1u : 0u);
    // Lines break by absolute bit index, so a dump starting at bit 65 has only five digits on its
    // first line.
    if (i != 0 && i % 70 == 69) os_write_text(os, "\n");
  }
  os_write_text(os, "\n");
}

void bv_bitmap_dump(const bv_bitmap* b, o_stream* os, const char* title) {
  if (b->bits == 0) {
    os_write_text(os, "Bitmap Dump, size=0\n");
    return;
  }
  bv_bitmap_dump_range(b, os, title, 0, b->bits);
}
